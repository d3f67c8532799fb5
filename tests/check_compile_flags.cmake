# Checks every compile command of a build tree (COMMANDS, its
# compile_commands.json). The bytes of a plate depend on every rounding, so
# each command has -ffp-contract=off and none a flag that lets the compiler
# change a result (-ffast-math, -Ofast, -funsafe-math-optimizations,
# -ffp-contract=fast or on) or makes the program need the build machine's
# processor (-march=native).
file(READ "${COMMANDS}" json)
string(JSON count LENGTH "${json}")
if(count EQUAL 0)
  message(FATAL_ERROR "no compile commands in ${COMMANDS}")
endif()
math(EXPR last "${count} - 1")
set(wrong "")
foreach(i RANGE ${last})
  string(JSON command GET "${json}" ${i} command)
  string(JSON file GET "${json}" ${i} file)
  if(NOT command MATCHES "(^| )-ffp-contract=off( |$)")
    string(APPEND wrong "\n  ${file}: no -ffp-contract=off")
  endif()
  if(command MATCHES "(^| )(-ffast-math|-Ofast|-funsafe-math-optimizations|-ffp-contract=(fast|on)|-march=native)( |$)")
    string(APPEND wrong "\n  ${file}: ${CMAKE_MATCH_2}")
  endif()
endforeach()
if(wrong)
  message(FATAL_ERROR "compile commands that could change the plate's bytes:${wrong}")
endif()
message("${count} compile commands, each with -ffp-contract=off and no value-changing or native flag")
