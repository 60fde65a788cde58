#include "installer/extract_archive.h"

// Asio before libarchive, whose header brings in <windows.h>, which must follow Winsock 2.
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <istream>
#include <memory>
#include <mutex>
#include <set>
#include <streambuf>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "installer/little_endian.h"
#include "installer/work_folder.h"
#include "installer/zip_entry_reader.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/utf8.h"

namespace deskforge {

namespace fs = std::filesystem;

namespace {

// An entry's error. It names the decryption for an archive opened with a password (the texts
// of the entry sequence) or for an encrypted entry (the texts of its data).
Error entry_error(bool decrypting, std::string_view text) {
  return make_error(std::string(decrypting ? "Decrypt zip entry error: " : "Zip entry error: ") +
                    std::string(text));
}

// A component Windows does not take as a plain file name: a device name, with or without an
// extension (the part before the first dot, trailing blanks dropped, decides), or a name that
// ends in a dot or a blank, which Windows strips before it looks the name up.
bool windows_treats_specially(std::string_view part) {
  if (part.back() == '.' || part.back() == ' ') return true;
  std::string_view stem = part.substr(0, part.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equal_ignoring_ascii_case(stem, device)) return true;
  }
  // COM1-COM9 and LPT1-LPT9, and with a superscript one, two or three (also devices).
  if (stem.size() >= 4 && (equal_ignoring_ascii_case(stem.substr(0, 3), "COM") ||
                           equal_ignoring_ascii_case(stem.substr(0, 3), "LPT"))) {
    const std::string_view number = stem.substr(3);
    if (number.size() == 1 && number[0] >= '1' && number[0] <= '9') return true;
    for (std::string_view superscript : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"}) {
      if (number == superscript) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<fs::path> safe_relative_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.empty() || name.front() == '/' || name.front() == '\\')
    return std::nullopt;  // root or UNC
  fs::path out;
  int depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    // A colon names a drive ("C:") or, on Windows, an alternate data stream; any component
    // holding one could write outside the target, so the entry has no safe path.
    if (part.find(':') != std::string_view::npos) return std::nullopt;
    if (part == "..") {
      if (--depth < 0) return std::nullopt;
      out /= "..";
    } else if (!part.empty() && part != ".") {
      if (windows_treats_specially(part)) return std::nullopt;
      ++depth;
      out /= platform::path_from_utf8(std::string(part));
    }
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out.lexically_normal();
}

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// Code page 437, upper half, as Unicode.
constexpr char16_t cp437_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// A read-only stream over an open file, for the directory and our own entry reader. Reads are
// positional, so it shares the file with libarchive's reader.
class FileStreamBuf : public std::streambuf {
 public:
  explicit FileStreamBuf(const platform::File& file) : file_(file), buffer_(1 << 16) {
    auto size = file_.size();
    size_ = size ? size.value() : 0;
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const std::uint64_t at = position_ + static_cast<std::uint64_t>(egptr() - eback());
    auto n = file_.read_at(at, buffer_.data(), buffer_.size());
    if (!n || n.value() == 0) return traits_type::eof();
    position_ = at;
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n.value());
    return traits_type::to_int_type(*gptr());
  }
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    const std::int64_t current =
        static_cast<std::int64_t>(position_) + static_cast<std::int64_t>(gptr() - eback());
    std::int64_t base = dir == std::ios_base::beg   ? 0
                        : dir == std::ios_base::cur ? current
                                                    : static_cast<std::int64_t>(size_);
    if (offset < 0 ? base < -static_cast<std::int64_t>(offset) : false)
      return pos_type(off_type(-1));
    return seekpos(pos_type(off_type(base + offset)), std::ios_base::in);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
    if (off_type(pos) < 0) return pos_type(off_type(-1));
    const auto target = static_cast<std::uint64_t>(off_type(pos));
    // Within what the buffer holds (the directory's records, read one after another): no read.
    if (target >= position_ && target - position_ < static_cast<std::uint64_t>(egptr() - eback())) {
      setg(eback(), eback() + (target - position_), egptr());
      return pos;
    }
    position_ = target;
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    return pos;
  }

 private:
  const platform::File& file_;
  std::vector<char> buffer_;
  std::uint64_t position_ = 0;  // where the buffer's first byte lies in the file
  std::uint64_t size_ = 0;
};

// libarchive reads the same open file through these callbacks, and after the file's last byte
// `tail`: a central directory of a window of its entries (see DirectoryWindow).
struct LibarchiveSource {
  const platform::File* file = nullptr;
  std::uint64_t position = 0;
  std::uint64_t file_size = 0;
  std::uint64_t size = 0;  // file_size + tail.size()
  std::string tail;
  // Set once libarchive has read its directory: from then on the file ends where it ends, so
  // that no header or data is read from the made-up directory.
  bool tail_closed = false;
  std::vector<char> buffer = std::vector<char>(1 << 16);

  // After a seek or skip the first read is small: a reader walking over headers to the entry
  // it decodes reads little more than the headers. Reads that follow grow to the buffer's size.
  static constexpr std::size_t first_read = 1 << 12;
  std::size_t next_read = first_read;

  static la_ssize_t read(archive* a, void* self, const void** out) {
    auto* source = static_cast<LibarchiveSource*>(self);
    const std::size_t want = std::min(source->next_read, source->buffer.size());
    if (source->position >= source->file_size) {
      if (source->tail_closed) return 0;
      const std::uint64_t at = source->position - source->file_size;
      const std::size_t n =
          at < source->tail.size() ? std::min<std::size_t>(want, source->tail.size() - at) : 0;
      *out = source->tail.data() + (n ? at : 0);
      source->position += n;
      return static_cast<la_ssize_t>(n);
    }
    const std::size_t in_file = static_cast<std::size_t>(
        std::min<std::uint64_t>(want, source->file_size - source->position));
    auto n = source->file->read_at(source->position, source->buffer.data(), in_file);
    if (!n) {
      archive_set_error(a, EIO, "%s", n.error().c_str());
      return -1;
    }
    source->next_read = std::min(want * 4, source->buffer.size());
    source->position += n.value();
    *out = source->buffer.data();
    return static_cast<la_ssize_t>(n.value());
  }
  static la_int64_t skip(archive*, void* self, la_int64_t request) {
    auto* source = static_cast<LibarchiveSource*>(self);
    const std::uint64_t end = source->tail_closed ? source->file_size : source->size;
    const std::uint64_t left = end > source->position ? end - source->position : 0;
    const std::uint64_t step = std::min<std::uint64_t>(static_cast<std::uint64_t>(request), left);
    source->position += step;
    source->next_read = first_read;
    return static_cast<la_int64_t>(step);
  }
  static la_int64_t seek(archive*, void* self, la_int64_t offset, int whence) {
    auto* source = static_cast<LibarchiveSource*>(self);
    const std::int64_t base = whence == SEEK_SET   ? 0
                              : whence == SEEK_CUR ? static_cast<std::int64_t>(source->position)
                                                   : static_cast<std::int64_t>(source->size);
    const std::int64_t target = base + offset;
    if (target < 0) return ARCHIVE_FATAL;
    source->position = static_cast<std::uint64_t>(target);
    source->next_read = first_read;
    return target;
  }
};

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

// Where one entry's central directory record lies.
struct RecordPlace {
  std::int64_t local_header_offset = 0;  // corrected
  std::int64_t position = 0;             // of the record
  std::uint32_t length = 0;              // of the record without its comment
};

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

constexpr std::size_t window_entries = 2048;
constexpr std::size_t window_bytes = 1 << 20;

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
  std::int64_t uncompressed = le32(fixed + 24);
  std::int64_t compressed = le32(fixed + 20);
  std::int64_t local_header = static_cast<std::int64_t>(le32(fixed + 42)) + correction;
  std::size_t offset = 0;
  while (offset + 4 <= length) {
    const std::uint16_t id = le16(p + offset);
    std::size_t size = le16(p + offset + 2);
    offset += 4;
    if (offset + size > length)
      return fmt::format("Extra data overflow: Need {} bytes but only found {} bytes", size,
                         length - offset);
    std::size_t at = offset;
    if (id == 0x0001) {
      // Each value is read when its field is saturated, and replaces it.
      auto wide = [&](std::int64_t& field, std::string_view what) -> std::optional<std::string> {
        if (field != 0xFFFFFFFF) return std::nullopt;
        if (size < 8 || le64(p + at) > static_cast<std::uint64_t>(INT64_MAX))
          return fmt::format("Malformed 64-bit {}", what);
        field = static_cast<std::int64_t>(le64(p + at));
        at += 8;
        size -= 8;
        return std::nullopt;
      };
      if (auto refused = wide(uncompressed, "uncompressed size")) return refused;
      if (auto refused = wide(compressed, "compressed size")) return refused;
      if (auto refused = wide(local_header, "local header offset")) return refused;
    } else if (id == 0x5455 && size == 0) {
      return std::string("Incomplete extended time field");
    } else if (id == 0x9901 && size < 6) {
      return std::string("Incomplete AES field");
    }
    offset = at + size;
  }
  return std::nullopt;
}

// The records of the central directory in the order libarchive hands the entries over: by the
// position of their local headers, a later record for a local header already listed dropped.
// libarchive gives names only converted to the process locale (none at all in the "C" locale
// for UTF-8 names) and cut at the first NUL, so the names are read here and matched to its
// entries by position. Every record is checked here, by our rules and then libarchive's, so a
// damaged one fails before anything is extracted.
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

// True when the local header at `offset`, with its name and extra field, ends within the file.
bool local_header_in_file(std::istream& in, std::uint64_t file_size, std::int64_t offset) {
  ArchiveFile file(in);
  const auto fixed = file.read(offset, 30);
  if (!fixed) return false;
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + 30 + le16(bytes_of(*fixed) + 26) +
                            le16(bytes_of(*fixed) + 28);
  return end <= file_size;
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

// One window of entries: their records, and what libarchive reads after the archive's last
// byte to see exactly these entries: their records (comments left out) as a central directory
// and its end records. A reader over a window holds a window's records, not the directory's.
struct DirectoryWindow {
  std::size_t first = 0;  // the index of its first entry
  std::vector<DirectoryRecord> records;
  std::string tail;  // empty: libarchive reads the archive's own directory
};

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

// The entry name as UTF-8: the stored bytes as they are for entries flagged UTF-8, decoded from
// code page 437 otherwise. A flagged name that is not valid UTF-8 cannot be decoded.
Result<std::string> decode_entry_name(const DirectoryRecord& record) {
  if (record.utf8_flag) {
    if (!is_valid_utf8(record.raw_name))
      return make_error("Entry name is not valid UTF-8: " + decode_utf8_lossy(record.raw_name));
    return record.raw_name;
  }
  std::string out;
  for (unsigned char c : record.raw_name) append_utf8(out, c < 0x80 ? c : cp437_high[c - 0x80]);
  return out;
}

bool is_directory_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// libarchive's reader over the open archive file; the source outlives the reader's handle.
struct LibarchiveReader {
  LibarchiveReader(const platform::File& file, std::uint64_t file_size, std::string tail) {
    source.file = &file;
    source.file_size = file_size;
    source.tail = std::move(tail);
    source.size = file_size + source.tail.size();
  }
  LibarchiveSource source;
  std::unique_ptr<archive, ArchiveCloser> handle{archive_read_new()};
};

Result<void> open_reader(LibarchiveReader& reader, const std::optional<std::string>& password) {
  archive* a = reader.handle.get();
  archive_read_support_format_zip_seekable(a);
  // Resource forks folded into their files would no longer match the directory records.
  archive_read_set_options(a, "zip:!mac-ext");
  if (password) archive_read_add_passphrase(a, password->c_str());
  archive_read_set_read_callback(a, &LibarchiveSource::read);
  archive_read_set_skip_callback(a, &LibarchiveSource::skip);
  archive_read_set_seek_callback(a, &LibarchiveSource::seek);
  archive_read_set_callback_data(a, &reader.source);
  if (archive_read_open1(a) != ARCHIVE_OK) return make_error("Read zip error: " + archive_text(a));
  return {};
}

// The key under which two entry paths may name the same file: Windows compares names without
// regard to case, in every script. ASCII letters are folded; any other character counts as
// "?", so that two names that may differ only in the case of one share a key (a shared key
// only makes the later entry wait for the earlier).
std::string path_key(const fs::path& relative) {
  const std::u8string text = relative.generic_u8string();
  std::string key;
  key.reserve(text.size());
  for (const char8_t c : text) {
    if (c < 0x80) {
      key += ascii_lower(static_cast<char>(c));
    } else if (c >= 0xC0) {
      key += '?';  // the first byte of a character; the bytes after it add nothing
    }
  }
  return key;
}

// The folders from `root` / `relative` upwards that do not exist yet, `root` and the folders
// above it included, deepest first: what creating that folder adds.
std::vector<fs::path> missing_folders(const fs::path& root, const fs::path& relative) {
  std::vector<fs::path> missing;
  for (fs::path folder = relative.empty() ? root : root / relative;;
       folder = folder.parent_path()) {
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) break;
    missing.push_back(folder);
    if (folder.parent_path() == folder || folder.parent_path().empty()) break;
  }
  return missing;
}

// One entry after the ordered pass: a folder (made there) or a file for a decoder. Its folders
// and its file are what a failure of an earlier entry takes back.
struct EntryJob {
  std::size_t index = 0;  // position in archive order
  bool is_file = false;
  ZipEntryInfo info;  // from its directory record
  fs::path relative;
  fs::path file;                            // where the file goes, its folders made
  std::optional<std::string> folder_error;  // its folders could not be made
  bool encrypted = false;
  bool own_reader = false;
  bool executable = false;
  std::vector<fs::path> new_folders;  // made for this entry by the ordered pass, deepest first
  bool taken = false;
  bool done = false;
  bool output_reached = false;  // its folders and file were to be made (the first data read)
  bool file_created = false;
  Result<void> result;
};

// How far a decoder got with an entry's file.
struct Output {
  bool reached = false;  // the point where its folders and file are made
  bool created = false;
};

// What one decoder holds: its own readers over the shared open archive, positioned forward
// only, since a decoder takes entries in archive order.
struct Decoder {
  Decoder(const platform::File& file, const Directory& directory,
          const std::optional<std::string>& password)
      : file(file),
        directory(directory),
        password(password),
        stream_buffer(file),
        stream(&stream_buffer) {}

  // Moves libarchive's reader to the entry at `index`, reading the headers in between; a
  // reader over the entry's window is opened when the entry lies in another one.
  Result<archive_entry*> header_at(std::size_t index) {
    const std::size_t window = window_of(directory, index);
    if (!reader || window != reader_window) {
      reader.reset();
      entry = nullptr;
      auto loaded = load_window(stream, directory, window);
      if (!loaded) return make_error(loaded.error());
      reader = std::make_unique<LibarchiveReader>(file, directory.file_size,
                                                  std::move(loaded.value().tail));
      reader_window = window;
      following = loaded.value().first;
      if (auto made = open_reader(*reader, password); !made) return make_error(made.error());
    }
    archive* a = reader->handle.get();
    while (!entry || current < index) {
      const int rc = archive_read_next_header(a, &entry);
      reader->source.tail_closed = true;
      if (rc == ARCHIVE_EOF) return make_error("Entry without a central directory record");
      if (rc < ARCHIVE_WARN) return make_error(archive_text(a));
      current = following++;
    }
    return entry;
  }

  const platform::File& file;
  const Directory& directory;
  const std::optional<std::string>& password;
  std::unique_ptr<LibarchiveReader> reader;
  std::size_t reader_window = 0;
  archive_entry* entry = nullptr;  // the entry at `current`, once a header has been read
  std::size_t current = 0;
  std::size_t following = 0;
  FileStreamBuf stream_buffer;  // for our own reader
  std::istream stream;
  std::vector<char> buffer = std::vector<char>(1 << 16);
};

constexpr std::size_t no_failure = static_cast<std::size_t>(-1);

// The entries of one extraction between the ordered pass and the decoders. The ordered pass
// appends entries in archive order; decoders (pool jobs and the extracting thread itself) take
// the files in that order. Entries leave the window once they and every entry before them are
// done, so the window, and with it the memory, stays bounded whatever the archive's size. The
// first failure in archive order wins; entries after it are not started, or are stopped and
// taken back, so that the disk holds what the entry-by-entry run would leave.
class Extraction {
 public:
  Extraction(const platform::File& archive_file, const Directory& directory,
             const std::optional<std::string>& password, fs::path root)
      : archive_file_(archive_file),
        directory_(directory),
        password_(password),
        root_(std::move(root)) {}

  const platform::File& archive_file() const { return archive_file_; }
  const std::optional<std::string>& password() const { return password_; }

  // True once an entry before `index` (or at it) has failed.
  bool failed_by(std::size_t index) const { return failed_index_.load() <= index; }

  void fail(std::size_t index, std::string text, std::exception_ptr panic = {}) {
    std::lock_guard lock(mutex_);
    record_failure(index, std::move(text), std::move(panic));
  }

  // Appends an entry; makes room first, running decodes here when the window is full.
  void add(EntryJob job, Decoder& decoder) {
    std::unique_lock lock(mutex_);
    while (window_.size() >= window_limit && failed_index_.load() == no_failure)
      run_or_wait(lock, decoder);
    if (job.is_file) {
      keys_.insert(path_key(job.relative));
    } else {
      // A folder is made by the ordered pass; one it could not make fails in its turn, and
      // what it made on the way goes again if an earlier entry fails first.
      if (job.folder_error) record_failure(job.index, *job.folder_error);
      job.done = true;
    }
    window_.push_back(std::move(job));
    retire();
    changed_.notify_all();
  }

  // True when `relative` or one of its folders is a file still in the window.
  bool meets_pending_file(const fs::path& relative) {
    std::lock_guard lock(mutex_);
    if (keys_.empty()) return false;
    fs::path prefix;
    for (const auto& part : relative) {
      prefix /= part;
      if (keys_.count(path_key(prefix))) return true;
    }
    return false;
  }

  // Runs or waits for every entry in the window.
  void settle(Decoder& decoder) {
    std::unique_lock lock(mutex_);
    while (!all_done()) run_or_wait(lock, decoder);
  }

  // The ordered pass has ended: decoders leave once nothing is left to take.
  void close_input() {
    std::lock_guard lock(mutex_);
    input_closed_ = true;
    changed_.notify_all();
  }

  // A pool job: registers, decodes until the input is closed and taken, leaves. A job that
  // starts after the extraction has finished does nothing.
  void run_worker() {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      ++workers_;
    }
    try {
      Decoder decoder(archive_file_, directory_, password_);
      std::unique_lock lock(mutex_);
      for (;;) {
        bool gave_up = false;
        EntryJob* job = next_job(gave_up);
        if (job) {
          run(lock, *job, decoder);
          continue;
        }
        if (gave_up) changed_.notify_all();
        if (input_closed_) break;
        changed_.wait(lock);
      }
    } catch (...) {
      // A decoder that cannot be set up leaves its share to the others and the calling thread.
    }
    std::lock_guard lock(mutex_);
    --workers_;
    changed_.notify_all();
  }

  // Ends the extraction: waits for the workers, takes back what followed the first failure and
  // returns that failure.
  Result<void> finish(Decoder& decoder) {
    close_input();
    settle(decoder);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return workers_ == 0; });
    finished_ = true;
    if (failed_index_.load() == no_failure) return {};
    for (auto job = window_.rbegin(); job != window_.rend(); ++job) {
      if (job->index < failed_index_.load()) break;
      // The failing entry keeps what it wrote, as it would have without the others; folders
      // made for it before its file stay only when its file was made.
      if (job->index == failed_index_.load() && (!job->is_file || job->output_reached)) break;
      // Each deletion goes by path: only while no folder on the way has become a link.
      std::error_code ec;
      if (job->file_created && job->index > failed_index_.load() &&
          below_root_without_links(job->file))
        fs::remove(job->file, ec);
      for (const auto& folder : job->new_folders) {
        if (below_root_without_links(folder)) fs::remove(folder, ec);  // only when empty
      }
    }
    // An exception goes on to the job's caller, as it would from the entry-by-entry run.
    if (failure_panic_) std::rethrow_exception(failure_panic_);
    return make_error(failure_text_);
  }

 private:
  static constexpr std::size_t window_limit = 256;

  bool all_done() const {
    return std::all_of(window_.begin(), window_.end(), [](const auto& job) { return job.done; });
  }

  // The next file no decoder has taken; entries after a failure are given up without a start.
  EntryJob* next_job(bool& gave_up) {
    for (; next_ < window_.size(); ++next_) {
      EntryJob& job = window_[next_];
      if (job.done || job.taken) continue;
      if (failed_index_.load() < job.index) {
        job.done = true;
        gave_up = true;
        continue;
      }
      job.taken = true;
      ++next_;
      return &job;
    }
    return nullptr;
  }

  // Runs the next file, or waits for a change when there is none; returns at once when
  // entries were given up, since that may be the change the caller waits for.
  void run_or_wait(std::unique_lock<std::mutex>& lock, Decoder& decoder) {
    bool gave_up = false;
    if (EntryJob* job = next_job(gave_up)) {
      run(lock, *job, decoder);
    } else if (!gave_up) {
      changed_.wait(lock);
    }
  }

  // Decodes one file without the lock; the window's entries keep their place meanwhile
  // (only entries before every undone one leave it).
  void run(std::unique_lock<std::mutex>& lock, EntryJob& job, Decoder& decoder) {
    lock.unlock();
    Output output;
    Result<void> result;
    std::exception_ptr panic;
    try {
      result = write_file(job, decoder, output);
    } catch (...) {
      panic = std::current_exception();
      result = make_error("");
    }
    lock.lock();
    job.output_reached = output.reached;
    job.file_created = output.created;
    job.result = std::move(result);
    job.done = true;
    if (!job.result) record_failure(job.index, job.result.error(), panic);
    retire();
    changed_.notify_all();
  }

  // Drops the entries at the front that are done, while nothing has failed; their files are
  // on disk for good.
  void retire() {
    while (!window_.empty() && window_.front().done && failed_index_.load() == no_failure) {
      if (window_.front().is_file) keys_.erase(keys_.find(path_key(window_.front().relative)));
      window_.pop_front();
      if (next_ > 0) --next_;
    }
  }

  void record_failure(std::size_t index, std::string text, std::exception_ptr panic = {}) {
    if (index >= failed_index_.load()) return;
    failed_index_.store(index);
    failure_text_ = std::move(text);
    failure_panic_ = std::move(panic);
  }

  // Stops a decode of an entry after the first failure.
  Result<void> still_wanted(const EntryJob& job) const {
    if (failed_index_.load() < job.index) return make_error("stopped: an earlier entry failed");
    return {};
  }

  // Creates the entry's file. Its folders are checked again first, as the file is made long
  // after them: one swapped for a link in between is refused, nothing is written through it.
  Result<platform::File> create_entry_file(const EntryJob& job) const {
    auto folder = platform::create_folders_below(root_, job.relative.parent_path());
    if (!folder) return make_error(folder.error());
    return platform::create_exclusive(folder.value() / job.relative.filename());
  }

  // True when every folder between the root and `path` is still a folder, no link: a deletion
  // by path then stays below the root.
  bool below_root_without_links(const fs::path& path) const {
    const fs::path relative = path.lexically_relative(root_);
    if (relative.empty() || *relative.begin() == "..") return true;  // nothing in between
    fs::path at = root_;
    for (const fs::path& part : relative.parent_path()) {
      at /= part;
      auto kind = platform::entry_kind(at);
      if (!kind || kind.value() != platform::EntryKind::Folder) return false;
    }
    return true;
  }

  Result<void> write_file(const EntryJob& job, Decoder& decoder, Output& output);
  Result<void> write_own_entry(const EntryJob& job, Decoder& decoder, Output& output);
  Result<void> write_libarchive_entry(const EntryJob& job, Decoder& decoder, Output& output);

  const platform::File& archive_file_;
  const Directory& directory_;
  const std::optional<std::string>& password_;
  const fs::path root_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<EntryJob> window_;
  std::size_t next_ = 0;             // where in the window the next untaken file may be
  std::multiset<std::string> keys_;  // the files in the window
  std::atomic<std::size_t> failed_index_{no_failure};
  std::string failure_text_;
  std::exception_ptr failure_panic_;  // the first failure was an exception: thrown again
  bool input_closed_ = false;
  bool finished_ = false;
  unsigned workers_ = 0;
};

Result<void> Extraction::write_file(const EntryJob& job, Decoder& decoder, Output& output) {
  auto written = job.own_reader ? write_own_entry(job, decoder, output)
                                : write_libarchive_entry(job, decoder, output);
  if (!written) return written;
  // Installers packed with the execute bit must stay runnable where that bit exists.
  if (job.executable) platform::mark_executable(job.file);
  return {};
}

// An entry that libarchive cannot read, through our own reader. The file is created with the
// first decoded bytes, so that a wrong password or data damaged from the start fail before
// anything is written for the entry, as they do on libarchive's path.
Result<void> Extraction::write_own_entry(const EntryJob& job, Decoder& decoder, Output& output) {
  platform::File file;
  bool output_failed = false;
  const ByteSink sink = [&](const unsigned char* data, std::size_t size) -> Result<void> {
    if (auto wanted = still_wanted(job); !wanted) {
      output_failed = true;
      return wanted;
    }
    if (!file.is_open()) {
      output.reached = true;
      if (job.folder_error) {
        output_failed = true;
        return make_error(*job.folder_error);
      }
      auto opened = create_entry_file(job);
      if (!opened) {
        output_failed = true;
        return make_error(opened.error());
      }
      file = std::move(opened).value();
      output.created = true;
    }
    if (auto written = file.write_all(data, size); !written) {
      output_failed = true;
      return written;
    }
    return {};
  };
  auto read = read_zip_entry(decoder.stream, job.info, password_, sink);
  if (!read) {
    if (job.encrypted && !file.is_open() && !output_failed)
      return entry_error(/*decrypting=*/true, read.error());
    return read;
  }
  if (!file.is_open()) {  // an empty entry
    output.reached = true;
    if (job.folder_error) return make_error(*job.folder_error);
    auto opened = create_entry_file(job);
    if (!opened) return make_error(opened.error());
    file = std::move(opened).value();
    output.created = true;
  }
  return file.close();
}

// An entry that libarchive decodes, through the decoder's own libarchive reader. The first
// block is read before the file is created, so a wrong password or a damaged entry fails before
// anything is written for it.
Result<void> Extraction::write_libarchive_entry(const EntryJob& job, Decoder& decoder,
                                                Output& output) {
  const bool decrypting = password_.has_value();
  auto header = decoder.header_at(job.index);
  if (!header) return entry_error(decrypting, header.error());
  archive* a = decoder.reader->handle.get();
  la_ssize_t n = archive_read_data(a, decoder.buffer.data(), decoder.buffer.size());
  if (n < 0) {
    if (job.encrypted) return entry_error(/*decrypting=*/true, archive_text(a));
    return make_error(archive_text(a));
  }
  output.reached = true;
  if (job.folder_error) return make_error(*job.folder_error);
  auto opened = create_entry_file(job);
  if (!opened) return make_error(opened.error());
  output.created = true;
  platform::File& file = opened.value();
  while (n > 0) {
    if (auto wanted = still_wanted(job); !wanted) return wanted;
    if (auto written = file.write_all(decoder.buffer.data(), static_cast<std::size_t>(n)); !written)
      return written;
    n = archive_read_data(a, decoder.buffer.data(), decoder.buffer.size());
  }
  if (n < 0) return make_error(archive_text(a));
  return file.close();
}

// The ordered pass over one entry: its name is decoded and checked, a refused name reported,
// folders made; a file goes to the decoders. Entries whose folders or file meet a file still
// being written, or whose file is already there, wait until every entry before them is done,
// so that they fail or replace exactly as they would one after another.
Result<void> plan_entry(Extraction& x, Decoder& decoder, const fs::path& root,
                        const RefusedEntrySink& refused, archive_entry* entry,
                        const DirectoryRecord& record, std::size_t index) {
  // A warning from libarchive's header is its failing to convert the name to the process
  // locale; the name is taken from the directory record.
  auto decoded = decode_entry_name(record);
  if (!decoded) return entry_error(x.password().has_value(), decoded.error());
  const std::string& name = decoded.value();
  const ZipEntryInfo& info = record.entry;
  const bool own_reader = needs_own_reader(info);
  const bool encrypted =
      archive_entry_is_data_encrypted(entry) || (own_reader && is_encrypted(info));
  if (encrypted && !x.password())
    return entry_error(/*decrypting=*/false, "Passphrase required for this entry");

  auto relative = safe_relative_path(name);
  if (!relative) {
    // Reported only once every earlier entry is written: one of them may still fail.
    x.settle(decoder);
    if (x.failed_by(index)) return {};
    if (refused) refused(name);
    return {};
  }
  EntryJob job;
  job.index = index;
  job.relative = *relative;
  if (x.meets_pending_file(job.relative)) x.settle(decoder);
  if (x.failed_by(index)) return {};

  if (is_directory_name(name) || archive_entry_filetype(entry) == AE_IFDIR) {
    job.new_folders = missing_folders(root, job.relative);
    auto made = platform::create_folders_below(root, job.relative);
    if (!made) job.folder_error = made.error();
    x.add(std::move(job), decoder);
    return {};
  }

  std::error_code ec;
  if (fs::symlink_status(root / job.relative, ec).type() != fs::file_type::not_found) {
    x.settle(decoder);  // it replaces a file (or fails on what is there) only in its turn
    if (x.failed_by(index)) return {};
  }
  job.is_file = true;
  job.info = record.entry;
  job.encrypted = encrypted;
  job.own_reader = own_reader;
  job.executable = (archive_entry_perm(entry) & 0111) != 0;
  job.new_folders = missing_folders(root, job.relative.parent_path());
  auto folder = platform::create_folders_below(root, job.relative.parent_path());
  if (folder) {
    job.file = folder.value() / job.relative.filename();
  } else {
    job.folder_error = folder.error();
  }
  x.add(std::move(job), decoder);
  return {};
}

// How many decoders run at once: one per processor, the extracting thread among them.
unsigned decoder_count() {
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Result<void> extract_archive(const platform::File& archive_file, const fs::path& work,
                             const std::optional<fs::path>& target,
                             const std::optional<std::string>& password,
                             const RefusedEntrySink& refused, asio::thread_pool* pool) {
  FileStreamBuf archive_buffer(archive_file);
  std::istream archive_stream(&archive_buffer);
  auto read = read_directory(archive_stream);
  if (!read) return make_error("Read zip error: " + read.error());
  const Directory& directory = read.value();
  const std::size_t entries = directory.places.size();

  // The first window's reader is opened before the work folder is made, so that an archive
  // libarchive cannot open leaves nothing behind.
  std::optional<DirectoryWindow> window;
  std::unique_ptr<LibarchiveReader> reader;
  auto open_window = [&](std::size_t number) -> Result<void> {
    reader.reset();
    auto loaded = load_window(archive_stream, directory, number);
    if (!loaded) return make_error("Read zip error: " + loaded.error());
    window = std::move(loaded).value();
    reader = std::make_unique<LibarchiveReader>(archive_file, directory.file_size,
                                                std::move(window->tail));
    window->tail = {};
    return open_reader(*reader, password);
  };
  if (entries > 0) {
    if (auto opened = open_window(0); !opened) return opened;
  }

  auto ensured = ensure_work_folder(work);
  if (!ensured) return make_error(ensured.error());
  if (entries == 0) return {};  // an archive without entries writes nothing

  const fs::path root = target ? *target : work;
  // Pool jobs may start after the extraction has ended; they find it finished and leave.
  auto extraction = std::make_shared<Extraction>(archive_file, directory, password, root);
  // Made before any job is posted: the jobs use what lives in this frame until `finish`.
  Decoder decoder(archive_file, directory, password);
  if (pool) {
    for (unsigned i = 1; i < decoder_count(); ++i)
      asio::post(*pool, [extraction] { extraction->run_worker(); });
  }
  // Errors of the archive's entry sequence name the decryption when a password was given.
  const bool decrypting = password.has_value();
  std::size_t index = 0;
  try {
    for (;; ++index) {
      if (extraction->failed_by(index)) break;
      const std::size_t window_end = window->first + window->records.size();
      if (index == window_end && index < entries) {
        // The next window, once libarchive has nothing more in this one.
        archive_entry* extra = nullptr;
        const int rc = archive_read_next_header(reader->handle.get(), &extra);
        if (rc != ARCHIVE_EOF) {
          extraction->fail(index,
                           entry_error(decrypting, rc < ARCHIVE_WARN
                                                       ? archive_text(reader->handle.get())
                                                       : "Entry without a central directory record")
                               .text);
          break;
        }
        if (auto opened = open_window(window_of(directory, index)); !opened) {
          extraction->fail(index, opened.error());
          break;
        }
      }
      archive* a = reader->handle.get();
      // The first header of a window is read while the made-up directory is still readable:
      // a local header that does not lie wholly in the file fails as it would without it.
      if (index == window->first && index < entries &&
          !local_header_in_file(archive_stream, directory.file_size,
                                window->records[0].local_header_offset)) {
        constexpr std::string_view truncated = "Truncated ZIP file header";
        extraction->fail(index, index == 0 ? "Read zip error: " + std::string(truncated)
                                           : entry_error(decrypting, truncated).text);
        break;
      }
      archive_entry* entry = nullptr;
      const int rc = archive_read_next_header(a, &entry);
      reader->source.tail_closed = true;
      if (rc == ARCHIVE_EOF) {
        if (index != entries)
          extraction->fail(
              index, entry_error(decrypting, "Central directory record without an entry").text);
        break;
      }
      if (rc < ARCHIVE_WARN) {
        // The directory itself cannot be read: not a ZIP archive, or a damaged one.
        extraction->fail(index, index == 0 ? "Read zip error: " + archive_text(a)
                                           : entry_error(decrypting, archive_text(a)).text);
        break;
      }
      if (index >= entries) {
        extraction->fail(index,
                         entry_error(decrypting, "Entry without a central directory record").text);
        break;
      }
      auto planned = plan_entry(*extraction, decoder, root, refused, entry,
                                window->records[index - window->first], index);
      if (!planned) {
        extraction->fail(index, planned.error());
        break;
      }
    }
  } catch (...) {
    extraction->fail(index, "", std::current_exception());
  }
  return extraction->finish(decoder);
}

Result<void> extract_archive_file(const fs::path& archive, const fs::path& work,
                                  const std::optional<fs::path>& target,
                                  const std::optional<std::string>& password,
                                  const RefusedEntrySink& refused, asio::thread_pool* pool) {
  auto file = platform::open_for_reading(archive);
  if (!file) return make_error("Open zip error: " + file.error());
  return extract_archive(file.value(), work, target, password, refused, pool);
}

}  // namespace deskforge
