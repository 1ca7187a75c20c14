// Residual, reconstruction and coefficient statistics: plain kernels on hand-picked values, every
// vector slot against its plain twin, and the whole per-block chain (residual, forward transform,
// quantiser, inverse transform, reconstruction) giving the same bytes with and without vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "api/param.h"
#include "common/cpu.h"
#include "dsp/fwd_txfm.h"
#include "dsp/itx.h"
#include "dsp/quant.h"
#include "dsp/residual.h"

namespace {

uint32_t base_seed()
{
    const char *s = std::getenv("LUMO_TEST_SEED");
    return s ? (uint32_t)std::strtoul(s, nullptr, 0) : 20261213u;
}

// With 66 rows of 77 bytes, a 64x64 block placed at kOrigin ends at byte 4992 of 5082. Each row
// has 12 spare columns to the right, plus spare space above and to the left, so a kernel that
// writes outside the block changes bytes that the whole-buffer comparisons check.
constexpr int kStride = 77; // odd: rows start unaligned
// 66 rows of 70 entries, with the block starting at entry 1, leave room around a 64-wide residual.
// Whole-vector comparisons then also cover the entries the kernel should leave at their fill
// value.
constexpr int kRes = 70;    // residual row stride (not the block width)
// One row down and one column in, so a write just before the block still lands inside the buffer
// and shows up in the comparison.
constexpr int kOrigin = kStride + 1;

// A cpu mask of 0 gives the plain kernels used as the reference throughout; any other mask selects
// whatever vector kernels that mask allows.
lumo_residual_fns_t table(uint32_t cpu)
{
    lumo_residual_fns_t t;
    lumo_residual_init(&t, cpu);
    return t;
}

TEST(ResidualPlain, HandPickedValues)
{
    const lumo_residual_fns_t t = table(0);
    // 4x4: residual, then reconstruction that clips at both ends.
    uint8_t src[4 * 4], pred[4 * 4], dst[4 * 4];
    for (int i = 0; i < 16; i++) {
        // Residual src - pred = 17i - (255 - 17i) = 34i - 255, which runs from -255 at i = 0 to
        // 255 at i = 15 and so covers the whole 8-bit difference range.
        src[i] = (uint8_t)(i * 17);
        pred[i] = (uint8_t)(255 - i * 17);
    }
    int16_t res[4 * 4];
    t.residual[LUMO_TX_4X4](src, 4, pred, 4, res, 4);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(res[i], i * 34 - 255);
    // Most values lie outside the pixel range, so the reconstruction must clip at both ends. For
    // example, pred[0] = 255 plus -300 gives -45, which clips to 0, and pred + 32767 clips to 255.
    const int16_t big[16] = {-300, 300, -1, 1, 0, 255, -255, 32767, -32767, 10, -10, 128, -128, 5, -5, 0};
    t.recon[LUMO_TX_4X4](pred, 4, big, 4, dst, 4);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(dst[i], std::clamp(pred[i] + big[i], 0, 255)) << i;
    // |r| > 5 counts 11 of the values above (0, 1, -1, 5, -5 do not).
    EXPECT_EQ(t.count_above[LUMO_TX_4X4](big, 4, 5), 16 - 6);
    // The comparison is strictly greater, and no entry has a magnitude above 32767, so the count
    // is 0.
    EXPECT_EQ(t.count_above[LUMO_TX_4X4](big, 4, 32767), 0);

    // iscan maps a storage index to its scan position; eob is one past the largest scan position
    // holding a nonzero coefficient.
    int16_t coef[16] = {}, iscan[16];
    std::iota(iscan, iscan + 16, 0);
    // After the reversal, storage index i (for i >= 1) has scan position 16 - i, while storage 0
    // keeps position 0.
    std::reverse(iscan + 1, iscan + 16); // storage 15 is scan position 1
    EXPECT_EQ(t.eob(coef, 16, iscan), 0);
    coef[15] = 3;
    // Storage 15 sits at scan position 1, so eob = 1 + 1 = 2.
    EXPECT_EQ(t.eob(coef, 16, iscan), 2);
    coef[1] = -1; // scan position 15
    EXPECT_EQ(t.eob(coef, 16, iscan), 16);
    coef[0] = -32768;
    // The magnitude of -32768 is counted as 32768 without wrapping, so the sum is 32768 + 3 + 1 =
    // 32772.
    EXPECT_EQ(t.coef_abs_sum(coef, 16), 32768u + 3u + 1u);
}

// cpu is the full set of flags a level needs, lower levels included, so one mask both selects the
// kernels and gates the test.
struct Level {
    const char *name;
    uint32_t cpu;
};
const Level kLevels[] = {{"SSE42", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42},
                         {"AVX2", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42 | LUMO_SIMD_AVX | LUMO_SIMD_AVX2}};

class ResidualSimd : public ::testing::TestWithParam<Level> {
  protected:
    void SetUp() override
    {
        // The test is skipped unless every bit of the mask is detected, so a level is never run on
        // a processor missing part of it.
        if ((lumo_cpu_detect() & GetParam().cpu) != GetParam().cpu)
            GTEST_SKIP() << "processor lacks " << GetParam().name;
    }
};

// Pixel fills: random, all-0 against all-255 (largest residuals), alternating extremes.
void fill_pixels(int mode, std::mt19937 &rng, std::vector<uint8_t> &a, std::vector<uint8_t> &b)
{
    std::uniform_int_distribution<int> v(0, 255), bit(0, 1);
    for (size_t i = 0; i < a.size(); i++) {
        if (mode == 0) {
            a[i] = (uint8_t)v(rng);
            b[i] = (uint8_t)v(rng);
        } else if (mode == 1) {
            a[i] = 255;
            b[i] = 0;
        } else {
            a[i] = bit(rng) ? 255 : 0;
            b[i] = (uint8_t)(255 - a[i]);
        }
    }
}

TEST_P(ResidualSimd, EverySlotEqualsPlain)
{
    const lumo_residual_fns_t ref = table(0), opt = table(GetParam().cpu);
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
        const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
        for (int mode = 0; mode < 3; mode++) {
            const uint32_t seed = base_seed() + tx * 10 + mode;
            SCOPED_TRACE(std::string(lumo_tx_names[tx]) + " fill " + std::to_string(mode) + " seed " +
                         std::to_string(seed));
            std::mt19937 rng(seed);
            std::vector<uint8_t> src(kStride * 66), pred(kStride * 66);
            fill_pixels(mode, rng, src, pred);
            // Both buffers start at 0x5A5A, so the vector kernel must match the plain one in the
            // block and also leave every other entry untouched.
            std::vector<int16_t> r0(kRes * 66, 0x5A5A), r1(kRes * 66, 0x5A5A);
            ref.residual[tx](src.data() + kOrigin, kStride, pred.data() + kOrigin, kStride, r0.data() + 1,
                             kRes);
            opt.residual[tx](src.data() + kOrigin, kStride, pred.data() + kOrigin, kStride, r1.data() + 1,
                             kRes);
            ASSERT_EQ(r0, r1) << "residual";

            // Residuals past the pixel range, as quantisation noise leaves them, for the
            // reconstruction clip and the threshold count.
            std::uniform_int_distribution<int> big(-32767, 32767), small(-300, 300);
            // r0 is reused as input for both reconstructions. Mode 2 uses the full int16 range,
            // which stresses the clip, and the other modes stay near the pixel range.
            for (auto &x : r0)
                x = (int16_t)(mode == 2 ? big(rng) : small(rng));
            // Both outputs start at 0xA5, so the comparison also catches writes outside the block.
            std::vector<uint8_t> d0(kStride * 66, 0xA5), d1(kStride * 66, 0xA5);
            ref.recon[tx](pred.data() + kOrigin, kStride, r0.data() + 1, kRes, d0.data() + kOrigin, kStride);
            opt.recon[tx](pred.data() + kOrigin, kStride, r0.data() + 1, kRes, d1.data() + kOrigin, kStride);
            ASSERT_EQ(d0, d1) << "recon";
            // Threshold 0 counts every nonzero entry and 32766 counts only values of magnitude
            // 32767. 40000 lies above every int16 magnitude, so it must give 0.
            for (int thr : {0, 5, 100, 32766, 40000})
                ASSERT_EQ(ref.count_above[tx](r0.data() + 1, kRes, thr),
                          opt.count_above[tx](r0.data() + 1, kRes, thr))
                    << "count above " << thr;

            // Each side is capped at 32, so a 64x64 transform has 1024 coefficients.
            const int n = std::min(w, 32) * std::min(h, 32);
            std::vector<int16_t> coef(n), scan(n), iscan(n);
            std::iota(scan.begin(), scan.end(), 0);
            // Shuffling the whole scan, DC included, makes eob depend on an arbitrary position
            // order rather than on storage order.
            std::shuffle(scan.begin(), scan.end(), rng);
            lumo_scan_invert(scan.data(), n, iscan.data());
            std::uniform_int_distribution<int> full(-32768, 32767), sparse(0, 40);
            // Density 0 is all zero (eob 0), density 1 makes about one entry in 41 nonzero, and
            // density 2 makes every entry random over the full range.
            for (int density : {0, 1, 2}) {
                for (auto &c : coef)
                    c = (int16_t)(density == 2 ? full(rng)
                                               : (density == 1 && sparse(rng) == 0 ? full(rng) : 0));
                ASSERT_EQ(ref.eob(coef.data(), n, iscan.data()), opt.eob(coef.data(), n, iscan.data()));
                ASSERT_EQ(ref.coef_abs_sum(coef.data(), n), opt.coef_abs_sum(coef.data(), n));
            }
            std::fill(coef.begin(), coef.end(), (int16_t)-32768); // the largest sum a caller can reach
            ASSERT_EQ(ref.coef_abs_sum(coef.data(), n), opt.coef_abs_sum(coef.data(), n));
            // With n = 1024 the sum is 33554432, which still fits in the unsigned result.
            ASSERT_EQ(ref.coef_abs_sum(coef.data(), n), 32768u * n);
        }
    }
}

// The encoder's per-block chain with plain kernels only and with every vector level the host
// has: the reconstructions, coefficients and end-of-block positions must be identical.
struct Chain {
    lumo_residual_fns_t r;
    lumo_fwd_txfm_fns_t f;
    lumo_quant_fns_t q;
    lumo_itx_fns_t i;
    // All four tables use the same mask, so a Chain is either plain throughout or uses every
    // vector kernel the mask allows.
    explicit Chain(uint32_t cpu)
    {
        lumo_residual_init(&r, cpu);
        lumo_fwd_txfm_init(&f, cpu);
        lumo_quant_init(&q, cpu);
        lumo_itx_init(&i, cpu);
    }
    // Returns eob; fills levels and the reconstruction.
    int run(int tx, int type, const lumo_quant_tables_t *qt, int qi, const uint8_t *src, const uint8_t *pred,
            int16_t *levels, uint8_t *recon) const
    {
        const int n = std::min(lumo_tx_w(tx), 32) * std::min(lumo_tx_h(tx), 32);
        // res is 64x64 with stride 64, which is enough for the largest block. iscan is the
        // identity, so eob here is one past the last nonzero storage index.
        std::vector<int16_t> res(64 * 64), coef(n), dq(n), iscan(n);
        std::iota(iscan.begin(), iscan.end(), 0);
        r.residual[tx](src, kStride, pred, kStride, res.data(), 64);
        f.fwd_txfm[type][tx](res.data(), 64, coef.data());
        const lumo_qparam_t qp = lumo_quant_param(qt, qi);
        // The quantiser slot is picked by size class, which is what lumo_tx_size_class returns for
        // tx.
        const int eob =
            q.quantize[lumo_tx_size_class(tx)](coef.data(), n, iscan.data(), &qp, levels, dq.data());
        // The inverse transform works from the dequantised values, not from the levels, and adds
        // its output to pred to write recon.
        i.inv_txfm_add[type][tx](dq.data(), eob, pred, kStride, recon, kStride);
        return eob;
    }
};

TEST(DspChain, PlainAndAllVectorLevelsGiveIdenticalBlocks)
{
    const uint32_t all = lumo_cpu_detect();
    if (!(all & LUMO_SIMD_SSE42))
        GTEST_SKIP() << "no vector level on this processor";
    // vec uses every flag the processor reports, so the comparison covers the highest level
    // available on this host.
    const Chain plain(0), vec(all);
    lumo_quant_tables_t qt;
    lumo_quant_tables_init(&qt, 0, 0);
    int coded = 0;
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++)
        for (int type = 0; type < LUMO_TX_TYPES; type++) {
            // Type and size pairs with no inverse kernel in the plain table are skipped.
            if (!plain.i.inv_txfm_add[type][tx])
                continue;
            for (int qi : {0, 40, 120, 255}) {
                const uint32_t seed = base_seed() + tx * 1000 + type * 10 + qi;
                std::mt19937 rng(seed);
                std::vector<uint8_t> src(kStride * 66), pred(kStride * 66);
                fill_pixels(0, rng, src, pred);
                std::vector<int16_t> l0(1024), l1(1024);
                // Both outputs start at zero and are compared whole, so writes outside the block
                // are caught too.
                std::vector<uint8_t> o0(kStride * 66, 0), o1(kStride * 66, 0);
                const int e0 = plain.run(tx, type, &qt, qi, src.data() + kOrigin, pred.data() + kOrigin,
                                         l0.data(), o0.data() + kOrigin);
                const int e1 = vec.run(tx, type, &qt, qi, src.data() + kOrigin, pred.data() + kOrigin,
                                       l1.data(), o1.data() + kOrigin);
                SCOPED_TRACE(std::string(lumo_tx_names[tx]) + " type " + std::to_string(type) + " qindex " +
                             std::to_string(qi) + " seed " + std::to_string(seed));
                ASSERT_EQ(e0, e1);
                ASSERT_EQ(l0, l1);
                ASSERT_EQ(o0, o1);
                // Only blocks with eob above 1 count; these have a nonzero level past storage
                // index 0.
                coded += e0 > 1;
            }
        }
    EXPECT_GT(coded, 100) << "the chain must actually code coefficients for the comparison to mean anything";
}

// Each instance is named after its Level, so a failure or skip names the vector level involved.
INSTANTIATE_TEST_SUITE_P(Levels, ResidualSimd, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<Level> &i) { return std::string(i.param.name); });

} // namespace
