// Coefficient rate from the bit-cost tables and rate-distortion optimised quantisation: the
// table rate must equal the block syntax's own rate pass, and RDOQ must lower the unit cost it
// minimises while keeping levels a decoder can take.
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

namespace {

using namespace lumo_tab;

// Builds an 8-bit 4:2:0 sequence header whose maximum frame size is w by h, with intra edge
// filter, filter intra and order hints switched on, and screen content tools and integer motion
// vectors left to the frame's selection.
lumo_seq_hdr_t make_seq(int w, int h)
{
    lumo_seq_hdr_t s{};
    s.i_level_idx = 31;
    s.i_max_width = w, s.i_max_height = h;
    s.i_frame_width_bits = 8, s.i_frame_height_bits = 8;
    s.b_enable_intra_edge_filter = 1;
    s.b_enable_filter_intra = 1;
    s.b_enable_order_hint = 1;
    s.i_order_hint_bits = 7;
    s.i_seq_force_screen_content_tools = LUMO_SELECT_SCREEN_CONTENT_TOOLS;
    s.i_seq_force_integer_mv = LUMO_SELECT_INTEGER_MV;
    s.i_bit_depth = 8;
    s.i_color_primaries = LUMO_CP_UNSPECIFIED, s.i_transfer_characteristics = LUMO_TC_UNSPECIFIED;
    s.i_matrix_coefficients = LUMO_MC_UNSPECIFIED;
    s.i_subsampling_x = 1, s.i_subsampling_y = 1;
    return s;
}

// A frame encoder after one coded frame: its first row context holds adapted CDFs and a walk.
struct coded_frame {
    // Stays null when opening fails, and is reset to null when the single frame fails to encode,
    // so each test checks it before use.
    lumo_frame_enc_t *fe = nullptr;
    // The three source planes: luma is 64 by 64 and both chroma planes 32 by 32. They stay alive
    // for the whole object, since the plane descriptors passed to the encoder point into them.
    std::vector<uint8_t> pix[3];

    // Opens a one-tile, one-thread encoder for a 64 by 64 frame at the given qindex and preset,
    // then codes a single frame, either from a noisy ramp or from the spot pattern.
    explicit coded_frame(int qindex, int preset = 3, bool spots = false)
    {
        const lumo_seq_hdr_t seq = make_seq(64, 64);
        lumo_frame_enc_cfg_t cfg{};
        cfg.i_qindex = qindex, cfg.i_preset = preset, cfg.i_tile_cols = cfg.i_tile_rows = cfg.i_threads = 1;
        fe = lumo_frame_enc_open(&seq, &cfg);
        if (!fe)
            return;
        // A fixed seed makes every test see the same frame.
        std::mt19937 rng(3);
        lumo_fe_plane_t src[3];
        for (int p = 0; p < 3; p++) {
            const int w = p ? 32 : 64;
            pix[p].resize((size_t)w * w);
            for (size_t i = 0; i < pix[p].size(); i++) {
                if (!spots) {
                    // Ramp of 3 per column and 2 per row plus noise in 0..39. The cast keeps only
                    // the low 8 bits, so at x=63, y=63 the sum 315 plus noise comes out as 59 plus
                    // noise.
                    pix[p][i] = (uint8_t)(((i % w) * 3 + (i / w) * 2) + rng() % 40);
                } else {
                    // flat areas with a few small bright spots: one transform over a whole
                    // block smears each spot, smaller ones keep it local
                    const int x = (int)(i % w), y = (int)(i / w);
                    // Chroma is flat 128. Luma is 60 with a 3 by 3 square of 220 at the top-left
                    // corner of every 16 by 16 cell.
                    pix[p][i] = (uint8_t)(p ? 128 : ((x % 16 < 3 && y % 16 < 3) ? 220 : 60));
                }
            }
            // The three size fields of the descriptor are all w, because each plane is square and
            // tightly packed.
            src[p] = {pix[p].data(), w, w, w};
        }
        // A non-zero return counts as failure; the encoder is closed here so the destructor does
        // not see it.
        if (lumo_frame_enc_encode(fe, src, 1)) {
            lumo_frame_enc_close(fe);
            fe = nullptr;
        }
    }
    ~coded_frame() { lumo_frame_enc_close(fe); }
};

// Random levels in scan order: mostly small, a few large, the last one non-zero.
void random_levels(std::mt19937 &rng, int32_t *q, int eob)
{
    // Per position: 45% zero, 35% ±1, 12% ±2..4, 6% ±5..24 and 2% ±20..3019. The large tail
    // reaches the Golomb-coded range.
    for (int i = 0; i < eob; i++) {
        const int r = (int)(rng() % 100);
        int mag = r < 45   ? 0
                  : r < 80 ? 1
                  : r < 92 ? 2 + (int)(rng() % 3)
                  : r < 98 ? 5 + (int)(rng() % 20)
                           : 20 + (int)(rng() % 3000);
        // Forces the last position to 1..3 so the end of block always falls on a non-zero level,
        // as the rate pass expects.
        if (i == eob - 1 && !mag)
            mag = 1 + (int)(rng() % 3);
        q[i] = rng() & 1 ? -mag : mag;
    }
}

// For two qindex values, compares the table-driven coefficient rate with the syntax writer's own
// rate pass on 3000 random units, each with random neighbour contexts. It also checks that storing
// the returned contexts leaves the neighbour arrays exactly as the syntax pass left them.
TEST(CoefRate, EqualsTheSyntaxRatePass)
{
    for (int qindex : {40, 180}) {
        coded_frame cf(qindex);
        ASSERT_NE(cf.fe, nullptr);
        lumo_frame_enc_t *fe = cf.fe;
        lumo_syntax_tile_t *t = &fe->p_rows[0].syn;
        auto *bc = new lumo_bit_costs_t, *bc_inter = new lumo_bit_costs_t;
        // Both tables are built from the same adapted CDFs and differ only in the fifth argument;
        // the table built with 0 there is the one used for inter blocks below.
        lumo_build_bit_costs(t->p_cdf, bc, 0, 0, 1, 1, 0);
        lumo_build_bit_costs(t->p_cdf, bc_inter, 0, 0, 1, 0, 0);
        lumo_frame_state_t *fs = &fe->fs;
        std::mt19937 rng(11 + qindex);
        static const uint8_t sizes[] = {
            LUMO_BLOCK_4X4,   LUMO_BLOCK_8X8,   LUMO_BLOCK_16X16, LUMO_BLOCK_32X32,
            LUMO_BLOCK_64X64, LUMO_BLOCK_8X16,  LUMO_BLOCK_16X8,  LUMO_BLOCK_4X16,
            LUMO_BLOCK_16X4,  LUMO_BLOCK_8X32,  LUMO_BLOCK_32X8,  LUMO_BLOCK_16X64,
            LUMO_BLOCK_64X16, LUMO_BLOCK_32X64, LUMO_BLOCK_4X8,   LUMO_BLOCK_8X4};
        int checked = 0;
        for (int iter = 0; iter < 3000; iter++) {
            lumo_block_rec_t b{};
            // sizeof(sizes) is the element count here, because the elements are uint8_t: it picks
            // one of the 16 sizes.
            b.i_bsize = sizes[rng() % (sizeof(sizes))];
            b.i_mi_row = 0, b.i_mi_col = 0;
            b.i_ref[0] = LUMO_INTRA_FRAME, b.i_ref[1] = LUMO_NONE_FRAME;
            b.i_y_mode = (uint8_t)(rng() % 13), b.i_uv_mode = (uint8_t)(rng() % 13);
            b.i_qindex = (uint8_t)qindex;
            // a third of the blocks are inter: their own transform sets, tree sizes below the block
            const bool inter = rng() % 3 == 0;
            if (inter) {
                b.i_flags = LUMO_BF_INTER, b.i_y_mode = LUMO_NEWMV, b.i_uv_mode = LUMO_DC_PRED;
                b.i_ref[0] = LUMO_LAST_FRAME;
            } else if (rng() % 4 == 0 && std::max(lumo_block_w(b.i_bsize), lumo_block_h(b.i_bsize)) <= 32) {
                b.i_flags = LUMO_BF_FILTER_INTRA, b.i_y_mode = LUMO_DC_PRED;
                b.i_filter_intra_mode = (uint8_t)(rng() % 5);
            }
            // One unit in three is chroma, spread evenly over planes 1 and 2.
            const int plane = rng() % 3 == 0 ? 1 + (int)(rng() % 2) : 0;
            int tx = max_tx_size_rect[b.i_bsize];
            if (plane) {
                // Chroma block size under 4:2:0 subsampling. Units whose chroma transform is 64 by
                // 64, or squares up to it, are skipped and not counted.
                const int cbs = subsampled_size[b.i_bsize][1][1];
                tx = max_tx_size_rect[cbs];
                if (tx == LUMO_TX_64X64 || tx_size_sqr_up[tx] == LUMO_TX_64X64)
                    continue;
            } else if (rng() % 3 == 0) {
                // A third of luma units use a transform one level smaller. Only inter blocks may
                // go a second level down, matching the inter transform tree.
                tx = split_tx_size[tx];
                if (inter && rng() % 2)
                    tx = split_tx_size[tx];
            }
            b.i_tx_size = (uint8_t)tx;
            int type = LUMO_DCT_DCT;
            if (plane) {
                // The chroma type is derived from the block rather than chosen. Luma tries up to
                // 16 random types and keeps DCT_DCT if none of them is allowed.
                type = lumo_syntax_chroma_tx_type(t, &b, tx, 0, 0, t->i_tx_types);
            } else {
                for (int tries = 0; tries < 16; tries++) {
                    const int ty = (int)(rng() % LUMO_TX_TYPES);
                    if (lumo_syntax_tx_type_allowed(t, &b, tx, ty)) {
                        type = ty;
                        break;
                    }
                }
            }
            const int adj = adjusted_tx_size[tx];
            const int area = lumo_tx_w(adj) * lumo_tx_h(adj);
            // The coded area is that of the adjusted transform size, except that 16x64 and 64x16
            // are capped at 512.
            const int max_eob = (tx == LUMO_TX_16X64 || tx == LUMO_TX_64X16) ? 512 : area;
            // One unit in eight is empty. The rest get 1..min(max_eob, 16) or 1..min(max_eob,
            // 1024), half each; for example a 4x4 unit gets 1..16 either way.
            const int eob = rng() % 8 == 0 ? 0 : 1 + (int)(rng() % std::min(max_eob, rng() % 2 ? 16 : 1024));
            lumo_tu_rec_t tu{};
            tu.i_coeff = 0, tu.i_eob = (uint16_t)eob, tu.i_tx_size = (uint8_t)tx,
            tu.i_tx_type = (uint8_t)type;
            tu.i_plane = (uint8_t)plane;
            random_levels(rng, fs->p_coeffs, eob);
            // random neighbour contexts along the unit
            for (int i = 0; i < 16; i++) {
                // Only the first 16 context entries of each side are randomised. Level context is
                // zero a third of the time, otherwise 0..63; the DC context is 0..2.
                t->p_above_level[plane][i] = (uint8_t)(rng() % 3 ? rng() % 64 : 0);
                t->p_above_dc[plane][i] = (uint8_t)(rng() % 3);
                t->p_left_level[plane][i] = (uint8_t)(rng() % 3 ? rng() % 64 : 0);
                t->p_left_dc[plane][i] = (uint8_t)(rng() % 3);
            }
            // Snapshot of the contexts. The syntax pass updates them, so they are recorded after
            // it and then restored, letting the table path start from the same state and be
            // checked against the same result.
            uint8_t before[4][16], after[4][16];
            memcpy(before[0], t->p_above_level[plane], 16), memcpy(before[1], t->p_above_dc[plane], 16);
            memcpy(before[2], t->p_left_level[plane], 16), memcpy(before[3], t->p_left_dc[plane], 16);
            const int64_t exact = lumo_syntax_coeff_rate(t, &b, &tu);
            ASSERT_EQ(t->i_error, 0) << t->p_error;
            memcpy(after[0], t->p_above_level[plane], 16), memcpy(after[1], t->p_above_dc[plane], 16);
            memcpy(after[2], t->p_left_level[plane], 16), memcpy(after[3], t->p_left_dc[plane], 16);
            memcpy(t->p_above_level[plane], before[0], 16), memcpy(t->p_above_dc[plane], before[1], 16);
            memcpy(t->p_left_level[plane], before[2], 16), memcpy(t->p_left_dc[plane], before[3], 16);

            lumo_coef_ctx_t c;
            // Inter units must use the inter table to match the syntax pass.
            ASSERT_EQ(lumo_coef_ctx_init(t, inter ? bc_inter : bc, &b, plane, tx, 0, 0, &c), 0);
            // The rate call returns the neighbour level summary and DC category through these, and
            // store writes them back. The comparisons below therefore cover both the rate and the
            // context update.
            int cul = -1, dc_cat = -1;
            const int64_t est = lumo_coef_rate(&c, fs->p_coeffs, eob, type, &cul, &dc_cat);
            lumo_coef_ctx_store(t, plane, tx, 0, 0, cul, dc_cat);
            ASSERT_EQ(est, exact) << (inter ? "inter " : "intra ") << "bsize " << (int)b.i_bsize << " tx "
                                  << tx << " type " << type << " plane " << plane << " eob " << eob;
            ASSERT_EQ(memcmp(t->p_above_level[plane], after[0], 16), 0);
            ASSERT_EQ(memcmp(t->p_above_dc[plane], after[1], 16), 0);
            ASSERT_EQ(memcmp(t->p_left_level[plane], after[2], 16), 0);
            ASSERT_EQ(memcmp(t->p_left_dc[plane], after[3], 16), 0);
            checked++;
        }
        // Skipped chroma units lower the count, so only a lower bound is required.
        EXPECT_GT(checked, 1000);
        delete bc;
        delete bc_inter;
    }
}

// The intra search codes some blocks with their transform one level smaller where that is
// cheaper, never deeper; a decoder rebuilding them is checked by the encoder conformance tests.
TEST(IntraTxSplit, SmallDetailSplitsTheTransformOneLevel)
{
    // Qindex 100 at preset 5 on the spot pattern, where a smaller transform keeps each spot local.
    coded_frame cf(100, 5, true);
    ASSERT_NE(cf.fe, nullptr);
    const lumo_frame_state_t &fs = cf.fe->fs;
    int split = 0, blocks = 0;
    const lumo_block_rec_t *last = nullptr;
    for (int r = 0; r < fs.i_mi_rows; r++)
        for (int c = 0; c < fs.i_mi_cols; c++) {
            // Each mode-info cell points at the block covering it. Only a block's top-left cell
            // counts it, and last skips repeats of the same block along a row.
            const lumo_block_rec_t *b = fs.pp_mi[r * fs.i_mi_stride + c];
            if (!b || b == last || b->i_mi_row != r || b->i_mi_col != c)
                continue;
            last = b, blocks++;
            const int full = max_tx_size_rect[b->i_bsize];
            // The only sizes accepted are the block's full transform and one split of it.
            ASSERT_TRUE(b->i_tx_size == full || b->i_tx_size == split_tx_size[full])
                << "block " << (int)b->i_bsize << " tx " << (int)b->i_tx_size;
            split += b->i_tx_size != full;
        }
    EXPECT_GT(blocks, 0);
    EXPECT_GT(split, 0) << "no block split its transform";
}

// Random residual units through the forward transform and the plain quantiser, with costs at
// the default CDFs of the qindex.
struct rdoq_case {
    // Kernels chosen with flag 0 in lumo_dsp_init; the tables below are the plain ones the test
    // quantises with.
    lumo_dsp_t dsp; // plain kernels
    lumo_tx_kernels_t k{};
    // Owned heap objects, freed in the destructor. bc is built from these CDFs without adaptation.
    lumo_cdf_set_t *cdf = new lumo_cdf_set_t;
    lumo_bit_costs_t *bc = new lumo_bit_costs_t;
    int qindex;

    explicit rdoq_case(int q) : qindex(q)
    {
        lumo_dsp_init(&dsp, 0);
        EXPECT_EQ(lumo_tx_kernels_init(&k, &dsp, 0, 0, 0), 0);
        lumo_cdf_init_default(cdf, q);
        lumo_build_bit_costs(cdf, bc, 0, 0, 1, 1, 0);
    }
    ~rdoq_case()
    {
        lumo_tx_kernels_free(&k);
        delete cdf;
        delete bc;
    }

    struct unit {
        // coef holds the forward transform output. qc0 and dq0 are the plain quantiser's levels
        // and dequantised values, and qc and dq are the working copies RDOQ rewrites. 1024 covers
        // the largest adjusted area, 32 by 32.
        int16_t coef[1024], qc[1024], dq[1024], qc0[1024], dq0[1024];
        int eob0, eob, n;
        lumo_coef_ctx_t ctx;
        lumo_qparam_t qp;
        lumo_rdoq_in_t in;
    };

    // Fills u with a random unit; false when the transform is not available.
    bool make(std::mt19937 &rng, int tx, int type, int plane, int amp, int64_t lambda, unit *u)
    {
        const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
        const int adj = adjusted_tx_size[tx];
        u->n = lumo_tx_w(adj) * lumo_tx_h(adj);
        if (!lumo_txfm_allowed(tx, type) || !k.p_dsp->fwd.fwd_txfm[type][tx])
            return false;
        alignas(32) int16_t res[64 * 64];
        const int smooth = (int)(rng() % 2);
        for (int i = 0; i < w * h; i++) {
            // Half the units add a horizontal ramp to uniform noise in [-amp, amp], clamped to
            // ±255. For example amp 40, w 8, column 0 gives a base of (0-4)*40/8 = -20.
            const int base = smooth ? ((i % w) - w / 2) * amp / w : 0;
            res[i] = (int16_t)std::clamp(base + (int)(rng() % (2 * amp + 1)) - amp, -255, 255);
        }
        k.p_dsp->fwd.fwd_txfm[type][tx](res, w, u->coef);
        const uint16_t *scan = lumo_tx_scan(tx, type);
        int16_t iscan[1024];
        // Inverse scan, from position to scan index, which the quantiser uses to find the end of
        // block.
        for (int i = 0; i < u->n; i++)
            iscan[scan[i]] = (int16_t)i;
        // Quantiser tables: index 0 for luma, 1 for both chroma planes.
        u->qp = lumo_quant_param(&k.qt[plane > 0], qindex);
        const int cls = lumo_tx_size_class(tx);
        // The quantiser kernel is picked by transform class and returns the plain end of block.
        u->eob0 = k.p_dsp->quant.quantize[cls](u->coef, u->n, iscan, &u->qp, u->qc0, u->dq0);
        memcpy(u->qc, u->qc0, sizeof(u->qc)), memcpy(u->dq, u->dq0, sizeof(u->dq));
        lumo_coef_ctx_t &c = u->ctx;
        memset(&c, 0, sizeof(c));
        const int ptype = plane > 0;
        c.p_cc = &bc->coeff[lumo_tx_size_ctx(tx)][ptype];
        // Sums the width and height log2, each capped at 5, minus 4, to select the end-position
        // cost table. For example 4x4 gives 0, 8x8 gives 2, and 16x64 gives 4+5-4 = 5.
        const int ms = std::min<int>(lumo_tx_w_log2[tx], 5) + std::min<int>(lumo_tx_h_log2[tx], 5) - 4;
        c.p_eob_pt[0] = bc->eob_pt[ms][ptype][0], c.p_eob_pt[1] = bc->eob_pt[ms][ptype][1];
        c.i_tx = tx, c.i_plane = plane;
        // Skip context is 0..6 for luma and 7..12 for chroma. The DC sign context is random, so
        // costs vary beyond the CDFs.
        c.i_skip_ctx = plane ? 7 + (int)(rng() % 6) : (int)(rng() % 7);
        c.i_dc_sign_ctx = (int)(rng() % 3);
        // Only non-DCT luma units carry a transform type cost, here 300..2299. It is subtracted
        // when the whole unit is cleared.
        if (!plane && type != LUMO_DCT_DCT)
            c.i_type_cost[type] = 300 + (int)(rng() % 2000);
        // Coefficients, scan, quantiser, class, type, lambda and costs, in the order RDOQ reads
        // them.
        u->in = {u->coef, scan, &u->qp, cls, type, lambda, &c};
        return true;
    }
};

struct unit_kind {
    int tx, type, plane;
};
// Eighteen unit kinds mixing sizes, one-dimensional and identity types, and both chroma planes.
// Combinations without a forward kernel are skipped by make.
const unit_kind kinds[] = {
    {LUMO_TX_4X4, LUMO_DCT_DCT, 0},   {LUMO_TX_4X4, LUMO_ADST_ADST, 0},   {LUMO_TX_8X8, LUMO_DCT_DCT, 0},
    {LUMO_TX_8X8, LUMO_V_DCT, 0},     {LUMO_TX_8X8, LUMO_H_DCT, 0},       {LUMO_TX_8X8, LUMO_IDTX, 0},
    {LUMO_TX_16X16, LUMO_DCT_DCT, 0}, {LUMO_TX_16X16, LUMO_DCT_ADST, 0},  {LUMO_TX_32X32, LUMO_DCT_DCT, 0},
    {LUMO_TX_64X64, LUMO_DCT_DCT, 0}, {LUMO_TX_16X64, LUMO_DCT_DCT, 0},   {LUMO_TX_8X32, LUMO_DCT_DCT, 0},
    {LUMO_TX_4X16, LUMO_ADST_DCT, 0}, {LUMO_TX_16X4, LUMO_DCT_ADST, 0},   {LUMO_TX_8X8, LUMO_DCT_DCT, 1},
    {LUMO_TX_16X16, LUMO_DCT_DCT, 2}, {LUMO_TX_32X32, LUMO_ADST_ADST, 1}, {LUMO_TX_4X8, LUMO_DCT_DCT, 2},
};

TEST(Rdoq, LowersTheUnitCostAndKeepsLevelsDecodable)
{
    for (int qindex : {20, 60, 120, 200, 255}) {
        rdoq_case rc(qindex);
        std::mt19937 rng(100 + qindex);
        // The lambda grows with the square of the DC step. The max keeps it at least 1 for the
        // smallest steps.
        const int64_t lambda = std::max<int64_t>(1, (int64_t)lumo_dc_q(qindex) * lumo_dc_q(qindex) * 88 / 24);
        int64_t sum_plain = 0, sum_rdoq = 0;
        int worse = 0, units = 0, moved = 0;
        for (const unit_kind &kd : kinds)
            for (int iter = 0; iter < 60; iter++) {
                auto *u = new rdoq_case::unit;
                const int amp = 2 + (int)(rng() % 60);
                if (!rc.make(rng, kd.tx, kd.type, kd.plane, amp, lambda, u)) {
                    delete u;
                    continue;
                }
                // Cost of the plain quantiser's levels, the baseline RDOQ is measured against.
                const int64_t j0 = lumo_rdoq_cost(&u->in, u->qc0, u->dq0, u->eob0);
                u->eob = lumo_rdoq(&u->in, u->eob0, u->qc, u->dq);
                const int64_t j1 = lumo_rdoq_cost(&u->in, u->qc, u->dq, u->eob);
                const uint16_t *scan = u->in.p_scan;
                // RDOQ may only pull the end of block back, never extend it, and an empty unit
                // stays empty.
                ASSERT_LE(u->eob, u->eob0);
                if (u->eob0 == 0) {
                    ASSERT_EQ(u->eob, 0);
                }
                if (u->eob > 0) {
                    ASSERT_NE(u->qc[scan[u->eob - 1]], 0) << "eob must follow the last level";
                }
                for (int i = 0; i < u->n; i++) {
                    const int pos = scan[i];
                    const int l = std::abs(u->qc[pos]), l0 = std::abs(u->qc0[pos]);
                    if (i >= u->eob) {
                        ASSERT_EQ(u->qc[pos], 0);
                    }
                    // Each level may stay, drop or rise by at most one against the plain level.
                    ASSERT_LE(l, l0 + 1) << "level grew by more than one";
                    if (l) {
                        ASSERT_EQ(u->qc[pos] < 0, u->coef[pos] < 0) << "sign flipped";
                    }
                    // Index 0 is the DC step and 1 the AC step. The dequantised magnitude is level
                    // times step, shifted right by the unit's log scale.
                    const int q = u->qp.p_dequant[pos ? 1 : 0];
                    const int d = (l * q) >> u->in.i_log_scale;
                    ASSERT_EQ(std::abs(u->dq[pos]), d) << "dequantised value of the level";
                }
                sum_plain += j0, sum_rdoq += j1;
                worse += j1 > j0;
                moved += u->eob < u->eob0;
                units++;
                delete u;
            }
        // Over all units the total cost must fall, and at most one unit in twenty may end up
        // worse.
        EXPECT_LT(sum_rdoq, sum_plain) << "qindex " << qindex;
        // greedy decisions may lose a little on a unit (contexts of positions decided later),
        // never often
        EXPECT_LE(worse * 20, units) << "qindex " << qindex << ": " << worse << " of " << units
                                     << " units worse";
        // At coarse qindex some unit must have its end of block moved, so the end-move path is
        // exercised.
        if (qindex >= 120) {
            EXPECT_GT(moved, 0) << "the end of block never moved at qindex " << qindex;
        }
    }
}

// The decision rule written out directly, position by position, without the encoder's
// precomputed neighbour tables and packed level buffer: the encoder's RDOQ must give the same
// levels and end of block for every unit.
namespace direct {

// Base-level context. It sums the five neighbour levels, each capped at 3, and maps the sum to
// min((sum+1)/2, 4). For example a sum of 5 gives 3. Two-dimensional classes add an offset by row
// and column, with DC fixed at 0; one-dimensional classes offset by row or column capped at 2.
int base_ctx(const uint8_t *lv, int stride, int tx, int cls, int bwl, int pos)
{
    const int row = pos >> bwl, cl = pos & ((1 << bwl) - 1);
    int mag = 0;
    for (int i = 0; i < 5; i++)
        mag += std::min<int>(
            lv[(row + sig_ref_diff_offset[cls][i][0]) * stride + cl + sig_ref_diff_offset[cls][i][1]], 3);
    const int ctx = std::min((mag + 1) >> 1, 4);
    if (cls == TX_CLASS_2D)
        return pos == 0 ? 0 : ctx + coeff_base_ctx_offset[tx][std::min(row, 4)][std::min(cl, 4)];
    return ctx + coeff_base_pos_ctx_offset[std::min(cls == TX_CLASS_VERT ? row : cl, 2)];
}

// Range context. It sums three neighbour levels (ignored for the last position), maps the sum to
// min((sum+1)/2, 6), and returns that at DC. Elsewhere it adds 7 near the origin and 14 otherwise.
// For example neighbours 2, 1 and 0 give 2, and a 2D position at row 1, column 0 gives 9.
int br_ctx(const uint8_t *lv, int stride, int cls, int bwl, int pos, bool zero)
{
    const int row = pos >> bwl, cl = pos & ((1 << bwl) - 1);
    int mag = 0;
    for (int i = 0; i < 3 && !zero; i++)
        mag += lv[(row + mag_ref_offset[cls][i][0]) * stride + cl + mag_ref_offset[cls][i][1]];
    mag = std::min((mag + 1) >> 1, 6);
    if (pos == 0)
        return mag;
    const bool near = cls == TX_CLASS_2D ? row < 2 && cl < 2 : cls == TX_CLASS_HORIZ ? cl == 0 : row == 0;
    return mag + (near ? 7 : 14);
}

// Cost of signalling an end of block. Positions 1 and 2 are their own classes; beyond that the
// class is the bit length of eob-1 plus one, with one extra bit. For example eob 5 gives class 4
// and extra bit (4>>1)&1 = 0, and eob 201 gives class 9.
int64_t eob_cost(const lumo_coef_ctx_t *c, int cls, int eob)
{
    if (eob <= 0)
        return 0;
    const int pt = eob <= 2 ? eob : 33 - __builtin_clz((uint32_t)(eob - 1));
    int64_t r = c->p_eob_pt[cls != TX_CLASS_2D][pt - 1];
    if (pt >= 3)
        r += c->p_cc->eob_extra[pt - 3][((eob - 1) >> (pt - 3)) & 1];
    return r;
}

// Greedy reference walking the scan from the last position back to DC. It chooses each level
// against already-decided later neighbours, may pull the end forward on the way, and finally
// compares the result with keeping only DC or clearing the unit. It returns the new end of block.
int rdoq(const lumo_rdoq_in_t *in, int eob, int16_t *qc, int16_t *dq)
{
    if (eob <= 0)
        return 0;
    const lumo_coef_ctx_t *c = in->p_ctx;
    const lumo_coeff_costs_t *cc = c->p_cc;
    const int adj = adjusted_tx_size[c->i_tx], bwl = lumo_tx_w_log2[adj], w = 1 << bwl;
    const int area = w * lumo_tx_h(adj), stride = w + 4, cls = tx_class(in->i_type);
    const int k = in->i_log_scale, s = 5 + 2 * k;
    // Distortion is shifted left by 5+2k, and rate is weighted by lambda/512 with rounding. For
    // example k=0, e=3, r=1024 and lambda=100 give (9<<5) + 200 = 488.
    const auto J = [&](int64_t e2, int64_t r) { return (e2 << s) + ((in->i_lambda * r + 256) >> 9); };
    // Context for the last coefficient's base cost, by how far down the scan it sits. In a 16 by
    // 16 unit, index 20 gives 1, 50 gives 2 and 100 gives 3.
    const auto eob_ctx = [&](int ci) { return ci == 0 ? 0 : ci <= area / 8 ? 1 : ci <= area / 4 ? 2 : 3; };
    // Level map with four zero columns and rows past the right and bottom edges, so neighbours
    // beyond the unit read as zero.
    std::vector<uint8_t> lvb((size_t)(lumo_tx_h(adj) + 4) * stride, 0);
    uint8_t *lv = lvb.data();
    const auto at = [&](int pos) { return (pos >> bwl) * stride + (pos & (w - 1)); };
    struct cand_t {
        int level;
        int64_t cost;
    };
    // Tries the truncated level lt and lt+1, and at the last position never 0. For example a=100,
    // q=40, k=0 tries 2 and 3, each with error 20. On equal cost the lower level is kept, because
    // the comparison is strict.
    const auto decide = [&](int ci, int pos, int a, int neg, int q, bool last) {
        const int lt = (a << k) / q;
        cand_t best{0, INT64_MAX};
        for (int l = last ? std::max(lt, 1) : lt; l <= lt + 1; l++) {
            const int64_t e = (int64_t)a - (((int64_t)l * q) >> k);
            // The last position pays its base cost from the end-of-block table, indexed by level
            // capped at 3, minus one. Other positions use the neighbour context.
            int64_t r = last ? cc->base_eob[eob_ctx(ci)][std::min(l, 3) - 1]
                             : cc->base[base_ctx(lv, stride, c->i_tx, cls, bwl, pos)][std::min(l, 3)];
            if (l > 2) {
                r += cc->br_rem[br_ctx(lv, stride, cls, bwl, pos, last)]
                               [std::min(l - 3, LUMO_COEFF_BASE_RANGE)];
                if (l > 14)
                    r += lumo_bit_cost_golomb(l - 15);
            }
            // DC signs cost by context; every other sign is a flat 512.
            if (l)
                r += ci == 0 ? cc->dc_sign[c->i_dc_sign_ctx][neg] : 512;
            if (J(e * e, r) < best.cost)
                best = {l, J(e * e, r)};
        }
        return best;
    };
    const auto set = [&](int pos, int level, int neg, int q) {
        // The map stores levels capped at 15, the most the contexts look at.
        lv[at(pos)] = (uint8_t)std::min(level, 15);
        const int d = (level * q) >> k;
        qc[pos] = (int16_t)(neg ? -level : level), dq[pos] = (int16_t)(neg ? -d : d);
    };
    // cur is the current end. tail is the cost of the positions decided under it, without the end
    // cost. full is the distortion-only cost of coding every visited position as zero. big becomes
    // true once any level reaches 14.
    int cur = eob, dc_level = 0;
    int64_t tail = 0, full = 0, dc_full = 0;
    bool big = false;
    for (int ci = eob - 1; ci >= 0; ci--) {
        const int pos = in->p_scan[ci], v = in->p_coeff[pos], a = std::abs(v), neg = v < 0;
        const int q = in->p_qp->p_dequant[pos ? 1 : 0];
        const int64_t d0 = J((int64_t)a * a, 0);
        // The position just before the current end is coded as the last coefficient, so it cannot
        // be zero.
        cand_t ch = decide(ci, pos, a, neg, q, ci == cur - 1);
        set(pos, ch.level, neg, q);
        tail += ch.cost, full += d0;
        // Only AC positions strictly before the current last, with a non-zero level and no level
        // of 14 or more seen yet, try becoming the new end. Everything after them then costs only
        // its zero distortion.
        if (ci > 0 && ci < cur - 1 && !big && ch.level) {
            const cand_t last = decide(ci, pos, a, neg, q, true);
            const int64_t end = full - d0 + last.cost + eob_cost(c, cls, ci + 1);
            if (end < tail + eob_cost(c, cls, cur)) {
                // Later positions are cleared in the map too, so earlier contexts see zeros there.
                for (int j = ci + 1; j < cur; j++)
                    lv[at(in->p_scan[j])] = 0, qc[in->p_scan[j]] = 0, dq[in->p_scan[j]] = 0;
                cur = ci + 1;
                // tail is rebased so it keeps excluding the end cost.
                tail = end - eob_cost(c, cls, cur);
                ch = last;
                set(pos, ch.level, neg, q);
            }
        }
        big = big || ch.level >= 14;
        if (ci == 0)
            dc_level = ch.level, dc_full = d0;
    }
    // A zero level at the end position empties the unit.
    if (cur > 0 && !qc[in->p_scan[cur - 1]])
        cur = 0;
    const int64_t keep = tail + eob_cost(c, cls, cur);
    int64_t clear;
    const int v0 = in->p_coeff[0];
    // The alternative is to keep only DC, recosted as the last coefficient with end-of-block
    // context 0 and range context 0 at end 1. With no DC level, the alternative is the skipped
    // unit, which costs the skip flag difference less the transform type cost it saves.
    if (dc_level) {
        const int64_t e = (int64_t)std::abs(v0) - (((int64_t)dc_level * in->p_qp->p_dequant[0]) >> k);
        int64_t r = cc->base_eob[0][std::min(dc_level, 3) - 1] + cc->dc_sign[c->i_dc_sign_ctx][v0 < 0];
        if (dc_level > 2)
            r += cc->br_rem[0][std::min(dc_level - 3, LUMO_COEFF_BASE_RANGE)];
        if (dc_level > 14)
            r += lumo_bit_cost_golomb(dc_level - 15);
        clear = full - dc_full + J(e * e, r) + eob_cost(c, cls, 1);
    } else {
        clear = full + J(0, (int64_t)cc->txb_skip[c->i_skip_ctx][1] - cc->txb_skip[c->i_skip_ctx][0] -
                                c->i_type_cost[in->i_type]);
    }
    // If clearing wins, every level after DC is zeroed, and DC too when it had no level.
    if (clear < keep) {
        for (int j = 1; j < cur; j++)
            qc[in->p_scan[j]] = 0, dq[in->p_scan[j]] = 0;
        cur = dc_level ? 1 : 0;
        if (!dc_level)
            qc[0] = 0, dq[0] = 0;
    }
    return cur;
}

} // namespace direct

// For every transform size, six types, all planes and several lambdas, the encoder's RDOQ must
// give the reference's end, levels and dequantised values. The rate it reports must equal the rate
// pass over those levels, with the same context outputs.
TEST(Rdoq, EqualsTheDirectDecisionRule)
{
    for (int qindex : {20, 90, 160, 255}) {
        rdoq_case rc(qindex);
        std::mt19937 rng(700 + qindex);
        const int64_t lambda = std::max<int64_t>(1, (int64_t)lumo_dc_q(qindex) * lumo_dc_q(qindex) * 88 / 24);
        int units = 0;
        for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++)
            for (int type : {LUMO_DCT_DCT, LUMO_ADST_DCT, LUMO_IDTX, LUMO_V_DCT, LUMO_H_DCT, LUMO_V_ADST})
                for (int iter = 0; iter < 12; iter++) {
                    auto *u = new rdoq_case::unit;
                    // big amplitudes reach levels above 14 (Golomb bits, no end moves)
                    const int amp = iter % 4 == 3 ? 200 + (int)(rng() % 3000) : 2 + (int)(rng() % 80);
                    const int64_t lam = iter % 3 == 0 ? lambda * (1 + (int64_t)(rng() % 8)) : lambda;
                    if (!rc.make(rng, tx, type, (int)(rng() % 3), amp, lam, u)) {
                        delete u;
                        continue;
                    }
                    int16_t qc[1024], dq[1024];
                    memcpy(qc, u->qc0, sizeof(qc)), memcpy(dq, u->dq0, sizeof(dq));
                    const int want = direct::rdoq(&u->in, u->eob0, qc, dq);
                    lumo_coef_rate_t rate;
                    const int got = lumo_rdoq(&u->in, u->eob0, u->qc, u->dq, &rate);
                    ASSERT_EQ(got, want) << "tx " << tx << " type " << type << " qindex " << qindex;
                    // the rate RDOQ reports for its result is the rate pass's over the same levels
                    int32_t lev[1024];
                    // Levels are gathered in scan order, the layout the rate pass reads.
                    for (int i = 0; i < got; i++)
                        lev[i] = u->qc[u->in.p_scan[i]];
                    int cul = -1, dc_cat = -1;
                    ASSERT_EQ(rate.i_rate, lumo_coef_rate(&u->ctx, lev, got, type, &cul, &dc_cat))
                        << "tx " << tx << " type " << type << " eob " << got;
                    ASSERT_EQ(rate.i_cul, cul);
                    ASSERT_EQ(rate.i_dc_cat, dc_cat);
                    ASSERT_EQ(memcmp(qc, u->qc, sizeof(int16_t) * (size_t)u->n), 0)
                        << "tx " << tx << " type " << type;
                    ASSERT_EQ(memcmp(dq, u->dq, sizeof(int16_t) * (size_t)u->n), 0)
                        << "tx " << tx << " type " << type;
                    units++;
                    delete u;
                }
        // Unavailable size and type pairs are skipped, so only a lower bound is checked.
        EXPECT_GT(units, 300);
    }
}

// With lambda 0 the rate term (0*r+256)>>9 is zero, so only distortion counts. No kept level may
// reconstruct farther from its coefficient than the plain quantiser's level.
TEST(Rdoq, WithoutRateItRoundsToTheNearestLevel)
{
    rdoq_case rc(100);
    std::mt19937 rng(5);
    for (const unit_kind &kd : kinds)
        for (int iter = 0; iter < 20; iter++) {
            auto *u = new rdoq_case::unit;
            if (!rc.make(rng, kd.tx, kd.type, kd.plane, 40, 0, u)) {
                delete u;
                continue;
            }
            const int eob = lumo_rdoq(&u->in, u->eob0, u->qc, u->dq);
            for (int i = 0; i < eob; i++) {
                const int pos = u->in.p_scan[i];
                const int64_t a = std::abs(u->coef[pos]);
                const int64_t e1 = a - std::abs(u->dq[pos]), e0 = a - std::abs(u->dq0[pos]);
                ASSERT_LE(e1 * e1, e0 * e0) << "position " << pos << " farther than the plain level";
            }
            delete u;
        }
}

// Coefficients, levels and the incoming end are all zero, so nothing is coded and all 64 levels
// stay zero.
TEST(Rdoq, ZeroUnitStaysZero)
{
    rdoq_case rc(150);
    std::mt19937 rng(9);
    auto *u = new rdoq_case::unit;
    ASSERT_TRUE(rc.make(rng, LUMO_TX_8X8, LUMO_DCT_DCT, 0, 1, 1000, u));
    memset(u->coef, 0, sizeof(u->coef)), memset(u->qc, 0, sizeof(u->qc)), memset(u->dq, 0, sizeof(u->dq));
    EXPECT_EQ(lumo_rdoq(&u->in, 0, u->qc, u->dq), 0);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(u->qc[i], 0);
    delete u;
}

// An isolated small coefficient far down the scan costs more to code than it saves: a large
// lambda drops it and the end of block moves to the coefficient before it.
TEST(Rdoq, DropsAnExpensiveLoneTrailingCoefficient)
{
    rdoq_case rc(120);
    std::mt19937 rng(1);
    auto *u = new rdoq_case::unit;
    ASSERT_TRUE(rc.make(rng, LUMO_TX_16X16, LUMO_DCT_DCT, 0, 1, 0, u));
    const int q = u->qp.p_dequant[1];
    memset(u->coef, 0, sizeof(u->coef));
    const uint16_t *scan = u->in.p_scan;
    u->coef[0] = (int16_t)(q * 20); // DC well above the step
    u->coef[scan[1]] = (int16_t)(q * 6);
    // 0.7 of the AC step. The check below of an end at 201 confirms it quantises to a non-zero
    // level at scan index 200.
    u->coef[scan[200]] = (int16_t)(q * 7 / 10); // just above the dead zone
    int16_t iscan[1024];
    for (int i = 0; i < 256; i++)
        iscan[scan[i]] = (int16_t)i;
    // Requantises the hand-built coefficients with kernel 0 so the plain levels and end match
    // them.
    u->eob0 = rc.k.p_dsp->quant.quantize[0](u->coef, 256, iscan, &u->qp, u->qc, u->dq);
    // Three non-zero levels with the lone one at scan index 200 give an end of 201.
    ASSERT_EQ(u->eob0, 201);
    u->in.i_lambda = (int64_t)lumo_dc_q(120) * lumo_dc_q(120) * 88 / 24;
    const int eob = lumo_rdoq(&u->in, u->eob0, u->qc, u->dq);
    // The end moves to just after scan index 1, and the DC and first AC levels survive.
    EXPECT_EQ(eob, 2);
    EXPECT_EQ(u->qc[scan[200]], 0);
    EXPECT_NE(u->qc[0], 0);
    EXPECT_NE(u->qc[scan[1]], 0);
    delete u;
}

// A lossless unit keeps the exact Walsh-Hadamard levels even when RDOQ is asked for; a lossy
// unit with RDOQ asked for reports it and rebuilds from the RDOQ levels.
TEST(Rdoq, LosslessUnitsIgnoreIt)
{
    // Qindex 0; each iteration codes a random 4 by 4 source against a random prediction twice.
    rdoq_case rc(0);
    std::mt19937 rng(21);
    for (int iter = 0; iter < 50; iter++) {
        uint8_t src[16], pred[16], a[16], b[16];
        for (int i = 0; i < 16; i++)
            src[i] = (uint8_t)(rng() % 256), pred[i] = (uint8_t)(rng() % 256);
        memcpy(a, pred, 16), memcpy(b, pred, 16);
        lumo_coef_ctx_t c{};
        // Cost table set for a 4 by 4 luma unit: size context 0 and end-position table 0, from
        // 2+2-4.
        c.p_cc = &rc.bc->coeff[0][0];
        c.p_eob_pt[0] = rc.bc->eob_pt[0][0][0], c.p_eob_pt[1] = rc.bc->eob_pt[0][0][1];
        c.i_tx = LUMO_TX_4X4;
        // A large lambda, 1<<20, which would strongly favour dropping levels if RDOQ ran.
        const lumo_tx_rdoq_t rq{&c, 1 << 20, INT64_MAX};
        int32_t la[16], lb[16];
        lumo_tu_out_t oa{}, ob{};
        // Identical calls except that only this one passes RDOQ settings. The levels, end and
        // rebuilt pixels must match the call without them.
        ASSERT_EQ(
            lumo_tx_encode(&rc.k, src, 4, a, 4, LUMO_TX_4X4, LUMO_DCT_DCT, 0, 0, true, 4, 4, la, &oa, &rq),
            0);
        ASSERT_EQ(lumo_tx_encode(&rc.k, src, 4, b, 4, LUMO_TX_4X4, LUMO_DCT_DCT, 0, 0, true, 4, 4, lb, &ob),
                  0);
        EXPECT_EQ(oa.b_rdoq, 0);
        ASSERT_EQ(oa.i_eob, ob.i_eob);
        EXPECT_EQ(memcmp(la, lb, sizeof(int32_t) * (size_t)oa.i_eob), 0);
        EXPECT_EQ(memcmp(a, src, 16), 0) << "lossless must rebuild the source";
    }
    rdoq_case lossy(120);
    uint8_t src[64], dst[64];
    for (int i = 0; i < 64; i++)
        src[i] = (uint8_t)(i * 3 % 256), dst[i] = 128;
    lumo_coef_ctx_t c{};
    c.p_cc = &lossy.bc->coeff[1][0];
    // For 8 by 8 the end-position table index is 3+3-4 = 2, with size context 1.
    c.p_eob_pt[0] = lossy.bc->eob_pt[2][0][0], c.p_eob_pt[1] = lossy.bc->eob_pt[2][0][1];
    c.i_tx = LUMO_TX_8X8;
    const lumo_tx_rdoq_t rq{&c, 1000, INT64_MAX};
    int32_t lv[64];
    lumo_tu_out_t o{};
    ASSERT_EQ(
        lumo_tx_encode(&lossy.k, src, 8, dst, 8, LUMO_TX_8X8, LUMO_DCT_DCT, 120, 0, false, 8, 8, lv, &o, &rq),
        0);
    EXPECT_EQ(o.b_rdoq, 1);
    EXPECT_GT(o.i_eob, 0);
}

} // namespace
