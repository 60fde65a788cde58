// The file-sharing service's virus-scan warning page: the form that leads to the real file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace deskforge {

struct WarningForm {
  std::string action;
  std::string confirm;
  std::string uuid;
};

// The form's action URL and the values of its "confirm" and "uuid" inputs, or nothing when
// any of the three is missing. The patterns are compiled once, on first use.
std::optional<WarningForm> parse_warning_form(std::string_view page);

// `action` with the pairs id, export, confirm and uuid appended, form-urlencoded, after the
// action's own query if it has one.
std::string confirmation_url(const WarningForm& form, std::string_view file_id);

// Form encoding: letters, digits and "*-._" stay, a blank becomes "+", the rest "%XX".
std::string form_encode(std::string_view text);

}  // namespace deskforge
