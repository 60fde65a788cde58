/*
 * Converts between UTF-8 and UTF-16 with the Win32 code-page functions. Each conversion is a
 * two-pass call: the first pass asks for the length, the second fills a buffer of exactly that
 * size. The flags decide whether invalid input fails the conversion or is replaced.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/wide_text_win32.h"

namespace deskforge::platform {

namespace {

std::optional<std::wstring> convert_to_wide(std::string_view utf8, DWORD flags) {
  // Empty input is returned directly rather than passing a zero length to the Win32 call.
  if (utf8.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, flags, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  // A result of 0 means failure. With MB_ERR_INVALID_CHARS, that is what invalid UTF-8 produces.
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, flags, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

}  // namespace

std::wstring to_wide(std::string_view utf8) {
  // With no flags, invalid bytes are replaced. A conversion that still fails gives an empty
  // string.
  return convert_to_wide(utf8, 0).value_or(std::wstring());
}

std::optional<std::wstring> to_wide_strict(std::string_view utf8) {
  return convert_to_wide(utf8, MB_ERR_INVALID_CHARS);
}

std::optional<std::string> to_utf8(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  // WC_ERR_INVALID_CHARS makes a lone surrogate fail the conversion instead of being replaced.
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                    static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                      utf8.data(), n, nullptr, nullptr);
  return utf8;
}

}  // namespace deskforge::platform
