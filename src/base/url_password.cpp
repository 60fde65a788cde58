#include "base/url_password.h"

#include <utility>

namespace deskforge {

namespace {

// Where `url`'s password lies, [first, end); first is npos when there is none.
std::pair<std::size_t, std::size_t> password_span(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return {std::string_view::npos, 0};
  const auto colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return {std::string_view::npos, 0};
  return {colon + 1, at};
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (auto found = text.find(what); found != std::string::npos;
       found = text.find(what, found + with.size()))
    text.replace(found, what.size(), with);
}

}  // namespace

std::string url_without_password(std::string_view url) {
  const auto [first, end] = password_span(url);
  if (first == std::string_view::npos) return std::string(url);
  std::string shown(url.substr(0, first));
  shown += hidden_password;
  shown += url.substr(end);
  return shown;
}

bool url_has_password(std::string_view url) {
  return password_span(url).first != std::string_view::npos;
}

std::string without_url_password(std::string text, std::string_view url) {
  const auto [first, end] = password_span(url);
  if (first == std::string_view::npos) return text;
  replace_all(text, url, url_without_password(url));
  std::string hidden_tail(hidden_password);
  hidden_tail += '@';
  replace_all(text, url.substr(first, end + 1 - first), hidden_tail);
  return text;
}

}  // namespace deskforge
