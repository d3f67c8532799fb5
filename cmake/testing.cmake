# The tests need GoogleTest; the program needs nothing. VORLANE_BUILD_TESTS:
#   AUTO  build the tests when GoogleTest is found, else say so and go on;
#   ON    require GoogleTest (the presets set this: the test workflow must
#         not pass without its tests);
#   OFF   no tests.
set(VORLANE_BUILD_TESTS AUTO CACHE STRING "Build the tests: AUTO, ON or OFF")
set_property(CACHE VORLANE_BUILD_TESTS PROPERTY STRINGS AUTO ON OFF)

if(VORLANE_BUILD_TESTS STREQUAL "AUTO")
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    message(STATUS "GoogleTest not found: building the program without its tests "
                   "(apt-get install libgtest-dev, or -DVORLANE_BUILD_TESTS=ON to require it)")
  endif()
  set(vorlane_tests ${GTest_FOUND})
elseif(VORLANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
  set(vorlane_tests ON)
else()
  set(vorlane_tests OFF)
endif()

if(vorlane_tests)
  enable_testing()
  add_subdirectory(tests)
endif()
unset(vorlane_tests)
