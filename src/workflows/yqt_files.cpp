#include "workflows/yqt_files.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/platform.h"

namespace deskforge {

namespace fs = std::filesystem;

namespace {

struct Placement {
  const char* file;
  std::string base;  // the destination folder: an environment value and components below it
  std::initializer_list<std::string_view> folders;
};

}  // namespace

Result<void> place_yqt_files(const fs::path& work, const EventSender& events) {
  const std::string program_files = platform::program_files_x86();
  const std::string drive = platform::system_drive();
  const std::string profile = platform::user_profile();
  const std::array<Placement, 7> placements = {{
      {"YQT.xml", program_files, {"Norvex", "Lumidor", "PluginLocations"}},
      {"LumidorPluginYQT.dll", program_files, {"Norvex", "Lumidor", "Plugins"}},
      {"CustomPlugin.dll", program_files, {"Norvex", "Lumidor", "Plugins"}},
      {"0900.00.HLT.Plugin.dll", program_files, {"Norvex", "Lumidor", "Plugins"}},
      {"desktop.exe", drive, {"kd", "swdir"}},
      {"Desktopservice.dll", drive, {"kd", "swdir"}},
      {"Keldane Desktop.lnk", profile, {"Desktop"}},
  }};

  for (const auto& placement : placements) {
    const fs::path source = work / placement.file;
    auto kind = platform::entry_kind(source);
    if (!kind || kind.value() == platform::EntryKind::Missing) continue;
    // A folder on the way that is a link fails the row, as a failed copy does.
    auto folder = platform::create_folders(placement.base, placement.folders);
    if (!folder) return make_error(folder.error());
    const fs::path destination = folder.value() / platform::path_from_utf8(placement.file);
    if (auto copied = platform::replace_with_copy(source, destination); !copied) return copied;
    send_log(events, LogLevel::Info,
             fmt::format("Copied {} to {}", placement.file, platform::path_to_utf8(destination)));
  }

  (void)platform::remove_file(work / "Keldane TCP-IP (32-bit).lnk");
  return {};
}

}  // namespace deskforge
