#include "downloader/file_share_download.h"

#include <fmt/format.h>

#include <memory>

#include "base/runtime.h"
#include "downloader/mirror_download.h"
#include "downloader/warning_form.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace deskforge {

namespace fs = std::filesystem;

namespace {

// How one attempt ended: done (success or a final failure) or retryable with a message.
struct AttemptEnd {
  std::optional<Result<DownloadedFile>> final;
  std::string retry_message;
};

AttemptEnd retry(std::string message) {
  return {std::nullopt, std::move(message)};
}
AttemptEnd finish(Result<DownloadedFile> result) {
  return {std::move(result), {}};
}

AttemptEnd stream_failure(const fs::path& dest, const std::string& label,
                          const std::string& error) {
  (void)platform::remove_file(dest);
  return retry(fmt::format("Stream error while downloading {}: {}", label, error));
}

AttemptEnd stored(FetchOutcome& outcome, const fs::path& dest, const std::string& label,
                  const std::string& expected, const EventSender& events) {
  if (auto mismatch = reject_unexpected_digest(dest, label, outcome.file, expected))
    return retry(*mismatch);
  send_log(events, LogLevel::Info,
           fmt::format("Successfully downloaded {} from Google Drive", label));
  return finish(std::move(outcome.file));
}

}  // namespace

asio::awaitable<Result<DownloadedFile>> download_from_file_share(
    std::string file_id, fs::path dest, EventSender events, asio::thread_pool& pool,
    std::string base_url, std::string expected_sha256, DownloadTimings timings) {
  const std::string label = file_label(dest);
  if (file_id.empty()) co_return make_error(fmt::format("Invalid Google Drive ID for: {}", label));
  auto client = std::make_shared<HttpClient>(browser_user_agent, true, timings);
  if (!client->ok()) co_return make_error(std::string("Failed to create the HTTP client"));
  const std::string first_url = base_url + "/uc?export=download&id=" + file_id;

  std::string message;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    send_log(events, LogLevel::Info,
             fmt::format("Downloading {} from Google Drive (Attempt {}/3)...", label, attempt));
    send_status(events, fmt::format("Downloading {} (Google Drive)...", label));

    auto attempt_job = [client, first_url, file_id, dest, events, label, &pool,
                        expected_sha256]() -> AttemptEnd {
      FetchOutcome first = fetch(*client, first_url, dest, events, true, &pool);
      switch (first.kind) {
        case FetchOutcome::Transport:
          return retry("Network error: " + first.text);
        case FetchOutcome::BadStatus:
          return retry(fmt::format("Google Drive returned HTTP {} for {}", first.text, label));
        case FetchOutcome::PageError:
          return retry("Failed reading Google Drive warning page: " + first.text);
        case FetchOutcome::Storing:
          return stream_failure(dest, label, first.text);
        case FetchOutcome::Stored:
          return stored(first, dest, label, expected_sha256, events);
        case FetchOutcome::Page:
          break;
      }
      const std::string page = decode_utf8_lossy(first.page);
      if (page.find("Virus scan warning") == std::string::npos &&
          page.find("Google") == std::string::npos) {
        return finish(make_error(std::string("Blocked by Google or file is not public.")));
      }
      send_log(events, LogLevel::Info,
               "Virus scan warning detected. Parsing Google Security Form...");
      auto form = parse_warning_form(page);
      if (!form)
        return finish(
            make_error(std::string("Could not extract UUID from Google Drive warning page.")));
      send_log(events, LogLevel::Info, "Bypass successful! Redirecting to Content Server...");

      FetchOutcome second =
          fetch(*client, confirmation_url(*form, file_id), dest, events, true, &pool);
      switch (second.kind) {
        case FetchOutcome::Transport:
          return retry("Redirect request error: " + second.text);
        case FetchOutcome::BadStatus:
          return retry(
              fmt::format("Google Content Server returned HTTP {} for {}", second.text, label));
        case FetchOutcome::Page:
        case FetchOutcome::PageError:
          return finish(make_error(std::string("Download limit exceeded or file is private.")));
        case FetchOutcome::Storing:
          return stream_failure(dest, label, second.text);
        case FetchOutcome::Stored:
          break;
      }
      return stored(second, dest, label, expected_sha256, events);
    };
    auto end = co_await run_blocking(pool, std::move(attempt_job), Panic::Task);
    if (!end) {
      message = end.error();
    } else if (end.value().final) {
      co_return std::move(*end.value().final);
    } else {
      message = std::move(end.value().retry_message);
    }
    send_log(events, LogLevel::Error, message);
    if (attempt < 3) co_await pause_before_retry(timings);
  }
  co_return make_error(message);
}

}  // namespace deskforge
