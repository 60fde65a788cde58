/*
 * Implements the Windows uninstall listing and file version lookup. The listing walks the same key
 * twice, forcing first the 64-bit and then the 32-bit registry view with the WOW64 access flags.
 * The version is built from the fixed file info block as four 16-bit parts.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: winver.h needs its types.
#include <winver.h>

#include <fmt/format.h>

#include <vector>

#include "platform/installed_software.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/wide_text_win32.h"

namespace deskforge::platform {

std::vector<UninstallEntry> uninstall_entries() {
  std::vector<UninstallEntry> entries;
  add_uninstall_entries(uninstall_key, key_read | KEY_WOW64_64KEY, entries);
  add_uninstall_entries(uninstall_key, key_read | KEY_WOW64_32KEY, entries);
  return entries;
}

Result<std::optional<std::string>> file_version(const std::filesystem::path& file) {
  const std::wstring name = file.wstring();
  const DWORD attributes = GetFileAttributesW(name.c_str());
  // A path that does not exist, or that names a folder, gives nullopt rather than an error.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::optional<std::string>();
  // Read as data: the file is never loaded as a module.
  const DWORD size = GetFileVersionInfoSizeExW(FILE_VER_GET_NEUTRAL, name.c_str(), nullptr);
  // A size of zero is treated as having no version resource, so the result is nullopt rather than
  // an error.
  if (size == 0) return std::optional<std::string>();
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoExW(FILE_VER_GET_NEUTRAL, name.c_str(), 0, size, data.data()))
    return make_error(error_text(GetLastError()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // A block that is too short or has a wrong signature is treated as having no version.
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) ||
      length < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != 0xFEEF04BD)
    return std::optional<std::string>();
  return std::optional<std::string>(
      fmt::format("{}.{}.{}.{}", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                  HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)));
}

}  // namespace deskforge::platform
