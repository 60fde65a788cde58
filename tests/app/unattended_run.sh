#!/usr/bin/env bash
# The program started with arguments, as deployment tools start it: each operation on a demo
# workstation against a loopback mirror, the exit codes, the text and the JSON output, the log
# file, bad arguments, a run without administrator rights and a run from a folder users can
# change.
# Usage: unattended_run.sh PROGRAM PROJECT_DIR MIRROR_PORT
set -euo pipefail
program=$1
project=$2
port=$3
source "$(dirname "$0")/../support/checks.sh"
start_scratch
chmod 755 "$scratch"
place_program
mkdir -p "$scratch/aside"
serve_demo_mirror "$port"

out() { cat "$scratch/$1.out"; }
no_cr() { ! grep -q $'\r' "$scratch/$1.out"; }
# Every line of the text output is a log line or a status line, and the log lines are the log
# file's lines, in order.
text_matches_log() {
  ! grep -vqE '^(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\] (INFO|WARNING|ERROR) |Status: )' "$scratch/$1.out" &&
    diff <(sed -nE 's/^\[[0-9:]{8}\] ([A-Z]+) /\1 - /p' "$scratch/$1.out") \
      <(sed -E 's/^[0-9-]{10} [0-9:]{8} - //' "$log") >/dev/null
}

# 1. A full setup, output piped to a file.
run full --run full-setup --pcc ' 38XX' --cid 123456
check '[ $code = 0 ]' "full setup exits 0"
check 'has full "Status: Complete Full Installation & Configuration!"' "full setup: closing status"
check 'text_matches_log full' "full setup: text lines are the log file's lines, in order"
check 'no_cr full && ! grep -q "Downloading •" "$log"' "full setup: no progress lines in piped output or log"
check 'grep -qF "INFO - Configured PCC: 38XX | CID: 123456" "$log"' "full setup: trimmed codes reached the workflow"
check '"$project/demo/check_workstation.sh" "$ws" "$work" >"$scratch/check.txt"' \
  "full setup: every file in place, work folder clean"

# 2. The mirror lacks a package: stop (the default), then continue with JSON output.
mv "$scratch/www/SSL.zip" "$scratch/aside/"
run stop --run full-setup --pcc 38XX --cid 1
check '[ $code = 2 ]' "stopped at a failed step exits 2"
check 'has stop "Status: Full Setup terminated by user!" && has stop "ERROR Installation aborted by user at '\''Norvex SSL Tunnel'\''."' \
  "stop: the answer was stop"

run continue --run full-setup --pcc 38XX --cid 1 --on-step-failure continue --json
check '[ $code = 1 ]' "finished with skipped errors exits 1"
cat >"$scratch/check_events.py" <<'PY'
import json, re, sys
events = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
records = [re.sub(r"^\S+ \S+ - ", "", l.rstrip("\n")) for l in open(sys.argv[2], encoding="utf-8")]
logs = [e["level"] + " - " + e["text"] for e in events if e["type"] == "log"]
assert logs == records, "log events differ from the log file"
for e in events:
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", e["time"]), e
    e["time"] = ""
types = [e["type"] for e in events]
assert types[0] == "log" and "Initialized" in events[0]["text"], events[0]
assert "progress" in types
failed = types.index("step_failed")
assert events[failed]["step"] == "Norvex SSL Tunnel" and events[failed]["answer"] == "continue", events[failed]
assert events[failed]["error"], events[failed]
assert events[failed - 1] == {"type": "status", "time": "",
                              "text": "Error at 'Norvex SSL Tunnel'. Waiting for user decision..."}
assert events[failed + 1]["text"] == "User chose to skip 'Norvex SSL Tunnel' and continue..."
# The pre-flight checks first, one object each, all passed, before the work folder is named.
checks = [e for e in events if e["type"] == "check"]
assert [c["check"] for c in checks] == ["mirror", "disk_space", "pending_restart", "program_folder",
                                        "settings_folder"], checks
assert all(c["outcome"] == "passed" for c in checks), checks
assert types.index("check") < failed and max(i for i, t in enumerate(types) if t == "check") < \
    next(i for i, e in enumerate(events) if e["type"] == "log" and e["text"].startswith("Work folder: "))
# One summary object after the clean-up: every step in order, the skipped package failed.
summaries = [e for e in events if e["type"] == "summary"]
assert len(summaries) == 1 and types.index("summary") == len(events) - 3, types[-4:]
summary = summaries[0]
steps = [(s["step"], s["outcome"]) for s in summary["steps"]]
assert steps == [("Keldane Desktop", "done"), ("Norvex SSL Tunnel", "failed"),
                 ("Webrix Browser Subprocess", "done"), ("Norvex Lumidor", "done"),
                 ("Norvex Tools & Plugins", "done"), ("Norvex Lumidor Component", "done"),
                 ("PRICEMINT", "done"), ("SEATWISE", "done"), ("NORVEX TICKETSWAP", "done"),
                 ("BAGWARDEN", "done"), ("MULTIROUTE", "done"),
                 ("Apply Lumidor & PCC/CID Config", "done"), ("Configure YQT (MVR)", "done")], steps
assert (summary["operation"], summary["done"], summary["failed"], summary["skipped"],
        summary["not_run"], summary["restart_required"]) == ("Install Full Setup", 12, 1, 0, 0, False)
assert summary["steps"][1]["bytes"] == 0 and summary["steps"][0]["bytes"] > 0
assert summary["bytes"] == sum(s["bytes"] for s in summary["steps"]), summary
# Its lines are in the log too, just before it.
assert events[-4]["type"] == "log" and events[-4]["text"].startswith("Total: 12 done, 1 failed"), events[-4]
assert events[-2] == {"type": "status", "time": "", "text": "Full Setup finished with some skipped errors!"}
assert events[-1] == {"type": "finished", "time": "", "operation": "full-setup", "index": 0,
                      "success": False, "exit_code": 1}, events[-1]
PY
check 'python3 "$scratch/check_events.py" "$scratch/continue.out" "$log"' \
  "--json: every line parses, every event in order, the skipped step and its answer"

run ssl-missing --run ssl-tunnel
check '[ $code = 1 ] && has ssl-missing "Status: SSL Tunnel installation failed!"' "a failed operation exits 1"
check 'has ssl-missing "INFO 1. Norvex SSL Tunnel: failed after " &&
  has ssl-missing "INFO Total: 0 done, 1 failed, 0 skipped, 0 not run in "' "the summary's lines in the text output"
mv "$scratch/aside/SSL.zip" "$scratch/www/"

# 2b. A mirror that does not answer (a closed port, from the settings file beside the program):
# the pre-flight ends the run before anything is downloaded or written, with exit 1 and one
# JSON object per check; --skip-preflight goes on to the download, which fails.
closed=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
echo "{\"mirror_url\": \"http://127.0.0.1:$closed\"}" >"$work/deskforge.json"
run closed --run full-setup --pcc 38XX --cid 1 --json
cat >"$scratch/check_closed.py" <<'PY'
import json, sys
events = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
url = "http://127.0.0.1:%s/KeldaneDesktop.zip" % sys.argv[2]
checks = {e["check"]: e for e in events if e["type"] == "check"}
assert list(checks) == ["mirror", "disk_space", "pending_restart", "program_folder",
                        "settings_folder"], list(checks)
assert checks["mirror"]["outcome"] == "failed", checks["mirror"]
assert checks["mirror"]["text"].startswith("the mirror does not answer: " + url + ": "), checks["mirror"]
assert all(c["outcome"] == "passed" for name, c in checks.items() if name != "mirror"), checks
errors = [e["text"] for e in events if e["type"] == "log" and e["level"] == "ERROR"]
assert errors == ["Pre-flight failed, nothing was downloaded or changed: " + checks["mirror"]["text"]], errors
assert events[-2] == {"type": "status", "time": events[-2]["time"], "text": "Full Setup terminated by user!"}
assert events[-1]["type"] == "finished" and events[-1]["exit_code"] == 1, events[-1]
assert not any(e["type"] in ("progress", "summary", "step_failed") for e in events), events
PY
check '[ $code = 1 ] && python3 "$scratch/check_closed.py" "$scratch/closed.out" "$closed"' \
  "a closed mirror port: the failed mirror check, the ERROR line naming it, exit 1"
check 'grep -qF "ERROR - Pre-flight failed, nothing was downloaded or changed: the mirror does not answer: http://127.0.0.1:$closed/KeldaneDesktop.zip: " "$log" &&
  ! grep -qF "Work folder:" "$log"' "a closed mirror port: the ERROR line in the log file, no work folder"
check '[ -z "$(ls -A "$work" | grep -vxE "norvex_install.log|deskforge.json|$(basename "$exe")")" ] &&
  ! grep -sqvE "^(taskkill|powershell)" "$ws/calls.log" && [ ! -e "$ws/C/kd" ] && [ ! -e "$ws/C/ProgramData/Webrix" ]' \
  "a closed mirror port: nothing downloaded, installed or written"
run closed-unchecked --run ssl-tunnel --skip-preflight
check '[ $code = 1 ] && ! has closed-unchecked "Pre-flight" &&
  has closed-unchecked "INFO Downloading SSL.zip from Local KX Server (Attempt 3/3)..." &&
  has closed-unchecked "Status: SSL Tunnel installation failed!"' \
  "--skip-preflight: no checks, the download itself fails"
rm "$work/deskforge.json"

# 3. Every other operation.
while IFS='|' read -r name closing args; do
  # shellcheck disable=SC2086
  run "$name" --run "$name" $args
  check '[ $code = 0 ] && has "$name" "Status: $closing" && no_cr "$name"' "$name exits 0: $closing"
done <<'TABLE'
lumidor|Norvex Lumidor installed successfully!|
ssl-tunnel|Keldane SSL Tunnel installed successfully!|--source mirror
tools-and-config|Tools & PCC/CID configuration completed!|--pcc 38XX --cid 123456
tools-only|Norvex Tools installed successfully!|
configure-yqt|YQT for MVR Agent configured!|
run-as-admin|Run as Administrator configured successfully!|
network-optimization|Network & DNS Optimization applied successfully!|--adapter lo --profile gaming --dns google
TABLE
check 'grep -rqF "~ RUNASADMIN" "$scratch/ws-run-as-admin/registry"' "run-as-admin: the registry values are there"
check 'grep -qF "netsh interface ip set dns name=lo source=static addr=8.8.8.8" "$scratch/ws-network-optimization/calls.log"' \
  "network-optimization: the chosen adapter and DNS preset were applied"

# 4. A terminal gets the live progress line; the log file still gets none.
rm -f "$log"
DESKFORGE_DEMO_ROOT=$scratch/ws-tty script -qec "'$project/demo/workstation.sh' '$exe' --run lumidor" /dev/null \
  >"$scratch/tty.out" </dev/null || true
check 'grep -q $'\''\rDownloading • '\'' "$scratch/tty.out" && ! grep -q "Downloading •" "$log"' \
  "a terminal shows the progress line, the log file does not"

# 5. Bad arguments: exit 64, a message naming the problem, nothing started.
while IFS='|' read -r named args; do
  # shellcheck disable=SC2086
  run bad --run $args
  check '[ $code = 64 ] && grep -qF -- "$named" "$scratch/bad.err" && grep -qF "Usage:" "$scratch/bad.err" &&
    [ ! -s "$scratch/bad.out" ] && [ ! -e "$log" ] && ! grep -sqv "^powershell" "$ws/calls.log"' \
    "bad arguments (--run $args) exit 64 naming \"$named\", nothing started"
done <<'TABLE'
install-everything|install-everything
--cid is required by --run full-setup|full-setup --pcc 38XX
PCC contains invalid characters|full-setup --pcc 38;XX --cid 1
--verbose|lumidor --verbose
no network adapter named "eth9"|network-optimization --adapter eth9
TABLE

# 6. An agent program runs (a stand-in under its name): --if-agents-running fail exits 1618 and
# ends nothing (a POSIX exit status keeps the low byte: 82); with none running it runs the
# operation and ends nothing either.
mkdir -p "$scratch/agent"
cp "$(command -v sleep)" "$scratch/agent/qmxmux.exe"
"$scratch/agent/qmxmux.exe" 600 &
agent=$!
run agents --run lumidor --if-agents-running fail
agents_text="Agent programs are running: qmxmux.exe. Nothing was ended or run (--if-agents-running fail); try again later."
check '[ $code = $((1618 & 255)) ] && has agents "WARNING $agents_text" && grep -qF "WARNING - $agents_text" "$log" &&
  grep -qF "norvex_deskforge: $agents_text" "$scratch/agents.err"'   "a running agent program with --if-agents-running fail exits 1618 with the warning"
check 'kill -0 $agent && ! grep -sq "^taskkill" "$ws/calls.log" && ! has agents "Status: "'   "a running agent program with --if-agents-running fail: nothing ended or run"
kill "$agent" && wait "$agent" 2>/dev/null || true
run no-agents --run ssl-tunnel --if-agents-running fail
check '[ $code = 0 ] && has no-agents "Status: Keldane SSL Tunnel installed successfully!" &&
  ! grep -sq "^taskkill" "$ws/calls.log"' "no agent program running with --if-agents-running fail: runs, ends nothing"

run help --help
check '[ $code = 0 ] && has help "--on-step-failure" && [ ! -e "$log" ]' "--help prints the usage"
run version --version
check '[ $code = 0 ] && [ "$(out version)" = 1.0.0 ]' "--version prints 1.0.0"

# 7. Without administrator rights: exit 77, nothing runs. The sandbox is made writable for the
# ordinary user so that the stand-ins can record any call.
if [ "$(id -u)" -eq 0 ]; then
  rm -f "$log"
  ws=$scratch/ws-user
  mkdir -p "$ws"
  chmod 777 "$ws" "$work"
  code=0
  DESKFORGE_DEMO_ROOT=$ws runuser -u nobody -- "$project/demo/workstation.sh" "$exe" \
    --run run-as-admin --json >"$scratch/user.out" 2>"$scratch/user.err" </dev/null || code=$?
  chmod 755 "$work"
  check '[ $code = 77 ] && grep -qF "administrator rights" "$scratch/user.err"' "no administrator rights exits 77"
  check 'python3 -c "import json,sys; [json.loads(l) for l in open(sys.argv[1])]" "$scratch/user.out" &&
    grep -qF "Missing Administrator privileges. All installation actions are locked." "$scratch/user.out" &&
    grep -qF "ERROR - Missing Administrator privileges." "$log"' "no administrator rights: the locked line on stdout and in the log"
  check '! grep -sqv "^powershell" "$ws/calls.log" && [ ! -d "$ws/registry" ]' "no administrator rights: nothing ran"
else
  echo "skipped: the run without administrator rights needs root to start it as another user"
fi

# 8. Elevated, from a folder every user may write to: exit 78 with the warning, nothing runs;
# --allow-unsafe-location runs it with the same warning logged.
if [ "$(id -u)" -eq 0 ]; then
  open=$scratch/open
  mkdir -p "$open"
  cp "$exe" "$open/"
  chmod 777 "$open"
  warning="WARNING The program's folder $open can be changed by users without administrator rights (the folder is writable by every user); install the program into %ProgramFiles%\\Norvex\\Deskforge and start it from there."
  for allow in "" --allow-unsafe-location; do
    name=open${allow:+-allowed}
    ws=$scratch/ws-$name
    code=0
    # shellcheck disable=SC2086
    DESKFORGE_DEMO_ROOT=$ws "$project/demo/workstation.sh" "$open/$(basename "$exe")" \
      --run run-as-admin $allow >"$scratch/$name.out" 2>"$scratch/$name.err" </dev/null || code=$?
    echo "-- $name: exit $code"
    if [ -z "$allow" ]; then
      check '[ $code = 78 ] && grep -qF "norvex_deskforge: ${warning#WARNING } Nothing was run" "$scratch/$name.err"' \
        "an unsafe folder exits 78 with the warning on standard error"
      check 'has "$name" "$warning" && grep -qF "${warning/ / - }" "$open/norvex_install.log"' \
        "an unsafe folder: the warning on standard output and in the log"
      check '! grep -sqv "^powershell" "$ws/calls.log" && [ ! -d "$ws/registry" ]' "an unsafe folder: nothing ran"
      rm -f "$open/norvex_install.log"
    else
      check '[ $code = 0 ] && has "$name" "$warning" && grep -rqF "~ RUNASADMIN" "$ws/registry"' \
        "--allow-unsafe-location runs it, with the warning"
      # An operation that downloads names the folder among its pre-flight checks, as a warning.
      code=0
      DESKFORGE_DEMO_ROOT=$ws "$project/demo/workstation.sh" "$open/$(basename "$exe")" \
        --run ssl-tunnel $allow >"$scratch/$name-ssl.out" 2>&1 </dev/null || code=$?
      check '[ $code = 0 ] && has "$name-ssl" "WARNING Pre-flight: ${warning#WARNING }"' \
        "--allow-unsafe-location: the folder's warning among the pre-flight checks"
    fi
  done
else
  echo "skipped: the run from an unsafe folder needs root, which alone makes a safe one"
fi

finish
