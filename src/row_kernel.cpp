#include "row_kernel.h"

#include <array>

// VORLANE_ROW_KERNEL_LIST(KERNEL): KERNEL(name, supported) for each kernel
// of cmake/row_kernels.cmake, in its order, supported as VORLANE_CPU_HAS
// terms for the processor features the kernel needs.
#include "row_kernel_list.h"

#if defined(_MSC_VER) && !defined(__clang__) && defined(_M_X64)
#include <immintrin.h>
#include <intrin.h>
#endif

namespace vorlane {
namespace kernels {

// The entry points that each kernel's source, row_kernel_<name>.cpp, defines
// in namespace kernels::<name>.
#define VORLANE_DECLARE_ROW_KERNEL(name, supported)                                 \
    namespace name {                                                                \
    recomputed fill_span(const span_job& job);                                      \
    void estimate(const span_job& job, float* raw);                                 \
    estimate_accuracy accuracy();                                                   \
    void mirror(unsigned char* out, std::int32_t count, const unsigned char* from); \
    }
VORLANE_ROW_KERNEL_LIST(VORLANE_DECLARE_ROW_KERNEL)
#undef VORLANE_DECLARE_ROW_KERNEL

}  // namespace kernels

namespace {

#if defined(_MSC_VER) && !defined(__clang__) && defined(_M_X64)
// A processor feature as CPUID reports it: the bit of a register of a leaf,
// and the vector state the system must save for it (XCR0).
struct cpu_feature {
    int leaf;
    int reg;  // EAX, EBX, ECX, EDX: 0 to 3
    unsigned bit;
    unsigned long long xcr0_bits;
};

constexpr unsigned long long ymm_state = 0x6;   // SSE and AVX state
constexpr unsigned long long zmm_state = 0xe6;  // and the AVX-512 state

// The features of the kernels, by the names __builtin_cpu_supports gives them.
namespace cpu_features {
constexpr cpu_feature avx2{7, 1, 5, ymm_state};
constexpr cpu_feature fma{1, 2, 12, ymm_state};
constexpr cpu_feature avx512f{7, 1, 16, zmm_state};
constexpr cpu_feature avx512dq{7, 1, 17, zmm_state};
constexpr cpu_feature avx512bw{7, 1, 30, zmm_state};
constexpr cpu_feature avx512vl{7, 1, 31, zmm_state};
}  // namespace cpu_features

bool cpu_has(const cpu_feature& feature) {
    int info[4] = {};
    __cpuid(info, 0);
    if (info[0] < feature.leaf) {
        return false;
    }
    __cpuidex(info, 1, 0);
    constexpr unsigned osxsave = 1U << 27;
    if ((static_cast<unsigned>(info[2]) & osxsave) == 0 ||
        (_xgetbv(0) & feature.xcr0_bits) != feature.xcr0_bits) {
        return false;
    }
    __cpuidex(info, feature.leaf, 0);
    return (static_cast<unsigned>(info[feature.reg]) & (1U << feature.bit)) != 0;
}

#define VORLANE_CPU_HAS(feature) cpu_has(cpu_features::feature)
#else
#define VORLANE_CPU_HAS(feature) __builtin_cpu_supports(#feature)
#endif

// <name>_supported(): whether this processor runs the kernel.
#define VORLANE_ROW_KERNEL_SUPPORTED(name, supported) \
    bool name##_supported() { return (supported); }
VORLANE_ROW_KERNEL_LIST(VORLANE_ROW_KERNEL_SUPPORTED)
#undef VORLANE_ROW_KERNEL_SUPPORTED

#define VORLANE_ROW_KERNEL_ENTRY(name, supported) \
    row_kernel{#name,                             \
               name##_supported,                  \
               kernels::name::fill_span,          \
               kernels::name::estimate,           \
               kernels::name::accuracy,           \
               kernels::name::mirror},
constexpr std::array all_kernels = {VORLANE_ROW_KERNEL_LIST(VORLANE_ROW_KERNEL_ENTRY)};
#undef VORLANE_ROW_KERNEL_ENTRY
#undef VORLANE_CPU_HAS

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
