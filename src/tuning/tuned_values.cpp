/*
 * Gives each kind of tuned value one row of rules: read it, write it back, compare it, describe
 * it, refuse it and store it as JSON. The three registry kinds share one set of functions that
 * choose root and key from kind and scope. Advanced properties, DNS servers and TCP globals come
 * from one PowerShell query per adapter, which TuningPlace runs on first use and caches, and they
 * are written back through PowerShell or netsh. Each saved value passes a refuse_ check before any
 * write, and the from_json functions throw on malformed records.
 */
#include "tuning/tuned_values.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "platform/utf8.h"
#include "tuning/console_command.h"
#include "tuning/network_optimization.h"
#include "tuning/run_as_admin.h"
#include "tuning/saved_value_checks.h"
#include "tuning/tuning_commands.h"

namespace deskforge {

namespace {

using Json = nlohmann::json;
using platform::RegistryKey;
using platform::RegistryRoot;
using platform::RegistryValue;

// Get-NetTCPSetting's and Get-NetOffloadGlobalSetting's field for each of netsh's settings, in
// the order Network Optimization sets them.
constexpr std::pair<std::string_view, std::string_view> tcp_fields[] = {
    {"autotuninglevel", "AutoTuningLevelLocal"},
    {"chimney", "Chimney"},
    {"rss", "ReceiveSideScaling"},
    {"ecncapability", "EcnCapability"},
};

// The fields follow Network Optimization's settings, name for name and in order.
constexpr bool tcp_fields_follow_settings() {
  // Only the part of each setting before any '=' is compared. A reordered, added or renamed
  // setting on either side fails the static_assert at compile time.
  if (std::size(tcp_fields) != tcp_global_settings.size()) return false;
  for (std::size_t i = 0; i < tcp_global_settings.size(); ++i) {
    const std::string_view setting = tcp_global_settings[i];
    if (setting.substr(0, setting.find('=')) != tcp_fields[i].first) return false;
  }
  return true;
}
static_assert(tcp_fields_follow_settings());

// The three words netsh takes for DNS registration. The reading script produces only these,
// through its Register field.
constexpr std::string_view registration_words[] = {"none", "primary", "both"};

// Turns a JSON field into text: a string as it is, null as empty, and anything else as its JSON
// text. So the number 1 becomes "1" and true becomes "true".
std::string text_of(const Json& json) {
  if (json.is_string()) return json.get<std::string>();
  if (json.is_null()) return {};
  return json.dump();
}

std::string lower(std::string text) {
  for (char& c : text) c = ascii_lower(c);
  return text;
}

// Called only when the reading failed. It copies the reading's error into a new Error.
Error no_reading(const TuningPlace& place) {
  return make_error(place.reading().error());
}

// --- Registry kinds -------------------------------------------------------------------------

struct RegistryPlace {
  RegistryRoot root;
  std::optional<std::string> key;  // nullopt: not found
};

// A driver value lives under the adapter's driver key, which may be nullopt when not found. A
// Layers value goes to HKCU or HKLM by its scope. The machine value, the only other registry kind,
// uses the multimedia system profile key.
RegistryPlace registry_place(const TunedValue& value, const TuningPlace& place) {
  switch (value.kind) {
    case ValueKind::DriverValue:
      return {RegistryRoot::LocalMachine, place.driver_key()};
    case ValueKind::LayersValue:
      return {
          value.scope == ValueScope::User ? RegistryRoot::CurrentUser : RegistryRoot::LocalMachine,
          std::string(compatibility_layers_key)};
    default:
      return {RegistryRoot::LocalMachine, std::string(multimedia_system_profile_key)};
  }
}

std::string not_found_text(const TunedValue& value, const TuningPlace& place) {
  return value.kind == ValueKind::DriverValue
             ? fmt::format("the driver key of {} was not found", place.adapter())
             : std::string("no registry key is known for the value");
}

// A missing key and a missing value both give absent data rather than an error. So a value that
// never existed can still be recorded, and it is later put back by deleting it.
Result<ValueData> read_registry(const TunedValue& value, const TuningPlace& place) {
  const RegistryPlace where = registry_place(value, place);
  if (!where.key) return make_error(not_found_text(value, place));
  ValueData data;
  data.absent = true;
  auto key = RegistryKey::open_if_present(where.root, *where.key, platform::key_read);
  if (!key) return make_error(key.error());
  if (!key.value()) return data;
  auto found = key.value()->get_value(value.name);
  if (!found) return make_error(found.error());
  if (!found.value()) return data;
  data.absent = false;
  data.registry = std::move(*found.value());
  return data;
}

Result<void> write_registry(const TunedValue& value, const ValueData& data,
                            const TuningPlace& place) {
  const RegistryPlace where = registry_place(value, place);
  if (!where.key) return make_error(not_found_text(value, place));
  // Absent data means delete. If the key or the value is already gone, nothing is done, so
  // restoring "absent" twice succeeds.
  if (data.absent) {
    auto key = RegistryKey::open_if_present(where.root, *where.key, platform::key_all_access);
    if (!key) return make_error(key.error());
    if (!key.value()) return {};  // no key, no value
    auto present = key.value()->has_value(value.name);
    if (!present) return make_error(present.error());
    if (!present.value()) return {};
    return key.value()->delete_value(value.name);
  }
  auto key = RegistryKey::create(where.root, *where.key, platform::key_all_access);
  if (!key) return make_error(key.error());
  return key.value().set_value(value.name, data.registry);
}

bool same_registry(const ValueData& now, const ValueData& expected) {
  // Absent matches only absent. Otherwise type and bytes must be equal, as RegistryValue's ==
  // decides.
  if (now.absent || expected.absent) return now.absent == expected.absent;
  return now.registry == expected.registry;
}

// Lower-case hex pairs joined by commas: bytes 0x01 and 0xAB give "01,ab".
std::string hex_bytes(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    out += fmt::format("{}{:02x}", out.empty() ? "" : ",", static_cast<unsigned char>(c));
  }
  return out;
}

// The inverse of hex_bytes, ignoring case. Each pair must be followed by ',' or the end, so
// "01,ab" gives two bytes, while "01ab" and "1" give nullopt. Empty text gives zero bytes.
std::optional<std::string> parse_hex_bytes(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    if (i + 2 > text.size() || (i + 2 < text.size() && text[i + 2] != ',')) return std::nullopt;
    unsigned value = 0;
    for (const char c : text.substr(i, 2)) {
      const char l = ascii_lower(c);
      if (l >= '0' && l <= '9') {
        value = value * 16 + static_cast<unsigned>(l - '0');
      } else if (l >= 'a' && l <= 'f') {
        value = value * 16 + static_cast<unsigned>(l - 'a' + 10);
      } else {
        return std::nullopt;
      }
    }
    out += static_cast<char>(value);
  }
  return out;
}

// The type names of record files.
constexpr std::pair<std::uint32_t, std::string_view> registry_type_names[] = {
    {platform::reg_sz, "REG_SZ"},
    {platform::reg_expand_sz, "REG_EXPAND_SZ"},
    {platform::reg_binary, "REG_BINARY"},
    {platform::reg_dword, "REG_DWORD"},
    {platform::reg_multi_sz, "REG_MULTI_SZ"},
    {platform::reg_qword, "REG_QWORD"},
};

// A type not in the table keeps its number: type 20 becomes "REG_20", which registry_type_number
// reads back.
std::string registry_type_name(std::uint32_t type) {
  for (const auto& [number, name] : registry_type_names) {
    if (number == type) return std::string(name);
  }
  return fmt::format("REG_{}", type);
}

std::optional<std::uint32_t> registry_type_number(std::string_view name) {
  for (const auto& [number, known] : registry_type_names) {
    if (known == name) return number;
  }
  // Accepts a name from the table, or "REG_" followed by 1 to 10 digits, the form
  // registry_type_name makes for other types. Anything else gives nullopt.
  if (name.starts_with("REG_") && name.size() > 4 && name.size() <= 14 &&
      std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return static_cast<std::uint32_t>(std::stoul(std::string(name.substr(4))));
  }
  return std::nullopt;
}

std::string in_quotes(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// Writes {"type": "absent"} for absent data. Otherwise it writes the type name plus either "data"
// in readable form or "hex" with the raw bytes.
void registry_to_json(Json& json, const ValueData& data) {
  json = Json::object();
  if (data.absent) {
    json["type"] = "absent";
    return;
  }
  const RegistryValue& value = data.registry;
  json["type"] = registry_type_name(value.type);
  // Each type in its readable form where the bytes are exactly that form, else the bytes.
  switch (value.type) {
    case platform::reg_sz:
    case platform::reg_expand_sz:
      if (auto text = platform::registry_text(value)) {
        json["data"] = *text;
        return;
      }
      break;
    case platform::reg_multi_sz:
      if (auto texts = platform::registry_texts(value)) {
        json["data"] = *texts;
        return;
      }
      break;
    case platform::reg_dword:
    case platform::reg_qword:
      if (auto number = platform::registry_number(value)) {
        json["data"] = *number;
        return;
      }
      break;
    default:
      break;
  }
  // Reached for REG_BINARY, for any other type, and for a readable type whose bytes the platform
  // decoder refused. In each case the bytes are kept exactly.
  json["hex"] = hex_bytes(value.data);
}

// Throws on bad input: json.at on a missing field, get on a wrong JSON type, or the
// invalid_argument below. When "hex" is present it is taken first, so either form reads back
// whatever the type.
ValueData registry_from_json(const Json& json) {
  ValueData data;
  const std::string type = json.at("type").get<std::string>();
  if (type == "absent") {
    data.absent = true;
    return data;
  }
  const auto number = registry_type_number(type);
  if (!number) throw std::invalid_argument("unknown registry type " + quoted_for_log(type));
  if (json.contains("hex")) {
    const auto bytes = parse_hex_bytes(json.at("hex").get<std::string>());
    if (!bytes) throw std::invalid_argument("malformed hex data");
    data.registry = {*number, *bytes};
    return data;
  }
  const Json& value = json.at("data");
  switch (*number) {
    case platform::reg_sz:
    case platform::reg_expand_sz:
      data.registry = platform::registry_string(value.get<std::string>(), *number);
      break;
    case platform::reg_multi_sz:
      data.registry = platform::registry_multi_string(value.get<std::vector<std::string>>());
      break;
    case platform::reg_dword:
      data.registry = platform::registry_dword(value.get<std::uint32_t>());
      break;
    case platform::reg_qword:
      data.registry = platform::registry_qword(value.get<std::uint64_t>());
      break;
    // Types other than strings and numbers have no readable "data" form, so without "hex" they are
    // refused.
    default:
      throw std::invalid_argument("registry data without hex");
  }
  return data;
}

// Registry data from a record file in a form the program reads: each text passes `text_ok`,
// binary data is short.
std::optional<std::string> refuse_registry_data(const ValueData& data,
                                                bool (*text_ok)(std::string_view)) {
  // Absent data deletes a value and is always accepted. The function returns nullopt on
  // acceptance, otherwise the reason for refusing.
  if (data.absent) return std::nullopt;
  const RegistryValue& value = data.registry;
  const auto not_ours = [&](std::string_view what) {
    return fmt::format("saved {} {} is not one the program writes back", what,
                       quoted_for_log(describe_registry(data)));
  };
  switch (value.type) {
    case platform::reg_sz:
    case platform::reg_expand_sz: {
      const auto text = platform::registry_text(value);
      if (!text || !text_ok(*text)) return not_ours("value");
      return std::nullopt;
    }
    case platform::reg_multi_sz: {
      const auto texts = platform::registry_texts(value);
      if (!texts || !std::all_of(texts->begin(), texts->end(), text_ok)) return not_ours("value");
      return std::nullopt;
    }
    case platform::reg_dword:
    case platform::reg_qword:
      if (!platform::registry_number(value)) return not_ours("number");
      return std::nullopt;
    case platform::reg_binary:
      // Binary data is held to max_plain_text bytes: 256 bytes pass and 257 do not.
      if (value.data.size() > max_plain_text) return not_ours("binary value");
      return std::nullopt;
    // Any type outside the handled string, number and binary types is refused here, even one
    // registry_from_json can read from hex.
    default:
      return fmt::format("saved type {} is not one the program writes back",
                         registry_type_name(value.type));
  }
}

// Driver text may also be empty here, which is_driver_value_text alone refuses.
bool driver_text_ok(std::string_view text) {
  return text.empty() || is_driver_value_text(text);
}

bool plain_text_ok(std::string_view text) {
  return is_plain_text(text);
}

// The value names any profile writes into the driver key.
bool is_tuned_driver_value(std::string_view name) {
  // Scans every profile, so a value recorded under one profile is still accepted after a switch to
  // another. Names are compared ignoring ASCII case.
  for (auto profile : {NicProfile::Default, NicProfile::GamingLowLatency, NicProfile::Wireless}) {
    for (const auto& value : driver_values(profile)) {
      if (equal_ignoring_ascii_case(value.name, name)) return true;
    }
  }
  return false;
}

bool is_tuned_display_name(std::string_view name) {
  for (auto profile : {NicProfile::Default, NicProfile::GamingLowLatency, NicProfile::Wireless}) {
    for (const auto& property : advanced_properties(profile)) {
      if (equal_ignoring_ascii_case(property.display_name, name)) return true;
    }
  }
  return false;
}

// Reason text shared by the refuse_ functions for a name outside what the profiles or settings
// write.
const std::string not_tuned = "not a value the program writes";

std::optional<std::string> refuse_driver_value(const TunedValue& value, const ValueData& data,
                                               const TuningPlace&) {
  if (!is_tuned_driver_value(value.name)) return not_tuned;
  return refuse_registry_data(data, driver_text_ok);
}

std::optional<std::string> refuse_machine_value(const TunedValue& value, const ValueData& data,
                                                const TuningPlace&) {
  // The only machine registry value accepted is the network throttling one, compared ignoring
  // ASCII case.
  if (!equal_ignoring_ascii_case(value.name, network_throttling_value)) return not_tuned;
  return refuse_registry_data(data, driver_text_ok);
}

std::optional<std::string> refuse_layers_value(const TunedValue& value, const ValueData& data,
                                               const TuningPlace& place) {
  // A Layers value name is accepted only when it names one of the programs this place lists,
  // ignoring ASCII case. Its data may be any plain text.
  const bool ours = std::any_of(
      place.layers_programs.begin(), place.layers_programs.end(),
      [&](const std::string& program) { return equal_ignoring_ascii_case(program, value.name); });
  if (!ours) return "not a value Run As Admin writes";
  return refuse_registry_data(data, plain_text_ok);
}

// --- Advanced properties ----------------------------------------------------------------------

Result<ValueData> read_property(const TunedValue& value, const TuningPlace& place) {
  // The property comes from the cached reading, found by display name. A property with no raw
  // value reads as absent.
  if (!place.reading()) return no_reading(place);
  const AdapterProperty* property = place.reading().value().property_named(value.name);
  if (!property)
    return make_error(fmt::format("{} has no property {}", place.adapter(), value.name));
  ValueData data;
  data.keyword = property->keyword;
  data.raw = property->raw;
  data.absent = property->raw.empty();
  data.display = property->display_value;
  return data;
}

Result<void> write_property(const TunedValue& value, const ValueData& data,
                            const TuningPlace& place) {
  // No keyword means the value was meant by its display value alone, so it is written by display
  // name and display value.
  if (data.keyword.empty()) {
    return run_powershell_checked(
        set_property_by_display_script(place.adapter(), value.name, data.display),
        fmt::format("Set-NetAdapterAdvancedProperty ({})", value.name));
  }
  // A keyword without a value of its own goes back to having none; a write with an empty
  // -RegistryValue would be refused.
  if (data.raw.empty()) {
    return run_powershell_checked(
        remove_property_script(place.adapter(), data.keyword),
        fmt::format("Remove-NetAdapterAdvancedProperty ({})", value.name));
  }
  return run_powershell_checked(
      set_property_by_keyword_script(place.adapter(), data.keyword, data.raw),
      fmt::format("Set-NetAdapterAdvancedProperty ({})", value.name));
}

bool same_property(const ValueData& now, const ValueData& expected) {
  // A value meant by its display value alone is compared by it, in any case; a value read is
  // compared by its keyword's raw value, whatever language shows it.
  if (expected.keyword.empty()) return equal_ignoring_ascii_case(now.display, expected.display);
  return equal_ignoring_ascii_case(now.keyword, expected.keyword) && now.raw == expected.raw;
}

// A display-only value shows its display value. Otherwise the raw parts are joined by ',', or
// shown as "absent", with the display value in front when both exist, as in "Enabled (1)".
std::string describe_property(const ValueData& data) {
  if (data.keyword.empty()) return data.display;
  const std::string raw = data.raw.empty() ? "absent" : fmt::format("{}", fmt::join(data.raw, ","));
  return data.display.empty() || data.raw.empty() ? raw : fmt::format("{} ({})", data.display, raw);
}

std::optional<std::string> refuse_property(const TunedValue& value, const ValueData& data,
                                           const TuningPlace& place) {
  // The property must be one some profile tunes. Its keyword is then checked against the adapter's
  // live keyword when the reading has one, and otherwise for form only.
  if (!is_tuned_display_name(value.name)) return not_tuned;
  if (!is_plain_text(data.display)) {
    return fmt::format("saved display value {} is not plain text", quoted_for_log(data.display));
  }
  const AdapterProperty* now =
      place.reading() ? place.reading().value().property_named(value.name) : nullptr;
  // When the adapter reports a keyword, the saved one must match it, ignoring ASCII case. So a
  // record cannot direct the write to a different keyword.
  if (now && !now->keyword.empty()) {
    if (!equal_ignoring_ascii_case(now->keyword, data.keyword)) {
      return fmt::format("saved keyword {} is not the adapter's keyword {}",
                         quoted_for_log(data.keyword), quoted_for_log(now->keyword));
    }
  } else if (!is_property_keyword(data.keyword)) {
    return fmt::format("saved keyword {} is not one the program writes",
                       quoted_for_log(data.keyword));
  }
  // Every raw part must look like driver text. An empty list, meaning absent, passes.
  for (const auto& part : data.raw) {
    if (!is_driver_value_text(part)) {
      return fmt::format("saved value {} is not one the program writes", quoted_for_log(part));
    }
  }
  return std::nullopt;
}

void property_to_json(Json& json, const ValueData& data) {
  // Raw parts are stored as the list under "value", so an empty list records an absent value.
  json = {{"keyword", data.keyword}, {"value", data.raw}, {"display", data.display}};
}

ValueData property_from_json(const Json& json) {
  ValueData data;
  data.keyword = json.at("keyword").get<std::string>();
  data.raw = json.at("value").get<std::vector<std::string>>();
  data.absent = data.raw.empty();
  // "display" is optional in a record and defaults to empty. "keyword" and "value" are required,
  // and a missing one throws.
  data.display = json.value("display", "");
  return data;
}

// --- DNS servers ------------------------------------------------------------------------------

Result<ValueData> read_dns(const TunedValue&, const TuningPlace& place) {
  // servers is nullopt when the adapter takes DNS from DHCP. registration is none, primary, both
  // or empty, as read.
  if (!place.reading()) return no_reading(place);
  ValueData data;
  data.servers = place.reading().value().servers;
  data.registration = place.reading().value().registration;
  return data;
}

Result<void> write_dns(const TunedValue&, const ValueData& data, const TuningPlace& place) {
  // DHCP data switches the adapter back to DHCP DNS with the recorded registration.
  if (!data.servers) {
    return run_checked("netsh", set_dhcp_dns_args(place.adapter(), data.registration),
                       "netsh set dns dhcp");
  }
  const auto& servers = *data.servers;
  // The first server replaces the list as primary, with registration defaulting to "primary" when
  // none was recorded. Each later server is added with index i + 1, so a second and third go in at
  // 2 and 3. The first failing command stops the loop with its error.
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto done = i == 0 ? run_checked("netsh",
                                     set_static_dns_args(
                                         place.adapter(), servers[0],
                                         data.registration.empty() ? "primary" : data.registration),
                                     "netsh set primary dns")
                       : run_checked("netsh", add_dns_args(place.adapter(), servers[i], i + 1),
                                     "netsh add dns");
    if (!done) return done;
  }
  return {};
}

// Server lists must match exactly, in order. Registration is compared only when both sides know
// it, so an empty one on either side matches any.
bool same_dns(const ValueData& now, const ValueData& expected) {
  return now.servers == expected.servers &&
         (expected.registration.empty() || now.registration.empty() ||
          now.registration == expected.registration);
}

std::string describe_dns(const ValueData& data) {
  std::string text = data.servers ? fmt::format("{}", fmt::join(*data.servers, ", ")) : "from DHCP";
  if (!data.registration.empty()) text += fmt::format(" (registers: {})", data.registration);
  return text;
}

std::optional<std::string> refuse_dns(const TunedValue&, const ValueData& data,
                                      const TuningPlace&) {
  if (!data.registration.empty() &&
      std::find(std::begin(registration_words), std::end(registration_words), data.registration) ==
          std::end(registration_words)) {
    return fmt::format("saved registration {} is not one netsh takes",
                       quoted_for_log(data.registration));
  }
  // No server list stands for DHCP and passes. A list is checked address by address.
  if (!data.servers) return std::nullopt;
  if (data.servers->empty()) return "the saved list is empty, which the program never records";
  for (const auto& server : *data.servers) {
    if (!is_ip_address(server)) {
      return fmt::format("saved server {} is not an IPv4 or IPv6 address", quoted_for_log(server));
    }
  }
  return std::nullopt;
}

void dns_to_json(Json& json, const ValueData& data) {
  // No servers are stored as JSON null, which dns_from_json reads back as DHCP.
  json = {{"servers", data.servers ? Json(*data.servers) : Json()},
          {"registration", data.registration}};
}

ValueData dns_from_json(const Json& json) {
  ValueData data;
  const Json& servers = json.at("servers");
  if (!servers.is_null()) data.servers = servers.get<std::vector<std::string>>();
  data.registration = json.value("registration", "");
  return data;
}

// --- TCP globals ------------------------------------------------------------------------------

Result<ValueData> read_tcp(const TunedValue& value, const TuningPlace& place) {
  if (!place.reading()) return no_reading(place);
  ValueData data;
  // Takes the word for this setting from the reading, or leaves it empty when the reading lacks
  // the setting.
  for (const auto& [name, word] : place.reading().value().tcp) {
    if (name == value.name) data.word = word;
  }
  return data;
}

Result<void> write_tcp(const TunedValue& value, const ValueData& data, const TuningPlace&) {
  // netsh takes the setting as "name=word", for example "autotuninglevel=normal".
  const std::string setting = value.name + "=" + data.word;
  return run_checked("netsh", tcp_global_args(setting), fmt::format("netsh tcp ({})", setting));
}

bool same_tcp(const ValueData& now, const ValueData& expected) {
  return now.word == expected.word;
}

std::string describe_tcp(const ValueData& data) {
  return data.word.empty() ? "not shown" : data.word;
}

std::optional<std::string> refuse_tcp(const TunedValue& value, const ValueData& data,
                                      const TuningPlace&) {
  // The setting must be one of the four in tcp_fields, and its word one netsh takes for it. An
  // empty word is refused.
  const bool known = std::any_of(std::begin(tcp_fields), std::end(tcp_fields),
                                 [&](const auto& field) { return field.first == value.name; });
  if (!known) return not_tuned;
  if (!is_tcp_global_word(value.name, data.word)) {
    return fmt::format("saved value {} is not one netsh takes for it", quoted_for_log(data.word));
  }
  return std::nullopt;
}

void tcp_to_json(Json& json, const ValueData& data) {
  json = {{"word", data.word}};
}

ValueData tcp_from_json(const Json& json) {
  ValueData data;
  data.word = json.at("word").get<std::string>();
  return data;
}

// One row per ValueKind. rules_of finds a row by kind, and kind_named finds it by the id written
// in record files. The three registry kinds share every function except their refuse_ check.
const std::array<ValueKindRules, 6> kind_table = {{
    {ValueKind::AdvancedProperty, "advanced-property", read_property, write_property, same_property,
     describe_property, refuse_property, property_to_json, property_from_json},
    {ValueKind::DriverValue, "driver-value", read_registry, write_registry, same_registry,
     describe_registry, refuse_driver_value, registry_to_json, registry_from_json},
    {ValueKind::MachineValue, "machine-value", read_registry, write_registry, same_registry,
     describe_registry, refuse_machine_value, registry_to_json, registry_from_json},
    {ValueKind::DnsServers, "dns-servers", read_dns, write_dns, same_dns, describe_dns, refuse_dns,
     dns_to_json, dns_from_json},
    {ValueKind::TcpGlobal, "tcp-global", read_tcp, write_tcp, same_tcp, describe_tcp, refuse_tcp,
     tcp_to_json, tcp_from_json},
    {ValueKind::LayersValue, "layers-value", read_registry, write_registry, same_registry,
     describe_registry, refuse_layers_value, registry_to_json, registry_from_json},
}};

}  // namespace

// Linear search by display name, ignoring ASCII case. The first match wins.
const AdapterProperty* NetworkReading::property_named(std::string_view display_name) const {
  for (const auto& property : properties) {
    if (equal_ignoring_ascii_case(property.display_name, display_name)) return &property;
  }
  return nullptr;
}

TuningPlace::TuningPlace(std::string adapter, Reader reader)
    : adapter_(std::move(adapter)), reader_(std::move(reader)) {}

// The driver key is looked up once and cached, including a not-found result. An empty adapter name
// skips the lookup. The cache is filled inside a const method, so the member must be mutable.
const std::optional<std::string>& TuningPlace::driver_key() const {
  if (!driver_key_) {
    driver_key_ = adapter_.empty() ? std::nullopt : find_adapter_registry_key(adapter_);
  }
  return *driver_key_;
}

// The reader runs at most once per place. A failed reading is cached too, so every later value
// sees the same error. A place without a reader yields an error reading.
const Result<NetworkReading>& TuningPlace::reading() const {
  if (!reading_) {
    reading_.emplace(reader_
                         ? reader_()
                         : Result<NetworkReading>(make_error("no network adapter is read here")));
  }
  return *reading_;
}

const ValueKindRules& rules_of(ValueKind kind) {
  for (const auto& rules : kind_table) {
    if (rules.kind == kind) return rules;
  }
  return kind_table.front();  // unreachable: every kind is in the table
}

const ValueKindRules* kind_named(std::string_view id) {
  for (const auto& rules : kind_table) {
    if (rules.id == id) return &rules;
  }
  return nullptr;
}

// Adapter and machine kinds have a fixed scope. Only a Layers value keeps the scope it was given.
ValueScope scope_of(const TunedValue& value) {
  switch (value.kind) {
    case ValueKind::AdvancedProperty:
    case ValueKind::DriverValue:
    case ValueKind::DnsServers:
      return ValueScope::Adapter;
    case ValueKind::MachineValue:
    case ValueKind::TcpGlobal:
      return ValueScope::Machine;
    case ValueKind::LayersValue:
      break;
  }
  return value.scope;
}

// A Layers value shows its hive and, for a user value with a known owner, that owner. Other values
// show their scope, so an adapter value reads "name (adapter Ethernet)".
std::string value_label(const TunedValue& value, std::string_view owner) {
  if (value.kind == ValueKind::LayersValue) {
    const bool user = value.scope == ValueScope::User;
    return fmt::format("{}\\…\\Layers: {}{}", user ? "HKCU" : "HKLM", name_for_log(value.name),
                       user && !owner.empty() ? fmt::format(" (user {})", owner) : "");
  }
  switch (scope_of(value)) {
    case ValueScope::Adapter:
      return fmt::format("{} (adapter {})", name_for_log(value.name), owner);
    case ValueScope::User:
      return fmt::format("{} (user {})", name_for_log(value.name), owner);
    case ValueScope::Machine:
      break;
  }
  return fmt::format("{} (machine)", name_for_log(value.name));
}

// Readable text of registry data for logs: "absent", a quoted string, a bracketed list or a
// number. The type is named unless it is REG_SZ or REG_DWORD. Anything else shows its type and at
// most 32 bytes in hex, with ",…" marking more.
std::string describe_registry(const ValueData& data) {
  if (data.absent) return "absent";
  const RegistryValue& value = data.registry;
  switch (value.type) {
    case platform::reg_sz:
      if (auto text = platform::registry_text(value)) return in_quotes(*text);
      break;
    case platform::reg_expand_sz:
      if (auto text = platform::registry_text(value)) return in_quotes(*text) + " (REG_EXPAND_SZ)";
      break;
    case platform::reg_multi_sz:
      if (auto texts = platform::registry_texts(value)) {
        std::vector<std::string> parts;
        for (const auto& text : *texts) parts.push_back(in_quotes(text));
        return fmt::format("[{}] (REG_MULTI_SZ)", fmt::join(parts, ", "));
      }
      break;
    case platform::reg_dword:
      if (auto number = platform::registry_number(value)) return std::to_string(*number);
      break;
    case platform::reg_qword:
      if (auto number = platform::registry_number(value)) {
        return std::to_string(*number) + " (REG_QWORD)";
      }
      break;
    default:
      break;
  }
  const std::string bytes = hex_bytes(value.data.substr(0, 32));
  return fmt::format("{} hex:{}{}", registry_type_name(value.type), bytes,
                     value.data.size() > 32 ? ",…" : "");
}

// Builds one PowerShell command that prints, as one compact JSON object, the adapter's identity,
// advanced properties, DNS servers and registration, and the TCP and offload globals. '{0}' is the
// adapter name passed through ps_literal_name, and doubled braces are literal braces for fmt.
// 'Stop' makes any failing cmdlet end the script with an error.
std::string network_read_script(const std::string& adapter) {
  const std::string name = ps_literal_name(adapter);
  return fmt::format(
      "$ErrorActionPreference = 'Stop'; $a = Get-NetAdapter -Name '{0}'; $t = Get-NetTCPSetting "
      "-SettingName Internet; $o = Get-NetOffloadGlobalSetting; $c = Get-DnsClient "
      "-InterfaceIndex $a.ifIndex; $i = Get-ItemProperty -LiteralPath "
      "('HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\' + "
      "$a.InterfaceGuid); [pscustomobject]@{{ Name = [string]$a.Name; InterfaceGuid = "
      "[string]$a.InterfaceGuid; InterfaceDescription = [string]$a.InterfaceDescription; "
      "Properties = @(Get-NetAdapterAdvancedProperty -Name '{0}' -AllProperties | Select-Object "
      "DisplayName, DisplayValue, RegistryKeyword, RegistryValue, RegistryDataType); NameServer = "
      "[string]$i.NameServer; Register = $(if (-not $c.RegisterThisConnectionsAddress) {{ 'none' "
      "}} elseif ($c.UseSuffixWhenRegistering) {{ 'both' }} else {{ 'primary' }}); "
      "AutoTuningLevelLocal = [string]$t.AutoTuningLevelLocal; EcnCapability = "
      "[string]$t.EcnCapability; ReceiveSideScaling = [string]$o.ReceiveSideScaling; Chimney = "
      "[string]$o.Chimney }} | ConvertTo-Json -Depth 4 -Compress",
      name);
}

namespace {

// Decodes the output lossily and drops a UTF-8 byte order mark. Parsing never throws: bad text
// gives a discarded value that is neither object nor array, and `text` keeps the decoded output
// for error messages.
Json parse_powershell_json(std::string_view stdout_bytes, std::string& text) {
  text = decode_utf8_lossy(stdout_bytes);
  if (std::string_view(text).starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace

Result<NetworkReading> parse_network_read(std::string_view stdout_bytes,
                                          const std::string& adapter) {
  std::string text;
  const Json json = parse_powershell_json(stdout_bytes, text);
  // Output that is not an object holding Properties is not the reading. The output itself,
  // trimmed, becomes the error text.
  if (!json.is_object() || !json.contains("Properties")) {
    return make_error(fmt::format("The network settings of {} could not be read: {}", adapter,
                                  trim_unicode_whitespace(text)));
  }
  NetworkReading reading;
  reading.identity = {adapter, text_of(json.value("InterfaceGuid", Json())),
                      text_of(json.value("InterfaceDescription", Json()))};
  // A list of properties, one property alone (ConvertTo-Json writes a list of one so), or none.
  const Json& properties = json["Properties"];
  const Json items = properties.is_array()    ? properties
                     : properties.is_object() ? Json::array({properties})
                     : properties.is_null()   ? Json::array()
                                              : Json(nullptr);
  const auto unexpected = [&](const Json& what) {
    return make_error(
        fmt::format("The network settings of {} could not be read: unexpected "
                    "advanced properties: {}",
                    adapter, what.dump(-1, ' ', false, Json::error_handler_t::replace)));
  };
  // Properties of any other JSON type, such as a string or a number, fail the whole reading.
  if (items.is_null()) return unexpected(properties);
  for (const Json& item : items) {
    if (!item.is_object()) return unexpected(item);
    AdapterProperty property;
    property.display_name = text_of(item.value("DisplayName", Json()));
    // Only properties some profile tunes are kept.
    if (!is_tuned_display_name(property.display_name)) continue;
    property.display_value = text_of(item.value("DisplayValue", Json()));
    property.keyword = text_of(item.value("RegistryKeyword", Json()));
    const Json& value = item.value("RegistryValue", Json());
    // RegistryValue may be a list or a single value. Null leaves raw empty, which reads as absent.
    if (value.is_array()) {
      for (const Json& part : value) property.raw.push_back(text_of(part));
    } else if (!value.is_null()) {
      property.raw.push_back(text_of(value));
    }
    reading.properties.push_back(std::move(property));
  }
  std::vector<std::string> servers;
  std::string name_server = text_of(json.value("NameServer", Json()));
  std::replace(name_server.begin(), name_server.end(), ',', ' ');
  std::string_view rest = name_server;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    servers.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (!servers.empty()) reading.servers = std::move(servers);
  // Registration and TCP words are lower-cased to match netsh's words. TCP words are stored in
  // tcp_fields order.
  reading.registration = lower(text_of(json.value("Register", Json())));
  for (const auto& [setting, field] : tcp_fields) {
    reading.tcp.emplace_back(setting, lower(text_of(json.value(std::string(field), Json()))));
  }
  return reading;
}

Result<NetworkReading> read_network(const std::string& adapter) {
  // A run that fails to start, or a non-zero exit, becomes an error carrying the command's output.
  // Otherwise stdout is parsed.
  auto output = run_command("powershell", powershell_args(network_read_script(adapter)));
  if (!output) return make_error(output.error());
  if (output.value().exit_code != 0) {
    return make_error(command_failure_text(
        fmt::format("Reading the network settings of {}", adapter), output.value()));
  }
  return parse_network_read(output.value().stdout_bytes, adapter);
}

std::string adapter_identities_script() {
  return "Get-NetAdapter | Sort-Object Name | Select-Object Name, InterfaceGuid, "
         "InterfaceDescription | ConvertTo-Json -Compress";
}

// A single adapter arrives as one object and is wrapped as a list. Unreadable output gives no
// adapters, and entries without a name are dropped.
std::vector<AdapterIdentity> parse_adapter_identities(std::string_view stdout_bytes) {
  std::string text;
  const Json json = parse_powershell_json(stdout_bytes, text);
  const Json items = json.is_array()    ? json
                     : json.is_object() ? Json::array({json})
                                        : Json::array();
  std::vector<AdapterIdentity> identities;
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    AdapterIdentity identity{text_of(item.value("Name", Json())),
                             text_of(item.value("InterfaceGuid", Json())),
                             text_of(item.value("InterfaceDescription", Json()))};
    if (!identity.name.empty()) identities.push_back(std::move(identity));
  }
  return identities;
}

std::vector<AdapterIdentity> list_adapter_identities() {
  auto output = run_command("powershell", powershell_args(adapter_identities_script()));
  // A failure to run or a non-zero exit yields an empty list rather than an error.
  if (!output || output.value().exit_code != 0) return {};
  return parse_adapter_identities(output.value().stdout_bytes);
}

}  // namespace deskforge
