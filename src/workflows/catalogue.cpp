#include "workflows/catalogue.h"

#include "catalogue_config.h"
#include "downloader/file_share_download.h"

namespace deskforge {

std::string_view mirror_base_url() {
  return config::mirror_url;
}
std::string_view file_share_base_url() {
  return config::file_share_url;
}
std::string_view archive_password() {
  return config::archive_password;
}

DownloadSources default_download_sources() {
  return {std::string(file_share_base_url()), {}, DownloadTimings{}, file_share_timings()};
}

std::array<PackageSpec, 6> package_catalogue(const std::string& program_data) {
  return {{
      {"KeldaneDesktop.zip", "Keldane Desktop", std::nullopt, "KeldaneDesktop\\setup.exe /S /v/qn",
       std::nullopt},
      {"SSL.zip", "Norvex SSL Tunnel", std::nullopt, "SSL\\setup.exe /S /v/qn", std::nullopt},
      {"webrix.zip", "Webrix Browser Subprocess", program_data, std::nullopt, std::nullopt},
      {"Lumidor.zip", "Norvex Lumidor", std::nullopt, "Lumidor\\setup.exe /quiet /norestart",
       std::nullopt},
      {"Utils.zip", "Norvex Tools & Plugins", std::nullopt, std::nullopt,
       std::string(archive_password())},
      {"norvex.zip", "Norvex Lumidor Component", std::nullopt, std::nullopt, std::nullopt},
  }};
}

std::string package_locator(DownloadSource source, std::string_view archive_name) {
  for (const auto& row : config::packages) {
    if (row.archive_name == archive_name)
      return std::string(source == DownloadSource::FileShare ? row.file_id : row.mirror_url);
  }
  return {};
}

std::string_view package_sha256(std::string_view archive_name) {
  for (const auto& row : config::packages) {
    if (row.archive_name == archive_name) return row.sha256;
  }
  return {};
}

PackageRequest package_request(const PackageSpec& entry, DownloadSource source,
                               std::string_view mirror_url) {
  std::string locator = package_locator(source, entry.archive_name);
  if (source == DownloadSource::Mirror && !mirror_url.empty() && !locator.empty()) {
    locator = std::string(mirror_url) + "/" + entry.archive_name;
  }
  return {entry.archive_name,
          entry.display_name,
          entry.extract_dir,
          entry.install_command,
          entry.password,
          std::move(locator),
          std::string(package_sha256(entry.archive_name)),
          source};
}

}  // namespace deskforge
