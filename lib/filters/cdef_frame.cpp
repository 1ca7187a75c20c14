// Frame-level CDEF: per-8x8 skip test, direction, strength adjustment and the padded block input.
#include "filters/cdef_frame.h"

#include <cstring>

#include "bitstream/block.h"
#include "bitstream/frame_header.h"
#include "common/mem.h"
#include "dsp/cdef.h"

namespace {

// Chroma direction, indexed by [subsampling x][subsampling y][luma direction].
constexpr uint8_t kUvDir[2][2][8] = {{{0, 1, 2, 3, 4, 5, 6, 7}, {1, 2, 2, 2, 3, 4, 6, 0}},
                                     {{7, 0, 2, 4, 5, 6, 6, 6}, {0, 1, 2, 3, 4, 5, 6, 7}}};

// Integer floor of log2: 5 gives 2; 0 and 1 both give 0.
inline int floor_log2(uint32_t v)
{
    int r = 0;
    while (v > 1)
        v >>= 1, r++;
    return r;
}

// All four 4x4 units skipped (units no block covers yet count as skipped).
bool skip_8x8(const lumo_frame_state_t *fs, int r, int c)
{
    // Reads the 2x2 units of the 4x4 grid at (r, c); the 8x8 unit is filtered as soon as one
    // non-skipped block covers any of them.
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++) {
            const lumo_block_rec_t *b = fs->pp_mi[(r + i) * fs->i_mi_stride + c + j];
            if (b && !b->b_skip)
                return false;
        }
    return true;
}

// Copies the w x h block at (x0, y0) of a plane with a 2-sample margin into the padded input,
// marking samples outside the frame's 4x4 grid (pw x ph samples) as unusable.
void load_block(uint16_t *tmp, const uint8_t *src, ptrdiff_t stride, int x0, int y0, int w, int h, int pw,
                int ph)
{
    // When the 2-sample margin lies wholly inside the grid, no sample needs marking, so rows are
    // widened directly.
    if (x0 >= 2 && y0 >= 2 && x0 + w + 2 <= pw && y0 + h + 2 <= ph) {
        // inside the picture (the common case): a plain widening copy
        for (int i = -2; i < h + 2; i++) {
            uint16_t *t = tmp + (i + 2) * LUMO_CDEF_TMP_STRIDE;
            const uint8_t *row = src + (ptrdiff_t)(y0 + i) * stride + x0 - 2;
            for (int j = 0; j < w + 4; j++)
                t[j] = row[j];
        }
        return;
    }
    // Near an edge every sample is tested: for example, x0 = 0 marks the two left margin columns
    // as LUMO_CDEF_NONE.
    for (int i = -2; i < h + 2; i++) {
        uint16_t *t = tmp + (i + 2) * LUMO_CDEF_TMP_STRIDE;
        const int y = y0 + i;
        for (int j = -2; j < w + 2; j++) {
            const int x = x0 + j;
            t[j + 2] = (y < 0 || y >= ph || x < 0 || x >= pw) ? LUMO_CDEF_NONE : src[y * stride + x];
        }
    }
}

} // namespace

// Filters the non-skipped 8x8 units of one 64x64 block into f's planes, reading only src, so the
// output never feeds back into the input. The luma direction and variance are found for every
// filtered unit, even when only chroma is asked for, because the chroma direction derives from the
// luma direction.
void lumo_cdef_block64(const lumo_cdef_fns_t *dsp, const lumo_lf_frame_t *f, const lumo_cdef_src_t *src,
                       int fbr, int fbc, const lumo_cdef_strength_t *s, int plane_mask,
                       lumo_cdef_dirs_t *dirs)
{
    // Directions are reused only when dirs was last filled for this same block.
    const bool kept = dirs && dirs->i_fbr == fbr && dirs->i_fbc == fbc;
    const lumo_frame_hdr_t *h = f->p_hdr;
    const lumo_frame_state_t *fs = f->p_fs;
    const int mi_rows = h->d.i_mi_rows, mi_cols = h->d.i_mi_cols;
    const int planes = f->p_seq->b_mono_chrome ? 1 : 3;
    const int sx = f->p_seq->i_subsampling_x, sy = f->p_seq->i_subsampling_y;
    const int damping = h->cdef.i_damping;
    const int uv_size = sx ? (sy ? LUMO_CDEF_4X4 : LUMO_CDEF_4X8) : LUMO_CDEF_8X8;
    uint16_t tmp[LUMO_CDEF_TMP_ROWS * LUMO_CDEF_TMP_STRIDE];
    for (int r = fbr * 16; r < fbr * 16 + 16 && r < mi_rows; r += 2)
        for (int c = fbc * 16; c < fbc * 16 + 16 && c < mi_cols; c += 2) {
            if (skip_8x8(fs, r, c))
                continue;
            uint32_t var = 0;
            int y_dir;
            // The position of the 8x8 unit in row-major order within the 64x64 block, 0..63.
            const int k = ((r - fbr * 16) >> 1) * 8 + ((c - fbc * 16) >> 1);
            if (kept) {
                y_dir = dirs->dir[k], var = dirs->var[k];
            } else {
                y_dir = dsp->dir(src->p_plane[0] + (ptrdiff_t)r * 4 * src->i_stride[0] + c * 4,
                                 src->i_stride[0], &var);
                if (dirs)
                    dirs->dir[k] = (uint8_t)y_dir, dirs->var[k] = var;
            }
            if (plane_mask & 1) {
                // Variance bucket: var >> 6 then log2, capped at 12. For example, var 1000 gives
                // 15, then 3.
                const int var_str = (var >> 6) ? (floor_log2(var >> 6) < 12 ? floor_log2(var >> 6) : 12) : 0;
                // The luma primary is scaled by (4 + bucket) / 16 with rounding: primary 8 with
                // bucket 3 gives (56 + 8) >> 4 = 4. Zero variance turns the primary off.
                const int pri = var ? (s->i_y_pri * (4 + var_str) + 8) >> 4 : 0;
                // Without a primary strength the direction is passed as 0.
                const int dir = s->i_y_pri ? y_dir : 0;
                if (pri || s->i_y_sec) {
                    load_block(tmp, src->p_plane[0], src->i_stride[0], c * 4, r * 4, 8, 8, mi_cols * 4,
                               mi_rows * 4);
                    dsp->filter[LUMO_CDEF_8X8](f->p_plane[0] + (ptrdiff_t)r * 4 * f->i_stride[0] + c * 4,
                                               f->i_stride[0], tmp + 2 * LUMO_CDEF_TMP_STRIDE + 2, pri,
                                               s->i_y_sec, dir, damping);
                }
            }
            // Chroma is skipped for monochrome frames or when both chroma strengths are zero.
            if (planes == 1 || !(s->i_uv_pri || s->i_uv_sec))
                continue;
            const int dir = s->i_uv_pri ? kUvDir[sx][sy][y_dir] : 0;
            const int x0 = (c * 4) >> sx, y0 = (r * 4) >> sy;
            for (int pl = 1; pl < 3; pl++) {
                if (!(plane_mask & (1 << pl)))
                    continue;
                // Chroma blocks shrink with subsampling, and the margin test uses the subsampled
                // grid size.
                load_block(tmp, src->p_plane[pl], src->i_stride[pl], x0, y0, 8 >> sx, 8 >> sy,
                           (mi_cols * 4) >> sx, (mi_rows * 4) >> sy);
                // Chroma filters use the frame damping minus 1 and the unadjusted chroma primary.
                dsp->filter[uv_size](f->p_plane[pl] + (ptrdiff_t)y0 * f->i_stride[pl] + x0, f->i_stride[pl],
                                     tmp + 2 * LUMO_CDEF_TMP_STRIDE + 2, s->i_uv_pri, s->i_uv_sec, dir,
                                     damping - 1);
            }
        }
    // Recorded after the loop, so a later call on the same block reuses the stored directions.
    if (dirs)
        dirs->i_fbr = fbr, dirs->i_fbc = fbc;
}

// Applies the signalled CDEF of the whole frame. Returns -1 only when the copy cannot be
// allocated, in which case the planes are untouched.
int lumo_cdef_frame(const lumo_cdef_fns_t *dsp, const lumo_lf_frame_t *f)
{
    const lumo_frame_hdr_t *h = f->p_hdr;
    if (!f->p_seq->b_enable_cdef || h->d.b_coded_lossless || h->b_allow_intrabc)
        return 0;
    const int planes = f->p_seq->b_mono_chrome ? 1 : 3;
    const int sx = f->p_seq->i_subsampling_x, sy = f->p_seq->i_subsampling_y;
    const int mi_rows = h->d.i_mi_rows, mi_cols = h->d.i_mi_cols;
    // A copy of the deblocked planes over the 4x4 grid: the filter reads unfiltered neighbours.
    lumo_cdef_src_t src{};
    size_t offs[3], total = 0;
    int pw[3], ph[3];
    for (int pl = 0; pl < planes; pl++) {
        pw[pl] = (mi_cols * 4) >> (pl ? sx : 0);
        ph[pl] = (mi_rows * 4) >> (pl ? sy : 0);
        offs[pl] = total;
        total += (size_t)pw[pl] * ph[pl];
    }
    uint8_t *copy = (uint8_t *)lumo_malloc(total);
    if (!copy)
        return -1;
    for (int pl = 0; pl < planes; pl++) {
        for (int y = 0; y < ph[pl]; y++)
            memcpy(copy + offs[pl] + (size_t)y * pw[pl], f->p_plane[pl] + y * f->i_stride[pl],
                   (size_t)pw[pl]);
        src.p_plane[pl] = copy + offs[pl];
        src.i_stride[pl] = pw[pl];
    }
    const lumo_frame_state_t *fs = f->p_fs;
    // Blocks with index -1 are not signalled and are left as deblocked.
    for (int fbr = 0; fbr < (mi_rows + 15) >> 4; fbr++)
        for (int fbc = 0; fbc < (mi_cols + 15) >> 4; fbc++) {
            const int idx = fs->p_cdef_idx[fbr * fs->i_cdef_stride + fbc];
            if (idx < 0)
                continue;
            // The index is masked to 0..7, the largest list having 8 entries.
            const lumo_cdef_strength_t s{h->cdef.i_y_pri[idx & 7], h->cdef.i_y_sec[idx & 7],
                                         h->cdef.i_uv_pri[idx & 7], h->cdef.i_uv_sec[idx & 7]};
            lumo_cdef_block64(dsp, f, &src, fbr, fbc, &s, 7);
        }
    lumo_free(copy);
    return 0;
}
