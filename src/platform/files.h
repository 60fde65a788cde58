// Every file and folder the program touches goes through here. The program runs with
// administrator rights on machines that standard users share, so nothing here follows a
// link (a symbolic link, a junction or any other reparse point) when it deletes, copies or
// writes, files are replaced whole, and the work folders are private to administrators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace deskforge::platform {

// An open file, closed when destroyed. Reads are positional, so several readers can share one
// open file; writes append where the last write ended.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const;
  Result<void> write_all(const void* data, std::size_t size);
  // Up to `size` bytes from `offset`; fewer only at the end of the file.
  Result<std::size_t> read_at(std::uint64_t offset, void* data, std::size_t size) const;
  Result<std::uint64_t> size() const;
  // Writes the file's data through to the disk.
  Result<void> flush();
  // Closes the file, reporting a failed close.
  Result<void> close();

  // The system's handle or descriptor, for the platform layer only.
  std::intptr_t native() const { return handle_; }
  static File adopt(std::intptr_t handle);

 private:
  std::intptr_t handle_ = -1;
};

enum class EntryKind { Missing, File, Folder, Link, Other };

// What stands at `path`, without following a link: a symbolic link, a junction or another
// reparse point is a Link, whatever it points to.
Result<EntryKind> entry_kind(const std::filesystem::path& path);

struct FolderEntry {
  std::filesystem::path name;  // the name as the system stores it, never re-encoded
  EntryKind kind = EntryKind::Other;
};

// The entries of a folder, without "." and "..". A folder that cannot be listed, or a listing
// that stops early, is an error with the system's description.
Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder);

// Opens an existing file for reading; a link at `path` is refused.
Result<File> open_for_reading(const std::filesystem::path& path);

// The whole of an open file, from its start.
Result<std::string> read_whole(const File& file);

// The whole of an existing file; a link at `path` is refused.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates `path` for reading and writing as a new, empty file; a link at `path` is refused. A
// file already there is removed first, never opened: a file planted beforehand keeps neither its
// owner, its rights nor its other names (hard links) in what is written. While it is open nobody
// else may write, delete or rename it (Windows); the POSIX stand-in creates it with mode 0600.
Result<File> create_or_truncate(const std::filesystem::path& path);

// Creates `path` for reading and writing only when nothing is there yet: an existing file or
// link is an error, never opened. The same sharing and mode as `create_or_truncate`.
Result<File> create_new_file(const std::filesystem::path& path);

// Opens `path` for appending, creating it when missing; a link at `path` is refused.
Result<File> open_for_append(const std::filesystem::path& path);

// Whom the folders the program makes belong to.
enum class FolderRights {
  // In a user's profile: the rights of the folder each is made in.
  Inherited,
  // Anywhere else: owned by Administrators, with a protected access list (Administrators and
  // SYSTEM full control, Users read and execute; POSIX stand-in: mode 0755). A folder that is
  // already there is judged with the rule of check_location_safety, the account the program
  // runs as trusted too: one owned by a trusted account whose access list lets users in is given
  // the protected list (told to `FolderRule::repaired`), any other one that users can change is
  // an error naming it, its owner and why. The base and every folder above it, up to the root,
  // must pass check_parent_safety.
  Administrators,
};

// How the folders of a place are made and judged. Copies share what was judged already: a
// folder found safe once is not judged again (only administrators can change it then).
struct FolderRule {
  FolderRights rights = FolderRights::Inherited;
  // Told of each folder given the protected access list, and why users could change it before.
  std::function<void(const std::filesystem::path& folder, const std::string& was)> repaired;

  struct Judged;
  std::shared_ptr<Judged> judged;
};

// The line for a folder given the protected access list: "{folder} could be changed by users
// without administrator rights ({was}); it now belongs to administrators: Administrators and
// SYSTEM full control, Users read and execute".
std::string repaired_folder_text(const std::filesystem::path& folder, std::string_view was);

// The folders of a place outside a user's profile; `repaired` as given.
FolderRule administrators_rule(
    std::function<void(const std::filesystem::path&, const std::string&)> repaired = {});

// Makes sure `base` / `relative` is a folder: `base` is created with its parents when
// missing; below it each component is created when missing, and one that is a link or a file
// is an error ("{path} is a link; nothing is written through it"). Returns the full path.
Result<std::filesystem::path> create_folders_below(const std::filesystem::path& base,
                                                   const std::filesystem::path& relative,
                                                   const FolderRule& rule = {});

// The same for a folder written the Windows way from an environment value and components
// (see windows_path): `base` is trusted and created when missing; each component after it is
// created when missing and refused when it is a link.
Result<std::filesystem::path> create_folders(const std::string& base,
                                             std::span<const std::string_view> parts,
                                             const FolderRule& rule = {});

// Replaces `target` whole with `bytes`: written to a new file beside it, flushed, then moved
// over it. A failure leaves the old file as it was. A link at `target` is replaced itself,
// never written through.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

// Replaces `target` whole with a copy of `source`, the same way. A link at `source` is
// refused.
Result<void> replace_with_copy(const std::filesystem::path& source,
                               const std::filesystem::path& target);

// Writes `files` as one change: every new content goes to a file beside its target first;
// then each is moved over its target. When a move fails, the targets already replaced get
// their old contents back, so either every file is replaced or none is.
struct FileContent {
  std::filesystem::path target;
  std::string bytes;
};
Result<void> replace_files_together(const std::vector<FileContent>& files);

// Moves `from` over `to`, replacing a file there, written through to the disk.
Result<void> move_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file or link at `path` (a link itself, never what it points to). A missing
// path is success.
Result<void> remove_file(const std::filesystem::path& path);

// Removes the folder at `path` when it is empty; a folder that holds anything stays, and so
// does a link (never followed). A missing path is success.
Result<void> remove_empty_folder(const std::filesystem::path& path);

// Removes `path` with everything below it, never entering a link: a link found on the way is
// removed itself. Goes on after an error and returns the first one. A missing path is success.
Result<void> remove_tree(const std::filesystem::path& path);

// A folder of this process's own: created fresh (never one that existed before), open only
// to Administrators and SYSTEM (Windows: a protected DACL; POSIX stand-in: mode 0700, owned by
// the process's user), and held open without delete sharing while this object lives, so
// nobody can rename or delete it in the meantime.
class PrivateFolder {
 public:
  PrivateFolder() = default;
  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Lets go of the folder and removes it with everything in it (remove_tree).
  Result<void> remove();

 private:
  friend Result<PrivateFolder> create_private_folder(const std::filesystem::path& parent,
                                                     std::string_view prefix);
  // Closes the held folder and forgets it as in use.
  void let_go();
  std::filesystem::path path_;
  File held_;  // the folder itself, held open while the operation works in it
};

// Creates a private folder named `prefix` followed by random letters and digits in `parent`
// (created with its parents when missing).
Result<PrivateFolder> create_private_folder(const std::filesystem::path& parent,
                                            std::string_view prefix);

// Whether an operation still works in the private folder `folder`: one this process holds, or
// (Windows) one another process holds open without delete sharing.
bool folder_in_use(const std::filesystem::path& folder);

// Whether `folder` is one that create_private_folder made: a real folder (not a link) owned by
// Administrators, SYSTEM or, on the POSIX stand-in, this process's user, and closed to others.
bool is_private_folder(const std::filesystem::path& folder);

namespace detail {
// One folder, made when missing with `rights`: true when made, false when a folder (not a link)
// was there.
Result<bool> create_one_folder(const std::filesystem::path& folder,
                               FolderRights rights = FolderRights::Inherited);
// Letters and digits from the system's random source, for names nobody can guess.
std::string random_name(std::size_t length);
// The private folders this process holds, for folder_in_use.
void register_in_use(const std::filesystem::path& folder, bool used);
bool registered_in_use(const std::filesystem::path& folder);
// "{path} is a link; nothing is written through it"
std::string link_refused(const std::filesystem::path& path);
}  // namespace detail

}  // namespace deskforge::platform
