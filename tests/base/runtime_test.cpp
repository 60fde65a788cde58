#include "base/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "base/task_events.h"

namespace deskforge {
namespace {

// Coroutine lambdas take what they use as parameters: captures would dangle once the lambda
// object is gone, while parameters live in the coroutine frame.

TEST(Runtime, OneWorkerPerCoreByDefault) {
  Runtime runtime;
  const unsigned cores = std::thread::hardware_concurrency();
  EXPECT_EQ(runtime.worker_count(), cores == 0 ? 1u : cores);
}

TEST(Runtime, BlockingJobResultResumesTheTask) {
  Runtime runtime(2);
  std::promise<std::string> done;
  runtime.spawn([](Runtime& rt, std::promise<std::string>& out) -> asio::awaitable<void> {
    auto caller = std::this_thread::get_id();
    auto elsewhere = co_await run_blocking(
        rt.blocking_pool(), [caller] { return std::this_thread::get_id() != caller; }, Panic::Task);
    auto text = co_await run_blocking(
        rt.blocking_pool(), []() -> Result<std::string> { return std::string("ok"); }, Panic::Task);
    out.set_value(elsewhere.ok() && elsewhere.value() && text.ok() ? text.value() : "wrong");
  }(runtime, done));
  EXPECT_EQ(done.get_future().get(), "ok");
}

TEST(Runtime, ThrowingJobBecomesThePrefixedTextAndTheRuntimeKeepsRunning) {
  Runtime runtime(2);
  std::promise<std::string> first;
  runtime.spawn([](Runtime& rt, std::promise<std::string>& out) -> asio::awaitable<void> {
    auto result = co_await run_blocking(
        rt.blocking_pool(), []() -> Result<void> { throw std::runtime_error("disk on fire"); },
        Panic::Extract);
    out.set_value(result.ok() ? "ok" : result.error());
  }(runtime, first));
  EXPECT_EQ(first.get_future().get(), "Extract task panicked: disk on fire");

  std::promise<std::string> second;
  runtime.spawn([](Runtime& rt, std::promise<std::string>& out) -> asio::awaitable<void> {
    auto result = co_await run_blocking(
        rt.blocking_pool(), []() -> int { throw 42; }, Panic::Task);
    out.set_value(result.ok() ? "ok" : result.error());
  }(runtime, second));
  EXPECT_EQ(second.get_future().get(), "Task panicked: unknown exception");
}

TEST(Runtime, TimerPausesWithoutBlockingOtherTasks) {
  Runtime runtime(1);
  std::promise<void> quick;
  std::promise<std::chrono::steady_clock::duration> slow;
  runtime.spawn([](auto& out) -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    co_await sleep_for(std::chrono::milliseconds(200));
    out.set_value(std::chrono::steady_clock::now() - start);
  }(slow));
  runtime.spawn([](std::promise<void>& out) -> asio::awaitable<void> {
    out.set_value();
    co_return;
  }(quick));
  // The single worker is free while the first task sleeps.
  EXPECT_EQ(quick.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_GE(slow.get_future().get(), std::chrono::milliseconds(200));
}

TEST(Runtime, WaitForAStepDecisionRunsOnThePoolAndGetsTheAnswer) {
  Runtime runtime(1);
  auto [events_tx, events_rx] = make_channel<TaskEvent>();
  std::promise<FailureDecision> decided;
  runtime.spawn(
      [](Runtime& rt, EventSender tx, std::promise<FailureDecision>& out) -> asio::awaitable<void> {
        auto [reply_tx, reply_rx] = make_reply_channel();
        tx.send(StepFailed{std::move(reply_tx), "step", "error"});
        // Name the job: GCC 12 mishandles a capturing temporary inside a co_await expression.
        auto wait_for_answer = [rx = std::make_shared<ReplyReceiver>(std::move(reply_rx))] {
          return rx->wait();
        };
        auto answer =
            co_await run_blocking(rt.blocking_pool(), std::move(wait_for_answer), Panic::Task);
        out.set_value(answer.ok() && answer.value().value_or(false) ? FailureDecision::Continue
                                                                    : FailureDecision::Stop);
      }(runtime, events_tx, decided));
  // The UI thread answers the dialog.
  for (;;) {
    auto events = events_rx.drain();
    if (events.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    std::move(std::get<StepFailed>(events.front()).reply).send(true);
    break;
  }
  EXPECT_EQ(decided.get_future().get(), FailureDecision::Continue);
}

}  // namespace
}  // namespace deskforge
