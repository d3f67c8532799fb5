# Read by ctest after the GoogleTest tests are found (tests/CMakeLists.txt):
# their labels. Tests whose outcome no compiler, standard library, sanitizer
# or processor changes are labelled "once": the test preset runs them (and
# coverage's, which counts every line), the other presets leave them out
# (CMakePresets.json). They are the README's commands with the viewers
# (readme_commands_work, label readme, in tests/CMakeLists.txt) and the runs
# on FUSE drives whose outcomes other tests of every build check too (a drive
# that fills, signals in mid-run). The filesystem table's tests
# (EachFilesystem, label filesystem-images) run in every build: they alone
# check the room the program asks each filesystem for (copied on write, kept
# back for root, not known).
foreach(test IN LISTS vorlane_tests_TESTS)
  if(test MATCHES "^OutputFileFilesystemsEndToEnd\\.(DriveOfNoKnownSize|UsbDrive)")
    set_tests_properties("${test}" PROPERTIES LABELS "once;filesystem-images")
  elseif(test MATCHES "^OutputFileFilesystemsEndToEnd/EachFilesystem\\.")
    set_tests_properties("${test}" PROPERTIES LABELS "filesystem-images")
  endif()
endforeach()
