// Bit writer codes read back by an independent AV1 reader; OBU header bytes; the frame buffer
// and packet buffer mechanics: growth, payload offsets, temporal delimiters, packet fields.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bit_reader.h"
#include "bitstream/bitwriter.h"
#include "common/av1_consts.h"

namespace {

// Copies the writer's output so far as a vector; its length is lumo_bw_bytes, which the random
// test below expects to include a partly filled last byte.
std::vector<uint8_t> written(const lumo_bitwriter_t &bw)
{
    return std::vector<uint8_t>(bw.p_start, bw.p_start + lumo_bw_bytes(&bw));
}

struct Leb128Case {
    uint64_t value;
    std::vector<uint8_t> bytes;
};
// Each value is paired with its shortest leb128 form. A byte is added at each 2^(7k) boundary, so
// 127 takes one byte and 128 takes two. For example, 300 has low 7 bits 0x2C, sent as 0xAC with
// the continuation bit, then 0x02. The last entry fills all 8 bytes the reader accepts.
const Leb128Case kLeb128[] = {
    {0, {0x00}},
    {1, {0x01}},
    {127, {0x7F}},
    {128, {0x80, 0x01}},
    {300, {0xAC, 0x02}},
    {16383, {0xFF, 0x7F}},
    {16384, {0x80, 0x80, 0x01}},
    {(1ull << 28) - 1, {0xFF, 0xFF, 0xFF, 0x7F}},
    {1ull << 28, {0x80, 0x80, 0x80, 0x80, 0x01}},
    {(1ull << 56) - 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
};

// Checks four things: the exact bytes, the size predicted by lumo_leb128_size, the decoded value,
// and that the reader stops right after the last byte.
TEST(BitWriter, Leb128UsesTheFewestBytes)
{
    for (const Leb128Case &c : kLeb128) {
        SCOPED_TRACE(c.value);
        uint8_t buf[16];
        lumo_bitwriter_t bw;
        lumo_bw_init(&bw, buf, sizeof(buf));
        lumo_put_leb128(&bw, c.value);
        EXPECT_EQ(written(bw), c.bytes);
        EXPECT_EQ(lumo_leb128_size(c.value), (int)c.bytes.size());
        bit_reader_t r(buf, lumo_bw_bytes(&bw));
        EXPECT_EQ(r.leb128(), c.value);
        EXPECT_EQ(r.pos, c.bytes.size() * 8);
    }
}

struct ObuHeaderCase {
    int type, ext;
    std::vector<uint8_t> bytes;
};
// The header layout is the one parse_obus reads: forbidden bit, 4-bit type, extension flag,
// has-size flag, reserved bit. The extension case differs from the plain LUMO_OBU_FRAME byte only
// in the extension-flag bit, and ext follows as a second byte.
const ObuHeaderCase kObuHeaders[] = {
    {LUMO_OBU_SEQUENCE_HEADER, 0, {0x0A}}, {LUMO_OBU_TEMPORAL_DELIMITER, 0, {0x12}},
    {LUMO_OBU_FRAME_HEADER, 0, {0x1A}},    {LUMO_OBU_METADATA, 0, {0x2A}},
    {LUMO_OBU_FRAME, 0, {0x32}},           {LUMO_OBU_PADDING, 0, {0x7A}},
    {LUMO_OBU_FRAME, 0x48, {0x36, 0x48}}, // temporal id 2, spatial id 1
};

TEST(BitWriter, ObuHeaderBytes)
{
    for (const ObuHeaderCase &c : kObuHeaders) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " ext " << c.ext);
        uint8_t buf[4];
        lumo_bitwriter_t bw;
        lumo_bw_init(&bw, buf, sizeof(buf));
        lumo_put_obu_header(&bw, c.type, c.ext);
        EXPECT_EQ(written(bw), c.bytes);
    }
}

// Every code of the writer, mixed at random bit offsets, read back by the AV1 reader.
TEST(BitWriter, CodesReadBackAtAnyBitOffset)
{
    enum Kind { F, SU, NS, LE, UVLC, LEB };
    struct Op {
        Kind kind;
        int n;
        int64_t value;
    };
    // The fixed seed makes a failure repeatable, so the operation index in the message points at
    // the same op every run.
    std::mt19937 rng(7);
    std::vector<Op> ops;
    for (int i = 0; i < 4000; i++) {
        Op op{};
        op.kind = (Kind)(rng() % 6);
        switch (op.kind) {
        case F:
            // For n = 32 the raw 32-bit value is used, because 1u << 32 is undefined.
            op.n = (int)(rng() % 33);
            op.value = op.n == 32 ? rng() : rng() & ((1u << op.n) - 1);
            break;
        case SU:
            op.n = 1 + (int)(rng() % 16);
            // The value lies in [-2^(n-1), 2^(n-1)). For example, n = 1 allows only -1 and 0.
            op.value = (int64_t)(rng() % (1u << op.n)) - (1 << (op.n - 1));
            break;
        case NS:
            op.n = 1 + (int)(rng() % 300);
            op.value = rng() % op.n;
            break;
        case LE:
            op.n = 1 + (int)(rng() % 4);
            op.value = op.n == 4 ? rng() : rng() & ((1u << (8 * op.n)) - 1);
            break;
        case UVLC:
            // One op in five uses 0xFFFFFFFE or 0xFFFFFFFF, the top of the range, where the
            // reader's 32-zero case is reached. The other ops shift right by a random amount so
            // that code lengths vary.
            op.value = rng() % 5 == 0 ? 0xFFFFFFFEu + rng() % 2 : rng() >> (rng() % 32);
            break;
        case LEB:
            // A 56-bit value shifted right by 0..55, so lengths run from 1 to 8 bytes, all within
            // the reader's limit.
            op.value = (int64_t)(((uint64_t)rng() << 24 | rng()) >> (rng() % 56));
            break;
        }
        ops.push_back(op);
    }
    std::vector<uint8_t> buf(1 << 16);
    lumo_bitwriter_t bw;
    lumo_bw_init(&bw, buf.data(), buf.size());
    for (const Op &op : ops) {
        switch (op.kind) {
        case F:
            lumo_put_bits(&bw, op.n, (uint32_t)op.value);
            break;
        case SU:
            lumo_put_su(&bw, op.n, (int)op.value);
            break;
        case NS:
            lumo_put_ns(&bw, (uint32_t)op.n, (uint32_t)op.value);
            break;
        case LE:
            lumo_byte_align(&bw); // le(n) is only used at byte positions
            lumo_put_le(&bw, op.n, (uint32_t)op.value);
            break;
        case UVLC:
            lumo_put_uvlc(&bw, (uint32_t)op.value);
            break;
        case LEB:
            lumo_byte_align(&bw);
            lumo_put_leb128(&bw, (uint64_t)op.value);
            break;
        }
    }
    ASSERT_FALSE(bw.b_overflow);
    bit_reader_t r(buf.data(), lumo_bw_bytes(&bw));
    for (size_t i = 0; i < ops.size(); i++) {
        const Op &op = ops[i];
        int64_t got = 0;
        switch (op.kind) {
        case F:
            got = r.f(op.n);
            break;
        case SU:
            got = r.su(op.n);
            break;
        case NS:
            got = r.ns((uint32_t)op.n);
            break;
        case LE:
            // Rounds up to a multiple of 8, as lumo_byte_align does on the writer side. For
            // example, 13 becomes 20 & ~7 = 16.
            r.pos = (r.pos + 7) & ~(size_t)7;
            got = r.le(op.n);
            break;
        case UVLC:
            got = r.uvlc();
            break;
        case LEB:
            r.pos = (r.pos + 7) & ~(size_t)7;
            got = (int64_t)r.leb128();
            break;
        }
        ASSERT_EQ(got, op.value) << "operation " << i << " kind " << op.kind << " n " << op.n;
    }
    EXPECT_FALSE(r.overread);
    // All written bits were consumed, and the byte count rounds the last partial byte up.
    EXPECT_EQ((r.pos + 7) / 8, lumo_bw_bytes(&bw));
}

TEST(BitWriter, TrailingBitsAndAlignment)
{
    struct Case {
        int pending;
        std::vector<uint8_t> bytes; // after pending zero bits and trailing bits
    };
    // Trailing bits are a 1 followed by zeros up to the byte boundary. For example, pending 5
    // gives 00000100 = 0x04. An already aligned writer (pending 8) still gets a whole 0x80 byte.
    const Case cases[] = {{0, {0x80}}, {1, {0x40}}, {5, {0x04}}, {7, {0x01}}, {8, {0x00, 0x80}}};
    for (const Case &c : cases) {
        uint8_t buf[4];
        lumo_bitwriter_t bw;
        lumo_bw_init(&bw, buf, sizeof(buf));
        lumo_put_bits(&bw, c.pending, 0);
        lumo_put_trailing_bits(&bw);
        EXPECT_EQ(written(bw), c.bytes) << c.pending;
        EXPECT_EQ(bw.i_pending, 0);
    }
}

// The global-motion code: every value of the range against references spread over it.
TEST(BitWriter, SubexpWithReferenceReadsBackEveryValue)
{
    struct Range {
        int low, high, ref_step;
    };
    // Each range is [low, high). References step by ref_step through it, and step 1 tries every
    // reference.
    const Range ranges[] = {
        {-4096, 4097, 257},                           // alpha parameters (12 bits)
        {-512, 513, 31},                              // translation only, high precision
        {-256, 257, 17},                              // translation only, low precision
        {0, 1, 1},                                    // a single value: nothing is written
        {0, 2, 1},          {-3, 4, 1}, {-24, 25, 1}, // the ns tail of the first interval
        {-100, 101, 1},
    };
    std::vector<uint8_t> buf(64);
    for (const Range &g : ranges) {
        for (int ref = g.low; ref < g.high; ref += g.ref_step) {
            for (int v = g.low; v < g.high; v++) {
                lumo_bitwriter_t bw;
                lumo_bw_init(&bw, buf.data(), buf.size());
                lumo_put_subexp_ref(&bw, g.low, g.high, ref, v);
                // The position is taken before the marker, so the reader must stop exactly at the
                // code's end, and the marker must still be the next bit.
                const size_t bits = lumo_bw_bit_pos(&bw);
                lumo_put_bits(&bw, 1, 1); // a marker right after the code
                lumo_byte_align(&bw);
                bit_reader_t r(buf.data(), lumo_bw_bytes(&bw));
                const int got = r.decode_signed_subexp_with_ref(g.low, g.high, ref);
                ASSERT_EQ(got, v) << "range [" << g.low << ", " << g.high << ") ref " << ref;
                ASSERT_EQ(r.pos, bits) << "value " << v << " ref " << ref;
                ASSERT_EQ(r.f(1), 1u);
            }
        }
    }
    // The value equal to the reference is the cheapest.
    lumo_bitwriter_t bw;
    lumo_bw_init(&bw, buf.data(), buf.size());
    // Here mx = 8193 and r = 4096 (8192 <= 8193), so v = 0 recenters to the reference. The code is
    // a 0 flag plus f(3) of the first 8-value interval: 4 bits.
    lumo_put_subexp_ref(&bw, -4096, 4097, 0, 0);
    EXPECT_EQ(lumo_bw_bit_pos(&bw), 4u);
}

TEST(BitWriter, OverrunStaysInsideTheBuffer)
{
    // Only 4 of the 6 bytes are given to the writer. The 0xEE bytes show that nothing lands past
    // the limit after the overflow.
    uint8_t buf[6] = {0, 0, 0, 0, 0xEE, 0xEE};
    lumo_bitwriter_t bw;
    lumo_bw_init(&bw, buf, 4);
    lumo_put_bits(&bw, 32, 0x01020304);
    EXPECT_FALSE(bw.b_overflow);
    lumo_put_bits(&bw, 16, 0xAABB);
    EXPECT_TRUE(bw.b_overflow);
    EXPECT_EQ(buf[4], 0xEE);
    EXPECT_EQ(buf[5], 0xEE);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(lumo_bw_bytes(&bw), 4u);
    const uint8_t payload[2] = {1, 2};
    // Once overflowed, byte writes report -1.
    EXPECT_EQ(lumo_put_bytes(&bw, payload, 2), -1);
    lumo_bitwriter_t empty;
    // A zero-sized writer starts overflowed, and a later write must not touch the buffer.
    lumo_bw_init(&empty, buf, 0);
    EXPECT_TRUE(empty.b_overflow);
    lumo_put_bits(&empty, 8, 0x55);
    EXPECT_EQ(buf[4], 0xEE);
}

// ---- frame buffer ----

struct GrowthCase {
    const char *name;
    size_t initial, needed, capacity_after;
};
// In this table, a capacity equal to needed + LUMO_FRAME_BS_MARGIN is kept, and one more byte of
// need makes it grow. The grown capacity is twice needed, but at least 0x400000. For example,
// 0x200001 grows to 0x400002.
const GrowthCase kGrowth[] = {
    {"fits with the margin", 2000 + LUMO_FRAME_BS_MARGIN, 2000, 2000 + LUMO_FRAME_BS_MARGIN},
    {"one byte short of the margin", 2000 + LUMO_FRAME_BS_MARGIN, 2001, 0x400000},
    {"small frame", LUMO_FRAME_BS_INITIAL, 1000, 0x400000},
    {"1 MiB", LUMO_FRAME_BS_INITIAL, 1u << 20, 0x400000},
    {"2 MiB", LUMO_FRAME_BS_INITIAL, 0x200000, 0x400000},
    {"just above 2 MiB", LUMO_FRAME_BS_INITIAL, 0x200001, 0x400002},
    {"3 MiB", LUMO_FRAME_BS_INITIAL, 3u << 20, 6u << 20},
};

TEST(FrameBuffer, GrowthRuleKeepsPayloadsAndTheOpenWriter)
{
    for (const GrowthCase &c : kGrowth) {
        SCOPED_TRACE(c.name);
        lumo_frame_bs_t fbs;
        const size_t initial = c.initial;
        ASSERT_EQ(lumo_frame_bs_open(&fbs, initial), 0);
        lumo_bitwriter_t *bw = lumo_obu_begin(&fbs, LUMO_OBU_METADATA, 0);
        ASSERT_NE(bw, nullptr);
        lumo_put_bits(bw, 24, 0xA1B2C3);
        ASSERT_EQ(lumo_obu_end(&fbs), 0);
        bw = lumo_obu_begin(&fbs, LUMO_OBU_FRAME, 0);
        ASSERT_NE(bw, nullptr);
        lumo_put_bits(bw, 12, 0xD4E); // half a byte pending across the move
        const uint8_t *old = fbs.p_buf;
        ASSERT_EQ(lumo_ensure_frame_capacity(&fbs, c.needed), 0);
        EXPECT_EQ(fbs.i_capacity, c.capacity_after);
        // The buffer moves exactly when the capacity changes.
        EXPECT_EQ(fbs.p_buf != old, c.capacity_after != initial);
        // The 12 pending bits 0xD4E plus 0xF give the bytes 0xD4 and 0xEF checked below. This
        // proves that the half byte survived the move.
        lumo_put_bits(bw, 4, 0xF);
        // At most 64 bytes, which keeps the payload small even when needed is megabytes.
        std::vector<uint8_t> big(c.needed > 64 ? 64 : c.needed, 0x5A);
        EXPECT_EQ(lumo_put_bytes(bw, big.data(), big.size()), 0);
        ASSERT_EQ(lumo_obu_end(&fbs), 0);
        ASSERT_EQ(fbs.i_obus, 2);
        // i_start and i_size count payload bytes only. The second payload starts right after the
        // first one's 3 bytes, and its size is the 2 bit-written bytes plus the copied ones.
        EXPECT_EQ(fbs.obu[0].i_size, 3u);
        EXPECT_EQ(0, memcmp(fbs.p_buf + fbs.obu[0].i_start, "\xA1\xB2\xC3", 3));
        EXPECT_EQ(fbs.obu[1].i_start, 3u);
        EXPECT_EQ(fbs.obu[1].i_size, 2 + big.size());
        EXPECT_EQ(fbs.p_buf[3], 0xD4);
        EXPECT_EQ(fbs.p_buf[4], 0xEF);
        lumo_frame_bs_close(&fbs);
    }
}

TEST(FrameBuffer, ObuListLimitsAndOverrun)
{
    lumo_frame_bs_t fbs;
    ASSERT_EQ(lumo_frame_bs_open(&fbs, 64), 0);
    ASSERT_NE(lumo_obu_begin(&fbs, LUMO_OBU_PADDING, 0), nullptr);
    EXPECT_EQ(lumo_obu_begin(&fbs, LUMO_OBU_PADDING, 0), nullptr) << "a second payload while one is open";
    ASSERT_EQ(lumo_obu_end(&fbs), 0);
    EXPECT_EQ(lumo_obu_end(&fbs), -1) << "closing twice";
    EXPECT_EQ(fbs.obu[0].i_size, 0u);
    for (int i = 1; i < LUMO_MAX_FRAME_OBUS; i++) {
        ASSERT_NE(lumo_obu_begin(&fbs, LUMO_OBU_PADDING, 0), nullptr);
        ASSERT_EQ(lumo_obu_end(&fbs), 0);
    }
    EXPECT_EQ(lumo_obu_begin(&fbs, LUMO_OBU_PADDING, 0), nullptr) << "list full";

    // A payload that overruns the buffer is refused, and the list is unchanged.
    lumo_frame_bs_start(&fbs);
    lumo_bitwriter_t *bw = lumo_obu_begin(&fbs, LUMO_OBU_FRAME, 0);
    ASSERT_NE(bw, nullptr);
    // 65 bytes go into a 64-byte buffer, so the end check must fail.
    for (int i = 0; i < 65; i++)
        lumo_put_bits(bw, 8, 0xFF);
    EXPECT_EQ(lumo_obu_end(&fbs), -1);
    EXPECT_EQ(fbs.i_obus, 0);
    EXPECT_EQ(fbs.i_bytes, 0u);
    lumo_frame_bs_close(&fbs);
}

// ---- packet buffer ----

// OBUs of a packet: (type, payload) pairs, with every header checked on the way.
std::vector<std::pair<int, std::vector<uint8_t>>> parse_obus(const uint8_t *p, size_t n)
{
    std::vector<std::pair<int, std::vector<uint8_t>>> out;
    bit_reader_t r(p, n);
    // Each OBU here must carry a size field. An extension byte is skipped, and the payload follows
    // the leb128 size.
    while (r.pos < n * 8) {
        EXPECT_EQ(r.f(1), 0u) << "forbidden bit";
        const int type = (int)r.f(4);
        const int ext = (int)r.f(1);
        EXPECT_EQ(r.f(1), 1u) << "obu_has_size_field";
        EXPECT_EQ(r.f(1), 0u) << "reserved bit";
        if (ext)
            r.f(8);
        const uint64_t size = r.leb128();
        // The header and the size are whole bytes, so pos is on a byte boundary here.
        const size_t at = r.pos / 8;
        if (at + size > n) {
            ADD_FAILURE() << "OBU of type " << type << " runs past the packet";
            break;
        }
        out.push_back({type, std::vector<uint8_t>(p + at, p + at + size)});
        r.pos += size * 8;
    }
    return out;
}

void fill_frame(lumo_frame_bs_t *fbs, std::initializer_list<std::pair<int, std::vector<uint8_t>>> obus)
{
    // The ASSERTs below return only from this helper on failure, and the calling test goes on.
    lumo_frame_bs_start(fbs);
    for (const auto &o : obus) {
        lumo_bitwriter_t *bw = lumo_obu_begin(fbs, o.first, 0);
        ASSERT_NE(bw, nullptr);
        for (uint8_t b : o.second)
            lumo_put_bits(bw, 8, b);
        ASSERT_EQ(lumo_obu_end(fbs), 0);
    }
}

TEST(PacketBuffer, TemporalUnitsStartWithOneDelimiter)
{
    lumo_packet_buf_t pb;
    ASSERT_EQ(lumo_packet_buf_open(&pb, 256), 0); // small: the second packet forces a move
    lumo_frame_bs_t fbs;
    ASSERT_EQ(lumo_frame_bs_open(&fbs, 4096), 0);

    // Stream headers packet: the sequence header alone.
    lumo_packet_start(&pb, 0);
    fill_frame(&fbs, {{LUMO_OBU_SEQUENCE_HEADER, {1, 2, 3}}});
    ASSERT_EQ(lumo_pack_frame(&pb, &fbs), 0);
    ASSERT_EQ(lumo_finish_packet(&pb, 0, 25, 1), 0);
    // A type 0 packet gets no temporal delimiter: it holds the sequence header alone.
    auto obus = parse_obus(pb.packets[0].p_data, (size_t)pb.packets[0].i_size);
    ASSERT_EQ(obus.size(), 1u);
    EXPECT_EQ(obus[0].first, LUMO_OBU_SEQUENCE_HEADER);

    // A temporal unit of a hidden frame and a shown one, then a second temporal unit in the
    // same call whose frame is large enough to move the buffer.
    lumo_packet_start(&pb, 1);
    fill_frame(&fbs, {{LUMO_OBU_SEQUENCE_HEADER, {1, 2, 3}}, {LUMO_OBU_FRAME, {9, 9}}});
    ASSERT_EQ(lumo_pack_frame(&pb, &fbs), 0);
    fill_frame(&fbs, {{LUMO_OBU_FRAME, {8}}});
    ASSERT_EQ(lumo_pack_frame(&pb, &fbs), 0);
    ASSERT_EQ(lumo_finish_packet(&pb, 7, 30000, 1001), 0);
    // This payload is larger than the 256-byte packet buffer, so packing it moves the buffer, and
    // the earlier packet's pointer must follow.
    fill_frame(&fbs, {{LUMO_OBU_FRAME_HEADER, std::vector<uint8_t>(300, 0x77)}});
    ASSERT_EQ(lumo_pack_frame(&pb, &fbs), 0);
    EXPECT_GT(pb.i_capacity, 256u);
    ASSERT_EQ(lumo_finish_packet(&pb, 8, 30000, 1001), 0);
    ASSERT_EQ(pb.i_packets, 2);

    const lumo_bs_packet_t &a = pb.packets[0], &b = pb.packets[1];
    EXPECT_EQ(a.p_data, pb.p_buf) << "packet pointers follow the moved buffer";
    EXPECT_EQ(b.p_data, a.p_data + a.i_size);
    EXPECT_EQ((size_t)(a.i_size + b.i_size), pb.i_used);
    EXPECT_EQ(a.i_timestamp, 7);
    EXPECT_EQ(b.i_timestamp, 8);
    // The duration is 1001/30000 s in units of 100 ns: 333666.67, truncated to 333666.
    EXPECT_EQ(a.i_duration, 333666);
    obus = parse_obus(a.p_data, (size_t)a.i_size);
    // Two packed frames in one packet still get a single delimiter, placed at the front.
    ASSERT_EQ(obus.size(), 4u);
    EXPECT_EQ(obus[0].first, LUMO_OBU_TEMPORAL_DELIMITER);
    EXPECT_TRUE(obus[0].second.empty());
    EXPECT_EQ(obus[1].first, LUMO_OBU_SEQUENCE_HEADER);
    EXPECT_EQ(obus[2].first, LUMO_OBU_FRAME);
    EXPECT_EQ(obus[2].second, (std::vector<uint8_t>{9, 9}));
    EXPECT_EQ(obus[3].first, LUMO_OBU_FRAME);
    obus = parse_obus(b.p_data, (size_t)b.i_size);
    ASSERT_EQ(obus.size(), 2u);
    EXPECT_EQ(obus[0].first, LUMO_OBU_TEMPORAL_DELIMITER);
    EXPECT_EQ(obus[1].first, LUMO_OBU_FRAME_HEADER);
    EXPECT_EQ(obus[1].second.size(), 300u);

    lumo_frame_bs_close(&fbs);
    lumo_packet_buf_close(&pb);
}

TEST(PacketBuffer, FinishRefusesAPacketOfAnotherType)
{
    lumo_packet_buf_t pb;
    ASSERT_EQ(lumo_packet_buf_open(&pb, 1024), 0);
    lumo_packet_start(&pb, 1);
    // Sets an unknown packet type directly. The finish must fail with that message and leave the
    // count and the size at zero.
    pb.packets[0].i_type = 3;
    testing::internal::CaptureStderr();
    EXPECT_EQ(lumo_finish_packet(&pb, 0, 25, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown packet type 3\n");
    EXPECT_EQ(pb.i_packets, 0);
    EXPECT_EQ(pb.packets[0].i_size, 0);
    lumo_packet_buf_close(&pb);
}

TEST(PacketBuffer, DurationInHundredNanoseconds)
{
    struct Case {
        unsigned num, den;
        int64_t duration;
    };
    // The expected duration is 10^7 × den / num, truncated, so 60/1 gives 166666. A zero num gives
    // 0 instead of a division.
    const Case cases[] = {
        {25, 1, 400000}, {30000, 1001, 333666}, {60, 1, 166666}, {1, 1, 10000000}, {0, 1, 0}};
    for (const Case &c : cases) {
        lumo_packet_buf_t pb;
        ASSERT_EQ(lumo_packet_buf_open(&pb, 64), 0);
        lumo_packet_start(&pb, 1);
        ASSERT_EQ(lumo_finish_packet(&pb, 3, c.num, c.den), 0);
        EXPECT_EQ(pb.packets[0].i_duration, c.duration) << c.num << "/" << c.den;
        // Finishing without packing anything leaves the packet empty, with no delimiter written.
        EXPECT_EQ(pb.packets[0].i_size, 0);
        lumo_packet_buf_close(&pb);
    }
}

} // namespace
