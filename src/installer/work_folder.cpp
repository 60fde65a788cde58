/*
 * Makes and sweeps the folders operations work in. ensure_work_folder makes a given folder with
 * its parents, and create_work_folder makes a private one, named with work_folder_prefix, under a
 * parent. remove_left_work_folders deletes such prefixed folders that no operation holds. Failures
 * name the path through quoted_text's escaping.
 */
#include "installer/work_folder.h"

#include <fmt/format.h>

#include "platform/platform.h"

namespace deskforge {

std::string quoted_path(const std::filesystem::path& path) {
  return quoted_text(platform::path_to_utf8(path));
}

// Wraps text in double quotes, escaping backslash, quote and control characters; bytes from 0x80
// up pass unchanged, so UTF-8 names stay readable.
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

Result<std::filesystem::path> ensure_work_folder(const std::filesystem::path& folder) {
  auto made = platform::create_folders_below(folder, {});
  if (!made) {
    return make_error(
        fmt::format("Failed to access work dir {}: {}", quoted_path(folder), made.error()));
  }
  return folder;
}

Result<platform::PrivateFolder> create_work_folder(const std::filesystem::path& parent) {
  auto made = platform::create_private_folder(parent, work_folder_prefix);
  if (!made) {
    return make_error(
        fmt::format("Failed to access work dir {}: {}", quoted_path(parent), made.error()));
  }
  return made;
}

void remove_left_work_folders(const std::filesystem::path& parent) {
  auto entries = platform::list_folder(parent);
  // A parent that cannot be listed leaves everything in place, and a failed removal below is
  // ignored as well.
  if (!entries) return;
  // Names are compared as the system stores them, never converted.
  const std::filesystem::path prefix = platform::path_from_utf8(std::string(work_folder_prefix));
  for (const auto& entry : entries.value()) {
    if (entry.kind != platform::EntryKind::Folder) continue;
    if (!entry.name.native().starts_with(prefix.native())) continue;
    const std::filesystem::path folder = parent / entry.name;
    // One a running operation works in stays, with what is in it.
    if (!platform::is_private_folder(folder) || platform::folder_in_use(folder)) continue;
    (void)platform::remove_tree(folder);
  }
}

}  // namespace deskforge
