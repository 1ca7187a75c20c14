// Test-only AV1 header reader, written from the AV1 descriptors and kept apart from the
// encoder's writer: f(n), leb128(), su(n), ns(n), le(n), uvlc() and the sub-exponential code
// with reference of the global-motion parameters.
#pragma once

#include <cstddef>
#include <cstdint>

struct bit_reader_t {
    const uint8_t *data;
    size_t size_bits;
    size_t pos = 0;
    bool overread = false; // a read went past the data

    bit_reader_t(const uint8_t *d, size_t bytes) : data(d), size_bits(bytes * 8) {}

    // Reads n bits most significant first and returns them as an unsigned number. Past the end it
    // reads zeros and sets overread, but pos still advances, so a test can see how far a read ran.
    // For example, with data 0xA0, f(3) reads 1, 0, 1 and returns 5. With n = 0 it returns 0 and
    // reads nothing.
    uint32_t f(int n)
    {
        uint32_t x = 0;
        for (int i = 0; i < n; i++) {
            uint32_t bit = 0;
            if (pos < size_bits)
                bit = (data[pos >> 3] >> (7 - (pos & 7))) & 1;
            else
                overread = true;
            pos++;
            x = 2 * x + bit;
        }
        return x;
    }

    // Each byte gives 7 value bits, lowest group first, and a clear top bit ends the value. At
    // most 8 bytes (56 bits) are read. For example, 0xAC 0x02 gives 0x2C + (2 << 7) = 300.
    uint64_t leb128()
    {
        uint64_t value = 0;
        for (int i = 0; i < 8; i++) {
            const uint32_t byte = f(8);
            value |= (uint64_t)(byte & 0x7f) << (i * 7);
            if (!(byte & 0x80))
                break;
        }
        return value;
    }

    // Two's complement over n bits. For example, n = 4 and bits 1110 give 14 - 16 = -2.
    int su(int n)
    {
        int value = (int)f(n);
        const int sign_mask = 1 << (n - 1);
        if (value & sign_mask)
            value = value - 2 * sign_mask;
        return value;
    }

    // w is the bit width of n. The first m = 2^w - n values take w - 1 bits and the rest take one
    // extra bit. For example, n = 5 gives w = 3 and m = 3: v = 0..2 is returned as read, and v = 3
    // reads one more bit e and returns 3 + e. For n = 1 no bit is read.
    uint32_t ns(uint32_t n)
    {
        int w = 0;
        for (uint32_t x = n; x != 0; x >>= 1)
            w++;
        const uint32_t m = (1u << w) - n;
        const uint32_t v = f(w - 1);
        if (v < m)
            return v;
        const uint32_t extra_bit = f(1);
        return (v << 1) - m + extra_bit;
    }

    uint32_t le(int n)
    {
        uint32_t t = 0;
        for (int i = 0; i < n; i++)
            t += f(8) << (i * 8);
        return t;
    }

    uint32_t uvlc()
    {
        int leading_zeros = 0;
        // Stopping on overread keeps a run of zeros past the data from looping forever.
        while (!f(1) && !overread)
            leading_zeros++;
        // 32 or more zeros mean the largest value, and no value bits follow.
        if (leading_zeros >= 32)
            return 0xFFFFFFFFu;
        return f(leading_zeros) + (uint32_t)((1ull << leading_zeros) - 1);
    }

    // The first two intervals hold 8 values each (k = 3) and then each interval doubles. Once no
    // more than three intervals' worth remains, the rest is ns-coded. For example, num_syms = 25:
    // 25 > 24, so one 1 bit gives mk = 8, and then 25 <= 32, so the result is ns(17) + 8.
    int decode_subexp(int num_syms)
    {
        int i = 0, mk = 0;
        const int k = 3;
        for (;;) {
            const int b2 = i ? k + i - 1 : k;
            const int a = 1 << b2;
            if (num_syms <= mk + 3 * a)
                return (int)ns((uint32_t)(num_syms - mk)) + mk;
            if (f(1)) {
                i++;
                mk += a;
            } else {
                return (int)f(b2) + mk;
            }
        }
    }

    // Maps v = 0, 1, 2, 3, ... to r, r - 1, r + 1, r - 2, ...; beyond 2r, v is returned as it is.
    static int inverse_recenter(int r, int v)
    {
        if (v > 2 * r)
            return v;
        if (v & 1)
            return r - ((v + 1) >> 1);
        return r + (v >> 1);
    }

    int decode_unsigned_subexp_with_ref(int mx, int r)
    {
        const int v = decode_subexp(mx);
        // A reference in the upper half is mirrored, so the recentering happens around the nearer
        // end. For example, mx = 10 and r = 8 give 9 - inverse_recenter(1, v).
        if ((r << 1) <= mx)
            return inverse_recenter(r, v);
        return mx - 1 - inverse_recenter(mx - 1 - r, v);
    }

    int decode_signed_subexp_with_ref(int low, int high, int r)
    {
        return decode_unsigned_subexp_with_ref(high - low, r - low) + low;
    }
};
