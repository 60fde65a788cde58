// Marks the agent desktop programs to start with administrator rights, machine-wide and for
// the current user, through the application-compatibility layers.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "base/result.h"
#include "base/task_events.h"

namespace deskforge {

inline constexpr const char* compatibility_layers_key =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
inline constexpr const char* run_as_admin_flag = "~ RUNASADMIN";

// The programs marked, as Windows paths whatever system builds them (the workflows name
// "{SystemDrive}\kd\swdir\desktop.exe", "{ProgramFilesX86}\Norvex\Lumidor\Norvex.Lumidor.App.exe"
// and "{SystemDrive}\kd\swdir\vistara.exe").
using RunAsAdminPrograms = std::array<std::string, 3>;

// Logged after the values when the process runs as SYSTEM (as Intune and PDQ Deploy start it).
inline constexpr const char* run_as_system_warning =
    "Running as SYSTEM: the HKCU values went into SYSTEM's own registry hive, where no user sees "
    "them. Run this operation as the agent's account to mark the programs for that user.";

// Whether a program may be marked: fails, with why, when users without administrator rights
// can change the program or a folder it is in.
using ProgramCheck = std::function<Result<void>(const std::string& program)>;

// Writes "~ RUNASADMIN" for each of `programs` in the Layers key, below HKEY_LOCAL_MACHINE first
// and HKEY_CURRENT_USER second, then logs "Run as Administrator configured in HKLM & HKCU", and the
// warning above when the process runs as SYSTEM. The first failure ends it with the system's
// description. `record`, when given, runs first: when it fails, nothing is written and the
// procedure fails with its text. With `check`, each program is checked before anything is
// written; one that fails gets no value and a WARNING "Not marked to run as administrator:
// {program}: {why}", and the procedure, once the others are written, fails. Blocking.
using RecordFirst = std::function<Result<void>()>;
Result<void> configure_run_as_admin(const RunAsAdminPrograms& programs, const EventSender& events,
                                    const RecordFirst& record = {}, const ProgramCheck& check = {});

}  // namespace deskforge
