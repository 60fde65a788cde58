// Downloads from the file-sharing service by file ID, through its virus-scan warning page.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/task_events.h"
#include "downloader/http_transfer.h"
#include "downloader/proxy_choice.h"

namespace deskforge {

inline constexpr const char* browser_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/121.0.0.0 Safari/537.36";

// With the file-sharing pause of 5 seconds.
inline DownloadTimings file_share_timings() {
  DownloadTimings timings;
  timings.retry_pause = std::chrono::seconds(5);
  return timings;
}

// Fetches the file `file_id` from the service at `base_url` (scheme and host) into `dest`:
// up to three attempts with pauses, a cookie store for the call, the warning page's form
// followed when it comes, every request through the proxy `proxy` decides for the first URL
// (decide_proxy). Answers a retry cannot change end the call at once. When
// `expected_sha256` is not empty, a file with another digest is deleted and the attempt fails.
// With `expected_size`, a body larger than that fails the attempt as soon as it shows (fetch's
// size limit, the part deleted).
// `received`, when not null, gets the bytes of the file received over every attempt, also when
// the download fails.
// No argument has a default: GCC 12 destroys twice an aggregate temporary (a default `= {}`
// or `T{...}`) passed to a coroutine within a co_await expression; callers pass named values.
asio::awaitable<Result<DownloadedFile>> download_from_file_share(
    std::string file_id, std::filesystem::path dest, EventSender events, asio::thread_pool& pool,
    std::string base_url, std::string expected_sha256, std::optional<std::uint64_t> expected_size,
    DownloadTimings timings, ProxyOptions proxy, std::uint64_t* received);

}  // namespace deskforge
