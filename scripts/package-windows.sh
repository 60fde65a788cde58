#!/usr/bin/env bash
# The release an agency deploys: norvex_deskforge.exe (stripped), its fonts folder, a README for
# technicians, the notices of the libraries and fonts it carries, and a SHA-256 list of them,
# zipped as dist/norvex_deskforge-VERSION-win64.zip, and the same files (less the SHA-256 list)
# as the per-machine MSI dist/norvex_deskforge-VERSION-win64.msi (scripts/build-msi.sh). With a
# certificate in the environment (DESKFORGE_SIGN_PKCS12 and the others scripts/sign-windows.sh
# reads) the program is signed
# with Authenticode before it is packed, and the MSI after it is built; without one both stay
# unsigned.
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
signing=${DESKFORGE_SIGN_PKCS12:+yes}
if [ -n "$signing" ]; then
  scripts/sign-windows.sh "$dir/norvex_deskforge.exe" >/dev/null
else
  echo "unsigned: DESKFORGE_SIGN_PKCS12 is not set (see README, Packaging)"
fi
cp -r "$build/src/fonts" "$dir/fonts"
cp packaging/deskforge.example.json "$dir/"

# The licences of what the program and its fonts folder carry: the cross-built libraries (from
# their source packages, kept in the prefix), the header-only ones, the compiler's runtime and
# the fonts.
deps=$(sed -n 's/^DESKFORGE_WINDOWS_DEPS:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -d "$deps/share/licenses" ] || { echo "no licences in the prefix '$deps'" >&2; exit 1; }
notice() {  # notice TITLE FILE
  [ -f "$2" ] || { echo "missing licence file $2" >&2; exit 1; }
  printf '%s\n%s\n\n' "==== $1" "$(cat "$2")"
}
{
  echo "Norvex Deskforge $version carries the following third-party software and fonts."
  echo
  for lib in zlib bzip2 xz-utils libzstd libpng1.6 freetype curl libarchive re2 glfw3 libstb \
    imgui cli11 nlohmann-json3; do
    notice "$lib" "$deps/share/licenses/$lib/copyright"
  done
  notice asio /usr/share/doc/libasio-dev/copyright
  notice fmt /usr/share/doc/libfmt-dev/copyright
  notice "mingw-w64 runtime" /usr/share/doc/mingw-w64-common/copyright
  notice "GCC runtime libraries" /usr/share/doc/gcc-mingw-w64-base/copyright
} >"$dir/THIRD-PARTY-NOTICES.txt"
mkdir -p "$dir/fonts/licences"
cp /usr/share/doc/fonts-dejavu-core/copyright "$dir/fonts/licences/DejaVu.txt"
cp /usr/share/doc/fonts-symbola/copyright "$dir/fonts/licences/Symbola.txt"
cp /usr/share/doc/fonts-noto-color-emoji/copyright "$dir/fonts/licences/NotoColorEmoji.txt"
cat >"$dir/README.txt" <<TEXT
Norvex Deskforge $version (64-bit Windows)

Prepares a travel-agency workstation: downloads the agency's packages, verifies and installs
them, writes the connection files and tunes the network.

Installing: copy this whole folder to C:\\Program Files\\Norvex\\Deskforge on the workstation, a
folder only administrators can change (from any other folder the window warns, and unattended
runs refuse with exit code 78), and start norvex_deskforge.exe there. The program asks Windows
for administrator rights at every start (its manifest requires them): Windows shows the User
Account Control prompt, and a user without them must enter an administrator's name and
password. Declining the prompt starts nothing; a script or scheduled task that is not elevated
cannot start it either (Windows error 740, "The requested operation requires elevation").
Deployment tools that run as SYSTEM or as an elevated administrator start it without a prompt.
Only where User Account Control is turned off does a user without administrator rights get the
window, with every operation locked (unattended mode then exits with 77).

Keep the fonts folder beside the program: it holds the fonts used when Windows lacks one.
Settings: copy deskforge.example.json to deskforge.json beside the program and edit it (mirror,
file-sharing service, package digests, archive password); the MSI installs only the example.
The program writes its activity log to norvex_install.log in this folder and downloads into it.

THIRD-PARTY-NOTICES.txt and fonts\\licences hold the licences of the libraries and fonts the
program carries.

SHA256SUMS.txt lists the SHA-256 of every file here; compare with
  certutil -hashfile norvex_deskforge.exe SHA256
TEXT
(cd "$dir" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | xargs -d '\n' sha256sum >"$stage/SHA256SUMS.txt")
mv "$stage/SHA256SUMS.txt" "$dir/"
mkdir -p dist
rm -f "dist/$name.zip"
(cd "$stage" && python3 -m zipfile -c "$OLDPWD/dist/$name.zip" "$name")
echo "dist/$name.zip"
scripts/build-msi.sh "$dir" "$version" "dist/$name.msi"
if [ -n "$signing" ]; then
  scripts/sign-windows.sh "dist/$name.msi" >/dev/null
fi
echo "dist/$name.msi"
