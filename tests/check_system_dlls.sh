#!/bin/sh
# A Windows program that runs with no DLL beside it imports only the
# system's own DLLs. Arguments: the objdump to use, then the program.
objdump=${1:?objdump}
program=${2:?program}
dlls=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p') || { echo "$objdump failed"; exit 1; }
[ -n "$dlls" ] || { echo "$program: no imports found"; exit 1; }
status=0
for dll in $dlls; do
  case $(printf '%s' "$dll" | tr '[:upper:]' '[:lower:]') in
    kernel32.dll | user32.dll | advapi32.dll | msvcrt.dll | ucrtbase.dll | ws2_32.dll | shell32.dll | bcrypt.dll | api-ms-win-*.dll)
      echo "system: $dll" ;;
    *) echo "not a system DLL: $dll"; status=1 ;;
  esac
done
exit $status
