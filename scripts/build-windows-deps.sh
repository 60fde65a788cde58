#!/usr/bin/env bash
# Cross-builds the third-party libraries of the Windows program from Debian's own source
# packages into one prefix of static libraries, with the mingw-w64 compiler (posix threads).
#
# The prefix lives outside the clone, under $DESKFORGE_WINDOWS_DEPS_ROOT (default
# /var/cache/deskforge-windows-deps), in a folder named after the source versions used, this
# script's own digest and the compiler version. A complete prefix is reused; a new one is built
# in a temporary folder and renamed into place only when everything in it is built, so an
# interrupted run never leaves a prefix that looks complete. `current` points at the newest.
#
# Prints the prefix on stdout; progress and the versions used go to stderr and to the prefix's
# versions.txt. Needs root (a deb-src entry and apt-get update) on the first run only.
set -euo pipefail

root=${DESKFORGE_WINDOWS_DEPS_ROOT:-/var/cache/deskforge-windows-deps}
host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
jobs=$(nproc)
script_path=$(readlink -f "$0")

log() { printf '[windows-deps] %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

# Source packages, in build order, and the binary package whose files RE2's tables come from.
sources=(zlib bzip2 xz-utils libzstd libpng1.6 freetype curl libarchive re2 glfw3 libstb imgui cpp-httplib
  cli11 nlohmann-json3)

mkdir -p "$root/sources"
exec 9>"$root/.lock"
flock 9

# --- A deb-src entry for the archive this machine already uses ---------------------------------
ensure_deb_src() {
  local offered
  offered=$(apt-cache showsrc zlib 2>/dev/null || true)
  if grep -q '^Package: zlib' <<<"$offered"; then return; fi
  [ "$(id -u)" -eq 0 ] || die "no deb-src entry: run once as root"
  local dir=/etc/apt/sources.list.d
  if [ -f "$dir/debian.sources" ]; then
    sed 's/^Types: deb$/Types: deb-src/' "$dir/debian.sources" >"$dir/deskforge-deb-src.sources"
  else
    grep -hE '^deb ' /etc/apt/sources.list "$dir"/*.list 2>/dev/null | grep -E 'debian' |
      sed 's/^deb /deb-src /' >"$dir/deskforge-deb-src.list"
  fi
  log "added a deb-src entry; refreshing the package lists"
  apt-get update -qq
}

# --- Versions: newest that apt offers, else the newest that downloads -------------------------
# What was resolved is remembered per offered version, so a reused prefix costs no download.
resolve_version() {
  local name=$1 offered versions v
  versions=$(apt-cache showsrc "$name" | awk '/^Version:/ {print $2}' | sort -Vru)
  [ -n "$versions" ] || die "apt offers no source for $name"
  offered=$(head -n1 <<<"$versions")
  local memo="$root/sources/$name.resolved"
  if [ -f "$memo" ] && [ "$(cut -d' ' -f1 "$memo")" = "$offered" ]; then
    cut -d' ' -f2 "$memo"
    return
  fi
  for v in $versions; do
    if (cd "$root/sources" && apt-get source -qq --download-only "$name=$v" >/dev/null 2>&1); then
      [ "$v" = "$offered" ] || log "$name: $offered did not download; using $v"
      echo "$offered $v" >"$memo"
      echo "$v"
      return
    fi
  done
  die "no version of $name downloads"
}

ensure_deb_src
declare -A version
for name in "${sources[@]}"; do version[$name]=$(resolve_version "$name"); done
unicode_version=$(apt-cache policy unicode-data | awk '/Candidate:/ {print $2}')

compiler_version="$($CC --version | head -n1) / $($CXX --version | head -n1)"
manifest=$(
  for name in "${sources[@]}"; do echo "$name ${version[$name]}"; done
  echo "unicode-data $unicode_version"
  echo "compiler $compiler_version"
  echo "script $(sha256sum "$script_path" | cut -d' ' -f1)"
)
key=$(sha256sum <<<"$manifest" | cut -c1-16)
prefix="$root/$key"

if [ -f "$prefix/.complete" ]; then
  ln -sfn "$key" "$root/current"
  log "reusing $prefix"
  echo "$prefix"
  exit 0
fi

# --- Build -----------------------------------------------------------------------------------
start=$(date +%s)
# An interrupted or failed run of the same key is continued: the libraries it finished are kept.
work=${DESKFORGE_WINDOWS_DEPS_WORK:-$(ls -d "$root/.build-$key".* 2>/dev/null | head -n1 || true)}
[ -n "$work" ] || work=$(mktemp -d "$root/.build-$key.XXXXXX")
mkdir -p "$work/stamps"
trap 'log "failed; the build folder $work is left for inspection"' ERR
P="$work/prefix"
mkdir -p "$P/include" "$P/lib/pkgconfig" "$work/src" "$work/logs"
log "building into $work (logs in $work/logs)"

# Fetch (sources already present are not fetched again) and unpack with Debian's patches.
unpack() {
  local name=$1 v=${version[$1]} dsc
  [ -f "$work/stamps/unpack-$name" ] && return
  rm -rf "$work/src/$name"
  (cd "$root/sources" && apt-get source -qq --download-only "$name=$v" >/dev/null 2>&1) ||
    die "cannot fetch $name $v"
  dsc=$(ls "$root/sources/${name}_${v#*:}.dsc")
  dpkg-source --no-check -x "$dsc" "$work/src/$name" >"$work/logs/$name.unpack.log" 2>&1
  touch "$work/stamps/unpack-$name"
}
for name in "${sources[@]}"; do unpack "$name"; done
(cd "$root/sources" && ls unicode-data_"${unicode_version#*:}"_*.deb >/dev/null 2>&1 ||
  apt-get download -qq "unicode-data=$unicode_version")
dpkg-deb -x "$(ls "$root/sources"/unicode-data_"${unicode_version#*:}"_*.deb)" "$work/unicode-data"

cat >"$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $CC)
set(CMAKE_CXX_COMPILER $CXX)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH $P /usr/$host)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

# cmake_lib NAME SOURCE_SUBDIR [TARGET|-] ARGS...: configure, build, install (unless TARGET).
cmake_lib() {
  local name=$1 dir="$work/src/$1/$2" target=$3
  shift 3
  rm -rf "$work/build/$name"
  cmake -S "$dir" -B "$work/build/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$P" -DCMAKE_PREFIX_PATH="$P" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@"
  if [ "$target" = - ]; then
    cmake --build "$work/build/$name" -j "$jobs"
    cmake --install "$work/build/$name"
  else
    cmake --build "$work/build/$name" -j "$jobs" --target "$target"
  fi
}

pc() {  # pc NAME VERSION LIBS CFLAGS [REQUIRES]
  cat >"$P/lib/pkgconfig/$1.pc" <<EOF
prefix=$P
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: $1 (static, mingw-w64)
Version: $2
Requires: ${5:-}
Libs: -L\${libdir} $3
Cflags: -I\${includedir} $4
EOF
}

build_zlib() {
  cd "$work/src/zlib"
  CHOST=$host ./configure --static --prefix="$P"
  make -j"$jobs" libz.a
  make install
}

build_bzip2() {
  cd "$work/src/bzip2"
  make -j"$jobs" libbz2.a CC="$CC" AR="$AR" RANLIB="$RANLIB"
  install -m644 bzlib.h "$P/include/"
  install -m644 libbz2.a "$P/lib/"
  pc bzip2 1.0.8 -lbz2 ""
}

build_xz() {
  cmake_lib xz-utils . liblzma
  install -m644 "$(find "$work/build/xz-utils" -name liblzma.a | head -n1)" "$P/lib/"
  cp -r "$work/src/xz-utils/src/liblzma/api/lzma.h" "$work/src/xz-utils/src/liblzma/api/lzma" "$P/include/"
  pc liblzma "${version[xz-utils]%%-*}" -llzma -DLZMA_API_STATIC
}

build_zstd() {
  cmake_lib libzstd build/cmake - -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_LEGACY_SUPPORT=OFF
  [ -f "$P/lib/pkgconfig/libzstd.pc" ] || pc libzstd "${version[libzstd]%%+*}" -lzstd ""
}

build_png() {
  cmake_lib libpng1.6 . - -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=OFF
}

build_freetype() {
  cmake_lib freetype . - -DFT_REQUIRE_ZLIB=ON -DFT_REQUIRE_PNG=ON -DFT_DISABLE_BZIP2=ON \
    -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON
}

build_curl() {
  cmake_lib curl . - -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_WINDOWS_SSPI=ON -DCURL_ZLIB=ON -DENABLE_UNICODE=ON -DBUILD_CURL_EXE=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON
  # The static library needs CURL_STATICLIB; -lpthread would pull in the DLL import library.
  sed -i -e 's/^Cflags: \(.*\)$/Cflags: \1 -DCURL_STATICLIB/' -e 's/ -lpthread//g' \
    "$P/lib/pkgconfig/libcurl.pc"
}

build_libarchive() {
  # Its checks look for <Bcrypt.h>; mingw spells it <bcrypt.h> and without it AES turns off.
  mkdir -p "$work/bcrypt-case"
  echo '#include <bcrypt.h>' >"$work/bcrypt-case/Bcrypt.h"
  # Its one run check (does zlib need ZLIB_WINAPI?) crashes CMake 3.25 when cross-compiling
  # with nothing to run the test: a stand-in that fails answers "no", true of our zlib.
  cmake_lib libarchive . archive_static -DCMAKE_C_FLAGS="-I$work/bcrypt-case -DLZMA_API_STATIC" \
    -DCMAKE_CROSSCOMPILING_EMULATOR=/bin/false \
    -DENABLE_CNG=ON -DWINDOWS_VERSION=WIN10 -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_NETTLE=OFF -DENABLE_ZLIB=ON -DENABLE_BZip2=ON -DENABLE_LZMA=ON -DENABLE_ZSTD=ON \
    -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LIBB2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF \
    -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_PCREPOSIX=OFF \
    -DENABLE_LIBGCC=OFF -DPOSIX_REGEX_LIB=NONE -DENABLE_TAR=OFF -DENABLE_CPIO=OFF \
    -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_WERROR=OFF
  grep -q '^#define HAVE_BCRYPT_H 1' "$(find "$work/build/libarchive" -name config.h | head -n1)" ||
    die "libarchive was configured without the Windows crypto API"
  install -m644 "$(find "$work/build/libarchive" -name 'libarchive_static.a' | head -n1)" "$P/lib/libarchive.a"
  install -m644 "$work/src/libarchive/libarchive/archive.h" \
    "$work/src/libarchive/libarchive/archive_entry.h" "$P/include/"
  pc libarchive "${version[libarchive]%%-*}" "-larchive -lbcrypt" -DLIBARCHIVE_STATIC \
    "zlib bzip2 liblzma libzstd"
}

build_re2() {
  local dir="$work/src/re2/re2"
  # The source package drops the generated tables: make them from Debian's Unicode data.
  sed -i "s|^_UNICODE_DIR = .*|_UNICODE_DIR = \"$work/unicode-data/usr/share/unicode\"|" "$dir/unicode.py"
  (cd "$work/src/re2" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
  cmake_lib re2 . - -DRE2_BUILD_TESTING=OFF
  pc re2 "${version[re2]%%+*}" -lre2 ""
}

build_glfw() {
  cmake_lib glfw3 . - -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF
}

build_stb() {
  cd "$work/src/libstb"
  make -j"$jobs" libstb.a stb.pc CC="$CC" AR="$AR" PREFIX="$P" LIBDIR=lib CFLAGS="-O2 -fwrapv"
  make install-static install-header PREFIX="$P" LIBDIR=lib
}

build_imgui() {
  local dir="$work/src/imgui" obj="$work/build/imgui" f
  mkdir -p "$obj"
  local flags=(-O2 -std=c++11 -I"$dir" -I"$P/include" -I"$P/include/freetype2"
    -DIMGUI_DISABLE_STB_RECT_PACK_IMPLEMENTATION '-DIMGUI_STB_RECT_PACK_FILENAME=<stb/stb_rect_pack.h>'
    -DIMGUI_DISABLE_STB_TRUETYPE_IMPLEMENTATION '-DIMGUI_STB_TRUETYPE_FILENAME=<stb/stb_truetype.h>')
  local srcs=(imgui.cpp imgui_demo.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp
    misc/cpp/imgui_stdlib.cpp misc/freetype/imgui_freetype.cpp
    backends/imgui_impl_glfw.cpp backends/imgui_impl_opengl3.cpp)
  local pids=() pid
  for f in "${srcs[@]}"; do
    "$CXX" "${flags[@]}" -c "$dir/$f" -o "$obj/${f//\//_}.o" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  rm -f "$P/lib/libimgui.a"
  "$AR" rcs "$P/lib/libimgui.a" "$obj"/*.o
  make -C "$dir" install-header PREFIX="$P" LIBDIR=lib VERSION=1.86 MULTIARCH=. CC=gcc >/dev/null
  sed -i -e 's/^Requires: .*/Requires: stb freetype2 glfw3/' -e 's/^Libs: \(.*\)$/Libs: \1 -lopengl32/' \
    "$P/lib/pkgconfig/imgui.pc"
}

build_httplib() {
  install -m644 "$work/src/cpp-httplib/httplib.h" "$P/include/"
  pc cpp-httplib "${version[cpp-httplib]%%+*}" "-lws2_32 -lcrypt32" ""
}

# The command line's two header-only libraries, installed with their CMake package files.
build_cli11() {
  cmake_lib cli11 . - -DCLI11_BUILD_TESTS=OFF -DCLI11_BUILD_EXAMPLES=OFF -DCLI11_BUILD_DOCS=OFF \
    -DCLI11_INSTALL=ON
}

build_json() {
  cmake_lib nlohmann-json3 . - -DJSON_BuildTests=OFF -DJSON_Install=ON
}

run() {  # run STEP: one library, its output in its own log
  # In the background, so that errexit stays in force inside the step.
  local t0=$SECONDS pid
  [ -f "$work/stamps/$1" ] && return
  ("$1") >"$work/logs/$1.log" 2>&1 &
  pid=$!
  if ! wait "$pid"; then
    log "$1 failed; last lines of $work/logs/$1.log:"
    tail -n 25 "$work/logs/$1.log" >&2
    return 1
  fi
  touch "$work/stamps/$1"
  log "$1 done in $((SECONDS - t0)) s"
}

# The compressors first; then three independent chains side by side, so that curl's long
# serial configure checks overlap with the other builds.
for step in build_zlib build_bzip2 build_xz build_zstd build_png; do run "$step"; done
(run build_curl) &
curl_pid=$!
(run build_libarchive) &
archive_pid=$!
status=0
# Each chain runs in the background, never as the left side of "||": bash ignores errexit
# inside such a list, so a failing command in the middle of a step would go unnoticed.
(for step in build_freetype build_glfw build_stb build_imgui build_re2 build_httplib build_cli11 \
  build_json; do
  run "$step"
done) &
chain_pid=$!
wait "$chain_pid" || status=1
wait "$curl_pid" || status=1
wait "$archive_pid" || status=1
[ "$status" -eq 0 ] || die "a library failed to build"

# Static linking takes the private dependencies too; paths are made relative to the .pc file,
# so the prefix works wherever it is renamed to.
for f in "$P"/lib/pkgconfig/*.pc "$P"/share/pkgconfig/*.pc; do
  [ -f "$f" ] || continue
  python3 - "$f" "$P" <<'EOF'
import re, sys
path, prefix = sys.argv[1], sys.argv[2]
lines = open(path).read().splitlines()
out, extra = [], {"Libs": "", "Requires": ""}
for line in lines:
    m = re.match(r"(Libs|Requires)\.private:\s*(.*)", line)
    if m:
        extra[m.group(1)] += " " + m.group(2)
    else:
        out.append(line)
text = "\n".join(out) + "\n"
for field, more in extra.items():
    if more.strip():
        if re.search(rf"^{field}:", text, re.M):
            text = re.sub(rf"^({field}:.*)$", lambda m: m.group(1) + more, text, count=1, flags=re.M)
        else:
            text += f"{field}:{more}\n"
text = text.replace("-lBcrypt", "-lbcrypt").replace(" -lpthread", "")
text = re.sub(r"^prefix=.*$", "prefix=${pcfiledir}/../..", text, count=1, flags=re.M)
text = text.replace(prefix, "${prefix}")
open(path, "w").write(text)
EOF
done

# The licences the release has to carry, from each source package as built.
for name in "${sources[@]}"; do
  install -Dm644 "$work/src/$name/debian/copyright" "$P/share/licenses/$name/copyright"
done

elapsed=$(($(date +%s) - start))
{
  echo "# Built $(date -u +%Y-%m-%dT%H:%MZ) in $elapsed s"
  echo "$manifest"
} >"$P/versions.txt"
touch "$P/.complete"
mv "$P" "$prefix"
ln -sfn "$key" "$root/current"
rm -rf "$work"
trap - ERR
log "built $prefix in $elapsed s"
echo "$prefix"
