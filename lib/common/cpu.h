// Processor feature flags that select the vector kernels.
#pragma once

#include <cstdint>

// Feature bits of the flag word. The public header's LUMO_CPU_* bits carry the same values (the
// API checks they agree), so a caller's mask is used as is.
constexpr uint32_t LUMO_SIMD_SSSE3 = 0x1;
constexpr uint32_t LUMO_SIMD_SSE42 = 0x2;
constexpr uint32_t LUMO_SIMD_AVX = 0x4;
constexpr uint32_t LUMO_SIMD_AVX2 = 0x8;

// AVX and AVX2 are reported only when the operating system saves the YMM registers.
uint32_t lumo_cpu_detect(void);
