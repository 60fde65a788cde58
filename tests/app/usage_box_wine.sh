#!/usr/bin/env bash
# A stray argument under Wine on Xvfb. Started as Explorer starts a program with a file dropped
# on it (`start /unix`: no console to attach to, no standard handles), the Windows program shows
# the usage error in a message box titled "Norvex Deskforge" and exits with 64 once the box is
# closed. Started as a deployment tool starts it (output on the caller's pipes), it shows none:
# the error reaches standard error and the program exits with 64 at once.
# Usage: usage_box_wine.sh PROGRAM.exe
set -euo pipefail
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$program" "$work/"
exe="$work/$(basename "$program")"

source "$(dirname "$0")/../support/checks.sh"

close_wine_desktop
xvfb-run -a -s "-ac -screen 0 1024x768x24" bash -c "
  set -u
  wine start /wait /unix '$exe' 'dropped file.txt' </dev/null >/dev/null 2>&1 & pid=\$!
  id=
  for i in \$(seq 1 600); do
    sleep 0.2
    id=\$(xdotool search --onlyvisible --name '^Norvex Deskforge\$' 2>/dev/null | head -n1 || true)
    [ -n \"\$id\" ] && break
    kill -0 \$pid 2>/dev/null || break
  done
  if [ -n \"\$id\" ]; then
    xdotool getwindowname \$id >'$work/title.txt'
    kill -0 \$pid 2>/dev/null && echo running >'$work/waiting.txt'
    # The box's OK button is its default button.
    xdotool windowfocus --sync \$id key Return || true
  fi
  code=0
  wait \$pid || code=\$?
  echo \$code >'$work/code.txt'

  # With the caller's pipes: no box, the usage error on standard error.
  code=0
  timeout 120 wine '$exe' 'dropped file.txt' >'$work/out.txt' 2>'$work/err.txt' </dev/null || code=\$?
  echo \$code >'$work/piped_code.txt'
  xdotool search --onlyvisible --name '^Norvex Deskforge\$' >'$work/piped_windows.txt' 2>/dev/null || true
"

title=$(cat "$work/title.txt" 2>/dev/null || true)
check '[ "$title" = "Norvex Deskforge" ]' "a message box titled \"Norvex Deskforge\" appears (got '$title')"
check '[ -s "$work/waiting.txt" ]' "the program waits while the box is open"
code=$(cat "$work/code.txt")
check '[ "$code" = 64 ]' "closing the box ends the program with 64 (got $code)"
piped_code=$(cat "$work/piped_code.txt")
check '[ "$piped_code" = 64 ] && [ ! -s "$work/piped_windows.txt" ]' \
  "with the caller's pipes: exit 64 without a box (got $piped_code)"
check 'grep -q "^norvex_deskforge: " "$work/err.txt" && grep -q -- "--run" "$work/err.txt"' \
  "with the caller's pipes: the usage error is on standard error"
finish
