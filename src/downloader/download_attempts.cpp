#include "downloader/download_attempts.h"

#include <fmt/format.h>

#include "base/runtime.h"
#include "platform/files.h"

namespace deskforge {

namespace fs = std::filesystem;

asio::awaitable<Result<std::shared_ptr<HttpClient>>> download_client(
    std::string url, const char* user_agent, bool cookie_store, DownloadTimings timings,
    ProxyOptions proxy, EventSender events, asio::thread_pool& pool) {
  auto decided = co_await decide_proxy(std::move(url), std::move(proxy), events, pool);
  if (!decided) co_return make_error(decided.error());
  auto client = std::make_shared<HttpClient>(user_agent, cookie_store, timings, decided.value());
  if (!client->ok()) co_return make_error(std::string("Failed to create the HTTP client"));
  co_return client;
}

std::optional<std::string> reject_unexpected_digest(const fs::path& dest, const std::string& label,
                                                    DownloadedFile& file,
                                                    const std::string& expected_sha256) {
  if (expected_sha256.empty() || file.sha256 == expected_sha256) return std::nullopt;
  // Never hand on an archive we did not publish: it would be unpacked and run.
  file.file.reset();
  (void)platform::remove_file(dest);
  return fmt::format("Checksum mismatch for {}: expected SHA-256 {}, got {}", label,
                     expected_sha256, file.sha256);
}

asio::awaitable<Result<DownloadedFile>> download_in_attempts(
    SourceNames names, fs::path dest, std::string expected_sha256, EventSender events,
    asio::thread_pool& pool, const DownloadTimings& timings,
    std::function<AttemptEnd(PartialDownload&)> attempt) {
  const std::string label = file_label(dest);
  // What an attempt that broke off in the body stored, for the next one to continue.
  auto partial = std::make_shared<PartialDownload>();
  std::string message;
  for (int number = 1; number <= 3; ++number) {
    send_log(events, LogLevel::Info,
             fmt::format("Downloading {} from {} (Attempt {}/3)...", label, names.server, number));
    send_status(events, fmt::format("Downloading {} ({})...", label, names.short_name));
    auto job = [attempt, partial, dest, label, expected_sha256, events, names,
                last = number == 3]() -> AttemptEnd {
      AttemptEnd end = attempt(*partial);
      if (!end.stored) {
        if (end.final || last) discard_partial(*partial, dest);
        return end;
      }
      if (auto mismatch = reject_unexpected_digest(dest, label, *end.stored, expected_sha256))
        return {std::nullopt, *mismatch, false};
      send_log(events, LogLevel::Info,
               fmt::format("Successfully downloaded {} from {}", label, names.short_name));
      return end;
    };
    auto end = co_await run_blocking(pool, std::move(job), Panic::Task);
    if (!end) {
      message = end.error();
    } else if (end.value().stored) {
      co_return std::move(*end.value().stored);
    } else if (end.value().final) {
      co_return make_error(std::move(end.value().message));
    } else {
      message = std::move(end.value().message);
    }
    send_log(events, LogLevel::Error, message);
    if (number < 3) co_await pause_before_retry(timings);
  }
  discard_partial(*partial, dest);  // after a job that ended abnormally
  co_return make_error(message);
}

}  // namespace deskforge
