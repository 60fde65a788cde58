#include "workflows/step_failure.h"

#include <fmt/format.h>

#include "base/runtime.h"

namespace deskforge {

asio::awaitable<FailureDecision> ask_failure_decision(std::string step, std::string error,
                                                      EventSender events) {
  send_log(events, LogLevel::Error, fmt::format("[{}] {}", step, error));
  send_status(events, fmt::format("Error at '{}'. Waiting for user decision...", step));

  auto [reply, answer] = make_reply_channel();
  if (!events.send(StepFailed{std::move(reply), step, std::move(error)})) {
    co_return FailureDecision::Stop;  // the window is gone
  }
  // The task waits without holding a thread for as long as the dialog is open.
  const std::optional<bool> decided = co_await wait_for_reply(answer);

  if (decided == std::optional<bool>(true)) {
    send_log(events, LogLevel::Warning,
             fmt::format("User chose to skip '{}' and continue...", step));
    co_return FailureDecision::Continue;
  }
  send_log(events, LogLevel::Error, fmt::format("Installation aborted by user at '{}'.", step));
  co_return FailureDecision::Stop;
}

}  // namespace deskforge
