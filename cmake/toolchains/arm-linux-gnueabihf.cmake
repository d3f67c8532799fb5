# Linux on 32-bit arm with hardware floating point, the Raspberry Pi's 32-bit
# system, with Debian's cross compiler (apt-get install
# g++-arm-linux-gnueabihf); the tests run through qemu-arm (qemu-user), which
# finds the target's libraries under /usr/arm-linux-gnueabihf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

# C only for GoogleTest built from its sources.
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(VORLANE_QEMU_ARM qemu-arm)
if(VORLANE_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORLANE_QEMU_ARM} -L /usr/arm-linux-gnueabihf)
endif()
