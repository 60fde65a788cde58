// The application object: the window's whole state, owned by the user-interface thread.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/runtime.h"
#include "base/task_events.h"
#include "tuning/network_profile.h"
#include "workflows/operations.h"
#include "workflows/settings.h"

namespace deskforge {

class LogFileWriter;

namespace dialog {
struct None {};
// The connection dialog: the PCC and CID for `operation`, one that needs them.
struct ConnectionSetup {
  Operation operation = Operation::FullSetup;
};
// The network dialog of an operation that tunes an adapter.
struct NetworkOptimizer {
  Operation operation = Operation::NetworkOptimization;
};
}  // namespace dialog

using ActiveDialog =
    std::variant<dialog::None, StepFailed, dialog::ConnectionSetup, dialog::NetworkOptimizer>;

inline constexpr std::string_view ready_status = "Ready — Select an operation from the left menu";
inline constexpr std::string_view no_admin_status =
    "Administrator privileges required! Please restart as Administrator.";
inline constexpr std::string_view idle_transfer_text = "Idle • 0.0 MB / 0.0 MB • 0.0 MB/s";

// How start-up asks the system; an unset function means the real one. Tests hand in their own.
struct AppEnvironment {
  std::function<bool()> is_admin;  // the administrator check
  // Adapter discovery, run as a job of the window's at start-up.
  std::function<std::vector<std::string>()> list_adapters;
  bool end_agent_programs = true;  // the start-up job that ends running agent programs
  // Clean-up and launch of "Close & Launch App", run as a job of the window's.
  std::function<void()> close_and_launch;
  // The program's location judged when elevated (`program_location_warning` of the running
  // executable): the warning text, or nullopt when only administrators can change it.
  std::function<std::optional<std::string>()> location_warning;
  // The settings file named by --config; unset: "deskforge.json" in the program's folder, which
  // may be missing.
  std::optional<std::filesystem::path> settings_file;
};

// The warning for a program at `executable` whose folder or file users without administrator
// rights can change (`platform::check_location_safety`), one line naming the folder, why and
// where to install; nullopt when only administrators can change both.
std::optional<std::string> program_location_warning(const std::filesystem::path& executable);

// True when `file` is in the folder `program_folder`.
bool in_program_folder(const std::filesystem::path& file,
                       const std::filesystem::path& program_folder);

// The same judgement of the settings file `settings` were read from: outside the program's
// folder `program_folder`, its folder and every folder above it (none may let anyone else
// rename or replace what it holds: platform::check_parent_safety); wherever it is, the file
// itself as judged through the handle it was read from (Settings::file_changeable). nullopt when
// only administrators can change them, or when no file was read.
std::optional<std::string> settings_location_warning(const Settings& settings,
                                                     const std::filesystem::path& program_folder);

// The warning for a settings file that holds a secret (`Settings::file_secrets`) and that users
// without administrator rights can read (`platform::check_read_privacy`): one line naming the
// file, the keys, who can read it and what to do; nullopt when no file was read, it holds no
// secret, or only administrators can read it.
std::optional<std::string> settings_privacy_warning(const Settings& settings);

// The settings file a run reads: the one named by --config, else "deskforge.json" in the
// program's folder.
std::filesystem::path settings_file_for(const std::optional<std::filesystem::path>& named);

// The INFO line naming the settings file used: "Settings: {path}" when `settings` were read
// from a file, else "Settings: built in (no {path})" for the default `file` that is missing.
std::string settings_source_text(const Settings& settings, const std::filesystem::path& file);

// Starts an operation's background task; the default runs the real operations.
using OperationLauncher = std::function<void(Runtime&, EventSender, OperationInputs)>;

// Sees each event once it is applied (a log line is then the last of `logs`).
using EventObserver = std::function<void(const TaskEvent&)>;

class SetupApp {
 public:
  explicit SetupApp(AppEnvironment environment, OperationLauncher launcher = {});
  // Writes the log lines still on their way to the file.
  ~SetupApp();

  std::unique_ptr<Runtime> runtime;
  EventSender events_tx;
  EventReceiver events_rx;
  ActiveDialog dialog;
  std::string status_text;
  std::vector<LogEntry> logs;
  std::string transfer_text{idle_transfer_text};
  std::string pcc_input;
  std::string cid_input;
  // Found by a job at start-up (`AdaptersFound`); empty until it has answered.
  std::vector<std::string> adapters;
  // Per adapter: whether its network settings have a saved baseline. Read by a job at start-up
  // and each time the network dialog opens, so that drawing reads no file; empty until read.
  std::vector<bool> adapters_with_baseline;
  std::array<OperationResult, operation_count> results{};
  unsigned selected_adapter = 0;
  float progress = 0.0f;
  bool is_admin = false;
  // Set at start-up when elevated and users without administrator rights can change the
  // program's folder or file; also logged as a WARNING line.
  std::optional<std::string> location_warning;
  // The effective settings, loaded at start-up (`load_settings`). When they are not valid,
  // `settings_error` holds the error, also logged as an ERROR line, and the operations that
  // download are locked; `settings` are then the built-in ones and never used.
  Settings settings = built_in_settings();
  std::optional<std::string> settings_error;
  // Set at start-up when elevated and users without administrator rights can change the folder
  // or file of a settings file outside the program's folder; also logged as a WARNING line.
  std::optional<std::string> settings_location_warning;
  // Set at start-up when the settings file holds a secret and users without administrator
  // rights can read it, elevated or not; also logged as a WARNING line.
  std::optional<std::string> settings_privacy_warning;
  // The settings file read is in the program's folder: judged with it.
  bool settings_beside_program = false;
  bool busy = false;
  bool use_file_share = false;
  NicProfile nic_profile = NicProfile::Default;
  DnsPreset dns_preset = DnsPreset::Unchanged;

  // Takes every waiting event, applies it and shows it to `observe`, one after another; a
  // failed step is answered after it was shown when the operation was started with an answer.
  // Returns whether an operation runs.
  bool drain_events(const EventObserver& observe = {});
  // While `observe` sees an event: the index in `logs` of the first line the event added
  // (`logs.size()` when it added none).
  std::size_t first_new_log = 0;

  // The one way an operation starts, from the window and from unattended mode: marks the app
  // busy, resets the progress for an operation that downloads and spawns the operation's task
  // with `inputs` (codes already validated), the app's settings and start-up's judgement of
  // the program's and the settings file's folders. With `on_step_failure`,
  // every failed step of the operation gets that answer instead of the step-failure dialog. An
  // operation that downloads does not start while the settings are not valid.
  void start_operation(OperationInputs inputs, std::optional<FailureDecision> on_step_failure = {});

  // A line for the window; its record goes to the log file from the log's own writer.
  void add_log(std::string_view level, std::string_view text);
  // Returns once every line added so far is in the log file.
  void flush_log();
  // The program's folder, where the log goes (platform::program_folder).
  std::filesystem::path program_folder() const;

  // Menu entry click: starts the operation or opens its dialog.
  void on_menu_click(Operation operation);
  bool menu_enabled() const { return is_admin && !busy; }
  // An entry of the menu: as the menu, and locked for an operation that downloads while the
  // settings are not valid.
  bool entry_enabled(Operation operation) const;

  // Whether a dialog may start its operation. The dialogs leave the menu usable, so an
  // operation may already run; two at once would share the work folder and the adapter, and
  // the first `Finished` would unlock the menu while the other still runs.
  bool can_start_from_dialog() const { return !busy; }

  // "✔  Confirm & Start" of the connection dialog: validates the two fields; an error goes to
  // the log and the status line, success closes the dialog and starts its workflow. Does
  // nothing while an operation runs.
  void confirm_connection();

  // "🚀  Apply Optimization" of the network dialog: with a valid adapter selected, closes the
  // dialog and starts the network optimisation (the progress stays as it is); otherwise, and
  // while an operation runs, nothing happens.
  void apply_network_optimization();

  // "↩️  Restore Saved Settings" of the network dialog: enabled when the selected adapter has a
  // saved baseline and no operation runs; closes the dialog and puts the baseline back.
  bool can_restore_network() const;
  void restore_network_settings();

  // The step-failure dialog's answer: closes the dialog, then sends the answer once.
  void answer_step_failure(FailureDecision decision);

  // The window's own jobs (adapter discovery, baseline reads) whose answers have not been
  // applied yet.
  std::size_t window_jobs_running() const { return window_jobs_running_; }

  // "🚀  Close & Launch App": starts the job that cleans the work folder and starts the agent
  // desktop; the window closes once it has ended (`launch_finished`). Once only.
  void close_and_launch();
  // Whether Close & Launch's job has ended: the clean-up is done and the agent desktop started.
  bool launch_finished() const;

  // Before the program ends: waits for Close & Launch's job when it was started, then for the
  // log lines still on their way to the file.
  void finish();

 private:
  SetupApp(std::pair<EventSender, EventReceiver> channel, AppEnvironment environment,
           OperationLauncher launcher);
  // Applies the event; it stays readable for an observer.
  void apply_event(TaskEvent& event);
  // Loads the settings from `named` (--config), else the default file, and logs the outcome.
  void load_start_up_settings(const std::optional<std::filesystem::path>& named);
  // Starts `operation` with the window's choices (source, adapter, profile, DNS preset).
  void start_from_window(Operation operation, std::string pcc = {}, std::string cid = {});
  // A job that lists the adapters with `list` (none: only `adapters`) and reads their
  // baselines; its answer is an `AdaptersFound` event.
  void find_adapters(std::function<std::vector<std::string>()> list);
  std::size_t window_jobs_running_ = 0;
  std::optional<std::future<void>> launch_done_;
  std::optional<FailureDecision> on_step_failure_;
  std::unique_ptr<LogFileWriter> log_writer_;
  std::function<void()> close_and_launch_;
  OperationLauncher launcher_;
};

// "Downloading • …" text of a progress event.
std::string transfer_text_for(const TransferStats& stats);

// Removes every leading "Status: ".
std::string strip_status_prefix(std::string text);

}  // namespace deskforge
