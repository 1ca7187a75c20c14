// Every kernel family's function table, filled once per encoder context.
#pragma once

#include <cstdint>

#include "dsp/analysis.h"
#include "dsp/cdef.h"
#include "dsp/cuva.h"
#include "dsp/deblock.h"
#include "dsp/dist.h"
#include "dsp/fwd_txfm.h"
#include "dsp/ipred.h"
#include "dsp/itx.h"
#include "dsp/lr.h"
#include "dsp/mc.h"
#include "dsp/palnn.h"
#include "dsp/quant.h"
#include "dsp/residual.h"
#include "dsp/tfilter.h"
#include "dsp/vmaf.h"

struct lumo_dsp_t {
    lumo_ipred_fns_t ipred;       // intra prediction, chroma-from-luma and palette prediction
    lumo_mc_fns_t mc;             // inter prediction
    lumo_dist_fns_t dist;         // distortion and statistics
    lumo_deblock_fns_t deblock;   // deblocking edges and their limit records
    lumo_residual_fns_t residual; // residual, reconstruction and coefficient statistics
    lumo_fwd_txfm_fns_t fwd;      // forward transforms
    lumo_itx_fns_t itx;           // inverse transforms
    lumo_quant_fns_t quant;       // quantisers by size class
    lumo_cdef_fns_t cdef;
    lumo_lr_fns_t lr;             // loop restoration
    lumo_palnn_fns_t palnn;       // palette colour assignment and network helpers
    lumo_analysis_fns_t analysis; // picture analysis (plain only)
    lumo_vmaf_fns_t vmaf;         // VMAF feature filters and statistics
    lumo_cuva_fns_t cuva;         // CUVA picture histograms
    lumo_tf_fns_t tf;             // temporal-filter weights and accumulation
};

// Plain kernels in every slot, then the vector overrides the LUMO_SIMD_* bits of i_cpu allow, family
// by family: intra, inter, distortion, deblocking, residual/transform/quantisation, CDEF, loop
// restoration, palette and network helpers, picture analysis, VMAF features, CUVA statistics, temporal
// filter. The table is read-only afterwards.
void lumo_dsp_init(lumo_dsp_t *t, uint32_t i_cpu);
