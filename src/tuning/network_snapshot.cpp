#include "tuning/network_snapshot.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>

#include "base/ascii.h"
#include "platform/platform.h"
#include "platform/utf8.h"
#include "tuning/console_command.h"
#include "tuning/saved_value_checks.h"

namespace deskforge {

namespace {

using platform::RegistryRoot;
using Json = nlohmann::json;

// Get-NetTCPSetting's and Get-NetOffloadGlobalSetting's field for each of netsh's settings.
constexpr std::pair<std::string_view, std::string_view> tcp_fields[] = {
    {"autotuninglevel", "AutoTuningLevelLocal"},
    {"chimney", "Chimney"},
    {"rss", "ReceiveSideScaling"},
    {"ecncapability", "EcnCapability"},
};

// The display names any profile sets, each once.
std::vector<std::string_view> tuned_display_names() {
  std::vector<std::string_view> names;
  for (auto profile : {NicProfile::Default, NicProfile::GamingLowLatency, NicProfile::Wireless}) {
    for (const auto& property : advanced_properties(profile)) {
      if (std::find(names.begin(), names.end(), property.display_name) == names.end()) {
        names.push_back(property.display_name);
      }
    }
  }
  return names;
}

// The value names any profile writes into the driver key, each once, in the order written.
std::vector<std::string> tuned_driver_value_names() {
  std::vector<std::string> names;
  for (auto profile : {NicProfile::Default, NicProfile::GamingLowLatency, NicProfile::Wireless}) {
    for (const auto& value : driver_values(profile)) {
      if (std::find(names.begin(), names.end(), value.name) == names.end()) {
        names.emplace_back(value.name);
      }
    }
  }
  return names;
}

std::string text_of(const Json& json) {
  if (json.is_string()) return json.get<std::string>();
  if (json.is_null()) return {};
  return json.dump();
}

std::string tcp_setting_name(std::string_view setting) {
  return std::string(setting.substr(0, setting.find('=')));
}

std::string tcp_setting_value(std::string_view setting) {
  return std::string(setting.substr(setting.find('=') + 1));
}

std::string lower(std::string text) {
  for (char& c : text) c = ascii_lower(c);
  return text;
}

std::string describe_dns(const std::optional<std::vector<std::string>>& servers) {
  return servers ? fmt::format("{}", fmt::join(*servers, ", ")) : "from DHCP";
}

const SavedProperty* property_named(const NetworkSettings& settings, std::string_view name) {
  for (const auto& property : settings.properties) {
    if (equal_ignoring_ascii_case(property.display_name, name)) return &property;
  }
  return nullptr;
}

std::string tcp_value(const NetworkSettings& settings, std::string_view name) {
  for (const auto& [setting, value] : settings.tcp) {
    if (setting == name) return value;
  }
  return {};
}

// Reads the registry values of `settings` as they are now; a value that cannot be read (other
// than not being there) is an error.
Result<void> read_registry_values(NetworkSettings& settings) {
  auto throttling = read_registry_value(RegistryRoot::LocalMachine, multimedia_system_profile_key,
                                        network_throttling_value);
  if (!throttling) {
    return make_error(
        fmt::format("{} could not be read: {}", network_throttling_value, throttling.error()));
  }
  settings.network_throttling = std::move(throttling).value();
  settings.driver_values.clear();
  if (const auto key = find_adapter_registry_key(settings.adapter)) {
    for (const auto& name : tuned_driver_value_names()) {
      auto value = read_registry_value(RegistryRoot::LocalMachine, *key, name);
      if (!value) return make_error(fmt::format("{} could not be read: {}", name, value.error()));
      settings.driver_values.push_back(std::move(value).value());
    }
  }
  return {};
}

}  // namespace

std::string network_read_script(const std::string& adapter) {
  const std::string name = ps_literal_name(adapter);
  return fmt::format(
      "$ErrorActionPreference = 'Stop'; $a = Get-NetAdapter -Name '{0}'; $t = Get-NetTCPSetting "
      "-SettingName Internet; "
      "$o = Get-NetOffloadGlobalSetting; $i = Get-ItemProperty -LiteralPath "
      "('HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\' + "
      "$a.InterfaceGuid); [pscustomobject]@{{ Properties = @(Get-NetAdapterAdvancedProperty "
      "-Name '{0}' -AllProperties | Select-Object DisplayName, DisplayValue, RegistryKeyword, "
      "RegistryValue, RegistryDataType); NameServer = [string]$i.NameServer; "
      "AutoTuningLevelLocal = [string]$t.AutoTuningLevelLocal; EcnCapability = "
      "[string]$t.EcnCapability; ReceiveSideScaling = [string]$o.ReceiveSideScaling; Chimney = "
      "[string]$o.Chimney }} | ConvertTo-Json -Depth 4 -Compress",
      name);
}

Result<NetworkSettings> parse_network_read(std::string_view stdout_bytes,
                                           const std::string& adapter) {
  std::string text = decode_utf8_lossy(stdout_bytes);
  if (std::string_view(text).starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  const Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || !json.contains("Properties")) {
    return make_error(fmt::format("The network settings of {} could not be read: {}", adapter,
                                  trim_unicode_whitespace(text)));
  }
  NetworkSettings settings;
  settings.adapter = adapter;
  const auto names = tuned_display_names();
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
  if (items.is_null()) return unexpected(properties);
  for (const Json& item : items) {
    if (!item.is_object()) return unexpected(item);
    SavedProperty property;
    property.display_name = text_of(item.value("DisplayName", Json()));
    const bool tuned = std::any_of(names.begin(), names.end(), [&](std::string_view name) {
      return equal_ignoring_ascii_case(name, property.display_name);
    });
    if (!tuned) continue;
    property.display_value = text_of(item.value("DisplayValue", Json()));
    property.keyword = text_of(item.value("RegistryKeyword", Json()));
    const Json& value = item.value("RegistryValue", Json());
    if (value.is_array()) {
      for (const Json& part : value) property.value.push_back(text_of(part));
    } else if (!value.is_null()) {
      property.value.push_back(text_of(value));
    }
    const Json& type = item.value("RegistryDataType", Json());
    property.type = type.is_number_integer() ? type.get<int>() : 0;
    settings.properties.push_back(std::move(property));
  }
  std::vector<std::string> servers;
  std::string name_server = text_of(json.value("NameServer", Json()));
  for (char& c : name_server) {
    if (c == ',') c = ' ';
  }
  std::string_view rest = name_server;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    servers.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (!servers.empty()) settings.dns_servers = std::move(servers);
  for (const auto& [setting, field] : tcp_fields) {
    settings.tcp.emplace_back(setting, lower(text_of(json.value(std::string(field), Json()))));
  }
  return settings;
}

Result<NetworkSettings> read_network_settings(const std::string& adapter) {
  auto output = run_command("powershell", powershell_args(network_read_script(adapter)));
  if (!output) return make_error(output.error());
  if (output.value().exit_code != 0) {
    return make_error(command_failure_text(
        fmt::format("Reading the network settings of {}", adapter), output.value()));
  }
  auto settings = parse_network_read(output.value().stdout_bytes, adapter);
  if (!settings) return settings;
  if (auto read = read_registry_values(settings.value()); !read) {
    return make_error(read.error());
  }
  return settings;
}

std::string network_settings_json(const NetworkSettings& settings) {
  Json json;
  json["adapter"] = settings.adapter;
  json["advanced_properties"] = Json::array();
  for (const auto& property : settings.properties) {
    json["advanced_properties"].push_back({{"display_name", property.display_name},
                                           {"display_value", property.display_value},
                                           {"keyword", property.keyword},
                                           {"value", property.value},
                                           {"type", property.type}});
  }
  json["network_throttling"] = settings.network_throttling;
  json["driver_values"] = settings.driver_values;
  json["dns"] =
      settings.dns_servers ? Json{{"servers", *settings.dns_servers}} : Json{{"from_dhcp", true}};
  json["tcp"] = Json::object();
  for (const auto& [setting, value] : settings.tcp) json["tcp"][setting] = value;
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<NetworkSettings> network_settings_from_json(std::string_view text) {
  try {
    const Json json = Json::parse(text);
    NetworkSettings settings;
    settings.adapter = json.at("adapter").get<std::string>();
    for (const Json& item : json.at("advanced_properties")) {
      settings.properties.push_back(
          {item.at("display_name").get<std::string>(), item.at("display_value").get<std::string>(),
           item.at("keyword").get<std::string>(), item.at("value").get<std::vector<std::string>>(),
           item.at("type").get<int>()});
    }
    settings.network_throttling = json.at("network_throttling").get<SavedRegistryValue>();
    settings.driver_values = json.at("driver_values").get<std::vector<SavedRegistryValue>>();
    const Json& dns = json.at("dns");
    if (dns.contains("servers")) {
      settings.dns_servers = dns.at("servers").get<std::vector<std::string>>();
    }
    for (const auto& [setting, field] : tcp_fields) {
      settings.tcp.emplace_back(setting,
                                json.at("tcp").at(std::string(setting)).get<std::string>());
    }
    return settings;
  } catch (const Json::exception& e) {
    return make_error(fmt::format("The saved network settings cannot be read: {}", e.what()));
  }
}

namespace {

// One value Network Optimization wrote: its name, what it was, what was written and what it
// reads back as, each as the log shows it.
struct Written {
  std::string name;
  std::string before;
  std::string intended;
  std::string now;
  bool took = false;
};

std::vector<Written> written_values(const NetworkSettings& before, const NetworkSettings& after,
                                    NicProfile profile, DnsPreset dns) {
  std::vector<Written> written;
  for (const auto& row : advanced_properties(profile)) {
    const SavedProperty* old = property_named(before, row.display_name);
    if (!old) continue;  // the adapter has no such property; its command said so
    const SavedProperty* now = property_named(after, row.display_name);
    const std::string now_text = now ? now->display_value : "absent";
    written.push_back({std::string(row.display_name), old->display_value,
                       std::string(row.display_value), now_text,
                       equal_ignoring_ascii_case(now_text, row.display_value)});
  }
  SavedRegistryValue throttling = before.network_throttling;
  throttling.type = SavedRegistryValue::Type::Dword;
  throttling.dword = network_throttling_index(profile);
  written.push_back({network_throttling_value, describe_data(before.network_throttling),
                     describe_data(throttling), describe_data(after.network_throttling),
                     after.network_throttling.same_data(throttling)});
  if (!before.driver_values.empty() && before.driver_values.size() == after.driver_values.size()) {
    for (const auto& value : driver_values(profile)) {
      for (std::size_t i = 0; i < before.driver_values.size(); ++i) {
        if (!equal_ignoring_ascii_case(before.driver_values[i].name, value.name)) continue;
        SavedRegistryValue intended = before.driver_values[i];
        intended.type = value.type == DriverValue::Type::Dword ? SavedRegistryValue::Type::Dword
                                                               : SavedRegistryValue::Type::String;
        intended.dword = value.type == DriverValue::Type::Dword ? value.dword : 0;
        intended.text = value.type == DriverValue::Type::Dword ? "" : std::string(value.text);
        written.push_back({std::string(value.name), describe_data(before.driver_values[i]),
                           describe_data(intended), describe_data(after.driver_values[i]),
                           after.driver_values[i].same_data(intended)});
      }
    }
  }
  if (dns != DnsPreset::Unchanged) {
    std::optional<std::vector<std::string>> intended;
    if (const auto servers = static_dns_servers(dns)) {
      intended =
          std::vector<std::string>{std::string(servers->primary), std::string(servers->secondary)};
    }
    written.push_back({"DNS servers", describe_dns(before.dns_servers), describe_dns(intended),
                       describe_dns(after.dns_servers), after.dns_servers == intended});
  }
  for (const auto setting : tcp_global_settings) {
    const std::string name = tcp_setting_name(setting);
    const std::string value = tcp_setting_value(setting);
    const std::string now = tcp_value(after, name);
    written.push_back({name, tcp_value(before, name), value, now, now == value});
  }
  return written;
}

}  // namespace

TuningHooks network_recording_hooks(const std::string& adapter, NicProfile profile, DnsPreset dns,
                                    const std::filesystem::path& folder,
                                    const EventSender& events) {
  auto before = std::make_shared<NetworkSettings>();
  TuningHooks hooks;
  hooks.record = [adapter, folder, events, before]() -> Result<void> {
    auto settings = read_network_settings(adapter);
    if (!settings) {
      return make_error(fmt::format("{}; nothing was changed", settings.error()));
    }
    auto stored =
        store_snapshot(folder, network_subject(adapter), network_settings_json(settings.value()));
    if (!stored) {
      return make_error(
          fmt::format("The network settings of {} could not be saved: {}; nothing "
                      "was changed",
                      adapter, stored.error()));
    }
    send_log(events, LogLevel::Info,
             fmt::format("Saved the current network settings (baseline: {})",
                         platform::path_to_utf8(stored.value())));
    *before = std::move(settings).value();
    return {};
  };
  hooks.check = [adapter, profile, dns, events, before] {
    auto after = read_network_settings(adapter);
    if (!after) {
      send_log(events, LogLevel::Warning,
               fmt::format("The written values could not be read back: {}", after.error()));
      return;
    }
    for (const auto& value : written_values(*before, after.value(), profile, dns)) {
      if (value.took) {
        send_log(events, LogLevel::Info,
                 fmt::format("{}: {} → {}", value.name, value.before, value.intended));
      } else {
        send_log(
            events, LogLevel::Warning,
            fmt::format("{}: {} did not take; it reads {}", value.name, value.intended, value.now));
      }
    }
  };
  return hooks;
}

namespace {

// One saved value on its way back: its name, its saved data as the log shows it, how it is
// written back, and what it is compared by: the saved data and the data read now in the same
// form (an advanced property by its keyword's raw value, whatever language shows it).
struct Restoring {
  std::string name;
  std::string saved;
  std::function<Result<void>()> write;
  std::function<std::string(const NetworkSettings&)> key_in;
  std::string key = {};  // empty: `saved`
  // For a registry value: its data read from the registry itself after the restore, so that
  // its check does not hang on PowerShell's reading.
  std::function<std::string()> read_directly = {};

  const std::string& saved_key() const { return key.empty() ? saved : key; }
};

// A registry value's data as the log shows it, or why it cannot be read.
std::string registry_data_now(RegistryRoot root, const std::string& key, const std::string& name) {
  auto value = read_registry_value(root, key, name);
  return value ? describe_data(value.value()) : "unreadable (" + value.error() + ")";
}

const SavedProperty* property_with_keyword(const NetworkSettings& settings,
                                           std::string_view keyword) {
  for (const auto& property : settings.properties) {
    if (equal_ignoring_ascii_case(property.keyword, keyword)) return &property;
  }
  return nullptr;
}

Result<void> run_checked(const std::vector<std::string>& args, std::string_view program,
                         std::string_view label) {
  auto output = run_command(std::string(program), args);
  if (!output) return make_error(output.error());
  if (output.value().exit_code != 0) {
    return make_error(command_failure_text(label, output.value()));
  }
  return {};
}

// A driver-key value as read now, for comparing with the saved one; "no driver key" when the
// adapter's driver key was not found.
std::string driver_value_in(const NetworkSettings& now, std::string_view name) {
  for (const auto& value : now.driver_values) {
    if (equal_ignoring_ascii_case(value.name, name)) return describe_data(value);
  }
  return "no driver key";
}

// The saved values left out of a restore: how many, and whether the DNS servers and
// NetworkThrottlingIndex are among them (the others are taken out of the settings).
struct LeftOut {
  std::size_t count = 0;
  bool dns = false;
  bool network_throttling = false;
};

std::string not_written(std::string_view what, std::string_view text) {
  return fmt::format("{} {} is not one Network Optimization writes", what, quoted_for_log(text));
}

// A registry value's saved data, if it is text, in the form drivers store theirs.
bool registry_data_accepted(const SavedRegistryValue& value) {
  return value.type != SavedRegistryValue::Type::String || value.text.empty() ||
         is_driver_value_text(value.text);
}

// Why a saved property is not one Network Optimization records and writes back, if it is not:
// no profile sets it, or its keyword is not the one the adapter gives it now (`now`, when the
// adapter has it), or its keyword or a raw value is not in the form drivers store them, or its
// display value (logged) is not plain text.
std::optional<std::string> foreign_property(const SavedProperty& property,
                                            const SavedProperty* now) {
  const auto names = tuned_display_names();
  const bool tuned = std::any_of(names.begin(), names.end(), [&](std::string_view name) {
    return equal_ignoring_ascii_case(name, property.display_name);
  });
  if (!tuned) return "not a value Network Optimization writes";
  if (!is_plain_text(property.display_value)) {
    return fmt::format("saved display value {} is not plain text",
                       quoted_for_log(property.display_value));
  }
  if (now && !now->keyword.empty()) {
    if (!equal_ignoring_ascii_case(now->keyword, property.keyword)) {
      return fmt::format("saved keyword {} is not the adapter's keyword {}",
                         quoted_for_log(property.keyword), quoted_for_log(now->keyword));
    }
  } else if (!is_property_keyword(property.keyword)) {
    return not_written("saved keyword", property.keyword);
  }
  for (const auto& part : property.value) {
    if (!is_driver_value_text(part)) return not_written("saved value", part);
  }
  return std::nullopt;
}

// The same for a driver-key value: no profile writes it, or its text is not in the drivers' form.
std::optional<std::string> foreign_driver_value(const SavedRegistryValue& value) {
  const auto names = tuned_driver_value_names();
  const bool tuned = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return equal_ignoring_ascii_case(name, value.name);
  });
  if (!tuned) return "not a value Network Optimization writes";
  if (!registry_data_accepted(value)) return not_written("saved value", value.text);
  return std::nullopt;
}

// The same for the DNS servers: a static list must name each server by its IPv4 or IPv6
// address (the reading never gives an empty one).
std::optional<std::string> foreign_dns(const std::optional<std::vector<std::string>>& servers) {
  if (!servers) return std::nullopt;
  if (servers->empty()) return "the saved list is empty, which Network Optimization never records";
  for (const auto& server : *servers) {
    if (!is_ip_address(server)) {
      return fmt::format("saved server {} is not an IPv4 or IPv6 address", quoted_for_log(server));
    }
  }
  return std::nullopt;
}

// Takes out of `saved` every value that is not one Network Optimization records and writes back
// (above; a property or driver-key value saved a second time is not either), each with a WARNING
// naming it and why. `current` is the adapter as read now.
LeftOut leave_out_foreign_values(NetworkSettings& saved, const NetworkSettings& current,
                                 const EventSender& events) {
  LeftOut left_out;
  const auto leave_out = [&](std::string_view name, std::string_view why) {
    send_log(events, LogLevel::Warning, fmt::format("{}: {}; skipped", name_for_log(name), why));
    ++left_out.count;
  };
  // The names kept so far of one kind (properties, then driver-key values).
  std::vector<std::string> kept_names;
  const auto kept_before = [&kept_names](const std::string& name) {
    return std::any_of(kept_names.begin(), kept_names.end(), [&](const std::string& kept) {
      return equal_ignoring_ascii_case(kept, name);
    });
  };

  std::vector<SavedProperty> properties;
  for (auto& property : saved.properties) {
    const std::string& name = property.display_name;
    const auto why = kept_before(name) ? std::optional<std::string>("saved more than once")
                                       : foreign_property(property, property_named(current, name));
    if (why) {
      leave_out(name, *why);
      continue;
    }
    kept_names.push_back(name);
    properties.push_back(std::move(property));
  }
  saved.properties = std::move(properties);

  if (!registry_data_accepted(saved.network_throttling)) {
    leave_out(network_throttling_value, not_written("saved value", saved.network_throttling.text));
    left_out.network_throttling = true;
  }

  kept_names.clear();
  std::vector<SavedRegistryValue> driver_values;
  for (auto& value : saved.driver_values) {
    const auto why = kept_before(value.name) ? std::optional<std::string>("saved more than once")
                                             : foreign_driver_value(value);
    if (why) {
      leave_out(value.name, *why);
      continue;
    }
    kept_names.push_back(value.name);
    driver_values.push_back(std::move(value));
  }
  saved.driver_values = std::move(driver_values);

  if (const auto why = foreign_dns(saved.dns_servers)) {
    leave_out("DNS servers", *why);
    left_out.dns = true;
  }

  // A setting saved empty was not shown by that Windows, and is not written back anyway.
  std::vector<std::pair<std::string, std::string>> tcp;
  for (auto& [name, value] : saved.tcp) {
    if (value.empty() || is_tcp_global_word(name, value)) {
      tcp.emplace_back(std::move(name), std::move(value));
    } else {
      leave_out(name,
                fmt::format("saved value {} is not one netsh takes for it", quoted_for_log(value)));
    }
  }
  saved.tcp = std::move(tcp);
  return left_out;
}

// The saved values in the reverse order of the optimisation: TCP settings, DNS, driver-key
// values, NetworkThrottlingIndex, advanced properties (in the reverse of the profiles' order). The
// registry values go to the places the program names itself: NetworkThrottlingIndex to the
// SystemProfile key, the driver-key values to `driver_key`, the adapter's driver key as found now
// (nullopt: each of them fails). What `left_out` names is not put back.
std::vector<Restoring> restoring_order(const NetworkSettings& saved,
                                       const std::optional<std::string>& driver_key,
                                       const LeftOut& left_out) {
  std::vector<Restoring> order;
  const std::string adapter = saved.adapter;
  for (auto it = saved.tcp.rbegin(); it != saved.tcp.rend(); ++it) {
    const auto [name, value] = *it;
    // A setting this Windows does not show (TCP Chimney is gone from current versions) was not
    // read, and is not written back.
    if (value.empty()) continue;
    order.push_back({name, value,
                     [name, value] {
                       return run_checked({"int", "tcp", "set", "global", name + "=" + value},
                                          "netsh", fmt::format("netsh tcp ({}={})", name, value));
                     },
                     [name](const NetworkSettings& now) { return tcp_value(now, name); }});
  }
  const auto servers = saved.dns_servers;
  if (!left_out.dns) {
    order.push_back(
        {"DNS servers", describe_dns(servers),
         [adapter, servers]() -> Result<void> {
           const std::string name_arg = "name=" + adapter;
           if (!servers) {
             return run_checked({"interface", "ip", "set", "dns", name_arg, "source=dhcp"}, "netsh",
                                "netsh set dns dhcp");
           }
           for (std::size_t i = 0; i < servers->size(); ++i) {
             auto done =
                 i == 0 ? run_checked({"interface", "ip", "set", "dns", name_arg, "source=static",
                                       "addr=" + (*servers)[0], "register=PRIMARY"},
                                      "netsh", "netsh set primary dns")
                        : run_checked({"interface", "ip", "add", "dns", name_arg,
                                       "addr=" + (*servers)[i], fmt::format("index={}", i + 1)},
                                      "netsh", "netsh add dns");
             if (!done) return done;
           }
           return {};
         },
         [](const NetworkSettings& now) { return describe_dns(now.dns_servers); }});
  }
  for (auto it = saved.driver_values.rbegin(); it != saved.driver_values.rend(); ++it) {
    const std::string name = it->name;
    std::optional<SavedRegistryValue> value;
    if (driver_key) value = saved_at(RegistryRoot::LocalMachine, *driver_key, name, *it);
    order.push_back({name,
                     describe_data(*it),
                     [value, adapter]() -> Result<void> {
                       if (!value) {
                         return make_error(
                             fmt::format("the driver key of {} was not found", adapter));
                       }
                       return write_back(*value);
                     },
                     [name](const NetworkSettings& now) { return driver_value_in(now, name); },
                     {},
                     [adapter, name] {
                       const auto key = find_adapter_registry_key(adapter);
                       return key ? registry_data_now(RegistryRoot::LocalMachine, *key, name)
                                  : std::string("no driver key");
                     }});
  }
  const SavedRegistryValue throttling =
      saved_at(RegistryRoot::LocalMachine, multimedia_system_profile_key, network_throttling_value,
               saved.network_throttling);
  if (!left_out.network_throttling) {
    order.push_back(
        {throttling.name,
         describe_data(throttling),
         [throttling] { return write_back(throttling); },
         [](const NetworkSettings& now) { return describe_data(now.network_throttling); },
         {},
         [] {
           return registry_data_now(RegistryRoot::LocalMachine, multimedia_system_profile_key,
                                    network_throttling_value);
         }});
  }
  // The properties in the order the profiles write them (the adapter lists them in its own
  // order), then undone from the last.
  const auto names = tuned_display_names();
  const auto rank = [&](const SavedProperty& property) {
    return std::find_if(names.begin(), names.end(),
                        [&](std::string_view name) {
                          return equal_ignoring_ascii_case(name, property.display_name);
                        }) -
           names.begin();
  };
  std::vector<SavedProperty> properties = saved.properties;
  std::stable_sort(
      properties.begin(), properties.end(),
      [&](const SavedProperty& a, const SavedProperty& b) { return rank(a) < rank(b); });
  for (auto it = properties.rbegin(); it != properties.rend(); ++it) {
    const SavedProperty property = *it;
    // A keyword without a value of its own (RegistryValue empty: the driver's default applies)
    // goes back to having none; a write with an empty -RegistryValue would be refused.
    const bool absent = property.value.empty();
    std::string values;
    for (const auto& part : property.value) {
      values += (values.empty() ? "'" : ",'") + ps_quote(part) + "'";
    }
    const std::string cmdlet =
        absent ? "Remove-NetAdapterAdvancedProperty" : "Set-NetAdapterAdvancedProperty";
    const std::string script =
        fmt::format("{} -Name '{}' -RegistryKeyword '{}'{}", cmdlet, ps_literal_name(adapter),
                    ps_quote(property.keyword), absent ? "" : " -RegistryValue " + values);
    const std::string raw = absent ? "absent" : fmt::format("{}", fmt::join(property.value, ","));
    order.push_back(
        {property.display_name,
         property.display_value.empty() ? raw : property.display_value + " (" + raw + ")",
         [script, label = fmt::format("{} ({})", cmdlet, property.display_name)]() -> Result<void> {
           auto output = run_command("powershell", powershell_args(script));
           if (!output) return make_error(output.error());
           if (output.value().exit_code != 0) {
             return make_error(command_failure_text(label, output.value()));
           }
           return {};
         },
         [keyword = property.keyword](const NetworkSettings& now) -> std::string {
           const SavedProperty* found = property_with_keyword(now, keyword);
           return found && !found->value.empty() ? fmt::format("{}", fmt::join(found->value, ","))
                                                 : "absent";
         },
         raw});
  }
  return order;
}

}  // namespace

Result<void> restore_network(const std::string& adapter, SnapshotKind kind,
                             const std::filesystem::path& folder, const EventSender& events) {
  send_log(events, LogLevel::Info,
           fmt::format("--- RESTORING THE SAVED NETWORK SETTINGS ({}) OF: {} ---",
                       snapshot_kind_name(kind), adapter));
  auto text = load_snapshot(folder, network_subject(adapter), kind);
  if (!text) return make_error(text.error());
  auto saved = network_settings_from_json(text.value());
  if (!saved) return make_error(saved.error());
  saved.value().adapter = adapter;
  auto current = read_network_settings(adapter);
  if (!current) return make_error(current.error());
  // Only values in the forms Network Optimization records and writes are put back; any other a
  // file holds is not the program's to write, and counts as not restored.
  const LeftOut left_out = leave_out_foreign_values(saved.value(), current.value(), events);

  // The driver key found again now: after a driver reinstall the key recorded then may belong
  // to another adapter.
  const auto order = restoring_order(saved.value(), find_adapter_registry_key(adapter), left_out);
  std::vector<std::optional<std::string>> failures(order.size());
  std::vector<bool> written(order.size(), false);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i].key_in(current.value()) == order[i].saved_key()) continue;
    written[i] = true;
    if (auto done = order[i].write(); !done) failures[i] = done.error();
  }
  auto after = read_network_settings(adapter);
  std::size_t restored = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& value = order[i];
    const bool readable = after || value.read_directly;
    const std::string now = value.read_directly ? value.read_directly()
                            : after             ? value.key_in(after.value())
                                                : "unreadable";
    if (now == value.saved_key() && !failures[i]) {
      ++restored;
      send_log(events, LogLevel::Info,
               fmt::format("{}: {} ({})", value.name, written[i] ? "restored" : "already as saved",
                           value.saved));
      continue;
    }
    const std::string why =
        failures[i] ? *failures[i] : (readable ? fmt::format("it reads {}", now) : after.error());
    send_log(events, LogLevel::Error,
             fmt::format("{}: not restored to {}: {}", value.name, value.saved, why));
  }
  const std::size_t total = order.size() + left_out.count;
  const std::string closing = fmt::format("Restored {} of {} network settings.", restored, total);
  if (restored != total) return make_error(closing);
  send_log(events, LogLevel::Info, closing);
  return {};
}

}  // namespace deskforge
