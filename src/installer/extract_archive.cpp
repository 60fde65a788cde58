#include "installer/extract_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "installer/work_folder.h"
#include "platform/platform.h"
#include "platform/utf8.h"

namespace deskforge {

namespace fs = std::filesystem;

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

// The entry's name as UTF-8. The reader hands over the stored bytes: UTF-8 for entries
// flagged so, code page 437 otherwise (such names are, in practice, not valid UTF-8).
std::string entry_name(archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  const std::string bytes = raw ? raw : "";
  if (is_valid_utf8(bytes)) return bytes;
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    const char16_t u = cp437_high[c - 0x80];
    if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
  return out;
}

bool is_directory_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

}  // namespace

Result<void> extract_archive(const fs::path& archive_path, const std::optional<fs::path>& target,
                             const std::optional<std::string>& password) {
  {
    std::ifstream probe(archive_path, std::ios::binary);
    if (!probe) {
      std::error_code ec(errno, std::generic_category());
      return make_error("Open zip error: " + ec.message());
    }
  }
  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  archive* a = reader.get();
  archive_read_support_format_zip_seekable(a);
  if (password) archive_read_add_passphrase(a, password->c_str());
#ifdef _WIN32
  const int opened = archive_read_open_filename_w(a, archive_path.c_str(), 1 << 16);
#else
  const int opened = archive_read_open_filename(a, archive_path.c_str(), 1 << 16);
#endif
  if (opened != ARCHIVE_OK) return make_error("Read zip error: " + archive_text(a));

  auto work = ensure_work_folder();
  if (!work) return make_error(work.error());
  const fs::path root = target ? *target : work.value();

  std::vector<char> buffer(1 << 16);
  bool first_entry = true;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      // The directory itself cannot be read: not a ZIP archive, or a damaged one.
      if (first_entry) return make_error("Read zip error: " + archive_text(a));
      return make_error((password ? "Decrypt zip entry error: " : "Zip entry error: ") +
                        archive_text(a));
    }
    first_entry = false;
    const std::string name = entry_name(entry);
    const bool encrypted = archive_entry_is_data_encrypted(entry);
    if (encrypted && !password)
      return make_error("Zip entry error: Passphrase required for this entry");

    auto relative = safe_relative_path(name);
    if (!relative) continue;  // unsafe names are skipped without a message
    const fs::path out = root / *relative;
    std::error_code ec;
    if (is_directory_name(name) || archive_entry_filetype(entry) == AE_IFDIR) {
      fs::create_directories(out, ec);
      if (ec) return make_error(ec.message());
      continue;
    }

    // Read the first block before creating the file, so a wrong password or a damaged entry
    // fails before anything is written for it.
    la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) {
      const std::string prefix = encrypted ? "Decrypt zip entry error: " : "";
      return make_error(prefix + archive_text(a));
    }
    if (out.has_parent_path() && !fs::exists(out.parent_path(), ec)) {
      fs::create_directories(out.parent_path(), ec);
      if (ec) return make_error(ec.message());
    }
#ifdef _WIN32
    std::FILE* file = _wfopen(out.c_str(), L"wb");
#else
    std::FILE* file = std::fopen(out.c_str(), "wb");
#endif
    if (!file) return make_error(std::error_code(errno, std::generic_category()).message());
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);
    while (n > 0) {
      if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), file) !=
          static_cast<std::size_t>(n)) {
        return make_error(std::error_code(errno, std::generic_category()).message());
      }
      n = archive_read_data(a, buffer.data(), buffer.size());
    }
    if (n < 0) return make_error(archive_text(a));
    if (std::fclose(closer.release()) != 0)
      return make_error(std::error_code(errno, std::generic_category()).message());
    // Installers packed with the execute bit must stay runnable where that bit exists.
    if (archive_entry_perm(entry) & 0111) platform::mark_executable(out);
  }
  return {};
}

}  // namespace deskforge
