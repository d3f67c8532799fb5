# Install rules and packages. The Debian package (cpack -G DEB) gets the
# layout Debian's policy asks for: the licence as a machine-readable copyright
# file, the changelog and the man page compressed, the program stripped; the
# README goes with what it links to (its pictures and docs/). On Windows, the
# zip (cpack -G ZIP) holds vorlane.exe with a README of its own, memo.txt, the
# man page as text and the licence beside it, as a folder to unpack anywhere.
include(GNUInstallDirs)
if(WIN32)
  set(vorlane_bin_dir .)
  set(vorlane_doc_dir .)
  set(CPACK_GENERATOR ZIP)
else()
  set(vorlane_bin_dir ${CMAKE_INSTALL_BINDIR})
  set(vorlane_doc_dir ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME vorlane)
set(CPACK_PACKAGE_VENDOR "Vorlane developers")
set(CPACK_PACKAGE_CONTACT "Vorlane developers <dev@vorlane.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Circular zone plate generator: exact 8-bit raw test images")
set(CPACK_PACKAGE_DESCRIPTION
  "Vorlane asks four questions (image size, ring factor, 1/4 mode,\n"
  "black and white) and streams a square circular zone plate of up to\n"
  "32000 x 32000 pixels into a headerless 8-bit grey raw file, without\n"
  "holding the image in memory. The frequency of the rings rises linearly\n"
  "from the centre to the edges, so one picture shows where a scaler,\n"
  "resampler, display, camera or codec starts to alias.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_HOMEPAGE_URL "https://vorlane.example.org")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_INSTALL_DIRECTORY vorlane)
set(CPACK_SET_DESTDIR OFF)
if(NOT WIN32)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
set(CPACK_STRIP_FILES ON)

install(TARGETS vorlane RUNTIME DESTINATION ${vorlane_bin_dir})
if(NOT WIN32 AND CMAKE_STRIP)
  # A stripped install (cmake --install --strip, and the packages) also drops
  # the compilers' version strings, as Debian's own packages do.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:vorlane>\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endif()
if(WIN32)
  # Texts as Windows' own are, with CR LF line endings; the README is the one
  # for Windows, and the man page comes as text, as Windows has no man.
  set(windows_texts ${PROJECT_BINARY_DIR}/windows)
  configure_file(packaging/README-windows.txt ${windows_texts}/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(memo.txt ${windows_texts}/memo.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE ${windows_texts}/LICENSE @ONLY NEWLINE_STYLE CRLF)
  set(windows_docs ${windows_texts}/README.txt ${windows_texts}/memo.txt ${windows_texts}/LICENSE)
  find_program(VORLANE_GROFF groff)
  if(VORLANE_GROFF)
    add_custom_command(OUTPUT ${windows_texts}/vorlane.txt
      COMMAND ${CMAKE_COMMAND} -DGROFF=${VORLANE_GROFF} -DIN=${PROJECT_SOURCE_DIR}/man/vorlane.1
              -DOUT=${windows_texts}/vorlane.txt -P ${PROJECT_SOURCE_DIR}/cmake/man_text.cmake
      DEPENDS ${PROJECT_SOURCE_DIR}/man/vorlane.1 ${PROJECT_SOURCE_DIR}/cmake/man_text.cmake
      VERBATIM)
    add_custom_target(vorlane_man_text ALL DEPENDS ${windows_texts}/vorlane.txt)
    add_dependencies(vorlane vorlane_man_text)
    list(APPEND windows_docs ${windows_texts}/vorlane.txt)
  else()
    message(WARNING "No groff: the zip will not hold the man page as text (vorlane.txt)")
  endif()
  install(FILES ${windows_docs} DESTINATION ${vorlane_doc_dir})
else()
  install(FILES memo.txt README.md DESTINATION ${vorlane_doc_dir})
  # What the README links to from docs/: the pictures it shows and the
  # documents for whoever builds, tests and measures.
  install(DIRECTORY docs/ DESTINATION ${vorlane_doc_dir}/docs FILES_MATCHING PATTERN "*.png" PATTERN "*.md")

  # copyright: the text of LICENSE in Debian's machine-readable format, where
  # a licence paragraph is indented by one space and "." stands for an empty
  # line.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${license}")
  set(copyright_holder ${CMAKE_MATCH_1})
  string(FIND "${license}" "Permission is hereby granted" start)
  string(SUBSTRING "${license}" ${start} -1 license_text)
  string(STRIP "${license_text}" license_text)
  string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
  string(REPLACE "\n" "\n " license_text " ${license_text}")
  configure_file(packaging/copyright.in copyright @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # gzip -n: no name and no time stamp, so the same sources give the same
  # package.
  find_program(VORLANE_GZIP gzip REQUIRED)
  set(compressed)
  foreach(file man/vorlane.1 packaging/changelog)
    get_filename_component(name ${file} NAME)
    set(out ${PROJECT_BINARY_DIR}/compressed/${name})
    add_custom_command(OUTPUT ${out}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${file} ${out}
      COMMAND ${VORLANE_GZIP} -9nf ${out}
      DEPENDS ${PROJECT_SOURCE_DIR}/${file}
      VERBATIM)
    list(APPEND compressed ${out}.gz)
  endforeach()
  add_custom_target(vorlane_compressed_docs ALL DEPENDS ${compressed})
  # Installing after building just the program finds them too.
  add_dependencies(vorlane vorlane_compressed_docs)
  install(FILES ${PROJECT_BINARY_DIR}/compressed/vorlane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_BINARY_DIR}/compressed/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

include(CPack)
