// The operating-system layer: one interface, a Win32 and a POSIX implementation.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"
#include "platform/files.h"

namespace deskforge::platform {

// Limits where the process loads libraries from later on (LoadLibrary, delay-loaded imports, a
// library's own loading) to the Windows system folder: nothing placed in the program's folder,
// the current directory or on PATH is picked up. Called first thing in main; the libraries in
// the program's import table were loaded before it. No-op on POSIX.
void restrict_library_search();

// The value of an environment variable, or nullopt when unset or not valid Unicode.
std::optional<std::string> env_value(const std::string& name);

// Environment values with their defaults.
std::string system_drive();    // SystemDrive, else "C:"
std::string program_data();    // PROGRAMDATA, else "C:\ProgramData"
std::string app_data();        // APPDATA, else ""
std::string local_app_data();  // LOCALAPPDATA, else ""
std::string user_profile();    // USERPROFILE, else ""
std::string
program_files_x86();  // PROGRAMFILES(x86), else PROGRAMFILES, else "C:\Program Files (x86)"

// `moment` in the local time zone.
std::tm local_time(std::time_t moment);

// The folder Windows is installed in when the environment does not say (SystemRoot, WINDIR
// unset): "C:\Windows" on Windows, none on the POSIX stand-in.
std::optional<std::string> default_windows_folder();

// Whether standard output is a terminal (not a file or a pipe).
bool stdout_is_terminal();

// The program's arguments after its name, as UTF-8: on Windows read from the wide command line
// (argv is in the ANSI code page), elsewhere argv as it is.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Whether HTTPS checks certificates against the system's own store (Windows) rather than the
// TLS library's bundle.
bool uses_system_certificate_store();

// Path of the running executable, when it can be determined.
std::optional<std::filesystem::path> executable_path();

// The folder that holds the executable; else the current directory; else ".".
// Determined anew at each call.
std::filesystem::path program_folder();

// Test hook: while alive, program_folder() answers `folder`.
class ProgramFolderOverride {
 public:
  explicit ProgramFolderOverride(std::filesystem::path folder);
  ~ProgramFolderOverride();
  ProgramFolderOverride(const ProgramFolderOverride&) = delete;
  ProgramFolderOverride& operator=(const ProgramFolderOverride&) = delete;
};

// Converts UTF-8 text to a native path (and back) so both systems handle non-ASCII names.
std::filesystem::path path_from_utf8(const std::string& utf8);
std::string path_to_utf8(const std::filesystem::path& path);

struct ProcessOutput {
  std::uint32_t exit_code = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

struct ProcessOptions {
  // The child's current folder; without one it starts in the system folder (system_folder()),
  // never in this process's current folder, which whoever started the program chose.
  std::optional<std::filesystem::path> working_dir;
  bool capture_output = true;  // false: both outputs are discarded
  // Variables set in the child's environment (name to value), each replacing an inherited one
  // of the same name (on Windows whatever its case); the rest is this process's environment.
  std::map<std::string, std::string> environment;
};

// The folder system programs start in: the Windows system folder (GetSystemDirectoryW, as
// C:\Windows\System32); the POSIX stand-in's is "/".
std::filesystem::path system_folder();

// Starts `program` hidden, with `args` as separate arguments, an empty standard input and both
// outputs read concurrently to their ends; waits for the exit. A program named by a path (a
// slash, backslash or colon in it) is started as given. A bare name ("cmd", "taskkill",
// "powershell") is a system program: Windows finds it in the system folders only, never in the
// executable's folder or the current directory; the POSIX stand-in looks it up on PATH.
// On Windows the child also gets NoDefaultCurrentDirectoryInExePath=1, so a command line run
// through cmd does not pick a bare program name from its current directory either.
// On a start failure returns the operating system's description of the error.
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options = {});

// An exit code for people: decimal, or "0x" and lower-case hex when the top bit is set (an
// NTSTATUS such as 0xc0000005).
std::string exit_code_text(std::uint32_t code);

// Whether a child's `exit_code` (from run_process) is the Windows exit code `windows_code`:
// equal on Windows; a POSIX exit status keeps only the low byte, so the stand-in compares that
// byte (3010 arrives as 194, 1618 as 82).
bool exit_code_is(std::uint32_t exit_code, std::uint32_t windows_code);

// The program and arguments that run one command line through the command interpreter:
// "cmd" "/D" "/C" line on Windows (/D: no AutoRun command from the registry runs first, as
// anyone who can write HKCU's Command Processor key could set one for an account that runs
// this program elevated); the POSIX stand-in runs it with /bin/sh -c, with the line's
// backslash separators turned into slashes ("SSL\setup.exe /S" runs SSL/setup.exe).
struct CommandLine {
  std::string program;
  std::vector<std::string> args;
};
CommandLine command_interpreter(const std::string& line);

// Whether a process of the program named `image_name` ("qmxmux.exe", any case) runs: on
// Windows a process snapshot (CreateToolhelp32Snapshot), whose names are the executables' file
// names, as taskkill /IM matches them; the POSIX stand-in reads /proc (the file name of each
// process's executable or of its first argument). False as well when the processes cannot be
// listed.
bool is_process_running(const std::string& image_name);

// Gives a file the execute permission (POSIX; Windows has no such bit and ignores it).
void mark_executable(const std::filesystem::path& file);

// Starts a program without arguments and without waiting for it.
Result<void> launch_detached(const std::filesystem::path& program);

// Starts `program` without arguments and without waiting for it, as the file that was judged:
// it is opened without following a link and held while `judge` looks at the open file and
// until the process has started (Windows: without write or delete sharing, so nobody can change,
// rename or replace it meanwhile; POSIX stand-in: started through the open descriptor). An
// error of `judge` starts nothing and is the result.
using OpenFileJudge = std::function<Result<void>(const File& program)>;
Result<void> launch_judged(const std::filesystem::path& program, const OpenFileJudge& judge);

// Whether the process runs with administrator rights (POSIX stand-in: effective uid 0).
bool is_user_admin();

// Whether the process runs as the local SYSTEM account (its token's user is S-1-5-18), as
// Intune and PDQ Deploy start programs: HKEY_CURRENT_USER is then SYSTEM's own hive. The POSIX
// stand-in answers yes when DESKFORGE_SYSTEM_ACCOUNT is "1": root there already stands for the
// administrator, and its registry has one user hive whoever runs it.
bool runs_as_system();

// Test hook: while alive, runs_as_system() answers `answer`.
class RunsAsSystemOverride {
 public:
  explicit RunsAsSystemOverride(bool answer);
  ~RunsAsSystemOverride();
  RunsAsSystemOverride(const RunsAsSystemOverride&) = delete;
  RunsAsSystemOverride& operator=(const RunsAsSystemOverride&) = delete;
};

// The account the process runs as, as a string SID: "S-1-5-21-…" for a user, "S-1-5-18" for
// SYSTEM. The POSIX stand-in answers "S-1-5-18" when runs_as_system() says so, else
// DESKFORGE_USER_SID when it is set and not empty, else "S-1-5-21-1000-1000-1000-" and the uid.
std::string current_user_sid();

namespace detail {
// The per-system answer of runs_as_system(), without the test hook.
bool process_runs_as_system();
}  // namespace detail

// The name of the domain the computer is joined to; nullopt for a workgroup or a computer on
// its own (NetGetJoinInformation). The POSIX stand-in answers DESKFORGE_DOMAIN when it is set
// and not empty.
std::optional<std::string> joined_domain();

// Connects the standard outputs of a program started without a console of its own (on Windows
// a GUI-subsystem program): outputs handed over as a pipe or a file (as deployment agents do)
// are kept; otherwise they go to the console of the program that started this one. Returns
// false when they lead nowhere: no console to attach to and neither output redirected (started
// from Explorer). The POSIX stand-in's outputs always lead somewhere.
bool connect_standard_outputs();

// Shows `text` in a modal message box with an error icon, titled `title`, and returns once it
// is closed. For a program whose outputs lead nowhere; the POSIX stand-in writes `text` to
// standard error instead.
void show_error_message(const std::string& title, const std::string& text);

// The Windows command line for `program` and `args`: each argument quoted the standard way
// (as the C runtime's argument parser reads it back) when it is empty or holds a blank, a tab
// or a double quote.
std::string windows_command_line(const std::string& program, const std::vector<std::string>& args);

// The words for an error code: the operating system's own description for a system error (on
// Windows through the wide-character API, so localised texts arrive intact), else the
// category's message.
std::string error_message(const std::error_code& ec);

// The operating system's description of an error number: `errno` values on POSIX, Win32 error
// and registry status codes on Windows (through the wide-character API, so localised texts
// arrive intact).
std::string error_text(std::uint32_t code);

// The operating system's description of its last error code.
std::string last_error_text();

}  // namespace deskforge::platform

namespace deskforge::platform {

// A path written the Windows way from an environment value and components: base, then "\" and
// each component ("C:" with {"kd", "swdir"} gives C:\kd\swdir; an empty base gives a path from the
// root of the current drive). The POSIX stand-in builds the same text with "/" and reads
// backslashes in `base` as separators. With no components the result is `base` alone.
std::filesystem::path windows_path(const std::string& base,
                                   std::span<const std::string_view> parts);
inline std::filesystem::path windows_path(const std::string& base,
                                          std::initializer_list<std::string_view> parts) {
  return windows_path(base, std::span<const std::string_view>(parts.begin(), parts.size()));
}

}  // namespace deskforge::platform
