// Quantiser steps as rate control counts them, the boost tables (lowest QP by base QP) and the
// superblock Lagrange weight from the DC quantiser.
#pragma once

#include <cstdint>

// Rate control's step of a quantiser index: the 8-bit AV1 AC step divided by 4 (1.0 .. 457.0).
double lumo_rc_qval(int q);

// The smallest index in [lo, hi) whose step is not below v, or hi when there is none.
int lumo_rc_qindex(double v, int lo, int hi);

// The four boost tables. Each maps a base QP to the lowest QP a boosted frame may take.
enum lumo_rc_minq_e {
    LUMO_RC_ARF_LOW = 0,
    LUMO_RC_ARF_HIGH,
    LUMO_RC_KEY_LOW,
    LUMO_RC_KEY_HIGH,
    LUMO_RC_MINQ_TABLES
};

// Entry of a boost table for base QP q (0..255); 0 where the table's target step is at most 2.
int lumo_rc_minq(int table, int q);

// Superblock Lagrange weight of a QP: the DC step s of a lookup index derived from the QP,
// s * s * 88 / 24, scaled by w / 128 by level outside IDR frames, at least 1.
// b_bframes: the stream may use B frames; level 0..6; b_idr: the frame is an IDR.
int64_t lumo_rc_sb_lambda(int qp, int b_bframes, int level, int b_idr);
