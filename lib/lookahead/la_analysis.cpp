// Lookahead analysis: picture preparation, per-block intra and inter costs, normalisation,
// screen-content state and the noise of hidden copies.
#include "lookahead/la_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "bitstream/bitcost.h"
#include "bitstream/block.h"
#include "bitstream/cdf.h"
#include "common/mem.h"
#include "common/picture.h"
#include "common/settings.h"
#include "dsp/dsp.h"
#include "encoder/me.h"

namespace {

// Estimates block and frame coding costs for the lookahead. lumo_la_analysis_open fixes geometry
// and vector costs once. For each frame, lumo_la_prepare_buffers and then lumo_la_prepare_samples
// produce the analysis luma: the luma plane itself, or a 2x2-averaged copy with a replicated
// border. lumo_la_analyse walks the blocks in raster order. It compares zero and searched vectors
// in up to two references with a DC intra cost and stores each block's choice and the frame sums.
// lumo_la_normalise, over a list of analysed frames, turns the sums into noise and similarity
// figures, and lumo_la_copy_analysis duplicates the results.
constexpr int kIntraOffset = 1024;
// Zero-vector cost from p0 at or above which the block is searched and p1 is tried at all.
constexpr int64_t kSearchThreshold = 26;
// 16x16 variance below which a block may count as homogeneous; res_class 3 skips this test.
constexpr uint32_t kVarianceLimit = 80000;
constexpr int kCombLimit = 7;
// Row stride of the private copy of the current block given to motion search.
constexpr int kSrcStride = 128;
// Samples the lookahead's search may reach beyond the picture (before the border limits it).
constexpr int kReach = 128;
// Filter footprint the sub-pel prediction reads around a block.
constexpr int kTaps = 8;

// Floor of log2, 0 for v <= 1: 8 gives 3, 32 gives 5.
int log2i(int v)
{
    int n = 0;
    while ((1 << (n + 1)) <= v)
        n++;
    return n;
}

// DC prediction of an n x n sub-block at (x, y) from the source samples around it.
int dc_value(const uint8_t *pic, ptrdiff_t stride, int x, int y, int n)
{
    // With both neighbours the 2n samples are divided by 2n with rounding (n = 4: (sa + sl + 4) >>
    // 3); with one side, by n; with neither, 128. The shifts need n to be a power of two, as the
    // caller's 4, 8 and 16 are.
    int sa = 0, sl = 0;
    if (y > 0)
        for (int i = 0; i < n; i++)
            sa += pic[(y - 1) * stride + x + i];
    if (x > 0)
        for (int i = 0; i < n; i++)
            sl += pic[(y + i) * stride + x - 1];
    if (x > 0 && y > 0)
        return (sa + sl + n) >> log2i(2 * n);
    if (y > 0)
        return (sa + n / 2) >> log2i(n);
    if (x > 0)
        return (sl + n / 2) >> log2i(n);
    return 128;
}

int distinct_values(const uint8_t *p, ptrdiff_t stride, int n)
{
    uint8_t seen[256] = {};
    int count = 0;
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            const uint8_t v = p[y * stride + x];
            count += !seen[v];
            seen[v] = 1;
        }
    return count;
}

// Gradient magnitude |gx| + |gy| by central differences.
int grad(const uint8_t *p, ptrdiff_t s, int x, int y, int *gx, int *gy)
{
    *gx = p[y * s + x + 1] - p[y * s + x - 1];
    *gy = p[(y + 1) * s + x] - p[(y - 1) * s + x];
    return std::abs(*gx) + std::abs(*gy);
}

// Edge-strength histogram of one tile after non-maximum suppression along the gradient.
void tile_histogram(const uint8_t *p, ptrdiff_t s, int w, int h, int x0, int y0, int tw, int th,
                    int64_t bins[8])
{
    // The tile is clipped to [2, w - 2) x [2, h - 2) because grad at a neighbour reads two samples
    // from the pixel.
    for (int y = std::max(y0, 2); y < std::min(y0 + th, h - 2); y++)
        for (int x = std::max(x0, 2); x < std::min(x0 + tw, w - 2); x++) {
            int gx, gy;
            const int m = grad(p, s, x, y, &gx, &gy);
            const int64_t ax = std::abs(gx), ay = std::abs(gy);
            int dx, dy;
            // Picks the neighbours along the gradient: ay/ax below 27146/65536 compares left and
            // right, above 158218/65536 compares above and below, otherwise a diagonal chosen by
            // whether gx and gy share a sign.
            if (ay * 65536 < ax * 27146)
                dx = 1, dy = 0; // horizontal gradient: neighbours left and right
            else if (ay * 65536 > ax * 158218)
                dx = 0, dy = 1;
            else if ((gx > 0) == (gy > 0))
                dx = 1, dy = 1;
            else
                dx = 1, dy = -1;
            int t0, t1;
            const int m1 = grad(p, s, x + dx, y + dy, &t0, &t1);
            const int m2 = grad(p, s, x - dx, y - dy, &t0, &t1);
            // Local maxima go to bin min(m, 255) >> 5 (m = 100 gives bin 3); every other pixel
            // counts in bin 0.
            if (m > m1 && m > m2)
                bins[std::min(m, 255) >> 5]++;
            else
                bins[0]++;
        }
}

void fill_border(uint8_t *p, ptrdiff_t stride, int w, int h, int b)
{
    // Rows are widened first, so copying the widened top and bottom rows outward fills the corners
    // too. The buffer needs b samples on every side of the w x h picture.
    for (int y = 0; y < h; y++) {
        uint8_t *row = p + y * stride;
        std::memset(row - b, row[0], (size_t)b);
        std::memset(row + w, row[w - 1], (size_t)b);
    }
    const size_t span = (size_t)w + 2 * (size_t)b;
    for (int y = 1; y <= b; y++) {
        std::memcpy(p - y * stride - b, p - b, span);
        std::memcpy(p + (h - 1 + y) * stride - b, p + (h - 1) * stride - b, span);
    }
}

int alloc_blocks(lumo_frame_t *f, int blocks)
{
    // A matching count reuses the array without clearing it; on failure the count drops to 0.
    if (f->p_la_blocks && f->i_la_blocks == blocks)
        return 0;
    lumo_free(f->p_la_blocks);
    f->p_la_blocks = static_cast<lumo_la_block_t *>(lumo_malloc(sizeof(lumo_la_block_t) * (size_t)blocks));
    f->i_la_blocks = f->p_la_blocks ? blocks : 0;
    return f->p_la_blocks ? 0 : -1;
}

int alloc_ana(lumo_frame_t *f, size_t size, int stride, int border)
{
    // Memory is replaced only when the size changes, and its contents are not kept; p_ana sits
    // border rows and border columns into it.
    if (!f->p_ana_mem || f->i_ana_size != size) {
        lumo_free(f->p_ana_mem);
        f->p_ana_mem = static_cast<uint8_t *>(lumo_malloc(size));
        f->i_ana_size = f->p_ana_mem ? size : 0;
        if (!f->p_ana_mem)
            return -1;
    }
    f->i_ana_stride = stride;
    f->p_ana = f->p_ana_mem + (size_t)border * stride + border;
    return 0;
}

struct search_ctx_t {
    const lumo_la_analysis_t *a;
    lumo_me_kernels_t k;
    const uint8_t *src; // private copy, stride kSrcStride
    int x, y;           // block position in the analysis picture
    // Weights of a vector's distance from the predictor, per vector unit, set per frame from the
    // block grid.
    double pen_x, pen_y;
};

// Cost of one fixed vector from lumo_me_var, with no search and no penalty.
int64_t cost_at(const search_ctx_t &c, const uint8_t *ref, ptrdiff_t stride, int32_t mv)
{
    lumo_me_params_t p{};
    p.i_w = p.i_h = LUMO_LA_BLOCK;
    p.p_src = c.src, p.i_src_stride = kSrcStride;
    p.p_ref = ref, p.i_ref_stride = stride;
    return (int64_t)lumo_me_var(&c.k, &p, mv);
}

// Search from pred; returns the penalised cost of the vector found and the vector.
int64_t search(const search_ctx_t &c, const uint8_t *ref, ptrdiff_t stride, int32_t pred, int32_t *mv)
{
    const lumo_la_analysis_t *a = c.a;
    lumo_me_params_t p{};
    p.i_range = a->i_me_range;
    p.i_method = a->i_me_method;
    p.i_caller = LUMO_ME_LOOKAHEAD;
    p.i_level = a->i_me_level;
    p.i_w = p.i_h = LUMO_LA_BLOCK;
    p.p_src = c.src, p.i_src_stride = kSrcStride;
    p.p_ref = ref, p.i_ref_stride = stride;
    p.i_pred = pred;
    p.i_lambda = a->i_lambda;
    p.p_mv_costs = a->p_mv_costs;
    p.b_allow_hp = 1;
    p.b_subpel_sad = p.i_method == 3;
    p.b_extended = a->i_me_level > 2;
    // the block stays inside the analysis picture's border (less the filter footprint), within
    // kReach samples of the picture and within the referenced-superblock distance
    const int reach = std::min(kReach, a->i_border - kTaps);
    const int sb_reach = a->i_sb_ref * (a->i_sb_size >> a->i_shift);
    // Example: 64 superblocks, shift 1 and i_sb_ref 1 give sb_reach 32; border 84 gives reach
    // min(128, 76) = 76; a block at x = 0 gets i_mv_min_x = max(-76, -32) * 8 = -256. The factor 8
    // turns samples into vector units, and the window around pred narrows the range further.
    p.i_mv_min_x = std::max(-(c.x + reach), -sb_reach) * 8;
    p.i_mv_max_x = std::min(a->i_ana_w - LUMO_LA_BLOCK - c.x + reach, sb_reach) * 8;
    p.i_mv_min_y = std::max(-(c.y + reach), -sb_reach) * 8;
    p.i_mv_max_y = std::min(a->i_ana_h - LUMO_LA_BLOCK - c.y + reach, sb_reach) * 8;
    const int px = lumo_mv_x(pred), py = lumo_mv_y(pred);
    p.i_mv_min_x = std::max(p.i_mv_min_x, px - LUMO_ME_WINDOW);
    p.i_mv_max_x = std::min(p.i_mv_max_x, px + LUMO_ME_WINDOW);
    p.i_mv_min_y = std::max(p.i_mv_min_y, py - LUMO_ME_WINDOW);
    p.i_mv_max_y = std::min(p.i_mv_max_y, py + LUMO_ME_WINDOW);
    // A failed search gives the zero vector and LUMO_LA_NO_COST.
    if (lumo_motion_search(&c.k, &p, nullptr, 0) < 0) {
        *mv = 0;
        return LUMO_LA_NO_COST;
    }
    *mv = p.i_best_mv;
    // The result is cost_at of the vector found plus floor(pen_y * |dy| + pen_x * |dx|), with
    // distances to pred in vector units.
    const int64_t cost = cost_at(c, ref, stride, p.i_best_mv);
    const double pen =
        c.pen_y * std::abs(lumo_mv_y(p.i_best_mv) - py) + c.pen_x * std::abs(lumo_mv_x(p.i_best_mv) - px);
    return cost + (int64_t)std::floor(pen);
}

// Screen-content state from the few-colour count, refined by the text detector.
int scc_state(const lumo_la_analysis_t *a, const lumo_frame_t *f, int few, bool b_cond)
{
    // State 1 when few-colour blocks exceed a tenth of all blocks (1000 blocks need 101). Only
    // state 1 with b_cond runs the text detector: text gives 2, otherwise the configured
    // i_few_colours is returned.
    int state = a->i_blocks < 10 * few ? 1 : 0;
    if (!b_cond || state != 1)
        return state;
    const bool text = lumo_la_text_detect(f->p_ana, f->i_ana_stride, a->i_ana_w, a->i_ana_h);
    if (text)
        return 2;
    return a->i_few_colours;
}

} // namespace

int lumo_la_block_count(int width, int height, int shift)
{
    const int side = LUMO_LA_BLOCK << shift;
    // Same grid as lumo_la_analysis_open: partial blocks are dropped, and each dimension has at
    // least one block.
    return std::max(1, width / side) * std::max(1, height / side);
}

int lumo_la_analysis_open(lumo_la_analysis_t *a, const lumo_settings_t *p, const lumo_dsp_t *dsp)
{
    // Zeroing first lets lumo_la_analysis_close run on a half-opened state.
    std::memset(a, 0, sizeof(*a));
    a->i_width = p->i_width, a->i_height = p->i_height;
    a->i_shift = p->speed.i_la_shift;
    const int side = LUMO_LA_BLOCK << a->i_shift;
    a->i_cols = std::max(1, p->i_width / side);
    a->i_rows = std::max(1, p->i_height / side);
    a->i_blocks = a->i_cols * a->i_rows;
    a->i_res_class = p->speed.i_res_class;
    a->b_zero_search = p->speed.b_la_zero_search;
    a->i_few_colours = p->speed.i_la_few_colours;
    a->b_scc = p->b_scc_tool;
    a->b_chroma = p->i_csp != LUMO_PIX_I400;
    a->i_shift_x = p->i_csp == LUMO_PIX_I444 ? 0 : 1;
    a->i_shift_y = p->i_csp == LUMO_PIX_I420 || p->i_csp == LUMO_PIX_I400 ? 1 : 0;
    a->i_sb_size = p->i_sb_size == 128 ? 128 : 64;
    a->i_sb_ref = std::max(1, p->i_sb_ref);
    a->i_border = a->i_sb_size == 128 ? 148 : 84;
    a->i_ana_w = p->i_width >> a->i_shift;
    a->i_ana_h = p->i_height >> a->i_shift;
    // Stride rounds up to a multiple of 32: ana_w 960 with border 84 gives 1128, rounded to 1152.
    a->i_ana_stride = (a->i_ana_w + 2 * a->i_border + 31) & ~31;
    a->i_ana_rows = a->i_ana_h + 2 * a->i_border;
    a->i_me_level = p->speed.i_me_level;
    a->i_me_method = lumo_me_helper_method(a->i_me_level, 0);
    a->i_me_range = std::max(1, p->i_me_range / 2);
    // the lookahead has no frame QP of its own: the vector rate is weighed at the base QP
    a->i_lambda = lumo_me_lambda(p->rc.i_qp);
    a->p_dsp = dsp;
    // Vector costs come from the default non-coefficient CDFs; the CDF set is only needed to build
    // them and is freed.
    a->p_mv_costs = static_cast<lumo_mv_costs_t *>(lumo_malloc(sizeof(lumo_mv_costs_t)));
    lumo_cdf_set_t *cdf = static_cast<lumo_cdf_set_t *>(lumo_malloc(sizeof(lumo_cdf_set_t)));
    if (!a->p_mv_costs || !cdf) {
        lumo_free(cdf);
        lumo_la_analysis_close(a);
        return -1;
    }
    lumo_cdf_init_non_coeff(cdf);
    lumo_build_mv_costs(&cdf->mv[0], a->p_mv_costs, LUMO_MV_PREC_EPEL);
    lumo_free(cdf);
    return 0;
}

void lumo_la_analysis_close(lumo_la_analysis_t *a)
{
    lumo_free(a->p_mv_costs);
    std::memset(a, 0, sizeof(*a));
}

int lumo_la_prepare_buffers(const lumo_la_analysis_t *a, lumo_frame_t *f)
{
    if (alloc_blocks(f, a->i_blocks) < 0)
        return -1;
    // At shift 0 the analysis picture is the luma plane itself: nothing is allocated, and its
    // border comes from lumo_pic_extend_borders.
    if (!a->i_shift) {
        f->p_ana = f->pic.p_plane[0];
        f->i_ana_stride = f->pic.i_stride[0];
        return 0;
    }
    return alloc_ana(f, (size_t)a->i_ana_stride * a->i_ana_rows, a->i_ana_stride, a->i_border);
}

void lumo_la_prepare_samples(const lumo_la_analysis_t *a, lumo_frame_t *f)
{
    // Borders are extended first, since at shift 0 the search reads the luma border directly.
    lumo_pic_extend_borders(f);
    if (!a->i_shift)
        return;
    const uint8_t *l = f->pic.p_plane[0];
    const ptrdiff_t ls = f->pic.i_stride[0];
    for (int y = 0; y < a->i_ana_h; y++) {
        const uint8_t *r0 = l + 2 * y * ls, *r1 = r0 + ls;
        uint8_t *d = f->p_ana + y * f->i_ana_stride;
        // Any nonzero shift halves both dimensions: pairs are averaged with rounding, then the two
        // rows, so 10, 11 over 12, 13 give (11 + 13 + 1) >> 1 = 12.
        for (int x = 0; x < a->i_ana_w; x++) {
            const int top = (r0[2 * x] + r0[2 * x + 1] + 1) >> 1;
            const int bot = (r1[2 * x] + r1[2 * x + 1] + 1) >> 1;
            d[x] = (uint8_t)((top + bot + 1) >> 1);
        }
    }
    fill_border(f->p_ana, f->i_ana_stride, a->i_ana_w, a->i_ana_h, a->i_border);
}

int lumo_la_prepare(const lumo_la_analysis_t *a, lumo_frame_t *f)
{
    if (lumo_la_prepare_buffers(a, f) < 0)
        return -1;
    lumo_la_prepare_samples(a, f);
    return 0;
}

int64_t lumo_la_intra_cost(const lumo_dsp_t *dsp, const uint8_t *pic, ptrdiff_t stride, int w, int h, int bx,
                           int by, int res_class, uint8_t *homog)
{
    (void)w, (void)h;
    // DC sub-block size: 4 for the top-left block, 16 along the top row and left column, otherwise
    // 4 below res_class 3 and 8 from it. Predictions use source samples, not reconstructions.
    const int n = bx == 0 && by == 0 ? 4 : (bx == 0 || by == 0) ? 16 : (res_class < 3 ? 4 : 8);
    alignas(32) uint8_t pred[LUMO_LA_BLOCK * LUMO_LA_BLOCK];
    const int x0 = bx * LUMO_LA_BLOCK, y0 = by * LUMO_LA_BLOCK;
    for (int sy = 0; sy < LUMO_LA_BLOCK; sy += n)
        for (int sx = 0; sx < LUMO_LA_BLOCK; sx += n) {
            const int dc = dc_value(pic, stride, x0 + sx, y0 + sy, n);
            for (int i = 0; i < n; i++)
                std::memset(pred + (sy + i) * LUMO_LA_BLOCK + sx, dc, (size_t)n);
        }
    const uint8_t *src = pic + y0 * stride + x0;
    uint32_t sse;
    // The block is measured with the 16x16 variance and with sixteen 4x4 variances against the
    // same prediction.
    const uint32_t v16 = dsp->dist.var[LUMO_TX_16X16](src, stride, pred, LUMO_LA_BLOCK, &sse);
    uint32_t vmax = 0, vmin = UINT32_MAX;
    int64_t s4 = 0;
    for (int i = 0; i < 16; i++) {
        const int ox = (i & 3) * 4, oy = (i >> 2) * 4;
        const uint32_t v = dsp->dist.var[LUMO_TX_4X4](src + oy * stride + ox, stride,
                                                      pred + oy * LUMO_LA_BLOCK + ox, LUMO_LA_BLOCK, &sse);
        vmax = std::max(vmax, v);
        vmin = std::min(vmin, v);
        s4 += v;
    }
    *homog = 0;
    // Homogeneous blocks return the 16x16 variance, others the sum of the 4x4 ones. A block is
    // homogeneous when v16 is under kVarianceLimit (any v16 at res_class 3) and the largest 4x4
    // variance over the smallest plus 1 is under 60 (140 at res_class 3): 500 over 9 gives 50.
    if (v16 < kVarianceLimit || res_class == 3) {
        const double ratio = res_class == 3 ? 140.0 : 60.0;
        if ((double)vmax / ((double)vmin + 1.0) < ratio) {
            *homog = 1;
            return v16;
        }
    }
    return s4;
}

void lumo_la_analyse(const lumo_la_analysis_t *a, lumo_frame_t *b, const lumo_frame_t *p0,
                     const lumo_frame_t *p1)
{
    search_ctx_t c{};
    c.a = a;
    c.k = {&a->p_dsp->dist, &a->p_dsp->mc};
    // Penalties grow with the grid: 120 columns give 2 per unit of horizontal distance.
    c.pen_x = a->i_cols / 60.0;
    c.pen_y = a->i_rows / 33.0;
    alignas(32) uint8_t src[LUMO_LA_BLOCK * kSrcStride];
    c.src = src;
    const ptrdiff_t stride = b->i_ana_stride;
    // Few-colour counting runs only for frames without p0, with the screen-content tool, at
    // res_class 1 or 2.
    const bool few_cond = a->b_scc && !p0 && (a->i_res_class == 1 || a->i_res_class == 2);
    const int few_limit = a->i_shift ? 6 : 4;
    const int side = LUMO_LA_BLOCK << a->i_shift;
    int64_t sum_i = 0, sum_best = 0, sum0 = 0, sum1 = 0;
    int mv_max = 0, few = 0;
    for (int by = 0; by < a->i_rows; by++)
        for (int bx = 0; bx < a->i_cols; bx++) {
            lumo_la_block_t &blk = b->p_la_blocks[by * a->i_cols + bx];
            blk = {};
            c.x = bx * LUMO_LA_BLOCK, c.y = by * LUMO_LA_BLOCK;
            const ptrdiff_t off = c.y * stride + c.x;
            // The comb test reads the block's full-resolution luma area, side x side, and divides
            // both sums by side * (side - 2).
            if (a->i_res_class < 3) {
                uint32_t sums[2];
                a->p_dsp->dist.comb(b->pic.p_plane[0] + (ptrdiff_t)by * side * b->pic.i_stride[0] + bx * side,
                                    b->pic.i_stride[0], side, side, sums);
                const uint32_t n = (uint32_t)(side * (side - 2));
                const uint32_t a1 = sums[0] / n, a2 = sums[1] / n;
                blk.b_comb = a1 >= kCombLimit && a2 < a1;
            }
            for (int y = 0; y < LUMO_LA_BLOCK; y++)
                std::memcpy(src + y * kSrcStride, b->p_ana + off + y * stride, LUMO_LA_BLOCK);
            // The predictor is the left block's vector when non-zero, else the upper block's when
            // that block chose a reference.
            int32_t pred = 0;
            if (bx > 0 && (b->p_la_blocks[by * a->i_cols + bx - 1].mv[0] |
                           b->p_la_blocks[by * a->i_cols + bx - 1].mv[1]))
                pred = lumo_mv_pack(b->p_la_blocks[by * a->i_cols + bx - 1].mv[1],
                                    b->p_la_blocks[by * a->i_cols + bx - 1].mv[0]);
            else if (by > 0 && b->p_la_blocks[(by - 1) * a->i_cols + bx].i_ref != 0)
                pred = lumo_mv_pack(b->p_la_blocks[(by - 1) * a->i_cols + bx].mv[1],
                                    b->p_la_blocks[(by - 1) * a->i_cols + bx].mv[0]);
            // Candidates run p0 zero, p0 searches, p1 zero, p1 search, intra; each replaces best
            // only when strictly cheaper, so ties keep the earlier one. code is 0 for intra, 1 for
            // p0, 2 for p1. mv0 changes only when a p0 search wins at that moment; mv1 always
            // holds p1's search result.
            int64_t best = LUMO_LA_NO_COST;
            int code = 0;
            int32_t best_mv = 0, mv0 = 0, mv1 = 0;
            int64_t i0 = LUMO_LA_NO_COST, i1 = LUMO_LA_NO_COST;
            bool has0 = false, has1 = false;
            int64_t z0 = LUMO_LA_NO_COST;
            blk.i_second = LUMO_LA_NO_COST;
            if (p0) {
                const uint8_t *ref = p0->p_ana + off;
                z0 = cost_at(c, ref, p0->i_ana_stride, 0);
                blk.i_zero = z0;
                i0 = z0, has0 = true;
                if (z0 < best)
                    best = z0, code = 1, best_mv = 0;
                if (z0 >= kSearchThreshold) {
                    int32_t v;
                    const int64_t cv = search(c, ref, p0->i_ana_stride, pred, &v);
                    i0 = std::min(i0, cv);
                    if (cv < best)
                        best = cv, code = 1, best_mv = v, mv0 = v;
                    if (a->b_zero_search && pred != 0) {
                        const int64_t cz = search(c, ref, p0->i_ana_stride, 0, &v);
                        i0 = std::min(i0, cz);
                        if (cz < best)
                            best = cz, code = 1, best_mv = v, mv0 = v;
                    }
                }
            }
            // p1 is tried only when p0's zero vector was not cheap enough; without p0, z0 keeps
            // LUMO_LA_NO_COST.
            if (p1 && z0 >= kSearchThreshold) {
                const uint8_t *ref = p1->p_ana + off;
                const int64_t z1 = cost_at(c, ref, p1->i_ana_stride, 0);
                i1 = z1, has1 = true;
                if (z1 < best)
                    best = z1, code = 2, best_mv = 0;
                int32_t v;
                const int64_t cv = search(c, ref, p1->i_ana_stride, pred, &v);
                blk.i_second = cv;
                mv1 = v;
                i1 = std::min(i1, cv);
                if (cv < best)
                    best = cv, code = 2, best_mv = v;
            }
            uint8_t homog;
            const int64_t intra = lumo_la_intra_cost(a->p_dsp, b->p_ana, stride, a->i_ana_w, a->i_ana_h, bx,
                                                     by, a->i_res_class, &homog) +
                                  kIntraOffset;
            blk.b_homog = homog;
            // With kIntraOffset added, intra wins only when its raw cost is more than 1024 below
            // the best inter cost.
            if (intra < best)
                best = intra, code = 0, best_mv = 0;
            blk.i_intra = intra;
            blk.i_best = best;
            blk.i_ref = (uint8_t)code;
            blk.mv[0] = (int16_t)lumo_mv_x(best_mv), blk.mv[1] = (int16_t)lumo_mv_y(best_mv);
            blk.mv_ref[0][0] = (int16_t)lumo_mv_x(mv0), blk.mv_ref[0][1] = (int16_t)lumo_mv_y(mv0);
            blk.mv_ref[1][0] = (int16_t)lumo_mv_x(mv1), blk.mv_ref[1][1] = (int16_t)lumo_mv_y(mv1);
            if (code == 1)
                blk.i_dist = b->i_ref_dist[0];
            else if (code == 2)
                blk.i_dist = b->i_ref_dist[1];
            if (few_cond) {
                const int nv = distinct_values(b->p_ana + off, stride, LUMO_LA_BLOCK);
                blk.b_few = nv <= few_limit;
                // Single-value blocks are flagged but not counted.
                few += blk.b_few && nv >= 2;
            }
            // A missing reference takes the other's cost, or 0 when neither exists, so sum0 and
            // sum1 cover every block.
            if (has0 && !has1)
                i1 = i0;
            else if (has1 && !has0)
                i0 = i1;
            else if (!has0 && !has1)
                i0 = i1 = 0;
            sum_i += intra;
            sum_best += best;
            sum0 += i0;
            sum1 += i1;
            // mv_max tracks the largest |x| + |y| of mv0 over blocks that chose either reference.
            if (code != 0)
                mv_max = std::max(mv_max, std::abs(lumo_mv_x(mv0)) + std::abs(lumo_mv_y(mv0)));
        }
    b->i_cost[0] = sum_i;
    b->i_cost[1] = sum0;
    b->i_cost[2] = sum1;
    b->i_cost_best = sum_best;
    b->i_mv_max = mv_max;
    b->b_la_scaled = 0;
    b->i_scc_state = (uint8_t)scc_state(a, b, few, few_cond);
    // Noise is measured on the full-resolution planes, chroma only when present, with edge
    // threshold 50.
    if (b->p_source) {
        b->d_sigma[0] = lumo_la_noise(b->pic.p_plane[0], b->pic.i_stride[0], a->i_width, a->i_height, 50);
        b->d_sigma[1] = b->d_sigma[2] = 0;
        if (a->b_chroma)
            for (int i = 1; i < 3; i++)
                b->d_sigma[i] = lumo_la_noise(b->pic.p_plane[i], b->pic.i_stride[i], b->pic.i_width[i],
                                              b->pic.i_height[i], 50);
    }
}

void lumo_la_normalise(lumo_frame_t **list, int n, int m)
{
    // d_norm = ((cost >> 8) + 200 * sqrt(m)) / m with m at least 1: cost 25600 and m = 4 give (100
    // + 400) / 4 = 125.
    const double mm = std::max(1, m);
    const double off = 200.0 * std::sqrt(mm);
    for (int k = 0; k < n; k++)
        for (int i = 0; i < 3; i++)
            list[k]->d_norm[i] = ((double)(list[k]->i_cost[i] >> 8) + off) / mm;
    auto X = [&](int k) { return list[k]->d_norm[0]; };
    auto Y = [&](int k) { return list[k]->d_norm[1]; };
    auto Z = [&](int k) { return list[k]->d_norm[2]; };
    // Noise of frame k uses frames k - 2..k, is 0 unless all three products are positive and is
    // floored at 0.01. Frames 0 and 1 then copy frame 2's value, so this loop must come first.
    for (int k = 2; k < n; k++) {
        const double a = (X(k) - Y(k)) * X(k - 1);
        const double b = (X(k - 1) - Y(k - 1)) * X(k - 2);
        const double c = (X(k) - Z(k)) * X(k - 2);
        list[k]->d_noise = a > 0 && b > 0 && c > 0
                               ? std::max(0.01, X(k - 1) - std::sqrt(b) * std::sqrt(a) / std::sqrt(c))
                               : 0.0;
    }
    for (int k = 0; k < std::min(n, 2); k++)
        list[k]->d_noise = n > 2 ? list[2]->d_noise : 0.0;
    // d_sim relates frame k's intra and p0 costs, less its noise, to frame k - 1's and is clamped
    // to [0, 1]; d_sim_acc is the running product from frame 0, which is 1.
    for (int k = 0; k < n; k++) {
        if (k == 0) {
            list[k]->d_sim = list[k]->d_sim_acc = 1.0;
            continue;
        }
        const double o = list[k]->d_noise;
        const double prev = std::max(X(k - 1) - o, 0.001);
        const double s = std::sqrt(std::max((X(k) - Y(k)) * X(k - 1), 0.001)) / prev *
                         std::sqrt(prev / std::max(X(k) - o, 0.001));
        list[k]->d_sim = std::clamp(s, 0.0, 1.0);
        list[k]->d_sim_acc = list[k]->d_sim * list[k - 1]->d_sim_acc;
    }
}

int lumo_la_copy_analysis(lumo_frame_t *dst, const lumo_frame_t *src)
{
    if (src->p_la_blocks) {
        if (alloc_blocks(dst, src->i_la_blocks) < 0)
            return -1;
        std::memcpy(dst->p_la_blocks, src->p_la_blocks, sizeof(lumo_la_block_t) * (size_t)src->i_la_blocks);
    }
    if (src->p_ana_mem) {
        // The border is recovered from p_ana's offset, border * stride + border, modulo stride;
        // this holds while border is below stride, as open's stride ensures (stride 1152, border
        // 84 gives 84).
        const int border = (int)((src->p_ana - src->p_ana_mem) % src->i_ana_stride);
        if (alloc_ana(dst, src->i_ana_size, src->i_ana_stride, border) < 0)
            return -1;
        std::memcpy(dst->p_ana_mem, src->p_ana_mem, src->i_ana_size);
    } else if (src->p_ana) {
        dst->p_ana = dst->pic.p_plane[0]; // the analysis works on the (copied) luma itself
        dst->i_ana_stride = dst->pic.i_stride[0];
    }
    for (int i = 0; i < 3; i++)
        dst->i_cost[i] = src->i_cost[i], dst->d_norm[i] = src->d_norm[i];
    dst->i_cost_best = src->i_cost_best;
    dst->d_noise = src->d_noise, dst->d_sim = src->d_sim, dst->d_sim_acc = src->d_sim_acc;
    dst->i_mv_max = src->i_mv_max;
    dst->i_scc_state = src->i_scc_state;
    dst->i_ref_dist[0] = src->i_ref_dist[0], dst->i_ref_dist[1] = src->i_ref_dist[1];
    dst->i_ref_poc[0] = src->i_ref_poc[0], dst->i_ref_poc[1] = src->i_ref_poc[1];
    return 0;
}

double lumo_la_noise(const uint8_t *p, ptrdiff_t s, int w, int h, int thr)
{
    int64_t sum = 0, n = 0;
    for (int y = 1; y < h - 1; y++)
        for (int x = 1; x < w - 1; x++) {
            const uint8_t *q = p + y * s + x;
            const int gx = (q[-s + 1] + 2 * q[1] + q[s + 1]) - (q[-s - 1] + 2 * q[-1] + q[s - 1]);
            const int gy = (q[s - 1] + 2 * q[s] + q[s + 1]) - (q[-s - 1] + 2 * q[-s] + q[-s + 1]);
            // A Sobel magnitude at or above thr marks an edge and the pixel is skipped; the others
            // add the absolute response of a 3x3 second-difference kernel.
            if (std::abs(gx) + std::abs(gy) >= thr)
                continue;
            const int l = q[-s - 1] - 2 * q[-s] + q[-s + 1] - 2 * q[-1] + 4 * q[0] - 2 * q[1] + q[s - 1] -
                          2 * q[s] + q[s + 1];
            sum += std::abs(l);
            n++;
        }
    // Fewer than 16 counted pixels gives -1; otherwise the mean response times sqrt(pi / 2) / 6,
    // so a mean of 12 gives about 2.51.
    if (n < 16)
        return -1.0;
    return std::sqrt(std::numbers::pi / 2) * (double)sum / (6.0 * (double)n);
}

bool lumo_la_text_detect(const uint8_t *p, ptrdiff_t stride, int w, int h)
{
    // Tiles are 64x32 below 1281 columns, else 128x64, and only central tiles count: 1280x720 has
    // 20 x 23 tiles, of which columns 2..17 and rows 4..17 are used.
    const int tw = w < 1281 ? 64 : 128, th = w < 1281 ? 32 : 64;
    const int n = (w - 1) / tw + 1, r = (h - 1) / th + 1;
    const int c0 = std::max(1, (int)(0.1 * n)), c1 = std::min(n - 1, (int)(0.9 * n));
    const int r0 = (int)(0.15 * r) + 1, r1 = (int)(0.85 * r) - 1;
    int active = 0, qualified = 0;
    int64_t sf = 0, se = 0, se34 = 0;
    for (int ty = r0; ty < r1; ty++)
        for (int tx = c0; tx < c1; tx++) {
            int64_t bins[8] = {};
            tile_histogram(p, stride, w, h, tx * tw, ty * th, tw, th, bins);
            // f counts local maxima above bin 0, g those in bins 3..7, and e the strongest, in
            // bins 5..7.
            const int64_t f = bins[1] + bins[2] + bins[3] + bins[4] + bins[5] + bins[6] + bins[7];
            const int64_t g = f - bins[1] - bins[2];
            const int64_t e = bins[5] + bins[6] + bins[7];
            sf += f, se += e, se34 += e + bins[3] + bins[4];
            // A tile is active when f exceeds the tile height th, and qualified when e exceeds 40%
            // and g 80% of f.
            if (f > th) {
                active++;
                if ((double)e > 0.4 * (double)f && (double)g > 0.8 * (double)f)
                    qualified++;
            }
        }
    // Text needs at least four active tiles, over 24% of them qualified and, over all central
    // tiles, e above 20% and bins 3..7 above 40% of f.
    return active >= 4 && (double)qualified > 0.24 * active && sf > 3 && (double)se / (double)sf > 0.2 &&
           (double)se34 / (double)sf > 0.4;
}
