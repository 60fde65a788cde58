#include "base/log_text.h"

namespace deskforge {

namespace {

bool in_range(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

unsigned char byte_at(std::string_view text, std::size_t at) {
  return at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
}

// The end of a control sequence's parameters and final byte that start at `at` (after
// "ESC [" or the single CSI character).
std::size_t end_of_control_sequence(std::string_view text, std::size_t at) {
  while (at < text.size() && in_range(byte_at(text, at), 0x20, 0x3F)) ++at;
  if (at < text.size() && in_range(byte_at(text, at), 0x40, 0x7E)) ++at;
  return at;
}

// The end of a control string that starts at `at` (after "ESC ]" and the like, or the single
// character that opens one): after the bell or the string terminator (ESC \ or U+009C) that
// ends it, else the end of the text.
std::size_t end_of_control_string(std::string_view text, std::size_t at) {
  for (; at < text.size(); ++at) {
    const unsigned char c = byte_at(text, at);
    if (c == 0x07) return at + 1;
    if (c == 0x1B && byte_at(text, at + 1) == '\\') return at + 2;
    if (c == 0xC2 && byte_at(text, at + 1) == 0x9C) return at + 2;
  }
  return at;
}

bool opens_control_string(unsigned char c) {
  return c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_';
}

// The end of the escape sequence whose ESC is at `at`.
std::size_t end_of_escape(std::string_view text, std::size_t at) {
  const std::size_t next = at + 1;
  const unsigned char c = byte_at(text, next);
  if (next >= text.size()) return next;
  if (c == '[') return end_of_control_sequence(text, next + 1);
  if (opens_control_string(c)) return end_of_control_string(text, next + 1);
  if (in_range(c, 0x20, 0x2F)) {  // intermediate bytes, then a final one
    std::size_t end = next;
    while (end < text.size() && in_range(byte_at(text, end), 0x20, 0x2F)) ++end;
    if (end < text.size() && in_range(byte_at(text, end), 0x30, 0x7E)) ++end;
    return end;
  }
  if (in_range(c, 0x30, 0x7E)) return next + 1;
  return next;
}

// How many bytes a character at `at` takes that is dropped with nothing after it, or 0 when it
// is kept: a C0 control but the tab, DEL, a C1 control, U+2028, U+2029 and the bidirectional
// formatting characters (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069).
std::size_t dropped_character(std::string_view text, std::size_t at) {
  const unsigned char c = byte_at(text, at);
  const unsigned char c1 = byte_at(text, at + 1);
  const unsigned char c2 = byte_at(text, at + 2);
  if ((c < 0x20 && c != '\t') || c == 0x7F) return 1;
  if (c == 0xC2 && in_range(c1, 0x80, 0x9F)) return 2;
  if (c == 0xD8 && c1 == 0x9C) return 2;
  if (c == 0xE2 && c1 == 0x80 &&
      (c2 == 0x8E || c2 == 0x8F || in_range(c2, 0xA8, 0xA9) || in_range(c2, 0xAA, 0xAE))) {
    return 3;
  }
  if (c == 0xE2 && c1 == 0x81 && in_range(c2, 0xA6, 0xA9)) return 3;
  return 0;
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = byte_at(text, at);
    const unsigned char c1 = byte_at(text, at + 1);
    if (c == 0x1B) {
      at = end_of_escape(text, at);
    } else if (c == 0xC2 && c1 == 0x9B) {  // the single-character CSI
      at = end_of_control_sequence(text, at + 2);
    } else if (c == 0xC2 && (c1 == 0x90 || c1 == 0x98 || in_range(c1, 0x9D, 0x9F))) {
      at = end_of_control_string(text, at + 2);  // DCS, SOS, OSC, PM, APC
    } else if (const std::size_t dropped = dropped_character(text, at)) {
      at += dropped;
    } else {
      out += text[at++];
    }
  }
  return out;
}

std::vector<std::string> log_record_texts(std::string_view text) {
  std::vector<std::string> records;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    std::string line = printable_text(text.substr(start, end - start));
    if (records.empty()) {
      records.push_back(std::move(line));
    } else if (!is_blank(line)) {
      records.push_back(std::string(quoted_line_marker) + line);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return records;
}

}  // namespace deskforge
