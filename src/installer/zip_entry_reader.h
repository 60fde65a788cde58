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
#include "installer/zip_directory.h"

namespace deskforge {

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
