// The row kernel for the neon instruction set (flags in CMakeLists.txt).
#define VORLANE_KERNEL_TARGET neon
#include "row_kernel_impl.inc"
