// The work folders: each operation downloads into, unpacks into and installs from a private
// folder of its own, made fresh in the program's folder and removed at its end.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/files.h"

namespace deskforge {

// Names of the work folders start with this; with their owner, it tells them apart from
// anything the program did not make.
inline constexpr std::string_view work_folder_prefix = "deskforge-work-";

// Makes a new private work folder for one operation in the program's folder `parent` (see
// platform::create_private_folder); "Failed to access work dir {path}: {error}" when it
// cannot be made.
Result<platform::PrivateFolder> create_work_folder(const std::filesystem::path& parent);

// Removes the work folders that earlier runs left in the program's folder `parent`: folders named
// with work_folder_prefix that this program made (platform::is_private_folder) and that no running
// operation works in (platform::folder_in_use). Nothing else is touched; an
// odd name never stops the rest. Blocking.
void remove_left_work_folders(const std::filesystem::path& parent);

// Makes sure `folder` exists, creating missing parents; returns it, or
// "Failed to access work dir {path}: {error}".
Result<std::filesystem::path> ensure_work_folder(const std::filesystem::path& folder);

// A path in quoted, escaped form: backslashes and quotes escaped, control characters as
// escape sequences.
std::string quoted_path(const std::filesystem::path& path);
// The same for a UTF-8 text.
std::string quoted_text(std::string_view text);

}  // namespace deskforge
