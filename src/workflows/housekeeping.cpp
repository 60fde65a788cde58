#include "workflows/housekeeping.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"

namespace deskforge {

namespace fs = std::filesystem;

void terminate_processes(const EventSender& events) {
  for (auto name : agent_programs) {
    auto out = platform::run_process("taskkill", {"/IM", std::string(name), "/F"});
    if (out && out.value().exit_code == 0) {
      send_log(events, LogLevel::Info, fmt::format("Terminated process: {}", name));
    }
  }
}

namespace {

// Copies one entry that is not a folder: a symbolic link as a link, anything else by content.
std::error_code copy_entry(const fs::path& from, const fs::file_status& status,
                           const fs::path& to) {
  std::error_code ec;
  if (fs::is_symlink(status)) {
    // A link is replaced as a whole; never write through a link already at the target.
    const auto existing = fs::symlink_status(to, ec);
    if (!ec && fs::exists(existing) && !fs::is_directory(existing)) fs::remove(to, ec);
    ec.clear();
    fs::copy_symlink(from, to, ec);
    return ec;
  }
  return platform::copy_file_replacing(from, to);
}

// Copies the contents of `folder` below `target`, folders before their contents. A folder
// that cannot be listed is skipped. Returns the first error of a create or a copy.
std::error_code copy_contents(const fs::path& folder, const fs::path& target) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path to = target / it->path().filename();
    std::error_code status_ec;
    const fs::file_status status = it->symlink_status(status_ec);
    if (status_ec) continue;
    if (fs::is_directory(status)) {
      fs::create_directories(to, ec);
      if (ec) return ec;
      if (auto failed = copy_contents(it->path(), to)) return failed;
    } else {
      fs::create_directories(target, ec);
      if (ec) return ec;
      if (auto failed = copy_entry(it->path(), status, to)) return failed;
    }
  }
  return {};
}

// ASCII letters folded to lower case, the way the Windows file system compares these names.
std::string fold_case(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

struct WorkEntry {
  fs::path path;
  std::string folded_name;
  bool is_folder = false;  // a real folder, not a link to one
};

}  // namespace

Result<void> copy_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  const fs::file_status root = fs::status(source, ec);
  if (ec || !fs::exists(root)) return {};
  // An empty destination means the current directory.
  const fs::path target = destination.empty() ? fs::path(".") : destination;
  if (fs::is_directory(root)) {
    fs::create_directories(target, ec);
    if (ec) return make_error(platform::error_message(ec));
    if (auto failed = copy_contents(source, target))
      return make_error(platform::error_message(failed));
    return {};
  }
  // A single file maps to the destination itself.
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return make_error(platform::error_message(ec));
  }
  if (auto failed = copy_entry(source, root, target))
    return make_error(platform::error_message(failed));
  return {};
}

Result<void> copy_desktop_files() {
  const fs::path work = platform::work_folder();
  if (auto copied = copy_tree(work / "Utils" / "Desktop",
                              platform::windows_path(platform::system_drive(), {"kd", "swdir"}));
      !copied) {
    return copied;
  }
  return copy_tree(work / "Utils" / "Pricemint",
                   platform::windows_path(platform::program_files_x86(),
                                          {"Common Files", "Keldane International Shared"}));
}

void cleanup_work_folder() {
  const fs::path work = platform::work_folder();

  // What the program itself keeps in the work folder: the executable, its fonts, the log file.
  std::vector<std::string> kept = {"fonts", "norvex_install.log"};
  const std::optional<fs::path> executable = platform::executable_path();
  if (executable) kept.push_back(fold_case(platform::path_to_utf8(executable->filename())));

  std::vector<WorkEntry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(work, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string folded = fold_case(platform::path_to_utf8(it->path().filename()));
    bool keep = false;
    for (const auto& name : kept) keep = keep || folded == name;
    std::error_code same_ec;
    if (executable && fs::equivalent(it->path(), *executable, same_ec)) keep = true;
    if (keep) continue;
    std::error_code status_ec;
    const bool is_folder = fs::is_directory(it->symlink_status(status_ec));
    entries.push_back({it->path(), folded, is_folder});
  }

  for (auto name : work_files) {
    const std::string folded = fold_case(name);
    for (const auto& entry : entries) {
      if (entry.is_folder || entry.folded_name != folded) continue;
      std::error_code ignored;
      fs::remove(entry.path, ignored);
    }
  }
  for (auto name : work_folders) {
    const std::string folded = fold_case(name);
    for (const auto& entry : entries) {
      if (!entry.is_folder || entry.folded_name != folded) continue;
      std::error_code ignored;
      fs::remove_all(entry.path, ignored);
    }
  }
}

void launch_agent_desktop() {
  const fs::path desktop =
      platform::windows_path(platform::system_drive(), {"kd", "swdir", "desktop.exe"});
  std::error_code ec;
  const fs::path program =
      fs::exists(desktop, ec)
          ? desktop
          : platform::windows_path(platform::program_files_x86(),
                                   {"Norvex", "Lumidor", "Norvex.Lumidor.App.exe"});
  (void)platform::launch_detached(program);
}

}  // namespace deskforge
