// The row kernel for the baseline instruction set (flags in CMakeLists.txt).
#define VORLANE_KERNEL_TARGET baseline
#include "row_kernel_impl.inc"
