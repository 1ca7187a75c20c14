// Distortion and statistics kernels: results against independent references and worked
// values at every level, and the vector-versus-plain checker of the family.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "api/param.h"
#include "checkasm.h"
#include "common/cpu.h"
#include "dsp/dist.h"

namespace {

using checkasm::Rng;

constexpr ptrdiff_t kStride = 160; // room for 64-wide blocks at odd offsets

// Two sample planes with rows of kStride bytes, plus an overhang for the wide loads.
struct Planes {
    std::vector<uint8_t> a, b;
    // Each plane holds rows * kStride bytes plus 64 more, so wide loads at the end of the last row
    // stay inside the vector.
    explicit Planes(int rows = 80) : a(kStride * rows + 64), b(kStride * rows + 64) {}
};

// Every level the host has, plain first; kernels are tested through the table so the wiring is too.
std::vector<uint32_t> host_levels()
{
    // Level 0, the plain kernels, comes first, followed by each cumulative level the host reports.
    std::vector<uint32_t> out = {0};
    const uint32_t host = lumo_cpu_detect();
    for (uint32_t cpu : {LUMO_SIMD_SSSE3, LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42,
                         LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42 | LUMO_SIMD_AVX | LUMO_SIMD_AVX2})
        if ((host & cpu) == cpu)
            out.push_back(cpu);
    return out;
}

// Sylvester Hadamard entry: (-1)^popcount(i & j); independent of the butterfly order.
int had(int i, int j)
{
    // For example, had(3, 5): 3 & 5 = 1 has one set bit, giving -1.
    return __builtin_popcount(i & j) & 1 ? -1 : 1;
}

// Splits the block into 4x4 tiles when either side is below 8 and into 8x8 tiles otherwise. It
// takes each tile's full unnormalised 2-D Hadamard transform by direct sums and adds the absolute
// values of all coefficients. A constant difference d over 8x8 leaves only the u = v = 0
// coefficient, 64 * d, so the result is 64 * |d|.
uint32_t satd_reference(const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int w, int h)
{
    const int n = w < 8 || h < 8 ? 4 : 8;
    uint32_t total = 0;
    for (int by = 0; by < h; by += n)
        for (int bx = 0; bx < w; bx += n)
            for (int u = 0; u < n; u++)
                for (int v = 0; v < n; v++) {
                    int64_t c = 0;
                    for (int y = 0; y < n; y++)
                        for (int x = 0; x < n; x++)
                            c += (int64_t)had(u, y) * had(v, x) *
                                 (a[(by + y) * stride + bx + x] - b[(by + y) * stride + bx + x]);
                    total += (uint32_t)std::llabs(c);
                }
    return total;
}

// Compares every transform size, fill and host level with sums worked out here sample by sample.
TEST(Dist, BlockMeasuresAgainstReferencesAtEveryLevel)
{
    Planes p;
    for (uint32_t cpu : host_levels()) {
        lumo_dist_fns_t t;
        lumo_dist_init(&t, cpu);
        for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
            const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
            for (int fill = 0; fill < checkasm::kFills; fill++) {
                SCOPED_TRACE(
                    checkasm::where(std::to_string(cpu), lumo_tx_names[tx], checkasm::fill_name(fill)));
                Rng rng(checkasm::slot_seed(lumo_tx_names[tx]) + fill);
                checkasm::fill_pair(p.a.data(), p.b.data(), p.a.size(), kStride, fill, rng);
                // Different offsets make a and b differ, except for the identical fill, where both
                // use offset 3 so the two blocks hold the same bytes.
                const uint8_t *a = p.a.data() + 3, *b = p.b.data() + (fill == checkasm::kIdentical ? 3 : 5);
                uint64_t sad = 0, half = 0, sq = 0;
                int64_t sum = 0;
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++) {
                        const int d = a[y * kStride + x] - b[y * kStride + x];
                        sad += (uint64_t)abs(d);
                        // The half SAD counts even rows only: rows 0, 2, 4 and so on.
                        half += y % 2 ? 0 : (uint64_t)abs(d);
                        sum += d;
                        sq += (uint64_t)(d * d);
                    }
                EXPECT_EQ(sad, t.sad[tx](a, kStride, b, kStride));
                EXPECT_EQ(half, t.sad_half[tx](a, kStride, b, kStride));
                uint32_t sse = 0;
                // The integer division truncates. A 4x4 block with d = 1 everywhere gives sq = 16
                // and sum = 16, so 16 - 256/16 = 0.
                const uint64_t var = sq - (uint64_t)(sum * sum / (w * h));
                EXPECT_EQ(var, t.var[tx](a, kStride, b, kStride, &sse));
                EXPECT_EQ(sq, sse);
                EXPECT_EQ(sq, t.sse(a, kStride, b, kStride, w, h));
                EXPECT_EQ(satd_reference(a, b, kStride, w, h), t.satd[tx](a, kStride, b, kStride));
                if (fill == checkasm::kIdentical) {
                    EXPECT_EQ(0u, sad);
                    EXPECT_EQ(0u, t.satd[tx](a, kStride, b, kStride));
                }
            }
        }
    }
}

// A constant difference d has SATD w * h * |d| (all energy in the DC coefficients) and no variance.
TEST(Dist, ConstantDifferenceWorkedValues)
{
    Planes p;
    for (uint32_t cpu : host_levels()) {
        lumo_dist_fns_t t;
        lumo_dist_init(&t, cpu);
        for (int d : {-255, -7, 1, 200}) {
            // A negative d puts it in b: d = -255 gives a = 0 and b = 255, so |d| is 255 either
            // way.
            std::fill(p.a.begin(), p.a.end(), (uint8_t)(d < 0 ? 0 : d));
            std::fill(p.b.begin(), p.b.end(), (uint8_t)(d < 0 ? -d : 0));
            for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
                SCOPED_TRACE(std::string(lumo_tx_names[tx]) + " cpu " + std::to_string(cpu) + " d " +
                             std::to_string(d));
                const uint32_t n = (uint32_t)(lumo_tx_w(tx) * lumo_tx_h(tx)), ad = (uint32_t)abs(d);
                uint32_t sse = 0;
                EXPECT_EQ(n * ad, t.sad[tx](p.a.data(), kStride, p.b.data(), kStride));
                // Half of the rows are counted, so the half SAD is n / 2 * |d|.
                EXPECT_EQ(n / 2 * ad, t.sad_half[tx](p.a.data(), kStride, p.b.data(), kStride));
                EXPECT_EQ(0u, t.var[tx](p.a.data(), kStride, p.b.data(), kStride, &sse));
                EXPECT_EQ(n * ad * ad, sse);
                EXPECT_EQ(n * ad, t.satd[tx](p.a.data(), kStride, p.b.data(), kStride));
            }
        }
    }
}

// The half-row kernels never look at odd rows.
TEST(Dist, HalfRowKernelsIgnoreOddRows)
{
    Planes p;
    Rng rng(7);
    checkasm::fill_pair(p.a.data(), p.b.data(), p.a.size(), kStride, checkasm::kRandom, rng);
    // q differs from p only in odd rows 1..63 of a's first 64 columns. XOR with a nonzero byte
    // changes every one of those bytes.
    Planes q = p;
    for (int y = 1; y < 64; y += 2)
        for (int x = 0; x < 64; x++)
            q.a[y * kStride + x] = (uint8_t)(q.a[y * kStride + x] ^ 0x5A);
    for (uint32_t cpu : host_levels()) {
        lumo_dist_fns_t t;
        lumo_dist_init(&t, cpu);
        for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
            SCOPED_TRACE(lumo_tx_names[tx]);
            EXPECT_EQ(t.sad_half[tx](p.a.data(), kStride, p.b.data(), kStride),
                      t.sad_half[tx](q.a.data(), kStride, q.b.data(), kStride));
            // Every candidate points at q.b, so every multi-candidate output should equal the
            // single half SAD of q.
            const uint8_t *c[8] = {};
            for (auto &x : c)
                x = q.b.data();
            uint32_t s4[4], s8[8];
            t.sad_half_x4[tx](p.a.data(), kStride, c, kStride, s4);
            t.sad_half_x8[tx](p.a.data(), kStride, c, kStride, s8);
            const uint32_t want = t.sad_half[tx](q.a.data(), kStride, q.b.data(), kStride);
            EXPECT_EQ(want, s4[0]);
            EXPECT_EQ(want, s8[7]);
        }
    }
}

// Every candidate of a multi-candidate call gets the SAD the single half-row kernel gives it.
TEST(Dist, MultiCandidateSadEqualsSingleSad)
{
    // 200 rows leave room for candidate 7, which starts at row 92 and column 50, plus a 64x64
    // block: it ends at row 156 and column 114.
    Planes p(200);
    Rng rng(11);
    checkasm::fill_pair(p.a.data(), p.b.data(), p.a.size(), kStride, checkasm::kRandom, rng);
    for (uint32_t cpu : host_levels()) {
        lumo_dist_fns_t t;
        lumo_dist_init(&t, cpu);
        for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
            SCOPED_TRACE(std::string(lumo_tx_names[tx]) + " cpu " + std::to_string(cpu));
            const uint8_t *c[8];
            for (int k = 0; k < 8; k++)
                c[k] = p.b.data() + (k * 13 + 1) * kStride + k * 7 + 1;
            uint32_t h4[4], h8[8];
            t.sad_half_x4[tx](p.a.data() + 2, kStride, c, kStride, h4);
            t.sad_half_x8[tx](p.a.data() + 2, kStride, c, kStride, h8);
            for (int k = 0; k < 8; k++) {
                EXPECT_EQ(t.sad_half[tx](p.a.data() + 2, kStride, c[k], kStride), h8[k]) << k;
                if (k < 4)
                    EXPECT_EQ(h8[k], h4[k]);
            }
        }
    }
}

// Sums past 32 bits: a whole 1000x300 plane of 255 against 0.
TEST(Dist, SumsKeepSixtyFourBits)
{
    const int w = 1000, h = 300;
    std::vector<uint8_t> a((size_t)w * h, 255), b((size_t)w * h, 0);
    for (uint32_t cpu : host_levels()) {
        lumo_dist_fns_t t;
        lumo_dist_init(&t, cpu);
        // 65025 * 300000 = 19,507,500,000, which is beyond 2^32 = 4,294,967,296, so a 32-bit sum
        // would wrap.
        EXPECT_EQ(65025ull * w * h, t.sse(a.data(), w, b.data(), w, w, h));
        EXPECT_EQ(0u, t.sse(a.data(), w, a.data(), w, w, h));
        // A width of 0 reads nothing and must give 0.
        EXPECT_EQ(0u, t.sse(a.data(), w, b.data(), w, 0, h));
    }
}

TEST(Dist, SsimStatisticsAndWindows)
{
    uint8_t a[4 * 8], b[4 * 8];
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 8; x++) {
            // The left 4x4 block is a ramp 0..15 against a constant 2, and the right block is 255
            // against 0.
            a[y * 8 + x] = (uint8_t)(x < 4 ? y * 4 + x : 255);
            b[y * 8 + x] = (uint8_t)(x < 4 ? 2 : 0);
        }
    // Windows of all-0 against all-255 blocks, then identical blocks.
    std::vector<int32_t> dark(4 * 5), lit(4 * 5), same(4 * 5);
    for (int i = 0; i < 5; i++) {
        const int32_t d[4] = {0, 16 * 255, 16 * 65025, 0},
                      s[4] = {16 * 90, 16 * 90, 2 * 16 * 8100, 16 * 8100};
        for (int k = 0; k < 4; k++) {
            dark[i * 4 + k] = d[k];
            same[i * 4 + k] = s[k];
        }
    }
    // worst is the expected score of one dark window, computed in double from the same constants.
    // Here s2 = 64 * 255 is the sum of 255 over 64 samples.
    const double c1 = 416, c2 = 235963, s2 = 64 * 255;
    const double worst = c1 * c2 / ((s2 * s2 + c1) * (64 * 64 * 65025 - s2 * s2 + c2));
    for (uint32_t cpu : host_levels()) {
        lumo_dist_fns_t t;
        lumo_dist_init(&t, cpu);
        int32_t sums[2][4];
        t.ssim_stats(a, 8, b, 8, sums);
        // The left block gives sum a = 120 (0..15), sum b = 32, sum a² + b² = 1240 + 16 * 4, and
        // sum ab = 2 * 120 = 240. The right block gives 16 * 255, 0, 16 * 65025 and 0.
        const int32_t want0[4] = {120, 32, 1240 + 64, 240}, want1[4] = {16 * 255, 0, 16 * 65025, 0};
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(want0[k], sums[0][k]) << k;
            EXPECT_EQ(want1[k], sums[1][k]) << k;
        }
        // Rows of exactly n + 1 entries: a kernel reading further trips the address sanitizer.
        for (int n = 1; n <= 4; n++) {
            std::vector<int32_t> r0(same.begin(), same.begin() + 4 * (n + 1)), r1 = r0;
            // Identical windows score exactly 1 each, so n windows sum to n.
            EXPECT_EQ((float)n,
                      t.ssim_end((const int32_t(*)[4])r0.data(), (const int32_t(*)[4])r1.data(), n));
            std::vector<int32_t> d0(dark.begin(), dark.begin() + 4 * (n + 1)), d1 = d0;
            EXPECT_NEAR(n * worst,
                        t.ssim_end((const int32_t(*)[4])d0.data(), (const int32_t(*)[4])d1.data(), n), 1e-9);
        }
    }
}

TEST(Dist, CombWorkedValues)
{
    // 8x8 ramp x + 8y (0..63) inside a wider plane of 200s.
    std::vector<uint8_t> pl(32 * 32, 200);
    // The ramp sits at row 13, column 4, inside 200s, so a kernel reading past the 8x8 block
    // changes the result.
    uint8_t *blk = pl.data() + 13 * 32 + 4;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            blk[y * 32 + x] = (uint8_t)(x + 8 * y);
    for (uint32_t cpu : host_levels()) {
        lumo_dist_fns_t t;
        lumo_dist_init(&t, cpu);
        // rows 0..5 against the next row (8 apart) and the one after (16 apart), 8 columns each
        uint32_t comb[2];
        t.comb(blk, 32, 8, 8, comb);
        // Each row differs from the next by 8 and from the one after by 16 in every column: 6 * 8
        // * 8 = 384 and 6 * 8 * 16 = 768.
        EXPECT_EQ(6u * 8 * 8, comb[0]);
        EXPECT_EQ(6u * 8 * 16, comb[1]);
    }
}

// ---- vector-versus-plain checker of the family ----

using checkasm::differs;

// Compares each size slot at strides 160, 67 and 131, covering unaligned rows.
void check_sizes(const lumo_dist_fns_t &r, const lumo_dist_fns_t &o)
{
    Planes p(200);
    const ptrdiff_t strides[] = {kStride, 67, 131};
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
        const int w = lumo_tx_w(tx);
        for (int fill = 0; fill < checkasm::kFills; fill++)
            for (ptrdiff_t st : strides) {
                // A stride is skipped when it is narrower than w + 3, so a 64-wide block still
                // runs at stride 67.
                if (st < w + 3)
                    continue;
                const std::string slot = std::string("dist/") + lumo_tx_names[tx];
                // The seed depends on slot, fill and stride, so each combination sees its own
                // data.
                Rng rng(checkasm::slot_seed(slot) + (uint64_t)fill * 131 + (uint64_t)st);
                SCOPED_TRACE(checkasm::where(slot, lumo_tx_names[tx], checkasm::fill_name(fill)) +
                             " stride " + std::to_string(st));
                checkasm::fill_pair(p.a.data(), p.b.data(), p.a.size(), st, fill, rng);
                const uint8_t *a = p.a.data() + rng.range(0, 3), *b = p.b.data() + rng.range(0, 3);
                if (differs(r.sad[tx], o.sad[tx])) {
                    EXPECT_EQ(r.sad[tx](a, st, b, st), o.sad[tx](a, st, b, st)) << "sad";
                }
                if (differs(r.sad_half[tx], o.sad_half[tx])) {
                    EXPECT_EQ(r.sad_half[tx](a, st, b, st), o.sad_half[tx](a, st, b, st)) << "sad_half";
                }
                if (differs(r.satd[tx], o.satd[tx])) {
                    EXPECT_EQ(r.satd[tx](a, st, b, st), o.satd[tx](a, st, b, st)) << "satd";
                }
                if (differs(r.var[tx], o.var[tx])) {
                    // The out-parameters start at different values, so a kernel that fails to
                    // write the SSE makes them differ.
                    uint32_t se = 1, so = 2;
                    EXPECT_EQ(r.var[tx](a, st, b, st, &se), o.var[tx](a, st, b, st, &so)) << "var";
                    EXPECT_EQ(se, so) << "var sse";
                }
                const uint8_t *c[8];
                for (int k = 0; k < 8; k++)
                    c[k] = p.b.data() + rng.range(0, 40) * st + rng.range(0, 20);
                lumo_sad_multi_fn_t const *rm[2] = {r.sad_half_x4, r.sad_half_x8};
                lumo_sad_multi_fn_t const *om[2] = {o.sad_half_x4, o.sad_half_x8};
                for (int k = 0; k < 2; k++)
                    if (differs(rm[k][tx], om[k][tx])) {
                        // Both output arrays start at zero, so entries 4..7, which the
                        // four-candidate slot leaves unwritten, compare equal.
                        uint32_t se[8] = {}, so[8] = {};
                        rm[k][tx](a, st, c, st, se);
                        om[k][tx](a, st, c, st, so);
                        for (int i = 0; i < 8; i++)
                            EXPECT_EQ(se[i], so[i]) << "multi-candidate slot " << k << " candidate " << i;
                    }
            }
    }
}

void check_areas(const lumo_dist_fns_t &r, const lumo_dist_fns_t &o)
{
    Rng rng(checkasm::slot_seed("dist/areas"));
    Planes p(140);
    for (int iter = 0; iter < 300; iter++) {
        const int fill = iter % checkasm::kFills;
        checkasm::fill_pair(p.a.data(), p.b.data(), p.a.size(), kStride, fill, rng);
        // The first 130 iterations take widths 0..129 in order, zero included; heights are drawn
        // from 0..130.
        const int w = iter < 130 ? iter : rng.range(1, 150), h = rng.range(0, 130);
        const int oa = rng.range(0, 7), ob = rng.range(0, 7);
        SCOPED_TRACE(checkasm::where("dist/sse", (std::to_string(w) + "x" + std::to_string(h)).c_str(),
                                     checkasm::fill_name(fill)));
        if (differs(r.sse, o.sse)) {
            EXPECT_EQ(r.sse(p.a.data() + oa, kStride, p.b.data() + ob, kStride, w, h),
                      o.sse(p.a.data() + oa, kStride, p.b.data() + ob, kStride, w, h));
        }
        if (differs(r.ssim_stats, o.ssim_stats)) {
            int32_t se[2][4], so[2][4];
            r.ssim_stats(p.a.data() + oa, kStride, p.b.data() + ob, kStride, se);
            o.ssim_stats(p.a.data() + oa, kStride, p.b.data() + ob, kStride, so);
            EXPECT_EQ(0, memcmp(se, so, sizeof se)) << "ssim_stats";
        }
        if (differs(r.ssim_end, o.ssim_end)) {
            // n cycles through 1..4.
            const int n = 1 + iter % 4;
            std::vector<int32_t> s0(4 * (n + 1)), s1(4 * (n + 1));
            // Block statistics of two rows of n + 1 adjacent 4x4 blocks, as a caller builds them.
            for (int i = 0; i <= n; i++) {
                int32_t b0[2][4], b1[2][4];
                r.ssim_stats(p.a.data() + 4 * i + oa, kStride, p.b.data() + 4 * i + ob, kStride, b0);
                r.ssim_stats(p.a.data() + 4 * kStride + 4 * i + oa, kStride,
                             p.b.data() + 4 * kStride + 4 * i + ob, kStride, b1);
                memcpy(&s0[4 * i], b0[0], sizeof b0[0]);
                memcpy(&s1[4 * i], b1[0], sizeof b1[0]);
            }
            const float fe = r.ssim_end((const int32_t(*)[4])s0.data(), (const int32_t(*)[4])s1.data(), n);
            const float fo = o.ssim_end((const int32_t(*)[4])s0.data(), (const int32_t(*)[4])s1.data(), n);
            // The float results are compared by bits, not within a tolerance.
            EXPECT_EQ(0, memcmp(&fe, &fo, sizeof fe)) << "ssim_end " << fe << " vs " << fo;
        }
    }
}

// The comb statistics over any width 1..128 (vector steps plus plain tails).
void check_comb(const lumo_dist_fns_t &r, const lumo_dist_fns_t &o)
{
    Rng rng(checkasm::slot_seed("dist/stats"));
    Planes p(160);
    for (int iter = 0; iter < 60; iter++) {
        const int fill = iter % checkasm::kFills;
        checkasm::fill_pair(p.a.data(), p.b.data(), p.a.size(), kStride, fill, rng);
        const int w = rng.range(1, 128), h = rng.range(3, 128);
        // The source starts six rows down, at a random column offset of 0..7.
        const uint8_t *s = p.a.data() + 6 * kStride + rng.range(0, 7);
        SCOPED_TRACE(checkasm::where("dist/comb", (std::to_string(w) + "x" + std::to_string(h)).c_str(),
                                     checkasm::fill_name(fill)));
        uint32_t ce[2], co[2];
        if (differs(r.comb, o.comb)) {
            r.comb(s, kStride, w, h, ce);
            o.comb(s, kStride, w, h, co);
            // Both entries of the result must match.
            EXPECT_TRUE(ce[0] == co[0] && ce[1] == co[1]);
        }
    }
}

void check_dist(const lumo_dsp_t *ref, const lumo_dsp_t *opt)
{
    // Every slot is filled at every level.
    const void *const *slots = (const void *const *)&opt->dist;
    for (size_t i = 0; i < sizeof opt->dist / sizeof(void *); i++)
        EXPECT_NE(nullptr, slots[i]) << "dist slot word " << i;
    // The size, area and comb checks run in this order.
    check_sizes(ref->dist, opt->dist);
    check_areas(ref->dist, opt->dist);
    check_comb(ref->dist, opt->dist);
}

// Constructed during static initialisation; it adds the "dist" family that the harness test runs
// at every level.
const checkasm::Register reg("dist", check_dist);

} // namespace
