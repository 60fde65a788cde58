#include "downloader/file_share_download.h"

#include <fmt/format.h>

#include <memory>

#include "downloader/download_attempts.h"
#include "downloader/warning_form.h"
#include "downloader/web_page.h"
#include "platform/utf8.h"

namespace deskforge {

namespace fs = std::filesystem;

namespace {

constexpr SourceNames file_share_names{"Google Drive", "Google Drive"};

AttemptEnd retry(std::string message) {
  return {std::nullopt, std::move(message), false};
}
AttemptEnd finish(std::string message) {
  return {std::nullopt, std::move(message), true};
}

AttemptEnd stream_failure(const std::string& label, const std::string& error) {
  return retry(fmt::format("Stream error while downloading {}: {}", label, error));
}

AttemptEnd stored(FetchOutcome& outcome) {
  return {std::move(outcome.file), {}, false};
}

}  // namespace

asio::awaitable<Result<DownloadedFile>> download_from_file_share(
    std::string file_id, fs::path dest, EventSender events, asio::thread_pool& pool,
    std::string base_url, std::string expected_sha256, std::optional<std::uint64_t> expected_size,
    DownloadTimings timings, ProxyOptions proxy, std::uint64_t* received) {
  const std::string label = file_label(dest);
  if (file_id.empty()) co_return make_error(fmt::format("Invalid Google Drive ID for: {}", label));
  const std::string first_url = base_url + "/uc?export=download&id=" + file_id;
  auto made = co_await download_client(first_url, browser_user_agent, true, timings,
                                       std::move(proxy), events, pool);
  if (!made) co_return make_error(made.error());
  std::shared_ptr<HttpClient> client = std::move(made).value();

  auto attempt = [client, first_url, file_id, dest, expected_size, events, label,
                  &pool](PartialDownload& partial) -> AttemptEnd {
    // The rest of a file is asked for on the final transfer only: the first answer is often
    // the warning page, which a request for a range must not disturb.
    FetchOutcome first =
        fetch(*client, first_url, dest, expected_size, events, true, &pool, &partial, false);
    switch (first.kind) {
      case FetchOutcome::Transport:
        return retry("Network error: " + first.text);
      case FetchOutcome::BadStatus:
        return retry(fmt::format("Google Drive returned HTTP {} for {}", first.text, label));
      case FetchOutcome::PageError:
        return retry("Failed reading Google Drive warning page: " + first.text);
      case FetchOutcome::Storing:
        return stream_failure(label, first.text);
      case FetchOutcome::WebPage:
        return retry(web_page_message("Google Drive", label, first.text));
      case FetchOutcome::TooLarge:
        return retry(std::move(first.text));
      case FetchOutcome::Stored:
        return stored(first);
      case FetchOutcome::Page:
        break;
    }
    const std::string page = decode_utf8_lossy(first.page);
    if (page.find("Virus scan warning") == std::string::npos &&
        page.find("Google") == std::string::npos) {
      return finish("Blocked by Google or file is not public.");
    }
    send_log(events, LogLevel::Info,
             "Virus scan warning detected. Parsing Google Security Form...");
    auto form = parse_warning_form(page);
    if (!form) return finish("Could not extract UUID from Google Drive warning page.");
    send_log(events, LogLevel::Info, "Bypass successful! Redirecting to Content Server...");

    FetchOutcome second = fetch(*client, confirmation_url(*form, file_id), dest, expected_size,
                                events, true, &pool, &partial);
    switch (second.kind) {
      case FetchOutcome::Transport:
        return retry("Redirect request error: " + second.text);
      case FetchOutcome::BadStatus:
        return retry(
            fmt::format("Google Content Server returned HTTP {} for {}", second.text, label));
      case FetchOutcome::Page:
      case FetchOutcome::PageError:
        return finish("Download limit exceeded or file is private.");
      case FetchOutcome::Storing:
        return stream_failure(label, second.text);
      case FetchOutcome::WebPage:
        return retry(web_page_message("Google Content Server", label, second.text));
      case FetchOutcome::TooLarge:
        return retry(std::move(second.text));
      case FetchOutcome::Stored:
        break;
    }
    return stored(second);
  };
  auto downloaded =
      co_await download_in_attempts(file_share_names, std::move(dest), std::move(expected_sha256),
                                    std::move(events), pool, timings, std::move(attempt));
  if (received) *received = client->stored_bytes();
  co_return downloaded;
}

}  // namespace deskforge
