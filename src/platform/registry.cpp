/*
 * Converts between UTF-8 text or numbers and the byte form a registry value is stored in, and
 * builds the typed RegistryKey methods on top of open_if_present, get_value and set_value. The
 * builders write UTF-16 code units as two bytes each, low byte first, and add the terminating
 * nulls. The readers undo this and reject any data that would not encode back to the same bytes.
 * The typed getters fetch the raw value first, then turn absence, a wrong type and undecodable
 * text into the system's error codes.
 */
#include "platform/registry.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/platform.h"
#include "platform/utf8.h"

namespace deskforge::platform {

namespace {

// The system's codes for a missing file or key (ERROR_FILE_NOT_FOUND on Windows, ENOENT on
// POSIX), a value of another type and a text that is not valid Unicode.
constexpr std::uint32_t not_found_code = 2;
#ifdef _WIN32
constexpr std::uint32_t wrong_type_code = 1630;   // ERROR_UNSUPPORTED_TYPE
constexpr std::uint32_t not_unicode_code = 1113;  // ERROR_NO_UNICODE_TRANSLATION
#else
constexpr std::uint32_t wrong_type_code = EINVAL;
constexpr std::uint32_t not_unicode_code = EILSEQ;
#endif

// Writes one UTF-16 code unit low byte first: 0x20AC appends 0xAC, then 0x20.
void append_unit(std::string& out, std::uint32_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8 & 0xFF);
}

// Appends `text` as UTF-16LE, without a terminator.
void append_utf16(std::string& out, std::string_view text) {
  for (char32_t c : code_points(text)) {
    if (c >= 0x10000) {
      // A code point above the BMP becomes a surrogate pair: U+1F600 leaves 0xF600, so the pair is
      // 0xD83D (0xD800 + 0x3D) and 0xDE00 (0xDC00 + 0x200).
      c -= 0x10000;
      append_unit(out, 0xD800 + (c >> 10));
      append_unit(out, 0xDC00 + (c & 0x3FF));
    } else {
      append_unit(out, c);
    }
  }
}

std::uint32_t unit_at(std::string_view bytes, std::size_t i) {
  return static_cast<std::uint8_t>(bytes[i]) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
}

// UTF-16LE text of whole code units, none of them null, as UTF-8; nullopt for a lone surrogate.
std::optional<std::string> utf8_from_utf16(std::string_view bytes) {
  std::string out;
  // Stops before a trailing odd byte, so that byte is ignored.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const std::uint32_t unit = unit_at(bytes, i);
    // A low surrogate with no high surrogate before it cannot be decoded.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate needs a whole unit after it, at bytes i+2 and i+3.
      if (i + 3 >= bytes.size()) return std::nullopt;
      const std::uint32_t low = unit_at(bytes, i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Reverses the pairing: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      append_utf8(out, static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
      i += 2;
    } else {
      append_utf8(out, static_cast<char32_t>(unit));
    }
  }
  return out;
}

// The position of the first null code unit in UTF-16LE data, or npos.
std::size_t first_null(std::string_view bytes) {
  // Only even offsets are checked, so zero bytes that straddle two units are not taken as a null:
  // "A" (41 00) followed by U+2000 (00 20) is not a null.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    if (bytes[i] == '\0' && bytes[i + 1] == '\0') return i;
  }
  return std::string_view::npos;
}

bool is_text_type(std::uint32_t type) {
  return type == reg_sz || type == reg_expand_sz;
}

RegistryValue little_endian(std::uint32_t type, std::uint64_t number, std::size_t bytes) {
  RegistryValue value{type, {}};
  for (std::size_t i = 0; i < bytes; ++i) value.data += static_cast<char>(number >> (8 * i) & 0xFF);
  return value;
}

}  // namespace

RegistryValue registry_string(std::string_view utf8, std::uint32_t type) {
  RegistryValue value{type, {}};
  // A REG_SZ ends at its first null, so the text is cut there before the single null unit is
  // added.
  append_utf16(value.data, utf8.substr(0, utf8.find('\0')));
  append_unit(value.data, 0);
  return value;
}

RegistryValue registry_multi_string(const std::vector<std::string>& utf8) {
  RegistryValue value{reg_multi_sz, {}};
  for (const auto& text : utf8) {
    const std::string_view entry = std::string_view(text).substr(0, text.find('\0'));
    // An empty entry would write a double null and end the list early, so it is left out.
    if (entry.empty()) continue;
    append_utf16(value.data, entry);
    append_unit(value.data, 0);
  }
  // This is the list's final null; an empty vector yields just these two zero bytes.
  append_unit(value.data, 0);
  return value;
}

RegistryValue registry_dword(std::uint32_t number) {
  return little_endian(reg_dword, number, 4);
}

RegistryValue registry_qword(std::uint64_t number) {
  return little_endian(reg_qword, number, 8);
}

RegistryValue registry_binary(std::string bytes) {
  return RegistryValue{reg_binary, std::move(bytes)};
}

std::optional<std::string> registry_text(const RegistryValue& value) {
  const std::string_view data = value.data;
  // The only null must be the last unit. When there is no null, npos + 2 wraps to 1, which never
  // equals an even size.
  if (!is_text_type(value.type) || data.size() % 2 != 0 || first_null(data) + 2 != data.size()) {
    return std::nullopt;
  }
  return utf8_from_utf16(data.substr(0, data.size() - 2));
}

std::optional<std::vector<std::string>> registry_texts(const RegistryValue& value) {
  std::string_view data = value.data;
  if (value.type != reg_multi_sz || data.size() % 2 != 0) return std::nullopt;
  std::vector<std::string> texts;
  for (;;) {
    const std::size_t end = first_null(data);
    if (end == std::string_view::npos) return std::nullopt;
    // A null at the very start is the list's terminator, or an empty list.
    if (end == 0) break;  // the final null
    auto text = utf8_from_utf16(data.substr(0, end));
    if (!text) return std::nullopt;
    texts.push_back(std::move(*text));
    data.remove_prefix(end + 2);
  }
  // Exactly the final null must remain; any bytes after it fail.
  if (data.size() != 2) return std::nullopt;
  return texts;
}

std::optional<std::uint64_t> registry_number(const RegistryValue& value) {
  const std::size_t size = value.type == reg_dword ? 4 : value.type == reg_qword ? 8 : 0;
  if (size == 0 || value.data.size() != size) return std::nullopt;
  std::uint64_t number = 0;
  // Bytes are read from last to first, so 0a 00 00 00 gives 10.
  for (std::size_t i = size; i-- > 0;) {
    number = number << 8 | static_cast<std::uint8_t>(value.data[i]);
  }
  return number;
}

Result<RegistryKey> RegistryKey::open(RegistryRoot root, const std::string& path,
                                      std::uint32_t access) {
  auto found = open_if_present(root, path, access);
  if (!found) return make_error(found.error());
  // open_if_present reports a missing key as an empty result, which this turns into the not-found
  // error.
  if (!found.value()) return make_error(error_text(not_found_code));
  return std::move(*found.value());
}

Result<void> RegistryKey::set_string(const std::string& name, const std::string& value) {
  // Invalid UTF-8 is refused here instead of having registry_string replace it with U+FFFD.
  if (!is_valid_utf8(value)) return make_error(error_text(not_unicode_code));
  return set_value(name, registry_string(value));
}

Result<void> RegistryKey::set_dword(const std::string& name, std::uint32_t value) {
  return set_value(name, registry_dword(value));
}

Result<std::string> RegistryKey::get_string(const std::string& name) const {
  auto value = get_value(name);
  if (!value) return make_error(value.error());
  if (!value.value()) return make_error(error_text(not_found_code));
  if (!is_text_type(value.value()->type)) return make_error(error_text(wrong_type_code));
  // As Windows reads a text: up to its first null, or to its end when it has none.
  std::string_view data = value.value()->data;
  // When there is no null, first_null gives npos, so the whole data is kept, rounded down to an
  // even length: 5 bytes keep 4.
  data = data.substr(0, std::min(first_null(data), data.size() / 2 * 2));
  auto text = utf8_from_utf16(data);
  if (!text) return make_error(error_text(not_unicode_code));
  return std::move(*text);
}

Result<std::uint32_t> RegistryKey::get_dword(const std::string& name) const {
  auto value = get_value(name);
  if (!value) return make_error(value.error());
  if (!value.value()) return make_error(error_text(not_found_code));
  if (value.value()->type != reg_dword) return make_error(error_text(wrong_type_code));
  auto number = registry_number(*value.value());
  // A REG_DWORD whose data is not exactly 4 bytes is reported as the wrong type.
  if (!number) return make_error(error_text(wrong_type_code));
  return static_cast<std::uint32_t>(*number);
}

}  // namespace deskforge::platform
