// One call that fetches, verifies, unpacks and installs a package.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "app/task_events.h"
#include "downloader/mirror_download.h"
#include "result.h"

namespace deskforge {

struct PackageRequest {
  std::string archive_name;
  std::string display_name;
  std::optional<std::string> extract_dir;
  std::optional<std::string> install_command;
  std::optional<std::string> password;
  std::string locator;          // mirror URL or file-sharing file ID
  std::string expected_sha256;  // digest the archive must have
};

// Runs `command` through "cmd /C" hidden in the operation's work folder `work` and waits; exit
// code 0 is success, otherwise "Command failed (exit code: N): {command}". Blocking.
Result<void> run_install_command(const std::string& command, const std::filesystem::path& work);

// Where and how downloads run; tests point them at loopback servers with short pauses.
struct DownloadSources {
  std::string file_share_url;  // scheme and host of the file-sharing service
  std::string mirror_url;      // the mirror's base URL; empty: the catalogue's own
  DownloadTimings mirror_timings;
  DownloadTimings file_share_timings;
};

// Download into the operation's work folder `work` -> (extract, from the very file that was
// hashed, when the name ends in ".zip") -> (install command) -> delete archive. Every entry
// refused for its name gets a WARNING line.
asio::awaitable<Result<void>> install_package(PackageRequest request, EventSender events,
                                              asio::thread_pool& pool, DownloadSources sources,
                                              std::filesystem::path work);

}  // namespace deskforge
