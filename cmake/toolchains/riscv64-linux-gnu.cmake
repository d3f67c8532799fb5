# Linux on 64-bit RISC-V with Debian's cross compiler (apt-get install
# g++-riscv64-linux-gnu); the tests run through qemu-riscv64 (qemu-user),
# which finds the target's libraries under /usr/riscv64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)

# C only for GoogleTest built from its sources.
set(CMAKE_C_COMPILER riscv64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER riscv64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/riscv64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(VORLANE_QEMU_RISCV64 qemu-riscv64)
if(VORLANE_QEMU_RISCV64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORLANE_QEMU_RISCV64} -L /usr/riscv64-linux-gnu)
endif()
