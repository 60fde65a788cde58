// A TCP server on loopback whose every answer the test writes byte for byte: for faults an HTTP
// server library does not make, and for the test programs built without one.
#pragma once

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace deskforge::testing {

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

// A TCP server on loopback that answers exactly as its handler writes: a head with no body
// after it, silence. Connections are served one after another; each is closed when the
// handler returns.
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

}  // namespace deskforge::testing
