// Bit-cost tables derived from CDFs: symbol costs, coefficient, delta, reference and MV costs.
#include "bitstream/bitcost.h"

#include "common/av1_consts.h"

namespace {

// T[i - 128] = round(-512 * log2(i / 256)) for i = 128..255, then T[256] = 3.
constexpr int16_t kLog2Cost[129] = {
    512, 506, 501, 495, 489, 484, 478, 473, 467, 462, 456, 451, 446, 441, 435, 430, 425, 420, 415,
    410, 405, 400, 395, 390, 385, 380, 375, 371, 366, 361, 356, 352, 347, 343, 338, 333, 329, 324,
    320, 316, 311, 307, 302, 298, 294, 289, 285, 281, 277, 273, 268, 264, 260, 256, 252, 248, 244,
    240, 236, 232, 228, 224, 220, 216, 212, 209, 205, 201, 197, 194, 190, 186, 182, 179, 175, 171,
    168, 164, 161, 157, 153, 150, 146, 143, 139, 136, 132, 129, 125, 122, 119, 115, 112, 109, 105,
    102, 99,  95,  92,  89,  86,  82,  79,  76,  73,  70,  66,  63,  60,  57,  54,  51,  48,  45,
    42,  38,  35,  32,  29,  26,  23,  20,  18,  15,  12,  9,   6,   3,   3,
};

// Clamping keeps costs finite: 4/32768 costs 6656, which is 13 bits.
constexpr int kMinCostProb = 4; // probabilities below 4/32768 are costed as 4/32768
// Costs are in 1/512 bit units, so 512 is one whole bit.
constexpr int kBitCost = 512;   // one literal bit

// __builtin_clz is undefined for 0, so x must be nonzero.
inline int floor_log2(uint32_t x)
{
    return 31 - __builtin_clz(x);
}

inline int prob_cost(int c)
{
    if (c < kMinCostProb)
        c = kMinCostProb;
    if (c > 32767) // a certain value: the rule's shift would be negative
        c = 32767;
    // Shifts c left e times into [16384, 32767], each doubling adding one bit, then looks up the
    // remaining fraction. For example, c = 16384 gives e = 0, index 0 and cost 512 (one bit); c =
    // 32767 gives index 128 and cost 3.
    const int e = 14 - floor_log2((uint32_t)c);
    return kBitCost * e + kLog2Cost[(((c << e) + 64) >> 7) - 128];
}

// Mirrored fill: an int32_t[N - 1] cost array from one uint16_t[N] CDF, or arrays of them.
template <size_t N> void fill(int32_t (&c)[N - 1], const uint16_t (&d)[N])
{
    // Costs the first N - 1 entries of the CDF; its last entry is not read.
    lumo_bit_cost_cdf(c, d, (int)N - 1);
}

template <typename C, typename D, size_t N> void fill(C (&c)[N], const D (&d)[N])
{
    // Recurses through the outer dimensions until the one-dimensional overload applies, so both
    // arrays must share every outer size.
    for (size_t i = 0; i < N; i++)
        fill(c[i], d[i]);
}

int tx_sqr(int tx)
{
    // The smaller of the two log2 entries minus 2; tx_sqr_up takes the larger. Entries 4 and 6
    // give 2 and 4.
    return lumo_tx_w_log2[tx] < lumo_tx_h_log2[tx] ? lumo_tx_w_log2[tx] - 2 : lumo_tx_h_log2[tx] - 2;
}
int tx_sqr_up(int tx)
{
    return lumo_tx_w_log2[tx] > lumo_tx_h_log2[tx] ? lumo_tx_w_log2[tx] - 2 : lumo_tx_h_log2[tx] - 2;
}
int eob_multisize(int tx)
{
    // Both log2 entries are capped at 5, summed, and reduced by 4: 2 and 2 give 0, 5 and 6 give 6.
    const int w = lumo_tx_w_log2[tx] < 5 ? lumo_tx_w_log2[tx] : 5;
    const int h = lumo_tx_h_log2[tx] < 5 ? lumo_tx_h_log2[tx] : 5;
    return w + h - 4;
}

void build_coeff(const lumo_cdf_set_t *cdf, lumo_coeff_costs_t *c, int txs_ctx, int ptype)
{
    fill(c->txb_skip, cdf->txb_skip[txs_ctx]);
    fill(c->base_eob, cdf->coeff_base_eob[txs_ctx][ptype]);
    fill(c->base, cdf->coeff_base[txs_ctx][ptype]);
    // Every txs_ctx above 3 reuses context 3 of coeff_br.
    fill(c->br, cdf->coeff_br[txs_ctx < 3 ? txs_ctx : 3][ptype]);
    fill(c->eob_extra, cdf->eob_extra[txs_ctx][ptype]);
    fill(c->dc_sign, cdf->dc_sign[ptype]);
    // Remainder r = level - 3 goes out as min(r_left, 3) per symbol, at most four symbols,
    // stopping after a symbol below 3.
    for (int ctx = 0; ctx < LUMO_CDF_LEVEL_CONTEXTS; ctx++) {
        for (int r = 0; r <= LUMO_COEFF_BASE_RANGE; r++) {
            int left = r, cost = 0;
            for (int k = 0; k < LUMO_COEFF_BASE_RANGE / (LUMO_CDF_BR_CDF_SIZE - 1); k++) {
                const int sym = left < LUMO_CDF_BR_CDF_SIZE - 1 ? left : LUMO_CDF_BR_CDF_SIZE - 1;
                cost += c->br[ctx][sym];
                left -= sym;
                if (sym < LUMO_CDF_BR_CDF_SIZE - 1)
                    break;
            }
            c->br_rem[ctx][r] = cost;
        }
    }
}

// eob_pt costs of one multisize with the literal extra bits folded in.
void build_eob_pt(const lumo_cdf_set_t *cdf, lumo_bit_costs_t *costs, int ms)
{
    for (int ptype = 0; ptype < LUMO_CDF_PLANE_TYPES; ptype++) {
        for (int ctx = 0; ctx < 2; ctx++) {
            int n;
            // n, the number of classes for this multisize, comes back from the accessor.
            const uint16_t *p = lumo_cdf_eob_pt(const_cast<lumo_cdf_set_t *>(cdf), ms, ptype, ctx, &n);
            int32_t *out = costs->eob_pt[ms][ptype][ctx];
            lumo_bit_cost_cdf(out, p, n);
            // Class s + 1 covers 2^(s-1) eob values. One bit goes through eob_extra and the
            // remaining eob_pt - 3 are literal: class 5 covers 9..16 and adds 1024 here.
            for (int s = 0; s < n; s++) {
                const int eob_pt = s + 1;
                if (eob_pt > 3)
                    out[s] += kBitCost * (eob_pt - 3);
            }
            // Slots past n up to 11 are zeroed, so every multisize fills the whole row.
            for (int s = n; s < 11; s++)
                out[s] = 0;
        }
    }
}

// Cost of |delta| k coded as a small symbol, or as 3 plus a 3-bit length and the bits.
int delta_cost(const int32_t *sym, int k)
{
    // k = 0 costs the symbol alone; 1 and 2 add one literal bit.
    if (k < 3)
        return sym[k] + (k ? kBitCost : 0);
    // For example, k = 6 gives n = floor_log2(5) = 2, so the cost is sym[3] plus 6 bits (3072).
    const int n = floor_log2((uint32_t)(k - 1)); // k in [2^n + 1, 2^(n+1)]
    return sym[3] + kBitCost * (3 + n + 1);
}

void build_deltas(const lumo_cdf_set_t *cdf, lumo_bit_costs_t *c)
{
    fill(c->delta_q, cdf->delta_q);
    fill(c->delta_lf, cdf->delta_lf);
    fill(c->delta_lf_multi, cdf->delta_lf_multi);
    // The absolute tables read the symbol costs just filled, so those fills must come first.
    for (int k = 0; k < LUMO_DELTA_Q_COST_MAX; k++)
        c->delta_q_abs[k] = delta_cost(c->delta_q, k);
    for (int k = 0; k < LUMO_DELTA_LF_COST_MAX; k++) {
        c->delta_lf_abs[0][k] = delta_cost(c->delta_lf, k);
        for (int i = 0; i < LUMO_CDF_FRAME_LF_COUNT; i++)
            c->delta_lf_abs[1 + i][k] = delta_cost(c->delta_lf_multi[i], k);
    }
}

void build_palette(const lumo_cdf_set_t *cdf, lumo_bit_costs_t *c)
{
    fill(c->palette_y_mode, cdf->palette_y_mode);
    fill(c->palette_uv_mode, cdf->palette_uv_mode);
    fill(c->palette_y_size, cdf->palette_y_size);
    fill(c->palette_uv_size, cdf->palette_uv_size);
    // Palette sizes 2..8 map to index n - 2. Each size has n symbol costs, and the rest of the 8
    // slots are zeroed.
    for (int ptype = 0; ptype < LUMO_CDF_PLANE_TYPES; ptype++)
        for (int n = 2; n <= 8; n++)
            for (int ctx = 0; ctx < LUMO_CDF_PALETTE_COLOR_CONTEXTS; ctx++) {
                int32_t *out = c->palette_color[ptype][n - 2][ctx];
                lumo_bit_cost_cdf(
                    out, lumo_cdf_palette_color(const_cast<lumo_cdf_set_t *>(cdf), ptype, n, ctx), n);
                for (int s = n; s < 8; s++)
                    out[s] = 0;
            }
}

// Parts indexed by block size.
void build_block_size_parts(const lumo_cdf_set_t *cdf, lumo_bit_costs_t *c, uint32_t mask, int intra_frame)
{
    for (int bs = 0; bs < LUMO_BLOCK_SIZES; bs++) {
        // Only sizes whose bit is set are rebuilt; the others keep whatever an earlier call left.
        if (!(mask >> bs & 1))
            continue;
        fill(c->filter_intra[bs], cdf->filter_intra[bs]);
        // Intra frames need only filter_intra; the inter tables stay as they were.
        if (intra_frame)
            continue;
        fill(c->motion_mode[bs], cdf->motion_mode[bs]);
        fill(c->use_obmc[bs], cdf->use_obmc[bs]);
        fill(c->compound_type[bs], cdf->compound_type[bs]);
        fill(c->wedge_index[bs], cdf->wedge_index[bs]);
        fill(c->wedge_inter_intra[bs], cdf->wedge_inter_intra[bs]);
    }
}

// Parts indexed by transform size: coefficients of its txSzCtx, eob classes of its
// multisize, transform-type sets of its square size.
void build_tx_size_parts(const lumo_cdf_set_t *cdf, lumo_bit_costs_t *c, uint32_t mask, int intra_frame)
{
    // Several transform sizes share a txSzCtx, a multisize or a square size; the done masks build
    // each shared table once per call.
    uint32_t ctx_done = 0, ms_done = 0, sqr_done = 0;
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
        if (!(mask >> tx & 1))
            continue;
        const int txs_ctx = lumo_tx_size_ctx(tx), ms = eob_multisize(tx), sqr = tx_sqr(tx);
        if (!(ctx_done >> txs_ctx & 1)) {
            for (int ptype = 0; ptype < LUMO_CDF_PLANE_TYPES; ptype++)
                build_coeff(cdf, &c->coeff[txs_ctx][ptype], txs_ctx, ptype);
            ctx_done |= 1u << txs_ctx;
        }
        if (!(ms_done >> ms & 1)) {
            build_eob_pt(cdf, c, ms);
            ms_done |= 1u << ms;
        }
        if (sqr_done >> sqr & 1)
            continue;
        sqr_done |= 1u << sqr;
        // The sets filled depend on the square size: intra set1 below 2 and set2 below 3, then for
        // inter frames set1 below 2, set2 at exactly 2 and set3 below 4.
        if (sqr < 2)
            fill(c->intra_tx_type_set1[sqr], cdf->intra_tx_type_set1[sqr]);
        if (sqr < 3)
            fill(c->intra_tx_type_set2[sqr], cdf->intra_tx_type_set2[sqr]);
        if (intra_frame)
            continue;
        if (sqr < 2)
            fill(c->inter_tx_type_set1[sqr], cdf->inter_tx_type_set1[sqr]);
        if (sqr == 2)
            fill(c->inter_tx_type_set2, cdf->inter_tx_type_set2);
        if (sqr < 4)
            fill(c->inter_tx_type_set3[sqr], cdf->inter_tx_type_set3[sqr]);
    }
}

void build_inter_parts(const lumo_cdf_set_t *cdf, lumo_bit_costs_t *c)
{
    fill(c->skip_mode, cdf->skip_mode);
    fill(c->is_inter, cdf->is_inter);
    fill(c->new_mv, cdf->new_mv);
    fill(c->zero_mv, cdf->zero_mv);
    fill(c->ref_mv, cdf->ref_mv);
    fill(c->drl_mode, cdf->drl_mode);
    fill(c->compound_mode, cdf->compound_mode);
    fill(c->comp_mode, cdf->comp_mode);
    fill(c->comp_ref_type, cdf->comp_ref_type);
    fill(c->comp_ref, cdf->comp_ref);
    fill(c->comp_bwd_ref, cdf->comp_bwd_ref);
    fill(c->single_ref, cdf->single_ref);
    fill(c->uni_comp_ref, cdf->uni_comp_ref);
    fill(c->interp_filter, cdf->interp_filter);
    fill(c->compound_idx, cdf->compound_idx);
    fill(c->comp_group_idx, cdf->comp_group_idx);
    fill(c->inter_intra, cdf->inter_intra);
    fill(c->inter_intra_mode, cdf->inter_intra_mode);
    // Only index 0 of mv_joint is built here; the LUMO_CDF_MV_INTRABC_CONTEXT entry is built for
    // every frame in lumo_build_bit_costs.
    lumo_bit_cost_cdf(c->mv_joint[0], cdf->mv[0].joint, LUMO_CDF_MV_JOINTS);
}

} // namespace

int lumo_bit_cost_symbol(const uint16_t *cdf, int n, int s)
{
    (void)n;
    // The CDF entries fall from 32768 towards 0, so a symbol's probability is the gap to the entry
    // before it, with 32768 standing before symbol 0. For example, with {24576, 0}, symbol 0 has
    // 8192 and costs 1024 (two bits).
    const int hi = s > 0 ? cdf[s - 1] : 32768;
    return prob_cost(hi - cdf[s]);
}

void lumo_bit_cost_cdf(int32_t *costs, const uint16_t *cdf, int n)
{
    // The same gap rule as lumo_bit_cost_symbol, carried through n symbols in one pass.
    int hi = 32768;
    for (int s = 0; s < n; s++) {
        costs[s] = prob_cost(hi - cdf[s]);
        hi = cdf[s];
    }
}

int lumo_bit_cost_golomb(int x)
{
    // length - 1 zeros, a one, then length - 1 bits of x + 1.
    return kBitCost * (2 * floor_log2((uint32_t)x + 1) + 1);
}

int lumo_tx_size_ctx(int tx_size)
{
    // The average of the two square indices, rounded up: 2 and 4 give 3, and 1 and 1 give 1.
    return (tx_sqr(tx_size) + tx_sqr_up(tx_size) + 1) >> 1;
}

void lumo_build_bit_costs(const lumo_cdf_set_t *cdf, lumo_bit_costs_t *c, uint32_t block_size_mask,
                          uint32_t tx_size_mask, int reset_all, int intra_frame, int palette_allowed)
{
    // reset_all ignores both masks and rebuilds every block size and transform size.
    if (reset_all) {
        block_size_mask = (1u << LUMO_BLOCK_SIZES) - 1;
        tx_size_mask = (1u << LUMO_TX_SIZES_ALL) - 1;
    }
    if (intra_frame)
        fill(c->kf_y_mode, cdf->kf_y_mode);
    fill(c->y_mode, cdf->y_mode);
    fill(c->uv_mode_cfl_not_allowed, cdf->uv_mode_cfl_not_allowed);
    fill(c->uv_mode_cfl_allowed, cdf->uv_mode_cfl_allowed);
    fill(c->angle_delta, cdf->angle_delta);
    fill(c->intrabc, cdf->intrabc);
    fill(c->filter_intra_mode, cdf->filter_intra_mode);
    fill(c->cfl_sign, cdf->cfl_sign);
    fill(c->cfl_alpha, cdf->cfl_alpha);
    fill(c->partition_w8, cdf->partition_w8);
    fill(c->partition_w16, cdf->partition_w16);
    fill(c->partition_w32, cdf->partition_w32);
    fill(c->partition_w64, cdf->partition_w64);
    fill(c->partition_w128, cdf->partition_w128);
    fill(c->tx_8x8, cdf->tx_8x8);
    fill(c->tx_16x16, cdf->tx_16x16);
    fill(c->tx_32x32, cdf->tx_32x32);
    fill(c->tx_64x64, cdf->tx_64x64);
    fill(c->txfm_split, cdf->txfm_split);
    fill(c->segment_id, cdf->segment_id);
    fill(c->segment_id_predicted, cdf->segment_id_predicted);
    fill(c->skip, cdf->skip);
    fill(c->use_wiener, cdf->use_wiener);
    fill(c->use_sgrproj, cdf->use_sgrproj);
    fill(c->restoration_type, cdf->restoration_type);
    // Intra block copy codes its vectors with the second MV context, also in intra frames.
    lumo_bit_cost_cdf(c->mv_joint[LUMO_CDF_MV_INTRABC_CONTEXT], cdf->mv[LUMO_CDF_MV_INTRABC_CONTEXT].joint,
                      LUMO_CDF_MV_JOINTS);
    build_deltas(cdf, c);
    if (!intra_frame)
        build_inter_parts(cdf, c);
    if (palette_allowed)
        build_palette(cdf, c);
    // Only masked sizes are rebuilt here, so entries outside the masks keep what an earlier call
    // wrote.
    build_block_size_parts(cdf, c, block_size_mask, intra_frame);
    build_tx_size_parts(cdf, c, tx_size_mask, intra_frame);
}

int lumo_bit_cost_eob(const lumo_bit_costs_t *c, int tx_size, int ptype, int eob_ctx, int eob)
{
    // eobPt is the class of eob: 1, 2, then [2^(k-2) + 1, 2^(k-1)] for class k >= 3.
    const int eob_pt = eob <= 2 ? eob : floor_log2((uint32_t)(eob - 1)) + 2;
    // For example, eob 10 is in class floor_log2(9) + 2 = 5 and reads entry 4. Its extra bit is (9
    // >> 2) & 1 = 0, the bit just below the top one.
    int cost = c->eob_pt[eob_multisize(tx_size)][ptype][eob_ctx][eob_pt - 1];
    if (eob_pt >= 3) {
        const int bit = ((eob - 1) >> (eob_pt - 3)) & 1; // first bit after the class base
        cost += c->coeff[lumo_tx_size_ctx(tx_size)][ptype].eob_extra[eob_pt - 3][bit];
    }
    return cost;
}

int lumo_bit_cost_ref_frames(const lumo_bit_costs_t *c, const lumo_ref_ctx_t *x, int ref0, int ref1)
{
    const bool compound = ref1 > LUMO_INTRA_FRAME;
    // Returns -1 for references out of range, or for a compound pair when there is no comp_mode
    // context (i_comp_mode < 0).
    if (ref0 < LUMO_LAST_FRAME || ref0 > LUMO_ALTREF_FRAME ||
        (compound && (x->i_comp_mode < 0 || ref1 > LUMO_ALTREF_FRAME)))
        return -1;
    // The comp_mode cost is charged only when a context exists, for single references too.
    int cost = x->i_comp_mode >= 0 ? c->comp_mode[x->i_comp_mode][compound] : 0;
    if (!compound) {
        // p(k, bit) costs single_ref bit k under its own context from x.
        const auto p = [&](int k, int bit) { return c->single_ref[x->i_single_ref[k - 1]][k - 1][bit]; };
        // A reference at or above BWDREF_FRAME costs bits 1 and 2, plus bit 6 unless it is
        // ALTREF_FRAME. A lower reference costs bits 1 and 3, then bit 5 or bit 4.
        if (ref0 >= LUMO_BWDREF_FRAME) {
            cost += p(1, 1) + p(2, ref0 == LUMO_ALTREF_FRAME);
            if (ref0 != LUMO_ALTREF_FRAME)
                cost += p(6, ref0 == LUMO_ALTREF2_FRAME);
        } else {
            const bool far = ref0 >= LUMO_LAST3_FRAME;
            cost += p(1, 0) + p(3, far);
            cost += far ? p(5, ref0 == LUMO_GOLDEN_FRAME) : p(4, ref0 == LUMO_LAST2_FRAME);
        }
        return cost;
    }
    const auto uni = [&](int k, int bit) { return c->uni_comp_ref[x->i_uni_comp_ref[k]][k][bit]; };
    // The BWDREF_FRAME with ALTREF_FRAME pair is settled by one uni_comp_ref bit.
    if (ref0 == LUMO_BWDREF_FRAME && ref1 == LUMO_ALTREF_FRAME)
        return cost + c->comp_ref_type[x->i_comp_ref_type][0] + uni(0, 1);
    // Pairs starting at LAST_FRAME with a second reference up to GOLDEN_FRAME use the uni_comp_ref
    // tree; LAST with LAST has no code and returns -1.
    if (ref0 == LUMO_LAST_FRAME && ref1 <= LUMO_GOLDEN_FRAME) {
        if (ref1 == LUMO_LAST_FRAME)
            return -1;
        cost += c->comp_ref_type[x->i_comp_ref_type][0] + uni(0, 0) + uni(1, ref1 != LUMO_LAST2_FRAME);
        if (ref1 != LUMO_LAST2_FRAME)
            cost += uni(2, ref1 == LUMO_GOLDEN_FRAME);
        return cost;
    }
    // Every other compound pair needs ref0 at most GOLDEN_FRAME and ref1 at least BWDREF_FRAME;
    // anything else returns -1.
    if (ref0 > LUMO_GOLDEN_FRAME || ref1 < LUMO_BWDREF_FRAME)
        return -1;
    const auto fwd = [&](int k, int bit) { return c->comp_ref[x->i_comp_ref[k]][k][bit]; };
    const auto bwd = [&](int k, int bit) { return c->comp_bwd_ref[x->i_comp_bwdref[k]][k][bit]; };
    cost += c->comp_ref_type[x->i_comp_ref_type][1];
    const bool far = ref0 >= LUMO_LAST3_FRAME;
    cost += fwd(0, far) + (far ? fwd(2, ref0 == LUMO_GOLDEN_FRAME) : fwd(1, ref0 == LUMO_LAST2_FRAME));
    cost += bwd(0, ref1 == LUMO_ALTREF_FRAME);
    if (ref1 != LUMO_ALTREF_FRAME)
        cost += bwd(1, ref1 == LUMO_ALTREF2_FRAME);
    return cost;
}

void lumo_build_mv_costs(const lumo_mv_cdf_t *mv, lumo_mv_costs_t *t, int precision)
{
    lumo_bit_cost_cdf(t->joint, mv->joint, LUMO_CDF_MV_JOINTS);
    for (int comp = 0; comp < 2; comp++) {
        const lumo_mv_comp_cdf_t &m = mv->comp[comp];
        int32_t sign[2], cls[LUMO_CDF_MV_CLASSES], c0_bit[2], c0_fr[2][4], fr[4], c0_hp[2],
            bits[LUMO_CDF_MV_OFFSET_BITS][2], hp[2];
        lumo_bit_cost_cdf(sign, m.sign, 2);
        lumo_bit_cost_cdf(cls, m.classes, LUMO_CDF_MV_CLASSES);
        lumo_bit_cost_cdf(c0_bit, m.class0_bit, 2);
        lumo_bit_cost_cdf(c0_fr[0], m.class0_fr[0], 4);
        lumo_bit_cost_cdf(c0_fr[1], m.class0_fr[1], 4);
        lumo_bit_cost_cdf(fr, m.fr, 4);
        lumo_bit_cost_cdf(c0_hp, m.class0_hp, 2);
        for (int i = 0; i < LUMO_CDF_MV_OFFSET_BITS; i++)
            lumo_bit_cost_cdf(bits[i], m.bits[i], 2);
        lumo_bit_cost_cdf(hp, m.hp, 2);

        // The table is centred, so out[-mag] and out[mag] index directly; comp must hold 2 *
        // LUMO_MV_COST_MAX + 1 entries.
        int32_t *out = t->comp[comp] + LUMO_MV_COST_MAX;
        out[0] = 0;
        for (int mag = 1; mag <= LUMO_MV_COST_MAX; mag++) {
            // mag - 1 = (offset << 3) | (fr << 1) | hp above the class base.
            const int v = mag - 1;
            // For example, mag 41 gives v = 40, class floor_log2(40) - 3 = 2, base 2 << 4 = 32 and
            // rest 8, so d = 1, f = 0 and h = 0.
            const int cl = v < 16 ? 0 : floor_log2((uint32_t)v) - 3; // v in [2^(cl+3), 2^(cl+4))
            const int base = cl ? 2 << (cl + 2) : 0;
            const int rest = v - base;
            const int f = (rest >> 1) & 3, h = rest & 1, d = rest >> 3;
            int cost;
            // Bases are multiples of 8, so at integer precision only magnitudes that are multiples
            // of 8 are valid, and at quarter-pel only even ones. Everything else is
            // LUMO_MV_COST_INVALID for both signs.
            if ((precision == LUMO_MV_PREC_INT && (f != 3 || h != 1)) ||
                (precision == LUMO_MV_PREC_QPEL && h != 1)) {
                cost = LUMO_MV_COST_INVALID;
            } else {
                cost = cls[cl];
                if (cl == 0) {
                    cost += c0_bit[d];
                    if (precision != LUMO_MV_PREC_INT)
                        cost += c0_fr[d][f];
                    if (precision == LUMO_MV_PREC_EPEL)
                        cost += c0_hp[h];
                } else {
                    // Class cl carries cl offset bits, least significant first.
                    for (int i = 0; i < cl; i++)
                        cost += bits[i][(d >> i) & 1];
                    if (precision != LUMO_MV_PREC_INT)
                        cost += fr[f];
                    if (precision == LUMO_MV_PREC_EPEL)
                        cost += hp[h];
                }
            }
            // Positive offsets add sign[0] and negative ones sign[1]; invalid entries stay
            // unchanged.
            out[mag] = cost == LUMO_MV_COST_INVALID ? cost : cost + sign[0];
            out[-mag] = cost == LUMO_MV_COST_INVALID ? cost : cost + sign[1];
        }
    }
}

int lumo_mv_cost(const lumo_mv_costs_t *t, int dy, int dx)
{
    // Bit 1 of the joint is set for a nonzero dy and bit 0 for a nonzero dx. A zero component adds
    // the centre entry, which is 0. Both must be within ±LUMO_MV_COST_MAX.
    const int joint = (dy != 0) * 2 + (dx != 0);
    return t->joint[joint] + t->comp[0][LUMO_MV_COST_MAX + dy] + t->comp[1][LUMO_MV_COST_MAX + dx];
}
