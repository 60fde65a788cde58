#!/usr/bin/env bash
# Runs a Windows test program under Wine with its output in a file, printed when it ends.
# Every process Wine starts for the program (explorer.exe for the desktop, once the program
# touches a window or COM) inherits its standard output and error, and may outlive it by
# minutes while other tests keep that desktop in use; given CTest's pipes, it would keep CTest
# waiting until the time-out. On a time-out the output so far is still printed.
# Usage: wine_test.sh PROGRAM.exe ARGS...
set -u
out=$(mktemp)
wine "$@" <&0 >"$out" 2>&1 &
pid=$!
stop() {
  kill "$pid" 2>/dev/null
  cat "$out"
  rm -f "$out"
  exit 143
}
trap stop TERM INT
wait "$pid"
code=$?
cat "$out"
rm -f "$out"
exit "$code"
