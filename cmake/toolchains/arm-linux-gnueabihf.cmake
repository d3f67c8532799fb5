# Linux on 32-bit arm with hardware floating point (armhf: ARMv7 and later),
# the Raspberry Pi's 32-bit system, with Debian's cross compiler, the tests
# under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(vorlane_triplet arm-linux-gnueabihf)
set(vorlane_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
