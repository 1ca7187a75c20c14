// Transform-type search of one unit and the transform-domain distortion it ranks types by: the
// distortion must track the pixel error the decoder's reconstruction leaves, the search must
// keep the first strictly cheapest candidate, honour its bound and stop once nothing is coded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "bitstream/ctx_tables.h"
#include "dsp/itx.h"
#include "encoder/frame_enc.h"
#include "encoder/rdoq.h"
#include "encoder/syntax.h"
#include "encoder/tx_enc.h"
#include "encoder/tx_search.h"

namespace {

using namespace lumo_tab;

// A frame encoder after one coded 64x64 frame: its first row context holds a walk and CDFs
// from which unit rate tables are built.
struct coded_frame {
    lumo_frame_enc_t *fe = nullptr;
    lumo_bit_costs_t *bc = nullptr;
    std::vector<uint8_t> pix[3];

    explicit coded_frame(int qindex)
    {
        lumo_seq_hdr_t s{};
        s.i_level_idx = 31;
        s.i_max_width = s.i_max_height = 64;
        s.i_frame_width_bits = s.i_frame_height_bits = 8;
        s.b_enable_intra_edge_filter = 1;
        s.b_enable_order_hint = 1;
        s.i_order_hint_bits = 7;
        s.i_seq_force_screen_content_tools = LUMO_SELECT_SCREEN_CONTENT_TOOLS;
        s.i_seq_force_integer_mv = LUMO_SELECT_INTEGER_MV;
        s.i_bit_depth = 8;
        s.i_color_primaries = LUMO_CP_UNSPECIFIED, s.i_transfer_characteristics = LUMO_TC_UNSPECIFIED;
        s.i_matrix_coefficients = LUMO_MC_UNSPECIFIED;
        s.i_subsampling_x = s.i_subsampling_y = 1;
        lumo_frame_enc_cfg_t cfg{};
        cfg.i_qindex = qindex, cfg.i_preset = 1, cfg.i_tile_cols = cfg.i_tile_rows = cfg.i_threads = 1;
        fe = lumo_frame_enc_open(&s, &cfg);
        if (!fe)
            return;
        lumo_fe_plane_t src[3];
        for (int p = 0; p < 3; p++) {
            const int w = p ? 32 : 64;
            pix[p].assign((size_t)w * w, 0);
            for (size_t i = 0; i < pix[p].size(); i++)
                pix[p][i] = (uint8_t)(i % w * 2 + i / w * 3);
            src[p] = {pix[p].data(), w, w, w};
        }
        bc = new lumo_bit_costs_t;
        if (lumo_frame_enc_encode(fe, src, 1)) {
            lumo_frame_enc_close(fe);
            fe = nullptr;
            return;
        }
        lumo_build_bit_costs(fe->p_rows[0].syn.p_cdf, bc, 0, (1u << LUMO_TX_SIZES_ALL) - 1, 0, 1, 0);
    }
    ~coded_frame()
    {
        lumo_frame_enc_close(fe);
        delete bc;
    }
};

// Source and prediction of one unit: a smooth prediction and a source that departs from it by
// a ramp (which some types compact better than DCT) plus noise.
struct unit_pixels {
    uint8_t src[64 * 64], pred[64 * 64];
    unit_pixels(std::mt19937 &rng, int w, int h, int noise, int ramp)
    {
        const int base = 60 + (int)(rng() % 100);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                pred[y * 64 + x] = (uint8_t)base;
                const int v =
                    base + ramp * (y + x / 2) / 4 + (noise ? (int)(rng() % (2 * noise + 1)) - noise : 0);
                src[y * 64 + x] = (uint8_t)std::clamp(v, 0, 255);
            }
    }
};

struct unit_case {
    int tx, type;
};
const unit_case kUnits[] = {
    {LUMO_TX_4X4, LUMO_DCT_DCT},    {LUMO_TX_4X4, LUMO_ADST_ADST},  {LUMO_TX_8X8, LUMO_ADST_DCT},
    {LUMO_TX_8X8, LUMO_IDTX},       {LUMO_TX_16X16, LUMO_DCT_ADST}, {LUMO_TX_16X16, LUMO_DCT_DCT},
    {LUMO_TX_32X32, LUMO_DCT_DCT},  {LUMO_TX_8X16, LUMO_V_DCT},     {LUMO_TX_16X8, LUMO_H_DCT},
    {LUMO_TX_4X16, LUMO_ADST_ADST}, {LUMO_TX_16X4, LUMO_DCT_DCT},   {LUMO_TX_8X32, LUMO_DCT_DCT},
    {LUMO_TX_32X16, LUMO_DCT_DCT},  {LUMO_TX_64X64, LUMO_DCT_DCT},  {LUMO_TX_16X64, LUMO_DCT_DCT},
};

// The transform-domain error of every size class stands for 16 x the pixel SSE of the rebuilt
// unit, 64-sample transforms with the energy of the coefficients they drop.
TEST(TxDomainDist, TracksTheRebuiltPixelError)
{
    lumo_dsp_t dsp;
    lumo_dsp_init(&dsp, 0);
    lumo_tx_kernels_t k;
    ASSERT_EQ(lumo_tx_kernels_init(&k, &dsp, 0, 0, 0), 0);
    std::mt19937 rng(5);
    for (const unit_case &u : kUnits)
        for (int qindex : {60, 140, 220}) {
            const int w = lumo_tx_w(u.tx), h = lumo_tx_h(u.tx);
            double td = 0, px = 0;
            for (int rep = 0; rep < 8; rep++) {
                unit_pixels up(rng, w, h, 12, 3);
                int32_t levels[1024];
                lumo_tx_quant_t q;
                ASSERT_EQ(
                    lumo_tx_quantize(&k, up.src, 64, up.pred, 64, u.tx, u.type, qindex, 0, false, levels, &q),
                    0);
                uint8_t rec[64 * 64];
                memcpy(rec, up.pred, sizeof(rec));
                ASSERT_EQ(lumo_tx_rebuild(&k, rec, 64, u.tx, u.type, qindex, 0, false, &q), 0);
                td += (double)q.i_dist;
                px += 16.0 * (double)lumo_tx_sse(up.src, 64, rec, 64, w, h);
            }
            ASSERT_GT(px, 0);
            EXPECT_NEAR(td / px, 1.0, 0.15) << "tx " << u.tx << " type " << u.type << " qindex " << qindex;
        }
    lumo_tx_kernels_free(&k);
}

// lumo_tx_encode is the two halves in a row: same levels, same reconstruction.
TEST(TxDomainDist, EncodeEqualsQuantizeThenRebuild)
{
    lumo_dsp_t dsp;
    lumo_dsp_init(&dsp, 0);
    lumo_tx_kernels_t k;
    ASSERT_EQ(lumo_tx_kernels_init(&k, &dsp, 0, 0, 0), 0);
    std::mt19937 rng(8);
    for (const unit_case &u : kUnits) {
        const int w = lumo_tx_w(u.tx), h = lumo_tx_h(u.tx);
        unit_pixels up(rng, w, h, 20, 2);
        int32_t la[1024], lb[1024];
        lumo_tx_quant_t q;
        ASSERT_EQ(lumo_tx_quantize(&k, up.src, 64, up.pred, 64, u.tx, u.type, 100, 0, false, la, &q), 0);
        uint8_t ra[64 * 64], rb[64 * 64];
        memcpy(ra, up.pred, sizeof(ra)), memcpy(rb, up.pred, sizeof(rb));
        ASSERT_EQ(lumo_tx_rebuild(&k, ra, 64, u.tx, u.type, 100, 0, false, &q), 0);
        lumo_tu_out_t o{};
        ASSERT_EQ(lumo_tx_encode(&k, up.src, 64, rb, 64, u.tx, u.type, 100, 0, false, w, h, lb, &o), 0);
        ASSERT_EQ(o.i_eob, q.i_eob);
        EXPECT_EQ(memcmp(la, lb, sizeof(int32_t) * (size_t)q.i_eob), 0);
        EXPECT_EQ(memcmp(ra, rb, sizeof(ra)), 0) << "tx " << u.tx;
        EXPECT_EQ(o.i_sse, lumo_tx_sse(up.src, 64, ra, 64, w, h));
    }
    lumo_tx_kernels_free(&k);
}

// Cost of one type on its own, as the search must cost it.
int64_t single_cost(const lumo_tx_search_in_t &in, int type, int *eob)
{
    int32_t levels[1024];
    lumo_tx_quant_t q;
    EXPECT_EQ(lumo_tx_quantize(in.k, in.p_src, in.i_src_stride, in.p_pred, in.i_pred_stride, in.i_tx, type,
                               in.i_qindex, 0, false, levels, &q, in.p_rdoq),
              0);
    int cul, dc;
    const int64_t r = lumo_coef_rate(in.p_ctx, levels, q.i_eob, q.i_eob ? type : LUMO_DCT_DCT, &cul, &dc);
    *eob = q.i_eob;
    return 128 * q.i_dist + ((in.i_lambda * (in.i_rate + r) + 256) >> 9);
}

TEST(TxTypeSearch, KeepsTheFirstCheapestAndStopsAsAsked)
{
    for (int qindex : {60, 160}) {
        coded_frame cf(qindex);
        ASSERT_NE(cf.fe, nullptr);
        lumo_syntax_tile_t *t = &cf.fe->p_rows[0].syn;
        std::mt19937 rng(21 + qindex);
        static const int kTx[] = {LUMO_TX_4X4, LUMO_TX_8X8, LUMO_TX_16X16, LUMO_TX_8X16, LUMO_TX_16X4};
        static const int kBs[] = {LUMO_BLOCK_4X4, LUMO_BLOCK_8X8, LUMO_BLOCK_16X16, LUMO_BLOCK_8X16,
                                  LUMO_BLOCK_16X4};
        int non_dct = 0, stopped_empty = 0;
        for (int iter = 0; iter < 300; iter++) {
            const int ti = iter % 5, tx = kTx[ti];
            lumo_block_rec_t b{};
            b.i_bsize = (uint8_t)kBs[ti];
            b.i_ref[0] = LUMO_INTRA_FRAME, b.i_ref[1] = LUMO_NONE_FRAME;
            b.i_y_mode = (uint8_t)(rng() % 13), b.i_qindex = (uint8_t)qindex, b.i_tx_size = (uint8_t)tx;
            lumo_coef_ctx_t cx;
            ASSERT_EQ(lumo_coef_ctx_init(t, cf.bc, &b, 0, tx, 0, 0, &cx), 0);
            uint8_t types[16];
            int n = 0;
            for (int ty = 1; ty < LUMO_TX_TYPES; ty++)
                if (lumo_syntax_tx_type_allowed(t, &b, tx, ty) && lumo_txfm_allowed(tx, ty))
                    types[n++] = (uint8_t)ty;
            const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
            // a quarter of the units are flat: nothing to code, the search ends with DCT_DCT
            const bool flat = iter % 4 == 3;
            unit_pixels up(rng, w, h, flat ? 0 : (int)(rng() % 30), flat ? 0 : (int)(rng() % 12) - 6);
            const lumo_tx_rdoq_t rq{&cx, cf.fe->i_lambda, INT64_MAX};
            lumo_tx_search_in_t in{&cf.fe->k,
                                   up.src,
                                   64,
                                   up.pred,
                                   64,
                                   tx,
                                   qindex,
                                   types,
                                   n,
                                   &cx,
                                   iter & 1 ? &rq : nullptr,
                                   cf.fe->i_lambda,
                                   (int64_t)(rng() % 4000),
                                   INT64_MAX};
            auto *out = new lumo_tx_search_out_t;
            ASSERT_EQ(lumo_tx_type_search(&in, out), 0);
            // expected: DCT, then each candidate in order kept when strictly cheaper, until the
            // best codes nothing
            int eob = 0;
            int64_t best = single_cost(in, LUMO_DCT_DCT, &eob);
            int best_type = LUMO_DCT_DCT, best_eob = eob, tried = 1;
            for (int i = 0; i < n && best_eob; i++) {
                const int64_t c = single_cost(in, types[i], &eob);
                tried++;
                if (c < best)
                    best = c, best_type = eob ? (int)types[i] : (int)LUMO_DCT_DCT, best_eob = eob;
            }
            EXPECT_EQ(out->i_type, best_type);
            EXPECT_EQ(out->i_cost, best);
            EXPECT_EQ(out->i_tried, tried);
            EXPECT_EQ(out->q.i_eob, best_eob);
            if (flat) {
                EXPECT_EQ(out->i_tried, 1);
            }
            non_dct += out->i_type != LUMO_DCT_DCT;
            stopped_empty += best_eob == 0;
            // the winner's levels are the ones its type quantises to
            int32_t levels[1024];
            lumo_tx_quant_t q;
            ASSERT_EQ(lumo_tx_quantize(&cf.fe->k, up.src, 64, up.pred, 64, tx, out->i_type, qindex, 0, false,
                                       levels, &q, in.p_rdoq),
                      0);
            if (q.i_eob == out->q.i_eob) {
                EXPECT_EQ(memcmp(levels, out->levels, sizeof(int32_t) * (size_t)q.i_eob), 0);
            }
            // the coefficient-sum ranking: DCT_DCT and only the candidate of least sum are coded
            if (n > 1 && best_eob) {
                int ranked = -1;
                int64_t least = INT64_MAX;
                for (int i = 0; i < n; i++) {
                    const int64_t a = lumo_tx_abs_sum(&cf.fe->k, up.src, 64, up.pred, 64, tx, types[i]);
                    ASSERT_GE(a, 0);
                    if (a < least)
                        least = a, ranked = types[i];
                }
                int e0 = 0, e1 = 0;
                const int64_t c0 = single_cost(in, LUMO_DCT_DCT, &e0), c1 = single_cost(in, ranked, &e1);
                lumo_tx_search_in_t est = in;
                est.b_estimate = true;
                ASSERT_EQ(lumo_tx_type_search(&est, out), 0);
                EXPECT_EQ(out->i_tried, 2);
                EXPECT_EQ(out->i_type, c1 < c0 && e1 ? ranked : (int)LUMO_DCT_DCT);
                EXPECT_EQ(out->i_cost, std::min(c0, c1));
            }
            // a bound below DCT_DCT's cost: nothing else is tried
            if (n && best_eob) {
                in.i_bound = single_cost(in, LUMO_DCT_DCT, &eob) - 1;
                ASSERT_EQ(lumo_tx_type_search(&in, out), 0);
                EXPECT_EQ(out->i_tried, 1);
                EXPECT_EQ(out->i_type, LUMO_DCT_DCT);
            }
            delete out;
        }
        EXPECT_GT(non_dct, 10) << "the ramps should make other types win sometimes";
        EXPECT_GT(stopped_empty, 50);
    }
}

// Every intra mode keeps DCT_DCT and at least one other type of the reduced intra set.
TEST(TxTypeSearch, ModeMasksKeepDctAndAnAlternative)
{
    const uint16_t intra2 =
        (1 << LUMO_ADST_DCT) | (1 << LUMO_DCT_ADST) | (1 << LUMO_ADST_ADST) | (1 << LUMO_IDTX);
    for (int m = 0; m <= LUMO_PAETH_PRED; m++) {
        const uint16_t k = lumo_intra_mode_tx_mask(m);
        EXPECT_TRUE(k & 1) << "mode " << m;
        EXPECT_NE(k & intra2, 0) << "mode " << m;
    }
}

} // namespace
