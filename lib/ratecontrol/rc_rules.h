// The QP rules of rate control as small functions of plain values: a frame's QP from the base QP
// of its period by its kind, level, boost and pre-difficult flag; the superblock offsets of the
// mbtree map; the delta-q resolution of a superblock map and the rounding to it.
#pragma once

#include <cstdint>

// Weight of the boost of an anchor or IDR by tune: 0.8 for the perceptual tunes (1 and 3).
double lumo_rc_tune_weight(int i_tune);

// QP of an anchor from its boost, before the tune weight: between 0.95 x the low and the high
// table value of the base (ARF tables), or with b_key_table between 0.9 x key-low and key-high.
int lumo_rc_arf_target(int base, int boost, int b_key_table);
// The anchor's QP: base - trunc((base - target) * w).
int lumo_rc_anchor_qp(int base, int boost, int b_key_table, double w);

// QP of an IDR from its boost (key tables; at most 5/8 of the base at low bases); its planned step
// is 1.05 x the step of that QP.
int lumo_rc_idr_qp(int base, int boost, double w);
double lumo_rc_idr_step(int base, int boost, double w);

// What the QP of a frame inside a mini-GOP depends on.
struct lumo_rc_level_in_t {
    int i_base;     // base QP of the period
    int i_arf_qp;   // QP of the mini-GOP's anchor, below 0 when there is none
    int i_type;     // frame type code
    int i_level;    // 1..6
    int i_boost;    // the frame's boost for the base's bucket
    int b_pre_diff; // pre-difficult flag
};
// The QP of a frame that is neither IDR nor anchor. *b_no_arf is set when a referenced B frame
// without boost needs the anchor's QP and there is none (the base stands in).
int lumo_rc_level_qp(const lumo_rc_level_in_t *in, int *b_no_arf);
// QP of the overlay that follows an anchor, and of frames that keep the base.
int lumo_rc_overlay_qp(int base, int b_pre_diff);

// mbtree offset of one superblock: x its propagation per pixel, u the frame's mean, k half the
// spread of the frame QP's boost tables (key tables for an IDR).
double lumo_rc_mbtree_offset(double x, double u, double k);
// Half the spread of the boost tables at a frame QP.
double lumo_rc_mbtree_scale(int qp, int b_idr);
// Texture term of a non-IDR superblock in PSNR scoring: w(type) * k * 0.2 * (c - mean) over the
// distance from the mean to the extreme on c's side, within [-0.2 k, 0.2 k].
double lumo_rc_texture_offset(int type, double k, double c, double c_mean, double c_min, double c_max);
// Range a superblock QP of the mbtree map stays in: [max(qp_min, lo), min(max(1.15 qp, qp), qp_max)]
// with lo = 0.9 qp (0.7 qp in the caption band from QP 121 up), or key-low of the QP when higher.
void lumo_rc_mbtree_bounds(int qp, int qp_min, int qp_max, int b_caption, int *lo, int *hi);
// A superblock QP in the caption band when caption improvement is on: above 164 it moves to
// 82 + qp / 2.
int lumo_rc_caption_qp(int qp);

// Delta-q resolution (log2) of a map from its spread: 2 (steps of 4) above 11, 1 above 3, else 0.
int lumo_rc_deltaq_res_log2(int spread);
// A superblock QP moved onto the grid base + n * 2^res (nearest, ties upwards), pulled back by one
// step when that leaves [qp_min, qp_max].
int lumo_rc_deltaq_round(int qp, int base, int res_log2, int qp_min, int qp_max);
