/*
 * Runs the checks made before an installation operation, each giving a `CheckReport`, and fetches
 * the signed package catalogue. `run_preflight` makes one HEAD probe of the download source, then
 * more HEAD probes for the archive sizes the settings leave out. It then totals the disk space
 * needed per volume and reads the registry for a pending restart. Last, it turns the start-up
 * location verdicts into reports. Blocking work (HTTP, free space, registry, signature checking)
 * goes to the thread pool through `run_blocking`, while the coroutine only collects results. Every
 * report is sent as an event only after all checks have run, and any failed one makes the whole
 * call fail.
 */
#include "workflows/preflight.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "base/ascii.h"
#include "base/runtime.h"
#include "base/url_password.h"
#include "downloader/file_share_download.h"
#include "downloader/mirror_download.h"
#include "downloader/text_fetch.h"
#include "platform/platform.h"
#include "platform/registry.h"

namespace deskforge {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) {
  return platform::path_to_utf8(path);
}

// What one volume must hold, and for which folders.
struct VolumeNeed {
  // The volume's free space as reported by the probe; each folder on the volume overwrites it, so
  // the last folder probed gives the figure.
  std::uint64_t available = 0;
  // The sum of the bytes of every folder found on this volume.
  std::uint64_t bytes = 0;
  // Folder texts without duplicates, in the order their folders were first probed.
  std::vector<std::string> places;
};

// A linear search keeps the list free of duplicates, so two folders with the same text are named
// once.
void add_place(std::vector<std::string>& places, std::string place) {
  if (std::find(places.begin(), places.end(), place) == places.end()) {
    places.push_back(std::move(place));
  }
}

}  // namespace

// Two passes. First, bytes are summed per folder, with each archive counted once in the program
// folder (download) and once where it is unpacked. Second, folders are grouped by the volume the
// probe names. Example: A (100 bytes, unpacked in the program folder P) and B (50 bytes, unpacked
// in R) give P 250 and R 50; if P and R share volume V, V needs 300, "P and R".
std::vector<CheckReport> disk_space_checks(const fs::path& program_folder,
                                           const std::vector<PreflightPackage>& packages,
                                           const FreeSpaceProbe& free_space) {
  // Each folder with what goes there, in the order first named.
  std::vector<std::pair<fs::path, std::uint64_t>> folders = {{program_folder, 0}};
  std::vector<std::string> unknown;
  // Folders match by `fs::path` equality, so two spellings of one folder stay separate here and
  // merge only through their common volume.
  const auto need = [&folders](const fs::path& folder, std::uint64_t bytes) {
    for (auto& [path, total] : folders) {
      if (path == folder) {
        total += bytes;
        return;
      }
    }
    folders.emplace_back(folder, bytes);
  };
  for (const auto& package : packages) {
    // An unknown size adds 0, but the archive is still named in `unknown`.
    const std::uint64_t size = package.size.value_or(0);
    if (!package.size) unknown.push_back(package.archive_name);
    need(program_folder, size);
    need(package.unpack_folder.value_or(program_folder), size);
  }
  // The same suffix is appended to every volume's report.
  const std::string unknown_text =
      unknown.empty() ? std::string()
                      : fmt::format("; size not known, not counted: {}", fmt::join(unknown, ", "));

  std::vector<CheckReport> reports;
  std::map<std::string, VolumeNeed> volumes;
  std::vector<std::string> volume_order;
  for (const auto& [folder, bytes] : folders) {
    // When the probe fails, the folder gets a warning, and its bytes count toward no volume.
    auto space = free_space(folder);
    if (!space) {
      reports.push_back({"disk_space", CheckOutcome::Warning,
                         fmt::format("the free space for {} cannot be read: {}", path_text(folder),
                                     space.error())});
      continue;
    }
    // `std::map` iterates sorted by name, so `volume_order` keeps the order in which volumes were
    // first met.
    auto [at, added] = volumes.try_emplace(space.value().volume);
    if (added) volume_order.push_back(space.value().volume);
    at->second.available = space.value().available;
    at->second.bytes += bytes;
    add_place(at->second.places, path_text(folder));
  }
  for (const auto& volume : volume_order) {
    const VolumeNeed& v = volumes[volume];
    // Free space exactly equal to the need passes.
    const bool enough = v.available >= v.bytes;
    reports.push_back(
        {"disk_space", enough ? CheckOutcome::Passed : CheckOutcome::Failed,
         fmt::format("{} for {}: {} free, at least {} needed{}",
                     enough ? "free space" : "not enough free space", fmt::join(v.places, " and "),
                     size_text(v.available), size_text(v.bytes), unknown_text)});
  }
  return reports;
}

// Reads only; any failure to open a key counts as the key being absent, so this check can warn but
// never fail.
CheckReport pending_restart_check() {
  using platform::RegistryKey;
  using platform::RegistryRoot;
  std::vector<std::string> reasons;
  const auto key_exists = [](const std::string& path) {
    return static_cast<bool>(
        RegistryKey::open(RegistryRoot::LocalMachine, path, platform::key_read));
  };
  if (key_exists("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based "
                 "Servicing\\RebootPending")) {
    reasons.push_back("the servicing stack (Component Based Servicing\\RebootPending)");
  }
  if (key_exists("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto "
                 "Update\\RebootRequired")) {
    reasons.push_back("Windows Update (WindowsUpdate\\Auto Update\\RebootRequired)");
  }
  auto session =
      RegistryKey::open(RegistryRoot::LocalMachine,
                        "SYSTEM\\CurrentControlSet\\Control\\Session Manager", platform::key_read);
  if (session) {
    // The value name is compared without regard to ASCII case; `break` keeps the reason from being
    // listed twice.
    for (const auto& name : session.value().value_names()) {
      if (equal_ignoring_ascii_case(name, "PendingFileRenameOperations")) {
        reasons.push_back("pending file renames (Session Manager\\PendingFileRenameOperations)");
        break;
      }
    }
  }
  if (reasons.empty()) return {"pending_restart", CheckOutcome::Passed, "no restart pending"};
  return {"pending_restart", CheckOutcome::Warning,
          fmt::format("a restart is pending: {}; installers may fail or ask for one until the "
                      "workstation is restarted",
                      fmt::join(reasons, ", "))};
}

std::vector<CheckReport> location_checks(const fs::path& program_folder,
                                         const std::optional<fs::path>& settings_file,
                                         const LocationVerdicts& locations) {
  std::vector<CheckReport> reports;
  const auto judged = [&](std::string_view check, const std::optional<std::string>& warning,
                          const std::string& place) -> CheckReport {
    // Without administrator rights no verdict exists, so both places pass with a note instead of a
    // warning.
    if (!locations.judged) {
      return {std::string(check), CheckOutcome::Passed,
              place + ": not judged without administrator rights"};
    }
    if (warning) return {std::string(check), CheckOutcome::Warning, *warning};
    return {std::string(check), CheckOutcome::Passed,
            place + ": only administrators can change it"};
  };
  reports.push_back(judged("program_folder", locations.program_warning,
                           "the program's folder " + path_text(program_folder)));
  if (!settings_file) {
    reports.push_back({"settings_folder", CheckOutcome::Passed, "settings built in, no file"});
  } else if (locations.settings_beside_program && locations.judged) {
    const std::string place = "the settings file " + path_text(*settings_file);
    reports.push_back(
        locations.program_warning
            ? CheckReport{"settings_folder", CheckOutcome::Warning,
                          place + ": beside the program, in a folder users can change"}
            : CheckReport{"settings_folder", CheckOutcome::Passed,
                          place + ": beside the program, only administrators can "
                                  "change its folder"});
  } else {
    // This branch also covers `judged == false` with a file beside the program, which then gets
    // the "not judged" note.
    reports.push_back(judged("settings_folder", locations.settings_warning,
                             "the settings file " + path_text(*settings_file)));
  }
  return reports;
}

namespace {

// A gateway's or a proxy's answer in place of the server's (the proxy wants credentials, the
// server behind it is down or does not answer): the server was not reached.
bool server_reached(const ProbeAnswer& answer) {
  // 407 comes from a proxy wanting credentials and 502, 503 and 504 from a gateway. These count as
  // unreachable, so the caller turns them into a failure carrying the status text.
  return answer.status != 407 && answer.status != 502 && answer.status != 503 &&
         answer.status != 504;
}

// The size a HEAD answer gives of what a download would fetch: only a success's length counts
// (an error page's does not).
std::optional<std::uint64_t> fetched_size(const ProbeAnswer& answer) {
  // A 2xx answer's length or nothing; an error page's length would understate or overstate the
  // archive.
  if (answer.status < 200 || answer.status >= 300) return std::nullopt;
  return answer.content_length;
}

}  // namespace

asio::awaitable<Result<void>> run_preflight(PreflightRequest request, EventSender events,
                                            asio::thread_pool& pool, FreeSpaceProbe free_space,
                                            ProbeTimings timings) {
  std::vector<CheckReport> reports;

  // The download source: one short HEAD; its answer also gives the first package's size.
  const bool mirror = !request.use_file_share;
  std::string url;
  // With the mirror and no packages the URL stays empty, and the source check is skipped with no
  // report at all.
  if (mirror && !request.packages.empty()) url = request.packages.front().url;
  if (!mirror) url = request.file_share_url;
  const char* agent = mirror ? mirror_user_agent : browser_user_agent;
  bool answered = false;
  if (!url.empty()) {
    auto decided = co_await decide_proxy(url, request.proxy, events, pool);
    const ProxyChoice proxy = decided ? decided.value() : ProxyChoice();
    auto probe = [url, agent, timings, proxy] { return probe_url(url, agent, timings, proxy); };
    Result<ProbeAnswer> answer = make_error(decided ? std::string() : decided.error());
    if (decided) answer = co_await run_blocking(pool, std::move(probe), Panic::Task);
    const std::string_view what = mirror ? "the mirror" : "the file-sharing service";
    if (answer && !server_reached(answer.value())) {
      // The proxy is named only when one is set and the host is not bypassed, with any password
      // removed from its URL.
      const std::string through =
          proxy.proxy.empty() || !proxy.bypassed_host.empty()
              ? std::string()
              : fmt::format(" (through the proxy {})", url_without_password(proxy.proxy));
      answer = make_error(fmt::format("{}{}", answer.value().status_text, through));
    }
    if (answer) {
      answered = true;
      reports.push_back({mirror ? "mirror" : "file_share", CheckOutcome::Passed,
                         fmt::format("{} answers: {} ({})", what, url_without_password(url),
                                     answer.value().status_text)});
      auto& first = request.packages.front();
      // The source probe doubles as the first archive's size probe when the settings give no size.
      if (mirror && !first.size) first.size = fetched_size(answer.value());
    } else {
      reports.push_back({mirror ? "mirror" : "file_share", CheckOutcome::Failed,
                         fmt::format("{} does not answer: {}: {}", what, url_without_password(url),
                                     answer.error())});
    }
  }
  // The sizes the settings leave out, from the mirror that answered, within one probe's time
  // in all: a size still unknown then is said to be unknown.
  if (mirror && answered) {
    // One `total_timeout` is shared by all size probes; each probe gets only what is left.
    // Example: with 10 s in all and a first probe taking 7 s, the next one gets 3 s. Once nothing
    // is left, the remaining sizes stay unknown.
    const auto deadline = std::chrono::steady_clock::now() + timings.total_timeout;
    for (auto& package : request.packages) {
      if (package.size || package.url.empty()) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      ProbeTimings size_timings = timings;
      size_timings.total_timeout = left;
      auto decided = co_await decide_proxy(package.url, request.proxy, events, pool);
      if (!decided) continue;  // its size stays unknown
      auto probe = [url = package.url, size_timings, proxy = decided.value()] {
        return probe_url(url, mirror_user_agent, size_timings, proxy);
      };
      auto answer = co_await run_blocking(pool, std::move(probe), Panic::Task);
      if (answer) package.size = fetched_size(answer.value());
    }
  }

  // The lambda copies the request's fields, so the disk check sees the sizes filled in above.
  auto disk = [program_folder = request.program_folder, packages = request.packages, free_space] {
    return disk_space_checks(program_folder, packages, free_space);
  };
  // An error from `run_blocking` itself becomes one warning in place of the per-volume reports.
  auto disk_reports = co_await run_blocking(pool, std::move(disk), Panic::Task);
  if (disk_reports) {
    reports.insert(reports.end(), disk_reports.value().begin(), disk_reports.value().end());
  } else {
    reports.push_back({"disk_space", CheckOutcome::Warning,
                       "the free space cannot be read: " + disk_reports.error()});
  }
  auto read_restart = [] { return pending_restart_check(); };
  auto restart = co_await run_blocking(pool, std::move(read_restart), Panic::Task);
  reports.push_back(restart
                        ? restart.value()
                        : CheckReport{"pending_restart", CheckOutcome::Warning,
                                      "the pending restart cannot be read: " + restart.error()});
  // Location checks only format verdicts already made, so they run inline.
  for (auto& report :
       location_checks(request.program_folder, request.settings_file, request.locations)) {
    reports.push_back(std::move(report));
  }

  // Every report, failed or not, is sent in collection order; only the failed ones' texts go into
  // the returned error, joined with "; ".
  std::vector<std::string> failed;
  for (const auto& report : reports) {
    if (report.outcome == CheckOutcome::Failed) failed.push_back(report.text);
    events.send(report);
  }
  if (failed.empty()) co_return Result<void>{};
  co_return make_error(fmt::format("{}{}", preflight_failed, fmt::join(failed, "; ")));
}

asio::awaitable<Result<PackageCatalogue>> fetch_signed_catalogue(CatalogueRequest request,
                                                                 EventSender events,
                                                                 asio::thread_pool& pool) {
  std::string base = request.mirror_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = fmt::format("{}/{}", base, catalogue_file_name);
  const std::string signature_url = url + std::string(catalogue_signature_suffix);
  // Every refusal gets the pre-flight prefix and the catalogue URL with any password removed.
  const auto refused = [&](const std::string& reason) {
    return make_error(fmt::format("{}package catalogue {}: {}", preflight_failed,
                                  url_without_password(url), reason));
  };
  auto decided = co_await decide_proxy(url, request.proxy, events, pool);
  if (!decided) co_return refused("it was not fetched: " + decided.error());
  // Each call returns a task with its own copies of the URL, timings and proxy, so the pool task
  // does not depend on this coroutine's locals.
  const auto get = [&, proxy = decided.value()](const std::string& from) {
    return [from, timings = request.timings, proxy] {
      return fetch_text(from, mirror_user_agent, timings, proxy, catalogue_size_limit);
    };
  };
  auto text = co_await run_blocking(pool, get(url), Panic::Task);
  if (!text) co_return refused("it was not fetched: " + text.error());
  // A non-2xx catalogue answer is refused before the signature is fetched.
  if (text.value().status < 200 || text.value().status >= 300)
    co_return refused(fmt::format("it is not on the mirror ({})", text.value().status_text));
  auto signature = co_await run_blocking(pool, get(signature_url), Panic::Task);
  if (!signature) co_return refused("its signature was not fetched: " + signature.error());
  if (signature.value().status < 200 || signature.value().status >= 300) {
    co_return refused(fmt::format("its signature {} is not on the mirror ({})",
                                  url_without_password(signature_url),
                                  signature.value().status_text));
  }
  // Runs on the pool. It reads the highest serial accepted, then judges the catalogue against it
  // and the current time, and records the new serial only after acceptance. A refused catalogue
  // therefore never raises the stored serial, but a failed record refuses a catalogue that was
  // accepted.
  auto judge = [text = std::move(text).value().body, signature = std::move(signature).value().body,
                keys = request.keys, needed = request.needed,
                serial_key = request.serial_key]() -> Result<PackageCatalogue> {
    auto highest = highest_accepted_serial(serial_key);
    if (!highest)
      return make_error("the highest serial accepted cannot be read: " + highest.error());
    auto accepted = accept_catalogue(text, signature, keys, needed, highest.value(),
                                     std::chrono::system_clock::now());
    if (!accepted) return accepted;
    if (auto recorded = record_accepted_serial(accepted.value().serial, serial_key); !recorded)
      return make_error("its serial cannot be recorded: " + recorded.error());
    return accepted;
  };
  auto accepted = co_await run_blocking(pool, std::move(judge), Panic::Task);
  if (!accepted) co_return refused(accepted.error());
  send_log(events, LogLevel::Info,
           fmt::format("Package catalogue: serial {} of {} ({})", accepted.value().serial,
                       accepted.value().created, url_without_password(url)));
  co_return accepted;
}

// An empty list passes; otherwise every archive named is listed in one refusal.
Result<void> digest_check(const std::vector<std::string>& archives_without_digest) {
  if (archives_without_digest.empty()) return {};
  return make_error(
      fmt::format("{}no SHA-256 is configured for {}: give the agency's catalogue key (the MSI's "
                  "CATALOGKEY, or \"catalogue_keys\" in the settings file) or its digest "
                  "(\"packages/{{archive}}/sha256\" in the settings file)",
                  preflight_failed, fmt::join(archives_without_digest, ", ")));
}

}  // namespace deskforge
