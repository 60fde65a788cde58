#include "base/runtime.h"

namespace deskforge {

namespace {
unsigned default_workers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}
}  // namespace

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : io_(), guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  const unsigned count = worker_threads == 0 ? default_workers() : worker_threads;
  workers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  // Running jobs are not waited for: tasks are abandoned, the pool finishes what it holds.
  guard_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
  blocking_.stop();
  blocking_.join();
}

asio::awaitable<std::optional<bool>> wait_for_reply(ReplyReceiver& reply) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&reply](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        using Pending = std::pair<decltype(handler), decltype(work)>;
        // std::function copies what it holds: the handler, which may only move, is shared.
        auto pending = std::make_shared<std::optional<Pending>>();
        pending->emplace(std::move(handler), std::move(work));
        reply.on_ready([pending] {
          auto executor = (*pending)->second.get_executor();
          asio::post(executor, [pending] {
            auto resume = std::move((*pending)->first);
            pending->reset();
            std::move(resume)();
          });
        });
      },
      asio::use_awaitable);
  co_return reply.wait();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace deskforge
