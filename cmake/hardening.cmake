# Hardening of release builds for ELF targets with GCC or clang, the flags
# Debian's own packages are built with: position-independent executable,
# stack protector and stack clash protection, fortified libc calls, read-only
# relocations with immediate binding, and control-flow protection for the
# processor. Other configurations stay as they are: the sanitizer and fuzz
# builds instrument the same calls themselves.
if(NOT WIN32 AND CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF"
   AND CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
  set(release "$<CONFIG:Release>")

  set(hardening_compile -fstack-protector-strong -fstack-clash-protection
      -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  set(hardening_link LINKER:-z,relro,-z,now)
  if(VORLANE_PROCESSOR STREQUAL "x86_64")  # cmake/row_kernels.cmake
    list(APPEND hardening_compile -fcf-protection)
    # The linker marks a program as protected only when every object says so,
    # and the C library's start-up objects on Debian 12 carry no marker: mark
    # it explicitly, as all of the program's own code is built for it.
    list(APPEND hardening_link LINKER:-z,ibt,-z,shstk)
  elseif(VORLANE_PROCESSOR STREQUAL "arm64")
    list(APPEND hardening_compile -mbranch-protection=standard)
  endif()

  add_compile_options("$<${release}:${hardening_compile}>")
  add_link_options("$<${release}:${hardening_link}>")

  # Position-independent code, and executables linked as such where the
  # toolchain can: CMake's own flags for both.
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  unset(release)
  unset(hardening_compile)
  unset(hardening_link)
endif()
