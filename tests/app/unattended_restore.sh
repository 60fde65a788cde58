#!/usr/bin/env bash
# The tuning operations undone, as deployment tools run them: network-optimization and
# run-as-admin, then restore-network and restore-run-as-admin on a demo workstation whose
# stand-ins keep their state (network-state.json and the registry hives), compared byte for
# byte; a value the driver refuses to take back; the unattended refusals (several adapters and
# no --adapter, a public DNS preset on a domain member).
# Usage: unattended_restore.sh PROGRAM PROJECT_DIR
set -euo pipefail
program=$1
project=$2
source "$(dirname "$0")/../support/checks.sh"
start_scratch
chmod 755 "$scratch"
place_program

# 1. Network tuning undone. Each case starts from a workstation whose registry holds the adapter
# "lo" (its connection and driver key) and the multimedia SystemProfile key, and whose network
# settings the stand-ins keep in network-state.json; its state (that file and the hives) is
# copied first. The optimisations run in a row, then the restore; the state must equal the copy
# byte for byte. Copies after each optimisation give the state "last" goes back to.
lo_id="{0C0FFEE0-1111-4222-8333-944445555666}"
seed_network_workstation() {
  ws=$1
  rm -rf "$ws" "$work/saved-settings"
  mkdir -p "$ws/registry"
  printf '%s\r\n' 'Windows Registry Editor Version 5.00' '' \
    '[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Multimedia\SystemProfile]' \
    '"NetworkThrottlingIndex"=dword:0000000a' '"SystemResponsiveness"=dword:00000014' '' \
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\$lo_id\\Connection]" \
    '"Name"="lo"' '' \
    '[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Class\{4d36e972-e325-11ce-bfc1-08002be10318}\0001]' \
    '"DriverDesc"="Demo Network Adapter"' "\"NetCfgInstanceId\"=\"${lo_id,,}\"" '"EEE"="1"' \
    '"*InterruptModeration"="1"' >"$ws/registry/HKEY_LOCAL_MACHINE.reg"
  # The program writes the hive back in its own layout; the stand-ins make their state file.
  DESKFORGE_DEMO_ROOT=$ws "$project/demo/workstation.sh" "$exe" --run run-as-admin >/dev/null 2>&1
  DESKFORGE_DEMO_ROOT=$ws "$project/demo/workstation.sh" powershell -Command \
    'Get-NetAdapter | Sort-Object Name | Select-Object -ExpandProperty Name' >/dev/null
}
# The network state of workstation $1 copied to folder $2.
copy_network_state() {
  rm -rf "$2" && mkdir -p "$2" && cp "$1/network-state.json" "$1"/registry/*.reg "$2/"
}
same_network_state() { diff -r "$1" "$2" >/dev/null; }
# Runs the program on workstation $ws; output in $scratch/$1.out and .err, exit code in $code.
run_here() {
  local name=$1
  shift
  code=0
  DESKFORGE_DEMO_ROOT=$ws "$project/demo/workstation.sh" "$exe" "$@" \
    >"$scratch/$name.out" 2>"$scratch/$name.err" </dev/null || code=$?
  echo "-- $name: exit $code"
}

while IFS='|' read -r name optimisations restore_args back_to; do
  seed_network_workstation "$scratch/ws-undo-$name"
  copy_network_state "$ws" "$scratch/state-$name-0"
  step=0
  ok=yes
  for optimisation in $optimisations; do
    step=$((step + 1))
    run_here "$name-$step" --run network-optimization --adapter lo \
      --profile "${optimisation%:*}" --dns "${optimisation#*:}"
    [ $code = 0 ] || ok=no
    copy_network_state "$ws" "$scratch/state-$name-$step"
  done
  check '[ $ok = yes ] && ! same_network_state "$scratch/state-$name-0" "$scratch/state-$name-1"' \
    "$name: the optimisations succeed and change the state"
  # shellcheck disable=SC2086
  run_here "$name-restore" --run restore-network --adapter lo $restore_args
  copy_network_state "$ws" "$scratch/state-$name-restored"
  check '[ $code = 0 ] && same_network_state "$scratch/state-$name-$back_to" "$scratch/state-$name-restored"' \
    "$name: restore-network $restore_args gives back the state byte for byte"
  check 'grep -qE "INFO Restored ([0-9]+) of \1 network settings.$" "$scratch/$name-restore.out" && has "$name-restore" "Status: Saved network settings restored!"' \
    "$name: the closing line and status"
done <<'TABLE'
gaming-google|gaming:google||0
wireless-dhcp|wireless:dhcp||0
twice-baseline|gaming:google wireless:option-a|--snapshot baseline|0
twice-last|gaming:google wireless:option-a|--snapshot last|1
TABLE

# 1b. A keyword without a value of its own (RegistryValue null) before the optimisation: the
# restore removes the value the optimisation gave it, and the state is the copy's again. The
# adapter lists its properties in another order than the profile sets them: the restore undoes
# them in the reverse of the profile's order.
seed_network_workstation "$scratch/ws-undo-no-value"
python3 - "$ws/network-state.json" <<'PY'
import json, sys
state = json.load(open(sys.argv[1], encoding="utf-8"))
jumbo = next(p for p in state["adapters"]["lo"]["properties"] if p["display_name"] == "Jumbo Packet")
jumbo["value"] = None
state["adapters"]["lo"]["properties"].reverse()  # the adapter's order is not the profile's
open(sys.argv[1], "w", encoding="utf-8").write(
    json.dumps(state, ensure_ascii=False, indent=1, sort_keys=True) + "\n")
PY
copy_network_state "$ws" "$scratch/state-no-value-0"
run_here no-value-1 --run network-optimization --adapter lo --profile gaming --dns google
run_here no-value --run restore-network --adapter lo
copy_network_state "$ws" "$scratch/state-no-value-restored"
check '[ $code = 0 ] && has no-value "INFO Jumbo Packet (adapter lo): restored (absent)" &&
  same_network_state "$scratch/state-no-value-0" "$scratch/state-no-value-restored"' \
  "a keyword without a value before: restored to none, the state byte for byte"
# The property names in the order a run's output logs them: "{name}: {old} → {new}" lines of
# the optimisation, "{name}: restored|already as saved (" lines of the restore.
check 'python3 - "$scratch/no-value-1.out" "$scratch/no-value.out" <<'"'"'PY'"'"'
import re, sys
names = lambda path, pattern: [m.group(1) for m in re.finditer(pattern, open(path, encoding="utf-8").read())]
tuned = names(sys.argv[1], r"INFO (.+?): .* → ")
undone = [n for n in names(sys.argv[2], r"INFO (.+?) \(adapter lo\): (?:restored|already as saved) \(") if n in tuned]
properties = [n for n in tuned if n in undone and " " in n and n != "DNS servers"]
assert len(properties) >= 5, properties
assert [n for n in undone if n in properties] == properties[::-1], (properties, undone)
PY' "the advanced properties undone in the reverse of the profile's order"

# 2. A value the driver no longer takes: that one fails with the system's text, the others are
# restored, and the run exits 1.
seed_network_workstation "$scratch/ws-undo-refused"
run_here refused-1 --run network-optimization --adapter lo --profile gaming --dns google
python3 - "$ws/network-state.json" <<'PY'
import json, sys
state = json.load(open(sys.argv[1], encoding="utf-8"))
jumbo = next(p for p in state["adapters"]["lo"]["properties"] if p["display_name"] == "Jumbo Packet")
del jumbo["values"]["9014"]
json.dump(state, open(sys.argv[1], "w", encoding="utf-8"), ensure_ascii=False, indent=1, sort_keys=True)
PY
run_here refused --run restore-network --adapter lo
check '[ $code = 1 ] && has refused "ERROR Jumbo Packet (adapter lo): not restored to 9014 Bytes (9014): Set-NetAdapterAdvancedProperty (Jumbo Packet) failed: Set-NetAdapterAdvancedProperty : The value '\''9014'\'' is not valid for Jumbo Packet."' \
  "a value the driver refuses: its line with the system's text, exit 1"
check 'n=$(grep -cE " INFO .*: (restored|already as saved) \(" "$scratch/refused.out") && has refused "ERROR Restored $n of $((n + 1)) network settings." &&
  has refused "Status: The saved network settings could not all be restored!"' \
  "a value the driver refuses: the count and the status"
check 'python3 -c "import json,sys; s=json.load(open(sys.argv[1])); assert s[\"adapters\"][\"lo\"][\"dns\"] == [\"10.20.0.53\", \"10.20.0.54\"] and s[\"tcp\"][\"autotuninglevel\"] == \"highlyrestricted\"" "$ws/network-state.json"' \
  "a value the driver refuses: the others are restored"

# 2b. The record names no place: NetworkThrottlingIndex goes to the SystemProfile key and the
# driver values to the adapter's driver key as found at restore time; a value the program never
# writes is skipped, counts as not restored and makes the run exit 1 (the others are still
# restored). After a driver reinstall the adapter's driver key is 0002 and 0001 is another
# adapter's: the values go to 0002, 0001 is left as it is. With the driver key gone, each driver
# value fails and the run exits 1.
seed_network_workstation "$scratch/ws-undo-planted"
run_here planted-1 --run network-optimization --adapter lo --profile gaming --dns google
python3 - "$work"/saved-settings/adapter-*.json "$ws/registry/HKEY_LOCAL_MACHINE.reg" <<'PY'
import json, sys
saved = json.load(open(sys.argv[1], encoding="utf-8"))
saved["changes"].append({"kind": "driver-value", "name": "Planted", "run": "",
                         "original": {"type": "REG_SZ", "data": "x"},
                         "previous": {"type": "REG_SZ", "data": "x"},
                         "set": {"type": "absent"}})
json.dump(saved, open(sys.argv[1], "w", encoding="utf-8"), indent=2)
hive = open(sys.argv[2], encoding="utf-16" if open(sys.argv[2], "rb").read(2) == b"\xff\xfe" else "utf-8").read()
old = "{4d36e972-e325-11ce-bfc1-08002be10318}\\0001]"
assert old in hive, hive
hive = hive.replace(old, "{4d36e972-e325-11ce-bfc1-08002be10318}\\0002]")
hive += ("\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
         "{4d36e972-e325-11ce-bfc1-08002be10318}\\0001]\r\n"
         '"DriverDesc"="Other Adapter"\r\n"NetCfgInstanceId"="{00000000-0000-0000-0000-000000000001}"\r\n'
         '"EEE"="5"\r\n')
open(sys.argv[2], "w", encoding="utf-8", newline="").write(hive)
PY
run_here planted --run restore-network --adapter lo
# The sections of the machine hive: "[key]" lines and the lines below each, as "key|line".
hive_lines() {
  python3 - "$ws/registry/HKEY_LOCAL_MACHINE.reg" <<'PY'
import sys
key = ""
for line in open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines():
    if line.startswith("["):
        key = line.strip("[]").rsplit("\\", 1)[-1]
    elif line.strip():
        print(f"{key}|{line}")
PY
}
check '[ $code = 1 ] && has planted "WARNING Planted (adapter lo): not a value the program writes; skipped" &&
  n=$(grep -cE " INFO .*: (restored|already as saved) \(" "$scratch/planted.out") &&
  has planted "ERROR Restored $n of $((n + 1)) network settings." && ! grep -q "Planted" "$ws"/registry/*.reg' \
  "a planted file: nothing written where it points, the value not the program's skipped and not restored, exit 1"
hive=$(hive_lines)
check 'grep -qxF "0002|\"EEE\"=\"1\"" <<<"$hive" && grep -qxF "0001|\"EEE\"=\"5\"" <<<"$hive" &&
  [ "$(grep -c "^0001|" <<<"$hive")" = 3 ] && grep -qxF "SystemProfile|\"NetworkThrottlingIndex\"=dword:0000000a" <<<"$hive"' \
  "a reinstalled driver: its values go back to the driver key found now, the other adapter's key untouched"
# Tuned again, then the driver key goes.
run_here planted-2 --run network-optimization --adapter lo --profile gaming --dns google
python3 - "$ws/registry/HKEY_LOCAL_MACHINE.reg" <<'PY'
import re, sys
hive = open(sys.argv[1], encoding="utf-8").read()
hive = re.sub(r"\[[^\]]*\\0002\][^\[]*", "", hive)
open(sys.argv[1], "w", encoding="utf-8", newline="").write(hive)
PY
run_here no-driver-key --run restore-network --adapter lo
check '[ $code = 1 ] && has no-driver-key "ERROR EEE (adapter lo): not restored to \"1\": the driver key of lo was not found" &&
  has no-driver-key "Status: The saved network settings could not all be restored!"' \
  "the driver key gone: each driver value not restored, exit 1"

# 2c. Values changed since by someone else are left as they are, with a WARNING, and the run
# still succeeds; values the tuning never touched (DNS under "unchanged", a property of another
# profile) are never written.
seed_network_workstation "$scratch/ws-undo-someone-else"
run_here someone-else-1 --run network-optimization --adapter lo --profile wireless --dns unchanged
python3 - "$ws/network-state.json" <<'PY'
import json, sys
state = json.load(open(sys.argv[1], encoding="utf-8"))
lo = state["adapters"]["lo"]
lo["dns"] = ["10.30.0.53", "10.30.0.54"]
for p in lo["properties"]:
    if p["display_name"] == "Jumbo Packet":
        p["value"] = "4088"
    if p["display_name"] == "Throughput Booster":
        p["value"] = "0"  # as it was: already back
    if p["display_name"] == "Roaming Aggressiveness":
        p["value"] = "4"
json.dump(state, open(sys.argv[1], "w", encoding="utf-8"), ensure_ascii=False, indent=1, sort_keys=True)
PY
run_here someone-else --run restore-network --adapter lo
check '[ $code = 0 ] && python3 -c "
import json, sys
lo = json.load(open(sys.argv[1]))[\"adapters\"][\"lo\"]
values = {p[\"display_name\"]: p[\"value\"] for p in lo[\"properties\"]}
assert lo[\"dns\"] == [\"10.30.0.53\", \"10.30.0.54\"], lo[\"dns\"]
assert values[\"Jumbo Packet\"] == \"4088\" and values[\"Roaming Aggressiveness\"] == \"4\", values
assert values[\"Packet Coalescing\"] == \"1\", values
" "$ws/network-state.json" &&
  grep -qF "WARNING Roaming Aggressiveness (adapter lo): changed since by someone else; left as it is (saved 4. Medium-High (3), now 5. Highest (4))" "$scratch/someone-else.out" &&
  grep -qF "INFO Throughput Booster (adapter lo): already as saved (Disabled (0))" "$scratch/someone-else.out" &&
  grep -qE "INFO Restored ([0-9]+) of ([0-9]+) network settings. 1 changed since by someone else and left as it is.$" "$scratch/someone-else.out" &&
  ! grep -q "addr=10.20" "$ws/calls.log"' \
  "values changed since stay, with a warning; untouched values are never written; exit 0"

# 2d. A settings file that is not valid blocks only what downloads: restore runs, with the
# settings' ERROR once; full-setup does not start.
printf '{"mirror_url": "http://user:S3cretPass@mirror.example/", "bogus": \n' >"$work/deskforge.json"
run_here bad-settings --run restore-network --adapter lo
check '[ $code = 1 ] && [ "$(grep -c "ERROR .*deskforge.json" "$scratch/bad-settings.out")" = 1 ] &&
  grep -q "RESTORING THE SAVED NETWORK SETTINGS" "$scratch/bad-settings.out" && ! grep -q S3cretPass "$scratch/bad-settings.out" "$scratch/bad-settings.err"' \
  "an invalid settings file: restore runs (nothing left to restore: exit 1), the settings error once"
run_here bad-settings-setup --run full-setup --pcc 38XX --cid 123456
check '[ $code = 78 ] && grep -q "Nothing was run: the settings are not valid." "$scratch/bad-settings-setup.err"' \
  "an invalid settings file: full-setup does not start (78)"
rm -f "$work/deskforge.json"

# 3. Run As Admin undone: the value that was there before has its data back, the ones that were
# absent are gone, in both hives.
ws=$scratch/ws-undo-run-as-admin
rm -rf "$ws" "$work/saved-settings"
mkdir -p "$ws/registry"
desktop="$ws/C\\kd\\swdir\\desktop.exe"
printf '%s\r\n' 'Windows Registry Editor Version 5.00' '' \
  '[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\AppCompatFlags\Layers]' \
  "\"${desktop//\\/\\\\}\"=\"~ HIGHDPIAWARE\"" >"$ws/registry/HKEY_LOCAL_MACHINE.reg"
run_here admin-1 --run run-as-admin
check '[ $code = 0 ] && [ "$(cat "$ws"/registry/*.reg | grep -c "~ RUNASADMIN")" = 6 ]' "run-as-admin writes its six values"
run_here admin-restore --run restore-run-as-admin
check '[ $code = 0 ] && ! grep -q "RUNASADMIN" "$ws"/registry/*.reg && grep -qF "=\"~ HIGHDPIAWARE\"" "$ws/registry/HKEY_LOCAL_MACHINE.reg" &&
  has admin-restore "INFO Restored 6 of 6 Run As Admin values." && has admin-restore "Status: Run As Admin values restored!"' \
  "restore-run-as-admin: the earlier data back, the absent values removed"

# 4. Unattended tuning that would guess or break name resolution does not start.
seed_network_workstation "$scratch/ws-undo-refusals"
while IFS='|' read -r domain named args; do
  # shellcheck disable=SC2086
  DESKFORGE_DOMAIN=$domain run_here refusal --run $args
  check '[ $code = 64 ] && grep -qF -- "$named" "$scratch/refusal.err" && [ ! -s "$scratch/refusal.out" ] &&
    ! grep -q "^netsh" "$ws/calls.log"' "--run $args${domain:+ on a member of $domain}: exit 64 naming \"$named\""
done <<TABLE
|more than one network adapter (found: $(ls /sys/class/net | sort -f | paste -sd, | sed 's/,/, /g'))|network-optimization --profile gaming
corp.example|joined to the domain corp.example: with the public DNS servers 8.8.8.8 / 8.8.4.4|network-optimization --adapter lo --dns google
|more than one network adapter|restore-network
|--snapshot is not used by --run network-optimization|network-optimization --adapter lo --snapshot last
TABLE
DESKFORGE_DOMAIN=corp.example run_here public-allowed --run network-optimization --adapter lo --dns option-c --allow-public-dns
check '[ $code = 0 ] && has public-allowed "WARNING This computer is joined to the domain corp.example: with the public DNS servers 9.9.9.9 / 1.1.1.1, internal names may stop resolving."' \
  "--allow-public-dns on a domain member: runs, with the warning"

finish
