/*
 * Creates one HTTP client for the mirror, then gives download_in_attempts a lambda that runs one
 * fetch into `dest` and turns its outcome into an AttemptEnd: the stored file on success,
 * otherwise a message. Every attempt reuses that client, so its stored byte count spans all
 * attempts.
 */
#include "downloader/mirror_download.h"

#include <fmt/format.h>

#include <memory>

#include "base/url_password.h"
#include "downloader/download_attempts.h"
#include "downloader/web_page.h"

namespace deskforge {

namespace fs = std::filesystem;

namespace {
constexpr SourceNames mirror_names{"Local KX Server", "Local KX"};
}  // namespace

asio::awaitable<Result<DownloadedFile>> download_from_mirror(
    std::string url, fs::path dest, EventSender events, asio::thread_pool& pool,
    std::string expected_sha256, std::optional<std::uint64_t> expected_size,
    DownloadTimings timings, ProxyOptions proxy, std::uint64_t* received) {
  const std::string file = file_label(dest);
  auto made = co_await download_client(url, mirror_user_agent, false, timings, std::move(proxy),
                                       events, pool);
  // A client that cannot be made fails the download before any attempt runs.
  if (!made) co_return make_error(made.error());
  std::shared_ptr<HttpClient> client = std::move(made).value();

  // The lambda holds the client by shared_ptr and `pool` by reference, so `pool` must outlive the
  // call to download_in_attempts.
  auto attempt = [client, url, dest, file, expected_size, events,
                  &pool](PartialDownload& partial) -> AttemptEnd {
    FetchOutcome outcome = fetch(*client, url, dest, expected_size, events, false, &pool, &partial);
    switch (outcome.kind) {
      case FetchOutcome::Stored:
        return {std::move(outcome.file), {}, false};
      // The URL is logged without its password.
      case FetchOutcome::BadStatus:
        return {
            std::nullopt,
            fmt::format("Server returned HTTP {} for {}", outcome.text, url_without_password(url)),
            false};
      case FetchOutcome::Storing:
        return {std::nullopt,
                fmt::format("Stream error while downloading {}: {}", file, outcome.text), false};
      case FetchOutcome::WebPage:
        return {std::nullopt, web_page_message(mirror_names.server, file, outcome.text), false};
      case FetchOutcome::TooLarge:
        return {std::nullopt, std::move(outcome.text), false};
      // Any other outcome kind gets a generic HTTP error text.
      default:
        return {std::nullopt, "HTTP error: " + outcome.text, false};
    }
  };
  auto downloaded =
      co_await download_in_attempts(mirror_names, std::move(dest), std::move(expected_sha256),
                                    std::move(events), pool, timings, std::move(attempt));
  // This runs after the attempts end, whether the download succeeded or failed.
  if (received) *received = client->stored_bytes();
  co_return downloaded;
}

}  // namespace deskforge
