/*
 * Windows free_space: resolves the nearest existing folder to the root of its volume, then asks
 * that root how many bytes the calling user may write. The root path is also the volume name, so
 * paths on one volume compare equal.
 */
#include <windows.h>

#include <vector>

#include "platform/disk_space.h"
#include "platform/platform.h"

namespace deskforge::platform {

Result<DiskSpace> free_space(const std::filesystem::path& path) {
  const std::wstring there = detail::existing_part(path).wstring();
  std::vector<wchar_t> root(there.size() + MAX_PATH + 1);
  if (!GetVolumePathNameW(there.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
    return make_error(last_error_text());
  }
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(root.data(), &available, nullptr, nullptr)) {
    return make_error(last_error_text());
  }
  return DiskSpace{available.QuadPart, path_to_utf8(std::filesystem::path(root.data()))};
}

}  // namespace deskforge::platform
