/*
 * Installs one package: it refuses any request without a pinned SHA-256, downloads the archive
 * into the work folder from a mirror or a file share, unpacks it when it is a ZIP, runs the
 * install command and closes and deletes the downloaded archive. Blocking work (extraction, each
 * installer run) goes onto the thread pool through run_blocking, which the coroutines await.
 * installer_verdict decides from an exit code whether run_install_command returns, retries once or
 * fails, and restart_required_text words the restart case.
 */
#include "installer/package_pipeline.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/ascii.h"
#include "base/runtime.h"
#include "downloader/file_share_download.h"
#include "installer/extract_archive.h"
#include "installer/work_folder.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace deskforge {

namespace fs = std::filesystem;

InstallerVerdict installer_verdict(std::uint32_t exit_code) {
  // Each table code is matched through platform::exit_code_is, first match wins; any code not
  // listed, such as 5, is a Failure.
  static constexpr std::array<std::pair<std::uint32_t, InstallerVerdict>, 4> known = {{
      {0, InstallerVerdict::Success},
      {3010, InstallerVerdict::RestartRequired},
      {1641, InstallerVerdict::RestartRequired},
      {1618, InstallerVerdict::RetryOnce},
  }};
  for (const auto& [code, verdict] : known) {
    if (platform::exit_code_is(exit_code, code)) return verdict;
  }
  return InstallerVerdict::Failure;
}

std::string restart_required_text(std::string_view name, const InstallerRun& run) {
  return fmt::format("{} installed; restart required (exit code {})", name,
                     platform::exit_code_text(run.exit_code));
}

namespace {

// One run of `command` in `work`, waited for: its exit code. Blocking.
Result<std::uint32_t> run_installer_once(const std::string& command, const fs::path& work) {
  // The work folder is made sure of on every run, and the temp folder below it is made before the
  // process starts, so the installer always finds its TEMP.
  auto folder = ensure_work_folder(work);
  if (!folder) return make_error(folder.error());
  const fs::path temp_name = platform::path_from_utf8(std::string(installer_temp_folder));
  auto temp = platform::create_folders_below(folder.value(), temp_name);
  if (!temp) {
    // Same wording as the work folder error, naming the temp folder's full path.
    return make_error(fmt::format("Failed to access work dir {}: {}",
                                  quoted_path(folder.value() / temp_name), temp.error()));
  }
  platform::ProcessOptions options;
  options.working_dir = folder.value();
  options.capture_output = false;
  const std::string temp_text = platform::path_to_utf8(temp.value());
  // The installer's TEMP and TMP both point at the temp folder inside the work folder, so its
  // temporary files land there.
  options.environment = {{"TEMP", temp_text}, {"TMP", temp_text}};
  const auto interpreter = platform::command_interpreter(command);
  auto out = platform::run_process(interpreter.program, interpreter.args, options);
  if (!out) return make_error(out.error());
  return out.value().exit_code;
}

}  // namespace

asio::awaitable<Result<InstallerRun>> run_install_command(std::string command, fs::path work,
                                                          EventSender events,
                                                          asio::thread_pool& pool,
                                                          std::chrono::milliseconds busy_pause,
                                                          const char* panic_prefix) {
  for (int attempt = 1;; ++attempt) {
    // Captures by reference the parameters held in this coroutine's frame, which lives across the
    // await below.
    auto run = [&command, &work] { return run_installer_once(command, work); };
    auto ended = co_await run_blocking(pool, std::move(run), panic_prefix);
    // A failure to start or wait for the process ends the install without a retry.
    if (!ended) co_return make_error(ended.error());
    const std::uint32_t code = ended.value();
    switch (installer_verdict(code)) {
      case InstallerVerdict::Success:
        co_return InstallerRun{false, code};
      case InstallerVerdict::RestartRequired:
        co_return InstallerRun{true, code};
      case InstallerVerdict::RetryOnce:
        // On the second attempt `break` leaves only the switch and falls through to the failure
        // below. Example: 1618 and then 1618 again gives "Command failed (exit code: …)" after one
        // pause of busy_pause.
        if (attempt > 1) break;
        send_log(events, LogLevel::Warning,
                 fmt::format("Another installation is in progress (exit code {}); trying again "
                             "in {:g} s: {}",
                             platform::exit_code_text(code),
                             std::chrono::duration<double>(busy_pause).count(), command));
        // After the pause `continue` starts attempt 2; any verdict on that run other than
        // RetryOnce is handled as on the first.
        co_await sleep_for(busy_pause);
        continue;
      case InstallerVerdict::Failure:
        break;
    }
    co_return make_error(
        fmt::format("Command failed (exit code: {}): {}", platform::exit_code_text(code), command));
  }
}

namespace {
bool is_zip(std::string_view name) {
  return ends_with_ignoring_ascii_case(name, ".zip");
}
}  // namespace

asio::awaitable<Result<InstallerRun>> install_package(PackageRequest request, EventSender events,
                                                      asio::thread_pool& pool,
                                                      DownloadSources sources, fs::path work_folder,
                                                      std::uint64_t* downloaded_bytes) {
  // The downloads skip the digest check when none is given; a package is never installed
  // unchecked.
  if (request.expected_sha256.empty())
    co_return make_error(fmt::format("No SHA-256 pinned for {}", request.archive_name));
  // The work folder is made sure of before the download, which writes the archive directly into
  // it.
  auto work = ensure_work_folder(work_folder);
  if (!work) co_return make_error(work.error());
  const fs::path archive = work.value() / platform::path_from_utf8(request.archive_name);

  // A placeholder error so the result can be assigned from either branch; both branches replace
  // it.
  Result<DownloadedFile> downloaded = make_error(std::string());
  std::uint64_t received = 0;
  if (request.source == DownloadSource::Mirror) {
    downloaded = co_await download_from_mirror(request.locator, archive, events, pool,
                                               request.expected_sha256, request.expected_size,
                                               sources.mirror_timings, sources.proxy, &received);
  } else {
    downloaded = co_await download_from_file_share(
        request.locator, archive, events, pool, sources.file_share_url, request.expected_sha256,
        request.expected_size, sources.file_share_timings, sources.proxy, &received);
  }
  // The received byte count is reported even when the download failed.
  if (downloaded_bytes) *downloaded_bytes = received;
  if (!downloaded) co_return make_error(downloaded.error());

  // Only names ending in ".zip", in any letter case, are extracted; any other archive goes
  // straight to the install command.
  if (is_zip(request.archive_name)) {
    send_status(events, fmt::format("Extracting {}...", request.archive_name));
    send_log(events, LogLevel::Info, fmt::format("Extracting {}", request.archive_name));
    std::optional<fs::path> target;
    if (request.extract_dir) target = platform::path_from_utf8(*request.extract_dir);
    // The extraction decodes its files on the same pool, one job per further processor.
    auto extract = [file = downloaded.value().file, work = work.value(), target,
                    password = request.password, events, archive_name = request.archive_name,
                    pool = &pool]() mutable {
      // Each refused entry is only logged as a warning; the extraction goes on with the next
      // entry.
      auto refused = [&](const std::string& name, std::string_view why) {
        send_log(events, LogLevel::Warning,
                 fmt::format("Skipped {} entry {}: {}", archive_name, quoted_text(name), why));
      };
      // The target lies outside the work folder and any user's profile (the browser runtime
      // goes into ProgramData): its folders belong to administrators.
      const platform::FolderRule target_rule =
          platform::administrators_rule([events](const fs::path& folder, const std::string& was) {
            send_log(events, LogLevel::Warning, platform::repaired_folder_text(folder, was));
          });
      auto extracted = extract_archive(*file, work, target, password, refused, pool, target_rule);
      // The job may be destroyed on the pool only after the await has resumed: its copy of the
      // open archive goes now, or the archive could not be deleted below (Windows).
      file.reset();
      return extracted;
    };
    auto extracted = co_await run_blocking(pool, std::move(extract), Panic::Extract);
    if (!extracted) co_return make_error(extracted.error());
  }

  InstallerRun run;
  // Without an install command the result is a default InstallerRun.
  if (request.install_command) {
    send_status(events, fmt::format("Installing {}...", request.display_name));
    send_log(events, LogLevel::Info, fmt::format("Installing {}", request.display_name));
    const std::string command = *request.install_command;
    const fs::path folder = work.value();
    auto installed = co_await run_install_command(
        command, folder, events, pool, sources.installer_busy_pause, Panic::InstallCommand);
    if (!installed) co_return make_error(installed.error());
    run = installed.value();
    if (run.restart_required) {
      send_log(events, LogLevel::Info, restart_required_text(request.display_name, run));
    }
  }

  // Closed here, not when the last copy of the handle goes: the extraction job may still hold one.
  (void)downloaded.value().file->close();
  (void)platform::remove_file(archive);
  co_return run;
}

}  // namespace deskforge
