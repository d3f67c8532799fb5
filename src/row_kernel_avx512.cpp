// The row kernel for the avx512 instruction set (flags in cmake/row_kernels.cmake).
#define VORLANE_KERNEL_TARGET avx512
#include "row_kernel_impl.inc"
