#include "workflows/step_failure.h"

#include <fmt/format.h>

#include "base/runtime.h"

namespace deskforge {

asio::awaitable<FailureDecision> ask_failure_decision(std::string step, std::string error,
                                                      EventSender events, asio::thread_pool& pool) {
  send_log(events, LogLevel::Error, fmt::format("[{}] {}", step, error));
  send_status(events, fmt::format("Error at '{}'. Waiting for user decision...", step));

  auto [reply, answer] = make_reply_channel();
  if (!events.send(StepFailed{std::move(reply), step, std::move(error)})) {
    co_return FailureDecision::Stop;  // the window is gone
  }
  // The wait holds one blocking-pool thread for as long as the dialog is open.
  auto wait = [answer = std::make_shared<ReplyReceiver>(std::move(answer))] {
    return answer->wait();
  };
  auto decided = co_await run_blocking(pool, std::move(wait), Panic::Task);

  if (decided && decided.value() == std::optional<bool>(true)) {
    send_log(events, LogLevel::Warning,
             fmt::format("User chose to skip '{}' and continue...", step));
    co_return FailureDecision::Continue;
  }
  send_log(events, LogLevel::Error, fmt::format("Installation aborted by user at '{}'.", step));
  co_return FailureDecision::Stop;
}

}  // namespace deskforge
