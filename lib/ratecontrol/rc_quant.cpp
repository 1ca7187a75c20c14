// Quantiser steps, boost tables and the superblock Lagrange weight.
#include "ratecontrol/rc_quant.h"

#include <algorithm>

#include "dsp/quant.h"

namespace {

// Cubic of the step, (x3 * q + x2) * q + x1) * q, per table.
struct minq_poly_t {
    double x3, x2, x1;
};
constexpr minq_poly_t kMinqPoly[LUMO_RC_MINQ_TABLES] = {
    {0.0000015, -0.0009, 0.30},  // ARF low
    {0.0000021, -0.00125, 0.55}, // ARF high
    {0.000001, -0.0004, 0.15},   // key low
    {0.0000021, -0.00125, 0.45}, // key high
};

// Weight of the superblock lambda by level outside IDR frames, in 1/128.
constexpr int kLevelLambdaWeight[7] = {160, 160, 160, 160, 192, 208, 224};

} // namespace

double lumo_rc_qval(int q)
{
    return lumo_ac_q(q) / 4.0;
}

int lumo_rc_qindex(double v, int lo, int hi)
{
    lo = std::max(lo, 0);
    hi = std::min(hi, 256);
    // the steps grow with the index, so the first fit is found by bisection
    int a = lo, b = hi;
    while (a < b) {
        const int m = (a + b) / 2;
        if (v <= lumo_rc_qval(m))
            b = m;
        else
            a = m + 1;
    }
    return a;
}

int lumo_rc_minq(int table, int q)
{
    const minq_poly_t &p = kMinqPoly[table];
    const double s = lumo_rc_qval(q);
    const double target = std::min(((p.x3 * s + p.x2) * s + p.x1) * s, s);
    if (target <= 2.0)
        return 0;
    return lumo_rc_qindex(target, 0, 255);
}

int64_t lumo_rc_sb_lambda(int qp, int b_bframes, int level, int b_idr)
{
    int i;
    if (qp > 30)
        i = qp;
    else if (b_bframes)
        i = qp >= 9 ? qp - 6 : 2;
    else
        i = std::max(qp - 11, 2);
    const int64_t s = lumo_dc_q(i);
    int64_t w = s * s * 88 / 24;
    if (!b_idr)
        w = w * kLevelLambdaWeight[std::clamp(level, 0, 6)] / 128;
    return std::max<int64_t>(w, 1);
}
