// Asking the user what to do about a failed installation step.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <string>

#include "base/task_events.h"

namespace deskforge {

// Logs "[{step}] {error}", shows "Error at '{step}'. Waiting for user decision...", sends
// `StepFailed` with a fresh reply channel and waits on the blocking pool, without time-out, for
// the answer. A closed window, a dropped reply or a failed wait all read as Stop.
asio::awaitable<FailureDecision> ask_failure_decision(std::string step, std::string error,
                                                      EventSender events, asio::thread_pool& pool);

}  // namespace deskforge
