#include "downloader/web_page.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "platform/utf8.h"

namespace deskforge {

namespace {

constexpr std::size_t title_limit = 100;       // characters of a title shown
constexpr std::size_t first_bytes_limit = 60;  // bytes of a page without a title shown

// Where `needle` first occurs in `text` regardless of ASCII case, or npos.
std::size_t find_ignoring_case(std::string_view text, std::string_view needle,
                               std::size_t from = 0) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
    if (equal_ignoring_ascii_case(text.substr(at, needle.size()), needle)) return at;
  }
  return std::string_view::npos;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

// `text` with every run of blanks and control characters turned into one space, trimmed.
std::string collapse_blanks(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (is_blank(c) || (static_cast<unsigned char>(c) < 0x20) || c == 0x7F) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// `text` (UTF-8) without the invisible format characters a page could use to make its title
// read otherwise in a log: zero-width characters and marks (U+200B-U+200F), embeddings and
// overrides (U+202A-U+202E), isolates and invisible operators (U+2060-U+2069), U+FEFF.
std::string without_format_characters(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (text.size() - at >= 3) {
      const auto b0 = static_cast<unsigned char>(text[at]);
      const auto b1 = static_cast<unsigned char>(text[at + 1]);
      const auto b2 = static_cast<unsigned char>(text[at + 2]);
      const bool format = (b0 == 0xE2 && b1 == 0x80 &&
                           ((b2 >= 0x8B && b2 <= 0x8F) || (b2 >= 0xAA && b2 <= 0xAE))) ||
                          (b0 == 0xE2 && b1 == 0x81 && b2 >= 0xA0 && b2 <= 0xA9) ||
                          (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF);
      if (format) {
        at += 3;
        continue;
      }
    }
    out += text[at++];
  }
  return out;
}

// The character references a title commonly carries.
std::string decode_basic_entities(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> entities[] = {
      {"&amp;", "&"},   {"&lt;", "<"},  {"&gt;", ">"},
      {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "},
  };
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    bool replaced = false;
    if (text[at] == '&') {
      for (const auto& [name, value] : entities) {
        if (text.substr(at, name.size()) == name) {
          out += value;
          at += name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[at++];
  }
  return out;
}

// At most `limit` characters of UTF-8 `text`, cut on a character boundary, with "..." when cut.
std::string shortened(const std::string& text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (characters++ == limit) return text.substr(0, at) + "...";
  }
  return text;
}

std::string_view without_leading_blanks(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a UTF-8 byte order mark
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text;
}

}  // namespace

bool is_web_page(std::string_view opening, std::string_view content_type) {
  if (opening.empty() || opening.starts_with("PK")) return false;
  if (content_type.find("text/html") != std::string_view::npos) return true;
  const std::string_view text = without_leading_blanks(opening);
  if (!text.starts_with('<')) return false;
  for (std::string_view element : {"<!doctype html", "<html", "<head", "<body", "<title"}) {
    if (find_ignoring_case(text, element) != std::string_view::npos) return true;
  }
  return false;
}

bool page_title_complete(std::string_view page) {
  return find_ignoring_case(page, "</title") != std::string_view::npos;
}

std::string page_summary(std::string_view page) {
  const std::size_t open = find_ignoring_case(page, "<title");
  if (open != std::string_view::npos) {
    const std::size_t start = page.find('>', open);
    const std::size_t end =
        start == std::string_view::npos ? start : find_ignoring_case(page, "</title", start);
    if (end != std::string_view::npos) {
      const std::string title = collapse_blanks(without_format_characters(
          decode_basic_entities(decode_utf8_lossy(page.substr(start + 1, end - start - 1)))));
      if (!title.empty()) return shortened(title, title_limit);
    }
  }
  std::string first;
  for (char c : without_leading_blanks(page).substr(0, first_bytes_limit)) {
    const auto byte = static_cast<unsigned char>(c);
    first += byte >= 0x20 && byte < 0x7F ? c : is_blank(c) ? ' ' : '.';
  }
  first = collapse_blanks(first);
  if (first.empty()) return "an empty page";
  return page.size() > first_bytes_limit ? first + "..." : first;
}

std::string web_page_message(std::string_view source, std::string_view archive,
                             std::string_view summary) {
  return fmt::format("{} sent a web page instead of {}: {}", source, archive, summary);
}

}  // namespace deskforge
