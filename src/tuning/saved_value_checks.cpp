/*
 * Syntax checks that Restore applies to text read from saved files, plus helpers that render such
 * text for log lines. Each check is a pure function over a string_view, built from small
 * character-class predicates. The IP check picks the IPv4 or IPv6 parser by whether a ':' appears,
 * and the IPv6 parser reuses the IPv4 one for a dotted tail. The TCP word check finds the setting
 * in a fixed table and then looks for the word in that setting's list.
 */
#include "tuning/saved_value_checks.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <span>

namespace deskforge {

namespace {

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

constexpr bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr bool is_driver_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
         c == '_';
}

// Splits on '.' one part at a time. Each part must be 1 to 3 digits, with no leading zero, and at
// most 255, and exactly four parts are needed. "1.2.3" fails, and "1.2.3.4." fails on its empty
// last part.
bool is_ipv4(std::string_view text) {
  int parts = 0;
  while (true) {
    const auto end = text.find('.');
    const std::string_view part = text.substr(0, end);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit)) {
      return false;
    }
    if (part.size() > 1 && part[0] == '0') return false;  // read as octal by some parsers
    int number = 0;
    for (const char c : part) number = number * 10 + (c - '0');
    if (number > 255) return false;
    ++parts;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts == 4;
}

// Eight groups of up to four hex digits separated by ':', the last two of which may be an IPv4
// address; one "::" stands for one or more groups of zeros.
bool is_ipv6(std::string_view text) {
  // groups counts the groups written out, with an IPv4 tail counting as two, and compressed
  // records whether "::" was seen. A leading "::" is consumed here, and "::" alone is accepted at
  // once.
  int groups = 0;
  bool compressed = false;
  std::size_t at = 0;
  if (text.starts_with("::")) {
    compressed = true;
    at = 2;
    if (at == text.size()) return true;
  } else if (text.starts_with(":")) {
    return false;
  }
  while (true) {
    const auto end = text.find(':', at);
    const std::string_view part =
        text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Only the last part may hold a '.'. It is then read as an IPv4 address that fills two groups.
    if (end == std::string_view::npos && part.find('.') != std::string_view::npos) {
      if (!is_ipv4(part)) return false;
      groups += 2;
      break;
    }
    if (part.empty() || part.size() > 4 || !std::all_of(part.begin(), part.end(), is_hex_digit)) {
      return false;
    }
    ++groups;
    if (end == std::string_view::npos) break;
    at = end + 1;
    // A ':' right after a separator makes "::". A second "::" fails, and one at the very end
    // closes the address: "fe80::" gives one group and passes.
    if (at < text.size() && text[at] == ':') {
      if (compressed) return false;
      compressed = true;
      if (++at == text.size()) break;
    } else if (at == text.size()) {
      return false;
    }
  }
  // "::" stands for at least one zero group, so at most seven groups may be written out.
  // "1:2:3:4:5:6:7::" has seven and passes, while eight groups plus "::" fail.
  return compressed ? groups <= 7 : groups == 8;
}

// The words of each global TCP setting: Get-NetTCPSetting's and Get-NetOffloadGlobalSetting's
// values, as the reading writes them down, each of which netsh takes back.
constexpr std::string_view autotuning_words[] = {"disabled", "highlyrestricted", "restricted",
                                                 "normal", "experimental"};
constexpr std::string_view chimney_words[] = {"disabled", "enabled", "automatic"};
constexpr std::string_view switch_words[] = {"disabled", "enabled"};

struct TcpGlobalWords {
  std::string_view setting;
  std::span<const std::string_view> words;
};

// Maps each netsh setting to the words accepted for it. rss and ecncapability share one list.
constexpr TcpGlobalWords tcp_global_words[] = {
    {"autotuninglevel", autotuning_words},
    {"chimney", chimney_words},
    {"rss", switch_words},
    {"ecncapability", switch_words},
};

}  // namespace

bool is_driver_value_text(std::string_view text) {
  return !text.empty() && text.size() <= max_driver_text &&
         std::all_of(text.begin(), text.end(), is_driver_char);
}

bool is_property_keyword(std::string_view text) {
  if (text.starts_with("*")) text.remove_prefix(1);
  return is_driver_value_text(text);
}

bool is_ip_address(std::string_view text) {
  return text.find(':') == std::string_view::npos ? is_ipv4(text) : is_ipv6(text);
}

// Returns at the first setting whose name matches. A setting not in the table matches no word.
bool is_tcp_global_word(std::string_view setting, std::string_view word) {
  for (const auto& [name, words] : tcp_global_words) {
    if (name == setting) return std::find(words.begin(), words.end(), word) != words.end();
  }
  return false;
}

// Bytes are tested one by one, so UTF-8 bytes above 0x7F pass. Only bytes below 0x20 and DEL are
// refused.
bool is_plain_text(std::string_view text, std::size_t max) {
  return text.size() <= max && std::none_of(text.begin(), text.end(), [](char c) {
           const auto byte = static_cast<unsigned char>(c);
           return byte < 0x20 || byte == 0x7F;
         });
}

// The 80-byte cut can split a UTF-8 sequence. The replace handler turns invalid bytes into U+FFFD
// instead of throwing. The mark goes in before the closing quote, so 100 letters a give eighty of
// them, then "…", then the quote.
std::string quoted_for_log(std::string_view text) {
  constexpr std::size_t shown = 80;
  const bool cut = text.size() > shown;
  std::string quoted = nlohmann::json(std::string(text.substr(0, shown)))
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (cut) quoted.insert(quoted.size() - 1, "…");
  return quoted;
}

// A plain name stays unquoted, so a quoted name in a log line held control characters or was
// longer than max_plain_text.
std::string name_for_log(std::string_view name) {
  return is_plain_text(name) ? std::string(name) : quoted_for_log(name);
}

}  // namespace deskforge
