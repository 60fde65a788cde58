// The settings a run works with: where the packages come from, what they must hash to, and the
// tools archive's password. Three layers, each over the one before:
//
//   1. the built-in values, compiled in from the build's package manifest;
//   2. the values the MSI wrote under HKEY_LOCAL_MACHINE\SOFTWARE\Norvex\Deskforge;
//   3. the settings file: "deskforge.json" beside the program, or the file named by --config.
//
// What a layer leaves out keeps the value below it. A layer that is not valid is an error and
// nothing of it is applied.
//
// The settings file is one JSON object; every key is optional:
//
//   {
//     "mirror_url": "https://mirror.agency.example/packages",
//     "file_share_url": "https://drive.google.com",
//     "archive_password": "...",
//     "proxy": "http://user:password@proxy.agency.example:3128",
//     "no_proxy": "kx-mirror.norvex.local,.agency.example",
//     "catalogue_keys": ["-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYI…\n-----END PUBLIC
//     KEY-----\n"], "packages": {
//       "SSL.zip": {
//         "mirror_url": "https://mirror.agency.example/packages/SSL-2.4.zip",
//         "file_id": "1KdwSslTunnelPkg0000000000000000B",
//         "sha256": "c7b90aea436b18160503727ca0f32a8148c234052da1ff9fc3b557bfbc3ef1fd",
//         "size": 18234112
//       }
//     }
//   }
//
// "mirror_url" and "file_share_url" are http:// or https:// URLs. "proxy" is the proxy every
// download goes through, http(s)://[user:password@]host:port, ahead of the environment's and
// the system's; "no_proxy" the host names, domains and addresses reached directly, separated
// by "," (curl's no_proxy). "catalogue_keys" is a list of one or two PEM public keys (ECDSA
// P-256, as `openssl ec -pubout` writes them; two while the agency rolls its key over): with it,
// the packages' digests and sizes come from the catalogue signed with one of them that the mirror
// publishes (signed_catalogue.h), not from "packages". The keys of "packages" are
// the catalogue's archive names (KeldaneDesktop.zip, SSL.zip, webrix.zip, Lumidor.zip, Utils.zip,
// norvex.zip), each with: "mirror_url", the archive's full URL on the mirror (without it, the
// mirror base URL + "/" + the archive name, following a base URL given by any layer); "file_id",
// its ID on the file-sharing service (letters, digits, "-" and "_"); "sha256", 64 hexadecimal
// digits (either case); "size", its size in bytes, a whole number of at least 0. Anything else
// is an error: JSON that does not parse, a key not listed here (at any level, an archive name
// the catalogue does not know included), a key given twice, a value of another type, a value
// that breaks its rule. (The keys are declared once, in the tables of settings.cpp; a test holds
// docs/deployment.md's table of keys to them.) Every error reads
//
//   Settings file <path>[, line <n>][, key "<key>"]: <what is wrong>
//
// with the line of the key (or of the JSON syntax error), the key as its path from the top
// joined with "/" (e.g. "packages/SSL.zip/sha256"), and a value quoted as a JSON string, e.g.
//   Settings file C:\Program Files\Norvex\Deskforge\deskforge.json, line 4, key "mirror_url":
//   not an http(s) URL: "ftp://mirror.agency.example"
//
// The MSI takes three public properties, MIRRORURL, FILESHAREURL and CATALOGKEY, and writes them
// as the REG_SZ values MirrorUrl, FileShareUrl and CatalogKey of the key above (64-bit view).
// CatalogKey holds one or two public keys separated by ",", each a PEM block or its base64 alone
// (on one line, as a command line can pass it). An empty value counts as not
// given, so the MSI may always write both; the key's default value is not read. Any other value
// there is an error, as is a value that breaks its rule:
//
//   Registry key HKLM\SOFTWARE\Norvex\Deskforge, value "<name>": <what is wrong>
//
// The archive password is never read from the registry: every user of the workstation can read
// HKEY_LOCAL_MACHINE\SOFTWARE, and MSI properties end up in installation logs. It belongs in the
// settings file, which an administrator can make readable by administrators only.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace deskforge {

// One archive of the catalogue and where it comes from.
struct PackageSettings {
  std::string archive_name;
  std::string mirror_url;             // the archive's full URL on the mirror
  std::string file_id;                // its ID on the file-sharing service
  std::string sha256;                 // the digest it must have, 64 lower-case hexadecimal digits
  std::optional<std::uint64_t> size;  // in bytes, when known

  friend bool operator==(const PackageSettings&, const PackageSettings&) = default;
};

struct Settings {
  std::string mirror_url;      // the mirror's base URL
  std::string file_share_url;  // the file-sharing service's base URL
  std::string archive_password;
  std::vector<PackageSettings> packages;      // the catalogue's archives, in its order
  std::optional<std::filesystem::path> file;  // the settings file read, if one was
  std::string proxy = {};                     // empty when not given
  std::optional<std::string> no_proxy = {};
  // The agency's catalogue keys (PEM); empty: no signed catalogue, the packages' digests are the
  // built-in and settings ones.
  std::vector<std::string> catalogue_keys = {};
  // The keys of the settings file read whose values hold a secret (the archive password, a URL
  // with a password in it), as paths from the top joined with "/", e.g. "proxy" or
  // "packages/SSL.zip/mirror_url".
  std::vector<std::string> file_secrets = {};
  // Why users without administrator rights can change the settings file read, as judged through
  // the handle it was read from (platform::judge_open_file); empty when they cannot.
  std::string file_changeable = {};

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The catalogue's archives, in full-setup order: the names the catalogue's rows and the
// settings' packages have, and the only ones a settings file may name.
inline constexpr std::array<std::string_view, 6> catalogue_archives = {
    "KeldaneDesktop.zip", "SSL.zip", "webrix.zip", "Lumidor.zip", "Utils.zip", "norvex.zip"};

// The settings file's name beside the program, and the MSI's registry key below
// HKEY_LOCAL_MACHINE.
inline constexpr std::string_view settings_file_name = "deskforge.json";
inline constexpr std::string_view settings_registry_key = "SOFTWARE\\Norvex\\Deskforge";

// How the settings file was chosen: the default one beside the program may be missing (the
// settings below it stand); one named on the command line must be there.
enum class SettingsFile { BesideProgram, Named };

// The default settings file of the program at `program` (its executable's path).
std::filesystem::path default_settings_file(const std::filesystem::path& program);

// The compiled-in values.
Settings built_in_settings();

// `below` with the MSI's registry values over it, read from HKEY_LOCAL_MACHINE\`key_path`; a
// missing key changes nothing.
Result<Settings> with_registry_settings(Settings below,
                                        std::string_view key_path = settings_registry_key);

// `below` with the settings file `file` over it, and `file` recorded as the one read.
Result<Settings> with_settings_file(Settings below, const std::filesystem::path& file,
                                    SettingsFile which);

// The effective settings: built-in, then the registry, then the settings file.
Result<Settings> load_settings(const std::filesystem::path& file, SettingsFile which);

// The archive `archive_name`'s settings; nullptr for a name the catalogue does not know.
const PackageSettings* find_package(const Settings& settings, std::string_view archive_name);

// The settings file's keys, each as its path from the top ("packages/{archive}/sha256" for an
// archive's), in the order --print-config shows them.
std::vector<std::string> settings_file_keys();

// The effective settings for --print-config: a JSON object in the settings file's form, the
// password (and a password in the proxy's URL) shown as "********", preceded by "settings_file"
// (the file's path, or null when none was read).
std::string describe_settings(const Settings& settings);

}  // namespace deskforge
