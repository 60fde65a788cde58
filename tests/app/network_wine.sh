#!/usr/bin/env bash
# Network Optimization and its restore by the Windows program under Wine, in a prefix of its own
# whose system folder holds our stand-ins for powershell and netsh (Wine's own print nothing and
# report success): they answer from a demo network state with the adapters "Ethernet [2]" and
# "Ethernet 2", so the Windows build's command lines and parsing run for real. The optimisation
# of "Ethernet [2]" changes that adapter only (its name reaches PowerShell as a literal, not as
# the pattern that matches "Ethernet 2"), and the restore gives back the state it had.
# Usage: network_wine.sh PROGRAM.exe PROJECT_DIR STAND_IN_DIR
set -euo pipefail
program=$1
project=$2
stand_ins=$3
source "$(dirname "$0")/../support/checks.sh"
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;powershell.exe,netsh.exe=n"
cleanup() {
  stop_wine_prefix
  rm -rf "$work"
}
trap cleanup EXIT
wineboot -i >/dev/null 2>&1
wineserver -w
cp "$stand_ins/powershell.exe" "$stand_ins/netsh.exe" "$WINEPREFIX/drive_c/windows/system32/"
mkdir -p "$work/program" "$work/state"
cp "$program" "$work/program/"
exe="$work/program/$(basename "$program")"
DESKFORGE_DEMO_ROOT=$(winepath -w "$work/state")
export DESKFORGE_DEMO_ROOT
state=$work/state/network-state.json
python3 - "$project/demo" "$state" <<'PY'
import json, sys
sys.path.insert(0, sys.argv[1])
import network_state as ns
state = {"adapters": {}, "tcp": dict(ns.INITIAL_TCP)}
for name in ("Ethernet [2]", "Ethernet 2"):
    ns.adapter(state, name)
json.dump(state, open(sys.argv[2], "w", encoding="utf-8"), indent=1, sort_keys=True)
PY
cp "$state" "$work/before.json"
# adapter STATE NAME: that adapter's entry of a state file, as one line of JSON.
adapter() {
  python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))["adapters"][sys.argv[2]], sort_keys=True))' "$1" "$2"
}
same_state() {
  python3 -c 'import json,sys; sys.exit(json.load(open(sys.argv[1])) != json.load(open(sys.argv[2])))' "$1" "$2"
}

code=0
wine "$exe" --run network-optimization --profile gaming --allow-unsafe-location \
  >"$work/unnamed.txt" 2>&1 </dev/null || code=$?
check '[ $code = 64 ] && grep -qF "(found: Ethernet 2, Ethernet [2])" "$work/unnamed.txt"' \
  "two adapters and no --adapter: exit 64 listing them (got $code)"

code=0
wine "$exe" --run network-optimization --adapter "Ethernet [2]" --profile gaming --dns google \
  --allow-unsafe-location >"$work/optimized.txt" 2>&1 </dev/null || code=$?
tr -d '\r' <"$work/optimized.txt" >"$work/optimized"
check '[ $code = 0 ] && grep -qF "INFO Jumbo Packet: 9014 Bytes (9014) → Disabled" "$work/optimized" &&
  grep -qF "INFO DNS servers: 10.20.0.53, 10.20.0.54 (registers: primary) → 8.8.8.8, 8.8.4.4 (registers: primary)" "$work/optimized"' \
  "the optimisation of \"Ethernet [2]\" logs each value it wrote (got $code)"
check '[ "$(adapter "$state" "Ethernet 2")" = "$(adapter "$work/before.json" "Ethernet 2")" ] &&
  [ "$(adapter "$state" "Ethernet [2]")" != "$(adapter "$work/before.json" "Ethernet [2]")" ]' \
  "only \"Ethernet [2]\" was tuned, not \"Ethernet 2\""

code=0
wine "$exe" --run restore-network --adapter "Ethernet [2]" --allow-unsafe-location \
  >"$work/restored.txt" 2>&1 </dev/null || code=$?
tr -d '\r' <"$work/restored.txt" >"$work/restored"
check '[ $code = 0 ] && grep -qE "INFO Restored ([0-9]+) of \1 network settings\.$" "$work/restored"' \
  "restore-network puts every value back (got $code)"
check 'same_state "$state" "$work/before.json"' "the stand-ins' state is as before the optimisation"
[ $code = 0 ] || cat "$work/restored" "$work/optimized"

# Tuned again, then the card swapped under the same name (a new GUID and description): none of
# the old card's values go to the new one, and the restore fails naming both.
code=0
wine "$exe" --run network-optimization --adapter "Ethernet 2" --profile wireless --dns dhcp \
  --allow-unsafe-location >/dev/null 2>&1 </dev/null || code=$?
python3 - "$state" <<'PY'
import json, sys
state = json.load(open(sys.argv[1], encoding="utf-8"))
state["adapters"]["Ethernet 2"]["guid"] = "{11111111-2222-3333-4444-555555555555}"
state["adapters"]["Ethernet 2"]["description"] = "Other Vendor NIC"
json.dump(state, open(sys.argv[1], "w", encoding="utf-8"), indent=1, sort_keys=True)
PY
cp "$state" "$work/swapped.json"
swap=0
wine "$exe" --run restore-network --adapter "Ethernet 2" --allow-unsafe-location \
  >"$work/swapped.txt" 2>&1 </dev/null || swap=$?
tr -d '\r' <"$work/swapped.txt" >"$work/swapped"
check '[ $code = 0 ] && [ $swap = 1 ] && grep -qF "ERROR The saved settings of Ethernet 2 belong to another adapter, Demo Network Adapter {" "$work/swapped" &&
  grep -qF "Ethernet 2 is now Other Vendor NIC {11111111-2222-3333-4444-555555555555}: none of its adapter values is restored" "$work/swapped" &&
  [ "$(adapter "$state" "Ethernet 2")" = "$(adapter "$work/swapped.json" "Ethernet 2")" ]' \
  "a swapped card: its adapter values untouched, exit 1 naming both (got $code, $swap)"
finish
