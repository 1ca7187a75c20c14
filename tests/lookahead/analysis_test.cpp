// Lookahead analysis against straightforward computations, and the batch statistics' boost on
// static, panning and scene-cut clips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "bitstream/block.h"
#include "common/cpu.h"
#include "la_harness.h"
#include "ratecontrol/rc_log.h"

namespace {

// Plain DC prediction and block variances, written from the rules without the kernels.
int64_t naive_var(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs, int w, int h)
{
    // Variance of the difference a - b, computed as ss - s²/(w*h) with integer division; a
    // constant difference d over 16x16 gives 256d² - (256d)²/256 = 0.
    int64_t s = 0, ss = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int d = a[y * as + x] - b[y * bs + x];
            s += d, ss += d * d;
        }
    return ss - s * s / (w * h);
}

int64_t naive_intra(const uint8_t *p, ptrdiff_t st, int bx, int by, int res_class, int *homog)
{
    // Sub-block size for DC prediction: 4 for the top-left block, 16 for the other blocks of the
    // first row or column, and 4 or 8 inside the picture depending on whether res_class is below
    // 3.
    const int n = bx == 0 && by == 0 ? 4 : (bx == 0 || by == 0) ? 16 : (res_class < 3 ? 4 : 8);
    uint8_t pred[256];
    for (int sy = 0; sy < 16; sy += n)
        for (int sx = 0; sx < 16; sx += n) {
            const int x = bx * 16 + sx, y = by * 16 + sy;
            int sa = 0, sl = 0, dc;
            for (int i = 0; i < n; i++) {
                // A missing neighbour adds 0; the branches below use a sum only when its side
                // exists.
                sa += y > 0 ? p[(y - 1) * st + x + i] : 0;
                sl += x > 0 ? p[(y + i) * st + x - 1] : 0;
            }
            const int lg = n == 4 ? 2 : n == 8 ? 3 : 4;
            // The rounding offset is half the sample count: with both sides and n = 4, eight
            // samples give (sa + sl + 4) >> 3; a block with no neighbours predicts 128.
            if (x > 0 && y > 0)
                dc = (sa + sl + n) >> (lg + 1);
            else if (y > 0)
                dc = (sa + n / 2) >> lg;
            else if (x > 0)
                dc = (sl + n / 2) >> lg;
            else
                dc = 128;
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++)
                    pred[(sy + i) * 16 + sx + j] = (uint8_t)dc;
        }
    const uint8_t *src = p + by * 16 * st + bx * 16;
    const int64_t v16 = naive_var(src, st, pred, 16, 16, 16);
    int64_t vmax = 0, vmin = INT64_MAX, s4 = 0;
    for (int i = 0; i < 16; i++) {
        // Bits i >> 2 pick the row of the 4x4 sub-block and i & 3 its column; pred has stride 16,
        // so one row of sub-blocks spans 64 bytes.
        const int64_t v = naive_var(src + (i >> 2) * 4 * st + (i & 3) * 4, st,
                                    pred + (i >> 2) * 64 + (i & 3) * 4, 16, 4, 4);
        vmax = std::max(vmax, v), vmin = std::min(vmin, v), s4 += v;
    }
    *homog = 0;
    // A block is homogeneous when its 16x16 variance is small (any value passes for res_class 3)
    // and the largest 4x4 variance is within 60 times the smallest (140 for class 3); it then
    // costs its 16x16 variance, and otherwise the sum of its sixteen 4x4 variances.
    if ((v16 < 80000 || res_class == 3) && (double)vmax / (vmin + 1.0) < (res_class == 3 ? 140 : 60)) {
        *homog = 1;
        return v16;
    }
    return s4;
}

TEST(LaAnalysis, IntraCostMatchesStraightforwardComputation)
{
    lumo_dsp_t dsp;
    lumo_dsp_init(&dsp, lumo_cpu_detect());
    std::mt19937 rng(5);
    // The stride is wider than the picture, so the kernels must honour it.
    const int w = 80, h = 64, st = 96;
    std::vector<uint8_t> pic((size_t)st * h);
    // Three contents: uniform noise, a horizontal ramp with 2-bit noise, and an 8x8 checkerboard
    // of 30 and 220.
    for (int kind = 0; kind < 3; kind++) {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                pic[y * st + x] = kind == 0   ? (uint8_t)(rng() & 255)
                                  : kind == 1 ? (uint8_t)(100 + x + ((rng() & 3)))
                                              : (uint8_t)((x / 8 + y / 8) % 2 ? 30 : 220);
        // Classes 0 and 3 exercise both interior sub-block sizes and both homogeneity thresholds.
        for (int rc : {0, 3})
            for (int by = 0; by < h / 16; by++)
                for (int bx = 0; bx < w / 16; bx++) {
                    uint8_t homog;
                    int expect_homog;
                    const int64_t got = lumo_la_intra_cost(&dsp, pic.data(), st, w, h, bx, by, rc, &homog);
                    EXPECT_EQ(got, naive_intra(pic.data(), st, bx, by, rc, &expect_homog))
                        << kind << " " << rc << " " << bx << " " << by;
                    EXPECT_EQ(homog, expect_homog);
                }
    }
}

TEST(LaAnalysis, NormalisationNoiseFloorAndSimilarity)
{
    lumo_frame_t f[3] = {};
    f[0].i_cost[0] = 25600;
    f[1].i_cost[0] = 51200, f[1].i_cost[1] = 25600, f[1].i_cost[2] = 25600;
    f[2].i_cost[0] = 51200, f[2].i_cost[1] = 12800, f[2].i_cost[2] = 25600;
    lumo_frame_t *list[3] = {&f[0], &f[1], &f[2]};
    lumo_la_normalise(list, 3, 4);
    EXPECT_DOUBLE_EQ(f[0].d_norm[0], 125);
    EXPECT_DOUBLE_EQ(f[2].d_norm[1], 112.5);
    // O2 = X1 - sqrt(b) sqrt(a) / sqrt(c) with a = 37.5 * 150, b = c = 25 * 125
    EXPECT_NEAR(f[2].d_noise, 75, 1e-9);
    EXPECT_NEAR(f[0].d_noise, 75, 1e-9);
    EXPECT_NEAR(f[1].d_noise, 75, 1e-9);
    EXPECT_DOUBLE_EQ(f[0].d_sim, 1);
    EXPECT_NEAR(f[1].d_sim, std::sqrt(3125.0) / 50 * std::sqrt(50.0 / 75), 1e-12);
    EXPECT_NEAR(f[2].d_sim, 1, 1e-12);
    EXPECT_NEAR(f[2].d_sim_acc, f[1].d_sim, 1e-12);
}

TEST(LaAnalysis, NoiseEstimate)
{
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 4);
    const int w = 96, h = 96;
    std::vector<uint8_t> flat(w * h, 128), noisy(w * h);
    for (auto &v : noisy)
        v = (uint8_t)std::clamp((int)std::lround(128 + noise(rng)), 0, 255);
    EXPECT_DOUBLE_EQ(lumo_la_noise(flat.data(), w, w, h, 50), 0);
    EXPECT_NEAR(lumo_la_noise(noisy.data(), w, w, h, 50), 4, 0.6);
    EXPECT_DOUBLE_EQ(lumo_la_noise(flat.data(), w, 4, 4, 50), -1); // four interior pixels only
}

TEST(LaAnalysis, TextDetector)
{
    const int w = 512, h = 384;
    std::vector<uint8_t> text(w * h, 250), smooth(w * h);
    std::mt19937 rng(9);
    // lines of 5x7 glyphs with one-sample strokes
    for (int line = 0; line * 12 + 10 < h; line++)
        for (int c = 0; c * 7 + 6 < w; c++)
            for (int k = 0; k < 12; k++) {
                const int gx = (int)(rng() % 5), gy = (int)(rng() % 7);
                text[(line * 12 + 2 + gy) * w + c * 7 + 1 + gx] = 20;
            }
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            smooth[y * w + x] = (uint8_t)(128 + 60 * std::sin(x * 0.03) * std::cos(y * 0.02));
    EXPECT_TRUE(lumo_la_text_detect(text.data(), w, w, h));
    EXPECT_FALSE(lumo_la_text_detect(smooth.data(), w, w, h));
}

int texture(int p, int x, int y)
{
    if (p)
        return 128;
    // Luma is a coordinate hash folded into 40..209; any plane with p nonzero is flat at 128.
    const uint32_t hsh = (uint32_t)x * 73856093u ^ (uint32_t)y * 19349663u;
    return (int)(40 + (hsh >> 7) % 170);
}

// A picture and its copy: every block finds the zero vector at no cost; a picture displaced by
// whole analysis samples: the costs at the vectors found equal plain variances.
TEST(LaAnalysis, InterCostsOnKnownMotion)
{
    LaHarness hz;
    ASSERT_TRUE(hz.open(128, 96, 4, 64, 3));
    // a and b hold the same cone picture; c is a copied with a displacement.
    lumo_frame_t *a = lumo_pic_take(&hz.pool), *b = lumo_pic_take(&hz.pool), *c = lumo_pic_take(&hz.pool);
    for (int y = 0; y < 96; y++)
        for (int x = 0; x < 128; x++) {
            // a cone with smooth detail: one clear minimum for the search, costs everywhere else
            const double r = std::hypot(x - 64.0, y - 48.0);
            const int v = (int)(230 - 1.5 * r + 12 * std::sin(x * 0.2) * std::sin(y * 0.17));
            a->pic.p_plane[0][y * a->pic.i_stride[0] + x] = b->pic.p_plane[0][y * b->pic.i_stride[0] + x] =
                (uint8_t)v;
        }
    for (int y = 0; y < 96; y++)
        for (int x = 0; x < 128; x++)
            c->pic.p_plane[0][y * c->pic.i_stride[0] + x] =
                a->pic.p_plane[0][std::min(y + 4, 95) * a->pic.i_stride[0] + std::min(x + 6, 127)];
    for (lumo_frame_t *f : {a, b, c})
        ASSERT_EQ(lumo_la_prepare(&hz.ana, f), 0);
    // b is identical to a, so the zero vector is free and every inter cost is 0.
    lumo_la_analyse(&hz.ana, b, a, nullptr);
    int64_t sum_i = 0;
    for (int i = 0; i < b->i_la_blocks; i++) {
        const lumo_la_block_t &k = b->p_la_blocks[i];
        EXPECT_EQ(k.i_zero, 0);
        EXPECT_EQ(k.i_best, 0);
        EXPECT_EQ(k.i_ref, 1);
        sum_i += k.i_intra;
    }
    EXPECT_EQ(b->i_cost[0], sum_i);
    EXPECT_EQ(b->i_cost[1], 0);
    EXPECT_EQ(b->i_cost[2], 0); // no second reference: C_1 takes C_0
    lumo_la_analyse(&hz.ana, c, a, nullptr);
    // Vectors are in eighths of an analysis sample: mv & 7 being 0 means a whole-sample vector, mv
    // / 8 its offset, and i_shift scales the displacement to the analysis grid.
    const int s = hz.ana.i_shift;
    int exact = 0;
    // The last block row and column are skipped, because the edge clamping breaks the displacement
    // there.
    for (int by = 0; by + 1 < hz.ana.i_rows; by++)
        for (int bx = 0; bx + 1 < hz.ana.i_cols; bx++) {
            const lumo_la_block_t &k = c->p_la_blocks[by * hz.ana.i_cols + bx];
            if (k.i_ref != 1 || (k.mv[0] & 7) || (k.mv[1] & 7))
                continue;
            const int64_t v =
                naive_var(c->p_ana + by * 16 * c->i_ana_stride + bx * 16, c->i_ana_stride,
                          a->p_ana + (by * 16 + k.mv[1] / 8) * a->i_ana_stride + bx * 16 + k.mv[0] / 8,
                          a->i_ana_stride, 16, 16);
            EXPECT_LE(v, k.i_best); // the penalty only adds
            // With shift s = 1 the expected vector is (6 >> 1, 4 >> 1) = (3, 2) samples, i.e. (24,
            // 16) in eighths.
            exact += k.mv[0] == (6 >> s) * 8 && k.mv[1] == (4 >> s) * 8;
        }
    EXPECT_GT(exact, 0);
    for (lumo_frame_t *f : {a, b, c})
        lumo_pic_release(f);
    hz.close();
}

// What the analysis and the batch statistics gave one decided record.
struct LaResult {
    int poc, type, level, scc;
    int64_t cost[3], best, comp;
    double sim, noise;
    int32_t boost;
    std::vector<int64_t> blocks;
    // The defaulted comparison takes every field, including the per-block values, so two runs
    // match only when they agree everywhere.
    bool operator==(const LaResult &) const = default;
};

// A textured, noisy picture panning by three samples a frame, through the lookahead with its jobs
// on `threads` workers (0: on the caller's thread); the records in the order they left.
std::vector<LaResult> run_moving_clip(int threads)
{
    LaHarness hz;
    EXPECT_TRUE(hz.open(192, 128, 4, 24, 7, {}, threads));
    std::vector<lumo_frame_t *> out;
    for (int i = 0; i < 40; i++)
        hz.push(
            [i](int p, int x, int y) {
                if (p)
                    return 128;
                const uint32_t h =
                    ((uint32_t)x * 7919u + (uint32_t)y * 104729u + (uint32_t)i * 31337u) * 2654435761u;
                // The pattern pans by 3 samples horizontally and 1 vertically per frame; h >> 29
                // adds a pseudo-random 0..7.
                const int u = x + 3 * i, v = y + i;
                return (int)(128 + 60 * std::sin(u * 0.11) * std::cos(v * 0.07)) + (int)(h >> 29);
            },
            &out);
    hz.finish(&out);
    std::vector<LaResult> r;
    for (lumo_frame_t *f : out) {
        LaResult x{f->i_poc,
                   f->i_type,
                   f->i_level,
                   f->i_scc_state,
                   {f->i_cost[0], f->i_cost[1], f->i_cost[2]},
                   f->i_cost_best,
                   f->i_comp,
                   f->d_sim,
                   f->d_noise,
                   f->i_boost[hz.param.rc.i_qp >> 4],
                   {}};
        // Records in the end-of-stream state contribute no block values.
        for (int k = 0; k < f->i_la_blocks && f->i_state != LUMO_STATE_EOS; k++) {
            const lumo_la_block_t &b = f->p_la_blocks[k];
            // Eight values per block: four costs, the flag bits, and three vectors packed as x <<
            // 16 | (uint16_t)y.
            x.blocks.insert(x.blocks.end(), {b.i_intra, b.i_best, b.i_second, b.i_zero,
                                             b.b_comb | b.b_homog << 1 | b.b_few << 2 | b.i_ref << 3,
                                             (int64_t)b.mv[0] << 16 | (uint16_t)b.mv[1],
                                             (int64_t)b.mv_ref[0][0] << 16 | (uint16_t)b.mv_ref[0][1],
                                             (int64_t)b.mv_ref[1][0] << 16 | (uint16_t)b.mv_ref[1][1]});
        }
        r.push_back(x);
        lumo_pic_release(f);
    }
    hz.close();
    return r;
}

// The jobs may finish in any order; what they compute may not depend on it.
TEST(LaAnalysis, JobsOnThePoolGiveTheCallersThreadResults)
{
    const std::vector<LaResult> ref = run_moving_clip(0);
    ASSERT_GE(ref.size(), 40u);
    int moving = 0;
    // Index 5 of each group of eight is the block's packed search vector; a nonzero value means
    // motion was found.
    for (const LaResult &x : ref)
        for (size_t k = 5; k < x.blocks.size(); k += 8)
            moving += x.blocks[k] != 0;
    EXPECT_GT(moving, 0); // the searches found motion, so they ran
    for (int threads : {1, 3})
        EXPECT_TRUE(run_moving_clip(threads) == ref) << threads << " workers";
}

// Flag byte 0 says the first pass found the frame's scene static: the planning reads it from the
// log entry the cycle linked.
TEST(BatchStats, StaticSceneFlagComesFromTheFirstPassEntry)
{
    LaHarness hz;
    ASSERT_TRUE(hz.open(64, 64, 4, 16, 3));
    lumo_rce_t still{}, moving{};
    still.b_static = 1;
    // Odd-numbered pictures link to the moving entry and even-numbered ones to the static entry.
    hz.on_link = [&](lumo_frame_t *const *list, int n) {
        for (int i = 0; i < n; i++)
            list[i]->p_fp_entry = list[i]->i_poc % 2 ? &moving : &still;
    };
    int planned = 0;
    hz.on_plan = [&](lumo_frame_t **list, int n, int carried, int) {
        // Records before `carried` came over from an earlier batch and were checked when it was
        // planned.
        for (int i = carried; i < n; i++, planned++)
            EXPECT_EQ(list[i]->i_flags[LUMO_FLAG_STATIC_SCENE], list[i]->i_poc % 2 ? 0 : 1) << list[i]->i_poc;
    };
    std::vector<lumo_frame_t *> out;
    for (int i = 0; i < 10; i++)
        hz.push([&](int, int x, int y) { return (x * 3 + y * 5 + i) & 255; }, &out);
    hz.finish(&out);
    EXPECT_GE(planned, 10);
    for (lumo_frame_t *f : out)
        lumo_pic_release(f);
    hz.close();
}

struct BoostRun {
    std::vector<int> idr_boost, level, boost_mid; // per batch: the IDR's boost, ...
    int32_t anchor_boost = 0, leaf_boost = 0, idr = 0;
    int buckets_set = 0;
};

// Runs a 17-frame clip (one pyramid of 16 after the IDR) through the lookahead with CQP boosts.
BoostRun run_clip(const std::function<int(int, int, int, int)> &frame_fill)
{
    LaHarness hz;
    BoostRun r;
    EXPECT_TRUE(hz.open(128, 96, 4, 64, 15, [](lumo_param_t *p) {
        p->rc.i_rc_mode = LUMO_RC_CQP;
        p->rc.i_qp = 100;
    }));
    hz.on_plan = [&](lumo_frame_t **list, int n, int carried, int) {
        for (int i = 0; i < n; i++) {
            const lumo_frame_t *f = list[i];
            // QP 100 falls in boost bucket 100 >> 4 = 6.
            const int b = f->i_boost[100 >> 4];
            if (f->i_type == LUMO_TYPE_IDR)
                r.idr = b;
            else if (f->i_type == LUMO_TYPE_P)
                r.anchor_boost = b;
            else if (f->i_level == 6)
                r.leaf_boost = std::min(r.leaf_boost, b);
            for (int k = 0; k < 16; k++)
                r.buckets_set +=
                    k != (100 >> 4) && f->i_boost[k] != 0 && f->i_level != 6 && f->i_type != LUMO_TYPE_IDR;
        }
    };
    std::vector<lumo_frame_t *> out;
    for (int i = 0; i < 17; i++)
        hz.push([&](int p, int x, int y) { return frame_fill(i, p, x, y); }, &out);
    hz.finish(&out);
    for (lumo_frame_t *f : out)
        lumo_pic_release(f);
    hz.close();
    return r;
}

TEST(BatchStats, BoostRanksStaticPanningAndSceneCutClips)
{
    // Coordinates are halved, so the texture comes in 2x2 patches; the pan shifts the texture by 3
    // samples per frame, and the cut jumps from frame 2 onwards to unrelated texture 1000 patches
    // away.
    const BoostRun still = run_clip([](int, int p, int x, int y) { return texture(p, x / 2, y / 2); });
    const BoostRun pan =
        run_clip([](int i, int p, int x, int y) { return texture(p, (x + 3 * i) / 2, y / 2); });
    const BoostRun cut =
        run_clip([](int i, int p, int x, int y) { return texture(p, x / 2 + (i >= 2 ? 1000 : 0), y / 2); });
    // a static clip predicts everything from the IDR: the floor for still pictures applies
    EXPECT_GE(still.idr, 5400);
    EXPECT_GT(still.idr, pan.idr);
    EXPECT_GT(pan.idr, cut.idr);
    EXPECT_GT(still.anchor_boost, 1);
    for (const BoostRun *r : {&still, &pan, &cut}) {
        EXPECT_EQ(r->leaf_boost, -1);
        EXPECT_EQ(r->buckets_set, 0); // constant QP: only the bucket of the QP is computed
    }
}

} // namespace
