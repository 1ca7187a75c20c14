// Distortion and statistics kernels at every level the processor offers: SAD (single, half-row,
// multi-candidate), difference variance, SATD, SSE, coefficient SSE and the SSIM kernels.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "api/param.h"
#include "common/cpu.h"
#include "dsp/dist.h"

namespace {

// Pairs a display name with the feature mask that the kernel table is initialised from. A level
// runs only when the detected mask holds every bit of it.
struct Level {
    const char *name;
    uint32_t cpu;
};
// The masks are cumulative, so the AVX2 entry also needs SSSE3, SSE4.2 and AVX. The C entry has
// mask 0, and have & 0 == 0 always passes the check below.
const Level kLevels[] = {{"C", 0},
                         {"SSSE3", LUMO_SIMD_SSSE3},
                         {"AVX2", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42 | LUMO_SIMD_AVX | LUMO_SIMD_AVX2}};
const int kSizes[] = {LUMO_TX_4X4, LUMO_TX_8X8, LUMO_TX_16X16, LUMO_TX_32X32, LUMO_TX_64X64, LUMO_TX_16X4};

struct Inputs {
    static constexpr ptrdiff_t kStride = 2048 + 48; // not a power of two: rows spread over the cache sets
    // Each buffer holds 80 rows of 2096 bytes. The widest read is 1920 + 1 bytes, which stays
    // inside one row, and the tallest is 64 rows.
    std::vector<uint8_t> a = std::vector<uint8_t>(kStride * 80), b = std::vector<uint8_t>(kStride * 80);
    Inputs()
    {
        std::mt19937 rng(11);
        for (size_t i = 0; i < a.size(); i++) {
            a[i] = (uint8_t)rng();
            // rng() % 17 - 8 spans -8..8, so each b sample is within 8 of its a sample, wrapping
            // modulo 256 through the cast.
            b[i] = (uint8_t)(a[i] + rng() % 17 - 8);
        }
    }
};

// The function-local static is built on the first benchmark run and then shared by every benchmark
// in this file.
Inputs &inputs()
{
    static Inputs in;
    return in;
}

template <typename Call> void add(const std::string &name, const Level &lv, int w, int h, Call call)
{
    // Produces names such as "dist/sad/8x8/AVX2", so the levels of one kernel and size sort next
    // to each other.
    const std::string full =
        "dist/" + name + "/" + std::to_string(w) + "x" + std::to_string(h) + "/" + lv.name;
    benchmark::RegisterBenchmark(full.c_str(), [lv, w, h, call](benchmark::State &st) {
        lumo_dist_fns_t t;
        // The table is rebuilt from lv.cpu each time the benchmark function runs, outside the
        // timed loop.
        lumo_dist_init(&t, lv.cpu);
        Inputs &in = inputs();
        for (auto _ : st)
            benchmark::DoNotOptimize(call(t, in));
        // Counts pixels per call, so the items/s figure reads as pixels per second.
        st.SetItemsProcessed(st.iterations() * w * h);
    });
}

constexpr ptrdiff_t S = Inputs::kStride;

int register_all()
{
    const uint32_t have = lumo_cpu_detect();
    for (const Level &lv : kLevels) {
        // Skips the whole level when the processor lacks any bit of its mask.
        if ((have & lv.cpu) != lv.cpu)
            continue;
        for (int tx : kSizes) {
            const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
            add("sad", lv, w, h, [tx](const lumo_dist_fns_t &t, Inputs &in) {
                // Starting b one byte in gives the second operand an alignment different from the
                // first.
                return t.sad[tx](in.a.data(), S, in.b.data() + 1, S);
            });
            add("sad_half", lv, w, h, [tx](const lumo_dist_fns_t &t, Inputs &in) {
                return t.sad_half[tx](in.a.data(), S, in.b.data() + 1, S);
            });
            add("var", lv, w, h, [tx](const lumo_dist_fns_t &t, Inputs &in) {
                uint32_t sse;
                // Adds the SSE output to the returned variance so that both results reach
                // DoNotOptimize.
                return t.var[tx](in.a.data(), S, in.b.data() + 1, S, &sse) + sse;
            });
            add("satd", lv, w, h, [tx](const lumo_dist_fns_t &t, Inputs &in) {
                return t.satd[tx](in.a.data(), S, in.b.data() + 1, S);
            });
        }
        for (const auto &wh : {std::pair{64, 64}, std::pair{1920, 64}}) {
            const int w = wh.first, h = wh.second;
            add("sse", lv, w, h, [w, h](const lumo_dist_fns_t &t, Inputs &in) {
                return t.sse(in.a.data(), S, in.b.data() + 1, S, w, h);
            });
        }
        // A 1920-wide row of 4x4 block statistics and its 479 windows.
        add("ssim_row", lv, 1920, 4, [](const lumo_dist_fns_t &t, Inputs &in) {
            // Two block rows of 480 four-int entries. The index x / 4 advances by two for each
            // 8-column call.
            int32_t sums[2][480][4];
            // r * 4 * S places the second block row four lines below the first.
            for (int r = 0; r < 2; r++)
                for (int x = 0; x < 1920; x += 8)
                    t.ssim_stats(in.a.data() + r * 4 * S + x, S, in.b.data() + r * 4 * S + x, S,
                                 (int32_t(*)[4])sums[r][x / 4]);
            float s = 0;
            // Processes windows in groups of four. At x = 476 only 479 - 476 = 3 remain, so the
            // last call gets 3.
            for (int x = 0; x < 479; x += 4)
                s += t.ssim_end(sums[0] + x, sums[1] + x, 479 - x < 4 ? 479 - x : 4);
            return s;
        });
    }
    return 0;
}

// Registration runs during static initialisation, before the benchmark library parses its
// arguments.
const int registered = register_all();

} // namespace
