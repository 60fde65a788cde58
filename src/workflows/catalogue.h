// The six packages of a workstation and where each archive is fetched from.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "installer/package_pipeline.h"
#include "workflows/settings.h"

namespace deskforge {

struct PackageSpec {
  std::string archive_name;
  std::string display_name;
  std::optional<std::string> extract_dir;
  std::optional<std::string> install_command;
  std::optional<std::string> password;  // the built-in one; a request takes the settings'
};

// The built-in settings' mirror base URL, file-sharing service and archive password
// (`built_in_settings`).
std::string mirror_base_url();
std::string file_share_base_url();
std::string archive_password();

// The file-sharing service of `settings` with the standard pauses (3 s mirror, 5 s file share).
DownloadSources download_sources(const Settings& settings);
// The same with the built-in settings.
DownloadSources default_download_sources();

// The catalogue in full-setup order (`catalogue_archives`); `program_data` is the browser
// runtime's folder.
std::array<PackageSpec, 6> package_catalogue(const std::string& program_data);

// The archive's file ID for the file-sharing service, else its mirror URL, in the built-in
// settings; "" for an unknown name.
std::string package_locator(DownloadSource source, std::string_view archive_name);

// The built-in SHA-256 (lower-case hex) of a catalogue archive; "" for an unknown name.
std::string package_sha256(std::string_view archive_name);

// What the package pipeline needs for one catalogue entry: its fields, the user's download
// source with the archive's locator there in `settings`, the digest it must have there and its
// size when they give one, and, for an archive with a password, the settings' password. A
// `mirror_url` (DownloadSources::mirror_url) replaces the settings' mirror: the locator of an
// archive the catalogue knows becomes "{mirror_url}/{archive name}". An unknown archive has no
// locator, no digest and no size.
PackageRequest package_request(const PackageSpec& entry, DownloadSource source,
                               const Settings& settings, std::string_view mirror_url = {});
// The same with the built-in settings.
PackageRequest package_request(const PackageSpec& entry, DownloadSource source,
                               std::string_view mirror_url = {});

}  // namespace deskforge
