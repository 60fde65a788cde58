/*
 * Converts the earlier snapshot files into change records. earlier_file reads a subject's baseline
 * or last JSON, where a missing file is an empty optional rather than an error.
 * earlier_network_values or earlier_layers_values turn the JSON into (TunedValue, ValueData)
 * pairs. adopt compares each pair with what the value's rules read now and appends changes to the
 * record of the matching scope. finish_conversion stores every record and then deletes both
 * earlier files. The JSON readers use at() and get(), which throw on a missing key or a wrong
 * type, so each public converter wraps them in a try and turns any exception into a "cannot be
 * read" error.
 */
#include "tuning/earlier_records.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "tuning/change_record.h"
#include "tuning/network_optimization.h"
#include "tuning/run_as_admin.h"

namespace deskforge {

namespace {

using Json = nlohmann::json;

// The run name given to each adopted change, and to every converted record whose last-run field is
// still empty.
constexpr std::string_view earlier_run = "earlier";

// Builds "{subject}.{kind}.json" inside `folder`: subject "run-as-admin" with kind "last" gives
// "run-as-admin.last.json".
std::filesystem::path earlier_path(const std::filesystem::path& folder, std::string_view subject,
                                   std::string_view kind) {
  return folder / platform::path_from_utf8(fmt::format("{}.{}.json", subject, kind));
}

// A registry value of the earlier files: {"type": "REG_DWORD"|"REG_SZ"|"absent"|"other", "data"};
// nullopt for "other", whose data was not kept.
std::optional<ValueData> earlier_registry(const Json& json) {
  // Only the field of the matching type is set; "absent" sets just the flag and leaves `registry`
  // at its default.
  ValueData data;
  const std::string type = json.at("type").get<std::string>();
  if (type == "REG_DWORD") {
    // get throws when "data" is not a number, and the converters' try blocks catch it.
    data.registry = platform::registry_dword(json.at("data").get<std::uint32_t>());
  } else if (type == "REG_SZ") {
    data.registry = platform::registry_string(json.at("data").get<std::string>());
  } else if (type == "absent") {
    data.absent = true;
  } else {
    // "other" and any unrecognised type string both end here, so the caller skips the value.
    return std::nullopt;
  }
  return data;
}

using Earlier = std::vector<std::pair<TunedValue, ValueData>>;

// Reads one network snapshot, baseline or last, into pairs: advanced properties, the throttling
// value, driver values, DNS servers, then TCP globals.
Earlier earlier_network_values(const Json& json) {
  Earlier values;
  for (const Json& item : json.at("advanced_properties")) {
    ValueData data;
    data.display = item.at("display_value").get<std::string>();
    data.keyword = item.at("keyword").get<std::string>();
    data.raw = item.at("value").get<std::vector<std::string>>();
    // An empty raw list stands for a property the adapter did not have at snapshot time.
    data.absent = data.raw.empty();
    values.push_back({{ValueKind::AdvancedProperty, item.at("display_name").get<std::string>()},
                      std::move(data)});
  }
  // A throttling entry whose type is "other" is left out, so it can never be adopted.
  if (auto throttling = earlier_registry(json.at("network_throttling"))) {
    values.push_back({{ValueKind::MachineValue, network_throttling_value}, *throttling});
  }
  for (const Json& item : json.at("driver_values")) {
    if (auto data = earlier_registry(item)) {
      values.push_back({{ValueKind::DriverValue, item.at("name").get<std::string>()}, *data});
    }
  }
  // A DNS pair is always added; without a "servers" key, `servers` stays unset, and program_writes
  // counts an unset list as one the program writes.
  ValueData dns;
  if (json.at("dns").contains("servers")) {
    dns.servers = json.at("dns").at("servers").get<std::vector<std::string>>();
  }
  values.push_back({{ValueKind::DnsServers, "DNS servers"}, std::move(dns)});
  // Each "tcp" member maps a setting name to its word; a member with an empty word is skipped.
  for (const auto& [name, word] : json.at("tcp").items()) {
    if (word.get<std::string>().empty()) continue;
    ValueData data;
    data.word = word.get<std::string>();
    values.push_back({{ValueKind::TcpGlobal, name}, std::move(data)});
  }
  return values;
}

// The Layers values of an earlier Run As Admin file that are this workstation's programs'; the
// current user's only for `user` (none as SYSTEM).
Earlier earlier_layers_values(const Json& json, const TuningPlace& place, const std::string& user) {
  Earlier values;
  for (const Json& item : json.at("values")) {
    const bool for_user = item.at("root").get<std::string>() == "HKCU";
    // HKCU entries are dropped when `user` is empty, as it is under SYSTEM.
    if (for_user && user.empty()) continue;
    auto data = earlier_registry(item);
    const std::string name = item.at("name").get<std::string>();
    // A name is kept only if it matches one of place.layers_programs, ignoring ASCII case; other
    // programs and "other" types are skipped after the checks.
    const bool ours = std::any_of(
        place.layers_programs.begin(), place.layers_programs.end(),
        [&](const std::string& program) { return equal_ignoring_ascii_case(program, name); });
    if (!data || !ours) continue;
    values.push_back(
        {{ValueKind::LayersValue, name, for_user ? ValueScope::User : ValueScope::Machine}, *data});
  }
  return values;
}

// Linear lookup by kind, scope and case-insensitive name; the pointer refers into `values` and is
// nullptr when nothing matches.
const ValueData* value_in(const Earlier& values, const TunedValue& value) {
  for (const auto& [known, data] : values) {
    if (known.kind == value.kind && known.scope == value.scope &&
        equal_ignoring_ascii_case(known.name, value.name)) {
      return &data;
    }
  }
  return nullptr;
}

// Records, in `records` (by scope), each earlier value the program changed and no record holds
// yet; returns how many. The latest snapshot (`last`, when there is one) gives what a value was
// before the latest run; a value that cannot be read now is not converted, with a WARNING.
std::size_t adopt(const Earlier& values, const Earlier& last, std::vector<ChangeRecord>& records,
                  const TuningPlace& place, const EventSender& events) {
  std::size_t adopted = 0;
  for (const auto& [value, original] : values) {
    const ValueKindRules& rules = rules_of(value.kind);
    // The record is chosen by scope; a value whose scope has no loaded record, such as a user
    // value when none was loaded, is skipped.
    const auto record = std::find_if(records.begin(), records.end(), [&](const ChangeRecord& r) {
      return r.scope == scope_of(value);
    });
    if (record == records.end()) continue;
    // If the record already holds a change for this kind and name, ignoring ASCII case, that
    // change is kept and never duplicated.
    const bool known =
        std::any_of(record->changes.begin(), record->changes.end(), [&](const Change& change) {
          return change.value.kind == value.kind &&
                 equal_ignoring_ascii_case(change.value.name, value.name);
        });
    if (known) continue;
    // The value is read now, through its kind's rules, to learn what it currently is.
    auto now = rules.read(value, place);
    if (!now) {
      send_log(events, LogLevel::Warning,
               fmt::format("{}: could not be read ({}); not converted",
                           value_label(value, place.adapter()), now.error()));
      continue;
    }
    // The value is skipped when it still equals the baseline, or when its current data is not one
    // the program writes.
    if (rules.same(now.value(), original) || !program_writes(value, now.value())) continue;
    // Example: baseline A, last B, now C gives previous B; baseline A, last C, now C gives
    // previous A, because a last equal to now adds nothing.
    const ValueData* before_last = value_in(last, value);
    const ValueData previous =
        before_last && !rules.same(now.value(), *before_last) ? *before_last : original;
    // A change holds the value, the baseline, the previous data, the current data and the run name
    // "earlier".
    record->changes.push_back({value, original, previous, now.value(), std::string(earlier_run)});
    ++adopted;
  }
  return adopted;
}

// Stores the records, removes the earlier files and says so.
Result<void> finish_conversion(const std::filesystem::path& folder,
                               const std::vector<ChangeRecord>& records, std::string_view subject,
                               std::size_t adopted, const EventSender& events) {
  // All records are stored first, and the first store failure returns before any earlier file is
  // removed.
  for (const auto& record : records) {
    if (auto stored = store_record(folder, record); !stored) return stored;
  }
  // Only entries that are regular files are removed; a missing last file, or one whose kind cannot
  // be read, is passed over.
  for (const char* kind : {"baseline", "last"}) {
    const auto path = earlier_path(folder, subject, kind);
    auto found = platform::entry_kind(path);
    if (found && found.value() == platform::EntryKind::File) {
      if (auto removed = platform::remove_file(path); !removed) return removed;
    }
  }
  // The message always names the baseline path and writes "value" for one, "values" otherwise.
  send_log(events, LogLevel::Info,
           fmt::format("Converted the saved settings of the earlier version ({}): {} value{} the "
                       "program changed recorded",
                       platform::path_to_utf8(earlier_path(folder, subject, "baseline")), adopted,
                       adopted == 1 ? "" : "s"));
  return {};
}

Result<std::optional<Json>> earlier_file(const std::filesystem::path& folder,
                                         std::string_view subject,
                                         std::string_view kind = "baseline") {
  const auto path = earlier_path(folder, subject, kind);
  auto found = platform::entry_kind(path);
  if (!found) return make_error(found.error());
  // A missing file gives success with an empty optional; the callers treat a missing baseline as
  // nothing to convert.
  if (found.value() == platform::EntryKind::Missing) return std::optional<Json>();
  auto text = platform::read_file(path);
  if (!text) return make_error(text.error());
  // Parsing does not throw here: a failed parse gives a discarded value, which becomes an error
  // naming the file. Wrong structure surfaces later as exceptions from at() and get().
  Json json = Json::parse(text.value(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    return make_error(fmt::format("The saved settings {} cannot be read: not JSON",
                                  platform::path_to_utf8(path)));
  }
  return std::optional<Json>(std::move(json));
}

// Names the baseline file even when the exception came from reading the last file.
Error unreadable(const std::filesystem::path& folder, std::string_view subject,
                 const std::exception& e) {
  return make_error(fmt::format("The saved settings {} cannot be read: {}",
                                platform::path_to_utf8(earlier_path(folder, subject, "baseline")),
                                e.what()));
}

}  // namespace

// Example: "Wi-Fi 2" gives "network-Wi-Fi%202". Each byte of a multi-byte UTF-8 character is
// encoded on its own, so "é" becomes "%C3%A9".
std::string earlier_network_subject(std::string_view adapter) {
  std::string subject = "network-";
  for (const char c : adapter) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '_') {
      subject += c;
    } else {
      subject += fmt::format("%{:02X}", byte);
    }
  }
  return subject;
}

// A failure to query the entry counts as having no baseline.
bool has_earlier_network(const std::filesystem::path& folder, std::string_view adapter) {
  const auto found =
      platform::entry_kind(earlier_path(folder, earlier_network_subject(adapter), "baseline"));
  return found && found.value() == platform::EntryKind::File;
}

Result<void> convert_earlier_network(const std::filesystem::path& folder, const TuningPlace& place,
                                     const EventSender& events) {
  // The baseline is looked up first; without it, the function succeeds before the adapter's
  // reading is checked.
  const std::string subject = earlier_network_subject(place.adapter());
  auto json = earlier_file(folder, subject);
  if (!json) return make_error(json.error());
  if (!json.value()) return {};
  if (!place.reading()) return make_error(place.reading().error());
  // The last file is optional; without it, `last` is empty and every previous value falls back to
  // the baseline.
  auto last_json = earlier_file(folder, subject, "last");
  if (!last_json) return make_error(last_json.error());
  try {
    const Earlier values = earlier_network_values(*json.value());
    const Earlier last = last_json.value() ? earlier_network_values(*last_json.value()) : Earlier{};
    const AdapterIdentity& identity = place.reading().value().identity;
    auto machine = load_record(folder, ValueScope::Machine, "");
    if (!machine) return make_error(machine.error());
    // The adapter record is keyed by its GUID, or by "name-" and the name when the identity has no
    // GUID.
    auto adapter = load_record(folder, ValueScope::Adapter,
                               identity.guid.empty() ? "name-" + identity.name : identity.guid);
    if (!adapter) return make_error(adapter.error());
    adapter.value().adapter = identity;
    // The stored identity takes the adapter's current name from the place, replacing the name the
    // reading gave.
    adapter.value().adapter.name = place.adapter();
    std::vector<ChangeRecord> records{std::move(machine).value(), std::move(adapter).value()};
    const std::size_t adopted = adopt(values, last, records, place, events);
    // Only empty last-run fields are set, so a record that already names a run keeps it.
    for (auto& record : records) {
      if (record.last_network_run.empty()) record.last_network_run = std::string(earlier_run);
    }
    return finish_conversion(folder, records, subject, adopted, events);
  } catch (const std::exception& e) {
    return unreadable(folder, subject, e);
  }
}

Result<void> convert_earlier_run_as_admin(const std::filesystem::path& folder,
                                          const TuningPlace& place, const std::string& user,
                                          const EventSender& events) {
  // The same subject serves for both earlier files and for the log and error texts.
  constexpr std::string_view subject = "run-as-admin";
  auto json = earlier_file(folder, subject);
  if (!json) return make_error(json.error());
  if (!json.value()) return {};
  auto last_json = earlier_file(folder, subject, "last");
  if (!last_json) return make_error(last_json.error());
  try {
    const Earlier values = earlier_layers_values(*json.value(), place, user);
    const Earlier last =
        last_json.value() ? earlier_layers_values(*last_json.value(), place, user) : Earlier{};
    auto machine = load_record(folder, ValueScope::Machine, "");
    if (!machine) return make_error(machine.error());
    std::vector<ChangeRecord> records{std::move(machine).value()};
    // A user record is loaded only for a named user; without one, adopt skips user-scope values
    // because no record matches.
    if (!user.empty()) {
      auto own = load_record(folder, ValueScope::User, user);
      if (!own) return make_error(own.error());
      records.push_back(std::move(own).value());
    }
    const std::size_t adopted = adopt(values, last, records, place, events);
    for (auto& record : records) {
      if (record.last_run_as_admin_run.empty()) {
        record.last_run_as_admin_run = std::string(earlier_run);
      }
    }
    return finish_conversion(folder, records, subject, adopted, events);
  } catch (const std::exception& e) {
    return unreadable(folder, subject, e);
  }
}

// Data matches if any of the three profiles writes it, whichever profile had been chosen.
bool program_writes(const TunedValue& value, const ValueData& data) {
  constexpr NicProfile profiles[] = {NicProfile::Default, NicProfile::GamingLowLatency,
                                     NicProfile::Wireless};
  switch (value.kind) {
    case ValueKind::AdvancedProperty:
      for (const auto profile : profiles) {
        for (const auto& row : advanced_properties(profile)) {
          if (equal_ignoring_ascii_case(row.display_name, value.name) &&
              equal_ignoring_ascii_case(row.display_value, data.display)) {
            return true;
          }
        }
      }
      return false;
    case ValueKind::DriverValue:
      for (const auto profile : profiles) {
        for (const auto& row : driver_values(profile)) {
          // Absent data never matches a driver row.
          if (!equal_ignoring_ascii_case(row.name, value.name) || data.absent) continue;
          // The registry value the row would write is built and compared whole with the data, so a
          // DWORD never matches a string row.
          const auto written = row.type == DriverValue::Type::Dword
                                   ? platform::registry_dword(row.dword)
                                   : platform::registry_string(row.text);
          if (written == data.registry) return true;
        }
      }
      return false;
    case ValueKind::MachineValue:
      // Absent data is not counted; only the two throttling numbers the program writes match.
      return !data.absent &&
             (data.registry == platform::registry_dword(network_throttling_default) ||
              data.registry == platform::registry_dword(network_throttling_off));
    case ValueKind::DnsServers:
      // An unset server list counts as written.
      if (!data.servers) return true;
      for (const auto preset :
           {DnsPreset::OptionA, DnsPreset::OptionB, DnsPreset::OptionC, DnsPreset::GoogleDns}) {
        const auto servers = static_dns_servers(preset);
        // The list must be primary then secondary; the same two servers in reverse order do not
        // match.
        if (*data.servers == std::vector<std::string>{std::string(servers->primary),
                                                      std::string(servers->secondary)}) {
          return true;
        }
      }
      return false;
    case ValueKind::TcpGlobal:
      for (const auto setting : tcp_global_settings) {
        // Entries of tcp_global_settings are compared with "name=word" exactly, case included.
        if (setting == value.name + "=" + data.word) return true;
      }
      return false;
    case ValueKind::LayersValue:
      return !data.absent && data.registry == platform::registry_string(run_as_admin_flag);
  }
  // Reached only for a kind outside the switch.
  return false;
}

}  // namespace deskforge
