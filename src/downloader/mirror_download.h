// Downloads from the agency's mirror: three attempts, streamed to a file with progress.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "base/task_events.h"
#include "downloader/http_transfer.h"

namespace deskforge {

inline constexpr const char* mirror_user_agent = "Norvex-Deskforge/1.0";

// Fetches `url` into `dest` with up to three attempts (pauses between them), reporting every
// attempt in the log and the status line and every chunk as a Progress event. When
// `expected_sha256` is given, a file with another digest is deleted and the attempt fails.
asio::awaitable<Result<DownloadedFile>> download_from_mirror(
    std::string url, std::filesystem::path dest, EventSender events, asio::thread_pool& pool,
    std::string expected_sha256 = {}, DownloadTimings timings = {});

// The attempt's message for a stored file whose digest is not the expected one (the file is
// closed and deleted), or nothing when it matches or no digest is expected.
std::optional<std::string> reject_unexpected_digest(const std::filesystem::path& dest,
                                                    const std::string& label, DownloadedFile& file,
                                                    const std::string& expected_sha256);

}  // namespace deskforge
