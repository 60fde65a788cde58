/*
 * Names a snapshot kind as --snapshot spells it, and builds the saved-settings folder path under
 * the program's folder.
 */
#include "tuning/saved_settings.h"

#include "platform/platform.h"

namespace deskforge {

std::string_view snapshot_kind_name(SnapshotKind kind) {
  return kind == SnapshotKind::Baseline ? "baseline" : "last";
}

std::filesystem::path saved_settings_folder(const std::filesystem::path& program_folder) {
  return program_folder / platform::path_from_utf8(std::string(saved_settings_folder_name));
}

}  // namespace deskforge
