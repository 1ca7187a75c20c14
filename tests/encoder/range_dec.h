// Test-only AV1 symbol decoder, written from the AV1 decoding process and kept apart
// from the encoder's code: CDFs here use the AV1 layout (cumulative, last value
// 32768, then the counter), not the encoder's inverse layout.
#pragma once

#include <cstddef>
#include <cstdint>

struct range_dec_t {
    const uint8_t *data;
    size_t size_bits; // tile size in bits
    size_t pos;       // bit position
    uint32_t value;   // SymbolValue
    uint32_t range;   // SymbolRange
    int64_t max_bits; // SymbolMaxBits
    bool disable_update;
    bool overread; // f(n) asked past the tile: a fault of the stream
};

// f(n): n bits, most significant first.
inline uint32_t range_dec_bits(range_dec_t *d, int n)
{
    uint32_t x = 0;
    for (int i = 0; i < n; i++) {
        uint32_t bit = 0;
        if (d->pos < d->size_bits)
            bit = (d->data[d->pos >> 3] >> (7 - (d->pos & 7))) & 1;
        else
            d->overread = true;
        d->pos++;
        x = 2 * x + bit;
    }
    return x;
}

inline int range_dec_floor_log2(uint32_t x)
{
    int s = 0;
    while (x > 1) {
        x >>= 1;
        s++;
    }
    return s;
}

// init_symbol(sz)
inline void range_dec_init(range_dec_t *d, const uint8_t *data, size_t sz, bool disable_update = false)
{
    d->data = data;
    d->size_bits = sz * 8;
    d->pos = 0;
    d->overread = false;
    d->disable_update = disable_update;
    const int num_bits = sz * 8 < 15 ? (int)(sz * 8) : 15;
    const uint32_t buf = range_dec_bits(d, num_bits);
    const uint32_t padded = buf << (15 - num_bits);
    d->value = ((1u << 15) - 1) ^ padded;
    d->range = 1u << 15;
    d->max_bits = (int64_t)(8 * sz) - 15;
}

// read_symbol(cdf) for a CDF of n values in the AV1 layout (n + 1 entries).
inline int range_dec_symbol(range_dec_t *d, uint16_t *cdf, int n)
{
    uint32_t cur = d->range, prev;
    int symbol = -1;
    do {
        symbol++;
        prev = cur;
        const uint32_t f = (1u << 15) - cdf[symbol];
        cur = ((d->range >> 8) * (f >> 6)) >> (7 - 6);
        cur += 4 * (uint32_t)(n - symbol - 1);
    } while (d->value < cur);
    d->range = prev - cur;
    d->value = d->value - cur;

    const int bits = 15 - range_dec_floor_log2(d->range);
    d->range <<= bits;
    int64_t avail = d->max_bits > 0 ? d->max_bits : 0;
    const int num_bits = bits < avail ? bits : (int)avail;
    const uint32_t new_data = range_dec_bits(d, num_bits);
    const uint32_t padded = new_data << (bits - num_bits);
    d->value = padded ^ (((d->value + 1) << bits) - 1);
    d->max_bits -= bits;

    if (!d->disable_update) {
        const int rate =
            3 + (cdf[n] > 15) + (cdf[n] > 31) + (range_dec_floor_log2(n) < 2 ? range_dec_floor_log2(n) : 2);
        uint32_t tmp = 0;
        for (int i = 0; i < n - 1; i++) {
            tmp = (i == symbol) ? (1u << 15) : tmp;
            if (tmp < cdf[i])
                cdf[i] -= (uint16_t)((cdf[i] - tmp) >> rate);
            else
                cdf[i] += (uint16_t)((tmp - cdf[i]) >> rate);
        }
        cdf[n] += (cdf[n] < 32);
    }
    return symbol;
}

// read_bool()
inline int range_dec_bool(range_dec_t *d)
{
    uint16_t cdf[3] = {1 << 14, 1 << 15, 0};
    const bool saved = d->disable_update;
    d->disable_update = true;
    const int b = range_dec_symbol(d, cdf, 2);
    d->disable_update = saved;
    return b;
}

// read_literal(n)
inline uint32_t range_dec_literal(range_dec_t *d, int n)
{
    uint32_t x = 0;
    for (int i = 0; i < n; i++)
        x = 2 * x + (uint32_t)range_dec_bool(d);
    return x;
}

// exit_symbol(): true when the tile ends as a conforming stream must (SymbolMaxBits
// >= -14, a 1 bit at trailingBitPosition, zeros up to the end of the tile).
inline bool range_dec_exit(range_dec_t *d)
{
    if (d->max_bits < -14 || d->overread)
        return false;
    const int64_t consumed = d->max_bits + 15 < 15 ? d->max_bits + 15 : 15;
    const size_t trailing = d->pos - (size_t)consumed;
    if (d->max_bits > 0)
        d->pos += (size_t)d->max_bits;
    const size_t end = d->pos;
    if (end != d->size_bits || (end & 7))
        return false;
    auto bit_at = [d](size_t p) { return (d->data[p >> 3] >> (7 - (p & 7))) & 1; };
    if (trailing >= end || bit_at(trailing) != 1)
        return false;
    for (size_t p = trailing + 1; p < end; p++)
        if (bit_at(p))
            return false;
    return true;
}
