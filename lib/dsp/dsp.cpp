// One fill call for all kernel tables, in the fixed family order.
#include "dsp/dsp.h"

void lumo_dsp_init(lumo_dsp_t *t, uint32_t i_cpu)
{
    lumo_ipred_init(&t->ipred, i_cpu);
    lumo_dist_init(&t->dist, i_cpu);
}
