// The program's main flow end to end: the read-encode-write loop against a recording encoder
// (which pictures, in which order, through which windows, what reaches the IVF and recon files),
// the timing lines, write and open failures, and whole command lines against the real library.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"
#include "tmp_path.h"

namespace {

// Makes a fresh directory per test from the name template; mkdtemp fills in the template's
// trailing characters in place, so the result is unique and each test's files stay apart.
class TempDir {
  public:
    TempDir()
    {
        std::string tmpl = lumo_tmp_template("lumo_e2e");
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir()
    {
        // The whole tree goes, with whatever files the run created inside it, and the shell's
        // status is thrown away so cleanup never decides a test's result.
        std::string cmd = "rm -rf '" + path_ + "'";
        (void)!system(cmd.c_str());
    }
    // file("") gives the directory path with a trailing slash, which the command test strips to
    // build its $DIR placeholder.
    std::string file(const char *name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Reads the whole file as bytes; a file that cannot be opened yields an empty string rather than
// an error, which the size and content checks then report.
std::string read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Decodes `bytes` little-endian bytes starting at `at`, taking the highest byte first and shifting
// it up, so the bytes 0x40 0x00 give 64.
uint64_t le(const std::string &s, size_t at, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

// A clip whose every picture differs from every other in every plane.
struct Clip {
    // Geometry and format of the clip as written; csp indexes the Y4M tag table directly, so only
    // 0..3 can be written.
    int w, h, csp;
    bool y4m;
    // Each picture as written to the file: planes back to back, with no row padding, the same
    // layout the recon file is compared against.
    std::vector<std::string> frames; // tightly packed planes
};

// Byte j of picture id is (id*37 + j*13 + (j>>7)*5) mod 256; since 37 is odd, two ids differ in
// every byte unless they are 256 apart, so a picture read twice or out of order always shows in
// the recon.
std::string picture_bytes(int w, int h, int csp, int id)
{
    size_t size = lumo_frame_data_size(w, h, csp);
    std::string s(size, '\0');
    for (size_t j = 0; j < size; j++)
        s[j] = static_cast<char>((id * 37 + j * 13 + (j >> 7) * 5) & 255);
    return s;
}

// bad_marker: index of the picture whose Y4M frame header carries a parameter, or -1.
Clip write_clip(const std::string &path, bool y4m, int csp, int w, int h, int n, int tail,
                int bad_marker = -1)
{
    // Y4M clips open with a header naming width, height, 25 fps, progressive scan and the chroma
    // tag; raw clips have no header at all.
    Clip c{w, h, csp, y4m, {}};
    std::string data;
    if (y4m) {
        static const char *const kTag[] = {"mono", "420jpeg", "422", "444"};
        data =
            "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F25:1 Ip C" + kTag[csp] + "\n";
    }
    for (int i = 0; i < n; i++) {
        c.frames.push_back(picture_bytes(w, h, csp, i));
        if (y4m)
            data += i == bad_marker ? "FRAME Ip\n" : "FRAME\n";
        data += c.frames.back();
    }
    // Tail bytes after the last whole picture stand for a partial picture in raw input.
    data += std::string(tail, 'T');
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the run opens it.
    std::ofstream(path, std::ios::binary) << data;
    return c;
}

// ---------------------------------------------------------------------------------------------
// A recording encoder behind the function table: it copies each picture (late, on the next call,
// when it runs with more than one input stream, as pending input copies do), holds `delay` of
// them, then returns each as its reconstructed picture with a packet naming it.

struct Fake {
    // Pictures held before one is returned; with delay 2 the first two encode calls return nothing
    // and the third returns picture 0.
    int delay = 0;
    // Copies a picture only on the following call, so the caller must keep the previous picture's
    // planes intact until then.
    bool deferred = false;
    int fail_frame = -1;    // encode call that fails and loses its picture
    int64_t clock_step = 0; // mdate advance per call
    // Running clock value; only fake_mdate changes it.
    int64_t clock = 0;
    // Parameters seen at open, handed back whenever the loop asks for them.
    lumo_param_t param{};
    lumo_t handle{};
    // Set by the first call without a picture; from then on held pictures come out one per call
    // whatever the delay.
    bool flushing = false;
    bool have_pending = false;
    lumo_picture_t pending{};
    // A copied picture: its running index, its packed bytes, and its record, whose plane pointers
    // are replaced when it is returned.
    struct Held {
        int64_t index;
        std::string bytes;
        lumo_picture_t geom;
    };
    // First in, first out, so pictures come back in the order they were handed over.
    std::deque<Held> held;
    std::vector<int64_t> calls; // frame index, kDrainCall, kFlushCall
    // Backing store for the returned planes; it is overwritten on the next call, so those pointers
    // are good only until then.
    std::string recon_bytes;
    uint8_t payload[16];
    // Filled on each output call; the loop reads them through the returned pointer.
    lumo_packet_t packets[2];
};
// Negative so they can never be confused with a picture's running index, which starts at 0.
constexpr int64_t kDrainCall = -2;
constexpr int64_t kFlushCall = -3;
// The table's functions get no context of their own, so they reach the fake through this pointer,
// set by fake_api; one fake is live at a time.
Fake *g_fake;

// Copies row by row, using the stride to step and the width to take, so row padding is dropped and
// the result matches a Clip picture.
std::string copy_picture(const lumo_picture_t *p)
{
    std::string s;
    for (int i = 0; i < p->i_planes; i++)
        for (int y = 0; y < p->i_height[i]; y++)
            s.append(reinterpret_cast<const char *>(p->p_plane[i]) + static_cast<size_t>(y) * p->i_stride[i],
                     static_cast<size_t>(p->i_width[i]));
    return s;
}

// Opening never fails; the handle is only an address the other functions ignore.
lumo_t *fake_open(lumo_param_t *p)
{
    g_fake->param = *p;
    return &g_fake->handle;
}

void fake_parameters(lumo_t *, lumo_param_t *p)
{
    *p = g_fake->param;
}

// Each call first stores a picture pending from the previous call, logs what it was given, then
// returns the oldest held picture once more than `delay` are held or flushing has begun.
int fake_encode(lumo_t *, lumo_packet_t **pp, int *pn, lumo_picture_t *recon, lumo_picture_t *in)
{
    Fake &f = *g_fake;
    // Done before anything else so a drain or flush call still lands the previous picture.
    if (f.have_pending) {
        f.held.push_back({f.pending.i_frame, copy_picture(&f.pending), f.pending});
        f.have_pending = false;
    }
    // A drain request is logged and returns nothing; it neither holds nor releases a picture.
    if (in && in->i_type == LUMO_PIC_DRAIN) {
        f.calls.push_back(kDrainCall);
        return 0;
    }
    if (in) {
        f.calls.push_back(in->i_frame);
        // The call fails before the picture is held, so that picture never comes out and one
        // packet fewer is written.
        if (in->i_frame == f.fail_frame)
            return -1;
        if (f.deferred) {
            f.pending = *in;
            f.have_pending = true;
        } else {
            f.held.push_back({in->i_frame, copy_picture(in), *in});
        }
    } else {
        f.calls.push_back(kFlushCall);
        f.flushing = true;
    }
    // With delay 3, held sizes 1 to 3 return 0; the fourth call returns picture 0 and leaves three
    // held.
    if (f.held.empty() || (static_cast<int>(f.held.size()) <= f.delay && !f.flushing))
        return 0;
    Fake::Held out = f.held.front();
    f.held.pop_front();
    // The bytes are moved to recon_bytes and each plane pointer set into them, planes packed one
    // after another with no padding.
    f.recon_bytes = out.bytes;
    *recon = out.geom;
    uint8_t *p = reinterpret_cast<uint8_t *>(f.recon_bytes.data());
    for (int i = 0; i < recon->i_planes; i++) {
        recon->p_plane[i] = p;
        p += static_cast<size_t>(recon->i_width[i]) * recon->i_height[i];
    }
    // Per-picture PSNR and VMAF that the CSV averages: PSNR is 30 plus the index, VMAF alternates
    // 90 and 93.
    recon->d_psnr[0] = 30 + out.index;
    recon->d_vmaf = 90 + (out.index % 2) * 3;
    // The first 8 payload bytes hold the picture's index little-endian, so each IVF payload names
    // its picture.
    for (int i = 0; i < 8; i++)
        f.payload[i] = static_cast<uint8_t>(out.index >> (8 * i));
    // Both packets carry the picture's index; the tests find only the first in the IVF file, 8
    // bytes per picture.
    f.packets[0] = {0, f.payload, 8, out.index, 1};
    f.packets[1] = {1, f.payload + 8, 8, out.index, 1}; // not bitstream data: never written
    *pp = f.packets;
    *pn = 2;
    return 8;
}

// Counts held pictures and the pending one; zero after the run shows the flush emptied the
// encoder.
int fake_delayed(lumo_t *)
{
    return static_cast<int>(g_fake->held.size()) + (g_fake->have_pending ? 1 : 0);
}

// Fixed stats that reappear in the timing line (12.50 kb/s) and the CSV line (bitrate 12.5,
// complexity 7).
void fake_close(lumo_t *, lumo_stats_t *s)
{
    if (s) {
        s->d_bitrate = 12.5;
        s->i_complexity = 7;
    }
}

// With a step, returns the value before advancing: 0, then one step, then two; without a step it
// is always 0, so timings read 0.
int64_t fake_mdate(void)
{
    return g_fake->clock_step ? (g_fake->clock += g_fake->clock_step) - g_fake->clock_step : 0;
}

// Starts from the real library's table and swaps only the encoder calls and the clock, so
// everything else the run uses stays real.
lumo_api_t fake_api(Fake *f)
{
    g_fake = f;
    lumo_api_t api;
    lumo_api_get(&api);
    api.encoder_open = fake_open;
    api.encoder_parameters = fake_parameters;
    api.encoder_encode = fake_encode;
    api.encoder_delayed_frames = fake_delayed;
    api.encoder_close = fake_close;
    api.mdate = fake_mdate;
    return api;
}

struct Result {
    int status;
    std::string out, err;
};

// The program name goes first and argv ends with a null entry as main expects; argv points into
// args, which outlives the call. A window of 0 leaves the run on its default, LUMO_INPUT_WINDOW,
// as the loop test assumes.
Result run_main(const lumo_api_t &api, std::vector<std::string> args, uint64_t window = 0)
{
    args.insert(args.begin(), "lumoenc");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Result r;
    r.status = lumo_cli_main(static_cast<int>(args.size()), argv.data(), &api, window);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// Which pictures of the file a run reads: from the skip on, wrapping in recursive mode.
std::vector<int> expected_ids(int n, int skip, int frames, bool recursive)
{
    // With n 3, skip 1, frames 7 and recursive set, this gives 1,2,1,2,1,2,1; frames 0 means all
    // of them, and a skip at or past the end gives none, even when recursive.
    std::vector<int> ids;
    int pos = skip;
    while (frames == 0 || static_cast<int>(ids.size()) < frames) {
        if (pos >= n) {
            if (!recursive || skip >= n)
                break;
            pos = skip;
        }
        ids.push_back(pos++);
    }
    return ids;
}

// ---------------------------------------------------------------------------------------------

struct LoopCase {
    const char *name;
    bool y4m;
    int csp, w, h;
    int n, tail, bad_marker;
    int skip, frames;
    bool recursive;
    // Number of input streams; more than one makes the fake copy late and lets the loop send drain
    // requests.
    int stream;
    // Size of the input windows the file is read through, 0 for the default.
    uint64_t window;
    int delay;
    const char *note; // expected on standard error, or ""
};

// A 1920x1080 4:2:0 picture is 3,110,400 bytes, so six of them span several 4 MiB windows; a 64x48
// one is 4608 bytes, more than the 100-byte tail. With the marker at 25, only pictures 0 to 24 are
// read, and 60 of them are taken by wrapping.
const LoopCase kLoopCases[] = {
    {"Raw1080pThroughWindows", false, LUMO_CSP_I420, 1920, 1080, 6, 0, -1, 0, 0, false, 1, 4 << 20, 2, ""},
    {"Y4m1080pTwoStreams", true, LUMO_CSP_I420, 1920, 1080, 6, 0, -1, 0, 0, false, 2, 4 << 20, 1, ""},
    {"MonoSkip", false, LUMO_CSP_I400, 33, 17, 10, 0, -1, 2, 0, false, 1, 0, 3, ""},
    {"Y4m422SkipAndCount", true, LUMO_CSP_I422, 31, 9, 9, 0, -1, 3, 4, false, 1, 0, 0, ""},
    {"Raw444Recursive", false, LUMO_CSP_I444, 16, 8, 3, 0, -1, 1, 7, true, 1, 0, 1, ""},
    {"RecursiveThreeStreamsSmallWindow", false, LUMO_CSP_I420, 320, 240, 12, 1000, -1, 0, 30, true, 3,
     512 << 10, 4, ""},
    {"Y4mFourStreamsManyWindows", true, LUMO_CSP_I420, 200, 150, 40, 0, -1, 0, 0, false, 4, 512 << 10, 3, ""},
    {"PartialLastPicture", false, LUMO_CSP_I420, 64, 48, 5, 100, -1, 0, 0, false, 1, 0, 2,
     "Input ends with 100 bytes, less than a picture of 4608 bytes: they are not encoded\n"},
    {"FramesBeyondTheInput", false, LUMO_CSP_I420, 64, 48, 5, 0, -1, 0, 9, false, 1, 0, 0, ""},
    {"RecursiveRestartAtFrameHeaderWithParameters", true, LUMO_CSP_I420, 200, 150, 30, 0, 25, 0, 60, true, 2,
     512 << 10, 2, ""},
    {"Y4mFrameHeaderWithParameters", true, LUMO_CSP_I420, 64, 48, 6, 0, 3, 0, 0, false, 1, 0, 1,
     "Y4M frame 3 does not start with a plain \"FRAME\" line: the input ends there\n"},
};

// Lets test output name a case rather than dump its bytes.
void PrintTo(const LoopCase &c, std::ostream *os)
{
    *os << c.name;
}

class RunLoop : public testing::TestWithParam<LoopCase> {};

TEST_P(RunLoop, PicturesPacketsAndRecon)
{
    const LoopCase &c = GetParam();
    TempDir dir;
    const std::string in = dir.file(c.y4m ? "in.y4m" : "in.yuv");
    const Clip clip = write_clip(in, c.y4m, c.csp, c.w, c.h, c.n, c.tail, c.bad_marker);
    // Reading stops at the marked frame header, so only the pictures before it can be read or
    // repeated.
    const int readable = c.bad_marker >= 0 ? c.bad_marker : c.n;
    const std::vector<int> ids = expected_ids(readable, c.skip, c.frames, c.recursive);

    Fake fake;
    fake.delay = c.delay;
    fake.deferred = c.stream > 1;
    std::vector<std::string> args = {"--input",      in,
                                     "--output",     dir.file("out.ivf"),
                                     "--recon",      dir.file("rec.yuv"),
                                     "--stream",     std::to_string(c.stream),
                                     "--frame-skip", std::to_string(c.skip),
                                     "--frames",     std::to_string(c.frames),
                                     "--recursive",  std::to_string(c.recursive),
                                     "--input-csp",  std::to_string(c.csp),
                                     "--fps",        "25"};
    if (!c.y4m) {
        args.push_back("--input-res");
        args.push_back(std::to_string(c.w) + "x" + std::to_string(c.h));
    }
    const Result r = run_main(fake_api(&fake), args, c.window);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The final line counts the pictures read, not the frames asked for.
    EXPECT_NE(r.err.find("encoded " + std::to_string(ids.size()) + " frames"), std::string::npos) << r.err;
    if (*c.note) {
        EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
    }

    // Every picture is handed over once, in order, with its running index; drain requests only
    // come with several input streams, and a file spanning several windows needs them.
    std::vector<int64_t> pictures;
    int drains = 0;
    for (int64_t call : fake.calls) {
        if (call == kDrainCall)
            drains++;
        else if (call != kFlushCall)
            pictures.push_back(call);
    }
    // Indices are the running count, 0,1,2,..., not file positions, even after a skip or a wrap.
    ASSERT_EQ(pictures.size(), ids.size());
    for (size_t i = 0; i < pictures.size(); i++)
        EXPECT_EQ(pictures[i], static_cast<int64_t>(i));
    const uint64_t file_size = read_all(in).size();
    const uint64_t window = c.window ? c.window : LUMO_INPUT_WINDOW;
    // One stream never drains; with several, a file larger than one window must need at least one
    // drain.
    if (c.stream == 1) {
        EXPECT_EQ(drains, 0);
    } else if (file_size > window) {
        EXPECT_GT(drains, 0);
    }
    // Called after close: nothing may remain held or pending, so every picture was flushed out.
    EXPECT_EQ(fake_delayed(nullptr), 0);

    // The recon file is exactly the pictures read, in order.
    std::string expected_recon;
    for (int id : ids)
        expected_recon += clip.frames[id];
    // EXPECT_TRUE with == keeps a failure from printing megabytes of picture data.
    EXPECT_TRUE(read_all(dir.file("rec.yuv")) == expected_recon) << "recon differs from the pictures read";

    // IVF: file header, then one 12-byte frame header and 8-byte payload per bitstream packet.
    const std::string ivf = read_all(dir.file("out.ivf"));
    // 32-byte file header plus, per picture, a 12-byte frame header and an 8-byte payload; e.g. 6
    // pictures give 152 bytes.
    ASSERT_EQ(ivf.size(), 32 + ids.size() * 20);
    EXPECT_EQ(ivf.substr(0, 4), "DKIF");
    EXPECT_EQ(ivf.substr(8, 4), "AV01");
    // Width sits at byte 12 and height at byte 14, each two bytes; the frame count is a four-byte
    // field at byte 24.
    EXPECT_EQ(le(ivf, 12, 2), static_cast<uint64_t>(c.w));
    EXPECT_EQ(le(ivf, 14, 2), static_cast<uint64_t>(c.h));
    // The frames asked for, or fewer when the input holds fewer: never more than the file has.
    EXPECT_EQ(le(ivf, 24, 4), c.frames ? ids.size() : 0u);
    for (size_t i = 0; i < ids.size(); i++) {
        const size_t at = 32 + i * 20;
        // Each frame header holds the payload size (8) and a timestamp equal to the running index,
        // and the payload names the same index.
        EXPECT_EQ(le(ivf, at, 4), 8u);
        EXPECT_EQ(le(ivf, at + 4, 8), i);
        EXPECT_EQ(le(ivf, at + 12, 8), i);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunLoop, testing::ValuesIn(kLoopCases),
                         [](const testing::TestParamInfo<LoopCase> &i) { return std::string(i.param.name); });

// 250 pictures of 2x2, 6 bytes each, timed over 10 s give 25.00 fps. PSNR 30..279 averages 154.5,
// and VMAF alternating 90 and 93 gives mean 91.5, minimum 90 and maximum 93.
TEST(MainFlow, TimingLinesAndCsvLine)
{
    TempDir dir;
    const std::string in = dir.file("in.yuv");
    write_clip(in, false, LUMO_CSP_I420, 2, 2, 250, 0);
    Fake fake;
    fake.delay = 5;
    fake.clock_step = 10000000; // t0 and the end are 10 s apart
    const std::string csv = dir.file("runs.csv");
    const Result r = run_main(fake_api(&fake), {"--input", in, "--output", dir.file("o.ivf"), "--input-res",
                                                "2x2", "--fps", "25", "--csv", csv});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Encodetime(s)=10.00,Encodefps=25.00,bitrate(kb/s)=12.50;\n"
                         "encoded 250 frames in 10.00s (25.00 fps)\n"),
              std::string::npos)
        << r.err;

    // One header, one line: coded pictures, averages over them, the command line.
    const std::string text = read_all(csv);
    const size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(text.compare(0, 14, "sequence file,"), 0);
    const std::string line = text.substr(nl + 1);
    const std::string start = in + ", 250, 12.500000, 154.500000, ";
    EXPECT_EQ(line.compare(0, start.size(), start), 0) << line;
    EXPECT_NE(line.find(", 91.5000, 90.0000, 93.0000, 25.00, 12.500000, 10.000, "), std::string::npos)
        << line;
    EXPECT_NE(line.find(", 7, \"lumoenc --input "), std::string::npos) << line;
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(MainFlow, FailedEncodeCallFailsTheRun)
{
    TempDir dir;
    const std::string in = dir.file("in.yuv");
    write_clip(in, false, LUMO_CSP_I420, 8, 8, 6, 0);
    Fake fake;
    // The fourth picture's call fails: of 6 pictures, 5 reach the IVF file, 32 + 5*20 bytes.
    fake.fail_frame = 3;
    const Result r =
        run_main(fake_api(&fake), {"--input", in, "--output", dir.file("o.ivf"), "--input-res", "8x8"});
    EXPECT_EQ(r.status, LUMO_EXIT_FAILURE);
    EXPECT_NE(r.err.find("1 encode calls failed: the output misses pictures\n"), std::string::npos) << r.err;
    EXPECT_EQ(read_all(dir.file("o.ivf")).size(), 32u + 5 * 20);
}

TEST(MainFlow, PictureFormatWithoutSamplesIsRefused)
{
    TempDir dir;
    const std::string in = dir.file("in.yuv");
    write_clip(in, false, LUMO_CSP_I420, 8, 8, 2, 0);
    Fake fake; // accepts any record, so only the loop stands between the format and the reads
    const Result r = run_main(fake_api(&fake), {"--input", in, "--output", dir.file("o.ivf"), "--input-res",
                                                "8x8", "--input-csp", "7"});
    EXPECT_EQ(r.status, LUMO_EXIT_FAILURE);
    EXPECT_NE(r.err.find("Input pictures of 8x8 in chroma format 7 hold no samples\n"), std::string::npos)
        << r.err;
    // No encode call at all, so the refusal comes before any picture is read.
    EXPECT_TRUE(fake.calls.empty());
}

// A file that cannot be written fails the run, names the file, and leaves no CSV line.
struct WriteFailCase {
    const char *name;
    const char *full; // option given /dev/full
    const char *message;
};

// Every write to /dev/full fails for lack of space, while opening it succeeds, so only the write
// path is tested.
const WriteFailCase kWriteFailCases[] = {
    {"Output", "--output", "error writing output file /dev/full: "},
    {"Recon", "--recon", "error writing recon file /dev/full: "},
    {"Csv", "--csv", "error writing csv file /dev/full: "},
};

void PrintTo(const WriteFailCase &c, std::ostream *os)
{
    *os << c.name;
}

class WriteFailure : public testing::TestWithParam<WriteFailCase> {};

TEST_P(WriteFailure, NamesTheFileAndFails)
{
    const WriteFailCase &c = GetParam();
    TempDir dir;
    const std::string in = dir.file("in.yuv");
    write_clip(in, false, LUMO_CSP_I420, 64, 64, 40, 0);
    std::vector<std::string> args = {"--input-res", "64x64", "--input", in};
    for (const char *opt : {"--output", "--recon", "--csv"}) {
        args.push_back(opt);
        // The other files are named after their option without the dashes, e.g. dir/csv for --csv.
        args.push_back(std::strcmp(opt, c.full) == 0 ? "/dev/full" : dir.file(opt + 2));
    }
    Fake fake;
    const Result r = run_main(fake_api(&fake), args);
    EXPECT_EQ(r.status, LUMO_EXIT_FAILURE);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The CSV file must still hold just its header line; an empty or absent file also passes,
    // since find and size()-1 then both give npos.
    if (std::strcmp(c.full, "--csv") != 0) {
        const std::string csv = read_all(dir.file("csv"));
        EXPECT_EQ(csv.find('\n'), csv.size() - 1) << "a failed run added a CSV line";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, WriteFailure, testing::ValuesIn(kWriteFailCases),
                         [](const testing::TestParamInfo<WriteFailCase> &i) {
                             return std::string(i.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Whole command lines against the real library. Until the frame encoder exists, pictures go
// in and come out uncoded: the IVF file holds its header alone and no CSV line is written.

struct CommandCase {
    const char *name;
    std::vector<std::string> args; // $IN, $Y4M, $BAD, $DIR are replaced
    int status;
    const char *out;    // expected on standard output, or ""
    const char *err;    // expected on standard error, or ""
    const char *absent; // file of $DIR that must not exist afterwards, or ""
};

const std::vector<CommandCase> &command_cases()
{
    // Built once on first call. Each case gives the status, text expected on each stream, and a
    // file that must not remain; e.g. a skip of 11 over a 10-picture clip fails with "Seek fails."
    // and leaves no o.ivf.
    static const std::vector<CommandCase> cases = {
        {"NoArguments", {}, 0, "Syntax: lumoenc [options]", "", ""},
        {"Help", {"--help"}, 0, "Syntax: lumoenc [options]", "", ""},
        {"UnknownOption",
         {"--bogus", "1", "--input", "$IN", "--output", "$DIR/o.ivf"},
         LUMO_EXIT_FAILURE,
         "",
         "unrecognized option",
         ""},
        {"NoInputOption",
         {"--output", "$DIR/o.ivf", "--input-res", "64x48"},
         LUMO_EXIT_FAILURE,
         "Input filename not found!\nFailed to parse encoder parameters.\n\nSyntax:",
         "",
         ""},
        {"MissingInputFile",
         {"--input", "$DIR/none.yuv", "--output", "$DIR/o.ivf", "--input-res", "64x48", "--csv",
          "$DIR/c.csv"},
         LUMO_EXIT_FAILURE,
         "",
         "error opening input file.\n",
         "c.csv"},
        {"InputIsADirectory",
         {"--input", "$DIR", "--output", "$DIR/o.ivf", "--input-res", "64x48"},
         LUMO_EXIT_FAILURE,
         "",
         "error opening input file.\n",
         ""},
        {"OutputDirectoryMissing",
         {"--input", "$IN", "--output", "$DIR/no/o.ivf", "--input-res", "64x48"},
         LUMO_EXIT_FAILURE,
         "error opening output file.\n",
         "",
         ""},
        // A run that fails before coding leaves none of the files it created behind.
        {"ReconDirectoryMissing",
         {"--input", "$IN", "--output", "$DIR/o.ivf", "--recon", "$DIR/no/r.yuv", "--input-res", "64x48"},
         LUMO_EXIT_FAILURE,
         "error opening recon file.\n",
         "",
         "o.ivf"},
        {"CsvDirectoryMissing",
         {"--input", "$IN", "--output", "$DIR/o.ivf", "--recon", "$DIR/r.yuv", "--csv", "$DIR/no/c.csv",
          "--input-res", "64x48"},
         LUMO_EXIT_FAILURE,
         "error opening csv file.\n",
         "",
         "r.yuv"},
        {"SkipBeyondTheInput",
         {"--input", "$IN", "--output", "$DIR/o.ivf", "--input-res", "64x48", "--frame-skip", "11", "--csv",
          "$DIR/c.csv"},
         LUMO_EXIT_FAILURE,
         "",
         "Seek fails.\n",
         "o.ivf"},
        // No picture at all is a failure, not an empty stream.
        {"EmptyRawInput",
         {"--input", "$EMPTY", "--output", "$DIR/o.ivf", "--input-res", "64x48", "--csv", "$DIR/c.csv"},
         LUMO_EXIT_FAILURE,
         "",
         "No picture was read from ",
         "o.ivf"},
        {"HeaderOnlyInterlacedY4m",
         {"--input", "$HDR", "--output", "$DIR/o.ivf", "--csv", "$DIR/c.csv"},
         LUMO_EXIT_FAILURE,
         "",
         "Warning: the Y4M input is interlaced (It): each frame is coded as one progressive picture, its two "
         "fields together\n",
         "c.csv"},
        // Y4M is known by its signature, whatever the name says.
        {"Y4mWithoutItsExtension",
         {"--input", "$NOEXT", "--output", "$DIR/o.ivf"},
         0,
         "",
         "encoded 10 frames in ",
         ""},
        {"Y4mWithoutSignature",
         {"--input", "$BAD", "--output", "$DIR/o.ivf"},
         LUMO_EXIT_FAILURE,
         "bad.y4m",
         "",
         ""},
        {"ZeroResolution",
         {"--input", "$IN", "--output", "$DIR/o.ivf", "--input-res", "0x0"},
         LUMO_EXIT_FAILURE,
         "Failed to open encoder.\n",
         "Encoder open failed\n",
         ""},
        {"AbsurdResolution",
         {"--input", "$IN", "--output", "$DIR/o.ivf", "--input-res", "70000x70000"},
         LUMO_EXIT_FAILURE,
         "Failed to open encoder.\n",
         "Encoder open failed\n",
         ""},
        {"NegativeFrameCount",
         {"--input", "$IN", "--output", "$DIR/o.ivf", "--input-res", "64x48", "--frames", "-2"},
         LUMO_EXIT_FAILURE,
         "Number of frames to encode must not be negative: -2\n",
         "",
         ""},
        {"RawClip",
         {"--input", "$IN", "--output", "$DIR/o.ivf", "--input-res", "64x48", "--csv", "$DIR/c.csv"},
         0,
         "",
         "encoded 10 frames in ",
         ""},
        {"InterFrames",
         {"--input", "$IN", "--output", "$DIR/o.ivf", "--input-res", "64x48", "--keyint", "8"},
         0,
         "",
         "encoded 10 frames in ",
         ""},
        {"Y4mClipTwoStreamsRecursive",
         {"--input", "$Y4M", "--output", "$DIR/o.ivf", "--stream", "2", "--recursive", "1", "--frames", "25"},
         0,
         "",
         "encoded 25 frames in ",
         ""},
    };
    return cases;
}

void PrintTo(const CommandCase &c, std::ostream *os)
{
    *os << c.name;
}

class Command : public testing::TestWithParam<CommandCase> {};

TEST_P(Command, StatusMessagesAndFiles)
{
    const CommandCase &c = GetParam();
    TempDir dir;
    // Fixtures: a raw and a Y4M clip of ten 64x48 pictures, a file whose signature lacks the "2",
    // an empty file, an interlaced Y4M header with no pictures, and a Y4M clip without an
    // extension.
    const std::string raw = dir.file("in.yuv"), y4m = dir.file("in.y4m"), bad = dir.file("bad.y4m");
    write_clip(raw, false, LUMO_CSP_I420, 64, 48, 10, 0);
    write_clip(y4m, true, LUMO_CSP_I420, 64, 48, 10, 0);
    std::ofstream(bad) << "YUV4MPEG W64 H48\n";
    const std::string empty = dir.file("empty.yuv"), hdr = dir.file("hdr.y4m"), noext = dir.file("clip");
    std::ofstream(empty) << "";
    std::ofstream(hdr) << "YUV4MPEG2 W64 H48 F25:1 It\n";
    write_clip(noext, true, LUMO_CSP_I420, 64, 48, 10, 0);
    std::vector<std::string> args;
    // A placeholder is replaced only at the start of an argument, so "$DIR/o.ivf" becomes the
    // directory path plus "/o.ivf".
    for (std::string a : c.args) {
        for (auto [key, value] : {std::pair<std::string, std::string>{"$IN", raw},
                                  {"$Y4M", y4m},
                                  {"$BAD", bad},
                                  {"$EMPTY", empty},
                                  {"$HDR", hdr},
                                  {"$NOEXT", noext},
                                  {"$DIR", dir.file("").substr(0, dir.file("").size() - 1)}})
            if (a.compare(0, key.size(), key) == 0)
                a = value + a.substr(key.size());
        args.push_back(a);
    }
    // what the encoder codes (all-intra constant QP); a case's own options come later and win
    if (!args.empty() && args[0] != "--help")
        args.insert(args.begin(), {"--rc-mode", "0", "--qp", "100", "--keyint", "1"});
    lumo_api_t api;
    lumo_api_get(&api);
    const Result r = run_main(api, args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (*c.out) {
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    if (*c.err) {
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    if (*c.absent) {
        EXPECT_FALSE(exists(dir.file(c.absent)));
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, Command, testing::ValuesIn(command_cases()),
                         [](const testing::TestParamInfo<CommandCase> &i) {
                             return std::string(i.param.name);
                         });

// A constant-QP run without --allintra codes inter frames (default intra period and B frames):
// one IVF frame per input picture, and the stream decodes to the reconstruction.
TEST(Command, RunWithoutAllIntraCodesInterFrames)
{
    TempDir dir;
    const std::string in = dir.file("in.yuv"), ivf = dir.file("o.ivf"), rec = dir.file("r.yuv");
    write_clip(in, false, LUMO_CSP_I420, 64, 48, 10, 0);
    lumo_api_t api;
    lumo_api_get(&api);
    const Result r = run_main(api, {"--input", in, "--output", ivf, "--input-res", "64x48", "--recon", rec,
                                    "--rc-mode", "0", "--qp", "100"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("encoded 10 frames in "), std::string::npos) << r.err;
    std::ifstream f(ivf, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 32u);
    int frames = 0;
    // Each frame header starts with its payload size, four bytes little-endian, followed by an
    // 8-byte timestamp; the walk skips 12 plus that size per frame.
    for (size_t o = 32; o + 12 <= bytes.size(); frames++)
        o += 12 + (size_t)(bytes[o] | bytes[o + 1] << 8 | bytes[o + 2] << 16 | (uint32_t)bytes[o + 3] << 24);
    EXPECT_EQ(frames, 10) << "one IVF frame per picture";
    std::ifstream rf(rec, std::ios::binary | std::ios::ate);
    // A 64x48 4:2:0 picture is 4608 bytes, so ten make 46,080.
    EXPECT_EQ((long)rf.tellg(), 10L * 64 * 48 * 3 / 2) << "one reconstructed picture per input picture";
}

// Without any rate-control option the default mode needs two passes: one line says what works
// in one pass, and only then.
TEST(Command, SinglePassHintWithoutRateControlOptions)
{
    TempDir dir;
    const std::string in = dir.file("in.yuv"), ivf = dir.file("o.ivf");
    write_clip(in, false, LUMO_CSP_I420, 64, 48, 2, 0);
    lumo_api_t api;
    lumo_api_get(&api);
    const std::string hint = "for one pass, choose constant QP, for example --rc-mode 0 --qp 120\n";
    const Result none =
        run_main(api, {"--input", in, "--output", ivf, "--input-res", "64x48", "--keyint", "1"});
    EXPECT_EQ(none.status, LUMO_EXIT_FAILURE);
    const size_t at = none.err.find(hint);
    ASSERT_NE(at, std::string::npos) << none.err;
    // The hint must come after the validator's own message, not before it.
    EXPECT_LT(none.err.find("Adaptive BitRate mode only support multi-pass!"), at)
        << "after validation's words";
    const Result chosen = run_main(api, {"--input", in, "--output", ivf, "--input-res", "64x48", "--keyint",
                                         "1", "--rc-mode", "1", "--bitrate", "500"});
    EXPECT_EQ(chosen.status, LUMO_EXIT_FAILURE);
    EXPECT_EQ(chosen.err.find(hint), std::string::npos) << chosen.err;
    // Constant QP without a QP value is accepted, so the mode alone makes one pass enough.
    const Result ok = run_main(
        api, {"--input", in, "--output", ivf, "--input-res", "64x48", "--keyint", "1", "--rc-mode", "0"});
    EXPECT_EQ(ok.status, 0) << ok.err;
}

// All-intra constant QP is coded: every picture read comes back as one IVF frame and one
// reconstructed picture, in order, with a CSV line over the coded pictures.
TEST(Command, CodedRunWritesEveryPicture)
{
    TempDir dir;
    const std::string in = dir.file("in.y4m"), ivf = dir.file("o.ivf"), rec = dir.file("r.yuv"),
                      csv = dir.file("c.csv");
    write_clip(in, true, LUMO_CSP_I420, 64, 48, 5, 0);
    lumo_api_t api;
    lumo_api_get(&api);
    // Five pictures from skip 2, wrapping, 7 frames: pictures 2,3,4,2,3,4,2 are read, so 7 coded
    // frames and 7*4608 recon bytes.
    const Result r = run_main(
        api, {"--input",     in,  "--output", ivf,   "--recon",  rec, "--csv",    csv, "--allintra",   "1",
              "--rc-mode",   "0", "--qp",     "140", "--keyint", "1", "--preset", "0", "--frame-skip", "2",
              "--recursive", "1", "--frames", "7",   "--stream", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string s = read_all(ivf);
    size_t at = 32;
    int64_t frames = 0;
    while (at + 12 <= s.size()) {
        // Timestamps equal the running index, 0 to 6, not the file position.
        EXPECT_EQ(le(s, at + 4, 8), static_cast<uint64_t>(frames));
        const uint64_t size = le(s, at, 4);
        EXPECT_GT(size, 0u);
        at += 12 + size;
        frames++;
    }
    // The walk must end exactly at the file's end, with no partial frame left over.
    EXPECT_EQ(at, s.size());
    EXPECT_EQ(frames, 7);
    EXPECT_EQ(read_all(rec).size(), 7u * 4608);
    const std::string text = read_all(csv);
    EXPECT_NE(text.find("\n" + in + ", 7, "), std::string::npos) << text;
}

} // namespace
