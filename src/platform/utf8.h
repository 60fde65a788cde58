// UTF-8 checks and lossy decoding of bytes that other programs wrote.
#pragma once

#include <string>
#include <string_view>

namespace deskforge {

bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing every invalid sequence (maximal subpart) with U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The code points of `text`, each invalid sequence (maximal subpart) as U+FFFD.
std::u32string code_points(std::string_view text);

// Appends the code point `c` encoded as UTF-8.
void append_utf8(std::string& out, char32_t c);

// Removes Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace deskforge
