// Unattended mode: one operation run from the command line, without a window, for deployment
// tools that judge the program by its exit code and its output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task_events.h"
#include "workflows/operations.h"

namespace deskforge {

namespace ExitCode {
inline constexpr int Success = 0;
inline constexpr int Failed = 1;         // the operation finished with errors or failed
inline constexpr int Stopped = 2;        // stopped at a failed step
inline constexpr int Usage = 64;         // bad arguments; nothing ran
inline constexpr int NoPermission = 77;  // no administrator rights; nothing ran
// Users can change the program's folder or the settings file's, or the settings are not valid;
// nothing ran.
inline constexpr int UnsafeLocation = 78;
// Agent programs run and --if-agents-running is fail; nothing ran. Intune and SCCM retry it.
inline constexpr int AgentsRunning = 1618;
// The operation succeeded; an installer asked for a restart (Intune's and SCCM's soft reboot).
inline constexpr int RestartRequired = 3010;
}  // namespace ExitCode

inline constexpr std::string_view program_version = "1.0.0";

// The command-line names of the operations, in menu order ("full-setup", …).
std::string_view operation_argument(Operation operation);

// What the command line asks for.
struct UnattendedOptions {
  OperationInputs inputs;
  FailureDecision on_step_failure = FailureDecision::Stop;
  bool json = false;
  bool allow_unsafe_location = false;   // run even from a folder users can change
  bool fail_if_agents_running = false;  // --if-agents-running fail: end none, exit 1618 instead
  std::optional<std::string> adapter;   // --adapter; unset: the only adapter there is
  bool allow_public_dns = false;        // public DNS servers even on a domain member
  std::optional<std::filesystem::path> config;  // --config; unset: the file beside the program
  bool print_config = false;  // --print-config: show the effective settings, run nothing
  // --make-catalogue FOLDER --serial N: write the catalogue of the packages in FOLDER.
  std::optional<std::filesystem::path> make_catalogue;
  std::uint64_t serial = 0;
  // --verify-catalogue FILE --key KEY.pem: check a catalogue and FILE.sig as a workstation would.
  std::optional<std::filesystem::path> verify_catalogue;
  std::filesystem::path key;
};

// The parse's outcome: options to run, or an exit with texts for stdout and stderr (--help,
// --version, or a bad argument with the usage text).
struct ParsedArguments {
  std::optional<UnattendedOptions> options;
  int exit_code = ExitCode::Success;
  std::string out;
  std::string err;
  std::string usage;  // the usage text, for an error found later
};

// `args` without the program name. Checks every value, the operation's required codes (with
// `validate_agency_ids`, which also trims them) and that no option is given to an operation
// that does not use it.
ParsedArguments parse_unattended_arguments(const std::vector<std::string>& args);

// The adapter to optimise or restore: the one named by --adapter, else the only one found; with
// more than one and none named, an error listing them. An error names the problem.
Result<std::string> choose_adapter(const std::optional<std::string>& requested,
                                   const std::vector<std::string>& adapters);

// One event as a single JSON line (no line feed): "type", "time" and the event's fields.
// For `step_failed`, `answer` is the decision sent back; `finished` carries the operation's
// exit code (`exit_code_for`).
std::string json_log_line(std::string_view time, std::string_view level, std::string_view text);
std::string json_event_line(const TaskEvent& event, std::string_view time,
                            std::optional<FailureDecision> answer = {});

// "[HH:MM:SS] LEVEL text"
std::string human_log_line(std::string_view time, std::string_view level, std::string_view text);

// The exit code of a finished operation: success 0, or 3010 when an installer asked for a
// restart; a stop answered at a failed step 2, any other failure 1 (both whatever the restart).
int exit_code_for(const Finished& finished);

// --print-config: the effective settings (`describe_settings`, the password hidden) and exit 0;
// settings that are not valid give their error on standard error and exit 78.
int print_config(const std::optional<std::filesystem::path>& config);

// --make-catalogue: the catalogue of the six packages in `folder` (make_catalogue, dated now)
// on standard output and exit 0; a package missing or unreadable on standard error and exit 1.
int make_catalogue_command(const std::filesystem::path& folder, std::uint64_t serial);

// --verify-catalogue: `file` and `file`.sig judged as a workstation judges them before a full
// setup (every package needed; no serial recorded yet), with the one key in `key`. "Catalogue
// accepted: serial {n} of {created}" on standard output and exit 0, or "Catalogue refused:
// {file}: {reason}" on standard error and exit 1.
int verify_catalogue_command(const std::filesystem::path& file, const std::filesystem::path& key);

// Runs the unattended mode with the process's arguments (argv[0] is the program) and returns
// the exit code. Creates no window; starts nothing when the arguments are bad.
int run_unattended(int argc, char** argv);

// The WARNING line (also in the log file) of a run that found agent programs running with
// --if-agents-running fail: "Agent programs are running: {names, comma-separated}. Nothing was
// ended or run (--if-agents-running fail); try again later."
std::string agents_running_text(const std::vector<std::string_view>& running);

}  // namespace deskforge
