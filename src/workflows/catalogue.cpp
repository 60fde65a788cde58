/*
 * Supplies the download settings and the fixed package catalogue, and turns a catalogue entry into
 * a package request. URLs and the archive password come from built_in_settings. Per-package
 * details (file id, mirror URL, SHA-256, size) are looked up by archive name with find_package.
 * Unknown archives yield empty locators and hashes rather than errors.
 */
#include "workflows/catalogue.h"

#include "downloader/file_share_download.h"

namespace deskforge {

std::string mirror_base_url() {
  return built_in_settings().mirror_url;
}
std::string file_share_base_url() {
  return built_in_settings().file_share_url;
}
std::string archive_password() {
  return built_in_settings().archive_password;
}

DownloadSources download_sources(const Settings& settings) {
  // Share URL, default timings and file_share_timings are fixed here; the proxy and no-proxy
  // values are copied from the same settings afterwards.
  DownloadSources sources{settings.file_share_url, {}, DownloadTimings{}, file_share_timings()};
  sources.proxy.proxy = settings.proxy;
  sources.proxy.no_proxy = settings.no_proxy;
  return sources;
}

DownloadSources default_download_sources() {
  return download_sources(built_in_settings());
}

std::array<PackageSpec, 6> package_catalogue(const std::string& program_data) {
  // The entries take their archive names by position in catalogue_archives, so the order below
  // must match that array's order.
  const auto name = [](std::size_t index) { return std::string(catalogue_archives[index]); };
  return {{
      {name(0), "Keldane Desktop", std::nullopt, "KeldaneDesktop\\setup.exe /S /v/qn",
       std::nullopt},
      {name(1), "Norvex SSL Tunnel", std::nullopt, "SSL\\setup.exe /S /v/qn", std::nullopt},
      {name(2), "Webrix Browser Subprocess", program_data, std::nullopt, std::nullopt},
      {name(3), "Norvex Lumidor", std::nullopt, "Lumidor\\setup.exe /quiet /norestart",
       std::nullopt},
      {name(4), "Norvex Tools & Plugins", std::nullopt, std::nullopt, archive_password()},
      {name(5), "Norvex Lumidor Component", std::nullopt, std::nullopt, std::nullopt},
  }};
}

std::string package_locator(DownloadSource source, std::string_view archive_name) {
  const Settings settings = built_in_settings();
  const PackageSettings* package = find_package(settings, archive_name);
  // An archive name missing from the settings gives an empty locator.
  if (!package) return {};
  return source == DownloadSource::FileShare ? package->file_id : package->mirror_url;
}

std::string package_sha256(std::string_view archive_name) {
  const Settings settings = built_in_settings();
  const PackageSettings* package = find_package(settings, archive_name);
  return package ? package->sha256 : std::string();
}

PackageRequest package_request(const PackageSpec& entry, DownloadSource source,
                               const Settings& settings, std::string_view mirror_url) {
  const PackageSettings* package = find_package(settings, entry.archive_name);
  std::string locator;
  // The locator is chosen as follows. FileShare uses the package's file id. Otherwise a non-empty
  // `mirror_url` overrides the package's own mirror URL, so "m" with archive "a.7z" gives
  // "m/a.7z". An unknown package leaves the locator, hash and size empty.
  if (package) {
    if (source == DownloadSource::FileShare) {
      locator = package->file_id;
    } else if (!mirror_url.empty()) {
      locator = std::string(mirror_url) + "/" + entry.archive_name;
    } else {
      locator = package->mirror_url;
    }
  }
  std::optional<std::string> password;
  // The entry's password acts only as a flag: the request carries `settings.archive_password`, not
  // the value stored in the entry.
  if (entry.password) password = settings.archive_password;
  return {entry.archive_name,
          entry.display_name,
          entry.extract_dir,
          entry.install_command,
          std::move(password),
          std::move(locator),
          package ? package->sha256 : std::string(),
          package ? package->size : std::nullopt,
          source};
}

PackageRequest package_request(const PackageSpec& entry, DownloadSource source,
                               std::string_view mirror_url) {
  // Same as above, with the built-in settings.
  return package_request(entry, source, built_in_settings(), mirror_url);
}

}  // namespace deskforge
