// The AV1 1-D transform networks as compile-time operation lists, and the lane-parallel
// runners and 2-D drivers that every instruction-set level instantiates with its own vector type.
//
// Private to lib/dsp/itx*.cpp and lib/dsp/fwd_txfm*.cpp. Everything sits in an anonymous
// namespace, so each file (plain, SSE4.2, AVX2) compiles its own copy with its own flags and
// the linker can never hand a vector-built copy to a baseline caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/av1_consts.h"
#include "dsp/itx.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Operation lists. The inverse networks are built by transcribing the AV1 step lists; the
// forward networks run the same list backwards with every operation transposed.

enum : uint8_t {
    OP_B,  // rotation: (a, b) <- (a*c - b*s, a*s + b*c), each rounded by 12 bits
    OP_BF, // rotation, then the two outputs exchanged
    OP_H,  // Hadamard: (a, b) <- (a + b, a - b), clamped to the stage range in the inverse
};

struct TxOp {
    uint8_t kind;
    uint8_t a, b;
    int16_t c, s; // 4096 * cos and 4096 * sin of the angle
};

constexpr int kMaxOps = 320;
struct TxOpList {
    TxOp op[kMaxOps];
    int n;
};

constexpr int16_t kCos128Lookup[65] = {
    4096, 4095, 4091, 4085, 4076, 4065, 4052, 4036, 4017, 3996, 3973, 3948, 3920, 3889, 3857, 3822, 3784,
    3745, 3703, 3659, 3612, 3564, 3513, 3461, 3406, 3349, 3290, 3229, 3166, 3102, 3035, 2967, 2896, 2824,
    2751, 2675, 2598, 2520, 2440, 2359, 2276, 2191, 2106, 2019, 1931, 1842, 1751, 1660, 1567, 1474, 1380,
    1285, 1189, 1092, 995,  897,  799,  700,  601,  501,  401,  301,  201,  101,  0};

constexpr int cos128(int angle)
{
    const int a2 = angle & 255;
    if (a2 <= 64)
        return kCos128Lookup[a2];
    if (a2 <= 128)
        return -kCos128Lookup[128 - a2];
    if (a2 <= 192)
        return -kCos128Lookup[a2 - 128];
    return kCos128Lookup[256 - a2];
}
constexpr int sin128(int angle)
{
    return cos128(angle - 64);
}

constexpr int brev(int bits, int x)
{
    int t = 0;
    for (int i = 0; i < bits; i++)
        t |= ((x >> i) & 1) << (bits - 1 - i);
    return t;
}

struct OpBuilder {
    TxOpList l{};
    constexpr void B(int a, int b, int angle, int flip)
    {
        l.op[l.n++] =
            TxOp{flip ? OP_BF : OP_B, (uint8_t)a, (uint8_t)b, (int16_t)cos128(angle), (int16_t)sin128(angle)};
    }
    // H(a, b, 1) is H(b, a, 0).
    constexpr void H(int a, int b, int flip)
    {
        if (flip)
            l.op[l.n++] = TxOp{OP_H, (uint8_t)b, (uint8_t)a, 0, 0};
        else
            l.op[l.n++] = TxOp{OP_H, (uint8_t)a, (uint8_t)b, 0, 0};
    }
};

// Inverse DCT of length 2^n (2 <= n <= 6) on the bit-reversed input, step by step.
consteval TxOpList idct_ops(int n)
{
    OpBuilder o;
    if (n == 6)
        for (int i = 0; i < 16; i++)
            o.B(32 + i, 63 - i, 63 - 4 * brev(4, i), 0);
    if (n >= 5)
        for (int i = 0; i < 8; i++)
            o.B(16 + i, 31 - i, 6 + (brev(3, 7 - i) << 3), 0);
    if (n == 6)
        for (int i = 0; i < 16; i++)
            o.H(32 + i * 2, 33 + i * 2, i & 1);
    if (n >= 4)
        for (int i = 0; i < 4; i++)
            o.B(8 + i, 15 - i, 12 + (brev(2, 3 - i) << 4), 0);
    if (n >= 5)
        for (int i = 0; i < 8; i++)
            o.H(16 + 2 * i, 17 + 2 * i, i & 1);
    if (n == 6)
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 2; j++)
                o.B(62 - i * 4 - j, 33 + i * 4 + j, 60 - 16 * brev(2, i) + 64 * j, 1);
    if (n >= 3)
        for (int i = 0; i < 2; i++)
            o.B(4 + i, 7 - i, 56 - 32 * i, 0);
    if (n >= 4)
        for (int i = 0; i < 4; i++)
            o.H(8 + 2 * i, 9 + 2 * i, i & 1);
    if (n >= 5)
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++)
                o.B(30 - 4 * i - j, 17 + 4 * i + j, 24 + (j << 6) + ((1 - i) << 5), 1);
    if (n == 6)
        for (int i = 0; i < 8; i++)
            for (int j = 0; j < 2; j++)
                o.H(32 + i * 4 + j, 35 + i * 4 - j, i & 1);
    for (int i = 0; i < 2; i++)
        o.B(2 * i, 2 * i + 1, 32 + 16 * i, 1 - i);
    if (n >= 3)
        for (int i = 0; i < 2; i++)
            o.H(4 + 2 * i, 5 + 2 * i, i);
    if (n >= 4)
        for (int i = 0; i < 2; i++)
            o.B(14 - i, 9 + i, 48 + 64 * i, 1);
    if (n >= 5)
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 2; j++)
                o.H(16 + 4 * i + j, 19 + 4 * i - j, i & 1);
    if (n == 6)
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 4; j++)
                o.B(61 - i * 8 - j, 34 + i * 8 + j, 56 - i * 32 + (j >> 1) * 64, 1);
    for (int i = 0; i < 2; i++)
        o.H(i, 3 - i, 0);
    if (n >= 3)
        o.B(6, 5, 32, 1);
    if (n >= 4)
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++)
                o.H(8 + 4 * i + j, 11 + 4 * i - j, i);
    if (n >= 5)
        for (int i = 0; i < 4; i++)
            o.B(29 - i, 18 + i, 48 + (i >> 1) * 64, 1);
    if (n == 6)
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                o.H(32 + 8 * i + j, 39 + 8 * i - j, i & 1);
    if (n >= 3)
        for (int i = 0; i < 4; i++)
            o.H(i, 7 - i, 0);
    if (n >= 4)
        for (int i = 0; i < 2; i++)
            o.B(13 - i, 10 + i, 32, 1);
    if (n >= 5)
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 4; j++)
                o.H(16 + i * 8 + j, 23 + i * 8 - j, i);
    if (n == 6)
        for (int i = 0; i < 8; i++)
            o.B(59 - i, 36 + i, i < 4 ? 48 : 112, 1);
    if (n >= 4)
        for (int i = 0; i < 8; i++)
            o.H(i, 15 - i, 0);
    if (n >= 5)
        for (int i = 0; i < 4; i++)
            o.B(27 - i, 20 + i, 32, 1);
    if (n == 6)
        for (int i = 0; i < 8; i++) {
            o.H(32 + i, 47 - i, 0);
            o.H(48 + i, 63 - i, 1);
        }
    if (n >= 5)
        for (int i = 0; i < 16; i++)
            o.H(i, 31 - i, 0);
    if (n == 6)
        for (int i = 0; i < 8; i++)
            o.B(55 - i, 40 + i, 32, 1);
    if (n == 6)
        for (int i = 0; i < 32; i++)
            o.H(i, 63 - i, 0);
    return o.l;
}

// Inverse ADST of length 8 (n = 3) or 16 (n = 4), between the input and output permutations.
consteval TxOpList iadst_ops(int n)
{
    OpBuilder o;
    if (n == 3) {
        for (int i = 0; i < 4; i++)
            o.B(2 * i, 2 * i + 1, 60 - 16 * i, 1);
        for (int i = 0; i < 4; i++)
            o.H(i, 4 + i, 0);
        for (int i = 0; i < 2; i++)
            o.B(4 + 3 * i, 5 + i, 48 - 32 * i, 1);
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++)
                o.H(4 * j + i, 2 + 4 * j + i, 0);
        for (int i = 0; i < 2; i++)
            o.B(2 + 4 * i, 3 + 4 * i, 32, 1);
    } else {
        for (int i = 0; i < 8; i++)
            o.B(2 * i, 2 * i + 1, 62 - 8 * i, 1);
        for (int i = 0; i < 8; i++)
            o.H(i, 8 + i, 0);
        for (int i = 0; i < 2; i++) {
            o.B(8 + 2 * i, 9 + 2 * i, 56 - 32 * i, 1);
            o.B(13 + 2 * i, 12 + 2 * i, 8 + 32 * i, 1);
        }
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 2; j++)
                o.H(8 * j + i, 4 + 8 * j + i, 0);
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++)
                o.B(4 + 8 * j + 3 * i, 5 + 8 * j + i, 48 - 32 * i, 1);
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 4; j++)
                o.H(4 * j + i, 2 + 4 * j + i, 0);
        for (int i = 0; i < 4; i++)
            o.B(2 + 4 * i, 3 + 4 * i, 32, 1);
    }
    return o.l;
}

template <int LOG2N> inline constexpr TxOpList kIdctOps = idct_ops(LOG2N);
template <int LOG2N> inline constexpr TxOpList kIadstOps = iadst_ops(LOG2N);

// ADST input permutation: T[i] = copy[idx].
constexpr int adst_in_idx(int n0, int i)
{
    return (i & 1) ? i - 1 : n0 - i - 1;
}
// ADST output permutation: T[i] = (i odd ? -1 : 1) * copy[idx].
constexpr int adst_out_idx(int log2n, int i)
{
    const int a = (i >> 3) & 1;
    const int b = ((i >> 2) & 1) ^ ((i >> 3) & 1);
    const int c = ((i >> 1) & 1) ^ ((i >> 2) & 1);
    const int d = (i & 1) ^ ((i >> 1) & 1);
    return ((d << 3) | (c << 2) | (b << 1) | a) >> (4 - log2n);
}

constexpr int kSinpi19 = 1321, kSinpi29 = 2482, kSinpi39 = 3344, kSinpi49 = 3803;

// ---------------------------------------------------------------------------------------------
// Operations on one lane group. O provides the vector type V and add, sub, mul (by a constant),
// rnd12 (Round2 by 12), shl, clamp, zero, load/store of int32 lanes, and kLanes.

template <class O, TxOp op> inline void inv_op(typename O::V *t, typename O::V lo, typename O::V hi)
{
    using V = typename O::V;
    const V x = t[op.a], y = t[op.b];
    if constexpr (op.kind == OP_H) {
        t[op.a] = O::clamp(O::add(x, y), lo, hi);
        t[op.b] = O::clamp(O::sub(x, y), lo, hi);
    } else {
        V u, v;
        if constexpr (op.c == op.s) { // 45 degrees: two products instead of four, same value
            u = O::rnd12(O::mul(O::sub(x, y), op.c));
            v = O::rnd12(O::mul(O::add(x, y), op.c));
        } else if constexpr (op.c == -op.s) {
            u = O::rnd12(O::mul(O::add(x, y), op.c));
            v = O::rnd12(O::mul(O::sub(y, x), op.c));
        } else {
            u = O::rnd12(O::sub(O::mul(x, op.c), O::mul(y, op.s)));
            v = O::rnd12(O::add(O::mul(x, op.s), O::mul(y, op.c)));
        }
        if constexpr (op.kind == OP_BF) {
            t[op.a] = v;
            t[op.b] = u;
        } else {
            t[op.a] = u;
            t[op.b] = v;
        }
    }
}

// The transpose of inv_op: rotation by the opposite angle, exchange first; no clamping.
template <class O, TxOp op> inline void fwd_op(typename O::V *t)
{
    using V = typename O::V;
    V x = t[op.a], y = t[op.b];
    if constexpr (op.kind == OP_H) {
        t[op.a] = O::add(x, y);
        t[op.b] = O::sub(x, y);
    } else {
        if constexpr (op.kind == OP_BF) {
            const V tmp = x;
            x = y;
            y = tmp;
        }
        if constexpr (op.c == op.s) {
            t[op.a] = O::rnd12(O::mul(O::add(x, y), op.c));
            t[op.b] = O::rnd12(O::mul(O::sub(y, x), op.c));
        } else if constexpr (op.c == -op.s) {
            t[op.a] = O::rnd12(O::mul(O::sub(x, y), op.c));
            t[op.b] = O::rnd12(O::mul(O::add(x, y), op.c));
        } else {
            t[op.a] = O::rnd12(O::add(O::mul(x, op.c), O::mul(y, op.s)));
            t[op.b] = O::rnd12(O::sub(O::mul(y, op.c), O::mul(x, op.s)));
        }
    }
}

template <class O, const TxOpList &L, size_t... I>
inline void run_inv(typename O::V *t, typename O::V lo, typename O::V hi, std::index_sequence<I...>)
{
    (inv_op<O, L.op[I]>(t, lo, hi), ...);
}

template <class O, const TxOpList &L, size_t... I>
inline void run_fwd(typename O::V *t, std::index_sequence<I...>)
{
    (fwd_op<O, L.op[L.n - 1 - I]>(t), ...);
}

// ---------------------------------------------------------------------------------------------
// Inverse 1-D transforms on one lane group, in place.

template <class O, int LOG2N> inline void inv_dct(typename O::V *t, typename O::V lo, typename O::V hi)
{
    constexpr int N = 1 << LOG2N;
    typename O::V c[N];
    for (int i = 0; i < N; i++)
        c[i] = t[i];
    for (int i = 0; i < N; i++)
        t[i] = c[brev(LOG2N, i)];
    run_inv<O, kIdctOps<LOG2N>>(t, lo, hi, std::make_index_sequence<kIdctOps<LOG2N>.n>{});
}

template <class O> inline void inv_adst4(typename O::V *t)
{
    using V = typename O::V;
    V s0 = O::mul(t[0], kSinpi19);
    V s1 = O::mul(t[0], kSinpi29);
    V s2 = O::mul(t[1], kSinpi39);
    V s3 = O::mul(t[2], kSinpi49);
    const V s4 = O::mul(t[2], kSinpi19);
    const V s5 = O::mul(t[3], kSinpi29);
    const V s6 = O::mul(t[3], kSinpi49);
    const V a7 = O::sub(t[0], t[2]);
    const V b7 = O::add(a7, t[3]);
    s0 = O::add(s0, s3);
    s1 = O::sub(s1, s4);
    s3 = s2;
    s2 = O::mul(b7, kSinpi39);
    s0 = O::add(s0, s5);
    s1 = O::sub(s1, s6);
    const V x0 = O::add(s0, s3);
    const V x1 = O::add(s1, s3);
    const V x2 = s2;
    const V x3 = O::sub(O::add(s0, s1), s3);
    t[0] = O::rnd12(x0);
    t[1] = O::rnd12(x1);
    t[2] = O::rnd12(x2);
    t[3] = O::rnd12(x3);
}

template <class O, int LOG2N> inline void inv_adst(typename O::V *t, typename O::V lo, typename O::V hi)
{
    constexpr int N = 1 << LOG2N;
    if constexpr (LOG2N == 2) {
        inv_adst4<O>(t);
    } else {
        typename O::V c[N];
        for (int i = 0; i < N; i++)
            c[i] = t[i];
        for (int i = 0; i < N; i++)
            t[i] = c[adst_in_idx(N, i)];
        run_inv<O, kIadstOps<LOG2N>>(t, lo, hi, std::make_index_sequence<kIadstOps<LOG2N>.n>{});
        for (int i = 0; i < N; i++)
            c[i] = t[i];
        for (int i = 0; i < N; i++)
            t[i] = (i & 1) ? O::sub(O::zero(), c[adst_out_idx(LOG2N, i)]) : c[adst_out_idx(LOG2N, i)];
    }
}

// The identity scalings are their own transposes, so forward and inverse share them.
template <class O, int LOG2N> inline void identity(typename O::V *t)
{
    constexpr int N = 1 << LOG2N;
    for (int i = 0; i < N; i++) {
        if constexpr (LOG2N == 2)
            t[i] = O::rnd12(O::mul(t[i], 5793));
        else if constexpr (LOG2N == 3)
            t[i] = O::add(t[i], t[i]);
        else if constexpr (LOG2N == 4)
            t[i] = O::rnd12(O::mul(t[i], 11586));
        else
            t[i] = O::shl(t[i], 2);
    }
}

template <int N, class V> inline void reverse(V *t)
{
    for (int i = 0; i < N / 2; i++) {
        const V x = t[i];
        t[i] = t[N - 1 - i];
        t[N - 1 - i] = x;
    }
}

// ---------------------------------------------------------------------------------------------
// Forward 1-D transforms: transposes of the inverse networks.

template <class O, int LOG2N> inline void fwd_dct(typename O::V *t)
{
    constexpr int N = 1 << LOG2N;
    run_fwd<O, kIdctOps<LOG2N>>(t, std::make_index_sequence<kIdctOps<LOG2N>.n>{});
    typename O::V c[N];
    for (int i = 0; i < N; i++)
        c[i] = t[i];
    for (int i = 0; i < N; i++)
        t[brev(LOG2N, i)] = c[i];
}

template <class O> inline void fwd_adst4(typename O::V *t)
{
    using V = typename O::V;
    const V x0 = t[0], x1 = t[1], x2 = t[2], x3 = t[3];
    // The transpose of the inverse ADST4 matrix (SINPI_1_9 + SINPI_2_9 == SINPI_4_9).
    t[0] = O::rnd12(O::add(O::add(O::mul(x0, kSinpi19), O::mul(x1, kSinpi29)),
                           O::add(O::mul(x2, kSinpi39), O::mul(x3, kSinpi49))));
    t[1] = O::rnd12(O::mul(O::sub(O::add(x0, x1), x3), kSinpi39));
    t[2] = O::rnd12(O::add(O::sub(O::mul(x0, kSinpi49), O::mul(x1, kSinpi19)),
                           O::sub(O::mul(x3, kSinpi29), O::mul(x2, kSinpi39))));
    t[3] = O::rnd12(O::sub(O::add(O::mul(x0, kSinpi29), O::mul(x2, kSinpi39)),
                           O::add(O::mul(x1, kSinpi49), O::mul(x3, kSinpi19))));
}

template <class O, int LOG2N> inline void fwd_adst(typename O::V *t)
{
    constexpr int N = 1 << LOG2N;
    if constexpr (LOG2N == 2) {
        fwd_adst4<O>(t);
    } else {
        typename O::V c[N];
        for (int i = 0; i < N; i++)
            c[i] = t[i];
        for (int i = 0; i < N; i++)
            t[adst_out_idx(LOG2N, i)] = (i & 1) ? O::sub(O::zero(), c[i]) : c[i];
        run_fwd<O, kIadstOps<LOG2N>>(t, std::make_index_sequence<kIadstOps<LOG2N>.n>{});
        for (int i = 0; i < N; i++)
            c[i] = t[i];
        for (int i = 0; i < N; i++)
            t[adst_in_idx(N, i)] = c[i];
    }
}

// ---------------------------------------------------------------------------------------------
// Lane-parallel 1-D kernels: element k of lane l at p[k * lanes + l]; lanes is a multiple of
// O::kLanes. r is the inverse stage range in bits (the forward kernels ignore it).

template <class O, int KIND> inline void inv_1d_group(typename O::V *t, typename O::V lo, typename O::V hi)
{
    if constexpr (KIND <= LUMO_TXFM1D_DCT64)
        inv_dct<O, KIND - LUMO_TXFM1D_DCT4 + 2>(t, lo, hi);
    else if constexpr (KIND <= LUMO_TXFM1D_ADST16)
        inv_adst<O, KIND - LUMO_TXFM1D_ADST4 + 2>(t, lo, hi);
    else if constexpr (KIND <= LUMO_TXFM1D_FLIPADST16) {
        inv_adst<O, KIND - LUMO_TXFM1D_FLIPADST4 + 2>(t, lo, hi);
        reverse<lumo_txfm1d_len(KIND)>(t);
    } else
        identity<O, KIND - LUMO_TXFM1D_IDTX4 + 2>(t);
}

template <class O, int KIND> inline void fwd_1d_group(typename O::V *t)
{
    if constexpr (KIND <= LUMO_TXFM1D_DCT64)
        fwd_dct<O, KIND - LUMO_TXFM1D_DCT4 + 2>(t);
    else if constexpr (KIND <= LUMO_TXFM1D_ADST16)
        fwd_adst<O, KIND - LUMO_TXFM1D_ADST4 + 2>(t);
    else if constexpr (KIND <= LUMO_TXFM1D_FLIPADST16) {
        reverse<lumo_txfm1d_len(KIND)>(t);
        fwd_adst<O, KIND - LUMO_TXFM1D_FLIPADST4 + 2>(t);
    } else
        identity<O, KIND - LUMO_TXFM1D_IDTX4 + 2>(t);
}

// Lanes [l0, l1) of a lane-parallel block of `lanes` lanes, O::kLanes at a time.
template <class O, int KIND> inline void inv_1d_span(int32_t *p, int lanes, int l0, int l1, int r)
{
    constexpr int N = lumo_txfm1d_len(KIND);
    const typename O::V lo = O::set1(-(1 << (r - 1))), hi = O::set1((1 << (r - 1)) - 1);
    for (int l = l0; l < l1; l += O::kLanes) {
        typename O::V t[N];
        for (int k = 0; k < N; k++)
            t[k] = O::load(p + k * lanes + l);
        inv_1d_group<O, KIND>(t, lo, hi);
        for (int k = 0; k < N; k++)
            O::store(p + k * lanes + l, t[k]);
    }
}

template <class O, int KIND> inline void fwd_1d_span(int32_t *p, int lanes, int l0, int l1)
{
    constexpr int N = lumo_txfm1d_len(KIND);
    for (int l = l0; l < l1; l += O::kLanes) {
        typename O::V t[N];
        for (int k = 0; k < N; k++)
            t[k] = O::load(p + k * lanes + l);
        fwd_1d_group<O, KIND>(t);
        for (int k = 0; k < N; k++)
            O::store(p + k * lanes + l, t[k]);
    }
}

template <class O, int KIND> void inv_1d_lanes(int32_t *p, int lanes, int r)
{
    inv_1d_span<O, KIND>(p, lanes, 0, lanes, r);
}
template <class O, int KIND> void fwd_1d_lanes(int32_t *p, int lanes, int r)
{
    fwd_1d_span<O, KIND>(p, lanes, 0, lanes);
}

// Wide vectors for the bulk of the lanes, narrow ones (half the width) for a remainder.
template <class OW, class ON, int KIND> void inv_1d_lanes2(int32_t *p, int lanes, int r)
{
    const int lw = lanes - lanes % OW::kLanes;
    inv_1d_span<OW, KIND>(p, lanes, 0, lw, r);
    inv_1d_span<ON, KIND>(p, lanes, lw, lanes, r);
}
template <class OW, class ON, int KIND> void fwd_1d_lanes2(int32_t *p, int lanes, int r)
{
    const int lw = lanes - lanes % OW::kLanes;
    fwd_1d_span<OW, KIND>(p, lanes, 0, lw);
    fwd_1d_span<ON, KIND>(p, lanes, lw, lanes);
}

// ---------------------------------------------------------------------------------------------
// 2-D drivers. K1 provides `static void run(int kind, int32_t *p, int lanes, int r)` dispatching
// to this level's 1-D kernels; a K1 with kTransposeGlue also provides the transposes around the
// row pass (rows_in, rows_out for the inverse, cols_to_lanes, lanes_to_coefs for the forward:
// the same values as the plain loops they replace).

inline int32_t round2(int32_t x, int n)
{
    return n ? (x + (1 << (n - 1))) >> n : x;
}
inline int32_t clamp16(int32_t x)
{
    return x < -32768 ? -32768 : (x > 32767 ? 32767 : x);
}
inline int32_t rect_scale(int32_t x)
{
    return (x * 2896 + 2048) >> 12;
}

constexpr uint8_t kRowShift[LUMO_TX_SIZES_ALL] = {0, 1, 2, 2, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2};

// Inverse 2-D transform of a (th x tw) coefficient block into out (h x w, row stride w), the
// colShift rounding applied. Rows of coefficients that are all zero are skipped: every 1-D
// kernel maps a zero input to a zero output, so the result is the same.
template <class K1> void inv_2d(int tx, int type, const int16_t *coef, int32_t *out)
{
    const int lw = lumo_tx_w_log2[tx], lh = lumo_tx_h_log2[tx];
    const int w = 1 << lw, h = 1 << lh;
    const int tw = w < 32 ? w : 32, th = h < 32 ? h : 32;
    const bool rect = lw - lh == 1 || lh - lw == 1;

    int rows = 0;
    for (int i = th - 1; i >= 0 && !rows; i--)
        for (int j = 0; j < tw; j++)
            if (coef[i * tw + j]) {
                rows = i + 1;
                break;
            }
    if (!rows) {
        for (int i = 0; i < w * h; i++)
            out[i] = 0;
        return;
    }
    rows = (rows + 3) & ~3;

    alignas(32) int32_t rbuf[64 * 32];
    if constexpr (requires { K1::kTransposeGlue; }) {
        K1::rows_in(coef, tw, rows, rect, rbuf);
    } else {
        for (int j = 0; j < tw; j++)
            for (int i = 0; i < rows; i++) {
                const int32_t c = coef[i * tw + j];
                rbuf[j * rows + i] = rect ? rect_scale(c) : c;
            }
    }
    for (int i = tw * rows; i < w * rows; i++)
        rbuf[i] = 0;
    K1::run(lumo_txfm1d_kind(lumo_txtype_row_class(type), lw), rbuf, rows, 16);

    const int rs = kRowShift[tx];
    if constexpr (requires { K1::kTransposeGlue; }) {
        K1::rows_out(rbuf, rows, w, rs, out);
    } else {
        for (int i = 0; i < rows; i++)
            for (int j = 0; j < w; j++)
                out[i * w + j] = clamp16(round2(rbuf[j * rows + i], rs));
    }
    for (int i = rows * w; i < h * w; i++)
        out[i] = 0;
    K1::run(lumo_txfm1d_kind(lumo_txtype_col_class(type), lh), out, w, 16);
    for (int i = 0; i < h * w; i++)
        out[i] = round2(out[i], 4);
}

// DC-only DCT_DCT: every 1-D DCT maps a lone DC value v to Round2(v * 2896, 12) at every output,
// so the whole block is one value computed with the same roundings and clamps as inv_2d.
inline int32_t inv_dc_only(int tx, int32_t dc)
{
    const int lw = lumo_tx_w_log2[tx], lh = lumo_tx_h_log2[tx];
    int32_t v = dc;
    if (lw - lh == 1 || lh - lw == 1)
        v = rect_scale(v);
    v = (v * 2896 + 2048) >> 12;
    v = clamp16(round2(v, kRowShift[tx]));
    v = (v * 2896 + 2048) >> 12;
    return round2(v, 4);
}

inline uint8_t clip_pixel(int32_t x)
{
    return (uint8_t)(x < 0 ? 0 : (x > 255 ? 255 : x));
}

template <class K1, int TYPE, int TX>
void inv_txfm_add(const int16_t *coef, int eob, const uint8_t *pred, ptrdiff_t ps, uint8_t *dst, ptrdiff_t ds)
{
    constexpr int w = lumo_tx_w(TX), h = lumo_tx_h(TX);
    if (eob <= 0) {
        for (int i = 0; i < h; i++)
            for (int j = 0; j < w; j++)
                dst[i * ds + j] = pred[i * ps + j];
        return;
    }
    if (TYPE == LUMO_DCT_DCT && eob == 1) {
        const int32_t v = inv_dc_only(TX, coef[0]);
        for (int i = 0; i < h; i++)
            for (int j = 0; j < w; j++)
                dst[i * ds + j] = clip_pixel(pred[i * ps + j] + v);
        return;
    }
    alignas(32) int32_t out[64 * 64];
    inv_2d<K1>(TX, TYPE, coef, out);
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++)
            dst[i * ds + j] = clip_pixel(pred[i * ps + j] + out[i * w + j]);
}

template <class K1, int TYPE, int TX> void inv_txfm(const int16_t *coef, int eob, int16_t *res, ptrdiff_t rs)
{
    constexpr int w = lumo_tx_w(TX), h = lumo_tx_h(TX);
    if (eob <= 0 || (TYPE == LUMO_DCT_DCT && eob == 1)) {
        const int16_t v = eob <= 0 ? 0 : (int16_t)inv_dc_only(TX, coef[0]);
        for (int i = 0; i < h; i++)
            for (int j = 0; j < w; j++)
                res[i * rs + j] = v;
        return;
    }
    alignas(32) int32_t out[64 * 64];
    inv_2d<K1>(TX, TYPE, coef, out);
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++)
            res[i * rs + j] = (int16_t)out[i * w + j];
}

// Forward 2-D transform. Scaling: the input is raised by 2 bits, the column output lowered by
// kFwdMidShift bits so that no 1-D stage exceeds 18 bits, and the row output lowered so that the
// inverse above returns the input: with F the transposed networks (gain sqrt(N/2) per dimension)
// the total forward scale is 2^(rowShift + 6 - log2(w*h)) * sqrt(2)^rect.
constexpr int fwd_mid_shift(int tx)
{
    const int s = lumo_tx_w_log2[tx] + lumo_tx_h_log2[tx] - 8;
    return s > 0 ? s : 0;
}
constexpr int fwd_out_shift(int tx)
{
    const int lw = lumo_tx_w_log2[tx], lh = lumo_tx_h_log2[tx];
    const int rect = (lw - lh == 1 || lh - lw == 1) ? 1 : 0;
    return 2 - fwd_mid_shift(tx) - (kRowShift[tx] + 6 - lw - lh + rect);
}

template <class K1, int TYPE, int TX> void fwd_txfm(const int16_t *res, ptrdiff_t rs, int16_t *coef)
{
    constexpr int lw = lumo_tx_w_log2[TX], lh = lumo_tx_h_log2[TX];
    constexpr int w = 1 << lw, h = 1 << lh;
    constexpr int tw = w < 32 ? w : 32, th = h < 32 ? h : 32;
    constexpr bool rect = lw - lh == 1 || lh - lw == 1;
    constexpr int mid = fwd_mid_shift(TX), sh = fwd_out_shift(TX);
    static_assert(sh >= 0, "forward scaling must end with a right shift");

    alignas(32) int32_t cbuf[64 * 64];
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++)
            cbuf[i * w + j] = (int32_t)res[i * rs + j] * 4;
    K1::run(lumo_txfm1d_kind(lumo_txtype_col_class(TYPE), lh), cbuf, w, 16);

    alignas(32) int32_t rbuf[64 * 32];
    if constexpr (requires { K1::kTransposeGlue; }) {
        K1::cols_to_lanes(cbuf, th, w, mid, rbuf);
    } else {
        for (int i = 0; i < th; i++)
            for (int j = 0; j < w; j++)
                rbuf[j * th + i] = round2(cbuf[i * w + j], mid);
    }
    K1::run(lumo_txfm1d_kind(lumo_txtype_row_class(TYPE), lw), rbuf, th, 16);

    if constexpr (requires { K1::kTransposeGlue; }) {
        K1::lanes_to_coefs(rbuf, th, tw, rect, sh, coef);
    } else {
        for (int i = 0; i < th; i++)
            for (int j = 0; j < tw; j++) {
                int32_t v = rbuf[j * th + i];
                if (rect)
                    v = rect_scale(v);
                coef[i * tw + j] = (int16_t)clamp16(round2(v, sh));
            }
    }
}

// Fills table[type][tx] with Maker<K1, type, tx>::fn for the pairs AV1 allows, null elsewhere;
// pairs AV1 never codes are not even instantiated.
template <class Fn, template <class, int, int> class Maker, class K1, int TYPE, int TX>
constexpr void fill_one(Fn (*table)[LUMO_TX_SIZES_ALL])
{
    if constexpr (lumo_txfm_allowed(TX, TYPE))
        table[TYPE][TX] = Maker<K1, TYPE, TX>::fn;
    else
        table[TYPE][TX] = nullptr;
}
template <class Fn, template <class, int, int> class Maker, class K1, int TYPE, size_t... TX>
constexpr void fill_sizes(Fn (*table)[LUMO_TX_SIZES_ALL], std::index_sequence<TX...>)
{
    (fill_one<Fn, Maker, K1, TYPE, (int)TX>(table), ...);
}
template <class Fn, template <class, int, int> class Maker, class K1, size_t... TYPE>
constexpr void fill_types(Fn (*table)[LUMO_TX_SIZES_ALL], std::index_sequence<TYPE...>)
{
    (fill_sizes<Fn, Maker, K1, (int)TYPE>(table, std::make_index_sequence<LUMO_TX_SIZES_ALL>{}), ...);
}

template <class K1, int TYPE, int TX> struct InvAddMaker {
    static constexpr lumo_inv_txfm_add_fn_t fn = inv_txfm_add<K1, TYPE, TX>;
};
template <class K1, int TYPE, int TX> struct InvMaker {
    static constexpr lumo_inv_txfm_fn_t fn = inv_txfm<K1, TYPE, TX>;
};
template <class K1, int TYPE, int TX> struct FwdMaker {
    static constexpr lumo_fwd_txfm_fn_t fn = fwd_txfm<K1, TYPE, TX>;
};

} // namespace
