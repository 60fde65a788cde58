/*
 * Copies a fixed list of plug-in, program and shortcut files from the top of the work folder into
 * the workstation places from WorkstationPaths. Each destination folder is made with its place's
 * rule before the copy. Files not found are skipped, and the first failure ends the step.
 */
#include "workflows/yqt_files.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/platform.h"

namespace deskforge {

namespace fs = std::filesystem;

namespace {

struct Placement {
  std::string_view file;
  WindowsPlace folder;  // the destination
};

}  // namespace

Result<void> place_yqt_files(const fs::path& work, const WorkstationPaths& paths,
                             const EventSender& events) {
  const WindowsPlace plugins = paths.lumidor / "Plugins";
  // Rows are copied in this order, and a failure leaves the later rows uncopied.
  const std::array<Placement, 7> placements = {{
      {"YQT.xml", paths.lumidor / "PluginLocations"},
      {"LumidorPluginYQT.dll", plugins},
      {"CustomPlugin.dll", plugins},
      {"0900.00.HLT.Plugin.dll", plugins},
      {"desktop.exe", paths.agent_desktop},
      {"Desktopservice.dll", paths.agent_desktop},
      {desktop_shortcut_name, paths.user_desktop},
  }};

  for (const auto& placement : placements) {
    const fs::path file = platform::path_from_utf8(std::string(placement.file));
    const fs::path source = work / file;
    auto kind = platform::entry_kind(source);
    // A file whose kind cannot be read is skipped just like a missing one, not reported.
    if (!kind || kind.value() == platform::EntryKind::Missing) continue;
    // A folder on the way that is a link fails the row, as a failed copy does.
    auto folder = placement.folder.create_folders(events);
    if (!folder) return make_error(folder.error());
    const fs::path destination = folder.value() / file;
    // The copy's error is returned as it is.
    if (auto copied = platform::replace_with_copy(source, destination); !copied) return copied;
    send_log(events, LogLevel::Info,
             fmt::format("Copied {} to {}", placement.file, platform::path_to_utf8(destination)));
  }

  (void)platform::remove_file(work / "Keldane TCP-IP (32-bit).lnk");
  return {};
}

}  // namespace deskforge
