// Most-significant-bit-first bit writer, the AV1 header codes, the per-frame OBU buffer and the
// packet buffer that encoder_encode hands out.
#pragma once

#include <cstddef>
#include <cstdint>

// Bit writer over a fixed byte range. When the output reaches the end it stops advancing (an
// overrun overwrites the last byte rather than writing past the buffer) and b_overflow is set.
struct lumo_bitwriter_t {
    uint32_t i_acc; // pending bits, right-aligned
    int i_pending;  // 0..7 after every call
    uint8_t *p_out;
    uint8_t *p_start;
    uint8_t *p_end;
    int b_overflow;
};

void lumo_bw_init(lumo_bitwriter_t *bw, uint8_t *p_buf, size_t i_size);
// Bits written so far.
size_t lumo_bw_bit_pos(const lumo_bitwriter_t *bw);
// Bytes written so far, pending bits counted as a whole byte.
size_t lumo_bw_bytes(const lumo_bitwriter_t *bw);

// f(n): the n low bits of value, n 0..32.
void lumo_put_bits(lumo_bitwriter_t *bw, int n, uint32_t value);
void lumo_put_bit(lumo_bitwriter_t *bw, int bit);
// leb128() with the fewest bytes; value below 2^56 (8 bytes).
void lumo_put_leb128(lumo_bitwriter_t *bw, uint64_t value);
// Bytes leb128 needs for value.
int lumo_leb128_size(uint64_t value);
// su(n): n-bit two's complement.
void lumo_put_su(lumo_bitwriter_t *bw, int n, int value);
// ns(n): non-symmetric unsigned code of v in 0..n-1.
void lumo_put_ns(lumo_bitwriter_t *bw, uint32_t n, uint32_t v);
// le(n): n little-endian bytes (byte aligned).
void lumo_put_le(lumo_bitwriter_t *bw, int n, uint32_t value);
// uvlc(): Exp-Golomb style unsigned code.
void lumo_put_uvlc(lumo_bitwriter_t *bw, uint32_t value);
// Sub-exponential code with reference for a value in [low, high), reference r in [low, high).
void lumo_put_subexp_ref(lumo_bitwriter_t *bw, int low, int high, int r, int value);
// OBU header: forbidden bit, type, extension flag (extension byte non-zero), has-size 1, reserved.
void lumo_put_obu_header(lumo_bitwriter_t *bw, int i_type, int i_ext);
void lumo_put_trailing_bits(lumo_bitwriter_t *bw);
void lumo_byte_align(lumo_bitwriter_t *bw);
// Copies bytes at a byte-aligned position; -1 when not aligned or out of room.
int lumo_put_bytes(lumo_bitwriter_t *bw, const uint8_t *p, size_t n);

// ---- frame bitstream buffer ----

constexpr size_t LUMO_FRAME_BS_INITIAL = 2080;
constexpr size_t LUMO_FRAME_BS_MARGIN = 102400;
constexpr int LUMO_MAX_FRAME_OBUS = 16;

struct lumo_obu_entry_t {
    size_t i_start; // payload offset in the frame buffer (survives growth)
    size_t i_size;  // payload bytes
    uint8_t i_type; // lumo_obu_type_e
    uint8_t i_ext;  // extension byte, 0 = none
};

struct lumo_frame_bs_t {
    uint8_t *p_buf;
    size_t i_capacity;
    size_t i_bytes;      // bytes of the current frame (closed OBUs)
    lumo_bitwriter_t bw; // writes the open OBU payload
    int b_open;          // an OBU payload is being written
    lumo_obu_entry_t obu[LUMO_MAX_FRAME_OBUS];
    int i_obus;
};

[[nodiscard]] int lumo_frame_bs_open(lumo_frame_bs_t *fbs, size_t i_capacity);
void lumo_frame_bs_close(lumo_frame_bs_t *fbs);
// Starting a frame: no bytes, no OBUs.
void lumo_frame_bs_start(lumo_frame_bs_t *fbs);
// Grows the buffer so that needed bytes fit with the safety margin; 0, or -1 with
// "Bs buffer alloc fails\n" (the buffer and its contents stay as they were).
[[nodiscard]] int lumo_ensure_frame_capacity(lumo_frame_bs_t *fbs, size_t i_needed);
// Opens an OBU payload; the returned writer is valid until lumo_obu_end. nullptr when the OBU
// list is full or an OBU is already open.
lumo_bitwriter_t *lumo_obu_begin(lumo_frame_bs_t *fbs, int i_type, int i_ext);
// Closes the payload (pending bits rounded up to a byte). 0, or -1 when the payload overran.
[[nodiscard]] int lumo_obu_end(lumo_frame_bs_t *fbs);
// Drops the open payload (a writer failed half way).
void lumo_obu_abort(lumo_frame_bs_t *fbs);

// ---- packet buffer ----

constexpr size_t LUMO_PACKET_BS_INITIAL = 0x600000;
constexpr size_t LUMO_PACKET_SLACK = 196;

// Packets one set holds at most.
constexpr int LUMO_BS_MAX_PACKETS = 5;

// One packet of the buffer: a stretch of p_buf with its timing.
struct lumo_bs_packet_t {
    int i_type; // 0 bitstream data
    uint8_t *p_data;
    int64_t i_size;
    int64_t i_timestamp;
    int64_t i_duration; // 100 ns units
};

struct lumo_packet_buf_t {
    uint8_t *p_buf;
    size_t i_capacity;
    size_t i_used;
    int b_temporal_unit; // current packet is a temporal unit: starts with a delimiter
    lumo_bs_packet_t packets[LUMO_BS_MAX_PACKETS];
    int i_packets;
};

[[nodiscard]] int lumo_packet_buf_open(lumo_packet_buf_t *pb, size_t i_capacity);
void lumo_packet_buf_close(lumo_packet_buf_t *pb);
// Starts a new packet set (previous packets become invalid). A temporal unit begins with a
// temporal delimiter OBU, written when its first frame is packed; the stream headers packet
// (encoder_headers) has none.
void lumo_packet_start(lumo_packet_buf_t *pb, int b_temporal_unit);
// Appends the frame's OBUs (header, size field, payload). 0, or -1 with
// "Bs packet buffer alloc fails\n" when the buffer cannot grow (nothing is packed).
[[nodiscard]] int lumo_pack_frame(lumo_packet_buf_t *pb, const lumo_frame_bs_t *fbs);
// Completes the current packet: size, timestamp, duration (fps_den * 10000000 / fps_num).
// 0, or -1 with "Unknown packet type %d\n" when the packet is not a bitstream packet.
int lumo_finish_packet(lumo_packet_buf_t *pb, int64_t i_timestamp, unsigned i_fps_num, unsigned i_fps_den);
