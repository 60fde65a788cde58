/*
 * Builds the console commands that change network settings and runs them. The scripts and argument
 * lists are assembled as text or as vectors, one argument per element. The run helpers then start
 * the program and turn a start failure or a non-zero exit into an error. Name and value quoting
 * goes through ps_literal_name and ps_quote from console_command.h.
 */
#include "tuning/tuning_commands.h"

#include <fmt/format.h>

#include "tuning/console_command.h"

namespace deskforge {

std::string set_property_by_display_script(std::string_view adapter, std::string_view display_name,
                                           std::string_view display_value) {
  // The adapter goes through ps_literal_name while the display name and value go through ps_quote,
  // each inside single quotes.
  return fmt::format(
      "Set-NetAdapterAdvancedProperty -Name '{}' -DisplayName '{}' -DisplayValue '{}'",
      ps_literal_name(adapter), ps_quote(display_name), ps_quote(display_value));
}

std::string set_property_by_keyword_script(std::string_view adapter, std::string_view keyword,
                                           const std::vector<std::string>& raw) {
  std::string values;
  // Joins the raw values into a quoted, comma-separated PowerShell list. For example, raw {"1",
  // "2"} gives '1','2', and a single value gives '1'.
  for (const auto& part : raw) values += (values.empty() ? "'" : ",'") + ps_quote(part) + "'";
  return fmt::format(
      "Set-NetAdapterAdvancedProperty -Name '{}' -RegistryKeyword '{}' -RegistryValue {}",
      ps_literal_name(adapter), ps_quote(keyword), values);
}

std::string remove_property_script(std::string_view adapter, std::string_view keyword) {
  return fmt::format("Remove-NetAdapterAdvancedProperty -Name '{}' -RegistryKeyword '{}'",
                     ps_literal_name(adapter), ps_quote(keyword));
}

std::vector<std::string> set_static_dns_args(std::string_view adapter, std::string_view primary,
                                             std::string_view register_as) {
  std::vector<std::string> args{"interface",
                                "ip",
                                "set",
                                "dns",
                                fmt::format("name={}", adapter),
                                "source=static",
                                fmt::format("addr={}", primary)};
  // The register= argument is added only when a registration word is given, so an empty one leaves
  // netsh's command without it.
  if (!register_as.empty()) args.push_back(fmt::format("register={}", register_as));
  return args;
}

std::vector<std::string> add_dns_args(std::string_view adapter, std::string_view server,
                                      std::size_t index) {
  // `index` is passed through as is into netsh's index= argument, which orders this server among
  // the adapter's others.
  return {"interface",
          "ip",
          "add",
          "dns",
          fmt::format("name={}", adapter),
          fmt::format("addr={}", server),
          fmt::format("index={}", index)};
}

std::vector<std::string> set_dhcp_dns_args(std::string_view adapter, std::string_view register_as) {
  std::vector<std::string> args{"interface",  "ip", "set", "dns", fmt::format("name={}", adapter),
                                "source=dhcp"};
  if (!register_as.empty()) args.push_back(fmt::format("register={}", register_as));
  return args;
}

std::vector<std::string> tcp_global_args(std::string_view setting) {
  return {"int", "tcp", "set", "global", std::string(setting)};
}

Result<void> run_checked(const std::string& program, const std::vector<std::string>& args,
                         std::string_view label) {
  auto output = run_command(program, args);
  // A failure to start the program is passed on with run_command's own error text.
  if (!output) return make_error(output.error());
  // A started program that exits with anything but 0 fails with command_failure_text, so the log
  // shows `label` and the command's output.
  if (output.value().exit_code != 0) return make_error(command_failure_text(label, output.value()));
  return {};
}

Result<void> run_powershell_checked(std::string script, std::string_view label) {
  // The script becomes PowerShell's arguments through powershell_args and then follows the same
  // exit-code check.
  return run_checked("powershell", powershell_args(std::move(script)), label);
}

}  // namespace deskforge
