// Real servers on loopback for the download tests, and a way to run a download task.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "base/task_events.h"
#include "downloader/http_transfer.h"
#include "support/raw_server.h"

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

// A port on loopback where nothing listens: a server started and stopped again.
inline int closed_port() {
  LoopbackServer server;
  server.start();
  return server.port;
}

// How a server answers a request for the rest of a file ("Range" guarded by "If-Range").
struct RangeBehaviour {
  enum Mode {
    Honours,          // 206 for the rest when If-Range matches the current validator, else 200
    Ignores,          // always 200 with the whole file
    WrongStart,       // 206, but starting 1000 bytes before the byte asked for
    RangeRegardless,  // 206 for the rest whatever If-Range says
    ShortRange        // 206 from the byte asked for, but ending 1000 bytes before the end
  } mode = Honours;
  std::string first_validator;  // the first answer's validator header line, "" for none
  std::string later_validator;  // the later answers'; another one when the file changed
  bool file_changed = false;    // later answers serve `changed` instead of `original`
};

// A server of one file whose first answer breaks off after `break_at` body bytes; later
// requests are answered as the behaviour says. Each request is recorded as its "Range" and
// "If-Range" values ("Range=...;If-Range=...", empty values when the header is missing).
class ResumeServer {
 public:
  ResumeServer(RangeBehaviour behaviour, std::string original, std::string changed,
               std::size_t break_at)
      : behaviour_(std::move(behaviour)),
        original_(std::move(original)),
        changed_(std::move(changed)),
        break_at_(break_at),
        raw_([this](RawConnection& connection) { answer(connection); }) {}

  std::string url(const std::string& path) const { return raw_.url(path); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::uint64_t body_bytes_sent() const { return sent_; }

 private:
  static std::string header(const std::string& head, std::string_view name) {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const auto at = head.find(key);
    if (at == std::string::npos) return {};
    const auto start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }

  void answer(RawConnection& connection) {
    const std::string head = connection.read_head();
    const std::string range = header(head, "Range"), if_range = header(head, "If-Range");
    {
      std::lock_guard lock(mutex_);
      requests_.push_back("Range=" + range + ";If-Range=" + if_range);
    }
    const bool first = connection.hit() == 1;
    const std::string& body = first || !behaviour_.file_changed ? original_ : changed_;
    const std::string& validator = first ? behaviour_.first_validator : behaviour_.later_validator;
    std::size_t from = 0;
    if (!range.empty()) from = std::stoul(range.substr(6));  // "bytes={from}-"
    const std::string current =
        validator.empty() ? std::string() : validator.substr(validator.find(": ") + 2);
    bool partial = false;
    switch (behaviour_.mode) {
      case RangeBehaviour::Honours:
        partial = !range.empty() && !validator.empty() && if_range == current;
        break;
      case RangeBehaviour::Ignores:
        break;
      case RangeBehaviour::WrongStart:
        partial = !range.empty();
        from = from >= 1000 ? from - 1000 : 0;
        break;
      case RangeBehaviour::RangeRegardless:
      case RangeBehaviour::ShortRange:
        partial = !range.empty();
        break;
    }
    if (!partial) from = 0;
    const std::size_t stop =
        partial && behaviour_.mode == RangeBehaviour::ShortRange ? body.size() - 1000 : body.size();
    std::string answer = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    if (partial)
      answer += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(stop - 1) +
                "/" + std::to_string(body.size()) + "\r\n";
    answer +=
        "Content-Type: application/zip\r\nContent-Length: " + std::to_string(stop - from) + "\r\n";
    if (!validator.empty()) answer += validator + "\r\n";
    answer += "Connection: close\r\n\r\n";
    const std::size_t end = first ? break_at_ : stop;
    connection.send(answer);
    connection.send(std::string_view(body).substr(from, end - from));
    sent_ += end - from;
  }

  RangeBehaviour behaviour_;
  std::string original_, changed_;
  std::size_t break_at_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::atomic<std::uint64_t> sent_{0};
  RawServer raw_;  // last: it stops before the rest goes
};

// Short pauses and limits for tests.
inline const DownloadTimings quick_timings = [] {
  DownloadTimings timings;
  timings.retry_pause = std::chrono::milliseconds(10);
  timings.connect_timeout = std::chrono::seconds(2);
  timings.stall_timeout = std::chrono::seconds(1);
  return timings;
}();

// `timings` with its pauses taken out of the clock and put into the event stream, as the log
// line "PAUSE {milliseconds}ms", where they happen.
inline DownloadTimings recording_pauses(DownloadTimings timings, EventSender events) {
  timings.pause_hook = [events](std::chrono::milliseconds pause) {
    events.send(Log{"PAUSE", std::to_string(pause.count()) + "ms"});
  };
  return timings;
}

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

}  // namespace deskforge::testing
