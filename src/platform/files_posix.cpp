// The file layer on the POSIX stand-in: O_NOFOLLOW opens, lstat, rename.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/files.h"
#include "platform/platform.h"

namespace deskforge::platform {

namespace fs = std::filesystem;

namespace {

int fd_of(std::intptr_t handle) {
  return static_cast<int>(handle);
}

EntryKind kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return EntryKind::Link;
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISREG(mode)) return EntryKind::File;
  return EntryKind::Other;
}

Result<File> open_file(const fs::path& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    // O_NOFOLLOW fails with ELOOP on a link: say what it is.
    if (errno == ELOOP) return make_error(detail::link_refused(path));
    return make_error(error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return make_error(error_text(error ? error : EINVAL));
  }
  return File::adopt(fd);
}

}  // namespace

Result<void> File::write_all(const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_of(handle_), at, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(error_text(errno));
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t> File::read_at(std::uint64_t offset, void* data, std::size_t size) const {
  char* at = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(fd_of(handle_), at + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(error_text(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_of(handle_), &st) != 0) return make_error(error_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> File::flush() {
  if (::fsync(fd_of(handle_)) != 0) return make_error(error_text(errno));
  return {};
}

Result<void> File::close() {
  if (handle_ < 0) return {};
  const int fd = fd_of(std::exchange(handle_, -1));
  if (::close(fd) != 0 && errno != EINTR) return make_error(error_text(errno));
  return {};
}

Result<EntryKind> entry_kind(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::Missing;
    return make_error(error_text(errno));
  }
  return kind_of(st.st_mode);
}

Result<std::vector<FolderEntry>> list_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return make_error(error_text(errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return make_error(error_text(error));
  }
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int error = errno;
      ::closedir(dir);
      if (error != 0) return make_error(error_text(error));
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      ::closedir(dir);
      return make_error(error_text(error));
    }
    entries.push_back({fs::path(std::string(name)), kind_of(st.st_mode)});
  }
}

Result<File> open_for_reading(const fs::path& path) {
  return open_file(path, O_RDONLY, 0);
}

Result<File> create_new_file(const fs::path& path) {
  return open_file(path, O_RDWR | O_CREAT | O_EXCL, 0600);
}

Result<File> open_for_append(const fs::path& path) {
  return open_file(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
}

Result<void> move_replacing(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return make_error(error_text(errno));
  // The move itself reaches the disk with the folder's entry.
  const fs::path folder = to.has_parent_path() ? to.parent_path() : fs::path(".");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return {};
}

Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return make_error(error_text(errno));
  return {};
}

Result<void> remove_empty_folder(const fs::path& path) {
  // rmdir takes only a real, empty folder: a link at `path` fails with ENOTDIR.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return make_error(error_text(errno));
  return {};
}

Result<void> remove_tree(const fs::path& path) {
  // libstdc++'s remove_all on POSIX never follows a link: it removes the link itself.
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return make_error(error_message(ec));
  return {};
}

namespace detail {

Result<bool> create_one_folder(const fs::path& folder, FolderRights rights) {
  if (::mkdir(folder.c_str(), 0755) == 0) {
    // The administrators' folders stay closed to others' writes whatever the umask allowed.
    if (rights == FolderRights::Administrators) ::chmod(folder.c_str(), 0755);
    return true;
  }
  const int error = errno;
  auto kind = entry_kind(folder);
  if (kind && kind.value() == EntryKind::Folder) return false;
  if (kind && kind.value() == EntryKind::Link) return make_error(link_refused(folder));
  return make_error(error_text(error));
}

}  // namespace detail

Result<PrivateFolder> create_private_folder(const fs::path& parent, std::string_view prefix) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec && !fs::is_directory(parent)) return make_error(error_message(ec));
  for (int tries = 0;; ++tries) {
    fs::path path = parent / path_from_utf8(std::string(prefix) + detail::random_name(12));
    // mkdir never reuses what exists, so a folder or link made beforehand is never taken.
    if (::mkdir(path.c_str(), 0700) != 0) {
      if (errno == EEXIST && tries < 8) continue;
      return make_error(error_text(errno));
    }
    // The mode is set again in case the process's umask took away more than asked.
    ::chmod(path.c_str(), 0700);
    PrivateFolder folder;
    folder.path_ = std::move(path);
    const int fd = ::open(folder.path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      ::rmdir(folder.path_.c_str());
      return make_error(error_text(error));
    }
    folder.held_ = File::adopt(fd);
    detail::register_in_use(folder.path_, true);
    return folder;
  }
}

bool folder_in_use(const fs::path& folder) {
  // The stand-in knows only this process's own folders.
  return detail::registered_in_use(folder);
}

bool is_private_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
}

}  // namespace deskforge::platform
