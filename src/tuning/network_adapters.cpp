#include "tuning/network_adapters.h"

#include "platform/platform.h"
#include "platform/utf8.h"
#include "tuning/console_command.h"

namespace deskforge {

std::vector<std::string> parse_adapter_names(std::string_view stdout_bytes) {
  const std::string text = decode_utf8_lossy(stdout_bytes);
  std::vector<std::string> names;
  std::string_view rest = text;
  // A UTF-8 output encoding may start with its byte-order mark; it is no part of a name.
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line = trim_unicode_whitespace(line);  // also takes the CR of a CRLF ending
    if (!line.empty()) names.emplace_back(line);
  }
  return names;
}

std::vector<std::string> list_network_adapters() {
  // PowerShell writes piped output in the console's OEM code page unless told otherwise.
  auto output = platform::run_process(
      "powershell",
      powershell_args("Get-NetAdapter | Sort-Object Name | Select-Object -ExpandProperty Name"));
  if (!output || output.value().exit_code != 0) return {};
  return parse_adapter_names(output.value().stdout_bytes);
}

}  // namespace deskforge
