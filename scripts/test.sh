#!/usr/bin/env bash
# Builds everything and runs every test: native, under ASan+UBSan, and the Windows cross
# build under Wine. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
echo "Debian packages ready after ${SECONDS} s"

export WINEPREFIX="$PWD/build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p build
# A fresh Wine prefix takes a while to create: let it happen while the native build compiles.
# wineboot returns before the prefix is done; waiting for the server to exit covers the rest.
(wineboot -i && wineserver -w) >build/wineboot.log 2>&1 &
wineboot_pid=$!
cleanup() {
  wineserver -k 2>/dev/null || true
  print_phase_times
}
trap cleanup EXIT

# Each phase's time, printed at the end (and when a phase fails).
phase_name=
phase_started=$SECONDS
phase_times=()
end_phase() {
  [ -z "$phase_name" ] || phase_times+=("$(printf '%6d s  %s' $((SECONDS - phase_started)) "$phase_name")")
  phase_name=
}
print_phase_times() {
  end_phase
  printf '\n==== time per phase\n'
  printf '%s\n' "${phase_times[@]}"
  printf '%6d s  in all\n' "$SECONDS"
}
step() {
  end_phase
  printf '\n==== %s\n' "$*"
  phase_name=$*
  phase_started=$SECONDS
}

# The Windows program's libraries, cross-built from Debian's sources once per machine (about
# 10 minutes more on two cores, fetch included) and reused from /var/cache afterwards; built
# beside the native builds, whose compilers leave gaps (serial configure checks, downloads, links).
mkdir -p build
./scripts/build-windows-deps.sh >build/windows-deps.prefix 2>build/windows-deps.log &
windows_deps_pid=$!

# A build run beside tests, at the lowest priority: the tests mostly wait (loopback servers,
# timers, child processes, Wine, Xvfb) and keep their pace; the build takes what they leave.
# Its output goes to build/NAME.log, shown when it fails.
background_build() {
  local name=$1
  shift
  nice -n 19 "$@" >"build/$name.log" 2>&1 &
  eval "${name//-/_}_pid=$!"
}
await_build() {
  local name=$1 pid_var="${1//-/_}_pid"
  if ! wait "${!pid_var}"; then
    tail -n 60 "build/$name.log"
    echo "the $name failed (build/$name.log)"
    exit 1
  fi
}
fuzz_dir=build/fuzzers
rm -rf "$fuzz_dir"

step "native build"
cmake --preset dev >/dev/null
cmake --build --preset dev

step "native tests, with the sanitizer build beside them"
cmake --preset asan >/dev/null
background_build asan-build cmake --build --preset asan
ctest --preset dev
await_build asan-build

step "AddressSanitizer + UndefinedBehaviorSanitizer tests, with the Windows cross build beside them"
if ! wait "$windows_deps_pid"; then
  tail -n 40 build/windows-deps.log
  exit 1
fi
grep -v '^W: ' build/windows-deps.log || true
cmake --preset mingw -DDESKFORGE_WINDOWS_DEPS="$(tail -n1 build/windows-deps.prefix)" -DDESKFORGE_PORTABLE_ONLY=OFF >/dev/null
background_build mingw-build cmake --build --preset mingw
ctest --preset asan
await_build mingw-build

step "Windows tests under Wine, with the fuzzers built beside them"
background_build fuzzer-build tests/fuzz/run_fuzzers.sh build "$fuzz_dir"
wait "$wineboot_pid" || true
wineserver -p  # keep one server for the whole test run
# Start Wine's session services now, away from CTest's pipes: a service started by the first
# test would inherit them and CTest would wait on it until its time-out.
wineboot >/dev/null 2>&1 || true
ctest --preset mingw
./scripts/package-windows.sh build/mingw  # the release zip, so that it never rots
await_build fuzzer-build

step "fuzzers (bounded time)"
FUZZ_SECONDS=${FUZZ_SECONDS:-30} tests/fuzz/run_fuzzers.sh run "$fuzz_dir"
rm -rf "$fuzz_dir"

step "all tests passed"
