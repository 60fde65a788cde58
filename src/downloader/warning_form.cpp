/*
 * Pulls the action URL and the confirm and uuid values out of a warning page with three regular
 * expressions compiled once, then builds the download URL from them: the action with its own query
 * and fragment kept, and the id and the two values form-encoded.
 */
#include "downloader/warning_form.h"

#include <re2/re2.h>

#include <fmt/format.h>

namespace deskforge {

namespace {

struct Patterns {
  RE2 action{R"re(action="([^"]+)")re"};
  // The name attribute has to come before value, separated only by whitespace.
  RE2 confirm{R"re(name="confirm"\s+value="([^"]+)")re"};
  RE2 uuid{R"re(name="uuid"\s+value="([^"]+)")re"};
};

const Patterns& patterns() {
  static const Patterns compiled;  // thread-safe first use
  return compiled;
}

// PartialMatch is unanchored: the first match anywhere in the page wins, and its first group is
// copied out.
std::optional<std::string> first_capture(const RE2& pattern, std::string_view page) {
  re2::StringPiece capture;
  if (!RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), pattern, &capture))
    return std::nullopt;
  return std::string(capture.data(), capture.size());
}

}  // namespace

std::optional<WarningForm> parse_warning_form(std::string_view page) {
  const Patterns& p = patterns();
  auto action = first_capture(p.action, page);
  if (!action) return std::nullopt;
  auto confirm = first_capture(p.confirm, page);
  if (!confirm) return std::nullopt;
  auto uuid = first_capture(p.uuid, page);
  if (!uuid) return std::nullopt;
  return WarningForm{std::move(*action), std::move(*confirm), std::move(*uuid)};
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // Each other byte is encoded on its own, so "é" in UTF-8 gives "%C3%A9" and "/" gives "%2F".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string confirmation_url(const WarningForm& form, std::string_view file_id) {
  std::string url = form.action;
  const auto fragment = url.find('#');
  std::string tail;
  if (fragment != std::string::npos) {
    tail = url.substr(fragment);
    url.erase(fragment);
  }
  if (url.find('?') == std::string::npos) {
    url += '?';
  } else if (url.back() != '?' && url.back() != '&') {
    url += '&';
  }
  url += fmt::format("id={}&export=download&confirm={}&uuid={}", form_encode(file_id),
                     form_encode(form.confirm), form_encode(form.uuid));
  return url + tail;
}

}  // namespace deskforge
