// Housekeeping around the installation workflows.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/task_events.h"
#include "workflows/workstation_paths.h"

namespace deskforge {

// Agent programs ended before anything is installed, in this order.
inline constexpr std::array<std::string_view, 9> agent_programs = {
    "Norvex.Lumidor.App.exe", "qmxmux.exe",  "vistara.exe",
    "vistaralistener.exe",    "swrun.exe",   "relay.exe",
    "quickRoute.exe",         "desktop.exe", "FastFare9K.exe",
};

// Runs "taskkill /IM {name} /F" hidden for each agent program, one after another, and logs
// "Terminated process: {name}" for each that exits with 0. Everything else is ignored.
// Blocking.
void terminate_processes(const EventSender& events);

// The agent programs that run now (platform::is_process_running), in the order above.
std::vector<std::string_view> running_agent_programs();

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

// Starts "{SystemDrive}\kd\swdir\desktop.exe" when it exists, otherwise the Lumidor application in
// the Program Files (x86) folder; detached, without arguments, a failure ignored. With
// administrator rights a program whose file or folder standard users can change is not started
// (platform::check_location_safety): the next one is tried, else nothing starts.
void launch_agent_desktop(const WorkstationPaths& paths);

}  // namespace deskforge
