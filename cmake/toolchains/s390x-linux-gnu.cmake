# Linux on IBM Z (s390x), the big-endian build, with Debian's cross compiler,
# the tests under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(vorlane_triplet s390x-linux-gnu)
set(vorlane_qemu qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
