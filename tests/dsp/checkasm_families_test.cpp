// Vector-versus-plain checkers of the residual, transform, quantiser and in-loop filter families
// for the harness in checkasm_test.cpp. Inputs are ones a caller produces: coefficients come from
// the plain forward transform and quantiser, filter inputs from smooth content with steps.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "checkasm.h"

namespace {

using checkasm::Rng;

// Row stride of the 8-bit sample buffers, in bytes.
constexpr ptrdiff_t kPix = 160; // sample rows
// Row stride of the int16 residual and inverse-transform buffers, in elements.
constexpr ptrdiff_t kRes = 128; // residual rows, in elements

// Random residual of a w x h block by fill pattern, within the +-255 a subtraction gives.
void make_residual(int16_t *res, int w, int h, int fill, Rng &rng)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int v;
            // random spans -255..255, extreme is 255 everywhere, alternate is a +-255
            // checkerboard, identical is all zero, and near stays within 4 of zero.
            switch (fill) {
            case checkasm::kRandom:
                v = rng.range(-255, 255);
                break;
            case checkasm::kExtreme:
                v = 255;
                break;
            case checkasm::kAlternate:
                v = (x + y) & 1 ? 255 : -255;
                break;
            case checkasm::kIdentical:
                v = 0;
                break;
            default:
                v = rng.range(-4, 4);
                break;
            }
            res[y * kRes + x] = (int16_t)v;
        }
}

// A random permutation of 0..n-1 with DC first (as in every AV1 scan) stands in for a scan order.
std::vector<int16_t> make_iscan(int n, Rng &rng)
{
    std::vector<int16_t> s(n);
    std::iota(s.begin(), s.end(), 0);
    // Fisher-Yates shuffle over positions 1..n-1 only. range(1, i) never picks 0, so s[0] stays 0.
    // The loop stops at i = 2 because position 1 then has nothing left to swap with.
    for (int i = n - 1; i > 1; i--)
        std::swap(s[i], s[rng.range(1, i)]);
    return s;
}

int coef_count(int tx)
{
    // Each side is capped at 32, so a 64x64 transform keeps 32 * 32 = 1024 coefficients and a
    // 16x64 one keeps 16 * 32 = 512.
    return (lumo_tx_w(tx) < 32 ? lumo_tx_w(tx) : 32) * (lumo_tx_h(tx) < 32 ? lumo_tx_h(tx) : 32);
}

void check_residual(const lumo_dsp_t *ref, const lumo_dsp_t *opt)
{
    const lumo_residual_fns_t &r = ref->residual, &o = opt->residual;
    std::vector<uint8_t> src(kPix * 70), pred(kPix * 70);
    // Both outputs start as 0x7777 and are compared as whole vectors. A write outside w x h that
    // differs between the kernels fails, not just a wrong value inside.
    std::vector<int16_t> re(kRes * 66, 0x7777), ro(kRes * 66, 0x7777), res(kRes * 64);
    std::vector<uint8_t> de(kPix * 70, 0xA5), dout(kPix * 70, 0xA5);
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
        const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
        // One generator per transform size, seeded from the slot name, so any size replays alone
        // from the run seed.
        Rng rng(checkasm::slot_seed(std::string("residual/") + lumo_tx_names[tx]));
        for (int fill = 0; fill < checkasm::kFills; fill++) {
            SCOPED_TRACE(checkasm::where("residual", lumo_tx_names[tx], checkasm::fill_name(fill)));
            checkasm::fill_pair(src.data(), pred.data(), src.size(), kPix, fill, rng);
            if (checkasm::differs(r.residual[tx], o.residual[tx])) {
                std::fill(re.begin(), re.end(), 0x7777);
                std::fill(ro.begin(), ro.end(), 0x7777);
                // src + 1 and pred + 2 give the two inputs different misalignments. With the
                // extreme fill, src is 255 and pred 0, so every residual is 255.
                r.residual[tx](src.data() + 1, kPix, pred.data() + 2, kPix, re.data(), kRes);
                o.residual[tx](src.data() + 1, kPix, pred.data() + 2, kPix, ro.data(), kRes);
                EXPECT_EQ(re, ro) << "residual";
            }
            // Reconstruction residuals reach past +-255 once a quantised block is inverted.
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    res[y * kRes + x] = (int16_t)(fill == checkasm::kExtreme ? ((x ^ y) & 1 ? 32767 : -32767)
                                                                             : rng.range(-600, 600));
            // With the extreme fill the residual alternates +-32767, which pushes pred + res far
            // past 0..255 both ways. The whole kPix x 70 buffer, starting at 0xA5, is compared,
            // with output at dst + 1.
            if (checkasm::differs(r.recon[tx], o.recon[tx])) {
                std::fill(de.begin(), de.end(), 0xA5);
                std::fill(dout.begin(), dout.end(), 0xA5);
                r.recon[tx](pred.data() + 3, kPix, res.data(), kRes, de.data() + 1, kPix);
                o.recon[tx](pred.data() + 3, kPix, res.data(), kRes, dout.data() + 1, kPix);
                EXPECT_TRUE(checkasm::same_bytes(de.data(), dout.data(), kPix, kPix, 70)) << "recon";
            }
            if (checkasm::differs(r.count_above[tx], o.count_above[tx])) {
                // The thresholds run from 0 through the +-600 random range up to 32767, the
                // largest magnitude res holds.
                for (int thr : {0, 1, 7, 255, 600, 32767}) {
                    EXPECT_EQ(r.count_above[tx](res.data(), kRes, thr),
                              o.count_above[tx](res.data(), kRes, thr))
                        << "count_above thr " << thr;
                }
            }
        }
    }
    Rng rng(checkasm::slot_seed("residual/coef"));
    // n steps by a random multiple of 16 between 16 and 112, so sizes land on many multiples of 16
    // up to 1024.
    for (int n = 16; n <= 1024; n += 16 * rng.range(1, 7)) {
        SCOPED_TRACE("residual/coef n " + std::to_string(n));
        std::vector<int16_t> c(n, 0);
        const std::vector<int16_t> iscan = make_iscan(n, rng);
        // density is the percent chance that each coefficient is a random nonzero-range value. 0
        // gives an all-zero block, which is the empty case for eob.
        for (int density : {0, 1, 10, 100}) {
            for (auto &v : c)
                v = (int16_t)(rng.range(0, 99) < density ? rng.range(-32768, 32767) : 0);
            if (checkasm::differs(r.eob, o.eob)) {
                EXPECT_EQ(r.eob(c.data(), n, iscan.data()), o.eob(c.data(), n, iscan.data())) << density;
            }
            if (checkasm::differs(r.coef_abs_sum, o.coef_abs_sum)) {
                EXPECT_EQ(r.coef_abs_sum(c.data(), n), o.coef_abs_sum(c.data(), n)) << density;
            }
        }
    }
}

// Forward transform, quantiser and inverse transform in one chain, each stage vector against plain
// on the plain stage's output.
void check_transforms(const lumo_dsp_t *ref, const lumo_dsp_t *opt)
{
    static lumo_quant_tables_t qt;
    lumo_quant_tables_init(&qt, 0, 0);
    // 1024 entries hold the largest coef_count. ce and qe/de are the plain stage outputs, and co,
    // qo and dq are the vector ones.
    std::vector<int16_t> res(kRes * 64), ce(1024), co(1024), qe(1024), qo(1024), de(1024), dq(1024);
    std::vector<int16_t> ie(kRes * 66, 0x7777), io(kRes * 66, 0x7777);
    std::vector<uint8_t> pred(kPix * 66), pe(kPix * 66), po(kPix * 66), other(kPix * 66);
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
        const int w = lumo_tx_w(tx), h = lumo_tx_h(tx), n = coef_count(tx), k = lumo_tx_size_class(tx);
        for (int type = 0; type < LUMO_TX_TYPES; type++) {
            // Only allowed transform/type pairs are compared; the others are not called at all.
            if (!lumo_txfm_allowed(tx, type))
                continue;
            const std::string slot =
                std::string("txfm/") + lumo_tx_names[tx] + "/type" + std::to_string(type);
            Rng rng(checkasm::slot_seed(slot));
            const std::vector<int16_t> iscan = make_iscan(n, rng);
            for (int fill = 0; fill < checkasm::kFills; fill++) {
                SCOPED_TRACE(checkasm::where(slot, lumo_tx_names[tx], checkasm::fill_name(fill)));
                make_residual(res.data(), w, h, fill, rng);
                // Each stage's input always comes from the plain chain, so a vector mismatch in
                // one stage does not change what later stages are tested on.
                ref->fwd.fwd_txfm[type][tx](res.data(), kRes, ce.data());
                if (checkasm::differs(ref->fwd.fwd_txfm[type][tx], opt->fwd.fwd_txfm[type][tx])) {
                    opt->fwd.fwd_txfm[type][tx](res.data(), kRes, co.data());
                    EXPECT_TRUE(std::equal(ce.begin(), ce.begin() + n, co.begin())) << "forward";
                }
                const int qindex = rng.range(0, 255);
                const lumo_qparam_t qp = lumo_quant_param(&qt, qindex);
                // The plain quantiser fixes the eob and the dequantised de that the error and
                // inverse checks below use. Only the first n entries are meaningful, so only those
                // are compared.
                const int eob = ref->quant.quantize[k](ce.data(), n, iscan.data(), &qp, qe.data(), de.data());
                if (checkasm::differs(ref->quant.quantize[k], opt->quant.quantize[k])) {
                    EXPECT_EQ(eob,
                              opt->quant.quantize[k](ce.data(), n, iscan.data(), &qp, qo.data(), dq.data()))
                        << "quantize qindex " << qindex;
                    EXPECT_TRUE(std::equal(qe.begin(), qe.begin() + n, qo.begin())) << "quantize levels";
                    EXPECT_TRUE(std::equal(de.begin(), de.begin() + n, dq.begin())) << "dequantized";
                }
                if (checkasm::differs(ref->quant.error, opt->quant.error)) {
                    EXPECT_EQ(ref->quant.error(ce.data(), de.data(), n),
                              opt->quant.error(ce.data(), de.data(), n))
                        << "quantisation error";
                }
                // The inverse sees the dequantised block with its end of block, and the unquantised one.
                checkasm::fill_pair(pred.data(), other.data(), pred.size(), kPix, fill, rng);
                for (int pass = 0; pass < 2; pass++) {
                    // Pass 0 inverts the dequantised block up to its eob. Pass 1 inverts the
                    // unquantised coefficients with eob = n, which gives larger values over the
                    // full block.
                    const int16_t *c = pass ? ce.data() : de.data();
                    const int e = pass ? n : eob;
                    if (checkasm::differs(ref->itx.inv_txfm_add[type][tx], opt->itx.inv_txfm_add[type][tx])) {
                        // The destination starts as other and is written at offset 2. The whole
                        // kPix x 66 buffer is compared, so writes beyond w x h count.
                        pe = other;
                        po = other;
                        ref->itx.inv_txfm_add[type][tx](c, e, pred.data(), kPix, pe.data() + 2, kPix);
                        opt->itx.inv_txfm_add[type][tx](c, e, pred.data(), kPix, po.data() + 2, kPix);
                        EXPECT_TRUE(checkasm::same_bytes(pe.data(), po.data(), kPix, kPix, 66))
                            << "inverse add " << pass;
                    }
                    if (checkasm::differs(ref->itx.inv_txfm[type][tx], opt->itx.inv_txfm[type][tx])) {
                        std::fill(ie.begin(), ie.end(), 0x7777);
                        std::fill(io.begin(), io.end(), 0x7777);
                        ref->itx.inv_txfm[type][tx](c, e, ie.data(), kRes);
                        opt->itx.inv_txfm[type][tx](c, e, io.data(), kRes);
                        EXPECT_EQ(ie, io) << "inverse " << pass;
                    }
                }
            }
        }
    }
    // Quantisation error over the whole 16-bit range: differences that leave 16 bits, the
    // extremes (a -32768 difference squares to 2^30 and pairs to 2^31), every count up to 1024.
    {
        Rng rng(checkasm::slot_seed("txfm/error"));
        std::vector<int16_t> a(1024), b(1024);
        for (int iter = 0; iter < 64; iter++) {
            // n is a multiple of 16 from 16 to 1024. In case 3, b is -a - 1 at every fifth index:
            // a = 32767 pairs with b = -32768, a difference of 65535.
            const int n = 16 * rng.range(1, 64);
            for (int i = 0; i < n; i++) {
                switch (iter % 4) {
                case 0:
                    a[i] = (int16_t)rng.range(-32768, 32767), b[i] = (int16_t)rng.range(-32768, 32767);
                    break;
                case 1:
                    a[i] = -32768, b[i] = (int16_t)(i % 3 ? 0 : 32767);
                    break;
                case 2:
                    a[i] = (int16_t)rng.range(-2000, 2000), b[i] = (int16_t)(a[i] + rng.range(-300, 300));
                    break;
                default:
                    a[i] = (int16_t)(i % 2 ? 32767 : -32768), b[i] = (int16_t)(i % 5 ? 0 : -a[i] - 1);
                    break;
                }
            }
            SCOPED_TRACE("txfm/error iter " + std::to_string(iter) + " n " + std::to_string(n));
            if (checkasm::differs(ref->quant.error, opt->quant.error)) {
                EXPECT_EQ(ref->quant.error(a.data(), b.data(), n), opt->quant.error(a.data(), b.data(), n));
            }
        }
    }
    // Dequantisation of levels over the whole 16-bit range (the 24-bit mask and the clamp both
    // bite), with the quantiser's sparse blocks and the largest steps.
    {
        Rng rng(checkasm::slot_seed("txfm/dequant"));
        std::vector<int16_t> lv(1024), de(1024), dq(1024);
        for (int k = 0; k < 3; k++)
            for (int iter = 0; iter < 40; iter++) {
                // break ends only this class's loop, so classes without a vector dequant are
                // skipped while the later ones still run.
                if (!checkasm::differs(ref->itx.dequant[k], opt->itx.dequant[k]))
                    break;
                // n = 16 << 0..6 gives 16 to 1024. Dense modes 2 and 3 fill every level with 32767
                // or -32768, by parity of iter.
                const int n = 16 << rng.range(0, 6), dense = rng.range(0, 3);
                for (auto &v : lv)
                    v = (int16_t)(dense == 0   ? rng.range(-3, 3)
                                  : dense == 1 ? rng.range(-32768, 32767)
                                  : iter & 1   ? 32767
                                               : -32768);
                // The first four iterations use 65535 for both steps; after that, steps are random
                // in 4..1828.
                const int dc_q = iter < 4 ? 65535 : rng.range(4, 1828),
                          ac_q = iter < 4 ? 65535 : rng.range(4, 1828);
                SCOPED_TRACE("txfm/dequant class " + std::to_string(k) + " n " + std::to_string(n) + " q " +
                             std::to_string(dc_q) + "/" + std::to_string(ac_q));
                // Both outputs start as 0x7777 and are compared whole, so entries past n that a
                // kernel writes differently fail.
                std::fill(de.begin(), de.end(), 0x7777);
                std::fill(dq.begin(), dq.end(), 0x7777);
                ref->itx.dequant[k](lv.data(), n, dc_q, ac_q, de.data());
                opt->itx.dequant[k](lv.data(), n, dc_q, ac_q, dq.data());
                EXPECT_EQ(de, dq);
            }
    }
    // 1-D kernels on lane-parallel data in the range the 2-D drivers feed them.
    Rng rng(checkasm::slot_seed("txfm/1d"));
    for (int kind = 0; kind < LUMO_TXFM1D_COUNT; kind++) {
        const int len = lumo_txfm1d_len(kind);
        for (int lanes : {4, 8, 16}) {
            SCOPED_TRACE("txfm/1d kind " + std::to_string(kind) + " lanes " + std::to_string(lanes));
            // Each value is in -4096..4096, laid out as len rows of lanes values. a and b are
            // copies, since the kernels work in place.
            std::vector<int32_t> in(len * lanes), a, b;
            for (auto &v : in)
                v = rng.range(-4096, 4096);
            if (checkasm::differs(ref->fwd.fwd1d[kind], opt->fwd.fwd1d[kind])) {
                a = b = in;
                ref->fwd.fwd1d[kind](a.data(), lanes, 16);
                opt->fwd.fwd1d[kind](b.data(), lanes, 16);
                EXPECT_EQ(a, b) << "forward 1-D";
            }
            if (checkasm::differs(ref->itx.inv1d[kind], opt->itx.inv1d[kind])) {
                a = b = in;
                ref->itx.inv1d[kind](a.data(), lanes, 16);
                opt->itx.inv1d[kind](b.data(), lanes, 16);
                EXPECT_EQ(a, b) << "inverse 1-D";
            }
        }
    }
}

void check_deblock(const lumo_dsp_t *ref, const lumo_dsp_t *opt)
{
    // Each table passes its own lim[sharp] to its own kernel, so the records themselves must match
    // first.
    EXPECT_EQ(0, memcmp(ref->deblock.lim, opt->deblock.lim, sizeof ref->deblock.lim)) << "limit records";
    constexpr int P = 48; // plane side
    std::vector<uint8_t> base(P * P), pe(P * P), po(P * P);
    for (int dir = 0; dir < LUMO_LF_DIRS; dir++)
        for (int len = 0; len < LUMO_LF_LENS; len++) {
            if (!checkasm::differs(ref->deblock.edge[dir][len], opt->deblock.edge[dir][len]))
                continue;
            const std::string slot = "deblock/dir" + std::to_string(dir) + "/len" + std::to_string(len);
            Rng rng(checkasm::slot_seed(slot));
            for (int iter = 0; iter < 400; iter++) {
                // Smooth sides with a step across the edge, so every filter path gets taken.
                const int step = rng.range(0, 3) == 0 ? rng.range(-40, 40) : rng.range(-4, 4);
                const int noise = rng.range(0, 3), level0 = rng.range(20, 235);
                for (int y = 0; y < P; y++)
                    for (int x = 0; x < P; x++) {
                        // The step starts at sample 16 across the edge, and the kernel pointer is
                        // (16, 16). The edge therefore lies between samples 15 and 16 in the
                        // filtered direction.
                        const int across = dir == LUMO_LF_VERT ? x : y;
                        const int v = level0 + (across >= 16 ? step : 0) + rng.range(-noise, noise);
                        base[y * P + x] = (uint8_t)std::clamp(v, 0, 255);
                    }
                // n is 1..4, and the trace reports it as n * 4. Each lvl entry is 0 with
                // probability one in four, otherwise 1..63, and sharp picks one of 8 limit
                // records.
                const int n = rng.range(1, 4), sharp = rng.range(0, 7);
                uint8_t lvl[4];
                for (auto &l : lvl)
                    l = (uint8_t)(rng.range(0, 3) == 0 ? 0 : rng.range(1, 63));
                pe = base;
                po = base;
                SCOPED_TRACE(checkasm::where(slot, std::to_string(n * 4).c_str(), "smooth-step") +
                             " sharpness " + std::to_string(sharp));
                ref->deblock.edge[dir][len](pe.data() + 16 * P + 16, P, lvl, n, ref->deblock.lim[sharp]);
                opt->deblock.edge[dir][len](po.data() + 16 * P + 16, P, lvl, n, opt->deblock.lim[sharp]);
                EXPECT_TRUE(checkasm::same_bytes(pe.data(), po.data(), P, P, P));
            }
        }
}

void check_cdef(const lumo_dsp_t *ref, const lumo_dsp_t *opt)
{
    const lumo_cdef_fns_t &r = ref->cdef, &o = opt->cdef;
    Rng rng(checkasm::slot_seed("cdef"));
    std::vector<uint8_t> pix(24 * 24), a(24 * 24), b(24 * 24);
    std::vector<uint16_t> tmp(LUMO_CDEF_TMP_STRIDE * LUMO_CDEF_TMP_ROWS);
    for (int iter = 0; iter < 600; iter++) {
        const int fill = iter % checkasm::kFills;
        // fill_pair writes a pattern into pix and uses a only as its second buffer; a is reset to
        // 0xA5 before the filter.
        checkasm::fill_pair(pix.data(), a.data(), pix.size(), 24, fill, rng);
        if (checkasm::differs(r.dir, o.dir)) {
            // The var outputs start with different values, so they can only agree if both kernels
            // store one.
            uint32_t ve = 0, vo = 1;
            SCOPED_TRACE(checkasm::where("cdef/dir", "8x8", checkasm::fill_name(fill)));
            EXPECT_EQ(r.dir(pix.data() + 25, 24, &ve), o.dir(pix.data() + 25, 24, &vo));
            EXPECT_EQ(ve, vo);
        }
        // Padded input: samples near a base level, some positions outside the frame.
        const int lvl = rng.range(0, 255), spread = rng.range(0, 3) ? rng.range(0, 12) : 255;
        const bool edge = rng.range(0, 2) == 0;
        for (int y = 0; y < LUMO_CDEF_TMP_ROWS; y++)
            for (int x = 0; x < LUMO_CDEF_TMP_STRIDE; x++) {
                const bool outside = edge && (x < 2 || y < 2);
                tmp[y * LUMO_CDEF_TMP_STRIDE + x] =
                    outside ? LUMO_CDEF_NONE : (uint16_t)std::clamp(lvl + rng.range(-spread, spread), 0, 255);
            }
        const int size = iter % LUMO_CDEF_SIZES;
        // The continue comes after every generator draw for this iteration, so skipping a size
        // does not shift the cases that other sizes see.
        if (!checkasm::differs(r.filter[size], o.filter[size]))
            continue;
        const int sec_opts[4] = {0, 1, 2, 4};
        const int pri = rng.range(0, 15), sec = sec_opts[rng.range(0, 3)], dir = rng.range(0, 7),
                  damping = rng.range(2, 6);
        SCOPED_TRACE(checkasm::where("cdef/filter", std::to_string(size).c_str(), checkasm::fill_name(fill)) +
                     " pri " + std::to_string(pri) + " sec " + std::to_string(sec) + " dir " +
                     std::to_string(dir) + " damping " + std::to_string(damping));
        std::fill(a.begin(), a.end(), 0xA5);
        std::fill(b.begin(), b.end(), 0xA5);
        const uint16_t *in = tmp.data() + 2 * LUMO_CDEF_TMP_STRIDE + 2;
        // Output goes at (1, 1) of a 24x24 area that starts as 0xA5, and every byte is compared.
        r.filter[size](a.data() + 25, 24, in, pri, sec, dir, damping);
        o.filter[size](b.data() + 25, 24, in, pri, sec, dir, damping);
        EXPECT_TRUE(checkasm::same_bytes(a.data(), b.data(), 24, 24, 24));
    }
}

// Strength selection over error tables with many ties (small ranges) and with wide values: the
// first minimum in luma-major order must win in both.
void check_cdef_select(const lumo_dsp_t *ref, const lumo_dsp_t *opt)
{
    if (!checkasm::differs(ref->cdef.select, opt->cdef.select))
        return;
    Rng rng(checkasm::slot_seed("cdef/select"));
    for (int iter = 0; iter < 120; iter++) {
        // The first 64 iterations cover every candidate count from 1 to 64; n is at most 8, which
        // matches the 8-entry outputs.
        const int nb = rng.range(1, 40), nc = iter < 64 ? iter + 1 : rng.range(1, 64), n = rng.range(1, 8);
        const int spread = iter % 3; // 0: ties everywhere, 1: moderate, 2: wide 40-bit errors
        // The two scratch buffers start with different contents, so output that depends on scratch
        // a kernel never wrote shows up as a mismatch.
        std::vector<uint64_t> ey(nb * nc), euv(nb * nc), scratch(nb, 0x5A5A), scratch2(nb, 0xA5A5);
        for (size_t i = 0; i < ey.size(); i++) {
            ey[i] = spread == 0   ? rng.range(0, 3)
                    : spread == 1 ? rng.range(0, 5000)
                                  : ((uint64_t)rng.next() << 8);
            euv[i] = spread == 0   ? rng.range(0, 3)
                     : spread == 1 ? rng.range(0, 5000)
                                   : ((uint64_t)rng.next() << 8);
        }
        uint8_t le[8], ce[8], lo[8], co[8];
        SCOPED_TRACE("cdef/select nb " + std::to_string(nb) + " nc " + std::to_string(nc) + " n " +
                     std::to_string(n) + " spread " + std::to_string(spread));
        const uint64_t te = ref->cdef.select(ey.data(), euv.data(), nb, nc, n, le, ce, scratch.data());
        const uint64_t to = opt->cdef.select(ey.data(), euv.data(), nb, nc, n, lo, co, scratch2.data());
        EXPECT_EQ(te, to);
        // Only the first n chosen strengths are defined, so only those are compared.
        EXPECT_EQ(0, memcmp(le, lo, n)) << "luma strengths";
        EXPECT_EQ(0, memcmp(ce, co, n)) << "chroma strengths";
    }
}

void check_lr(const lumo_dsp_t *ref, const lumo_dsp_t *opt)
{
    const lumo_lr_fns_t &r = ref->lr, &o = opt->lr;
    // Rows have room for the widest block, LUMO_LR_PAD samples each side and 16 more; in points
    // LUMO_LR_PAD rows and columns into src.
    constexpr ptrdiff_t S = LUMO_LR_MAX_W + 2 * LUMO_LR_PAD + 16;
    constexpr int R = LUMO_LR_MAX_H + 2 * LUMO_LR_PAD;
    std::vector<uint8_t> src(S * R), other(S * R), de(S * R), dout(S * R);
    std::vector<int32_t> f0(S * LUMO_LR_MAX_H), f1(S * LUMO_LR_MAX_H), g(S * LUMO_LR_MAX_H);
    Rng rng(checkasm::slot_seed("lr"));
    for (int iter = 0; iter < 60; iter++) {
        const int fill = iter % checkasm::kFills;
        checkasm::fill_pair(src.data(), other.data(), src.size(), S, fill, rng);
        // The first 20 iterations use widths 1..20 so every small width is hit; after that, width
        // and height are random up to the maxima.
        const int w = iter < 20 ? iter + 1 : rng.range(1, LUMO_LR_MAX_W), h = rng.range(1, LUMO_LR_MAX_H);
        const uint8_t *in = src.data() + LUMO_LR_PAD * S + LUMO_LR_PAD;
        const std::string wh = std::to_string(w) + "x" + std::to_string(h);
        if (checkasm::differs(r.wiener, o.wiener)) {
            // Symmetric taps within the AV1 coefficient ranges, summing to 128.
            int16_t hf[7], vf[7];
            for (int16_t *f : {hf, vf}) {
                f[0] = f[6] = (int16_t)rng.range(-5, 10);
                f[1] = f[5] = (int16_t)rng.range(-23, 8);
                f[2] = f[4] = (int16_t)rng.range(-17, 46);
                // The centre tap makes the seven taps sum to 128. For example, 3, -7, 15 give a
                // centre of 128 - 2 * 11 = 106.
                f[3] = (int16_t)(128 - 2 * (f[0] + f[1] + f[2]));
            }
            SCOPED_TRACE(checkasm::where("lr/wiener", wh.c_str(), checkasm::fill_name(fill)));
            de = other;
            dout = other;
            // Both outputs start as other and are written at offset 1, and the whole S x R area is
            // compared.
            r.wiener(de.data() + 1, S, in, S, w, h, hf, vf);
            o.wiener(dout.data() + 1, S, in, S, w, h, hf, vf);
            EXPECT_TRUE(checkasm::same_bytes(de.data(), dout.data(), S, S, R));
        }
        const int set = rng.range(0, 15);
        // Each parameter row gives a radius and value for each box pass. A zero radius means that
        // pass is not computed and sgr_mix gets nullptr for it.
        const int r0 = lumo_sgr_params[set][0], e0 = lumo_sgr_params[set][1];
        const int r1 = lumo_sgr_params[set][2], e1 = lumo_sgr_params[set][3];
        SCOPED_TRACE(checkasm::where("lr/sgr", wh.c_str(), checkasm::fill_name(fill)) + " set " +
                     std::to_string(set));
        // The plain box outputs are the reference for the vector boxes and the inputs for sgr_mix
        // and proj_stats below.
        if (r0)
            r.box[0](f0.data(), S, in, S, w, h, e0);
        if (r1)
            r.box[1](f1.data(), S, in, S, w, h, e1);
        for (int pass = 0; pass < 2; pass++) {
            if (!(pass ? r1 : r0) || !checkasm::differs(r.box[pass], o.box[pass]))
                continue;
            // g starts as a sentinel, but only w x h is compared. Setting y = h with break stops
            // both loops at the first difference.
            std::fill(g.begin(), g.end(), 0x5A5A5A5A);
            o.box[pass](g.data(), S, in, S, w, h, pass ? e1 : e0);
            const std::vector<int32_t> &want = pass ? f1 : f0;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    if (want[y * S + x] != g[y * S + x]) {
                        ADD_FAILURE() << "box " << pass << " first difference at (" << x << ", " << y << ")";
                        y = h;
                        break;
                    }
        }
        if (checkasm::differs(r.sgr_mix, o.sgr_mix)) {
            // x0 and x1 are drawn separately, and the kernel gets x0 and 128 - x0 - x1.
            const int x0 = rng.range(-96, 31), x1 = rng.range(-32, 95);
            de = other;
            dout = other;
            r.sgr_mix(de.data() + 1, S, in, S, r0 ? f0.data() : nullptr, r1 ? f1.data() : nullptr, S, w, h,
                      x0, 128 - x0 - x1);
            o.sgr_mix(dout.data() + 1, S, in, S, r0 ? f0.data() : nullptr, r1 ? f1.data() : nullptr, S, w, h,
                      x0, 128 - x0 - x1);
            EXPECT_TRUE(checkasm::same_bytes(de.data(), dout.data(), S, S, R))
                << "sgr_mix " << x0 << " " << x1;
        }
        // Statistics of the filter search: the source against the padded reconstruction.
        const uint8_t *org = other.data() + LUMO_LR_PAD * S + LUMO_LR_PAD;
        if (checkasm::differs(r.sse, o.sse)) {
            EXPECT_EQ(r.sse(org, S, in, S, w, h), o.sse(org, S, in, S, w, h)) << "sse";
        }
        if (checkasm::differs(r.proj_stats, o.proj_stats)) {
            int64_t he[3], ce[2], ho[3], co[2];
            for (int k = 0; k < 4; k++) {
                // Bit 0 of k adds the first box output and bit 1 the second; combinations needing
                // a box the parameter row left out are skipped.
                const int32_t *p0 = k & 1 ? f0.data() : nullptr, *p1 = k & 2 ? f1.data() : nullptr;
                if ((p0 && !r0) || (p1 && !r1))
                    continue;
                r.proj_stats(org, S, in, S, p0, p1, S, w, h, he, ce);
                o.proj_stats(org, S, in, S, p0, p1, S, w, h, ho, co);
                EXPECT_TRUE(!memcmp(he, ho, sizeof he) && !memcmp(ce, co, sizeof ce))
                    << "proj_stats passes " << k;
            }
        }
        // Runs only on every fourth iteration, 15 of the 60. M has win * win entries and H has
        // (win * win)^2. The sentinels 7 and 9 differ, and only those prefixes are compared.
        if (checkasm::differs(r.wiener_stats, o.wiener_stats) && iter % 4 == 0) {
            for (int win : {7, 5}) {
                std::vector<int64_t> me(49, 7), mo(49, 9), he(49 * 49, 7), ho(49 * 49, 9);
                r.wiener_stats(org, S, in, S, w, h, win, me.data(), he.data());
                o.wiener_stats(org, S, in, S, w, h, win, mo.data(), ho.data());
                const int n = win * win;
                EXPECT_TRUE(std::equal(me.begin(), me.begin() + n, mo.begin()))
                    << "wiener_stats M win " << win;
                EXPECT_TRUE(std::equal(he.begin(), he.begin() + n * n, ho.begin()))
                    << "wiener_stats H win " << win;
            }
        }
    }
}

// Each Register object appends its name and checker to checkasm::families() during static
// initialisation.
const checkasm::Register reg_residual("residual", check_residual);
const checkasm::Register reg_txfm("transform+quant", check_transforms);
const checkasm::Register reg_deblock("deblock", check_deblock);
const checkasm::Register reg_cdef("cdef", check_cdef);
const checkasm::Register reg_cdef_select("cdef-select", check_cdef_select);
const checkasm::Register reg_lr("lr", check_lr);

} // namespace
