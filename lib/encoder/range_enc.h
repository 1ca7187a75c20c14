// AV1 multi-symbol range encoder of one tile, writing into a growable word buffer.
#pragma once

#include <cstdint>

// Output before carry resolution is one 16-bit word per output byte: the byte in the
// low 8 bits and a carry into the previous byte in bit 8. lumo_range_enc_flush
// resolves the carries from the last word backwards and packs the bytes in place.
struct lumo_range_enc_t {
    uint16_t *p_buf; // lumo_malloc'd word buffer, or nullptr after a failed growth
    int i_cap;       // capacity in words
    int i_words;     // words written
    uint64_t i_low;  // low end of the interval, unsettled bits only
    uint32_t i_rng;  // interval width, 32768..65535 between symbols
    int i_cnt;       // bits of i_low waiting above the 16-bit window, minus 9
    int b_error;     // buffer growth failed or a value had no interval: nothing more
                     // is written, flush fails
    int i_bytes;     // byte count after flush, else 0
};

// Prepares an encoder with room for i_words_hint output bytes (grows on demand).
// Returns 0, or -1 (with a message) when the buffer cannot be allocated.
[[nodiscard]] int lumo_range_enc_open(lumo_range_enc_t *e, int i_words_hint);
// Starts a new tile, keeping the buffer.
void lumo_range_enc_reset(lumo_range_enc_t *e);
// Releases the buffer; accepts a zeroed or half-opened record.
void lumo_range_enc_close(lumo_range_enc_t *e);

// Codes value s (0 <= s < n, 2 <= n <= 16) with the CDF in the inverse layout of
// cdf.h, then adapts the CDF. Inverse values before the last must be non-increasing
// and below 32768 (the defaults and the adaptation keep them so); a CDF that breaks
// this and leaves s no interval fails the tile (message, flush returns -1).
void lumo_range_enc_symbol(lumo_range_enc_t *e, uint16_t *cdf, int n, int s);
// Same without adaptation (frames with disable_cdf_update).
void lumo_range_enc_symbol_fixed(lumo_range_enc_t *e, const uint16_t *cdf, int n, int s);
// One equiprobable bit (AV1 read_bool).
void lumo_range_enc_bool_half(lumo_range_enc_t *e, int bit);
// n_bits (0..32) of value, most significant first (AV1 read_literal).
void lumo_range_enc_literal(lumo_range_enc_t *e, int n_bits, uint32_t value);

// Finishes the tile with the AV1 exit padding (a 1 bit after the last significant
// bit, then zeros to the byte boundary), resolves carries and returns the byte count
// (the bytes are at lumo_range_enc_data), or -1 when a buffer growth failed.
[[nodiscard]] int lumo_range_enc_flush(lumo_range_enc_t *e);
inline const uint8_t *lumo_range_enc_data(const lumo_range_enc_t *e)
{
    return reinterpret_cast<const uint8_t *>(e->p_buf);
}

// Exact length in bits of what has been coded so far (for rate checks); the flushed
// tile takes ceil((bits + 1) / 8) bytes.
int64_t lumo_range_enc_tell(const lumo_range_enc_t *e);

// Short names used by the block-syntax writer.
inline void encode_symbol(lumo_range_enc_t *e, uint16_t *cdf, int n, int s)
{
    lumo_range_enc_symbol(e, cdf, n, s);
}
inline void encode_bool_half(lumo_range_enc_t *e, int bit)
{
    lumo_range_enc_bool_half(e, bit);
}
inline void encode_literal(lumo_range_enc_t *e, int n_bits, uint32_t value)
{
    lumo_range_enc_literal(e, n_bits, value);
}
