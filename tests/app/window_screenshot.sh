#!/usr/bin/env bash
# Starts the program in a real window under Xvfb, captures it and checks what it shows.
# Usage: window_screenshot.sh PROGRAM [OUTPUT.png]
set -euo pipefail
program=$1
out=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$program" "$work/"
[ -d "$(dirname "$program")/fonts" ] && cp -r "$(dirname "$program")/fonts" "$work/"
shot="$work/window.png"
xvfb-run -a -s "-screen 0 1024x640x24" bash -c "
  '$work/$(basename "$program")' & pid=\$!
  for i in \$(seq 1 50); do
    sleep 0.2
    xwininfo -root -tree 2>/dev/null | grep -q 'Norvex Deskforge' && break
  done
  sleep 1.5
  import -window root -crop 920x515+0+0 '$shot'
  kill \$pid
"
pixel() { convert "$shot" -format "%[fx:int(255*p{$1,$2}.r)],%[fx:int(255*p{$1,$2}.g)],%[fx:int(255*p{$1,$2}.b)]" info:; }
expect() {
  local got
  got=$(pixel "$1" "$2")
  if [ "$got" != "$3" ]; then
    echo "FAIL: $4 at ($1,$2): expected $3, got $got"
    exit 1
  fi
  echo "ok: $4"
}
expect 400 8 "0,115,168" "header colour"
expect 120 120 "255,255,255" "menu panel"
expect 600 300 "24,28,36" "dark log box"
expect 30 487 "16,185,129" "Close & Launch button"
# The colour emoji: the rocket left of "Close & Launch App" is neither the button green nor white.
colours=$(convert "$shot" -crop 16x16+56+479 -unique-colors -format "%k" info:)
[ "$colours" -gt 20 ] || { echo "FAIL: rocket emoji not drawn ($colours colours)"; exit 1; }
echo "ok: colour emoji drawn ($colours colours)"
# The log file beside the program has its start line.
grep -q "INFO - Norvex Marenza (HQR) — Norvex Deskforge Initialized" "$work/norvex_install.log"
echo "ok: start line in the log file"
[ -n "$out" ] && cp "$shot" "$out"
echo "1 passed, 0 failed"
