#!/usr/bin/env bash
# The Windows program started with arguments under Wine, as a deployment tool starts it: a GUI
# program whose output still reaches the caller's pipes, the exit codes, the JSON lines, and the
# run-as-administrator operation writing the real registry and its restore taking it back. Wine reports every Unix folder as
# owned by and writable for the Wine user, never Administrators alone, so the program judges its
# folder unsafe there: it exits 78 unless --allow-unsafe-location is given.
# Usage: unattended_wine.sh PROGRAM.exe
set -euo pipefail
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$program" "$work/"
exe="$work/$(basename "$program")"

source "$(dirname "$0")/../support/checks.sh"

layers='HKEY_CURRENT_USER\Software\Microsoft\Windows NT\CurrentVersion\AppCompatFlags\Layers'
wine reg delete "$layers" /f >/dev/null 2>&1 || true

code=0
wine "$exe" --run run-as-admin >"$work/unsafe.txt" 2>"$work/unsafe-err.txt" </dev/null || code=$?
tr -d '\r' <"$work/unsafe.txt" >"$work/unsafe"
check '[ $code = 78 ] && grep -qF "can be changed by users without administrator rights (the folder is changeable by" "$work/unsafe-err.txt" &&
  grep -qF "WARNING The program'\''s folder " "$work/unsafe" && ! grep -q "Status: " "$work/unsafe"' \
  "a folder users can change exits 78 with the warning, nothing ran (got $code)"
rm -f "$work/norvex_install.log"

code=0
wine "$exe" --run run-as-admin --allow-unsafe-location >"$work/out.txt" 2>"$work/err.txt" </dev/null || code=$?
tr -d '\r' <"$work/out.txt" >"$work/out"
check '[ $code = 0 ]' "run-as-admin exits 0 (got $code)"
check 'grep -qF "Run as Administrator configured successfully!" "$work/out"' \
  "the outcome reaches standard output"
check 'grep -qF "INFO - Norvex Marenza (HQR) — Norvex Deskforge Initialized" "$work/norvex_install.log"' \
  "the start line is in the log file beside the program"
wine reg query "$layers" 2>/dev/null | tr -d '\r' >"$work/layers"
check 'grep -q "kd.swdir.desktop\.exe.*~ RUNASADMIN" "$work/layers" &&
  grep -q "kd.swdir.vistara\.exe.*~ RUNASADMIN" "$work/layers"' \
  "both agent programs are marked in the user's Layers key"

code=0
wine "$exe" --run run-as-admin --json --allow-unsafe-location >"$work/json.txt" 2>/dev/null </dev/null || code=$?
tr -d '\r' <"$work/json.txt" >"$work/json"
check '[ $code = 0 ] && [ -s "$work/json" ] &&
  python3 -c "import json,sys; [json.loads(l) for l in open(sys.argv[1])]" "$work/json"' \
  "--json: every line is one JSON object"
check 'grep -qF "\"Run as Administrator configured successfully!\"" "$work/json"' \
  "--json: the outcome is one of them"

# The values were absent before the first run (its baseline): the restore removes them from
# Wine's registry again, and a second restore finds nothing left to undo.
code=0
wine "$exe" --run restore-run-as-admin --allow-unsafe-location >"$work/restore.txt" 2>&1 </dev/null || code=$?
tr -d '\r' <"$work/restore.txt" >"$work/restore"
wine reg query "$layers" 2>/dev/null | tr -d '\r' >"$work/layers"
check '[ $code = 0 ] && grep -qF "INFO Restored 6 of 6 Run As Admin values." "$work/restore" &&
  ! grep -q "RUNASADMIN" "$work/layers"' "restore-run-as-admin removes the values again (got $code)"
code=0
wine "$exe" --run restore-run-as-admin --allow-unsafe-location >"$work/again.txt" 2>&1 </dev/null || code=$?
check '[ $code = 1 ] && grep -qF "Restored 0 of 0 Run As Admin values. The program recorded no change to undo." "$work/again.txt"' \
  "a second restore finds nothing left to undo, exit 1 (got $code)"

code=0
wine "$exe" --run no-such-operation >"$work/bad.txt" 2>&1 </dev/null || code=$?
check '[ $code = 64 ] && grep -q "no-such-operation" "$work/bad.txt"' \
  "an unknown operation exits 64 and is named (got $code)"

finish
