// Processor feature flags from CPUID.
#include "common/cpu.h"

#include <cpuid.h>

namespace {

// XCR0 bits 1 and 2: the OS saves SSE and AVX state on context switches.
bool os_saves_ymm(unsigned ecx1)
{
    constexpr unsigned kOsxsave = 1u << 27;
    // XGETBV faults unless the OS has enabled XSAVE, so the OSXSAVE bit must be checked first.
    if (!(ecx1 & kOsxsave))
        return false;
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 6) == 6;
}

} // namespace

uint32_t lumo_cpu_detect(void)
{
    unsigned a, b, c, d;
    // __get_cpuid returns 0 when leaf 0 cannot be read; then no feature is reported.
    if (!__get_cpuid(0, &a, &b, &c, &d))
        return 0;
    const unsigned max_leaf = a;
    uint32_t flags = 0;
    if (max_leaf >= 1) {
        __cpuid(1, a, b, c, d);
        if (c & (1u << 9))
            flags |= LUMO_SIMD_SSSE3;
        if (c & (1u << 20))
            flags |= LUMO_SIMD_SSE42;
        const bool ymm = os_saves_ymm(c);
        if ((c & (1u << 28)) && ymm)
            flags |= LUMO_SIMD_AVX;
        // AVX2 shares the YMM state check with AVX, and leaf 7 is read only when leaf 0 reports
        // that it exists.
        if (max_leaf >= 7 && ymm) {
            __cpuid_count(7, 0, a, b, c, d);
            if (b & (1u << 5))
                flags |= LUMO_SIMD_AVX2;
        }
    }
    return flags;
}
