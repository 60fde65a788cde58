// UTF-8 ⇄ UTF-16 for the Win32 implementations of the platform layer (not part of its interface).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace deskforge::platform {

// Lenient: invalid UTF-8 becomes U+FFFD, as Windows converts it.
std::wstring to_wide(std::string_view utf8);

// Strict: nullopt for text that is not valid UTF-8.
std::optional<std::wstring> to_wide_strict(std::string_view utf8);

// Strict: nullopt for text that is not valid UTF-16 (a lone surrogate).
std::optional<std::string> to_utf8(std::wstring_view wide);

}  // namespace deskforge::platform
