#include "installer/extract_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <memory>
#include <streambuf>
#include <vector>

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
    position_ = static_cast<std::uint64_t>(off_type(pos));
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    return pos;
  }

 private:
  const platform::File& file_;
  std::vector<char> buffer_;
  std::uint64_t position_ = 0;  // where the buffer's first byte lies in the file
  std::uint64_t size_ = 0;
};

// libarchive reads the same open file through these callbacks.
struct LibarchiveSource {
  const platform::File* file = nullptr;
  std::uint64_t position = 0;
  std::uint64_t size = 0;
  std::vector<char> buffer = std::vector<char>(1 << 16);

  static la_ssize_t read(archive* a, void* self, const void** out) {
    auto* source = static_cast<LibarchiveSource*>(self);
    auto n = source->file->read_at(source->position, source->buffer.data(), source->buffer.size());
    if (!n) {
      archive_set_error(a, EIO, "%s", n.error().c_str());
      return -1;
    }
    source->position += n.value();
    *out = source->buffer.data();
    return static_cast<la_ssize_t>(n.value());
  }
  static la_int64_t skip(archive*, void* self, la_int64_t request) {
    auto* source = static_cast<LibarchiveSource*>(self);
    const std::uint64_t left =
        source->size > source->position ? source->size - source->position : 0;
    const std::uint64_t step = std::min<std::uint64_t>(static_cast<std::uint64_t>(request), left);
    source->position += step;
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
  const std::int64_t tail_size = std::min<std::int64_t>(file.size(), 0xFFFF + 22);
  const std::int64_t tail_start = file.size() - tail_size;
  const auto tail = file.read(tail_start, static_cast<std::size_t>(tail_size));
  if (!tail || tail_size < 22) return make_error(std::string(unrecognized));
  std::int64_t at = tail_size - 22;
  while (at >= 0 && tail->compare(static_cast<std::size_t>(at), 4, "PK\x05\x06") != 0) --at;
  if (at < 0) return make_error(std::string(unrecognized));
  const unsigned char* end = bytes_of(*tail) + at;
  const std::int64_t end_position = tail_start + at;

  const std::uint32_t size = le32(end + 12);
  const std::uint32_t offset = le32(end + 16);
  const bool end_sound = le16(end + 4) == 0 && le16(end + 6) == 0 &&
                         le16(end + 8) == le16(end + 10) &&
                         static_cast<std::int64_t>(offset) + size <= end_position;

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
            le64(record + 24) == le64(record + 32) &&
            start <= static_cast<std::uint64_t>(file.size())) {
          return DirectoryStart{static_cast<std::int64_t>(start), 0};
        }
      }
    }
  }
  if (!end_sound) return make_error(std::string(unrecognized));
  const std::int64_t start = end_position - size;
  return DirectoryStart{start, start - static_cast<std::int64_t>(offset)};
}

// The records of the central directory in the order libarchive hands the entries over: by the
// position of their local headers, a later record for a local header already listed dropped.
// libarchive gives names only converted to the process locale (none at all in the "C" locale
// for UTF-8 names) and cut at the first NUL, so the names are read here and matched to its
// entries by position.
Result<std::vector<DirectoryRecord>> read_directory(std::istream& in) {
  ArchiveFile file(in);
  auto start = find_directory(file);
  if (!start) return make_error(start.error());
  std::vector<DirectoryRecord> records;
  std::int64_t at = start.value().position;
  for (;;) {
    const auto signature = file.read(at, 4);
    if (!signature) return make_error("Truncated ZIP file header");
    if (*signature == std::string_view("PK\x05\x06", 4) ||
        *signature == std::string_view("PK\x06\x06", 4))
      break;
    if (*signature != std::string_view("PK\x01\x02", 4))
      return make_error("Invalid central directory signature");
    const auto fixed = file.read(at, 46);
    if (!fixed) return make_error("Truncated ZIP file header");
    const unsigned char* h = bytes_of(*fixed);
    const std::size_t name_length = le16(h + 28);
    const std::size_t extra_length = le16(h + 30);
    const std::size_t comment_length = le16(h + 32);
    const auto variable = file.read(at + 46, name_length + extra_length);
    if (!variable) return make_error("Truncated ZIP file header");

    DirectoryRecord record;
    record.raw_name = variable->substr(0, name_length);
    record.utf8_flag = (le16(h + 8) & 0x0800) != 0;
    auto entry = parse_directory_record(h, std::string_view(*variable).substr(name_length),
                                        start.value().correction);
    if (!entry) return make_error(entry.error());
    record.entry = entry.value();
    record.local_header_offset = record.entry.local_header_offset;
    records.push_back(std::move(record));
    at += 46 + static_cast<std::int64_t>(name_length + extra_length + comment_length);
  }

  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return a.local_header_offset < b.local_header_offset;
  });
  records.erase(std::unique(records.begin(), records.end(),
                            [](const auto& a, const auto& b) {
                              return a.local_header_offset == b.local_header_offset;
                            }),
                records.end());
  return records;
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

// Creates the entry's file below `root`, its folders first, never through a link.
Result<platform::File> create_entry_file(const fs::path& root, const fs::path& relative) {
  auto folder = platform::create_folders_below(root, relative.parent_path());
  if (!folder) return make_error(folder.error());
  return platform::create_exclusive(folder.value() / relative.filename());
}

// Writes an entry that libarchive cannot read through our own reader. The file is created with
// the first decoded bytes, so that a wrong password or data damaged from the start fail before
// anything is written for the entry, as they do on libarchive's path.
Result<void> extract_own_entry(std::istream& archive, const ZipEntryInfo& info,
                               const std::optional<std::string>& password, bool encrypted,
                               const fs::path& root, const fs::path& relative) {
  platform::File file;
  bool output_failed = false;
  auto create = [&]() -> Result<void> {
    auto created = create_entry_file(root, relative);
    if (!created) return make_error(created.error());
    file = std::move(created).value();
    return {};
  };
  const ByteSink sink = [&](const unsigned char* data, std::size_t size) -> Result<void> {
    if (!file.is_open()) {
      if (auto created = create(); !created) {
        output_failed = true;
        return created;
      }
    }
    if (auto written = file.write_all(data, size); !written) {
      output_failed = true;
      return written;
    }
    return {};
  };
  auto read = read_zip_entry(archive, info, password, sink);
  if (!read) {
    if (encrypted && !file.is_open() && !output_failed)
      return entry_error(/*decrypting=*/true, read.error());
    return read;
  }
  if (!file.is_open()) {
    if (auto created = create(); !created) return created;  // an empty entry
  }
  return file.close();
}

// libarchive's reader over the open archive file; the source outlives the reader's handle.
struct LibarchiveReader {
  explicit LibarchiveReader(const platform::File& file) {
    source.file = &file;
    if (auto size = file.size()) source.size = size.value();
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

// What the entries of one extraction share.
struct Extraction {
  archive* reader;
  std::istream& archive_stream;  // the same open file, for our own reader
  const std::optional<std::string>& password;
  fs::path root;
  const RefusedEntrySink& refused;
  std::vector<char> buffer = std::vector<char>(1 << 16);
};

// Writes an entry that libarchive decodes. The first block is read before the file is created,
// so a wrong password or a damaged entry fails before anything is written for it.
Result<void> extract_libarchive_entry(Extraction& x, bool encrypted, const fs::path& relative) {
  archive* a = x.reader;
  la_ssize_t n = archive_read_data(a, x.buffer.data(), x.buffer.size());
  if (n < 0) {
    if (encrypted) return entry_error(/*decrypting=*/true, archive_text(a));
    return make_error(archive_text(a));
  }
  auto created = create_entry_file(x.root, relative);
  if (!created) return make_error(created.error());
  platform::File& file = created.value();
  while (n > 0) {
    if (auto written = file.write_all(x.buffer.data(), static_cast<std::size_t>(n)); !written)
      return written;
    n = archive_read_data(a, x.buffer.data(), x.buffer.size());
  }
  if (n < 0) return make_error(archive_text(a));
  return file.close();
}

// One entry: a name that is refused is reported and skipped; a folder is made; a file is
// written by libarchive or, where it cannot decode the entry, by our own reader.
Result<void> extract_entry(Extraction& x, archive_entry* entry, const DirectoryRecord& record) {
  // A warning from libarchive's header is its failing to convert the name to the process
  // locale; the name is taken from the directory record.
  auto decoded = decode_entry_name(record);
  if (!decoded) return entry_error(x.password.has_value(), decoded.error());
  const std::string& name = decoded.value();
  const ZipEntryInfo& info = record.entry;
  const bool own_reader = needs_own_reader(info);
  const bool encrypted =
      archive_entry_is_data_encrypted(entry) || (own_reader && is_encrypted(info));
  if (encrypted && !x.password)
    return entry_error(/*decrypting=*/false, "Passphrase required for this entry");

  auto relative = safe_relative_path(name);
  if (!relative) {
    if (x.refused) x.refused(name);
    return {};
  }
  if (is_directory_name(name) || archive_entry_filetype(entry) == AE_IFDIR) {
    auto made = platform::create_folders_below(x.root, *relative);
    if (!made) return make_error(made.error());
    return {};
  }

  // libarchive cannot decode our reader's entries; it moves past them at the next header.
  auto written = own_reader ? extract_own_entry(x.archive_stream, info, x.password, encrypted,
                                                x.root, *relative)
                            : extract_libarchive_entry(x, encrypted, *relative);
  if (!written) return written;
  // Installers packed with the execute bit must stay runnable where that bit exists.
  if (archive_entry_perm(entry) & 0111) platform::mark_executable(x.root / *relative);
  return {};
}

}  // namespace

Result<void> extract_archive(const platform::File& archive_file, const fs::path& work,
                             const std::optional<fs::path>& target,
                             const std::optional<std::string>& password,
                             const RefusedEntrySink& refused) {
  FileStreamBuf archive_buffer(archive_file);
  std::istream archive_stream(&archive_buffer);
  auto directory = read_directory(archive_stream);
  if (!directory) return make_error("Read zip error: " + directory.error());
  const std::vector<DirectoryRecord>& records = directory.value();

  LibarchiveReader reader(archive_file);
  if (!records.empty()) {
    if (auto opened = open_reader(reader, password); !opened) return opened;
  }

  auto ensured = ensure_work_folder(work);
  if (!ensured) return make_error(ensured.error());
  if (records.empty()) return {};  // an archive without entries writes nothing

  Extraction extraction{reader.handle.get(), archive_stream, password, target ? *target : work,
                        refused};
  // Errors of the archive's entry sequence name the decryption when a password was given.
  const bool decrypting = password.has_value();
  archive* a = reader.handle.get();
  std::size_t index = 0;
  for (;; ++index) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      // The directory itself cannot be read: not a ZIP archive, or a damaged one.
      if (index == 0) return make_error("Read zip error: " + archive_text(a));
      return entry_error(decrypting, archive_text(a));
    }
    if (index >= records.size())
      return entry_error(decrypting, "Entry without a central directory record");
    if (auto extracted = extract_entry(extraction, entry, records[index]); !extracted)
      return extracted;
  }
  if (index != records.size())
    return entry_error(decrypting, "Central directory record without an entry");
  return {};
}

Result<void> extract_archive_file(const fs::path& archive, const fs::path& work,
                                  const std::optional<fs::path>& target,
                                  const std::optional<std::string>& password,
                                  const RefusedEntrySink& refused) {
  auto file = platform::open_for_reading(archive);
  if (!file) return make_error("Open zip error: " + file.error());
  return extract_archive(file.value(), work, target, password, refused);
}

}  // namespace deskforge
