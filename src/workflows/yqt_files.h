// Places the YQT plug-in, the Keldane desktop files and the desktop shortcut from the work folder.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "base/task_events.h"
#include "workflows/workstation_paths.h"

namespace deskforge {

// Copies, in order and over existing files, each of these found at the top of the work folder:
// "YQT.xml" into "{ProgramFilesX86}\Norvex\Lumidor\PluginLocations"; "LumidorPluginYQT.dll",
// "CustomPlugin.dll" and "0900.00.HLT.Plugin.dll" into "{ProgramFilesX86}\Norvex\Lumidor\Plugins";
// "desktop.exe" and "Desktopservice.dll" into "{SystemDrive}\kd\swdir"; "Keldane Desktop.lnk" into
// "{USERPROFILE}\Desktop". Each copy logs "Copied {file name} to {destination}". Then deletes
// "Keldane TCP-IP (32-bit).lnk" from the work folder. A missing file is skipped; a failed copy
// ends the step at once with the system's description, before the deletion. Blocking.
Result<void> place_yqt_files(const std::filesystem::path& work, const WorkstationPaths& paths,
                             const EventSender& events);

}  // namespace deskforge
