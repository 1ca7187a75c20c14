// AVX2 inter prediction kernels.
#include <immintrin.h>

#include "dsp/mc.h"

void lumo_mc_init_avx2(lumo_mc_fns_t *t) { (void)t; }
