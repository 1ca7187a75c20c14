// AV1 multi-symbol range encoder: interval arithmetic, word buffer, exit padding.
#include "encoder/range_enc.h"

#include <cstring>

#include "bitstream/cdf.h"
#include "common/log.h"
#include "common/mem.h"

namespace {

constexpr int kProbShift = 6; // CDF precision dropped before the multiply (EC_PROB_SHIFT)
constexpr int kMinProb = 4;   // probability floor per remaining value (EC_MIN_PROB)
constexpr int kMinWords = 256;

// Makes room for `need` more words; doubles to twice what is needed. On failure the
// old buffer is released and the encoder stops writing.
bool reserve(lumo_range_enc_t *e, int need)
{
    if (e->b_error)
        return false;
    if (e->i_words + need <= e->i_cap)
        return true;
    const int64_t want = 2 * ((int64_t)e->i_words + need);
    uint16_t *p = want <= 0x7FFFFFFF ? (uint16_t *)lumo_malloc((size_t)want * sizeof(uint16_t)) : nullptr;
    if (!p) {
        lumo_log(stderr, "cdf buf re-alloc failes! Size : %d\n",
                 (int)(want > 0x7FFFFFFF ? 0x7FFFFFFF : want));
        lumo_free(e->p_buf);
        e->p_buf = nullptr;
        e->i_cap = 0;
        e->b_error = 1;
        return false;
    }
    if (e->i_words)
        memcpy(p, e->p_buf, (size_t)e->i_words * sizeof(uint16_t));
    lumo_free(e->p_buf);
    e->p_buf = p;
    e->i_cap = (int)want;
    return true;
}

// Moves every settled byte of i_low into the word buffer. A byte is settled once it
// lies entirely above the 16-bit window that later intervals can still change; only
// a carry (bit 8 of the word) can still reach it.
void emit_settled(lumo_range_enc_t *e)
{
    if (e->i_cnt < 0)
        return;
    if (!reserve(e, 3))
        return;
    do {
        const int shift = e->i_cnt + 16;
        e->p_buf[e->i_words++] = (uint16_t)(e->i_low >> shift);
        e->i_low &= ((uint64_t)1 << shift) - 1;
        e->i_cnt -= 8;
    } while (e->i_cnt >= 0);
}

// Narrows the interval to [low + rng - u, low + rng - v) and renormalises so that
// rng is back in 32768..65535. u and v are the decoder's thresholds of the value
// above and of the value itself.
inline void narrow(lumo_range_enc_t *e, uint32_t u, uint32_t v)
{
    e->i_low += e->i_rng - u;
    const uint32_t r = u - v;
    const int d = 15 - (31 - __builtin_clz(r));
    e->i_rng = r << d;
    e->i_low <<= d;
    e->i_cnt += d;
    emit_settled(e);
}

// Decoder threshold of value i of an n-value CDF for the current range; the value
// before the first (i = -1) is the whole range.
inline uint32_t threshold(uint32_t rng, const uint16_t *cdf, int n, int i)
{
    if (i < 0)
        return rng;
    return (((rng >> 8) * (uint32_t)(cdf[i] >> kProbShift)) >> (7 - kProbShift)) +
           kMinProb * (uint32_t)(n - i - 1);
}

inline void code(lumo_range_enc_t *e, const uint16_t *cdf, int n, int s)
{
    if (e->b_error)
        return;
    const uint32_t u = threshold(e->i_rng, cdf, n, s - 1), v = threshold(e->i_rng, cdf, n, s);
    // Defaults and adaptation keep every value's interval at least 4 wide. A CDF from
    // elsewhere (out of order, or a first value of probability 0) could leave it empty
    // or negative, which no decoder can read and which would wreck the coder's state:
    // the tile is failed instead.
    if (u <= v) [[unlikely]] {
        lumo_log(stderr, "range coder: value %d of a %d-value CDF has no interval\n", s, n);
        e->b_error = 1;
        return;
    }
    narrow(e, u, v);
}

} // namespace

int lumo_range_enc_open(lumo_range_enc_t *e, int i_words_hint)
{
    memset(e, 0, sizeof(*e));
    const int cap = i_words_hint > kMinWords ? i_words_hint : kMinWords;
    e->p_buf = (uint16_t *)lumo_malloc((size_t)cap * sizeof(uint16_t));
    if (!e->p_buf) {
        lumo_log(stderr, "cdf buf re-alloc failes! Size : %d\n", cap);
        return -1;
    }
    e->i_cap = cap;
    lumo_range_enc_reset(e);
    return 0;
}

void lumo_range_enc_reset(lumo_range_enc_t *e)
{
    e->i_words = 0;
    e->i_low = 0;
    e->i_rng = 0x8000;
    e->i_cnt = -9;
    e->i_bytes = 0;
    e->b_error = e->p_buf ? 0 : 1;
}

void lumo_range_enc_close(lumo_range_enc_t *e)
{
    lumo_free(e->p_buf);
    memset(e, 0, sizeof(*e));
}

void lumo_range_enc_symbol(lumo_range_enc_t *e, uint16_t *cdf, int n, int s)
{
    code(e, cdf, n, s);
    lumo_cdf_adapt(cdf, n, s);
}

void lumo_range_enc_symbol_fixed(lumo_range_enc_t *e, const uint16_t *cdf, int n, int s)
{
    code(e, cdf, n, s);
}

void lumo_range_enc_bool_half(lumo_range_enc_t *e, int bit)
{
    static constexpr uint16_t kHalf[2] = {16384, 0};
    code(e, kHalf, 2, bit ? 1 : 0);
}

void lumo_range_enc_literal(lumo_range_enc_t *e, int n_bits, uint32_t value)
{
    for (int i = n_bits - 1; i >= 0; i--)
        lumo_range_enc_bool_half(e, (value >> i) & 1);
}

int64_t lumo_range_enc_tell(const lumo_range_enc_t *e)
{
    // Bits shifted out of the window so far: 8 per stored word plus the pending ones.
    return (int64_t)e->i_words * 8 + e->i_cnt + 9;
}

int lumo_range_enc_flush(lumo_range_enc_t *e)
{
    if (e->b_error)
        return -1;
    // The decoder stops after the bits it has consumed (s = tell) and then expects a
    // single 1 bit followed by zeros. Pick the code value in [low, low + rng) whose
    // first s bits are free, next bit 1 and the rest 0: the smallest multiple of
    // 2^15 plus 2^14 that is not below low (rng >= 2^15 guarantees it fits).
    uint64_t low = ((e->i_low + 0x3FFF) >> 15 << 15) | 0x4000;
    // Bits left to write: from position cnt + 23 down to 14 (the final 1 bit).
    const int n_bits = e->i_cnt + 10;
    const int n_bytes = (n_bits + 7) >> 3;
    if (!reserve(e, n_bytes + 1))
        return -1;
    low <<= 16; // keeps every shift below positive
    for (int k = 0; k < n_bytes; k++) {
        const int shift = e->i_cnt + 32 - 8 * k;
        e->p_buf[e->i_words++] = (uint16_t)(low >> shift);
        low &= ((uint64_t)1 << shift) - 1;
    }
    // Resolve carries from the end, then pack the bytes over the words in place
    // (byte i is written at offset i, never ahead of word i which sits at 2i).
    uint32_t carry = 0;
    for (int i = e->i_words - 1; i >= 0; i--) {
        carry += e->p_buf[i];
        e->p_buf[i] = (uint16_t)(carry & 0xFF);
        carry >>= 8;
    }
    uint8_t *out = reinterpret_cast<uint8_t *>(e->p_buf);
    for (int i = 0; i < e->i_words; i++)
        out[i] = (uint8_t)e->p_buf[i];
    e->i_bytes = e->i_words;
    return e->i_bytes;
}
