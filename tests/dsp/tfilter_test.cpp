// Temporal-filter kernels: plain results on hand-made blocks, and the vector-versus-plain checker
// for the harness in checkasm_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checkasm.h"

namespace {

using checkasm::Rng;

// The hand-made test reads wt[31 * S + 31], so it depends on S being at least 32.
constexpr int S = LUMO_TF_STRIDE;
// Width and height pairs; every buffer below is S * S, so each size has to fit within S on both
// sides.
constexpr int kSizes[][2] = {{16, 16}, {16, 32}, {32, 16}, {32, 32}};

std::string size_name(int w, int h)
{
    return std::to_string(w) + "x" + std::to_string(h);
}

TEST(TfKernels, PlainWeightsOfPerfectAndHopelessPredictions)
{
    lumo_tf_fns_t t;
    lumo_tf_dsp_init(&t, 0);
    std::vector<uint16_t> d(S * S, 0), wt(S * S);
    const uint8_t cls[4] = {2, 1, 0, 2};
    // With d all zero and no extra sums, the weight depends only on the class. The checks below
    // show class 2 giving 1000, class 1 giving 500 and class 0 giving 0, with cls[0..3] applied to
    // the four 16x16 quarters in raster order.
    t.strength(wt.data(), d.data(), nullptr, 0, 32, 32, 4, cls);
    EXPECT_EQ(1000, wt[0]);           // class 2, no error
    EXPECT_EQ(500, wt[20]);           // class 1
    EXPECT_EQ(0, wt[20 * S + 3]);     // class 0
    EXPECT_EQ(1000, wt[31 * S + 31]); // class 2
    const float ud[4] = {1, 1, 1, 1}, et[4] = {0, 0, 0, 0};
    t.decay(wt.data(), d.data(), 16, 16, ud, et, 600.0f);
    EXPECT_EQ(1000, wt[5 * S + 5]);
    // 65025 is 255 squared, the largest squared difference of two 8-bit samples.
    std::fill(d.begin(), d.end(), 65025);
    t.strength(wt.data(), d.data(), nullptr, 0, 32, 32, 6, cls);
    EXPECT_EQ(0, wt[0]);
    t.decay(wt.data(), d.data(), 16, 16, ud, et, 600.0f);
    EXPECT_EQ(0, wt[5 * S + 5]);            // e^-7 of 1000 truncates to 0
    EXPECT_EQ(21845, lumo_tf_term_mult(9)); // 3 * 65536 / 9 = 21845.3
}

void fill_d(uint16_t *d, int fill, Rng &rng)
{
    // The squared differences of two filled 8-bit planes are at most 65025, so each one fits in
    // uint16.
    std::vector<uint8_t> a(S * S), b(S * S);
    checkasm::fill_pair(a.data(), b.data(), a.size(), S, fill, rng);
    for (int i = 0; i < S * S; i++)
        d[i] = (uint16_t)((a[i] - b[i]) * (a[i] - b[i]));
}

void check_tf(const lumo_dsp_t *ref, const lumo_dsp_t *opt)
{
    const lumo_tf_fns_t &r = ref->tf, &o = opt->tf;
    // A slot is only tested when checkasm::differs reports that the two functions differ;
    // otherwise there is no vector kernel to compare.
    if (checkasm::differs(r.sqdiff, o.sqdiff)) {
        Rng rng(checkasm::slot_seed("tf/sqdiff"));
        // P is the stride of the first source, and the second is read with stride P - 1 from one
        // byte further on. The two rows then drift apart in alignment. The largest read, 7 + 31 *
        // 48 + 31, stays within the 1920 bytes.
        constexpr ptrdiff_t P = 48;
        std::vector<uint8_t> a(P * 40), b(P * 40);
        for (const auto &sz : kSizes)
            for (int fill = 0; fill < checkasm::kFills; fill++) {
                SCOPED_TRACE(
                    checkasm::where("tf/sqdiff", size_name(sz[0], sz[1]).c_str(), checkasm::fill_name(fill)));
                checkasm::fill_pair(a.data(), b.data(), a.size(), P, fill, rng);
                const int off = rng.range(0, 7); // unaligned starts
                // The 0xABCD fill and 8 spare entries show any write beyond the S * S output.
                std::vector<uint16_t> dr(S * S + 8, 0xABCD), dopt(S * S + 8, 0xABCD);
                r.sqdiff(dr.data(), a.data() + off, P, b.data() + off + 1, P - 1, sz[0], sz[1]);
                o.sqdiff(dopt.data(), a.data() + off, P, b.data() + off + 1, P - 1, sz[0], sz[1]);
                EXPECT_TRUE(dr == dopt);
            }
    }
    if (checkasm::differs(r.strength, o.strength)) {
        Rng rng(checkasm::slot_seed("tf/strength"));
        std::vector<uint16_t> d(S * S);
        std::vector<uint32_t> extra(S * S);
        for (const auto &sz : kSizes)
            for (int fill = 0; fill < checkasm::kFills; fill++)
                for (int n_extra : {0, 1, 2, 4}) {
                    const int strength = rng.range(0, 6);
                    SCOPED_TRACE(checkasm::where("tf/strength", size_name(sz[0], sz[1]).c_str(),
                                                 checkasm::fill_name(fill)) +
                                 " extra " + std::to_string(n_extra) + " strength " +
                                 std::to_string(strength));
                    fill_d(d.data(), fill, rng);
                    // Extra sums run up to 65025 per extra frame, and kExtreme pins them at four
                    // frames' worth whatever n_extra is.
                    for (uint32_t &e : extra)
                        e = fill == checkasm::kExtreme ? 65025u * 4
                                                       : rng.next() % (65025u * (uint32_t)n_extra + 1);
                    // Each quarter gets a random class from 0 to 2, so mixed classes within one
                    // block are covered.
                    const uint8_t cls[4] = {(uint8_t)rng.range(0, 2), (uint8_t)rng.range(0, 2),
                                            (uint8_t)rng.range(0, 2), (uint8_t)rng.range(0, 2)};
                    std::vector<uint16_t> wr(S * S + 8, 0x5A5A), wo(S * S + 8, 0x5A5A);
                    r.strength(wr.data(), d.data(), extra.data(), n_extra, sz[0], sz[1], strength, cls);
                    o.strength(wo.data(), d.data(), extra.data(), n_extra, sz[0], sz[1], strength, cls);
                    EXPECT_TRUE(wr == wo);
                }
    }
    if (checkasm::differs(r.decay, o.decay)) {
        Rng rng(checkasm::slot_seed("tf/decay"));
        std::vector<uint16_t> d(S * S);
        for (const auto &sz : kSizes)
            for (int fill = 0; fill < checkasm::kFills; fill++)
                for (int rep = 0; rep < 4; rep++) {
                    SCOPED_TRACE(checkasm::where("tf/decay", size_name(sz[0], sz[1]).c_str(),
                                                 checkasm::fill_name(fill)));
                    fill_d(d.data(), fill, rng);
                    float ud[4], et[4];
                    for (int q = 0; q < 4; q++) {
                        ud[q] = (float)(rng.next() % 4000) / 1000.0f; // up to 4: weights from 1000 to 0
                        // et ranges from 0 up to 2999 / 120, about 25.
                        et[q] = (float)(rng.next() % 3000) / 120.0f;
                    }
                    // Alternating the two divisors exercises the decay under both scalings.
                    const float div = rep & 1 ? 696.0f : 600.0f;
                    std::vector<uint16_t> wr(S * S + 8, 0x5A5A), wo(S * S + 8, 0x5A5A);
                    r.decay(wr.data(), d.data(), sz[0], sz[1], ud, et, div);
                    o.decay(wo.data(), d.data(), sz[0], sz[1], ud, et, div);
                    EXPECT_TRUE(wr == wo);
                }
    }
    if (checkasm::differs(r.accum, o.accum)) {
        Rng rng(checkasm::slot_seed("tf/accum"));
        for (const auto &sz : kSizes)
            for (int fill = 0; fill < checkasm::kFills; fill++) {
                SCOPED_TRACE(
                    checkasm::where("tf/accum", size_name(sz[0], sz[1]).c_str(), checkasm::fill_name(fill)));
                std::vector<uint8_t> pred(S * S), other(S * S);
                checkasm::fill_pair(pred.data(), other.data(), pred.size(), S, fill, rng);
                // co and so are set from cr and sr after the fill, so both kernels start from the
                // same counts and sums. Each then accumulates into its own pair in place.
                std::vector<uint16_t> wt(S * S), cr(S * S + 8), co;
                std::vector<uint32_t> sr(S * S + 8), so;
                for (int i = 0; i < S * S; i++) {
                    wt[i] = (uint16_t)(fill == checkasm::kExtreme ? 2000 : rng.range(0, 2000));
                    cr[i] = (uint16_t)rng.range(0, 12000);
                    // Each sum starts at its count times 255, which keeps it within the range a
                    // count of full-value samples would produce.
                    sr[i] = (uint32_t)cr[i] * 255;
                }
                co = cr, so = sr;
                r.accum(sr.data(), cr.data(), wt.data(), pred.data(), sz[0], sz[1]);
                o.accum(so.data(), co.data(), wt.data(), pred.data(), sz[0], sz[1]);
                EXPECT_TRUE(sr == so);
                EXPECT_TRUE(cr == co);
            }
    }
}

// A namespace-scope object, so check_tf is registered with the harness under "tf" before any test
// runs.
const checkasm::Register reg_tf("tf", check_tf);

} // namespace
