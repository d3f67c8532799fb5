#include "row_kernel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace vorlane {
namespace {

#if defined(__x86_64__)
// The words of the first "flags" line of /proc/cpuinfo: the features the
// processor has and the system lets programs use.
std::set<std::string> cpu_flags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("flags")) {
            std::istringstream words(line.substr(line.find(':') + 1));
            return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        }
    }
    return {};
}
#endif

// The program runs the fastest kernel this processor has, as the system
// reports its features, not the plainest one that would give the same bytes
// ten times slower.
TEST(RowKernelLinux, ChosenIsTheFastestTheProcessorReports) {
#if defined(__x86_64__)
    const std::set<std::string> flags = cpu_flags();
    ASSERT_TRUE(flags.contains("sse2")) << "no flags line in /proc/cpuinfo";
    const auto has = [&](const char* flag) { return flags.contains(flag); };
    const char* expected = "baseline";
    if (has("avx512f") && has("avx512bw") && has("avx512dq") && has("avx512vl")) {
        expected = "avx512";
    } else if (has("avx2") && has("fma")) {  // the AVX2 kernel's estimate uses FMA
        expected = "avx2";
    }
#elif defined(__aarch64__)
    // Advanced SIMD is part of every arm64 processor. (Under qemu-aarch64,
    // /proc/cpuinfo describes the machine that runs the emulator.)
    const char* expected = "neon";
#else
    const char* expected = "baseline";
#endif
    EXPECT_STREQ(fastest_row_kernel().name, expected);
}

}  // namespace
}  // namespace vorlane
