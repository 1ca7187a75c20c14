// The input reader: raw planar YUV or Y4M pictures read through a sliding window of a mapped
// file, or in order from a stream.
#include "input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"

namespace {

// Only the first kY4mSignatureSize bytes are ever compared, so the array's trailing NUL is never
// read.
constexpr char kY4mSignature[] = "YUV4MPEG2";
constexpr uint64_t kY4mSignatureSize = 9;
// These six bytes come before each Y4M picture. Comparisons use LUMO_Y4M_MARKER_SIZE, so the NUL
// is never read.
constexpr char kY4mMarker[] = "FRAME\n";
// An empty stream buffer is first given this many bytes and then doubles. A forward seek on a
// stream drops at most this many bytes per fill, so a long skip never needs a buffer as large as
// the gap.
constexpr size_t kStreamChunk = 1 << 16; // smallest stream buffer, and the size of a skip step

// Releases the current window, if there is one, and leaves the reader showing no bytes. It runs
// before every new mapping and on close.
void unmap_view(mapped_input_t *mi)
{
    if (mi->p_view)
        munmap(const_cast<uint8_t *>(mi->p_view), mi->i_view_size);
    mi->p_view = nullptr;
    mi->i_view_size = 0;
}

// Maps a window starting at an aligned offset, as large as the file and the limit allow.
int map_view(mapped_input_t *mi, uint64_t offset)
{
    // The old window is released first, so at most one mapping is held at a time. Every pointer
    // into the old window becomes invalid here.
    unmap_view(mi);
    mi->i_view_offset = offset;
    // An offset at or past the end succeeds with p_view left null. lumo_input_in_window then
    // answers 0 and reads are turned down.
    if (offset >= mi->i_file_size)
        return 0; // nothing left to show; reads fail on the size check
    // The window runs from offset to the file end, capped at i_window_max. With a 512 MiB limit
    // and 100 MiB left, 100 MiB is mapped.
    uint64_t size = mi->i_file_size - offset;
    if (size > mi->i_window_max)
        size = mi->i_window_max;
    // mmap needs a page-aligned offset. Callers pass 0 or a position rounded down to
    // LUMO_INPUT_READ_ALIGN or LUMO_INPUT_SEEK_ALIGN.
    void *p = mmap(nullptr, size, PROT_READ, MAP_SHARED, mi->i_fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED)
        return -1;
    mi->p_view = static_cast<const uint8_t *>(p);
    mi->i_view_size = size;
    return 0;
}

// Makes room for n bytes from p_buf + i_buf_off on: moves the unread bytes to the front, and
// grows the buffer when it is too small. false when the memory cannot be had.
bool stream_room(mapped_input_t *mi, uint64_t n)
{
    // Capping n at SIZE_MAX / 2 keeps the doubling of cap below from overflowing size_t.
    if (n > SIZE_MAX / 2)
        return false;
    // There is already room after the unread bytes, so nothing moves.
    if (mi->i_buf_off + n <= mi->i_buf_cap)
        return true;
    // Unread bytes slide to the front so that the free space after them is one block. A later
    // realloc then carries them along at offset 0.
    if (mi->i_buf_len)
        std::memmove(mi->p_buf, mi->p_buf + mi->i_buf_off, mi->i_buf_len);
    mi->i_buf_off = 0;
    // Compaction alone is enough when n fits the present capacity.
    if (n <= mi->i_buf_cap)
        return true;
    // Growth starts at kStreamChunk and doubles. For n = 3,110,400 (one 1920x1080 4:2:0 picture)
    // it goes from 65,536 up to 4,194,304.
    size_t cap = mi->i_buf_cap ? mi->i_buf_cap : kStreamChunk;
    while (cap < n)
        cap *= 2;
    // When realloc fails it keeps the old block, so p_buf and i_buf_cap stay consistent and the
    // caller only sees false.
    uint8_t *b = static_cast<uint8_t *>(std::realloc(mi->p_buf, cap));
    if (!b)
        return false;
    mi->p_buf = b;
    mi->i_buf_cap = cap;
    return true;
}

// Reads until the buffer holds n bytes or the data ends. false on a read or allocation error, or
// when a read was interrupted and a stop was asked for.
bool stream_fill(mapped_input_t *mi, uint64_t n)
{
    // Once the writer has closed the stream nothing more is read. Callers tell a short buffer from
    // a full one by i_buf_len.
    if (mi->i_buf_len >= n || mi->b_eof)
        return true;
    if (!stream_room(mi, n)) {
        mi->i_error = ENOMEM;
        return false;
    }
    // Each read asks for all the free space after the buffered bytes, not only the missing ones.
    // Later small reads are then served from the buffer without a system call.
    while (mi->i_buf_len < n) {
        uint8_t *at = mi->p_buf + mi->i_buf_off + mi->i_buf_len;
        const ssize_t r = ::read(mi->i_fd, at, mi->i_buf_cap - mi->i_buf_off - mi->i_buf_len);
        // An interrupted read is retried unless p_stop is set and non-zero. In that case it falls
        // to the error path below, with EINTR stored in i_error.
        if (r < 0 && errno == EINTR && !(mi->p_stop && *mi->p_stop))
            continue;
        if (r < 0) {
            mi->i_error = errno;
            return false;
        }
        // At the end of the data b_eof is set, and the call still succeeds with fewer than n bytes
        // buffered.
        if (r == 0) {
            mi->b_eof = 1;
            break;
        }
        mi->i_buf_len += static_cast<size_t>(r);
    }
    return true;
}

// Drops n buffered bytes, which callers have already checked are present, and advances the stream
// position by the same amount.
void stream_consume(mapped_input_t *mi, uint64_t n)
{
    mi->i_buf_off += n;
    mi->i_buf_len -= n;
    mi->i_pos += n;
    // With the buffer drained, the next fill starts at its front, so stream_room has nothing to
    // move.
    if (mi->i_buf_len == 0)
        mi->i_buf_off = 0;
}

// For "-" a duplicate of standard input is opened, so closing the reader leaves descriptor 0
// itself open.
int open_fd(const char *path)
{
    if (std::strcmp(path, "-") == 0)
        return fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0); // closed like any other input
    return open(path, O_RDONLY | O_CLOEXEC);
}

} // namespace

int lumo_input_open(mapped_input_t *mi, const char *path, uint64_t i_window_max)
{
    // Zeroing first leaves b_open at 0, so lumo_input_close does nothing for a reader whose open
    // failed before b_open was set.
    std::memset(mi, 0, sizeof(*mi));
    mi->i_fd = -1;
    if (!i_window_max)
        i_window_max = LUMO_INPUT_WINDOW;
    // A limit that is not a multiple of LUMO_INPUT_READ_ALIGN is refused before anything is
    // opened. For example 0x80000 passes and 0x50000 fails.
    if (i_window_max % LUMO_INPUT_READ_ALIGN)
        return -1;
    mi->i_window_max = i_window_max;
    mi->i_fd = open_fd(path);
    if (mi->i_fd < 0)
        return -1;
    struct stat st;
    if (fstat(mi->i_fd, &st) < 0 || S_ISDIR(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close(mi->i_fd);
        mi->i_fd = -1;
        // errno is set again after close, which may change it, so the caller sees EISDIR or the
        // fstat failure.
        errno = err;
        return -1;
    }
    // From here on the reader counts as open, and lumo_input_close must release it.
    mi->b_open = 1;
    if (!S_ISREG(st.st_mode)) {
        // Only a regular file can be mapped and sought; anything else is read as it comes.
        mi->b_stream = 1;
        return 0;
    }
    // The size is read once. All later reads and seeks are checked against this value only.
    mi->i_file_size = static_cast<uint64_t>(st.st_size);
    // An empty file maps nothing, and the open still succeeds.
    if (map_view(mi, 0) < 0) {
        lumo_input_close(mi);
        return -1;
    }
    return 0;
}

void lumo_input_close(mapped_input_t *mi)
{
    // A reader that was never opened, or is already closed, is left untouched.
    if (!mi->b_open)
        return;
    unmap_view(mi);
    std::free(mi->p_buf);
    close(mi->i_fd);
    // Zeroing clears b_open, so a second close returns at once.
    std::memset(mi, 0, sizeof(*mi));
    mi->i_fd = -1;
}

int lumo_input_in_window(const mapped_input_t *mi, uint64_t n)
{
    // No sum is formed, so nothing can overflow. With a 1000-byte window at offset 4096 and pos
    // 4900: n 100 gives 804 <= 900, true; n 200 gives 804 <= 800, false.
    return !mi->b_stream && mi->p_view && mi->i_pos >= mi->i_view_offset && n <= mi->i_view_size &&
           mi->i_pos - mi->i_view_offset <= mi->i_view_size - n;
}

uint64_t lumo_input_left(const mapped_input_t *mi)
{
    if (!mi->b_open)
        return 0;
    // A stream knows only the bytes it has buffered; more may still arrive.
    if (mi->b_stream)
        return mi->i_buf_len;
    // Gives 0 once the position is at or past the file end.
    return mi->i_pos < mi->i_file_size ? mi->i_file_size - mi->i_pos : 0;
}

const uint8_t *lumo_input_peek(mapped_input_t *mi, uint64_t n, uint64_t *got)
{
    *got = 0;
    if (!mi->b_open)
        return nullptr;
    if (mi->b_stream) {
        // The stream fills until n bytes are buffered or the data ends. The buffer pointer is
        // returned without consuming anything.
        if (!stream_fill(mi, n) || mi->i_buf_len == 0)
            return nullptr;
        *got = mi->i_buf_len < n ? mi->i_buf_len : n;
        return mi->p_buf + mi->i_buf_off;
    }
    const uint64_t left = lumo_input_left(mi);
    const uint64_t want = left < n ? left : n;
    if (want == 0)
        return nullptr;
    // A file peek is a read followed by putting the position back. The window may move, so older
    // pointers can go stale.
    const uint64_t pos = mi->i_pos;
    const uint8_t *p = lumo_input_read(mi, want);
    mi->i_pos = pos;
    if (p)
        *got = want;
    return p;
}

const uint8_t *lumo_input_read(mapped_input_t *mi, uint64_t n)
{
    if (mi->b_open && mi->b_stream) {
        // A short buffer after the fill means the stream ended before n bytes.
        if (!stream_fill(mi, n) || mi->i_buf_len < n)
            return nullptr;
        // The pointer is taken before consuming. The bytes stay in p_buf until a later fill moves
        // or grows it.
        const uint8_t *p = mi->p_buf + mi->i_buf_off;
        stream_consume(mi, n);
        return p;
    }
    // The check is written as pos > size - n so that pos + n is never formed and cannot overflow.
    if (!mi->b_open || n > mi->i_file_size || mi->i_pos > mi->i_file_size - n)
        return nullptr;
    if (!lumo_input_in_window(mi, n)) {
        // The new window starts at the read-alignment boundary at or before the position. The mask
        // works because the alignment is a power of two: pos 0x41234 gives base 0x40000.
        const uint64_t base = mi->i_pos & ~(LUMO_INPUT_READ_ALIGN - 1);
        // A read larger than a window could never be served.
        if (mi->i_pos - base + n > mi->i_window_max)
            return nullptr;
        // The second check also turns the read down when map_view mapped nothing, which happens at
        // an offset at or past the file end.
        if (map_view(mi, base) < 0 || !lumo_input_in_window(mi, n))
            return nullptr;
    }
    const uint8_t *p = mi->p_view + (mi->i_pos - mi->i_view_offset);
    mi->i_pos += n;
    return p;
}

int lumo_input_seek(mapped_input_t *mi, uint64_t pos)
{
    if (mi->b_open && mi->b_stream) {
        // A stream cannot go back to bytes it has already dropped.
        if (pos < mi->i_pos)
            return -1;
        while (mi->i_pos < pos) {
            // Each step drops at most kStreamChunk bytes. Seeking 200,000 bytes ahead takes steps
            // of 65,536, 65,536, 65,536 and 3,392.
            const uint64_t step = pos - mi->i_pos < kStreamChunk ? pos - mi->i_pos : kStreamChunk;
            // A stream that ends before pos fails, with the bytes up to that point already
            // dropped.
            if (!stream_fill(mi, step) || mi->i_buf_len < step)
                return -1;
            stream_consume(mi, step);
        }
        return 0;
    }
    if (!mi->b_open || pos > mi->i_file_size)
        return -1;
    // Only a position before the window remaps, rounded down to LUMO_INPUT_SEEK_ALIGN. A position
    // after the window is left to lumo_input_read, whose window check maps it when needed.
    if (pos < mi->i_view_offset && map_view(mi, pos & ~(LUMO_INPUT_SEEK_ALIGN - 1)) < 0)
        return -1;
    mi->i_pos = pos;
    return 0;
}

int lumo_input_skip_y4m_header(mapped_input_t *mi)
{
    // Reads and consumes the nine signature bytes.
    const uint8_t *sig = lumo_input_read(mi, kY4mSignatureSize);
    if (!sig) {
        cli_log(stderr, "No y4m content.\n");
        return -1;
    }
    if (std::memcmp(sig, kY4mSignature, kY4mSignatureSize)) {
        cli_log(stderr, "Wrong y4m file.\n");
        return -1;
    }
    // The rest of the header line is consumed one byte at a time through its line feed. Its
    // parameters are not examined here.
    for (;;) {
        const uint8_t *c = lumo_input_read(mi, 1);
        if (!c) {
            cli_log(stderr, "Y4M stream header has no line end.\n");
            return -1;
        }
        if (*c == '\n')
            return 0;
    }
}

uint64_t lumo_frame_data_size(int i_width, int i_height, int i_csp)
{
    // Zero or negative sides give 0, the value callers treat as an impossible format.
    if (i_width <= 0 || i_height <= 0)
        return 0;
    // Both sides are widened before multiplying so that the product of two ints cannot overflow.
    const uint64_t luma = static_cast<uint64_t>(i_width) * static_cast<uint64_t>(i_height);
    int sx, sy;
    switch (i_csp) {
    case LUMO_CSP_I400:
        return luma;
    case LUMO_CSP_I420:
        sx = 1, sy = 1;
        break;
    case LUMO_CSP_I422:
        sx = 1, sy = 0;
        break;
    case LUMO_CSP_I444:
        sx = 0, sy = 0;
        break;
    default:
        return 0;
    }
    // Odd sides round up: 1921x1081 at 4:2:0 has 961x541 chroma planes. For 1920x1080 4:2:0 the
    // total is 2,073,600 + 2 * 960 * 540 = 3,110,400 bytes.
    const uint64_t cw = (static_cast<uint64_t>(i_width) + sx) >> sx;
    const uint64_t ch = (static_cast<uint64_t>(i_height) + sy) >> sy;
    return luma + 2 * cw * ch;
}

void lumo_input_picture_init(lumo_picture_t *pic, int i_width, int i_height, int i_csp)
{
    std::memset(pic, 0, sizeof(*pic));
    // Chroma is halved horizontally for every format but 4:4:4, and vertically only for 4:2:0. For
    // I400 the loop sets only the luma plane.
    const int sx = i_csp == LUMO_CSP_I444 ? 0 : 1;
    const int sy = i_csp == LUMO_CSP_I420 ? 1 : 0;
    pic->i_csp = i_csp;
    pic->i_planes = i_csp == LUMO_CSP_I400 ? 1 : 3;
    pic->i_bitdepth = 8;
    pic->i_type = LUMO_PIC_NORMAL;
    for (int i = 0; i < pic->i_planes; i++) {
        pic->i_width[i] = i ? (i_width + sx) >> sx : i_width;
        pic->i_height[i] = i ? (i_height + sy) >> sy : i_height;
        // Each stride equals its width: planes are packed tight, the way lumo_frame_data_size
        // counts them.
        pic->i_stride[i] = pic->i_width[i];
    }
}

int lumo_input_read_picture(mapped_input_t *mi, lumo_picture_t *pic, int b_y4m, uint64_t i_data_size)
{
    const uint64_t start = mi->i_pos;
    // need includes the frame marker, so the size checks below cover every byte this call reads.
    const uint64_t need = i_data_size + (b_y4m ? LUMO_Y4M_MARKER_SIZE : 0);
    if (mi->b_open && mi->b_stream) {
        // The whole picture is read ahead, so that a stream's end is told from a cut picture.
        if (!stream_fill(mi, need))
            return LUMO_READ_ERROR;
        // Nothing buffered after a fill means the stream ended cleanly between pictures.
        if (mi->i_buf_len == 0)
            return LUMO_READ_END;
        // The marker is checked before the length, so a wrong marker is reported even when the
        // stream ends inside that picture.
        if (b_y4m && mi->i_buf_len >= LUMO_Y4M_MARKER_SIZE &&
            std::memcmp(mi->p_buf + mi->i_buf_off, kY4mMarker, LUMO_Y4M_MARKER_SIZE))
            return LUMO_READ_BAD_MARKER;
        if (mi->i_buf_len < need)
            return LUMO_READ_PARTIAL;
    } else {
        // A position at or past the end means every picture has been read.
        if (!mi->b_open || start >= mi->i_file_size)
            return LUMO_READ_END;
        if (mi->i_file_size - start < need)
            return LUMO_READ_PARTIAL;
        // The window starts at most one alignment step before the frame.
        if (need > mi->i_window_max - LUMO_INPUT_READ_ALIGN)
            return LUMO_READ_TOO_LARGE;
    }
    // The marker is consumed and checked here. On a mismatch the position goes back to the start
    // of the picture.
    if (b_y4m) {
        const uint8_t *m = lumo_input_read(mi, LUMO_Y4M_MARKER_SIZE);
        if (!m || std::memcmp(m, kY4mMarker, LUMO_Y4M_MARKER_SIZE)) {
            mi->i_pos = start;
            return m ? LUMO_READ_BAD_MARKER : LUMO_READ_END;
        }
    }
    // The pointer lies inside the window or the stream buffer; no bytes are copied.
    const uint8_t *data = lumo_input_read(mi, i_data_size);
    if (!data) {
        mi->i_pos = start;
        return LUMO_READ_END;
    }
    pic->p_plane[0] = const_cast<uint8_t *>(data);
    // The chroma planes follow luma in the same block. For 1920x1080 4:2:0, plane 1 starts
    // 2,073,600 bytes in and plane 2 starts at 2,592,000.
    pic->p_plane[1] = pic->p_plane[0] + static_cast<size_t>(pic->i_stride[0]) * pic->i_height[0];
    pic->p_plane[2] = pic->p_plane[1] + static_cast<size_t>(pic->i_stride[1]) * pic->i_height[1];
    // With a single plane, both chroma pointers are cleared rather than left pointing past the
    // luma data.
    if (pic->i_planes == 1)
        pic->p_plane[1] = pic->p_plane[2] = nullptr;
    return LUMO_READ_OK;
}
