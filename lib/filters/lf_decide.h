// Encoder decisions of the deblocking stage: the frame's four loop-filter levels, chosen by a
// step search on the distortion of the deblocked reconstruction against the source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/speed_record.h"
#include "filters/deblock_frame.h"

struct lumo_frame_hdr_t;

// Source picture the filtered reconstruction is measured against (visible sizes per plane).
struct lumo_lf_pic_t {
    const uint8_t *p_plane[3];
    ptrdiff_t i_stride[3];
    int i_w[3], i_h[3];
};

// Pictures this narrow or low get no in-loop filter decisions at all (levels stay 0, CDEF and
// restoration are not used): below this size the searches cost more than they can buy.
constexpr int LUMO_LF_MIN_SIZE = 193;

// Sum of squared differences of two w x h 8-bit areas.
[[nodiscard]] uint64_t lumo_lf_sse(const uint8_t *a, ptrdiff_t sa, const uint8_t *b, ptrdiff_t sb, int w,
                                   int h);

// Level guessed from the quantiser alone (0..63), given to all four levels before any search.
[[nodiscard]] int lumo_deblock_guess(int base_q_idx, int b_key_frame);

// The step search of one level: centre = clamp(start, step, 63 - step), measured unless start_sse
// (UINT64_MAX: unknown) already holds it for start == centre. Each iteration measures centre - step
// (unless the last move went up) and centre + step (unless it went down), clipped to 0..63, and
// moves to a strictly lower one; when the centre stays best the step halves. Ends when the step
// reaches 0 or after iters iterations. Every level is measured at most once. Returns the best
// level and its SSE in *best_sse.
typedef uint64_t (*lumo_lf_measure_fn_t)(void *opaque, int level);
int lumo_lf_step_search(int start, int step, int iters, uint64_t start_sse, lumo_lf_measure_fn_t measure,
                        void *opaque, uint64_t *best_sse);

// Chooses hdr->lf.i_level[0..3] (sharpness 0, no deltas) for the frame in f, whose planes hold the
// unfiltered reconstruction, then deblocks those planes with the chosen levels. search
// (lumo_deblock_search_e) keeps the quantiser guess, refines it, or searches from level 0 with
// wider steps. f->p_hdr must be hdr. Frames with no loop-filter levels (lossless, intra block copy) and
// pictures below LUMO_LF_MIN_SIZE get level 0 everywhere. Returns the number of levels measured,
// or -1 when the scratch planes cannot be allocated (levels 0, planes untouched).
[[nodiscard]] int lumo_pick_deblock_levels(const lumo_deblock_fns_t *dsp, const lumo_lf_frame_t *f,
                                           lumo_frame_hdr_t *hdr, const lumo_lf_pic_t *src, int search);
// The same decision from the first mi_rows 4x4 rows only (the rows coded so far, when the frame
// is filtered while it is being coded): those rows are searched and deblocked, the rest of the
// planes is neither read nor written. The size rule still looks at the whole picture.
[[nodiscard]] int lumo_pick_deblock_levels_rows(const lumo_deblock_fns_t *dsp, const lumo_lf_frame_t *f,
                                                lumo_frame_hdr_t *hdr, const lumo_lf_pic_t *src, int search,
                                                int mi_rows);
