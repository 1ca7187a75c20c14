// Inter prediction kernels: vector variants against plain, plain kernels against AV1 facts,
// and the block-level prediction (edge clamping, scaling, chroma positions, blends).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/param.h"
#include "common/av1_consts.h"
#include "common/cpu.h"
#include "dsp/mask.h"
#include "dsp/mc.h"
#include "dsp/mc_pred.h"
#include "dsp/mc_tables.h"
#include "dsp/obmc.h"
#include "dsp/warp.h"

#include "checkasm.h"

namespace {

// Every seeded test starts from this value, so setting LUMO_SEED to the seed printed in a failure
// repeats that run. strtoul with base 0 takes decimal, 0x-prefixed hex or 0-prefixed octal.
// Without the variable the constant default keeps runs repeatable.
uint32_t base_seed()
{
    const char *s = getenv("LUMO_SEED");
    return s ? (uint32_t)strtoul(s, nullptr, 0) : 0x6d63u;
}

// Block width and height in samples, as the kernels take them.
struct Size {
    int w, h;
};

// Every transform size, plus the 2-wide chroma blocks, short OBMC strips and odd heights.
std::vector<Size> all_sizes()
{
    // The order of this list fixes the order in which the tests draw random numbers, so inserting
    // a size changes the inputs of every later case for a given seed.
    std::vector<Size> v;
    for (int i = 0; i < LUMO_TX_SIZES_ALL; i++)
        v.push_back({lumo_tx_w(i), lumo_tx_h(i)});
    for (Size s : {Size{2, 2}, Size{2, 4}, Size{2, 8}, Size{2, 16}, Size{4, 2}, Size{8, 2}, Size{16, 2},
                   Size{32, 2}, Size{64, 2}, Size{128, 128}, Size{128, 64}, Size{64, 128}, Size{8, 1},
                   Size{16, 3}, Size{32, 5}, Size{128, 7}})
        v.push_back(s);
    return v;
}

// Fills of the source samples: random, random extremes (drives the filters to their limits),
// and an alternating max/min comb.
enum Fill { kRandom, kExtremes, kComb, kFills };
// Indexed by Fill for failure messages, so the names must stay in the enum's order. kFills both
// bounds the loops over fills and sizes this array.
const char *const kFillNames[kFills] = {"random", "extremes", "comb"};

// Random takes the low 8 bits of one draw per byte and extremes one draw per byte. The comb draws
// nothing, so after a comb fill the generator is where it was for the draws that follow.
void fill8(uint8_t *p, size_t n, Fill f, std::mt19937 &rng)
{
    for (size_t i = 0; i < n; i++) {
        switch (f) {
        case kRandom:
            p[i] = (uint8_t)rng();
            break;
        case kExtremes:
            p[i] = (rng() & 1) ? 255 : 0;
            break;
        default:
            p[i] = (i & 1) ? 255 : 0;
            break;
        }
    }
}

// Intermediates as prep produces them: within [1013, 15356].
void fill16(uint16_t *p, size_t n, Fill f, std::mt19937 &rng)
{
    for (size_t i = 0; i < n; i++) {
        switch (f) {
        case kRandom:
            // rng() % 14344 spans the 14344 values of the closed range, so both 1013 and 15356 are
            // reachable.
            p[i] = (uint16_t)(1013 + rng() % (15356 - 1013 + 1));
            break;
        case kExtremes:
            p[i] = (rng() & 1) ? 15356 : 1013;
            break;
        default:
            p[i] = (i & 1) ? 15356 : 1013;
            break;
        }
    }
}

// Mask weights run over 0..64, which is 65 values. The extremes and the comb use only 0 and 64,
// the ends where a blend takes one prediction whole.
void fill_mask(uint8_t *p, size_t n, Fill f, std::mt19937 &rng)
{
    for (size_t i = 0; i < n; i++)
        p[i] = f == kRandom ? (uint8_t)(rng() % 65)
                            : (f == kExtremes ? ((rng() & 1) ? 64 : 0) : (i & 1 ? 64 : 0));
}

// A source plane with room for the filter footprint on every side; the block starts at an
// unaligned position and the stride is odd.
struct Src {
    // 2 * LUMO_MC_MAX_SIZE + 41 is odd whatever the maximum is, so successive rows do not share an
    // alignment.
    static constexpr int kStride = 2 * LUMO_MC_MAX_SIZE + 41;
    static constexpr int kRows = 2 * LUMO_MC_MAX_SIZE + 40;
    std::vector<uint8_t> buf = std::vector<uint8_t>(kStride * kRows);
    // The block origin is 11 rows and 13 columns in, more than the 3 samples an 8-tap filter reads
    // above and to the left. The rows and columns past twice the largest block give the same room
    // below and to the right.
    const uint8_t *at() const { return buf.data() + 11 * kStride + 13; }
};

// Output buffers with a guard border of a fixed value around the block; compared whole.
template <typename T> struct Out {
    // A guard of 8 samples on each side. The stride is w + 19, which is odd for the even widths
    // used here.
    static constexpr int kGuard = 8;
    int w, h;
    ptrdiff_t stride;
    std::vector<T> buf;
    // Both buffers of a comparison start with the same fill, 0xA5A5 truncated to T (0xA5 for
    // bytes). A write outside the block therefore shows up as a guard difference, unless both
    // kernels write the same wrong values.
    Out(int w_, int h_)
        : w(w_), h(h_), stride(w_ + 2 * kGuard + 3), buf((size_t)stride * (h_ + 2 * kGuard), (T)0xA5A5)
    {
    }
    // Top-left sample of the block, kGuard rows and columns in; kernels write from here with the
    // buffer's stride.
    T *at() { return buf.data() + kGuard * stride + kGuard; }
};

// Scans the whole buffer, guard included, and turns the first differing index into block
// coordinates. An x or y below 0, or at least w or h, means a write into the guard. a is the plain
// output and b the vector one, as the message labels them.
template <typename T> std::string first_diff(const Out<T> &a, const Out<T> &b)
{
    for (size_t i = 0; i < a.buf.size(); i++)
        if (a.buf[i] != b.buf[i]) {
            // With w = 8 the stride is 27, and index 30 gives y = 1 - 8 = -7 and x = 3 - 8 = -5, a
            // sample in the top guard.
            const int y = (int)(i / a.stride) - Out<T>::kGuard, x = (int)(i % a.stride) - Out<T>::kGuard;
            char s[96];
            snprintf(s, sizeof s, "first difference at (%d, %d): plain %d, vector %d", x, y, a.buf[i],
                     b.buf[i]);
            return s;
        }
    // An empty string means the buffers are equal, which is what every caller asserts.
    return "";
}

// Builds the failure context. p0 and p1 are the phases or packed filter arguments, and stay -1
// when a caller has none.
std::string where(uint32_t seed, const char *slot, Size s, Fill f, int p0 = -1, int p1 = -1)
{
    char b[160];
    snprintf(b, sizeof b, "seed 0x%x slot %s size %dx%d fill %s args %d,%d", seed, slot, s.w, s.h,
             kFillNames[f], p0, p1);
    return b;
}

// Phase pairs: every one-dimensional phase and a few random two-dimensional ones.
std::vector<std::pair<int, int>> phases(int n, std::mt19937 &rng)
{
    // The (0, 0) pair is the whole-sample case, where both passes may be skipped. For n = 8 the
    // list has 1 + 3 * 7 + 8 = 30 pairs, for n = 16 it has 54. Each call draws 16 numbers from
    // rng, which is part of every test's reproducible sequence.
    std::vector<std::pair<int, int>> v = {{0, 0}};
    for (int k = 1; k < n; k++) {
        v.push_back({k, 0});
        v.push_back({0, k});
        v.push_back({k, k});
    }
    // The random pairs take both phases from 1..n-1, so neither pass is zero.
    for (int i = 0; i < 8; i++)
        v.push_back({1 + (int)(rng() % (n - 1)), 1 + (int)(rng() % (n - 1))});
    return v;
}

// A table level: the name used in test names and messages, and the CPU flags lumo_mc_init gets for
// it.
struct Level {
    const char *name;
    uint32_t cpu;
};
// Lets gtest print the parameter by its name in test output.
void PrintTo(const Level &l, std::ostream *os)
{
    *os << l.name;
}

class McTest : public ::testing::TestWithParam<Level> {
  protected:
    // The host must have every flag of the level, not just one of them, or the whole test is
    // skipped.
    void SetUp() override
    {
        cpu = GetParam().cpu;
        if ((lumo_cpu_detect() & cpu) != cpu)
            GTEST_SKIP() << "host lacks " << GetParam().name;
        // ref is built with no CPU flags and opt with the level's flags. Any slot opt leaves equal
        // to ref has no vector kernel to compare.
        lumo_mc_init(&ref, 0);
        lumo_mc_init(&opt, cpu);
    }
    uint32_t cpu = 0;
    lumo_mc_fns_t ref{}, opt{};
};

// Runs one kernel call shape through both tables over every size and fill; the caller's lambda
// makes inputs for the case and calls the kernel of the given table into the given output.
template <typename T, typename Call> void compare(const char *slot, uint32_t seed, int max_w, Call call)
{
    // Each size and fill takes exactly one draw from rng as its own seed. How many numbers a
    // lambda consumes therefore never moves the inputs of later cases. Sizes wider than max_w are
    // left out, and ASSERT_TRUE ends the run at the first differing case.
    std::mt19937 rng(seed);
    for (Size s : all_sizes()) {
        if (s.w > max_w)
            continue;
        for (int f = 0; f < kFills; f++) {
            Out<T> a(s.w, s.h), b(s.w, s.h);
            const uint32_t case_seed = rng();
            call(s, (Fill)f, case_seed, a, b);
            const std::string d = first_diff(a, b);
            ASSERT_TRUE(d.empty()) << where(seed, slot, s, (Fill)f) << ": " << d;
        }
    }
}

// The slot's name hashed the harness's way (FNV-1a), not by std::hash, whose values differ between
// standard libraries: a failure's seed then reproduces anywhere.
uint32_t slot_seed(const char *slot)
{
    // XOR with the base seed lets LUMO_SEED move every slot at once, while each slot keeps a
    // distinct stream.
    return base_seed() ^ (uint32_t)checkasm::slot_seed(slot);
}

TEST_P(McTest, SubpelMatchesPlain)
{
    // The names are indexed by the filter slot f, so they must follow the order of the put8 and
    // put16 tables.
    const char *names8[4] = {"put8_regular", "put8_smooth", "put8_sharp", "put8_bilinear"};
    const char *names16[4] = {"put16_regular", "put16_smooth", "put16_sharp", "put16_bilinear"};
    // prec 0 runs put8 with phases 0..7 and prec 1 runs put16 with phases 0..15, matching the 8 or
    // 16 passed to phases().
    for (int prec = 0; prec < 2; prec++)
        for (int f = 0; f < 4; f++) {
            const lumo_mc_put_fn_t r = prec ? ref.put16[f] : ref.put8[f];
            const lumo_mc_put_fn_t o = prec ? opt.put16[f] : opt.put8[f];
            const char *name = prec ? names16[f] : names8[f];
            // Equal pointers mean the level installs the plain kernel here, so there is nothing to
            // compare.
            if (r == o)
                continue;
            const uint32_t seed = slot_seed(name);
            std::mt19937 rng(seed);
            for (Size s : all_sizes())
                for (int fill = 0; fill < kFills; fill++) {
                    // The whole plane, margins included, is filled. Every tap a kernel reads
                    // outside the block thus holds defined data, and both kernels see the same
                    // data.
                    Src src;
                    fill8(src.buf.data(), src.buf.size(), (Fill)fill, rng);
                    for (auto [mx, my] : phases(prec ? 16 : 8, rng)) {
                        Out<uint8_t> a(s.w, s.h), b(s.w, s.h);
                        r(a.at(), a.stride, src.at(), Src::kStride, s.w, s.h, mx, my);
                        o(b.at(), b.stride, src.at(), Src::kStride, s.w, s.h, mx, my);
                        const std::string d = first_diff(a, b);
                        ASSERT_TRUE(d.empty()) << where(seed, name, s, (Fill)fill, mx, my) << ": " << d;
                    }
                }
        }
}

TEST_P(McTest, PrepMatchesPlain)
{
    const char *names8[3] = {"prep8_regular", "prep8_smooth", "prep8_sharp"};
    const char *names16[3] = {"prep16_regular", "prep16_smooth", "prep16_sharp"};
    for (int prec = 0; prec < 2; prec++)
        for (int f = 0; f < 3; f++) {
            // Only three prep slots are iterated here: regular, smooth and sharp.
            const lumo_mc_prep_fn_t r = prec ? ref.prep16[f] : ref.prep8[f];
            const lumo_mc_prep_fn_t o = prec ? opt.prep16[f] : opt.prep8[f];
            const char *name = prec ? names16[f] : names8[f];
            if (r == o)
                continue;
            const uint32_t seed = slot_seed(name);
            std::mt19937 rng(seed);
            for (Size s : all_sizes())
                for (int fill = 0; fill < kFills; fill++) {
                    Src src;
                    fill8(src.buf.data(), src.buf.size(), (Fill)fill, rng);
                    for (auto [mx, my] : phases(prec ? 16 : 8, rng)) {
                        Out<uint16_t> a(s.w, s.h), b(s.w, s.h);
                        r(a.at(), a.stride, src.at(), Src::kStride, s.w, s.h, mx, my);
                        o(b.at(), b.stride, src.at(), Src::kStride, s.w, s.h, mx, my);
                        const std::string d = first_diff(a, b);
                        ASSERT_TRUE(d.empty()) << where(seed, name, s, (Fill)fill, mx, my) << ": " << d;
                    }
                }
        }
}

TEST_P(McTest, DualFilterMatchesPlain)
{
    // comp 0 checks put_dual into bytes and comp 1 checks prep_dual into intermediates. Each is
    // skipped when the level leaves that slot plain.
    for (int comp = 0; comp < 2; comp++) {
        const char *name = comp ? "prep_dual" : "put_dual";
        if (comp ? ref.prep_dual == opt.prep_dual : ref.put_dual == opt.put_dual)
            continue;
        const uint32_t seed = slot_seed(name);
        std::mt19937 rng(seed);
        for (Size s : all_sizes()) {
            Src src;
            fill8(src.buf.data(), src.buf.size(), kRandom, rng);
            for (int fx = 0; fx < 4; fx++)
                for (int fy = 0; fy < 4; fy++) {
                    // Each of the 16 filter pairs gets one random phase pair from 0..15, so zero
                    // phases occur too.
                    const int mx = (int)(rng() % 16), my = (int)(rng() % 16);
                    std::string d;
                    if (comp) {
                        Out<uint16_t> a(s.w, s.h), b(s.w, s.h);
                        ref.prep_dual(a.at(), a.stride, src.at(), Src::kStride, s.w, s.h, mx, my, fx, fy);
                        opt.prep_dual(b.at(), b.stride, src.at(), Src::kStride, s.w, s.h, mx, my, fx, fy);
                        d = first_diff(a, b);
                    } else {
                        Out<uint8_t> a(s.w, s.h), b(s.w, s.h);
                        ref.put_dual(a.at(), a.stride, src.at(), Src::kStride, s.w, s.h, mx, my, fx, fy);
                        opt.put_dual(b.at(), b.stride, src.at(), Src::kStride, s.w, s.h, mx, my, fx, fy);
                        d = first_diff(a, b);
                    }
                    // The message packs filter and phase as filter * 16 + phase; for example, 53
                    // means filter 3 at phase 5.
                    ASSERT_TRUE(d.empty())
                        << where(seed, name, s, kRandom, fx * 16 + mx, fy * 16 + my) << ": " << d;
                }
        }
    }
}

TEST_P(McTest, CompoundKernelsMatchPlain)
{
    // avg reads two intermediate planes that share one stride of w + 5, separate from the output's
    // own stride.
    if (ref.avg != opt.avg)
        compare<uint8_t>("avg", slot_seed("avg"), 128, [&](Size s, Fill f, uint32_t cs, auto &a, auto &b) {
            std::mt19937 rng(cs);
            const ptrdiff_t st = s.w + 5;
            std::vector<uint16_t> p(st * s.h), q(st * s.h);
            fill16(p.data(), p.size(), f, rng);
            // Under the comb fill p and q would be identical, so q takes random values in that
            // case.
            fill16(q.data(), q.size(), f == kComb ? kRandom : f, rng);
            ref.avg(a.at(), a.stride, p.data(), q.data(), st, s.w, s.h);
            opt.avg(b.at(), b.stride, p.data(), q.data(), st, s.w, s.h);
        });
    // The seed is offset by row_mask, so the two variants draw different inputs.
    if (ref.blend != opt.blend)
        for (int row_mask = 0; row_mask < 2; row_mask++)
            compare<uint8_t>("blend", slot_seed("blend") + row_mask, 128,
                             [&](Size s, Fill f, uint32_t cs, auto &a, auto &b) {
                                 std::mt19937 rng(cs);
                                 // A mask stride of 0 makes every row read the first mask row.
                                 // Otherwise the stride is w + 7, which the mask buffer's size
                                 // matches.
                                 const ptrdiff_t st = s.w + 3, ms = row_mask ? 0 : s.w + 7;
                                 std::vector<uint16_t> p(st * s.h), q(st * s.h);
                                 std::vector<uint8_t> m((s.w + 7) * s.h);
                                 fill16(p.data(), p.size(), f, rng);
                                 fill16(q.data(), q.size(), f == kComb ? kRandom : f, rng);
                                 fill_mask(m.data(), m.size(), f, rng);
                                 ref.blend(a.at(), a.stride, p.data(), q.data(), st, m.data(), ms, s.w, s.h);
                                 opt.blend(b.at(), b.stride, p.data(), q.data(), st, m.data(), ms, s.w, s.h);
                             });
    // q is always random while p takes the case's fill, so |p - q| spreads over the range even
    // when p is all extremes or a comb. inv flips the weights and is also added to the seed.
    if (ref.diffwtd != opt.diffwtd)
        for (int inv = 0; inv < 2; inv++)
            compare<uint8_t>("diffwtd", slot_seed("diffwtd") + inv, 128,
                             [&](Size s, Fill f, uint32_t cs, auto &a, auto &b) {
                                 std::mt19937 rng(cs);
                                 const ptrdiff_t st = s.w + 1;
                                 std::vector<uint16_t> p(st * s.h), q(st * s.h);
                                 fill16(p.data(), p.size(), f, rng);
                                 fill16(q.data(), q.size(), kRandom, rng);
                                 ref.diffwtd(a.at(), a.stride, p.data(), q.data(), st, s.w, s.h, inv);
                                 opt.diffwtd(b.at(), b.stride, p.data(), q.data(), st, s.w, s.h, inv);
                             });
}

TEST_P(McTest, EightBitKernelsMatchPlain)
{
    // Each source gets its own stride (w + 3, w + 9, w + 5) and 16 spare samples. The +1 and +3
    // pointer offsets below therefore stay inside the buffers while starting the reads past their
    // first byte.
    const auto two_sources = [](Size s, Fill f, std::mt19937 &rng, std::vector<uint8_t> &p,
                                std::vector<uint8_t> &q, std::vector<uint8_t> &m) {
        p.resize((s.w + 3) * s.h + 16);
        q.resize((s.w + 9) * s.h + 16);
        m.resize((s.w + 5) * s.h + 16);
        fill8(p.data(), p.size(), f, rng);
        fill8(q.data(), q.size(), f == kComb ? kRandom : f, rng);
        fill_mask(m.data(), m.size(), f, rng);
    };
    if (ref.copy != opt.copy)
        compare<uint8_t>("copy", slot_seed("copy"), 128, [&](Size s, Fill f, uint32_t cs, auto &a, auto &b) {
            std::mt19937 rng(cs);
            std::vector<uint8_t> p, q, m;
            two_sources(s, f, rng, p, q, m);
            ref.copy(a.at(), a.stride, p.data() + 1, s.w + 3, s.w, s.h);
            opt.copy(b.at(), b.stride, p.data() + 1, s.w + 3, s.w, s.h);
        });
    if (ref.avg8 != opt.avg8)
        compare<uint8_t>("avg8", slot_seed("avg8"), 128, [&](Size s, Fill f, uint32_t cs, auto &a, auto &b) {
            std::mt19937 rng(cs);
            std::vector<uint8_t> p, q, m;
            two_sources(s, f, rng, p, q, m);
            ref.avg8(a.at(), a.stride, p.data() + 1, s.w + 3, q.data() + 3, s.w + 9, s.w, s.h);
            opt.avg8(b.at(), b.stride, p.data() + 1, s.w + 3, q.data() + 3, s.w + 9, s.w, s.h);
        });
    if (ref.blend8 != opt.blend8)
        compare<uint8_t>("blend8", slot_seed("blend8"), 128,
                         [&](Size s, Fill f, uint32_t cs, auto &a, auto &b) {
                             std::mt19937 rng(cs);
                             std::vector<uint8_t> p, q, m;
                             two_sources(s, f, rng, p, q, m);
                             ref.blend8(a.at(), a.stride, p.data() + 1, s.w + 3, q.data() + 3, s.w + 9,
                                        m.data() + 1, s.w + 5, s.w, s.h);
                             opt.blend8(b.at(), b.stride, p.data() + 1, s.w + 3, q.data() + 3, s.w + 9,
                                        m.data() + 1, s.w + 5, s.w, s.h);
                         });
    if (ref.diffwtd8 != opt.diffwtd8)
        for (int inv = 0; inv < 2; inv++)
            compare<uint8_t>(
                "diffwtd8", slot_seed("diffwtd8") + inv, 128,
                [&](Size s, Fill f, uint32_t cs, auto &a, auto &b) {
                    std::mt19937 rng(cs);
                    std::vector<uint8_t> p, q, m;
                    two_sources(s, f, rng, p, q, m);
                    ref.diffwtd8(a.at(), a.stride, p.data(), s.w + 3, q.data(), s.w + 9, s.w, s.h, inv);
                    opt.diffwtd8(b.at(), b.stride, p.data(), s.w + 3, q.data(), s.w + 9, s.w, s.h, inv);
                });
    // mode packs two flags, bit 0 as ssy and bit 1 as inv, so all four combinations run. Widths
    // stop at 64 because the mask source is twice as wide, with stride 2 * w + 3 and 2 * h + 1
    // rows.
    if (ref.mask_sub != opt.mask_sub)
        for (int mode = 0; mode < 4; mode++)
            compare<uint8_t>("mask_sub", slot_seed("mask_sub") + mode, 64,
                             [&](Size s, Fill f, uint32_t cs, auto &a, auto &b) {
                                 std::mt19937 rng(cs);
                                 const int ssy = mode & 1, inv = mode >> 1;
                                 const ptrdiff_t ms = 2 * s.w + 3;
                                 std::vector<uint8_t> m(ms * (2 * s.h + 1));
                                 fill_mask(m.data(), m.size(), f, rng);
                                 ref.mask_sub(a.at(), a.stride, m.data(), ms, s.w, s.h, ssy, inv);
                                 opt.mask_sub(b.at(), b.stride, m.data(), ms, s.w, s.h, ssy, inv);
                             });
    // dir 0 checks the vertical blend and dir 1 the horizontal one. Each has its own seed and is
    // skipped when plain.
    for (int dir = 0; dir < 2; dir++) {
        const lumo_mc_obmc_fn_t r = dir ? ref.obmc_h : ref.obmc_v, o = dir ? opt.obmc_h : opt.obmc_v;
        if (r == o)
            continue;
        compare<uint8_t>(dir ? "obmc_h" : "obmc_v", slot_seed(dir ? "obmc_h" : "obmc_v"), 128,
                         [&](Size s, Fill f, uint32_t cs, auto &a, auto &b) {
                             std::mt19937 rng(cs);
                             std::vector<uint8_t> p, q, m;
                             two_sources(s, f, rng, p, q, m);
                             // The block's own prediction lives in the output and is blended in place.
                             for (int y = 0; y < s.h; y++)
                                 for (int x = 0; x < s.w; x++)
                                     a.at()[y * a.stride + x] = b.at()[y * b.stride + x] =
                                         q[y * (s.w + 9) + x];
                             // The overlap length is the width for obmc_h and the height for
                             // obmc_v, and only powers of two from 2 to 32 are run. Other sizes
                             // return before any call, leaving both outputs equal to the seeded
                             // prediction, so they pass as they stand. For example, 16x3 under
                             // obmc_v stops here because 3 & 2 is nonzero.
                             const int len = dir ? s.w : s.h;
                             if (len > 32 || (len & (len - 1)) || len < 2)
                                 return;
                             r(a.at(), a.stride, p.data() + 1, s.w + 3, s.w, s.h);
                             o(b.at(), b.stride, p.data() + 1, s.w + 3, s.w, s.h);
                         });
    }
}

TEST_P(McTest, BilinearMatchesPlain)
{
    // The skip covers the whole test, while the other tests skip slot by slot.
    if (ref.bilin == opt.bilin)
        GTEST_SKIP() << "plain only at this level";
    const uint32_t seed = slot_seed("bilin");
    std::mt19937 rng(seed);
    for (Size s : all_sizes())
        for (int fill = 0; fill < kFills; fill++) {
            Src src;
            fill8(src.buf.data(), src.buf.size(), (Fill)fill, rng);
            // The bilinear kernel is driven with phases 0..7 in each direction.
            for (auto [fx, fy] : phases(8, rng)) {
                Out<uint8_t> a(s.w, s.h), b(s.w, s.h);
                ref.bilin(a.at(), a.stride, src.at(), Src::kStride, s.w, s.h, fx, fy);
                opt.bilin(b.at(), b.stride, src.at(), Src::kStride, s.w, s.h, fx, fy);
                const std::string d = first_diff(a, b);
                ASSERT_TRUE(d.empty()) << where(seed, "bilin", s, (Fill)fill, fx, fy) << ": " << d;
            }
        }
}

// Each level adds flags to the one before it. The name generator makes each test name end in the
// level's name.
INSTANTIATE_TEST_SUITE_P(
    Levels, McTest,
    ::testing::Values(Level{"SSSE3", LUMO_SIMD_SSSE3}, Level{"SSE42", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42},
                      Level{"AVX2", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42 | LUMO_SIMD_AVX | LUMO_SIMD_AVX2}),
    [](const ::testing::TestParamInfo<Level> &i) { return std::string(i.param.name); });

// Flags that name no level of this family (AVX alone, SSE4.2 without SSSE3) leave every slot
// plain, and the plain-only slots stay plain at every level.
TEST(McInit, FlagsSelectOnlyTheirLevels)
{
    // memcmp compares the two tables byte for byte, so every pointer has to match the plain one.
    lumo_mc_fns_t plain, other;
    lumo_mc_init(&plain, 0);
    // None of these flag sets holds SSSE3, and each must leave the table identical to the plain
    // one.
    for (uint32_t cpu :
         {(uint32_t)LUMO_SIMD_AVX, (uint32_t)LUMO_SIMD_SSE42, (uint32_t)(LUMO_SIMD_SSE42 | LUMO_SIMD_AVX)}) {
        lumo_mc_init(&other, cpu);
        EXPECT_EQ(memcmp(&plain, &other, sizeof plain), 0) << "flags " << cpu;
    }
    // SSSE3 alone, and SSSE3 with AVX2 but without SSE4.2 or AVX, both install SSSE3 kernels. Only
    // the AVX2 bit decides whether copy and scaled change.
    for (uint32_t cpu : {(uint32_t)LUMO_SIMD_SSSE3, (uint32_t)(LUMO_SIMD_SSSE3 | LUMO_SIMD_AVX2)}) {
        lumo_mc_init(&other, cpu);
        // Block copy and scaled references have AVX2 kernels only.
        EXPECT_EQ(other.copy == plain.copy, !(cpu & LUMO_SIMD_AVX2));
        EXPECT_EQ(other.scaled == plain.scaled, !(cpu & LUMO_SIMD_AVX2));
        // The mask search helpers stay plain whatever the flags.
        EXPECT_EQ(other.mask_target, plain.mask_target);
        EXPECT_EQ(other.mask_sse, plain.mask_sse);
        EXPECT_NE(other.put16[LUMO_MC_REGULAR], plain.put16[LUMO_MC_REGULAR]);
        EXPECT_NE(other.prep16[LUMO_MC_SHARP], plain.prep16[LUMO_MC_SHARP]);
        EXPECT_NE(other.avg, plain.avg);
    }
}

// ---- The plain kernels against AV1 facts ----

class McPlain : public ::testing::Test {
  protected:
    // Only the plain table is built, so the tests of this fixture check the reference kernels
    // themselves.
    void SetUp() override { lumo_mc_init(&t, 0); }
    lumo_mc_fns_t t{};
};

// The fast kernels skip a pass whose phase is zero; the AV1 process never skips. The scaled
// kernel is that process as written, so at unit steps both must agree for every phase.
TEST_F(McPlain, SkippedPassesRoundLikeTheFullProcess)
{
    // One source plane is refilled for each fill and shared by all sizes. scaled takes positions
    // in 1/1024 sample, so mx << 6 turns a 1/16 phase into that unit (phase 5 becomes 320). A step
    // of 1024 is one sample per output, which is the unscaled case.
    std::mt19937 rng(base_seed());
    Src src;
    for (Size s : {Size{4, 4}, Size{8, 8}, Size{16, 4}, Size{4, 16}, Size{32, 8}, Size{2, 8}})
        for (int fill = 0; fill < kFills; fill++) {
            fill8(src.buf.data(), src.buf.size(), (Fill)fill, rng);
            // mx walks 0, 5, 10, 15 and my walks 0, 3, 6, 9, 12, 15. Both start at zero, so
            // skipped passes come up for every filter pair.
            for (int fx = 0; fx < 4; fx++)
                for (int fy = 0; fy < 4; fy++)
                    for (int mx = 0; mx < 16; mx += 5)
                        for (int my = 0; my < 16; my += 3) {
                            SCOPED_TRACE(where(0, "put_dual/prep_dual vs scaled", s, (Fill)fill, fx * 16 + mx,
                                               fy * 16 + my));
                            Out<uint8_t> a(s.w, s.h), b(s.w, s.h);
                            Out<uint16_t> c(s.w, s.h), d(s.w, s.h);
                            t.put_dual(a.at(), a.stride, src.at(), Src::kStride, s.w, s.h, mx, my, fx, fy);
                            // scaled writes through whichever of its first two pointers is
                            // non-null: bytes here, intermediates in the call below.
                            t.scaled(b.at(), nullptr, b.stride, src.at(), Src::kStride, s.w, s.h, mx << 6,
                                     my << 6, 1024, 1024, fx, fy);
                            t.prep_dual(c.at(), c.stride, src.at(), Src::kStride, s.w, s.h, mx, my, fx, fy);
                            t.scaled(nullptr, d.at(), d.stride, src.at(), Src::kStride, s.w, s.h, mx << 6,
                                     my << 6, 1024, 1024, fx, fy);
                            ASSERT_EQ(first_diff(a, b), "");
                            ASSERT_EQ(first_diff(c, d), "");
                        }
        }
}

TEST_F(McPlain, GoldenValues)
{
    // Half-sample regular filter over a step 0 | 255 just right of the sample:
    // sum = 255 * (76 - 14 + 2) = 16320; Round2(16320, 3) = 2040; Round2(2040, 4) = 128.
    uint8_t row[16] = {0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255};
    uint8_t out8 = 0;
    uint16_t out16 = 0;
    // Phase 8 of 16 is the half-sample position. The pointer row + 7 puts the 8-tap window over
    // samples 4..11, and samples 8..11 of these are 255.
    t.put16[LUMO_MC_REGULAR](&out8, 1, row + 7, 16, 1, 1, 8, 0);
    t.prep16[LUMO_MC_REGULAR](&out16, 1, row + 7, 16, 1, 1, 8, 0);
    EXPECT_EQ(out8, 128);
    // prep keeps the value after the first rounding, 2040 here, and adds LUMO_MC_PREP_BIAS instead
    // of applying the second shift.
    EXPECT_EQ(out16, 2040 + LUMO_MC_PREP_BIAS);
    // Width 2 takes the 4-tap regular filter even for sharp; its phase 4 is -12, 110, 38, -8 on
    // taps 2..5: 255 * (38 - 8) = 7650 -> 956 -> 60, and one sample on 255 * 140 -> clipped.
    uint8_t two[2];
    t.put16[LUMO_MC_SHARP](two, 2, row + 7, 16, 2, 1, 4, 0);
    EXPECT_EQ(two[0], 60);
    EXPECT_EQ(two[1], 255);

    // Compound average: Round2(A + B, 5) of the unbiased values, clipped.
    struct AvgCase {
        int a, b, want;
    } avg_cases[] = {{0, 0, 0},         {16 * 255, 16 * 255, 255},
                     {-5131, -5131, 0}, {9212, 9212, 255},
                     {15, 0, 0},        {16, 0, 1},
                     {-16, 0, 0},       {100 * 16 + 8, 100 * 16 + 8, 101}};
    // Each case is stored with LUMO_MC_PREP_BIAS added back, as prep would produce it. For 1608
    // twice: 1608 + 1608 + 16 = 3232, and 3232 >> 5 = 101. The cases {15, 0} and {16, 0} sit just
    // below and at the rounding step: 31 >> 5 = 0 and 32 >> 5 = 1.
    for (const AvgCase &c : avg_cases) {
        const uint16_t a = (uint16_t)(c.a + LUMO_MC_PREP_BIAS), b = (uint16_t)(c.b + LUMO_MC_PREP_BIAS);
        uint8_t o;
        t.avg(&o, 1, &a, &b, 1, 1, 1);
        EXPECT_EQ(o, c.want) << c.a << " + " << c.b;
    }
    // Mask blend: m weighs the first prediction; Round2(m * A + (64 - m) * B, 10).
    struct BlendCase {
        int a, b, m, want;
    } blend_cases[] = {{1600, 0, 64, 100},   {1600, 0, 0, 0},     {1600, 3200, 32, 150},
                       {-800, 4080, 0, 255}, {-800, 4080, 64, 0}, {16 * 255, 16 * 255, 17, 255}};
    // For {1600, 3200, 32}: 32 * 1600 + 32 * 3200 + 512 = 154112, and 154112 >> 10 = 150. With m
    // at 64 or 0 only one prediction counts, so -800 under weight 64 clips to 0.
    for (const BlendCase &c : blend_cases) {
        const uint16_t a = (uint16_t)(c.a + LUMO_MC_PREP_BIAS), b = (uint16_t)(c.b + LUMO_MC_PREP_BIAS);
        const uint8_t m = (uint8_t)c.m;
        uint8_t o;
        t.blend(&o, 1, &a, &b, 1, &m, 1, 1, 1);
        EXPECT_EQ(o, c.want) << c.a << " " << c.b << " m " << c.m;
    }
    // Difference weights: 38 + ((|d| + 8) >> 8) up to 64; 64 - m when inverted.
    struct DiffCase {
        int d, inv, want;
    } diff_cases[] = {{0, 0, 38},    {247, 0, 38},   {248, 0, 39}, {6647, 0, 63},
                      {6648, 0, 64}, {14000, 0, 64}, {248, 1, 25}, {14000, 1, 0}};
    // b is held at 2000, so a - b is exactly d. For d = 6647, (6647 + 8) >> 8 = 25, which gives
    // 63; 6648 reaches 64. The swapped call checks that only |d| matters, and inverted d = 248
    // gives 64 - 39 = 25.
    for (const DiffCase &c : diff_cases) {
        const uint16_t a = (uint16_t)(2000 + c.d), b = 2000;
        uint8_t m, m2;
        t.diffwtd(&m, 1, &a, &b, 1, 1, 1, c.inv);
        t.diffwtd(&m2, 1, &b, &a, 1, 1, 1, c.inv);
        EXPECT_EQ(m, c.want) << c.d;
        EXPECT_EQ(m2, c.want) << "symmetric in its inputs, " << c.d;
    }
    // 2x2 and 2x1 chroma mask averages, rounded.
    const uint8_t luma[4] = {0, 64, 64, 63};
    uint8_t m;
    // The arguments are output stride 1, mask stride 2, a 1x1 output, then ssy and inv. With ssy 1
    // all four samples 0, 64, 64, 63 are averaged; with ssy 0 only the top pair 0 and 64 is.
    t.mask_sub(&m, 1, luma, 2, 1, 1, 1, 0);
    EXPECT_EQ(m, 48); // (191 + 2) >> 2
    t.mask_sub(&m, 1, luma, 2, 1, 1, 0, 0);
    EXPECT_EQ(m, 32); // (64 + 1) >> 1
    // The inverted 2x2 average is 64 - 48.
    t.mask_sub(&m, 1, luma, 2, 1, 1, 1, 1);
    EXPECT_EQ(m, 16);
    // Bilinear motion-search interpolation: (0 * 4 + 9 * 4 + 4) >> 3 = 5.
    const uint8_t pair[4] = {0, 9, 0, 9};
    // With stride 2, the horizontal pass at fx 4 weighs samples 0 and 9 equally. In the next call,
    // stride 1 and fy 4 make the vertical pass read the same two values as rows 0 and 1.
    t.bilin(&m, 1, pair, 2, 1, 1, 4, 0);
    EXPECT_EQ(m, 5);
    t.bilin(&m, 1, pair, 1, 1, 1, 0, 4);
    EXPECT_EQ(m, 5);
}

// Flat input must come back unchanged for every filter and phase: c in bytes, and 16 * c plus the
// bias as intermediates. The constants include both ends of the byte range, where a rounding error
// would show up as clipping.
TEST_F(McPlain, ConstantAreasStayConstant)
{
    std::vector<uint8_t> flat(Src::kStride * Src::kRows, 0);
    for (int c : {0, 1, 77, 254, 255}) {
        std::fill(flat.begin(), flat.end(), (uint8_t)c);
        const uint8_t *at = flat.data() + 11 * Src::kStride + 13;
        for (int f = 0; f < 4; f++)
            for (int mx = 0; mx < 16; mx++)
                for (int my = 0; my < 16; my += 3) {
                    uint8_t o8[8 * 4];
                    uint16_t o16[8 * 4];
                    t.put16[f](o8, 8, at, Src::kStride, 8, 4, mx, my);
                    // prep_dual with the same filter in both directions covers the intermediate
                    // path for all four filters.
                    t.prep_dual(o16, 8, at, Src::kStride, 8, 4, mx, my, f, f);
                    for (int i = 0; i < 32; i++) {
                        ASSERT_EQ(o8[i], c) << "filter " << f << " phase " << mx << "," << my;
                        ASSERT_EQ(o16[i], 16 * c + LUMO_MC_PREP_BIAS) << "filter " << f;
                    }
                }
    }
}

TEST_F(McPlain, MaskSearchHelpersMeasureTheBlendError)
{
    // The residual t and difference d must give, for any mask, the error of the AV1 blend before
    // its final rounding: 1024 * src - (m * A + (64 - m) * B).
    std::mt19937 rng(base_seed());
    // a takes random intermediates and b only the two extremes, so the per-sample errors include
    // large magnitudes. The total is compared exactly in 64 bits.
    const int w = 16, h = 4;
    uint8_t src[w * h], mask[w * h];
    uint16_t a[w * h], b[w * h];
    int16_t tt[w * h], dd[w * h];
    fill8(src, sizeof src, kRandom, rng);
    fill16(a, w * h, kRandom, rng);
    fill16(b, w * h, kExtremes, rng);
    fill_mask(mask, sizeof mask, kRandom, rng);
    // mask_target fills tt and dd from the source and both predictions (all with stride w) without
    // seeing a mask. mask_sse then combines them with a mask, so one tt and dd pair serves every
    // mask a search tries.
    t.mask_target(tt, dd, src, w, a, b, w, w, h);
    uint64_t want = 0;
    for (int i = 0; i < w * h; i++) {
        const int64_t A = a[i] - LUMO_MC_PREP_BIAS, B = b[i] - LUMO_MC_PREP_BIAS;
        const int64_t e = 1024 * src[i] - (mask[i] * A + (64 - mask[i]) * B);
        want += (uint64_t)(e * e);
    }
    EXPECT_EQ(t.mask_sse(tt, dd, mask, w * h), want);
}

TEST_F(McPlain, ObmcBlendsWithTheAv1Weights)
{
    // Overlap of 2 rows: weights 45 then 64 for the block's own prediction.
    uint8_t dst[2 * 4], nb[2 * 4];
    memset(dst, 100, sizeof dst);
    memset(nb, 0, sizeof nb);
    t.obmc_v(dst, 4, nb, 4, 4, 2);
    EXPECT_EQ(dst[0], 70); // (45 * 100 + 32) >> 6
    EXPECT_EQ(dst[4], 100);
    memset(dst, 100, sizeof dst);
    // The horizontal blend on a 2x4 block applies the same two weights per column, so column 0
    // drops to 70 and column 1 keeps 100.
    t.obmc_h(dst, 2, nb, 2, 2, 4);
    EXPECT_EQ(dst[0], 70);
    EXPECT_EQ(dst[1], 100);
    // Overlap geometry: an 8x8 chroma block of a 4:2:0 16x16 luma block, neighbour 8 luma wide.
    int pw, ph;
    lumo_obmc_overlap_size(0, 8, 8, 2, 1, 1, &pw, &ph);
    EXPECT_EQ(pw, 4);
    EXPECT_EQ(ph, 4);
    lumo_obmc_overlap_size(1, 64, 64, 16, 0, 0, &pw, &ph);
    EXPECT_EQ(pw, 32);
    EXPECT_EQ(ph, 64);
    lumo_obmc_overlap_size(0, 64, 64, 16, 1, 1, &pw, &ph);
    EXPECT_EQ(pw, 32);
    EXPECT_EQ(ph, 16);
}

// ---- Block-level prediction ----

struct Frame {
    // A plane of w x h samples inside a border of the given width on every side. at() takes plane
    // coordinates, and negative ones reach into the border.
    int w, h, border;
    ptrdiff_t stride;
    std::vector<uint8_t> buf;
    Frame(int w_, int h_, int border_, std::mt19937 &rng)
        : w(w_), h(h_), border(border_), stride(w_ + 2 * border_)
    {
        // The buffer starts zeroed. The plane then gets random samples, and each border sample
        // copies the nearest plane sample, corners included.
        buf.assign((size_t)stride * (h + 2 * border), 0);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                at(x, y) = (uint8_t)rng();
        // Replicate the edges into the border, as the picture pools do.
        for (int y = -border; y < h + border; y++)
            for (int x = -border; x < w + border; x++)
                at(x, y) = at(x < 0 ? 0 : x >= w ? w - 1 : x, y < 0 ? 0 : y >= h ? h - 1 : y);
    }
    uint8_t &at(int x, int y) { return buf[(size_t)(y + border) * stride + x + border]; }
    // The initializer is positional, so it follows lumo_mc_ref_t's field order. b is the border
    // the prediction is told it may use, which can be less than the real one; 0 allows no read
    // outside the plane. Tests whose luma frame differs from the plane overwrite i_frame_w and
    // i_frame_h afterwards.
    lumo_mc_ref_t ref(int b) { return lumo_mc_ref_t{&at(0, 0), stride, w, h, b}; }
};

class McBlock : public McPlain {
  protected:
    // Scratch space for the predictor, allocated for each test and deleted in TearDown.
    lumo_mc_scratch_t *scratch = nullptr;
    void SetUp() override
    {
        McPlain::SetUp();
        scratch = new lumo_mc_scratch_t;
    }
    void TearDown() override { delete scratch; }
};

TEST_F(McBlock, ZeroMotionIsACopy)
{
    std::mt19937 rng(base_seed());
    Frame f(64, 48, 16, rng);
    const lumo_mc_ref_t r = f.ref(16);
    for (int fx = 0; fx < 4; fx++)
        for (int fy = 0; fy < 4; fy++) {
            // The fields are, in order: position, size, ssx, ssy, motion vector, horizontal and
            // vertical filter, and current frame width and height. A current size equal to the
            // reference's means no scaling.
            lumo_mc_block_t b = {8, 16, 16, 8, 0, 0, 0, 0, fx, fy, 64, 48};
            uint8_t o8[16 * 8];
            uint16_t o16[16 * 8];
            // Each call sets exactly one output pointer, bytes first and then intermediates. Every
            // filter pair must give the sample itself, or 16 times it plus the bias.
            ASSERT_EQ(lumo_mc_predict(&t, &r, &b, o8, nullptr, 16, scratch), 0);
            ASSERT_EQ(lumo_mc_predict(&t, &r, &b, nullptr, o16, 16, scratch), 0);
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 16; x++) {
                    ASSERT_EQ(o8[y * 16 + x], f.at(8 + x, 16 + y));
                    ASSERT_EQ(o16[y * 16 + x], 16 * f.at(8 + x, 16 + y) + LUMO_MC_PREP_BIAS);
                }
        }
}

// Far outside the frame the AV1 clamping repeats the edge; with or without a usable border the
// result must be the same as the fully clamped reading.
TEST_F(McBlock, EdgeClampingMatchesAV1WithAndWithoutBorder)
{
    std::mt19937 rng(base_seed() + 1);
    Frame f(40, 24, 32, rng); // width not a multiple of 8: the clamp is at 39, not at 47
    struct Case {
        int x, y, mvx, mvy;
    } cases[] = {{0, 0, -8 * 100, -8 * 70},       {32, 16, 8 * 50, 8 * 30},      {0, 8, -8 * 5 - 3, 5},
                 {24, 0, 8 * 12 + 7, -8 * 4 - 1}, {16, 8, 8 * 3 + 4, 8 * 2 + 2}, {0, 0, -8 * 29 - 5, 0}};
    for (const Case &c : cases)
        for (int ssx = 0; ssx < 2; ssx++) {
            // With ssx 1 the block's x and width are halved and the current width is doubled to
            // 80. The 40-wide plane is then read as the chroma of an 80-wide frame at the same
            // scale.
            lumo_mc_block_t b = {c.x >> ssx, c.y,           16 >> ssx,       8,         ssx, 0, c.mvx,
                                 c.mvy,      LUMO_MC_SHARP, LUMO_MC_REGULAR, 40 << ssx, 24};
            Frame plane = f; // the same samples, read as a subsampled plane of a wider luma frame
            lumo_mc_ref_t with = plane.ref(32), without = plane.ref(0);
            // Both references get the same luma frame width, so neither sees scaling; they differ
            // only in the border they may use.
            with.i_frame_w = without.i_frame_w = 40 << ssx;
            uint8_t a[16 * 8], bb[16 * 8], want[16 * 8];
            ASSERT_EQ(lumo_mc_predict(&t, &with, &b, a, nullptr, 16, scratch), 0);
            ASSERT_EQ(lumo_mc_predict(&t, &without, &b, bb, nullptr, 16, scratch), 0);
            // Reference: the plain kernel on an explicitly clamped copy of the area.
            const int pos_x = (b.i_x << 4) + ((2 * c.mvx) >> ssx), pos_y = (b.i_y << 4) + 2 * c.mvy;
            std::vector<uint8_t> area(40 * 40);
            // The copy covers w + 7 columns and 8 + 7 rows, starting 3 samples left of and above
            // the whole-sample position. This is the 8-tap footprint, and each read is clamped to
            // the 40x24 plane.
            for (int y = 0; y < 8 + 7; y++)
                for (int x = 0; x < b.i_w + 7; x++) {
                    const int sx = (pos_x >> 4) - 3 + x, sy = (pos_y >> 4) - 3 + y;
                    area[y * 40 + x] = f.at(sx < 0 ? 0 : sx > 39 ? 39 : sx, sy < 0 ? 0 : sy > 23 ? 23 : sy);
                }
            // The plain kernel starts at (3, 3) in the copy with the fractional phases, so every
            // sample it reads is one of the clamped ones.
            t.put_dual(want, 16, area.data() + 3 * 40 + 3, 40, b.i_w, 8, pos_x & 15, pos_y & 15,
                       LUMO_MC_SHARP, LUMO_MC_REGULAR);
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < b.i_w; x++) {
                    ASSERT_EQ(a[y * 16 + x], want[y * 16 + x]) << "border read, case " << c.x << "," << c.y;
                    ASSERT_EQ(bb[y * 16 + x], want[y * 16 + x]) << "clamped copy, case " << c.x << "," << c.y;
                }
        }
}

TEST_F(McBlock, ScaledReferences)
{
    std::mt19937 rng(base_seed() + 2);
    // A reference of twice the size with a constant area predicts that constant.
    Frame big(128, 96, 0, rng);
    for (int y = 0; y < 96; y++)
        for (int x = 0; x < 128; x++)
            big.at(x, y) = 90;
    lumo_mc_ref_t r = big.ref(0);
    lumo_mc_block_t b = {8, 8, 16, 16, 0, 0, 13, -5, LUMO_MC_REGULAR, LUMO_MC_SMOOTH, 64, 48};
    uint8_t o[16 * 16];
    ASSERT_EQ(lumo_mc_predict(&t, &r, &b, o, nullptr, 16, scratch), 0);
    for (uint8_t v : o)
        ASSERT_EQ(v, 90);
    // A 2:1 reference of a horizontal ramp: the prediction samples every second position, so
    // the ramp's slope doubles.
    for (int y = 0; y < 96; y++)
        for (int x = 0; x < 128; x++)
            big.at(x, y) = (uint8_t)x;
    lumo_mc_block_t c = {8, 8, 16, 16, 0, 0, 0, 0, LUMO_MC_BILINEAR, LUMO_MC_BILINEAR, 64, 48};
    ASSERT_EQ(lumo_mc_predict(&t, &r, &c, o, nullptr, 16, scratch), 0);
    for (int x = 1; x < 16; x++)
        EXPECT_EQ(o[x] - o[x - 1], 2) << x;
    // References AV1 forbids: more than twice as large, more than sixteen times smaller.
    lumo_mc_block_t too_small = b;
    too_small.i_cur_w = 63;
    EXPECT_EQ(lumo_mc_predict(&t, &r, &too_small, o, nullptr, 16, scratch), -1);
    lumo_mc_block_t too_big = b;
    too_big.i_cur_h = 16 * 96 + 1;
    EXPECT_EQ(lumo_mc_predict(&t, &r, &too_big, o, nullptr, 16, scratch), -1);
}

TEST_F(McBlock, RefusesSizesAndFiltersOutsideTheKernels)
{
    std::mt19937 rng(base_seed());
    Frame f(64, 64, 0, rng);
    lumo_mc_ref_t r = f.ref(0);
    uint8_t o[4];
    // Each entry breaks one rule: width 3, width 256, height 0, horizontal filter 4, vertical
    // filter -1, and current width 0.
    const lumo_mc_block_t bad[] = {
        {0, 0, 3, 4, 0, 0, 0, 0, 0, 0, 64, 64},  {0, 0, 256, 4, 0, 0, 0, 0, 0, 0, 64, 64},
        {0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 64, 64},  {0, 0, 4, 4, 0, 0, 0, 0, 4, 0, 64, 64},
        {0, 0, 4, 4, 0, 0, 0, 0, 0, -1, 64, 64}, {0, 0, 4, 4, 0, 0, 0, 0, 0, 0, 0, 64}};
    for (const lumo_mc_block_t &b : bad)
        EXPECT_EQ(lumo_mc_predict(&t, &r, &b, o, nullptr, 2, scratch), -1) << b.i_w << "x" << b.i_h;
}

TEST_F(McBlock, CompoundBlendsFollowAV1)
{
    std::mt19937 rng(base_seed() + 3);
    const int w = 8, h = 8;
    uint16_t a[w * h], b[w * h];
    fill16(a, w * h, kRandom, rng);
    fill16(b, w * h, kRandom, rng);
    uint8_t o[w * h];
    // Distance weights: Round2(Fwd * A + Bck * B, 8).
    for (int fwd : {9, 11, 12, 13, 7, 5, 4, 3}) {
        lumo_mc_blend_distance(&t, o, w, a, b, w, w, h, fwd, scratch);
        for (int i = 0; i < w * h; i++) {
            const int v =
                (fwd * (a[i] - LUMO_MC_PREP_BIAS) + (16 - fwd) * (b[i] - LUMO_MC_PREP_BIAS) + 128) >> 8;
            ASSERT_EQ(o[i], v < 0 ? 0 : v > 255 ? 255 : v) << "fwd " << fwd;
        }
    }
    // Chroma of a 4:2:0 wedge: the luma mask averaged over 2x2 before blending.
    const uint8_t *wedge = lumo_wedge_mask(LUMO_BLOCK_16X16, 0, 5);
    ASSERT_NE(wedge, nullptr);
    lumo_mc_blend_masked(&t, o, w, a, b, w, wedge, 16, w, h, 1, 1, scratch);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const uint8_t *m = wedge + 2 * y * 16 + 2 * x;
            const int mm = (m[0] + m[1] + m[16] + m[17] + 2) >> 2;
            const int v = (mm * (a[y * w + x] - LUMO_MC_PREP_BIAS) +
                           (64 - mm) * (b[y * w + x] - LUMO_MC_PREP_BIAS) + 512) >>
                          10;
            ASSERT_EQ(o[y * w + x], v < 0 ? 0 : v > 255 ? 255 : v);
        }
    // Inter-intra: the mask weighs the intra prediction.
    uint8_t inter[w * h], intra[w * h], ii[w * h];
    fill8(inter, sizeof inter, kRandom, rng);
    fill8(intra, sizeof intra, kRandom, rng);
    // A smooth inter-intra mask for the 8x8 block. res starts as the inter prediction and is
    // blended in place, with the 6-bit weight on the intra samples.
    lumo_ii_mask(ii, w, LUMO_II_SMOOTH_PRED, w, h);
    uint8_t res[w * h];
    memcpy(res, inter, sizeof res);
    lumo_mc_interintra(&t, res, w, intra, w, ii, w, w, h, 0, 0, scratch);
    for (int i = 0; i < w * h; i++)
        ASSERT_EQ(res[i], (ii[i] * intra[i] + (64 - ii[i]) * inter[i] + 32) >> 6);
}

// ---- The block-level prediction against the AV1 processes written out ----

int64_t av1_round2signed(int64_t x, int n)
{
    // Rounds the magnitude and restores the sign, so halves go away from zero. For -24 at n = 4 it
    // gives -2, where (x + 8) >> 4 would give -1.
    return x >= 0 ? (x + (1ll << (n - 1))) >> n : -((-x + (1ll << (n - 1))) >> n);
}
int av1_clip3(int lo, int hi, int v)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// mvx and mvy are in 1/8 luma sample and become 1/16 plane sample through (2 * mv) >> ss. fx and
// fy index the filter banks.
struct Av1Case {
    int ref_w, ref_h; // luma size of the reference
    int cur_w, cur_h; // luma size of the current frame
    int ssx, ssy;
    int x, y, w, h; // block in plane samples
    int mvx, mvy, fx, fy;
};

// The AV1 motion vector scaling and block inter prediction processes, sample by sample with
// every reference read clamped; the output before the final Clip1 (rounded by InterRound1).
std::vector<int> av1_block_inter(Frame &ref, const Av1Case &c, bool compound)
{
    // The ratio ref / cur in 14-bit fixed point, rounded. Equal sizes give 16384, and a reference
    // twice as large gives 32768.
    const int x_scale = ((c.ref_w << 14) + c.cur_w / 2) / c.cur_w;
    const int y_scale = ((c.ref_h << 14) + c.cur_h / 2) / c.cur_h;
    // orig is the block position in 1/16 plane sample plus a half sample. At unit scale the start
    // is exact: (pos + 8) * 16384 - 131072 = pos * 16384, and Round2 by 8 gives pos * 64, then 32
    // is added. So (start >> 6) & 15 is pos's phase and start >> 10 its whole sample.
    const int64_t orig_x = ((int64_t)c.x << 4) + ((2 * c.mvx) >> c.ssx) + 8;
    const int64_t orig_y = ((int64_t)c.y << 4) + ((2 * c.mvy) >> c.ssy) + 8;
    const int64_t start_x = av1_round2signed(orig_x * x_scale - (8 << 14), 8) + 32;
    const int64_t start_y = av1_round2signed(orig_y * y_scale - (8 << 14), 8) + 32;
    // Steps are in 1/1024 sample per output, which is 1024 at unit scale.
    const int step_x = (int)av1_round2signed(x_scale, 4), step_y = (int)av1_round2signed(y_scale, 4);
    // The plane's last column and row, derived from the luma reference size rounded up under
    // subsampling. A 45-wide reference has 23 chroma columns, so the last index is 22.
    const int last_x = ((c.ref_w + c.ssx) >> c.ssx) - 1, last_y = ((c.ref_h + c.ssy) >> c.ssy) - 1;
    // The first pass shifts by 3. Another 11 bits return to the 8-bit range, while 7 leave the 4
    // extra bits of an intermediate. A constant c becomes 16c after the first pass, then c or 16c
    // after the second.
    const int round1 = compound ? 7 : 11;
    // The number of first-pass rows needed: the whole-sample span of the last output row plus the
    // 8 taps. At unit scale this is (h - 1) + 8 = h + 7.
    const int rows = (((c.h - 1) * step_y + (1 << 10) - 1) >> 10) + 8;
    // A side of 4 or less takes bank 4 for regular and sharp and bank 5 for smooth; bilinear keeps
    // its own. The width picks the horizontal bank and the height the vertical one.
    const auto filter_idx = [](int f, int size) {
        if (size <= 4 && (f == LUMO_MC_REGULAR || f == LUMO_MC_SHARP))
            return 4;
        if (size <= 4 && f == LUMO_MC_SMOOTH)
            return 5;
        return f;
    };
    const int fh = filter_idx(c.fx, c.w), fv = filter_idx(c.fy, c.h);
    std::vector<int> inter((size_t)rows * c.w), pred((size_t)c.w * c.h);
    // Row r of inter is plane row (start_y >> 10) + r - 3. Each column reads offsets -3..4 around
    // its whole sample p >> 10 at phase (p >> 6) & 15, with every read clamped into the plane.
    for (int r = 0; r < rows; r++)
        for (int col = 0; col < c.w; col++) {
            const int64_t p = start_x + (int64_t)step_x * col;
            int s = 0;
            for (int t = 0; t < 8; t++)
                s += lumo_mc_subpel_filters[fh][(p >> 6) & 15][t] *
                     ref.at(av1_clip3(0, last_x, (int)(p >> 10) + t - 3),
                            av1_clip3(0, last_y, (int)(start_y >> 10) + r - 3));
            inter[(size_t)r * c.w + col] = (s + 4) >> 3;
        }
    // The second pass starts from start_y's fraction alone, because inter row 0 already lies 3
    // rows above start_y's whole sample. Tap t of output row r then reads inter row (p >> 10) + t.
    for (int r = 0; r < c.h; r++)
        for (int col = 0; col < c.w; col++) {
            const int64_t p = (start_y & 1023) + (int64_t)step_y * r;
            int s = 0;
            for (int t = 0; t < 8; t++)
                s +=
                    lumo_mc_subpel_filters[fv][(p >> 6) & 15][t] * inter[(size_t)((p >> 10) + t) * c.w + col];
            // The result is left unclipped: byte callers clip it to 0..255, and intermediate
            // callers add the bias.
            pred[(size_t)r * c.w + col] = (s + (1 << (round1 - 1))) >> round1;
        }
    return pred;
}

Av1Case random_case(std::mt19937 &rng, bool scaled)
{
    static const int sides[] = {2, 4, 8, 16, 32, 64, 128, 6, 12};
    // The three layouts 4:4:4, 4:2:0 and 4:2:2, given as (ssx, ssy).
    static const int sub[3][2] = {{0, 0}, {1, 1}, {1, 0}};
    Av1Case c{};
    const int s = (int)(rng() % 3);
    c.ssx = sub[s][0];
    c.ssy = sub[s][1];
    // Luma references run from 9..188 by 9..128 samples, so odd sizes and sizes that are not
    // multiples of 8 are common.
    c.ref_w = 9 + (int)(rng() % 180);
    c.ref_h = 9 + (int)(rng() % 120);
    c.cur_w = c.ref_w;
    c.cur_h = c.ref_h;
    if (scaled) {
        // Anywhere from a reference twice as large to one sixteen times smaller.
        c.cur_w = (c.ref_w + 1) / 2 + (int)(rng() % (16 * c.ref_w - (c.ref_w + 1) / 2 + 1));
        c.cur_h = (c.ref_h + 1) / 2 + (int)(rng() % (16 * c.ref_h - (c.ref_h + 1) / 2 + 1));
        // ref - 4 is never below half of ref because ref is at least 9, so this branch keeps the
        // scale within the allowed range.
        if (rng() & 1) { // the common case of a small change
            c.cur_w = c.ref_w + (int)(rng() % 9) - 4;
            c.cur_h = c.ref_h + (int)(rng() % 9) - 4;
        }
    }
    // The sides include 6 and 12, which are not powers of two, and width and height are drawn
    // independently.
    c.w = sides[rng() % 9];
    c.h = sides[rng() % 9];
    const int pw = (c.cur_w + c.ssx) >> c.ssx, ph = (c.cur_h + c.ssy) >> c.ssy;
    // Positions run from -4 to the plane size plus 3. Vectors reach w + 64 and h + 64 samples
    // either way, in 1/8 units, and nine times that in about a quarter of the cases.
    c.x = (int)(rng() % (pw + 8)) - 4;
    c.y = (int)(rng() % (ph + 8)) - 4;
    c.mvx = (int)(rng() % (8 * 2 * (c.w + 64))) - 8 * (c.w + 64);
    c.mvy = (int)(rng() % (8 * 2 * (c.h + 64))) - 8 * (c.h + 64);
    if (rng() % 4 == 0) { // far beyond every edge
        c.mvx *= 9;
        c.mvy *= 9;
    }
    c.fx = (int)(rng() % 4);
    c.fy = (int)(rng() % 4);
    return c;
}

std::string describe(const Av1Case &c, const char *level, int border)
{
    char b[256];
    snprintf(b, sizeof b,
             "%s ref %dx%d cur %dx%d ss %d,%d block %d,%d %dx%d mv %d,%d filters %d,%d border %d", level,
             c.ref_w, c.ref_h, c.cur_w, c.cur_h, c.ssx, c.ssy, c.x, c.y, c.w, c.h, c.mvx, c.mvy, c.fx, c.fy,
             border);
    return b;
}

// Every table level, plain and vector, through the block API against the written-out process,
// with references read in place through a replicated border and through the clamped copy.
TEST_F(McBlock, PredictionMatchesTheAv1Process)
{
    // The plain table is included, so the written-out process checks the reference kernels as well
    // as the vector ones. Levels the host lacks are skipped case by case.
    const Level levels[] = {{"plain", 0},
                            {"SSSE3", LUMO_SIMD_SSSE3},
                            {"AVX2", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42 | LUMO_SIMD_AVX | LUMO_SIMD_AVX2}};
    std::mt19937 rng(base_seed() + 4);
    for (int i = 0; i < 600; i++) {
        // Every third case uses a scaled reference. Borders of 0, 80 or 160 samples are drawn
        // independently of the case.
        const Av1Case c = random_case(rng, i % 3 == 2);
        const int border = (int)(rng() % 3) * 80;
        Frame plane((c.ref_w + c.ssx) >> c.ssx, (c.ref_h + c.ssy) >> c.ssy, border, rng);
        const std::vector<int> want8 = av1_block_inter(plane, c, false);
        const std::vector<int> want16 = av1_block_inter(plane, c, true);
        lumo_mc_ref_t r = plane.ref(border);
        // The reference carries the luma size, the same ref_w and ref_h from which the written-out
        // process derives last_x and last_y.
        r.i_frame_w = c.ref_w;
        r.i_frame_h = c.ref_h;
        const lumo_mc_block_t b = {c.x,   c.y,   c.w,  c.h,  c.ssx,   c.ssy,
                                   c.mvx, c.mvy, c.fx, c.fy, c.cur_w, c.cur_h};
        for (const Level &lv : levels) {
            if ((lumo_cpu_detect() & lv.cpu) != lv.cpu)
                continue;
            lumo_mc_fns_t fns;
            lumo_mc_init(&fns, lv.cpu);
            std::vector<uint8_t> o8((size_t)c.w * c.h);
            std::vector<uint16_t> o16((size_t)c.w * c.h);
            ASSERT_EQ(lumo_mc_predict(&fns, &r, &b, o8.data(), nullptr, c.w, scratch), 0)
                << describe(c, lv.name, border);
            ASSERT_EQ(lumo_mc_predict(&fns, &r, &b, nullptr, o16.data(), c.w, scratch), 0)
                << describe(c, lv.name, border);
            // The written-out values are exact integers, so both outputs must match sample for
            // sample: clipped for bytes, biased for intermediates.
            for (int k = 0; k < c.w * c.h; k++) {
                ASSERT_EQ(o8[k], av1_clip3(0, 255, want8[k])) << describe(c, lv.name, border) << " at " << k;
                ASSERT_EQ(o16[k], want16[k] + LUMO_MC_PREP_BIAS)
                    << describe(c, lv.name, border) << " at " << k;
            }
        }
    }
}

// Intra block copy: bilinear, integer luma vectors, the clamp at the mode-info grid edge.
TEST_F(McBlock, IntraBlockCopyReadsUpToTheModeInfoEdge)
{
    std::mt19937 rng(base_seed() + 5);
    Frame f(48, 40, 0, rng); // MiCols * 4 = 48 while the frame may be narrower
    lumo_mc_ref_t r = f.ref(0);
    for (int ssx = 0; ssx < 2; ssx++) {
        // The block sits at (8, 8) luma, 16x16, moved 28 samples right and 12 up with bilinear
        // filters. It covers columns 36..51, so its right part depends on the clamp at 47. For ssx
        // 1 the position and size are halved.
        Av1Case c{48,
                  40,
                  48,
                  40,
                  ssx,
                  ssx,
                  8 >> ssx,
                  8 >> ssx,
                  16 >> ssx,
                  16 >> ssx,
                  8 * 28,
                  -8 * 12,
                  LUMO_MC_BILINEAR,
                  LUMO_MC_BILINEAR};
        // The copy keeps the 48-wide buffer and its stride; only w and h shrink to the subsampled
        // plane, so for ssx 1 reads clamp at column 23.
        Frame plane = f;
        plane.w = (48 + ssx) >> ssx;
        plane.h = (40 + ssx) >> ssx;
        r = plane.ref(0);
        // The luma size 48x40 is also the current size in the block, so there is no scaling.
        r.i_frame_w = 48;
        r.i_frame_h = 40;
        const std::vector<int> want = av1_block_inter(plane, c, false);
        const lumo_mc_block_t b = {c.x, c.y, c.w, c.h, ssx, ssx, c.mvx, c.mvy, c.fx, c.fy, 48, 40};
        std::vector<uint8_t> o((size_t)c.w * c.h);
        ASSERT_EQ(lumo_mc_predict(&t, &r, &b, o.data(), nullptr, c.w, scratch), 0);
        for (int k = 0; k < c.w * c.h; k++)
            ASSERT_EQ(o[k], av1_clip3(0, 255, want[k])) << "ss " << ssx << " at " << k;
    }
}

// The AV1 block warp process written out, for one plane block; reads clamped to the plane.
std::vector<int> av1_block_warp(Frame &ref, int ref_w, int ref_h, int ssx, int ssy, int x, int y, int w,
                                int h, const int32_t p[6], bool compound)
{
    // The written-out warp uses the same shear setup as the predictor and expects the model to be
    // accepted.
    lumo_warp_shear_t sh;
    EXPECT_EQ(lumo_warp_setup_shear(p, &sh), 1);
    const int last_x = ((ref_w + ssx) >> ssx) - 1, last_y = ((ref_h + ssy) >> ssy) - 1;
    const int round1 = compound ? 7 : 11;
    std::vector<int> pred((size_t)w * h);
    // The block is processed in 8x8 pieces. Each piece's centre (+4) is mapped to luma by << ss,
    // through the model in 1/65536 sample, and back to the plane by >> ss. This gives whole
    // samples ix4 and iy4 and 16-bit fractions sx4 and sy4.
    for (int i8 = 0; i8 <= (h - 1) >> 3; i8++)
        for (int j8 = 0; j8 <= (w - 1) >> 3; j8++) {
            const int64_t src_x = (int64_t)(x + j8 * 8 + 4) << ssx, src_y = (int64_t)(y + i8 * 8 + 4) << ssy;
            const int64_t dst_x = p[2] * src_x + p[3] * src_y + p[0];
            const int64_t dst_y = p[4] * src_x + p[5] * src_y + p[1];
            const int64_t x4 = dst_x >> ssx, y4 = dst_y >> ssy;
            const int ix4 = (int)(x4 >> 16), sx4 = (int)(x4 & 0xffff);
            const int iy4 = (int)(y4 >> 16), sy4 = (int)(y4 & 0xffff);
            int inter[15][8];
            // The horizontal pass covers 15 rows (-7..7) and 8 columns, with the fraction moving
            // by alpha per column and beta per row. ((sx + 512) >> 10) + 64 rounds the fraction to
            // 1/64 sample and shifts it to a nonnegative row of lumo_warp_filters.
            for (int i1 = -7; i1 < 8; i1++)
                for (int i2 = -4; i2 < 4; i2++) {
                    const int sx = sx4 + sh.i_alpha * i2 + sh.i_beta * i1;
                    const int offs = ((sx + 512) >> 10) + 64;
                    int s = 0;
                    for (int i3 = 0; i3 < 8; i3++)
                        s += lumo_warp_filters[offs][i3] *
                             ref.at(av1_clip3(0, last_x, ix4 + i2 - 3 + i3), av1_clip3(0, last_y, iy4 + i1));
                    inter[i1 + 7][i2 + 4] = (s + 4) >> 3;
                }
            // In the vertical pass, output row i1 combines first-pass rows i1 - 3..i1 + 4 (index
            // i1 + i3 + 4), with gamma per column and delta per row. The bounds stop at the
            // block's edge.
            for (int i1 = -4; i1 < std::min(4, h - i8 * 8 - 4); i1++)
                for (int i2 = -4; i2 < std::min(4, w - j8 * 8 - 4); i2++) {
                    const int sy = sy4 + sh.i_gamma * i2 + sh.i_delta * i1;
                    const int offs = ((sy + 512) >> 10) + 64;
                    int s = 0;
                    for (int i3 = 0; i3 < 8; i3++)
                        s += lumo_warp_filters[offs][i3] * inter[i1 + i3 + 4][i2 + 4];
                    pred[(size_t)(i8 * 8 + i1 + 4) * w + j8 * 8 + i2 + 4] =
                        (s + (1 << (round1 - 1))) >> round1;
                }
        }
    return pred;
}

TEST_F(McBlock, WarpMatchesTheAv1Process)
{
    std::mt19937 rng(base_seed() + 6);
    int tried = 0;
    // The models stay near the identity: scale within ±6000/65536, about 9%; cross terms within
    // ±4000/65536; and translation within ±2^22 / 65536 = ±64 samples.
    for (int i = 0; i < 300; i++) {
        const int ss = (int)(rng() % 2);
        const int ref_w = 24 + (int)(rng() % 150), ref_h = 24 + (int)(rng() % 100);
        const int sides[] = {8, 16, 32, 64, 128};
        const int w = sides[rng() % 5], h = sides[rng() % 5];
        int32_t p[6];
        p[2] = 65536 + (int)(rng() % 12001) - 6000;
        p[3] = (int)(rng() % 8001) - 4000;
        p[4] = (int)(rng() % 8001) - 4000;
        p[5] = 65536 + (int)(rng() % 12001) - 6000;
        p[0] = (int)(rng() % (1 << 23)) - (1 << 22);
        p[1] = (int)(rng() % (1 << 23)) - (1 << 22);
        lumo_warp_shear_t sh;
        // Models the shear setup rejects are skipped. tried counts the accepted ones, and the
        // check after the loop keeps the test from passing on too few.
        if (!lumo_warp_setup_shear(p, &sh))
            continue;
        tried++;
        const int border = (int)(rng() % 2) * 160;
        Frame plane((ref_w + ss) >> ss, (ref_h + ss) >> ss, border, rng);
        lumo_mc_ref_t r = plane.ref(border);
        r.i_frame_w = ref_w;
        r.i_frame_h = ref_h;
        // Blocks start anywhere in the plane and may run past its edge. The vector and filter
        // fields stay 0.
        const int x = (int)(rng() % plane.w), y = (int)(rng() % plane.h);
        const lumo_mc_block_t b = {x, y, w, h, ss, ss, 0, 0, 0, 0, ref_w, ref_h};
        for (int comp = 0; comp < 2; comp++) {
            const std::vector<int> want = av1_block_warp(plane, ref_w, ref_h, ss, ss, x, y, w, h, p, comp);
            std::vector<uint8_t> o8((size_t)w * h);
            std::vector<uint16_t> o16((size_t)w * h);
            // comp 0 asks for bytes and comp 1 for intermediates, with the other pointer null in
            // each case.
            ASSERT_EQ(lumo_mc_predict_warp(&r, &b, p, comp ? nullptr : o8.data(), comp ? o16.data() : nullptr,
                                           w, scratch),
                      0);
            for (int k = 0; k < w * h; k++) {
                if (comp)
                    ASSERT_EQ(o16[k], want[k] + LUMO_MC_PREP_BIAS) << "case " << i << " at " << k;
                else
                    ASSERT_EQ(o8[k], av1_clip3(0, 255, want[k])) << "case " << i << " at " << k;
            }
        }
    }
    EXPECT_GT(tried, 100);
    // A model whose shears are out of range, and block sizes the warp does not take, are refused.
    Frame f(64, 64, 0, rng);
    lumo_mc_ref_t r = f.ref(0);
    uint8_t o[64 * 64];
    // alpha near 30000 makes 4 |alpha| alone exceed 1 << 16, so the model is rejected and the
    // prediction returns -1.
    const int32_t wild[6] = {0, 0, 65536 + 30000, 20000, 0, 65536};
    const lumo_mc_block_t b = {0, 0, 16, 16, 0, 0, 0, 0, 0, 0, 64, 64};
    EXPECT_EQ(lumo_mc_predict_warp(&r, &b, wild, o, nullptr, 16, scratch), -1);
    const int32_t ident[6] = {0, 0, 65536, 0, 0, 65536};
    // The identity model is accepted, so the -1 here comes from the 4x8 size alone.
    const lumo_mc_block_t small = {0, 0, 4, 8, 0, 0, 0, 0, 0, 0, 64, 64};
    EXPECT_EQ(lumo_mc_predict_warp(&r, &small, ident, o, nullptr, 16, scratch), -1);
    // A flat reference stays flat under any valid model (the warp taps add up to 128).
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++)
            f.at(x, y) = 201;
    // Asserting a return of 0 also checks that this model passes the shear limits.
    const int32_t tilt[6] = {-300000, 123456, 65536 + 3000, -1500, 2000, 65536 - 2500};
    ASSERT_EQ(lumo_mc_predict_warp(&r, &b, tilt, o, nullptr, 16, scratch), 0);
    for (int k = 0; k < 256; k++)
        ASSERT_EQ(o[k], 201);
}

TEST(Warp, SetupShearAndDivisor)
{
    // The divisor approximation: 1/d within the table's precision, sign carried by the factor.
    for (int64_t d :
         {1ll, 2ll, 3ll, 255ll, 256ll, 257ll, 1000ll, 65536ll, 65537ll, 123456789ll, -7ll, -65536ll}) {
        int shift;
        int64_t factor;
        // factor / 2^shift must be within 1/4096 of 1/d, relative to it. This covers negative d
        // and values above 2^26.
        lumo_warp_resolve_divisor(d, &shift, &factor);
        const double approx = (double)factor / std::ldexp(1.0, shift), exact = 1.0 / (double)d;
        EXPECT_NEAR(approx / exact, 1.0, 1.0 / 4096) << d;
    }
    // For the second case alpha is p2 - 65536 = 100, which rounds to 128, while beta 31 rounds to
    // 0. In the fourth case 4 * 8192 + 7 * 4736 = 65920 reaches the limit, while 4672 gives 65472
    // and passes. The shears are checked even for rejected models.
    struct Case {
        int32_t p[6];
        int valid, alpha, beta, gamma, delta;
    } cases[] = {
        {{0, 0, 65536, 0, 0, 65536}, 1, 0, 0, 0, 0},
        // Shears are rounded to multiples of 64.
        {{0, 0, 65536 + 100, 31, -33, 65536}, 1, 128, 0, -64, 0},
        // 4 |alpha| + 7 |beta| reaches 1 << 16.
        {{0, 0, 65536 + 16384, 0, 0, 65536}, 0, 16384, 0, 0, 0},
        {{0, 0, 65536 + 8192, 4736, 0, 65536}, 0, 8192, 4736, 0, 0},
        {{0, 0, 65536 + 8192, 4672, 0, 65536}, 1, 8192, 4672, 0, 0},
        // 4 |gamma| + 4 |delta| reaches 1 << 16 (gamma = p4 / p2 here, delta from p5).
        {{0, 0, 65536, 0, 8192, 65536 + 8192}, 0, 0, 0, 8192, 8192},
        {{0, 0, 65536, 0, 8192, 65536 + 8128}, 1, 0, 0, 8192, 8128},
    };
    for (const Case &c : cases) {
        lumo_warp_shear_t s;
        EXPECT_EQ(lumo_warp_setup_shear(c.p, &s), c.valid) << c.p[2] << " " << c.p[3];
        EXPECT_EQ(s.i_alpha, c.alpha);
        EXPECT_EQ(s.i_beta, c.beta);
        EXPECT_EQ(s.i_gamma, c.gamma);
        EXPECT_EQ(s.i_delta, c.delta);
    }
}

// Neighbours that moved by one affine model give that model back (to the divisor's precision),
// and a single sample cannot fix one.
TEST(Warp, EstimationRecoversTheNeighboursModel)
{
    // cy and cx are the centre of the 16x16 block at mode-info row 8, column 12, in 1/8 sample,
    // with 4 samples per mode-info unit. pos gives eight neighbour offsets around it in samples.
    struct Model {
        double a, b, c, d; // dst = M * src around the block centre, plus the block's vector
    } models[] = {{1, 0, 0, 1}, {1.03, 0.01, -0.02, 0.98}, {0.97, -0.015, 0.01, 1.02}};
    const int mi_row = 8, mi_col = 12, bsize = LUMO_BLOCK_16X16, mv_row = -21, mv_col = 37;
    const double cy = (mi_row * 4 + 8 - 1) * 8.0, cx = (mi_col * 4 + 8 - 1) * 8.0;
    const int pos[8][2] = {{-16, -16}, {-16, 8},  {-16, 40}, {8, -16},
                           {40, -16},  {-16, 24}, {24, -16}, {-16, -4}};
    for (const Model &m : models) {
        int cand[8][4];
        // Each candidate holds a source position (y, x) and where it lands: the centre, plus the
        // block's vector, plus the model applied to the offset, rounded to 1/8 sample.
        for (int i = 0; i < 8; i++) {
            const double sy = cy + pos[i][0] * 8.0, sx = cx + pos[i][1] * 8.0;
            const double ry = sy - cy, rx = sx - cx;
            cand[i][0] = (int)sy;
            cand[i][1] = (int)sx;
            cand[i][2] = (int)std::lround(cy + mv_row + m.c * rx + m.d * ry);
            cand[i][3] = (int)std::lround(cx + mv_col + m.a * rx + m.b * ry);
        }
        int32_t p[6];
        ASSERT_EQ(lumo_warp_estimate(cand, 8, mi_row, mi_col, bsize, mv_row, mv_col, p), 1);
        // A tolerance of 200/65536 is about 0.3% of unity.
        EXPECT_NEAR(p[2], m.a * 65536, 200);
        EXPECT_NEAR(p[3], m.b * 65536, 200);
        EXPECT_NEAR(p[4], m.c * 65536, 200);
        EXPECT_NEAR(p[5], m.d * 65536, 200);
        // The block centre moves by the block's own vector.
        const double mx = (mi_col * 4 + 8 - 1), my = (mi_row * 4 + 8 - 1);
        EXPECT_NEAR((p[2] * mx + p[3] * my + p[0]) / 65536.0 - mx, mv_col / 8.0, 0.01);
        EXPECT_NEAR((p[4] * mx + p[5] * my + p[1]) / 65536.0 - my, mv_row / 8.0, 0.01);
    }
    // Samples that disagree with the block's vector by 32 samples or more are ignored: none left.
    int far[1][4] = {{0, 0, 8 * 40, 8 * 40}};
    int32_t p[6];
    EXPECT_EQ(lumo_warp_estimate(far, 1, mi_row, mi_col, bsize, 0, 0, p), 0);
}

// ---- Masks and weights ----

TEST(McMasks, DistanceWeightsFavourTheNearerReference)
{
    // In every case fwd + bck = 16, and with unequal distances the larger weight goes to the
    // nearer reference; for example, 0 and 4 give 13 and 3. Equal distances of 1 or 31 give 7 and
    // 9, and two zeros give 3 and 13.
    struct Case {
        int dist0, dist1, fwd, bck;
    } cases[] = {{1, 1, 7, 9},  {0, 4, 13, 3}, {4, 0, 3, 13}, {1, 8, 13, 3},  {8, 1, 3, 13},
                 {2, 3, 11, 5}, {3, 2, 5, 11}, {2, 5, 12, 4}, {31, 31, 7, 9}, {0, 0, 3, 13}};
    for (const Case &c : cases) {
        int fwd = 0, bck = 0;
        lumo_dist_weights(c.dist0, c.dist1, &fwd, &bck);
        EXPECT_EQ(fwd, c.fwd) << c.dist0 << "," << c.dist1;
        EXPECT_EQ(bck, c.bck) << c.dist0 << "," << c.dist1;
    }
}

// Sizes with wedges have 2 x 16 masks whose signs complement each other; the sign-0 mask
// weighs its top row and left column at least half (the codebook's sign convention).
TEST(McMasks, WedgeMasksPairUpAndFollowTheSignConvention)
{
    // A size has wedges when both sides are within 8..32 and neither side exceeds four times the
    // other. That gives 9 sizes: 8x8, 8x16, 16x8, 16x16, 16x32, 32x16, 32x32, 8x32 and 32x8.
    int sizes_with_wedges = 0;
    for (int bs = 0; bs < LUMO_BLOCK_SIZES; bs++) {
        const int w = lumo_block_w(bs), h = lumo_block_h(bs);
        const bool has = w >= 8 && h >= 8 && w <= 32 && h <= 32 && w <= 4 * h && h <= 4 * w;
        EXPECT_EQ(lumo_wedge_bits(bs), has ? 4 : 0) << lumo_block_names[bs];
        if (!has) {
            EXPECT_EQ(lumo_wedge_mask(bs, 0, 0), nullptr);
            continue;
        }
        sizes_with_wedges++;
        for (int idx = 0; idx < LUMO_WEDGE_TYPES; idx++) {
            const uint8_t *m0 = lumo_wedge_mask(bs, 0, idx), *m1 = lumo_wedge_mask(bs, 1, idx);
            ASSERT_NE(m0, nullptr);
            ASSERT_NE(m1, nullptr);
            // edge sums the top row and left column with the corner counted once, w + h - 1
            // samples, and their rounded mean must be at least 32. lo and hi show that the mask
            // crosses the midpoint.
            int edge = 0, lo = 64, hi = 0;
            for (int i = 0; i < w * h; i++) {
                ASSERT_EQ(m0[i] + m1[i], 64) << lumo_block_names[bs] << " wedge " << idx;
                lo = std::min(lo, (int)m0[i]);
                hi = std::max(hi, (int)m0[i]);
            }
            for (int j = 0; j < w; j++)
                edge += m0[j];
            for (int i = 1; i < h; i++)
                edge += m0[i * w];
            EXPECT_GE((edge + (w + h - 1) / 2) / (w + h - 1), 32) << lumo_block_names[bs] << " wedge " << idx;
            EXPECT_LT(lo, 32) << "a wedge splits the block";
            EXPECT_GT(hi, 32);
        }
    }
    EXPECT_EQ(sizes_with_wedges, 9);
    // Sign 2, index 16 and a negative block size are out of range and give null.
    EXPECT_EQ(lumo_wedge_mask(LUMO_BLOCK_16X16, 2, 0), nullptr);
    EXPECT_EQ(lumo_wedge_mask(LUMO_BLOCK_16X16, 0, 16), nullptr);
    EXPECT_EQ(lumo_wedge_mask(-1, 0, 0), nullptr);
    // Square blocks' index 6 is the vertical edge a quarter from the left: every row is the
    // vertical master profile from column 28 (32 - 16 * 2 / 8), in one of the two signs.
    const uint8_t *v0 = lumo_wedge_mask(LUMO_BLOCK_16X16, 0, 6),
                  *v1 = lumo_wedge_mask(LUMO_BLOCK_16X16, 1, 6);
    // Whichever sign rises from left to right is the one compared with the master profile.
    const uint8_t *rising = v0[15] > v0[0] ? v0 : v1;
    for (int i = 0; i < 16; i++)
        for (int j = 0; j < 16; j++)
            ASSERT_EQ(rising[i * 16 + j], lumo_wedge_master_vertical[28 + j]) << i << "," << j;
}

TEST(McMasks, SmoothInterIntraWeightsFadeFromTheEdge)
{
    uint8_t m[32 * 16];
    // The DC mode gives the flat weight 32 everywhere.
    lumo_ii_mask(m, 32, LUMO_II_DC_PRED, 32, 16);
    for (uint8_t v : m)
        ASSERT_EQ(v, 32);
    // Vertical: one weight per row, from the top edge, scaled so a 32-sample side walks every
    // fourth entry of the 128-entry profile.
    lumo_ii_mask(m, 32, LUMO_II_V_PRED, 32, 16);
    for (int i = 0; i < 16; i++)
        for (int j = 0; j < 32; j++)
            ASSERT_EQ(m[i * 32 + j], lumo_ii_weights_1d[i * 4]);
    // The top row's weight is 60.
    EXPECT_EQ(m[0], 60);
    lumo_ii_mask(m, 32, LUMO_II_H_PRED, 32, 16);
    // Along the first row the horizontal weights never rise from left to right.
    for (int j = 1; j < 32; j++)
        ASSERT_LE(m[j], m[j - 1]);
    lumo_ii_mask(m, 32, LUMO_II_SMOOTH_PRED, 32, 16);
    // The points (row 5, column 9) and (row 9, column 5) both take entry 5 * 4, 5 being the
    // smaller of row and column in each.
    EXPECT_EQ(m[5 * 32 + 9], lumo_ii_weights_1d[5 * 4]);
    EXPECT_EQ(m[9 * 32 + 5], lumo_ii_weights_1d[5 * 4]);
}

} // namespace
