// The input reader: raw planar YUV or Y4M pictures read straight from a sliding read-only
// mapping of the input file, without copying; or, from a pipe or another input that cannot be
// mapped, read in order into a buffer.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "lumo/lumo.h"

constexpr uint64_t LUMO_INPUT_WINDOW = 0x20000000;  // 512 MiB: largest window
constexpr uint64_t LUMO_INPUT_READ_ALIGN = 0x40000; // 256 KiB: window start when reading ahead
constexpr uint64_t LUMO_INPUT_SEEK_ALIGN = 0x1000;  // 4 KiB: window start when seeking back
constexpr int LUMO_Y4M_MARKER_SIZE = 6;             // "FRAME\n"

// One input and its current window. Pointers handed out stay valid until the window moves; for
// a stream, until the next read or peek.
struct mapped_input_t {
    int b_open;
    int i_fd;
    int b_stream;           // read in order into p_buf: a pipe, terminal or device, never mapped
    const uint8_t *p_view;  // start of the window (nullptr for an empty file)
    uint64_t i_file_size;   // mapped files only
    uint64_t i_pos;         // next byte to read
    uint64_t i_view_size;   // bytes in the window
    uint64_t i_view_offset; // file offset of the window's first byte
    uint64_t i_window_max;  // window size limit: LUMO_INPUT_WINDOW, smaller in tests
    // Stream: p_buf[i_buf_off, i_buf_off + i_buf_len) holds the bytes at i_pos, read ahead.
    uint8_t *p_buf;
    size_t i_buf_cap;
    size_t i_buf_off;
    size_t i_buf_len;
    int b_eof;                           // stream: the writer has closed it
    int i_error;                         // errno of a failed read or allocation, else 0
    const volatile sig_atomic_t *p_stop; // when set and non-zero, an interrupted read gives up
};

// Results of lumo_input_read_picture.
enum lumo_read_e {
    LUMO_READ_OK = 0,
    LUMO_READ_END = -1,        // no byte left
    LUMO_READ_PARTIAL = -2,    // bytes left, but fewer than one frame
    LUMO_READ_BAD_MARKER = -3, // Y4M frame marker is not exactly "FRAME\n"
    LUMO_READ_TOO_LARGE = -4,  // one frame does not fit in a window
    LUMO_READ_ERROR = -5       // reading failed (i_error says why), or it was interrupted
};

// Opens a regular file and maps the first window, or opens anything else that can be read (a
// pipe, a terminal; "-" is standard input) for reading in order. A directory is refused.
// i_window_max 0 means LUMO_INPUT_WINDOW; other values must be multiples of
// LUMO_INPUT_READ_ALIGN. 0 or -1 (nothing printed, errno kept).
int lumo_input_open(mapped_input_t *mi, const char *path, uint64_t i_window_max);
// Unmaps and closes; accepts a closed or zeroed reader.
void lumo_input_close(mapped_input_t *mi);

// n bytes at the current position, moving the window forward if needed; advances the position.
// nullptr when the file does not hold them or the mapping fails.
const uint8_t *lumo_input_read(mapped_input_t *mi, uint64_t n);
// Up to n bytes at the current position without consuming them; *got says how many there are
// (fewer only at the end of the data). nullptr when there are none or reading fails.
const uint8_t *lumo_input_peek(mapped_input_t *mi, uint64_t n, uint64_t *got);
// Sets the position; a position before the window maps a new window. -1 beyond the file end;
// a stream only goes forward (the bytes between are read and dropped).
int lumo_input_seek(mapped_input_t *mi, uint64_t pos);
// 1 when the next n bytes lie inside the current window (reading them will not move it). A
// stream reuses its buffer on every read: always 0.
int lumo_input_in_window(const mapped_input_t *mi, uint64_t n);
// Bytes known to be left: to the end of a mapped file, or read ahead in a stream's buffer.
uint64_t lumo_input_left(const mapped_input_t *mi);

// Checks the Y4M signature and consumes the stream header through its line feed. 0, or -1 with
// the reason printed to standard error.
int lumo_input_skip_y4m_header(mapped_input_t *mi);

// Frame data size of a picture format (planes tightly packed, no Y4M marker); 0 for an
// impossible format.
uint64_t lumo_frame_data_size(int i_width, int i_height, int i_csp);
// Fills an input descriptor for the format: planes, widths, heights, strides, type -1.
void lumo_input_picture_init(lumo_picture_t *pic, int i_width, int i_height, int i_csp);
// Reads the next picture into a prepared descriptor: plane pointers point into the window.
// A failed read leaves the position where it was. Returns a lumo_read_e value.
int lumo_input_read_picture(mapped_input_t *mi, lumo_picture_t *pic, int b_y4m, uint64_t i_data_size);
