# What the Linux cross toolchain files share, included by each once it has
# set CMAKE_SYSTEM_PROCESSOR and
#   vorlane_triplet  Debian's name of the target (apt-get install
#                    g++-<triplet>), whose libraries lie under /usr/<triplet>
#   vorlane_qemu     qemu-user's emulator for it (apt-get install qemu-user)
# and, where the emulator needs them, vorlane_qemu_options. The tests run
# through the emulator, which finds the target's libraries there too.
set(CMAKE_SYSTEM_NAME Linux)

# C only for GoogleTest built from its sources.
set(CMAKE_C_COMPILER ${vorlane_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${vorlane_triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${vorlane_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(VORLANE_QEMU ${vorlane_qemu})
if(VORLANE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORLANE_QEMU} -L /usr/${vorlane_triplet} ${vorlane_qemu_options})
endif()
