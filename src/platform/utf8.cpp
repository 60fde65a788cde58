/*
 * Validates, repairs and decodes UTF-8 text, and encodes code points back into it. Every reader
 * goes through valid_sequence, which looks at the sequence starting at an offset and reports one
 * of two things: the length and code point of a valid sequence, or the length of the invalid run
 * to skip. Callers advance by whichever length they get, so each byte is consumed exactly once.
 * is_white_space is the test that trimming uses.
 */
#include "platform/utf8.h"

#include <cstdint>

namespace deskforge {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or 0 with `bad_len` set to the number of bytes
// that form the maximal invalid subpart (at least 1).
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad_len,
                           char32_t& code_point) {
  // Bytes are read as unsigned so that comparisons against 0x80 and above work where char is
  // signed.
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = at(i);
  bad_len = 1;
  if (b0 < 0x80) {
    code_point = b0;
    return 1;
  }
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // Lead bytes C0, C1 and F5 and above fall through to the final else, so the only valid two-byte
  // leads are C2 to DF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code_point = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code_point = b0 & 0x0F;
    // The first continuation byte gets a narrower range for some leads: E0 needs A0 or above, F0
    // needs 90 or above, ED allows at most 9F, and F4 allows at most 8F.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code_point = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off at the end of the input is invalid; bad_len then covers the bytes
    // accepted so far.
    if (i + k >= s.size()) return 0;
    const std::uint8_t b = at(i + k);
    if (b < lo || b > hi) return 0;
    // Only the first continuation byte has a narrowed range; the later ones take 80 to BF.
    lo = 0x80;
    hi = 0xBF;
    // Example: C3 A9 starts with 0x03, and (0x03 << 6) | 0x29 gives 0xE9.
    code_point = (code_point << 6) | (b & 0x3F);
    // Each accepted continuation byte extends the bad run. For E0 A0 41, the byte 41 fails with
    // bad_len 2: E0 A0 become one replacement, and 41 is then decoded as 'A'.
    bad_len = k + 1;
  }
  return need + 1;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t bad = 0;
  char32_t cp = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = valid_sequence(bytes, i, bad, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // A reservation, not a limit: a stray single byte grows into three replacement bytes.
  out.reserve(bytes.size());
  std::size_t bad = 0;
  char32_t cp = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = valid_sequence(bytes, i, bad, cp);
    if (n == 0) {
      out += replacement;
      i += bad;
    } else {
      // Valid sequences are copied as they are, not re-encoded.
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  // Each step consumes at least one byte and appends one code point, so the byte count is an upper
  // bound.
  out.reserve(text.size());
  std::size_t bad = 0;
  char32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = valid_sequence(text, i, bad, cp);
    out += n == 0 ? U'\uFFFD' : cp;
    i += n == 0 ? bad : n;
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t bad = 0;
  char32_t cp = 0;
  // Leading: walk forward over white space.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = valid_sequence(text, begin, bad, cp);
    // An invalid byte stops the leading scan, so it stays at the start of the result.
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  // Trailing: scan forward, remembering where the last non-space character ended.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    std::size_t n = valid_sequence(text, i, bad, cp);
    // An invalid run counts as non-space. For bytes 20 20 61 FF 20, begin is 2 and end is 4, which
    // keeps 61 FF.
    if (n == 0) {
      i += bad;
      end = i;
      continue;
    }
    i += n;
    if (!is_white_space(cp)) end = i;
  }
  // The result views `text`, so the caller's storage must outlive it.
  return text.substr(begin, end - begin);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // Example: 0xE9 gives C0|3 = C3, then 80|29 = A9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace deskforge
