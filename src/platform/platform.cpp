// The parts of the platform layer that are the same on every system.
#include "platform/platform.h"

#include <mutex>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "platform/utf8.h"

namespace deskforge::platform {

namespace {
// The fallback is used only when env_value returns nothing, so these folder helpers never fail.
std::string env_or(const char* name, std::string fallback) {
  auto value = env_value(name);
  return value ? *value : std::move(fallback);
}
}  // namespace

std::string system_drive() {
  return env_or("SystemDrive", "C:");
}
std::string program_data() {
  return env_or("PROGRAMDATA", "C:\\ProgramData");
}
std::string app_data() {
  // With no fallback, the caller gets an empty string when the variable is unset.
  return env_or("APPDATA", "");
}
std::string local_app_data() {
  return env_or("LOCALAPPDATA", "");
}
std::string user_profile() {
  return env_or("USERPROFILE", "");
}

std::string program_files_x86() {
  // PROGRAMFILES(x86) is tried first, then PROGRAMFILES; the x86 default path is used only when
  // both are missing.
  if (auto value = env_value("PROGRAMFILES(x86)")) return *value;
  return env_or("PROGRAMFILES", "C:\\Program Files (x86)");
}

namespace {
// One mutex guards both overrides. program_folder and runs_as_system read them under it.
std::mutex override_mutex;
std::optional<std::filesystem::path> program_folder_override;
}  // namespace

// While an instance lives, program_folder returns folder. Because the destructor clears the
// override whatever it holds, overlapping instances do not nest: destroying either one removes it.
ProgramFolderOverride::ProgramFolderOverride(std::filesystem::path folder) {
  std::lock_guard lock(override_mutex);
  program_folder_override = std::move(folder);
}

ProgramFolderOverride::~ProgramFolderOverride() {
  std::lock_guard lock(override_mutex);
  program_folder_override.reset();
}

namespace {
std::optional<bool> runs_as_system_override;
}  // namespace

// Same pattern as ProgramFolderOverride: the answer holds until any instance is destroyed.
RunsAsSystemOverride::RunsAsSystemOverride(bool answer) {
  std::lock_guard lock(override_mutex);
  runs_as_system_override = answer;
}

RunsAsSystemOverride::~RunsAsSystemOverride() {
  std::lock_guard lock(override_mutex);
  runs_as_system_override.reset();
}

bool runs_as_system() {
  {
    std::lock_guard lock(override_mutex);
    if (runs_as_system_override) return *runs_as_system_override;
  }
  // The lock is released first, so the real system query does not run under the mutex.
  return detail::process_runs_as_system();
}

// The order is the override, then the executable's folder, then the current directory, then "." as
// a last resort, so some path is always returned.
std::filesystem::path program_folder() {
  {
    std::lock_guard lock(override_mutex);
    if (program_folder_override) return *program_folder_override;
  }
  if (auto exe = executable_path(); exe && exe->has_parent_path()) {
    auto parent = exe->parent_path();
    if (!parent.empty()) return parent;
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec && !cwd.empty()) return cwd;
  return ".";
}

}  // namespace deskforge::platform

namespace deskforge::platform {

std::filesystem::path path_from_utf8(const std::string& utf8) {
  // The bytes are taken as UTF-8 through u8string, not in the narrow locale encoding.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  if constexpr (std::is_same_v<std::filesystem::path::value_type, wchar_t>) {
    // Windows names are UTF-16 that need not be valid: a lone surrogate becomes U+FFFD here
    // instead of an exception (path::u8string throws on it).
    const auto& wide = path.native();
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
      // The cast keeps each unit within 0..0xFFFF before it widens to char32_t.
      char32_t c = static_cast<char16_t>(wide[i]);
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() &&
          static_cast<char16_t>(wide[i + 1]) >= 0xDC00 &&
          static_cast<char16_t>(wide[i + 1]) <= 0xDFFF) {
        // A high unit followed by a low unit forms one code point, and ++i consumes the low one.
        // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(wide[++i]) - 0xDC00);
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        // A high unit with no low unit after it, or a low unit on its own, becomes U+FFFD.
        c = 0xFFFD;
      }
      append_utf8(out, c);
    }
    return out;
  } else {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  }
}

}  // namespace deskforge::platform

namespace deskforge::platform {

namespace {
void append_quoted(std::string& line, const std::string& arg) {
  // A non-empty argument with no space, tab, newline, vertical tab or quote goes in bare. An empty
  // one is always quoted so it survives as an argument.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and the quote itself is escaped.
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  // Backslashes before the closing quote are doubled so they do not escape it.
  line.append(backslashes * 2, '\\');
  line += '"';
}
}  // namespace

// The program and its arguments are joined by single spaces, each quoted only when needed.
std::string windows_command_line(const std::string& program, const std::vector<std::string>& args) {
  std::string line;
  append_quoted(line, program);
  for (const auto& arg : args) {
    line += ' ';
    append_quoted(line, arg);
  }
  return line;
}

}  // namespace deskforge::platform

namespace deskforge::platform {

std::filesystem::path windows_path(const std::string& base,
                                   std::span<const std::string_view> parts) {
#ifdef _WIN32
  constexpr char separator = '\\';
  std::string text = base;
#else
  constexpr char separator = '/';
  std::string text;
  text.reserve(base.size());
  for (char c : base) text += c == '\\' ? '/' : c;
#endif
  for (auto part : parts) {
    text += separator;
    text.append(part);
  }
  return path_from_utf8(text);
}

std::string exit_code_text(std::uint32_t code) {
  // A code with the top bit set prints as hex, so 2147483649 gives 0x80000001; smaller codes print
  // in decimal.
  if (code & 0x80000000u) return fmt::format("0x{:x}", code);
  return fmt::format("{}", code);
}

}  // namespace deskforge::platform
