# Linux on arm64 with Debian's cross compiler, the tests under qemu-aarch64.
# The emulated processor is qemu's default one, with pointer authentication
# (which the release build's branch protection uses) by a quick algorithm of
# qemu's own in place of the architecture's QARMA, whose emulation took most
# of the tests' time: the signatures differ, and nothing else.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(vorlane_triplet aarch64-linux-gnu)
set(vorlane_qemu qemu-aarch64)
set(vorlane_qemu_options -cpu max,pauth-impdef=on)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
