# The row kernels, listed once: the build of the core library, the tests, the
# benchmarks and the hardening rules all read this list, and row_kernel.cpp
# builds its dispatch table from the header vorlane_add_row_kernels writes
# from it (row_kernel_list.h), so the table and the build cannot disagree. A
# kernel is src/row_kernel_<name>.cpp, compiled with its flags, and one line
# here:
#
#   vorlane_row_kernel(<name> [FLAGS <GCC and clang flags>...] [NEEDS <feature>...])
#
# NEEDS names the processor features the kernel's instructions need, as
# __builtin_cpu_supports names them (row_kernel.cpp tests them when the
# program starts); a kernel without NEEDS runs on every processor of its
# architecture. Another compiler (MSVC), which no preset builds with, gets
# the plain kernel alone.
#
#   VORLANE_PROCESSOR    x86_64, arm64 or other: the processor built for
#   VORLANE_ROW_KERNELS  the kernel names, the plainest first

# One processor per build: a build for several at once (a macOS universal
# build) would compile every kernel for each of them.
list(LENGTH CMAKE_OSX_ARCHITECTURES architectures)
if(architectures GREATER 1)
  message(FATAL_ERROR "Vorlane builds for one processor at a time: the row kernels differ by processor "
                      "(CMAKE_OSX_ARCHITECTURES is ${CMAKE_OSX_ARCHITECTURES})")
endif()
if(architectures EQUAL 1)
  set(processor ${CMAKE_OSX_ARCHITECTURES})
else()
  set(processor ${CMAKE_SYSTEM_PROCESSOR})
endif()
if(processor MATCHES "^(x86_64|AMD64|amd64)$")
  set(VORLANE_PROCESSOR x86_64)
elseif(processor MATCHES "^(aarch64|arm64|ARM64)$")
  set(VORLANE_PROCESSOR arm64)
else()
  set(VORLANE_PROCESSOR other)
endif()
unset(processor)
unset(architectures)

set(VORLANE_ROW_KERNELS "")
function(vorlane_row_kernel name)
  cmake_parse_arguments(PARSE_ARGV 1 kernel "" "" "FLAGS;NEEDS")
  set(VORLANE_ROW_KERNELS ${VORLANE_ROW_KERNELS} ${name} PARENT_SCOPE)
  set(VORLANE_ROW_KERNEL_${name}_FLAGS "${kernel_FLAGS}" PARENT_SCOPE)
  set(VORLANE_ROW_KERNEL_${name}_NEEDS "${kernel_NEEDS}" PARENT_SCOPE)
endfunction()

# The plain kernel on every processor; once more for each wider instruction
# set, the program picking the widest the processor has when it starts.
if(VORLANE_PROCESSOR STREQUAL "x86_64" AND NOT MSVC)
  vorlane_row_kernel(baseline)
  # Every processor with AVX2 has FMA, which the kernel's estimate uses; the
  # program checks for both.
  vorlane_row_kernel(avx2 FLAGS -mavx2 -mfma NEEDS avx2 fma)
  vorlane_row_kernel(avx512
    FLAGS -mavx512f -mavx512bw -mavx512dq -mavx512vl -mprefer-vector-width=512
    NEEDS avx512f avx512bw avx512dq avx512vl)
elseif(VORLANE_PROCESSOR STREQUAL "arm64" AND NOT MSVC)
  # Advanced SIMD is part of every arm64 processor, so the compiler would
  # vectorise the plain kernel for it as well: there the plain kernel stays
  # scalar and the neon one is vectorised in every build type, and the tests
  # check both forms against the reference.
  vorlane_row_kernel(baseline FLAGS -fno-tree-vectorize)
  vorlane_row_kernel(neon FLAGS -O3 -ftree-vectorize -fvect-cost-model=dynamic)
else()
  vorlane_row_kernel(baseline)
endif()

# Adds every listed kernel to target, whose sources lie in the calling
# directory (src/): each kernel's source with its flags, and the header
# row_kernel.cpp builds its table from.
function(vorlane_add_row_kernels target)
  set(list "")
  foreach(name IN LISTS VORLANE_ROW_KERNELS)
    target_sources(${target} PRIVATE row_kernel_${name}.cpp)
    if(VORLANE_ROW_KERNEL_${name}_FLAGS)
      set_source_files_properties(row_kernel_${name}.cpp PROPERTIES
        COMPILE_OPTIONS "${VORLANE_ROW_KERNEL_${name}_FLAGS}")
    endif()
    set(supported "")
    foreach(feature IN LISTS VORLANE_ROW_KERNEL_${name}_NEEDS)
      list(APPEND supported "VORLANE_CPU_HAS(${feature})")
    endforeach()
    if(NOT supported)
      set(supported true)
    endif()
    list(JOIN supported " && " supported)
    string(APPEND list " \\\n    KERNEL(${name}, ${supported})")
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/row_kernel_list.h CONTENT "\
// Made by cmake/row_kernels.cmake from its list of row kernels, the plainest
// first: KERNEL(name, whether this processor runs it) for each of them.
#pragma once
#define VORLANE_ROW_KERNEL_LIST(KERNEL)${list}
")
  set_property(SOURCE row_kernel.cpp APPEND PROPERTY INCLUDE_DIRECTORIES ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
