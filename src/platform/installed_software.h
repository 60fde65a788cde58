// What the machine says is installed: the uninstall entries of Windows' "Apps & features" (the
// 64-bit and the 32-bit registry views) and a program file's version. The POSIX stand-in keeps
// the 32-bit view under SOFTWARE\WOW6432Node, as a 64-bit Windows shows it, and reads a file's
// version from a line "FileVersion=X.Y.Z" among its first 4 KiB (its programs are scripts, with
// no version resource).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace deskforge::platform {

struct UninstallEntry {
  std::string display_name;
  std::string display_version;  // empty when the entry has none
};

// The uninstall key below HKEY_LOCAL_MACHINE.
inline constexpr const char* uninstall_key =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Adds the entries with a DisplayName below HKEY_LOCAL_MACHINE\`path` (the uninstall key in one
// view), each key opened with `access`; an entry that cannot be read is left out.
void add_uninstall_entries(const std::string& path, std::uint32_t access,
                           std::vector<UninstallEntry>& entries);

// Every entry with a DisplayName under the uninstall key, the 64-bit view's first, then the
// 32-bit view's; an entry that cannot be read is left out.
std::vector<UninstallEntry> uninstall_entries();

// The file's version ("1.2.3.4" from its version resource); nullopt when the file is not there
// or has none. The error is the system's description of another failure.
Result<std::optional<std::string>> file_version(const std::filesystem::path& file);

}  // namespace deskforge::platform
