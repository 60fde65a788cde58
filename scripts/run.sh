#!/usr/bin/env bash
# Builds the program and runs it on the demo workstation against the local demo mirror: a fresh
# sandbox folder stands in for the workstation's drive (demo/workstation.sh; set
# DESKFORGE_DEMO_KEEP=1 to keep the one of the last run). With a display it opens the window.
# Without one it runs the full setup unattended (the program started with arguments, as
# deployment tools start it) and prints its log; DESKFORGE_DEMO_XVFB=1 opens the window in a
# virtual display (Xvfb) instead and saves a screenshot to build/window.png every few seconds.
# When the program has ended, lists what the sandbox holds and where the log is.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
port=${DEMO_MIRROR_PORT:-8750}
# The demo's own build (build/demo) fetches its packages from the local demo mirror.
cmake --preset demo -DDESKFORGE_MIRROR_URL="http://127.0.0.1:$port" >/dev/null
cmake --build --preset demo
program=build/demo/src/norvex_deskforge
log=build/demo/src/norvex_install.log
log_lines=0
[ ! -f "$log" ] || log_lines=$(wc -l <"$log")
unattended=

# The mirror publishes a catalogue signed with the demo's test key, and the program trusts that
# key (its settings file beside it), as an agency's workstations trust the agency's.
printf '{"catalogue_keys": [%s]}\n' \
  "$(python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' demo/catalogue-test.pem)" \
  >build/demo/src/deskforge.json
DEMO_MIRROR_PORT=$port DEMO_PROGRAM=$program demo/serve.sh &
demo_pid=$!
started=
status=0
stop() {
  kill "$demo_pid" 2>/dev/null || true
  wait "$demo_pid" 2>/dev/null || true
  if [ -n "$started" ]; then
    echo
    [ "$status" -eq 0 ] || echo "The program ended with exit status $status."
    if [ -n "$unattended" ] && [ -f "$log" ]; then
      echo "This run's lines in the log file $log:"
      tail -n +$((log_lines + 1)) "$log" | sed 's/^/  /'
      echo
    fi
    demo/check_workstation.sh || true
  fi
}
trap stop EXIT
trap 'exit 130' INT TERM
for _ in $(seq 50); do
  curl -fs -o /dev/null "http://127.0.0.1:$port/deskforge-catalogue.json.sig" && break
  sleep 0.1
done

fresh=--fresh
[ "${DESKFORGE_DEMO_KEEP:-}" != 1 ] || fresh=
# The workstation wrapper starts the program itself: it hands over PROGRAMFILES(x86), which
# /bin/sh (xvfb-run is one) would drop.
started=yes
if [ -n "${DISPLAY:-}" ]; then
  demo/workstation.sh $fresh "$program" || status=$?
elif [ "${DESKFORGE_DEMO_XVFB:-}" != 1 ]; then
  echo "No display: running the full setup unattended (DESKFORGE_DEMO_XVFB=1 opens the window in Xvfb)."
  echo "  norvex_deskforge --run full-setup --pcc 38XX --cid 123456"
  unattended=yes
  demo/workstation.sh $fresh "$program" --run full-setup --pcc 38XX --cid 123456 || status=$?
else
  echo "No display: running in a virtual one; screenshots go to build/window.png (Ctrl-C ends)."
  xvfb-run -a -s "-screen 0 1024x640x24" bash -c "
    demo/workstation.sh $fresh '$program' & pid=\$!
    while kill -0 \$pid 2>/dev/null; do
      sleep 3
      import -window root -crop 920x515+0+0 build/window.png 2>/dev/null || true
    done
    wait \$pid" || status=$?
fi
exit "$status"
