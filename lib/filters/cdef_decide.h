// Encoder decisions of the CDEF stage: the frame's strength list and the list entry of every
// 64x64 block, chosen on the SSE of the filtered reconstruction against the source.
#pragma once

#include <cstdint>

#include "filters/cdef_frame.h"
#include "filters/lf_decide.h"

struct lumo_frame_hdr_t;
struct lumo_frame_state_t;

// Predicted error of primary strength p (0..15) from the errors measured at primaries 4, 8 and 12
// (the quadratic through them), clamped at 0.
[[nodiscard]] uint64_t lumo_cdef_predict(uint64_t e4, uint64_t e8, uint64_t e12, int p);

// Rate term of a strength list of 2^bits entries for nblocks signalled blocks, in the units of
// 128 * SSE: ((nblocks * bits * 32 * lambda + 256) >> 9).
[[nodiscard]] uint64_t lumo_cdef_rate(int nblocks, int bits, int64_t lambda);

// Frame lambda of an intra picture coded without B frames at base qindex q: low qindices are moved
// down (q <= 30 becomes max(q - 11, 2)), then dc_q(q)^2 * 88 / 24, at least 1.
[[nodiscard]] int64_t lumo_cdef_lambda(int base_q_idx);

struct lumo_cdef_decide_t {
    int b_exhaustive;    // all 64 strengths measured (else five and a model)
    int i_model_bits;    // cdef_bits of the model-based choice
    int i_chroma_weight; // 1/256 units, scales the chroma SSE
    int64_t i_lambda;    // the frame lambda
};

// Chooses hdr->cdef (damping, bits, strength list) and fs->p_cdef_idx for the deblocked frame in
// f, then applies CDEF to f's planes. f->p_hdr must be hdr and f->p_fs must be fs. 64x64 blocks
// without a non-skipped 8x8 block keep index -1; blocks that one coded block larger than 64x64
// covers share its top-left block's index. When no chosen entry filters anything the list is
// reduced to one all-zero entry. Does nothing for frames without CDEF (sequence switch off,
// coded lossless, intra block copy) or below LUMO_LF_MIN_SIZE. Returns the number of blocks that
// took part, or -1 when scratch memory runs out (CDEF then left off, planes untouched).
[[nodiscard]] int lumo_pick_cdef(const lumo_cdef_fns_t *dsp, const lumo_lf_frame_t *f, lumo_frame_hdr_t *hdr,
                                 lumo_frame_state_t *fs, const lumo_lf_pic_t *src,
                                 const lumo_cdef_decide_t *cfg);
// The same decision from the first fb_rows_searched rows of 64x64 blocks only (the rows coded
// and deblocked so far): the list is chosen and those rows get their indices and are filtered;
// the indices of the rows below are neither read nor written (they may be in use elsewhere).
[[nodiscard]] int lumo_pick_cdef_rows(const lumo_cdef_fns_t *dsp, const lumo_lf_frame_t *f,
                                      lumo_frame_hdr_t *hdr, lumo_frame_state_t *fs, const lumo_lf_pic_t *src,
                                      const lumo_cdef_decide_t *cfg, int fb_rows_searched);

// Index of 64x64 block (fbr, fbc) below the searched rows, from the frame's settled list: -1
// without a non-skipped 8x8 block; the top-left block's index when a larger coded block covers it;
// otherwise the entry with the smallest error (the first on ties). The block is then filtered
// into f's planes from the deblocked samples. scratch is a frame-sized work picture (only the
// block's area is written). Returns the index (-1: not signalled, not filtered).
int lumo_cdef_choose_block(const lumo_cdef_fns_t *dsp, const lumo_lf_frame_t *f, const lumo_frame_hdr_t *hdr,
                           lumo_frame_state_t *fs, const lumo_lf_pic_t *src, const lumo_cdef_decide_t *cfg,
                           const lumo_cdef_src_t *deblocked, const lumo_lf_frame_t *scratch, int fbr,
                           int fbc);
