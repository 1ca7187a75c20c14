// AV1 warped motion: shear set-up and validity, the 8x8 warp filter, least-squares estimation.
#include "dsp/warp.h"

#include <cstdlib>

#include "common/av1_consts.h"
#include "dsp/mc.h"
#include "dsp/mc_tables.h"

namespace {

// round2s by 6 followed by the left shift rounds each shear to the nearest multiple of 64.
constexpr int kReduceBits = 6; // shear parameters keep 10 of 16 fractional bits
constexpr int kDivLutBits = 8;
// resolve_divisor indexes the table with kDivLutBits fraction bits; kDivLutPrecBits is added to
// the returned shift.
constexpr int kDivLutPrecBits = 14;
constexpr int kDiffPrecBits = 10;    // filter phase from the 16-bit position
// Added to the rounded phase so that negative phases index from 0.
constexpr int kPixelPrecShifts = 64; // filter phases per sample
// Candidates whose source and destination offsets differ by 256 or more in either axis are left
// out of the fit.
constexpr int kLsMvMax = 256;
constexpr int kNonDiagClamp = 1 << 13;
constexpr int kTransClamp = 1 << 23;

inline int64_t round2s(int64_t x, int n)
{
    // n = 0 returns early, since 1 << (n - 1) would shift by -1.
    if (!n)
        return x;
    // Rounds the magnitude, so the result is symmetric about 0: round2s(5, 1) = 3 and round2s(-5,
    // 1) = -3.
    return x >= 0 ? (x + ((int64_t)1 << (n - 1))) >> n : -((-x + ((int64_t)1 << (n - 1))) >> n);
}

inline int round2(int x, int n)
{
    // n must be at least 1. Negative x rounds toward +infinity on ties: round2(-5, 1) = -2.
    return (x + (1 << (n - 1))) >> n;
}

inline int64_t clip3(int64_t lo, int64_t hi, int64_t v)
{
    return v < lo ? lo : v > hi ? hi : v;
}

inline int floor_log2(uint64_t v)
{
    int n = 0;
    // floor_log2(10) = 3; an input of 0 returns 0.
    while (v >>= 1)
        n++;
    return n;
}

inline int64_t ls_product(int64_t a, int64_t b)
{
    // ls_product(4, 4) = (16 >> 2) + 8 = 12.
    return ((a * b) >> 2) + (a + b);
}

} // namespace

void lumo_warp_resolve_divisor(int64_t d, int *shift, int64_t *factor)
{
    // d must be nonzero. Example d = 10: n = 3, e = 2, f = 2 << 5 = 64, shift = 17. For d = 1000:
    // n = 9, e = 488, f = (488 + 1) >> 1 = 244. Rounding can carry f up to 256, for example at d =
    // 1023.
    const uint64_t a = (uint64_t)(d < 0 ? -d : d);
    const int n = floor_log2(a);
    const int64_t e = (int64_t)(a - ((uint64_t)1 << n));
    const int64_t f = n > kDivLutBits ? (e + ((int64_t)1 << (n - kDivLutBits - 1))) >> (n - kDivLutBits)
                                      : e << (kDivLutBits - n);
    *shift = n + kDivLutPrecBits;
    *factor = d < 0 ? -(int64_t)lumo_warp_div_lut[f] : (int64_t)lumo_warp_div_lut[f];
}

int lumo_warp_setup_shear(const int32_t params[6], lumo_warp_shear_t *s)
{
    // alpha0 = params[2] - 2^16, beta0 = params[3], gamma0 = params[4] * 2^16 / params[2], delta0
    // = params[5] - params[3] * params[4] / params[2] - 2^16. Each is clipped to the int16 range.
    const int64_t alpha0 = clip3(-32768, 32767, (int64_t)params[2] - (1 << LUMO_WARP_PREC_BITS));
    const int64_t beta0 = clip3(-32768, 32767, params[3]);
    int shift;
    int64_t factor;
    lumo_warp_resolve_divisor(params[2], &shift, &factor);
    const int64_t v = (int64_t)params[4] << LUMO_WARP_PREC_BITS;
    const int64_t gamma0 = clip3(-32768, 32767, round2s(v * factor, shift));
    const int64_t w = (int64_t)params[3] * params[4];
    const int64_t delta0 =
        clip3(-32768, 32767, params[5] - round2s(w * factor, shift) - (1 << LUMO_WARP_PREC_BITS));
    // Example: alpha0 = 100 gives round2s(100, 6) = 2, stored as 128. s is filled even when 0 is
    // returned.
    s->i_alpha = (int)(round2s(alpha0, kReduceBits) << kReduceBits);
    s->i_beta = (int)(round2s(beta0, kReduceBits) << kReduceBits);
    s->i_gamma = (int)(round2s(gamma0, kReduceBits) << kReduceBits);
    s->i_delta = (int)(round2s(delta0, kReduceBits) << kReduceBits);
    if (4 * abs(s->i_alpha) + 7 * abs(s->i_beta) >= (1 << LUMO_WARP_PREC_BITS))
        return 0;
    if (4 * abs(s->i_gamma) + 4 * abs(s->i_delta) >= (1 << LUMO_WARP_PREC_BITS))
        return 0;
    return 1;
}

int lumo_warp_estimate(const int (*cand)[4], int n, int mi_row, int mi_col, int bsize, int mv_row, int mv_col,
                       int32_t params[6])
{
    int64_t a[2][2] = {{0, 0}, {0, 0}}, bx[2] = {0, 0}, by[2] = {0, 0};
    const int w4 = lumo_block_w(bsize) >> 2, h4 = lumo_block_h(bsize) >> 2;
    // Block centre in luma samples. For mi_row = 2 and a block 16 tall: h4 = 4, mid_y = 8 + 8 - 1
    // = 15, suy = 120 in 1/8 sample.
    const int mid_y = mi_row * 4 + h4 * 2 - 1;
    const int mid_x = mi_col * 4 + w4 * 2 - 1;
    const int suy = mid_y * 8, sux = mid_x * 8;
    const int duy = suy + mv_row, dux = sux + mv_col;
    for (int i = 0; i < n; i++) {
        // Source offsets are measured from the block centre. Destination offsets are measured from
        // the centre moved by the block's motion vector.
        const int sy = cand[i][0] - suy, sx = cand[i][1] - sux;
        const int dy = cand[i][2] - duy, dx = cand[i][3] - dux;
        if (abs(sx - dx) < kLsMvMax && abs(sy - dy) < kLsMvMax) {
            // These accumulate the 2x2 normal matrix a and the right-hand sides bx and by, each
            // with its own rounding constant.
            a[0][0] += ls_product(sx, sx) + 8;
            a[0][1] += ls_product(sx, sy) + 4;
            a[1][1] += ls_product(sy, sy) + 8;
            bx[0] += ls_product(sx, dx) + 8;
            bx[1] += ls_product(sy, dx) + 4;
            by[0] += ls_product(sx, dy) + 4;
            by[1] += ls_product(sy, dy) + 8;
        }
    }
    const int64_t det = a[0][0] * a[1][1] - a[0][1] * a[0][1];
    if (det == 0)
        return 0;
    int shift;
    int64_t factor;
    lumo_warp_resolve_divisor(det, &shift, &factor);
    // After this adjustment, v * factor >> shift gives v * 2^16 / det. A negative shift is folded
    // into factor instead.
    shift -= LUMO_WARP_PREC_BITS;
    if (shift < 0) {
        factor <<= -shift;
        shift = 0;
    }
    // The products stay below 2^62 for the sample ranges AV1 admits (|sx|, |sy| < 2^12).
    const auto nondiag = [&](int64_t v) {
        return (int32_t)clip3(-kNonDiagClamp + 1, kNonDiagClamp - 1, round2s(v * factor, shift));
    };
    const auto diag = [&](int64_t v) {
        return (int32_t)clip3((1 << LUMO_WARP_PREC_BITS) - kNonDiagClamp + 1,
                              (1 << LUMO_WARP_PREC_BITS) + kNonDiagClamp - 1, round2s(v * factor, shift));
    };
    // Cramer's rule for the 2x2 system. Diagonal terms are clipped to within 2^13 of 1.0 (1 <<
    // 16); the off-diagonal terms are clipped to within 2^13 of 0.
    params[2] = diag(a[1][1] * bx[0] - a[0][1] * bx[1]);
    params[3] = nondiag(-a[0][1] * bx[0] + a[0][0] * bx[1]);
    params[4] = nondiag(a[1][1] * by[0] - a[0][1] * by[1]);
    params[5] = diag(-a[0][1] * by[0] + a[0][0] * by[1]);
    // The translation is chosen so the block centre maps to the centre plus the motion vector.
    // mv_col is in 1/8 sample, so multiplying by 2^13 gives 16 fractional bits.
    const int64_t vx =
        (int64_t)mv_col * (1 << (LUMO_WARP_PREC_BITS - 3)) -
        ((int64_t)mid_x * (params[2] - (1 << LUMO_WARP_PREC_BITS)) + (int64_t)mid_y * params[3]);
    const int64_t vy =
        (int64_t)mv_row * (1 << (LUMO_WARP_PREC_BITS - 3)) -
        ((int64_t)mid_x * params[4] + (int64_t)mid_y * (params[5] - (1 << LUMO_WARP_PREC_BITS)));
    params[0] = (int32_t)clip3(-kTransClamp, kTransClamp - 1, vx);
    params[1] = (int32_t)clip3(-kTransClamp, kTransClamp - 1, vy);
    lumo_warp_shear_t s;
    // The shears go into a local that is discarded; only the validity result is used.
    return lumo_warp_setup_shear(params, &s);
}

// Two separable passes. First, 15 rows (-7..7) by 8 columns (-4..3) are filtered horizontally into
// mid, each sample with its own phase from alpha and beta. Then each output is filtered vertically
// over eight mid rows, with phases from gamma and delta. Only the first h rows and w columns are
// produced.
void lumo_warp8x8(uint8_t *dst8, uint16_t *dst16, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int sx4,
                  int sy4, const lumo_warp_shear_t *s, int w, int h)
{
    int mid[15][8];
    for (int i1 = -7; i1 < 8; i1++)
        for (int i2 = -4; i2 < 4; i2++) {
            const int sx = sx4 + s->i_alpha * i2 + s->i_beta * i1;
            // Example: sx = 0 gives round2(0, 10) = 0, so offs = 64.
            const int offs = round2(sx, kDiffPrecBits) + kPixelPrecShifts;
            const int16_t *f = lumo_warp_filters[offs];
            // The eight taps cover columns i2 - 3 .. i2 + 4 of row i1.
            const uint8_t *p = src + i1 * ss + i2 - 3;
            int sum = 0;
            for (int i3 = 0; i3 < 8; i3++)
                sum += f[i3] * p[i3];
            mid[i1 + 7][i2 + 4] = round2(sum, 3);
        }
    for (int i1 = -4; i1 < h - 4; i1++)
        for (int i2 = -4; i2 < w - 4; i2++) {
            const int sy = sy4 + s->i_gamma * i2 + s->i_delta * i1;
            const int offs = round2(sy, kDiffPrecBits) + kPixelPrecShifts;
            const int16_t *f = lumo_warp_filters[offs];
            int sum = 0;
            for (int i3 = 0; i3 < 8; i3++)
                sum += f[i3] * mid[i1 + i3 + 4][i2 + 4];
            const ptrdiff_t at = (i1 + 4) * ds + i2 + 4;
            if (dst8) {
                const int v = round2(sum, 11);
                dst8[at] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
            } else {
                dst16[at] = (uint16_t)(round2(sum, 7) + LUMO_MC_PREP_BIAS);
            }
        }
}
