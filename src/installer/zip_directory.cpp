#include "installer/zip_directory.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "installer/little_endian.h"

namespace deskforge {

namespace {

using zip_bytes::le16;
using zip_bytes::le32;
using zip_bytes::le64;

// Random access to the archive file for reading its directory.
class ArchiveFile {
 public:
  explicit ArchiveFile(std::istream& in) : in_(in) {
    in_.seekg(0, std::ios::end);
    size_ = static_cast<std::int64_t>(in_.tellg());
    if (size_ < 0) size_ = 0;
  }
  std::int64_t size() const { return size_; }
  // `count` bytes from `offset`, or nullopt when they run past the end of the file.
  std::optional<std::string> read(std::int64_t offset, std::size_t count) {
    if (offset < 0 || offset > size_ || static_cast<std::uint64_t>(size_ - offset) < count)
      return std::nullopt;
    std::string bytes(count, '\0');
    in_.clear();
    in_.seekg(offset);
    in_.read(bytes.data(), static_cast<std::streamsize>(count));
    if (static_cast<std::size_t>(in_.gcount()) != count) return std::nullopt;
    return bytes;
  }

 private:
  std::istream& in_;
  std::int64_t size_ = 0;
};

const unsigned char* bytes_of(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

constexpr std::string_view unrecognized = "Unrecognized archive format";

// Finds the central directory through the end record (the last one in the file) and, when
// present and sound, the ZIP64 end record, with the same sanity checks as libarchive's
// seekable ZIP reader.
Result<DirectoryStart> find_directory(ArchiveFile& file) {
  // libarchive looks for the end record in the last 16 KiB only, and not at their first byte
  // (which is the file's first byte only for an archive without entries).
  const std::int64_t tail_size = std::min<std::int64_t>(file.size(), 16384);
  const std::int64_t tail_start = file.size() - tail_size;
  const auto tail = file.read(tail_start, static_cast<std::size_t>(tail_size));
  if (!tail || tail_size < 22) return make_error(std::string(unrecognized));
  std::int64_t at = tail_size - 22;
  while (at >= 0 && tail->compare(static_cast<std::size_t>(at), 4, "PK\x05\x06") != 0) --at;
  if (at < 0 || (at == 0 && tail_start > 0)) return make_error(std::string(unrecognized));
  const unsigned char* end = bytes_of(*tail) + at;
  const std::int64_t end_position = tail_start + at;

  const std::uint32_t size = le32(end + 12);
  const std::uint32_t offset = le32(end + 16);
  // The sum is 32 bits wide, as in libarchive.
  const bool end_sound = le16(end + 4) == 0 && le16(end + 6) == 0 &&
                         le16(end + 8) == le16(end + 10) &&
                         static_cast<std::uint32_t>(offset + size) <= end_position;

  if (at >= 20 && tail->compare(static_cast<std::size_t>(at - 20), 4, "PK\x06\x07") == 0) {
    const unsigned char* locator = end - 20;
    const std::uint64_t record_offset = le64(locator + 8);
    if (le32(locator + 4) == 0 && le32(locator + 16) == 1 &&
        record_offset <= static_cast<std::uint64_t>(file.size())) {
      const auto head = file.read(static_cast<std::int64_t>(record_offset), 56);
      if (head && head->compare(0, 4, "PK\x06\x06") == 0) {
        const unsigned char* record = bytes_of(*head);
        const std::uint64_t record_size = le64(record + 4) + 12;
        const std::uint64_t start = le64(record + 48);
        if (record_size >= 56 && record_size <= 16384 &&
            record_size <= static_cast<std::uint64_t>(file.size()) - record_offset &&
            le32(record + 16) == 0 && le32(record + 20) == 0 &&
            le64(record + 24) == le64(record + 32)) {
          // A start past the end fails when the directory is read.
          if (start > static_cast<std::uint64_t>(INT64_MAX))
            return make_error("Truncated ZIP file header");
          return DirectoryStart{static_cast<std::int64_t>(start), 0};
        }
      }
    }
  }
  if (!end_sound) return make_error(std::string(unrecognized));
  const std::int64_t start = end_position - size;
  return DirectoryStart{start, start - static_cast<std::int64_t>(offset)};
}

// The fixed part of a record and its name and extra field, read at `position`.
Result<std::string> read_record(ArchiveFile& file, std::int64_t position) {
  const auto fixed = file.read(position, 46);
  if (!fixed) return make_error("Truncated ZIP file header");
  const unsigned char* h = bytes_of(*fixed);
  const std::size_t variable_length = std::size_t{le16(h + 28)} + le16(h + 30);
  const auto variable = file.read(position + 46, variable_length);
  if (!variable) return make_error("Truncated ZIP file header");
  return *fixed + *variable;
}

// A block of an extra field that runs past the field's end: the size it declares and the
// bytes left for it.
struct ExtraOverflow {
  std::size_t size = 0;
  std::size_t left = 0;
};

// Hands each block of a record's extra field, its id and its data, to `visit` in turn, until
// `visit` returns false or a block runs past the field's end (returned).
std::optional<ExtraOverflow> for_each_extra_block(
    std::string_view extra,
    const std::function<bool(std::uint16_t id, const unsigned char* data, std::size_t size)>&
        visit) {
  const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
  const std::size_t length = extra.size();
  std::size_t offset = 0;
  while (offset + 4 <= length) {
    const std::uint16_t id = le16(p + offset);
    const std::size_t size = le16(p + offset + 2);
    offset += 4;
    if (offset + size > length) return ExtraOverflow{size, length - offset};
    if (!visit(id, p + offset, size)) return std::nullopt;
    offset += size;
  }
  return std::nullopt;
}

// The fields of a record that the ZIP64 extended information field (0x0001) widens, in the
// order their 64-bit values follow one another there.
struct WideFields {
  std::uint64_t uncompressed_size = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t local_header_offset = 0;
};

// Widens `fields` from the data of a ZIP64 field: each field still saturated (0xFFFFFFFF) takes
// the next 8 bytes, while the data holds them. Returns the name of the first saturated field
// whose value is missing or does not fit 63 bits, for the reader that refuses such a field.
std::optional<std::string_view> widen_from_zip64(WideFields& fields, const unsigned char* data,
                                                 std::size_t size) {
  std::optional<std::string_view> malformed;
  std::size_t at = 0;
  auto wide = [&](std::uint64_t& field, std::string_view what) {
    if (field != 0xFFFFFFFF) return;
    const bool present = at + 8 <= size;
    if (present) field = le64(data + at);
    if (!malformed && (!present || field > static_cast<std::uint64_t>(INT64_MAX))) malformed = what;
    at += 8;
  };
  wide(fields.uncompressed_size, "uncompressed size");
  wide(fields.compressed_size, "compressed size");
  wide(fields.local_header_offset, "local header offset");
  return malformed;
}

}  // namespace

Result<ZipEntryInfo> parse_directory_record(const unsigned char* h, std::string_view extra,
                                            std::int64_t offset_correction) {
  ZipEntryInfo entry;
  entry.flags = le16(h + 8);
  entry.method = le16(h + 10);
  entry.crc32 = le32(h + 16);
  WideFields wide{le32(h + 24), le32(h + 20), le32(h + 42)};
  for_each_extra_block(extra, [&](std::uint16_t id, const unsigned char* data, std::size_t size) {
    if (id == 0x0001) {
      // ZIP64: the 64-bit values, each present only when its 32-bit field is saturated.
      widen_from_zip64(wide, data, size);
    } else if (id == 0x9901 && size >= 7) {
      entry.aes_version = le16(data);
      entry.aes_strength = data[4];
      entry.aes_method = le16(data + 5);
    }
    return true;
  });
  entry.uncompressed_size = wide.uncompressed_size;
  entry.compressed_size = wide.compressed_size;
  const std::uint64_t offset = wide.local_header_offset;
  // A ZIP64 offset may be anything up to 2^64 - 1: the sum is checked before it is made.
  constexpr auto offset_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const bool fits = offset <= offset_max &&
                    (offset_correction <= 0 ||
                     offset <= offset_max - static_cast<std::uint64_t>(offset_correction));
  if (!fits || static_cast<std::int64_t>(offset) + offset_correction < 0)
    return make_error("Malformed 64-bit local header offset");
  entry.local_header_offset = static_cast<std::int64_t>(offset) + offset_correction;
  return entry;
}

namespace {

Result<DirectoryRecord> parse_record(const std::string& raw, std::int64_t correction) {
  const unsigned char* h = bytes_of(raw);
  const std::size_t name_length = le16(h + 28);
  DirectoryRecord record;
  record.raw_name = raw.substr(46, name_length);
  record.utf8_flag = (le16(h + 8) & 0x0800) != 0;
  auto entry =
      parse_directory_record(h, std::string_view(raw).substr(46 + name_length), correction);
  if (!entry) return make_error(entry.error());
  record.entry = entry.value();
  record.local_header_offset = record.entry.local_header_offset;
  return record;
}

// What libarchive refuses in a directory record's extra field, with its text: a field that
// runs past the end, a short ZIP64 field or one whose value does not fit 63 bits, an empty
// extended time field, a short AES field. libarchive refuses the whole directory for it. The
// ZIP64 offset is looked for when the 32-bit offset plus the correction is 0xFFFFFFFF, as there.
std::optional<std::string> extra_field_refusal(const unsigned char* fixed, std::string_view extra,
                                               std::int64_t correction) {
  const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
  const std::size_t length = extra.size();
  if (length == 0) return std::nullopt;
  if (length < 4) {
    for (std::size_t i = 0; i < length; ++i) {
      if (p[i] != 0)
        return fmt::format("Too-small extra data: Need at least 4 bytes, but only found {} bytes",
                           length);
    }
    return std::nullopt;
  }
  WideFields wide{
      le32(fixed + 24), le32(fixed + 20),
      static_cast<std::uint64_t>(static_cast<std::int64_t>(le32(fixed + 42)) + correction)};
  std::optional<std::string> refused;
  const auto overflow = for_each_extra_block(
      extra, [&](std::uint16_t id, const unsigned char* data, std::size_t size) {
        if (id == 0x0001) {
          // Each value is read when its field is saturated, and replaces it.
          if (auto malformed = widen_from_zip64(wide, data, size))
            refused = fmt::format("Malformed 64-bit {}", *malformed);
        } else if (id == 0x5455 && size == 0) {
          refused = std::string("Incomplete extended time field");
        } else if (id == 0x9901 && size < 6) {
          refused = std::string("Incomplete AES field");
        }
        return !refused;
      });
  if (refused) return refused;
  if (overflow)
    return fmt::format("Extra data overflow: Need {} bytes but only found {} bytes", overflow->size,
                       overflow->left);
  return std::nullopt;
}

void put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(value >> 16));
}
void put64(std::string& out, std::uint64_t value) {
  put32(out, static_cast<std::uint32_t>(value & 0xFFFFFFFF));
  put32(out, static_cast<std::uint32_t>(value >> 32));
}

// The plain end record: the entry counts, the directory's size and its offset as recorded.
void put_end_record(std::string& out, std::uint16_t count, std::uint32_t size,
                    std::uint32_t offset) {
  out += "PK\x05\x06";
  put16(out, 0);  // this disk
  put16(out, 0);  // the directory's disk
  put16(out, count);
  put16(out, count);
  put32(out, size);
  put32(out, offset);
  put16(out, 0);  // no comment
}

}  // namespace

Result<Directory> read_directory(std::istream& in) {
  ArchiveFile file(in);
  auto start = find_directory(file);
  if (!start) return make_error(start.error());
  Directory directory;
  directory.start = start.value();
  directory.file_size = static_cast<std::uint64_t>(file.size());
  std::vector<RecordPlace>& places = directory.places;
  std::int64_t at = start.value().position;
  std::optional<std::string> refused;  // libarchive's first refusal, after ours
  for (;;) {
    const auto signature = file.read(at, 4);
    if (!signature) return make_error("Truncated ZIP file header");
    if (*signature == std::string_view("PK\x05\x06", 4) ||
        *signature == std::string_view("PK\x06\x06", 4))
      break;
    if (*signature != std::string_view("PK\x01\x02", 4))
      return make_error("Invalid central directory signature");
    auto raw = read_record(file, at);
    if (!raw) return make_error(raw.error());
    auto record = parse_record(raw.value(), start.value().correction);
    if (!record) return make_error(record.error());
    const unsigned char* fixed = bytes_of(raw.value());
    if (!refused) {
      refused = extra_field_refusal(
          fixed, std::string_view(raw.value()).substr(46 + std::size_t{le16(fixed + 28)}),
          start.value().correction);
    }
    const std::size_t comment_length = le16(fixed + 32);
    places.push_back(RecordPlace{record.value().local_header_offset, at,
                                 static_cast<std::uint32_t>(raw.value().size())});
    at += static_cast<std::int64_t>(raw.value().size() + comment_length);
  }

  if (refused) return make_error(*refused);

  std::stable_sort(places.begin(), places.end(), [](const auto& a, const auto& b) {
    return a.local_header_offset < b.local_header_offset;
  });
  places.erase(std::unique(places.begin(), places.end(),
                           [](const auto& a, const auto& b) {
                             return a.local_header_offset == b.local_header_offset;
                           }),
               places.end());
  places.shrink_to_fit();

  // The window's own end records must lead libarchive to the same offset correction: with a
  // ZIP64 end record it is none, with a plain one it follows from the directory's offset field.
  // Where that field cannot say it, libarchive reads the archive's own directory whole.
  const std::int64_t correction = directory.start.correction;
  directory.windowed =
      correction == 0 ||
      (correction > 0 &&
       directory.file_size - static_cast<std::uint64_t>(correction) + window_bytes + 0x20000 <
           0xFFFFFFFFull);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const bool full =
        directory.window_starts.empty() ||
        (directory.windowed &&
         (i - directory.window_starts.back() >= window_entries || bytes >= window_bytes));
    if (full) {
      directory.window_starts.push_back(i);
      bytes = 0;
    }
    bytes += places[i].length;
  }
  return directory;
}

bool local_header_in_file(std::istream& in, std::uint64_t file_size, std::int64_t offset) {
  ArchiveFile file(in);
  const auto fixed = file.read(offset, 30);
  if (!fixed) return false;
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + 30 + le16(bytes_of(*fixed) + 26) +
                            le16(bytes_of(*fixed) + 28);
  return end <= file_size;
}

std::size_t window_of(const Directory& directory, std::size_t index) {
  const auto& starts = directory.window_starts;
  return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), index) -
                                  starts.begin()) -
         1;
}

Result<DirectoryWindow> load_window(std::istream& in, const Directory& directory,
                                    std::size_t window) {
  ArchiveFile file(in);
  DirectoryWindow out;
  out.first = directory.window_starts[window];
  const std::size_t end = window + 1 < directory.window_starts.size()
                              ? directory.window_starts[window + 1]
                              : directory.places.size();
  out.records.reserve(end - out.first);
  for (std::size_t i = out.first; i < end; ++i) {
    auto raw = read_record(file, directory.places[i].position);
    if (!raw) return make_error(raw.error());
    auto record = parse_record(raw.value(), directory.start.correction);
    if (!record) return make_error(record.error());
    out.records.push_back(std::move(record).value());
    if (directory.windowed) {
      raw.value()[32] = raw.value()[33] = '\0';  // no comment
      out.tail += raw.value();
    }
  }
  if (!directory.windowed) return out;

  const std::uint64_t start = directory.file_size;  // where the window's directory lies
  const std::uint64_t size = out.tail.size();
  const std::uint64_t count = out.records.size();
  if (directory.start.correction == 0) {
    // The ZIP64 end record (its size from the next field on, the versions, this disk and the
    // directory's, the counts, the directory's size and start), its locator, the end record.
    out.tail += "PK\x06\x06";
    put64(out.tail, 44);
    put16(out.tail, 45);
    put16(out.tail, 45);
    put32(out.tail, 0);
    put32(out.tail, 0);
    put64(out.tail, count);
    put64(out.tail, count);
    put64(out.tail, size);
    put64(out.tail, start);
    out.tail += "PK\x06\x07";
    put32(out.tail, 0);
    put64(out.tail, start + size);
    put32(out.tail, 1);
    put_end_record(out.tail, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
  } else {
    put_end_record(
        out.tail, static_cast<std::uint16_t>(count), static_cast<std::uint32_t>(size),
        static_cast<std::uint32_t>(start - static_cast<std::uint64_t>(directory.start.correction)));
  }
  return out;
}

}  // namespace deskforge
