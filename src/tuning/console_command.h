// Hidden console commands and their failure texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"

namespace deskforge {

using CommandOutput = platform::ProcessOutput;

// Runs `program` hidden with `args` (one argument each) and captures both outputs. A non-zero
// exit code is not a failure here; a program that cannot be started gives
// "Failed to execute {program}: {error}".
Result<CommandOutput> run_command(const std::string& program, const std::vector<std::string>& args);

// The first statement of every PowerShell script: its output, the system's error texts
// included, in UTF-8 rather than the OEM code page.
inline constexpr std::string_view powershell_utf8_output =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; ";

// The arguments of every PowerShell call: hidden, no profile, powershell_utf8_output and then
// `script` as the command.
std::vector<std::string> powershell_args(std::string script);

// Doubles every single quote ("'" and the typographic U+2018 to U+201B, each by repeating it),
// for values placed between single quotes in PowerShell.
std::string ps_quote(std::string_view text);

// `name` as the value of a -Name parameter, which PowerShell reads as a wildcard pattern: each
// wildcard character ("*", "?", "[", "]") and the escape character "`" escaped with "`", so the
// pattern matches that one name, then ps_quote'd. "Ethernet [2]" never selects "Ethernet 2".
std::string ps_literal_name(std::string_view name);

// "{label} failed: {detail}": stderr, else stdout, else "exit code {code}". The output's lines
// come without control characters and without white space at their ends, blank ones left out,
// joined by line feeds: the log shows each line after the first as one record of its own,
// marked as quoted (log_record_texts).
std::string command_failure_text(std::string_view label, const CommandOutput& output);

}  // namespace deskforge
