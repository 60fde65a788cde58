// The part of an operation that belongs to the person who works at the desk (their profile's
// files and their "~ RUNASADMIN" values, see operation_parts). Run by a user with administrator
// rights it goes into that user's profile. Run as SYSTEM (as fleet tools start the program), or
// when asked, it is staged instead: written into "{PROGRAMDATA}\Norvex\Deskforge\user-part", a
// folder only administrators can change, and registered with Active Setup, which starts the
// per-user program (norvex_deskforge_user) once in each user's context at their next logon; that
// program copies the staged part into the user's profile. Nothing is ever written into SYSTEM's
// own profile.
//
// The staged folder holds the profile's places under the names of the variables they come from
// ("APPDATA\Norvex\Lumidor\Lumidor.QueueCountConfig.xml", "LOCALAPPDATA\…",
// "USERPROFILE\Desktop\Keldane Desktop.lnk") and the user's values in "user-values.json".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/task_events.h"
#include "tuning/run_as_admin.h"
#include "workflows/workstation_paths.h"

namespace deskforge {

// --user-part: into the running account's profile now, staged for each user's next logon, or
// both.
enum class UserPartMode { Now, AtLogon, Both };

// Where a run's user part goes.
struct UserPartPlan {
  bool into_profile = true;  // the profile of the account the program runs as
  bool staged = false;       // the staged folder, for each user's next logon
};

// The one decision: as SYSTEM (the account the program runs as, never what the profile
// variables look like) only staged; otherwise as `mode` says.
UserPartPlan plan_user_part(UserPartMode mode);

// The Active Setup entry, below HKEY_LOCAL_MACHINE.
inline constexpr const char* active_setup_key =
    "SOFTWARE\\Microsoft\\Active Setup\\Installed Components\\"
    "{6F3B2C1D-8E4A-4B7F-9C2D-5A1E0F7B3D94}";
inline constexpr const char* active_setup_name = "Norvex Deskforge user part";

// The per-user program, beside the main program (platform::executable_file_name gives its file).
inline constexpr std::string_view user_program_name = "norvex_deskforge_user";

// The file of the staged values.
inline constexpr std::string_view staged_values_name = "user-values.json";

// "{PROGRAMDATA}\Norvex\Deskforge\user-part", owned by administrators.
WindowsPlace user_part_folder(const WorkstationPaths& paths);

// `paths` with each user place moved into the staged folder (owned by administrators there).
WorkstationPaths staged_paths(const WorkstationPaths& paths);

// Makes the staged folder and its desktop folder (the shortcut goes only onto a desktop that
// exists). `staged` as staged_paths made it. Blocking.
Result<void> prepare_staging(const WorkstationPaths& staged, const EventSender& events);

// Writes the user's "~ RUNASADMIN" values for `programs` into the staged folder, replacing what
// was staged before. Blocking.
Result<void> stage_user_values(const WorkstationPaths& paths, const RunAsAdminPrograms& programs,
                               const EventSender& events);

// Registers what is staged with Active Setup: StubPath (the per-user program's full path,
// quoted), Version raised ("1,0,0,{n}", n one more than the entry's), IsInstalled 1 and the
// display name. Logs and returns "User part staged for each user's next logon ({n} files, {m}
// values)", counting everything staged. Blocking.
Result<std::string> register_user_part(const WorkstationPaths& paths, const EventSender& events);

// Deletes the Active Setup entry and the staged folder; what is already in profiles stays.
// Blocking.
Result<void> remove_user_part(const WorkstationPaths& paths, const EventSender& events);

// Copies the staged part into the profile of the account the program runs as (`paths` as
// resolve_workstation_paths reads them for it) with copy_tree's rules, and writes the staged
// values below HKEY_CURRENT_USER, recorded for restore in `saved` (by the account's SID). A
// staged folder users without administrator rights can change is refused: nothing is copied.
// Logs "User part placed for {SID} ({n} files, {m} values)". Blocking.
Result<void> apply_user_part(const WorkstationPaths& paths, const std::filesystem::path& saved,
                             const EventSender& events);

// The per-user program's own places: its log "{LOCALAPPDATA}\Norvex\Deskforge\user-part.log"
// and the record of the values it changed "{LOCALAPPDATA}\Norvex\Deskforge\saved-settings".
WindowsPlace user_part_home(const WorkstationPaths& paths);

}  // namespace deskforge
