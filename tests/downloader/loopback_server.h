// Real servers on loopback for the download tests, and a way to run a download task.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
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

// One connection to a RawServer, driven by the test's handler.
class RawConnection {
 public:
  using Clock = std::chrono::steady_clock;
  RawConnection(asio::ip::tcp::socket& socket, int hit) : socket_(socket), hit_(hit) {
    socket_.non_blocking(true);
  }
  int hit() const { return hit_; }  // 1 for the first connection

  // The request head up to its blank line; "" when none comes within `limit`.
  std::string read_head(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::string head;
    const auto deadline = Clock::now() + limit;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
      asio::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      } else if (ec) {
        return {};
      } else {
        head.append(buffer, n);
      }
    }
    return head;
  }

  void send(std::string_view bytes) {
    asio::error_code ec;
    socket_.non_blocking(false);
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    socket_.non_blocking(true);
  }

  // Waits until the client closes the connection, at most `limit`; returns the time waited.
  Clock::duration wait_for_close(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto start = Clock::now();
    char buffer[4096];
    while (Clock::now() - start < limit) {
      asio::error_code ec;
      socket_.read_some(asio::buffer(buffer), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      } else if (ec) {
        break;
      }
    }
    return Clock::now() - start;
  }

 private:
  asio::ip::tcp::socket& socket_;
  int hit_;
};

// A TCP server on loopback that answers exactly as its handler writes, for faults an HTTP
// server library does not make: a head with no body after it, silence. Connections are
// served one after another; each is closed when the handler returns.
class RawServer {
 public:
  using Handler = std::function<void(RawConnection&)>;
  explicit RawServer(Handler handler)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        handler_(std::move(handler)) {
    endpoint_ = acceptor_.local_endpoint();
    port = endpoint_.port();
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stopping_ = true;
    asio::io_context io;
    asio::ip::tcp::socket wake(io);
    asio::error_code ec;
    wake.connect(endpoint_, ec);  // ends the blocking accept
    thread_.join();
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  int port = 0;
  std::atomic<int> hits{0};

 private:
  void serve() {
    for (;;) {
      asio::ip::tcp::socket socket(io_);
      asio::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_ || ec) return;
      RawConnection connection(socket, ++hits);
      handler_(connection);
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      socket.close(ec);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint endpoint_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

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
