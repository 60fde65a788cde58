// Settings recorded before the tuning operations change them, so that they can be put back.
// Each subject (one network adapter, the Run As Admin values) has one JSON file per kind in
// the folder "saved-settings" of the program's folder: the baseline, taken before the program
// first changed anything and never overwritten, and the last, taken before the latest change.
// The program's folder is the one place already closed to standard users once installed in
// Program Files (the program warns when it is not): ProgramData lets users create folders, so
// one made there first by a user would be theirs to change.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/registry.h"

namespace deskforge {

enum class SnapshotKind { Baseline, Last };

// "baseline" or "last", as --snapshot names them.
std::string_view snapshot_kind_name(SnapshotKind kind);

inline constexpr std::string_view saved_settings_folder_name = "saved-settings";

// {program folder}\saved-settings.
std::filesystem::path saved_settings_folder(const std::filesystem::path& program_folder);

// The subject of an adapter's network settings: "network-" and the name with every byte but
// ASCII letters, digits, "-" and "_" written as %XX, so any name gives one file name.
std::string network_subject(std::string_view adapter);
inline constexpr std::string_view run_as_admin_subject = "run-as-admin";

// "{folder}\{subject}.{kind}.json".
std::filesystem::path snapshot_path(const std::filesystem::path& folder, std::string_view subject,
                                    SnapshotKind kind);

// Writes `json` as the subject's baseline when it has none yet, then as its last snapshot.
// The folder is made when missing. The baseline is made as a new file, so that one already
// there (made meanwhile by another run, too) is never replaced; the last is replaced whole.
// Anything but a missing baseline or a baseline file there is an error, and then nothing is
// written. Returns the baseline's path.
Result<std::filesystem::path> store_snapshot(const std::filesystem::path& folder,
                                             std::string_view subject, std::string_view json);

// Whether the subject has a snapshot of that kind: false only when nothing is there; another
// entry than a file, or a path that cannot be looked at, is an error.
Result<bool> snapshot_exists(const std::filesystem::path& folder, std::string_view subject,
                             SnapshotKind kind);

// The same for the window's buttons, where an error only leaves Restore disabled (Restore
// itself reports it): true when snapshot_exists says so.
bool has_snapshot(const std::filesystem::path& folder, std::string_view subject, SnapshotKind kind);

// The snapshot's text; "No saved settings ({kind}) in {path}" when there is none.
Result<std::string> load_snapshot(const std::filesystem::path& folder, std::string_view subject,
                                  SnapshotKind kind);

// One registry value as it is or was: its type and data, or absent. A value of another type
// than REG_DWORD or REG_SZ is Other: recorded, but never written back.
struct SavedRegistryValue {
  enum class Type { Absent, Dword, String, Other };
  platform::RegistryRoot root = platform::RegistryRoot::LocalMachine;
  std::string key;
  std::string name;
  Type type = Type::Absent;
  std::uint32_t dword = 0;
  std::string text;

  bool same_data(const SavedRegistryValue& other) const {
    return type == other.type && dword == other.dword && text == other.text;
  }
};

// The value as it is now: absent only when the key or the value is not there; any other
// failure to read it is an error with the system's description.
Result<SavedRegistryValue> read_registry_value(platform::RegistryRoot root, const std::string& key,
                                               const std::string& name);

// The data for a log line: "24", "\"~ RUNASADMIN\"", "absent" or "not a DWORD or text".
std::string describe_data(const SavedRegistryValue& value);

// Puts the value back: its data written, or removed when it was absent (already absent is
// success). The system's description on failure; a value without a key is refused.
Result<void> write_back(const SavedRegistryValue& value);

// The saved data of `saved` (its type and data only) at a place the program names itself: a
// file's root, key and name never decide where Restore writes.
SavedRegistryValue saved_at(platform::RegistryRoot root, const std::string& key,
                            const std::string& name, const SavedRegistryValue& saved);

// {"root": "HKLM"|"HKCU", "key": …, "name": …, "type": "REG_DWORD"|"REG_SZ"|"absent"|"other",
//  "data": number or text}. Reading takes the root, the name, the type and the data; the key
// is left empty (it is written for the reader of the file only), so that a value read from a
// file is written back only through saved_at.
void to_json(nlohmann::json& json, const SavedRegistryValue& value);
void from_json(const nlohmann::json& json, SavedRegistryValue& value);

}  // namespace deskforge
