/*
 * Ends and detects the agent programs, copies folder trees out of the extracted work folder
 * without following links, and starts the agent desktop. copy_tree checks its source and creates
 * the destination. copy_contents then recurses, creating each folder before copying into it.
 * copy_desktop_files is two copy_tree calls in a row, and the second runs only after the first
 * succeeds.
 */
#include "workflows/housekeeping.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/location_safety.h"
#include "platform/platform.h"

namespace deskforge {

namespace fs = std::filesystem;

void terminate_processes(const EventSender& events) {
  for (auto name : agent_programs) {
    // A taskkill that cannot be run, or that exits non-zero, is not logged.
    auto out = platform::run_process("taskkill", {"/IM", std::string(name), "/F"});
    if (out && out.value().exit_code == 0) {
      send_log(events, LogLevel::Info, fmt::format("Terminated process: {}", name));
    }
  }
}

std::vector<std::string_view> running_agent_programs() {
  std::vector<std::string_view> running;
  for (auto name : agent_programs) {
    if (platform::is_process_running(std::string(name))) running.push_back(name);
  }
  return running;
}

namespace {

void skip_link(const fs::path& link, const EventSender& events) {
  send_log(events, LogLevel::Warning,
           fmt::format("Not copied (a link): {}", platform::path_to_utf8(link)));
}

// Copies the contents of `folder` below `target` (an existing folder), folders before their
// contents. Returns the first error.
Result<void> copy_contents(const fs::path& folder, const fs::path& target,
                           const EventSender& events) {
  // create_folders_below yields the created folder's path, which becomes the target of the
  // recursive call. The first error at any depth returns up through every level.
  auto entries = platform::list_folder(folder);
  if (!entries) return make_error(entries.error());
  for (const auto& entry : entries.value()) {
    const fs::path from = folder / entry.name;
    switch (entry.kind) {
      case platform::EntryKind::Folder: {
        auto made = platform::create_folders_below(target, entry.name);
        if (!made) return make_error(made.error());
        if (auto copied = copy_contents(from, made.value(), events); !copied) return copied;
        break;
      }
      case platform::EntryKind::File:
        if (auto copied = platform::replace_with_copy(from, target / entry.name); !copied)
          return copied;
        break;
      case platform::EntryKind::Link:
        skip_link(from, events);
        break;
      case platform::EntryKind::Missing:  // gone since the listing
      case platform::EntryKind::Other:    // devices, pipes: nothing to copy
        break;
    }
  }
  return {};
}

}  // namespace

Result<void> copy_tree(const fs::path& source, const WindowsPlace& destination_place,
                       const EventSender& events) {
  auto kind = platform::entry_kind(source);
  // A source whose kind cannot be read, a missing source and (below) a source that is a plain file
  // all return success without creating the destination.
  if (!kind || kind.value() == platform::EntryKind::Missing) return {};
  if (kind.value() == platform::EntryKind::Link) {
    skip_link(source, events);
    return {};
  }
  if (kind.value() != platform::EntryKind::Folder) return {};
  // The destination is created only once the source is known to be a folder.
  auto destination = destination_place.create_folders();
  if (!destination) return make_error(destination.error());
  return copy_contents(source, destination.value(), events);
}

Result<void> copy_desktop_files(const fs::path& work, const WorkstationPaths& paths,
                                const EventSender& events) {
  if (auto copied = copy_tree(work / "Utils" / "Desktop", paths.agent_desktop, events); !copied) {
    return copied;
  }
  return copy_tree(work / "Utils" / "Pricemint", paths.shared_files, events);
}

void launch_agent_desktop(const WorkstationPaths& paths) {
  // Started with our rights: a program in a place standard users can change (C:\kd is made
  // with the rights it inherits from the drive's root) is not started elevated.
  const auto startable = [](const fs::path& program) {
    auto kind = platform::entry_kind(program);
    if (!kind || kind.value() != platform::EntryKind::File) return false;
    // Without administrator rights any existing file is startable. With them, both the program's
    // folder and the file itself must pass the location check.
    return !platform::is_user_admin() || (platform::check_location_safety(program.parent_path()) &&
                                          platform::check_location_safety(program));
  };
  const fs::path desktop = paths.desktop_program().path();
  const fs::path lumidor = paths.lumidor_program().path();
  // The Lumidor program is tried only when desktop.exe is not startable. A desktop.exe launch that
  // fails does not fall back, because its result is dropped.
  if (startable(desktop)) {
    (void)platform::launch_detached(desktop);
  } else if (startable(lumidor)) {
    (void)platform::launch_detached(lumidor);
  }
}

}  // namespace deskforge
