// Marks the agent desktop programs to start with administrator rights, machine-wide and for
// the current user, through the application-compatibility layers.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/task_events.h"
#include "tuning/value_data.h"

namespace deskforge {

inline constexpr const char* compatibility_layers_key =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
inline constexpr const char* run_as_admin_flag = "~ RUNASADMIN";

// The programs marked, as Windows paths whatever system builds them (the workflows name
// "{SystemDrive}\kd\swdir\desktop.exe", "{ProgramFilesX86}\Norvex\Lumidor\Norvex.Lumidor.App.exe"
// and "{SystemDrive}\kd\swdir\vistara.exe").
using RunAsAdminPrograms = std::array<std::string, 3>;

// Logged when the process runs as SYSTEM (as Intune and PDQ Deploy start it): SYSTEM's own
// registry hive is no user's, and nothing is written there.
inline constexpr const char* run_as_system_warning =
    "Running as SYSTEM: the current-user values are not written, recorded or restored (SYSTEM's "
    "own registry hive is no user's); the machine-wide values mark the programs for every user.";

// Whether a program may be marked: fails, with why, when users without administrator rights
// can change the program or a folder it is in.
using ProgramCheck = std::function<Result<void>(const std::string& program)>;

// What the operation does around its writes, both optional. `record` gets the values about to be
// written (each program marked, below HKEY_LOCAL_MACHINE, then below HKEY_CURRENT_USER) before
// the first write: when it fails, nothing is written and the procedure fails with its text.
// `check` runs after the last write.
struct RunAsAdminHooks {
  std::function<Result<void>(const std::vector<Planned>&)> record;
  std::function<void()> check;
};

// Where the values go. Default: below HKEY_LOCAL_MACHINE and, unless the process runs as SYSTEM,
// below HKEY_CURRENT_USER. Machine: below HKEY_LOCAL_MACHINE only (the current-user values are
// staged for each user's next logon instead). User: below HKEY_CURRENT_USER only (the per-user
// program, at a user's logon).
enum class LayersScope { Default, Machine, User };

// The values "~ RUNASADMIN" for `programs`, in the roots `scope` names.
std::vector<Planned> run_as_admin_values(const std::vector<std::string>& programs,
                                         LayersScope scope = LayersScope::Default);

// With `check`, each program is checked first; one that fails gets no value and a WARNING "Not
// marked to run as administrator: {program}: {why}". Then writes "~ RUNASADMIN" for each program
// marked in the Layers key, below HKEY_LOCAL_MACHINE first and HKEY_CURRENT_USER second, and logs
// "Run as Administrator configured in HKLM & HKCU". As SYSTEM only the machine's values are
// written ("… configured in HKLM") and run_as_system_warning follows. The first failure ends it
// with the system's description; a program not marked fails it once the others are written.
// With another `scope`, only its root is written ("… configured in HKLM", "… configured in
// HKCU"), without the SYSTEM warning. Blocking.
Result<void> configure_run_as_admin(const RunAsAdminPrograms& programs, const EventSender& events,
                                    const RunAsAdminHooks& hooks = {},
                                    const ProgramCheck& check = {},
                                    LayersScope scope = LayersScope::Default);

}  // namespace deskforge
