// Residual, transform and quantiser kernels: every level (plain, SSE4.2, AVX2) of each slot on the
// same fixed-seed inputs, so one run gives the speed-ups per family and size.
#include <benchmark/benchmark.h>

#include <algorithm>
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

struct Level {
    const char *name;
    uint32_t cpu;
};
// Only three levels; there is no SSSE3-only level.
const Level kLevels[] = {{"c", 0},
                         {"sse42", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42},
                         {"avx2", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42 | LUMO_SIMD_AVX | LUMO_SIMD_AVX2}};

// One stride serves every 64x64 working buffer.
constexpr int kStride = 64;

// Inputs a block encode sees: a residual of moderate noise and its forward-transformed,
// quantised coefficients (so the inverse transform gets realistic sparsity).
struct Inputs {
    std::vector<uint8_t> src = std::vector<uint8_t>(64 * 64), pred = std::vector<uint8_t>(64 * 64),
                         dst = std::vector<uint8_t>(64 * 64);
    // Coefficient buffers hold 32 * 32 entries because n() caps each side at 32.
    std::vector<int16_t> res = std::vector<int16_t>(64 * 64), coef = std::vector<int16_t>(32 * 32),
                         dq = std::vector<int16_t>(32 * 32), lv = std::vector<int16_t>(32 * 32),
                         iscan = std::vector<int16_t>(32 * 32);
    lumo_quant_tables_t qt;
    // Runs residual, forward transform and quantiser in that order, each reading the previous
    // output. This gives the inverse transform dequantised coefficients with realistic sparsity.
    Inputs(int tx, int type)
    {
        // The seed depends only on tx, so every level of one size sees identical data.
        std::mt19937 rng(1234 + tx);
        std::uniform_int_distribution<int> v(0, 255), d(-24, 24);
        for (int i = 0; i < 64 * 64; i++) {
            pred[i] = (uint8_t)v(rng);
            // src is pred plus noise in -24..24, clamped to 0..255.
            src[i] = (uint8_t)std::clamp(pred[i] + d(rng), 0, 255);
        }
        // iscan is the identity order 0..1023.
        std::iota(iscan.begin(), iscan.end(), 0);
        lumo_quant_tables_init(&qt, 0, 0);
        lumo_residual_fns_t r;
        lumo_fwd_txfm_fns_t f;
        lumo_quant_fns_t q;
        // These tables are initialised with mask 0, so the inputs never depend on the level being
        // measured.
        lumo_residual_init(&r, 0);
        lumo_fwd_txfm_init(&f, 0);
        lumo_quant_init(&q, 0);
        r.residual[tx](src.data(), kStride, pred.data(), kStride, res.data(), kStride);
        f.fwd_txfm[type][tx](res.data(), kStride, coef.data());
        // Quantiser parameter 60; bm_quant uses the same value.
        const lumo_qparam_t qp = lumo_quant_param(&qt, 60);
        q.quantize[lumo_tx_size_class(tx)](coef.data(), n(tx), iscan.data(), &qp, lv.data(), dq.data());
    }
    // Caps each side at 32. For example, 64x64 gives 1024, 64x16 gives 512 and 16x4 gives 64.
    static int n(int tx) { return std::min(lumo_tx_w(tx), 32) * std::min(lumo_tx_h(tx), 32); }
};

// Every level is registered here. A level the processor lacks shows as an errored entry, not a
// missing one.
bool usable(benchmark::State &s, uint32_t cpu)
{
    if ((lumo_cpu_detect() & cpu) == cpu)
        return true;
    s.SkipWithError("processor lacks this level");
    return false;
}

void bm_itx_add(benchmark::State &s, int tx, int type, uint32_t cpu)
{
    if (!usable(s, cpu))
        return;
    lumo_itx_fns_t t;
    lumo_itx_init(&t, cpu);
    // Building the inputs inside the benchmark function keeps the setup transform outside the
    // timed loop.
    Inputs in(tx, type);
    for (auto _ : s) {
        t.inv_txfm_add[type][tx](in.dq.data(), Inputs::n(tx), in.pred.data(), kStride, in.dst.data(),
                                 kStride);
        benchmark::DoNotOptimize(in.dst.data());
        benchmark::ClobberMemory();
    }
    // Counts all w * h pixels, even when the coefficient count n is smaller.
    s.SetItemsProcessed(s.iterations() * lumo_tx_w(tx) * lumo_tx_h(tx));
}

void bm_fwd(benchmark::State &s, int tx, int type, uint32_t cpu)
{
    if (!usable(s, cpu))
        return;
    lumo_fwd_txfm_fns_t t;
    lumo_fwd_txfm_init(&t, cpu);
    Inputs in(tx, type);
    for (auto _ : s) {
        // Re-transforms the residual left by the constructor on every iteration.
        t.fwd_txfm[type][tx](in.res.data(), kStride, in.coef.data());
        benchmark::DoNotOptimize(in.coef.data());
        benchmark::ClobberMemory();
    }
    s.SetItemsProcessed(s.iterations() * lumo_tx_w(tx) * lumo_tx_h(tx));
}

void bm_quant(benchmark::State &s, int tx, uint32_t cpu)
{
    if (!usable(s, cpu))
        return;
    lumo_quant_fns_t t;
    lumo_quant_init(&t, cpu);
    Inputs in(tx, LUMO_DCT_DCT);
    const lumo_qparam_t qp = lumo_quant_param(&in.qt, 60);
    // The size class picks the quantiser slot; n is the capped coefficient count.
    const int k = lumo_tx_size_class(tx), n = Inputs::n(tx);
    for (auto _ : s) {
        benchmark::DoNotOptimize(
            t.quantize[k](in.coef.data(), n, in.iscan.data(), &qp, in.lv.data(), in.dq.data()));
        benchmark::ClobberMemory();
    }
    // Items are coefficients here, not pixels.
    s.SetItemsProcessed(s.iterations() * n);
}

void bm_residual(benchmark::State &s, int tx, uint32_t cpu)
{
    if (!usable(s, cpu))
        return;
    lumo_residual_fns_t t;
    lumo_residual_init(&t, cpu);
    Inputs in(tx, LUMO_DCT_DCT);
    for (auto _ : s) {
        // Residual, reconstruction and a count with threshold 5 are timed together as one
        // iteration.
        t.residual[tx](in.src.data(), kStride, in.pred.data(), kStride, in.res.data(), kStride);
        t.recon[tx](in.pred.data(), kStride, in.res.data(), kStride, in.dst.data(), kStride);
        benchmark::DoNotOptimize(t.count_above[tx](in.res.data(), kStride, 5));
        benchmark::ClobberMemory();
    }
    s.SetItemsProcessed(s.iterations() * lumo_tx_w(tx) * lumo_tx_h(tx));
}

void bm_coef_stats(benchmark::State &s, int tx, uint32_t cpu)
{
    if (!usable(s, cpu))
        return;
    lumo_residual_fns_t t;
    lumo_residual_init(&t, cpu);
    Inputs in(tx, LUMO_DCT_DCT);
    const int n = Inputs::n(tx);
    for (auto _ : s) {
        // eob reads the quantised levels and coef_abs_sum reads the raw coefficients; neither
        // result is stored.
        benchmark::DoNotOptimize(t.eob(in.lv.data(), n, in.iscan.data()));
        benchmark::DoNotOptimize(t.coef_abs_sum(in.coef.data(), n));
    }
    s.SetItemsProcessed(s.iterations() * n);
}

// Indexed by transform type; registration uses only DCT_DCT, ADST_ADST and IDTX.
const char *const kTypeNames[LUMO_TX_TYPES] = {"DCT_DCT",
                                               "ADST_DCT",
                                               "DCT_ADST",
                                               "ADST_ADST",
                                               "FLIPADST_DCT",
                                               "DCT_FLIPADST",
                                               "FLIPADST_FLIPADST",
                                               "ADST_FLIPADST",
                                               "FLIPADST_ADST",
                                               "IDTX",
                                               "V_DCT",
                                               "H_DCT",
                                               "V_ADST",
                                               "H_ADST",
                                               "V_FLIPADST",
                                               "H_FLIPADST"};

// Registered at start-up: family/size[/type]/level, levels adjacent so speed-ups read off directly.
const int kRegistered = [] {
    // The plain-C table decides which type and size pairs exist. A null entry skips that pair for
    // every level, for both inverse and forward benchmarks.
    lumo_itx_fns_t probe;
    lumo_itx_init(&probe, 0);
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
        const std::string sz = lumo_tx_names[tx];
        for (int type : {(int)LUMO_DCT_DCT, (int)LUMO_ADST_ADST, (int)LUMO_IDTX}) {
            if (!probe.inv_txfm_add[type][tx])
                continue;
            for (const Level &l : kLevels)
                benchmark::RegisterBenchmark(
                    ("itx_add/" + sz + "/" + kTypeNames[type] + "/" + l.name).c_str(), bm_itx_add, tx, type,
                    l.cpu);
            for (const Level &l : kLevels)
                benchmark::RegisterBenchmark(("fwd/" + sz + "/" + kTypeNames[type] + "/" + l.name).c_str(),
                                             bm_fwd, tx, type, l.cpu);
        }
        // Quantiser, residual and coefficient statistics are registered for every size, with no
        // probe check.
        for (const Level &l : kLevels)
            benchmark::RegisterBenchmark(("quant/" + sz + "/" + l.name).c_str(), bm_quant, tx, l.cpu);
        for (const Level &l : kLevels)
            benchmark::RegisterBenchmark(("residual_recon_count/" + sz + "/" + l.name).c_str(), bm_residual,
                                         tx, l.cpu);
        for (const Level &l : kLevels)
            benchmark::RegisterBenchmark(("eob_abs_sum/" + sz + "/" + l.name).c_str(), bm_coef_stats, tx,
                                         l.cpu);
    }
    // The lambda runs once during static initialisation, and its return value only seeds
    // kRegistered.
    return 0;
}();

} // namespace
