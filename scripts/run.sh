#!/usr/bin/env bash
# Builds the program and runs it against the local demo mirror.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/src/norvex_deskforge
