// In-loop filter kernels at every level the processor offers: deblocking edges by length and
// direction, CDEF direction search and block filters, Wiener filter and self-guided box filters.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "api/param.h"
#include "common/cpu.h"
#include "dsp/cdef.h"
#include "dsp/deblock.h"
#include "dsp/lr.h"

namespace {

struct Level {
    const char *name;
    uint32_t cpu;
};
// Cumulative masks; a level runs only when all its bits are detected.
const Level kLevels[] = {{"C", 0},
                         {"SSSE3", LUMO_SIMD_SSSE3},
                         {"AVX2", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42 | LUMO_SIMD_AVX | LUMO_SIMD_AVX2}};

struct Inputs {
    // 416-byte rows and 96 rows give room for the 384-wide Wiener block plus margins.
    static constexpr ptrdiff_t kStride = 416;
    std::vector<uint8_t> plane = std::vector<uint8_t>(kStride * 96);
    std::vector<uint8_t> out = std::vector<uint8_t>(kStride * 96);
    std::vector<uint16_t> cdef_tmp = std::vector<uint16_t>(LUMO_CDEF_TMP_STRIDE * LUMO_CDEF_TMP_ROWS);
    std::vector<int32_t> flt = std::vector<int32_t>(LUMO_LR_MAX_W * LUMO_LR_MAX_H);
    // Sixteen per-edge levels, each in 20..59.
    uint8_t lvl[16];
    Inputs()
    {
        // flat areas with small steps every 8 samples: the deblocking filters take their wide paths
        std::mt19937 rng(11);
        for (size_t i = 0; i < plane.size(); i++) {
            const int x = (int)(i % kStride), y = (int)(i / kStride);
            // Alternates 8x8 tiles between 100 and 103 with 0/1 noise. For example, x = 8, y = 0
            // gives (1 + 0) & 1 = 1, so 103 or 104.
            plane[i] = (uint8_t)(100 + 3 * ((x / 8 + y / 8) & 1) + (int)(rng() % 2));
        }
        for (auto &v : cdef_tmp)
            v = (uint16_t)(rng() % 256);
        for (auto &v : lvl)
            v = (uint8_t)(20 + rng() % 40);
    }
    // Sixteen rows and columns in, leaving margin for filter taps that reach up and left.
    uint8_t *at() { return plane.data() + 16 * kStride + 16; }
};

Inputs &inputs()
{
    static Inputs in;
    return in;
}

// All three tables share one call signature, so a single add serves deblocking, CDEF and
// restoration.
struct Tables {
    lumo_deblock_fns_t dbk;
    lumo_cdef_fns_t cdef;
    lumo_lr_fns_t lr;
};

template <typename Call> void add(const std::string &name, const Level &lv, int items, Call call)
{
    // No size is appended here; callers put it in the name, as in "wiener/64x64/AVX2".
    const std::string full = name + "/" + lv.name;
    benchmark::RegisterBenchmark(full.c_str(), [lv, items, call](benchmark::State &st) {
        // All three tables are initialised on each run, whichever one the call uses.
        Tables t;
        lumo_deblock_init(&t.dbk, lv.cpu);
        lumo_cdef_init(&t.cdef, lv.cpu);
        lumo_lr_init(&t.lr, lv.cpu);
        Inputs &in = inputs();
        for (auto _ : st) {
            // The return value and ClobberMemory together keep both the result and the writes to
            // the shared buffers observed.
            benchmark::DoNotOptimize(call(t, in));
            benchmark::ClobberMemory();
        }
        st.SetItemsProcessed(st.iterations() * items);
    });
}

int register_all()
{
    const uint32_t have = lumo_cpu_detect();
    static const char *const kDir[2] = {"vert", "horz"};
    static const int kLen[LUMO_LF_LENS] = {4, 6, 8, 16};
    for (const Level &lv : kLevels) {
        if ((have & lv.cpu) != lv.cpu)
            continue;
        // Registers one benchmark per direction and length, for example
        // "deblock_horz_16/64/SSSE3". kLen only supplies the name.
        for (int dir = 0; dir < LUMO_LF_DIRS; dir++)
            for (int len = 0; len < LUMO_LF_LENS; len++)
                add("deblock_" + std::string(kDir[dir]) + "_" + std::to_string(kLen[len]) + "/64", lv, 64,
                    [dir, len](const Tables &t, Inputs &in) {
                        // at() + 8 is column 24, a multiple of 8, so the edge sits on a tile step
                        // of the test pattern.
                        t.dbk.edge[dir][len](in.at() + 8, Inputs::kStride, in.lvl, 16, t.dbk.lim[0]);
                        // plane[0] lies outside the filtered area; it only gives DoNotOptimize a
                        // value.
                        return in.plane[0];
                    });
        add("cdef_dir/8x8", lv, 64, [](const Tables &t, Inputs &in) {
            uint32_t var;
            // Folds the variance output into the returned direction so both are consumed.
            return t.cdef.dir(in.at(), Inputs::kStride, &var) + (int)var;
        });
        static const char *const kCdefSize[LUMO_CDEF_SIZES] = {"8x8", "4x8", "4x4"};
        // Items are the pixels of each block size: 8x8 = 64, 4x8 = 32, 4x4 = 16.
        static const int kCdefItems[LUMO_CDEF_SIZES] = {64, 32, 16};
        // Both strengths, then the primary or the secondary taps alone (strength candidates with a zero).
        static const int kCdefStr[3][2] = {{9, 2}, {9, 0}, {0, 2}};
        static const char *const kCdefTaps[3] = {"", "_pri", "_sec"};
        for (int k = 0; k < 3; k++)
            for (int s = 0; s < LUMO_CDEF_SIZES; s++)
                add("cdef_filter" + std::string(kCdefTaps[k]) + "/" + kCdefSize[s], lv, kCdefItems[s],
                    [s, k](const Tables &t, Inputs &in) {
                        // The source starts at row 2, column 2 of the temporary, leaving a
                        // two-sample border. The output stride is 16.
                        t.cdef.filter[s](in.out.data(), 16, in.cdef_tmp.data() + 2 * LUMO_CDEF_TMP_STRIDE + 2,
                                         kCdefStr[k][0], kCdefStr[k][1], 5, 5);
                        return in.out[0];
                    });
        for (int w : {64, 128, 384})
            add("wiener/" + std::to_string(w) + "x64", lv, w * 64, [w](const Tables &t, Inputs &in) {
                // Each tap set sums to 128. For hf: 3 - 7 + 15 + 106 + 15 - 7 + 3 = 128.
                static const int16_t hf[7] = {3, -7, 15, 106, 15, -7, 3}, vf[7] = {-2, 6, 20, 80, 20, 6, -2};
                t.lr.wiener(in.out.data(), Inputs::kStride, in.at(), Inputs::kStride, w, 64, hf, vf);
                return in.out[0];
            });
        // r = 0 runs box[0], named r2, with 36; r = 1 runs box[1], named r1, with 8. Output goes
        // to flt at stride 64.
        for (int r = 0; r < 2; r++)
            add("sgr_box_r" + std::to_string(2 - r) + "/64x64", lv, 64 * 64,
                [r](const Tables &t, Inputs &in) {
                    t.lr.box[r](in.flt.data(), 64, in.at(), Inputs::kStride, 64, 64, r ? 8 : 36);
                    return in.flt[0];
                });
    }
    return 0;
}

// Registration runs during static initialisation.
const int registered = register_all();

} // namespace
