// The agency's package catalogue: a JSON file the agency publishes on its mirror beside the
// packages, with a detached ECDSA P-256 signature, which tells a workstation what each package
// must hash to. A workstation holds only the agency's public keys; the catalogue's digests and
// sizes then replace the built-in and settings ones for a run.
//
//   {"serial": 7, "created": "2026-12-14T09:30:00Z",
//    "packages": {"SSL.zip": {"sha256": "…", "size": 18234112, "version": "2.4",
//                             "installed": {"display_name": "Norvex SSL Tunnel",
//                                           "min_version": "2.4"}}, …}}
//
// "serial" a whole number the agency raises with every catalogue; "created" the UTC time it was
// made (YYYY-MM-DDTHH:MM:SSZ); "packages" the catalogue's archives (the names of
// `catalogue_archives`), each with "sha256" (64 hexadecimal digits), and optionally "size" (bytes),
// "version" (text) and "installed" (an installed rule: "display_name", the DisplayName of an
// uninstall entry, or "file", a file's path, each with "min_version", the least DisplayVersion or
// file version that counts). Any other key, type or value is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflows/settings.h"

namespace deskforge {

// The files on the mirror, at its base URL.
inline constexpr std::string_view catalogue_file_name = "deskforge-catalogue.json";
inline constexpr std::string_view catalogue_signature_suffix = ".sig";

// When an archive's package counts as installed already: an uninstall entry whose DisplayName is
// `display_name` (ignoring case) with a DisplayVersion of at least `min_version`, or the file
// `file` with a file version of at least `min_version`. Exactly one of the two names is set.
struct InstalledRule {
  std::string display_name;
  std::string file;  // may begin with {ProgramFilesX86}, {ProgramData} or {SystemDrive}
  std::string min_version;

  friend bool operator==(const InstalledRule&, const InstalledRule&) = default;
};

struct CatalogueEntry {
  std::string archive_name;
  std::string sha256;  // lower-case hexadecimal
  std::optional<std::uint64_t> size;
  std::string version;  // empty when not given
  std::optional<InstalledRule> installed;
};

struct PackageCatalogue {
  std::uint64_t serial = 0;
  std::string created;  // as written
  std::chrono::system_clock::time_point created_time;
  std::vector<CatalogueEntry> packages;  // in `catalogue_archives` order
};

// How far in the future a catalogue may be dated (clocks differ; a later date is refused).
inline constexpr std::chrono::hours catalogue_clock_margin{24};

// The catalogue in `text`, or what is wrong with it ("does not parse: {problem}").
Result<PackageCatalogue> parse_catalogue(std::string_view text);

// The entry of `archive_name`; nullptr when the catalogue has none.
const CatalogueEntry* find_entry(const PackageCatalogue& catalogue, std::string_view archive_name);

// Everything a workstation asks of a catalogue before it trusts it, in this order: one of `keys`
// (PEM public keys) verifies `signature` over `text`; it parses; it has an entry for each of
// `needed`; its serial is not lower than `highest_accepted`; it is not dated more than
// `catalogue_clock_margin` after `now`. The error is the one-line reason.
Result<PackageCatalogue> accept_catalogue(std::string_view text, std::string_view signature,
                                          const std::vector<std::string>& keys,
                                          const std::vector<std::string>& needed,
                                          std::optional<std::uint64_t> highest_accepted,
                                          std::chrono::system_clock::time_point now);

// `settings` with the catalogue's digests and sizes in place of its own, for every archive the
// catalogue lists.
Settings with_catalogue(Settings settings, const PackageCatalogue& catalogue);

// The highest serial this machine has accepted, kept under HKEY_LOCAL_MACHINE\`key_path`
// (value "HighestSerial", REG_SZ in decimal); nullopt when none was recorded.
inline constexpr std::string_view catalogue_registry_key = "SOFTWARE\\Norvex\\Deskforge\\Catalogue";
Result<std::optional<std::uint64_t>> highest_accepted_serial(
    std::string_view key_path = catalogue_registry_key);
// Records `serial` when it is higher than the one recorded.
Result<void> record_accepted_serial(std::uint64_t serial,
                                    std::string_view key_path = catalogue_registry_key);

// The catalogue of the archives of `catalogue_archives` found in `folder` (each one's SHA-256
// and size), with `serial` and `now` as its date, as JSON text ending in a newline. An archive
// that is missing or cannot be read is an error naming it.
Result<std::string> make_catalogue(const std::filesystem::path& folder, std::uint64_t serial,
                                   std::chrono::system_clock::time_point now);

// "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_timestamp(std::chrono::system_clock::time_point time);

}  // namespace deskforge
