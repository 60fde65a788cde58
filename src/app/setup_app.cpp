/*
 * Holds the state the setup window draws: status and transfer texts, progress, log lines,
 * per-operation results, the adapter list and the open dialog. It turns menu clicks and dialog
 * answers into operations run on a Runtime. Jobs started with spawn_blocking and the operation
 * launcher report back only by sending TaskEvents through events_tx. drain_events, called at the
 * start of each frame by update, applies them in arrival order. busy is set when an operation
 * starts and cleared by its Finished event. The free functions judge who may change the program's
 * and the settings file's folders, or read the settings file, and build the warning texts that are
 * logged at start-up and passed to every operation.
 */
#include "app/setup_app.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/activity_log.h"
#include "installer/work_folder.h"
#include "platform/location_safety.h"
#include "platform/platform.h"
#include "tuning/network_adapters.h"
#include "tuning/network_snapshot.h"
#include "tuning/saved_settings.h"
#include "workflows/agent_programs.h"
#include "workflows/connection_config.h"
#include "workflows/operations.h"

namespace deskforge {

namespace {
// Whole percent, truncated: 0.4567 gives 45. NaN and non-positive values give 0, and values too
// large for the type saturate instead of being cast out of range.
std::uint32_t percent_of(float fraction) {
  const float percent = fraction * 100.0f;
  if (std::isnan(percent) || percent <= 0.0f) return 0;
  if (percent >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(percent);
}

// The one text of the window's WARNING line and of unattended mode's refusal.
std::string location_warning_text(const std::filesystem::path& folder, std::string_view what,
                                  std::string_view reason) {
  return fmt::format(
      "The program's folder {} can be changed by users without administrator rights ({} is {}); "
      "install the program into %ProgramFiles%\\Norvex\\Deskforge and start it from there.",
      platform::path_to_utf8(folder), what, reason);
}

// The window's WARNING line and unattended mode's refusal for a settings file elsewhere.
std::string settings_location_warning_text(const std::filesystem::path& folder,
                                           std::string_view what, std::string_view reason) {
  return fmt::format(
      "The settings file's folder {} can be changed by users without administrator rights ({} "
      "is {}); keep the settings file beside the program or in a folder only administrators can "
      "change.",
      platform::path_to_utf8(folder), what, reason);
}

// When the executable's path cannot be found, the program folder is still reported with a warning
// rather than passed as unexamined.
std::optional<std::string> running_program_location_warning() {
  const auto executable = platform::executable_path();
  if (!executable) {
    return location_warning_text(platform::program_folder(), "the program file",
                                 "not examinable (its path cannot be determined)");
  }
  return program_location_warning(*executable);
}

}  // namespace

namespace {

// The first of `folder` and `file` that users without administrator rights can change: what
// it is ("the folder" or the file's name) and why.
struct ChangeableByUsers {
  std::string what;
  std::string reason;
};

// The folder is checked first, so its problem is reported even if the file also fails. The file is
// named by its filename only. The error text of check_location_safety becomes the reason.
std::optional<ChangeableByUsers> changeable_by_users(const std::filesystem::path& folder,
                                                     const std::filesystem::path& file) {
  if (auto safe = platform::check_location_safety(folder); !safe) {
    return ChangeableByUsers{"the folder", safe.error()};
  }
  if (auto safe = platform::check_location_safety(file); !safe) {
    return ChangeableByUsers{platform::path_to_utf8(file.filename()), safe.error()};
  }
  return std::nullopt;
}

}  // namespace

// No warning only when both the executable's folder and the executable itself pass.
std::optional<std::string> program_location_warning(const std::filesystem::path& executable) {
  const std::filesystem::path folder = executable.parent_path();
  auto changeable = changeable_by_users(folder, executable);
  if (!changeable) return std::nullopt;
  return location_warning_text(folder, changeable->what, changeable->reason);
}

bool in_program_folder(const std::filesystem::path& file,
                       const std::filesystem::path& program_folder) {
  // Compared as written, never through a link (a junction could make any folder "equivalent").
  std::error_code error;
  // Errors from absolute are ignored. A relative file is made absolute against the current
  // directory, not the program folder.
  const std::filesystem::path folder = std::filesystem::absolute(file, error).parent_path();
  const std::filesystem::path program = std::filesystem::absolute(program_folder, error);
  return folder.lexically_normal() == program.lexically_normal();
}

std::optional<std::string> settings_location_warning(const Settings& settings,
                                                     const std::filesystem::path& program_folder) {
  if (!settings.file) return std::nullopt;
  const std::filesystem::path& file = *settings.file;
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::absolute(file, error).parent_path();
  if (!in_program_folder(file, program_folder)) {
    if (auto safe = platform::check_location_safety(folder); !safe)
      return settings_location_warning_text(folder, "the folder", safe.error());
    // Nobody else may rename or replace a folder above it either.
    for (std::filesystem::path up = folder.parent_path(); !up.empty(); up = up.parent_path()) {
      if (auto safe = platform::check_parent_safety(up, platform::TrustedAccounts::Administrators);
          !safe) {
        return settings_location_warning_text(folder, platform::path_to_utf8(up), safe.error());
      }
      if (!up.has_relative_path()) break;
    }
  }
  // The file itself as it was read, also beside the program: one moved there keeps its rights.
  if (!settings.file_changeable.empty()) {
    return settings_location_warning_text(folder, platform::path_to_utf8(file.filename()),
                                          settings.file_changeable);
  }
  return std::nullopt;
}

// Only a settings file that holds secret keys is checked. Each key is quoted, and the word is
// "key" or "keys" by count, giving for two keys: keys "a", "b".
std::optional<std::string> settings_privacy_warning(const Settings& settings) {
  if (!settings.file || settings.file_secrets.empty()) return std::nullopt;
  auto hidden = platform::check_read_privacy(*settings.file);
  if (hidden) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& key : settings.file_secrets) keys.push_back(fmt::format("\"{}\"", key));
  return fmt::format(
      "The settings file {} holds a password ({} {}) and can be read by users without "
      "administrator rights (it is {}); let only administrators and SYSTEM read it.",
      platform::path_to_utf8(*settings.file), keys.size() == 1 ? "key" : "keys",
      fmt::join(keys, ", "), hidden.error());
}

// A named file is used as given; otherwise the default settings file name is looked for in the
// program folder.
std::filesystem::path settings_file_for(const std::optional<std::filesystem::path>& named) {
  return named ? *named : platform::program_folder() / std::string(settings_file_name);
}

std::string settings_source_text(const Settings& settings, const std::filesystem::path& file) {
  if (settings.file) return "Settings: " + platform::path_to_utf8(*settings.file);
  return fmt::format("Settings: built in (no {})", platform::path_to_utf8(file));
}

// Without a known total, the text omits the total and the percent. Sizes show one decimal, so
// 12.34 of 100 reads 12.3 MB / 100.0 MB.
std::string transfer_text_for(const TransferStats& stats) {
  if (stats.total_mb > 0) {
    return fmt::format("Downloading • {:.1f} MB / {:.1f} MB • Speed: {:.1f} MB/s ({}%)",
                       stats.downloaded_mb, stats.total_mb, stats.speed_mbps,
                       percent_of(stats.fraction));
  }
  return fmt::format("Downloading • {:.1f} MB • Speed: {:.1f} MB/s", stats.downloaded_mb,
                     stats.speed_mbps);
}

// Removes every leading "Status: ", so "Status: Status: Ready" becomes "Ready"; occurrences later
// in the text stay.
std::string strip_status_prefix(std::string text) {
  constexpr std::string_view prefix = "Status: ";
  std::size_t start = 0;
  while (std::string_view(text).substr(start).starts_with(prefix)) start += prefix.size();
  return text.substr(start);
}

// Creates a fresh event channel and delegates to the constructor that takes one.
SetupApp::SetupApp(AppEnvironment environment, OperationLauncher launcher)
    : SetupApp(make_channel<TaskEvent>(), std::move(environment), std::move(launcher)) {}

SetupApp::SetupApp(std::pair<EventSender, EventReceiver> channel, AppEnvironment environment,
                   OperationLauncher launcher)
    : events_tx(std::move(channel.first)),
      events_rx(std::move(channel.second)),
      log_writer_(std::make_unique<LogFileWriter>(platform::program_folder())),
      close_and_launch_(std::move(environment.close_and_launch)),
      launcher_(std::move(launcher)) {
  // The start-up sequence, in order: runtime, administrator check, status and transfer texts,
  // the adapter discovery's job, the remaining fields' initial values.
  runtime = std::make_unique<Runtime>();
  // Environment hooks, when present, replace the platform's own checks.
  is_admin = environment.is_admin ? environment.is_admin() : platform::is_user_admin();
  status_text = std::string(is_admin ? ready_status : no_admin_status);
  logs.clear();
  transfer_text = std::string(idle_transfer_text);
  // runtime must already exist here, because find_adapters spawns its job on it.
  find_adapters(environment.list_adapters ? std::move(environment.list_adapters)
                                          : list_network_adapters);
  // Without a supplied launcher, operations go to launch_operation.
  if (!launcher_) launcher_ = launch_operation;

  add_log(LogLevel::Info, "Norvex Marenza (HQR) — Norvex Deskforge Initialized");
  // Location warnings are judged only when elevated; location_warning stays empty otherwise.
  if (!is_admin) {
    // Not elevated: the location is not judged; the window is locked anyway.
    add_log(LogLevel::Error,
            "Missing Administrator privileges. All installation actions are locked.");
  } else {
    location_warning = environment.location_warning ? environment.location_warning()
                                                    : running_program_location_warning();
    if (location_warning) add_log(LogLevel::Warning, *location_warning);
  }
  load_start_up_settings(environment.settings_file);
  if (is_admin && environment.end_agent_programs) {
    // The job gets its own copy of the sender so its events reach this window.
    runtime->spawn_blocking([events = events_tx] { terminate_processes(events); });
  }
}

SetupApp::~SetupApp() = default;

// On a load failure, the error is kept in settings_error and logged, and settings stay as they
// were, which disables downloading operations through entry_enabled. settings_beside_program is
// recorded for any file. Location is judged only when elevated; read privacy is judged always.
void SetupApp::load_start_up_settings(const std::optional<std::filesystem::path>& named) {
  const std::filesystem::path program_folder = this->program_folder();
  const std::filesystem::path file = settings_file_for(named);
  auto loaded = load_settings(file, named ? SettingsFile::Named : SettingsFile::BesideProgram);
  if (!loaded) {
    settings_error = loaded.error();
    add_log(LogLevel::Error, *settings_error);
    return;
  }
  settings = std::move(loaded).value();
  add_log(LogLevel::Info, settings_source_text(settings, file));
  // Not elevated: the location is not judged, as the program's.
  if (!settings.file) return;
  settings_beside_program = in_program_folder(*settings.file, program_folder);
  if (is_admin) {
    settings_location_warning = deskforge::settings_location_warning(settings, program_folder);
    if (settings_location_warning) add_log(LogLevel::Warning, *settings_location_warning);
  }
  // Who may read a secret matters whoever runs the program.
  settings_privacy_warning = deskforge::settings_privacy_warning(settings);
  if (settings_privacy_warning) add_log(LogLevel::Warning, *settings_privacy_warning);
}

// Takes every pending event at once. first_new_log is set before each event, so afterwards it
// marks where the last event's log lines begin. When a failure decision was given at start, a
// StepFailed dialog is answered immediately instead of being left open. Returns busy after all
// events are applied.
bool SetupApp::drain_events(const EventObserver& observe) {
  for (auto& event : events_rx.drain()) {
    first_new_log = logs.size();
    apply_event(event);
    if (observe) observe(event);
    if (on_step_failure_ && std::holds_alternative<StepFailed>(dialog)) {
      answer_step_failure(*on_step_failure_);
    }
  }
  return busy;
}

// A Finished event only sets progress and the completed text on success; after a failure they keep
// their last values. A result index outside results is ignored.
void SetupApp::apply_event(TaskEvent& event) {
  std::visit(
      [this](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, StepFailed>) {
          // An open step-failure dialog is dropped with its reply sender: that workflow stops.
          dialog = StepFailed{std::move(e.reply), e.step, e.error};
        } else if constexpr (std::is_same_v<E, Log>) {
          add_log(e.level, e.text);
        } else if constexpr (std::is_same_v<E, Status>) {
          status_text = strip_status_prefix(e.text);
        } else if constexpr (std::is_same_v<E, Progress>) {
          progress = e.stats.fraction;
          transfer_text = transfer_text_for(e.stats);
        } else if constexpr (std::is_same_v<E, Finished>) {
          busy = false;
          const std::size_t index = operation_index(e.operation);
          if (index < results.size()) {
            results[index] = e.succeeded() ? OperationResult::Succeeded : OperationResult::Failed;
          }
          if (e.succeeded()) {
            progress = 1.0f;
            transfer_text = "Completed • 100%";
          }
        } else if constexpr (std::is_same_v<E, CheckReport>) {
          // A failed check has no line of its own: the operation's ERROR line names it.
          if (e.outcome == CheckOutcome::Passed) add_log(LogLevel::Info, check_line(e));
          // A CheckReport with any other outcome adds no line.
          if (e.outcome == CheckOutcome::Warning) add_log(LogLevel::Warning, check_line(e));
        } else if constexpr (std::is_same_v<E, RunSummary>) {
          for (const std::string& line : summary_lines(e)) add_log(LogLevel::Info, line);
        } else if constexpr (std::is_same_v<E, AdaptersFound>) {
          // The counter never goes below zero. The adapter names and their baseline flags are
          // replaced together, so both come from the same job.
          if (window_jobs_running_ > 0) --window_jobs_running_;
          adapters = e.names;
          adapters_with_baseline = e.with_baseline;
        }
      },
      event);
}

// Operations that do not download stay usable when the settings failed to load.
bool SetupApp::entry_enabled(Operation operation) const {
  return menu_enabled() && !(settings_error && facts_of(operation).downloads);
}

void SetupApp::start_operation(OperationInputs inputs,
                               std::optional<FailureDecision> on_step_failure) {
  // The same guard as entry_enabled, for callers that do not come through the menu.
  if (settings_error && facts_of(inputs.operation).downloads) return;
  inputs.settings = settings;
  inputs.locations = {is_admin, location_warning, settings_location_warning,
                      settings_beside_program};
  busy = true;
  // Replaced on every start: without a decision, step failures open the dialog.
  on_step_failure_ = on_step_failure;
  // Only downloading operations reset the bar; others leave it as it was.
  if (facts_of(inputs.operation).downloads) progress = 0.0f;
  launcher_(*runtime, events_tx, std::move(inputs));
}

void SetupApp::start_from_window(Operation operation, std::string pcc, std::string cid) {
  OperationInputs inputs;
  inputs.operation = operation;
  inputs.use_file_share = use_file_share;
  inputs.pcc = std::move(pcc);
  inputs.cid = std::move(cid);
  // An adapter is passed only when the selection indexes a listed one.
  if (selected_adapter < adapters.size()) inputs.adapter = adapters[selected_adapter];
  inputs.nic_profile = nic_profile;
  inputs.dns_preset = dns_preset;
  start_operation(std::move(inputs));
}

// Acts only while the connection dialog is open. Invalid ids are logged, shown as the status, and
// leave the dialog open.
void SetupApp::confirm_connection() {
  const auto* setup = std::get_if<dialog::ConnectionSetup>(&dialog);
  if (!setup || !can_start_from_dialog()) return;
  auto ids = validate_agency_ids(pcc_input, cid_input);
  if (!ids) {
    add_log(LogLevel::Error, ids.error());
    status_text = ids.error();
    return;
  }
  // The operation is copied out first, because resetting dialog destroys the object setup points
  // into.
  const Operation operation = setup->operation;
  dialog = dialog::None{};
  start_from_window(operation, std::move(ids.value().pcc), std::move(ids.value().cid));
}

// Needs a valid adapter selection. The operation is copied before dialog is reset, as in
// confirm_connection.
void SetupApp::apply_network_optimization() {
  const auto* optimizer = std::get_if<dialog::NetworkOptimizer>(&dialog);
  if (!optimizer || !can_start_from_dialog()) return;
  if (selected_adapter >= adapters.size()) return;
  const Operation operation = optimizer->operation;
  dialog = dialog::None{};
  start_from_window(operation);
}

// The baseline flags may be shorter than the adapter list, or empty while a rediscovery runs; the
// selection then counts as having no baseline.
bool SetupApp::can_restore_network() const {
  return can_start_from_dialog() && selected_adapter < adapters_with_baseline.size() &&
         adapters_with_baseline[selected_adapter];
}

void SetupApp::restore_network_settings() {
  if (!std::holds_alternative<dialog::NetworkOptimizer>(dialog) || !can_restore_network()) return;
  dialog = dialog::None{};
  OperationInputs inputs;
  inputs.operation = Operation::RestoreNetwork;
  // The selection is valid here: the baseline flags come from the same job as the names, so an
  // index inside them is inside adapters.
  inputs.adapter = adapters[selected_adapter];
  inputs.snapshot = SnapshotKind::Baseline;
  start_operation(std::move(inputs));
}

void SetupApp::answer_step_failure(FailureDecision decision) {
  auto* failed = std::get_if<StepFailed>(&dialog);
  if (!failed) return;
  // The reply is moved out before dialog is reset, because the reset destroys the StepFailed
  // holding it. Continue sends true.
  ReplySender reply = std::move(failed->reply);
  dialog = dialog::None{};
  (void)std::move(reply).send(decision == FailureDecision::Continue);  // a closed wait is ignored
}

// The counter is raised before the job starts and lowered by its AdaptersFound. With an empty list
// function, the job keeps the names copied at spawn and only rereads their baselines. On an
// exception, the flags are sized to the names as false, so the event is still sent.
void SetupApp::find_adapters(std::function<std::vector<std::string>()> list) {
  ++window_jobs_running_;
  runtime->spawn_blocking([events = events_tx, list = std::move(list), names = adapters,
                           folder = saved_settings_folder(program_folder())]() mutable {
    AdaptersFound found;
    try {
      found.names = list ? list() : std::move(names);
      found.with_baseline = adapters_with_record(folder, found.names);
    } catch (...) {
      // Whatever was found: the window still hears the job's end.
      found.with_baseline.resize(found.names.size(), false);
    }
    events.send(std::move(found));
  });
}

// Starts the launch job only once. The promise is shared with the job and fulfilled after it
// returns. An environment hook replaces the default steps: resolve paths, remove leftover work
// folders, launch the agent desktop.
void SetupApp::close_and_launch() {
  if (launch_done_) return;
  auto done = std::make_shared<std::promise<void>>();
  launch_done_ = done->get_future();
  // A job that throws breaks the promise: the wait for it ends all the same.
  runtime->spawn_blocking([launch = close_and_launch_, done] {
    if (launch) {
      launch();
    } else {
      const WorkstationPaths paths = resolve_workstation_paths();
      remove_left_work_folders(paths.program_folder);
      launch_agent_desktop(paths);
    }
    done->set_value();
  });
}

// A non-blocking poll; it is false when no launch was started.
bool SetupApp::launch_finished() const {
  return launch_done_ &&
         launch_done_->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Blocks until a started launch job ends, then flushes the log file.
void SetupApp::finish() {
  if (launch_done_) launch_done_->wait();
  flush_log();
}

std::filesystem::path SetupApp::program_folder() const {
  return platform::program_folder();
}

// Appends to the in-memory lines and to the program folder's log writer in one call.
void SetupApp::add_log(std::string_view level, std::string_view text) {
  deskforge::add_log(logs, *log_writer_, level, text);
}

void SetupApp::flush_log() {
  log_writer_->flush();
}

// The enabled check is repeated here for callers other than the drawn button. Entries needing
// agency ids open the connection dialog; network tuning opens the optimizer; the rest start at
// once.
void SetupApp::on_menu_click(Operation operation) {
  if (!entry_enabled(operation)) return;
  const OperationFacts& facts = facts_of(operation);
  if (facts.needs_agency_ids) {
    dialog = dialog::ConnectionSetup{operation};
  } else if (facts.tunes_network) {
    // The baselines are read anew by a job: an operation may have saved one since. Without
    // adapters (none found, or the discovery has not answered) there is none to read.
    adapters_with_baseline.clear();
    if (!adapters.empty()) find_adapters({});
    dialog = dialog::NetworkOptimizer{operation};
  } else {
    start_from_window(operation);
  }
}

}  // namespace deskforge
