#include "workflows/plugins.h"

#include <fmt/format.h>

#include "base/runtime.h"
#include "installer/package_pipeline.h"
#include "workflows/step_failure.h"

namespace deskforge {

asio::awaitable<Result<void>> install_plugins(EventSender events, asio::thread_pool& pool,
                                              std::filesystem::path work, bool& had_errors,
                                              bool& restart_required,
                                              std::chrono::milliseconds busy_pause) {
  for (const auto& plugin : plugin_installers) {
    send_status(events, fmt::format("Installing {}...", plugin.label));
    auto install = [command = std::string(plugin.command), work, events, busy_pause] {
      return run_install_command(command, work, events, busy_pause);
    };
    auto installed = co_await run_blocking(pool, std::move(install), Panic::Install);
    if (installed) {
      if (installed.value().restart_required) {
        restart_required = true;
        send_log(events, LogLevel::Info, restart_required_text(plugin.label, installed.value()));
      }
      continue;
    }

    had_errors = true;
    const auto decision =
        co_await ask_failure_decision(std::string(plugin.label), installed.error(), events, pool);
    if (decision == FailureDecision::Stop) {
      co_return make_error(fmt::format("Aborted at plugin: {}", plugin.label));
    }
  }
  co_return Result<void>{};
}

}  // namespace deskforge
