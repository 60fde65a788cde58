// Hidden console commands, their failure texts, and the network adapter list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "result.h"

namespace deskforge {

using CommandOutput = platform::ProcessOutput;

// Runs `program` hidden with `args` (one argument each) and captures both outputs. A non-zero
// exit code is not a failure here; a program that cannot be started gives
// "Failed to execute {program}: {error}".
Result<CommandOutput> run_command(const std::string& program, const std::vector<std::string>& args);

// The arguments of every PowerShell call: hidden, no profile, `script` as the command.
std::vector<std::string> powershell_args(std::string script);

// Doubles every single quote ("'" and the typographic U+2018 to U+201B, each by repeating it),
// for values placed between single quotes in PowerShell.
std::string ps_quote(std::string_view text);

// "{label} failed: {detail}": trimmed stderr, else trimmed stdout, else "exit code {code}".
std::string command_failure_text(std::string_view label, const CommandOutput& output);

// Adapter names from PowerShell's output: lines (LF or CRLF), trimmed, empty ones dropped.
std::vector<std::string> parse_adapter_names(std::string_view stdout_bytes);

// The workstation's network adapters sorted by name, read as UTF-8; empty on any failure.
std::vector<std::string> list_network_adapters();

}  // namespace deskforge
