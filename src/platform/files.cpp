// The parts of the file layer that are the same on every system.
#include "platform/files.h"

#include <fmt/format.h>

#include <mutex>
#include <random>
#include <set>
#include <utility>

#include "platform/location_safety.h"
#include "platform/platform.h"

namespace deskforge::platform {

namespace fs = std::filesystem;

namespace detail {

namespace {
// Process-wide set of folders marked as in use; the mutex guards every read and change of it.
std::mutex in_use_mutex;
std::set<fs::path> in_use;
}  // namespace

void register_in_use(const fs::path& folder, bool used) {
  std::lock_guard lock(in_use_mutex);
  if (used) {
    // Marking is a set insert, not a count: marking a folder twice and unmarking it once leaves it
    // unmarked.
    in_use.insert(folder);
  } else {
    in_use.erase(folder);
  }
}

bool registered_in_use(const fs::path& folder) {
  std::lock_guard lock(in_use_mutex);
  return in_use.count(folder) != 0;
}

std::string random_name(std::size_t length) {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device source;
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string name;
  // Each character is drawn from random_device out of 36 symbols, so 8 characters give 36^8, about
  // 2.8e12, names.
  for (std::size_t i = 0; i < length; ++i) name += alphabet[pick(source)];
  return name;
}

std::string link_refused(const fs::path& path) {
  return fmt::format("{} is a link; nothing is written through it", path_to_utf8(path));
}

}  // namespace detail

namespace {

// A new file beside `target` for its next content, under a name nobody can have made first.
Result<std::pair<fs::path, File>> create_beside(const fs::path& target) {
  // Example: target "a.txt" gives a name such as "a.txt.~k3x9q0ab.tmp" in the same folder as the
  // target.
  for (int tries = 0;; ++tries) {
    fs::path temporary = target;
    temporary += path_from_utf8(".~" + detail::random_name(8) + ".tmp");
    auto file = create_new_file(temporary);
    if (file) return std::pair{std::move(temporary), std::move(file).value()};
    // A name taken by chance is tried again; any other failure is the answer.
    auto kind = entry_kind(temporary);
    // A create that fails while the name now exists means a clash, so a new name is tried, with at
    // most 9 attempts (tries 0 to 8); if the entry is missing or its kind is unreadable, the
    // failure had another cause and is returned.
    if (tries >= 8 || !kind || kind.value() == EntryKind::Missing) return make_error(file.error());
  }
}

// Writes `bytes` into a new file beside `target`; returns its path, the file flushed and closed.
Result<fs::path> write_beside(const fs::path& target, std::string_view bytes) {
  auto created = create_beside(target);
  if (!created) return make_error(created.error());
  auto [temporary, file] = std::move(created).value();
  Result<void> written = file.write_all(bytes.data(), bytes.size());
  // Each step runs only if the one before it worked; the flush comes before the close so the
  // content is written out before anything moves the file.
  if (written) written = file.flush();
  if (written) written = file.close();
  if (!written) {
    (void)file.close();
    (void)remove_file(temporary);
    return make_error(written.error());
  }
  return temporary;
}

}  // namespace

// -1 marks a File with no handle; a moved-from File gets -1, so its destructor closes nothing.
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() {
  (void)close();
}

// Takes over an already open handle, which the File then closes when it is destroyed.
File File::adopt(std::intptr_t handle) {
  File file;
  file.handle_ = handle;
  return file;
}

bool File::is_open() const {
  return handle_ != -1;
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), held_(std::move(other.held_)) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    let_go();
    path_ = std::exchange(other.path_, {});
    held_ = std::move(other.held_);
  }
  return *this;
}

PrivateFolder::~PrivateFolder() {
  let_go();
}

void PrivateFolder::let_go() {
  (void)held_.close();
  // With an empty path_ (moved from or already removed), the registry step is skipped.
  if (!path_.empty()) detail::register_in_use(path_, false);
}

Result<void> PrivateFolder::remove() {
  let_go();
  if (path_.empty()) return {};
  // exchange empties path_ before the tree is removed, so the destructor's let_go later does
  // nothing to the registry.
  return remove_tree(std::exchange(path_, {}));
}

// Folders already found acceptable; a shared_ptr lets copies of a FolderRule share them, and the
// mutex lets threads do so too.
struct FolderRule::Judged {
  std::mutex mutex;
  std::set<fs::path> safe;

  bool contains(const fs::path& folder) {
    std::lock_guard lock(mutex);
    return safe.count(folder) != 0;
  }
  void add(const fs::path& folder) {
    std::lock_guard lock(mutex);
    safe.insert(folder);
  }
};

// `was` is the changeable text from before the repair, as make_folder passes it to rule.repaired.
std::string repaired_folder_text(const fs::path& folder, std::string_view was) {
  return fmt::format(
      "{} could be changed by users without administrator rights ({}); it now belongs to "
      "administrators: Administrators and SYSTEM full control, Users read and execute",
      path_to_utf8(folder), was);
}

FolderRule administrators_rule(std::function<void(const fs::path&, const std::string&)> repaired) {
  FolderRule rule;
  rule.rights = FolderRights::Administrators;
  rule.repaired = std::move(repaired);
  // Only this rule gets a judged cache; a FolderRule without one judges every folder again on each
  // call.
  rule.judged = std::make_shared<FolderRule::Judged>();
  return rule;
}

namespace {

// Parents and created folders are all judged with this same trust setting.
constexpr TrustedAccounts destination_trust = TrustedAccounts::AlsoThisAccount;

// "{folder} can be changed by users without administrator rights (owned by …; changeable by
// …); nothing is written into it"
std::string unsafe_folder_text(const fs::path& folder, const LocationJudgement& judged,
                               std::string_view consequence) {
  // The owner, and the entry that lets users in when that is the reason.
  const std::string owned = "owned by " + judged.owner;
  // When changeable says nothing beyond the owner, it is shown once: "owned by X", not "owned by
  // X; owned by X".
  const std::string why = judged.changeable == owned
                              ? owned
                              : fmt::format("{}; {}", owned, judged.changeable);
  return fmt::format("{} can be changed by users without administrator rights ({}); {}",
                     path_to_utf8(folder), why, consequence);
}

// The folder `base` and every one above it, up to the root, under the parent rule.
Result<void> judge_parents(const fs::path& base, const FolderRule& rule) {
  std::error_code ec;
  // The walk needs an absolute path to reach the root; if absolute fails, the path is walked as it
  // was given.
  fs::path at = fs::absolute(base, ec);
  if (ec) at = base;
  for (;;) {
    // Cached folders are not judged again, but the walk still goes on above them.
    if (!rule.judged || !rule.judged->contains(at)) {
      if (auto safe = check_parent_safety(at, destination_trust); !safe) {
        return make_error(fmt::format(
            "{} can be changed by users without administrator rights ({}); nothing is written "
            "below it",
            path_to_utf8(at), safe.error()));
      }
      if (rule.judged) rule.judged->add(at);
    }
    // A path with no relative part is a root ("C:\" or "/") and ends the walk; the up == at test
    // ends it for any other path that is its own parent.
    if (!at.has_relative_path()) return {};
    fs::path up = at.parent_path();
    if (up == at) return {};
    at = std::move(up);
  }
}

// Makes `folder` when missing; under the administrators' rule, judges (and, owned by a trusted
// account, repairs) one that was there.
Result<void> make_folder(const fs::path& folder, const FolderRule& rule) {
  if (rule.judged && rule.judged->contains(folder)) return {};
  // made.value() is true when the folder was created here and false when it was already there;
  // under Inherited rights neither case is judged.
  auto made = detail::create_one_folder(folder, rule.rights);
  if (!made) return make_error(made.error());
  if (rule.rights == FolderRights::Inherited) return {};
  if (!made.value()) {
    auto judged = judge_location(folder, destination_trust);
    if (!judged) return make_error(fmt::format("{} is {}", path_to_utf8(folder), judged.error()));
    if (!judged.value().changeable.empty()) {
      const LocationJudgement before = judged.value();
      // Only a folder that is owned by a trusted account and is not a link gets repaired; any
      // other folder is refused as it stands.
      if (!before.owner_trusted || before.link)
        return make_error(unsafe_folder_text(folder, before, "nothing is written into it"));
      if (auto protected_now = protect_folder(folder); !protected_now) {
        return make_error(
            fmt::format("{} can be changed by users without administrator rights "
                        "({}), and its access list cannot be replaced: {}",
                        path_to_utf8(folder), before.changeable, protected_now.error()));
      }
      // The folder is judged again after protect_folder, so success is reported only when the new
      // access list really leaves no one else able to change it.
      auto again = judge_location(folder, destination_trust);
      if (!again || !again.value().changeable.empty()) {
        return make_error(unsafe_folder_text(folder, again ? again.value() : before,
                                             "nothing is written into it"));
      }
      if (rule.repaired) rule.repaired(folder, before.changeable);
    }
  }
  // A folder is cached only on success, whether it was made, already fine or repaired.
  if (rule.judged) rule.judged->add(folder);
  return {};
}

// Makes sure `base` is there: created with its parents when missing, under `rule`; under the
// administrators' rule the folders above it are judged.
Result<void> make_base(const fs::path& base, const FolderRule& rule) {
  if (rule.rights == FolderRights::Inherited) {
    std::error_code ec;
    fs::create_directories(base, ec);
    // The error is ignored if base is a folder anyway, for example one made by another process at
    // the same moment.
    if (ec && !fs::is_directory(base)) return make_error(error_message(ec));
    return {};
  }
  if (rule.judged && rule.judged->contains(base)) return {};
  // The missing folders from the first one that is there down to `base`.
  std::error_code ec;
  fs::path at = fs::absolute(base, ec);
  if (ec) at = base;
  // Example: base C:\a\b\c with only C:\a present: missing holds C:\a\b\c then C:\a\b, and at
  // stops at C:\a; C:\a and its parents are judged, then b and c are made from the top down.
  std::vector<fs::path> missing;
  for (;;) {
    auto kind = entry_kind(at);
    if (!kind) return make_error(kind.error());
    if (kind.value() != EntryKind::Missing) break;
    missing.push_back(at);
    fs::path up = at.parent_path();
    if (up == at) break;
    at = std::move(up);
  }
  // Parents are judged before anything is created, so no folder is made below a parent that fails
  // the check.
  if (auto parents = judge_parents(at, rule); !parents) return parents;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto made = make_folder(*it, rule); !made) return made;
  }
  return {};
}

}  // namespace

Result<fs::path> create_folders_below(const fs::path& base, const fs::path& relative,
                                      const FolderRule& rule) {
  // An empty base means the current folder.
  const fs::path root = base.empty() ? fs::path(".") : base;
  if (auto made = make_base(root, rule); !made) return make_error(made.error());
  fs::path at = root;
  for (const auto& part : relative) {
    // Empty and "." parts add nothing to the path.
    if (part.empty() || part == ".") continue;
    at /= part;
    if (auto made = make_folder(at, rule); !made) return make_error(made.error());
  }
  return at;
}

Result<fs::path> create_folders(const std::string& base, std::span<const std::string_view> parts,
                                const FolderRule& rule) {
  fs::path at = windows_path(base, {});
  if (!base.empty()) {
    if (auto made = make_base(at, rule); !made) return make_error(made.error());
  }
  bool first = true;
  for (auto part : parts) {
    // The first part is joined to base through windows_path; later parts are appended one at a
    // time, and each is made under the rule before the next.
    at = first ? windows_path(base, {part}) : at / path_from_utf8(std::string(part));
    first = false;
    if (auto made = make_folder(at, rule); !made) return make_error(made.error());
  }
  return at;
}

Result<File> create_or_truncate(const fs::path& path) {
  auto kind = entry_kind(path);
  if (!kind) return make_error(kind.error());
  // A link is refused so that nothing is written where it points; an existing file is removed and
  // a new one created in its place.
  if (kind.value() == EntryKind::Link) return make_error(detail::link_refused(path));
  if (kind.value() == EntryKind::File) {
    if (auto removed = remove_file(path); !removed) return make_error(removed.error());
  }
  return create_new_file(path);
}

Result<void> replace_file(const fs::path& target, std::string_view bytes) {
  auto temporary = write_beside(target, bytes);
  if (!temporary) return make_error(temporary.error());
  // The target is touched only once the new bytes are complete in the temporary; if the move
  // fails, the temporary is removed.
  auto moved = move_replacing(temporary.value(), target);
  if (!moved) (void)remove_file(temporary.value());
  return moved;
}

Result<void> replace_with_copy(const fs::path& source, const fs::path& target) {
  // Package files are small (plug-ins, settings, shortcuts): read whole, then replaced whole.
  auto bytes = read_file(source);
  if (!bytes) return make_error(bytes.error());
  return replace_file(target, bytes.value());
}

Result<void> replace_files_together(const std::vector<FileContent>& files) {
  std::vector<fs::path> written;
  auto discard = [&] {
    for (const auto& temporary : written) (void)remove_file(temporary);
  };
  for (const auto& file : files) {
    // Phase one writes every new content to a temporary; on any failure the temporaries written so
    // far are discarded before a single target is touched.
    auto temporary = write_beside(file.target, file.bytes);
    if (!temporary) {
      discard();
      return make_error(temporary.error());
    }
    written.push_back(std::move(temporary).value());
  }
  // The old contents are kept until every move has worked, to be put back otherwise.
  struct Kept {
    fs::path target;
    fs::path old;  // empty: there was no file
  };
  std::vector<Kept> replaced;
  auto undo = [&] {
    // Undo runs newest first, moving each backup over its target or removing a target that did not
    // exist before.
    for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
      if (it->old.empty()) {
        (void)remove_file(it->target);
      } else {
        (void)move_replacing(it->old, it->target);
      }
    }
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path& target = files[i].target;
    Kept kept{target, {}};
    auto kind = entry_kind(target);
    if (!kind) {  // without knowing what is there, nothing could be put back
      undo();
      discard();
      return make_error(kind.error());
    }
    if (kind.value() == EntryKind::File) {
      // An existing target is copied into a backup beside it rather than renamed, so the target
      // stays in place until move_replacing overwrites it.
      auto old = read_file(target);
      auto saved =
          old ? write_beside(target, old.value()) : Result<fs::path>(make_error(old.error()));
      if (!saved) {
        undo();
        discard();
        return make_error(saved.error());
      }
      kept.old = std::move(saved).value();
    }
    auto moved = move_replacing(written[i], target);
    if (!moved) {
      // This target was not replaced, so its new backup is deleted here; undo restores the targets
      // replaced before it.
      if (!kept.old.empty()) (void)remove_file(kept.old);
      undo();
      discard();
      return moved;
    }
    replaced.push_back(std::move(kept));
  }
  // Every move worked, so the backups are no longer needed.
  for (const auto& kept : replaced) {
    if (!kept.old.empty()) (void)remove_file(kept.old);
  }
  return {};
}
Result<std::string> read_file(const fs::path& source) {
  auto file = open_for_reading(source);
  if (!file) return make_error(file.error());
  return read_whole(file.value());
}

Result<std::string> read_whole(const File& file) {
  std::string bytes;
  // The file is read in 64 KiB chunks by offset until a read returns 0 bytes; a 100000-byte file
  // takes reads of 65536, 34464, then 0.
  std::vector<char> buffer(1 << 16);
  for (std::uint64_t offset = 0;;) {
    auto n = file.read_at(offset, buffer.data(), buffer.size());
    if (!n) return make_error(n.error());
    if (n.value() == 0) break;
    bytes.append(buffer.data(), n.value());
    offset += n.value();
  }
  return bytes;
}

}  // namespace deskforge::platform
