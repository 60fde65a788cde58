#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the demo need.
# Idempotent: only missing packages are installed, and the package lists are refreshed
# once, only when something is missing.
set -euo pipefail

packages=(
  # native build
  cmake ninja-build g++ pkg-config clang-format ccache
  libasio-dev libcurl4-openssl-dev libarchive-dev libre2-dev libfmt-dev libssl-dev
  libbz2-dev liblzma-dev libzstd-dev zlib1g-dev
  libimgui-dev libglfw3-dev libgl-dev libfreetype-dev libstb-dev
  libgtest-dev googletest libcpp-httplib-dev libcli11-dev nlohmann-json3-dev
  # fuzzers
  clang-14 libclang-rt-14-dev
  # Windows cross build and its test runner
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
  # cross-building its libraries from Debian's source packages (scripts/build-windows-deps.sh)
  dpkg-dev patch perl python3-six xz-utils
  # test fixtures, window tests, benchmarks and the demo mirror
  7zip zstd python3 openssl curl libarchive-tools nginx-light bc xvfb xauth imagemagick x11-utils xdotool
  # a proxy on loopback for the download tests
  tinyproxy
  fonts-dejavu-core fonts-noto-color-emoji fonts-symbola
  # signing the release (Authenticode) and its MSI
  osslsigncode msitools wixl
  # the deployment role and its test (the full package carries the Windows collection)
  ansible
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
