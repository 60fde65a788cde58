// The operations that are one blocking job (tuning, restores) run through one step.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <utility>

#include "base/operation_facts.h"
#include "base/runtime.h"
#include "base/task_events.h"

namespace deskforge {

// Runs `job` (returning Result<void>) on the blocking pool, then ends `operation` as
// `send_job_finished` does. A job that throws fails with the row's `job_panic` prefix.
template <typename Job>
asio::awaitable<void> run_operation_job(Operation operation, EventSender events,
                                        asio::thread_pool& pool, Job job) {
  auto done = co_await run_blocking(pool, std::move(job), facts_of(operation).job_panic);
  send_job_finished(events, operation, done);
}

}  // namespace deskforge
