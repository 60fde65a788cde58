// Unpacking a package archive into the work folder or a folder of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace deskforge {

// The entry name as a relative path below the target, or nullopt when the name holds a NUL,
// starts at a root, has a drive or UNC prefix (or a colon in any component), or climbs above
// the target with "..".
// Both "/" and "\" separate components.
std::optional<std::filesystem::path> safe_relative_path(std::string_view name);

// Extracts every entry, in directory order, below `target` (absent: the work folder), with
// `password` for encrypted entries. Streams; nothing is rolled back on failure. Entry names
// are decoded from their stored bytes, whatever the process locale: UTF-8 for entries flagged
// so, code page 437 otherwise; a flagged name that is not UTF-8 fails the extraction. An
// archive without entries is extracted by writing nothing.
Result<void> extract_archive(const std::filesystem::path& archive,
                             const std::optional<std::filesystem::path>& target,
                             const std::optional<std::string>& password);

}  // namespace deskforge
