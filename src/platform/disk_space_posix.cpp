/*
 * POSIX free_space: starting from the nearest existing folder, statvfs gives the space and stat
 * gives the device that names the volume; if either call fails, the answer is the errno text.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "platform/disk_space.h"
#include "platform/platform.h"

namespace deskforge::platform {

Result<DiskSpace> free_space(const std::filesystem::path& path) {
  const std::filesystem::path there = detail::existing_part(path);
  struct statvfs fs {};
  struct stat st {};
  if (::statvfs(there.c_str(), &fs) != 0 || ::stat(there.c_str(), &st) != 0) {
    return make_error(error_text(static_cast<std::uint32_t>(errno)));
  }
  // f_bavail counts blocks open to unprivileged users in f_frsize units, so 1000 blocks of 4096
  // bytes give 4096000.
  return DiskSpace{static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize,
                   "device " + std::to_string(static_cast<unsigned long long>(st.st_dev))};
}

}  // namespace deskforge::platform
