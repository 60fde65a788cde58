#!/usr/bin/env bash
# The Windows program in a real window under Wine on Xvfb: starts norvex_deskforge.exe, captures
# its window and checks the same pixels as window_screenshot.sh does on Linux, the window title
# and the start line of the log file. Wine runs programs as an administrator. Then the same at a
# display scale of 150 % (LogPixels 144): the same layout at 1.5 times the size.
# Usage: window_screenshot_wine.sh PROGRAM.exe [OUTPUT.png [OUTPUT_150.png]]
set -euo pipefail
program=$1
out=${2:-}
out_150=${3:-}
work=$(mktemp -d)
set_dpi() {
  wine reg add 'HKEY_CURRENT_USER\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
  wine reg add 'HKEY_CURRENT_CONFIG\Software\Fonts' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
}
trap 'set_dpi 96; rm -rf "$work"' EXIT
cp "$program" "$work/"
[ -d "$(dirname "$program")/fonts" ] && cp -r "$(dirname "$program")/fonts" "$work/"
exe="$work/$(basename "$program")"
shot="$work/window.png"
source "$(dirname "$0")/../support/checks.sh"

# Wine places the window itself (there is no window manager): find it and crop its client area
# (WIDTH x HEIGHT) into SHOT; the client size goes to SHOT.size.
capture() {
  local shot=$1 width=$2 height=$3
  rm -f "$work/norvex_install.log"
  close_wine_desktop
  xvfb-run -a -s "-ac -screen 0 1600x1000x24" bash -c "
    set -e
    wine '$exe' >'$work/wine.log' 2>&1 & pid=\$!
    id=
    for i in \$(seq 1 600); do
      sleep 0.2
      id=\$(xdotool search --onlyvisible --name 'Norvex Deskforge' 2>/dev/null | head -n1 || true)
      [ -n \"\$id\" ] && break
    done
    [ -n \"\$id\" ] || { echo 'FAIL: no window'; cat '$work/wine.log'; exit 1; }
    sleep 6
    xdotool getwindowname \$id >'$work/title.txt'
    eval \$(xdotool getwindowgeometry --shell \$id)
    echo \"\${WIDTH}x\${HEIGHT}\" >'$shot.size'
    import -window root -crop ${width}x${height}+\$X+\$Y '$shot'
    kill \$pid 2>/dev/null || true
    wait \$pid 2>/dev/null || true
  "
  # The crop keeps the window's offset as the image's page offset: drop it.
  convert "$shot" +repage "$shot"
}

set_dpi 96
capture "$shot" 920 515

# The capture is kept whatever the checks find.
[ -n "$out" ] && cp "$shot" "$out"
title=$(cat "$work/title.txt")
[ "$title" = "Norvex Marenza - HQR - Norvex Deskforge" ] || { echo "FAIL: window title '$title'"; exit 1; }
echo "ok: window title '$title'"
expect "$shot" 901 26 "22,101,52" "administrator badge"
expect "$shot" 276 81 "16,185,129" "green status dot"
expect_ready_window "$shot" "$work/norvex_install.log"

# 150 %: 920 x 515 logical points are 1380 x 772 pixels, and everything sits 1.5 times as far.
# Wine 8 makes the X window of a per-monitor-aware program smaller than the size the program
# sets (1028 x 744 here, cutting off the right and the bottom), so the window only has to have
# grown, and the pixels checked are those Wine shows.
set_dpi 144
shot_150="$work/window_150.png"
capture "$shot_150" 1380 772
[ -n "$out_150" ] && cp "$shot_150" "$out_150"
size=$(cat "$shot_150.size")
[ "${size%x*}" -gt 920 ] || { echo "FAIL: window at 150 % is $size, not larger"; exit 1; }
echo "ok: window at 150 % is $size"
expect "$shot_150" 600 12 "0,115,168" "header colour at 150 %"
expect "$shot_150" 414 121 "16,185,129" "green status dot at 150 %"
expect "$shot_150" 180 180 "255,255,255" "menu panel at 150 %"
expect "$shot_150" 900 450 "24,28,36" "dark log box at 150 %"
# Where Wine's shorter window puts the bottom of the menu varies: look for the button's green
# down the column.
green=$(convert "$shot_150" -crop 1x300+45+440 +repage txt:- | grep -ci '#10B981' || true)
[ "$green" -gt 20 ] || { echo "FAIL: Close & Launch button at 150 % not found"; exit 1; }
echo "ok: Close & Launch button at 150 % ($green pixels high)"
echo "1 passed, 0 failed"
