// Folders of a package copied into the workstation's folders.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "base/task_events.h"
#include "workflows/workstation_paths.h"

namespace deskforge {

// Copies the folder `source` into the folder `destination` (made with
// WindowsPlace::create_folders): every folder is created, every file replaced whole; other files at
// the destination stay. No link is followed: a link in the source is not copied and gets a
// WARNING line "Not copied (a link): {path}"; a folder of the destination that is a link fails
// the copy. A missing source is success and creates nothing. A folder that cannot be listed,
// an entry whose kind cannot be read and a failed create or copy end the copy with the
// system's description; files copied before stay. Blocking.
Result<void> copy_tree(const std::filesystem::path& source, const WindowsPlace& destination,
                       const EventSender& events);

// Copies "Utils\Desktop" of the work folder to "{SystemDrive}\kd\swdir", then "Utils\Pricemint"
// to "{ProgramFilesX86}\Common Files\Keldane International Shared". Blocking.
Result<void> copy_desktop_files(const std::filesystem::path& work, const WorkstationPaths& paths,
                                const EventSender& events);

}  // namespace deskforge
