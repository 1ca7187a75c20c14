// Kernels that gained vector variants late, at every level the processor offers: dequantisation,
// CDEF direction and strength selection, narrow smooth predictors, SATD of 4-sided blocks, block
// statistics, loop-restoration filters and statistics, palette assignment and network helpers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/param.h"
#include "common/cpu.h"
#include "dsp/dsp.h"
#include "dsp/warp.h"

namespace {

struct Level {
    const char *name;
    uint32_t cpu; // cumulative, as a processor reports them
};
// Adds an SSE42 level that the other files lack.
const Level kLevels[] = {{"C", 0},
                         {"SSSE3", LUMO_SIMD_SSSE3},
                         {"SSE42", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42},
                         {"AVX2", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42 | LUMO_SIMD_AVX | LUMO_SIMD_AVX2}};

struct Inputs {
    // Rows are 448 wide. From pa() at column 8, the 64-wide and 8-offset reads stay inside.
    static constexpr ptrdiff_t S = 448;
    std::vector<uint8_t> a = std::vector<uint8_t>(S * 80), b = std::vector<uint8_t>(S * 80);
    std::vector<uint8_t> out = std::vector<uint8_t>(S * 80);
    std::vector<int16_t> levels = std::vector<int16_t>(1024), dq = std::vector<int16_t>(1024);
    std::vector<int32_t> f0 = std::vector<int32_t>(S * 64), f1 = std::vector<int32_t>(S * 64);
    // ey and euv get their sizes (30 * 64) in the constructor. scratch holds 64 entries.
    std::vector<uint64_t> ey, euv, scratch = std::vector<uint64_t>(64);
    std::vector<float> fin = std::vector<float>(64 * 64), fout = std::vector<float>(64 * 64),
                       fw = std::vector<float>(25);
    std::vector<int64_t> M = std::vector<int64_t>(49), H = std::vector<int64_t>(49 * 49);
    Inputs()
    {
        std::mt19937 rng(5);
        for (size_t i = 0; i < a.size(); i++) {
            // a lies in 96..159 and b within 4 of it, in 92..163, so neither wraps.
            a[i] = (uint8_t)(128 + (int)(rng() % 64) - 32);
            b[i] = (uint8_t)(a[i] + (int)(rng() % 9) - 4);
        }
        // Sparse levels as the quantiser leaves them.
        for (auto &v : levels)
            v = (int16_t)(rng() % 8 == 0 ? (int)(rng() % 41) - 20 : 0);
        for (auto &v : f0)
            v = (int32_t)(rng() % 4096);
        for (auto &v : f1)
            v = (int32_t)(rng() % 4096);
        // These dimensions match the 30 and 64 passed to cdef.select.
        const int nb = 30, nc = 64;
        ey.resize(nb * nc);
        euv.resize(nb * nc);
        for (auto &v : ey)
            v = 10000 + rng() % 5000;
        for (auto &v : euv)
            v = 3000 + rng() % 2000;
        for (auto &v : fin)
            v = (float)((int)(rng() % 2001) - 1000) / 1000.0f;
        for (auto &v : fw)
            v = (float)((int)(rng() % 2001) - 1000) / 1000.0f;
    }
    // Eight rows and columns into a and b, leaving margin above and left.
    const uint8_t *pa() const { return a.data() + 8 * S + 8; }
    const uint8_t *pb() const { return b.data() + 8 * S + 8; }
};

Inputs &inputs()
{
    static Inputs in;
    return in;
}

template <typename Call> void add(const std::string &name, const Level &lv, int items, Call call)
{
    const std::string full = name + "/" + lv.name;
    benchmark::RegisterBenchmark(full.c_str(), [lv, items, call](benchmark::State &st) {
        // One combined table for all families, allocated on the heap and freed when the benchmark
        // function returns.
        auto t = std::make_unique<lumo_dsp_t>();
        lumo_dsp_init(t.get(), lv.cpu);
        Inputs &in = inputs();
        for (auto _ : st) {
            benchmark::DoNotOptimize(call(*t, in));
            benchmark::ClobberMemory();
        }
        st.SetItemsProcessed(st.iterations() * items);
    });
}

int register_all()
{
    const uint32_t have = lumo_cpu_detect();
    constexpr ptrdiff_t S = Inputs::S;
    for (const Level &lv : kLevels) {
        if ((have & lv.cpu) != lv.cpu)
            continue;
        for (int k = 0; k < 3; k++) {
            // Class 0 gets 256 levels; classes 1 and 2 get 1024.
            const int n = k == 0 ? 256 : 1024;
            add("dequant/class" + std::to_string(k), lv, n, [k, n](const lumo_dsp_t &t, Inputs &in) {
                t.itx.dequant[k](in.levels.data(), n, 1100, 1300, in.dq.data());
                // The return value is one output element, giving DoNotOptimize something to
                // consume.
                return in.dq[3];
            });
        }
        add("cdef/dir", lv, 64, [](const lumo_dsp_t &t, Inputs &in) {
            uint32_t var;
            return t.cdef.dir(in.pa(), S, &var) + (int)var;
        });
        // The item count is 1, so the rate reads as whole selections per second.
        add("cdef/select30x64x8", lv, 1, [](const lumo_dsp_t &t, Inputs &in) {
            uint8_t l[8], c[8];
            // The 30, 64 and 8 passed here match the sizes of ey, euv, l and c. l and c receive
            // the chosen values.
            return t.cdef.select(in.ey.data(), in.euv.data(), 30, 64, 8, l, c, in.scratch.data());
        });
        const int narrow[] = {LUMO_TX_4X4, LUMO_TX_4X8, LUMO_TX_8X8, LUMO_TX_8X32};
        for (int tx : narrow) {
            const int n = lumo_tx_w(tx) * lumo_tx_h(tx);
            add(std::string("ipred/smooth/") + lumo_tx_names[tx], lv, n,
                [tx](const lumo_dsp_t &t, Inputs &in) {
                    // Top is taken from a and left from b, both one sample past the block origin.
                    t.ipred.smooth[tx](in.out.data(), in.pa() + 1, in.pb() + 1);
                    return in.out[5];
                });
        }
        // Every size here has a side of 4; names come from lumo_tx_names, for example
        // "satd/4x16/SSE42".
        const int four[] = {LUMO_TX_4X4, LUMO_TX_4X8, LUMO_TX_8X4, LUMO_TX_4X16, LUMO_TX_16X4};
        for (int tx : four) {
            const int n = lumo_tx_w(tx) * lumo_tx_h(tx);
            add(std::string("satd/") + lumo_tx_names[tx], lv, n,
                [tx](const lumo_dsp_t &t, Inputs &in) { return t.dist.satd[tx](in.pa(), S, in.pb(), S); });
        }
        add("stats/comb64x64", lv, 4096, [](const lumo_dsp_t &t, Inputs &in) {
            uint32_t s[2];
            // comb writes two statistics into s; the function returns their sum.
            t.dist.comb(in.pa(), S, 64, 64, s);
            return s[0] + s[1];
        });
        add("lr/wiener64x64", lv, 4096, [](const lumo_dsp_t &t, Inputs &in) {
            // Both tap sets sum to 128; vf here is -2 + 5 + 20 + 82 + 20 + 5 - 2.
            static const int16_t hf[7] = {3, -7, 15, 106, 15, -7, 3}, vf[7] = {-2, 5, 20, 82, 20, 5, -2};
            t.lr.wiener(in.out.data(), S, in.pa(), S, 64, 64, hf, vf);
            return in.out[7];
        });
        for (int pass = 0; pass < 2; pass++)
            add("lr/box_r" + std::to_string(2 - pass) + "_64x64", lv, 4096,
                [pass](const lumo_dsp_t &t, Inputs &in) {
                    // pass 0 (named r2) passes 36 and pass 1 (named r1) passes 8. Output goes to
                    // f0 at stride S.
                    t.lr.box[pass](in.f0.data(), S, in.pa(), S, 64, 64, pass ? 8 : 36);
                    return in.f0[9];
                });
        add("lr/sgr_mix64x64", lv, 4096, [](const lumo_dsp_t &t, Inputs &in) {
            // Combines source pa() with the f0 and f1 planes, using the weights -20 and 70, into
            // out.
            t.lr.sgr_mix(in.out.data(), S, in.pa(), S, in.f0.data(), in.f1.data(), S, 64, 64, -20, 70);
            return in.out[9];
        });
        add("lr/sse64x64", lv, 4096,
            [](const lumo_dsp_t &t, Inputs &in) { return t.lr.sse(in.pa(), S, in.pb(), S, 64, 64); });
        add("palnn/nearest64x64k8", lv, 4096, [](const lumo_dsp_t &t, Inputs &in) {
            static const uint8_t c[8] = {20, 50, 90, 120, 140, 170, 200, 240};
            // Eight ascending colours; the index plane is written to out at stride 64.
            return t.palnn.pal_nearest(in.pa(), S, 64, 64, c, 8, in.out.data(), 64);
        });
        add("palnn/nearest2_32x32k8", lv, 1024, [](const lumo_dsp_t &t, Inputs &in) {
            static const uint8_t cu[8] = {20, 50, 90, 120, 140, 170, 200, 240},
                                 cv[8] = {200, 30, 90, 60, 140, 10, 100, 240};
            // Matches pixel pairs from a and b against eight (u, v) colour pairs over 32x32.
            return t.palnn.pal_nearest2(in.pa(), in.pb(), S, 32, 32, cu, cv, 8, in.out.data(), 32);
        });
        add("palnn/conv3x3_32x32", lv, 1024, [](const lumo_dsp_t &t, Inputs &in) {
            // Reads fin at stride 64 and writes a 32x32 result to fout at stride 32, using a 3x3
            // kernel taken from fw.
            t.palnn.conv(in.fout.data(), 32, in.fin.data(), 64, 32, 32, in.fw.data(), 3, 3, 1, 1);
            return in.fout[4];
        });
        add("palnn/softsign4096", lv, 4096, [](const lumo_dsp_t &t, Inputs &in) {
            // fin is the only buffer passed, and the same fin also feeds conv3x3 and max.
            t.palnn.act(in.fin.data(), 4096, LUMO_NN_ACT_SOFTSIGN);
            return in.fin[4];
        });
        add("mc/warp8x8", lv, 64, [](const lumo_dsp_t &t, Inputs &in) {
            static const lumo_warp_shear_t sh = {640, -1280, 1920, 320};
            // The source is pa() + 8 * S + 8, which is 16 rows and columns into a. The block is
            // 8x8, written to out at stride 8.
            t.mc.warp(in.out.data(), nullptr, 8, in.pa() + 8 * S + 8, S, 23456, 40000, &sh, 8, 8);
            return in.out[9];
        });
        add("mc/scaled32x32", lv, 1024, [](const lumo_dsp_t &t, Inputs &in) {
            // A 32x32 block written to out at stride 32, with 1536 passed for both step arguments.
            t.mc.scaled(in.out.data(), nullptr, 32, in.pa(), S, 32, 32, 300, 700, 1536, 1536, 0, 0);
            return in.out[9];
        });
        // Copies of 8x8 and 64x64, counted as w * w pixels.
        for (int w : {8, 64})
            add("mc/copy" + std::to_string(w) + "x" + std::to_string(w), lv, w * w,
                [w](const lumo_dsp_t &t, Inputs &in) {
                    t.mc.copy(in.out.data(), S, in.pa(), S, w, w);
                    return in.out[9];
                });
        add("palnn/max4096", lv, 4096,
            [](const lumo_dsp_t &t, Inputs &in) { return t.palnn.max(in.fin.data(), 4096); });
    }
    return 0;
}

const int registered = register_all();

} // namespace
