// lumoenc as a process: Ctrl-C in the middle of a run, pipes on standard input and output, the
// plain OBU output, the progress line on a terminal, and the i400 recon file. Streams are
// decoded with libdav1d.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/dav1d_util.h"
#include "tmp_path.h"

namespace {

class TempDir {
  public:
    TempDir()
    {
        std::string tmpl = lumo_tmp_template("lumo_proc");
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir()
    {
        const std::string cmd = "rm -rf '" + path_ + "'";
        (void)!system(cmd.c_str());
    }
    std::string file(const char *name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

uint64_t le(const std::string &s, size_t at, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

// A Y4M (or raw) clip of moving gradients; big enough pictures make a run take a while.
std::string clip(int w, int h, int n, bool y4m, bool mono = false)
{
    std::string s = y4m ? "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F25:1 C" +
                              (mono ? "mono" : "420jpeg") + "\n"
                        : "";
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (int f = 0; f < n; f++) {
        if (y4m)
            s += "FRAME\n";
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                s += static_cast<char>((x * 3 + y * 2 + f * 7 + ((x ^ y) & 15)) & 255);
        if (!mono)
            for (int i = 0; i < 2 * cw * ch; i++)
                s += static_cast<char>(128 + (i * 5 + f) % 40);
    }
    return s;
}

// IVF payloads (temporal units); empty when the file is not IVF.
std::vector<std::vector<uint8_t>> ivf_units(const std::string &s, uint32_t *claimed)
{
    std::vector<std::vector<uint8_t>> tus;
    if (s.size() < 32 || s.compare(0, 4, "DKIF") != 0)
        return tus;
    *claimed = static_cast<uint32_t>(le(s, 24, 4));
    for (size_t at = 32; at + 12 <= s.size();) {
        const size_t n = le(s, at, 4);
        if (at + 12 + n > s.size())
            break;
        tus.emplace_back(s.begin() + static_cast<ptrdiff_t>(at + 12),
                         s.begin() + static_cast<ptrdiff_t>(at + 12 + n));
        at += 12 + n;
    }
    return tus;
}

struct Proc {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1; // our ends
    std::string out_text, err_text;
    int status = 0;
};

// Starts lumoenc with pipes on its three streams; with b_pty its standard error is a terminal.
Proc start(const std::vector<std::string> &args, bool b_pty = false)
{
    Proc p;
    int in[2], out[2], err[2] = {-1, -1};
    // Close-on-exec everywhere: the child keeps only its three streams, so that its standard
    // input ends when ours is closed.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    int term_slave = -1;
    if (b_pty) {
        EXPECT_EQ(openpty(&err[0], &term_slave, nullptr, nullptr, nullptr), 0);
        fcntl(err[0], F_SETFD, FD_CLOEXEC);
        fcntl(term_slave, F_SETFD, FD_CLOEXEC);
    } else {
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    }
    p.pid = fork();
    if (p.pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(b_pty ? term_slave : err[1], 2);
        std::vector<char *> argv;
        std::string prog = LUMO_ENC_PATH;
        argv.push_back(prog.data());
        std::vector<std::string> a = args;
        for (std::string &s : a)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(b_pty ? term_slave : err[1]);
    p.in = in[1], p.out = out[0], p.err = err[0];
    return p;
}

// Reads both outputs until they close (calling on_err with standard error so far), then waits.
template <typename F> void finish(Proc *p, F on_err)
{
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        pollfd fds[2] = {{p->out, POLLIN, 0}, {p->err, POLLIN, 0}};
        // Generous: under a thread sanitizer on a loaded machine a picture can take a minute.
        if (poll(fds, 2, 600000) <= 0)
            break;
        char buf[65536];
        for (int i = 0; i < 2; i++) {
            bool &open = i ? err_open : out_open;
            if (!open || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                open = false; // a terminal's master reports EIO once the child has gone
                continue;
            }
            (i ? p->err_text : p->out_text).append(buf, static_cast<size_t>(n));
            if (i)
                on_err(p);
        }
    }
    close(p->out), close(p->err);
    if (p->in >= 0)
        close(p->in);
    waitpid(p->pid, &p->status, 0);
}

Proc run(const std::vector<std::string> &args, const std::string &input = "", bool b_pty = false)
{
    Proc p = start(args, b_pty);
    std::thread feed([&p, &input] {
        for (size_t at = 0; at < input.size();) {
            const ssize_t n = write(p.in, input.data() + at, input.size() - at);
            if (n <= 0)
                break;
            at += static_cast<size_t>(n);
        }
        close(p.in);
    });
    feed.join();
    p.in = -1;
    finish(&p, [](Proc *) {});
    return p;
}

size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

const std::vector<std::string> kCoding = {"--keyint", "1", "--rc-mode", "0", "--qp", "120"};

std::vector<std::string> with_coding(std::vector<std::string> a)
{
    a.insert(a.end(), kCoding.begin(), kCoding.end());
    return a;
}

// Ctrl-C stops the reading; what was read is coded, and the stream holds exactly the frames its
// header claims, every one decodable. The recon file holds the same pictures.
TEST(Process, InterruptFinishesTheFiles)
{
    TempDir dir;
    const std::string in = dir.file("in.y4m"), ivf = dir.file("o.ivf"), rec = dir.file("r.yuv");
    const int w = 352, h = 288, n = 60;
    std::ofstream(in, std::ios::binary) << clip(w, h, n, true);
    Proc p = start(with_coding(
        {"--input", in, "--output", ivf, "--recon", rec, "--preset", "0", "--frames", std::to_string(n)}));
    bool sent = false;
    finish(&p, [&sent](Proc *q) {
        if (!sent && count(q->err_text, "\nRC ") >= 2) { // a few pictures are out: stop it
            kill(q->pid, SIGINT);
            sent = true;
        }
    });
    ASSERT_TRUE(sent) << p.err_text;
    ASSERT_TRUE(WIFEXITED(p.status)) << "the first Ctrl-C must not kill the process";
    EXPECT_EQ(WEXITSTATUS(p.status), 128 + SIGINT);
    EXPECT_NE(p.err_text.find("Stopped by SIGINT after "), std::string::npos) << p.err_text;

    uint32_t claimed = 0;
    const auto tus = ivf_units(read_all(ivf), &claimed);
    ASSERT_GT(tus.size(), 1u);
    EXPECT_LT(tus.size(), static_cast<size_t>(n)) << "stopped early";
    EXPECT_EQ(claimed, tus.size()) << "the header claims the frames the file holds";
    std::vector<lumo_test::pic_t> dec;
    std::string err;
    ASSERT_TRUE(lumo_test::dav1d_decode(tus, &dec, &err)) << err;
    EXPECT_EQ(dec.size(), claimed);
    EXPECT_EQ(read_all(rec).size(), claimed * static_cast<size_t>(w * h * 3 / 2));
}

// A second Ctrl-C does not wait for the encoder: the process ends at once, by the signal.
TEST(Process, SecondInterruptEndsAtOnce)
{
    TempDir dir;
    const std::string in = dir.file("in.y4m");
    std::ofstream(in, std::ios::binary) << clip(352, 288, 60, true);
    Proc p = start(with_coding({"--input", in, "--output", dir.file("o.ivf"), "--preset", "0"}));
    int sent = 0;
    finish(&p, [&sent](Proc *q) {
        if (sent == 0 && count(q->err_text, "\nRC ") >= 1) {
            kill(q->pid, SIGINT);
            usleep(20000);
            kill(q->pid, SIGINT);
            sent = 2;
        }
    });
    ASSERT_EQ(sent, 2);
    ASSERT_TRUE(WIFSIGNALED(p.status));
    EXPECT_EQ(WTERMSIG(p.status), SIGINT);
}

// Y4M and raw pictures from a pipe ("-" and /dev/stdin) give the same stream as from a file;
// "-" as the output writes the stream alone to standard output.
TEST(Process, PipesInAndOut)
{
    TempDir dir;
    const std::string y4m = clip(96, 64, 4, true), raw = clip(96, 64, 4, false);
    const std::string file = dir.file("clip"); // no extension: Y4M by its signature
    std::ofstream(file, std::ios::binary) << y4m;
    const Proc ref = run(with_coding({"--input", file, "--output", dir.file("ref.ivf")}));
    ASSERT_EQ(WEXITSTATUS(ref.status), 0) << ref.err_text;
    const std::string want = read_all(dir.file("ref.ivf"));

    const Proc a = run(with_coding({"--input", "-", "--output", "-"}), y4m);
    EXPECT_EQ(WEXITSTATUS(a.status), 0) << a.err_text;
    EXPECT_TRUE(a.out_text == want) << "standard output holds the stream and nothing else";
    EXPECT_NE(a.err_text.find("encoded 4 frames"), std::string::npos) << a.err_text;

    const Proc b = run(with_coding({"--input", "/dev/stdin", "--input-res", "96x64", "--fps", "25",
                                    "--output", dir.file("b.ivf"), "--frame-skip", "1"}),
                       raw);
    EXPECT_EQ(WEXITSTATUS(b.status), 0) << b.err_text;
    uint32_t claimed = 0;
    EXPECT_EQ(ivf_units(read_all(dir.file("b.ivf")), &claimed).size(), 3u) << "one picture skipped";

    // A pipe cannot be read again from its start.
    const Proc c = run(with_coding({"--input", "-", "--output", dir.file("c.ivf"), "--recursive", "1"}), y4m);
    EXPECT_EQ(WEXITSTATUS(c.status), 255);
    EXPECT_NE(c.err_text.find("--recursive needs an input that can be read again"), std::string::npos);
    struct stat st;
    EXPECT_NE(stat(dir.file("c.ivf").c_str(), &st), 0) << "a run that coded nothing leaves no file";
}

// A name ending in .obu gets the temporal units back to back, without IVF framing.
TEST(Process, ObuOutputIsTheBareTemporalUnits)
{
    TempDir dir;
    const std::string in = dir.file("in.y4m");
    std::ofstream(in, std::ios::binary) << clip(96, 64, 3, true);
    ASSERT_EQ(WEXITSTATUS(run(with_coding({"--input", in, "--output", dir.file("o.ivf")})).status), 0);
    ASSERT_EQ(WEXITSTATUS(run(with_coding({"--input", in, "--output", dir.file("o.OBU")})).status), 0);
    uint32_t claimed = 0;
    const auto tus = ivf_units(read_all(dir.file("o.ivf")), &claimed);
    ASSERT_EQ(tus.size(), 3u);
    std::string joined;
    for (const auto &t : tus)
        joined.append(t.begin(), t.end());
    const std::string obu = read_all(dir.file("o.OBU"));
    EXPECT_TRUE(obu == joined);
    std::vector<lumo_test::pic_t> dec;
    std::string err;
    ASSERT_TRUE(lumo_test::dav1d_decode({std::vector<uint8_t>(obu.begin(), obu.end())}, &dec, &err)) << err;
    EXPECT_EQ(dec.size(), 3u);
}

// On a terminal a progress line is redrawn in place; elsewhere there is none.
TEST(Process, ProgressLineOnlyOnATerminal)
{
    TempDir dir;
    const std::string in = dir.file("in.y4m");
    std::ofstream(in, std::ios::binary) << clip(96, 64, 6, true);
    const Proc tty = run(with_coding({"--input", in, "--output", dir.file("a.ivf")}), "", true);
    EXPECT_EQ(WEXITSTATUS(tty.status), 0) << tty.err_text;
    EXPECT_NE(tty.err_text.find("\r6/6 frames, "), std::string::npos) << tty.err_text;
    EXPECT_NE(tty.err_text.find(" kb/s, elapsed 0:00:0"), std::string::npos) << tty.err_text;
    EXPECT_NE(tty.err_text.find(", ETA 0:00:00"), std::string::npos) << tty.err_text;
    const Proc file = run(with_coding({"--input", in, "--output", dir.file("b.ivf")}));
    EXPECT_EQ(file.err_text.find('\r'), std::string::npos);
    EXPECT_EQ(file.err_text.find(" frames, "), std::string::npos);
}

// An i400 recon file holds luma alone, as the input and the decoders' output do.
TEST(Process, MonochromeReconHoldsLumaOnly)
{
    TempDir dir;
    const std::string in = dir.file("in.y4m"), rec = dir.file("r.yuv");
    std::ofstream(in, std::ios::binary) << clip(96, 64, 2, true, true);
    const Proc p = run(with_coding({"--input", in, "--output", dir.file("o.ivf"), "--recon", rec}));
    ASSERT_EQ(WEXITSTATUS(p.status), 0) << p.err_text;
    const std::string r = read_all(rec);
    ASSERT_EQ(r.size(), 2u * 96 * 64);
    uint32_t claimed = 0;
    const auto tus = ivf_units(read_all(dir.file("o.ivf")), &claimed);
    std::vector<lumo_test::pic_t> dec;
    std::string err;
    ASSERT_TRUE(lumo_test::dav1d_decode(tus, &dec, &err)) << err;
    ASSERT_EQ(dec.size(), 2u);
    for (size_t f = 0; f < 2; f++)
        EXPECT_TRUE(std::string(dec[f].p[0].begin(), dec[f].p[0].end()) == r.substr(f * 96 * 64, 96 * 64));
}

} // namespace
