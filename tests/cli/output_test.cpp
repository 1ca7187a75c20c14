// Front-end files: opening order and messages, frame skip, IVF and recon output, the CSV line,
// and write errors on a full device.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "output.h"
#include "tmp_path.h"

namespace {

class TempDir {
  public:
    TempDir()
    {
        // mkdtemp creates the directory and fills in the template buffer in place, so path_ takes
        // the name of the directory it actually made.
        std::string tmpl = lumo_tmp_template("lumo_output");
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir()
    {
        // The path is quoted for the shell, and rm -rf also removes whatever files the tests left
        // inside the directory.
        std::string cmd = "rm -rf '" + path_ + "'";
        (void)!system(cmd.c_str());
    }
    // With an empty name this gives the directory itself with a trailing slash, which the "input
    // is a directory" case relies on.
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

void write_all(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary);
    f << data;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Every field is zeroed first, so only the size, colour space and a 25/1 frame rate are set. The
// defaults, 8x4 i420, make 48 bytes a frame: 32 luma bytes and two 4x2 chroma planes of 8 bytes
// each.
lumo_param_t small_param(int w = 8, int h = 4, int csp = LUMO_CSP_I420)
{
    lumo_param_t p;
    memset(&p, 0, sizeof(p));
    p.i_width = w;
    p.i_height = h;
    p.i_csp = csp;
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    return p;
}

// Raw frames of the 8x4 i420 format (48 bytes), frame k filled with k.
std::string raw_frames(int count, bool y4m)
{
    std::string s = y4m ? "YUV4MPEG2 W8 H4 F25:1 C420jpeg\n" : "";
    for (int k = 0; k < count; k++) {
        if (y4m)
            s += "FRAME\n";
        // Each byte of frame k is k, so the first luma byte read back shows which frame the reader
        // landed on.
        s += std::string(48, static_cast<char>(k));
    }
    return s;
}

TEST(Ivf, Headers)
{
    uint8_t h[LUMO_IVF_HEADER_SIZE];
    lumo_ivf_file_header(h, 1920, 1080, 30000, 1001, 0);
    const uint8_t expect[LUMO_IVF_HEADER_SIZE] = {'D', 'K',  'I',  'F',  0,    0,    32,   0, 'A', 'V',  '0',
                                                  '1', 0x80, 0x07, 0x38, 0x04, 0x30, 0x75, 0, 0,   0xe9, 0x03,
                                                  0,   0,    0,    0,    0,    0,    0,    0, 0,   0};
    EXPECT_EQ(memcmp(h, expect, sizeof(h)), 0);
    lumo_ivf_file_header(h, 352, 288, 25, 1, 300);
    // The frame count is stored little-endian at bytes 24 and 25: 300 is 0x12C, so h[24] is 0x2C
    // and h[25] is 1.
    EXPECT_EQ(h[24], 300 & 0xff);
    EXPECT_EQ(h[25], 300 >> 8);
    uint8_t f[LUMO_IVF_FRAME_HEADER_SIZE];
    // The 33-bit size 0x1'0000'0203 keeps only 0x0203, written as 3, 2, 0, 0. The timestamp
    // follows with its lowest byte first, 8 down to 1.
    lumo_ivf_frame_header(f, 0x1'0000'0203ll, 0x0102030405060708ll);
    const uint8_t fexpect[LUMO_IVF_FRAME_HEADER_SIZE] = {3, 2, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(memcmp(f, fexpect, sizeof(f)), 0) << "size keeps its low 32 bits, timestamp 64 bits";
}

// Each file that cannot be opened fails the open with its own message on its own stream, and
// the files opened before it are closed again.
TEST(FilesOpen, FailuresAndMessages)
{
    TempDir dir;
    const std::string in = dir.file("in.yuv");
    write_all(in, raw_frames(3, false));
    // Its parent directories do not exist, so any file opened at this path fails.
    const std::string nodir = dir.file("no/such/dir/x");
    // The out and err fields hold the exact text expected on standard output and standard error.
    // Input failures go to standard error; output, recon and csv failures go to standard output.
    struct Case {
        const char *name;
        std::string input, output, recon, csv;
        bool y4m;
        int skip;
        const char *out, *err;
    } const cases[] = {
        {"missing input", dir.file("missing.yuv"), dir.file("o.ivf"), "", "", false, 0, "",
         "error opening input file.\n"},
        {"input is a directory", dir.file(""), dir.file("o.ivf"), "", "", false, 0, "",
         "error opening input file.\n"},
        {"output", in, nodir, "", "", false, 0, "error opening output file.\n", ""},
        {"recon", in, dir.file("o.ivf"), nodir, "", false, 0, "error opening recon file.\n", ""},
        {"csv", in, dir.file("o.ivf"), dir.file("r.yuv"), nodir, false, 0, "error opening csv file.\n", ""},
        {"not y4m", in, dir.file("o.ivf"), "", "", true, 0, "", "Wrong y4m file.\n"},
        {"skip past the end", in, dir.file("o.ivf"), "", "", false, 4, "", "Seek fails.\n"},
        {"negative skip", in, dir.file("o.ivf"), "", "", false, -1, "", "Seek fails.\n"},
    };
    const lumo_param_t p = small_param();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Recon and csv are passed as null when a case leaves them empty, so those files are not
        // requested. The csv case therefore opens a real recon file before it fails.
        cli_files_cfg_t cfg = {c.input.c_str(),
                               c.output.c_str(),
                               c.recon.empty() ? nullptr : c.recon.c_str(),
                               c.csv.empty() ? nullptr : c.csv.c_str(),
                               c.y4m,
                               c.skip,
                               1,
                               0,
                               0};
        cli_files_t f;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Each case must fail even when earlier files opened successfully. The expectations below
        // check that those files were closed again and that no handle was left behind.
        EXPECT_EQ(cli_files_open(&f, &cfg, &p), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(f.p_output, nullptr);
        EXPECT_EQ(f.p_recon, nullptr);
        EXPECT_EQ(f.p_csv, nullptr);
        EXPECT_EQ(f.input.b_open, 0);
    }
}

// Frame skip lands on the first byte of the skipped-to frame, Y4M markers included, and that
// position is where recursive mode starts again.
TEST(FilesOpen, FrameSkip)
{
    TempDir dir;
    const lumo_param_t p = small_param();
    for (bool y4m : {false, true}) {
        for (int skip : {0, 1, 2, 3}) {
            SCOPED_TRACE(std::string(y4m ? "y4m" : "raw") + " skip " + std::to_string(skip));
            const std::string in = dir.file(y4m ? "in.y4m" : "in.yuv");
            write_all(in, raw_frames(3, y4m));
            const std::string out = dir.file("o.ivf");
            cli_files_cfg_t cfg = {in.c_str(), out.c_str(), nullptr, nullptr, y4m, skip, 1, 0, 0, nullptr, 0};
            cli_files_t f;
            ASSERT_EQ(cli_files_open(&f, &cfg, &p), 0);
            const uint64_t header = y4m ? strlen("YUV4MPEG2 W8 H4 F25:1 C420jpeg\n") : 0;
            // Y4M adds 6 bytes of "FRAME\n" to each frame after a 31-byte header. For example, y4m
            // with skip 2 gives 31 + 2 * 54 = 139, and raw with skip 2 gives 96.
            EXPECT_EQ(f.input.i_pos, header + skip * (48 + (y4m ? 6 : 0)));
            EXPECT_EQ(f.i_restart_pos, f.input.i_pos);
            lumo_picture_t pic;
            lumo_input_picture_init(&pic, 8, 4, LUMO_CSP_I420);
            const int r = lumo_input_read_picture(&f.input, &pic, y4m, f.i_data_size);
            // Skipping all 3 frames is accepted and leaves the reader at the end, whereas the skip
            // of 4 in the previous test fails.
            if (skip < 3) {
                ASSERT_EQ(r, LUMO_READ_OK);
                EXPECT_EQ(pic.p_plane[0][0], skip);
            } else {
                EXPECT_EQ(r, LUMO_READ_END);
            }
            EXPECT_EQ(cli_files_close(&f), 0);
            // No packets were written, so only the 32-byte IVF file header remains after close.
            EXPECT_EQ(read_all(out).size(), 32u);
        }
    }
}

// Packets become IVF frames (other packet types are skipped); recon pictures are written
// without their stride padding; the byte count covers every header.
TEST(FilesWrite, PacketsAndRecon)
{
    TempDir dir;
    const std::string in = dir.file("in.yuv"), out = dir.file("o.ivf"), rec = dir.file("r.yuv");
    write_all(in, raw_frames(1, false));
    for (int csp : {LUMO_CSP_I420, LUMO_CSP_I400}) {
        SCOPED_TRACE(csp);
        const lumo_param_t p = small_param(5, 3, csp);
        // The 7 is the frame count the IVF header claims at first, as the check on byte 24 below
        // shows.
        cli_files_cfg_t cfg = {in.c_str(), out.c_str(), rec.c_str(), nullptr, 0, 0, 1, 7, 0, nullptr, 0};
        cli_files_t f;
        ASSERT_EQ(cli_files_open(&f, &cfg, &p), 0);
        uint8_t a[3] = {1, 2, 3}, b[2] = {9, 8};
        // The packet whose first field is 1 is left out of the file. Only the 3-byte and 2-byte
        // payloads become IVF frames.
        lumo_packet_t pk[3] = {{0, a, 3, 5, 400000}, {1, b, 2, 6, 400000}, {0, b, 2, 7, 400000}};
        ASSERT_EQ(cli_write_packets(&f, pk, 3), 0);
        // 32 for the file header plus a 12-byte frame header and payload for each kept packet: 32
        // + 15 + 14 = 61.
        EXPECT_EQ(f.i_bytes_written, 32u + 12 + 3 + 12 + 2);

        // A 5x3 picture stored with stride 8 and garbage in the padding.
        uint8_t planes[3][8 * 3];
        lumo_picture_t pic;
        memset(&pic, 0, sizeof(pic));
        pic.i_planes = csp == LUMO_CSP_I400 ? 1 : 3;
        std::string expect;
        for (int i = 0; i < pic.i_planes; i++) {
            // Chroma planes of a 5x3 picture are 3x2, rounded up from half the luma size.
            pic.i_width[i] = i ? 3 : 5;
            pic.i_height[i] = i ? 2 : 3;
            pic.i_stride[i] = 8;
            pic.p_plane[i] = planes[i];
            for (int y = 0; y < 3; y++)
                for (int x = 0; x < 8; x++) {
                    // Padding columns hold 0xee, so any padding copied into the recon file would
                    // show up as a mismatch.
                    planes[i][y * 8 + x] =
                        x < pic.i_width[i] ? static_cast<uint8_t>(i * 50 + y * 8 + x) : 0xee;
                    // Only visible bytes are expected, in plane order. The third chroma row is
                    // filled but lies outside the height of 2.
                    if (x < pic.i_width[i] && y < pic.i_height[i])
                        expect += static_cast<char>(planes[i][y * 8 + x]);
                }
        }
        ASSERT_EQ(cli_write_recon(&f, &pic), 0);
        ASSERT_EQ(cli_files_close(&f), 0);
        EXPECT_EQ(read_all(rec), expect);
        const std::string ivf = read_all(out);
        ASSERT_EQ(ivf.size(), 32u + 12 + 3 + 12 + 2);
        EXPECT_EQ(ivf.substr(0, 4), "DKIF");
        // The header claimed the 7 frames asked for; the file holds 2, and its header says so.
        EXPECT_EQ(static_cast<uint8_t>(ivf[24]), 2);
        EXPECT_EQ(ivf.substr(32, 15), std::string("\x03\0\0\0\x05\0\0\0\0\0\0\0\x01\x02\x03", 15));
        // The second frame carries timestamp 7 from the third packet, because the packet with
        // timestamp 6 was left out.
        EXPECT_EQ(ivf.substr(47), std::string("\x02\0\0\0\x07\0\0\0\0\0\0\0\x09\x08", 14));
    }
}

// A full device shows up as a failed run naming the file, whether the error appears at a write
// or only when the buffered data is flushed at close.
TEST(FilesWrite, FullDevice)
{
    // The test needs a device whose writes always fail with no space, so it is skipped where
    // /dev/full is absent.
    if (!exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    const std::string in = dir.file("in.yuv"), ok = dir.file("o.ivf");
    write_all(in, raw_frames(2, false));
    const lumo_param_t p = small_param();
    struct Case {
        const char *name;
        const char *output, *recon, *csv;
        int failed;
        const char *message;
    } const cases[] = {
        {"output", "/dev/full", nullptr, nullptr, LUMO_FILE_OUTPUT,
         "error writing output file /dev/full: No space left on device\n"},
        {"recon", nullptr, "/dev/full", nullptr, LUMO_FILE_RECON,
         "error writing recon file /dev/full: No space left on device\n"},
        {"csv", nullptr, nullptr, "/dev/full", LUMO_FILE_CSV,
         "error writing csv file /dev/full: No space left on device\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cli_files_cfg_t cfg = {
            in.c_str(), c.output ? c.output : ok.c_str(), c.recon, c.csv, 0, 0, 1, 0, 0, nullptr, 0};
        cli_files_t f;
        ASSERT_EQ(cli_files_open(&f, &cfg, &p), 0);
        // One zeroed 48-byte buffer holds the whole picture: luma at 0 and the two 8-byte chroma
        // planes at 32 and 40.
        uint8_t buf[48] = {};
        lumo_picture_t pic;
        lumo_input_picture_init(&pic, 8, 4, LUMO_CSP_I420);
        pic.p_plane[0] = buf;
        pic.p_plane[1] = buf + 32;
        pic.p_plane[2] = buf + 40;
        lumo_packet_t pk = {0, buf, 48, 0, 400000};
        testing::internal::CaptureStderr();
        // Every step runs even after an earlier one fails, so the checks below can show that the
        // error is reported only once.
        const int w1 = cli_write_packets(&f, &pk, 1);
        const int w2 = cli_write_recon(&f, &pic);
        const int closed = cli_files_close(&f);
        lumo_stats_t st = {};
        const int csv = cli_write_csv(&f, &p, in.c_str(), 0, nullptr, 1000000, 1, &st);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << "reported once";
        EXPECT_EQ(f.i_write_failed, c.failed);
        // Which step reports the failure depends on when buffered data reaches the device, so only
        // "at least one" is required.
        EXPECT_EQ(w1 < 0 || w2 < 0 || closed < 0 || csv < 0, true);
        // The CSV line is written after close through its own file, so its failure shows up only
        // in this call.
        EXPECT_EQ(csv < 0, c.csv != nullptr);
    }
}

TEST(Csv, PsnrFromMse)
{
    EXPECT_DOUBLE_EQ(lumo_psnr_from_mse(0.0, 1000), 99.9999);
    // 0.0001 over 1000 values sums to 0.1, which is below one unit, so the result is held at the
    // same cap as zero error.
    EXPECT_DOUBLE_EQ(lumo_psnr_from_mse(0.0001, 1000), 99.9999) << "error below one unit over the plane";
    // 10 * log10(255^2 / 1) = 48.1308, the usual 8-bit PSNR formula.
    EXPECT_NEAR(lumo_psnr_from_mse(1.0, 1000), 48.1308, 1e-4);
    // 65025 / 2.5 = 26010, and 10 * log10 of that is 44.1514.
    EXPECT_NEAR(lumo_psnr_from_mse(2.5, 2073600), 44.1514, 1e-4);
}

// A new CSV file starts with the header; an existing one only gets one more line; a run that
// submitted nothing writes no line. Each line carries its 24 comma-separated fields.
TEST(Csv, HeaderOnceAndLineFields)
{
    TempDir dir;
    const std::string in = dir.file("in.yuv"), out = dir.file("o.ivf"), csv = dir.file("log.csv");
    write_all(in, raw_frames(1, false));
    lumo_param_t p = small_param(8, 4, LUMO_CSP_I400);
    char a0[] = "lumoenc", a1[] = "--input", a2[] = "in.yuv";
    char *argv[] = {a0, a1, a2};
    // Three runs append to one file. Run 1 passes 0 as the frames-coded count, so it must add no
    // line.
    for (int run = 0; run < 3; run++) {
        cli_files_cfg_t cfg = {in.c_str(), out.c_str(), nullptr, csv.c_str(), 0, 0, 1, 0, 0, nullptr, 0};
        cli_files_t f;
        ASSERT_EQ(cli_files_open(&f, &cfg, &p), 0);
        lumo_picture_t pic;
        memset(&pic, 0, sizeof(pic));
        // No recon file is open, yet each call still gathers the picture's metrics for the CSV
        // line.
        pic.d_psnr[0] = 40, pic.d_psnr[1] = pic.d_psnr[2] = 99.9999;
        pic.d_ssim[0] = 90, pic.d_mse[0] = 1.0, pic.d_vmaf = 80;
        ASSERT_EQ(cli_write_recon(&f, &pic), 0);
        pic.d_psnr[0] = 42, pic.d_vmaf = 70;
        // Luma PSNR averages (40 + 42) / 2 = 41. VMAF averages 75, with a minimum of 70 and a
        // maximum of 80; these appear as fields 12 to 14.
        ASSERT_EQ(cli_write_recon(&f, &pic), 0);
        ASSERT_EQ(cli_files_close(&f), 0);
        // The first value appears twice in the line as 123.500000, and the second appears as 77.
        lumo_stats_t st = {123.5, 77};
        ASSERT_EQ(cli_write_csv(&f, &p, "in.yuv", 3, argv, 2500000, run == 1 ? 0 : 2, &st), 0);
        // Writing the line also closes the CSV file.
        EXPECT_EQ(f.p_csv, nullptr);
    }
    std::istringstream lines(read_all(csv));
    std::string header, l1, l2, l3;
    std::getline(lines, header);
    std::getline(lines, l1);
    std::getline(lines, l2);
    EXPECT_FALSE(std::getline(lines, l3)) << "two runs with pictures, two lines";
    EXPECT_EQ(header.substr(0, 30), "sequence file, frames coded, b");
    EXPECT_EQ(header.substr(header.size() - 23), "cct, command, data/time");
    // Runs 0 and 2 used the same inputs, so their lines match up to the quoted command.
    EXPECT_EQ(l1.substr(0, l1.find(", \"")), l2.substr(0, l2.find(", \"")));
    std::vector<std::string> fields;
    std::string rest = l1;
    // Each piece followed by ", " is kept as a field; the text after the last separator stays in
    // rest and is not counted.
    for (size_t pos; (pos = rest.find(", ")) != std::string::npos; rest = rest.substr(pos + 2))
        fields.push_back(rest.substr(0, pos));
    ASSERT_EQ(fields.size(), 24u) << l1;
    const char *expect[] = {"in.yuv",
                            "2",
                            "123.500000",
                            "41.000000",
                            "99.999900",
                            "99.999900",
                            "0.900000",
                            "0.000000",
                            "0.000000",
                            "48.130804",
                            "99.999900",
                            "99.999900",
                            "75.0000",
                            "70.0000",
                            "80.0000",
                            "25.00",
                            "123.500000",
                            "2.500",
                            "41.000000",
                            "0.900000",
                            "48.130804",
                            "77",
                            "\"lumoenc --input in.yuv \""};
    for (int i = 0; i < 23; i++)
        EXPECT_EQ(fields[i], expect[i]) << "field " << i;
    // Only non-emptiness is checked, because the value depends on when the test runs.
    EXPECT_FALSE(fields[23].empty()) << "local date and time";
}

} // namespace
