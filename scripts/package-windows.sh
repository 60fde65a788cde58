#!/usr/bin/env bash
# The release an agency deploys: norvex_deskforge.exe (stripped), its fonts folder, a README for
# technicians and a SHA-256 list of them, zipped as dist/norvex_deskforge-VERSION-win64.zip.
# Usage: scripts/package-windows.sh [BUILD_DIR]   (default: build/mingw, the cross build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/mingw}
version=$(sed -n 's/^project(norvex_deskforge VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
exe="$build/src/norvex_deskforge.exe"
[ -f "$exe" ] || { echo "no $exe: build the mingw preset first" >&2; exit 1; }

name="norvex_deskforge-$version-win64"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
dir="$stage/$name"
mkdir -p "$dir"
x86_64-w64-mingw32-strip -o "$dir/norvex_deskforge.exe" "$exe"
cp -r "$build/src/fonts" "$dir/fonts"
cat >"$dir/README.txt" <<TEXT
Norvex Deskforge $version (64-bit Windows)

Prepares a travel-agency workstation: downloads the agency's packages, verifies and installs
them, writes the connection files and tunes the network.

Installing: copy this whole folder to the workstation (for example to C:\\Norvex\\Deskforge) and
start norvex_deskforge.exe. Windows asks for administrator rights at every start; without them
the window opens with every operation locked.

Keep the fonts folder beside the program: it holds the fonts used when Windows lacks one.
The program writes its activity log to norvex_install.log in this folder and downloads into it.

SHA256SUMS.txt lists the SHA-256 of every file here; compare with
  certutil -hashfile norvex_deskforge.exe SHA256
TEXT
(cd "$dir" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | xargs -d '\n' sha256sum >"$stage/SHA256SUMS.txt")
mv "$stage/SHA256SUMS.txt" "$dir/"
mkdir -p dist
rm -f "dist/$name.zip"
(cd "$stage" && python3 -m zipfile -c "$OLDPWD/dist/$name.zip" "$name")
echo "dist/$name.zip"
