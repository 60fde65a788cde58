// Passwords carried in URLs ("http://user:password@host/..."), as every text the program shows
// or writes gives them: hidden. The settings, the proxy choice and the downloads all go through
// these, so that no message, log line, JSON event or --print-config output repeats one.
#pragma once

#include <string>
#include <string_view>

namespace deskforge {

// What stands in for a password: never its text, nor its length.
inline constexpr std::string_view hidden_password = "********";

// `url` with the password of its user information shown as "********": from the first ":" after
// the scheme up to the last "@" (a password may hold an "@" or a "/" of its own, so the
// password may be taken too long, never too short). A URL without a password is kept as it is.
std::string url_without_password(std::string_view url);

// True when `url` carries a password (url_without_password would change it).
bool url_has_password(std::string_view url);

// `text` with `url`'s password hidden wherever the text repeats the URL or its
// "{password}@" part (a client library's message may quote either).
std::string without_url_password(std::string text, std::string_view url);

}  // namespace deskforge
