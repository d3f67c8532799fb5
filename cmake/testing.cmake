# The tests need GoogleTest; the program needs nothing. VORLANE_BUILD_TESTS:
#   AUTO  build the tests when GoogleTest is found, else say so and go on;
#   ON    require GoogleTest (the presets set this: the test workflow must
#         not pass without its tests);
#   OFF   no tests.
# VORLANE_GTEST_SOURCE_DIR builds GoogleTest from its sources instead (e.g.
# Debian's /usr/src/googletest): a build for another processor, system or
# standard library cannot link the installed one.
set(VORLANE_BUILD_TESTS AUTO CACHE STRING "Build the tests: AUTO, ON or OFF")
set_property(CACHE VORLANE_BUILD_TESTS PROPERTY STRINGS AUTO ON OFF)
set(VORLANE_GTEST_SOURCE_DIR "" CACHE PATH "Build GoogleTest from these sources")
if(VORLANE_GTEST_SOURCE_DIR AND VORLANE_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)  # the static runtime
  add_subdirectory(${VORLANE_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  if(NOT MSVC)
    # Not our code: GCC 12 warns falsely in it (-Wrestrict).
    target_compile_options(gtest PRIVATE -w)
    target_compile_options(gtest_main PRIVATE -w)
  endif()
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
  set(GTest_FOUND TRUE)
endif()

if(VORLANE_BUILD_TESTS STREQUAL "AUTO")
  if(NOT GTest_FOUND)
    find_package(GTest QUIET)
  endif()
  if(NOT GTest_FOUND)
    message(STATUS "GoogleTest not found: building the program without its tests "
                   "(apt-get install libgtest-dev, or -DVORLANE_BUILD_TESTS=ON to require it)")
  endif()
  set(vorlane_tests ${GTest_FOUND})
elseif(VORLANE_BUILD_TESTS)
  if(NOT GTest_FOUND)
    find_package(GTest REQUIRED)
  endif()
  set(vorlane_tests ON)
else()
  set(vorlane_tests OFF)
endif()

if(vorlane_tests)
  enable_testing()
  add_subdirectory(tests)
endif()
unset(vorlane_tests)
