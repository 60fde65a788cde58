/*
 * Describes workstation places and the checks made on them. resolve_workstation_paths reads the
 * environment once and turns each value into a WindowsPlace: a base, static components below it,
 * the variable it came from, and who owns the folders made for it. Callers extend a place with
 * operator/ and read it as a native path or as Windows text. create_folders makes its folders
 * under the rule from folder_rule. check_program_place uses these to prepare and judge a program's
 * folder and file.
 */
#include "workflows/workstation_paths.h"

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/location_safety.h"
#include "platform/platform.h"

namespace deskforge {

// Used by create_folders when a place's base is empty, so the error names the variable, such as
// APPDATA.
std::string empty_variable_text(std::string_view variable) {
  return fmt::format(
      "The environment variable {} is empty: nothing is written in its place (never in the "
      "current folder)",
      variable);
}

// Only the view is stored, not the text, so `part` must outlive the returned place; the header
// asks for static storage.
WindowsPlace WindowsPlace::operator/(std::string_view part) const {
  WindowsPlace place = *this;
  place.parts.push_back(part);
  return place;
}

std::filesystem::path WindowsPlace::path() const {
  return platform::windows_path(base, parts);
}

// Uses backslashes whatever the host system is: base "C:" with parts {"kd", "swdir"} gives
// "C:\kd\swdir", and no parts gives the base alone.
std::string WindowsPlace::windows_text() const {
  std::string text = base;
  for (auto part : parts) {
    text += '\\';
    text.append(part);
  }
  return text;
}

// Inherited places get a default rule. Other places get the administrators' rule, whose callback
// logs each repaired folder as a WARNING. `events` is captured by copy so the rule can be kept
// after this call returns.
platform::FolderRule WindowsPlace::folder_rule(const EventSender& events) const {
  if (rights == platform::FolderRights::Inherited) return {};
  return platform::administrators_rule(
      [events](const std::filesystem::path& folder, const std::string& was) {
        send_log(events, LogLevel::Warning, platform::repaired_folder_text(folder, was));
      });
}

Result<std::filesystem::path> WindowsPlace::create_folders(const EventSender& events) const {
  return create_folders(folder_rule(events));
}

Result<std::filesystem::path> WindowsPlace::create_folders(const platform::FolderRule& rule) const {
  // Checked before the platform call, so an empty value never turns into a path relative to the
  // current folder.
  if (base.empty()) return make_error(empty_variable_text(variable));
  return platform::create_folders(base, parts, rule);
}

// The order here matches the indexes 0 to 2 that run_as_admin_programs reads.
std::array<WindowsPlace, 3> WorkstationPaths::run_as_admin_places() const {
  return {desktop_program(), lumidor_program(), agent_desktop / "vistara.exe"};
}

std::array<std::string, 3> WorkstationPaths::run_as_admin_programs() const {
  const auto places = run_as_admin_places();
  return {places[0].windows_text(), places[1].windows_text(), places[2].windows_text()};
}

Result<void> check_program_place(const WindowsPlace& program, const EventSender& events) {
  // Drops the file name to get its folder. A place with no parts keeps its base, so that base
  // itself is what gets made.
  WindowsPlace folder = program;
  if (!folder.parts.empty()) folder.parts.pop_back();
  if (auto made = folder.create_folders(events); !made) return make_error(made.error());
  const std::filesystem::path file = program.path();
  auto kind = platform::entry_kind(file);
  if (!kind) return make_error(kind.error());
  // A missing file passes: its folders are ready and there is nothing left to judge.
  if (kind.value() == platform::EntryKind::Missing) return {};
  auto judged = platform::judge_location(file, platform::TrustedAccounts::AlsoThisAccount);
  if (!judged) return make_error(fmt::format("{} is {}", program.windows_text(), judged.error()));
  // Only Administrators places refuse a file that others can change; an Inherited place passes
  // whatever `changeable` holds.
  if (program.rights == platform::FolderRights::Administrators &&
      !judged.value().changeable.empty()) {
    return make_error(fmt::format("{} is {}", program.windows_text(), judged.value().changeable));
  }
  return {};
}

WorkstationPaths resolve_workstation_paths() {
  const std::string drive = platform::system_drive();
  const std::string program_files = platform::program_files_x86();
  const std::string app_data = platform::app_data();
  WorkstationPaths paths;
  paths.program_folder = platform::program_folder();
  paths.program_data = platform::program_data();
  // Places outside a user's profile get administrators' folders, while the profile places below
  // keep the Inherited default.
  constexpr auto administrators = platform::FolderRights::Administrators;
  paths.agent_desktop = {drive, {"kd", "swdir"}, "SystemDrive", administrators};
  paths.machine_settings = {drive, {"kd", "machine"}, "SystemDrive", administrators};
  paths.lumidor = {program_files, {"Norvex", "Lumidor"}, "ProgramFiles(x86)", administrators};
  paths.shared_files = {program_files,
                        {"Common Files", "Keldane International Shared"},
                        "ProgramFiles(x86)",
                        administrators};
  paths.lumidor_settings = {app_data, {"Norvex", "Lumidor"}, "APPDATA"};
  // No components, so these stand for the profile roots themselves.
  paths.roaming_profile = {app_data, {}, "APPDATA"};
  paths.local_profile = {platform::local_app_data(), {}, "LOCALAPPDATA"};
  paths.user_desktop = {platform::user_profile(), {"Desktop"}, "USERPROFILE"};
  return paths;
}

}  // namespace deskforge
