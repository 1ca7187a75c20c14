// Quantiser: the step tables, the seven per-qindex arrays, the plain quantiser against the
// quantisation rule written out in 64-bit arithmetic, its agreement with the decoder's
// dequantisation, and the vector quantisers against the plain one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "api/param.h"
#include "common/av1_consts.h"
#include "common/cpu.h"
#include "dsp/itx.h"
#include "dsp/quant.h"

namespace {

uint32_t base_seed()
{
    const char *s = std::getenv("LUMO_TEST_SEED");
    return s ? (uint32_t)std::strtoul(s, nullptr, 0) : 20261213u;
}

int n_coefs(int tx)
{
    return std::min(lumo_tx_w(tx), 32) * std::min(lumo_tx_h(tx), 32);
}

std::unique_ptr<lumo_quant_tables_t> make_tables(int dc_delta = 0, int ac_delta = 0)
{
    auto t = std::make_unique<lumo_quant_tables_t>();
    lumo_quant_tables_init(t.get(), dc_delta, ac_delta);
    return t;
}

TEST(QuantTables, StepsAreTheEightBitAv1Steps)
{
    struct Probe {
        int qindex, dc, ac;
    };
    // Entries read off the AV1 tables: both ends, the first entries and the points where the
    // step growth changes.
    const Probe probes[] = {{0, 4, 4},         {1, 8, 8},        {2, 8, 9},       {3, 9, 10},
                            {96, 87, 104},     {100, 93, 112},   {128, 140, 176}, {200, 389, 639},
                            {254, 1282, 1793}, {255, 1336, 1828}};
    for (const Probe &p : probes) {
        EXPECT_EQ(lumo_dc_q(p.qindex), p.dc) << "qindex " << p.qindex;
        EXPECT_EQ(lumo_ac_q(p.qindex), p.ac) << "qindex " << p.qindex;
    }
    for (int i = 1; i < 256; i++) {
        EXPECT_GE(lumo_dc_q(i), lumo_dc_q(i - 1));
        EXPECT_GT(lumo_ac_q(i), lumo_ac_q(i - 1));
    }
    // Out-of-range qindex (a delta pushing past the ends) clamps like the decoder's Clip3.
    EXPECT_EQ(lumo_dc_q(-7), 4);
    EXPECT_EQ(lumo_ac_q(300), 1828);
}

TEST(QuantTables, SevenArraysFollowTheirFormulas)
{
    const auto t = make_tables();
    for (int qi = 0; qi < 256; qi++)
        for (int e = 0; e < 8; e++) {
            const int q = e ? lumo_ac_q(qi) : lumo_dc_q(qi);
            int l = 0;
            while ((2 << l) <= q)
                l++;
            const int z = qi == 0 ? 64 : (lumo_dc_q(qi) < 148 ? 84 : 80);
            const int r = qi == 0 ? 64 : 48;
            SCOPED_TRACE("qindex " + std::to_string(qi) + " entry " + std::to_string(e));
            EXPECT_EQ((uint16_t)t->i_quant[qi][e], (1 + (1 << (16 + l)) / q) & 0xFFFF);
            EXPECT_EQ(t->i_quant_shift[qi][e], 1 << (16 - l));
            EXPECT_EQ(t->i_zbin[qi][e], (z * q + 64) >> 7);
            EXPECT_EQ(t->i_round[qi][e], (r * q) >> 7);
            EXPECT_EQ(t->i_quant_fp[qi][e], 65536 / q);
            EXPECT_EQ(t->i_round_fp[qi][e], q >> 1);
            EXPECT_EQ(t->i_dequant[qi][e], q);
        }
    // Hand-worked rows: qindex 0 uses 64/128 for both zero bin and rounding (step 4: 2 and 2);
    // qindex 1 (step 8) 84/128 and 48/128; the largest qindex (DC step 1336 >= 148) 80/128.
    EXPECT_EQ(t->i_zbin[0][0], 2);
    EXPECT_EQ(t->i_round[0][0], 2);
    EXPECT_EQ(t->i_zbin[1][0], 5);
    EXPECT_EQ(t->i_round[1][0], 3);
    EXPECT_EQ(t->i_zbin[255][0], 835);
    EXPECT_EQ(t->i_zbin[255][1], 1143);
    EXPECT_EQ(t->i_round[255][1], 685);

    // Plane deltas move the steps, not the qindex rows.
    const auto d = make_tables(5, -3);
    EXPECT_EQ(d->i_dequant[100][0], lumo_dc_q(105));
    EXPECT_EQ(d->i_dequant[100][3], lumo_ac_q(97));
    EXPECT_EQ(d->i_dequant[0][1], lumo_ac_q(0));
}

TEST(QuantTables, SizeClassByArea)
{
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
        const int n = lumo_tx_w(tx) * lumo_tx_h(tx);
        // The decoder divides dequantised values by 2 for 32x32, 16x32, 32x16, 16x64, 64x16 and
        // by 4 for 64x64, 32x64, 64x32: the same classes by area.
        const bool two = tx == LUMO_TX_32X32 || tx == LUMO_TX_16X32 || tx == LUMO_TX_32X16 ||
                         tx == LUMO_TX_16X64 || tx == LUMO_TX_64X16;
        const bool four = tx == LUMO_TX_64X64 || tx == LUMO_TX_32X64 || tx == LUMO_TX_64X32;
        EXPECT_EQ(lumo_tx_size_class(tx), four ? 2 : (two ? 1 : 0)) << lumo_tx_names[tx] << " (" << n << ")";
    }
}

// The quantisation rule for one coefficient, in 64-bit arithmetic with the true multiplier m.
struct RefOut {
    int level, dq;
};
RefOut quant_ref(int c, int qi, int e, int k)
{
    const int64_t q = e ? lumo_ac_q(qi) : lumo_dc_q(qi);
    int l = 0;
    while ((2 << l) <= q)
        l++;
    const int64_t m = 1 + (int64_t(1) << (16 + l)) / q;
    const int64_t zbin = ((qi == 0 ? 64 : (lumo_dc_q(qi) < 148 ? 84 : 80)) * q + 64) >> 7;
    const int64_t rnd = ((qi == 0 ? 64 : 48) * q) >> 7;
    const int64_t half = (1 << k) >> 1;
    const int64_t a = c < 0 ? -(int64_t)c : c;
    if (a < (zbin + half) >> k)
        return {0, 0};
    const int64_t ap = std::min<int64_t>(a + ((rnd + half) >> k), 32767);
    const int64_t level = ((ap * m) >> 16) * (int64_t(1) << (16 - l)) >> (16 - k);
    const int64_t dq = (level * q) >> k;
    return {(int)(c < 0 ? -level : level), (int)(c < 0 ? -dq : dq)};
}

// A random scan order and its inverse: the quantiser's end of block follows the scan, not the
// storage order.
std::vector<int16_t> random_iscan(int n, std::mt19937 &rng)
{
    std::vector<int16_t> scan(n), iscan(n);
    std::iota(scan.begin(), scan.end(), 0);
    std::shuffle(scan.begin() + 1, scan.end(), rng); // DC stays first, as in every AV1 scan
    lumo_scan_invert(scan.data(), n, iscan.data());
    return iscan;
}

enum Fill { kTypical, kFull, kThreshold, kFillCount };

// Coefficients: a forward transform's typical decay, the full int16 range, and values right at
// the zero-bin threshold where a single unit decides the level.
void make_coefs(Fill f, int n, int qi, int k, std::mt19937 &rng, int16_t *c)
{
    std::uniform_int_distribution<int> full(-32768, 32767), sgn(0, 1), d(-2, 2);
    for (int i = 0; i < n; i++) {
        if (f == kFull) {
            c[i] = (int16_t)full(rng);
        } else if (f == kThreshold) {
            const int q = i ? lumo_ac_q(qi) : lumo_dc_q(qi);
            const int z = ((qi == 0 ? 64 : (lumo_dc_q(qi) < 148 ? 84 : 80)) * q + 64) >> 7;
            const int t = ((z + ((1 << k) >> 1)) >> k) + d(rng);
            c[i] = (int16_t)(sgn(rng) ? t : -t);
        } else {
            const int mag = 8000 / (1 + i / 4);
            c[i] = (int16_t)std::uniform_int_distribution<int>(-mag, mag)(rng);
        }
    }
}

TEST(QuantPlain, QuantiserFollowsTheRuleAndTheDecoderDequantisesItsLevels)
{
    lumo_quant_fns_t fns;
    lumo_quant_init(&fns, 0);
    lumo_itx_fns_t itx;
    lumo_itx_init(&itx, 0);
    const auto t = make_tables();
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
        const int n = n_coefs(tx), k = lumo_tx_size_class(tx);
        std::vector<int16_t> c(n), qc(n), dqc(n), dec(n);
        for (int qi = 0; qi < 256; qi += (tx == LUMO_TX_4X4 ? 1 : 15)) {
            for (int f = 0; f < kFillCount; f++) {
                const uint32_t seed = base_seed() + tx * 10000 + qi * 10 + f;
                std::mt19937 rng(seed);
                make_coefs((Fill)f, n, qi, k, rng, c.data());
                c[n - 1] = f == kFull ? -32768 : c[n - 1];
                const std::vector<int16_t> iscan = random_iscan(n, rng);
                const lumo_qparam_t qp = lumo_quant_param(t.get(), qi);
                const int eob = fns.quantize[k](c.data(), n, iscan.data(), &qp, qc.data(), dqc.data());
                int want_eob = 0;
                for (int i = 0; i < n; i++) {
                    const RefOut r = quant_ref(c[i], qi, i ? 1 : 0, k);
                    ASSERT_EQ(qc[i], r.level)
                        << lumo_tx_names[tx] << " qindex " << qi << " coef " << c[i] << " at " << i;
                    ASSERT_EQ(dqc[i], r.dq)
                        << lumo_tx_names[tx] << " qindex " << qi << " coef " << c[i] << " at " << i;
                    if (r.level)
                        want_eob = std::max(want_eob, iscan[i] + 1);
                }
                ASSERT_EQ(eob, want_eob) << lumo_tx_names[tx] << " qindex " << qi << " seed " << seed;
                lumo_dequant(qc.data(), tx, lumo_dc_q(qi), lumo_ac_q(qi), dec.data());
                ASSERT_EQ(dec, dqc) << lumo_tx_names[tx] << " qindex " << qi << " seed " << seed;
                // The reconstruction's dequantisation slot (by size class) agrees.
                std::fill(dec.begin(), dec.end(), 0x7777);
                itx.dequant[k](qc.data(), n, lumo_dc_q(qi), lumo_ac_q(qi), dec.data());
                ASSERT_EQ(dec, dqc) << "dequant slot " << lumo_tx_names[tx] << " qindex " << qi << " seed "
                                    << seed;
            }
        }
    }
}

// Every magnitude the quantiser can be handed, at every qindex and log-scale: the levels and
// dequantised values never leave 16 bits (the clamp at 32767 keeps the rounded magnitude in
// range; a wrap would flip the sign of the largest coefficients).
TEST(QuantPlain, EveryMagnitudeStaysInSixteenBits)
{
    lumo_quant_fns_t fns;
    lumo_quant_init(&fns, 0);
    const auto t = make_tables();
    std::vector<int16_t> c(1024), qc(1024), dqc(1024), iscan(1024);
    std::iota(iscan.begin(), iscan.end(), 0);
    for (int k = 0; k < 3; k++)
        for (int qi = 0; qi < 256; qi += 3) {
            const lumo_qparam_t qp = lumo_quant_param(t.get(), qi);
            for (int base = 0; base <= 32768; base += 1024) {
                for (int i = 0; i < 1024; i++)
                    c[i] =
                        (int16_t)(base + i > 32768 ? 0 : ((i & 1) ? -(base + i) : std::min(base + i, 32767)));
                fns.quantize[k](c.data(), 1024, iscan.data(), &qp, qc.data(), dqc.data());
                for (int i = 1; i < 1024; i++) {
                    ASSERT_TRUE(c[i] == 0 || qc[i] == 0 || (qc[i] < 0) == (c[i] < 0))
                        << "k " << k << " qindex " << qi << " coef " << c[i] << " level " << qc[i];
                    ASSERT_TRUE(dqc[i] == 0 || (dqc[i] < 0) == (c[i] < 0))
                        << "k " << k << " qindex " << qi << " coef " << c[i] << " dequant " << dqc[i];
                    ASSERT_LE(std::abs(dqc[i] - c[i]), std::max(2 * lumo_ac_q(qi), 1 << k))
                        << "k " << k << " qindex " << qi << " coef " << c[i];
                }
            }
        }
}

TEST(QuantPlain, LogScaleTwoHandWorked)
{
    // 64x64 at qindex 100 (DC step 93, AC step 112): zero bin (84*112+64)>>7 = 74 -> (74+2)>>2 = 19
    // for AC; rounding (48*112)>>7 = 42 -> (42+2)>>2 = 11.
    lumo_quant_fns_t fns;
    lumo_quant_init(&fns, 0);
    const auto t = make_tables();
    const lumo_qparam_t qp = lumo_quant_param(t.get(), 100);
    std::vector<int16_t> c(1024, 0), qc(1024), dqc(1024), iscan(1024);
    std::iota(iscan.begin(), iscan.end(), 0);
    c[1] = 18;   // below the zero bin: level 0
    c[2] = 19;   // at it: (19 + 11) * 4 / 112 = 1.07 -> 1, dequantised 112 / 4 = 28
    c[3] = -500; // (500 + 11) * 4 / 112 = 18.25 -> -18, dequantised -(18 * 112 >> 2) = -504
    c[700] = 3;  // below: eob stays at 4
    const int eob = fns.quantize[2](c.data(), 1024, iscan.data(), &qp, qc.data(), dqc.data());
    EXPECT_EQ(qc[1], 0);
    EXPECT_EQ(qc[2], 1);
    EXPECT_EQ(dqc[2], 28);
    EXPECT_EQ(qc[3], -18);
    EXPECT_EQ(dqc[3], -504);
    EXPECT_EQ(eob, 4);
}

struct Level {
    const char *name;
    uint32_t cpu;
};
const Level kLevels[] = {{"SSE42", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42},
                         {"AVX2", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42 | LUMO_SIMD_AVX | LUMO_SIMD_AVX2}};

class QuantSimd : public ::testing::TestWithParam<Level> {
  protected:
    void SetUp() override
    {
        if ((lumo_cpu_detect() & GetParam().cpu) != GetParam().cpu)
            GTEST_SKIP() << "processor lacks " << GetParam().name;
    }
};

TEST_P(QuantSimd, EveryClassAndSizeEqualsPlain)
{
    lumo_quant_fns_t ref, opt;
    lumo_quant_init(&ref, 0);
    lumo_quant_init(&opt, GetParam().cpu);
    const auto t = make_tables(2, -1);
    for (int k = 0; k < 3; k++) {
        ASSERT_NE(ref.quantize[k], opt.quantize[k]) << "no vector quantiser for class " << k;
        for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
            const int n = n_coefs(tx);
            std::vector<int16_t> c(n), q0(n + 16, 0x5A5A), d0(n + 16, 0x5A5A), q1(n + 16, 0x5A5A),
                d1(n + 16, 0x5A5A);
            for (int qi = 0; qi < 256; qi += 17)
                for (int f = 0; f < kFillCount; f++) {
                    const uint32_t seed = base_seed() + k * 100000 + tx * 1000 + qi * 4 + f;
                    std::mt19937 rng(seed);
                    make_coefs((Fill)f, n, qi, k, rng, c.data());
                    if (f == kFull)
                        c[rng() % n] = -32768;
                    const std::vector<int16_t> iscan = random_iscan(n, rng);
                    const lumo_qparam_t qp = lumo_quant_param(t.get(), qi);
                    const int e0 = ref.quantize[k](c.data(), n, iscan.data(), &qp, q0.data(), d0.data());
                    const int e1 = opt.quantize[k](c.data(), n, iscan.data(), &qp, q1.data(), d1.data());
                    SCOPED_TRACE("class " + std::to_string(k) + " " + lumo_tx_names[tx] + " qindex " +
                                 std::to_string(qi) + " fill " + std::to_string(f) + " seed " +
                                 std::to_string(seed));
                    ASSERT_EQ(e0, e1);
                    ASSERT_EQ(q0, q1);
                    ASSERT_EQ(d0, d1);
                }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, QuantSimd, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<Level> &i) { return std::string(i.param.name); });

} // namespace
