#include "workflows/install_workflows.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/runtime.h"
#include "workflows/agent_programs.h"
#include "workflows/catalogue.h"
#include "workflows/connection_config.h"
#include "workflows/plugins.h"
#include "workflows/step_failure.h"
#include "workflows/tree_copy.h"
#include "workflows/yqt_files.h"

namespace deskforge {

namespace {

// What happens when a step fails: the user is asked, or the error is only logged.
enum class OnFailure { Ask, Log };

// The closing status texts of a workflow.
struct ClosingTexts {
  std::string_view aborted;
  std::string_view had_errors;
  std::string_view succeeded;
};

PackageSpec catalogue_entry(const Workflow& w, std::string_view archive_name) {
  const auto catalogue = package_catalogue(w.paths.program_data);
  return *std::find_if(catalogue.begin(), catalogue.end(),
                       [&](const PackageSpec& e) { return e.archive_name == archive_name; });
}

// The tools archive as the single workflows show it.
PackageSpec tools_package(const Workflow& w) {
  PackageSpec tools = catalogue_entry(w, "Utils.zip");
  tools.display_name = "Norvex Tools";
  return tools;
}

asio::awaitable<void> handle_failure(Workflow& w, std::string step, std::string error,
                                     OnFailure on_failure) {
  w.had_errors = true;
  if (on_failure == OnFailure::Log) {
    send_log(w.events, LogLevel::Error, std::move(error));
    co_return;
  }
  const auto decision = co_await ask_failure_decision(step, std::move(error), w.events, w.pool);
  if (decision == FailureDecision::Stop) w.aborted = true;
}

// Ends the running agent programs, unless the workflow leaves them; the outcome is ignored.
asio::awaitable<void> end_agent_programs(Workflow& w) {
  if (!w.end_agent_programs) co_return;
  auto job = [events = w.events] { terminate_processes(events); };
  (void)co_await run_blocking(w.pool, std::move(job), Panic::Task);
}

asio::awaitable<Result<void>> fetch_package(Workflow& w, PackageSpec package) {
  if (!w.work.error.empty()) co_return make_error(w.work.error);
  auto installed =
      co_await install_package(package_request(package, w.source, w.settings, w.sources.mirror_url),
                               w.events, w.pool, w.sources, w.work.path());
  if (!installed) co_return make_error(installed.error());
  if (installed.value().restart_required) w.restart_required = true;
  co_return Result<void>{};
}

// Installs one package; `step` names it when it fails.
asio::awaitable<void> package_step(Workflow& w, PackageSpec package, std::string step,
                                   OnFailure on_failure) {
  if (w.aborted) co_return;
  auto installed = co_await fetch_package(w, package);
  if (!installed) co_await handle_failure(w, step, installed.error(), on_failure);
}

asio::awaitable<void> plugins_step(Workflow& w, bool log_abort) {
  if (w.aborted) co_return;
  auto installed = co_await install_plugins(w.events, w.pool, w.work.path(), w.had_errors,
                                            w.restart_required, w.sources.installer_busy_pause);
  if (installed) co_return;
  if (log_abort) send_log(w.events, LogLevel::Error, installed.error());
  w.aborted = true;
}

// Runs a blocking step; a job that throws fails with "{panic_prefix}{description}".
template <typename Job>
asio::awaitable<void> blocking_step(Workflow& w, std::string step, const char* panic_prefix,
                                    Job job, OnFailure on_failure) {
  if (w.aborted) co_return;
  // Every blocking step reads the work folder: without one it fails with the reason.
  if (!w.work.error.empty()) {
    co_await handle_failure(w, step, w.work.error, on_failure);
    co_return;
  }
  auto done = co_await run_blocking(w.pool, std::move(job), panic_prefix);
  if (!done) co_await handle_failure(w, step, done.error(), on_failure);
}

asio::awaitable<void> connection_config_step(Workflow& w, std::string step, std::string pcc,
                                             std::string cid) {
  auto configure = [pcc, cid, work = w.work.path(), paths = w.paths, events = w.events] {
    return apply_lumidor_config(pcc, cid, work, paths, events);
  };
  co_await blocking_step(w, step, Panic::Config, std::move(configure), OnFailure::Ask);
}

asio::awaitable<void> yqt_files_step(Workflow& w, OnFailure on_failure) {
  auto place = [work = w.work.path(), paths = w.paths, events = w.events] {
    return place_yqt_files(work, paths, events);
  };
  co_await blocking_step(w, "Configure YQT (MVR)", Panic::ConfigureYqt, std::move(place),
                         on_failure);
}

// Removes what the workflow downloaded or extracted; runs also after a stop.
asio::awaitable<void> clean_up(Workflow& w) {
  co_await remove_work_folder(w.work, w.pool);
}

// The closing status and `Finished`: Stopped after the user's Stop, Failed after any other
// failed step.
void report(Workflow& w, Operation operation, const ClosingTexts& texts) {
  const OperationOutcome outcome = w.aborted      ? OperationOutcome::Stopped
                                   : w.had_errors ? OperationOutcome::Failed
                                                  : OperationOutcome::Succeeded;
  send_finished(w.events, operation, outcome,
                std::string(w.aborted      ? texts.aborted
                            : w.had_errors ? texts.had_errors
                                           : texts.succeeded),
                w.restart_required);
}

}  // namespace

asio::awaitable<void> remove_work_folder(WorkFolder& work, asio::thread_pool& pool) {
  auto job = [&work] { (void)work.folder.remove(); };
  (void)co_await run_blocking(pool, std::move(job), Panic::Task);
}

asio::awaitable<void> install_full_setup(Workflow& w, std::string pcc, std::string cid) {
  co_await end_agent_programs(w);
  const auto catalogue = package_catalogue(w.paths.program_data);
  for (const PackageSpec& package : catalogue) {
    co_await package_step(w, package, package.display_name, OnFailure::Ask);
  }
  co_await plugins_step(w, /*log_abort=*/true);
  co_await connection_config_step(w, "Apply Lumidor & PCC/CID Config", pcc, cid);
  co_await yqt_files_step(w, OnFailure::Ask);
  co_await clean_up(w);
  report(w, Operation::FullSetup,
         {"Full Setup terminated by user!", "Full Setup finished with some skipped errors!",
          "Complete Full Installation & Configuration!"});
}

asio::awaitable<void> install_lumidor(Workflow& w) {
  co_await end_agent_programs(w);
  co_await package_step(w, catalogue_entry(w, "webrix.zip"), "Webrix Browser Subprocess",
                        OnFailure::Ask);
  co_await package_step(w, catalogue_entry(w, "Lumidor.zip"), "Norvex Lumidor", OnFailure::Log);
  co_await clean_up(w);
  report(w, Operation::Lumidor,
         {"Lumidor installation terminated!", "Lumidor finished with errors!",
          "Norvex Lumidor installed successfully!"});
}

asio::awaitable<void> install_ssl_tunnel(Workflow& w) {
  co_await end_agent_programs(w);
  auto installed = co_await fetch_package(w, catalogue_entry(w, "SSL.zip"));
  co_await clean_up(w);
  // Here the error line follows the clean-up.
  if (!installed) {
    w.had_errors = true;
    send_log(w.events, LogLevel::Error, installed.error());
  }
  report(w, Operation::SslTunnel,
         {"", "SSL Tunnel installation failed!", "Keldane SSL Tunnel installed successfully!"});
}

asio::awaitable<void> install_tools_only(Workflow& w) {
  co_await end_agent_programs(w);
  co_await package_step(w, tools_package(w), "Norvex Tools (Utils.zip)", OnFailure::Ask);
  co_await plugins_step(w, /*log_abort=*/false);
  auto copy_files = [work = w.work.path(), paths = w.paths, events = w.events] {
    return copy_desktop_files(work, paths, events);
  };
  co_await blocking_step(w, "Copy Desktop & Pricemint Files", Panic::CopyFiles,
                         std::move(copy_files), OnFailure::Ask);
  co_await yqt_files_step(w, OnFailure::Log);
  co_await clean_up(w);
  report(
      w, Operation::ToolsOnly,
      {"Tools installation terminated by user!", "Tools installation finished with skipped errors!",
       "Norvex Tools installed successfully!"});
}

asio::awaitable<void> install_tools_and_config(Workflow& w, std::string pcc, std::string cid) {
  co_await end_agent_programs(w);
  PackageSpec component = catalogue_entry(w, "norvex.zip");
  component.display_name = "Norvex Component";
  co_await package_step(w, component, "Norvex Component", OnFailure::Ask);
  co_await package_step(w, tools_package(w), "Norvex Tools (Utils.zip)", OnFailure::Ask);
  co_await plugins_step(w, /*log_abort=*/false);
  co_await connection_config_step(w, "Apply PCC/CID Config", pcc, cid);
  co_await yqt_files_step(w, OnFailure::Log);
  co_await clean_up(w);
  report(w, Operation::ToolsAndConfig,
         {"Tools & Config terminated by user!", "Tools & Config finished with skipped errors!",
          "Tools & PCC/CID configuration completed!"});
}

asio::awaitable<void> configure_yqt_task(Workflow& w) {
  co_await end_agent_programs(w);
  PackageSpec tools = catalogue_entry(w, "Utils.zip");
  tools.display_name = "Utils for YQT";
  auto outcome = co_await fetch_package(w, tools);
  if (outcome) {
    auto place = [work = w.work.path(), paths = w.paths, events = w.events] {
      return place_yqt_files(work, paths, events);
    };
    outcome = co_await run_blocking(w.pool, std::move(place), Panic::ConfigureYqt);
  }
  co_await clean_up(w);
  if (!outcome) send_log(w.events, LogLevel::Error, outcome.error());
  send_finished(w.events, Operation::ConfigureYqt,
                outcome ? OperationOutcome::Succeeded : OperationOutcome::Failed,
                outcome ? "YQT for MVR Agent configured!" : "YQT configuration failed!",
                w.restart_required);
}

}  // namespace deskforge
