#include "workflows/signed_catalogue.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/registry.h"

namespace deskforge {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view serial_value = "HighestSerial";

// A value's problem, in the form "does not parse: {where}: {what}".
Error problem(std::string_view where, std::string_view what) {
  return make_error(fmt::format("does not parse: {}: {}", where, what));
}

std::string quoted(const ordered_json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f');
         });
}

// Only the keys named may appear in `object`.
Result<void> only_keys(std::string_view where, const ordered_json& object,
                       std::initializer_list<std::string_view> known) {
  for (const auto& [name, value] : object.items()) {
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return problem(where, fmt::format("unknown key {} (known: {})", quoted(ordered_json(name)),
                                        fmt::join(known, ", ")));
    }
  }
  return {};
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// "YYYY-MM-DDTHH:MM:SSZ" as a time; nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> parse_utc(std::string_view text) {
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z')
    return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t length) -> std::optional<unsigned> {
    unsigned value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  static constexpr std::array<unsigned, 12> month_days = {31, 29, 31, 30, 31, 30,
                                                          31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (*month < 1 || *month > 12 || *day < 1 || *day > month_days[*month - 1] ||
      (*month == 2 && *day == 29 && !leap) || *hour > 23 || *minute > 59 || *second > 59)
    return std::nullopt;
  const std::int64_t seconds =
      days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

Result<InstalledRule> parse_rule(std::string_view where, const ordered_json& value) {
  if (!value.is_object()) return problem(where, "expected an object");
  if (auto known = only_keys(where, value, {"display_name", "file", "min_version"}); !known)
    return make_error(known.error());
  InstalledRule rule;
  for (const auto& [name, field] : value.items()) {
    if (!field.is_string() || field.get<std::string>().empty())
      return problem(fmt::format("{}/{}", where, name), "expected a text that is not empty");
  }
  if (value.contains("display_name")) rule.display_name = value["display_name"].get<std::string>();
  if (value.contains("file")) rule.file = value["file"].get<std::string>();
  if (rule.display_name.empty() == rule.file.empty())
    return problem(where, "expected either \"display_name\" or \"file\"");
  if (!value.contains("min_version")) return problem(where, "\"min_version\" is missing");
  rule.min_version = value["min_version"].get<std::string>();
  return rule;
}

Result<CatalogueEntry> parse_entry(const std::string& name, const ordered_json& value) {
  const std::string where = "packages/" + name;
  if (!value.is_object()) return problem(where, "expected an object");
  if (auto known = only_keys(where, value, {"sha256", "size", "version", "installed"}); !known)
    return make_error(known.error());
  CatalogueEntry entry;
  entry.archive_name = name;
  const auto digest = value.find("sha256");
  if (digest == value.end()) return problem(where, "\"sha256\" is missing");
  if (!digest->is_string() || !is_hex_digest(digest->get<std::string>()))
    return problem(where + "/sha256", "not 64 hexadecimal digits: " + quoted(*digest));
  entry.sha256 = digest->get<std::string>();
  for (char& c : entry.sha256) c = ascii_lower(c);
  if (const auto size = value.find("size"); size != value.end()) {
    if (!size->is_number_unsigned())
      return problem(where + "/size", "not a size in bytes: " + quoted(*size));
    entry.size = size->get<std::uint64_t>();
  }
  if (const auto version = value.find("version"); version != value.end()) {
    if (!version->is_string()) return problem(where + "/version", "expected a text");
    entry.version = version->get<std::string>();
  }
  if (const auto installed = value.find("installed"); installed != value.end()) {
    auto rule = parse_rule(where + "/installed", *installed);
    if (!rule) return make_error(rule.error());
    entry.installed = std::move(rule).value();
  }
  return entry;
}

}  // namespace

Result<PackageCatalogue> parse_catalogue(std::string_view text) {
  ordered_json document;
  try {
    document = ordered_json::parse(text);
  } catch (const json::parse_error& error) {
    // The byte only: the text around it tells nothing more here.
    return make_error(fmt::format("does not parse: not valid JSON at byte {}", error.byte));
  }
  if (!document.is_object()) return make_error("does not parse: expected a JSON object");
  if (auto known = only_keys("catalogue", document, {"serial", "created", "packages"}); !known)
    return make_error(known.error());
  PackageCatalogue catalogue;
  const auto serial = document.find("serial");
  if (serial == document.end() || !serial->is_number_unsigned())
    return problem("serial", "expected a whole number of at least 0");
  catalogue.serial = serial->get<std::uint64_t>();
  const auto created = document.find("created");
  std::optional<std::chrono::system_clock::time_point> time;
  if (created != document.end() && created->is_string())
    time = parse_utc(created->get<std::string>());
  if (!time) return problem("created", "expected a UTC time YYYY-MM-DDTHH:MM:SSZ");
  catalogue.created = created->get<std::string>();
  catalogue.created_time = *time;
  const auto packages = document.find("packages");
  if (packages == document.end() || !packages->is_object())
    return problem("packages", "expected an object");
  for (const std::string_view archive : catalogue_archives) {
    const auto value = packages->find(std::string(archive));
    if (value == packages->end()) continue;
    auto entry = parse_entry(std::string(archive), *value);
    if (!entry) return make_error(entry.error());
    catalogue.packages.push_back(std::move(entry).value());
  }
  for (const auto& [name, value] : packages->items()) {
    if (std::find(catalogue_archives.begin(), catalogue_archives.end(), name) ==
        catalogue_archives.end()) {
      return problem("packages/" + name, fmt::format("not an archive of the catalogue (known: {})",
                                                     fmt::join(catalogue_archives, ", ")));
    }
  }
  return catalogue;
}

const CatalogueEntry* find_entry(const PackageCatalogue& catalogue, std::string_view archive_name) {
  for (const auto& entry : catalogue.packages) {
    if (entry.archive_name == archive_name) return &entry;
  }
  return nullptr;
}

Result<PackageCatalogue> accept_catalogue(std::string_view text, std::string_view signature,
                                          const std::vector<std::string>& keys,
                                          const std::vector<std::string>& needed,
                                          std::optional<std::uint64_t> highest_accepted,
                                          std::chrono::system_clock::time_point now) {
  bool verified = false;
  for (const auto& pem : keys) {
    auto point = platform::p256_public_point_from_pem(pem);
    if (!point) continue;
    auto verdict = platform::verify_p256_sha256(point.value(), text, signature);
    if (!verdict) return make_error("the signature cannot be checked: " + verdict.error());
    if (verdict.value()) {
      verified = true;
      break;
    }
  }
  if (!verified) {
    return make_error(fmt::format(
        "the signature is not verified by the configured key{} (a byte changed, or signed "
        "with another key)",
        keys.size() == 1 ? "" : "s"));
  }
  auto catalogue = parse_catalogue(text);
  if (!catalogue) return catalogue;
  for (const auto& archive : needed) {
    if (!find_entry(catalogue.value(), archive))
      return make_error(
          fmt::format("it has no entry for {}, which this operation installs", archive));
  }
  if (highest_accepted && catalogue.value().serial < *highest_accepted) {
    return make_error(fmt::format(
        "its serial {} is lower than {}, the highest this workstation has accepted (an older "
        "catalogue is never taken back)",
        catalogue.value().serial, *highest_accepted));
  }
  if (catalogue.value().created_time > now + catalogue_clock_margin) {
    return make_error(
        fmt::format("it is dated {}, more than a day after this workstation's "
                    "clock ({})",
                    catalogue.value().created, utc_timestamp(now)));
  }
  return catalogue;
}

Settings with_catalogue(Settings settings, const PackageCatalogue& catalogue) {
  for (auto& package : settings.packages) {
    if (const CatalogueEntry* entry = find_entry(catalogue, package.archive_name)) {
      package.sha256 = entry->sha256;
      package.size = entry->size;
    }
  }
  return settings;
}

Result<std::optional<std::uint64_t>> highest_accepted_serial(std::string_view key_path) {
  using platform::RegistryKey;
  auto key = RegistryKey::open_if_present(platform::RegistryRoot::LocalMachine,
                                          std::string(key_path), platform::key_read);
  if (!key) return make_error(key.error());
  if (!key.value()) return std::optional<std::uint64_t>();
  auto present = key.value()->has_value(std::string(serial_value));
  if (!present) return make_error(present.error());
  if (!present.value()) return std::optional<std::uint64_t>();
  auto text = key.value()->get_string(std::string(serial_value));
  if (!text) return make_error(text.error());
  std::uint64_t serial = 0;
  const auto& digits = text.value();
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), serial);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty())
    return make_error(fmt::format("HKLM\\{}, value \"{}\": not a serial: {}", key_path,
                                  serial_value, quoted(ordered_json(digits))));
  return std::optional<std::uint64_t>(serial);
}

Result<void> record_accepted_serial(std::uint64_t serial, std::string_view key_path) {
  auto recorded = highest_accepted_serial(key_path);
  if (recorded && recorded.value() && *recorded.value() >= serial) return {};
  auto key = platform::RegistryKey::create(platform::RegistryRoot::LocalMachine,
                                           std::string(key_path), platform::key_all_access);
  if (!key) return make_error(key.error());
  return key.value().set_string(std::string(serial_value), std::to_string(serial));
}

Result<std::string> make_catalogue(const std::filesystem::path& folder, std::uint64_t serial,
                                   std::chrono::system_clock::time_point now) {
  ordered_json catalogue;
  catalogue["serial"] = serial;
  catalogue["created"] = utc_timestamp(now);
  auto& packages = catalogue["packages"] = ordered_json::object();
  for (const std::string_view archive : catalogue_archives) {
    const auto path = folder / std::string(archive);
    const auto fail = [&](const std::string& why) {
      return make_error(fmt::format("{}: {}", platform::path_to_utf8(path), why));
    };
    auto file = platform::open_for_reading(path);
    if (!file) return fail(file.error());
    platform::Sha256 sha;
    std::vector<unsigned char> buffer(1 << 20);
    std::uint64_t offset = 0;
    for (;;) {
      auto read = file.value().read_at(offset, buffer.data(), buffer.size());
      if (!read) return fail(read.error());
      if (read.value() == 0) break;
      sha.update(buffer.data(), read.value());
      offset += read.value();
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char b : sha.finish()) {
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    packages[std::string(archive)] = {{"sha256", hex}, {"size", offset}};
  }
  return catalogue.dump(2) + "\n";
}

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // The civil date of a day number (the inverse of days_from_civil).
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, rest / 3600,
                     rest / 60 % 60, rest % 60);
}

}  // namespace deskforge
