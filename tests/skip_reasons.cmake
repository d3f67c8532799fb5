# Run by ctest after the tests (see CTestCustom.cmake in the build tree):
# ctest reports a skipped test only as "Skipped", so this prints the reason
# each one gave, from the GoogleTest report that every test writes under
# REPORTS as <test name>.xml.
file(GLOB_RECURSE reports RELATIVE "${REPORTS}" "${REPORTS}/*.xml")
list(SORT reports)
set(reasons "")
foreach(report IN LISTS reports)
  file(READ "${REPORTS}/${report}" xml)
  # <skipped message="FILE:LINE&#x0A;REASON">, one test to a report; a skip
  # under SCOPED_TRACE adds "&#x0A;Google Test trace:" and a FILE:LINE: TEXT
  # line for each trace, printed after the reason as what was running.
  if(xml MATCHES "<skipped message=\"[^\"&]*&#x0A;([^\"]*)\"")
    set(reason "${CMAKE_MATCH_1}")
    string(FIND "${reason}" "&#x0A;Google Test trace:" trace_at)
    if(trace_at GREATER_EQUAL 0)
      string(SUBSTRING "${reason}" ${trace_at} -1 trace)
      string(SUBSTRING "${reason}" 0 ${trace_at} reason)
      string(REPLACE "&#x0A;Google Test trace:" "" trace "${trace}")
      string(REGEX REPLACE "&#x0A;[^&]*:[0-9]+: " "; " trace "${trace}")
      string(REGEX REPLACE "^; " "" trace "${trace}")
      string(REGEX REPLACE "&#x0A;$" "" trace "${trace}")
      string(APPEND reason " (in: ${trace})")
    endif()
    string(REGEX REPLACE "(&#x0A;)+$" "" reason "${reason}")
    string(REPLACE "&#x0A;" " " reason "${reason}")
    string(REPLACE "&quot;" "\"" reason "${reason}")
    string(REPLACE "&apos;" "'" reason "${reason}")
    string(REPLACE "&lt;" "<" reason "${reason}")
    string(REPLACE "&gt;" ">" reason "${reason}")
    string(REPLACE "&amp;" "&" reason "${reason}")
    string(REGEX REPLACE "\\.xml$" "" test "${report}")
    string(APPEND reasons "\t${test}: ${reason}\n")
  endif()
endforeach()
if(reasons)
  message("Why they were skipped:\n${reasons}")
endif()
