// An HTML page where a package was expected (a login or error page, a captive portal): how it
// is recognised from the start of a body, and how it is named in the error.
#pragma once

#include <string>
#include <string_view>

namespace deskforge {

// How much of a body's start is looked at before deciding whether it is a page.
inline constexpr std::size_t page_sniff_length = 512;
// How much of a page is read at most to find its title.
inline constexpr std::size_t page_title_search_length = 65536;

// True when a body that begins with `opening` is a web page rather than a package: it does not
// begin like a ZIP archive ("PK"), and either its content type says text/html or it begins
// with a tag and names an HTML element early on. An empty body is never a page.
bool is_web_page(std::string_view opening, std::string_view content_type);

// True once `page` holds the end of its title element (nothing more is needed to name it).
bool page_title_complete(std::string_view page);

// What the error shows of a page: its <title>, else its first bytes, made printable and short.
std::string page_summary(std::string_view page);

// "{source} sent a web page instead of {archive}: {summary}".
std::string web_page_message(std::string_view source, std::string_view archive,
                             std::string_view summary);

}  // namespace deskforge
