// ASCII-only case folding, for names Windows and HTTP compare without regard to case (file
// endings, header names, adapter keywords). Letters outside ASCII are left as they are, and the
// result never depends on the C locale.
#pragma once

#include <string_view>

namespace deskforge {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

constexpr bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

constexpr bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equal_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace deskforge
