#include "row_kernel.h"

#include <array>

namespace vorlane {
namespace kernels {
namespace baseline {
recomputed fill_span(const span_job& job);
void mirror(unsigned char* out, std::int32_t count, const unsigned char* from);
}
#if defined(__x86_64__)
namespace avx2 {
recomputed fill_span(const span_job& job);
void mirror(unsigned char* out, std::int32_t count, const unsigned char* from);
}
namespace avx512 {
recomputed fill_span(const span_job& job);
void mirror(unsigned char* out, std::int32_t count, const unsigned char* from);
}
#endif
}  // namespace kernels

namespace {

bool always() { return true; }

#if defined(__x86_64__)
bool has_avx2() { return __builtin_cpu_supports("avx2"); }

bool has_avx512() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}
#endif

constexpr std::array all_kernels = {
    row_kernel{"baseline", always, kernels::baseline::fill_span, kernels::baseline::mirror},
#if defined(__x86_64__)
    row_kernel{"avx2", has_avx2, kernels::avx2::fill_span, kernels::avx2::mirror},
    row_kernel{"avx512", has_avx512, kernels::avx512::fill_span, kernels::avx512::mirror},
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
