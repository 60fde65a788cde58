#include "workflows/settings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <ranges>
#include <utility>

#include "base/ascii.h"
#include "base/url_password.h"
#include "catalogue_config.h"
#include "platform/ecdsa_encoding.h"
#include "platform/files.h"
#include "platform/location_safety.h"
#include "platform/platform.h"
#include "platform/registry.h"

namespace deskforge {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using KeyPath = std::vector<std::string>;

// The MSI's registry values, each with the settings file's key whose value it gives (both URLs),
// and the one refused.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> registry_values = {{
    {"MirrorUrl", "mirror_url"},
    {"FileShareUrl", "file_share_url"},
    {"CatalogKey", "catalogue_keys"},
}};
constexpr std::string_view password_value = "ArchivePassword";

// `text` as a JSON string: quoted, with control characters escaped, so a message stays one line.
std::string json_string(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The value rules: nullopt when `text` keeps it, else what is wrong.
std::optional<std::string> url_problem(std::string_view text) {
  std::string_view rest;
  if (starts_with_ignoring_ascii_case(text, "http://")) {
    rest = text.substr(7);
  } else if (starts_with_ignoring_ascii_case(text, "https://")) {
    rest = text.substr(8);
  }
  bool printable = true;
  for (const unsigned char c : text) printable = printable && c > 0x20 && c != 0x7F;
  if (rest.empty() || rest.front() == '/' || !printable) {
    return "not an http(s) URL: " + json_string(url_without_password(text));
  }
  return std::nullopt;
}

// http(s)://[user:password@]host:port, with an optional "/" at the end.
std::optional<std::string> proxy_problem(std::string_view text) {
  const auto problem = "not a proxy URL http(s)://[user:password@]host:port: " +
                       json_string(url_without_password(text));
  std::string_view rest;
  if (starts_with_ignoring_ascii_case(text, "http://")) {
    rest = text.substr(7);
  } else if (starts_with_ignoring_ascii_case(text, "https://")) {
    rest = text.substr(8);
  } else {
    return problem;
  }
  for (const unsigned char c : rest) {
    if (c <= 0x20 || c == 0x7F) return problem;
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || rest.substr(0, colon).ends_with('[') ||
      rest.find_first_of("/?#") != std::string_view::npos)
    return problem;
  const auto port = rest.substr(colon + 1);
  unsigned number = 0;
  for (const char c : port) {
    if (c < '0' || c > '9' || number > 65535) return problem;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (port.empty() || number == 0 || number > 65535) return problem;
  return std::nullopt;
}

std::optional<std::string> bypass_list_problem(std::string_view text) {
  for (const char c : text) {
    const bool allowed = (c >= '0' && c <= '9') ||
                         (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z') ||
                         std::string_view(".-_:*,/[] ").find(c) != std::string_view::npos;
    if (!allowed) {
      return "not a list of host names, domains and addresses separated by \",\": " +
             json_string(text);
    }
  }
  return std::nullopt;
}

std::optional<std::string> digest_problem(std::string_view text) {
  bool hex = text.size() == 64;
  for (const char c : text) {
    hex = hex && ((c >= '0' && c <= '9') || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f'));
  }
  if (!hex) return "not a SHA-256 digest of 64 hexadecimal digits: " + json_string(text);
  return std::nullopt;
}

std::optional<std::string> file_id_problem(std::string_view text) {
  bool valid = !text.empty();
  for (const char c : text) {
    valid = valid && ((c >= '0' && c <= '9') || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z') ||
                      c == '-' || c == '_');
  }
  if (!valid) return "not a file ID of letters, digits, \"-\" and \"_\": " + json_string(text);
  return std::nullopt;
}

std::string lower_case(std::string text) {
  for (char& c : text) c = ascii_lower(c);
  return text;
}

// The archive's location on the mirror at `base`.
std::string mirror_location(std::string_view base, std::string_view archive_name) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/{}", base, archive_name);
}

// A new mirror base URL; the archives that were at the old base's locations follow it.
void set_mirror_url(Settings& settings, std::string url) {
  for (auto& package : settings.packages) {
    if (package.mirror_url == mirror_location(settings.mirror_url, package.archive_name)) {
      package.mirror_url = mirror_location(url, package.archive_name);
    }
  }
  settings.mirror_url = std::move(url);
}

PackageSettings* package_named(Settings& settings, std::string_view archive_name) {
  return const_cast<PackageSettings*>(find_package(std::as_const(settings), archive_name));
}

// A settings file's text with the line of each key, for its error messages.
class SettingsText {
 public:
  explicit SettingsText(std::string where) : where_(std::move(where)) {}

  // At the key `path` (the top for an empty one), on its line.
  Error error(const KeyPath& path, std::string_view problem) const {
    const auto line = lines_.find(path);
    return error_at(line == lines_.end() ? std::nullopt : std::optional(line->second), path,
                    problem);
  }

  // "Settings file <path>, line <n>, key "<key>": <problem>", without what is not known.
  Error error_at(std::optional<std::size_t> line, const KeyPath& path,
                 std::string_view problem) const {
    std::string place;
    if (line) place = fmt::format(", line {}", *line);
    if (!path.empty()) place += ", key " + json_string(fmt::format("{}", fmt::join(path, "/")));
    return make_error(fmt::format("{}{}: {}", where_, place, problem));
  }

  // Finds each key's line in `text`, which has parsed as JSON: a walk over its strings and
  // brackets, in document order. A key given twice in one object is an error.
  Result<void> find_lines(std::string_view text) {
    struct Container {
      bool object;
      KeyPath path;
      bool expect_key = true;
      std::string key;
      std::size_t index = 0;
    };
    std::vector<Container> open;
    std::size_t line = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\n') {
        ++line;
      } else if (c == '"') {
        std::size_t end = i + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        if (!open.empty() && open.back().object && open.back().expect_key) {
          auto key = json::parse(text.substr(i, end - i + 1)).get<std::string>();
          KeyPath path = open.back().path;
          path.push_back(key);
          if (const auto [first, added] = lines_.emplace(path, line); !added) {
            return error_at(line, path,
                            fmt::format("given twice (first on line {})", first->second));
          }
          open.back().key = std::move(key);
          open.back().expect_key = false;
        }
        i = end;
      } else if (c == '{' || c == '[') {
        KeyPath path;
        if (!open.empty()) {
          path = open.back().path;
          path.push_back(open.back().object ? open.back().key : std::to_string(open.back().index));
        }
        open.push_back(Container{c == '{', std::move(path), true, {}, 0});
      } else if ((c == '}' || c == ']') && !open.empty()) {
        open.pop_back();
      } else if (c == ',' && !open.empty()) {
        if (open.back().object) {
          open.back().expect_key = true;
        } else {
          ++open.back().index;
        }
      }
    }
    return {};
  }

  // The string at `path`, checked by `rule` when one is given.
  Result<std::string> string_at(const KeyPath& path, const ordered_json& value,
                                std::optional<std::string> (*rule)(std::string_view)) const {
    if (!value.is_string()) return wrong_type(path, "a string", value);
    auto text = value.get<std::string>();
    if (rule) {
      if (auto problem = rule(text)) return error(path, *problem);
    }
    return text;
  }

  Error wrong_type(const KeyPath& path, std::string_view expected,
                   const ordered_json& value) const {
    return error(path, fmt::format("expected {}, found {}", expected, value.type_name()));
  }

 private:
  std::string where_;
  std::map<KeyPath, std::size_t> lines_;
};

// The settings file's keys. Each is declared once, in a table below, and everything that deals
// with keys goes through the tables: checking a file, the known keys an unknown one is told,
// the built-in values, applying a file over the settings below it, and --print-config.

// Where a value is checked: the file (for its messages), the key's path, and the settings below
// the file (the archives it may name).
struct At {
  const SettingsText& file;
  KeyPath path;
  const Settings& below;
};

// Adds to `found` the paths (joined with "/") of the secrets in the checked `value` at `path`.
using SecretFinder = void (*)(const KeyPath& path, const ordered_json& value,
                              std::vector<std::string>& found);

// One key of an object of the settings file, whose values go to a `Target` (the settings, or
// one archive's): its name; its check, which gives the value as it is applied or what is wrong;
// its built-in value (none for nullptr); where a value goes; how --print-config shows it; and
// where a value holds a secret (never for nullptr), which --print-config hides.
// A file's values are applied in the table's order, whatever their order in the file.
template <typename Target>
struct Key {
  std::string_view name;
  Result<ordered_json> (*check)(const At& at, const ordered_json& value);
  ordered_json (*built_in)(const Target& target);
  void (*store)(Target& target, const ordered_json& value);
  void (*show)(const Target& target, const std::string& name, ordered_json& object);
  SecretFinder secrets;
};

std::string joined(const KeyPath& path) {
  return fmt::format("{}", fmt::join(path, "/"));
}

// A password: any text but the empty one.
void password_secret(const KeyPath& path, const ordered_json& value,
                     std::vector<std::string>& found) {
  if (!value.get<std::string>().empty()) found.push_back(joined(path));
}

// A URL with a password in it.
void url_secret(const KeyPath& path, const ordered_json& value, std::vector<std::string>& found) {
  if (url_has_password(value.get<std::string>())) found.push_back(joined(path));
}

template <typename T>
constexpr bool is_optional = false;
template <typename T>
constexpr bool is_optional<std::optional<T>> = true;

template <typename>
struct MemberOf;
template <typename Class, typename Type>
struct MemberOf<Type Class::*> {
  using Target = Class;
  using Value = Type;
};
template <auto field>
using TargetOf = typename MemberOf<decltype(field)>::Target;
template <auto field>
using ValueOf = typename MemberOf<decltype(field)>::Value;

using Rule = std::optional<std::string> (*)(std::string_view);

// A string that keeps `rule` (any string without one).
template <Rule rule = nullptr>
Result<ordered_json> text_value(const At& at, const ordered_json& value) {
  auto text = at.file.string_at(at.path, value, rule);
  if (!text) return make_error(text.error());
  return ordered_json(std::move(text).value());
}

// A digest, kept in lower case.
Result<ordered_json> digest_value(const At& at, const ordered_json& value) {
  auto text = at.file.string_at(at.path, value, digest_problem);
  if (!text) return make_error(text.error());
  return ordered_json(lower_case(std::move(text).value()));
}

Result<ordered_json> size_value(const At& at, const ordered_json& value) {
  if (value.is_number_unsigned()) return value;
  if (value.is_number()) return at.file.error(at.path, "not a size in bytes: " + value.dump());
  return at.file.wrong_type(at.path, "a whole number of bytes", value);
}

// At most two keys: the one in use and, while the agency rolls over, the next.
constexpr std::size_t max_catalogue_keys = 2;

std::optional<std::string> catalogue_key_problem(std::string_view pem) {
  auto point = platform::p256_public_point_from_pem(pem);
  if (!point) return point.error();
  return std::nullopt;
}

// "catalogue_keys": a list of one or two PEM public keys.
Result<ordered_json> catalogue_keys_value(const At& at, const ordered_json& value) {
  if (!value.is_array()) return at.file.wrong_type(at.path, "a list of PEM public keys", value);
  if (value.empty() || value.size() > max_catalogue_keys)
    return at.file.error(
        at.path, fmt::format("expected one or two PEM public keys, found {}", value.size()));
  // An element has no line of its own: the key's line, and the element's place in the list.
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) {
      return at.file.error(
          at.path, fmt::format("key {}: expected a string, found {}", i + 1, value[i].type_name()));
    }
    if (auto problem = catalogue_key_problem(value[i].get<std::string>()))
      return at.file.error(at.path, fmt::format("key {}: {}", i + 1, *problem));
  }
  return value;
}

// The MSI's CatalogKey: one or two keys separated by ",", each a PEM block or its base64 alone.
Result<ordered_json> registry_catalogue_keys(std::string_view text) {
  ordered_json keys = ordered_json::array();
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = std::min(text.find(',', start), text.size());
    std::string key(text.substr(start, comma - start));
    if (key.find("-----BEGIN") == std::string::npos)
      key = "-----BEGIN PUBLIC KEY-----\n" + key + "\n-----END PUBLIC KEY-----\n";
    if (auto problem = catalogue_key_problem(key)) return make_error(*problem);
    keys.push_back(std::move(key));
    start = comma + 1;
  }
  if (keys.size() > max_catalogue_keys)
    return make_error(fmt::format("expected one or two public keys, found {}", keys.size()));
  return keys;
}

// The value goes to `field`.
template <auto field>
void stored(TargetOf<field>& target, const ordered_json& value) {
  if constexpr (is_optional<ValueOf<field>>) {
    target.*field = value.get<typename ValueOf<field>::value_type>();
  } else {
    target.*field = value.get<ValueOf<field>>();
  }
}

// `field` shown as it is; an optional one only when it is set.
template <auto field>
void shown(const TargetOf<field>& target, const std::string& name, ordered_json& object) {
  if constexpr (is_optional<ValueOf<field>>) {
    if (target.*field) object[name] = *(target.*field);
  } else {
    object[name] = target.*field;
  }
}

// A text shown when it is not empty (a release build has no file ID or digest built in).
template <auto field>
void shown_if_given(const TargetOf<field>& target, const std::string& name, ordered_json& object) {
  if (!(target.*field).empty()) object[name] = target.*field;
}

// A URL with a password in it shown without the password.
template <auto field>
void shown_url(const TargetOf<field>& target, const std::string& name, ordered_json& object) {
  if constexpr (is_optional<ValueOf<field>>) {
    if (target.*field) object[name] = url_without_password(*(target.*field));
  } else {
    object[name] = url_without_password(target.*field);
  }
}

// A password is never shown, not even its length.
void hidden(const Settings&, const std::string& name, ordered_json& object) {
  object[name] = hidden_password;
}

// The proxy, when there is one, without the password in its URL.
void shown_proxy(const Settings& settings, const std::string& name, ordered_json& object) {
  if (!settings.proxy.empty()) object[name] = url_without_password(settings.proxy);
}

// The catalogue keys when there are any (public keys: no secret).
void shown_catalogue_keys(const Settings& settings, const std::string& name, ordered_json& object) {
  if (!settings.catalogue_keys.empty()) object[name] = settings.catalogue_keys;
}

// The manifest's row for the archive; empty values for one it does not list.
config::PackageRow manifest_row(std::string_view archive_name) {
  config::PackageRow found{archive_name, {}, {}, {}};
  for (const auto& row : config::packages) {
    if (row.archive_name == archive_name) found = row;
  }
  return found;
}

// The object at `at`, each of its keys one of `keys` and its value checked: the values as they
// are applied, in the file's order.
template <typename Target, std::size_t count>
Result<ordered_json> checked_object(const At& at, const ordered_json& object,
                                    const std::array<Key<Target>, count>& keys) {
  if (!object.is_object()) return at.file.wrong_type(at.path, "an object", object);
  ordered_json values = ordered_json::object();
  for (const auto& [name, value] : object.items()) {
    At key_at{at.file, at.path, at.below};
    key_at.path.push_back(name);
    const auto key = std::ranges::find(keys, std::string_view(name), &Key<Target>::name);
    if (key == keys.end()) {
      return at.file.error(
          key_at.path,
          fmt::format("unknown key (known: {})",
                      fmt::join(keys | std::views::transform(&Key<Target>::name), ", ")));
    }
    auto checked = key->check(key_at, value);
    if (!checked) return checked;
    values[name] = std::move(checked).value();
  }
  return values;
}

// `target` with the checked `values` over it, in the order of `keys`.
template <typename Target, std::size_t count>
void apply_object(Target& target, const ordered_json& values,
                  const std::array<Key<Target>, count>& keys) {
  for (const auto& key : keys) {
    if (const auto value = values.find(std::string(key.name)); value != values.end()) {
      key.store(target, *value);
    }
  }
}

// The built-in values of `target`'s keys, as a settings file would give them.
template <typename Target, std::size_t count>
ordered_json built_in_object(const Target& target, const std::array<Key<Target>, count>& keys) {
  ordered_json values = ordered_json::object();
  for (const auto& key : keys) {
    if (key.built_in) values[std::string(key.name)] = key.built_in(target);
  }
  return values;
}

template <typename Target, std::size_t count>
void show_object(const Target& target, ordered_json& object,
                 const std::array<Key<Target>, count>& keys) {
  for (const auto& key : keys) key.show(target, std::string(key.name), object);
}

// The secrets among the checked `values` of the object at `path`, in the order of `keys`.
template <typename Target, std::size_t count>
void object_secrets(const KeyPath& path, const ordered_json& values,
                    const std::array<Key<Target>, count>& keys, std::vector<std::string>& found) {
  for (const auto& key : keys) {
    const auto value = values.find(std::string(key.name));
    if (!key.secrets || value == values.end()) continue;
    KeyPath key_path = path;
    key_path.emplace_back(key.name);
    key.secrets(key_path, *value, found);
  }
}

// An archive's keys, in "packages".
constexpr std::array<Key<PackageSettings>, 4> package_keys = {{
    {"mirror_url", text_value<url_problem>,
     [](const PackageSettings& package) {
       return ordered_json(mirror_location(config::mirror_url, package.archive_name));
     },
     stored<&PackageSettings::mirror_url>, shown_url<&PackageSettings::mirror_url>, url_secret},
    {"file_id", text_value<file_id_problem>,
     [](const PackageSettings& package) {
       return ordered_json(manifest_row(package.archive_name).file_id);
     },
     stored<&PackageSettings::file_id>, shown_if_given<&PackageSettings::file_id>, nullptr},
    {"sha256", digest_value,
     [](const PackageSettings& package) {
       return ordered_json(manifest_row(package.archive_name).sha256);
     },
     stored<&PackageSettings::sha256>, shown_if_given<&PackageSettings::sha256>, nullptr},
    {"size", size_value, nullptr, stored<&PackageSettings::size>, shown<&PackageSettings::size>,
     nullptr},
}};

constexpr std::string_view packages_key = "packages";

// "packages": an object of the catalogue's archives, each an object of `package_keys`.
Result<ordered_json> packages_value(const At& at, const ordered_json& value) {
  if (!value.is_object()) return at.file.wrong_type(at.path, "an object", value);
  ordered_json packages = ordered_json::object();
  for (const auto& [name, package] : value.items()) {
    At package_at{at.file, at.path, at.below};
    package_at.path.push_back(name);
    if (!find_package(at.below, name)) {
      const auto known = at.below.packages | std::views::transform(&PackageSettings::archive_name);
      return at.file.error(
          package_at.path,
          fmt::format("not an archive of the catalogue (known: {})", fmt::join(known, ", ")));
    }
    auto checked = checked_object(package_at, package, package_keys);
    if (!checked) return checked;
    packages[name] = std::move(checked).value();
  }
  return packages;
}

ordered_json built_in_packages(const Settings& settings) {
  ordered_json packages = ordered_json::object();
  for (const auto& package : settings.packages) {
    packages[package.archive_name] = built_in_object(package, package_keys);
  }
  return packages;
}

void store_packages(Settings& settings, const ordered_json& packages) {
  for (const auto& [name, values] : packages.items()) {
    apply_object(*package_named(settings, name), values, package_keys);
  }
}

void show_packages(const Settings& settings, const std::string& name, ordered_json& object) {
  auto& packages = object[name] = ordered_json::object();
  for (const auto& package : settings.packages) {
    show_object(package, packages[package.archive_name], package_keys);
  }
}

void package_secrets(const KeyPath& path, const ordered_json& packages,
                     std::vector<std::string>& found) {
  for (const auto& [name, values] : packages.items()) {
    KeyPath package_path = path;
    package_path.push_back(name);
    object_secrets(package_path, values, package_keys, found);
  }
}

// The settings file's keys. The base URL comes first, so that the archives it moves are those
// the file leaves at the base URL's locations.
constexpr std::array<Key<Settings>, 7> settings_keys = {{
    {"mirror_url", text_value<url_problem>,
     [](const Settings&) { return ordered_json(config::mirror_url); },
     [](Settings& settings, const ordered_json& value) {
       set_mirror_url(settings, value.get<std::string>());
     },
     shown_url<&Settings::mirror_url>, url_secret},
    {"file_share_url", text_value<url_problem>,
     [](const Settings&) { return ordered_json(config::file_share_url); },
     stored<&Settings::file_share_url>, shown_url<&Settings::file_share_url>, url_secret},
    {"archive_password", text_value<>,
     [](const Settings&) { return ordered_json(config::archive_password); },
     stored<&Settings::archive_password>, hidden, password_secret},
    {"proxy", text_value<proxy_problem>, nullptr, stored<&Settings::proxy>, shown_proxy,
     url_secret},
    {"no_proxy", text_value<bypass_list_problem>, nullptr, stored<&Settings::no_proxy>,
     shown<&Settings::no_proxy>, nullptr},
    {"catalogue_keys", catalogue_keys_value, nullptr, stored<&Settings::catalogue_keys>,
     shown_catalogue_keys, nullptr},
    {packages_key, packages_value, built_in_packages, store_packages, show_packages,
     package_secrets},
}};
static_assert(std::ranges::all_of(registry_values, [](const auto& value) {
  return std::ranges::find(settings_keys, value.second, &Key<Settings>::name) !=
         settings_keys.end();
}));

// The JSON syntax error's line: nlohmann counts a line at each "\n" it has read, up to the
// byte it stopped at.
std::size_t parse_error_line(std::string_view text, std::size_t byte) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) line += text[i] == '\n';
  return line;
}

// nlohmann's description without its own prefix ("[json.exception...] parse error at line 1,
// column 2: ") and without the text it last read ("; last read: '...'"), which may be part of a
// password.
std::string parse_error_detail(std::string_view what) {
  const auto column = what.find("column ");
  const auto colon = what.find(": ", column == std::string_view::npos ? 0 : column);
  std::string_view detail = colon == std::string_view::npos ? what : what.substr(colon + 2);
  if (const auto read = detail.find("; last read: "); read != std::string_view::npos) {
    detail = detail.substr(0, read);
  }
  return std::string(detail);
}

}  // namespace

std::filesystem::path default_settings_file(const std::filesystem::path& program) {
  return program.parent_path() / std::string(settings_file_name);
}

Settings built_in_settings() {
  Settings settings;
  for (const std::string_view name : catalogue_archives) {
    settings.packages.push_back(PackageSettings{std::string(name), {}, {}, {}, std::nullopt});
  }
  apply_object(settings, built_in_object(settings, settings_keys), settings_keys);
  return settings;
}

Result<Settings> with_registry_settings(Settings below, std::string_view key_path) {
  const auto where = fmt::format("Registry key HKLM\\{}", key_path);
  auto found = platform::RegistryKey::open_if_present(platform::RegistryRoot::LocalMachine,
                                                      std::string(key_path), platform::key_read);
  if (!found) return make_error(fmt::format("{}: {}", where, found.error()));
  if (!found.value()) return below;
  const platform::RegistryKey& key = *found.value();
  for (const auto& name : key.value_names()) {
    if (name.empty()) continue;  // the key's default value
    const auto fail = [&](std::string_view problem) {
      return make_error(fmt::format("{}, value {}: {}", where, json_string(name), problem));
    };
    if (equal_ignoring_ascii_case(name, password_value)) {
      return fail(
          "the archive password is not read from the registry, which every user can read; "
          "give it in the settings file");
    }
    const auto value = std::ranges::find_if(registry_values, [&](const auto& entry) {
      return equal_ignoring_ascii_case(name, entry.first);
    });
    if (value == registry_values.end()) {
      return fail(fmt::format("unknown value (known: {})",
                              fmt::join(registry_values | std::views::keys, ", ")));
    }
    auto text = key.get_string(name);
    if (!text) return fail(text.error());
    if (text.value().empty()) continue;
    ordered_json setting;
    if (value->second == "catalogue_keys") {
      auto keys = registry_catalogue_keys(text.value());
      if (!keys) return fail(keys.error());
      setting = std::move(keys).value();
    } else {
      if (auto problem = url_problem(text.value())) return fail(*problem);
      setting = std::move(text).value();
    }
    std::ranges::find(settings_keys, value->second, &Key<Settings>::name)->store(below, setting);
  }
  return below;
}

Result<Settings> with_settings_file(Settings below, const std::filesystem::path& file,
                                    SettingsFile which) {
  const auto where = "Settings file " + platform::path_to_utf8(file);
  auto kind = platform::entry_kind(file);
  if (!kind) return make_error(fmt::format("{}: {}", where, kind.error()));
  if (kind.value() == platform::EntryKind::Missing) {
    if (which == SettingsFile::BesideProgram) return below;
    return make_error(where + ": the file does not exist");
  }
  // Read and judged through one handle, never the path again: what is judged is what was read.
  auto opened = platform::open_for_reading(file);
  if (!opened) return make_error(fmt::format("{}: {}", where, opened.error()));
  auto bytes = platform::read_whole(opened.value());
  if (!bytes) return make_error(fmt::format("{}: {}", where, bytes.error()));
  const std::string& content = bytes.value();
  auto judged =
      platform::judge_open_file(opened.value(), platform::TrustedAccounts::Administrators);
  const std::string changeable = judged ? judged.value().changeable : judged.error();

  SettingsText text(where);
  ordered_json document;
  try {
    document = ordered_json::parse(content);
  } catch (const json::parse_error& error) {
    return text.error_at(parse_error_line(content, error.byte), {},
                         "not valid JSON: " + parse_error_detail(error.what()));
  }
  if (auto found = text.find_lines(content); !found) return make_error(found.error());
  // Checked whole before any of it is applied.
  auto values = checked_object(At{text, {}, below}, document, settings_keys);
  if (!values) return make_error(values.error());
  apply_object(below, values.value(), settings_keys);
  below.file = file;
  below.file_changeable = changeable;
  below.file_secrets.clear();
  object_secrets({}, values.value(), settings_keys, below.file_secrets);
  return below;
}

Result<Settings> load_settings(const std::filesystem::path& file, SettingsFile which) {
  auto registry = with_registry_settings(built_in_settings());
  if (!registry) return registry;
  return with_settings_file(std::move(registry).value(), file, which);
}

const PackageSettings* find_package(const Settings& settings, std::string_view archive_name) {
  for (const auto& package : settings.packages) {
    if (package.archive_name == archive_name) return &package;
  }
  return nullptr;
}

std::vector<std::string> settings_file_keys() {
  std::vector<std::string> keys;
  for (const auto& key : settings_keys) keys.emplace_back(key.name);
  for (const auto& key : package_keys) {
    keys.push_back(fmt::format("{}/{{archive}}/{}", packages_key, key.name));
  }
  return keys;
}

std::string describe_settings(const Settings& settings) {
  ordered_json description;
  description["settings_file"] =
      settings.file ? ordered_json(platform::path_to_utf8(*settings.file)) : ordered_json(nullptr);
  show_object(settings, description, settings_keys);
  return description.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace deskforge
