// POSIX stand-in of the location rule: root's alone, written to by nobody else.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/location_safety.h"
#include "platform/platform.h"

namespace deskforge::platform {

namespace {

std::string user_name(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) {
    return fmt::format("{} (uid {})", found->pw_name, uid);
  }
  return fmt::format("uid {}", uid);
}

std::string group_name(gid_t gid) {
  group entry{};
  group* found = nullptr;
  char buffer[1024];
  if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found) {
    return fmt::format("{} (gid {})", found->gr_name, gid);
  }
  return fmt::format("gid {}", gid);
}

// The entry itself, not followed, when it is root's and not a link; else why not.
Result<struct stat> roots_entry(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return make_error(fmt::format("not examinable ({})", error_text(errno)));
  }
  if (S_ISLNK(info.st_mode)) return make_error("a symbolic link to another place");
  if (info.st_uid != 0) return make_error(fmt::format("owned by {}", user_name(info.st_uid)));
  return info;
}

}  // namespace

Result<void> check_location_safety(const std::filesystem::path& path) {
  auto entry = roots_entry(path);
  if (!entry) return make_error(entry.error());
  const struct stat& info = entry.value();
  if (info.st_mode & S_IWOTH) return make_error("writable by every user");
  if (info.st_mode & S_IWGRP)
    return make_error(fmt::format("writable by the group {}", group_name(info.st_gid)));
  return {};
}

Result<void> check_read_privacy(const std::filesystem::path& path) {
  auto entry = roots_entry(path);
  if (!entry) return make_error(entry.error());
  const struct stat& info = entry.value();
  if (info.st_mode & S_IROTH) return make_error("readable by every user");
  if ((info.st_mode & S_IRGRP) && info.st_gid != 0)
    return make_error(fmt::format("readable by the group {}", group_name(info.st_gid)));
  return {};
}

}  // namespace deskforge::platform
