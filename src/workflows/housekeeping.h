// Housekeeping around the installation workflows.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "app/task_events.h"
#include "result.h"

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

// Files removed from the work folder after every installation workflow, in this order: the six
// archives, then the plug-in and desktop files that place_yqt_files copies out.
inline constexpr std::array<std::string_view, 13> work_files = {
    "KeldaneDesktop.zip",
    "SSL.zip",
    "webrix.zip",
    "Lumidor.zip",
    "Utils.zip",
    "norvex.zip",
    "YQT.xml",
    "LumidorPluginYQT.dll",
    "CustomPlugin.dll",
    "0900.00.HLT.Plugin.dll",
    "desktop.exe",
    "Keldane Desktop.lnk",
    "Desktopservice.dll",
};

// Folders the archives extract into, removed with everything in them after the files.
inline constexpr std::array<std::string_view, 5> work_folders = {
    "KeldaneDesktop", "SSL", "Lumidor", "Utils", "norvex",
};

// Copies the folder `source` into `destination`: every folder is created, every file copied
// over an existing one of the same name; other files at the destination stay. A symbolic link
// is copied as a link. A missing source is success and creates nothing. The first error ends
// the copy with the system's description; files copied before stay. Blocking.
Result<void> copy_tree(const std::filesystem::path& source,
                       const std::filesystem::path& destination);

// Copies "Utils\Desktop" of the work folder to "{SystemDrive}\kd\swdir", then "Utils\Pricemint"
// to "{ProgramFilesX86}\Common Files\Keldane International Shared". Blocking.
Result<void> copy_desktop_files();

// Deletes work_files, then removes work_folders with their contents, from the work folder.
// Names match whatever their letter case, as the Windows file system does. The executable,
// its fonts and the log file are never touched. Every error is ignored. Blocking.
void cleanup_work_folder();

// Starts "{SystemDrive}\kd\swdir\desktop.exe" when it exists, otherwise the Lumidor application in
// the Program Files (x86) folder; detached, without arguments, a failure ignored.
void launch_agent_desktop();

}  // namespace deskforge
