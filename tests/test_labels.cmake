# Read by ctest after the GoogleTest tests are found (tests/CMakeLists.txt):
# their labels. Tests whose outcome no compiler, standard library, sanitizer
# or processor changes are labelled "once": the test preset runs them (and
# coverage's, which counts every line), the other presets leave them out
# (CMakePresets.json). They are the runs on filesystem images (label
# filesystem-images), which check what each filesystem makes of the
# program's calls, and the README's commands with the viewers
# (readme_commands_work, label readme, in tests/CMakeLists.txt). The calls
# themselves, and every other test, run in every build.
foreach(test IN LISTS vorlane_tests_TESTS)
  if(test MATCHES "^OutputFileFilesystemsEndToEnd(/EachFilesystem\\.|\\.DriveOfNoKnownSize|\\.UsbDrive)")
    set_tests_properties("${test}" PROPERTIES LABELS "once;filesystem-images")
  endif()
endforeach()
