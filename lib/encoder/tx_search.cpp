// Transform-type search of one transform unit.
#include "encoder/tx_search.h"

#include <cstring>

#include "bitstream/ctx_tables.h"
#include "encoder/rdoq.h"

uint16_t lumo_intra_mode_tx_mask(int mode)
{
    // Types that almost never beat the others after a mode's prediction are left out (under
    // about 2% of the coded units in all-intra encodes of natural video): IDTX except after the
    // two diagonal modes, and the one-dimensional type across the prediction direction.
    constexpr uint16_t I = 1 << LUMO_IDTX, V = 1 << LUMO_V_DCT, H = 1 << LUMO_H_DCT;
    static const uint16_t drop[LUMO_PAETH_PRED + 1] = {
        I,     // DC
        I,     // V
        I | V, // H
        0,     // D45
        0,     // D135
        I | H, // D113
        I,     // D157
        V,     // D203
        I | H, // D67
        I,     // SMOOTH
        I | H, // SMOOTH_V
        I | V, // SMOOTH_H
        I,     // PAETH
    };
    return mode >= 0 && mode <= LUMO_PAETH_PRED ? (uint16_t)~drop[mode] : (uint16_t)0xFFFF;
}

int lumo_tx_type_search(const lumo_tx_search_in_t *in, lumo_tx_search_out_t *out)
{
    // the candidate being coded and the best so far trade places instead of being copied
    lumo_tx_quant_t qbuf[2];
    alignas(32) int32_t lbuf[2][32 * 32];
    int cur = 0, best = -1;
    out->i_tried = 0;
    out->i_cost = INT64_MAX;
    const uint8_t *types = in->p_types;
    int n_types = in->i_types;
    uint8_t ranked;
    if (in->b_estimate && n_types > 1) {
        int64_t least = INT64_MAX;
        for (int k = 0; k < in->i_types; k++) {
            const int64_t a = lumo_tx_abs_sum(in->k, in->p_src, in->i_src_stride, in->p_pred,
                                              in->i_pred_stride, in->i_tx, in->p_types[k]);
            if (a < 0)
                return -1;
            if (a < least)
                least = a, ranked = in->p_types[k];
        }
        types = &ranked, n_types = 1;
    }
    for (int k = -1; k < n_types; k++) {
        const int type = k < 0 ? (int)LUMO_DCT_DCT : types[k];
        lumo_tx_quant_t &q = qbuf[cur];
        if (lumo_tx_quantize(in->k, in->p_src, in->i_src_stride, in->p_pred, in->i_pred_stride, in->i_tx,
                             type, in->i_qindex, 0, false, lbuf[cur], &q, in->p_rdoq))
            return -1;
        out->i_tried++;
        // a unit without coefficients codes no type: it is DCT_DCT whatever was asked
        const int coded_type = q.i_eob ? type : LUMO_DCT_DCT;
        int cul = q.i_cul, dc_cat = q.i_dc_cat;
        // RDOQ priced its own levels with the unit's type (a unit it cleared codes no type)
        const int64_t r =
            q.b_rdoq ? q.i_rate : lumo_coef_rate(in->p_ctx, lbuf[cur], q.i_eob, coded_type, &cul, &dc_cat);
        const int64_t cost = 128 * q.i_dist + ((in->i_lambda * (in->i_rate + r) + 256) >> 9);
        if (cost < out->i_cost) {
            out->i_cost = cost, out->i_type = coded_type, out->i_coef_rate = r;
            out->i_cul = cul, out->i_dc_cat = dc_cat;
            best = cur, cur ^= 1;
        }
        if (k < 0 && cost > in->i_bound)
            break;
        if (qbuf[best].i_eob == 0)
            break;
    }
    out->q = qbuf[best];
    memcpy(out->levels, lbuf[best], sizeof(int32_t) * (size_t)out->q.i_eob);
    return 0;
}
