// CDEF strength search: per 64x64 block errors of candidate strengths (all 64, or five measured
// ones and a quadratic model), joint selection of the strength pairs, per-block choice.
#include "filters/cdef_decide.h"

#include <algorithm>
#include <cstring>

#include "bitstream/block.h"
#include "bitstream/frame_header.h"
#include "common/array.h"
#include "common/mem.h"
#include "dsp/cdef.h"
#include "dsp/quant.h"

// Fits a quadratic through the three points (4, e4), (8, e8), (12, e12), in integers. Up to the
// truncating divisions, it returns e4, e8 and e12 at p = 4, 8 and 12. Other primaries are
// interpolated, and p = 0..3 are extrapolated. For example, e4 = 80, e8 = 64, e12 = 72 gives 120
// at p = 0 (72 - 192 + 240). At p = 8 it gives 120 + 8 * (64 - 77) + 64 * 24 / 32 = 64.
uint64_t lumo_cdef_predict(uint64_t e4, uint64_t e8, uint64_t e12, int p)
{
    const int64_t a = (int64_t)e4, b = (int64_t)e8, c = (int64_t)e12;
    const int64_t v =
        c - 3 * b + 3 * a + p * (b - (3 * c + 5 * a) / 8) + (int64_t)p * p * (a + c - 2 * b) / 32;
    return v < 0 ? 0 : (uint64_t)v;
}

// Everything is widened to 64 bits before multiplying, then rounded to nearest by the + 256 before
// >> 9. For example, 10 blocks, 2 bits and lambda 100 give (64000 + 256) >> 9 = 125.
uint64_t lumo_cdef_rate(int nblocks, int bits, int64_t lambda)
{
    return ((uint64_t)nblocks * (uint64_t)bits * 32u * (uint64_t)lambda + 256) >> 9;
}

// Out-of-range qindices are clamped first. Low ones are then moved down with a floor of 2: q = 20
// becomes 9, and q = 5 becomes 2. The max with 1 keeps the lambda non-zero.
int64_t lumo_cdef_lambda(int q)
{
    q = std::clamp(q, 0, 255);
    if (q <= 30)
        q = std::max(q - 11, 2);
    const int64_t d = lumo_dc_q(q);
    return std::max<int64_t>(d * d * 88 / 24, 1);
}

namespace {

// Turns the 2-bit secondary code of a strength index (primary << 2 | code) into the secondary
// strength; code 3 gives 4.
constexpr int kSec[4] = {0, 1, 2, 4};

// Shared state for measuring one 64x64 block's error under a given strength. Candidates are
// filtered into the scratch planes g, reading the deblocked copy dbk, and compared against src.
struct ctx_t {
    const lumo_cdef_fns_t *dsp;
    const lumo_lf_frame_t *f;
    lumo_lf_frame_t g;   // f with the scratch planes
    lumo_cdef_src_t dbk; // copy of the deblocked planes
    const lumo_lf_pic_t *src;
    int planes, sx, sy;
    int pw[3], ph[3]; // plane sizes of the 4x4 grid
    // Chroma SSE scale in 1/256 units; 256 leaves the chroma SSE unchanged.
    int weight;
    lumo_cdef_dirs_t dirs; // of the block error() filtered last

    // Area of 64x64 block (fbr, fbc) in plane pl: over the 4x4 grid (gw, gh) and visible (vw, vh).
    void area(int pl, int fbr, int fbc, int *x0, int *y0, int *gw, int *gh, int *vw, int *vh) const
    {
        // Subsampling applies to chroma planes only. The gw/gh area is clipped to the plane's 4x4
        // grid. The vw/vh area is clipped to the source picture size and can be 0 for blocks past
        // the visible edge.
        const int s_x = pl ? sx : 0, s_y = pl ? sy : 0;
        *x0 = (fbc * 64) >> s_x, *y0 = (fbr * 64) >> s_y;
        *gw = std::min(64 >> s_x, pw[pl] - *x0), *gh = std::min(64 >> s_y, ph[pl] - *y0);
        *vw = std::max(0, std::min(64 >> s_x, src->i_w[pl] - *x0));
        *vh = std::max(0, std::min(64 >> s_y, src->i_h[pl] - *y0));
    }

    // Plane errors of the block filtered with luma strength index ys (plane_mask 1) or chroma
    // strength index us (plane_mask 6, weighted).
    uint64_t error(int fbr, int fbc, int strength, bool chroma)
    {
        lumo_cdef_strength_t s{};
        if (chroma)
            s.i_uv_pri = strength >> 2, s.i_uv_sec = kSec[strength & 3];
        else
            s.i_y_pri = strength >> 2, s.i_y_sec = kSec[strength & 3];
        // Luma measures plane 0 only; chroma measures planes 1 up to the plane count.
        const int p0 = chroma ? 1 : 0, p1 = chroma ? planes : 1;
        for (int pl = p0; pl < p1; pl++) {
            int x0, y0, gw, gh, vw, vh;
            area(pl, fbr, fbc, &x0, &y0, &gw, &gh, &vw, &vh);
            // The filter writes only the 8x8 units it does not skip and only for non-zero
            // strengths. The block's scratch area is therefore reset from the deblocked copy
            // first, or samples left by the previous candidate would enter the SSE.
            for (int y = 0; y < gh; y++)
                memcpy(g.p_plane[pl] + (y0 + y) * g.i_stride[pl] + x0,
                       dbk.p_plane[pl] + (y0 + y) * dbk.i_stride[pl] + x0, (size_t)gw);
        }
        // Passing dirs lets repeated calls on the same block reuse the directions and variances
        // found by the first call.
        lumo_cdef_block64(dsp, &g, &dbk, fbr, fbc, &s, chroma ? 6 : 1, &dirs);
        uint64_t e = 0;
        for (int pl = p0; pl < p1; pl++) {
            int x0, y0, gw, gh, vw, vh;
            area(pl, fbr, fbc, &x0, &y0, &gw, &gh, &vw, &vh);
            // Only visible samples are compared; a block wholly outside the picture adds nothing.
            if (vw <= 0 || vh <= 0)
                continue;
            const uint64_t sse =
                lumo_lf_sse(g.p_plane[pl] + y0 * g.i_stride[pl] + x0, g.i_stride[pl],
                            src->p_plane[pl] + y0 * src->i_stride[pl] + x0, src->i_stride[pl], vw, vh);
            // The multiplication happens before the shift, so weight 128 halves the chroma SSE.
            e += chroma ? (uint64_t)weight * sse >> 8 : sse;
        }
        return e;
    }
};

// Leaves a single all-zero entry (bits 0), which is also the list kept when nothing filters.
void clear_list(lumo_frame_hdr_t *hdr)
{
    hdr->cdef.i_bits = 0;
    memset(hdr->cdef.i_y_pri, 0, sizeof(hdr->cdef.i_y_pri));
    memset(hdr->cdef.i_y_sec, 0, sizeof(hdr->cdef.i_y_sec));
    memset(hdr->cdef.i_uv_pri, 0, sizeof(hdr->cdef.i_uv_pri));
    memset(hdr->cdef.i_uv_sec, 0, sizeof(hdr->cdef.i_uv_sec));
}

} // namespace

int lumo_pick_cdef(const lumo_cdef_fns_t *dsp, const lumo_lf_frame_t *f, lumo_frame_hdr_t *hdr,
                   lumo_frame_state_t *fs, const lumo_lf_pic_t *src, const lumo_cdef_decide_t *cfg)
{
    // Searches every row of 64x64 blocks: the 4x4 grid rows divided by 16, rounded up.
    return lumo_pick_cdef_rows(dsp, f, hdr, fs, src, cfg, (hdr->d.i_mi_rows + 15) >> 4);
}

int lumo_pick_cdef_rows(const lumo_cdef_fns_t *dsp, const lumo_lf_frame_t *f, lumo_frame_hdr_t *hdr,
                        lumo_frame_state_t *fs, const lumo_lf_pic_t *src, const lumo_cdef_decide_t *cfg,
                        int fb_rows_searched)
{
    // Frames that cannot use CDEF return 0 with the header and indices untouched.
    if (!f->p_seq->b_enable_cdef || hdr->d.b_coded_lossless || hdr->b_allow_intrabc)
        return 0;
    // Damping grows with the base qindex: qindex 200 gives 3 + 3 = 6.
    hdr->cdef.i_damping = 3 + (hdr->i_base_q_idx >> 6);
    clear_list(hdr);
    const int mi_rows = hdr->d.i_mi_rows, mi_cols = hdr->d.i_mi_cols;
    const int fb_rows = (mi_rows + 15) >> 4, fb_cols = (mi_cols + 15) >> 4;
    // Only the searched rows are reset to -1, because rows below may be in use elsewhere.
    const int searched = std::clamp(fb_rows_searched, 0, fb_rows);
    for (int r = 0; r < searched; r++)
        for (int c = 0; c < fb_cols; c++)
            fs->p_cdef_idx[r * fs->i_cdef_stride + c] = -1;
    if (src->i_w[0] < LUMO_LF_MIN_SIZE || src->i_h[0] < LUMO_LF_MIN_SIZE)
        return 0;

    // blocks that code a cdef_idx: some coded block in them has a residual
    lumo_array_t<int> blocks;
    // Reserved once for the worst case, so push_reserved below cannot fail.
    if (!blocks.reserve((size_t)searched * (size_t)fb_cols))
        return -1;
    for (int fbr = 0; fbr < searched; fbr++)
        for (int fbc = 0; fbc < fb_cols; fbc++) {
            bool any = false;
            // Scans the block's 16x16 units of the 4x4 grid, clipped at the frame edge, and stops
            // at the first coded, non-skipped block.
            for (int r = fbr * 16; !any && r < std::min(fbr * 16 + 16, mi_rows); r++)
                for (int c = fbc * 16; !any && c < std::min(fbc * 16 + 16, mi_cols); c++) {
                    const lumo_block_rec_t *b = fs->pp_mi[r * fs->i_mi_stride + c];
                    any = b && !b->b_skip;
                }
            if (any)
                blocks.push_reserved(fbr * fb_cols + fbc);
        }
    const int nb = (int)blocks.size();
    if (!nb)
        return 0;

    // g starts as a copy of f (header, state and sequence pointers); its planes are replaced by
    // scratch below.
    ctx_t x{};
    x.dsp = dsp, x.f = f, x.src = src, x.g = *f, x.weight = cfg->i_chroma_weight;
    x.planes = f->p_seq->b_mono_chrome ? 1 : 3;
    x.sx = f->p_seq->i_subsampling_x, x.sy = f->p_seq->i_subsampling_y;
    size_t total = 0;
    for (int p = 0; p < x.planes; p++) {
        x.pw[p] = (mi_cols * 4) >> (p ? x.sx : 0);
        x.ph[p] = (mi_rows * 4) >> (p ? x.sy : 0);
        total += (size_t)x.pw[p] * x.ph[p];
    }
    // the filter reads two lines beyond a block; the copies stop a little below the searched rows
    int copy_rows[3] = {};
    // Example: with 4:2:0 and 3 searched rows, a chroma plane copies min(ph, 96 + 8) rows.
    for (int p = 0; p < x.planes; p++)
        copy_rows[p] = std::min(x.ph[p], ((searched * 64) >> (p ? x.sy : 0)) + 8);
    // Two plane-sized buffers of packed planes (stride pw): the first half holds the deblocked
    // copy, the second half the scratch.
    uint8_t *mem = static_cast<uint8_t *>(lumo_malloc(2 * total));
    const bool exhaustive = cfg->b_exhaustive != 0;
    // The model fills 16 primaries x 2 secondary codes (0 and 2) = 32 columns; the exhaustive
    // search fills all 64 strength indices.
    const int nc = exhaustive ? 64 : 32;
    lumo_array_t<uint64_t> ey, euv, scratch, m;
    if (!mem || !ey.assign((size_t)nb * nc, 0) || !euv.assign((size_t)nb * nc, 0) ||
        !scratch.assign((size_t)nb, 0) || !m.resize((size_t)nb * 4)) {
        lumo_free(mem);
        return -1;
    }
    size_t off = 0;
    for (int p = 0; p < x.planes; p++) {
        uint8_t *d = mem + off, *s = mem + total + off;
        for (int y = 0; y < copy_rows[p]; y++) {
            memcpy(d + (size_t)y * x.pw[p], f->p_plane[p] + y * f->i_stride[p], (size_t)x.pw[p]);
            memcpy(s + (size_t)y * x.pw[p], f->p_plane[p] + y * f->i_stride[p], (size_t)x.pw[p]);
        }
        x.dbk.p_plane[p] = d, x.dbk.i_stride[p] = x.pw[p];
        x.g.p_plane[p] = s, x.g.i_stride[p] = x.pw[p];
        off += (size_t)x.pw[p] * x.ph[p];
    }

    // candidate k's strength index
    auto strength_of = [&](int k) { return exhaustive ? k : ((k >> 1) << 2) | ((k & 1) * 2); };
    // The lists hold column indices k of ey/euv, not strength indices; strength_of converts them.
    // In the model layout, k = 5 becomes primary 2 with code 2, which is strength index 10.
    uint8_t luma[8], chroma[8];
    int bits;
    if (exhaustive) {
        // Every block is measured at all 64 strengths; chroma is measured only when the frame has
        // chroma planes, otherwise euv stays 0.
        for (int i = 0; i < nb; i++) {
            const int fbr = blocks[i] / fb_cols, fbc = blocks[i] % fb_cols;
            for (int k = 0; k < 64; k++) {
                ey[(size_t)i * nc + k] = x.error(fbr, fbc, k, false);
                if (x.planes > 1)
                    euv[(size_t)i * nc + k] = x.error(fbr, fbc, k, true);
            }
        }
        uint64_t best = UINT64_MAX;
        bits = 0;
        // Tries lists of 1, 2, 4 and 8 entries. Each is weighed by 128 * the summed error that
        // select returns plus the rate of signalling b bits per block, and the cheapest list wins.
        for (int b = 0; b <= 3; b++) {
            uint8_t l[8], c[8];
            const uint64_t sum = dsp->select(ey.data(), euv.data(), nb, nc, 1 << b, l, c, scratch.data());
            const uint64_t j = 128 * sum + lumo_cdef_rate(nb, b, cfg->i_lambda);
            if (j < best)
                best = j, bits = b, memcpy(luma, l, sizeof(l)), memcpy(chroma, c, sizeof(c));
        }
    } else {
        // measured: primaries 0, 4, 8, 12 with secondary code 0, then code 2 at the primary with
        // the smallest total error; the other primaries come from the quadratic model
        for (int plane = 0; plane < (x.planes > 1 ? 2 : 1); plane++) {
            // The model is run once per measured plane group: luma into ey, chroma into euv.
            lumo_array_t<uint64_t> &e = plane ? euv : ey;
            uint64_t tot[4] = {};
            for (int i = 0; i < nb; i++)
                for (int j = 0; j < 4; j++) {
                    m[(size_t)i * 4 + j] =
                        x.error(blocks[i] / fb_cols, blocks[i] % fb_cols, j * 16, plane != 0);
                    tot[j] += m[(size_t)i * 4 + j];
                }
            // The primary among 0, 4, 8 and 12 with the smallest error over all blocks (the first
            // on ties).
            const int jb = (int)(std::min_element(tot, tot + 4) - tot);
            for (int i = 0; i < nb; i++) {
                const uint64_t *mi = &m[(size_t)i * 4];
                const int64_t e2 =
                    (int64_t)x.error(blocks[i] / fb_cols, blocks[i] % fb_cols, jb * 16 + 2, plane != 0);
                // The change that secondary code 2 makes at primary jb * 4. It is assumed to be
                // the same at every primary.
                const int64_t diff = e2 - (int64_t)mi[jb];
                for (int p = 0; p < 16; p++) {
                    // Primaries 0, 4, 8 and 12 use their measured error; the rest come from the
                    // quadratic through primaries 4, 8 and 12.
                    const uint64_t e0 = (p & 3) == 0 ? mi[p >> 2] : lumo_cdef_predict(mi[1], mi[2], mi[3], p);
                    e[(size_t)i * nc + 2 * p] = e0;
                    const int64_t v = (int64_t)e0 + diff;
                    // At the primary where code 2 was measured, the measurement is stored.
                    // Elsewhere the code-0 error plus diff is stored, clamped at 0.
                    e[(size_t)i * nc + 2 * p + 1] = p == jb * 4 ? (uint64_t)e2 : (v < 0 ? 0 : (uint64_t)v);
                }
            }
        }
        // The model path does not compare list sizes: the configured size is used directly.
        bits = cfg->i_model_bits;
        (void)dsp->select(ey.data(), euv.data(), nb, nc, 1 << bits, luma, chroma, scratch.data());
    }

    // each block takes the entry with the smallest error (the first on ties)
    const int n = 1 << bits;
    // The sum of an entry's luma and chroma errors decides; strict < keeps the first entry on
    // ties.
    for (int i = 0; i < nb; i++) {
        int best = 0;
        uint64_t be = UINT64_MAX;
        for (int e = 0; e < n; e++) {
            const uint64_t v = ey[(size_t)i * nc + luma[e]] + euv[(size_t)i * nc + chroma[e]];
            if (v < be)
                be = v, best = e;
        }
        fs->p_cdef_idx[(blocks[i] / fb_cols) * fs->i_cdef_stride + blocks[i] % fb_cols] = (int8_t)best;
    }
    // a coded block larger than 64x64 codes one index for every 64x64 block it covers
    for (int i = 0; i < nb; i++) {
        const int fbr = blocks[i] / fb_cols, fbc = blocks[i] % fb_cols;
        // The coded block at the 64x64 block's top-left unit. When that coded block starts in
        // another 64x64 block, the index of the block where it starts is copied.
        const lumo_block_rec_t *b = fs->pp_mi[fbr * 16 * fs->i_mi_stride + fbc * 16];
        if (!b)
            continue;
        const int r0 = b->i_mi_row >> 4, c0 = b->i_mi_col >> 4;
        if (r0 != fbr || c0 != fbc)
            fs->p_cdef_idx[fbr * fs->i_cdef_stride + fbc] = fs->p_cdef_idx[r0 * fs->i_cdef_stride + c0];
    }
    // The list counts as used when any signalled block points at an entry with a non-zero luma or
    // chroma strength.
    bool used = false;
    for (int i = 0; i < nb; i++) {
        const int e = fs->p_cdef_idx[(blocks[i] / fb_cols) * fs->i_cdef_stride + blocks[i] % fb_cols];
        used = used || strength_of(luma[e]) || strength_of(chroma[e]);
    }
    if (used) {
        // Each entry's strength index is split into its primary (index >> 2) and its secondary
        // strength through kSec.
        hdr->cdef.i_bits = bits;
        for (int e = 0; e < n; e++) {
            const int ys = strength_of(luma[e]), us = strength_of(chroma[e]);
            hdr->cdef.i_y_pri[e] = (uint8_t)(ys >> 2), hdr->cdef.i_y_sec[e] = (uint8_t)kSec[ys & 3];
            hdr->cdef.i_uv_pri[e] = (uint8_t)(us >> 2), hdr->cdef.i_uv_sec[e] = (uint8_t)kSec[us & 3];
        }
        for (int i = 0; i < nb; i++) {
            const int fbr = blocks[i] / fb_cols, fbc = blocks[i] % fb_cols;
            const int e = fs->p_cdef_idx[fbr * fs->i_cdef_stride + fbc];
            const lumo_cdef_strength_t s{hdr->cdef.i_y_pri[e], hdr->cdef.i_y_sec[e], hdr->cdef.i_uv_pri[e],
                                         hdr->cdef.i_uv_sec[e]};
            // Filters f's planes for real, reading the deblocked copy, so that later blocks read
            // unfiltered neighbours.
            lumo_cdef_block64(dsp, f, &x.dbk, fbr, fbc, &s, 7);
        }
    } else {
        // nothing filters: one all-zero entry, every signalled block points at it
        for (int i = 0; i < nb; i++)
            fs->p_cdef_idx[(blocks[i] / fb_cols) * fs->i_cdef_stride + blocks[i] % fb_cols] = 0;
    }
    lumo_free(mem);
    return nb;
}

int lumo_cdef_choose_block(const lumo_cdef_fns_t *dsp, const lumo_lf_frame_t *f, const lumo_frame_hdr_t *hdr,
                           lumo_frame_state_t *fs, const lumo_lf_pic_t *src, const lumo_cdef_decide_t *cfg,
                           const lumo_cdef_src_t *deblocked, const lumo_lf_frame_t *scratch, int fbr, int fbc)
{
    // Same gate as the frame search; -1 means nothing is signalled or filtered.
    if (!f->p_seq->b_enable_cdef || hdr->d.b_coded_lossless || hdr->b_allow_intrabc)
        return -1;
    const int mi_rows = hdr->d.i_mi_rows, mi_cols = hdr->d.i_mi_cols;
    int8_t &idx = fs->p_cdef_idx[fbr * fs->i_cdef_stride + fbc];
    // Set before any later return, so a block that returns early is left unsignalled.
    idx = -1;
    if (src->i_w[0] < LUMO_LF_MIN_SIZE || src->i_h[0] < LUMO_LF_MIN_SIZE)
        return -1;
    bool any = false;
    for (int r = fbr * 16; !any && r < std::min(fbr * 16 + 16, mi_rows); r++)
        for (int c = fbc * 16; !any && c < std::min(fbc * 16 + 16, mi_cols); c++) {
            const lumo_block_rec_t *b = fs->pp_mi[r * fs->i_mi_stride + c];
            any = b && !b->b_skip;
        }
    if (!any)
        return -1;
    const lumo_block_rec_t *b = fs->pp_mi[fbr * 16 * fs->i_mi_stride + fbc * 16];
    const int n = 1 << hdr->cdef.i_bits;
    // The top-left block's index was settled when that block was chosen, so it is reused and no
    // error is measured.
    if (b && ((b->i_mi_row >> 4) != fbr || (b->i_mi_col >> 4) != fbc)) {
        // one coded block over several 64x64 blocks codes a single index (its top-left block's)
        idx = fs->p_cdef_idx[(b->i_mi_row >> 4) * fs->i_cdef_stride + (b->i_mi_col >> 4)];
    } else if (n == 1) {
        // A one-entry list leaves no choice, so no error is measured.
        idx = 0;
    } else {
        // Uses the caller's deblocked planes and scratch picture instead of allocating copies.
        ctx_t x{};
        x.dsp = dsp, x.f = f, x.src = src, x.g = *scratch, x.dbk = *deblocked,
        x.weight = cfg->i_chroma_weight;
        x.planes = f->p_seq->b_mono_chrome ? 1 : 3;
        x.sx = f->p_seq->i_subsampling_x, x.sy = f->p_seq->i_subsampling_y;
        for (int p = 0; p < x.planes; p++) {
            x.pw[p] = (mi_cols * 4) >> (p ? x.sx : 0);
            x.ph[p] = (mi_rows * 4) >> (p ? x.sy : 0);
        }
        // The inverse of kSec: secondary strength 4 gives code 3, and 0, 1 and 2 keep their value.
        auto strength = [](int pri, int sec) { return pri << 2 | (sec == 4 ? 3 : sec); };
        int best = 0;
        uint64_t best_y = 0, best_uv = 0;
        for (int e = 0; e < n; e++) {
            const int ys = strength(hdr->cdef.i_y_pri[e], hdr->cdef.i_y_sec[e]);
            const int us = strength(hdr->cdef.i_uv_pri[e], hdr->cdef.i_uv_sec[e]);
            // an error is measured only when the strength differs from the best entry's
            const bool same_y = e && ys == strength(hdr->cdef.i_y_pri[best], hdr->cdef.i_y_sec[best]);
            const bool same_uv = e && us == strength(hdr->cdef.i_uv_pri[best], hdr->cdef.i_uv_sec[best]);
            const uint64_t ey = same_y ? best_y : x.error(fbr, fbc, ys, false);
            const uint64_t euv = x.planes == 1 ? 0 : same_uv ? best_uv : x.error(fbr, fbc, us, true);
            // Entry 0 always seeds the best; later entries replace it only when strictly cheaper.
            if (!e || ey + euv < best_y + best_uv)
                best = e, best_y = ey, best_uv = euv;
        }
        idx = (int8_t)best;
    }
    const int e = idx;
    const lumo_cdef_strength_t st{hdr->cdef.i_y_pri[e], hdr->cdef.i_y_sec[e], hdr->cdef.i_uv_pri[e],
                                  hdr->cdef.i_uv_sec[e]};
    // An all-zero entry would leave the samples unchanged, so the filter call is skipped.
    if (st.i_y_pri || st.i_y_sec || st.i_uv_pri || st.i_uv_sec)
        lumo_cdef_block64(dsp, f, deblocked, fbr, fbc, &st, 7);
    return e;
}
