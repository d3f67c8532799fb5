# Linux on IBM Z (s390x), the big-endian build, with Debian's cross compiler
# (apt-get install g++-s390x-linux-gnu); the tests run through qemu-s390x
# (qemu-user), which finds the target's libraries under /usr/s390x-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

# C only for GoogleTest built from its sources.
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(VORLANE_QEMU_S390X qemu-s390x)
if(VORLANE_QEMU_S390X)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORLANE_QEMU_S390X} -L /usr/s390x-linux-gnu)
endif()
