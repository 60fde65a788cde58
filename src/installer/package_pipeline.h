// One call that fetches, verifies, unpacks and installs a package.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/task_events.h"
#include "downloader/mirror_download.h"
#include "downloader/proxy_choice.h"

namespace deskforge {

struct PackageRequest {
  std::string archive_name;
  std::string display_name;
  std::optional<std::string> extract_dir;
  std::optional<std::string> install_command;
  std::optional<std::string> password;
  std::string locator;          // mirror URL or file-sharing file ID, as `source` says
  std::string expected_sha256;  // digest the archive must have
  // Its size in bytes, when known: a download that passes it is stopped and deleted.
  std::optional<std::uint64_t> expected_size = std::nullopt;
  DownloadSource source = DownloadSource::Mirror;
};

// What an installer's exit code means, as Windows Installer and the deployment tools (Intune,
// SCCM, PDQ Deploy) read it: 0 success; 3010 (ERROR_SUCCESS_REBOOT_REQUIRED) and 1641
// (ERROR_SUCCESS_REBOOT_INITIATED) success that asks for a restart; 1618
// (ERROR_INSTALL_ALREADY_RUNNING) another installation is running, worth one more try; any other
// code failure.
enum class InstallerVerdict { Success, RestartRequired, RetryOnce, Failure };
InstallerVerdict installer_verdict(std::uint32_t exit_code);

// A successful installer run: whether it asked for a restart, and the code it ended with.
struct InstallerRun {
  bool restart_required = false;
  std::uint32_t exit_code = 0;
};

// "{name} installed; restart required (exit code {code})", the INFO line of a run that asked
// for a restart.
std::string restart_required_text(std::string_view name, const InstallerRun& run);

// How long an installer that found another installation running waits before its one retry.
inline constexpr std::chrono::milliseconds default_installer_busy_pause = std::chrono::seconds(60);

// The folder in the operation's work folder that installers get as TEMP and TMP, in place of
// the ones they would inherit (as SYSTEM C:\Windows\Temp, where standard users can create
// folders and files before an installer does). Made when an installer first runs and removed
// with the work folder.
inline constexpr std::string_view installer_temp_folder = "installer-temp";

// Runs `command` through "cmd /D /C" hidden in the operation's work folder `work`, as a job on
// `pool` (one that throws fails with `panic_prefix`). The exit code is judged by
// `installer_verdict`: success (with or without a restart), or, for 1618, a WARNING line
// "Another installation is in progress (exit code 1618); trying again in {pause}: {command}", the
// pause `busy_pause` on a timer (no thread is held) and one more run, judged the same way except
// that 1618 again fails. A failure is "Command failed (exit code: N): {command}".
// No argument has a default: GCC 12 destroys twice an aggregate temporary (a default `= {}`
// or `T{...}`) passed to a coroutine within a co_await expression; callers pass named values.
asio::awaitable<Result<InstallerRun>> run_install_command(
    std::string command, std::filesystem::path work, EventSender events, asio::thread_pool& pool,
    std::chrono::milliseconds busy_pause, const char* panic_prefix);

// Where and how downloads run; tests point them at loopback servers with short pauses.
struct DownloadSources {
  std::string file_share_url;  // scheme and host of the file-sharing service
  std::string mirror_url;      // the mirror's base URL; empty: the catalogue's own
  DownloadTimings mirror_timings;
  DownloadTimings file_share_timings;
  // The pause before an installer that found another installation running is run again.
  std::chrono::milliseconds installer_busy_pause = default_installer_busy_pause;
  // The settings file's proxy, and what the operation's downloads remember of their proxy.
  ProxyOptions proxy = {};
};

// Download from the request's source into the operation's work folder `work` -> (extract, from the
// very file that was hashed, when the name ends in ".zip") -> (install command) -> delete archive.
// Every entry refused for its name gets a WARNING line. An installer that asks for a restart adds
// the INFO line of `restart_required_text` with the display name, and says so in the result.
// `downloaded_bytes`, when given, gets what the download received of the archive over all its
// attempts, also when it fails (a damaged or wrong file is counted too).
asio::awaitable<Result<InstallerRun>> install_package(PackageRequest request, EventSender events,
                                                      asio::thread_pool& pool,
                                                      DownloadSources sources,
                                                      std::filesystem::path work,
                                                      std::uint64_t* downloaded_bytes = nullptr);

}  // namespace deskforge
