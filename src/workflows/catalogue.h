// The six packages of a workstation and where each archive is fetched from.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "installer/package_pipeline.h"

namespace deskforge {

struct PackageSpec {
  std::string archive_name;
  std::string display_name;
  std::optional<std::string> extract_dir;
  std::optional<std::string> install_command;
  std::optional<std::string> password;
};

// Build-time settings: mirror base URL, file-sharing service, archive password.
std::string_view mirror_base_url();
std::string_view file_share_base_url();
std::string_view archive_password();

// The build's file-sharing service with the standard pauses (3 s mirror, 5 s file share).
DownloadSources default_download_sources();

// The catalogue in full-setup order; `program_data` is the browser runtime's folder.
std::array<PackageSpec, 6> package_catalogue(const std::string& program_data);

// The archive's file ID for the file-sharing service, else its mirror URL; "" for an unknown
// name.
std::string package_locator(DownloadSource source, std::string_view archive_name);

// The expected SHA-256 (lower-case hex) of a catalogue archive; "" for an unknown name.
std::string_view package_sha256(std::string_view archive_name);

// What the package pipeline needs for one catalogue entry: its fields, the user's download
// source with the archive's locator there, and the digest the archive must have. A
// `mirror_url` (DownloadSources::mirror_url) replaces the build's mirror: the locator of an
// archive the catalogue knows becomes "{mirror_url}/{archive name}".
PackageRequest package_request(const PackageSpec& entry, DownloadSource source,
                               std::string_view mirror_url = {});

}  // namespace deskforge
