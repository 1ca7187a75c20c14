// Loop-restoration decisions: unit search (self-guided set walk and projection fit, separable
// Wiener fit, both refined by a coefficient walk), reference chains per tile, narrowing.
#include "filters/lr_decide.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bitstream/bitcost.h"
#include "bitstream/cdf.h"
#include "bitstream/frame_header.h"
#include "common/array.h"
#include "common/log.h"
#include "common/mem.h"

namespace {

// Reference record of a plane's coding chain: the coefficients the next unit is coded against.
struct ref_t {
    // Coded taps per pass, with the outer tap in slot 0.
    int8_t wiener[2][3];
    int8_t xqd[2];
    // With -1 no earlier self-guided unit exists, so try_sgr_set never tries the reference
    // coefficients.
    int set; // self-guided set of the last self-guided unit, -1 before any
};

ref_t ref_reset()
{
    ref_t r{};
    for (int p = 0; p < 2; p++)
        for (int i = 0; i < 3; i++)
            r.wiener[p][i] = (int8_t)LUMO_WIENER_TAPS_MID[i];
    // Mid values are the starting reference of each chain, also used after every tile reset.
    r.xqd[0] = (int8_t)LUMO_SGRPROJ_XQD_MID[0], r.xqd[1] = (int8_t)LUMO_SGRPROJ_XQD_MID[1];
    r.set = -1;
    return r;
}

int ns_bits(int n, int v)
{
    // w is the bit length of n. Values below m = 2^w - n take w - 1 bits, the rest take w.
    // Example: n = 5 gives w 3 and m 3, so 0..2 cost 2 bits and 3..4 cost 3.
    int w = 0;
    for (int x = n; x; x >>= 1)
        w++;
    const int m = (1 << w) - n;
    return v < m ? w - 1 : w;
}

// The three self-guided sets tried first; decide_unit widens the search around whichever is
// cheapest.
constexpr int kSgrStart[3] = {4, 11, 14};

} // namespace

struct lumo_lr_decide_t {
    const lumo_lr_fns_t *dsp = nullptr; // the encoder's restoration kernels
    lumo_frame_hdr_t hdr{};             // the frame's header with the restoration geometry filled in
    lumo_seq_hdr_t seq{};
    // Bit p set means plane p is restored this frame; 0 turns every entry point into a no-op.
    int mask = 0, planes = 0;
    int wiener_luma = 0, wiener_chroma = 0; // Wiener tried on every unit of the plane kind
    // The frame-level restoration type of each restored plane.
    uint8_t type[3] = {};
    // At least 1, from lumo_lr_frame_setup; it weighs bits against SSE in unit_ctx_t::cost.
    int64_t lambda = 1;
    int sb_size = 64, sb_rows = 0;
    lumo_array_t<lumo_lr_unit_t> units[3];
    int cols[3] = {}, rows[3] = {};
    // The next unit row still to decide per plane, so lumo_lr_decide_rows can be called band by
    // band.
    int next_row[3] = {};
    // The tile row the chains in refs belong to; -1 forces a reset at the first unit row.
    int last_tile_row[3] = {};
    lumo_array_t<ref_t> refs[3]; // per tile column
    // dbk holds the saved deblocked rows near stripe boundaries, and cdef holds the CDEF output of
    // decided bands; both are plane-sized with stride pw.
    lumo_array_t<uint8_t> dbk[3], cdef[3];
    int pw[3] = {}, ph[3] = {};
    // Counts of units that chose each type; lumo_lr_finish narrows the frame types from them.
    int used_wiener[3] = {}, used_sgr[3] = {};
    // signalling costs (1/512 bit) of none / Wiener / self-guided under each frame type
    int32_t c_switch[3] = {}, c_use_wiener[2] = {}, c_use_sgr[2] = {};
    // Allocated apart from the object by lumo_lr_decide_open, and freed by lumo_lr_decide_close.
    lumo_lr_scratch_t *scratch = nullptr;
    lumo_array_t<int32_t> f0, f1;
    lumo_array_t<uint8_t> tmp, pad;
};

// Returns 128 * n / d rounded half away from zero, with the sign moved onto n. Example: n 3 and d
// 4 give (384 + 2) / 4 = 96.
int64_t lumo_lr_proj_round(int64_t n, int64_t d)
{
    if (d < 0)
        n = -n, d = -d;
    if (d == 0)
        return 0;
    // Where 128 * n could overflow, d is divided by 128 instead; a d below 128 then saturates to
    // the int32 limits.
    if (n <= INT64_MAX / 128 && n >= INT64_MIN / 128)
        return n >= 0 ? (128 * n + d / 2) / d : (128 * n - d / 2) / d;
    const int64_t dd = d / 128;
    if (dd == 0)
        return n >= 0 ? INT32_MAX : INT32_MIN;
    return n >= 0 ? (n + d / 256) / dd : (n - d / 256) / dd;
}

void lumo_lr_sgr_coeffs(int r0, int r1, const int64_t H[3], const int64_t C[2], int coeffs[2])
{
    auto clampi = [](int64_t v, int lo, int hi) {
        return (int)std::min<int64_t>(hi, std::max<int64_t>(lo, v));
    };
    const int lo0 = LUMO_SGRPROJ_XQD_MIN[0], hi0 = LUMO_SGRPROJ_XQD_MAX[0];
    const int lo1 = LUMO_SGRPROJ_XQD_MIN[1], hi1 = LUMO_SGRPROJ_XQD_MAX[1];
    if (r0 && r1) {
        // With both outputs used, the 2x2 normal system H x = C is solved by Cramer's rule in
        // 1/128 units, and a singular system gives 0 for both.
        const int64_t det = H[0] * H[2] - H[1] * H[1];
        int64_t x0 = 0, x1 = 0;
        if (det != 0) {
            x0 = lumo_lr_proj_round(H[2] * C[0] - H[1] * C[1], det);
            x1 = lumo_lr_proj_round(H[0] * C[1] - H[1] * C[0], det);
        }
        coeffs[0] = clampi(x0, lo0, hi0);
        // The second coefficient is coded as 128 minus the first fit minus the second.
        coeffs[1] = clampi(128 - coeffs[0] - x1, lo1, hi1);
    } else if (r0) {
        // With only the first output used, the second coefficient takes the remainder 128 -
        // coeffs[0].
        const int64_t x0 = H[0] ? lumo_lr_proj_round(C[0], H[0]) : 0;
        coeffs[0] = clampi(x0, lo0, hi0);
        coeffs[1] = clampi(128 - coeffs[0], lo1, hi1);
    } else {
        const int64_t x1 = H[2] ? lumo_lr_proj_round(C[1], H[2]) : 0;
        coeffs[0] = 0;
        coeffs[1] = clampi(128 - x1, lo1, hi1);
    }
}

int lumo_lr_subexp_bits(int mx, int k, int ref, int v)
{
    // recenter keeps values above 2r, and maps the rest to even codes for x >= r and odd ones
    // below. Values are mirrored first when ref lies in the upper half.
    auto recenter = [](int r, int x) { return x > 2 * r ? x : x >= r ? (x - r) << 1 : ((r - x) << 1) - 1; };
    const int x = (ref << 1) <= mx ? recenter(ref, v) : recenter(mx - 1 - ref, mx - 1 - v);
    int i = 0, mk = 0, bits = 0;
    for (;;) {
        // Bucket sizes are 2^k, 2^k, 2^(k+1) and so on. Each failed bucket test costs one bit, a
        // hit costs its b2 bits, and a tail of three buckets or fewer uses ns_bits. Example: mx
        // 128, k 4, x 5 gives 1 + 4 = 5 bits.
        const int b2 = i ? k + i - 1 : k, a = 1 << b2;
        if (mx <= mk + 3 * a)
            return bits + ns_bits(mx - mk, x - mk);
        bits++;
        if (x < mk + a)
            return bits + b2;
        i++, mk += a;
    }
}

// --- Wiener fit -------------------------------------------------------------------------------

namespace {

// Minimises t' A t - 2 b' t over symmetric taps t of length win summing to 1; t keeps its value
// when the system is singular.
void solve_symmetric(int win, const double A[7][7], const double b[7], double t[7])
{
    // Each row k of Bm is the direction e_k + e_(win-1-k) - 2 e_c, so t = e_c + sum a_k Bm[k]
    // stays symmetric and sums to 1 for any a.
    const int half = win / 2, c = half;
    double Bm[3][7] = {};
    for (int k = 0; k < half; k++) {
        Bm[k][k] += 1, Bm[k][win - 1 - k] += 1, Bm[k][c] -= 2;
    }
    // r = b - A e_c
    double r[7];
    for (int i = 0; i < win; i++)
        r[i] = b[i] - A[i][c];
    // S is the reduced normal system (Bm A Bm') a = Bm r, with r in column half, solved below by
    // Gauss-Jordan elimination with partial pivoting.
    double S[3][4] = {};
    for (int k = 0; k < half; k++) {
        for (int l = 0; l < half; l++) {
            double s = 0;
            for (int i = 0; i < win; i++)
                for (int j = 0; j < win; j++)
                    s += Bm[k][i] * A[i][j] * Bm[l][j];
            S[k][l] = s;
        }
        double s = 0;
        for (int i = 0; i < win; i++)
            s += Bm[k][i] * r[i];
        S[k][half] = s;
    }
    for (int k = 0; k < half; k++) {
        int piv = k;
        for (int i = k + 1; i < half; i++)
            if (std::fabs(S[i][k]) > std::fabs(S[piv][k]))
                piv = i;
        // A near-zero pivot returns before anything is written, so t keeps its previous values.
        if (std::fabs(S[piv][k]) < 1e-9)
            return;
        if (piv != k)
            for (int j = 0; j <= half; j++)
                std::swap(S[k][j], S[piv][j]);
        for (int i = 0; i < half; i++) {
            if (i == k)
                continue;
            const double f = S[i][k] / S[k][k];
            for (int j = k; j <= half; j++)
                S[i][j] -= f * S[k][j];
        }
    }
    double sum = 0;
    for (int k = 0; k < half; k++) {
        const double a = S[k][half] / S[k][k];
        t[k] = t[win - 1 - k] = a;
        sum += a;
    }
    // The centre tap comes from the sum-to-one rule.
    t[c] = 1 - 2 * sum;
}

// Full taps (1/128 units) of coded taps for a window of win.
void full_of(int win, const int8_t coded[3], int full[7])
{
    // Coded taps are the outer half, right-aligned in slots 3 - half..2, so a 5-tap window uses
    // slots 1 and 2. Example: luma {3, -7, 15} gives a centre of 128 - 22 = 106.
    const int half = win / 2;
    int sum = 0;
    for (int k = 0; k < half; k++) {
        const int v = coded[3 - half + k];
        full[k] = full[win - 1 - k] = v;
        sum += v;
    }
    full[half] = 128 - 2 * sum;
}

} // namespace

int lumo_lr_wiener_fit(int win, const int64_t *M, const int64_t *H, int8_t taps[2][3])
{
    const int n = win * win, half = win / 2;
    static constexpr int kStartLuma[7] = {3, -7, 15, 106, 15, -7, 3};
    static constexpr int kStartChroma[5] = {-7, 15, 106, 15, -7};
    double v[7], h[7];
    for (int i = 0; i < win; i++)
        v[i] = h[i] = (win == 7 ? kStartLuma[i] : kStartChroma[i]) * 512 / 65536.0;
    // Four rounds, each fitting one direction with the other held fixed; solve_symmetric keeps a
    // tap set when its system is singular.
    for (int it = 0; it < 4; it++) {
        for (int dir = 0; dir < 2; dir++) {
            // dir 0 fits the horizontal taps under the vertical ones, dir 1 the reverse
            const double *o = dir ? h : v;
            double *t = dir ? v : h;
            double A[7][7] = {}, b[7] = {};
            for (int p = 0; p < win; p++) {
                for (int q = 0; q < win; q++) {
                    double s = 0;
                    for (int a = 0; a < win; a++)
                        for (int bb = 0; bb < win; bb++) {
                            // dir 0 takes window row a and column p, so A and b are summed over
                            // rows weighted by the vertical taps.
                            const int i = dir ? p * win + a : a * win + p;
                            const int j = dir ? q * win + bb : bb * win + q;
                            s += o[a] * o[bb] * (double)H[i * n + j];
                        }
                    A[p][q] = s;
                }
                double s = 0;
                for (int a = 0; a < win; a++)
                    s += o[a] * (double)M[dir ? p * win + a : a * win + p];
                b[p] = s;
            }
            solve_symmetric(win, A, b, t);
        }
    }
    static constexpr int kLo[3] = {-5, -23, -17}, kHi[3] = {10, 8, 46};
    for (int pass = 0; pass < 2; pass++) {
        const double *t = pass ? h : v;
        // Slot 0 stays 0 for chroma, whose half only reaches slots 1 and 2.
        taps[pass][0] = 0;
        for (int k = 0; k < half; k++) {
            const int slot = 3 - half + k;
            const int64_t w = std::llround(t[k] * 65536.0);
            // Rounds the fraction to 1/128 steps. Example: 15/128 gives w 7680, and (7680 + 256) *
            // 128 / 65536 = 15.
            int64_t q = (w + (w >= 0 ? 256 : -256)) * 128 / 65536;
            q = std::min<int64_t>(kHi[slot], std::max<int64_t>(kLo[slot], q));
            taps[pass][slot] = (int8_t)q;
        }
    }
    bool any = false;
    for (int pass = 0; pass < 2; pass++)
        for (int s = 0; s < 3; s++)
            any = any || taps[pass][s];
    // All-zero coded taps are the identity filter, reported as no gain.
    if (!any)
        return 0;
    // estimated error change of the quantised filter against no filter
    int fv[7], fh[7];
    full_of(win, taps[0], fv);
    full_of(win, taps[1], fh);
    int64_t k[49];
    for (int r = 0; r < win; r++)
        for (int c = 0; c < win; c++)
            k[r * win + c] = (int64_t)fv[r] * fh[c];
    // k is the separable kernel in 1/16384 units, so P = k'M and Q = k'Hk are scaled back by 2^14
    // and 2^28 in 128-bit arithmetic.
    __int128 P = 0, Q = 0;
    for (int i = 0; i < n; i++) {
        P += (__int128)k[i] * M[i] / (1 << 14);
        for (int j = 0; j < n; j++)
            Q += (__int128)k[i] * H[i * n + j] * k[j] / ((__int128)1 << 28);
    }
    const int cc = half * win + half;
    // S is the filter's error term minus that of the identity (centre tap alone); 1 is returned
    // only when it does not grow.
    const __int128 S = (Q - 2 * P) - ((__int128)H[cc * n + cc] - 2 * (__int128)M[cc]);
    return S <= 0;
}

// --- frame set-up --------------------------------------------------------------------------------

int lumo_lr_enable_mask(const lumo_speed_t *speed, int level, int lr, uint8_t types[3])
{
    types[0] = types[1] = types[2] = (uint8_t)speed->i_lr_frame_type;
    // The low three bits of lr are the plane mask, honoured only up to the speed record's maximum
    // level.
    return level <= speed->i_lr_max_level ? (lr & 7) : 0;
}

int lumo_lr_unit_size_for(int sb_size, int b_allintra, int forced)
{
    // A forced size of 64, 128 or 256 wins; otherwise twice the superblock, doubled again for
    // all-intra with 64 superblocks, capped at 256. Example: a 64 superblock all-intra gives 256.
    if (forced == 64 || forced == 128 || forced == 256)
        return forced;
    int u = 2 * sb_size;
    if (b_allintra && sb_size == 64)
        u *= 2;
    return std::min(u, 256);
}

lumo_lr_decide_t *lumo_lr_decide_open(const lumo_lr_fns_t *dsp)
{
    lumo_lr_decide_t *c = lumo_new<lumo_lr_decide_t>();
    if (!c)
        return nullptr;
    c->dsp = dsp;
    c->scratch = (lumo_lr_scratch_t *)lumo_malloc(sizeof(lumo_lr_scratch_t));
    if (!c->scratch) {
        // Without scratch space the object is freed and no half-built context is returned.
        lumo_delete(c);
        return nullptr;
    }
    return c;
}

void lumo_lr_decide_close(lumo_lr_decide_t *c)
{
    if (!c)
        return;
    lumo_free(c->scratch);
    lumo_delete(c);
}

int lumo_lr_frame_setup(lumo_lr_decide_t *c, const lumo_lr_cfg_t *cfg, const lumo_seq_hdr_t *seq,
                        const lumo_frame_hdr_t *hdr)
{
    // Per-plane state is reset before any early return, so a frame without restoration leaves mask
    // 0 and every entry point idle.
    c->seq = *seq;
    c->hdr = *hdr;
    c->mask = 0;
    c->planes = seq->b_mono_chrome ? 1 : 3;
    c->wiener_luma = cfg->p_speed->b_lr_wiener_luma, c->wiener_chroma = cfg->p_speed->b_lr_wiener_chroma;
    c->lambda = std::max<int64_t>(1, cfg->i_lambda);
    c->sb_size = seq->b_use_128x128_superblock ? 128 : 64;
    c->sb_rows = (hdr->d.i_mi_rows * 4 + c->sb_size - 1) / c->sb_size;
    for (int p = 0; p < 3; p++) {
        c->units[p].clear();
        c->cols[p] = c->rows[p] = 0;
        c->next_row[p] = 0;
        c->last_tile_row[p] = -1;
        c->used_wiener[p] = c->used_sgr[p] = 0;
        c->type[p] = LUMO_RESTORE_NONE;
    }
    const lumo_frame_derived_t &d = hdr->d;
    if (!seq->b_enable_restoration || d.b_all_lossless || hdr->b_allow_intrabc ||
        d.i_frame_width < LUMO_LF_MIN_SIZE || d.i_frame_height < LUMO_LF_MIN_SIZE)
        return 0;
    uint8_t types[3];
    int mask = lumo_lr_enable_mask(cfg->p_speed, cfg->i_level, cfg->i_lr, types);
    if (c->planes == 1)
        mask &= 1;
    if (!mask)
        return 0;
    const int u = lumo_lr_unit_size_for(c->sb_size, cfg->b_allintra, cfg->i_unit_size);
    lumo_lr_t &lr = c->hdr.lr;
    // The unit is never smaller than the superblock: at least 64, or 128 with 128x128 superblocks.
    lr.i_unit_size = std::max(u, c->sb_size == 128 ? 128 : 64);
    // chroma units cover the luma unit's area where AV1 allows it (4:2:0), but never 32 samples
    // (a size some decoders mishandle)
    const bool chroma = (mask & 6) != 0;
    lr.i_uv_shift = chroma && seq->i_subsampling_x && seq->i_subsampling_y && lr.i_unit_size > 64 ? 1 : 0;
    for (int p = 0; p < 3; p++)
        lr.i_type[p] = (mask >> p) & 1 ? types[p] : (uint8_t)LUMO_RESTORE_NONE;
    // Set only in the private header copy, whose geometry the unit helpers read.
    c->hdr.d.b_uses_lr = 1;

    lumo_lf_frame_t geo{};
    geo.p_hdr = &c->hdr, geo.p_seq = &c->seq;
    size_t max_unit = 0;
    for (int p = 0; p < c->planes; p++) {
        if (!((mask >> p) & 1))
            continue;
        c->type[p] = types[p];
        lumo_lr_unit_count(&geo, p, &c->cols[p], &c->rows[p]);
        const int sx = p ? seq->i_subsampling_x : 0, sy = p ? seq->i_subsampling_y : 0;
        // Plane sizes round up for odd luma sizes.
        c->pw[p] = (d.i_frame_width + sx) >> sx, c->ph[p] = (d.i_frame_height + sy) >> sy;
        const int us = lumo_lr_unit_size(&geo, p);
        // the last unit of a row or column absorbs up to one and a half units, plus the stripe offset
        const size_t side = (size_t)(us + us / 2 + 8);
        max_unit = std::max(max_unit, side * side);
        // Per-plane buffers: unit records, the saved deblocked rows, the CDEF copy, and one
        // reference chain per tile column.
        if (!c->units[p].assign((size_t)c->cols[p] * c->rows[p], lumo_lr_unit_t{}) ||
            !c->dbk[p].resize((size_t)c->pw[p] * c->ph[p]) ||
            !c->cdef[p].resize((size_t)c->pw[p] * c->ph[p]) ||
            !c->refs[p].assign((size_t)hdr->tile.i_cols, ref_reset()))
            return -1;
    }
    // The side of the largest padded unit: 256 + 128 + 8 = 392 from the side formula above, plus
    // the padding on both sides.
    const size_t ps = (size_t)(384 + 8 + 2 * LUMO_LR_PAD);
    if (!c->f0.resize(max_unit) || !c->f1.resize(max_unit) || !c->tmp.resize(max_unit) ||
        !c->pad.resize(ps * ps))
        return -1;
    // signalling costs from the default probabilities of the frame
    lumo_cdf_set_t *cdf = lumo_new<lumo_cdf_set_t>();
    if (!cdf)
        return -1;
    lumo_cdf_init_default(cdf, hdr->i_base_q_idx);
    // Costs come from the default probabilities at the frame's base q, and the CDF set is freed
    // right after.
    for (int t = 0; t < 3; t++)
        c->c_switch[t] = lumo_bit_cost_symbol(cdf->restoration_type, 3, t);
    for (int b = 0; b < 2; b++) {
        c->c_use_wiener[b] = lumo_bit_cost_symbol(cdf->use_wiener, 2, b);
        c->c_use_sgr[b] = lumo_bit_cost_symbol(cdf->use_sgrproj, 2, b);
    }
    lumo_delete(cdf);
    // mask is set only once every allocation has succeeded; an earlier -1 leaves it 0.
    c->mask = mask;
    return mask;
}

int lumo_lr_begin_frame(lumo_lr_decide_t **pc, const lumo_lr_cfg_t *cfg, const lumo_seq_hdr_t *seq,
                        lumo_frame_hdr_t *hdr, const lumo_lr_fns_t *dsp)
{
    // The caller's header starts with restoration off, so any failure below leaves it off.
    for (int p = 0; p < 3; p++)
        hdr->lr.i_type[p] = LUMO_RESTORE_NONE;
    hdr->d.b_uses_lr = 0;
    if (!*pc)
        *pc = lumo_lr_decide_open(dsp);
    if (!*pc || lumo_lr_frame_setup(*pc, cfg, seq, hdr) < 0) {
        // A failed set-up leaves the context but disables it for the frame.
        if (*pc)
            (*pc)->mask = 0;
        lumo_log(stderr, "loop restoration: out of memory\n");
        return -1;
    }
    return 0;
}

int lumo_lr_frame_unit_size(const lumo_lr_decide_t *c)
{
    // 0 when restoration is off for the frame.
    return c && c->mask ? c->hdr.lr.i_unit_size : 0;
}

void lumo_lr_save_deblocked(lumo_lr_decide_t *c, const lumo_lf_frame_t *f, int r0, int r1)
{
    if (!c || !c->mask)
        return;
    for (int p = 0; p < c->planes; p++) {
        if (!((c->mask >> p) & 1))
            continue;
        const int sy = p ? c->seq.i_subsampling_y : 0;
        // Stripes are 64 luma rows shifted up by 8, and only the two rows each side of a stripe
        // boundary are kept. Example: luma rows 54..57 around row 56 are kept, while row 58 gives
        // 2 and is skipped.
        const int stripe_h = 64 >> sy, off = 8 >> sy;
        // r0 and r1 are superblock rows, clipped to the plane height.
        const int y0 = std::max(0, (r0 * c->sb_size) >> sy), y1 = std::min(c->ph[p], (r1 * c->sb_size) >> sy);
        for (int y = y0; y < y1; y++) {
            const int m = (y + off) % stripe_h;
            if (m >= 2 && m < stripe_h - 2)
                continue;
            memcpy(&c->dbk[p][(size_t)y * c->pw[p]], f->p_plane[p] + y * f->i_stride[p], (size_t)c->pw[p]);
        }
    }
}

// --- unit search ---------------------------------------------------------------------------------

namespace {

struct unit_ctx_t {
    lumo_lr_decide_t *c;
    // Points at a frame copy whose header and sequence are the decision's private ones, so the
    // unit geometry reflects the chosen unit size.
    const lumo_lf_frame_t *geo; // geometry frame (header copy) with the decision's sources
    const lumo_cdef_src_t *cdef, *dbk;
    int pl, x0, y0, x1, y1, w, h;
    const uint8_t *src;
    ptrdiff_t src_stride;
    // Points into the private CDEF copy, so earlier restored units never feed this one.
    const uint8_t *rec; // CDEF output at (x0, y0)
    ptrdiff_t rec_stride;
    // The chain of the unit's tile column; coded coefficients cost bits relative to it.
    const ref_t *ref;
    int ftype;

    int64_t cost(uint64_t e, int64_t bits) const
    {
        // Distortion is weighted by 2048, and bits in 1/512 units are multiplied by lambda and
        // rounded back down by 512.
        return (int64_t)(2048 * e) + ((c->lambda * bits + 256) >> 9);
    }
    // Compares the candidate output in tmp, whose stride is w, with the source.
    uint64_t sse_tmp() const { return c->dsp->sse(src, src_stride, c->tmp.data(), w, w, h); }
};

// One evaluated point of a coefficient walk.
struct point_t {
    // Walk parameters: two projection coefficients, or Wiener taps at pass * 3 + slot.
    int v[6];
    uint64_t e;
    int64_t j;
};

// Coefficient walk with steps 4, 2 and 1 over the parameters idx[0..n) of p: each tries minus the
// step first (repeating in the same direction at step 4 while the error does not increase; an
// accepted decrease skips the remaining parameters of this step), else plus the step the same way.
// The walk follows the error; the cheapest point seen is returned in best.
template <class Eval>
void walk(point_t cur, const int *idx, int n, const int *lo, const int *hi, Eval eval, point_t *best)
{
    for (int step = 4; step >= 1; step >>= 1) {
        bool skip = false;
        for (int q = 0; q < n && !skip; q++) {
            const int k = idx[q];
            bool moved = false;
            for (int dir = -1; dir <= 1 && !moved; dir += 2) {
                for (;;) {
                    const int nv = cur.v[k] + dir * step;
                    if (nv < lo[k] || nv > hi[k])
                        break;
                    point_t cand = cur;
                    cand.v[k] = nv;
                    eval(&cand);
                    // best keeps the lowest cost while the walk follows the lowest error, so the
                    // returned point can differ from where the walk ends.
                    if (cand.j < best->j)
                        *best = cand;
                    if (cand.e > cur.e)
                        break;
                    cur = cand;
                    moved = true;
                    // Only at step 4 does a move repeat in the same direction.
                    if (step != 4)
                        break;
                }
                if (moved && dir < 0)
                    skip = true;
            }
        }
    }
}

struct sgr_result_t {
    int64_t j = INT64_MAX;
    int c0 = 0, c1 = 0;
};

sgr_result_t try_sgr_set(const unit_ctx_t &u, int set, int64_t c_sgr, int64_t bound)
{
    lumo_lr_decide_t *c = u.c;
    // A zero value turns off that box output: its buffer is null and its coefficient is fixed in
    // eval.
    const int r0 = lumo_sgr_params[set][0], r1 = lumo_sgr_params[set][2];
    int32_t *f0 = r0 ? c->f0.data() : nullptr, *f1 = r1 ? c->f1.data() : nullptr;
    lumo_lr_sgr_boxes(c->dsp, u.geo, u.pl, u.cdef, u.dbk, set, u.x0, u.y0, u.x1, u.y1, f0, f1, u.w,
                      c->scratch);
    int64_t H[3], C[2];
    c->dsp->proj_stats(u.src, u.src_stride, u.rec, u.rec_stride, f0, f1, u.w, u.w, u.h, H, C);
    const int64_t N = (int64_t)u.w * u.h;
    // Statistics are averaged per sample by integer division before the fit.
    for (int i = 0; i < 3; i++)
        H[i] /= N;
    for (int i = 0; i < 2; i++)
        C[i] /= N;
    int co[2];
    lumo_lr_sgr_coeffs(r0, r1, H, C, co);
    const int lo[2] = {LUMO_SGRPROJ_XQD_MIN[0], LUMO_SGRPROJ_XQD_MIN[1]};
    const int hi[2] = {LUMO_SGRPROJ_XQD_MAX[0], LUMO_SGRPROJ_XQD_MAX[1]};
    auto eval = [&](point_t *p) {
        if (!r0)
            p->v[0] = 0;
        // With the second output off, its coefficient follows 128 minus the first, clamped.
        if (!r1)
            p->v[1] = std::min(hi[1], std::max(lo[1], 128 - p->v[0]));
        c->dsp->sgr_mix(c->tmp.data(), u.w, u.rec, u.rec_stride, f0, f1, u.w, u.w, u.h, p->v[0], p->v[1]);
        p->e = u.sse_tmp();
        // 4 bits name the set among 16, plus each active coefficient coded relative to the chain,
        // with both values shifted by the minimum.
        int bits = 4;
        if (r0)
            bits += lumo_lr_subexp_bits(128, 4, u.ref->xqd[0] - lo[0], p->v[0] - lo[0]);
        if (r1)
            bits += lumo_lr_subexp_bits(128, 4, u.ref->xqd[1] - lo[1], p->v[1] - lo[1]);
        p->j = u.cost(p->e, (int64_t)bits * 512 + c_sgr);
    };
    point_t start{};
    start.v[0] = co[0], start.v[1] = co[1];
    eval(&start);
    sgr_result_t res;
    res.j = start.j, res.c0 = start.v[0], res.c1 = start.v[1];
    // A fit already worse than bound ends the set without a walk; its cost is still reported for
    // the set search.
    if (start.j > bound)
        return res;
    // The chain's coefficients compete as a start only when the chain's last set is this one.
    if (u.ref->set == set && (u.ref->xqd[0] != start.v[0] || u.ref->xqd[1] != start.v[1])) {
        point_t rp{};
        rp.v[0] = u.ref->xqd[0], rp.v[1] = u.ref->xqd[1];
        eval(&rp);
        if (rp.j < start.j)
            start = rp;
    }
    int idx[2], n = 0;
    if (r0)
        idx[n++] = 0;
    if (r1)
        idx[n++] = 1;
    point_t best = start;
    walk(start, idx, n, lo, hi, eval, &best);
    res.j = best.j, res.c0 = best.v[0], res.c1 = best.v[1];
    return res;
}

struct wiener_result_t {
    int64_t j = INT64_MAX;
    int8_t taps[2][3] = {};
};

bool try_wiener(const unit_ctx_t &u, int64_t c_wiener, wiener_result_t *out)
{
    lumo_lr_decide_t *c = u.c;
    // Luma uses a 7-tap window and chroma a 5-tap one.
    const int win = u.pl ? 5 : 7;
    const ptrdiff_t ps = u.w + 2 * LUMO_LR_PAD;
    lumo_lr_pad_unit(u.geo, u.pl, u.cdef, u.dbk, u.x0, u.y0, u.x1, u.y1, c->pad.data(), ps);
    int64_t M[49], H[49 * 49];
    // Statistics read the padded unit from inside its border, at row and column LUMO_LR_PAD of the
    // pad buffer.
    c->dsp->wiener_stats(u.src, u.src_stride, c->pad.data() + LUMO_LR_PAD * ps + LUMO_LR_PAD, ps, u.w, u.h,
                         win, M, H);
    int8_t taps[2][3];
    // A fit with no estimated gain skips Wiener for the unit entirely.
    if (!lumo_lr_wiener_fit(win, M, H, taps))
        return false;
    // parameters: v[pass * 3 + slot]
    int lo[6], hi[6];
    for (int pass = 0; pass < 2; pass++)
        for (int s = 0; s < 3; s++) {
            // The chroma outer tap is pinned to 0, so the walk never moves it.
            lo[pass * 3 + s] = u.pl && s == 0 ? 0 : LUMO_WIENER_TAPS_MIN[s];
            hi[pass * 3 + s] = u.pl && s == 0 ? 0 : LUMO_WIENER_TAPS_MAX[s];
        }
    auto eval = [&](point_t *p) {
        lumo_lr_unit_t unit{};
        unit.i_type = LUMO_RESTORE_WIENER;
        int bits = 0;
        for (int pass = 0; pass < 2; pass++)
            for (int s = u.pl ? 1 : 0; s < 3; s++) {
                const int v = p->v[pass * 3 + s];
                unit.i_wiener[pass][s] = (int8_t)v;
                const int l = LUMO_WIENER_TAPS_MIN[s], h = LUMO_WIENER_TAPS_MAX[s];
                // Each coded tap costs a subexponential code relative to the chain, with k = slot
                // + 1.
                bits += lumo_lr_subexp_bits(h + 1 - l, s + 1, u.ref->wiener[pass][s] - l, v - l);
            }
        lumo_lr_filter_rect_at(c->dsp, u.geo, u.pl, u.cdef, u.dbk, &unit, u.x0, u.y0, u.x1, u.y1,
                               c->tmp.data(), u.w, c->scratch);
        p->e = u.sse_tmp();
        p->j = u.cost(p->e, (int64_t)bits * 512 + c_wiener);
    };
    point_t start{};
    for (int pass = 0; pass < 2; pass++)
        for (int s = 0; s < 3; s++)
            start.v[pass * 3 + s] = taps[pass][s];
    eval(&start);
    point_t rp{};
    bool differs = false;
    for (int pass = 0; pass < 2; pass++)
        for (int s = 0; s < 3; s++) {
            // a chroma filter has no outer tap: the reference's moves into the centre
            rp.v[pass * 3 + s] = u.pl && s == 0 ? 0 : u.ref->wiener[pass][s];
            differs = differs || rp.v[pass * 3 + s] != start.v[pass * 3 + s];
        }
    if (differs) {
        eval(&rp);
        if (rp.j < start.j)
            start = rp;
    }
    point_t best = start;
    // Walks the vertical taps first, then the horizontal taps from the best point so far.
    for (int pass = 0; pass < 2; pass++) {
        int idx[3], n = 0;
        for (int s = u.pl ? 1 : 0; s < 3; s++)
            idx[n++] = pass * 3 + s;
        point_t from = best;
        walk(from, idx, n, lo, hi, eval, &best);
    }
    out->j = best.j;
    for (int pass = 0; pass < 2; pass++)
        for (int s = 0; s < 3; s++)
            out->taps[pass][s] = (int8_t)best.v[pass * 3 + s];
    return true;
}

// Chooses the record of one unit; returns it.
lumo_lr_unit_t decide_unit(const unit_ctx_t &u)
{
    lumo_lr_decide_t *c = u.c;
    int64_t c_none, c_wiener, c_sgr;
    // A Wiener or self-guided frame codes a use flag per unit, with the other type costing 0. Any
    // other frame type codes one of the three types.
    if (u.ftype == LUMO_RESTORE_WIENER) {
        c_none = c->c_use_wiener[0], c_wiener = c->c_use_wiener[1], c_sgr = 0;
    } else if (u.ftype == LUMO_RESTORE_SGRPROJ) {
        c_none = c->c_use_sgr[0], c_sgr = c->c_use_sgr[1], c_wiener = 0;
    } else {
        c_none = c->c_switch[LUMO_RESTORE_NONE], c_wiener = c->c_switch[LUMO_RESTORE_WIENER];
        c_sgr = c->c_switch[LUMO_RESTORE_SGRPROJ];
    }
    lumo_lr_unit_t best{};
    best.i_type = LUMO_RESTORE_NONE;
    // Error of the unrestored CDEF output, the cost baseline for not restoring.
    const uint64_t sse0 = c->dsp->sse(u.src, u.src_stride, u.rec, u.rec_stride, u.w, u.h);
    int64_t best_j = u.cost(sse0, c_none);
    // only units where 5 % of the error is worth more than about 35 bits are searched
    const int64_t gain_floor =
        ((c->lambda * (c_none + 17920) + 256) >> 9) + (int64_t)(2048 * (sse0 * 95 / 100));
    // Units that cannot pay for restoration even after a 5 % error cut keep no restoration.
    if (!(gain_floor < best_j))
        return best;

    if (u.ftype != LUMO_RESTORE_WIENER) {
        int64_t set_cost[16];
        for (int64_t &s : set_cost)
            s = INT64_MAX;
        int best_set = -1;
        auto try_set = [&](int k) {
            // Sets up to 5 % worse than the current best are still walked.
            const int64_t bound = (int64_t)((double)best_j * 1.05);
            const sgr_result_t r = try_sgr_set(u, k, c_sgr, bound);
            set_cost[k] = r.j;
            // best_set follows the cheapest set tried, even one that never beats best_j, and
            // steers the widening below.
            if (best_set < 0 || r.j < set_cost[best_set])
                best_set = k;
            if (r.j < best_j) {
                best_j = r.j;
                best = lumo_lr_unit_t{};
                best.i_type = LUMO_RESTORE_SGRPROJ;
                best.i_sgr_set = (uint8_t)k;
                best.i_sgr_xqd[0] = (int8_t)r.c0, best.i_sgr_xqd[1] = (int8_t)r.c1;
            }
        };
        for (int k : kSgrStart)
            try_set(k);
        // From start set 4, set 5 is tried. If 4 still wins, sets 3 down to 0 are tried while each
        // new set wins; otherwise 6 up to 9.
        if (best_set == 4) {
            try_set(5);
            if (best_set == 4) {
                for (int k = 3; k >= 0; k--) {
                    try_set(k);
                    if (best_set != k)
                        break;
                }
            } else {
                for (int k = 6; k <= 9; k++) {
                    try_set(k);
                    if (best_set != k)
                        break;
                }
            }
        } else if (best_set == 11) {
            // From 11, set 12 is tried and then 13 if 12 wins, or 10 if it does not.
            try_set(12);
            if (best_set == 12)
                try_set(13);
            else
                try_set(10);
        } else {
            // The else branch is reached only when 14 is the cheapest start.
            try_set(15);
        }
    }
    // Wiener is also tried when a self-guided record won, or when the speed flag for the plane
    // kind is set, but never on self-guided frames.
    const bool wiener_wanted = u.ftype == LUMO_RESTORE_WIENER || best.i_type == LUMO_RESTORE_SGRPROJ ||
                               (u.pl ? c->wiener_chroma : c->wiener_luma);
    if (u.ftype != LUMO_RESTORE_SGRPROJ && wiener_wanted) {
        wiener_result_t w;
        if (try_wiener(u, c_wiener, &w) && w.j < best_j) {
            best_j = w.j;
            best = lumo_lr_unit_t{};
            best.i_type = LUMO_RESTORE_WIENER;
            memcpy(best.i_wiener, w.taps, sizeof(best.i_wiener));
        }
    }
    return best;
}

int tile_of(const int *starts, int n, int mi)
{
    int t = 0;
    // Returns the last tile whose start is at or before mi; starts must be ascending.
    while (t + 1 < n && starts[t + 1] <= mi)
        t++;
    return t;
}

} // namespace

int lumo_lr_decide_rows(lumo_lr_decide_t *c, const lumo_lf_frame_t *f, const lumo_cdef_src_t *deblocked,
                        const lumo_lf_pic_t *src, int r1)
{
    if (!c || !c->mask)
        return 0;
    // At the last superblock row every remaining unit row is decided, whatever its bottom edge.
    const bool last = r1 >= c->sb_rows;
    lumo_lf_frame_t geo = *f;
    geo.p_hdr = &c->hdr, geo.p_seq = &c->seq;
    lumo_cdef_src_t cdef{}, dbk{};
    for (int p = 0; p < c->planes; p++) {
        if (!((c->mask >> p) & 1))
            continue;
        cdef.p_plane[p] = c->cdef[p].data(), cdef.i_stride[p] = c->pw[p];
        // Caller-given deblocked planes take the place of the saved stripe-boundary rows.
        if (deblocked)
            dbk.p_plane[p] = deblocked->p_plane[p], dbk.i_stride[p] = deblocked->i_stride[p];
        else
            dbk.p_plane[p] = c->dbk[p].data(), dbk.i_stride[p] = c->pw[p];
    }
    const lumo_frame_derived_t &d = c->hdr.d;
    int decided = 0;
    for (int p = 0; p < c->planes; p++) {
        if (!((c->mask >> p) & 1))
            continue;
        const int sx = p ? c->seq.i_subsampling_x : 0, sy = p ? c->seq.i_subsampling_y : 0;
        const int us = lumo_lr_unit_size(&geo, p);
        // Resumes where the previous call stopped.
        for (; c->next_row[p] < c->rows[p]; c->next_row[p]++) {
            const int j = c->next_row[p];
            int x0, y0, x1, y1;
            lumo_lr_unit_rect(&geo, p, 0, j, &x0, &y0, &x1, &y1);
            // A unit row waits until its bottom, in luma rows, lies within the r1 coded superblock
            // rows.
            if (!last && (y1 << sy) > r1 * c->sb_size)
                break;
            // the band's CDEF output is kept aside: restored samples never feed later units
            for (int y = y0; y < y1; y++)
                memcpy(&c->cdef[p][(size_t)y * c->pw[p]], f->p_plane[p] + y * f->i_stride[p],
                       (size_t)c->pw[p]);
            // the chain restarts at every tile
            const int tr = tile_of(d.i_mi_row_starts, c->hdr.tile.i_rows, ((j * us) << sy) >> 2);
            if (tr != c->last_tile_row[p]) {
                // A new tile row resets the chains of all tile columns.
                for (ref_t &r : c->refs[p])
                    r = ref_reset();
                c->last_tile_row[p] = tr;
            }
            for (int i = 0; i < c->cols[p]; i++) {
                lumo_lr_unit_rect(&geo, p, i, j, &x0, &y0, &x1, &y1);
                const int tc = tile_of(d.i_mi_col_starts, c->hdr.tile.i_cols, ((i * us) << sx) >> 2);
                ref_t &ref = c->refs[p][(size_t)tc];
                unit_ctx_t u{};
                u.c = c, u.geo = &geo, u.cdef = &cdef, u.dbk = &dbk;
                u.pl = p, u.x0 = x0, u.y0 = y0, u.x1 = x1, u.y1 = y1, u.w = x1 - x0, u.h = y1 - y0;
                u.src = src->p_plane[p] + y0 * src->i_stride[p] + x0, u.src_stride = src->i_stride[p];
                u.rec = cdef.p_plane[p] + y0 * cdef.i_stride[p] + x0, u.rec_stride = cdef.i_stride[p];
                u.ref = &ref;
                u.ftype = c->type[p];
                const lumo_lr_unit_t rec = decide_unit(u);
                c->units[p][(size_t)j * c->cols[p] + i] = rec;
                decided++;
                // The chain follows each decided unit, so the next unit in this tile column is
                // coded against it.
                if (rec.i_type == LUMO_RESTORE_WIENER) {
                    memcpy(ref.wiener, rec.i_wiener, sizeof(ref.wiener));
                    c->used_wiener[p]++;
                } else if (rec.i_type == LUMO_RESTORE_SGRPROJ) {
                    ref.xqd[0] = rec.i_sgr_xqd[0], ref.xqd[1] = rec.i_sgr_xqd[1];
                    ref.set = rec.i_sgr_set;
                    c->used_sgr[p]++;
                }
                // The chosen record is applied in place to the frame planes, while decisions keep
                // reading the saved CDEF copy.
                lumo_lr_filter_rect_at(c->dsp, &geo, p, &cdef, &dbk, &rec, x0, y0, x1, y1,
                                       f->p_plane[p] + y0 * f->i_stride[p] + x0, f->i_stride[p], c->scratch);
            }
        }
    }
    return decided;
}

int lumo_lr_final_rows(const lumo_lr_decide_t *c)
{
    if (!c || !c->mask)
        return INT32_MAX;
    // INT32_MAX when no plane has undecided unit rows.
    int rows = INT32_MAX;
    for (int p = 0; p < c->planes; p++) {
        if (!((c->mask >> p) & 1) || c->next_row[p] >= c->rows[p])
            continue;
        const int sy = p ? c->seq.i_subsampling_y : 0;
        const int us = p ? c->hdr.lr.i_unit_size >> c->hdr.lr.i_uv_shift : c->hdr.lr.i_unit_size;
        // unit rows end 8 luma rows above their grid line (the first starts at the top)
        const int end = c->next_row[p] ? (c->next_row[p] * us - (8 >> sy)) << sy : 0;
        rows = std::min(rows, end);
    }
    return rows;
}

void lumo_lr_finish(lumo_lr_decide_t *c, lumo_frame_hdr_t *hdr)
{
    lumo_lr_t &lr = hdr->lr;
    if (!c) {
        // Without a context restoration is off.
        lr.i_type[0] = lr.i_type[1] = lr.i_type[2] = LUMO_RESTORE_NONE;
        hdr->d.b_uses_lr = 0;
        return;
    }
    int mask = c->mask;
    for (int p = 0; p < 3; p++) {
        uint8_t t = LUMO_RESTORE_NONE;
        if ((mask >> p) & 1) {
            // When both types are used the frame type is kept; when one is used it narrows to that
            // type; when neither is used the plane drops out of the mask.
            if (c->used_wiener[p] && c->used_sgr[p])
                t = c->type[p];
            else if (c->used_wiener[p])
                t = LUMO_RESTORE_WIENER;
            else if (c->used_sgr[p])
                t = LUMO_RESTORE_SGRPROJ;
            else
                mask &= ~(1 << p);
        }
        lr.i_type[p] = t;
        // The private header is updated too, so later geometry and unit queries match the narrowed
        // types.
        c->hdr.lr.i_type[p] = t;
    }
    c->mask = mask;
    hdr->d.b_uses_lr = mask != 0;
    if (mask) {
        lr.i_unit_size = c->hdr.lr.i_unit_size;
        // the chroma shift is only coded when a chroma plane restores
        lr.i_uv_shift = (mask & 6) ? c->hdr.lr.i_uv_shift : 0;
    }
}

lumo_lr_units_t lumo_lr_units(const lumo_lr_decide_t *c, int plane)
{
    lumo_lr_units_t u{};
    // An unrestored or out-of-range plane returns an empty record.
    if (!c || plane < 0 || plane > 2 || !((c->mask >> plane) & 1))
        return u;
    u.p_units = c->units[plane].data();
    u.i_cols = c->cols[plane], u.i_rows = c->rows[plane];
    return u;
}
