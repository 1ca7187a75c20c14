// Vector-versus-plain harness: each kernel family registers one checker that compares every
// slot of a vector-filled table with the plain table over seeded inputs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dsp/dsp.h"

namespace checkasm {

// xorshift64*: fixed, portable sequence for a given seed.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed ? seed : 0x9E3779B97F4A7C15ull) {}
    uint32_t next()
    {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return (uint32_t)((s * 0x2545F4914F6CDD1Dull) >> 32);
    }
    int range(int lo, int hi) { return lo + (int)(next() % (uint32_t)(hi - lo + 1)); } // lo..hi
};

// The run's seed: LUMO_CHECKASM_SEED when set, else a fixed value.
inline uint64_t base_seed()
{
    const char *e = getenv("LUMO_CHECKASM_SEED");
    return e ? strtoull(e, nullptr, 0) : 0x5EEDC0DEull;
}

// A fresh seed for each slot, so a failure reproduces from (run seed, slot) alone.
inline uint64_t slot_seed(const std::string &slot)
{
    uint64_t h = base_seed() ^ 0xCBF29CE484222325ull;
    for (unsigned char c : slot)
        h = (h ^ c) * 0x100000001B3ull;
    return h;
}

// How two sample buffers are filled; every checker runs all of them.
enum Fill { kRandom, kExtreme, kAlternate, kIdentical, kNear, kFills };
inline const char *fill_name(int f)
{
    static const char *const names[] = {"random", "max-vs-0", "alternate", "identical", "near"};
    return names[f];
}

// Fills a and b (n bytes each) by the pattern; `stride` shapes the alternate pattern.
inline void fill_pair(uint8_t *a, uint8_t *b, size_t n, ptrdiff_t stride, int fill, Rng &rng)
{
    for (size_t i = 0; i < n; i++) {
        const int x = (int)(i % (size_t)stride), y = (int)(i / (size_t)stride);
        switch (fill) {
        case kRandom:
            a[i] = (uint8_t)rng.next();
            b[i] = (uint8_t)rng.next();
            break;
        case kExtreme:
            a[i] = 255;
            b[i] = 0;
            break;
        case kAlternate:
            a[i] = ((x + y) & 1) ? 255 : 0;
            b[i] = (uint8_t)(255 - a[i]);
            break;
        case kIdentical:
            a[i] = b[i] = (uint8_t)rng.next();
            break;
        default:
            a[i] = (uint8_t)rng.next();
            b[i] = (uint8_t)std::clamp(a[i] + rng.range(-3, 3), 0, 255);
            break;
        }
    }
}

// Trace text naming a failing case.
inline std::string where(const std::string &slot, const char *size, const char *fill)
{
    return "seed " + std::to_string(base_seed()) + " slot " + slot + " size " + size + " fill " + fill;
}

// Compares two w x h byte areas (row stride `stride`) and reports the first differing position.
inline ::testing::AssertionResult same_bytes(const uint8_t *ref, const uint8_t *opt, ptrdiff_t stride, int w,
                                             int h)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            if (ref[y * stride + x] != opt[y * stride + x])
                return ::testing::AssertionFailure()
                       << "first difference at (" << x << ", " << y << "): plain " << (int)ref[y * stride + x]
                       << ", vector " << (int)opt[y * stride + x];
    return ::testing::AssertionSuccess();
}

// The vector table under check and the byte offsets (into lumo_dsp_t) of the slots a checker
// compared, so the harness can tell a vector slot that no checker looks at.
struct Coverage {
    const lumo_dsp_t *opt = nullptr;
    std::set<size_t> seen;
};
inline Coverage &coverage()
{
    static Coverage c;
    return c;
}

// True when the vector table holds its own kernel in the slot `o` (a reference into the table
// under check) where the plain table holds `r`; records the slot as checked either way.
template <typename F> bool differs(const F &r, const F &o)
{
    Coverage &c = coverage();
    const char *p = (const char *)&o, *b = (const char *)c.opt;
    if (c.opt && p >= b && p < b + sizeof(lumo_dsp_t))
        c.seen.insert((size_t)(p - b));
    return r != o;
}

// Pointer-sized words of the vector table that differ from the plain table (vector kernels) and
// that no checker recorded.
inline std::vector<size_t> unchecked_slots(const lumo_dsp_t *ref, const lumo_dsp_t *opt)
{
    std::vector<size_t> out;
    for (size_t off = 0; off + sizeof(void *) <= sizeof(lumo_dsp_t); off += sizeof(void *))
        if (memcmp((const char *)ref + off, (const char *)opt + off, sizeof(void *)) &&
            !coverage().seen.count(off))
            out.push_back(off);
    return out;
}

// One family's checker: runs every slot of `opt` that differs from `ref`.
typedef void (*check_fn_t)(const lumo_dsp_t *ref, const lumo_dsp_t *opt);
struct Family {
    const char *name;
    check_fn_t check;
};

inline std::vector<Family> &families()
{
    static std::vector<Family> list;
    return list;
}

struct Register {
    Register(const char *name, check_fn_t f) { families().push_back({name, f}); }
};

} // namespace checkasm
