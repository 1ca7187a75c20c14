// Mapped input reader: frame sizes, raw and Y4M reading, window movement, seeks, bad files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "input.h"
#include "tmp_path.h"

namespace {

class TempDir {
  public:
    // The constructor builds a unique directory name from lumo_tmp_template and creates it with
    // mkdtemp. The destructor deletes the whole tree, so files left by a test that stops at a
    // failed assertion are still removed.
    TempDir()
    {
        std::string tmpl = lumo_tmp_template("lumo_input");
        // mkdtemp fills in the template's placeholder characters in place and returns that same
        // buffer, so path_ holds the name of the directory that was actually created.
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir()
    {
        // The single quotes keep a path containing spaces together as one argument to rm.
        std::string cmd = "rm -rf '" + path_ + "'";
        (void)!system(cmd.c_str());
    }
    // file("") yields the directory path followed by a slash. InputOpen uses this to open a
    // directory.
    std::string file(const char *name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A failed ASSERT here returns only from this helper, not from the test that called it.
void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Skipping fwrite for empty data still creates the file with zero bytes. The "empty" case in
    // InputOpen relies on this.
    if (!data.empty()) {
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    }
    fclose(f);
}

// Sample value of frame k at byte i: differs between neighbouring frames and positions.
uint8_t sample(uint64_t k, uint64_t i)
{
    // The i >> 8 term keeps bytes 256 apart from repeating, since 13 * 256 is a multiple of 256.
    // For example, sample(1, 300) is (37 + 3900 + 1) mod 256 = 98.
    return static_cast<uint8_t>(k * 37 + i * 13 + (i >> 8));
}

// The result is count frames of size bytes, where byte i of frame k is sample(k, i). With y4m, the
// header comes first and each frame is preceded by a bare six-byte "FRAME\n". Frame k's data then
// starts at strlen(header) + k * (size + 6) + 6.
std::vector<uint8_t> frames(int count, uint64_t size, bool y4m,
                            const char *header = "YUV4MPEG2 W8 H4 F25:1\n")
{
    std::vector<uint8_t> v;
    if (y4m)
        v.insert(v.end(), header, header + strlen(header));
    for (int k = 0; k < count; k++) {
        if (y4m)
            v.insert(v.end(), {'F', 'R', 'A', 'M', 'E', '\n'});
        for (uint64_t i = 0; i < size; i++)
            v.push_back(sample(k, i));
    }
    return v;
}

// Checks that a read picture holds frame k, plane by plane through its descriptor.
void expect_frame(const lumo_picture_t &pic, uint64_t k)
{
    // i keeps counting across planes, matching how frames() numbers the bytes of a whole frame.
    // Plane 1 therefore continues at index width * height of plane 0.
    uint64_t i = 0;
    for (int p = 0; p < pic.i_planes; p++)
        for (int y = 0; y < pic.i_height[p]; y++)
            for (int x = 0; x < pic.i_width[p]; x++, i++)
                if (pic.p_plane[p][y * pic.i_stride[p] + x] != sample(k, i)) {
                    ADD_FAILURE() << "frame " << k << " plane " << p << " x " << x << " y " << y;
                    return;
                }
}

TEST(InputFormat, FrameDataSizes)
{
    // Chroma sizes round odd dimensions up. For 5x3 I420, the luma is 15 bytes and each chroma
    // plane is 3x2. Zero or negative width and the unknown format 9 give 0. The 65536 case needs
    // more than 32 bits, so the size is computed in 64-bit arithmetic.
    struct Case {
        int w, h, csp;
        uint64_t size;
    } const cases[] = {
        {1920, 1080, LUMO_CSP_I420, 3110400},
        {1920, 1080, LUMO_CSP_I400, 2073600},
        {1920, 1080, LUMO_CSP_I422, 4147200},
        {1920, 1080, LUMO_CSP_I444, 6220800},
        {5, 3, LUMO_CSP_I420, 15 + 2 * 3 * 2},
        {5, 3, LUMO_CSP_I422, 15 + 2 * 3 * 3},
        {0, 1080, LUMO_CSP_I420, 0},
        {-4, 4, LUMO_CSP_I420, 0},
        {16, 16, 9, 0},
        {65536, 65536, LUMO_CSP_I444, 3ull * 65536 * 65536},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " csp " + std::to_string(c.csp));
        EXPECT_EQ(lumo_frame_data_size(c.w, c.h, c.csp), c.size);
        // A size of 0 marks an invalid format, so no picture is set up for those cases.
        if (!c.size)
            continue;
        lumo_picture_t pic;
        lumo_input_picture_init(&pic, c.w, c.h, c.csp);
        uint64_t sum = 0;
        // Each plane must be tightly packed. The plane areas must add up to exactly the size that
        // lumo_frame_data_size reports.
        for (int p = 0; p < pic.i_planes; p++) {
            EXPECT_EQ(pic.i_stride[p], pic.i_width[p]);
            sum += static_cast<uint64_t>(pic.i_width[p]) * pic.i_height[p];
        }
        EXPECT_EQ(sum, c.size);
        EXPECT_EQ(pic.i_planes, c.csp == LUMO_CSP_I400 ? 1 : 3);
        EXPECT_EQ(pic.i_type, -1);
        EXPECT_EQ(pic.i_bitdepth, 8);
    }
}

// Raw and Y4M files of several formats are read picture by picture, and the reader tells a
// clean end from a partial last frame and from a bad frame marker.
TEST(InputRead, PicturesAndEndOfData)
{
    struct Case {
        const char *name;
        int w, h, csp;
        bool y4m;
        int tail; // bytes of a partial frame appended (raw), or a broken marker (y4m)
        // expect_end is the result of the fourth read, the one after three whole frames.
        int expect_end;
    } const cases[] = {
        {"raw i420", 8, 4, LUMO_CSP_I420, false, 0, LUMO_READ_END},
        {"raw i400", 7, 3, LUMO_CSP_I400, false, 0, LUMO_READ_END},
        {"raw i444 partial", 6, 2, LUMO_CSP_I444, false, 5, LUMO_READ_PARTIAL},
        {"raw i422 odd", 5, 3, LUMO_CSP_I422, false, 0, LUMO_READ_END},
        {"y4m i420", 8, 4, LUMO_CSP_I420, true, 0, LUMO_READ_END},
        {"y4m marker with parameters", 8, 4, LUMO_CSP_I420, true, 1, LUMO_READ_BAD_MARKER},
        {"y4m partial", 8, 4, LUMO_CSP_I420, true, 2, LUMO_READ_PARTIAL},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t size = lumo_frame_data_size(c.w, c.h, c.csp);
        std::vector<uint8_t> data = frames(3, size, c.y4m);
        // For raw input, tail bytes of value 1 are appended. Five bytes is less than the 72-byte
        // 6x2 I444 frame, so the fourth read sees a partial frame.
        if (!c.y4m)
            data.insert(data.end(), c.tail, 1);
        else if (c.tail == 1) {
            // Even with a whole frame's worth of bytes behind it, a marker carrying parameters is
            // expected to yield LUMO_READ_BAD_MARKER.
            const char *m = "FRAME Ixyz\n";
            data.insert(data.end(), m, m + strlen(m));
            data.insert(data.end(), size, 0);
        } else if (c.tail == 2) {
            // This is a correct marker followed by only two bytes of frame data.
            data.insert(data.end(), {'F', 'R', 'A', 'M', 'E', '\n', 1, 2});
        }
        const std::string path = dir.file("in");
        write_file(path, data);
        mapped_input_t mi;
        ASSERT_EQ(lumo_input_open(&mi, path.c_str(), 0), 0);
        if (c.y4m) {
            // With y4m set, reading starts at a FRAME marker, so the stream header has to be
            // skipped first.
            ASSERT_EQ(lumo_input_skip_y4m_header(&mi), 0);
        }
        lumo_picture_t pic;
        lumo_input_picture_init(&pic, c.w, c.h, c.csp);
        for (int k = 0; k < 3; k++) {
            ASSERT_EQ(lumo_input_read_picture(&mi, &pic, c.y4m, size), LUMO_READ_OK) << "frame " << k;
            expect_frame(pic, k);
        }
        // The position is saved so the test can check that the failed fourth read leaves it
        // unchanged.
        const uint64_t pos = mi.i_pos;
        EXPECT_EQ(lumo_input_read_picture(&mi, &pic, c.y4m, size), c.expect_end);
        EXPECT_EQ(mi.i_pos, pos) << "a failed read must not consume bytes";
        lumo_input_close(&mi);
        lumo_input_close(&mi); // twice is harmless
    }
}

TEST(InputRead, Y4mSignature)
{
    // The cases separate content too short to hold the signature, a full-length but wrong
    // signature, and a header with no newline. Each failure has its own stderr text.
    struct Case {
        const char *content;
        int result;
        const char *message;
    } const cases[] = {
        {"YUV4MPEG2 W8 H4\nFRAME\n", 0, ""},
        {"YUV4MPEG2\n", 0, ""},
        {"YUV4MPE", -1, "No y4m content.\n"},
        {"", -1, "No y4m content.\n"},
        {"YUV4MPEG3 W8 H4\n", -1, "Wrong y4m file.\n"},
        {"RIFF....AVI LIST", -1, "Wrong y4m file.\n"},
        {"YUV4MPEG2 W8 H4 without line end", -1, "Y4M stream header has no line end.\n"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        const std::string path = dir.file("in.y4m");
        write_file(path, std::vector<uint8_t>(c.content, c.content + strlen(c.content)));
        mapped_input_t mi;
        ASSERT_EQ(lumo_input_open(&mi, path.c_str(), 0), 0);
        // Stderr is captured around the call so the exact message can be compared. A successful
        // skip must print nothing.
        testing::internal::CaptureStderr();
        EXPECT_EQ(lumo_input_skip_y4m_header(&mi), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        if (c.result == 0) {
            // After a successful skip, i_pos is just past the header's newline.
            EXPECT_EQ(mi.p_view[mi.i_pos - 1], '\n');
        }
        lumo_input_close(&mi);
    }
}

// A pipe, fed by a writer thread in pieces smaller than a picture, opened by its /dev/fd name.
class Pipe {
  public:
    explicit Pipe(std::vector<uint8_t> data) : data_(std::move(data))
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        read_ = fds[0];
        // The write end is captured by value. The thread closes it after the last chunk, or early
        // when a write falls short, which gives the reader end-of-file.
        writer_ = std::thread([this, w = fds[1]] {
            for (size_t at = 0; at < data_.size();) {
                const size_t n = std::min<size_t>(1000, data_.size() - at);
                if (write(w, data_.data() + at, n) != static_cast<ssize_t>(n))
                    break;
                at += n;
            }
            close(w);
        });
    }
    ~Pipe()
    {
        // The writer thread is joined before the read end is closed.
        writer_.join();
        close(read_);
    }
    // The /dev/fd name lets lumo_input_open take the pipe like a file. The test expects it to set
    // b_stream.
    std::string path() const { return "/dev/fd/" + std::to_string(read_); }

  private:
    std::vector<uint8_t> data_;
    int read_ = -1;
    std::thread writer_;
};

// What cannot be mapped is read in order: a look ahead that consumes nothing, skips forward,
// whole pictures, and the end told apart from a cut picture.
TEST(InputStream, ReadsAPipeInOrder)
{
    // 48 bytes is one 8x4 I420 frame: 32 luma bytes plus two 4x2 chroma planes.
    const uint64_t size = 8 * 4 * 3 / 2;
    std::vector<uint8_t> data = frames(3, size, false);
    // 144 - 24 = 120 bytes remain: frame 0, frame 1, and 24 bytes of frame 2.
    data.resize(data.size() - size / 2); // the last picture is cut
    Pipe p(data);
    mapped_input_t mi;
    ASSERT_EQ(lumo_input_open(&mi, p.path().c_str(), 0), 0);
    EXPECT_EQ(mi.b_stream, 1);
    uint64_t got = 0;
    // peek returns a pointer to the next bytes and puts the count available in got.
    const uint8_t *head = lumo_input_peek(&mi, 5, &got);
    ASSERT_EQ(got, 5u);
    EXPECT_EQ(head[4], sample(0, 4));
    EXPECT_EQ(mi.i_pos, 0u) << "a look ahead consumes nothing";
    EXPECT_EQ(lumo_input_in_window(&mi, 1), 0) << "every read may reuse the buffer";
    // A forward seek on a stream discards frame 0. Going back to 1 afterwards is refused.
    ASSERT_EQ(lumo_input_seek(&mi, size), 0);
    EXPECT_EQ(lumo_input_seek(&mi, 1), -1) << "a pipe does not go back";
    lumo_picture_t pic;
    lumo_input_picture_init(&pic, 8, 4, LUMO_CSP_I420);
    ASSERT_EQ(lumo_input_read_picture(&mi, &pic, 0, size), LUMO_READ_OK);
    expect_frame(pic, 1);
    // Only 24 of the 48 bytes of frame 2 exist. lumo_input_left reports exactly those 24
    // unconsumed bytes.
    EXPECT_EQ(lumo_input_read_picture(&mi, &pic, 0, size), LUMO_READ_PARTIAL);
    EXPECT_EQ(lumo_input_left(&mi), size - size / 2);
    lumo_input_close(&mi);
}

TEST(InputStream, Y4mFromAPipe)
{
    const uint64_t size = 8 * 4 * 3 / 2;
    // This stream holds two good frames, then a marker with parameters followed by 48 bytes of
    // value 9.
    std::vector<uint8_t> data = frames(2, size, true);
    const char bad[] = "FRAME Ixyz\n";
    // sizeof - 1 leaves out the terminating NUL.
    data.insert(data.end(), bad, bad + sizeof(bad) - 1);
    data.resize(data.size() + size, 9);
    Pipe p(data);
    mapped_input_t mi;
    ASSERT_EQ(lumo_input_open(&mi, p.path().c_str(), 0), 0);
    ASSERT_EQ(lumo_input_skip_y4m_header(&mi), 0);
    lumo_picture_t pic;
    lumo_input_picture_init(&pic, 8, 4, LUMO_CSP_I420);
    for (uint64_t k = 0; k < 2; k++) {
        ASSERT_EQ(lumo_input_read_picture(&mi, &pic, 1, size), LUMO_READ_OK);
        expect_frame(pic, k);
    }
    EXPECT_EQ(lumo_input_read_picture(&mi, &pic, 1, size), LUMO_READ_BAD_MARKER);
    lumo_input_close(&mi);
}

TEST(InputOpen, RefusesWhatCannotBeMapped)
{
    TempDir dir;
    mapped_input_t mi;
    // A missing file and a directory both fail to open. An empty file opens.
    EXPECT_EQ(lumo_input_open(&mi, dir.file("missing").c_str(), 0), -1);
    EXPECT_EQ(lumo_input_open(&mi, dir.file("").c_str(), 0), -1); // a directory
    write_file(dir.file("empty"), {});
    ASSERT_EQ(lumo_input_open(&mi, dir.file("empty").c_str(), 0), 0);
    lumo_picture_t pic;
    lumo_input_picture_init(&pic, 8, 4, LUMO_CSP_I420);
    // An empty file ends cleanly: reading reports LUMO_READ_END, seeking to 0 succeeds, and
    // seeking to 1 is past the end.
    EXPECT_EQ(lumo_input_read_picture(&mi, &pic, 0, 48), LUMO_READ_END);
    EXPECT_EQ(lumo_input_seek(&mi, 0), 0);
    EXPECT_EQ(lumo_input_seek(&mi, 1), -1);
    lumo_input_close(&mi);
    write_file(dir.file("small"), std::vector<uint8_t>(100, 7));
    EXPECT_EQ(lumo_input_open(&mi, dir.file("small").c_str(), 12345), -1)
        << "window not a multiple of 256 KiB";
}

// A file several windows long is read through: every picture comes back whole, from inside
// the window, and the window starts on a 256 KiB boundary and never exceeds its limit.
TEST(InputWindow, ReadsAcrossWindows)
{
    TempDir dir;
    const uint64_t window = 4 * LUMO_INPUT_READ_ALIGN; // 1 MiB
    const int w = 352, h = 288;                        // 152064 bytes, not a divisor of the window
    const uint64_t size = lumo_frame_data_size(w, h, LUMO_CSP_I420);
    for (bool y4m : {false, true}) {
        SCOPED_TRACE(y4m ? "y4m" : "raw");
        const int count = 30; // about 4.5 windows
        const std::string path = dir.file(y4m ? "in.y4m" : "in.yuv");
        write_file(path, frames(count, size, y4m));
        mapped_input_t mi;
        ASSERT_EQ(lumo_input_open(&mi, path.c_str(), window), 0);
        if (y4m) {
            ASSERT_EQ(lumo_input_skip_y4m_header(&mi), 0);
        }
        lumo_picture_t pic;
        lumo_input_picture_init(&pic, w, h, LUMO_CSP_I420);
        uint64_t last_offset = 0;
        int moves = 0;
        for (int k = 0; k < count; k++) {
            // Before each read, the test asks whether the next picture fits in the current window;
            // for y4m the question includes the six-byte marker. The read must move the window
            // exactly when the answer was no.
            const bool inside = lumo_input_in_window(&mi, size + (y4m ? 6 : 0));
            ASSERT_EQ(lumo_input_read_picture(&mi, &pic, y4m, size), LUMO_READ_OK) << k;
            EXPECT_EQ(inside, mi.i_view_offset == last_offset)
                << "in-window test disagrees with the move, frame " << k;
            moves += mi.i_view_offset != last_offset;
            last_offset = mi.i_view_offset;
            // The window offset stays aligned and the view never grows past the requested limit.
            // Plane 0's start and plane 2's end must lie inside the mapping.
            EXPECT_EQ(mi.i_view_offset % LUMO_INPUT_READ_ALIGN, 0u);
            EXPECT_LE(mi.i_view_size, window);
            EXPECT_GE(pic.p_plane[0], mi.p_view);
            EXPECT_LE(pic.p_plane[2] + pic.i_width[2] * pic.i_height[2], mi.p_view + mi.i_view_size);
            expect_frame(pic, k);
        }
        // 30 frames of 152064 bytes is about 4.35 MiB, which cannot be covered without at least
        // four moves.
        EXPECT_GE(moves, 4);
        EXPECT_EQ(lumo_input_read_picture(&mi, &pic, y4m, size), LUMO_READ_END);
        lumo_input_close(&mi);
    }
}

// Seeking back before the window maps a new window at a 4 KiB boundary; seeking forward inside
// the file keeps it until the next read; beyond the end fails.
TEST(InputWindow, Seeks)
{
    TempDir dir;
    const uint64_t window = 4 * LUMO_INPUT_READ_ALIGN;
    const uint64_t size = 100000;
    const std::string path = dir.file("in.yuv");
    // Each frame is 100000 bytes, so 40 frames is 4,000,000 bytes, about 3.8 windows.
    write_file(path, frames(40, size, false)); // 4 MB
    mapped_input_t mi;
    ASSERT_EQ(lumo_input_open(&mi, path.c_str(), window), 0);
    ASSERT_EQ(lumo_input_seek(&mi, 35 * size), 0);
    const uint8_t *p = lumo_input_read(&mi, size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], sample(35, 0));
    // 3,500,000 rounded down to a multiple of 262144 is 13 * 262144 = 3,407,872.
    EXPECT_EQ(mi.i_view_offset, (35 * size) & ~(LUMO_INPUT_READ_ALIGN - 1));
    ASSERT_EQ(lumo_input_seek(&mi, 3 * size + 17), 0);
    // 300,017 is before the current window. It rounds down to the 4 KiB boundary 73 * 4096 =
    // 299,008.
    EXPECT_EQ(mi.i_view_offset, (3 * size + 17) & ~(LUMO_INPUT_SEEK_ALIGN - 1));
    p = lumo_input_read(&mi, 10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], sample(3, 17));
    EXPECT_EQ(lumo_input_seek(&mi, 40 * size), 0) << "the end itself is a valid position";
    // At the end of the file, even a one-byte read returns nullptr.
    EXPECT_EQ(lumo_input_read(&mi, 1), nullptr);
    EXPECT_EQ(lumo_input_seek(&mi, 40 * size + 1), -1);
    lumo_input_close(&mi);
}

// A sparse 1080p file larger than one real 512 MiB window: pictures around the window end and
// beyond it are read whole.
TEST(InputWindow, SparseFileLargerThanDefaultWindow)
{
    TempDir dir;
    const uint64_t size = lumo_frame_data_size(1920, 1080, LUMO_CSP_I420);
    const uint64_t count = LUMO_INPUT_WINDOW / size + 3; // 175 frames, about 519 MiB
    const std::string path = dir.file("big.yuv");
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate gives the file its full length without writing data. Only the last five frames are
    // written, with pwrite at their offsets.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(count * size)), 0);
    std::vector<uint8_t> frame(size);
    const uint64_t first = count - 5;
    for (uint64_t k = first; k < count; k++) {
        for (uint64_t i = 0; i < size; i++)
            frame[i] = sample(k, i);
        ASSERT_EQ(pwrite(fd, frame.data(), size, static_cast<off_t>(k * size)), static_cast<ssize_t>(size));
    }
    close(fd);
    mapped_input_t mi;
    ASSERT_EQ(lumo_input_open(&mi, path.c_str(), 0), 0);
    // Passing 0 as the window selects LUMO_INPUT_WINDOW.
    EXPECT_EQ(mi.i_view_size, LUMO_INPUT_WINDOW);
    // first is 170, at byte 528,768,000. Frame 172 spans 534,988,800 to 538,099,200 and so crosses
    // the 536,870,912-byte window end.
    ASSERT_EQ(lumo_input_seek(&mi, first * size), 0);
    lumo_picture_t pic;
    lumo_input_picture_init(&pic, 1920, 1080, LUMO_CSP_I420);
    for (uint64_t k = first; k < count; k++) {
        ASSERT_EQ(lumo_input_read_picture(&mi, &pic, 0, size), LUMO_READ_OK) << k;
        expect_frame(pic, k);
    }
    // Reading past the first window must have moved the view away from offset 0.
    EXPECT_GT(mi.i_view_offset, 0u);
    EXPECT_EQ(lumo_input_read_picture(&mi, &pic, 0, size), LUMO_READ_END);
    lumo_input_close(&mi);
}

// A 600000-byte frame cannot fit in a window of 2 * 256 KiB (524,288 bytes), so the reader reports
// LUMO_READ_TOO_LARGE rather than reading it.
TEST(InputWindow, FrameLargerThanWindowIsReported)
{
    TempDir dir;
    const std::string path = dir.file("in.yuv");
    write_file(path, frames(2, 600000, false));
    mapped_input_t mi;
    ASSERT_EQ(lumo_input_open(&mi, path.c_str(), 2 * LUMO_INPUT_READ_ALIGN), 0);
    lumo_picture_t pic;
    lumo_input_picture_init(&pic, 600000, 1, LUMO_CSP_I400);
    EXPECT_EQ(lumo_input_read_picture(&mi, &pic, 0, 600000), LUMO_READ_TOO_LARGE);
    lumo_input_close(&mi);
}

} // namespace
