#!/usr/bin/env bash
# Builds everything and runs every test: native, under ASan+UBSan, and the Windows cross
# build under Wine. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

export WINEPREFIX="$PWD/build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p build
# A fresh Wine prefix takes a while to create: let it happen while the native build compiles.
# wineboot returns before the prefix is done; waiting for the server to exit covers the rest.
(wineboot -i && wineserver -w) >build/wineboot.log 2>&1 &
wineboot_pid=$!
cleanup() {
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

step() { printf '\n==== %s\n' "$*"; }

step "native build and tests"
cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset dev

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan

step "Windows cross build, tests under Wine"
wait "$wineboot_pid" || true
wineserver -p  # keep one server for the whole test run
# Start Wine's session services now, away from CTest's pipes: a service started by the first
# test would inherit them and CTest would wait on it until its time-out.
wineboot >/dev/null 2>&1 || true
cmake --preset mingw >/dev/null
cmake --build --preset mingw
ctest --preset mingw

step "fuzzers (bounded time)"
FUZZ_SECONDS=${FUZZ_SECONDS:-30} tests/fuzz/run_fuzzers.sh

step "all tests passed"
