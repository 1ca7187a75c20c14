// Vector-versus-plain checker of the intra family: every slot, every size and every parameter
// a caller can pass (angles with their upsampling, filter modes, subsamplings, strengths).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checkasm.h"
#include "dsp/ipred.h"

namespace {

using checkasm::Rng;
constexpr int S = LUMO_IPRED_STRIDE;
constexpr uint8_t kGuard = 0xA5;

// Both outputs start as the same guard bytes; comparing the whole buffer catches stray writes.
struct Out {
    std::vector<uint8_t> ref = std::vector<uint8_t>(S * 66, kGuard),
                         opt = std::vector<uint8_t>(S * 66, kGuard);
    // The block pointer starts one full row into the buffer, so a write just above the block lands
    // in guard bytes that both buffers began with, and the whole-buffer comparison then shows it
    // if only one side wrote there.
    uint8_t *r() { return ref.data() + S; } // one guard row above
    uint8_t *o() { return opt.data() + S; }
    ::testing::AssertionResult same() { return checkasm::same_bytes(ref.data(), opt.data(), S, S, 66); }
    // Each case must start from fresh guards, or output left by the previous case would hide a
    // write the current case failed to make.
    void reset()
    {
        std::fill(ref.begin(), ref.end(), kGuard);
        std::fill(opt.begin(), opt.end(), kGuard);
    }
};

// An edge array readable from index -32 to 2 * LUMO_IPRED_MAX_EDGE + 32.
struct Edge {
    // The allocation is padded on both sides of p(), so predictors that read before index 0 or
    // past the nominal edge length stay inside the vector.
    std::vector<uint8_t> mem = std::vector<uint8_t>(32 + 2 * LUMO_IPRED_MAX_EDGE + 64);
    uint8_t *p() { return mem.data() + 32; }
    // The whole allocation is filled, padding included, so anything read from the padding also
    // follows the pattern. kRandom and kNear both draw from rng, kExtreme gives 255, kAlternate
    // gives 0 and 255 by index parity counted from the start of mem, and every other pattern
    // (kIdentical included) gives zeros.
    void fill(int pattern, Rng &rng)
    {
        for (size_t i = 0; i < mem.size(); i++)
            mem[i] = (uint8_t)(pattern == checkasm::kRandom || pattern == checkasm::kNear ? rng.next()
                               : pattern == checkasm::kExtreme                            ? 255
                               : pattern == checkasm::kAlternate                          ? (i & 1) * 255
                                                                                          : 0);
    }
};

// smooth, smooth_v, smooth_h and paeth share one per-size signature (dst, top, left), so they are
// tested through parallel tables. Their per-size fill slots are tested after them with a set of
// byte values.
void check_sizes(const lumo_ipred_fns_t &r, const lumo_ipred_fns_t &o)
{
    lumo_ipred_fn_t const *rs[4] = {r.smooth, r.smooth_v, r.smooth_h, r.paeth};
    lumo_ipred_fn_t const *os[4] = {o.smooth, o.smooth_v, o.smooth_h, o.paeth};
    const char *names[4] = {"smooth", "smooth_v", "smooth_h", "paeth"};
    Out out;
    Edge top, left;
    for (int k = 0; k < 4; k++)
        for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
            // Only slots that checkasm::differs reports for this pair are run.
            if (!checkasm::differs(rs[k][tx], os[k][tx]))
                continue;
            const std::string slot = std::string("ipred/") + names[k];
            // The seed comes from the slot and size names, so each case's input stays the same
            // however many other slots are skipped.
            Rng rng(checkasm::slot_seed(slot + lumo_tx_names[tx]));
            for (int f = 0; f < checkasm::kFills; f++)
                for (int rep = 0; rep < 4; rep++) {
                    SCOPED_TRACE(checkasm::where(slot, lumo_tx_names[tx], checkasm::fill_name(f)));
                    top.fill(f, rng);
                    // On odd repetitions the left edge is random whatever the top pattern is, so
                    // the predictors also see two unrelated edges.
                    left.fill(rep & 1 ? checkasm::kRandom : f, rng);
                    out.reset();
                    rs[k][tx](out.r(), top.p(), left.p());
                    os[k][tx](out.o(), top.p(), left.p());
                    EXPECT_TRUE(out.same());
                }
        }
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
        if (!checkasm::differs(r.fill[tx], o.fill[tx]))
            continue;
        // The values cover both ends of the byte range and both sides of 128.
        for (int v : {0, 1, 127, 128, 200, 255}) {
            SCOPED_TRACE(checkasm::where("ipred/fill", lumo_tx_names[tx], std::to_string(v).c_str()));
            out.reset();
            r.fill[tx](out.r(), v);
            o.fill[tx](out.o(), v);
            EXPECT_TRUE(out.same());
        }
    }
}

// Angles the AV1 modes produce: nominal 45..203 in steps of 22 or 23, plus 3 * delta.
std::vector<int> all_angles()
{
    // 8 nominals times 7 deltas give 56 angles from 36 to 212. For example, nominal 90 with delta
    // -3 gives 81.
    std::vector<int> a;
    for (int nominal : {45, 67, 90, 113, 135, 157, 180, 203})
        for (int d = -3; d <= 3; d++)
            a.push_back(nominal + 3 * d);
    return a;
}

void check_dir(const lumo_ipred_fns_t &r, const lumo_ipred_fns_t &o)
{
    if (!checkasm::differs(r.dir, o.dir))
        return;
    Rng rng(checkasm::slot_seed("ipred/dir"));
    Out out;
    Edge top, left;
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
        const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
        for (int angle : all_angles()) {
            // Upsampling exists only for small blocks and angles near the edge's direction.
            const bool can_up_a = w + h <= 16 && abs(angle - 90) > 0 && abs(angle - 90) < 40;
            const bool can_up_l = w + h <= 16 && abs(angle - 180) > 0 && abs(angle - 180) < 40;
            // Bit 0 of up selects top upsampling and bit 1 selects left. The two angle ranges
            // never overlap, so up == 3 is always skipped. For example, a 4x4 block at angle 113
            // runs up 0 and 1, and at 157 it runs up 0 and 2.
            for (int up = 0; up < 4; up++) {
                const int ua = up & 1, ul = up >> 1;
                if ((ua && !can_up_a) || (ul && !can_up_l))
                    continue;
                for (int f = 0; f < checkasm::kFills; f++) {
                    SCOPED_TRACE(checkasm::where("ipred/dir", lumo_tx_names[tx], checkasm::fill_name(f)) +
                                 " angle " + std::to_string(angle) + " up " + std::to_string(ua) +
                                 std::to_string(ul));
                    top.fill(f, rng);
                    // Edge::fill turns kIdentical into zeros, so the all-255 top edge meets an
                    // all-zero left edge.
                    left.fill(f == checkasm::kExtreme ? checkasm::kIdentical : f, rng);
                    out.reset();
                    r.dir(out.r(), top.p(), left.p(), w, h, angle, ua, ul);
                    o.dir(out.o(), top.p(), left.p(), w, h, angle, ua, ul);
                    EXPECT_TRUE(out.same());
                }
            }
        }
    }
}

void check_filter_and_edges(const lumo_ipred_fns_t &r, const lumo_ipred_fns_t &o)
{
    Out out;
    Edge top, left;
    if (checkasm::differs(r.filter, o.filter)) {
        Rng rng(checkasm::slot_seed("ipred/filter"));
        for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
            const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
            // Blocks wider or taller than 32 are skipped for the filter modes.
            if (w > 32 || h > 32)
                continue;
            for (int mode = 0; mode < 5; mode++)
                for (int f = 0; f < checkasm::kFills; f++) {
                    SCOPED_TRACE(checkasm::where("ipred/filter", lumo_tx_names[tx], checkasm::fill_name(f)) +
                                 " mode " + std::to_string(mode));
                    top.fill(f, rng);
                    left.fill(f, rng);
                    out.reset();
                    r.filter(out.r(), top.p(), left.p(), w, h, mode);
                    o.filter(out.o(), top.p(), left.p(), w, h, mode);
                    EXPECT_TRUE(out.same());
                }
        }
    }
    if (checkasm::differs(r.edge_filter, o.edge_filter)) {
        Rng rng(checkasm::slot_seed("ipred/edge_filter"));
        for (int sz = 2; sz <= LUMO_IPRED_MAX_EDGE; sz++)
            for (int strength = 1; strength <= 3; strength++)
                for (int f = 0; f < checkasm::kFills; f++) {
                    SCOPED_TRACE(checkasm::where("ipred/edge_filter", std::to_string(sz).c_str(),
                                                 checkasm::fill_name(f)) +
                                 " strength " + std::to_string(strength));
                    // Exactly sz source samples, so reading past them trips the address sanitizer.
                    std::vector<uint8_t> src(sz);
                    top.fill(f, rng);
                    // The first sz bytes of mem are copied, so the source starts in what is Edge's
                    // front padding.
                    std::copy(top.mem.begin(), top.mem.begin() + sz, src.begin());
                    out.reset();
                    r.edge_filter(out.r(), src.data(), sz, strength);
                    o.edge_filter(out.o(), src.data(), sz, strength);
                    EXPECT_TRUE(out.same());
                }
    }
    if (checkasm::differs(r.edge_upsample, o.edge_upsample)) {
        Rng rng(checkasm::slot_seed("ipred/edge_upsample"));
        // src holds n + 1 bytes and is passed one byte in, so index -1 is the only readable sample
        // before the start. Output starts two bytes into the row, so writes at small negative
        // indices stay inside the compared buffer.
        for (int n = 1; n <= 16; n++)
            for (int f = 0; f < checkasm::kFills; f++) {
                SCOPED_TRACE(checkasm::where("ipred/edge_upsample", std::to_string(n).c_str(),
                                             checkasm::fill_name(f)));
                std::vector<uint8_t> src(n + 1);
                top.fill(f, rng);
                std::copy(top.mem.begin(), top.mem.begin() + n + 1, src.begin());
                out.reset();
                r.edge_upsample(out.r() + 2, src.data() + 1, n);
                o.edge_upsample(out.o() + 2, src.data() + 1, n);
                EXPECT_TRUE(out.same());
            }
    }
}

// The reference cfl_luma always runs, because its sum and its int16 output feed the cfl_pred
// check. Both cfl_pred versions therefore get identical input even when the vector cfl_luma is not
// under test.
void check_cfl_pal(const lumo_ipred_fns_t &r, const lumo_ipred_fns_t &o)
{
    Rng rng(checkasm::slot_seed("ipred/cfl"));
    // ss[0] shifts the width and ss[1] shifts the height, so {1, 0} reads a luma area twice as
    // wide as the chroma block and just as tall.
    const int subs[3][2] = {{1, 1}, {1, 0}, {0, 0}};
    std::vector<uint8_t> luma(80 * 70);
    // Both int16 buffers start with the same marker value and are compared whole, so any write
    // outside the expected area shows up as a mismatch.
    std::vector<int16_t> le(LUMO_CFL_STRIDE * 34, 0x1234), lo(LUMO_CFL_STRIDE * 34, 0x1234);
    Out out;
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
        const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
        if (w > 32 || h > 32)
            continue;
        for (const auto &ss : subs)
            for (int f = 0; f < checkasm::kFills; f++) {
                // Available luma: anything from 4 samples up to the full co-located area.
                const int lw = 4 * rng.range(1, (w << ss[0]) / 4), lh = 4 * rng.range(1, (h << ss[1]) / 4);
                SCOPED_TRACE(checkasm::where("ipred/cfl", lumo_tx_names[tx], checkasm::fill_name(f)) +
                             " ss " + std::to_string(ss[0]) + std::to_string(ss[1]) + " luma " +
                             std::to_string(lw) + "x" + std::to_string(lh));
                std::vector<uint8_t> other(luma.size());
                checkasm::fill_pair(luma.data(), other.data(), luma.size(), 80, f, rng);
                std::fill(le.begin(), le.end(), 0x1234);
                std::fill(lo.begin(), lo.end(), 0x1234);
                // luma.data() + 1 leaves one readable byte before the first sample.
                const int te = r.cfl_luma(le.data(), luma.data() + 1, 80, w, h, ss[0], ss[1], lw, lh);
                if (checkasm::differs(r.cfl_luma, o.cfl_luma)) {
                    EXPECT_EQ(te, o.cfl_luma(lo.data(), luma.data() + 1, 80, w, h, ss[0], ss[1], lw, lh));
                    EXPECT_EQ(le, lo);
                }
                if (checkasm::differs(r.cfl_pred, o.cfl_pred)) {
                    const int lg = lumo_tx_w_log2[tx] + lumo_tx_h_log2[tx];
                    // te is rounded to a mean over the w * h block. For an 8x4 block, lg = 5, so
                    // te = 1000 gives (1000 + 16) >> 5 = 31.
                    const int avg = (te + (1 << (lg - 1))) >> lg;
                    for (int alpha : {-16, -5, -1, 0, 1, 7, 16}) {
                        const int dc = rng.range(0, 255);
                        out.reset();
                        // The block area of both outputs holds the same dc byte before the call,
                        // and the rest keeps its guard bytes.
                        for (int y = 0; y < h; y++)
                            for (int x = 0; x < w; x++)
                                out.r()[y * S + x] = out.o()[y * S + x] = (uint8_t)dc;
                        r.cfl_pred(out.r(), le.data(), avg, alpha, w, h);
                        o.cfl_pred(out.o(), le.data(), avg, alpha, w, h);
                        EXPECT_TRUE(out.same()) << "alpha " << alpha << " dc " << dc;
                    }
                }
            }
    }
    // The palette loop runs only if at least one palette slot differs.
    const bool pal1 = checkasm::differs(r.pal_pred, o.pal_pred),
               pal2 = checkasm::differs(r.pal_pred2, o.pal_pred2);
    if (!pal1 && !pal2)
        return;
    Out out_v;
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
        const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
        // The map stride is three more than the width, so map rows are not packed.
        const ptrdiff_t ms = w + 3;
        std::vector<uint8_t> map(ms * h);
        uint8_t pu[8], pv[8];
        for (int rep = 0; rep < 4; rep++) {
            SCOPED_TRACE(checkasm::where("ipred/pal", lumo_tx_names[tx], "random"));
            for (auto &m : map)
                m = (uint8_t)(rng.next() & 7);
            for (int k = 0; k < 8; k++) {
                pu[k] = (uint8_t)rng.next();
                pv[k] = (uint8_t)rng.next();
            }
            out.reset();
            out_v.reset();
            r.pal_pred(out.r(), pu, map.data(), ms, w, h);
            o.pal_pred(out.o(), pu, map.data(), ms, w, h);
            EXPECT_TRUE(out.same());
            // out is reset again so the pal_pred2 comparison cannot pass on bytes left by
            // pal_pred. out_v is only written by pal_pred2 and was reset above.
            out.reset();
            r.pal_pred2(out.r(), out_v.r(), pu, pv, map.data(), ms, w, h);
            o.pal_pred2(out.o(), out_v.o(), pu, pv, map.data(), ms, w, h);
            EXPECT_TRUE(out.same());
            EXPECT_TRUE(out_v.same());
        }
    }
}

// Every pointer-sized word of the vector ipred table must be non-null. The four groups of checks
// then run on the reference and vector tables.
void check_ipred(const lumo_dsp_t *ref, const lumo_dsp_t *opt)
{
    const void *const *slots = (const void *const *)&opt->ipred;
    for (size_t i = 0; i < sizeof opt->ipred / sizeof(void *); i++)
        EXPECT_NE(nullptr, slots[i]) << "ipred slot word " << i;
    check_sizes(ref->ipred, opt->ipred);
    check_dir(ref->ipred, opt->ipred);
    check_filter_and_edges(ref->ipred, opt->ipred);
    check_cfl_pal(ref->ipred, opt->ipred);
}

// This object is constructed during static initialisation and hands check_ipred to checkasm under
// the name "ipred".
const checkasm::Register reg("ipred", check_ipred);

} // namespace
