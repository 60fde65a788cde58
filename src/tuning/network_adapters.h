// The workstation's network adapters, as PowerShell lists them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace deskforge {

// Adapter names from PowerShell's output: lines (LF or CRLF), trimmed, empty ones dropped.
std::vector<std::string> parse_adapter_names(std::string_view stdout_bytes);

// The workstation's network adapters sorted by name, read as UTF-8; empty on any failure.
std::vector<std::string> list_network_adapters();

}  // namespace deskforge
