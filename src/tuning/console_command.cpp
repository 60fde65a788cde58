#include "tuning/console_command.h"

#include <fmt/format.h>

#include "base/log_text.h"
#include "platform/utf8.h"

namespace deskforge {

Result<CommandOutput> run_command(const std::string& program,
                                  const std::vector<std::string>& args) {
  auto output = platform::run_process(program, args);
  if (!output) return make_error(fmt::format("Failed to execute {}: {}", program, output.error()));
  return std::move(output).value();
}

std::vector<std::string> powershell_args(std::string script) {
  return {"-NoProfile", "-WindowStyle", "Hidden", "-Command",
          std::string(powershell_utf8_output) + script};
}

std::string ps_quote(std::string_view text) {
  // PowerShell also ends a single-quoted string at the typographic single quotes U+2018 to
  // U+201B (UTF-8 E2 80 98 to E2 80 9B); each is doubled by repeating it.
  std::string quoted;
  quoted.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      quoted += "''";
    } else if (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      const std::string_view mark = text.substr(i, 3);
      quoted.append(mark).append(mark);
      i += 2;
    } else {
      quoted += text[i];
    }
  }
  return quoted;
}

std::string ps_literal_name(std::string_view name) {
  std::string escaped;
  escaped.reserve(name.size());
  for (const char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '`') escaped += '`';
    escaped += c;
  }
  return ps_quote(escaped);
}

namespace {

// What a command wrote, for a failure text: its lines decoded, without control characters
// (printable_text) or white space at their ends, blank ones left out, one line feed between
// them. The log shows each line after the first as a line of its own, marked as quoted.
std::string output_detail(std::string_view bytes) {
  const std::string text = decode_utf8_lossy(bytes);
  std::string detail;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string line = printable_text(std::string_view(text).substr(start, end - start));
    const std::string_view trimmed = trim_unicode_whitespace(line);
    if (!trimmed.empty()) {
      if (!detail.empty()) detail += '\n';
      detail += trimmed;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return detail;
}

}  // namespace

std::string command_failure_text(std::string_view label, const CommandOutput& output) {
  std::string detail = output_detail(output.stderr_bytes);
  if (detail.empty()) detail = output_detail(output.stdout_bytes);
  if (detail.empty()) {
    return fmt::format("{} failed: exit code {}", label,
                       platform::exit_code_text(output.exit_code));
  }
  return fmt::format("{} failed: {}", label, detail);
}

}  // namespace deskforge
