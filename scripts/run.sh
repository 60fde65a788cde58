#!/usr/bin/env bash
# Builds the program and runs it against the local demo mirror. Without a display it runs in
# a virtual one (Xvfb) and saves a screenshot to build/window.png every few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
port=${DEMO_MIRROR_PORT:-8750}
# This build fetches its packages from the local demo mirror.
cmake --preset release -DDESKFORGE_MIRROR_URL="http://127.0.0.1:$port" >/dev/null
cmake --build --preset release
program=build/release/src/norvex_deskforge

DEMO_MIRROR_PORT=$port demo/serve.sh &
demo_pid=$!
stop() { kill "$demo_pid" 2>/dev/null || true; wait "$demo_pid" 2>/dev/null || true; }
trap stop EXIT INT TERM

if [ -n "${DISPLAY:-}" ]; then
  "$program"
else
  echo "No display: running in a virtual one; screenshots go to build/window.png (Ctrl-C ends)."
  xvfb-run -a -s "-screen 0 1024x640x24" bash -c "
    '$program' & pid=\$!
    while kill -0 \$pid 2>/dev/null; do
      sleep 3
      import -window root -crop 920x515+0+0 build/window.png 2>/dev/null || true
    done"
fi
