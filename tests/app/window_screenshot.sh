#!/usr/bin/env bash
# Starts the program in a real window under Xvfb, captures it and checks what it shows: once
# as the current user (root: administrator) and, when run as root, once as an ordinary user.
# Usage: window_screenshot.sh PROGRAM [OUTPUT.png]
set -euo pipefail
program=$1
out=${2:-}
source "$(dirname "$0")/../support/checks.sh"
start_scratch
chmod 755 "$scratch"
place_program fonts
chmod -R a+rX "$work"

# capture SHOT [USER]
capture() {
  local shot=$1 user=${2:-}
  local run="'$exe'"
  [ -n "$user" ] && run="runuser -u $user -- '$exe'"
  xvfb-run -a -s "-ac -screen 0 1024x640x24" bash -c "
    $run & pid=\$!
    # Wait until the window has drawn its header (start-up may take a while on a busy machine),
    # then a little longer for the start-up job's lines.
    for i in \$(seq 1 150); do
      sleep 0.2
      import -window root -crop 920x515+0+0 '$shot' 2>/dev/null || continue
      [ \"\$(convert '$shot' -format '%[fx:int(255*p{400,8}.b)]' info:)\" = 168 ] && break
    done
    sleep 1.5
    import -window root -crop 920x515+0+0 '$shot'
    kill \$pid 2>/dev/null || true
    wait \$pid 2>/dev/null || true
  "
}

shot="$work/window.png"
capture "$shot"
if [ "$(id -u)" -eq 0 ]; then
  expect "$shot" 901 26 "22,101,52" "administrator badge"
  expect "$shot" 276 81 "16,185,129" "green status dot"
fi
expect_ready_window "$shot" "$log"
[ -n "$out" ] && cp "$shot" "$out"

if [ "$(id -u)" -eq 0 ]; then
  locked="$work/locked.png"
  capture "$locked" nobody
  expect "$locked" 901 26 "153,27,27" "no-administrator badge"
  expect "$locked" 276 81 "185,28,28" "red status dot"
  # A disabled entry is drawn greyed: its label is lighter than an enabled one.
  enabled=$(convert "$shot" -crop 100x10+80+222 -colorspace gray -format "%[fx:mean]" info:)
  disabled=$(convert "$locked" -crop 100x10+80+222 -colorspace gray -format "%[fx:mean]" info:)
  awk -v a="$enabled" -v b="$disabled" 'BEGIN { exit !(b > a) }' || { echo "FAIL: menu not greyed"; exit 1; }
  echo "ok: menu entries disabled without administrator rights"
fi
echo "1 passed, 0 failed"
