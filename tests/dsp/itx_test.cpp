// Inverse transforms: the plain kernels against a direct transcription of the AV1 processes
// (itx_ref.h) for every size and type, the per-block reconstruction with the decoder's
// dequantisation, and every vector slot against its plain twin.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/param.h"
#include "common/cpu.h"
#include "dsp/itx.h"
#include "itx_ref.h"

namespace {

// Every destination byte starts as this value. The reference writes only inside the block, so any
// byte a kernel writes outside the block differs from the expected copy.
constexpr int kGuard = 0xA5;

// The seed is read from LUMO_TEST_SEED, parsed with base 0 so decimal, 0x-hex and octal all work;
// otherwise a fixed default is used. Each test adds fixed offsets to it and prints the result, so
// a failing case can be rerun.
uint32_t base_seed()
{
    const char *s = std::getenv("LUMO_TEST_SEED");
    return s ? (uint32_t)std::strtoul(s, nullptr, 0) : 20261213u;
}

// The coefficient array is at most 32 wide, because AV1 codes only the top-left 32 coefficients
// along a 64-point side. For example, 64x16 gives a 32x16 array.
int tw_of(int tx)
{
    return lumo_tx_w(tx) < 32 ? lumo_tx_w(tx) : 32;
}
int th_of(int tx)
{
    return lumo_tx_h(tx) < 32 ? lumo_tx_h(tx) : 32;
}

// Coefficient fills: what a quantiser produces, and the extremes the decoder may be handed.
enum Fill { kSparse, kDense, kSaturated, kDcOnly, kEdgeRows, kFillCount };
const char *const kFillNames[kFillCount] = {"sparse", "dense", "saturated", "dc-only", "edge-rows"};

// Fills coef (tw x th) and returns the eob to pass.
int make_coefs(int tx, Fill f, std::mt19937 &rng, int16_t *coef)
{
    // The coefficient layout is tw x th with rows of tw. coef must hold n entries, which is at
    // most 32*32.
    const int tw = tw_of(tx), th = th_of(tx), n = tw * th;
    // Zeroing first lets the partial fills below leave every unset position at zero.
    std::memset(coef, 0, n * sizeof(int16_t));
    switch (f) {
    case kSparse: { // a few values, mostly at low frequencies, magnitudes a quantiser gives
        std::uniform_int_distribution<int> cnt(1, 12), mag(-3000, 3000);
        const int k = cnt(rng);
        for (int i = 0; i < k; i++) {
            // The divisor i % 3 + 1 narrows the range for two values in three. With th = 16 and i
            // = 2, y is drawn from 0..5 instead of 0..15, which biases towards low frequencies.
            // Repeated positions overwrite each other, so k only bounds the nonzero count.
            const int y = std::uniform_int_distribution<int>(0, (th - 1) / (i % 3 + 1))(rng);
            const int x = std::uniform_int_distribution<int>(0, (tw - 1) / (i % 3 + 1))(rng);
            coef[y * tw + x] = (int16_t)mag(rng);
        }
        // Returning n, the largest eob, means the eob excludes no position.
        return n;
    }
    case kDense: { // the full 16-bit range everywhere: every clamp and rounding is reached
        std::uniform_int_distribution<int> v(-32768, 32767);
        for (int i = 0; i < n; i++)
            coef[i] = (int16_t)v(rng);
        return n;
    }
    case kSaturated: { // only the two extremes, in random sign patterns
        std::bernoulli_distribution b(0.5);
        for (int i = 0; i < n; i++)
            coef[i] = b(rng) ? 32767 : -32768;
        return n;
    }
    case kDcOnly:
        coef[0] = (int16_t)std::uniform_int_distribution<int>(-32768, 32767)(rng);
        // eob 1 marks only the first position as coded, which is the case a kernel can shortcut.
        return 1;
    case kEdgeRows: { // the last row and column only: the row-skipping paths must not drop them
        std::uniform_int_distribution<int> v(-20000, 20000);
        for (int j = 0; j < tw; j++)
            coef[(th - 1) * tw + j] = (int16_t)v(rng);
        for (int i = 0; i < th; i++)
            coef[i * tw + tw - 1] = (int16_t)v(rng);
        return n;
    }
    default:
        // This is reached only for a value outside the fill list.
        return 0;
    }
}

// A prediction and a destination with a guard border; stride 80 + odd offset for sizes up to
// 64, so the kernels see unaligned rows.
struct Canvas {
    // The block origin is row 2, col 3. A 64-wide block ends at col 66, leaving guard columns
    // 67..82, and 64 rows leave two guard rows below. The odd stride 83 shifts each row's
    // alignment.
    static constexpr int kStride = 83, kRows = 64 + 4;
    // The prediction and destination are separate, so a kernel reading pred and writing dst cannot
    // pass by reading its own output.
    std::vector<uint8_t> pred = std::vector<uint8_t>(kStride * kRows),
                         dst = std::vector<uint8_t>(kStride * kRows);
    static constexpr int kOrigin = 2 * kStride + 3;
    // With extremes set, every prediction sample is 0 or 255, so adding almost any residual
    // reaches one end of the pixel clamp. dst is reset to the guard value on every call.
    void randomise(std::mt19937 &rng, bool extremes)
    {
        std::uniform_int_distribution<int> v(0, 255), e(0, 1);
        for (auto &p : pred)
            p = (uint8_t)(extremes ? 255 * e(rng) : v(rng));
        std::fill(dst.begin(), dst.end(), (uint8_t)kGuard);
    }
};

// This is the label for SCOPED_TRACE, so any assertion failure names the size, type, fill and seed
// needed to rerun it.
std::string where(int tx, int type, Fill f, uint32_t seed)
{
    return std::string(lumo_tx_names[tx]) + " type " + std::to_string(type) + " fill " + kFillNames[f] +
           " seed " + std::to_string(seed);
}

// Compares a block and its guard border with the expected image, reporting the first difference.
::testing::AssertionResult same_image(const std::vector<uint8_t> &want, const std::vector<uint8_t> &got)
{
    // The whole buffer is compared, guards included. Positions are reported relative to kOrigin,
    // so index 0 prints as row -2 col -3. A negative position, or one past the block size, means a
    // write outside the block.
    for (size_t i = 0; i < want.size(); i++)
        if (want[i] != got[i])
            return ::testing::AssertionFailure()
                   << "first difference at row " << (int)(i / Canvas::kStride) - 2 << " col "
                   << (int)(i % Canvas::kStride) - 3 << ": want " << (int)want[i] << " got " << (int)got[i];
    return ::testing::AssertionSuccess();
}

// cpu 0 selects the plain kernels the ItxPlain tests check. Other flag words may install vector
// kernels in some slots.
lumo_itx_fns_t table(uint32_t cpu)
{
    lumo_itx_fns_t t;
    lumo_itx_init(&t, cpu);
    return t;
}

// ---------------------------------------------------------------------------------------------

TEST(ItxPlain, EveryTypeAndSizeEqualsTheAv1Process)
{
    const lumo_itx_fns_t t = table(0);
    // Coded coefficients are at most 32x32. res_ref holds the reference residual packed as w x h.
    // res is written at stride 64, so it covers a 64x64 block.
    std::vector<int16_t> coef(32 * 32);
    std::vector<int32_t> res_ref(64 * 64);
    std::vector<int16_t> res(64 * 64);
    int pairs = 0;
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++)
        for (int type = 0; type < LUMO_TX_TYPES; type++) {
            // A null slot is a size and type pair with no kernel. Only filled slots are counted
            // and checked.
            if (!t.inv_txfm_add[type][tx])
                continue;
            pairs++;
            // Every pair with an add kernel must also have the residual-only form.
            ASSERT_NE(t.inv_txfm[type][tx], nullptr);
            const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
            for (int f = 0; f < kFillCount; f++)
                for (int rep = 0; rep < 3; rep++) {
                    // The offsets keep seeds distinct. type*50 is at most 750, which is below
                    // 1000, and f*5 + rep is at most 22, which is below 50.
                    const uint32_t seed = base_seed() + tx * 1000 + type * 50 + f * 5 + rep;
                    SCOPED_TRACE(where(tx, type, (Fill)f, seed));
                    std::mt19937 rng(seed);
                    Canvas c;
                    // The third repetition uses a 0/255 prediction to reach the pixel clamp.
                    c.randomise(rng, rep == 2);
                    const int eob = make_coefs(tx, (Fill)f, rng, coef.data());
                    // want starts as the guard-filled dst, so it shows exactly what a correct
                    // kernel leaves, border included.
                    std::vector<uint8_t> want = c.dst;
                    // The reference writes both the reconstructed block into want and the w x h
                    // residual into res_ref.
                    itxref::reconstruct(lumo_tx_w_log2[tx], lumo_tx_h_log2[tx], tx, type, false, coef.data(),
                                        c.pred.data() + Canvas::kOrigin, Canvas::kStride,
                                        want.data() + Canvas::kOrigin, Canvas::kStride, res_ref.data());
                    t.inv_txfm_add[type][tx](coef.data(), eob, c.pred.data() + Canvas::kOrigin,
                                             Canvas::kStride, c.dst.data() + Canvas::kOrigin,
                                             Canvas::kStride);
                    ASSERT_TRUE(same_image(want, c.dst));

                    // The residual is checked separately from the add, over w x h at stride 64
                    // against the packed reference.
                    t.inv_txfm[type][tx](coef.data(), eob, res.data(), 64);
                    for (int i = 0; i < h; i++)
                        for (int j = 0; j < w; j++)
                            ASSERT_EQ(res[i * 64 + j], res_ref[i * w + j])
                                << "residual at row " << i << " col " << j;

                    // In place (dst == pred), as the encoder reconstructs into its prediction.
                    std::vector<uint8_t> inplace = c.pred;
                    // Here dst and pred are the same pointer. The kernel must produce the same
                    // pixels even though its writes overwrite the prediction it reads.
                    t.inv_txfm_add[type][tx](coef.data(), eob, inplace.data() + Canvas::kOrigin,
                                             Canvas::kStride, inplace.data() + Canvas::kOrigin,
                                             Canvas::kStride);
                    // Only the block is compared, because inplace started as pred, not as the
                    // guard-filled dst.
                    for (int i = 0; i < h; i++)
                        for (int j = 0; j < w; j++) {
                            const int o = Canvas::kOrigin + i * Canvas::kStride + j;
                            ASSERT_EQ(inplace[o], want[o]) << "in place at row " << i << " col " << j;
                        }
                }
        }
    // Five sizes with a 64-point side DCT only, five with a 32-point side DCT and identity, 16x16
    // twelve types, the eight smaller sizes all sixteen.
    EXPECT_EQ(pairs, 5 + 5 * 2 + 12 + 8 * 16);
}

TEST(ItxPlain, NoCoefficientsLeavesThePrediction)
{
    const lumo_itx_fns_t t = table(0);
    // The block reads the same 1234 in every position, so any coefficient the kernel read would
    // change the output.
    std::vector<int16_t> coef(32 * 32, 1234); // ignored: eob 0 says there is nothing coded
    std::mt19937 rng(base_seed());
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++)
        for (int type : {(int)LUMO_DCT_DCT, (int)LUMO_IDTX}) {
            if (!t.inv_txfm_add[type][tx])
                continue;
            Canvas c;
            c.randomise(rng, false);
            t.inv_txfm_add[type][tx](coef.data(), 0, c.pred.data() + Canvas::kOrigin, Canvas::kStride,
                                     c.dst.data() + Canvas::kOrigin, Canvas::kStride);
            // Inside the block, dst must equal pred exactly.
            for (int i = 0; i < lumo_tx_h(tx); i++)
                for (int j = 0; j < lumo_tx_w(tx); j++) {
                    const int o = Canvas::kOrigin + i * Canvas::kStride + j;
                    ASSERT_EQ(c.dst[o], c.pred[o]) << lumo_tx_names[tx] << " type " << type;
                }
        }
}

TEST(ItxPlain, LosslessWalshHadamardEqualsTheAv1Process)
{
    const lumo_itx_fns_t t = table(0);
    // The first 100 repetitions use a narrow coefficient range. The rest use the full 16-bit
    // range.
    for (int rep = 0; rep < 200; rep++) {
        std::mt19937 rng(base_seed() + rep);
        std::uniform_int_distribution<int> v(rep < 100 ? -1020 : -32768, rep < 100 ? 1020 : 32767);
        int16_t coef[16];
        for (int16_t &x : coef)
            x = (int16_t)v(rng);
        Canvas c;
        // Every third repetition uses the 0/255 prediction.
        c.randomise(rng, rep % 3 == 0);
        std::vector<uint8_t> want = c.dst;
        int32_t res_ref[16];
        // Type 0 with lossless set makes the reference take the 4x4 Walsh-Hadamard path.
        itxref::reconstruct(2, 2, LUMO_TX_4X4, 0, true, coef, c.pred.data() + Canvas::kOrigin,
                            Canvas::kStride, want.data() + Canvas::kOrigin, Canvas::kStride, res_ref);
        t.inv_wht_add(coef, 16, c.pred.data() + Canvas::kOrigin, Canvas::kStride,
                      c.dst.data() + Canvas::kOrigin, Canvas::kStride);
        ASSERT_TRUE(same_image(want, c.dst)) << "seed " << base_seed() + rep;
        // The residual is written at stride 5, so a kernel that ignored the stride and packed its
        // output would fail.
        int16_t res[4 * 5];
        t.inv_wht(coef, 16, res, 5);
        // Packed index i maps to row i/4, col i%4 at stride 5. For example, i = 6 is read from
        // res[7]. The reference value is cut to 16 bits before comparing.
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(res[(i / 4) * 5 + i % 4], (int16_t)res_ref[i])
                << "seed " << base_seed() + rep << " at " << i;
    }
}

// The decoder's dequantisation, from the AV1 text: dq = level * q, magnitude masked to 24 bits,
// divided by 1, 2 or 4 by size, clamped to 16 bits.
void dequant_ref(int tx, const int16_t *lv, int dcq, int acq, int16_t *dq)
{
    // The coefficient layout is capped at 32 per side, but the divisor below depends on the full
    // transform area n.
    const int tw = tw_of(tx), th = th_of(tx);
    const int n = lumo_tx_w(tx) * lumo_tx_h(tx);
    // For example, 64x64 (n 4096) divides by 4, 32x32 (n 1024) and 16x32 (n 512) divide by 2, and
    // 16x16 (n 256) divides by 1.
    const int denom = n > 1024 ? 4 : (n > 256 ? 2 : 1);
    for (int i = 0; i < tw * th; i++) {
        // Only index 0 (DC) uses dcq. Every other position uses acq.
        const int64_t d = (int64_t)lv[i] * (i == 0 ? dcq : acq);
        // For example, 32767 * 1828 = 59898076, which masks to 59898076 - 3*16777216 = 9566428
        // before dividing. Integer division truncates towards zero for both signs.
        const int64_t d2 = (d < 0 ? -1 : 1) * ((d < 0 ? -d : d) & 0xFFFFFF) / denom;
        // Continuing the example, 9566428 clamps to 32767.
        dq[i] = (int16_t)itxref::clip3(-32768, 32767, d2);
    }
}

TEST(ItxPlain, BlockReconstructionDequantisesLikeTheDecoder)
{
    const lumo_itx_fns_t t = table(0);
    std::vector<int16_t> lv(32 * 32), dq(32 * 32);
    // Each entry gives the DC step, the AC step, and the largest level magnitude drawn.
    struct Steps {
        int dcq, acq;
        int lmax;
    };
    // Small steps and levels; large levels whose products pass 16 bits (clamped) and 24 bits
    // (masked) before the division.
    const Steps steps[] = {{4, 4, 300}, {57, 64, 200}, {1336, 1828, 32767}, {600, 900, 20000}};
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++)
        for (int type = 0; type < LUMO_TX_TYPES; type++) {
            if (!t.inv_txfm_add[type][tx])
                continue;
            for (const Steps &s : steps) {
                // Adding s.lmax gives each step set its own seed for the same pair.
                const uint32_t seed = base_seed() + tx * 100 + type * 5 + s.lmax;
                std::mt19937 rng(seed);
                std::uniform_int_distribution<int> v(-s.lmax, s.lmax), p(0, 3);
                // About one position in four gets a nonzero level.
                for (int i = 0; i < tw_of(tx) * th_of(tx); i++)
                    lv[i] = p(rng) == 0 ? (int16_t)v(rng) : 0;
                // The DC level is always drawn, though it may still come out as zero.
                lv[0] = (int16_t)v(rng);
                Canvas c;
                c.randomise(rng, false);
                // Reconstruction is in place, so the expected image starts from the prediction
                // itself.
                std::vector<uint8_t> want = c.pred;
                dequant_ref(tx, lv.data(), s.dcq, s.acq, dq.data());
                // The reference takes the dequantised values, and a null residual pointer, while
                // lumo_itx_reconstruct takes the raw levels and steps.
                itxref::reconstruct(lumo_tx_w_log2[tx], lumo_tx_h_log2[tx], tx, type, false, dq.data(),
                                    c.pred.data() + Canvas::kOrigin, Canvas::kStride,
                                    want.data() + Canvas::kOrigin, Canvas::kStride, nullptr);
                std::vector<uint8_t> got = c.pred;
                // The eob passed is the whole coded area. A return of 0 means the pair was
                // accepted.
                ASSERT_EQ(lumo_itx_reconstruct(&t, got.data() + Canvas::kOrigin, Canvas::kStride, lv.data(),
                                               tw_of(tx) * th_of(tx), tx, type, s.dcq, s.acq, false),
                          0);
                ASSERT_TRUE(same_image(want, got))
                    << lumo_tx_names[tx] << " type " << type << " seed " << seed;
            }
        }
}

TEST(ItxPlain, BlockReconstructionLosslessAndRejectedPairs)
{
    const lumo_itx_fns_t t = table(0);
    std::mt19937 rng(base_seed());
    int16_t lv[16], dq[16];
    std::uniform_int_distribution<int> v(-255, 255);
    for (int16_t &x : lv)
        x = (int16_t)v(rng);
    Canvas c;
    c.randomise(rng, false);
    std::vector<uint8_t> want = c.pred, got = c.pred;
    // Lossless uses a step of 4 for both DC and AC.
    dequant_ref(LUMO_TX_4X4, lv, 4, 4, dq);
    // The expected result is the Walsh-Hadamard path of the reference.
    itxref::reconstruct(2, 2, LUMO_TX_4X4, 0, true, dq, c.pred.data() + Canvas::kOrigin, Canvas::kStride,
                        want.data() + Canvas::kOrigin, Canvas::kStride, nullptr);
    // The lossless call is made with LUMO_DCT_DCT and must be accepted and match the
    // Walsh-Hadamard reference.
    ASSERT_EQ(lumo_itx_reconstruct(&t, got.data() + Canvas::kOrigin, Canvas::kStride, lv, 16, LUMO_TX_4X4,
                                   LUMO_DCT_DCT, 4, 4, true),
              0);
    EXPECT_TRUE(same_image(want, got));

    // Pairs no AV1 stream carries are refused without touching the picture.
    struct Bad {
        int tx, type;
        bool lossless;
    };
    // The refused cases are: IDTX at 64x64; ADST at 32x32; V_ADST at 16x16; lossless at 8x8;
    // lossless with IDTX; sizes just above and below the valid range; and a type just past the
    // last.
    const Bad bad[] = {{LUMO_TX_64X64, LUMO_IDTX, false},   {LUMO_TX_32X32, LUMO_ADST_ADST, false},
                       {LUMO_TX_16X16, LUMO_V_ADST, false}, {LUMO_TX_8X8, LUMO_DCT_DCT, true},
                       {LUMO_TX_4X4, LUMO_IDTX, true},      {LUMO_TX_SIZES_ALL, LUMO_DCT_DCT, false},
                       {-1, LUMO_DCT_DCT, false},           {LUMO_TX_4X4, LUMO_TX_TYPES, false}};
    for (const Bad &b : bad) {
        std::vector<uint8_t> img = c.pred;
        EXPECT_EQ(lumo_itx_reconstruct(&t, img.data() + Canvas::kOrigin, Canvas::kStride, lv, 16, b.tx,
                                       b.type, 4, 4, b.lossless),
                  -1)
            << "tx " << b.tx << " type " << b.type;
        // Each call works on a fresh copy, so any write at all shows as a difference.
        EXPECT_EQ(img, c.pred);
    }
}

// The 1-D kernels on their own, lane-parallel, against the transcription.
void check_1d(const lumo_itx_fns_t &t, const char *level)
{
    // The index c computed below picks the reference kind from this array.
    const itxref::Kind cls[4] = {itxref::DCT, itxref::ADST, itxref::FLIP, itxref::IDTX};
    for (int kind = 0; kind < LUMO_TXFM1D_COUNT; kind++) {
        const int n = lumo_txfm1d_len(kind);
        // Every length is a power of two, so the count of trailing zeros is its log2. For example,
        // 16 gives 4.
        const int log2n = __builtin_ctz(n);
        // This mapping relies on the enum order: DCT kinds up to DCT64, then ADST up to ADST16,
        // then FLIPADST up to FLIPADST16, then identity.
        const int c = kind <= LUMO_TXFM1D_DCT64        ? 0
                      : kind <= LUMO_TXFM1D_ADST16     ? 1
                      : kind <= LUMO_TXFM1D_FLIPADST16 ? 2
                                                       : 3;
        // The lane count 12 is not a power of two, so any kernel that assumes a power-of-two lane
        // count is caught.
        for (int lanes : {4, 8, 12, 32}) {
            const uint32_t seed = base_seed() + kind * 100 + lanes;
            std::mt19937 rng(seed);
            std::uniform_int_distribution<int> v(-32768, 32767);
            // Samples are interleaved: sample k of lane l is at k*lanes + l.
            std::vector<int32_t> p(n * lanes);
            for (auto &x : p)
                x = v(rng);
            std::vector<int32_t> in = p;
            // The transform runs in place, with the same 16 the reference receives as a.r.
            t.inv1d[kind](p.data(), lanes, 16);
            for (int l = 0; l < lanes; l++) {
                itxref::Arr a{};
                a.r = 16;
                for (int k = 0; k < n; k++)
                    a.T[k] = in[k * lanes + l];
                itxref::run_1d(a, cls[c], log2n);
                for (int k = 0; k < n; k++) {
                    // The flipped kind's kernel output k equals the reference output n-1-k.
                    const int64_t want = cls[c] == itxref::FLIP ? a.T[n - 1 - k] : a.T[k];
                    ASSERT_EQ(p[k * lanes + l], want) << level << " kind " << kind << " lanes " << lanes
                                                      << " lane " << l << " out " << k << " seed " << seed;
                }
            }
        }
    }
}

TEST(ItxPlain, OneDimensionalKernelsEqualTheAv1Steps)
{
    check_1d(table(0), "plain");
}

// ---------------------------------------------------------------------------------------------
// Vector levels: cumulative flag words, each slot against the plain table.

struct Level {
    const char *name;
    uint32_t cpu;
};
// Each flag word includes every lower level it depends on. AVX2 carries SSSE3, SSE42 and AVX as
// well.
const Level kLevels[] = {{"SSE42", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42},
                         {"AVX2", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42 | LUMO_SIMD_AVX | LUMO_SIMD_AVX2}};

class ItxSimd : public ::testing::TestWithParam<Level> {
  protected:
    void SetUp() override
    {
        // The test is skipped unless the host reports every flag in the word.
        if ((lumo_cpu_detect() & GetParam().cpu) != GetParam().cpu)
            GTEST_SKIP() << "processor lacks " << GetParam().name;
    }
};

TEST_P(ItxSimd, OneDimensionalKernelsEqualTheAv1Steps)
{
    check_1d(table(GetParam().cpu), GetParam().name);
}

TEST_P(ItxSimd, EverySlotEqualsPlain)
{
    const lumo_itx_fns_t ref = table(0), opt = table(GetParam().cpu);
    std::vector<int16_t> coef(32 * 32), r0(64 * 64), r1(64 * 64);
    int vector_slots = 0;
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++)
        for (int type = 0; type < LUMO_TX_TYPES; type++) {
            // Vector and plain tables must fill exactly the same slots.
            ASSERT_EQ(ref.inv_txfm_add[type][tx] == nullptr, opt.inv_txfm_add[type][tx] == nullptr);
            ASSERT_EQ(ref.inv_txfm[type][tx] == nullptr, opt.inv_txfm[type][tx] == nullptr);
            if (!ref.inv_txfm_add[type][tx])
                continue;
            // This counts slots where the vector table installed a different function. At least
            // one is required at the end.
            vector_slots += opt.inv_txfm_add[type][tx] != ref.inv_txfm_add[type][tx];
            const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
            for (int f = 0; f < kFillCount; f++)
                for (int rep = 0; rep < 4; rep++) {
                    // The offset 7 keeps these seeds apart from the plain test's seeds for the
                    // same case.
                    const uint32_t seed = base_seed() + 7 + tx * 1000 + type * 50 + f * 5 + rep;
                    SCOPED_TRACE(where(tx, type, (Fill)f, seed));
                    std::mt19937 rng(seed);
                    Canvas a;
                    a.randomise(rng, rep == 3);
                    // b is a copy of a, so both kernels see identical prediction and guard bytes.
                    Canvas b = a;
                    const int eob = make_coefs(tx, (Fill)f, rng, coef.data());
                    ref.inv_txfm_add[type][tx](coef.data(), eob, a.pred.data() + Canvas::kOrigin,
                                               Canvas::kStride, a.dst.data() + Canvas::kOrigin,
                                               Canvas::kStride);
                    opt.inv_txfm_add[type][tx](coef.data(), eob, b.pred.data() + Canvas::kOrigin,
                                               Canvas::kStride, b.dst.data() + Canvas::kOrigin,
                                               Canvas::kStride);
                    ASSERT_TRUE(same_image(a.dst, b.dst));
                    // Both buffers get the same filler, so comparing all 64*64 entries also checks
                    // that entries outside w x h are treated alike.
                    std::fill(r0.begin(), r0.end(), (int16_t)0x5A5A);
                    std::fill(r1.begin(), r1.end(), (int16_t)0x5A5A);
                    ref.inv_txfm[type][tx](coef.data(), eob, r0.data(), 64);
                    opt.inv_txfm[type][tx](coef.data(), eob, r1.data(), 64);
                    for (int i = 0; i < 64 * 64; i++)
                        ASSERT_EQ(r0[i], r1[i]) << "residual at row " << i / 64 << " col " << i % 64 << " ("
                                                << w << "x" << h << ")";
                }
        }
    EXPECT_GT(vector_slots, 0) << "no vector kernel installed at this level";
}

// Instances are named after the level, for example Levels/ItxSimd.EverySlotEqualsPlain/AVX2.
INSTANTIATE_TEST_SUITE_P(Levels, ItxSimd, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<Level> &i) { return std::string(i.param.name); });

} // namespace
