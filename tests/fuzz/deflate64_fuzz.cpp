// libFuzzer target: the Deflate64 decoder on arbitrary bytes, handed over in chunks whose size
// the first byte picks. Output is counted and dropped; a stream that expands past 64 MiB is cut
// off through the sink, as a caller's size check would.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "installer/deflate64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] == 0 ? 1 << 16 : data[0];
  std::size_t at = 1;
  std::size_t produced = 0;
  (void)deskforge::inflate64(
      [&](unsigned char* buffer, std::size_t capacity) -> deskforge::Result<std::size_t> {
        const std::size_t n = std::min({capacity, step, size - at});
        std::copy_n(data + at, n, buffer);
        at += n;
        return n;
      },
      [&](const unsigned char* chunk, std::size_t length) -> deskforge::Result<void> {
        if (length == 0 || length > (1 << 16)) __builtin_trap();
        volatile unsigned char touch = chunk[0] ^ chunk[length - 1];
        (void)touch;
        produced += length;
        if (produced > (std::size_t{64} << 20)) return deskforge::make_error("too much output");
        return {};
      });
  return 0;
}
