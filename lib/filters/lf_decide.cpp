// Deblocking level search: every candidate level deblocks a scratch copy of one plane and is
// judged by its SSE against the source.
#include "filters/lf_decide.h"

#include <algorithm>
#include <cstring>

#include "bitstream/frame_header.h"
#include "common/mem.h"
#include "dsp/quant.h"

uint64_t lumo_lf_sse(const uint8_t *a, ptrdiff_t sa, const uint8_t *b, ptrdiff_t sb, int w, int h)
{
    uint64_t s = 0;
    for (int y = 0; y < h; y++, a += sa, b += sb) {
        // Each squared difference is at most 65025, so the 32-bit row sum holds rows up to 66051
        // samples wide.
        uint32_t row = 0;
        for (int x = 0; x < w; x++) {
            const int d = a[x] - b[x];
            row += (uint32_t)(d * d);
        }
        s += row;
    }
    return s;
}

int lumo_deblock_guess(int base_q_idx, int b_key_frame)
{
    const int64_t q = lumo_ac_q(base_q_idx);
    // Linear in the AC quantiser, with a steeper non-key slope above q 700. Example: q 100 gives
    // 1465798 >> 18 = 5 on a key frame and 1383479 >> 18 = 5 otherwise.
    const int64_t g = b_key_frame ? q * 17563 - 290502 : q * (q <= 700 ? 6017 : 12034) + 781779;
    // Negative estimates give 0 and the result is capped at 63.
    return g < 0 ? 0 : (int)std::min<int64_t>(g >> 18, 63);
}

int lumo_lf_step_search(int start, int step, int iters, uint64_t start_sse, lumo_lf_measure_fn_t measure,
                        void *opaque, uint64_t *best_sse)
{
    // A cache of SSE per level, with UINT64_MAX meaning not yet measured; it is why no level is
    // measured twice.
    uint64_t sse[64];
    std::fill(sse, sse + 64, UINT64_MAX);
    start = std::clamp(start, 0, 63);
    // When start_sse is UINT64_MAX the start level simply stays unmeasured.
    sse[start] = start_sse;
    step = std::clamp(step, 0, 31);
    auto get = [&](int l) {
        if (sse[l] == UINT64_MAX)
            sse[l] = measure(opaque, l);
        return sse[l];
    };
    // Keeps centre ± step inside 0..63. Example: start 0 with step 16 gives centre 16.
    int centre = std::clamp(start, step, 63 - step);
    int dir = 0; // -1: last move down, +1: up
    get(centre);
    for (int it = 0; it < iters && step > 0; it++) {
        int best = centre;
        // After a downward move only the lower neighbour is tried, and after an upward move only
        // the upper one.
        if (dir <= 0) {
            const int lo = std::max(centre - step, 0);
            if (get(lo) < sse[best])
                best = lo;
        }
        if (dir >= 0) {
            const int hi = std::min(centre + step, 63);
            if (get(hi) < sse[best])
                best = hi;
        }
        // A stay halves the step and tries both sides again: 16, 8, 4, 2, 1, then 0 ends the loop.
        if (best == centre) {
            step >>= 1;
            dir = 0;
        } else {
            dir = best < centre ? -1 : 1;
            centre = best;
        }
    }
    *best_sse = sse[centre];
    return centre;
}

namespace {

struct search_t {
    const lumo_deblock_fns_t *dsp;
    // A copy of the caller's frame whose planes point at the scratch buffer; it shares p_hdr, so
    // level writes reach the deblocking.
    lumo_lf_frame_t g;        // the frame with the scratch planes
    const lumo_lf_frame_t *f; // the unfiltered reconstruction
    lumo_frame_hdr_t *hdr;
    const lumo_lf_pic_t *src;
    int slot, plane;
    // Widths span the full 4x4 grid, MiCols * 4 shifted for chroma; heights cover only the
    // searched rows.
    int pw[3], ph[3]; // plane sizes of the 4x4 grid (rows: only the searched ones)
    // Rows compared with the source, the smaller of the searched height and the visible height.
    int vh[3];        // visible rows of the searched region
    int mi_rows;      // 4x4 rows of the searched region
    // Counts measure calls, which is the value the level picker returns.
    int measured;
};

uint64_t measure(void *opaque, int level)
{
    search_t *s = static_cast<search_t *>(opaque);
    const int pl = s->plane;
    // The candidate goes into the live header slot, which lumo_deblock_rect and lumo_deblock_level
    // read through s->g.
    s->hdr->lf.i_level[s->slot] = level;
    // Every measurement restarts from the unfiltered rows, so each level's SSE does not depend on
    // earlier ones.
    for (int y = 0; y < s->ph[pl]; y++)
        memcpy(s->g.p_plane[pl] + y * s->g.i_stride[pl], s->f->p_plane[pl] + y * s->f->i_stride[pl],
               (size_t)s->pw[pl]);
    const lumo_frame_hdr_t *h = s->hdr;
    // chroma is filtered only while a luma level is on (the bitstream carries no chroma levels
    // otherwise); the searches of the chroma slots run after the luma ones
    const bool on = pl == 0 ? (h->lf.i_level[0] || h->lf.i_level[1]) : h->lf.i_level[pl + 1] != 0;
    if (on)
        for (int pass = 0; pass < 2; pass++)
            lumo_deblock_rect(s->dsp, &s->g, pl, pass, 0, s->mi_rows, 0, h->d.i_mi_cols);
    s->measured++;
    // Only the visible source width is compared, even though the scratch plane is MiCols * 4 wide.
    return lumo_lf_sse(s->g.p_plane[pl], s->g.i_stride[pl], s->src->p_plane[pl], s->src->i_stride[pl],
                       s->src->i_w[pl], s->vh[pl]);
}

int search_slot(search_t *s, int slot, int start, int step, int iters, uint64_t *sse)
{
    s->slot = slot;
    // Slots 0 and 1 are the luma vertical and horizontal levels, and slots 2 and 3 belong to
    // planes 1 and 2.
    s->plane = slot < 2 ? 0 : slot - 1;
    const int l = lumo_lf_step_search(start, step, iters, *sse, measure, s, sse);
    // Leaves the chosen level in the header, so later searches deblock with it.
    s->hdr->lf.i_level[slot] = l;
    return l;
}

} // namespace

int lumo_pick_deblock_levels(const lumo_deblock_fns_t *dsp, const lumo_lf_frame_t *f, lumo_frame_hdr_t *hdr,
                             const lumo_lf_pic_t *src, int search)
{
    return lumo_pick_deblock_levels_rows(dsp, f, hdr, src, search, hdr->d.i_mi_rows);
}

int lumo_pick_deblock_levels_rows(const lumo_deblock_fns_t *dsp, const lumo_lf_frame_t *f,
                                  lumo_frame_hdr_t *hdr, const lumo_lf_pic_t *src, int search, int mi_rows)
{
    lumo_loop_filter_t &lf = hdr->lf;
    // The levels are cleared, sharpness zeroed and deltas switched off before any early return, so
    // every exit leaves a consistent header.
    memset(lf.i_level, 0, sizeof(lf.i_level));
    lf.i_sharpness = 0;
    lf.b_delta_enabled = 0;
    if (hdr->d.b_coded_lossless || hdr->b_allow_intrabc)
        return 0;
    // The size rule reads the source picture, not mi_rows.
    if (src->i_w[0] < LUMO_LF_MIN_SIZE || src->i_h[0] < LUMO_LF_MIN_SIZE)
        return 0;
    const int guess = lumo_deblock_guess(hdr->i_base_q_idx, hdr->i_frame_type == LUMO_KEY_FRAME);
    for (int i = 0; i < 4; i++)
        lf.i_level[i] = guess;
    const int planes = f->p_seq->b_mono_chrome ? 1 : 3;
    int measured = 0;
    if (search != LUMO_DEBLOCK_GUESS) {
        search_t s{};
        s.dsp = dsp, s.f = f, s.hdr = hdr, s.src = src;
        // The copy carries p_hdr == hdr, which the header contract requires; the searches only
        // work if that holds.
        s.g = *f;
        // Rows beyond the frame's 4x4 rows are never searched.
        s.mi_rows = std::clamp(mi_rows, 0, hdr->d.i_mi_rows);
        const int sx = f->p_seq->i_subsampling_x, sy = f->p_seq->i_subsampling_y;
        size_t total = 0;
        for (int p = 0; p < planes; p++) {
            s.pw[p] = (hdr->d.i_mi_cols * 4) >> (p ? sx : 0);
            s.ph[p] = (s.mi_rows * 4) >> (p ? sy : 0);
            s.vh[p] = std::min(s.ph[p], src->i_h[p]);
            total += (size_t)s.pw[p] * s.ph[p];
        }
        // One allocation holds all the planes back to back, with a stride equal to each width.
        uint8_t *mem = static_cast<uint8_t *>(lumo_malloc(total));
        if (!mem) {
            memset(lf.i_level, 0, sizeof(lf.i_level));
            return -1;
        }
        size_t off = 0;
        for (int p = 0; p < planes; p++) {
            s.g.p_plane[p] = mem + off;
            s.g.i_stride[p] = s.pw[p];
            off += (size_t)s.pw[p] * s.ph[p];
        }
        const bool fine = search == LUMO_DEBLOCK_REFINE;
        // A full search starts at level 0 with steps 16 then 8 and up to 64 iterations. A
        // refinement starts at the guess with steps 8 then 4 and only 3 then 2 iterations.
        if (!fine)
            memset(lf.i_level, 0, sizeof(lf.i_level));
        const int st1 = fine ? 8 : 16, st2 = fine ? 4 : 8, it1 = fine ? 3 : 64, it2 = fine ? 2 : 64;
        // Unknown at first, so the first search measures its centre; after that sse holds the best
        // SSE of the previous search.
        uint64_t sse = UINT64_MAX;
        search_slot(&s, 1, lf.i_level[1], st1, it1, &sse);
        // each later search starts from a level whose SSE the previous one measured
        search_slot(&s, 0, lf.i_level[0], st1, it1, &sse);
        // Slot 1 is searched again with the smaller step now that slot 0 has moved.
        search_slot(&s, 1, lf.i_level[1], st2, it2, &sse);
        if ((lf.i_level[0] || lf.i_level[1]) && planes > 1) {
            for (int slot = 2; slot < 4; slot++) {
                // Each chroma plane has its own SSE, so the luma value cannot seed it.
                uint64_t c = UINT64_MAX;
                search_slot(&s, slot, lf.i_level[slot], st1, it1, &c);
            }
        }
        measured = s.measured;
        lumo_free(mem);
    }
    // Chroma levels have no effect without a luma level and are cleared so the header matches.
    if (!lf.i_level[0] && !lf.i_level[1])
        lf.i_level[2] = lf.i_level[3] = 0;
    if (planes == 1)
        lf.i_level[2] = lf.i_level[3] = 0;
    // When the whole frame was searched, the whole frame is deblocked.
    if (mi_rows >= hdr->d.i_mi_rows) {
        lumo_deblock_frame(dsp, f);
        return measured;
    }
    // the searched rows only, in the frame-wide order (they read nothing below themselves)
    if (lf.i_level[0] || lf.i_level[1])
        for (int p = 0; p < planes; p++) {
            if (p && !lf.i_level[1 + p])
                continue;
            for (int pass = 0; pass < 2; pass++)
                lumo_deblock_rect(dsp, f, p, pass, 0, mi_rows, 0, hdr->d.i_mi_cols);
        }
    return measured;
}
