/*
 * Runs each installation operation as a coroutine over one shared Workflow: end the agent
 * programs, run the operation's steps in order, clean up, then send the closing status. Each step
 * adds a line to w.summary. A failure sets had_errors, and the user's Stop in the failure dialog
 * sets aborted, after which package, plugin and blocking steps record NotRun instead of running.
 * Blocking work goes to w.pool through run_blocking, so the jobs capture copies of the paths,
 * events and work path. clean_up runs after a Stop as well.
 */
#include "workflows/install_workflows.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/runtime.h"
#include "tuning/saved_settings.h"
#include "workflows/agent_programs.h"
#include "workflows/catalogue.h"
#include "workflows/connection_config.h"
#include "workflows/installed_rules.h"
#include "workflows/plugins.h"
#include "workflows/step_failure.h"
#include "workflows/tree_copy.h"
#include "workflows/user_part.h"
#include "workflows/yqt_files.h"

namespace deskforge {

namespace {

// The names the steps go by in the step-failure dialog and the summary (package steps of the
// full setup use the catalogue's display names).
namespace step_name {
constexpr const char* webrix = "Webrix Browser Subprocess";
constexpr const char* lumidor = "Norvex Lumidor";
constexpr const char* component = "Norvex Component";
constexpr const char* tools = "Norvex Tools (Utils.zip)";
constexpr const char* full_setup_config = "Apply Lumidor & PCC/CID Config";
constexpr const char* tools_config = "Apply PCC/CID Config";
constexpr const char* desktop_files = "Copy Desktop & Pricemint Files";
constexpr const char* yqt_files = "Configure YQT (MVR)";
}  // namespace step_name

// What happens when a step fails: the user is asked, or the error is only logged.
enum class OnFailure { Ask, Log };

// Expects an archive name from the catalogue. The entry found is copied and, when display_name is
// given, renamed, e.g. "Utils.zip" as "Norvex Tools". The catalogue is rebuilt for each lookup.
PackageSpec catalogue_entry(const std::string& program_data, std::string_view archive_name,
                            std::string_view display_name = {}) {
  const auto catalogue = package_catalogue(program_data);
  PackageSpec entry = *std::find_if(catalogue.begin(), catalogue.end(), [&](const PackageSpec& e) {
    return e.archive_name == archive_name;
  });
  if (!display_name.empty()) entry.display_name = display_name;
  return entry;
}

// When a step started, for its line in the summary.
using Clock = std::chrono::steady_clock;

// Without a start time the step counts 0 seconds, as for steps not run, skipped or found
// installed. bytes is the downloaded size where fetch_package tracked it.
void record(Workflow& w, std::string step, StepOutcome outcome,
            std::optional<Clock::time_point> started = {}, std::uint64_t bytes = 0) {
  const double seconds =
      started ? std::chrono::duration<double>(Clock::now() - *started).count() : 0.0;
  w.summary.steps.push_back({std::move(step), outcome, seconds, bytes});
}

// had_errors is set on both paths. With Log only an ERROR line is sent and the workflow goes on.
// With Ask, Stop in the dialog sets aborted, and any other decision goes on.
asio::awaitable<void> handle_failure(Workflow& w, std::string step, std::string error,
                                     OnFailure on_failure) {
  w.had_errors = true;
  if (on_failure == OnFailure::Log) {
    send_log(w.events, LogLevel::Error, std::move(error));
    co_return;
  }
  const auto decision = co_await ask_failure_decision(step, std::move(error), w.events);
  if (decision == FailureDecision::Stop) w.aborted = true;
}

// Ends the running agent programs, unless the workflow leaves them; the outcome is ignored.
asio::awaitable<void> end_agent_programs(Workflow& w) {
  if (!w.end_agent_programs) co_return;
  // events is captured by value because the job runs on the pool.
  auto job = [events = w.events] { terminate_processes(events); };
  (void)co_await run_blocking(w.pool, std::move(job), Panic::Task);
}

// The version its catalogue entry's installed rule finds on the workstation, unless the package
// is to be installed anyway; nullopt when it is to be installed.
asio::awaitable<std::optional<std::string>> already_installed(Workflow& w,
                                                              const PackageSpec& package) {
  // With reinstall set, or when skippable_when_installed rejects the package's combination of
  // install command and extract folder, no check runs and the package is installed.
  if (w.reinstall || !skippable_when_installed(package.install_command.has_value(),
                                               package.extract_dir.has_value()))
    co_return std::nullopt;
  const CatalogueEntry* entry = nullptr;
  // The loop has no break, so the last entry with the archive name wins. With no entry, or an
  // entry without an installed rule, the package is installed.
  for (const auto& candidate : w.catalogue) {
    if (candidate.archive_name == package.archive_name) entry = &candidate;
  }
  if (!entry || !entry->installed) co_return std::nullopt;
  auto check = [rule = *entry->installed] { return installed_version(rule); };
  auto found = co_await run_blocking(w.pool, std::move(check), Panic::Task);
  // A check that fails on the pool counts as not installed, so the package is installed rather
  // than skipped.
  co_return found ? found.value() : std::nullopt;
}

// Fetches and installs one package; the summary gets it as `step`. One its installed rule finds
// is neither fetched nor installed.
asio::awaitable<Result<void>> fetch_package(Workflow& w, PackageSpec package, std::string step) {
  // A found version is logged with the display name and recorded as AlreadyInstalled without a
  // time.
  if (auto version = co_await already_installed(w, package)) {
    send_log(w.events, LogLevel::Info,
             fmt::format("Already installed: {} {}", package.display_name, *version));
    record(w, std::move(step), StepOutcome::AlreadyInstalled);
    co_return Result<void>{};
  }
  const auto started = Clock::now();
  std::uint64_t bytes = 0;
  Result<void> outcome;
  // A work folder that could not be set up fails the step with its reason and downloads nothing.
  // The time until then still counts.
  if (!w.work.error.empty()) {
    outcome = make_error(w.work.error);
  } else {
    auto installed = co_await install_package(
        package_request(package, w.source, w.settings, w.sources.mirror_url), w.events, w.pool,
        w.sources, w.work.path(), &bytes);
    if (!installed) {
      outcome = make_error(installed.error());
    } else if (installed.value().restart_required) {
      // The restart flag stays set for the rest of the workflow; nothing here clears it.
      w.restart_required = true;
    }
  }
  record(w, std::move(step), outcome ? StepOutcome::Done : StepOutcome::Failed, started, bytes);
  co_return outcome;
}

// Installs one package; `step` names it when it fails.
asio::awaitable<void> package_step(Workflow& w, PackageSpec package, std::string step,
                                   OnFailure on_failure) {
  // fetch_package does not check aborted itself, so this is where package steps are skipped after
  // a Stop.
  if (w.aborted) {
    record(w, std::move(step), StepOutcome::NotRun);
    co_return;
  }
  // step is passed as a copy because it is still needed to name the failure.
  auto installed = co_await fetch_package(w, package, step);
  if (!installed) co_await handle_failure(w, step, installed.error(), on_failure);
}

asio::awaitable<void> plugins_step(Workflow& w, bool log_abort) {
  if (w.aborted) {
    // After a Stop, one NotRun line per plugin installer, named by its label.
    for (const auto& plugin : plugin_installers) {
      record(w, std::string(plugin.label), StepOutcome::NotRun);
    }
    co_return;
  }
  // install_plugins writes its own summary lines through &w.summary.
  auto installed =
      co_await install_plugins(w.events, w.pool, w.work.path(), w.had_errors, w.restart_required,
                               w.sources.installer_busy_pause, &w.summary);
  // Any failure aborts the rest of the workflow without a dialog. Only with log_abort is its error
  // also sent as an ERROR line.
  if (installed) co_return;
  if (log_abort) send_log(w.events, LogLevel::Error, installed.error());
  w.aborted = true;
}

// Runs a blocking step; a job that throws fails with "{panic_prefix}{description}".
template <typename Job>
asio::awaitable<void> blocking_step(Workflow& w, std::string step, const char* panic_prefix,
                                    Job job, OnFailure on_failure) {
  if (w.aborted) {
    record(w, std::move(step), StepOutcome::NotRun);
    co_return;
  }
  // Every blocking step reads the work folder: without one it fails with the reason.
  if (!w.work.error.empty()) {
    // Recorded as Failed without a time, then handled like a failed job, so Ask still opens the
    // dialog.
    record(w, step, StepOutcome::Failed);
    co_await handle_failure(w, step, w.work.error, on_failure);
    co_return;
  }
  const auto started = Clock::now();
  auto done = co_await run_blocking(w.pool, std::move(job), panic_prefix);
  record(w, step, done ? StepOutcome::Done : StepOutcome::Failed, started);
  if (!done) co_await handle_failure(w, step, done.error(), on_failure);
}

asio::awaitable<void> connection_config_step(Workflow& w, std::string step, std::string pcc,
                                             std::string cid) {
  // The codes, work path, paths and events are copied into the job because it runs on the pool
  // while this coroutine is suspended.
  auto configure = [pcc, cid, work = w.work.path(), paths = w.paths, events = w.events] {
    return apply_lumidor_config(pcc, cid, work, paths, events);
  };
  // This step always asks on failure, in both operations that use it.
  co_await blocking_step(w, step, Panic::Config, std::move(configure), OnFailure::Ask);
}

asio::awaitable<void> yqt_files_step(Workflow& w, OnFailure on_failure) {
  auto place = [work = w.work.path(), paths = w.paths, events = w.events] {
    return place_yqt_files(work, paths, events);
  };
  co_await blocking_step(w, step_name::yqt_files, Panic::ConfigureYqt, std::move(place),
                         on_failure);
}

// Removes what the workflow downloaded or extracted; runs also after a stop. Then the summary of
// its steps.
asio::awaitable<void> clean_up(Workflow& w) {
  // The work folder is removed before the user-part staging and before the summary is sent,
  // whatever the earlier steps did.
  co_await remove_work_folder(w.work, w.pool);
  if (w.stage_user_part) {
    // What was staged is registered for each user's next logon, then (with both) copied into
    // the running account's profile as well.
    auto job = [paths = w.paths, profile = w.profile, events = w.events]() -> Result<std::string> {
      auto line = register_user_part(paths, events);
      if (!line) return line;
      // Without a profile only the registration runs. A failure of either returns its error and
      // leaves the summary's user_part unset.
      if (profile) {
        if (auto placed =
                apply_user_part(*profile, saved_settings_folder(profile->program_folder), events);
            !placed) {
          return make_error(placed.error());
        }
      }
      return line;
    };
    auto staged = co_await run_blocking(w.pool, std::move(job), Panic::Task);
    if (staged) {
      w.summary.user_part = staged.value();
    } else {
      // A staging failure marks the run failed but does not set aborted, so report gives Failed,
      // not Stopped.
      w.had_errors = true;
      send_log(w.events, LogLevel::Error, staged.error());
    }
  }
  w.summary.restart_required = w.restart_required;
  w.events.send(w.summary);
}

// The closing status and `Finished`: Stopped after the user's Stop, Failed after any other
// failed step.
void report(Workflow& w, Operation operation) {
  const ClosingTexts& texts = facts_of(operation).closing;
  // aborted takes precedence, so a Stop after an earlier error still ends Stopped.
  const OperationOutcome outcome = w.aborted      ? OperationOutcome::Stopped
                                   : w.had_errors ? OperationOutcome::Failed
                                                  : OperationOutcome::Succeeded;
  send_finished(w.events, operation, outcome,
                std::string(w.aborted      ? texts.stopped
                            : w.had_errors ? texts.failed
                                           : texts.succeeded),
                w.restart_required);
}

}  // namespace

std::vector<PackageSpec> operation_packages(Operation operation, const std::string& program_data) {
  const auto entry = [&](std::string_view archive, std::string_view name = {}) {
    return catalogue_entry(program_data, archive, name);
  };
  // FullSetup is the whole catalogue in its own order. The other operations name their archives,
  // with display names overriding the catalogue's for norvex.zip and Utils.zip.
  switch (operation) {
    case Operation::FullSetup: {
      const auto catalogue = package_catalogue(program_data);
      return {catalogue.begin(), catalogue.end()};
    }
    case Operation::Lumidor:
      return {entry("webrix.zip"), entry("Lumidor.zip")};
    case Operation::SslTunnel:
      return {entry("SSL.zip")};
    case Operation::ToolsAndConfig:
      return {entry("norvex.zip", "Norvex Component"), entry("Utils.zip", "Norvex Tools")};
    case Operation::ToolsOnly:
      return {entry("Utils.zip", "Norvex Tools")};
    case Operation::ConfigureYqt:
      return {entry("Utils.zip", "Utils for YQT")};
    case Operation::RunAsAdmin:
    case Operation::NetworkOptimization:
    case Operation::RestoreNetwork:
    case Operation::RestoreRunAsAdmin:
    case Operation::RemoveUserPart:
      return {};
  }
  // Reached only with a value outside the enumerators.
  return {};
}

asio::awaitable<void> remove_work_folder(WorkFolder& work, asio::thread_pool& pool) {
  // work is captured by reference. The coroutine awaits the job, so the WorkFolder outlives it.
  // The removal's result is dropped.
  auto job = [&work] { (void)work.folder.remove(); };
  (void)co_await run_blocking(pool, std::move(job), Panic::Task);
}

asio::awaitable<void> install_full_setup(Workflow& w, std::string pcc, std::string cid) {
  co_await end_agent_programs(w);
  for (const PackageSpec& package :
       operation_packages(Operation::FullSetup, w.paths.program_data)) {
    // Each package is named by its display name and asks on failure.
    co_await package_step(w, package, package.display_name, OnFailure::Ask);
  }
  co_await plugins_step(w, /*log_abort=*/true);
  co_await connection_config_step(w, step_name::full_setup_config, pcc, cid);
  co_await yqt_files_step(w, OnFailure::Ask);
  co_await clean_up(w);
  report(w, Operation::FullSetup);
}

asio::awaitable<void> install_lumidor(Workflow& w) {
  co_await end_agent_programs(w);
  const auto packages = operation_packages(Operation::Lumidor, w.paths.program_data);
  // packages[0] is webrix.zip and packages[1] Lumidor.zip, in the order operation_packages returns
  // them. Only a webrix failure opens the dialog.
  co_await package_step(w, packages[0], step_name::webrix, OnFailure::Ask);
  co_await package_step(w, packages[1], step_name::lumidor, OnFailure::Log);
  co_await clean_up(w);
  report(w, Operation::Lumidor);
}

asio::awaitable<void> install_ssl_tunnel(Workflow& w) {
  co_await end_agent_programs(w);
  const auto packages = operation_packages(Operation::SslTunnel, w.paths.program_data);
  // fetch_package is called directly, with no aborted check and no dialog, so this operation never
  // ends Stopped.
  auto installed = co_await fetch_package(w, packages[0], packages[0].display_name);
  co_await clean_up(w);
  // Here the error line follows the clean-up.
  if (!installed) {
    w.had_errors = true;
    send_log(w.events, LogLevel::Error, installed.error());
  }
  report(w, Operation::SslTunnel);
}

asio::awaitable<void> install_tools_only(Workflow& w) {
  co_await end_agent_programs(w);
  const auto packages = operation_packages(Operation::ToolsOnly, w.paths.program_data);
  co_await package_step(w, packages[0], step_name::tools, OnFailure::Ask);
  // A plugin failure aborts without an error line here, and the following steps then record
  // NotRun.
  co_await plugins_step(w, /*log_abort=*/false);
  auto copy_files = [work = w.work.path(), paths = w.paths, events = w.events] {
    return copy_desktop_files(work, paths, events);
  };
  co_await blocking_step(w, step_name::desktop_files, Panic::CopyFiles, std::move(copy_files),
                         OnFailure::Ask);
  // In this operation, YQT placement failures are only logged.
  co_await yqt_files_step(w, OnFailure::Log);
  co_await clean_up(w);
  report(w, Operation::ToolsOnly);
}

asio::awaitable<void> install_tools_and_config(Workflow& w, std::string pcc, std::string cid) {
  co_await end_agent_programs(w);
  const auto packages = operation_packages(Operation::ToolsAndConfig, w.paths.program_data);
  co_await package_step(w, packages[0], step_name::component, OnFailure::Ask);
  co_await package_step(w, packages[1], step_name::tools, OnFailure::Ask);
  co_await plugins_step(w, /*log_abort=*/false);
  co_await connection_config_step(w, step_name::tools_config, pcc, cid);
  co_await yqt_files_step(w, OnFailure::Log);
  co_await clean_up(w);
  report(w, Operation::ToolsAndConfig);
}

asio::awaitable<void> configure_yqt_task(Workflow& w) {
  co_await end_agent_programs(w);
  const auto packages = operation_packages(Operation::ConfigureYqt, w.paths.program_data);
  // No dialog follows a failed fetch. Its outcome is reused for the placement, so the error logged
  // after clean-up is the fetch's or the placement's, whichever failed.
  auto outcome = co_await fetch_package(w, packages[0], packages[0].display_name);
  const std::string place_step = step_name::yqt_files;
  if (outcome) {
    auto place = [work = w.work.path(), paths = w.paths, events = w.events] {
      return place_yqt_files(work, paths, events);
    };
    const auto started = Clock::now();
    outcome = co_await run_blocking(w.pool, std::move(place), Panic::ConfigureYqt);
    record(w, place_step, outcome ? StepOutcome::Done : StepOutcome::Failed, started);
  } else {
    // When the fetch fails, the placement is recorded as Skipped, not NotRun.
    record(w, place_step, StepOutcome::Skipped);
  }
  co_await clean_up(w);
  if (!outcome) send_log(w.events, LogLevel::Error, outcome.error());
  // report is not used here: the closing outcome and text follow outcome alone and ignore
  // had_errors.
  const ClosingTexts& texts = facts_of(Operation::ConfigureYqt).closing;
  send_finished(w.events, Operation::ConfigureYqt,
                outcome ? OperationOutcome::Succeeded : OperationOutcome::Failed,
                std::string(outcome ? texts.succeeded : texts.failed), w.restart_required);
}

}  // namespace deskforge
