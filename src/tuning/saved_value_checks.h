// What Restore accepts from a saved file. The files lie in a folder closed to standard users, but
// one may be damaged, edited by hand or written by another version: before anything is written
// back, each value is judged against the forms the program itself records and writes, and one
// in any other form is left out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace deskforge {

// Longest text accepted for a keyword or a raw value as drivers store them.
inline constexpr std::size_t max_driver_text = 64;
// Longest text accepted where the program records any plain text (a display value, Layers data).
inline constexpr std::size_t max_plain_text = 256;

// A raw value as drivers store their advanced properties and driver-key flags: 1 to
// max_driver_text ASCII letters, digits, '.', '-' and '_'.
bool is_driver_value_text(std::string_view text);

// An advanced property's registry keyword: the same, after an optional leading '*' (the
// standardized keywords).
bool is_property_keyword(std::string_view text);

// An IPv4 address in dotted decimal (no leading zeros) or an IPv6 address in any of its text
// forms, an IPv4 tail included; no zone, no prefix length, no blanks.
bool is_ip_address(std::string_view text);

// netsh's words for a global TCP setting that the reading gives and "netsh int tcp set global"
// takes ("autotuninglevel": "disabled" … "experimental"; "chimney": "disabled", "enabled",
// "automatic"; "rss" and "ecncapability": "disabled", "enabled"). False for any other setting.
bool is_tcp_global_word(std::string_view setting, std::string_view word);

// At most `max` bytes and no control characters.
bool is_plain_text(std::string_view text, std::size_t max = max_plain_text);

// A saved text for a log line, in double quotes with quotes and control characters escaped;
// a longer text is cut after 80 bytes and marked "…".
std::string quoted_for_log(std::string_view text);

// A name from a saved file for a log line: as it is when it is plain text, otherwise quoted.
std::string name_for_log(std::string_view name);

}  // namespace deskforge
