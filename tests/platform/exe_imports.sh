#!/usr/bin/env bash
# The DLLs in the Windows program's import table. Windows loads them before main runs and looks
# for each one that is no KnownDLL in the program's folder first, so a copy placed there would run
# with the program's rights. Each import must be a KnownDLL (always loaded from the system folder)
# or named below with the reason it stays; every other system DLL is delay-loaded, at its first
# call, after main has limited library loading to the system folder.
# Usage: exe_imports.sh OBJDUMP PROGRAM.exe   lists the imports with the toolchain's objdump
#        exe_imports.sh --listing FILE        checks the output of `objdump -p` saved in FILE
set -euo pipefail

# The KnownDLLs of Windows 10 and 11 (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\
# KnownDLLs), without the entries of the WOW64 and ARM64 emulation layers.
known_dlls=(
  advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32 msctf msvcrt
  normaliz nsi ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi user32 wldap32
  ws2_32
)

# Imports that are no KnownDLLs and stay, as "name.dll: reason" (lower case). Their defence is
# the install folder: the MSI puts the program under Program Files, which only administrators
# can write to, and the program checks its folder at start.
staying=(
)

if [ "${1:-}" = --listing ] && [ $# -eq 2 ]; then
  listing=$(cat "$2")
elif [ $# -eq 2 ]; then
  listing=$("$1" -p "$2")
else
  echo "usage: $0 OBJDUMP PROGRAM.exe | $0 --listing FILE" >&2
  exit 64
fi

# A listing without an import table is no proof of anything: every program imports KERNEL32.
if ! grep -q '^The Import Tables' <<<"$listing"; then
  echo "FAIL: no import table in the listing"
  exit 1
fi
mapfile -t imports < <(sed -n 's/^[[:space:]]*DLL Name: *//p' <<<"$listing" | tr -d '\r')
if [ ${#imports[@]} -eq 0 ]; then
  echo "FAIL: the import table names no DLL"
  exit 1
fi

failed=0
for dll in "${imports[@]}"; do
  name=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
  known=
  for entry in "${known_dlls[@]}"; do
    [ "$entry.dll" = "$name" ] && known=yes
  done
  reason=
  for entry in "${staying[@]}"; do
    [ "${entry%%:*}" = "$name" ] && reason=${entry#*: }
  done
  if [ -n "$known" ]; then
    echo "ok: $dll (KnownDLL)"
  elif [ -n "$reason" ]; then
    echo "ok: $dll stays: $reason"
  else
    echo "FAIL: $dll is no KnownDLL and not named here: delay-load it or name it with its reason"
    failed=$((failed + 1))
  fi
done
echo "${#imports[@]} imports, $failed not allowed"
[ "$failed" -eq 0 ]
