// Processor feature flags that select the vector kernels.
#pragma once

#include <cstdint>

#include "lumo/lumo.h"

// LUMO_CPU_* bits (the public header): 1 SSSE3, 2 SSE4.2, 4 AVX, 8 AVX2.
// AVX and AVX2 are reported only when the operating system saves the YMM registers.
uint32_t lumo_cpu_detect(void);
