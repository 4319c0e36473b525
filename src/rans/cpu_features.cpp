// Run-time processor feature query for the rANS kernel choice. The kernels'
// files are built with -mavx2 -mbmi -mbmi2 -mlzcnt (and -mavx512f), so a
// kernel is offered only when the processor has every one of those (and
// POPCNT, which the AVX-512 kernel enables for its own functions) and the
// OS saves the wider registers (XCR0).
#include <cpuid.h>

#include "rans/rans_internal.h"

namespace zelk::rans_detail {

namespace {

uint64_t read_xcr0() {
    uint32_t eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<uint64_t>(edx) << 32) | eax;
}

CpuFeatures query() {
    CpuFeatures f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    const bool popcnt = (c >> 23) & 1;
    const bool osxsave = (c >> 27) & 1;
    const bool avx = (c >> 28) & 1;
    if (!osxsave || !avx) return f;
    const uint64_t xcr0 = read_xcr0();
    const bool ymm_state = (xcr0 & 0x6) == 0x6;
    const bool zmm_state = (xcr0 & 0xE6) == 0xE6;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
    const bool bmi1 = (b >> 3) & 1;
    const bool avx2 = (b >> 5) & 1;
    const bool bmi2 = (b >> 8) & 1;
    const bool avx512f = (b >> 16) & 1;
    unsigned a8 = 0, b8 = 0, c8 = 0, d8 = 0;
    bool lzcnt = false;
    if (__get_cpuid(0x80000001, &a8, &b8, &c8, &d8)) lzcnt = (c8 >> 5) & 1;
    f.avx2 = ymm_state && avx2 && bmi1 && bmi2 && lzcnt;
    f.avx512 = f.avx2 && popcnt && zmm_state && avx512f;
    return f;
}

}  // namespace

const CpuFeatures& cpu_features() {
    static const CpuFeatures features = query();
    return features;
}

}  // namespace zelk::rans_detail
