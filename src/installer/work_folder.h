// The work folder: where downloads, extraction, installer runs and the log file live.
#pragma once

#include <filesystem>
#include <string>

#include "result.h"

namespace deskforge {

// Creates the work folder with all missing parents; returns its path or
// "Failed to access work dir {path}: {error}".
Result<std::filesystem::path> ensure_work_folder();
Result<std::filesystem::path> ensure_folder(const std::filesystem::path& folder);

// A path in quoted, escaped form: backslashes and quotes escaped, control characters as
// escape sequences.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace deskforge
