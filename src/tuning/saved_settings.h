// Where the tuning operations keep what they changed: the folder "saved-settings" of the
// program's folder, the one place already closed to standard users once installed in Program
// Files (the program warns when it is not): ProgramData lets users create folders, so one made
// there first by a user would be theirs to change. What the files hold is change_record.h's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace deskforge {

// What Restore puts back: each value as it was before the program first changed it, or as it
// was before the latest run that changed it.
enum class SnapshotKind { Baseline, Last };

// "baseline" or "last", as --snapshot names them.
std::string_view snapshot_kind_name(SnapshotKind kind);

inline constexpr std::string_view saved_settings_folder_name = "saved-settings";

// {program folder}\saved-settings.
std::filesystem::path saved_settings_folder(const std::filesystem::path& program_folder);

}  // namespace deskforge
