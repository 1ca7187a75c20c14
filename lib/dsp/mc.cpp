// Plain inter prediction kernels (the reference for the vector variants) and the table fill.
#include "dsp/mc.h"

#include <cstdlib>
#include <cstring>

#include "common/cpu.h"
#include "dsp/mc_tables.h"
#include "dsp/obmc.h"
#include "dsp/warp.h"

namespace {

// Plain C inter prediction kernels, written into the function table by lumo_mc_init before the
// SSSE3 and AVX2 init functions overwrite slots. Most filtering goes through subpel_c, a two-pass
// 8-tap filter with a 16-bit intermediate; put_c and prep_c reach it with their phases doubled for
// the 1/8-phase slots. scaled_c instead computes a position and phase for every output sample. The
// compound intermediates carry LUMO_MC_PREP_BIAS, which avg_c, blend_c and mask_target_c remove
// and diffwtd_c cancels by subtraction. The other kernels work directly on 8-bit samples or masks.
constexpr int kRound0 = 3;     // AV1 InterRound0 for 8-bit video
constexpr int kRound1 = 11;    // InterRound1 of a single prediction
constexpr int kRound1Comp = 7; // InterRound1 of a compound prediction
// An 8-tap vertical pass over h output rows needs h + 7 intermediate rows.
constexpr int kMidRows = LUMO_MC_MAX_SIZE + 7;

// n must be at least 1, as every call here passes.
inline int round2(int x, int n)
{
    return (x + (1 << (n - 1))) >> n;
}
inline uint8_t clip_pixel(int x)
{
    return (uint8_t)(x < 0 ? 0 : x > 255 ? 255 : x);
}

// Taps for a filter type and 1/16 phase, with the 4-tap variants for short dimensions;
// nullptr when the phase is zero (the pass is a plain scale by 128).
const int16_t *taps(int filter, int size, int phase)
{
    if (!phase)
        return nullptr;
    // Filter sets 4 and 5 are the 4-tap variants; sharp maps to 4 like regular, and bilinear keeps
    // its own set.
    if (size <= 4) {
        if (filter == LUMO_MC_REGULAR || filter == LUMO_MC_SHARP)
            filter = 4;
        else if (filter == LUMO_MC_SMOOTH)
            filter = 5;
    }
    return lumo_mc_subpel_filters[filter][phase];
}

// Applies the 8 taps to s[-3]..s[4].
int hsum(const int16_t *f, const uint8_t *s)
{
    int sum = 0;
    for (int t = 0; t < 8; t++)
        sum += f[t] * s[t - 3];
    return sum;
}

int vsum(const int16_t *f, const uint8_t *s, ptrdiff_t stride)
{
    int sum = 0;
    for (int t = 0; t < 8; t++)
        sum += f[t] * s[(t - 3) * stride];
    return sum;
}

// The AV1 block inter prediction for an unscaled reference. Out is uint8_t (final prediction,
// InterRound1 11 then Clip1) or uint16_t (compound intermediate, InterRound1 7, plus the bias).
// A pass whose phase is zero multiplies by 128; it is skipped with the equivalent rounding.
template <typename Out>
void subpel_c(Out *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, int mx, int my, int fx,
              int fy)
{
    constexpr bool comp = sizeof(Out) == 2;
    // The horizontal taps are chosen by w and the vertical taps by h, so each dimension falls back
    // to 4 taps independently.
    const int16_t *hf = taps(fx, w, mx);
    const int16_t *vf = taps(fy, h, my);
    if (hf && vf) {
        // Row y of mid is source row y - 3 filtered horizontally and rounded by InterRound0;
        // output row y reads mid rows y..y + 7.
        int16_t mid[kMidRows * LUMO_MC_MAX_SIZE];
        const uint8_t *s = src - 3 * ss;
        for (int y = 0; y < h + 7; y++, s += ss)
            for (int x = 0; x < w; x++)
                mid[y * LUMO_MC_MAX_SIZE + x] = (int16_t)round2(hsum(hf, s + x), kRound0);
        for (int y = 0; y < h; y++, dst += ds)
            for (int x = 0; x < w; x++) {
                int sum = 0;
                for (int t = 0; t < 8; t++)
                    sum += vf[t] * mid[(y + t) * LUMO_MC_MAX_SIZE + x];
                if constexpr (comp)
                    dst[x] = (Out)(round2(sum, kRound1Comp) + LUMO_MC_PREP_BIAS);
                else
                    dst[x] = clip_pixel(round2(sum, kRound1));
            }
    } else if (hf) {
        // Vertical pass by 128: Round2(128 * mid, 11) == Round2(mid, 4); compound keeps mid.
        for (int y = 0; y < h; y++, dst += ds, src += ss)
            for (int x = 0; x < w; x++) {
                const int mid = round2(hsum(hf, src + x), kRound0);
                if constexpr (comp)
                    dst[x] = (Out)(mid + LUMO_MC_PREP_BIAS);
                else
                    dst[x] = clip_pixel(round2(mid, kRound1 - 7));
            }
    } else if (vf) {
        // Horizontal pass by 128 gives 16 * sample exactly; the vertical rounding absorbs it.
        for (int y = 0; y < h; y++, dst += ds, src += ss)
            for (int x = 0; x < w; x++) {
                // vsum filters raw samples, which are 16 times smaller than the intermediate, so 4
                // fewer bits are rounded away: Round2(16 * sum, 11) equals Round2(sum, 7).
                const int sum = vsum(vf, src + x, ss);
                if constexpr (comp)
                    dst[x] = (Out)(round2(sum, kRound1Comp - 4) + LUMO_MC_PREP_BIAS);
                else
                    dst[x] = clip_pixel(round2(sum, kRound1 - 4));
            }
    } else {
        // Both passes scale by 128, leaving 16 * sample after compound rounding; a sample of 200
        // stores 3200 + 6144 = 9344.
        for (int y = 0; y < h; y++, dst += ds, src += ss)
            for (int x = 0; x < w; x++) {
                if constexpr (comp)
                    dst[x] = (Out)((src[x] << 4) + LUMO_MC_PREP_BIAS);
                else
                    dst[x] = src[x];
            }
    }
}

template <int F, int Shift>
void put_c(uint8_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, int mx, int my)
{
    // Shift 1 turns a 1/8 phase into the 1/16 phase of the same position, so mx = 3 becomes 6.
    subpel_c(dst, ds, src, ss, w, h, mx << Shift, my << Shift, F, F);
}

template <int F, int Shift>
void prep_c(uint16_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, int mx, int my)
{
    subpel_c(dst, ds, src, ss, w, h, mx << Shift, my << Shift, F, F);
}

void put_dual_c(uint8_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, int mx, int my,
                int fx, int fy)
{
    subpel_c(dst, ds, src, ss, w, h, mx, my, fx, fy);
}

void prep_dual_c(uint16_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, int mx, int my,
                 int fx, int fy)
{
    subpel_c(dst, ds, src, ss, w, h, mx, my, fx, fy);
}

// The AV1 process as written: every sample through both 8-tap passes at its own phase.
void scaled_c(uint8_t *dst8, uint16_t *dst16, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h,
              int x_frac, int y_frac, int step_x, int step_y, int fx, int fy)
{
    // Worst case is h = 128 at step 2048: 254 whole rows spanned, plus 8 filter rows and 1 spare,
    // 263 in all.
    constexpr int kMaxMid = (((LUMO_MC_MAX_SIZE - 1) * 2048 + 1023) >> 10) + 8 + 1;
    static_assert(kMaxMid * LUMO_MC_MAX_SIZE * 2 < 70000, "intermediate fits the stack");
    int16_t mid[kMaxMid * LUMO_MC_MAX_SIZE];
    // The rows spanned by the h output positions, rounded up, plus 8 for the filter footprint;
    // even a start fraction of 1023 stays within them.
    const int rows = (((h - 1) * step_y + (1 << 10) - 1) >> 10) + 8;
    // Points at phase 0 of each filter set; phase k's 8 taps start k * 8 entries later.
    const int16_t *hbase = lumo_mc_subpel_filters[fx][0];
    const int16_t *vbase = lumo_mc_subpel_filters[fy][0];
    if (w <= 4 && fx != LUMO_MC_BILINEAR)
        hbase = lumo_mc_subpel_filters[fx == LUMO_MC_SMOOTH ? 5 : 4][0];
    if (h <= 4 && fy != LUMO_MC_BILINEAR)
        vbase = lumo_mc_subpel_filters[fy == LUMO_MC_SMOOTH ? 5 : 4][0];
    const uint8_t *s = src - 3 * ss;
    for (int r = 0; r < rows; r++, s += ss)
        for (int c = 0; c < w; c++) {
            // p is the column's position from src in 1/1024 sample: p >> 10 is the whole-sample
            // offset and bits 6..9 are the 1/16 phase. With x_frac = 512 and step_x = 1536, column
            // 2 has p = 3584, which is 3 samples over at phase 8.
            const int p = x_frac + step_x * c;
            mid[r * LUMO_MC_MAX_SIZE + c] =
                (int16_t)round2(hsum(hbase + ((p >> 6) & 15) * 8, s + (p >> 10)), kRound0);
        }
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) {
            const int p = y_frac + step_y * r;
            const int16_t *f = vbase + ((p >> 6) & 15) * 8;
            int sum = 0;
            for (int t = 0; t < 8; t++)
                sum += f[t] * mid[((p >> 10) + t) * LUMO_MC_MAX_SIZE + c];
            if (dst8)
                dst8[r * ds + c] = clip_pixel(round2(sum, kRound1));
            else
                dst16[r * ds + c] = (uint16_t)(round2(sum, kRound1Comp) + LUMO_MC_PREP_BIAS);
        }
}

void copy_c(uint8_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h)
{
    for (int y = 0; y < h; y++, dst += ds, src += ss)
        memcpy(dst, src, (size_t)w);
}

// ((a + b) >> 1) - bias + 8, then >> 4: equals Round2(A + B, 5) of the unbiased values.
void avg_c(uint8_t *dst, ptrdiff_t ds, const uint16_t *a, const uint16_t *b, ptrdiff_t s, int w, int h)
{
    for (int y = 0; y < h; y++, dst += ds, a += s, b += s)
        for (int x = 0; x < w; x++)
            dst[x] = clip_pixel((((a[x] + b[x]) >> 1) - (LUMO_MC_PREP_BIAS - 8)) >> 4);
}

void avg8_c(uint8_t *dst, ptrdiff_t ds, const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs, int w,
            int h)
{
    for (int y = 0; y < h; y++, dst += ds, a += as, b += bs)
        for (int x = 0; x < w; x++)
            dst[x] = (uint8_t)((a[x] + b[x] + 1) >> 1);
}

// The bias contributes 64 * 6144 = 384 << 10 to the weighted sum and is removed after rounding.
void blend_c(uint8_t *dst, ptrdiff_t ds, const uint16_t *a, const uint16_t *b, ptrdiff_t s, const uint8_t *m,
             ptrdiff_t ms, int w, int h)
{
    for (int y = 0; y < h; y++, dst += ds, a += s, b += s, m += ms)
        for (int x = 0; x < w; x++)
            dst[x] = clip_pixel(round2(m[x] * a[x] + (64 - m[x]) * b[x], 10) - (LUMO_MC_PREP_BIAS >> 4));
}

void blend8_c(uint8_t *dst, ptrdiff_t ds, const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs,
              const uint8_t *m, ptrdiff_t ms, int w, int h)
{
    for (int y = 0; y < h; y++, dst += ds, a += as, b += bs, m += ms)
        for (int x = 0; x < w; x++)
            dst[x] = (uint8_t)((a[x] * (64 - m[x]) + b[x] * m[x] + 32) >> 6);
}

void diffwtd_c(uint8_t *m, ptrdiff_t ms, const uint16_t *a, const uint16_t *b, ptrdiff_t s, int w, int h,
               int inverse)
{
    for (int y = 0; y < h; y++, m += ms, a += s, b += s)
        for (int x = 0; x < w; x++) {
            // The bias cancels in a - b, which is in 1/16 sample, so every 256 adds one to the
            // weight: a difference of 50 samples (800) gives 38 + 3 = 41.
            int v = 38 + ((abs(a[x] - b[x]) + 8) >> 8);
            v = v > 64 ? 64 : v;
            m[x] = (uint8_t)(inverse ? 64 - v : v);
        }
}

void diffwtd8_c(uint8_t *m, ptrdiff_t ms, const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs,
                int w, int h, int inverse)
{
    for (int y = 0; y < h; y++, m += ms, a += as, b += bs)
        for (int x = 0; x < w; x++) {
            // On 8-bit inputs >> 4 gives the same step of 16 samples, so a difference of 50 again
            // gives 41.
            int v = 38 + (abs(a[x] - b[x]) >> 4);
            v = v > 64 ? 64 : v;
            m[x] = (uint8_t)(inverse ? 64 - v : v);
        }
}

void mask_sub_c(uint8_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, int ss_y,
                int inverse)
{
    // When ss_y is set, src advances two luma rows per chroma row; columns are always paired.
    // Weights 64, 64, 0, 0 give Round2(128, 2) = 32.
    for (int y = 0; y < h; y++, dst += ds, src += ss << ss_y)
        for (int x = 0; x < w; x++) {
            int v = src[2 * x] + src[2 * x + 1];
            v = ss_y ? round2(v + src[ss + 2 * x] + src[ss + 2 * x + 1], 2) : round2(v, 1);
            dst[x] = (uint8_t)(inverse ? 64 - v : v);
        }
}

void bilin_c(uint8_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, int fx, int fy)
{
    uint8_t mid[(LUMO_MC_MAX_SIZE + 1) * LUMO_MC_MAX_SIZE];
    // The vertical pass reads one row below the block, so h + 1 rows are filtered horizontally;
    // the horizontal pass likewise reads column w.
    const int rows = fy ? h + 1 : h;
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < w; x++) {
            const uint8_t *s = src + y * ss + x;
            mid[y * LUMO_MC_MAX_SIZE + x] = fx ? (uint8_t)((s[0] * (8 - fx) + s[1] * fx + 4) >> 3) : s[0];
        }
    for (int y = 0; y < h; y++, dst += ds)
        for (int x = 0; x < w; x++) {
            const uint8_t *s = mid + y * LUMO_MC_MAX_SIZE + x;
            dst[x] = fy ? (uint8_t)((s[0] * (8 - fy) + s[LUMO_MC_MAX_SIZE] * fy + 4) >> 3) : s[0];
        }
}

void mask_target_c(int16_t *t, int16_t *d, const uint8_t *src, ptrdiff_t ss, const uint16_t *a,
                   const uint16_t *b, ptrdiff_t s, int w, int h)
{
    // t and d advance by w, so both outputs are packed without gaps whatever the source strides
    // are.
    for (int y = 0; y < h; y++, src += ss, a += s, b += s, t += w, d += w)
        for (int x = 0; x < w; x++) {
            t[x] = (int16_t)(32 * src[x] - (a[x] + b[x] - 2 * LUMO_MC_PREP_BIAS));
            d[x] = (int16_t)(a[x] - b[x]);
        }
}

uint64_t mask_sse_c(const int16_t *t, const int16_t *d, const uint8_t *m, int n)
{
    uint64_t sse = 0;
    for (int i = 0; i < n; i++) {
        // Before rounding, the blend is m * A + (64 - m) * B = 32 (A + B) + (m - 32)(A - B), and
        // the source in the same 1/1024 units is 1024 * src, so the error is 32 t - (m - 32) d. e
        // * e can exceed 32 bits, hence the 64-bit math.
        const int64_t e = 32 * t[i] - (m[i] - 32) * d[i];
        sse += (uint64_t)(e * e);
    }
    return sse;
}

void obmc_v_c(uint8_t *dst, ptrdiff_t ds, const uint8_t *nb, ptrdiff_t ns, int w, int h)
{
    // One weight per row comes from the h-length mask; obmc_h takes one per column from the
    // w-length mask.
    const uint8_t *mask = lumo_obmc_mask(h);
    for (int y = 0; y < h; y++, dst += ds, nb += ns)
        for (int x = 0; x < w; x++)
            dst[x] = (uint8_t)((mask[y] * dst[x] + (64 - mask[y]) * nb[x] + 32) >> 6);
}

void obmc_h_c(uint8_t *dst, ptrdiff_t ds, const uint8_t *nb, ptrdiff_t ns, int w, int h)
{
    const uint8_t *mask = lumo_obmc_mask(w);
    for (int y = 0; y < h; y++, dst += ds, nb += ns)
        for (int x = 0; x < w; x++)
            dst[x] = (uint8_t)((mask[x] * dst[x] + (64 - mask[x]) * nb[x] + 32) >> 6);
}

} // namespace

void lumo_mc_init(lumo_mc_fns_t *t, uint32_t i_cpu)
{
    // The C kernels fill every slot first; the SIMD init functions then overwrite slots, with AVX2
    // running after SSSE3 so that its entries take precedence.
    t->put8[0] = put_c<LUMO_MC_REGULAR, 1>;
    t->put8[1] = put_c<LUMO_MC_SMOOTH, 1>;
    t->put8[2] = put_c<LUMO_MC_SHARP, 1>;
    t->put8[3] = put_c<LUMO_MC_BILINEAR, 1>;
    t->put16[0] = put_c<LUMO_MC_REGULAR, 0>;
    t->put16[1] = put_c<LUMO_MC_SMOOTH, 0>;
    t->put16[2] = put_c<LUMO_MC_SHARP, 0>;
    t->put16[3] = put_c<LUMO_MC_BILINEAR, 0>;
    // The prep tables have only regular, smooth and sharp entries; only put8 and put16 have a
    // bilinear slot.
    t->prep8[0] = prep_c<LUMO_MC_REGULAR, 1>;
    t->prep8[1] = prep_c<LUMO_MC_SMOOTH, 1>;
    t->prep8[2] = prep_c<LUMO_MC_SHARP, 1>;
    t->prep16[0] = prep_c<LUMO_MC_REGULAR, 0>;
    t->prep16[1] = prep_c<LUMO_MC_SMOOTH, 0>;
    t->prep16[2] = prep_c<LUMO_MC_SHARP, 0>;
    t->copy = copy_c;
    t->put_dual = put_dual_c;
    t->scaled = scaled_c;
    t->avg = avg_c;
    t->avg8 = avg8_c;
    t->blend = blend_c;
    t->blend8 = blend8_c;
    t->diffwtd = diffwtd_c;
    t->diffwtd8 = diffwtd8_c;
    t->mask_sub = mask_sub_c;
    t->bilin = bilin_c;
    t->mask_target = mask_target_c;
    t->mask_sse = mask_sse_c;
    t->obmc_v = obmc_v_c;
    t->obmc_h = obmc_h_c;
    t->prep_dual = prep_dual_c;
    t->warp = lumo_warp8x8;
    if (i_cpu & LUMO_SIMD_SSSE3) {
        lumo_mc_init_ssse3(t);
        lumo_mc_init_warp_ssse3(t);
    }
    if (i_cpu & LUMO_SIMD_AVX2) {
        lumo_mc_init_avx2(t);
        lumo_mc_init_scaled_avx2(t);
    }
}
