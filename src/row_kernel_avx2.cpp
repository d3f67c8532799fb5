// The row kernel for the avx2 instruction set (flags in cmake/row_kernels.cmake).
#define VORLANE_KERNEL_TARGET avx2
#include "row_kernel_impl.inc"
