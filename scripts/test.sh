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

step "native build and tests"
cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset dev

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan

step "Windows cross build, tests under Wine"
if ! wait "$windows_deps_pid"; then
  tail -n 40 build/windows-deps.log
  exit 1
fi
grep -v '^W: ' build/windows-deps.log || true
wait "$wineboot_pid" || true
wineserver -p  # keep one server for the whole test run
# Start Wine's session services now, away from CTest's pipes: a service started by the first
# test would inherit them and CTest would wait on it until its time-out.
wineboot >/dev/null 2>&1 || true
cmake --preset mingw -DDESKFORGE_WINDOWS_DEPS="$(tail -n1 build/windows-deps.prefix)" -DDESKFORGE_PORTABLE_ONLY=OFF >/dev/null
cmake --build --preset mingw
ctest --preset mingw
./scripts/package-windows.sh build/mingw  # the release zip, so that it never rots

step "fuzzers (bounded time)"
FUZZ_SECONDS=${FUZZ_SECONDS:-30} tests/fuzz/run_fuzzers.sh

step "all tests passed"
