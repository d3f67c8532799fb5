#include "row_kernel.h"

#include <array>

// The kernels this build compiles, from the one list in
// cmake/row_kernels.cmake: VORLANE_ROW_KERNEL_<NAME> for each of them.
#ifndef VORLANE_ROW_KERNEL_BASELINE
#error "VORLANE_ROW_KERNEL_<NAME> names the kernels built (cmake/row_kernels.cmake)"
#endif
#if defined(VORLANE_ROW_KERNEL_AVX2) || defined(VORLANE_ROW_KERNEL_AVX512)
#if !defined(__x86_64__) && !defined(_M_X64)
#error "x86-64 row kernels listed for a build for another processor"
#endif
#define VORLANE_X86_64_KERNELS 1
#if defined(_MSC_VER) && !defined(__clang__)
#include <immintrin.h>
#include <intrin.h>
#endif
#endif
#if defined(VORLANE_ROW_KERNEL_NEON) && !defined(__aarch64__) && !defined(_M_ARM64)
#error "the neon row kernel listed for a build for another processor"
#endif

namespace vorlane {
namespace kernels {
namespace baseline {
recomputed fill_span(const span_job& job);
void estimate(const span_job& job, float* raw);
estimate_accuracy accuracy();
void mirror(unsigned char* out, std::int32_t count, const unsigned char* from);
}  // namespace baseline
#ifdef VORLANE_ROW_KERNEL_AVX2
namespace avx2 {
recomputed fill_span(const span_job& job);
void estimate(const span_job& job, float* raw);
estimate_accuracy accuracy();
void mirror(unsigned char* out, std::int32_t count, const unsigned char* from);
}  // namespace avx2
#endif
#ifdef VORLANE_ROW_KERNEL_AVX512
namespace avx512 {
recomputed fill_span(const span_job& job);
void estimate(const span_job& job, float* raw);
estimate_accuracy accuracy();
void mirror(unsigned char* out, std::int32_t count, const unsigned char* from);
}  // namespace avx512
#endif
#ifdef VORLANE_ROW_KERNEL_NEON
namespace neon {
recomputed fill_span(const span_job& job);
void estimate(const span_job& job, float* raw);
estimate_accuracy accuracy();
void mirror(unsigned char* out, std::int32_t count, const unsigned char* from);
}  // namespace neon
#endif
}  // namespace kernels

namespace {

bool always() { return true; }

#ifdef VORLANE_X86_64_KERNELS
#if defined(_MSC_VER) && !defined(__clang__)
// The processor's feature bits, and whether the system saves the vector
// registers they need (XCR0).
bool cpu_has(int leaf, int sub_leaf, int reg, unsigned bits, unsigned long long xcr0_bits) {
    int info[4] = {};
    __cpuid(info, 0);
    if (info[0] < leaf) {
        return false;
    }
    __cpuidex(info, 1, 0);
    constexpr unsigned osxsave = 1U << 27;
    if ((static_cast<unsigned>(info[2]) & osxsave) == 0 || (_xgetbv(0) & xcr0_bits) != xcr0_bits) {
        return false;
    }
    __cpuidex(info, leaf, sub_leaf);
    return (static_cast<unsigned>(info[reg]) & bits) == bits;
}

constexpr unsigned long long ymm_state = 0x6;   // SSE and AVX state
constexpr unsigned long long zmm_state = 0xe6;  // and the AVX-512 state

#ifdef VORLANE_ROW_KERNEL_AVX2
// AVX2 (EBX of leaf 7, bit 5) and FMA (ECX of leaf 1, bit 12), which the
// AVX2 kernel's estimate uses.
bool has_avx2() { return cpu_has(7, 0, 1, 1U << 5, ymm_state) && cpu_has(1, 0, 2, 1U << 12, ymm_state); }
#endif

#ifdef VORLANE_ROW_KERNEL_AVX512
bool has_avx512() {
    // EBX of leaf 7: F (16), DQ (17), BW (30), VL (31).
    return cpu_has(7, 0, 1, (1U << 16) | (1U << 17) | (1U << 30) | (1U << 31), zmm_state);
}
#endif
#else
#ifdef VORLANE_ROW_KERNEL_AVX2
// The AVX2 kernel's estimate uses FMA as well.
bool has_avx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
#endif

#ifdef VORLANE_ROW_KERNEL_AVX512
bool has_avx512() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}
#endif
#endif
#endif

constexpr std::array all_kernels = {
    row_kernel{"baseline", always, kernels::baseline::fill_span, kernels::baseline::estimate,
               kernels::baseline::accuracy, kernels::baseline::mirror},
#ifdef VORLANE_ROW_KERNEL_AVX2
    row_kernel{"avx2", has_avx2, kernels::avx2::fill_span, kernels::avx2::estimate, kernels::avx2::accuracy,
               kernels::avx2::mirror},
#endif
#ifdef VORLANE_ROW_KERNEL_AVX512
    row_kernel{"avx512", has_avx512, kernels::avx512::fill_span, kernels::avx512::estimate,
               kernels::avx512::accuracy, kernels::avx512::mirror},
#endif
#ifdef VORLANE_ROW_KERNEL_NEON
    // Advanced SIMD is part of every arm64 processor.
    row_kernel{"neon", always, kernels::neon::fill_span, kernels::neon::estimate, kernels::neon::accuracy,
               kernels::neon::mirror},
#endif
};

const row_kernel& choose() {
    const row_kernel* best = &all_kernels.front();
    for (const row_kernel& kernel : all_kernels) {
        if (kernel.supported()) {
            best = &kernel;
        }
    }
    return *best;
}

}  // namespace

std::span<const row_kernel> row_kernels() { return all_kernels; }

const row_kernel& fastest_row_kernel() {
    static const row_kernel& chosen = choose();
    return chosen;
}

}  // namespace vorlane
