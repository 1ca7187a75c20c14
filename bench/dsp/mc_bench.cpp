// Inter prediction kernels at every level the processor offers: sub-sample prediction (both
// passes, one pass), compound intermediates, compound average and blends, OBMC.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "api/param.h"
#include "common/cpu.h"
#include "dsp/mc.h"

namespace {

struct Level {
    const char *name;
    uint32_t cpu;
};
// Cumulative masks; unsupported levels are never registered.
const Level kLevels[] = {{"C", 0},
                         {"SSSE3", LUMO_SIMD_SSSE3},
                         {"AVX2", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42 | LUMO_SIMD_AVX | LUMO_SIMD_AVX2}};
// Square sizes from 4 to 128; the 128 case fills the whole 128x128 output buffers.
const int kSizes[][2] = {{4, 4}, {8, 8}, {16, 16}, {32, 32}, {64, 64}, {128, 128}};

// Shared inputs: a source plane with room for the filter footprint, two intermediates, a mask.
struct Inputs {
    // A 160x160 plane. From at() = (8, 8), a 128x128 block leaves 8 samples above and left, and 24
    // below and right, for filter taps.
    static constexpr ptrdiff_t kStride = 160;
    std::vector<uint8_t> src = std::vector<uint8_t>(kStride * kStride);
    // Intermediate values are drawn in 1013..15356.
    std::vector<uint16_t> a = std::vector<uint16_t>(128 * 128), b = std::vector<uint16_t>(128 * 128);
    std::vector<uint8_t> m = std::vector<uint8_t>(128 * 128), dst = std::vector<uint8_t>(128 * 128);
    std::vector<uint16_t> dst16 = std::vector<uint16_t>(128 * 128);
    Inputs()
    {
        std::mt19937 rng(7);
        for (auto &v : src)
            v = (uint8_t)rng();
        for (size_t i = 0; i < a.size(); i++) {
            a[i] = (uint16_t)(1013 + rng() % 14344);
            b[i] = (uint16_t)(1013 + rng() % 14344);
            // Mask values are 0..64.
            m[i] = (uint8_t)(rng() % 65);
        }
    }
    const uint8_t *at() const { return src.data() + 8 * kStride + 8; }
};

Inputs &inputs()
{
    static Inputs in;
    return in;
}

template <typename Call> void add(const std::string &name, const Level &lv, int w, int h, Call call)
{
    // Produces names such as "blend/16x16/AVX2".
    const std::string full = name + "/" + std::to_string(w) + "x" + std::to_string(h) + "/" + lv.name;
    benchmark::RegisterBenchmark(full.c_str(), [lv, w, h, call](benchmark::State &st) {
        lumo_mc_fns_t t;
        lumo_mc_init(&t, lv.cpu);
        Inputs &in = inputs();
        for (auto _ : st) {
            // Size is passed as arguments rather than captured, so every kernel lambda is
            // capture-free.
            call(t, in, w, h);
            benchmark::ClobberMemory();
        }
        st.SetItemsProcessed(st.iterations() * w * h);
    });
}

int register_all()
{
    const uint32_t have = lumo_cpu_detect();
    for (const Level &lv : kLevels) {
        if ((have & lv.cpu) != lv.cpu)
            continue;
        for (const auto &s : kSizes) {
            const int w = s[0], h = s[1];
            add("put_regular_hv", lv, w, h, [](const lumo_mc_fns_t &t, Inputs &in, int w, int h) {
                // The last two arguments are both nonzero in the _hv cases and one of them is zero
                // in the _h and _v cases. Output is 8-bit at stride 128.
                t.put16[LUMO_MC_REGULAR](in.dst.data(), 128, in.at(), Inputs::kStride, w, h, 5, 11);
            });
            add("put_sharp_h", lv, w, h, [](const lumo_mc_fns_t &t, Inputs &in, int w, int h) {
                t.put16[LUMO_MC_SHARP](in.dst.data(), 128, in.at(), Inputs::kStride, w, h, 7, 0);
            });
            add("put_smooth_v", lv, w, h, [](const lumo_mc_fns_t &t, Inputs &in, int w, int h) {
                t.put16[LUMO_MC_SMOOTH](in.dst.data(), 128, in.at(), Inputs::kStride, w, h, 0, 9);
            });
            add("prep_regular_hv", lv, w, h, [](const lumo_mc_fns_t &t, Inputs &in, int w, int h) {
                // prep writes the 16-bit intermediate into dst16, with the same source and
                // positions as put.
                t.prep16[LUMO_MC_REGULAR](in.dst16.data(), 128, in.at(), Inputs::kStride, w, h, 3, 13);
            });
            add("prep_dual_hv", lv, w, h, [](const lumo_mc_fns_t &t, Inputs &in, int w, int h) {
                // Applies the sharp and smooth filter types together in one dual-filter call.
                t.prep_dual(in.dst16.data(), 128, in.at(), Inputs::kStride, w, h, 3, 13, LUMO_MC_SHARP,
                            LUMO_MC_SMOOTH);
            });
            add("avg", lv, w, h, [](const lumo_mc_fns_t &t, Inputs &in, int w, int h) {
                // Averages the two 16-bit intermediates a and b, both at stride 128, into 8-bit
                // dst.
                t.avg(in.dst.data(), 128, in.a.data(), in.b.data(), 128, w, h);
            });
            add("blend", lv, w, h, [](const lumo_mc_fns_t &t, Inputs &in, int w, int h) {
                t.blend(in.dst.data(), 128, in.a.data(), in.b.data(), 128, in.m.data(), 128, w, h);
            });
            add("diffwtd", lv, w, h, [](const lumo_mc_fns_t &t, Inputs &in, int w, int h) {
                // The mask buffer m goes first, with a and b as the two inputs and a final 0.
                t.diffwtd(in.m.data(), 128, in.a.data(), in.b.data(), 128, w, h, 0);
            });
            add("blend8", lv, w, h, [](const lumo_mc_fns_t &t, Inputs &in, int w, int h) {
                // Both 8-bit sources come from src, the second 7 bytes along. 128 + 7 = 135 stays
                // within the 160 stride.
                t.blend8(in.dst.data(), 128, in.src.data(), 160, in.src.data() + 7, 160, in.m.data(), 128, w,
                         h);
            });
            // Registered only for 4x4 through 32x32.
            if (h <= 32)
                add("obmc_v", lv, w, h, [](const lumo_mc_fns_t &t, Inputs &in, int w, int h) {
                    t.obmc_v(in.dst.data(), 128, in.src.data(), 160, w, h);
                });
            add("bilin_hv", lv, w, h, [](const lumo_mc_fns_t &t, Inputs &in, int w, int h) {
                // The bilinear path uses the same source pointer as put, with 3 and 5 as the
                // position arguments.
                t.bilin(in.dst.data(), 128, in.at(), Inputs::kStride, w, h, 3, 5);
            });
        }
    }
    return 0;
}

const int registered = register_all();

} // namespace
