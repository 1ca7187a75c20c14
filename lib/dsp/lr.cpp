// Loop-restoration kernels: plain Wiener filter, self-guided box filters and projection.
#include "dsp/lr.h"

#include "common/cpu.h"

// Plain C versions of the loop-restoration kernels, installed into a lumo_lr_fns_t table by
// lumo_lr_init, which then lets the SIMD initialisers replace entries. The Wiener filter runs a
// horizontal 7-tap pass into a 16-bit intermediate buffer that covers three extra rows above and
// below, then a vertical pass into 8-bit output. On the self-guided path, box_c runs once per
// radius and writes 32-bit values with 4 fraction bits, which sgr_mix_c blends with the source by
// two weights. wiener_stats_c, proj_stats_c and sse_c gather the sums the encoder uses to choose
// and judge filters.
const uint8_t lumo_sgr_params[16][4] = {{2, 12, 1, 4},  {2, 15, 1, 6},  {2, 18, 1, 8},  {2, 21, 1, 9},
                                        {2, 24, 1, 10}, {2, 29, 1, 11}, {2, 36, 1, 12}, {2, 45, 1, 13},
                                        {2, 56, 1, 14}, {2, 68, 1, 15}, {0, 0, 1, 5},   {0, 0, 1, 8},
                                        {0, 0, 1, 11},  {0, 0, 1, 14},  {2, 30, 0, 0},  {2, 75, 0, 0}};

namespace {

// Rounding shifts of the two Wiener passes: 3 + 11 = 14 removes the 7 bits of each 128-scale tap
// sum.
constexpr int kRound0 = 3, kRound1 = 11;
// With kRound0 = 3 the offset is 1 << 11 = 2048 and the limit is (1 << 13) - 1 = 8191, so the
// intermediate is clipped to -2048..8191 - 2048 = 6143.
constexpr int kInterOffset = 1 << (8 + 7 - kRound0 - 1); // 2048
constexpr int kInterLimit = (1 << (8 + 1 + 7 - kRound0)) - 1;

void wiener_c(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride, int w, int h,
              const int16_t hf[7], const int16_t vf[7])
{
    // Intermediate rows cover source rows -3..h+2, so output row r reads mid rows r..r+6; the
    // fixed row stride LUMO_LR_MAX_W bounds w.
    int16_t mid[(LUMO_LR_MAX_H + 6) * LUMO_LR_MAX_W];
    for (int r = 0; r < h + 6; r++) {
        // s starts three columns left of column 0, so tap t of column c reads source column c + t
        // - 3.
        const uint8_t *s = src + (r - 3) * src_stride - 3;
        for (int c = 0; c < w; c++) {
            int sum = 0;
            for (int t = 0; t < 7; t++)
                sum += hf[t] * s[c + t];
            // Example: a flat row of 100 under taps summing 128 gives 12800, and (12800 + 4) >> 3
            // = 1600.
            int v = (sum + (1 << (kRound0 - 1))) >> kRound0;
            v = v < -kInterOffset                ? -kInterOffset
                : v > kInterLimit - kInterOffset ? kInterLimit - kInterOffset
                                                 : v;
            mid[r * LUMO_LR_MAX_W + c] = (int16_t)v;
        }
    }
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) {
            int sum = 0;
            for (int t = 0; t < 7; t++)
                sum += vf[t] * mid[(r + t) * LUMO_LR_MAX_W + c];
            // Continuing the flat example: 128 * 1600 = 204800, and (204800 + 1024) >> 11 = 100,
            // so a flat block comes out unchanged.
            const int v = (sum + (1 << (kRound1 - 1))) >> kRound1;
            dst[r * dst_stride + c] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
}

// A and B of AV1's guided filter over rows -1..h and columns -1..w, then the weighted 3x3 sums.
template <int R>
void box_c(int32_t *flt, ptrdiff_t flt_stride, const uint8_t *src, ptrdiff_t src_stride, int w, int h,
           int eps)
{
    // A and B rows hold columns -1..w, two more than the block, stored at index column + 1.
    constexpr int AW = LUMO_LR_MAX_W + 2;
    static_assert(R == 1 || R == 2);
    // 16-bit A (1..256) and 32-bit B, with one extra row and column on each side.
    uint16_t A[(LUMO_LR_MAX_H + 2) * AW];
    int32_t B[(LUMO_LR_MAX_H + 2) * AW];
    // n is 25 for radius 2 and 9 for radius 1; s rounds 2^20 / (n^2 * eps), so eps must be
    // positive. Example: radius 2, eps 12 gives n2e = 7500 and s = 1052326 / 7500 = 140.
    // one_over_n is 164 for n = 25 and 455 for n = 9.
    constexpr int n = (2 * R + 1) * (2 * R + 1);
    const uint32_t n2e = (uint32_t)(n * n * eps);
    const uint32_t s = ((1u << 20) + n2e / 2) / n2e;
    constexpr uint32_t one_over_n = ((1u << 12) + n / 2) / n;
    for (int i = -1; i < h + 1; i++) {
        // Row -1 counts as odd because -1 & 1 is 1 in two's complement, so radius 2 computes rows
        // -1, 1, 3 and onward.
        if (R == 2 && !(i & 1))
            continue; // radius-2 output only uses odd rows
        for (int j = -1; j < w + 1; j++) {
            uint32_t a = 0, b = 0;
            for (int dy = -R; dy <= R; dy++)
                for (int dx = -R; dx <= R; dx++) {
                    const uint32_t c = src[(i + dy) * src_stride + j + dx];
                    a += c * c;
                    b += c;
                }
            // p is n^2 times the box variance: the sum of squares times n minus the squared sum,
            // clamped at 0.
            const int64_t pd = (int64_t)a * n - (int64_t)b * b;
            const uint32_t p = pd < 0 ? 0 : (uint32_t)pd;
            const uint32_t z = (uint32_t)(((uint64_t)p * s + (1u << 19)) >> 20);
            // a2 is 256 * z / (z + 1) rounded, forced to 1 at z = 0 and to 256 from z = 255 on;
            // e.g. z = 3 gives (768 + 1) / 4 = 192.
            const uint32_t a2 = z >= 255 ? 256 : z == 0 ? 1 : ((z << 8) + z / 2) / (z + 1);
            // b2 is (256 - a2) times the box mean in 12-bit fixed point through one_over_n; the
            // store below drops those 12 bits with rounding.
            const uint32_t b2 = (256 - a2) * b * one_over_n;
            A[(i + 1) * AW + j + 1] = (uint16_t)a2;
            B[(i + 1) * AW + j + 1] = (int32_t)((b2 + (1u << 11)) >> 12);
        }
    }
    for (int i = 0; i < h; i++) {
        // For radius 2, an odd row sees only its own A, B row with weights 5, 6, 5 (sum 16, shift
        // 4), and an even row sees the odd rows above and below (sum 32, shift 5). The radius-1
        // weights of 4 on the cross and 3 on the corners also sum to 32.
        const int shift = (R == 2 && (i & 1)) ? 4 : 5;
        for (int j = 0; j < w; j++) {
            int32_t a = 0, b = 0;
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    int wt;
                    if (R == 2)
                        wt = ((i + dy) & 1) ? (dx == 0 ? 6 : 5) : 0;
                    else
                        wt = (dx == 0 || dy == 0) ? 4 : 3;
                    if (!wt)
                        continue;
                    const int o = (i + dy + 1) * AW + j + dx + 1;
                    a += wt * A[o];
                    b += wt * B[o];
                }
            const int32_t v = a * src[i * src_stride + j] + b;
            // A carries 8 bits of scale and the weights add shift more bits; taking 4 off leaves
            // the 4 fraction bits of the output.
            const int sh = 8 + shift - 4;
            flt[i * flt_stride + j] = (v + (1 << (sh - 1))) >> sh;
        }
    }
}

void sgr_mix_c(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride,
               const int32_t *f0, const int32_t *f1, ptrdiff_t flt_stride, int w, int h, int w0, int w1)
{
    // The weights sum to 128, and the shift of 11 removes those 7 bits plus the 4 fraction bits.
    // Example: w0 = w1 = 0 with a null f1 gives v = 128 * 16 * src, so s = src.
    const int w2 = 128 - w0 - w1;
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++) {
            const int32_t u = src[i * src_stride + j] << 4;
            int32_t v = w1 * u;
            v += w0 * (f0 ? f0[i * flt_stride + j] : u);
            v += w2 * (f1 ? f1[i * flt_stride + j] : u);
            const int32_t s = (v + (1 << 10)) >> 11;
            dst[i * dst_stride + j] = (uint8_t)(s < 0 ? 0 : s > 255 ? 255 : s);
        }
}

void wiener_stats_c(const uint8_t *src, ptrdiff_t src_stride, const uint8_t *rec, ptrdiff_t rec_stride, int w,
                    int h, int win, int64_t *M, int64_t *H)
{
    // r is the window's half width, so rec must be readable r samples beyond the block on every
    // side.
    const int n = win * win, r = win >> 1;
    int64_t total = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            total += rec[y * rec_stride + x];
    // An empty block gives a = 0, and M and H stay zero.
    const int a = w > 0 && h > 0 ? (int)(total / (w * h)) : 0;
    for (int i = 0; i < n; i++)
        M[i] = 0;
    for (int i = 0; i < n * n; i++)
        H[i] = 0;
    // 49 entries fit a 7x7 window, the largest win this buffer holds.
    int32_t d[49];
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            for (int i = 0; i < win; i++)
                for (int j = 0; j < win; j++)
                    d[i * win + j] = rec[(y + i - r) * rec_stride + x + j - r] - a;
            const int32_t s = src[y * src_stride + x] - a;
            for (int i = 0; i < n; i++) {
                M[i] += s * d[i];
                // Only the upper triangle j >= i is summed; the loop after the scan mirrors it
                // into the lower half.
                for (int j = i; j < n; j++)
                    H[i * n + j] += d[i] * d[j];
            }
        }
    for (int i = 0; i < n; i++)
        for (int j = 0; j < i; j++)
            H[i * n + j] = H[j * n + i];
}

void proj_stats_c(const uint8_t *src, ptrdiff_t src_stride, const uint8_t *rec, ptrdiff_t rec_stride,
                  const int32_t *f0, const int32_t *f1, ptrdiff_t flt_stride, int w, int h, int64_t H[3],
                  int64_t C[2])
{
    H[0] = H[1] = H[2] = C[0] = C[1] = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // u and s carry the same 4 fraction bits as f0 and f1, so g0, g1 and s share one
            // scale.
            const int64_t u = 16 * rec[y * rec_stride + x], s = 16 * src[y * src_stride + x] - u;
            const int64_t g0 = f0 ? f0[y * flt_stride + x] - u : 0, g1 = f1 ? f1[y * flt_stride + x] - u : 0;
            H[0] += g0 * g0;
            H[1] += g0 * g1;
            H[2] += g1 * g1;
            C[0] += g0 * s;
            C[1] += g1 * s;
        }
}

uint64_t sse_c(const uint8_t *a, ptrdiff_t a_stride, const uint8_t *b, ptrdiff_t b_stride, int w, int h)
{
    uint64_t sum = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int d = a[y * a_stride + x] - b[y * b_stride + x];
            // d * d is at most 65025 and fits easily; the sum is kept in 64 bits.
            sum += (uint32_t)(d * d);
        }
    return sum;
}

} // namespace

void lumo_lr_init(lumo_lr_fns_t *t, uint32_t i_cpu)
{
    t->wiener = wiener_c;
    t->box[0] = box_c<2>;
    t->box[1] = box_c<1>;
    t->sgr_mix = sgr_mix_c;
    t->wiener_stats = wiener_stats_c;
    t->proj_stats = proj_stats_c;
    t->sse = sse_c;
    // The SIMD initialisers run after the C defaults and in this order, so an AVX2 entry replaces
    // an SSE4.2 one in the same slot.
    if (i_cpu & LUMO_SIMD_SSE42)
        lumo_lr_init_sse42(t);
    if (i_cpu & LUMO_SIMD_AVX2)
        lumo_lr_init_avx2(t);
}
