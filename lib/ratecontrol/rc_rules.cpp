// The QP rules of rate control.
#include "ratecontrol/rc_rules.h"

#include <algorithm>
#include <cmath>

#include "ratecontrol/rc_quant.h"

namespace {

// Only frames of this type code follow the anchor QP in the unboosted branch of lumo_rc_level_qp.
constexpr int kTypeReferencedB = 9;

// Boost above which an anchor or IDR takes its lowest QP.
constexpr int kArfBoostFull = 2500;
// Between boost 0 and these values, the QP moves linearly from the high table's entry to the
// scaled low entry.
constexpr int kKeyBoostFull = 5800;

// The mbtree texture weight by frame type: 0 for I, o, B; 1 for b and G; 2 for P and O.
int texture_weight(int type)
{
    switch (type) {
    case 1:
    case 2:
        return 1;
    case 3:
    case 4:
        return 2;
    default:
        return 0;
    }
}

// (base + x + 1) / 2, n times.
int towards(int base, int x, int n)
{
    // Each pass halves the distance to the base, rounding up: base 100 and x = 60 with n = 2 gives
    // 80, then 90.
    for (int i = 0; i < n; i++)
        x = (base + x + 1) / 2;
    return x;
}

} // namespace

double lumo_rc_tune_weight(int i_tune)
{
    // Tunes 1 and 3 pull anchors and IDRs only 80% of the way from the base toward their boost
    // targets.
    return i_tune == 1 || i_tune == 3 ? 0.8 : 1.0;
}

int lumo_rc_arf_target(int base, int boost, int b_key_table)
{
    const int lo = lumo_rc_minq(b_key_table ? LUMO_RC_KEY_LOW : LUMO_RC_ARF_LOW, base);
    const int hi = lumo_rc_minq(b_key_table ? LUMO_RC_KEY_HIGH : LUMO_RC_ARF_HIGH, base);
    if (boost <= 0)
        return hi;
    if (b_key_table) {
        // Example: lo 40, hi 80, boost 2900 gives l = 36 and 36 + (44 * 2900 + 2900) / 5800 = 36 +
        // 22 = 58.
        const int l = (int)(0.9 * lo);
        if (boost > kKeyBoostFull)
            return l;
        return l + ((hi - l) * (kKeyBoostFull - boost) + kKeyBoostFull / 2) / kKeyBoostFull;
    }
    const int l = (int)(0.95 * lo), h = (int)(0.95 * hi);
    if (boost > kArfBoostFull)
        return l;
    return l + ((h - l) * (kArfBoostFull - boost) + kArfBoostFull / 2) / kArfBoostFull;
}

int lumo_rc_anchor_qp(int base, int boost, int b_key_table, double w)
{
    // w scales the drop from the base: base 120, target 80 and w = 0.8 give 120 - 32 = 88.
    return base - (int)((base - lumo_rc_arf_target(base, boost, b_key_table)) * w);
}

int lumo_rc_idr_qp(int base, int boost, double w)
{
    const int low = lumo_rc_minq(LUMO_RC_KEY_LOW, base), high = lumo_rc_minq(LUMO_RC_KEY_HIGH, base);
    const int l = (int)(0.9 * low);
    int f;
    if (boost > kKeyBoostFull)
        f = l;
    else if (boost > 0)
        f = l + ((high - l) * (kKeyBoostFull - boost) + kKeyBoostFull / 2) / kKeyBoostFull;
    else
        f = high;
    const int q = base - (int)((base - f) * w);
    // At bases of 30 or below, the QP is floored at 5/8 of the base: base 24 gives at least 15.
    return base > 30 || q > 5 * base / 8 ? q : 5 * base / 8;
}

double lumo_rc_idr_step(int base, int boost, double w)
{
    return 1.05 * lumo_rc_qval(lumo_rc_idr_qp(base, boost, w));
}

int lumo_rc_level_qp(const lumo_rc_level_in_t *in, int *b_no_arf)
{
    const int b = in->i_base, p = in->b_pre_diff ? 1 : 0;
    *b_no_arf = 0;
    // Without boost, frames other than referenced B take the base, lowered by 20/255 of it when
    // pre-difficult.
    if (in->i_boost < 1) {
        if (in->i_type != kTypeReferencedB)
            return b - p * b * 20 / 255;
        int a = in->i_arf_qp;
        if (a < 0) {
            *b_no_arf = 1;
            a = b;
        }
        // Level 1 keeps the anchor QP, and each deeper level moves one halving toward the base:
        // base 120 and anchor 90 give 105 at level 2 and 113 at level 3.
        return towards(b, a, in->i_level - 1) - p * b * 14 / 255;
    }
    const int lo = lumo_rc_minq(LUMO_RC_ARF_LOW, b), hi = lumo_rc_minq(LUMO_RC_ARF_HIGH, b);
    int d, e;
    if (in->i_level == 2) {
        e = (hi + b + 1) / 2;
        d = (int)(0.9 * ((lo + b + 1) / 2));
    } else {
        d = (lo + b + 1) / 2;
        e = towards(b, hi, 4);
    }
    // Boosted frames interpolate from e at boost 0 to d at boost c, which is 1600 up to level 2
    // and 800 deeper; level 2 also takes 0.9 of its midpoint with the low table.
    const int c = in->i_level <= 2 ? 1600 : 800;
    const int q = in->i_boost > c ? d : d + ((e - d) * (c - in->i_boost) + c / 2) / c;
    return q - p * b * 5 / 255;
}

int lumo_rc_overlay_qp(int base, int b_pre_diff)
{
    return base - (b_pre_diff ? 1 : 0) * base * 20 / 255;
}

double lumo_rc_mbtree_scale(int qp, int b_idr)
{
    const int lo = lumo_rc_minq(b_idr ? LUMO_RC_KEY_LOW : LUMO_RC_ARF_LOW, qp);
    const int hi = lumo_rc_minq(b_idr ? LUMO_RC_KEY_HIGH : LUMO_RC_ARF_HIGH, qp);
    return (hi - lo) / 2.0;
}

double lumo_rc_mbtree_offset(double x, double u, double k)
{
    // The logistic of u - x is shifted to lie within (-k/2, k/2), and is 0 when they are equal.
    return (1.0 / (1.0 + std::exp(-0.5 * (u - x))) - 0.5) * k;
}

double lumo_rc_texture_offset(int type, double k, double c, double c_mean, double c_min, double c_max)
{
    const double w = texture_weight(type);
    double t = 0;
    // t places c within [-1, 1] relative to the mean on its own side, and stays 0 when that side
    // has no spread; types of weight 0 always get 0.
    if (c > c_mean && c_max > c_mean)
        t = (c - c_mean) / (c_max - c_mean);
    else if (c < c_mean && c_mean > c_min)
        t = (c - c_mean) / (c_mean - c_min);
    return std::clamp(w * k * 0.2 * t, -0.2 * k, 0.2 * k);
}

void lumo_rc_mbtree_bounds(int qp, int qp_min, int qp_max, int b_caption, int *lo, int *hi)
{
    // Caption frames at QP 121 or above may drop to 0.7 of the QP instead of 0.9.
    const double f = b_caption && qp >= 121 ? 0.7 : 0.9;
    const int l = std::max((int)(f * qp), lumo_rc_minq(LUMO_RC_KEY_LOW, qp));
    *lo = std::max(qp_min, l);
    *hi = std::min(std::max((int)(1.15 * qp), qp), qp_max);
}

int lumo_rc_caption_qp(int qp)
{
    // Above 164, half the excess is kept: 200 gives 182, and both branches meet at 164.
    return qp > 164 ? 82 + qp / 2 : qp;
}

int lumo_rc_deltaq_res_log2(int spread)
{
    return spread > 11 ? 2 : spread > 3 ? 1 : 0;
}

int lumo_rc_deltaq_round(int qp, int base, int res_log2, int qp_min, int qp_max)
{
    const int r = 1 << res_log2;
    if (r == 1)
        return qp;
    // nearest multiple of r away from the base, ties upwards (floor division for negatives)
    const int d = qp - base;
    // Example: base 100, r = 4: qp 97 gives n = -1, so 96; qp 98 is a tie, giving n = 0, so 100.
    const int n = (d + r / 2 >= 0 ? (d + r / 2) / r : -((-(d + r / 2) + r - 1) / r));
    int q = base + n * r;
    // A single step of r back inside the bounds keeps the QP on the grid through the base.
    if (q < qp_min)
        q += r;
    else if (q > qp_max)
        q -= r;
    return q;
}
