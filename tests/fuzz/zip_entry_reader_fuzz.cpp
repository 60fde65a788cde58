// libFuzzer target: the ZIP entry reader on an arbitrary entry. The input is 14 bytes of
// directory fields (flags, method, CRC-32, size, AES strength and version: AES when the version
// is not 0) followed by the archive bytes, the local header at offset 0 and the entry's data up
// to the end. The password is always given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "installer/zip_entry_reader.h"

namespace {

std::uint32_t le(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 14) return 0;
  deskforge::ZipEntryInfo entry;
  entry.flags = static_cast<std::uint16_t>(le(data, 2));
  entry.method = static_cast<std::uint16_t>(le(data + 2, 2));
  entry.crc32 = le(data + 4, 4);
  // Kept small, so that a stream without an end marker cannot run for long.
  entry.uncompressed_size = le(data + 8, 4) % (std::uint32_t{1} << 22);
  if (data[13] != 0) {
    entry.aes_strength = data[12];
    entry.aes_version = data[13];
    entry.aes_method = entry.method;
    entry.method = 99;
  }
  const std::string archive(reinterpret_cast<const char*>(data + 14), size - 14);
  std::size_t data_start = 30;
  if (archive.size() >= 30) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(archive.data());
    data_start += le(p + 26, 2) + le(p + 28, 2);
  }
  entry.compressed_size = archive.size() > data_start ? archive.size() - data_start : 0;
  std::istringstream in(archive);
  std::uint64_t produced = 0;
  (void)deskforge::read_zip_entry(
      in, entry, std::string("KDW@5813"),
      [&](const unsigned char* chunk, std::size_t length) -> deskforge::Result<void> {
        produced += length;
        if (produced > entry.uncompressed_size) __builtin_trap();  // the size check must hold
        if (length > 0) {
          volatile unsigned char touch = chunk[0] ^ chunk[length - 1];
          (void)touch;
        }
        return {};
      });
  return 0;
}
