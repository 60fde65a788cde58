// The agent programs: ended before an installation, started again by "Close & Launch".
#pragma once

#include <array>
#include <string_view>
#include <vector>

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

// Starts "{SystemDrive}\kd\swdir\desktop.exe" when it exists, otherwise the Lumidor application in
// the Program Files (x86) folder; detached, without arguments, a failure ignored. With
// administrator rights a program whose file or folder standard users can change is not started
// (platform::check_location_safety): the next one is tried, else nothing starts.
void launch_agent_desktop(const WorkstationPaths& paths);

}  // namespace deskforge
