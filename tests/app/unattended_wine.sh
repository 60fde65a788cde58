#!/usr/bin/env bash
# The Windows program started with arguments under Wine, as a deployment tool starts it: a GUI
# program whose output still reaches the caller's pipes, the exit codes, the JSON lines, and the
# run-as-administrator operation writing the real registry.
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
wine "$exe" --run run-as-admin >"$work/out.txt" 2>"$work/err.txt" </dev/null || code=$?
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
wine "$exe" --run run-as-admin --json >"$work/json.txt" 2>/dev/null </dev/null || code=$?
tr -d '\r' <"$work/json.txt" >"$work/json"
check '[ $code = 0 ] && [ -s "$work/json" ] &&
  python3 -c "import json,sys; [json.loads(l) for l in open(sys.argv[1])]" "$work/json"' \
  "--json: every line is one JSON object"
check 'grep -qF "\"Run as Administrator configured successfully!\"" "$work/json"' \
  "--json: the outcome is one of them"

code=0
wine "$exe" --run no-such-operation >"$work/bad.txt" 2>&1 </dev/null || code=$?
check '[ $code = 64 ] && grep -q "no-such-operation" "$work/bad.txt"' \
  "an unknown operation exits 64 and is named (got $code)"

finish
