// Housekeeping around the installation workflows.
#pragma once

#include <array>
#include <string_view>

#include "app/task_events.h"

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

}  // namespace deskforge
