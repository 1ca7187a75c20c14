// Every kernel family's function table, filled once per encoder context.
#pragma once

#include <cstdint>

#include "dsp/dist.h"
#include "dsp/ipred.h"

struct lumo_dsp_t {
    lumo_ipred_fns_t ipred;
    lumo_dist_fns_t dist;
};

// Plain kernels in every slot, then the vector overrides the LUMO_CPU_* bits of i_cpu allow, family
// by family: intra, inter, distortion, deblocking, residual/transform/quantisation, CDEF, loop
// restoration, palette and network helpers, picture analysis. The table is read-only afterwards.
void lumo_dsp_init(lumo_dsp_t *t, uint32_t i_cpu);
