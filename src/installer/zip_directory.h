// The central directory of a ZIP archive: found through its end records, its records read with
// their ZIP64 and AES extra fields, and handed to libarchive one window of entries at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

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

// One record of the central directory: the entry name exactly as stored, NUL bytes included,
// and what decides its decoding.
struct DirectoryRecord {
  std::string raw_name;
  bool utf8_flag = false;  // general purpose bit 11
  std::int64_t local_header_offset = 0;
  ZipEntryInfo entry;  // where its data lies and how it is packed
};

// Where the central directory starts and how far its recorded offsets are off (data put in
// front of the archive, as self-extractors do).
struct DirectoryStart {
  std::int64_t position = 0;
  std::int64_t correction = 0;
};

// Where one entry's central directory record lies.
struct RecordPlace {
  std::int64_t local_header_offset = 0;  // corrected
  std::int64_t position = 0;             // of the record
  std::uint32_t length = 0;              // of the record without its comment
};

constexpr std::size_t window_entries = 2048;
constexpr std::size_t window_bytes = 1 << 20;

// The central directory as places only, so that its size in memory stays small whatever the
// archive holds; records are read again a window at a time.
struct Directory {
  DirectoryStart start;
  std::uint64_t file_size = 0;
  std::vector<RecordPlace> places;
  // Where each window of entries starts: at most window_entries entries and about
  // window_bytes of records each, at least one entry.
  std::vector<std::size_t> window_starts;
  bool windowed = true;  // false: one window of every entry, read from the archive's own directory
};

// The records of the central directory in the order libarchive hands the entries over: by the
// position of their local headers, a later record for a local header already listed dropped.
// libarchive gives names only converted to the process locale (none at all in the "C" locale
// for UTF-8 names) and cut at the first NUL, so the names are read here and matched to its
// entries by position. Every record is checked here, by our rules and then libarchive's, so a
// damaged one fails before anything is extracted.
Result<Directory> read_directory(std::istream& in);

// True when the local header at `offset`, with its name and extra field, ends within the file.
bool local_header_in_file(std::istream& in, std::uint64_t file_size, std::int64_t offset);

// One window of entries: their records, and what libarchive reads after the archive's last
// byte to see exactly these entries: their records (comments left out) as a central directory
// and its end records. A reader over a window holds a window's records, not the directory's.
struct DirectoryWindow {
  std::size_t first = 0;  // the index of its first entry
  std::vector<DirectoryRecord> records;
  std::string tail;  // empty: libarchive reads the archive's own directory
};

// The window that holds the entry at `index`.
std::size_t window_of(const Directory& directory, std::size_t index);

// The records of `window`, read again from the archive, and its made-up directory.
Result<DirectoryWindow> load_window(std::istream& in, const Directory& directory,
                                    std::size_t window);

}  // namespace deskforge
