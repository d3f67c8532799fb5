# Renders the man page as plain text for the Windows zip, where there is no
# man: no bold, underlining or hyphenation, CR LF line endings.
#   cmake -DGROFF=groff -DIN=man/vorlane.1 -DOUT=vorlane.txt -P man_text.cmake
execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou -rHY=0 ${IN}
  OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff could not render ${IN} (${status}): ${warnings}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
