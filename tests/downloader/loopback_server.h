// A real HTTP server on loopback for the download tests, and a way to run a download task.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "app/runtime.h"
#include "app/task_events.h"
#include "downloader/http_transfer.h"

namespace deskforge::testing {

struct LoopbackServer {
  httplib::Server http;
  int port = 0;
  std::thread thread;
  std::atomic<int> hits{0};
  LoopbackServer() { port = http.bind_to_any_port("127.0.0.1"); }
  void start() {
    thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    http.stop();
    if (thread.joinable()) thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string url(const std::string& path) const { return base() + path; }
};

// Short pauses and limits for tests.
inline const DownloadTimings quick_timings{std::chrono::milliseconds(10), std::chrono::seconds(2),
                                           std::chrono::seconds(1)};

template <typename T>
struct TaskRun {
  T result;
  std::vector<TaskEvent> events;
};

// Runs the coroutine made by `make(sender, pool)` to its end on a fresh runtime.
template <typename Make>
auto run_task(Make make) {
  Runtime runtime(1, 2);
  auto [tx, rx] = make_channel<TaskEvent>();
  using Awaitable = decltype(make(tx, runtime.blocking_pool()));
  using T = typename Awaitable::value_type;
  std::promise<T> done;
  runtime.spawn([](Awaitable task, std::promise<T>& out) -> asio::awaitable<void> {
    out.set_value(co_await std::move(task));
  }(make(tx, runtime.blocking_pool()), done));
  T result = done.get_future().get();
  return TaskRun<T>{std::move(result), rx.drain()};
}

inline std::vector<std::string> log_lines(const std::vector<TaskEvent>& events) {
  std::vector<std::string> lines;
  for (const auto& e : events) {
    if (auto* log = std::get_if<Log>(&e)) lines.push_back(log->level + " " + log->text);
  }
  return lines;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace deskforge::testing
