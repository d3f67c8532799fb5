# Linux on 64-bit RISC-V (RV64GC) with Debian's cross compiler, the tests
# under qemu-riscv64.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(vorlane_triplet riscv64-linux-gnu)
set(vorlane_qemu qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
