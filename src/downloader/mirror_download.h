// Downloads over HTTP with three attempts, streamed to a file with progress events.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "app/task_events.h"
#include "result.h"

namespace deskforge {

inline constexpr const char* mirror_user_agent = "Norvex-Deskforge/1.0";

// Time limits and pauses; tests shorten them.
struct DownloadTimings {
  std::chrono::milliseconds retry_pause{3000};
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds stall_timeout{60};  // no byte received for this long
};

struct DownloadedFile {
  std::uint64_t bytes = 0;
  std::string sha256;  // lower-case hex, computed while streaming
};

// The file label of messages: the last component of `dest`, else "package.zip".
std::string file_label(const std::filesystem::path& dest);

// "{code} {reason phrase}", "<unknown status code>" for a code without a standard phrase.
std::string status_text(long code);

// Fetches `url` into `dest` with up to three attempts (pauses between them), reporting every
// attempt in the log and the status line and every chunk as a Progress event. When
// `expected_sha256` is given, a file with another digest is deleted and the attempt fails.
asio::awaitable<Result<DownloadedFile>> download_from_mirror(
    std::string url, std::filesystem::path dest, EventSender events, asio::thread_pool& pool,
    std::string expected_sha256 = {}, DownloadTimings timings = {});

}  // namespace deskforge
