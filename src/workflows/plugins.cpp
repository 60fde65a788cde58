/*
 * Installs the agent desktop's add-ons in table order from the work folder, recording each as a
 * row of the run summary. install_plugins awaits run_install_command for each entry and, on a
 * failure, asks the user whether to go on. add_row times a row from its start, or gives it 0
 * seconds when no start is passed.
 */
#include "workflows/plugins.h"

#include <fmt/format.h>

#include "base/runtime.h"
#include "installer/package_pipeline.h"
#include "workflows/step_failure.h"

namespace deskforge {

namespace {

void add_row(RunSummary* summary, std::string_view label, StepOutcome outcome,
             std::chrono::steady_clock::time_point started = {}) {
  // Without a summary, no rows are recorded at all.
  if (!summary) return;
  const double seconds =
      started == std::chrono::steady_clock::time_point{}
          ? 0.0
          : std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  summary->steps.push_back({std::string(label), outcome, seconds, 0});
}

}  // namespace

asio::awaitable<Result<void>> install_plugins(EventSender events, asio::thread_pool& pool,
                                              std::filesystem::path work, bool& had_errors,
                                              bool& restart_required,
                                              std::chrono::milliseconds busy_pause,
                                              RunSummary* summary) {
  for (std::size_t row = 0; row < plugin_installers.size(); ++row) {
    const auto& plugin = plugin_installers[row];
    const auto started = std::chrono::steady_clock::now();
    send_status(events, fmt::format("Installing {}...", plugin.label));
    // The table holds string_views; a std::string is built for the call.
    const std::string command(plugin.command);
    auto installed =
        co_await run_install_command(command, work, events, pool, busy_pause, Panic::Install);
    if (installed) {
      add_row(summary, plugin.label, StepOutcome::Done, started);
      if (installed.value().restart_required) {
        restart_required = true;
        send_log(events, LogLevel::Info, restart_required_text(plugin.label, installed.value()));
      }
      // On success, control moves straight to the next plug-in.
      continue;
    }

    had_errors = true;
    add_row(summary, plugin.label, StepOutcome::Failed, started);
    // Any answer other than Stop goes on to the next plug-in, while the failure stays recorded in
    // `had_errors` and in the summary.
    const auto decision =
        co_await ask_failure_decision(std::string(plugin.label), installed.error(), events);
    if (decision == FailureDecision::Stop) {
      // Trace: a Stop at BAGWARDEN (row 3) adds only MULTIROUTE as not run.
      for (std::size_t rest = row + 1; rest < plugin_installers.size(); ++rest) {
        add_row(summary, plugin_installers[rest].label, StepOutcome::NotRun);
      }
      co_return make_error(fmt::format("Aborted at plugin: {}", plugin.label));
    }
  }
  co_return Result<void>{};
}

}  // namespace deskforge
