// The names of archive entries: decoded from their stored bytes, and checked before anything is
// written under them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace deskforge {

// The entry name as a relative path below the target, or nullopt when the name holds a NUL,
// starts at a root, has a drive or UNC prefix (or a colon in any component), climbs above
// the target with "..", or has a component Windows treats specially: a device name (CON, PRN,
// AUX, NUL, COM1-9, LPT1-9, also with an extension, in any case; CONIN$, CONOUT$) or one
// ending in a dot or a space, which Windows strips, so that two names would meet.
// Both "/" and "\" separate components.
std::optional<std::filesystem::path> safe_relative_path(std::string_view name);

// The entry name as UTF-8: the stored bytes as they are for entries flagged UTF-8, decoded from
// code page 437 otherwise. A flagged name that is not valid UTF-8 cannot be decoded.
Result<std::string> decode_entry_name(std::string_view raw_name, bool utf8_flag);

// True for a name that ends in a separator: the entry is a folder.
bool is_directory_name(std::string_view name);

}  // namespace deskforge
