#include "downloader/mirror_download.h"

#include <fmt/format.h>

#include <memory>

#include "base/runtime.h"
#include "platform/files.h"

namespace deskforge {

namespace fs = std::filesystem;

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

asio::awaitable<Result<DownloadedFile>> download_from_mirror(std::string url, fs::path dest,
                                                             EventSender events,
                                                             asio::thread_pool& pool,
                                                             std::string expected_sha256,
                                                             DownloadTimings timings) {
  const std::string file = file_label(dest);
  auto client = std::make_shared<HttpClient>(mirror_user_agent, false, timings);
  if (!client->ok()) co_return make_error(std::string("Failed to create the HTTP client"));

  std::string message;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    send_log(events, LogLevel::Info,
             fmt::format("Downloading {} from Local KX Server (Attempt {}/3)...", file, attempt));
    send_status(events, fmt::format("Downloading {} (Local KX)...", file));
    auto job = [client, url, dest, events, &pool] {
      return fetch(*client, url, dest, events, false, &pool);
    };
    auto result = co_await run_blocking(pool, std::move(job), Panic::Task);
    if (!result) {
      message = result.error();
    } else {
      FetchOutcome& outcome = result.value();
      switch (outcome.kind) {
        case FetchOutcome::Stored:
          if (auto mismatch = reject_unexpected_digest(dest, file, outcome.file, expected_sha256)) {
            message = *mismatch;
            break;
          }
          send_log(events, LogLevel::Info,
                   fmt::format("Successfully downloaded {} from Local KX", file));
          co_return std::move(outcome.file);
        case FetchOutcome::BadStatus:
          message = fmt::format("Server returned HTTP {} for {}", outcome.text, url);
          break;
        case FetchOutcome::Storing: {
          (void)platform::remove_file(dest);
          message = fmt::format("Stream error while downloading {}: {}", file, outcome.text);
          break;
        }
        default:
          message = "HTTP error: " + outcome.text;
          break;
      }
    }
    send_log(events, LogLevel::Error, message);
    if (attempt < 3) co_await pause_before_retry(timings);
  }
  co_return make_error(message);
}

}  // namespace deskforge
