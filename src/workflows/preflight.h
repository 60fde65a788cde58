// The checks an installation operation makes before it downloads or changes anything: the
// download source answers, the disks have room, whether a restart is pending, and where the
// program and its settings file are.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/task_events.h"
#include "downloader/http_transfer.h"
#include "downloader/url_probe.h"
#include "platform/disk_space.h"
#include "workflows/signed_catalogue.h"

namespace deskforge {

// One archive the operation fetches, as the checks see it.
struct PreflightPackage {
  std::string archive_name;
  std::string url;                    // its mirror URL (with the mirror as the source)
  std::optional<std::uint64_t> size;  // from the settings, when they give it
  // Where it is unpacked when not in the work folder (the browser runtime's folder).
  std::optional<std::filesystem::path> unpack_folder;
};

// The judgement of the program's folder and of the settings file's, made once at start-up
// (a warning text, or nullopt when only administrators can change it); not judged without
// administrator rights.
struct LocationVerdicts {
  bool judged = false;
  std::optional<std::string> program_warning;
  std::optional<std::string> settings_warning;
  bool settings_beside_program = false;  // the settings file is judged with the program's folder
};

struct PreflightRequest {
  std::vector<PreflightPackage> packages;  // in the operation's order
  bool use_file_share = false;
  std::string file_share_url;                          // the file-sharing service's base URL
  std::filesystem::path program_folder;                // where the work folder is made
  std::optional<std::filesystem::path> settings_file;  // the settings file read, if any
  LocationVerdicts locations;
  ProxyOptions proxy;  // the downloads' proxy settings and memory: the probes go their way
};

// The free-space call; tests hand in their own.
using FreeSpaceProbe = std::function<Result<platform::DiskSpace>(const std::filesystem::path&)>;

// The disk-space checks, one per volume: the archives are downloaded into the work folder in
// `program_folder` and unpacked there, or into their own folder; each archive is counted once
// as downloaded and once as unpacked (its files take at least about its size), so the need is
// a lower bound. A size that is not known is named in the text and not counted; a volume whose
// free space cannot be read gets a warning. Fails when a volume has less free space than it
// needs.
std::vector<CheckReport> disk_space_checks(const std::filesystem::path& program_folder,
                                           const std::vector<PreflightPackage>& packages,
                                           const FreeSpaceProbe& free_space);

// The three signs of a restart Windows still waits for: the servicing stack's RebootPending key,
// Windows Update's RebootRequired key and the Session Manager's PendingFileRenameOperations
// value. A WARNING naming those found, else passed; never a failure.
CheckReport pending_restart_check();

// The program's folder and the settings file's, with the outcome start-up gave them: a warning
// when users can change them, else passed.
std::vector<CheckReport> location_checks(const std::filesystem::path& program_folder,
                                         const std::optional<std::filesystem::path>& settings_file,
                                         const LocationVerdicts& locations);

// Runs every check, sends each as a `CheckReport` event in this order: the download source (a
// HEAD of the first package on the mirror, or of the file-sharing service), the sizes the
// settings do not give (HEAD requests, mirror only, when it answered), disk space, pending
// restart, program folder, settings folder. Fails with the ERROR line's text, naming every
// failed check: "Pre-flight failed, nothing was downloaded or changed: {check}; {check}".
// No argument has a default: GCC 12 destroys twice an aggregate temporary (a default `= {}`
// or `T{...}`) passed to a coroutine within a co_await expression; callers pass named values.
asio::awaitable<Result<void>> run_preflight(PreflightRequest request, EventSender events,
                                            asio::thread_pool& pool, FreeSpaceProbe free_space,
                                            ProbeTimings timings);

// The start of every pre-flight refusal's ERROR line.
inline constexpr std::string_view preflight_failed =
    "Pre-flight failed, nothing was downloaded or changed: ";

// What fetching the signed catalogue needs: the mirror's base URL, the keys that may sign it,
// the archives the operation installs, and the downloads' proxy and time limits.
struct CatalogueRequest {
  std::string mirror_url;
  std::vector<std::string> keys;
  std::vector<std::string> needed;
  ProxyOptions proxy;
  DownloadTimings timings;
  std::string serial_key = std::string(catalogue_registry_key);  // where the serial is kept
};

// The most a catalogue or its signature may be.
inline constexpr std::size_t catalogue_size_limit = 1048576;

// Fetches "{mirror_url}/deskforge-catalogue.json" and its ".sig", and accepts it as
// `accept_catalogue` does against the highest serial this machine has accepted, which it then
// records. Logs "Package catalogue: serial {n} of {created} ({url})". A refusal's text is the
// ERROR line: "Pre-flight failed, nothing was downloaded or changed: package catalogue {url}:
// {reason}", the reason one of: not on the mirror ({status}) or not fetched ({error}); no
// signature on the mirror ({status}); the reasons of `accept_catalogue`.
// No argument has a default (see run_preflight).
asio::awaitable<Result<PackageCatalogue>> fetch_signed_catalogue(CatalogueRequest request,
                                                                 EventSender events,
                                                                 asio::thread_pool& pool);

// The refusal of archives without a digest to check them against (a release build carries
// none): "Pre-flight failed, nothing was downloaded or changed: no SHA-256 is configured for
// {archives}: give the agency's catalogue key (the MSI's CATALOGKEY, or "catalogue_keys" in the
// settings file) or its digest ("packages/{archive}/sha256" in the settings file)".
Result<void> digest_check(const std::vector<std::string>& archives_without_digest);

}  // namespace deskforge
