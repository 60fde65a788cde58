// Downloads from the agency's mirror: three attempts, streamed to a file with progress.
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

inline constexpr const char* mirror_user_agent = "Norvex-Deskforge/1.0";

// Fetches `url` into `dest` with up to three attempts (download_in_attempts, as "Local KX
// Server"), reporting every chunk as a Progress event, through the proxy `proxy` decides for
// `url` (decide_proxy: its line logged once per operation). When
// `expected_sha256` is not empty, a file with another digest is deleted and the attempt fails.
// With `expected_size`, a body larger than that fails the attempt as soon as it shows (fetch's
// size limit, the part deleted). Messages show `url` without its password.
// `received`, when not null, gets the bytes of the file received over every attempt, also when
// the download fails.
// No argument has a default: GCC 12 destroys twice an aggregate temporary (a default `= {}`
// or `T{...}`) passed to a coroutine within a co_await expression; callers pass named values.
asio::awaitable<Result<DownloadedFile>> download_from_mirror(
    std::string url, std::filesystem::path dest, EventSender events, asio::thread_pool& pool,
    std::string expected_sha256, std::optional<std::uint64_t> expected_size,
    DownloadTimings timings, ProxyOptions proxy, std::uint64_t* received);

}  // namespace deskforge
