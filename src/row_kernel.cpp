#include "row_kernel.h"

#include <array>

// VORLANE_ROW_KERNEL_LIST(KERNEL): KERNEL(name, supported) for each kernel
// of cmake/row_kernels.cmake, in its order, supported as VORLANE_CPU_HAS
// terms for the processor features the kernel needs.
#include "row_kernel_list.h"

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

// The features as GCC and clang name them (cmake/row_kernels.cmake lists
// no kernel that needs one for any other compiler).
#define VORLANE_CPU_HAS(feature) __builtin_cpu_supports(#feature)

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
