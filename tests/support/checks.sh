# Checks shared by the test scripts; source it.
#   check CONDITION TEXT           evaluates CONDITION, prints "ok: TEXT" or "FAIL: TEXT" and
#                                  counts; `finish` prints the totals and fails if any failed
#   pixel IMAGE X Y                the pixel's colour as R,G,B
#   expect IMAGE X Y R,G,B TEXT    that pixel's colour, else "FAIL: …" and exit 1 at once
#   expect_ready_window IMAGE LOG  the started window at 100 % (as `expect`) and its log file
#   run NAME ARGS...               runs $exe with ARGS on a new demo workstation ($ws, below
#                                  $scratch) with a new log file ($log); standard output and
#                                  error in $scratch/NAME.out and .err, the exit code in $code
#   has NAME TEXT                  whether run NAME's standard output holds TEXT
#   start_scratch                  makes the scratch folder $scratch, removed when the script ends
#                                  (kept when KEEP_SCRATCH is set) with the mirror below stopped
#   place_program [fonts]          copies $program into $work ($scratch/work) as $exe, both mode
#                                  755, its log file $log; with "fonts" the fonts folder beside it
#   serve_mirror PORT [FILE [LOG]] serves $scratch/www on 127.0.0.1:PORT (python's http.server,
#                                  $server) and waits until it answers for FILE (norvex.zip); its
#                                  request lines in LOG
#   serve_demo_mirror PORT         the demo packages built into $scratch/www, served as above
# In a script run in the virtual display (xvfb-run), with $project, $exe, $scratch and $log set:
#   start_window                   starts $exe on the demo workstation, ended when the script ends,
#                                  and waits until its window shows and a moment more
#   shot NAME                      the window's area of the screen in $scratch/NAME.png
#   wait_for TEXT SECONDS [FILE]   waits until FILE ($log) holds TEXT; else "FAIL: …", the file,
#                                  and returns 1
passed=0
failed=0

check() {
  if eval "$1"; then
    echo "ok: $2"
    passed=$((passed + 1))
  else
    echo "FAIL: $2"
    failed=$((failed + 1))
  fi
}

finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

pixel() {
  convert "$1" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info:
}

expect() {
  local got
  got=$(pixel "$1" "$2" "$3")
  if [ "$got" != "$4" ]; then
    echo "FAIL: $5 at ($2,$3): expected $4, got $got"
    exit 1
  fi
  echo "ok: $5"
}

expect_ready_window() {
  expect "$1" 400 8 "0,115,168" "header colour"
  expect "$1" 120 120 "255,255,255" "menu panel"
  expect "$1" 600 300 "24,28,36" "dark log box"
  expect "$1" 30 487 "16,185,129" "Close & Launch button"
  # The colour emoji: the rocket left of "Close & Launch App" holds many colours.
  local colours
  colours=$(convert "$1" -crop 16x16+56+479 -unique-colors -format "%k" info:)
  [ "$colours" -gt 20 ] || { echo "FAIL: rocket emoji not drawn ($colours colours)"; exit 1; }
  echo "ok: colour emoji drawn ($colours colours)"
  grep -q "INFO - Norvex Marenza (HQR) — Norvex Deskforge Initialized" "$2" ||
    { echo "FAIL: no start line in the log file"; exit 1; }
  echo "ok: start line in the log file"
}

run() {
  local name=$1
  shift
  rm -f "$log"
  ws=$scratch/ws-$name
  code=0
  DESKFORGE_DEMO_ROOT=$ws "$project/demo/workstation.sh" "$exe" "$@" \
    >"$scratch/$name.out" 2>"$scratch/$name.err" </dev/null || code=$?
  echo "-- $name: exit $code"
}

has() { grep -qF -- "$2" "$scratch/$1.out"; }

start_scratch() {
  scratch=$(mktemp -d)
  server=
  trap end_scratch EXIT
}

end_scratch() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  [ -n "${KEEP_SCRATCH:-}" ] || rm -rf "$scratch"
}

place_program() {
  work=$scratch/work
  mkdir -p "$work"
  chmod 755 "$work"
  cp "$program" "$work/"
  if [ "${1:-}" = fonts ] && [ -d "$(dirname "$program")/fonts" ]; then
    cp -r "$(dirname "$program")/fonts" "$work/"
  fi
  exe=$work/$(basename "$program")
  chmod 755 "$exe"
  log=$work/norvex_install.log
}

serve_mirror() {
  local port=$1 file=${2:-norvex.zip}
  python3 -m http.server --bind 127.0.0.1 --directory "$scratch/www" "$port" >/dev/null 2>"${3:-/dev/null}" &
  server=$!
  for _ in $(seq 100); do curl -fs -o /dev/null "http://127.0.0.1:$port/$file" && break; sleep 0.1; done
}

serve_demo_mirror() {
  python3 "$project/demo/build_packages.py" "$scratch/www" >/dev/null
  serve_mirror "$1"
}

start_window() {
  "$project/demo/workstation.sh" "$exe" &
  window_pid=$!
  trap 'kill $window_pid 2>/dev/null || true; wait $window_pid 2>/dev/null || true' EXIT
  for _ in $(seq 150); do
    xdotool search --onlyvisible --name 'Norvex Deskforge' >/dev/null 2>&1 && break
    sleep 0.2
  done
  sleep 1.5
}

shot() { import -window root -crop 920x515+0+0 "$scratch/$1.png"; }

wait_for() {
  local file=${3:-$log}
  for _ in $(seq $(($2 * 5))); do
    grep -qF -- "$1" "$file" 2>/dev/null && return 0
    sleep 0.2
  done
  echo "FAIL: the log never showed: $1"
  cat "$file" || true
  return 1
}

# Ends the Wine prefix $WINEPREFIX's server and removes the folder of its own Wine keeps under
# /tmp for the server's socket (named by the prefix's device and inode); the prefix itself stays.
stop_wine_prefix() {
  wineserver -k >/dev/null 2>&1 || true
  [ -d "${WINEPREFIX:-}" ] || return 0
  local server dir
  server=$(stat -c 'server-%D-%i' "$WINEPREFIX" | awk -F- '{ printf "%s-%s-%x", $1, $2, $3 }')
  for dir in "${TMPDIR:-/tmp}"/wine-*/"$server"; do
    [ -d "$dir" ] && rm -rf "$dir" && rmdir "$(dirname "$dir")" 2>/dev/null
  done
  return 0
}

# Waits until Wine's desktop of $WINEPREFIX has closed, so that the next window opens on this
# script's display: a desktop an earlier test started without a display (for COM, say) puts
# every later window on none, and it stays while any Wine program of the prefix runs, closing a
# second after the last. When it is still open after 20 s, the prefix's server is ended with all
# its programs (the window tests run alone).
close_wine_desktop() {
  local want="WINEPREFIX=${WINEPREFIX:-}" pids pid i
  for i in $(seq 1 100); do
    pids=
    for pid in $(pgrep -f 'explorer.exe /desktop' || true); do
      if [ "$(tr '\0' '\n' </proc/"$pid"/environ 2>/dev/null | grep '^WINEPREFIX=' || echo WINEPREFIX=)" = "$want" ]; then
        pids+=" $pid"
      fi
    done
    [ -z "$pids" ] && return 0
    if [ "$i" = 100 ]; then
      stop_wine_prefix
      return 0
    fi
    sleep 0.2
  done
}
