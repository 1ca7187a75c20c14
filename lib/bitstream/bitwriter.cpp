// Bit writer, AV1 header codes, frame OBU buffer and packet buffer.
#include "bitstream/bitwriter.h"

#include <cstring>

#include "common/av1_consts.h"
#include "common/log.h"
#include "common/mem.h"

namespace {

// Called only from lumo_put_bits once eight bits are complete, so every byte of the range passes
// through here.
void emit_byte(lumo_bitwriter_t *bw, uint8_t byte)
{
    if (bw->p_out < bw->p_end) {
        *bw->p_out++ = byte;
        return;
    }
    // Full: never write past the buffer; the last byte takes the overrun and the flag tells.
    bw->b_overflow = 1;
    // A zero-size range has no last byte to take the overrun, so only the flag records it.
    if (bw->p_end > bw->p_start)
        bw->p_end[-1] = byte;
}

// Bits needed to hold v (0 for v == 0).
int bit_len(uint32_t v)
{
    // Counts shifts until v is empty, e.g. bit_len(5) = 3 and bit_len(8) = 4.
    int n = 0;
    while (v) {
        n++;
        v >>= 1;
    }
    return n;
}

// Maps v to its distance from r, alternating above and below: with r = 3, v = 3 gives 0, 2 gives
// 1, 4 gives 2, 0 gives 5, and values above 2r such as 7 stay 7.
int recenter_nonneg(int r, int v)
{
    if (v > (r << 1))
        return v;
    if (v >= r)
        return (v - r) << 1;
    return ((r - v) << 1) - 1;
}

// Encoder side of the AV1 sub-exponential code (k = 3) of v in 0..num_syms-1.
void put_subexp(lumo_bitwriter_t *bw, int num_syms, int v)
{
    // Each round tests a bucket of a = 2^b2 values starting at mk (b2 = 3, 3, 4, 5, ...), and once
    // the rest of the range fits in 3a it is finished with ns; e.g. num_syms 100, v 10 writes 1,
    // then 0, then 3 bits of 2.
    int i = 0, mk = 0;
    const int k = 3;
    for (;;) {
        const int b2 = i ? k + i - 1 : k;
        const int a = 1 << b2;
        if (num_syms <= mk + 3 * a) {
            lumo_put_ns(bw, (uint32_t)(num_syms - mk), (uint32_t)(v - mk));
            return;
        }
        const int more = v >= mk + a;
        lumo_put_bit(bw, more);
        if (!more) {
            lumo_put_bits(bw, b2, (uint32_t)(v - mk));
            return;
        }
        i++;
        mk += a;
    }
}

} // namespace

void lumo_bw_init(lumo_bitwriter_t *bw, uint8_t *p_buf, size_t i_size)
{
    bw->i_acc = 0;
    bw->i_pending = 0;
    bw->p_out = p_buf;
    bw->p_start = p_buf;
    bw->p_end = p_buf + i_size;
    // A zero-size range starts overflowed, so lumo_put_bytes refuses and lumo_obu_end fails at
    // once.
    bw->b_overflow = i_size == 0;
}

size_t lumo_bw_bit_pos(const lumo_bitwriter_t *bw)
{
    // i_pending is 0..7 between calls, so this is the exact bit count.
    return (size_t)(bw->p_out - bw->p_start) * 8 + (size_t)bw->i_pending;
}

size_t lumo_bw_bytes(const lumo_bitwriter_t *bw)
{
    return (size_t)(bw->p_out - bw->p_start) + (bw->i_pending ? 1 : 0);
}

void lumo_put_bits(lumo_bitwriter_t *bw, int n, uint32_t value)
{
    // In 8-bit steps from the top so the 32-bit accumulator never holds more than 15 bits.
    while (n > 0) {
        // For n = 12 and value 0xABC the first step writes 0xAB, the second the 4 bits 0xC; n = 32
        // works because no step shifts by more than 8.
        const int step = n > 8 ? 8 : n;
        n -= step;
        const uint32_t bits = (value >> n) & ((1u << step) - 1);
        bw->i_acc = (bw->i_acc << step) | bits;
        bw->i_pending += step;
        if (bw->i_pending >= 8) {
            // The top 8 of the pending bits go out and the low i_pending bits stay in the
            // accumulator.
            bw->i_pending -= 8;
            emit_byte(bw, (uint8_t)(bw->i_acc >> bw->i_pending));
            bw->i_acc &= (1u << bw->i_pending) - 1;
        }
    }
}

void lumo_put_bit(lumo_bitwriter_t *bw, int bit)
{
    lumo_put_bits(bw, 1, bit ? 1 : 0);
}

int lumo_leb128_size(uint64_t value)
{
    int n = 1;
    // One byte per 7 bits: 127 takes 1 byte, 128 takes 2, 16384 takes 3.
    while (value >= 0x80) {
        value >>= 7;
        n++;
    }
    return n;
}

void lumo_put_leb128(lumo_bitwriter_t *bw, uint64_t value)
{
    const int n = lumo_leb128_size(value);
    for (int i = 0; i < n; i++) {
        // Lowest 7 bits first, the 0x80 continuation flag on every byte but the last; 300 becomes
        // 0xAC, 0x02.
        uint32_t byte = (uint32_t)(value >> (7 * i)) & 0x7F;
        if (i < n - 1)
            byte |= 0x80;
        lumo_put_bits(bw, 8, byte);
    }
}

void lumo_put_su(lumo_bitwriter_t *bw, int n, int value)
{
    // The mask turns a negative value into its n-bit two's complement (n = 4, value -3 gives 0xD);
    // the n >= 32 branch avoids a 32-bit shift.
    lumo_put_bits(bw, n, (uint32_t)value & ((n >= 32) ? 0xFFFFFFFFu : ((1u << n) - 1)));
}

void lumo_put_ns(lumo_bitwriter_t *bw, uint32_t n, uint32_t v)
{
    // With one or no value there is nothing to code.
    if (n <= 1)
        return;
    // Values below m take w - 1 bits, the rest w bits; for n = 5, w = 3 and m = 3, so 0..2 take 2
    // bits, 3 is written as 11 then 0 and 4 as 11 then 1.
    const int w = bit_len(n);
    const uint32_t m = (1u << w) - n;
    if (v < m) {
        lumo_put_bits(bw, w - 1, v);
        return;
    }
    // The reader forms (prefix << 1) - m + extra_bit for values from m upwards.
    const uint32_t code = v + m;
    lumo_put_bits(bw, w - 1, code >> 1);
    lumo_put_bits(bw, 1, code & 1);
}

void lumo_put_le(lumo_bitwriter_t *bw, int n, uint32_t value)
{
    // Lowest byte first, each as 8 bits through lumo_put_bits.
    for (int i = 0; i < n; i++)
        lumo_put_bits(bw, 8, (value >> (8 * i)) & 0xFF);
}

void lumo_put_uvlc(lumo_bitwriter_t *bw, uint32_t value)
{
    // 64-bit so that value 2^32 - 1 plus one does not wrap; len is floor(log2 v), e.g. value 4
    // gives v 5, len 2, and bits 00, 1, 01.
    const uint64_t v = (uint64_t)value + 1;
    int len = 0;
    while ((v >> (len + 1)) != 0)
        len++;
    lumo_put_bits(bw, len, 0);
    lumo_put_bits(bw, 1, 1);
    // 32 leading zeros alone stand for 2^32 - 1: a reader takes no value bits after them.
    if (len < 32)
        lumo_put_bits(bw, len, (uint32_t)(v - ((uint64_t)1 << len)));
}

void lumo_put_subexp_ref(lumo_bitwriter_t *bw, int low, int high, int r, int value)
{
    const int mx = high - low;
    const int x = value - low;
    const int rr = r - low;
    int v;
    // Values are shifted to start at 0; if the reference lies in the upper half both are mirrored
    // so the reference lands low. low 0, high 10, r 7, value 8 recenters 1 around 2, giving 1,
    // then ns(10, 1).
    if ((rr << 1) <= mx)
        v = recenter_nonneg(rr, x);
    else
        v = recenter_nonneg(mx - 1 - rr, mx - 1 - x);
    put_subexp(bw, mx, v);
}

void lumo_put_obu_header(lumo_bitwriter_t *bw, int i_type, int i_ext)
{
    // Eight bits: forbidden 0, 4-bit type, extension flag, has-size 1, reserved 0; i_ext itself is
    // then written as the extension byte.
    lumo_put_bits(bw, 1, 0);
    lumo_put_bits(bw, 4, (uint32_t)i_type);
    lumo_put_bits(bw, 1, i_ext ? 1 : 0);
    lumo_put_bits(bw, 1, 1);
    lumo_put_bits(bw, 1, 0);
    if (i_ext)
        lumo_put_bits(bw, 8, (uint32_t)i_ext);
}

void lumo_put_trailing_bits(lumo_bitwriter_t *bw)
{
    lumo_put_bits(bw, 1, 1);
    lumo_byte_align(bw);
}

void lumo_byte_align(lumo_bitwriter_t *bw)
{
    // Pads with zeros only when a byte is partly filled.
    if (bw->i_pending)
        lumo_put_bits(bw, 8 - bw->i_pending, 0);
}

int lumo_put_bytes(lumo_bitwriter_t *bw, const uint8_t *p, size_t n)
{
    // memcpy bypasses the accumulator, so the position must be aligned, and nothing is copied once
    // overflowed.
    if (bw->i_pending || (size_t)(bw->p_end - bw->p_out) < n || bw->b_overflow)
        return -1;
    if (n)
        memcpy(bw->p_out, p, n);
    bw->p_out += n;
    return 0;
}

// ---- frame bitstream buffer ----

int lumo_frame_bs_open(lumo_frame_bs_t *fbs, size_t i_capacity)
{
    // Zeroed first so counts and flags start clear; on allocation failure p_buf stays null.
    memset(fbs, 0, sizeof(*fbs));
    fbs->p_buf = (uint8_t *)lumo_malloc(i_capacity);
    if (!fbs->p_buf)
        return -1;
    fbs->i_capacity = i_capacity;
    lumo_frame_bs_start(fbs);
    return 0;
}

void lumo_frame_bs_close(lumo_frame_bs_t *fbs)
{
    lumo_free(fbs->p_buf);
    memset(fbs, 0, sizeof(*fbs));
}

void lumo_frame_bs_start(lumo_frame_bs_t *fbs)
{
    fbs->i_bytes = 0;
    fbs->i_obus = 0;
    fbs->b_open = 0;
    lumo_bw_init(&fbs->bw, fbs->p_buf, fbs->i_capacity);
}

int lumo_ensure_frame_capacity(lumo_frame_bs_t *fbs, size_t i_needed)
{
    // New capacity is 4 MiB for needs up to 2 MiB, else twice the need: needing 3,000,000 bytes
    // allocates 6,000,000.
    if (fbs->i_capacity >= i_needed + LUMO_FRAME_BS_MARGIN)
        return 0;
    const size_t cap = i_needed <= 0x200000 ? (size_t)0x400000 : 2 * i_needed;
    uint8_t *p = (uint8_t *)lumo_malloc(cap);
    if (!p) {
        lumo_log(stderr, "Bs buffer alloc fails\n");
        return -1;
    }
    // Payload starts are offsets, so only the writer needs moving.
    const size_t out = (size_t)(fbs->bw.p_out - fbs->bw.p_start);
    const size_t start = (size_t)(fbs->bw.p_start - fbs->p_buf);
    // The whole old buffer is copied, including the open payload, and the writer is rebuilt from
    // offsets; its pending bits are untouched.
    memcpy(p, fbs->p_buf, fbs->i_capacity);
    lumo_free(fbs->p_buf);
    fbs->p_buf = p;
    fbs->i_capacity = cap;
    fbs->bw.p_start = p + start;
    fbs->bw.p_out = fbs->bw.p_start + out;
    fbs->bw.p_end = p + cap;
    return 0;
}

lumo_bitwriter_t *lumo_obu_begin(lumo_frame_bs_t *fbs, int i_type, int i_ext)
{
    // One OBU is open at a time, at most LUMO_MAX_FRAME_OBUS per frame.
    if (fbs->b_open || fbs->i_obus >= LUMO_MAX_FRAME_OBUS)
        return nullptr;
    lumo_obu_entry_t *e = &fbs->obu[fbs->i_obus];
    e->i_start = fbs->i_bytes;
    e->i_size = 0;
    e->i_type = (uint8_t)i_type;
    e->i_ext = (uint8_t)i_ext;
    // The payload starts right after the last closed OBU and may use the rest of the capacity.
    lumo_bw_init(&fbs->bw, fbs->p_buf + fbs->i_bytes, fbs->i_capacity - fbs->i_bytes);
    fbs->b_open = 1;
    return &fbs->bw;
}

int lumo_obu_end(lumo_frame_bs_t *fbs)
{
    if (!fbs->b_open)
        return -1;
    fbs->b_open = 0;
    // An overrun payload is not recorded: i_obus and i_bytes stay, so the next OBU starts at the
    // same offset.
    if (fbs->bw.b_overflow)
        return -1;
    lumo_byte_align(&fbs->bw);
    lumo_obu_entry_t *e = &fbs->obu[fbs->i_obus];
    // Recomputed from the writer since lumo_ensure_frame_capacity may have moved the buffer during
    // writing.
    e->i_start = (size_t)(fbs->bw.p_start - fbs->p_buf);
    e->i_size = lumo_bw_bytes(&fbs->bw);
    fbs->i_bytes = e->i_start + e->i_size;
    fbs->i_obus++;
    return 0;
}

void lumo_obu_abort(lumo_frame_bs_t *fbs)
{
    // Only the flag is cleared; the partial bytes are overwritten by the next OBU, which starts at
    // the unchanged i_bytes.
    fbs->b_open = 0;
}

// ---- packet buffer ----

int lumo_packet_buf_open(lumo_packet_buf_t *pb, size_t i_capacity)
{
    memset(pb, 0, sizeof(*pb));
    pb->p_buf = (uint8_t *)lumo_malloc(i_capacity);
    if (!pb->p_buf)
        return -1;
    pb->i_capacity = i_capacity;
    lumo_packet_start(pb, 0);
    return 0;
}

void lumo_packet_buf_close(lumo_packet_buf_t *pb)
{
    lumo_free(pb->p_buf);
    memset(pb, 0, sizeof(*pb));
}

void lumo_packet_start(lumo_packet_buf_t *pb, int b_temporal_unit)
{
    pb->i_used = 0;
    pb->i_packets = 0;
    pb->b_temporal_unit = b_temporal_unit;
    // packets[0] starts at the buffer start; the others stay zeroed until lumo_finish_packet opens
    // them.
    memset(pb->packets, 0, sizeof(pb->packets));
    pb->packets[0].i_type = 0;
    pb->packets[0].p_data = pb->p_buf;
}

namespace {

int grow_packet_buf(lumo_packet_buf_t *pb, size_t i_cap)
{
    uint8_t *p = (uint8_t *)lumo_malloc(i_cap);
    if (!p)
        return -1;
    memcpy(p, pb->p_buf, pb->i_used);
    // Rebases p_data of finished packets and of the current one; unopened entries keep a null
    // pointer.
    for (int i = 0; i <= pb->i_packets && i < LUMO_BS_MAX_PACKETS; i++)
        if (pb->packets[i].p_data)
            pb->packets[i].p_data = p + (pb->packets[i].p_data - pb->p_buf);
    lumo_free(pb->p_buf);
    pb->p_buf = p;
    pb->i_capacity = i_cap;
    return 0;
}

} // namespace

int lumo_pack_frame(lumo_packet_buf_t *pb, const lumo_frame_bs_t *fbs)
{
    // Worst case per OBU: 2 header bytes and an 8-byte size field; the slack covers a handful.
    size_t need = fbs->i_bytes + pb->i_used + LUMO_PACKET_SLACK + (size_t)fbs->i_obus * 10;
    if (need > pb->i_capacity) {
        size_t cap = 2 * (fbs->i_bytes + pb->i_used);
        if (cap < need)
            cap = need;
        if (grow_packet_buf(pb, cap)) {
            lumo_log(stderr, "Bs packet buffer alloc fails\n");
            return -1;
        }
    }
    lumo_bitwriter_t bw;
    lumo_bw_init(&bw, pb->p_buf + pb->i_used, pb->i_capacity - pb->i_used);
    // cur is null once every packet has been finished, and then no delimiter is written.
    const lumo_bs_packet_t *cur = pb->i_packets < LUMO_BS_MAX_PACKETS ? &pb->packets[pb->i_packets] : nullptr;
    // The delimiter goes only where the current packet still has no bytes, so only its first frame
    // gets one.
    if (pb->b_temporal_unit && cur && cur->p_data == pb->p_buf + pb->i_used) {
        lumo_put_obu_header(&bw, LUMO_OBU_TEMPORAL_DELIMITER, 0);
        lumo_put_leb128(&bw, 0);
    }
    for (int i = 0; i < fbs->i_obus; i++) {
        const lumo_obu_entry_t *e = &fbs->obu[i];
        lumo_put_obu_header(&bw, e->i_type, e->i_ext);
        lumo_put_leb128(&bw, e->i_size);
        if (lumo_put_bytes(&bw, fbs->p_buf + e->i_start, e->i_size))
            return -1; // cannot happen: room was reserved above
    }
    // Counts the delimiter, headers, size fields and payloads together.
    pb->i_used += lumo_bw_bytes(&bw);
    return 0;
}

int lumo_finish_packet(lumo_packet_buf_t *pb, int64_t i_timestamp, unsigned i_fps_num, unsigned i_fps_den)
{
    if (pb->i_packets >= LUMO_BS_MAX_PACKETS)
        return -1;
    lumo_bs_packet_t *pkt = &pb->packets[pb->i_packets];
    if (pkt->i_type != 0) {
        lumo_log(stderr, "Unknown packet type %d\n", pkt->i_type);
        return -1;
    }
    // Size runs from the packet start to the current end of used bytes.
    pkt->i_size = (int64_t)(pb->i_used - (size_t)(pkt->p_data - pb->p_buf));
    pkt->i_timestamp = i_timestamp;
    // 100 ns units: 30000/1001 fps gives 1001 * 10000000 / 30000 = 333666; a zero numerator gives
    // 0.
    pkt->i_duration = i_fps_num ? (int64_t)i_fps_den * 10000000 / (int64_t)i_fps_num : 0;
    pb->i_packets++;
    // The next packet begins at the current end, unless the list is full.
    if (pb->i_packets < LUMO_BS_MAX_PACKETS) {
        pb->packets[pb->i_packets].i_type = 0;
        pb->packets[pb->i_packets].p_data = pb->p_buf + pb->i_used;
    }
    return 0;
}
