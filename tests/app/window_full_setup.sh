#!/usr/bin/env bash
# A full setup in the real window under Xvfb, driven by real clicks and keys (xdotool): choose
# "Install Full Setup", type a PCC (the first field has the keys), Tab, a CID and Enter, skip
# the failed SSL package in the step-failure dialog, and wait for the end. The program runs on
# a demo workstation against a loopback mirror that lacks one package; afterwards the log file
# and the sandbox are checked.
# Usage: window_full_setup.sh PROGRAM PROJECT_DIR MIRROR_PORT [SCREENSHOT_DIR]
set -euo pipefail
program=$1
project=$2
port=$3
shots=${4:-}
source "$(dirname "$0")/../support/checks.sh"
start_scratch
place_program fonts
serve_demo_mirror "$port"
rm "$scratch/www/SSL.zip"  # the mirror lacks one package: its step fails
# The answers must be this test's own server's: another one on the port would serve SSL.zip.
if ! kill -0 "$server" 2>/dev/null || curl -fs -o /dev/null "http://127.0.0.1:$port/SSL.zip"; then
  echo "FAIL: port $port is taken by another server"
  exit 1
fi

export DESKFORGE_DEMO_ROOT=$scratch/workstation

# The clicks and keys, run inside the virtual display. Coordinates are those of the window's
# layout at 920 x 515.
cat >"$scratch/drive.sh" <<SCRIPT
set -euo pipefail
source "$project/tests/support/checks.sh"
project='$project' exe='$exe' scratch='$scratch' log='$log'
# press KEY: held for a moment, as a hand does; the toolkit reads keys once a frame, so a key
# released before the next frame would go unseen.
press() { xdotool keydown "\$1" sleep 0.1 keyup "\$1"; }
start_window
# Install Full Setup, until the connection dialog shows (its white window over the dark log).
# Another click on the menu would take the keys from the dialog's field: each click is given
# a few seconds to show the dialog.
dialog_shown() {
  for _ in \$(seq 20); do
    sleep 0.2
    shot menu
    [ "\$(convert "$scratch/menu.png" -format '%[fx:int(255*p{300,200}.r)]' info:)" = 255 ] && return 0
  done
  return 1
}
for _ in \$(seq 5); do
  xdotool mousemove 122 160 sleep 0.2 click 1
  dialog_shown && break
done
sleep 0.3
xdotool type --delay 40 ' 38XX'          # no click: the PCC field has the keys
press Tab
xdotool type --delay 40 '123456'
sleep 0.5
shot connection
press Return                             # Confirm & Start
wait_for "ERROR - [Norvex SSL Tunnel]" 120
sleep 1
shot step_failed
xdotool mousemove 363 330 click 1        # Continue Next Step
wait_for 'Copied Keldane Desktop.lnk' 120
wait_for 'INFO - Total: ' 30                # the summary, the last lines of the log
sleep 2
shot finished
SCRIPT
xvfb-run -a -s "-ac -screen 0 1024x640x24" bash "$scratch/drive.sh"

if [ -n "$shots" ]; then
  cp "$scratch/connection.png" "$scratch/step_failed.png" "$scratch/finished.png" "$shots/"
fi

drive=$DESKFORGE_DEMO_ROOT/C
check "grep -qF 'WARNING - User chose to skip '\''Norvex SSL Tunnel'\'' and continue...' '$log'" \
  "the failed package was skipped through the dialog"
check "grep -qF 'INFO - Configured PCC: 38XX | CID: 123456' '$log'" "the typed codes, trimmed, reached the workflow"
check "grep -qx 'Name1=38XX' '$drive/kd/machine/hostlink32.ini'" "hostlink32.ini written"
check "grep -qF 'INFO - Pre-flight: the mirror answers: http://127.0.0.1:$port/KeldaneDesktop.zip (200 OK)' '$log'" \
  "the pre-flight checks ran before the setup"
check "grep -qF 'INFO - Summary of Install Full Setup: 13 steps' '$log' &&
  grep -qF 'INFO - 2. Norvex SSL Tunnel: failed after ' '$log' &&
  grep -qF 'INFO - Total: 12 done, 1 failed, 0 skipped, 0 not run in ' '$log'" \
  "the summary at the end of the log: the skipped package failed, the rest done"
check "[ -f '$drive/Users/agent/AppData/Roaming/Norvex/Lumidor/Lumidor.QueueCountConfig.xml' ]" \
  "queue-count XML written"
check "[ -f '$drive/kd/swdir/desktop.exe' ]" "the desktop program placed"
check "[ ! -e '$work/Utils' ] && [ ! -e '$work/Utils.zip' ]" "the work folder cleaned up"
# The overlay dims the window to its edges: the header at the left and right edges is as dark
# as in the middle.
check "[ \"\$(pixel '$scratch/connection.png' 400 8)\" != '0,115,168' ]" "the header dimmed"
check "[ \"\$(pixel '$scratch/connection.png' 1 8)\" = \"\$(pixel '$scratch/connection.png' 400 8)\" ]" \
  "dimmed at the left edge"
check "[ \"\$(pixel '$scratch/connection.png' 918 8)\" = \"\$(pixel '$scratch/connection.png' 400 8)\" ]" \
  "dimmed at the right edge"
# The finished window: a red result entry for the full setup, the dialog gone.
check "[ \"\$(pixel '$scratch/finished.png' 30 160)\" = '254,226,226' ]" "Install Full Setup marked failed"
check "[ \"\$(pixel '$scratch/finished.png' 263 300)\" = '24,28,36' ]" "no dialog over the log"
finish
