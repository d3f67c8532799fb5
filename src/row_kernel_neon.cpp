// The row kernel for the neon instruction set (flags in cmake/row_kernels.cmake).
#define VORLANE_KERNEL_TARGET neon
#include "row_kernel_impl.inc"
