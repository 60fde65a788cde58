// Where the agent's programs and files go on the workstation, resolved once per operation.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/task_events.h"
#include "platform/files.h"

namespace deskforge {

// A folder or file written the Windows way: an environment value and the components below it
// (see platform::windows_path).
struct WindowsPlace {
  std::string base;
  std::vector<std::string_view> parts;  // texts with static storage
  // The environment variable `base` was read from ("APPDATA"), for the error when it is empty.
  std::string_view variable;
  // Whom the folders made for it belong to: outside a user's profile, administrators.
  platform::FolderRights rights = platform::FolderRights::Inherited;

  // The place with one more component.
  WindowsPlace operator/(std::string_view part) const;
  // The place as a native path (platform::windows_path).
  std::filesystem::path path() const;
  // The place as a Windows path whatever system builds it ("C:\kd\swdir\desktop.exe"), as
  // registry value names spell it.
  std::string windows_text() const;
  // How its folders are made and judged; a folder given the administrators' access list on the
  // way is logged as a WARNING ("{folder} could be changed by users without administrator
  // rights ({why}); it now belongs to administrators …").
  platform::FolderRule folder_rule(const EventSender& events) const;
  // Makes sure the place is a folder (platform::create_folders with folder_rule); returns its
  // path. An empty environment value is an error naming the variable, never the current folder.
  Result<std::filesystem::path> create_folders(const EventSender& events) const;
  // The same with a rule of folder_rule, shared with the folders made below it.
  Result<std::filesystem::path> create_folders(const platform::FolderRule& rule) const;
};

// The desktop shortcut the tools archive brings.
inline constexpr std::string_view desktop_shortcut_name = "Keldane Desktop.lnk";

// The workstation's places. Each is the environment value it is written from (read once, with
// the defaults of platform::system_drive and its siblings) and its components.
struct WorkstationPaths {
  std::filesystem::path program_folder;  // the program's folder (platform::work_folder)
  std::string program_data;              // {PROGRAMDATA}: the browser runtime's folder
  WindowsPlace agent_desktop;            // {SystemDrive}\kd\swdir
  WindowsPlace machine_settings;         // {SystemDrive}\kd\machine
  WindowsPlace lumidor;                  // {ProgramFilesX86}\Norvex\Lumidor
  WindowsPlace shared_files;      // {ProgramFilesX86}\Common Files\Keldane International Shared
  WindowsPlace lumidor_settings;  // {APPDATA}\Norvex\Lumidor
  WindowsPlace roaming_profile;   // {APPDATA}
  WindowsPlace local_profile;     // {LOCALAPPDATA}
  WindowsPlace user_desktop;      // {USERPROFILE}\Desktop

  // "{SystemDrive}\kd\swdir\desktop.exe".
  WindowsPlace desktop_program() const { return agent_desktop / "desktop.exe"; }
  // "{ProgramFilesX86}\Norvex\Lumidor\Norvex.Lumidor.App.exe".
  WindowsPlace lumidor_program() const { return lumidor / "Norvex.Lumidor.App.exe"; }
  // The programs marked to run with administrator rights, as Windows paths: the agent desktop,
  // the Lumidor application and "{SystemDrive}\kd\swdir\vistara.exe".
  std::array<std::string, 3> run_as_admin_programs() const;
  // The same programs as places.
  std::array<WindowsPlace, 3> run_as_admin_places() const;
};

// Whether `program` may be started with administrator rights: the folders it is in are made
// sure of with their place's rule (made when missing, judged and repaired when there), and the
// program file, when there, is judged with the same rule ("{file} is owned by …"). Blocking.
Result<void> check_program_place(const WindowsPlace& program, const EventSender& events);

// The error for a place whose environment value is empty.
std::string empty_variable_text(std::string_view variable);

// Reads the environment and the program's folder once.
WorkstationPaths resolve_workstation_paths();

}  // namespace deskforge
