// The parts of the file layer that are the same on every system.
#include "platform/files.h"

#include <fmt/format.h>

#include <mutex>
#include <random>
#include <set>
#include <utility>

#include "platform/platform.h"

namespace deskforge::platform {

namespace fs = std::filesystem;

namespace detail {

namespace {
std::mutex in_use_mutex;
std::set<fs::path> in_use;
}  // namespace

void register_in_use(const fs::path& folder, bool used) {
  std::lock_guard lock(in_use_mutex);
  if (used) {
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
  for (int tries = 0;; ++tries) {
    fs::path temporary = target;
    temporary += path_from_utf8(".~" + detail::random_name(8) + ".tmp");
    auto file = create_new_file(temporary);
    if (file) return std::pair{std::move(temporary), std::move(file).value()};
    // A name taken by chance is tried again; any other failure is the answer.
    auto kind = entry_kind(temporary);
    if (tries >= 8 || !kind || kind.value() == EntryKind::Missing) return make_error(file.error());
  }
}

// Writes `bytes` into a new file beside `target`; returns its path, the file flushed and closed.
Result<fs::path> write_beside(const fs::path& target, std::string_view bytes) {
  auto created = create_beside(target);
  if (!created) return make_error(created.error());
  auto [temporary, file] = std::move(created).value();
  Result<void> written = file.write_all(bytes.data(), bytes.size());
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
  if (!path_.empty()) detail::register_in_use(path_, false);
}

Result<void> PrivateFolder::remove() {
  let_go();
  if (path_.empty()) return {};
  return remove_tree(std::exchange(path_, {}));
}

Result<fs::path> create_folders_below(const fs::path& base, const fs::path& relative) {
  const fs::path root = base.empty() ? fs::path(".") : base;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec && !fs::is_directory(root)) return make_error(error_message(ec));
  fs::path at = root;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    at /= part;
    auto made = detail::create_one_folder(at);
    if (!made) return make_error(made.error());
  }
  return at;
}

Result<fs::path> create_folders(const std::string& base, std::span<const std::string_view> parts) {
  fs::path at = windows_path(base, {});
  if (!base.empty()) {
    std::error_code ec;
    fs::create_directories(at, ec);
    if (ec && !fs::is_directory(at)) return make_error(error_message(ec));
  }
  bool first = true;
  for (auto part : parts) {
    at = first ? windows_path(base, {part}) : at / path_from_utf8(std::string(part));
    first = false;
    auto made = detail::create_one_folder(at);
    if (!made) return make_error(made.error());
  }
  return at;
}

Result<void> replace_file(const fs::path& target, std::string_view bytes) {
  auto temporary = write_beside(target, bytes);
  if (!temporary) return make_error(temporary.error());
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
      if (!kept.old.empty()) (void)remove_file(kept.old);
      undo();
      discard();
      return moved;
    }
    replaced.push_back(std::move(kept));
  }
  for (const auto& kept : replaced) {
    if (!kept.old.empty()) (void)remove_file(kept.old);
  }
  return {};
}
Result<std::string> read_file(const fs::path& source) {
  auto file = open_for_reading(source);
  if (!file) return make_error(file.error());
  std::string bytes;
  std::vector<char> buffer(1 << 16);
  for (std::uint64_t offset = 0;;) {
    auto n = file.value().read_at(offset, buffer.data(), buffer.size());
    if (!n) return make_error(n.error());
    if (n.value() == 0) break;
    bytes.append(buffer.data(), n.value());
    offset += n.value();
  }
  return bytes;
}

}  // namespace deskforge::platform
