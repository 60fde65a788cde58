/*
 * Copies a source folder tree into a destination place, one level at a time. copy_tree checks what
 * the source is, asks the destination place for its folder rule once, and creates the destination
 * root. copy_contents then walks the tree recursively: each subfolder is created below its parent
 * with the same rule, each file is replaced by a copy, and links are only logged.
 * copy_desktop_files runs two such copies in a fixed order and stops at the first failure.
 */
#include "workflows/tree_copy.h"

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/platform.h"

namespace deskforge {

namespace fs = std::filesystem;

namespace {

// Shared by the top-level check and the recursive walk, so a link at either level gets the same
// warning line.
void skip_link(const fs::path& link, const EventSender& events) {
  send_log(events, LogLevel::Warning,
           fmt::format("Not copied (a link): {}", platform::path_to_utf8(link)));
}

// Copies the contents of `folder` below `target` (an existing folder), folders before their
// contents. Returns the first error.
Result<void> copy_contents(const fs::path& folder, const fs::path& target,
                           const platform::FolderRule& rule, const EventSender& events) {
  auto entries = platform::list_folder(folder);
  if (!entries) return make_error(entries.error());
  for (const auto& entry : entries.value()) {
    const fs::path from = folder / entry.name;
    switch (entry.kind) {
      case platform::EntryKind::Folder: {
        // The folder that was made becomes the target of the recursion, so every depth is created
        // under the same rule.
        auto made = platform::create_folders_below(target, entry.name, rule);
        if (!made) return make_error(made.error());
        if (auto copied = copy_contents(from, made.value(), rule, events); !copied) return copied;
        break;
      }
      case platform::EntryKind::File:
        if (auto copied = platform::replace_with_copy(from, target / entry.name); !copied)
          return copied;
        break;
      case platform::EntryKind::Link:
        skip_link(from, events);
        break;
      // Both kinds are passed over without a log line and do not stop the copy.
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
  // A missing source ends here as success, before any destination folder is created.
  if (!kind || kind.value() == platform::EntryKind::Missing) return {};
  if (kind.value() == platform::EntryKind::Link) {
    skip_link(source, events);
    return {};
  }
  // A source that is a plain file or another kind of entry also creates nothing.
  if (kind.value() != platform::EntryKind::Folder) return {};
  const platform::FolderRule rule = destination_place.folder_rule(events);
  auto destination = destination_place.create_folders(rule);
  if (!destination) return make_error(destination.error());
  return copy_contents(source, destination.value(), rule, events);
}

Result<void> copy_desktop_files(const fs::path& work, const WorkstationPaths& paths,
                                const EventSender& events) {
  // The desktop tree goes first; if it fails, the Pricemint tree is not copied.
  if (auto copied = copy_tree(work / "Utils" / "Desktop", paths.agent_desktop, events); !copied) {
    return copied;
  }
  return copy_tree(work / "Utils" / "Pricemint", paths.shared_files, events);
}

}  // namespace deskforge
