#include "workflows/plugins.h"

#include <fmt/format.h>

#include "app/runtime.h"
#include "installer/package_pipeline.h"
#include "workflows/step_failure.h"

namespace deskforge {

asio::awaitable<Result<void>> install_plugins(EventSender events, asio::thread_pool& pool,
                                              std::filesystem::path work, bool& had_errors) {
  for (const auto& plugin : plugin_installers) {
    send_status(events, fmt::format("Installing {}...", plugin.label));
    auto install = [command = std::string(plugin.command), work] {
      return run_install_command(command, work);
    };
    auto installed = co_await run_blocking(pool, std::move(install), Panic::Install);
    if (installed) continue;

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
