#include "row_kernel.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlane {
namespace {

TEST(RowKernel, TableHoldsTheKernelsTheBuildLists) {
    // VORLANE_LISTED_ROW_KERNELS: cmake/row_kernels.cmake's list, in order.
    std::string names;
    for (const row_kernel& kernel : row_kernels()) {
        names += names.empty() ? "" : " ";
        names += kernel.name;
    }
    EXPECT_EQ(names, VORLANE_LISTED_ROW_KERNELS);
}

TEST(RowKernel, FastestKernelIsSupported) {
    EXPECT_TRUE(fastest_row_kernel().supported());
    EXPECT_STREQ(row_kernels().front().name, "baseline");
}

}  // namespace
}  // namespace vorlane
