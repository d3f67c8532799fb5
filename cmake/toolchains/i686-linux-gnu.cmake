# Linux on 32-bit x86 with Debian's cross compiler, the tests under
# qemu-i386. The program needs a processor with SSE2 (CMakeLists.txt): its
# arithmetic is in double, not in the x87's wider registers.
#
# The target's loader reads the build machine's library cache, which names
# the build machine's own 32-bit C library where one is installed (beside
# clang's 32-bit run-time libraries), and the emulator's threads do not
# survive that library: LD_LIBRARY_PATH sends the loader to the target's
# /lib, which the emulator finds under /usr/i686-linux-gnu, first.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(vorlane_triplet i686-linux-gnu)
set(vorlane_qemu qemu-i386)
set(vorlane_qemu_options -E LD_LIBRARY_PATH=/lib)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
