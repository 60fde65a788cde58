// Free space on the volume that holds a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/result.h"

namespace deskforge::platform {

struct DiskSpace {
  std::uint64_t available = 0;  // bytes the calling user may still write
  // Names the volume, so that two paths on one volume are counted together: its root path on
  // Windows ("C:\"), the device number on the POSIX stand-in.
  std::string volume;
};

// The space on the volume of `path`, or of its nearest existing parent when it does not exist
// yet. Windows: GetVolumePathNameW and GetDiskFreeSpaceExW; POSIX: statvfs and stat. The error
// is the system's description.
Result<DiskSpace> free_space(const std::filesystem::path& path);

namespace detail {
// `path`, else its nearest parent that exists ("." for a relative path none of whose parents
// does).
inline std::filesystem::path existing_part(std::filesystem::path path) {
  std::error_code ec;
  while (!std::filesystem::exists(path, ec) && path.has_relative_path() &&
         path != path.parent_path()) {
    path = path.parent_path();
  }
  return path.empty() ? std::filesystem::path(".") : path;
}
}  // namespace detail

}  // namespace deskforge::platform
