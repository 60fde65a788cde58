#include "installer/package_pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "app/runtime.h"
#include "installer/extract_archive.h"
#include "installer/work_folder.h"
#include "platform/platform.h"
#include "tuning/console_command.h"

namespace deskforge {

namespace fs = std::filesystem;

Result<void> run_install_command(const std::string& command) {
  auto work = ensure_work_folder();
  if (!work) return make_error(work.error());
  platform::ProcessOptions options;
  options.working_dir = work.value();
  options.capture_output = false;
  auto out = platform::run_process("cmd", {"/C", command}, options);
  if (!out) return make_error(out.error());
  if (out.value().exit_code != 0) {
    return make_error(fmt::format("Command failed (exit code: {}): {}",
                                  exit_code_text(out.value().exit_code), command));
  }
  return {};
}

namespace {
bool is_mirror_url(std::string_view locator) {
  return locator.starts_with("http://") || locator.starts_with("https://");
}

bool is_zip(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return name.ends_with(".zip");
}
}  // namespace

asio::awaitable<Result<void>> install_package(PackageRequest request, EventSender events,
                                              asio::thread_pool& pool, DownloadTimings timings) {
  auto work = ensure_work_folder();
  if (!work) co_return make_error(work.error());
  const fs::path archive = work.value() / platform::path_from_utf8(request.archive_name);

  if (!is_mirror_url(request.locator)) {
    co_return make_error(fmt::format("File-sharing downloads are not available in this build ({})",
                                     file_label(archive)));
  }
  auto downloaded = co_await download_from_mirror(request.locator, archive, events, pool,
                                                  request.expected_sha256, timings);
  if (!downloaded) co_return make_error(downloaded.error());

  if (is_zip(request.archive_name)) {
    send_status(events, fmt::format("Extracting {}...", request.archive_name));
    send_log(events, LogLevel::Info, fmt::format("Extracting {}", request.archive_name));
    std::optional<fs::path> target;
    if (request.extract_dir) target = platform::path_from_utf8(*request.extract_dir);
    auto extract = [archive, target, password = request.password] {
      return extract_archive(archive, target, password);
    };
    auto extracted = co_await run_blocking(pool, std::move(extract), Panic::Extract);
    if (!extracted) co_return make_error(extracted.error());
  }

  if (request.install_command) {
    send_status(events, fmt::format("Installing {}...", request.display_name));
    send_log(events, LogLevel::Info, fmt::format("Installing {}", request.display_name));
    auto install = [command = *request.install_command] { return run_install_command(command); };
    auto installed = co_await run_blocking(pool, std::move(install), Panic::InstallCommand);
    if (!installed) co_return make_error(installed.error());
  }

  std::error_code ignored;
  fs::remove(archive, ignored);
  co_return Result<void>{};
}

}  // namespace deskforge
