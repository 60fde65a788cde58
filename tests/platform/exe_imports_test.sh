#!/usr/bin/env bash
# exe_imports.sh itself, on listings in the format of `objdump -p`: it passes KnownDLLs in any
# case and fails on everything else, and on a listing that names no import at all, so the check
# of the program cannot pass by reading nothing.
set -euo pipefail
here=$(dirname "$0")
source "$here/../support/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# An objdump -p import table naming the given DLLs.
listing() {
  echo "The Import Tables (interpreted .idata section contents)"
  echo " vma:            Hint    Time      Forward  DLL       First"
  echo "                 Table   Stamp     Chain    Name      Thunk"
  local dll
  for dll in "$@"; do
    printf ' 0000d000\t0000d050 00000000 00000000 0000d6cc 0000d208\n\n'
    printf '\tDLL Name: %s\n\tvma:  Hint/Ord Member-Name Bound-To\n\td3c0\t   30  Function\n\n' "$dll"
  done
}

# expected exit code | text the output must hold | DLLs in the import table
cases=(
  "0|3 imports, 0 not allowed|KERNEL32.dll msvcrt.dll USER32.dll"
  "0|ok: Ws2_32.DLL (KnownDLL)|kernel32.dll Ws2_32.DLL"
  "1|FAIL: OPENGL32.dll is no KnownDLL|KERNEL32.dll OPENGL32.dll"
  "1|FAIL: bcrypt.dll is no KnownDLL|bcrypt.dll KERNEL32.dll"
  "1|FAIL: kernel32x.dll is no KnownDLL|kernel32x.dll"
  "1|FAIL: user32 is no KnownDLL|user32"
  "1|FAIL: the import table names no DLL|"
)
n=0
for case in "${cases[@]}"; do
  IFS='|' read -r expected text dlls <<<"$case"
  n=$((n + 1))
  # shellcheck disable=SC2086  # the DLL names are words
  listing $dlls >"$work/listing$n.txt"
  rc=0
  "$here/exe_imports.sh" --listing "$work/listing$n.txt" >"$work/out$n.txt" || rc=$?
  check "[ $rc -eq $expected ] && grep -qF '$text' '$work/out$n.txt'" \
    "[${dlls:-no DLL}] exits $expected with '$text'"
done

# Not an import listing at all (objdump's output for a file that is no PE image).
echo "x86_64-w64-mingw32-objdump: file format not recognized" >"$work/garbage.txt"
rc=0
"$here/exe_imports.sh" --listing "$work/garbage.txt" >"$work/garbage.out" || rc=$?
check "[ $rc -eq 1 ] && grep -qF 'no import table' '$work/garbage.out'" "a listing without import table fails"

# The program run: objdump failing (a missing file) fails the check.
rc=0
"$here/exe_imports.sh" false "$work/missing.exe" >/dev/null 2>&1 || rc=$?
check "[ $rc -ne 0 ]" "a failing objdump fails the check"
finish
