// The row kernel for the avx512 instruction set (flags in CMakeLists.txt).
#define VORLANE_KERNEL_TARGET avx512
#include "row_kernel_impl.inc"
