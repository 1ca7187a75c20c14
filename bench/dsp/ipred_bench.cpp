// Intra kernels at every level the processor offers: smooth family, Paeth, fill, directional
// zones, filter intra, chroma-from-luma, edge filter and palette prediction.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "api/param.h"
#include "common/cpu.h"
#include "dsp/ipred.h"

namespace {

// Name plus cumulative feature mask; a level is registered only if the detected mask contains all
// of it.
struct Level {
    const char *name;
    uint32_t cpu;
};
const Level kLevels[] = {{"C", 0},
                         {"SSSE3", LUMO_SIMD_SSSE3},
                         {"AVX2", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42 | LUMO_SIMD_AVX | LUMO_SIMD_AVX2}};
const int kSizes[] = {LUMO_TX_4X4, LUMO_TX_8X8, LUMO_TX_16X16, LUMO_TX_32X32, LUMO_TX_64X64};

struct Inputs {
    // A shared edge buffer that both neighbour pointers index into. dst has LUMO_IPRED_STRIDE
    // bytes per row for 64 rows.
    std::vector<uint8_t> edge = std::vector<uint8_t>(600), dst = std::vector<uint8_t>(LUMO_IPRED_STRIDE * 64);
    std::vector<uint8_t> luma = std::vector<uint8_t>(64 * 64), map = std::vector<uint8_t>(64 * 64);
    std::vector<int16_t> cfl = std::vector<int16_t>(LUMO_CFL_STRIDE * 32);
    // Eight palette entries. Map values come from rng() & 7, so every index stays in 0..7.
    uint8_t pal[8] = {3, 40, 90, 120, 160, 200, 230, 255};
    Inputs()
    {
        std::mt19937 rng(5);
        for (auto &v : edge)
            v = (uint8_t)rng();
        for (auto &v : luma)
            v = (uint8_t)rng();
        for (auto &v : map)
            v = (uint8_t)(rng() & 7);
        for (auto &v : cfl)
            v = (int16_t)(rng() % 2041);
    }
    // top starts 32 bytes in and left at 320, so samples just before each pointer and 280 bytes
    // after left stay inside the 600-byte edge.
    const uint8_t *top() const { return edge.data() + 32; }
    const uint8_t *left() const { return edge.data() + 320; }
};

// Built once on first use and shared by every benchmark in the file.
Inputs &inputs()
{
    static Inputs in;
    return in;
}

template <typename Call> void add(const std::string &name, const Level &lv, int w, int h, Call call)
{
    const std::string full =
        "ipred/" + name + "/" + std::to_string(w) + "x" + std::to_string(h) + "/" + lv.name;
    benchmark::RegisterBenchmark(full.c_str(), [lv, w, h, call](benchmark::State &st) {
        lumo_ipred_fns_t t;
        lumo_ipred_init(&t, lv.cpu);
        Inputs &in = inputs();
        for (auto _ : st) {
            // The kernels return nothing here. ClobberMemory makes their writes to dst count as
            // observed, so the calls are kept.
            call(t, in);
            benchmark::ClobberMemory();
        }
        // Items are predicted pixels, w * h per call.
        st.SetItemsProcessed(st.iterations() * w * h);
    });
}

int register_all()
{
    const uint32_t have = lumo_cpu_detect();
    for (const Level &lv : kLevels) {
        if ((have & lv.cpu) != lv.cpu)
            continue;
        for (int tx : kSizes) {
            const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
            add("smooth", lv, w, h, [tx](const lumo_ipred_fns_t &t, Inputs &in) {
                t.smooth[tx](in.dst.data(), in.top(), in.left());
            });
            add("smooth_v", lv, w, h, [tx](const lumo_ipred_fns_t &t, Inputs &in) {
                t.smooth_v[tx](in.dst.data(), in.top(), in.left());
            });
            add("paeth", lv, w, h, [tx](const lumo_ipred_fns_t &t, Inputs &in) {
                t.paeth[tx](in.dst.data(), in.top(), in.left());
            });
            add("fill", lv, w, h,
                [tx](const lumo_ipred_fns_t &t, Inputs &in) { t.fill[tx](in.dst.data(), 77); });
            // Each angle becomes its own benchmark, named dir45, dir113 and so on. The two
            // trailing arguments are 0.
            for (int angle : {45, 113, 157, 203})
                add("dir" + std::to_string(angle), lv, w, h,
                    [w, h, angle](const lumo_ipred_fns_t &t, Inputs &in) {
                        t.dir(in.dst.data(), in.top(), in.left(), w, h, angle, 0, 0);
                    });
            add("pal", lv, w, h, [w, h](const lumo_ipred_fns_t &t, Inputs &in) {
                // The map is read with stride 64, matching its 64x64 layout.
                t.pal_pred(in.dst.data(), in.pal, in.map.data(), 64, w, h);
            });
            // With these sizes only 64x64 is skipped, so the filter and CfL benchmarks cover 4x4
            // to 32x32.
            if (w > 32)
                continue;
            add("filter", lv, w, h, [w, h](const lumo_ipred_fns_t &t, Inputs &in) {
                t.filter(in.dst.data(), in.top(), in.left(), w, h, 2);
            });
            // Luma is 2w by 2h. At w = 32 that is 64x64, exactly the luma buffer at stride 64.
            add("cfl_luma420", lv, w, h, [w, h](const lumo_ipred_fns_t &t, Inputs &in) {
                // cfl_luma returns a value, which DoNotOptimize consumes alongside the
                // ClobberMemory in add.
                benchmark::DoNotOptimize(
                    t.cfl_luma(in.cfl.data(), in.luma.data(), 64, w, h, 1, 1, 2 * w, 2 * h));
            });
            add("cfl_pred", lv, w, h, [w, h](const lumo_ipred_fns_t &t, Inputs &in) {
                t.cfl_pred(in.dst.data(), in.cfl.data(), 1020, -7, w, h);
            });
        }
        // Registered once per level, outside the size loop, with 129 samples counted as 129 items.
        add("edge_filter", lv, 129, 1,
            [](const lumo_ipred_fns_t &t, Inputs &in) { t.edge_filter(in.dst.data(), in.top(), 129, 3); });
    }
    return 0;
}

// Registration runs during static initialisation.
const int registered = register_all();

} // namespace
