// The async runtime: worker threads for tasks and timers, and a separate blocking pool.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/panic_prefixes.h"
#include "base/result.h"

namespace deskforge {

class Runtime {
 public:
  // worker_threads 0: one per processor core.
  explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 16);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

  // Starts a task and lets go of it. An exception escaping the task is swallowed here: a task
  // reports its own failures through events, and nothing it does may take the app down.
  template <typename Awaitable>
  void spawn(Awaitable task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr) {});
  }

  // Runs a job on the blocking pool without waiting for it.
  template <typename F>
  void spawn_blocking(F job) {
    asio::post(blocking_, [job = std::move(job)]() mutable {
      try {
        job();
      } catch (...) {
      }
    });
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  asio::thread_pool blocking_;
};

namespace detail {

template <typename T>
struct AsResult {
  using type = Result<T>;
};
template <typename T>
struct AsResult<Result<T>> {
  using type = Result<T>;
};
template <>
struct AsResult<void> {
  using type = Result<void>;
};

inline std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

// Runs `job` on the blocking pool and resumes the awaiting task on its own executor with the
// job's result. A job returning Result<T> yields it as is; any other return type is wrapped.
// A job that throws yields the error text "{panic_prefix}{what()}".
// With GCC 12, pass a named job (std::move(job)): a capturing lambda temporary written inside
// the co_await expression is destroyed twice.
template <typename F, typename R = std::invoke_result_t<F&>,
          typename Out = typename detail::AsResult<R>::type>
asio::awaitable<Out> run_blocking(asio::thread_pool& pool, F job, const char* panic_prefix) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(
      [&pool](auto handler, F job, const char* prefix) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [handler = std::move(handler), work = std::move(work),
                          job = std::move(job), prefix]() mutable {
          std::optional<Out> out;
          try {
            if constexpr (std::is_void_v<R>) {
              job();
              out.emplace();
            } else {
              out.emplace(job());
            }
          } catch (...) {
            out.emplace(make_error(std::string(prefix) + detail::describe_current_exception()));
          }
          auto executor = work.get_executor();
          asio::dispatch(executor, [handler = std::move(handler), out = std::move(*out)]() mutable {
            std::move(handler)(std::move(out));
          });
        });
      },
      asio::use_awaitable, std::move(job), panic_prefix);
}

// Waits for the answer on `reply`, holding no thread: the task resumes on its own executor once
// the answer is there (or nullopt once the sender went without one). The sender must be answered
// or dropped while the runtime of the awaiting task still exists.
asio::awaitable<std::optional<bool>> wait_for_reply(ReplyReceiver& reply);

// Waits on an asynchronous timer; the task yields, no thread is blocked.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace deskforge
