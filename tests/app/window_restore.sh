#!/usr/bin/env bash
# The network dialog's "Restore Saved Settings" in the real window under Xvfb, clicked with
# xdotool: an unattended Network Optimization (gaming, Google DNS) tunes the first adapter of a
# demo workstation whose stand-ins keep their state; the window then opens the network dialog,
# whose third button is enabled for that adapter, and the click puts its saved settings back:
# the stand-ins' state is again byte for byte what it was before the optimisation.
# Usage: window_restore.sh PROGRAM PROJECT_DIR [SCREENSHOT_DIR]
set -euo pipefail
program=$1
project=$2
shots=${3:-}
source "$(dirname "$0")/../support/checks.sh"
start_scratch
place_program fonts
export DESKFORGE_DEMO_ROOT=$scratch/workstation

# The adapter the dialog shows first, and the state before anything changed it.
first=$("$project/demo/workstation.sh" powershell -Command \
  'Get-NetAdapter | Sort-Object Name | Select-Object -ExpandProperty Name' | head -n 1 | tr -d '\r')
cp "$DESKFORGE_DEMO_ROOT/network-state.json" "$scratch/before.json"
code=0
"$project/demo/workstation.sh" "$exe" --run network-optimization --adapter "$first" \
  --profile gaming --dns google >"$scratch/optimized.out" 2>&1 || code=$?
check '[ $code = 0 ] && ! cmp -s "$scratch/before.json" "$DESKFORGE_DEMO_ROOT/network-state.json"' \
  "the unattended optimisation of $first changed its settings"

# The clicks, run inside the virtual display; coordinates of the layout at 920 x 515.
cat >"$scratch/drive.sh" <<SCRIPT
set -euo pipefail
source "$project/tests/support/checks.sh"
project='$project' exe='$exe' scratch='$scratch' log='$log'
start_window
# Network Optimization, until its dialog shows (white where the log is dark).
for _ in \$(seq 5); do
  xdotool mousemove 122 438 sleep 0.2 click 1
  sleep 1
  shot network_dialog
  [ "\$(convert "$scratch/network_dialog.png" -format '%[fx:int(255*p{300,250}.r)]' info:)" = 255 ] && break
done
# Restore Saved Settings, enabled once the jobs that find the adapters and read their baselines
# have answered (a click before that does nothing); the dialog closes at the click that starts
# the restore.
for _ in \$(seq 20); do
  xdotool mousemove 500 453 sleep 0.2 click 1
  sleep 0.5
  grep -qF -- '--- RESTORING THE SAVED NETWORK SETTINGS' "$log" 2>/dev/null && break
done
wait_for "network settings." 120
sleep 1
shot restored
SCRIPT
xvfb-run -a -s "-ac -screen 0 1024x640x24" bash "$scratch/drive.sh"

if [ -n "$shots" ]; then
  cp "$scratch/network_dialog.png" "$shots/network_dialog_restore.png"
fi
check "grep -qF 'INFO - --- RESTORING THE SAVED NETWORK SETTINGS (baseline) OF: $first ---' '$log'" \
  "the click restored the first adapter's baseline"
check "grep -qE 'INFO - Restored ([0-9]+) of \\1 network settings\\.\$' '$log'" "every value restored"
check 'cmp -s "$scratch/before.json" "$DESKFORGE_DEMO_ROOT/network-state.json"' \
  "the stand-ins' state is byte for byte as before the optimisation"
check "[ \"\$(pixel '$scratch/restored.png' 263 300)\" = '24,28,36' ]" "the dialog closed"
finish
