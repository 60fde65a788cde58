// POSIX stand-in of the location rule: root's alone, written to by nobody else.
#include <fcntl.h>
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

// Formats a uid as "name (uid N)". It falls back to "uid N" when the lookup fails or the entry
// does not fit the 1024-byte buffer, so a reason can always be built.
std::string user_name(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) {
    return fmt::format("{} (uid {})", found->pw_name, uid);
  }
  return fmt::format("uid {}", uid);
}

// Same as user_name, for groups.
std::string group_name(gid_t gid) {
  group entry{};
  group* found = nullptr;
  char buffer[1024];
  if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found) {
    return fmt::format("{} (gid {})", found->gr_name, gid);
  }
  return fmt::format("gid {}", gid);
}

// Root is always trusted. The process's effective uid is added only for AlsoThisAccount.
bool trusted_owner(uid_t uid, TrustedAccounts trusted) {
  return uid == 0 || (trusted == TrustedAccounts::AlsoThisAccount && uid == ::geteuid());
}

// lstat examines the path itself, so a symbolic link is reported as a link and never judged by its
// target.
Result<struct ::stat> examine(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return make_error(fmt::format("not examinable ({})", error_text(errno)));
  }
  return info;
}

// Only the first reason found is kept, checked in this order: link, untrusted owner, others' write
// bit, group write bit. For example, a root-owned mode 0775 folder gives "writable by the group
// …".
LocationJudgement judge(const struct stat& info, TrustedAccounts trusted) {
  LocationJudgement judged;
  judged.owner = user_name(info.st_uid);
  judged.owner_trusted = trusted_owner(info.st_uid, trusted);
  judged.link = S_ISLNK(info.st_mode);
  if (judged.link) {
    judged.changeable = "a symbolic link to another place";
  } else if (!judged.owner_trusted) {
    judged.changeable = "owned by " + judged.owner;
  } else if (info.st_mode & S_IWOTH) {
    judged.changeable = "writable by every user";
  } else if (info.st_mode & S_IWGRP) {
    judged.changeable = fmt::format("writable by the group {}", group_name(info.st_gid));
  }
  return judged;
}

}  // namespace

Result<void> check_location_safety(const std::filesystem::path& path) {
  return as_check(judge_location(path, TrustedAccounts::Administrators));
}

Result<LocationJudgement> judge_location(const std::filesystem::path& path,
                                         TrustedAccounts trusted) {
  auto info = examine(path);
  if (!info) return make_error(info.error());
  return judge(info.value(), trusted);
}

Result<void> check_read_privacy(const std::filesystem::path& path) {
  auto info = examine(path);
  if (!info) return make_error(info.error());
  const LocationJudgement judged = judge(info.value(), TrustedAccounts::Administrators);
  // Only the link and owner findings of the change rule apply here; a write bit for group or
  // others is no reason for read privacy.
  if (judged.link || !judged.owner_trusted) return make_error(judged.changeable);
  if (info.value().st_mode & S_IROTH) return make_error("readable by every user");
  // Group read is accepted only for gid 0: mode 0640 passes with group root and fails with any
  // other group.
  if ((info.value().st_mode & S_IRGRP) && info.value().st_gid != 0)
    return make_error(fmt::format("readable by the group {}", group_name(info.value().st_gid)));
  return {};
}

Result<LocationJudgement> judge_open_file(const File& file, TrustedAccounts trusted) {
  struct stat info {};
  // Works on the descriptor, so it judges the object the File already refers to, whatever the path
  // names now.
  if (::fstat(static_cast<int>(file.native()), &info) != 0) {
    return make_error(fmt::format("not examinable ({})", error_text(errno)));
  }
  return judge(info, trusted);
}

Result<void> check_parent_safety(const std::filesystem::path& folder, TrustedAccounts trusted) {
  auto info = examine(folder);
  if (!info) return make_error(info.error());
  const LocationJudgement judged = judge(info.value(), trusted);
  // Others may add entries to a sticky folder (/tmp), never rename or delete what is not theirs.
  if (judged.owner_trusted && !judged.link && (info.value().st_mode & S_ISVTX)) return {};
  return as_check(judged);
}

Result<void> protect_folder(const std::filesystem::path& folder) {
  // O_NOFOLLOW makes a final symbolic link fail to open and O_DIRECTORY rejects anything but a
  // folder, so only a real folder is changed.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return make_error(error_text(errno));
  struct stat info {};
  Result<void> done{};
  if (::fstat(fd, &info) != 0 ||
      ::fchmod(fd, info.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0) {
    done = make_error(error_text(errno));
  }
  ::close(fd);
  return done;
}

}  // namespace deskforge::platform
