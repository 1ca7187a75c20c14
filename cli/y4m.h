// Y4M stream header and frame header parsing over byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest stream header line accepted, line feed included.
constexpr size_t LUMO_Y4M_MAX_HEADER = 4096;
// "FRAME\n": the frame header without parameters.
constexpr int LUMO_Y4M_FRAME_MARKER_SIZE = 6;

struct lumo_y4m_info_t {
    int i_width;        // W tag, 0 when absent
    int i_height;       // H tag, 0 when absent
    unsigned i_fps_num; // F tag, 0/0 when absent
    unsigned i_fps_den;
    int i_csp;          // lumo_csp_e from the C tag; i420 when absent
    char c_interlace;   // I tag letter, 0 when absent
    unsigned i_sar_num; // A tag, 0:0 when absent or unknown
    unsigned i_sar_den;
    int i_header_size; // bytes of the header line, line feed included
};

// Parses the stream header at the start of buf. Result: the header size (> 0) and
// *info filled; 0 when buf ends before the header's line feed (more bytes needed);
// -1 with a one-line reason in err (no line feed) for a header that is not Y4M, is
// too long, carries a malformed size or rate, or a colour space other than 8-bit
// 4:2:0, 4:2:2, 4:4:4 or mono.
int lumo_y4m_parse_header(const uint8_t *buf, size_t size, lumo_y4m_info_t *info, char *err, size_t err_size);

// Frame header at buf ("FRAME" and optional parameters up to a line feed). Result: its
// size in bytes (LUMO_Y4M_FRAME_MARKER_SIZE without parameters); 0 when buf ends first;
// -1 when buf does not start with a frame header.
int lumo_y4m_frame_header(const uint8_t *buf, size_t size);

// Reads and parses the stream header of a file. 0 on success; -1 with the reason in err
// when the file cannot be read or its header is not acceptable.
int lumo_y4m_read_file_header(const char *path, lumo_y4m_info_t *info, char *err, size_t err_size);
