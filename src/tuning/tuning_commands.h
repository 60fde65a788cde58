// The console commands that change network settings, each written once: Network Optimization
// applies its profile with them, Restore puts saved values back with them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace deskforge {

// The PowerShell scripts that set an advanced property: by its display name and display value
// (as the profiles name them; a refusal's text reaches the log), by its registry keyword and raw
// value(s), or leaving the keyword without a value of its own.
std::string set_property_by_display_script(std::string_view adapter, std::string_view display_name,
                                           std::string_view display_value);
std::string set_property_by_keyword_script(std::string_view adapter, std::string_view keyword,
                                           const std::vector<std::string>& raw);
std::string remove_property_script(std::string_view adapter, std::string_view keyword);

// netsh's DNS arguments. `adapter` goes in "name={adapter}" as it is (the command line's own
// quoting keeps blanks and quotes); `register` is netsh's "none", "primary" or "both" and is
// left out when empty.
std::vector<std::string> set_static_dns_args(std::string_view adapter, std::string_view primary,
                                             std::string_view register_as);
std::vector<std::string> add_dns_args(std::string_view adapter, std::string_view server,
                                      std::size_t index);
std::vector<std::string> set_dhcp_dns_args(std::string_view adapter,
                                           std::string_view register_as = {});

// "int tcp set global {setting}" with setting "name=value".
std::vector<std::string> tcp_global_args(std::string_view setting);

// Runs the program with the arguments: success exactly when it exits with 0; otherwise
// run_command's text or command_failure_text with `label`.
Result<void> run_checked(const std::string& program, const std::vector<std::string>& args,
                         std::string_view label);
// The same for a PowerShell script.
Result<void> run_powershell_checked(std::string script, std::string_view label);

}  // namespace deskforge
