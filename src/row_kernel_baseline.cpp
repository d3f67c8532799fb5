// The row kernel for the baseline instruction set (flags in cmake/row_kernels.cmake).
#define VORLANE_KERNEL_TARGET baseline
#include "row_kernel_impl.inc"
