// Entropy layer: range-coder round trips against an independent decoder, default CDF
// tables, the adaptation rule, save/load between frames, bit-cost tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bitstream/bitcost.h"
#include "bitstream/cdf.h"
#include "common/av1_consts.h"
#include "encoder/range_enc.h"
#include "range_dec.h"

namespace {

// Seed for the random generators below: the decimal value of LUMO_TEST_SEED when it is set,
// otherwise 12345, so a run can be repeated or varied from the environment.
uint32_t test_seed()
{
    const char *s = getenv("LUMO_TEST_SEED");
    return s ? (uint32_t)strtoul(s, nullptr, 10) : 12345u;
}

// A random CDF of n values in the encoder's inverse layout. Shapes: 0 spread evenly at
// random, 1 with zero-probability values and near-certain ones. Cumulative values lie
// in 1..32768 as in any AV1 CDF: adaptation never moves a value to 0, so the first
// value keeps at least 1/32768.
void random_cdf(std::mt19937 &rng, uint16_t *cdf, int n, int shape)
{
    // Draws n - 1 cut points in 1..32768; shape 1 pushes about one in three to an end, 1 or 32768,
    // so after sorting some neighbouring entries are equal and those values get an empty interval.
    std::vector<int> cuts(n - 1);
    for (int &c : cuts) {
        if (shape == 1 && rng() % 3 == 0)
            c = (rng() % 2) ? 1 : 32768;
        else
            c = 1 + (int)(rng() % 32768);
    }
    // Ascending cuts make the stored entries non-increasing. Example n = 3 with cuts {5000,
    // 20000}: entries 27768, 12768, 0, giving values 0, 1, 2 widths 5000, 15000 and 12768.
    std::sort(cuts.begin(), cuts.end());
    for (int i = 0; i < n - 1; i++)
        cdf[i] = (uint16_t)(32768 - cuts[i]);
    // The closing entry is always 0, so the last value owns everything below cdf[n - 2].
    cdf[n - 1] = 0;
    // The counter at index n starts anywhere in 0..32, so adaptation begins at different rates,
    // the saturated one included.
    cdf[n] = (uint16_t)(rng() % 33);
}

// AV1 layout copy of an inverse-layout CDF, for the test decoder.
void to_av1(const uint16_t *inv, uint16_t *av1, int n)
{
    // Each entry is mirrored as 32768 - inv[i], turning the falling inverse layout into the rising
    // cumulative one; the closing 0 becomes 32768. Example {27768, 12768, 0} becomes {5000, 20000,
    // 32768}.
    for (int i = 0; i < n; i++)
        av1[i] = (uint16_t)(32768 - inv[i]);
    // The counter is copied unchanged, so encoder and decoder adapt from the same rate.
    av1[n] = inv[n];
}

// One coded operation, kept so the decoder can replay the stream in the same order with the same
// parameters.
struct Op {
    int kind;   // 0 symbol, 1 bool, 2 literal
    int cdf;    // symbol: index of the CDF
    int n_bits; // literal
    // Expected result: the symbol value, the bool, or the literal already masked to n_bits.
    uint32_t value;
};

struct RoundTripCase {
    // Also used as the name suffix of the instantiated test.
    const char *name;
    // Number of operations coded; 0 gives a tile with nothing in it.
    int ops;
    // Chooses adaptive or fixed symbol coding in the encoder, and the decoder is set to match.
    bool adapt;
    int symbol_share; // percent of operations that are symbols (the rest bools / literals)
    // Passed to random_cdf as its shape.
    int cdf_shape;
    int skew;           // percent of symbols that take the most probable value
    bool expect_growth; // the stream outgrows the initial buffer and carries occur
};

// The empty case still requires a positive byte count from flush; only the two long cases expect
// the buffer to grow and carries to appear.
const RoundTripCase kRoundTrips[] = {
    {"empty", 0, true, 100, 0, 0, false},
    {"short_adaptive", 600, true, 80, 0, 0, false},
    {"short_fixed", 600, false, 80, 0, 0, false},
    {"literals_only", 400, true, 0, 0, 0, false},
    {"degenerate_cdfs", 3000, true, 90, 1, 0, false},
    {"long_skewed", 300000, true, 95, 0, 90, true},
    {"long_uniform_fixed", 120000, false, 70, 0, 0, true},
};

// Returns the value with the widest interval, each width being the previous entry minus this one,
// starting from 32768; strict > keeps the lowest value on ties. Example {20000, 8000, 0}: widths
// 12768, 12000, 8000, so 0.
int most_probable(const uint16_t *cdf, int n)
{
    int best = 0, best_p = -1, hi = 32768;
    for (int s = 0; s < n; s++) {
        if (hi - cdf[s] > best_p) {
            best_p = hi - cdf[s];
            best = s;
        }
        hi = cdf[s];
    }
    return best;
}

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Codes a random mix of symbols, bools and literals, flushes, decodes with range_dec, and requires
// every value and every adapted CDF and counter to come back equal.
TEST_P(RoundTrip, DecoderReadsBackEverySymbolAndCdf)
{
    const RoundTripCase &tc = GetParam();
    std::mt19937 rng(test_seed());
    constexpr int kCdfs = 24;
    // Room for 16 entries, the last being the closing 0, plus the counter.
    uint16_t enc_cdf[kCdfs][17], dec_cdf[kCdfs][17];
    int sizes[kCdfs];
    for (int i = 0; i < kCdfs; i++) {
        // CDF sizes run 2..16.
        sizes[i] = 2 + (int)(rng() % 15);
        random_cdf(rng, enc_cdf[i], sizes[i], tc.cdf_shape);
        // The decoder's copy is taken before encoding because the encoder adapts enc_cdf in place;
        // each side then adapts its own copy.
        to_av1(enc_cdf[i], dec_cdf[i], sizes[i]);
    }

    std::vector<Op> ops(tc.ops);
    std::vector<int> values(tc.ops);
    lumo_range_enc_t e;
    // Opened with 0; initial_cap records the capacity the encoder chose so growth can be checked
    // after the stream is written.
    ASSERT_EQ(lumo_range_enc_open(&e, 0), 0);
    const int initial_cap = e.i_cap;
    for (int k = 0; k < tc.ops; k++) {
        Op &op = ops[k];
        const int pick = (int)(rng() % 100);
        // A symbol with probability symbol_share percent, otherwise a fair choice between bool and
        // literal; a share of 0 gives no symbols, 100 only symbols.
        op.kind = pick < tc.symbol_share ? 0 : (rng() % 2 ? 1 : 2);
        if (op.kind == 0) {
            op.cdf = (int)(rng() % kCdfs);
            const int n = sizes[op.cdf];
            // The most probable value is read from enc_cdf as adapted so far, so skewed runs keep
            // coding the value the CDF currently favours and push its probability further up.
            op.value = (int)(rng() % 100) < tc.skew ? most_probable(enc_cdf[op.cdf], n) : rng() % n;
            if (tc.adapt)
                lumo_range_enc_symbol(&e, enc_cdf[op.cdf], n, (int)op.value);
            else
                lumo_range_enc_symbol_fixed(&e, enc_cdf[op.cdf], n, (int)op.value);
        } else if (op.kind == 1) {
            op.value = rng() & 1;
            lumo_range_enc_bool_half(&e, (int)op.value);
        } else {
            op.n_bits = 1 + (int)(rng() % 32);
            // 32 bits need their own mask because shifting 1u by 32 is undefined in C++.
            op.value = (uint32_t)rng() & (op.n_bits == 32 ? 0xFFFFFFFFu : ((1u << op.n_bits) - 1));
            lumo_range_enc_literal(&e, op.n_bits, op.value);
        }
    }
    // Buffer words above 0xFF are counted as carried ones; p_buf is read before flushing.
    int carry_words = 0;
    for (int i = 0; i < e.i_words; i++)
        carry_words += e.p_buf[i] > 0xFF;
    // The bit count is taken before flushing.
    const int64_t bits = lumo_range_enc_tell(&e);
    const int bytes = lumo_range_enc_flush(&e);
    ASSERT_GT(bytes, 0);
    // Flush must pad one bit past the used bits, rounded up to whole bytes. Example: 100 bits give
    // (100 + 1 + 7) / 8 = 13 bytes.
    EXPECT_EQ(bytes, (bits + 1 + 7) / 8) << "tile length differs from the AV1 exit padding";
    if (tc.expect_growth) {
        EXPECT_GT(e.i_cap, initial_cap);
        EXPECT_GT(carry_words, 0) << "no carry was exercised";
    }

    std::vector<uint8_t> data(lumo_range_enc_data(&e), lumo_range_enc_data(&e) + bytes);
    range_dec_t d;
    // With adaptation off the decoder is told not to adapt either, so neither copy changes and the
    // final CDF comparison still holds.
    range_dec_init(&d, data.data(), data.size(), !tc.adapt);
    for (int k = 0; k < tc.ops; k++) {
        const Op &op = ops[k];
        uint32_t got;
        if (op.kind == 0)
            got = (uint32_t)range_dec_symbol(&d, dec_cdf[op.cdf], sizes[op.cdf]);
        else if (op.kind == 1)
            got = (uint32_t)range_dec_bool(&d);
        else
            got = range_dec_literal(&d, op.n_bits);
        // ASSERT stops at the first mismatch, since every later operation would be read from a
        // desynchronised state.
        ASSERT_EQ(got, op.value) << "operation " << k << " kind " << op.kind;
    }
    // range_dec_exit checks the padding after the last operation.
    EXPECT_TRUE(range_dec_exit(&d)) << "trailing bits do not conform";
    // The encoder's final tables are converted back and compared entry by entry, the counter at
    // index sizes[i] included.
    for (int i = 0; i < kCdfs; i++) {
        uint16_t back[17];
        to_av1(enc_cdf[i], back, sizes[i]);
        for (int j = 0; j <= sizes[i]; j++)
            ASSERT_EQ(back[j], dec_cdf[i][j]) << "cdf " << i << " entry " << j << " adapted differently";
    }
    lumo_range_enc_close(&e);
}

// Each instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Entropy, RoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto &info) { return std::string(info.param.name); });

// Two tiles through one encoder: after each reset the tile must decode alone, from the start of
// its own buffer, with the unadapted CDF.
TEST(RangeEncoder, ResetStartsAFreshTile)
{
    lumo_range_enc_t e;
    ASSERT_EQ(lumo_range_enc_open(&e, 16), 0);
    // Four values with widths 8768, 12000, 9000 and 3000, counter 0.
    uint16_t cdf[5] = {24000, 12000, 3000, 0, 0};
    for (int tile = 0; tile < 2; tile++) {
        lumo_range_enc_reset(&e);
        uint16_t c[5];
        // A fresh copy for each tile, because coding adapts c.
        memcpy(c, cdf, sizeof(c));
        for (int i = 0; i < 50; i++)
            lumo_range_enc_symbol(&e, c, 4, i % 4);
        const int bytes = lumo_range_enc_flush(&e);
        ASSERT_GT(bytes, 0);
        std::vector<uint8_t> data(lumo_range_enc_data(&e), lumo_range_enc_data(&e) + bytes);
        uint16_t dc[5];
        // The decoder also starts from the unadapted table.
        to_av1(cdf, dc, 4);
        range_dec_t d;
        range_dec_init(&d, data.data(), data.size());
        // Values cycle 0, 1, 2, 3.
        for (int i = 0; i < 50; i++)
            ASSERT_EQ(range_dec_symbol(&d, dc, 4), i % 4) << "tile " << tile;
        EXPECT_TRUE(range_dec_exit(&d));
    }
    lumo_range_enc_close(&e);
}

// The first write that needs more room cannot grow the buffer; it must print one message, set
// b_error and make the tile fail.
TEST(RangeEncoder, FailedGrowthStopsTheTileAndReportsIt)
{
    lumo_range_enc_t e;
    ASSERT_EQ(lumo_range_enc_open(&e, 0), 0);
    // Pretend the tile already holds 2^30 words, so doubling cannot be allocated.
    e.i_words = 1 << 30;
    e.i_cap = 1 << 30;
    uint16_t cdf[3] = {16384, 0, 0};
    testing::internal::CaptureStderr();
    // Sixty-four even-split symbols and a 16-bit literal make about 80 bits of output, so coding
    // must write past the faked full buffer.
    for (int i = 0; i < 64; i++)
        lumo_range_enc_symbol(&e, cdf, 2, i & 1);
    lumo_range_enc_literal(&e, 16, 0xBEEF);
    const std::string err = testing::internal::GetCapturedStderr();
    // The message is matched exactly as the encoder prints it.
    EXPECT_NE(err.find("cdf buf re-alloc failes! Size : "), std::string::npos) << err;
    // A second search from just after the first match must fail: the writes after the failure
    // print nothing more.
    EXPECT_EQ(err.find("failes!", err.find("failes!") + 1), std::string::npos) << "reported more than once";
    // The error stays set through all later writes.
    EXPECT_TRUE(e.b_error);
    // Flushing a failed tile returns -1 instead of a length.
    EXPECT_EQ(lumo_range_enc_flush(&e), -1);
    lumo_range_enc_close(&e);
}

// CDFs no default or adaptation can produce: the coder must fail the tile cleanly
// instead of coding a value the decoder cannot read back.
struct BadCdfCase {
    const char *name;
    std::vector<uint16_t> cdf; // inverse layout with counter
    // n is the number of values, s the value coded.
    int n, s;
};
// The second case rises from 1000 to 20000, so value 1 would get a negative width.
const BadCdfCase kBadCdfs[] = {
    // At a fresh tile's range of 32768 the first value keeps 0 - 4 * 15.
    {"first value of probability 0",
     {32768, 32768, 30000, 20000, 10000, 9000, 8000, 7000, 6000, 5000, 4000, 3000, 2000, 1000, 500, 0, 0},
     16,
     0},
    {"out of order", {1000, 20000, 0, 0}, 3, 1},
};

// The bad value is coded first, then ten valid symbols that must not clear the error; a reset must
// then give a working tile.
TEST(RangeEncoder, ValueWithoutIntervalFailsTheTile)
{
    for (const BadCdfCase &c : kBadCdfs) {
        SCOPED_TRACE(c.name);
        lumo_range_enc_t e;
        ASSERT_EQ(lumo_range_enc_open(&e, 0), 0);
        // Two values, half each.
        uint16_t ok[3] = {16384, 0, 0};
        // Copied because c is const and coding may adapt the table.
        std::vector<uint16_t> cdf = c.cdf;
        testing::internal::CaptureStderr();
        lumo_range_enc_symbol(&e, cdf.data(), c.n, c.s);
        for (int i = 0; i < 10; i++)
            lumo_range_enc_symbol(&e, ok, 2, i & 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("has no interval"), std::string::npos) << err;
        EXPECT_TRUE(e.b_error);
        EXPECT_EQ(lumo_range_enc_flush(&e), -1);
        // The next tile starts clean.
        lumo_range_enc_reset(&e);
        // One symbol after the reset must flush to a positive length, showing the reset cleared
        // b_error.
        lumo_range_enc_symbol(&e, ok, 2, 0);
        EXPECT_GT(lumo_range_enc_flush(&e), 0);
        lumo_range_enc_close(&e);
    }
}

// Values read from the AV1 default tables (cumulative, as printed there).
struct SpotCheck {
    const char *name;
    // Reads one entry from a default set.
    std::function<uint16_t(const lumo_cdf_set_t &)> get;
    // Cumulative layout; the set stores 32768 minus this value.
    int av1_value;
};

// Rows marked class 3 hold only because the defaults below are built at qindex 255.
const SpotCheck kSpotChecks[] = {
    {"kf_y_mode[0][0][0]", [](const lumo_cdf_set_t &s) { return s.kf_y_mode[0][0][0]; }, 15588},
    {"kf_y_mode[4][4][11]", [](const lumo_cdf_set_t &s) { return s.kf_y_mode[4][4][11]; }, 32593},
    {"uv_mode_cfl_allowed[3][12]", [](const lumo_cdf_set_t &s) { return s.uv_mode_cfl_allowed[3][12]; },
     24182},
    {"intrabc[0]", [](const lumo_cdf_set_t &s) { return s.intrabc[0]; }, 30531},
    {"partition_w8[3][2]", [](const lumo_cdf_set_t &s) { return s.partition_w8[3][2]; }, 25853},
    {"partition_w16[2][8]", [](const lumo_cdf_set_t &s) { return s.partition_w16[2][8]; }, 32117},
    {"segment_id_predicted[1][0]", [](const lumo_cdf_set_t &s) { return s.segment_id_predicted[1][0]; },
     128 * 128},
    {"mv[1].comp[0].class0_hp[0]", [](const lumo_cdf_set_t &s) { return s.mv[1].comp[0].class0_hp[0]; },
     160 * 128},
    {"mv[0].comp[1].classes[9]", [](const lumo_cdf_set_t &s) { return s.mv[0].comp[1].classes[9]; }, 32767},
    {"mv[1].comp[1].class0_fr[1][2]", [](const lumo_cdf_set_t &s) { return s.mv[1].comp[1].class0_fr[1][2]; },
     24128},
    {"delta_lf_multi[3][1]", [](const lumo_cdf_set_t &s) { return s.delta_lf_multi[3][1]; }, 32120},
    {"restoration_type[1]", [](const lumo_cdf_set_t &s) { return s.restoration_type[1]; }, 22581},
    {"wedge_index[3][0]", [](const lumo_cdf_set_t &s) { return s.wedge_index[3][0]; }, 2438},
    {"intra_tx_type_set1[0][0][0]", [](const lumo_cdf_set_t &s) { return s.intra_tx_type_set1[0][0][0]; },
     1535},
    {"inter_tx_type_set3[3][0]", [](const lumo_cdf_set_t &s) { return s.inter_tx_type_set3[3][0]; }, 748},
    {"txb_skip[1][0][0] (class 3)", [](const lumo_cdf_set_t &s) { return s.txb_skip[1][0][0]; }, 31903},
    {"coeff_br[4][1][20][2] (class 3)", [](const lumo_cdf_set_t &s) { return s.coeff_br[4][1][20][2]; },
     24576},
};

TEST(CdfDefaults, SpotValuesMatchTheAv1Tables)
{
    lumo_cdf_set_t s;
    // qindex 255 selects coefficient class 3, as kQClasses shows.
    lumo_cdf_init_default(&s, 255);
    for (const SpotCheck &c : kSpotChecks)
        EXPECT_EQ(c.get(s), 32768 - c.av1_value) << c.name;
    // Every CDF ends in a zero and starts with a cleared counter.
    EXPECT_EQ(s.kf_y_mode[2][3][12], 0);
    EXPECT_EQ(s.kf_y_mode[2][3][13], 0);
    EXPECT_EQ(s.coeff_base[4][1][41][4], 0);
}

struct QClass {
    int qindex, cls, txb_skip_0_0; // Default_Txb_Skip_Cdf[cls][0][0][0]
};
// Class edges: qindex up to 20 is class 0, up to 60 class 1, up to 120 class 2, above that class
// 3; each edge is tested from both sides.
const QClass kQClasses[] = {
    {0, 0, 31849},  {20, 0, 31849},  {21, 1, 30371},  {60, 1, 30371},
    {61, 2, 29614}, {120, 2, 29614}, {121, 3, 26887}, {255, 3, 26887},
};

TEST(CdfDefaults, CoefficientClassFollowsBaseQindex)
{
    for (const QClass &q : kQClasses) {
        SCOPED_TRACE(q.qindex);
        // The class from lumo_cdf_coeff_qctx must also be the one whose coefficient defaults
        // init_default loads.
        EXPECT_EQ(lumo_cdf_coeff_qctx(q.qindex), q.cls);
        lumo_cdf_set_t s;
        lumo_cdf_init_default(&s, q.qindex);
        EXPECT_EQ(s.txb_skip[0][0][0], 32768 - q.txb_skip_0_0);
    }
}

struct AdaptCase {
    // count is the counter before adaptation; count_out is expected after.
    int n, s, count;
    std::vector<uint16_t> in, out; // inverse layout without the counter
    int count_out;
};
// Rate is 3 + (count > 15) + (count > 31) + min(floor(log2 n), 2); entries below s move up by
// (32768 - cdf) >> rate, the rest down by cdf >> rate. Example n = 3, s = 1: 20000 + (12768 >> 4)
// = 20798 and 8000 - (8000 >> 4) = 7500.
const AdaptCase kAdapt[] = {
    // n = 2: rate 4, 5, 6 as the counter passes 15 and 31; counter saturates at 32.
    {2, 0, 0, {16384, 0}, {15360, 0}, 1},
    {2, 1, 0, {16384, 0}, {17408, 0}, 1},
    {2, 0, 15, {16384, 0}, {15360, 0}, 16},
    {2, 0, 16, {16384, 0}, {15872, 0}, 17},
    {2, 0, 31, {16384, 0}, {15872, 0}, 32},
    {2, 0, 32, {16384, 0}, {16128, 0}, 32},
    // n = 3: rate 4; n = 4 and above: rate 5 (min(floor(log2 n), 2) = 2).
    {3, 1, 0, {20000, 8000, 0}, {20798, 7500, 0}, 1},
    {4, 2, 0, {24000, 16000, 8000, 0}, {24274, 16524, 7750, 0}, 1},
    // n = 16 at a saturated counter: rate 3 + 1 + 1 + 2 = 7.
    {16,
     15,
     32,
     std::vector<uint16_t>(16, 0),
     {256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 0},
     32},
    {16,
     0,
     32,
     {32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767,
      0},
     {32512, 32512, 32512, 32512, 32512, 32512, 32512, 32512, 32512, 32512, 32512, 32512, 32512, 32512, 32512,
      0},
     32},
};

TEST(CdfAdaptation, FollowsTheAv1Rule)
{
    for (const AdaptCase &c : kAdapt) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " s " << c.s << " count " << c.count);
        std::vector<uint16_t> cdf = c.in;
        cdf.push_back((uint16_t)c.count);
        // The counter is appended at index n, where lumo_cdf_adapt reads and updates it.
        lumo_cdf_adapt(cdf.data(), c.n, c.s);
        for (int i = 0; i < c.n; i++)
            EXPECT_EQ(cdf[i], c.out[i]) << "entry " << i;
        EXPECT_EQ(cdf[c.n], c.count_out);
    }
}

// Fills a set with 0xAB bytes so any word the clear touches turns to 0, then requires that exactly
// the counters did.
TEST(CdfSet, ClearCountsTouchesEveryCounterAndNothingElse)
{
    lumo_cdf_set_t def;
    // The defaults at qindex 100 serve only as a map of where the counters sit.
    lumo_cdf_init_default(&def, 100);
    lumo_cdf_set_t x;
    memset(&x, 0xAB, sizeof(x));
    lumo_cdf_clear_counts(&x);
    // Both sets are read as flat arrays of 16-bit words.
    const uint16_t *d = reinterpret_cast<const uint16_t *>(&def);
    const uint16_t *w = reinterpret_cast<const uint16_t *>(&x);
    const size_t words = sizeof(x) / 2;
    for (size_t i = 0; i < words; i++) {
        // A counter follows the always-zero last entry and precedes the next CDF's
        // first entry, which is never zero in the defaults.
        const bool counter = i > 0 && d[i] == 0 && d[i - 1] == 0 && (i + 1 == words || d[i + 1] != 0);
        // Each counter must read 0 and every other word keep 0xABAB.
        ASSERT_EQ(w[i] == 0, counter) << "word " << i;
    }
}

TEST(CdfSet, SaveAndLoadClearCountersAndKeepProbabilities)
{
    lumo_cdf_set_t tile;
    lumo_cdf_init_default(&tile, 10); // coefficient class 0
    for (int i = 0; i < 40; i++) {
        // Forty updates saturate each counter at 32 and move the probabilities away from their
        // defaults.
        lumo_cdf_adapt(tile.skip[1], 2, 1);
        lumo_cdf_adapt(tile.kf_y_mode[1][2], LUMO_CDF_INTRA_MODES, 3);
        lumo_cdf_adapt(tile.coeff_base[2][0][7], 4, 2);
        lumo_cdf_adapt(tile.mv[0].comp[1].bits[9], 2, 1);
    }
    // Probabilities recorded after adaptation, to compare with the saved and loaded copies.
    const uint16_t skip_p = tile.skip[1][0];
    const uint16_t base_p = tile.coeff_base[2][0][7][1];

    lumo_cdf_set_t saved;
    // Saving copies the set with every counter cleared and the probabilities kept.
    lumo_cdf_save(&saved, &tile);
    EXPECT_EQ(saved.skip[1][2], 0);
    EXPECT_EQ(saved.coeff_base[2][0][7][4], 0);
    EXPECT_EQ(saved.mv[0].comp[1].bits[9][2], 0);
    EXPECT_EQ(saved.skip[1][0], skip_p);
    EXPECT_EQ(tile.skip[1][2], 32) << "save must not change the tile's own CDFs";

    // A later frame with a qindex of another class still takes the saved coefficient
    // CDFs, and starts the key-frame luma modes from their defaults.
    lumo_cdf_set_t next;
    // Loads into a fresh set; the defaults at qindex 200, class 3, show that coefficient CDFs come
    // from the saved set rather than from the class.
    lumo_cdf_load(&next, &saved);
    lumo_cdf_set_t def;
    lumo_cdf_init_default(&def, 200);
    EXPECT_EQ(next.coeff_base[2][0][7][1], base_p);
    // Guards against the previous check passing only because base_p happens to equal the class 3
    // default.
    EXPECT_NE(next.coeff_base[2][0][7][1], def.coeff_base[2][0][7][1]);
    // The adapted kf_y_mode rows do not carry over through save and load.
    EXPECT_EQ(0, memcmp(next.kf_y_mode, def.kf_y_mode, sizeof(def.kf_y_mode)));
    EXPECT_EQ(next.skip[1][0], skip_p);
    EXPECT_EQ(next.skip[1][2], 0);
}

// ---------------------------------------------------------------------------------
// Bit costs

struct CostCase {
    // prob is the width left to value 1 out of 32768; cost is in 1/512-bit units, so a probability
    // of one half costs 512.
    int prob, cost;
};
const CostCase kCosts[] = {
    {16384, 512},                        // one bit
    {8192, 1024},                        // two bits
    {4, 6656},                           // floor of the rule: 13 bits
    {3, 6656},                           // below 4/32768: costed as 4/32768
    {1, 6656},    {0, 6656}, {32767, 3}, // T[256]
    {32768, 3},                          // certain value
    {24576, 212},                        // log2(4/3) bits = 0.415 * 512
};

TEST(BitCost, SymbolCostRule)
{
    for (const CostCase &c : kCosts) {
        SCOPED_TRACE(c.prob);
        // Value 1 of a two-value CDF whose first value leaves c.prob for it.
        const uint16_t cdf[3] = {(uint16_t)c.prob, 0, 0};
        EXPECT_EQ(lumo_bit_cost_symbol(cdf, 2, 1), c.cost);
        int32_t costs[2];
        // The whole-table builder must agree with the single-symbol call.
        lumo_bit_cost_cdf(costs, cdf, 2);
        EXPECT_EQ(costs[1], c.cost);
    }
    // The table T over its whole range: probability i * 128 hits T[i] exactly.
    for (int i = 128; i < 256; i++) {
        const uint16_t cdf[3] = {(uint16_t)(i * 128), 0, 0};
        EXPECT_EQ(lumo_bit_cost_symbol(cdf, 2, 1), (int)std::floor(-512.0 * std::log2(i / 256.0) + 0.5)) << i;
    }
}

// Sums the estimated cost of every symbol and literal, codes the same stream, and requires the
// estimate within 1% of the flushed size.
TEST(BitCost, EstimateTracksTheCodedSize)
{
    std::mt19937 rng(test_seed());
    constexpr int kCdfs = 32;
    uint16_t cdf[kCdfs][17];
    int sizes[kCdfs];
    for (int i = 0; i < kCdfs; i++) {
        sizes[i] = 2 + (int)(rng() % 15);
        random_cdf(rng, cdf[i], sizes[i], 0);
        // Counters cleared, so every table starts at the fastest adaptation rate.
        cdf[i][sizes[i]] = 0;
    }
    lumo_range_enc_t e;
    ASSERT_EQ(lumo_range_enc_open(&e, 0), 0);
    int64_t estimate = 0;
    for (int k = 0; k < 50000; k++) {
        const int i = (int)(rng() % kCdfs);
        // Draw from the CDF itself so the adaptation has something to learn.
        const int u = (int)(rng() % 32768);
        int s = 0;
        // Takes the first value whose cumulative bound 32768 - cdf[s] exceeds u, so s follows the
        // CDF's current probabilities; the last value takes whatever remains.
        while (s < sizes[i] - 1 && 32768 - cdf[i][s] <= u)
            s++;
        // Costed before coding, because lumo_range_enc_symbol adapts cdf[i] and the cost must use
        // the probabilities the symbol is coded with.
        estimate += lumo_bit_cost_symbol(cdf[i], sizes[i], s);
        lumo_range_enc_symbol(&e, cdf[i], sizes[i], s);
        if (k % 10 == 0) {
            // Every tenth step adds a 5-bit literal at exactly 512 per bit.
            estimate += 512 * 5;
            lumo_range_enc_literal(&e, 5, (uint32_t)k & 31);
        }
    }
    const int bytes = lumo_range_enc_flush(&e);
    ASSERT_GT(bytes, 0);
    // Coded size in the same 1/512-bit unit.
    const double actual = bytes * 8.0 * 512;
    EXPECT_NEAR(estimate / actual, 1.0, 0.01)
        << "estimate " << estimate / 512 << " bits, coded " << bytes * 8;
    lumo_range_enc_close(&e);
}

// Rate model built from one CDF set, then a second set whose every part differs.
struct CostFixture {
    // b is built for another coefficient class and its size-indexed rows are adapted for every
    // block size, so each part differs from a.
    lumo_cdf_set_t a, b;
    CostFixture()
    {
        lumo_cdf_init_default(&a, 0);
        lumo_cdf_init_default(&b, 200); // other coefficient class
        for (int k = 0; k < 20; k++) {
            for (int bs = 0; bs < LUMO_BLOCK_SIZES; bs++) {
                lumo_cdf_adapt(b.filter_intra[bs], 2, 1);
                lumo_cdf_adapt(b.motion_mode[bs], 3, 2);
            }
            lumo_cdf_adapt(b.skip[0], 2, 1);
            lumo_cdf_adapt(b.y_mode[0], 13, 5);
            lumo_cdf_adapt(b.intra_tx_type_set1[1][0], 7, 6);
        }
    }
};

TEST(BitCost, MasksLimitTheRebuildToTheSizesUsed)
{
    CostFixture f;
    auto *from_a = new lumo_bit_costs_t;
    auto *from_b = new lumo_bit_costs_t;
    auto *c = new lumo_bit_costs_t;
    // Masks empty but the fifth argument 1: coefficient costs are still built, which the coeff
    // assertion below relies on.
    lumo_build_bit_costs(&f.a, from_a, 0, 0, 1, 0, 1);
    lumo_build_bit_costs(&f.b, from_b, 0, 0, 1, 0, 1);
    ASSERT_NE(from_a->skip[0][1], from_b->skip[0][1]);
    ASSERT_NE(from_a->coeff[1][0].base[3][0], from_b->coeff[1][0].base[3][0]);

    // Empty masks: everything indexed by block or transform size keeps the old costs.
    memcpy(c, from_a, sizeof(*c));
    lumo_build_bit_costs(&f.b, c, 0, 0, 0, 0, 1);
    EXPECT_EQ(c->skip[0][1], from_b->skip[0][1]);
    EXPECT_EQ(c->y_mode[0][5], from_b->y_mode[0][5]);
    EXPECT_EQ(0, memcmp(c->filter_intra, from_a->filter_intra, sizeof(c->filter_intra)));
    EXPECT_EQ(0, memcmp(c->motion_mode, from_a->motion_mode, sizeof(c->motion_mode)));
    EXPECT_EQ(0, memcmp(c->coeff, from_a->coeff, sizeof(c->coeff)));
    EXPECT_EQ(0, memcmp(c->eob_pt, from_a->eob_pt, sizeof(c->eob_pt)));
    EXPECT_EQ(0, memcmp(c->intra_tx_type_set1, from_a->intra_tx_type_set1, sizeof(c->intra_tx_type_set1)));

    // One block size and one transform size: exactly their rows move.
    memcpy(c, from_a, sizeof(*c));
    // One mask bit per block size and per transform size.
    lumo_build_bit_costs(&f.b, c, 1u << LUMO_BLOCK_16X16, 1u << LUMO_TX_8X8, 0, 0, 1);
    for (int bs = 0; bs < LUMO_BLOCK_SIZES; bs++) {
        const lumo_bit_costs_t *want = bs == LUMO_BLOCK_16X16 ? from_b : from_a;
        EXPECT_EQ(c->filter_intra[bs][1], want->filter_intra[bs][1]) << lumo_block_names[bs];
        EXPECT_EQ(c->motion_mode[bs][2], want->motion_mode[bs][2]) << lumo_block_names[bs];
    }
    for (int ctx = 0; ctx < LUMO_CDF_TX_SIZES; ctx++) {
        // txSzCtx 1 is the 8x8 row.
        const lumo_bit_costs_t *want = ctx == 1 ? from_b : from_a;
        EXPECT_EQ(0, memcmp(&c->coeff[ctx], &want->coeff[ctx], sizeof(c->coeff[ctx]))) << "txSzCtx " << ctx;
    }
    EXPECT_EQ(0, memcmp(c->eob_pt[2], from_b->eob_pt[2], sizeof(c->eob_pt[2]))); // 8x8: 64 positions
    EXPECT_EQ(0, memcmp(c->eob_pt[1], from_a->eob_pt[1], sizeof(c->eob_pt[1])));
    // The intra transform-type row adapted in the fixture follows b under the 8x8 mask.
    EXPECT_EQ(c->intra_tx_type_set1[1][0][6], from_b->intra_tx_type_set1[1][0][6]);
    delete from_a;
    delete from_b;
    delete c;
}

TEST(BitCost, CoefficientAndDeltaDerivedTables)
{
    lumo_cdf_set_t s;
    lumo_cdf_init_default(&s, 90);
    auto *c = new lumo_bit_costs_t;
    // Builds the coefficient, end-of-block and delta tables checked below.
    lumo_build_bit_costs(&s, c, 0, 0, 1, 1, 0);

    // Base range: remainder r takes min(r, 3) per symbol, up to four symbols.
    const lumo_coeff_costs_t &k = c->coeff[2][1];
    const int32_t *br = k.br[5];
    // Each symbol takes min(remaining, 3); a 3 continues and anything less stops. Example r = 7 is
    // 3, 3, 1, so 2 * br[3] + br[1]; r = 12 is four 3s with no stopping symbol.
    const int br_want[13] = {br[0],
                             br[1],
                             br[2],
                             br[3] + br[0],
                             br[3] + br[1],
                             br[3] + br[2],
                             2 * br[3] + br[0],
                             2 * br[3] + br[1],
                             2 * br[3] + br[2],
                             3 * br[3] + br[0],
                             3 * br[3] + br[1],
                             3 * br[3] + br[2],
                             4 * br[3]};
    for (int r = 0; r <= 12; r++)
        EXPECT_EQ(k.br_rem[5][r], br_want[r]) << "remainder " << r;
    // br itself is the plain symbol cost from the four-value coeff_br CDF.
    EXPECT_EQ(k.br[5][1], lumo_bit_cost_symbol(s.coeff_br[2][1][5], 4, 1));

    // End of block: class, first extra bit by symbol, the rest as literal bits.
    const int tx = LUMO_TX_16X16; // 256 positions: eobMultisize 4, txSzCtx 2
    const int32_t *pt = c->eob_pt[4][0][1];
    // eob 1 and 2 are classes 0 and 1 with no extra bits; eob 4 is class 2, covering 3..4, at
    // offset 1, whose single extra bit 1 is coded by symbol.
    EXPECT_EQ(lumo_bit_cost_eob(c, tx, 0, 1, 1), pt[0]);
    EXPECT_EQ(lumo_bit_cost_eob(c, tx, 0, 1, 2), pt[1]);
    EXPECT_EQ(lumo_bit_cost_eob(c, tx, 0, 1, 4), pt[2] + c->coeff[2][0].eob_extra[0][1]);
    // The class cost comes from the nine-value eob_pt_256 CDF.
    EXPECT_EQ(pt[2], lumo_bit_cost_symbol(s.eob_pt_256[0][1], 9, 2));
    // Class 9 covers 129..256: offset 71 = 0b1000111 (eob 200) leads with a 1, offset
    // 21 = 0b0010101 (eob 150) with a 0; 6 literal bits follow either way.
    EXPECT_EQ(lumo_bit_cost_eob(c, tx, 0, 1, 200),
              lumo_bit_cost_symbol(s.eob_pt_256[0][1], 9, 8) + 6 * 512 + c->coeff[2][0].eob_extra[6][1]);
    EXPECT_EQ(lumo_bit_cost_eob(c, tx, 0, 1, 150),
              lumo_bit_cost_symbol(s.eob_pt_256[0][1], 9, 8) + 6 * 512 + c->coeff[2][0].eob_extra[6][0]);

    // Delta q: values 0..2 by symbol (+ sign), 3 and above with 3 length bits and n bits.
    const int32_t *dq = c->delta_q;
    // dq holds the four symbol costs: 0 has no sign bit, 1 and 2 add one.
    EXPECT_EQ(c->delta_q_abs[0], dq[0]);
    EXPECT_EQ(c->delta_q_abs[2], dq[2] + 512);
    // From 3 up, n is chosen so the value lies in 2^n + 1..2^(n + 1): 3 and 4 give n = 1, 5 gives
    // 2, 255 gives 7; the cost adds 3 length bits, n bits and a sign.
    EXPECT_EQ(c->delta_q_abs[3], dq[3] + 512 * (3 + 1 + 1));
    EXPECT_EQ(c->delta_q_abs[4], dq[3] + 512 * (3 + 1 + 1));
    EXPECT_EQ(c->delta_q_abs[5], dq[3] + 512 * (3 + 2 + 1));
    EXPECT_EQ(c->delta_q_abs[255], dq[3] + 512 * (3 + 7 + 1));
    // Value 1 of delta_lf_abs row 2 is symbol 1 of delta_lf_multi row 1 plus a sign bit.
    EXPECT_EQ(c->delta_lf_abs[2][1], c->delta_lf_multi[1][1] + 512);

    // Exp-Golomb lengths are 2 * floor(log2(v + 1)) + 1 bits: v = 1000 gives floor(log2 1001) = 9,
    // so 19 bits.
    const int golomb[][2] = {{0, 1}, {1, 3}, {2, 3}, {3, 5}, {6, 5}, {7, 7}, {1000, 19}};
    for (const auto &g : golomb)
        EXPECT_EQ(lumo_bit_cost_golomb(g[0]), 512 * g[1]) << g[0];
    delete c;
}

// The reference tree as a decoder reads it: each path of symbol values ends in a pair.
void walk_ref_tree(const lumo_bit_costs_t &c, const lumo_ref_ctx_t &x,
                   std::vector<std::tuple<int, int, int>> &out)
{
    using R = lumo_ref_frame_e;
    // cm0 and cm1 are the costs of choosing single or compound in the comp_mode context from x.
    const int cm0 = c.comp_mode[x.i_comp_mode][0], cm1 = c.comp_mode[x.i_comp_mode][1];
    // s(k, b) is bit b of single_ref symbol k, counted from 1, in the context x gives for it.
    auto s = [&](int k, int b) { return c.single_ref[x.i_single_ref[k - 1]][k - 1][b]; };
    // Seven single references, each the comp_mode cost plus the single_ref bits on its path.
    out.push_back({LUMO_ALTREF_FRAME, -1, cm0 + s(1, 1) + s(2, 1)});
    out.push_back({LUMO_ALTREF2_FRAME, -1, cm0 + s(1, 1) + s(2, 0) + s(6, 1)});
    out.push_back({LUMO_BWDREF_FRAME, -1, cm0 + s(1, 1) + s(2, 0) + s(6, 0)});
    out.push_back({LUMO_GOLDEN_FRAME, -1, cm0 + s(1, 0) + s(3, 1) + s(5, 1)});
    out.push_back({LUMO_LAST3_FRAME, -1, cm0 + s(1, 0) + s(3, 1) + s(5, 0)});
    out.push_back({LUMO_LAST2_FRAME, -1, cm0 + s(1, 0) + s(3, 0) + s(4, 1)});
    out.push_back({LUMO_LAST_FRAME, -1, cm0 + s(1, 0) + s(3, 0) + s(4, 0)});
    // Unidirectional compound: compound flag, comp_ref_type value 0, then uni_comp_ref bits.
    const int uni = cm1 + c.comp_ref_type[x.i_comp_ref_type][0];
    auto u = [&](int k, int b) { return c.uni_comp_ref[x.i_uni_comp_ref[k]][k][b]; };
    out.push_back({LUMO_BWDREF_FRAME, LUMO_ALTREF_FRAME, uni + u(0, 1)});
    out.push_back({LUMO_LAST_FRAME, LUMO_LAST2_FRAME, uni + u(0, 0) + u(1, 0)});
    out.push_back({LUMO_LAST_FRAME, LUMO_LAST3_FRAME, uni + u(0, 0) + u(1, 1) + u(2, 0)});
    out.push_back({LUMO_LAST_FRAME, LUMO_GOLDEN_FRAME, uni + u(0, 0) + u(1, 1) + u(2, 1)});
    // Bidirectional compound: comp_ref_type value 1, then one forward path from comp_ref and one
    // backward path from comp_bwd_ref, combined as 4 by 3 pairs.
    const int bi = cm1 + c.comp_ref_type[x.i_comp_ref_type][1];
    auto f = [&](int k, int b) { return c.comp_ref[x.i_comp_ref[k]][k][b]; };
    auto w = [&](int k, int b) { return c.comp_bwd_ref[x.i_comp_bwdref[k]][k][b]; };
    const std::pair<int, int> fwd[4] = {{LUMO_LAST_FRAME, f(0, 0) + f(1, 0)},
                                        {LUMO_LAST2_FRAME, f(0, 0) + f(1, 1)},
                                        {LUMO_LAST3_FRAME, f(0, 1) + f(2, 0)},
                                        {LUMO_GOLDEN_FRAME, f(0, 1) + f(2, 1)}};
    const std::pair<int, int> bwd[3] = {{LUMO_BWDREF_FRAME, w(0, 0) + w(1, 0)},
                                        {LUMO_ALTREF2_FRAME, w(0, 0) + w(1, 1)},
                                        {LUMO_ALTREF_FRAME, w(0, 1)}};
    for (const auto &a : fwd)
        for (const auto &b : bwd)
            out.push_back({a.first, b.first, bi + a.second + b.second});
    (void)sizeof(R);
}

TEST(BitCost, ReferenceFrameCostsFollowTheSyntaxTree)
{
    lumo_cdf_set_t s;
    lumo_cdf_init_default(&s, 90);
    std::mt19937 rng(test_seed());
    // Scramble the reference CDFs so that every symbol and context has its own cost.
    for (int k = 0; k < 300; k++) {
        const int ctx = (int)(rng() % 3);
        lumo_cdf_adapt(s.single_ref[ctx][rng() % 6], 2, (int)(rng() % 2));
        lumo_cdf_adapt(s.comp_ref[ctx][rng() % 3], 2, (int)(rng() % 2));
        lumo_cdf_adapt(s.comp_bwd_ref[ctx][rng() % 2], 2, (int)(rng() % 2));
        lumo_cdf_adapt(s.uni_comp_ref[ctx][rng() % 3], 2, (int)(rng() % 2));
    }
    auto *c = new lumo_bit_costs_t;
    lumo_build_bit_costs(&s, c, 0, 0, 1, 0, 0);
    // The first field, the compound-mode context 3, is what the single-only check below subtracts;
    // the other contexts vary from symbol to symbol.
    const lumo_ref_ctx_t x = {3, 2, {0, 1, 2}, {2, 0, 1}, {1, 2}, {0, 1, 2, 2, 1, 0}};
    std::vector<std::tuple<int, int, int>> paths;
    walk_ref_tree(*c, x, paths);
    // 7 single, 4 unidirectional and 12 bidirectional pairs.
    EXPECT_EQ(paths.size(), 7u + 4u + 12u);
    for (const auto &[r0, r1, cost] : paths)
        EXPECT_EQ(lumo_bit_cost_ref_frames(c, &x, r0, r1), cost) << r0 << "," << r1;
    // Pairs the syntax cannot express, and compound without reference_select.
    const int bad[][2] = {{LUMO_LAST_FRAME, LUMO_LAST_FRAME},
                          {LUMO_LAST2_FRAME, LUMO_LAST3_FRAME},
                          {LUMO_BWDREF_FRAME, LUMO_ALTREF2_FRAME},
                          {LUMO_ALTREF_FRAME, LUMO_BWDREF_FRAME},
                          {LUMO_INTRA_FRAME, -1}};
    // Each of these must cost -1.
    for (const auto &b : bad)
        EXPECT_EQ(lumo_bit_cost_ref_frames(c, &x, b[0], b[1]), -1) << b[0] << "," << b[1];
    lumo_ref_ctx_t single_only = x;
    // With i_comp_mode at -1, compound pairs are rejected and single references cost the same
    // minus comp_mode[3][0].
    single_only.i_comp_mode = -1;
    EXPECT_EQ(lumo_bit_cost_ref_frames(c, &single_only, LUMO_LAST_FRAME, LUMO_BWDREF_FRAME), -1);
    EXPECT_EQ(lumo_bit_cost_ref_frames(c, &single_only, LUMO_GOLDEN_FRAME, -1),
              lumo_bit_cost_ref_frames(c, &x, LUMO_GOLDEN_FRAME, -1) - c->comp_mode[3][0]);
    delete c;
}

struct MvPrecCase {
    const char *name;
    int precision;
};
const MvPrecCase kMvPrec[] = {
    {"integer", LUMO_MV_PREC_INT}, {"quarter", LUMO_MV_PREC_QPEL}, {"eighth", LUMO_MV_PREC_EPEL}};

TEST(BitCost, MvTablesMatchTheComponentSyntax)
{
    lumo_cdf_set_t s;
    lumo_cdf_init_default(&s, 90);
    std::mt19937 rng(test_seed());
    // Make the two components and the two contexts differ.
    for (int k = 0; k < 200; k++) {
        lumo_mv_comp_cdf_t &m = s.mv[rng() % 2].comp[rng() % 2];
        lumo_cdf_adapt(m.classes, 11, (int)(rng() % 11));
        lumo_cdf_adapt(m.bits[rng() % 10], 2, (int)(rng() % 2));
        lumo_cdf_adapt(m.fr, 4, (int)(rng() % 4));
        lumo_cdf_adapt(m.class0_fr[rng() % 2], 4, (int)(rng() % 4));
        lumo_cdf_adapt(m.sign, 2, (int)(rng() % 2));
    }
    auto *t = new lumo_mv_costs_t;
    for (const MvPrecCase &p : kMvPrec) {
        for (int ctx = 0; ctx < 2; ctx++) {
            SCOPED_TRACE(testing::Message() << p.name << " ctx " << ctx);
            // Builds one context's tables for this precision.
            lumo_build_mv_costs(&s.mv[ctx], t, p.precision);
            std::vector<bool> seen(LUMO_MV_COST_SIZE, false);
            for (int comp = 0; comp < 2; comp++) {
                const lumo_mv_comp_cdf_t &m = s.mv[ctx].comp[comp];
                auto cost = [](const uint16_t *cdf, int n, int v) { return lumo_bit_cost_symbol(cdf, n, v); };
                // Every combination of syntax values the decoder can read, with the value it makes.
                for (int cls = 0; cls < 11; cls++) {
                    // Class 0 has two integer offsets chosen by class0_bit; class c has 2^c, coded
                    // one bits symbol per bit.
                    const int d_count = cls == 0 ? 2 : 1 << cls;
                    for (int trial = 0; trial < 64; trial++) {
                        const int d = (int)(rng() % d_count);
                        // Integer precision implies fr = 3 and hp = 1 without coding them; quarter
                        // precision implies hp = 1.
                        const int fr = p.precision == LUMO_MV_PREC_INT ? 3 : (int)(rng() % 4);
                        const int hp = p.precision == LUMO_MV_PREC_EPEL ? (int)(rng() % 2) : 1;
                        const int sign = (int)(rng() % 2);
                        int bits = cost(m.sign, 2, sign) + cost(m.classes, 11, cls), mag;
                        if (cls == 0) {
                            bits += cost(m.class0_bit, 2, d);
                            if (p.precision != LUMO_MV_PREC_INT)
                                bits += cost(m.class0_fr[d], 4, fr);
                            if (p.precision == LUMO_MV_PREC_EPEL)
                                bits += cost(m.class0_hp, 2, hp);
                            // Magnitude in eighth units. Example d = 1, fr = 2, hp = 1: (8 | 4 |
                            // 1) + 1 = 14.
                            mag = ((d << 3) | (fr << 1) | hp) + 1;
                        } else {
                            for (int i = 0; i < cls; i++)
                                bits += cost(m.bits[i], 2, (d >> i) & 1);
                            if (p.precision != LUMO_MV_PREC_INT)
                                bits += cost(m.fr, 4, fr);
                            if (p.precision == LUMO_MV_PREC_EPEL)
                                bits += cost(m.hp, 2, hp);
                            // Class c starts above 2 << (c + 2), so class 1 begins at 17.
                            mag = (2 << (cls + 2)) + ((d << 3) | (fr << 1) | hp) + 1;
                        }
                        const int v = sign ? -mag : mag;
                        // Tables are indexed by the value plus LUMO_MV_COST_MAX.
                        ASSERT_EQ(t->comp[comp][LUMO_MV_COST_MAX + v], bits) << "comp " << comp << " v " << v;
                        seen[LUMO_MV_COST_MAX + v] = true;
                    }
                }
                // A zero component costs nothing in the component table.
                EXPECT_EQ(t->comp[comp][LUMO_MV_COST_MAX], 0);
                // Values the precision cannot express are marked.
                const int step = p.precision == LUMO_MV_PREC_INT    ? 8
                                 : p.precision == LUMO_MV_PREC_QPEL ? 2
                                                                    : 1;
                for (int v = -LUMO_MV_COST_MAX; v <= LUMO_MV_COST_MAX; v++) {
                    if (v % step) {
                        ASSERT_EQ(t->comp[comp][LUMO_MV_COST_MAX + v], LUMO_MV_COST_INVALID) << v;
                    }
                }
            }
            // lumo_mv_cost adds the joint cost to each nonzero component: only the first argument
            // nonzero uses joint 2 and comp 0, only the second joint 1 and comp 1.
            EXPECT_EQ(lumo_mv_cost(t, 0, 0), t->joint[0]);
            EXPECT_EQ(lumo_mv_cost(t, 16, 0), t->joint[2] + t->comp[0][LUMO_MV_COST_MAX + 16]);
            EXPECT_EQ(lumo_mv_cost(t, 0, -24), t->joint[1] + t->comp[1][LUMO_MV_COST_MAX - 24]);
            EXPECT_EQ(t->joint[3], lumo_bit_cost_symbol(s.mv[ctx].joint, 4, 3));
        }
    }
    delete t;
}

} // namespace
