// Serves FILE on loopback from a server of its own that breaks off its first answer at 90 % of
// the file, downloads it with the program's mirror download into DEST, and prints the body bytes
// the server sent over all attempts: "server_bytes <n>", "file_bytes <n>",
// "seconds <s>" and "ratio resume <sent/file>". With --no-validator the answers carry neither
// ETag nor Last-Modified, so a retry cannot ask for the rest (the download starts over, as it
// did before it could resume). With SHA256 the download is verified against it.
#include <fcntl.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <istream>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "downloader/mirror_download.h"

using namespace deskforge;
using asio::ip::tcp;

namespace {

// The value of header `name` in a request head, or "".
std::string header(const std::string& head, const std::string& name) {
  // The key starts with CRLF, so it matches only a header at the start of a line and never the
  // request line. The match is case-sensitive. For example, "Range: bytes=900-" yields
  // "bytes=900-".
  const std::string key = "\r\n" + name + ": ";
  const auto at = head.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

// Answers one connection at a time on its own thread, reading the body from the file descriptor.
// The first connection's body is cut short and every later one is sent in full.
class BreakingServer {
 public:
  BreakingServer(int fd, std::uint64_t size, bool validator)
      : fd_(fd),
        size_(size),
        validator_(validator),
        acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    // Port 0 lets the system choose a free loopback port, which is read back here for the URL.
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // The accept call in serve() blocks. So stopping_ is set first, and then a connection to the
  // server's own port wakes it. serve() sees the flag and returns, and join can finish.
  ~BreakingServer() {
    stopping_ = true;
    asio::io_context io;
    tcp::socket wake(io);
    asio::error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  unsigned short port = 0;
  // Counts body bytes only, across every connection, including bytes sent again when a download
  // starts over. It is atomic because the server thread writes it and main reads it.
  std::atomic<std::uint64_t> sent{0};

 private:
  void serve() {
    std::vector<char> buffer(1 << 20);
    // Hit counts every accepted connection, including one whose request head could not be read.
    for (int hit = 1;; ++hit) {
      tcp::socket socket(io_);
      asio::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_ || ec) return;
      asio::streambuf request;
      asio::read_until(socket, request, "\r\n\r\n", ec);
      if (ec) continue;
      std::string head{std::istreambuf_iterator<char>(&request), {}};
      const std::string etag = "\"bench-1\"";
      const std::string range = header(head, "Range");
      std::uint64_t from = 0;
      // The server resumes only when the client sends both a Range header and an If-Range header
      // equal to the ETag. substr(6) skips "bytes=" and stoull stops at the '-'. For example,
      // "bytes=943718-" gives from = 943718. Any other request gets a full 200 response.
      if (validator_ && !range.empty() && header(head, "If-Range") == etag)
        from = std::stoull(range.substr(6));
      // For example, with size 1000 and from 900: "Content-Range: bytes 900-999/1000" and
      // Content-Length 100.
      std::string answer = from > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                          std::to_string(from) + "-" + std::to_string(size_ - 1) +
                                          "/" + std::to_string(size_) + "\r\n"
                                    : std::string("HTTP/1.1 200 OK\r\n");
      answer += "Content-Type: application/zip\r\nContent-Length: " + std::to_string(size_ - from) +
                "\r\nConnection: close\r\n";
      if (validator_) answer += "ETag: " + etag + "\r\n";
      answer += "\r\n";
      asio::write(socket, asio::buffer(answer), ec);
      // On the first hit the body stops at nine tenths, computed with integer division. For
      // example, size 1005 gives 1005/10*9 = 900. The body is then shorter than its
      // Content-Length.
      const std::uint64_t end = hit == 1 ? size_ / 10 * 9 : size_;
      for (std::uint64_t at = from; at < end && !ec;) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
        // pread reads at an explicit offset, so no shared file position is involved. The loop ends
        // on a short read or a write error.
        const ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(at));
        if (n <= 0) break;
        const std::size_t written =
            asio::write(socket, asio::buffer(buffer.data(), static_cast<std::size_t>(n)), ec);
        sent += written;
        at += written;
      }
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  int fd_;
  std::uint64_t size_;
  bool validator_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool validator = true;
  // The flag is recognised only as the first argument.
  if (!args.empty() && args.front() == "--no-validator") {
    validator = false;
    args.erase(args.begin());
  }
  if (args.size() < 2 || args.size() > 3) {
    std::fprintf(stderr, "usage: resume_bench [--no-validator] FILE DEST [SHA256]\n");
    return 2;
  }
  const int fd = ::open(args[0].c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(args[0].c_str());
    return 2;
  }
  const auto size = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
  BreakingServer server(fd, size, validator);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/big.zip";

  Runtime runtime;
  auto [tx, rx] = make_channel<TaskEvent>();
  DownloadTimings timings;
  // A short pause before the retry keeps the wait after the break from dominating the measured
  // seconds.
  timings.retry_pause = std::chrono::milliseconds(100);
  std::promise<Result<DownloadedFile>> done;
  const auto start = std::chrono::steady_clock::now();
  runtime.spawn([](std::string url, std::string dest, std::string sha256, EventSender events,
                   Runtime& rt, DownloadTimings timings,
                   std::promise<Result<DownloadedFile>>& out) -> asio::awaitable<void> {
    // A named value: GCC 12 destroys an aggregate temporary in a co_await call twice.
    const ProxyOptions proxy;
    out.set_value(co_await download_from_mirror(url, dest, events, rt.blocking_pool(), sha256,
                                                std::nullopt, timings, proxy, nullptr));
  }(url, args[1], args.size() == 3 ? args[2] : std::string(), tx, runtime, timings, done));
  auto future = done.get_future();
  while (future.wait_for(std::chrono::milliseconds(16)) != std::future_status::ready) rx.drain();
  auto result = future.get();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  // For example, for a 1000-byte file: with resume, 900 + 100 bytes are sent, giving 1.000.
  // Without the validator, 900 + 1000 bytes are sent, giving 1.900.
  const double ratio = static_cast<double>(server.sent) / static_cast<double>(size);
  std::printf("server_bytes %llu\nfile_bytes %llu\nseconds %.3f\nratio %s %.3f\n",
              static_cast<unsigned long long>(server.sent.load()),
              static_cast<unsigned long long>(size), seconds,
              validator ? "resume" : "resume_without_validator", ratio);
}
