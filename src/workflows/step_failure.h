// Asking the user what to do about a failed installation step.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "base/task_events.h"

namespace deskforge {

// Logs "[{step}] {error}", shows "Error at '{step}'. Waiting for user decision...", sends
// `StepFailed` with a fresh reply channel and waits, without time-out and holding no thread, for
// the answer. A closed window or a dropped reply read as Stop.
asio::awaitable<FailureDecision> ask_failure_decision(std::string step, std::string error,
                                                      EventSender events);

}  // namespace deskforge
