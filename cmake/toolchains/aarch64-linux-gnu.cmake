# Linux on arm64 with Debian's cross compiler (apt-get install
# g++-aarch64-linux-gnu); the tests run through qemu-aarch64 (qemu-user),
# which finds the target's libraries under /usr/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

# C only for GoogleTest built from its sources.
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The emulated processor is qemu's default one, with pointer authentication
# (which the release build's branch protection uses) by a quick algorithm of
# qemu's own in place of the architecture's QARMA, whose emulation took most
# of the tests' time: the signatures differ, and nothing else.
find_program(VORLANE_QEMU_AARCH64 qemu-aarch64)
if(VORLANE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORLANE_QEMU_AARCH64} -L /usr/aarch64-linux-gnu -cpu max,pauth-impdef=on)
endif()
