#include "workflows/settings.h"

#include <fmt/format.h>

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/ascii.h"
#include "catalogue_config.h"
#include "downloader/proxy_choice.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/registry.h"

namespace deskforge {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using KeyPath = std::vector<std::string>;

constexpr std::string_view hidden_password = "********";

// The platform layer reports a missing registry key with the system's text for code 2: ENOENT
// on POSIX, ERROR_FILE_NOT_FOUND on Windows.
constexpr std::uint32_t not_found_code = 2;

// The MSI's registry values.
constexpr std::string_view mirror_url_value = "MirrorUrl";
constexpr std::string_view file_share_url_value = "FileShareUrl";
constexpr std::string_view password_value = "ArchivePassword";

// `text` as a JSON string: quoted, with control characters escaped, so a message stays one line.
std::string json_string(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string joined(const KeyPath& path) {
  std::string text;
  for (const auto& part : path) text += (text.empty() ? "" : "/") + part;
  return text;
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
    return "not an http(s) URL: " + json_string(text);
  }
  return std::nullopt;
}

// http(s)://[user:password@]host:port, with an optional "/" at the end.
std::optional<std::string> proxy_problem(std::string_view text) {
  const auto problem = "not a proxy URL http(s)://[user:password@]host:port: " + json_string(text);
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
    if (!path.empty()) place += ", key " + json_string(joined(path));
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

// What a settings file gives, checked, before any of it is applied.
struct PackageValues {
  std::string archive_name;
  std::optional<std::string> mirror_url, file_id, sha256;
  std::optional<std::uint64_t> size;
};
struct FileValues {
  std::optional<std::string> mirror_url, file_share_url, archive_password, proxy, no_proxy;
  std::vector<PackageValues> packages;
};

Result<PackageValues> read_package(const SettingsText& text, const KeyPath& path,
                                   const ordered_json& object) {
  if (!object.is_object()) return text.wrong_type(path, "an object", object);
  PackageValues values{path.back(), {}, {}, {}, {}};
  for (const auto& [key, value] : object.items()) {
    KeyPath at = path;
    at.push_back(key);
    if (key == "mirror_url" || key == "file_id" || key == "sha256") {
      auto rule = key == "mirror_url" ? url_problem
                  : key == "file_id"  ? file_id_problem
                                      : digest_problem;
      auto text_value = text.string_at(at, value, rule);
      if (!text_value) return make_error(text_value.error());
      auto& field = key == "mirror_url" ? values.mirror_url
                    : key == "file_id"  ? values.file_id
                                        : values.sha256;
      field = key == "sha256" ? lower_case(std::move(text_value).value())
                              : std::move(text_value).value();
    } else if (key == "size") {
      if (value.is_number_unsigned()) {
        values.size = value.get<std::uint64_t>();
      } else if (value.is_number()) {
        return text.error(at, "not a size in bytes: " + value.dump());
      } else {
        return text.wrong_type(at, "a whole number of bytes", value);
      }
    } else {
      return text.error(at, "unknown key (known: mirror_url, file_id, sha256, size)");
    }
  }
  return values;
}

Result<FileValues> read_file_values(const SettingsText& text, const ordered_json& document,
                                    const Settings& below) {
  if (!document.is_object()) return text.wrong_type({}, "an object", document);
  FileValues values;
  for (const auto& [key, value] : document.items()) {
    const KeyPath at{key};
    if (key == "mirror_url" || key == "file_share_url" || key == "archive_password") {
      auto text_value =
          text.string_at(at, value, key == "archive_password" ? nullptr : url_problem);
      if (!text_value) return make_error(text_value.error());
      auto& field = key == "mirror_url"       ? values.mirror_url
                    : key == "file_share_url" ? values.file_share_url
                                              : values.archive_password;
      field = std::move(text_value).value();
    } else if (key == "proxy" || key == "no_proxy") {
      auto text_value =
          text.string_at(at, value, key == "proxy" ? proxy_problem : bypass_list_problem);
      if (!text_value) return make_error(text_value.error());
      (key == "proxy" ? values.proxy : values.no_proxy) = std::move(text_value).value();
    } else if (key == "packages") {
      if (!value.is_object()) return text.wrong_type(at, "an object", value);
      for (const auto& [name, package] : value.items()) {
        if (!find_package(below, name)) {
          std::string known;
          for (const auto& entry : below.packages) {
            known += (known.empty() ? "" : ", ") + entry.archive_name;
          }
          return text.error({key, name},
                            fmt::format("not an archive of the catalogue (known: {})", known));
        }
        auto package_values = read_package(text, {key, name}, package);
        if (!package_values) return make_error(package_values.error());
        values.packages.push_back(std::move(package_values).value());
      }
    } else {
      return text.error(
          at,
          "unknown key (known: mirror_url, file_share_url, archive_password, proxy, no_proxy, "
          "packages)");
    }
  }
  return values;
}

// `below` with the file's values over it: the base URL first, so that the archives it moves
// are those the file leaves at the base URL's locations.
Settings apply(Settings below, FileValues values) {
  if (values.mirror_url) set_mirror_url(below, std::move(*values.mirror_url));
  if (values.file_share_url) below.file_share_url = std::move(*values.file_share_url);
  if (values.archive_password) below.archive_password = std::move(*values.archive_password);
  if (values.proxy) below.proxy = std::move(*values.proxy);
  if (values.no_proxy) below.no_proxy = std::move(*values.no_proxy);
  for (auto& given : values.packages) {
    auto& package = *package_named(below, given.archive_name);
    if (given.mirror_url) package.mirror_url = std::move(*given.mirror_url);
    if (given.file_id) package.file_id = std::move(*given.file_id);
    if (given.sha256) package.sha256 = std::move(*given.sha256);
    if (given.size) package.size = given.size;
  }
  return below;
}

// The JSON syntax error's line: nlohmann counts a line at each "\n" it has read, up to the
// byte it stopped at.
std::size_t parse_error_line(std::string_view text, std::size_t byte) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) line += text[i] == '\n';
  return line;
}

// nlohmann's description without its own prefix ("[json.exception...] parse error at line 1,
// column 2: ").
std::string parse_error_detail(std::string_view what) {
  const auto column = what.find("column ");
  const auto colon = what.find(": ", column == std::string_view::npos ? 0 : column);
  if (colon == std::string_view::npos) return std::string(what);
  return std::string(what.substr(colon + 2));
}

}  // namespace

std::filesystem::path default_settings_file(const std::filesystem::path& program) {
  return program.parent_path() / std::string(settings_file_name);
}

Settings built_in_settings() {
  Settings settings{std::string(config::mirror_url),
                    std::string(config::file_share_url),
                    std::string(config::archive_password),
                    {},
                    std::nullopt};
  for (const std::string_view name : catalogue_archives) {
    PackageSettings package{
        std::string(name), mirror_location(settings.mirror_url, name), {}, {}, std::nullopt};
    for (const auto& row : config::packages) {
      if (row.archive_name == name) {
        package.file_id = row.file_id;
        package.sha256 = row.sha256;
      }
    }
    settings.packages.push_back(std::move(package));
  }
  return settings;
}

Result<Settings> with_registry_settings(Settings below, std::string_view key_path) {
  const auto where = fmt::format("Registry key HKLM\\{}", key_path);
  auto key = platform::RegistryKey::open(platform::RegistryRoot::LocalMachine,
                                         std::string(key_path), platform::key_read);
  if (!key) {
    if (key.error() == platform::error_text(not_found_code)) return below;
    return make_error(fmt::format("{}: {}", where, key.error()));
  }
  for (const auto& name : key.value().value_names()) {
    if (name.empty()) continue;  // the key's default value
    const auto fail = [&](std::string_view problem) {
      return make_error(fmt::format("{}, value {}: {}", where, json_string(name), problem));
    };
    const bool mirror = equal_ignoring_ascii_case(name, mirror_url_value);
    if (equal_ignoring_ascii_case(name, password_value)) {
      return fail(
          "the archive password is not read from the registry, which every user can read; "
          "give it in the settings file");
    }
    if (!mirror && !equal_ignoring_ascii_case(name, file_share_url_value)) {
      return fail(
          fmt::format("unknown value (known: {}, {})", mirror_url_value, file_share_url_value));
    }
    auto text = key.value().get_string(name);
    if (!text) return fail(text.error());
    if (text.value().empty()) continue;
    if (auto problem = url_problem(text.value())) return fail(*problem);
    if (mirror) {
      set_mirror_url(below, std::move(text).value());
    } else {
      below.file_share_url = std::move(text).value();
    }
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
  auto bytes = platform::read_file(file);
  if (!bytes) return make_error(fmt::format("{}: {}", where, bytes.error()));
  const std::string& content = bytes.value();

  SettingsText text(where);
  ordered_json document;
  try {
    document = ordered_json::parse(content);
  } catch (const json::parse_error& error) {
    return text.error_at(parse_error_line(content, error.byte), {},
                         "not valid JSON: " + parse_error_detail(error.what()));
  }
  if (auto found = text.find_lines(content); !found) return make_error(found.error());
  auto values = read_file_values(text, document, below);
  if (!values) return make_error(values.error());
  auto settings = apply(std::move(below), std::move(values).value());
  settings.file = file;
  return settings;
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

std::string describe_settings(const Settings& settings) {
  ordered_json description;
  description["settings_file"] =
      settings.file ? ordered_json(platform::path_to_utf8(*settings.file)) : ordered_json(nullptr);
  description["mirror_url"] = settings.mirror_url;
  description["file_share_url"] = settings.file_share_url;
  description["archive_password"] = hidden_password;
  if (!settings.proxy.empty()) description["proxy"] = proxy_display(settings.proxy);
  if (settings.no_proxy) description["no_proxy"] = *settings.no_proxy;
  auto& packages = description["packages"] = ordered_json::object();
  for (const auto& package : settings.packages) {
    auto& entry = packages[package.archive_name];
    entry["mirror_url"] = package.mirror_url;
    entry["file_id"] = package.file_id;
    entry["sha256"] = package.sha256;
    if (package.size) entry["size"] = *package.size;
  }
  return description.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace deskforge
