#include "workflows/yqt_files.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/platform.h"

namespace deskforge {

namespace fs = std::filesystem;

namespace {

struct Placement {
  const char* file;
  fs::path destination;
};

}  // namespace

Result<void> place_yqt_files(const EventSender& events) {
  const fs::path work = platform::work_folder();
  const std::string program_files = platform::program_files_x86();
  const std::string drive = platform::system_drive();
  const std::string profile = platform::user_profile();
  auto plugin = [&](const char* name) {
    return platform::windows_path(program_files, {"Norvex", "Lumidor", "Plugins", name});
  };
  const std::array<Placement, 7> placements = {{
      {"YQT.xml",
       platform::windows_path(program_files, {"Norvex", "Lumidor", "PluginLocations", "YQT.xml"})},
      {"LumidorPluginYQT.dll", plugin("LumidorPluginYQT.dll")},
      {"CustomPlugin.dll", plugin("CustomPlugin.dll")},
      {"0900.00.HLT.Plugin.dll", plugin("0900.00.HLT.Plugin.dll")},
      {"desktop.exe", platform::windows_path(drive, {"kd", "swdir", "desktop.exe"})},
      {"Desktopservice.dll", platform::windows_path(drive, {"kd", "swdir", "Desktopservice.dll"})},
      {"Keldane Desktop.lnk", platform::windows_path(profile, {"Desktop", "Keldane Desktop.lnk"})},
  }};

  for (const auto& placement : placements) {
    const fs::path source = work / placement.file;
    std::error_code ec;
    if (const auto found = fs::status(source, ec); ec || !fs::exists(found)) continue;
    fs::create_directories(placement.destination.parent_path(), ec);
    ec.clear();
    ec = platform::copy_file_replacing(source, placement.destination);
    if (ec) return make_error(platform::error_message(ec));
    send_log(events, LogLevel::Info,
             fmt::format("Copied {} to {}", placement.file,
                         platform::path_to_utf8(placement.destination)));
  }

  std::error_code ignored;
  fs::remove(work / "Keldane TCP-IP (32-bit).lnk", ignored);
  return {};
}

}  // namespace deskforge
