// One fill call for all kernel tables, in the fixed family order.
#include "dsp/dsp.h"

// Each family's init gets a pointer to its own member of t and the same i_cpu mask. lumo_dsp_init
// has to run before any kernel pointer in t is called.
void lumo_dsp_init(lumo_dsp_t *t, uint32_t i_cpu)
{
    lumo_ipred_init(&t->ipred, i_cpu);
    lumo_mc_init(&t->mc, i_cpu);
    lumo_dist_init(&t->dist, i_cpu);
    lumo_deblock_init(&t->deblock, i_cpu);
    lumo_residual_init(&t->residual, i_cpu);
    lumo_fwd_txfm_init(&t->fwd, i_cpu);
    lumo_itx_init(&t->itx, i_cpu);
    lumo_quant_init(&t->quant, i_cpu);
    lumo_cdef_init(&t->cdef, i_cpu);
    lumo_lr_init(&t->lr, i_cpu);
    lumo_palnn_init(&t->palnn, i_cpu);
    lumo_analysis_init(&t->analysis, i_cpu);
    lumo_vmaf_dsp_init(&t->vmaf, i_cpu);
    lumo_cuva_dsp_init(&t->cuva, i_cpu);
    lumo_tf_dsp_init(&t->tf, i_cpu);
}
