// The attempts of one download, whatever the source: three at most, each reported in the log
// and the status line, with pauses between them.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/task_events.h"
#include "downloader/http_transfer.h"
#include "downloader/proxy_choice.h"

namespace deskforge {

// How one attempt ended: the file stored, or why not, and whether another attempt could
// change that.
struct AttemptEnd {
  std::optional<DownloadedFile> stored;
  std::string message;
  bool final = false;
};

// The names a source goes by: in the attempt's log line ("Local KX Server") and in the status
// line and the success line ("Local KX").
struct SourceNames {
  std::string_view server;
  std::string_view short_name;
};

// Runs `attempt` (blocking, on `pool`) up to three times for the file `dest`, handing each the
// part of the file that the attempts before it left (see PartialDownload); a part still kept
// when the call fails is deleted. Each attempt is
// announced with "Downloading {file} from {server} (Attempt {n}/3)..." and the status
// "Downloading {file} ({short name})...". A stored file whose digest is not `expected_sha256`
// fails the attempt (reject_unexpected_digest); one that passes is logged "Successfully
// downloaded {file} from {short name}" and returned. A failed attempt logs its message as an
// ERROR line and, unless it was the last, waits out the retry pause; a final failure ends the
// call at once, without that line. The last message is the error.
asio::awaitable<Result<DownloadedFile>> download_in_attempts(
    SourceNames names, std::filesystem::path dest, std::string expected_sha256, EventSender events,
    asio::thread_pool& pool, const DownloadTimings& timings,
    std::function<AttemptEnd(PartialDownload&)> attempt);

// The HTTP client every attempt of one download of `url` shares: the proxy decided for `url`
// (decide_proxy, its line logged once per operation), `user_agent`, and a cookie store when
// `cookie_store` is set. Fails with the proxy's error or "Failed to create the HTTP client".
// No argument has a default: GCC 12 destroys twice an aggregate temporary (a default `= {}`
// or `T{...}`) passed to a coroutine within a co_await expression; callers pass named values.
asio::awaitable<Result<std::shared_ptr<HttpClient>>> download_client(
    std::string url, const char* user_agent, bool cookie_store, DownloadTimings timings,
    ProxyOptions proxy, EventSender events, asio::thread_pool& pool);

// The attempt's message for a stored file whose digest is not the expected one (the file is
// closed and deleted), or nothing when it matches or no digest is expected.
std::optional<std::string> reject_unexpected_digest(const std::filesystem::path& dest,
                                                    const std::string& label, DownloadedFile& file,
                                                    const std::string& expected_sha256);

}  // namespace deskforge
