#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (FUZZ_SECONDS,
# default 30) from seeds made by real tools, among them make_zip.py's hostile figures (ZIP64
# offsets that are no file position, LZMA and XZ entries asking for GiB dictionaries). Fails on a
# crash or a leak. The memory limit sits above 4 GiB: our own reader stops at its decoders'
# limit, but libarchive reads unencrypted LZMA and XZ entries with no limit, and an entry may
# declare (and liblzma then allocates) a dictionary that large.
# The seed is fixed (FUZZ_SEED) so CI explores the same inputs each run; change it to explore more.
#   run_fuzzers.sh              builds and runs them in a temporary folder
#   run_fuzzers.sh build DIR    only builds them and their seeds into DIR (the test command
#                               does this beside the Wine tests)
#   run_fuzzers.sh run DIR      only runs what `build DIR` made
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${FUZZ_SECONDS:-30}
mode=${1:-all}
if [ "$mode" = all ]; then
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
else
  out=${2:?"usage: $0 [build DIR | run DIR]"}
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
fi
# The targets' scratch folders go below $out too, so a crashed run leaves nothing behind.
export TMPDIR="$out"

build_all() {
  flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
         -I"$root/src" -DFMT_HEADER_ONLY)
  clang++-14 "${flags[@]}" -o "$out/warning_form_fuzz" "$root/tests/fuzz/warning_form_fuzz.cpp" \
    "$root/src/downloader/warning_form.cpp" $(pkg-config --cflags --libs re2)
  entry_sources=("$root/src/installer/zip_entry_reader.cpp" "$root/src/installer/deflate64.cpp"
    "$root/src/platform/crypto_posix.cpp" "$root/src/platform/ecdsa_encoding.cpp")
  entry_libs=(-lbz2 -lz $(pkg-config --cflags --libs liblzma libzstd libcrypto))
  clang++-14 "${flags[@]}" -o "$out/extract_archive_fuzz" "$root/tests/fuzz/extract_archive_fuzz.cpp" \
    "$root/src/installer/extract_archive.cpp" "$root/src/installer/archive_source.cpp" \
    "$root/src/installer/entry_names.cpp" "$root/src/installer/parallel_extraction.cpp" \
    "$root/src/installer/zip_directory.cpp" "$root/src/installer/work_folder.cpp" "${entry_sources[@]}" \
    "$root/src/platform/platform.cpp" "$root/src/platform/platform_posix.cpp" "$root/src/platform/utf8.cpp" \
    "$root/src/platform/files.cpp" "$root/src/platform/files_posix.cpp" \
    "$root/src/platform/location_safety_posix.cpp" \
    $(pkg-config --cflags --libs libarchive) "${entry_libs[@]}"
  clang++-14 "${flags[@]}" -o "$out/deflate64_fuzz" "$root/tests/fuzz/deflate64_fuzz.cpp" \
    "$root/src/installer/deflate64.cpp"
  clang++-14 "${flags[@]}" -o "$out/zip_entry_reader_fuzz" "$root/tests/fuzz/zip_entry_reader_fuzz.cpp" \
    "${entry_sources[@]}" "${entry_libs[@]}"

  mkdir -p "$out/pages" "$out/zips"
  printf '<form action="https://h/d"><input name="confirm" value="t"><input name="uuid" value="u">' > "$out/pages/form"
  printf 'Google Drive - Virus scan warning action="x" name="confirm"\n value="y"' > "$out/pages/partial"
  python3 "$root/tests/support/make_zip.py" "$out/fixtures" >/dev/null
  cp "$out"/fixtures/*.zip "$out/zips/"
  python3 "$root/tests/fuzz/make_entry_seeds.py" "$out/fixtures" "$out/entries" "$out/streams"
}

run() {
  local target=$1 corpus=$2
  echo "fuzzing $target for ${seconds}s"
  (cd "$out" && "./$target" -max_total_time="$seconds" -seed="${FUZZ_SEED:-5813}" -timeout=10 -rss_limit_mb=6144 -malloc_limit_mb=6144 -print_final_stats=1 \
    "$corpus" 2>"$out/$target.log") || { sed -n '/ERROR: libFuzzer\|ERROR: AddressSanitizer\|runtime error/,$p' "$out/$target.log" | head -60; exit 1; }
  grep -E "stat::number_of_executed_units" "$out/$target.log" || true
}
run_all() {
  run warning_form_fuzz pages
  run extract_archive_fuzz zips
  run deflate64_fuzz streams
  run zip_entry_reader_fuzz entries
  echo "4 passed, 0 failed"
}

case $mode in
  build) build_all ;;
  run) run_all ;;
  all)
    build_all
    run_all
    ;;
  *) echo "usage: $0 [build DIR | run DIR]" >&2; exit 64 ;;
esac
