// A plain transcription of the AV1 inverse transform and reconstruction processes, in 64-bit
// arithmetic and with the step lists written out as the bitstream document gives them. The
// library builds its networks differently (operation lists, lanes, shortcuts), so agreement of
// the two is evidence for both.
#pragma once

#include <cstdint>
#include <utility>

namespace itxref {

// Rounds to nearest with ties upward: round2(5, 1) = (5 + 1) >> 1 = 3, and round2(-5, 1) = (-4) >>
// 1 = -2 because the shift of a negative value floors; n = 0 returns x unchanged, since a shift by
// -1 is not allowed.
inline int64_t round2(int64_t x, int n)
{
    return n == 0 ? x : (x + (int64_t(1) << (n - 1))) >> n;
}
// Bounds are inclusive; the callers pass lo <= hi.
inline int64_t clip3(int64_t lo, int64_t hi, int64_t x)
{
    return x < lo ? lo : (x > hi ? hi : x);
}

// Holds one quarter of the cycle, 65 entries for angles 0..64; cos128 builds the other three
// quarters from it by symmetry.
constexpr int kCos128[65] = {4096, 4095, 4091, 4085, 4076, 4065, 4052, 4036, 4017, 3996, 3973, 3948, 3920,
                             3889, 3857, 3822, 3784, 3745, 3703, 3659, 3612, 3564, 3513, 3461, 3406, 3349,
                             3290, 3229, 3166, 3102, 3035, 2967, 2896, 2824, 2751, 2675, 2598, 2520, 2440,
                             2359, 2276, 2191, 2106, 2019, 1931, 1842, 1751, 1660, 1567, 1474, 1380, 1285,
                             1189, 1092, 995,  897,  799,  700,  601,  501,  401,  301,  201,  101,  0};

// Angles are in 256ths of a full turn and wrap, so any int angle works, negatives included.
inline int cos128(int angle)
{
    // Masking keeps the low 8 bits, so -64 gives 192 and sin128(0) = cos128(-64) = -kCos128[64].
    // Angle 100 falls in the second quarter and returns -kCos128[28].
    const int a2 = angle & 255;
    if (a2 <= 64)
        return kCos128[a2];
    if (a2 <= 128)
        return -kCos128[128 - a2];
    if (a2 <= 192)
        return -kCos128[a2 - 128];
    return kCos128[256 - a2];
}
inline int sin128(int angle)
{
    return cos128(angle - 64);
}

// Reverses the low bits bits of x: brev(3, 1) = 4 (001 to 100) and brev(3, 6) = 3 (110 to 011).
inline int brev(int bits, int x)
{
    int t = 0;
    for (int i = 0; i < bits; i++)
        t += ((x >> i) & 1) << (bits - 1 - i);
    return t;
}

// Working row or column of one 1-D transform: T holds up to 64 values, and r is the bit width that
// H clamps to. Callers must set r before any step that uses H.
struct Arr {
    int64_t T[64];
    int r;

    // Rotation step: (T[a], T[b]) are rotated by angle, each product is rounded by 12 bits, and
    // flip swaps the two results afterwards.
    void B(int a, int b, int angle, int flip)
    {
        const int64_t x = T[a] * cos128(angle) - T[b] * sin128(angle);
        const int64_t y = T[a] * sin128(angle) + T[b] * cos128(angle);
        T[a] = round2(x, 12);
        T[b] = round2(y, 12);
        if (flip)
            std::swap(T[a], T[b]);
    }
    // Add/subtract butterfly: T[a] becomes a + b and T[b] becomes a - b, both clamped to the
    // signed r-bit range. With flip the roles swap, so T[b] gets T[b] + T[a] and T[a] gets T[b] -
    // T[a].
    void H(int a, int b, int flip)
    {
        if (flip)
            std::swap(a, b);
        const int64_t x = T[a], y = T[b];
        // With r = 16 the range is -32768..32767; r must be at least 1 or the shift is undefined.
        const int64_t lo = -(int64_t(1) << (r - 1)), hi = (int64_t(1) << (r - 1)) - 1;
        T[a] = clip3(lo, hi, x + y);
        T[b] = clip3(lo, hi, x - y);
    }

    // Inverse DCT of 2^n points, with n from 2 to 6. Inputs are first put in bit-reversed order,
    // then one shared list of stages runs, each stage guarded by the smallest n it belongs to.
    // Smaller sizes therefore run a subset of the list in the same order; steps within it cannot
    // be reordered, because each one reads the results of the steps before.
    void idct(int n)
    {
        int64_t c[64];
        for (int i = 0; i < (1 << n); i++)
            c[i] = T[i];
        for (int i = 0; i < (1 << n); i++)
            T[i] = c[brev(n, i)];
        // The 64-point stages touch indices 32..63 only, so smaller sizes never read them.
        if (n == 6)
            for (int i = 0; i < 16; i++)
                B(32 + i, 63 - i, 63 - 4 * brev(4, i), 0);
        if (n >= 5)
            for (int i = 0; i < 8; i++)
                B(16 + i, 31 - i, 6 + (brev(3, 7 - i) << 3), 0);
        if (n == 6)
            for (int i = 0; i < 16; i++)
                H(32 + i * 2, 33 + i * 2, i & 1);
        if (n >= 4)
            for (int i = 0; i < 4; i++)
                B(8 + i, 15 - i, 12 + (brev(2, 3 - i) << 4), 0);
        if (n >= 5)
            for (int i = 0; i < 8; i++)
                H(16 + 2 * i, 17 + 2 * i, i & 1);
        if (n == 6)
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 2; j++)
                    B(62 - i * 4 - j, 33 + i * 4 + j, 60 - 16 * brev(2, i) + 64 * j, 1);
        if (n >= 3)
            for (int i = 0; i < 2; i++)
                B(4 + i, 7 - i, 56 - 32 * i, 0);
        if (n >= 4)
            for (int i = 0; i < 4; i++)
                H(8 + 2 * i, 9 + 2 * i, i & 1);
        if (n >= 5)
            for (int i = 0; i < 2; i++)
                for (int j = 0; j < 2; j++)
                    B(30 - 4 * i - j, 17 + 4 * i + j, 24 + (j << 6) + ((1 - i) << 5), 1);
        if (n == 6)
            for (int i = 0; i < 8; i++)
                for (int j = 0; j < 2; j++)
                    H(32 + i * 4 + j, 35 + i * 4 - j, i & 1);
        // Runs for every n and touches indices 0..3, which is why n below 2 is not supported.
        for (int i = 0; i < 2; i++)
            B(2 * i, 2 * i + 1, 32 + 16 * i, 1 - i);
        if (n >= 3)
            for (int i = 0; i < 2; i++)
                H(4 + 2 * i, 5 + 2 * i, i);
        if (n >= 4)
            for (int i = 0; i < 2; i++)
                B(14 - i, 9 + i, 48 + 64 * i, 1);
        if (n >= 5)
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 2; j++)
                    H(16 + 4 * i + j, 19 + 4 * i - j, i & 1);
        if (n == 6)
            for (int i = 0; i < 2; i++)
                for (int j = 0; j < 4; j++)
                    B(61 - i * 8 - j, 34 + i * 8 + j, 56 - i * 32 + (j >> 1) * 64, 1);
        for (int i = 0; i < 2; i++)
            H(i, 3 - i, 0);
        if (n >= 3)
            B(6, 5, 32, 1);
        if (n >= 4)
            for (int i = 0; i < 2; i++)
                for (int j = 0; j < 2; j++)
                    H(8 + 4 * i + j, 11 + 4 * i - j, i);
        if (n >= 5)
            for (int i = 0; i < 4; i++)
                B(29 - i, 18 + i, 48 + (i >> 1) * 64, 1);
        if (n == 6)
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    H(32 + 8 * i + j, 39 + 8 * i - j, i & 1);
        if (n >= 3)
            for (int i = 0; i < 4; i++)
                H(i, 7 - i, 0);
        if (n >= 4)
            for (int i = 0; i < 2; i++)
                B(13 - i, 10 + i, 32, 1);
        if (n >= 5)
            for (int i = 0; i < 2; i++)
                for (int j = 0; j < 4; j++)
                    H(16 + i * 8 + j, 23 + i * 8 - j, i);
        if (n == 6)
            for (int i = 0; i < 8; i++)
                B(59 - i, 36 + i, i < 4 ? 48 : 112, 1);
        if (n >= 4)
            for (int i = 0; i < 8; i++)
                H(i, 15 - i, 0);
        if (n >= 5)
            for (int i = 0; i < 4; i++)
                B(27 - i, 20 + i, 32, 1);
        if (n == 6)
            for (int i = 0; i < 8; i++) {
                H(32 + i, 47 - i, 0);
                H(48 + i, 63 - i, 1);
            }
        if (n >= 5)
            for (int i = 0; i < 16; i++)
                H(i, 31 - i, 0);
        if (n == 6)
            for (int i = 0; i < 8; i++)
                B(55 - i, 40 + i, 32, 1);
        // The final butterfly folds the two 32-point halves into the 64 outputs.
        if (n == 6)
            for (int i = 0; i < 32; i++)
                H(i, 63 - i, 0);
    }

    // Input permutation for ADST8 and ADST16: odd slots take the previous input, even slots take
    // inputs from the end. For 8 points, T[0] = c[7], T[1] = c[0], T[2] = c[5] and T[3] = c[2].
    // The copy buffer caps n at 4.
    void adst_in(int n)
    {
        const int n0 = 1 << n;
        int64_t c[16];
        for (int i = 0; i < n0; i++)
            c[i] = T[i];
        for (int i = 0; i < n0; i++)
            T[i] = c[(i & 1) ? (i - 1) : (n0 - i - 1)];
    }
    // Output permutation: the index is built from XORs of neighbouring bits of i, reversed, then
    // shifted down for n below 4; odd outputs are negated. For 8 points, i = 1 gives d = 1, so idx
    // = 8 >> 1 = 4 and T[1] = -c[4].
    void adst_out(int n)
    {
        const int n0 = 1 << n;
        int64_t c[16];
        for (int i = 0; i < n0; i++)
            c[i] = T[i];
        for (int i = 0; i < n0; i++) {
            const int a = (i >> 3) & 1;
            const int b = ((i >> 2) & 1) ^ ((i >> 3) & 1);
            const int cc = ((i >> 1) & 1) ^ ((i >> 2) & 1);
            const int d = (i & 1) ^ ((i >> 1) & 1);
            const int idx = ((d << 3) | (cc << 2) | (b << 1) | a) >> (4 - n);
            T[i] = (i & 1) ? -c[idx] : c[idx];
        }
    }
    // The 4-point ADST is computed directly with four integer constants rather than through B and
    // H, so it ignores r. All four outputs get one final 12-bit rounding.
    void adst4()
    {
        constexpr int64_t S1 = 1321, S2 = 2482, S3 = 3344, S4 = 3803;
        int64_t s[7], x[4];
        s[0] = S1 * T[0];
        s[1] = S2 * T[0];
        s[2] = S3 * T[1];
        s[3] = S4 * T[2];
        s[4] = S1 * T[2];
        s[5] = S2 * T[3];
        s[6] = S4 * T[3];
        const int64_t a7 = T[0] - T[2];
        const int64_t b7 = a7 + T[3];
        s[0] = s[0] + s[3];
        s[1] = s[1] - s[4];
        s[3] = s[2];
        s[2] = S3 * b7;
        s[0] = s[0] + s[5];
        s[1] = s[1] - s[6];
        x[0] = s[0] + s[3];
        x[1] = s[1] + s[3];
        x[2] = s[2];
        x[3] = s[0] + s[1];
        x[3] = x[3] - s[3];
        for (int i = 0; i < 4; i++)
            T[i] = round2(x[i], 12);
    }
    void adst8()
    {
        adst_in(3);
        for (int i = 0; i < 4; i++)
            B(2 * i, 2 * i + 1, 60 - 16 * i, 1);
        for (int i = 0; i < 4; i++)
            H(i, 4 + i, 0);
        for (int i = 0; i < 2; i++)
            B(4 + 3 * i, 5 + i, 48 - 32 * i, 1);
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++)
                H(4 * j + i, 2 + 4 * j + i, 0);
        for (int i = 0; i < 2; i++)
            B(2 + 4 * i, 3 + 4 * i, 32, 1);
        adst_out(3);
    }
    void adst16()
    {
        adst_in(4);
        for (int i = 0; i < 8; i++)
            B(2 * i, 2 * i + 1, 62 - 8 * i, 1);
        for (int i = 0; i < 8; i++)
            H(i, 8 + i, 0);
        for (int i = 0; i < 2; i++) {
            B(8 + 2 * i, 9 + 2 * i, 56 - 32 * i, 1);
            B(13 + 2 * i, 12 + 2 * i, 8 + 32 * i, 1);
        }
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 2; j++)
                H(8 * j + i, 4 + 8 * j + i, 0);
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++)
                B(4 + 8 * j + 3 * i, 5 + 8 * j + i, 48 - 32 * i, 1);
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 4; j++)
                H(4 * j + i, 2 + 4 * j + i, 0);
        for (int i = 0; i < 4; i++)
            B(2 + 4 * i, 3 + 4 * i, 32, 1);
        adst_out(4);
    }
    // Any n other than 2 or 3 runs the 16-point version.
    void adst(int n)
    {
        if (n == 2)
            adst4();
        else if (n == 3)
            adst8();
        else
            adst16();
    }
    // The scale depends on size: 4 and 16 points multiply by a constant and round by 12 bits, 8
    // points double, and any other n multiplies by 4.
    void identity(int n)
    {
        for (int i = 0; i < (1 << n); i++) {
            if (n == 2)
                T[i] = round2(T[i] * 5793, 12);
            else if (n == 3)
                T[i] = T[i] * 2;
            else if (n == 4)
                T[i] = round2(T[i] * 11586, 12);
            else
                T[i] = T[i] * 4;
        }
    }
    // Lossless 4-point Walsh-Hadamard: inputs are shifted down by shift first (2 on rows, 0 on
    // columns in reconstruct), then lifting steps with one halving. Note that b is read from T[3]
    // and c from T[1].
    void wht(int shift)
    {
        int64_t a = T[0] >> shift, c = T[1] >> shift, d = T[2] >> shift, b = T[3] >> shift;
        a += c;
        d -= b;
        const int64_t e = (a - d) >> 1;
        b = e - b;
        c = e - c;
        a -= b;
        d += c;
        T[0] = a;
        T[1] = b;
        T[2] = c;
        T[3] = d;
    }
};

// 1-D classes by name, in the order of the AV1 type list DCT_DCT .. H_FLIPADST.
enum Kind { DCT, ADST, FLIP, IDTX };
// Both tables are indexed by the type argument 0..15. FLIP runs the same ADST as ADST; the
// mirroring happens only when reconstruct places the outputs.
constexpr Kind kVert[16] = {DCT,  ADST, DCT, ADST, FLIP, DCT,  FLIP, ADST,
                            FLIP, IDTX, DCT, IDTX, ADST, IDTX, FLIP, IDTX};
constexpr Kind kHorz[16] = {DCT,  DCT,  ADST, ADST, DCT,  FLIP, FLIP, FLIP,
                            ADST, IDTX, IDTX, DCT,  IDTX, ADST, IDTX, FLIP};

inline void run_1d(Arr &a, Kind k, int n)
{
    if (k == DCT)
        a.idct(n);
    else if (k == ADST || k == FLIP)
        a.adst(n);
    else
        a.identity(n);
}

// Extra right shift after the row pass, indexed by txsz, which must be 0..18. Lossless ignores it.
constexpr int kRowShift[19] = {0, 1, 2, 2, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2};

// The 2-D inverse transform of Dequant (th rows of tw, row-major) and the addition to the
// prediction with the flips applied: recon[y][x] = Clip1(pred[y][x] + Residual[..][..]).
// residual_out (h x w, pixel positions, may be null) receives the flipped residual.
inline void reconstruct(int log2w, int log2h, int txsz, int type, bool lossless, const int16_t *dequant,
                        const uint8_t *pred, int ps, uint8_t *recon, int rs, int32_t *residual_out)
{
    const int w = 1 << log2w, h = 1 << log2h;
    // Coefficients exist only in the first 32 columns and rows, so dequant rows are tw long. For a
    // 64x16 block tw = 32, and entries with i or j of 32 or more are read as 0.
    const int tw = w < 32 ? w : 32;
    const int rowShift = lossless ? 0 : kRowShift[txsz];
    const int colShift = lossless ? 0 : 4;
    const int rowClamp = 8 + 8, colClamp = 16;
    // One static buffer shared by every call and overwritten each time, so calls must run one at a
    // time.
    static int64_t Res[64][64];
    for (int i = 0; i < h; i++) {
        Arr a{};
        a.r = rowClamp;
        for (int j = 0; j < w; j++)
            a.T[j] = (i < 32 && j < 32) ? dequant[i * tw + j] : 0;
        const int d = log2w - log2h;
        // Only 2:1 shapes, such as 8x4 or 16x32, get this extra scaling before the row transform;
        // square and 4:1 shapes skip it.
        if (d == 1 || d == -1)
            for (int j = 0; j < w; j++)
                a.T[j] = round2(a.T[j] * 2896, 12);
        if (lossless)
            a.wht(2);
        else
            run_1d(a, kHorz[type], log2w);
        for (int j = 0; j < w; j++)
            Res[i][j] = round2(a.T[j], rowShift);
    }
    // Row results are clamped to 16 bits before the column pass, as the column transform's input
    // range requires.
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++)
            Res[i][j] = clip3(-(int64_t(1) << (colClamp - 1)), (int64_t(1) << (colClamp - 1)) - 1, Res[i][j]);
    for (int j = 0; j < w; j++) {
        Arr a{};
        a.r = colClamp;
        for (int i = 0; i < h; i++)
            a.T[i] = Res[i][j];
        if (lossless)
            a.wht(0);
        else
            run_1d(a, kVert[type], log2h);
        for (int i = 0; i < h; i++)
            Res[i][j] = round2(a.T[i], colShift);
    }
    // Flips are applied only at placement: with flipLR and w = 4, output column j = 0 lands at xx
    // = 3; likewise flipUD mirrors the rows.
    const bool flipUD = kVert[type] == FLIP, flipLR = kHorz[type] == FLIP;
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++) {
            const int xx = flipLR ? w - j - 1 : j, yy = flipUD ? h - i - 1 : i;
            // recon is written only when it is given; pred and recon have their own strides ps and
            // rs.
            if (recon)
                recon[yy * rs + xx] = (uint8_t)clip3(0, 255, pred[yy * ps + xx] + Res[i][j]);
            // residual_out uses stride w, and it holds the residual before it is added to the
            // prediction and before clipping.
            if (residual_out)
                residual_out[yy * w + xx] = (int32_t)Res[i][j];
        }
}

} // namespace itxref
