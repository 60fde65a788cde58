#!/usr/bin/env bash
# The Windows program in a real window under Wine on Xvfb: starts norvex_deskforge.exe, captures
# its window and checks the same pixels as window_screenshot.sh does on Linux, the window title
# and the start line of the log file. Wine runs programs as an administrator.
# Usage: window_screenshot_wine.sh PROGRAM.exe [OUTPUT.png]
set -euo pipefail
program=$1
out=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$program" "$work/"
[ -d "$(dirname "$program")/fonts" ] && cp -r "$(dirname "$program")/fonts" "$work/"
exe="$work/$(basename "$program")"
shot="$work/window.png"

# Wine places the window itself (there is no window manager): find it and crop its client area.
xvfb-run -a -s "-ac -screen 0 1024x640x24" bash -c "
  set -e
  wine '$exe' >'$work/wine.log' 2>&1 & pid=\$!
  id=
  for i in \$(seq 1 300); do
    sleep 0.2
    id=\$(xdotool search --onlyvisible --name 'Norvex Deskforge' 2>/dev/null | head -n1 || true)
    [ -n \"\$id\" ] && break
  done
  [ -n \"\$id\" ] || { echo 'FAIL: no window'; cat '$work/wine.log'; exit 1; }
  sleep 6
  xdotool getwindowname \$id >'$work/title.txt'
  eval \$(xdotool getwindowgeometry --shell \$id)
  import -window root -crop 920x515+\$X+\$Y '$shot'
  kill \$pid 2>/dev/null || true
  wait \$pid 2>/dev/null || true
"

pixel() { convert "$1" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info:; }
expect() {
  local got
  got=$(pixel "$1" "$2" "$3")
  if [ "$got" != "$4" ]; then
    echo "FAIL: $5 at ($2,$3): expected $4, got $got"
    exit 1
  fi
  echo "ok: $5"
}

# The crop keeps the window's offset as the image's page offset: drop it.
convert "$shot" +repage "$shot"
# The capture is kept whatever the checks find.
[ -n "$out" ] && cp "$shot" "$out"
title=$(cat "$work/title.txt")
[[ "$title" == *"Norvex Deskforge" ]] || { echo "FAIL: window title '$title'"; exit 1; }
echo "ok: window title '$title'"
expect "$shot" 901 26 "22,101,52" "administrator badge"
expect "$shot" 276 81 "16,185,129" "green status dot"
expect "$shot" 400 8 "0,115,168" "header colour"
expect "$shot" 120 120 "255,255,255" "menu panel"
expect "$shot" 600 300 "24,28,36" "dark log box"
expect "$shot" 30 487 "16,185,129" "Close & Launch button"
colours=$(convert "$shot" -crop 16x16+56+479 -unique-colors -format "%k" info:)
[ "$colours" -gt 20 ] || { echo "FAIL: rocket emoji not drawn ($colours colours)"; exit 1; }
echo "ok: colour emoji drawn ($colours colours)"
grep -q "INFO - Norvex Marenza (HQR) — Norvex Deskforge Initialized" "$work/norvex_install.log"
echo "ok: start line in the log file"
echo "1 passed, 0 failed"
