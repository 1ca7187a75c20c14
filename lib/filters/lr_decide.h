// Encoder decisions of the loop-restoration stage: per frame which planes may restore, per
// restoration unit none, Wiener or self-guided with its parameters by rate-distortion cost, the
// chosen filter applied to the reconstruction, and at the end of the frame the frame-level types
// narrowed to what the units use.
//
// Use per frame: lumo_lr_frame_setup before the frame is coded; then, as the reconstruction is
// filtered, lumo_lr_save_deblocked for SB rows once they are deblocked (before CDEF changes them)
// and lumo_lr_decide_rows for SB rows once they are deblocked and CDEF-filtered (rows in order;
// each call settles the unit rows those rows complete); finally lumo_lr_finish writes the header
// fields. The frame's restoration types stay none in the header until lumo_lr_finish, so the SB
// rate passes never meet undecided units.
#pragma once

#include <cstdint>

#include "bitstream/block.h"
#include "common/speed_record.h"
#include "dsp/lr.h"
#include "filters/lf_decide.h"
#include "filters/lr_frame.h"

struct lumo_frame_hdr_t;
struct lumo_seq_hdr_t;

struct lumo_lr_cfg_t {
    const lumo_speed_t *p_speed; // which levels restore, with which types and searches
    int i_level;                 // hierarchy level of the picture, 0 for pictures of an all-intra run
    int i_lr;                    // the restoration option: plane mask in its low 3 bits, 0 off, -1 all planes
    int b_allintra;              // all-intra run: 64-sample SBs get units of 256 instead of 128
    int64_t i_lambda;            // rate-distortion lambda of the frame
    int i_unit_size;             // 0: from the SB size; 64, 128 or 256 forces a luma unit size
};

struct lumo_lr_decide_t;

// Context of one frame encoder (sequence and tile grid are taken from seq and hdr at each
// lumo_lr_frame_setup). nullptr when memory runs out.
lumo_lr_decide_t *lumo_lr_decide_open(const lumo_lr_fns_t *dsp);
void lumo_lr_decide_close(lumo_lr_decide_t *c);

// Plane-enable mask and frame types of a picture on hierarchy level l with option value lr: the
// speed record says up to which level pictures restore and with which frame type (self-guided
// only, or switchable), which types[] receives.
int lumo_lr_enable_mask(const lumo_speed_t *speed, int level, int lr, uint8_t types[3]);

// Luma unit size for a frame: twice the SB side, twice again for 64-sample SBs in all-intra runs,
// capped at 256; a forced size is taken as given (64, 128 or 256).
int lumo_lr_unit_size_for(int sb_size, int b_allintra, int forced);

// Settles this frame's enable mask, frame types, unit size and unit grid (records reset to none).
// Frames without restoration (sequence switch off, lossless, intra block copy, speed or level
// off, pictures below LUMO_LF_MIN_SIZE) get mask 0 and the later calls do nothing. The planes
// given to the later calls are those of the frame described by seq and hdr. Returns the mask, or
// -1 when memory runs out (restoration then off for the frame).
int lumo_lr_frame_setup(lumo_lr_decide_t *c, const lumo_lr_cfg_t *cfg, const lumo_seq_hdr_t *seq,
                        const lumo_frame_hdr_t *hdr);

// Frame start for a frame encoder: the header's restoration types become none (the SBs are coded
// without restoration syntax), *pc is opened on first use, then lumo_lr_frame_setup. 0, or -1
// with a message when memory runs out.
int lumo_lr_begin_frame(lumo_lr_decide_t **pc, const lumo_lr_cfg_t *cfg, const lumo_seq_hdr_t *seq,
                        lumo_frame_hdr_t *hdr, const lumo_lr_fns_t *dsp);

// Luma unit size of the current frame's restoration, 0 when the frame does not restore.
[[nodiscard]] int lumo_lr_frame_unit_size(const lumo_lr_decide_t *c);

// Keeps the deblocked rows of SB rows [r0, r1) that restoration reads beyond each 64-row stripe;
// f's planes hold the deblocked reconstruction of those rows.
void lumo_lr_save_deblocked(lumo_lr_decide_t *c, const lumo_lf_frame_t *f, int r0, int r1);

// Decides and applies every unit row of every enabled plane that SB rows [0, r1) complete and
// that is not decided yet (all remaining ones when r1 reaches the last SB row), units in coding
// order within each tile. f's planes hold the deblocked and CDEF-filtered reconstruction of those
// rows and receive the restored samples of the decided units; deblocked is the deblocked picture
// of those rows (null: the rows kept by lumo_lr_save_deblocked); src is the source picture. A
// unit row reads and writes only rows of its own band (and two deblocked rows past each end), so
// CDEF may work on later SB rows meanwhile as long as it reads its rows above from the deblocked
// picture. Returns the number of units decided.
// Luma rows from the top whose restoration is done (every restored plane), INT32_MAX when nothing
// restores; what the rows above hold no later restoration changes.
int lumo_lr_final_rows(const lumo_lr_decide_t *c);
int lumo_lr_decide_rows(lumo_lr_decide_t *c, const lumo_lf_frame_t *f, const lumo_cdef_src_t *deblocked,
                        const lumo_lf_pic_t *src, int r1);

// End of frame: each enabled plane's type becomes Wiener or self-guided when its units use only
// that filter, stays switchable when they use both, and the plane is switched off when none
// restores. Writes hdr->lr (types, unit size, chroma shift) and hdr->d.b_uses_lr (a null c
// leaves restoration off).
void lumo_lr_finish(lumo_lr_decide_t *c, lumo_frame_hdr_t *hdr);

// Unit records of a plane of the current frame (null records when the plane does not restore),
// for the bitstream writer.
lumo_lr_units_t lumo_lr_units(const lumo_lr_decide_t *c, int plane);

// Rounded projection quotient of the self-guided fit: (128 * n +- d / 2) / d with the sign of n,
// or (n +- d / 256) / (d / 128) when 128 * n does not fit in 64 bits.
[[nodiscard]] int64_t lumo_lr_proj_round(int64_t n, int64_t d);

// The two coded projection coefficients of a self-guided set with radii r0, r1 from the mean
// statistics H = {H00, H01, H11}, C = {C0, C1}.
void lumo_lr_sgr_coeffs(int r0, int r1, const int64_t H[3], const int64_t C[2], int coeffs[2]);

// Bits of the subexponential code (with reference) of v in [0, mx) around ref, parameter k, as the
// AV1 restoration coefficients are coded.
[[nodiscard]] int lumo_lr_subexp_bits(int mx, int k, int ref, int v);

// Separable symmetric Wiener fit from the window statistics (M: win*win, H: (win*win)^2, win 7 or
// 5): coded taps [pass][outer, middle, inner], vertical pass first, clamped to the AV1 ranges
// (chroma outer taps 0). Returns 1 when the fit is kept (some tap not 0 and the estimated error
// change not positive), else 0.
int lumo_lr_wiener_fit(int win, const int64_t *M, const int64_t *H, int8_t taps[2][3]);
