# Linux on 32-bit x86 with Debian's cross compiler (apt-get install
# g++-i686-linux-gnu); the tests run through qemu-i386 (qemu-user), which
# finds the target's libraries under /usr/i686-linux-gnu. The program needs a
# processor with SSE2 (CMakeLists.txt): its arithmetic is in double, not in
# the x87's wider registers.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

# C only for GoogleTest built from its sources.
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The target's loader reads the build machine's library cache, which names
# the build machine's own 32-bit C library where one is installed (beside
# clang's 32-bit run-time libraries): LD_LIBRARY_PATH sends it to the
# target's /lib, which the emulator finds under the sysroot, first.
find_program(VORLANE_QEMU_I386 qemu-i386)
if(VORLANE_QEMU_I386)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORLANE_QEMU_I386} -L /usr/i686-linux-gnu -E LD_LIBRARY_PATH=/lib)
endif()
