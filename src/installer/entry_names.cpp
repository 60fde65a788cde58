#include "installer/entry_names.h"

#include "base/ascii.h"
#include "platform/platform.h"
#include "platform/utf8.h"

namespace deskforge {

namespace fs = std::filesystem;

namespace {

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

Result<std::string> decode_entry_name(std::string_view raw_name, bool utf8_flag) {
  if (utf8_flag) {
    if (!is_valid_utf8(raw_name))
      return make_error("Entry name is not valid UTF-8: " + decode_utf8_lossy(raw_name));
    return std::string(raw_name);
  }
  std::string out;
  for (unsigned char c : raw_name) append_utf8(out, c < 0x80 ? c : cp437_high[c - 0x80]);
  return out;
}

bool is_directory_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

}  // namespace deskforge
