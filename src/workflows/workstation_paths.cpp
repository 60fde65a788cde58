#include "workflows/workstation_paths.h"

#include "platform/files.h"
#include "platform/platform.h"

namespace deskforge {

WindowsPlace WindowsPlace::operator/(std::string_view part) const {
  WindowsPlace place = *this;
  place.parts.push_back(part);
  return place;
}

std::filesystem::path WindowsPlace::path() const {
  return platform::windows_path(base, parts);
}

std::string WindowsPlace::windows_text() const {
  std::string text = base;
  for (auto part : parts) {
    text += '\\';
    text.append(part);
  }
  return text;
}

Result<std::filesystem::path> WindowsPlace::create_folders() const {
  return platform::create_folders(base, parts);
}

std::array<std::string, 3> WorkstationPaths::run_as_admin_programs() const {
  return {desktop_program().windows_text(), lumidor_program().windows_text(),
          (agent_desktop / "vistara.exe").windows_text()};
}

WorkstationPaths resolve_workstation_paths() {
  const std::string drive = platform::system_drive();
  const std::string program_files = platform::program_files_x86();
  const std::string app_data = platform::app_data();
  WorkstationPaths paths;
  paths.program_folder = platform::program_folder();
  paths.program_data = platform::program_data();
  paths.agent_desktop = {drive, {"kd", "swdir"}};
  paths.machine_settings = {drive, {"kd", "machine"}};
  paths.lumidor = {program_files, {"Norvex", "Lumidor"}};
  paths.shared_files = {program_files, {"Common Files", "Keldane International Shared"}};
  paths.lumidor_settings = {app_data, {"Norvex", "Lumidor"}};
  paths.roaming_profile = {app_data, {}};
  paths.local_profile = {platform::local_app_data(), {}};
  paths.user_desktop = {platform::user_profile(), {"Desktop"}};
  return paths;
}

}  // namespace deskforge
