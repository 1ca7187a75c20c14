// Vector-versus-plain checker of the inter family for the harness in checkasm_test.cpp: every
// slot over block shapes, phases and filter pairs; intermediates are the plain prep kernels' output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checkasm.h"
#include "dsp/warp.h"

namespace {

using checkasm::Rng;

// Row stride of both source pictures; each holds kRows + 8 rows of it, and at() starts 4 rows and
// 4 columns in.
constexpr ptrdiff_t kSrc = 160; // source rows (room for the 8-tap footprint of 128 samples)
// Row stride shared by the outputs, the 16-bit intermediates and the full-stride mask. A 128-wide
// block written from column 1 ends at column 128, which leaves columns 0 and 129..135 as guards.
constexpr ptrdiff_t kDst = 136; // output rows, a guard column on the right
// Rows in each output buffer. With the one-row start offset, a 128-row block leaves row 0 and rows
// 129..131 as guards.
constexpr int kRows = 132;
// Seven entries, so check_mc_obmc indexes them with range(0, 6). check_mc also walks them as block
// widths.
const int kSides[] = {2, 4, 8, 16, 32, 64, 128};

// Output pair starting as the same guard bytes; the whole buffers are compared.
template <typename T> struct OutT {
    // Both buffers are the same size, so same() can compare them element by element.
    std::vector<T> ref = std::vector<T>(kDst * kRows), opt = std::vector<T>(kDst * kRows);
    // Fills both with the same guard value. Bytes neither kernel writes then compare equal, and
    // any stray write that differs between the kernels shows up.
    void reset(T guard)
    {
        std::fill(ref.begin(), ref.end(), guard);
        std::fill(opt.begin(), opt.end(), guard);
    }
    // Block origin is one row and one column into the buffer, so the guard surrounds the block on
    // the top and left too.
    T *r() { return ref.data() + kDst + 1; }
    T *o() { return opt.data() + kDst + 1; }
    ::testing::AssertionResult same() const
    {
        // Scans the whole buffer, guards included. Coordinates are reported relative to the block
        // origin: index 137 gives (137 % 136) - 1 = 0 and 137 / 136 - 1 = 0, so it reports (0, 0).
        for (size_t i = 0; i < ref.size(); i++)
            if (ref[i] != opt[i])
                return ::testing::AssertionFailure()
                       << "first difference at (" << (int)(i % kDst) - 1 << ", " << (int)(i / kDst) - 1
                       << "): plain " << +ref[i] << ", vector " << +opt[i];
        return ::testing::AssertionSuccess();
    }
};

// Shared inputs. src and src2 are the two pictures filled by fill_pair, a and b are 16-bit
// intermediates built by make_prep, and mask feeds blend, blend8, mask_sub and mask_sse.
struct Bufs {
    // src2 is copy-initialised from src, which is declared first, so it gets the same size.
    std::vector<uint8_t> src = std::vector<uint8_t>(kSrc * (kRows + 8)), src2 = src;
    std::vector<uint16_t> a = std::vector<uint16_t>(kDst * kRows), b = a;
    // Twice the output size because mask_sub reads a luma mask at stride 2 * kDst. With ss_y and h
    // = 64 that spans 128 rows of 272, which is 34816 bytes, inside the 35904 allocated.
    std::vector<uint8_t> mask = std::vector<uint8_t>(kDst * kRows * 2);
    // Leaves 4 rows and 4 columns in front of the block origin for filter taps that reach above
    // and to the left.
    const uint8_t *at() const { return src.data() + 4 * kSrc + 4; }
    const uint8_t *at2() const { return src2.data() + 4 * kSrc + 4; }
};

// Intermediates as a prediction leaves them: the plain prep kernel over random phases.
void make_prep(const lumo_mc_fns_t &r, Bufs &bf, int w, int h, Rng &rng)
{
    // Filter index 0..2 and phases 0..15 are drawn independently for each prediction. a comes from
    // src and b from src2, both through the plain kernel, so the plain and vector compound kernels
    // read identical inputs.
    r.prep16[rng.range(0, 2)](bf.a.data(), kDst, bf.at(), kSrc, w, h, rng.range(0, 15), rng.range(0, 15));
    r.prep16[rng.range(0, 2)](bf.b.data(), kDst, bf.at2(), kSrc, w, h, rng.range(0, 15), rng.range(0, 15));
}

// Covers the single-filter put and prep tables at eighth and sixteenth precision, the dual-filter
// pair, then copy, scaled and bilin, all on the same source and block size.
void check_mc_filters(const lumo_mc_fns_t &r, const lumo_mc_fns_t &o, Bufs &bf, OutT<uint8_t> &o8,
                      OutT<uint16_t> &o16, int w, int h, int fill, Rng &rng)
{
    const std::string wh = std::to_string(w) + "x" + std::to_string(h);
    for (int f = 0; f < 4; f++)
        for (int sixteenth = 0; sixteenth < 2; sixteenth++) {
            // sixteenth picks the 16-phase tables; maxp limits drawn phases to 1..7 or 1..15
            // accordingly.
            const lumo_mc_put_fn_t &rp = sixteenth ? r.put16[f] : r.put8[f],
                                   &op = sixteenth ? o.put16[f] : o.put8[f];
            const int maxp = sixteenth ? 15 : 7;
            // Both passes, each pass alone, and none.
            const int phases[4][2] = {{rng.range(1, maxp), rng.range(1, maxp)},
                                      {rng.range(1, maxp), 0},
                                      {0, rng.range(1, maxp)},
                                      {0, 0}};
            // The four rows cover both fractional phases, horizontal only, vertical only, and the
            // integer position.
            for (const auto &ph : phases) {
                SCOPED_TRACE(checkasm::where("mc/put" + std::to_string(sixteenth ? 16 : 8) + "/filter" +
                                                 std::to_string(f),
                                             wh.c_str(), checkasm::fill_name(fill)) +
                             " mx " + std::to_string(ph[0]) + " my " + std::to_string(ph[1]));
                if (checkasm::differs(rp, op)) {
                    o8.reset(0xA5);
                    // Both kernels get identical arguments. Only the destination differs, and it
                    // starts from the same guard fill.
                    rp(o8.r(), kDst, bf.at(), kSrc, w, h, ph[0], ph[1]);
                    op(o8.o(), kDst, bf.at(), kSrc, w, h, ph[0], ph[1]);
                    EXPECT_TRUE(o8.same()) << "put";
                }
                // Filter 3 is checked through put only; prep is skipped for it.
                if (f == 3)
                    continue;
                const lumo_mc_prep_fn_t &rq = sixteenth ? r.prep16[f] : r.prep8[f];
                const lumo_mc_prep_fn_t &oq = sixteenth ? o.prep16[f] : o.prep8[f];
                if (checkasm::differs(rq, oq)) {
                    o16.reset(0xA5A5);
                    rq(o16.r(), kDst, bf.at(), kSrc, w, h, ph[0], ph[1]);
                    oq(o16.o(), kDst, bf.at(), kSrc, w, h, ph[0], ph[1]);
                    EXPECT_TRUE(o16.same()) << "prep";
                }
            }
        }
    // Horizontal and vertical filter indices vary independently. put_dual is run only when both
    // are below 3, and prep_dual only when both are below 3 or both equal 3; for example, fx = 3
    // with fy = 1 runs neither.
    for (int fx = 0; fx < 4; fx++)
        for (int fy = 0; fy < 4; fy++) {
            // Phases are drawn in sixteenths, 0 included, so integer positions can occur on either
            // axis.
            const int mx = rng.range(0, 15), my = rng.range(0, 15);
            SCOPED_TRACE(checkasm::where("mc/dual", wh.c_str(), checkasm::fill_name(fill)) + " filters " +
                         std::to_string(fx) + std::to_string(fy) + " mx " + std::to_string(mx) + " my " +
                         std::to_string(my));
            if (checkasm::differs(r.put_dual, o.put_dual) && fx < 3 && fy < 3) {
                o8.reset(0xA5);
                r.put_dual(o8.r(), kDst, bf.at(), kSrc, w, h, mx, my, fx, fy);
                o.put_dual(o8.o(), kDst, bf.at(), kSrc, w, h, mx, my, fx, fy);
                EXPECT_TRUE(o8.same()) << "put_dual";
            }
            if (checkasm::differs(r.prep_dual, o.prep_dual) && (fx == 3) == (fy == 3)) {
                o16.reset(0xA5A5);
                r.prep_dual(o16.r(), kDst, bf.at(), kSrc, w, h, mx, my, fx, fy);
                o.prep_dual(o16.o(), kDst, bf.at(), kSrc, w, h, mx, my, fx, fy);
                EXPECT_TRUE(o16.same()) << "prep_dual";
            }
        }
    // Drawn once per call and used only by bilin.
    const int fx = rng.range(0, 7), fy = rng.range(0, 7);
    SCOPED_TRACE(checkasm::where("mc/copy+bilin", wh.c_str(), checkasm::fill_name(fill)) + " fx " +
                 std::to_string(fx) + " fy " + std::to_string(fy));
    if (checkasm::differs(r.copy, o.copy)) {
        o8.reset(0xA5);
        r.copy(o8.r(), kDst, bf.at(), kSrc, w, h);
        o.copy(o8.o(), kDst, bf.at(), kSrc, w, h);
        EXPECT_TRUE(o8.same()) << "copy";
    }
    // Scaled references: start fractions and steps from 1/32 to 2x, both outputs; the source
    // rows a 2x step reaches for a 64-row block fit the buffer, so taller blocks step less.
    if (checkasm::differs(r.scaled, o.scaled) && w >= 2) {
        // Steps are drawn from 64..2048. For blocks taller than 60 rows the vertical step stops at
        // 1024 so the rows it reaches stay inside src.
        const int sx = rng.range(64, 2048), sy = h > 60 ? rng.range(64, 1024) : rng.range(64, 2048);
        // xf and yf are start fractions in 0..1023; ffx and ffy are filter indices 0..3.
        const int xf = rng.range(0, 1023), yf = rng.range(0, 1023), ffx = rng.range(0, 3),
                  ffy = rng.range(0, 3);
        // Narrows the block when its scaled reach is too wide. For w = 128 and sx = 2048, 262144
        // exceeds 133120, so ws = 133120 / 2048 = 65; w = 16 at the same step gives 32768 and
        // keeps its width.
        const int ws = w * sx > 130 * 1024 ? 130 * 1024 / sx : w;
        SCOPED_TRACE("scaled step " + std::to_string(sx) + "x" + std::to_string(sy) + " filters " +
                     std::to_string(ffx) + std::to_string(ffy) + " width " + std::to_string(ws));
        o8.reset(0xA5);
        // The null pointer selects the output. This call writes 8-bit pixels; the pair below
        // passes null here and writes the 16-bit intermediate instead.
        r.scaled(o8.r(), nullptr, kDst, bf.at(), kSrc, ws, h, xf, yf, sx, sy, ffx, ffy);
        o.scaled(o8.o(), nullptr, kDst, bf.at(), kSrc, ws, h, xf, yf, sx, sy, ffx, ffy);
        EXPECT_TRUE(o8.same()) << "scaled 8-bit";
        o16.reset(0xA5A5);
        r.scaled(nullptr, o16.r(), kDst, bf.at(), kSrc, ws, h, xf, yf, sx, sy, ffx, ffy);
        o.scaled(nullptr, o16.o(), kDst, bf.at(), kSrc, ws, h, xf, yf, sx, sy, ffx, ffy);
        EXPECT_TRUE(o16.same()) << "scaled intermediate";
    }
    if (checkasm::differs(r.bilin, o.bilin)) {
        o8.reset(0xA5);
        r.bilin(o8.r(), kDst, bf.at(), kSrc, w, h, fx, fy);
        o.bilin(o8.o(), kDst, bf.at(), kSrc, w, h, fx, fy);
        EXPECT_TRUE(o8.same()) << "bilin";
    }
}

void check_mc_compound(const lumo_mc_fns_t &r, const lumo_mc_fns_t &o, Bufs &bf, OutT<uint8_t> &o8, int w,
                       int h, int fill, Rng &rng)
{
    const std::string wh = std::to_string(w) + "x" + std::to_string(h);
    // Refreshes a and b for this block size before any compound kernel reads them.
    make_prep(r, bf, w, h, rng);
    for (auto &m : bf.mask)
        m = (uint8_t)(fill == checkasm::kExtreme ? 64 * (rng.next() & 1) : rng.range(0, 64));
    // avg, avg8 and blend8 take no inverse flag, so they run only on pass 0. blend uses the pass
    // to switch its mask stride, while diffwtd, diffwtd8 and mask_sub get it as an argument.
    for (int inv = 0; inv < 2; inv++) {
        SCOPED_TRACE(checkasm::where("mc/compound", wh.c_str(), checkasm::fill_name(fill)) + " inverse " +
                     std::to_string(inv));
        if (checkasm::differs(r.avg, o.avg) && !inv) {
            o8.reset(0xA5);
            r.avg(o8.r(), kDst, bf.a.data(), bf.b.data(), kDst, w, h);
            o.avg(o8.o(), kDst, bf.a.data(), bf.b.data(), kDst, w, h);
            EXPECT_TRUE(o8.same()) << "avg";
        }
        if (checkasm::differs(r.avg8, o.avg8) && !inv) {
            o8.reset(0xA5);
            // The 8-bit variants read the two source pictures directly instead of the
            // intermediates.
            r.avg8(o8.r(), kDst, bf.at(), kSrc, bf.at2(), kSrc, w, h);
            o.avg8(o8.o(), kDst, bf.at(), kSrc, bf.at2(), kSrc, w, h);
            EXPECT_TRUE(o8.same()) << "avg8";
        }
        // Mask stride 0 (one row of distance weights) and a full mask.
        const ptrdiff_t ms = inv ? 0 : kDst;
        // With stride 0, every row reuses the first mask row.
        if (checkasm::differs(r.blend, o.blend)) {
            o8.reset(0xA5);
            r.blend(o8.r(), kDst, bf.a.data(), bf.b.data(), kDst, bf.mask.data(), ms, w, h);
            o.blend(o8.o(), kDst, bf.a.data(), bf.b.data(), kDst, bf.mask.data(), ms, w, h);
            EXPECT_TRUE(o8.same()) << "blend mask stride " << ms;
        }
        if (checkasm::differs(r.blend8, o.blend8) && !inv) {
            o8.reset(0xA5);
            r.blend8(o8.r(), kDst, bf.at(), kSrc, bf.at2(), kSrc, bf.mask.data(), kDst, w, h);
            o.blend8(o8.o(), kDst, bf.at(), kSrc, bf.at2(), kSrc, bf.mask.data(), kDst, w, h);
            EXPECT_TRUE(o8.same()) << "blend8";
        }
        if (checkasm::differs(r.diffwtd, o.diffwtd)) {
            o8.reset(0xA5);
            r.diffwtd(o8.r(), kDst, bf.a.data(), bf.b.data(), kDst, w, h, inv);
            o.diffwtd(o8.o(), kDst, bf.a.data(), bf.b.data(), kDst, w, h, inv);
            EXPECT_TRUE(o8.same()) << "diffwtd";
        }
        if (checkasm::differs(r.diffwtd8, o.diffwtd8)) {
            o8.reset(0xA5);
            r.diffwtd8(o8.r(), kDst, bf.at(), kSrc, bf.at2(), kSrc, w, h, inv);
            o.diffwtd8(o8.o(), kDst, bf.at(), kSrc, bf.at2(), kSrc, w, h, inv);
            EXPECT_TRUE(o8.same()) << "diffwtd8";
        }
        // Chroma masks of a luma mask twice as wide (and twice as tall with ss_y).
        for (int ss_y = 0; ss_y < 2; ss_y++)
            if (checkasm::differs(r.mask_sub, o.mask_sub) && w <= 64 && h <= 64) {
                // Limited to 64x64 so the double-width, optionally double-height luma mask stays
                // inside bf.mask.
                o8.reset(0xA5);
                r.mask_sub(o8.r(), kDst, bf.mask.data(), 2 * kDst, w, h, ss_y, inv);
                o.mask_sub(o8.o(), kDst, bf.mask.data(), 2 * kDst, w, h, ss_y, inv);
                EXPECT_TRUE(o8.same()) << "mask_sub ss_y " << ss_y;
            }
    }
    // Both mask_target outputs are compared. mask_sse is then fed the plain kernel's vectors on
    // both sides, so its check does not depend on mask_target agreeing.
    const bool target_differs = checkasm::differs(r.mask_target, o.mask_target);
    if (checkasm::differs(r.mask_sse, o.mask_sse) || target_differs) {
        SCOPED_TRACE(checkasm::where("mc/mask_search", wh.c_str(), checkasm::fill_name(fill)));
        // One entry per block sample: w * h values, matching the count passed to mask_sse.
        std::vector<int16_t> te(w * h), de(w * h), to(w * h), dout(w * h);
        r.mask_target(te.data(), de.data(), bf.at(), kSrc, bf.a.data(), bf.b.data(), kDst, w, h);
        o.mask_target(to.data(), dout.data(), bf.at(), kSrc, bf.a.data(), bf.b.data(), kDst, w, h);
        EXPECT_EQ(te, to);
        EXPECT_EQ(de, dout);
        EXPECT_EQ(r.mask_sse(te.data(), de.data(), bf.mask.data(), w * h),
                  o.mask_sse(te.data(), de.data(), bf.mask.data(), w * h));
    }
}

void check_mc_obmc(const lumo_mc_fns_t &r, const lumo_mc_fns_t &o, Bufs &bf, OutT<uint8_t> &o8, Rng &rng)
{
    // Overlap lengths 2, 4, 8, 16 and 32, each with six random sizes for the other side.
    for (int len = 2; len <= 32; len <<= 1)
        for (int iter = 0; iter < 6; iter++) {
            // Block sides only: the vector OBMC kernels store whole vectors past other widths.
            const int other = kSides[rng.range(0, 6)];
            SCOPED_TRACE(checkasm::where("mc/obmc", std::to_string(len).c_str(), "random") + " other side " +
                         std::to_string(other));
            for (int dir = 0; dir < 2; dir++) {
                const lumo_mc_obmc_fn_t &rf = dir ? r.obmc_h : r.obmc_v, &of = dir ? o.obmc_h : o.obmc_v;
                if (!checkasm::differs(rf, of))
                    continue;
                // obmc_h gets width len and height other; obmc_v gets width other and height len.
                const int w = dir ? len : other, h = dir ? other : len;
                o8.reset(0xA5);
                // Both destinations start with the same random prediction inside the block, since
                // the kernel blends into it. Outside the block the 0xA5 guard stays.
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++)
                        o8.r()[y * kDst + x] = o8.o()[y * kDst + x] = (uint8_t)rng.next();
                // bf.src still holds the last fill made by check_mc's loop.
                rf(o8.r(), kDst, bf.at(), kSrc, w, h);
                of(o8.o(), kDst, bf.at(), kSrc, w, h);
                EXPECT_TRUE(o8.same()) << (dir ? "obmc_h" : "obmc_v");
            }
        }
}

// Warp units with random valid shears (multiples of 64 inside the AV1 limits, so every filter
// phase 0..192 can occur), random centre fractions, clipped unit sizes and both outputs.
void check_mc_warp(const lumo_mc_fns_t &r, const lumo_mc_fns_t &o, Bufs &bf, OutT<uint8_t> &o8,
                   OutT<uint16_t> &o16, Rng &rng)
{
    if (!checkasm::differs(r.warp, o.warp))
        return;
    // Refills the sources each iteration, cycling through every fill kind.
    for (int iter = 0; iter < 300; iter++) {
        checkasm::fill_pair(bf.src.data(), bf.src2.data(), bf.src.size(), kSrc, iter % checkasm::kFills, rng);
        lumo_warp_shear_t sh;
        // Both budgets are in 0..1023. Then 4a + 7b never exceeds ab and 4g + 4d never exceeds gd;
        // for example, ab = 1000 with a = 100 gives b = (1000 - 400) / 7 = 85.
        const int ab = rng.range(0, 65535 / 64), gd = rng.range(0, 65535 / 64); // shares of the budgets
        const int a = rng.range(0, ab / 4), b = (ab - 4 * a) / 7, g = rng.range(0, gd / 4),
                  d = (gd - 4 * g) / 4;
        // Each shear gets a random sign and is scaled to a multiple of 64.
        sh.i_alpha = 64 * (rng.range(0, 1) ? a : -a);
        sh.i_beta = 64 * (rng.range(0, 1) ? b : -b);
        sh.i_gamma = 64 * (rng.range(0, 1) ? g : -g);
        sh.i_delta = 64 * (rng.range(0, 1) ? d : -d);
        const int sx4 = rng.range(0, 65535), sy4 = rng.range(0, 65535);
        // Three iterations in four use the full 8x8 unit; when iter % 4 is 0, each side is drawn
        // from 1..8.
        const int w = iter % 4 ? 8 : rng.range(1, 8), h = iter % 4 ? 8 : rng.range(1, 8);
        SCOPED_TRACE("mc/warp shears " + std::to_string(sh.i_alpha) + " " + std::to_string(sh.i_beta) + " " +
                     std::to_string(sh.i_gamma) + " " + std::to_string(sh.i_delta) + " centre " +
                     std::to_string(sx4) + "," + std::to_string(sy4) + " size " + std::to_string(w) + "x" +
                     std::to_string(h));
        // Starts 12 rows and 12 columns into src, leaving margin on every side for the warp
        // footprint around the unit.
        const uint8_t *c = bf.at() + 8 * kSrc + 8;
        o8.reset(0xA5);
        // As with scaled, the null pointer chooses between 8-bit output and the 16-bit
        // intermediate.
        r.warp(o8.r(), nullptr, kDst, c, kSrc, sx4, sy4, &sh, w, h);
        o.warp(o8.o(), nullptr, kDst, c, kSrc, sx4, sy4, &sh, w, h);
        EXPECT_TRUE(o8.same()) << "warp 8-bit";
        o16.reset(0xA5A5);
        r.warp(nullptr, o16.r(), kDst, c, kSrc, sx4, sy4, &sh, w, h);
        o.warp(nullptr, o16.o(), kDst, c, kSrc, sx4, sy4, &sh, w, h);
        EXPECT_TRUE(o16.same()) << "warp intermediate";
    }
}

void check_mc(const lumo_dsp_t *ref, const lumo_dsp_t *opt)
{
    const lumo_mc_fns_t &r = ref->mc, &o = opt->mc;
    // The buffers are static, so they are allocated once and reused by every call.
    static Bufs bf;
    static OutT<uint8_t> o8;
    static OutT<uint16_t> o16;
    // One generator drives every sub-check, so the order of draws below determines every case.
    Rng rng(checkasm::slot_seed("mc"));
    for (int w : kSides)
        for (int fill = 0; fill < checkasm::kFills; fill++) {
            // New source content for each width and fill kind; the filter and compound checks
            // below both read it.
            checkasm::fill_pair(bf.src.data(), bf.src2.data(), bf.src.size(), kSrc, fill, rng);
            // Square-ish AV1 shapes and one free height.
            const int h = fill < 3 ? std::clamp(fill == 0   ? w / 2
                                                : fill == 1 ? w
                                                            : 2 * w,
                                                2, 128)
                                   : rng.range(1, 128);
            check_mc_filters(r, o, bf, o8, o16, w, h, fill, rng);
            // Compound kernels run only for sides of at least 4, with the height rounded down to
            // even: 7 becomes 6.
            if (w >= 4 && h >= 4)
                check_mc_compound(r, o, bf, o8, w, h & ~1, fill, rng);
        }
    // OBMC and warp choose their own sizes, so they run once after the size loop.
    check_mc_obmc(r, o, bf, o8, rng);
    check_mc_warp(r, o, bf, o8, o16, rng);
}

// Registers check_mc with the harness under the slot name "mc" during static initialisation.
const checkasm::Register reg_mc("mc", check_mc);

} // namespace
