// Reading the ZIP entries libarchive cannot: Deflate64 entries, and encrypted entries
// compressed with bzip2, LZMA, XZ or Zstandard (libarchive decompresses those without
// decrypting first).
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "installer/deflate64.h"

namespace deskforge {

// What the central directory says about one entry's data.
struct ZipEntryInfo {
  std::uint16_t flags = 0;   // general purpose bits
  std::uint16_t method = 0;  // as stored: 99 for AES entries
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::int64_t local_header_offset = 0;
  // From the AES extra field (0x9901); 0 when there is none.
  std::uint16_t aes_version = 0;  // 1 (AE-1) or 2 (AE-2, no CRC-32)
  std::uint8_t aes_strength = 0;  // 1, 2, 3: 128-, 192-, 256-bit keys
  std::uint16_t aes_method = 0;   // the compression method under the encryption
};

// The entry's fields from a central directory record: `fixed` is its first 46 bytes, `extra`
// its extra field (ZIP64 sizes and offset, AES). `offset_correction` is added to the local
// header offset (data put in front of the archive). Fails when the offset does not fit a file
// position (a ZIP64 offset from 2^63 on, or one the correction pushes past it).
Result<ZipEntryInfo> parse_directory_record(const unsigned char* fixed, std::string_view extra,
                                            std::int64_t offset_correction);

bool is_encrypted(const ZipEntryInfo& entry);
// The compression method of the data, looking through AES.
std::uint16_t compression_method(const ZipEntryInfo& entry);
// True for the entries read_zip_entry is for: Deflate64, and encrypted bzip2, LZMA, XZ and
// Zstandard entries.
bool needs_own_reader(const ZipEntryInfo& entry);

// Streams the entry's content from `archive` to `sink`: decrypts it with `password`
// (traditional encryption or AES), decompresses it (stored, Deflate64, bzip2, LZMA, XZ,
// Zstandard) and checks its size, CRC-32 and, for AES, its authentication code. A decoder whose
// dictionary or window would exceed 128 MiB fails before allocating it ("LZMA data needs N MiB
// of memory to decode, more than the limit of 128 MiB"). A wrong
// password fails before anything reaches the sink; the checks at the end fail after the data has
// gone to the sink.
Result<void> read_zip_entry(std::istream& archive, const ZipEntryInfo& entry,
                            const std::optional<std::string>& password, const ByteSink& sink);

}  // namespace deskforge
