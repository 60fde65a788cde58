/*
 * Records and restores the network values that optimize_network changes. A TuningPlace reads the
 * adapter through read_network. planned_network_values turns that reading and the dialog's choices
 * into the list of Planned values. network_recording_hooks records that list before the first
 * write and finishes the run after the last; its two lambdas share one place and one recorded run.
 * restore_network loads the adapter's record and the machine's record and passes both to
 * restore_changes, while restore_all_networks matches each adapter record to a present adapter by
 * GUID and restores each matched adapter once.
 */
#include "tuning/network_snapshot.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/ascii.h"
#include "platform/platform.h"
#include "tuning/earlier_records.h"
#include "tuning/saved_value_checks.h"

namespace deskforge {

namespace {

// Reads the adapter's settings with one PowerShell call each time the place asks.
TuningPlace network_place(const std::string& adapter) {
  // The lambda captures the adapter name by value, so the place keeps the name after the caller's
  // string is gone.
  return TuningPlace(adapter, [adapter] { return read_network(adapter); });
}

// The record owner of an adapter: its GUID (a reading without one: its name).
std::string adapter_owner(const NetworkReading& reading) {
  // Example: a reading with an empty GUID and the name "Ethernet" is owned by "name-Ethernet".
  return reading.identity.guid.empty() ? "name-" + reading.identity.name : reading.identity.guid;
}

}  // namespace

// Values are listed in this order: properties, throttling, driver values, DNS, TCP. Each ValueData
// fills only the field its kind uses: display, registry, servers with registration, or word.
std::vector<Planned> planned_network_values(NicProfile profile, DnsPreset dns,
                                            const NetworkReading& reading, bool driver_key_found) {
  std::vector<Planned> planned;
  for (const auto& row : advanced_properties(profile)) {
    // A property the adapter does not have is not written; its command says so.
    if (!reading.property_named(row.display_name)) continue;
    ValueData intended;
    intended.display = std::string(row.display_value);
    planned.push_back({{ValueKind::AdvancedProperty, std::string(row.display_name)}, intended});
  }
  ValueData throttling;
  // Example: Default gives the DWORD 10, and GamingLowLatency and Wireless give throttling off.
  throttling.registry = platform::registry_dword(network_throttling_index(profile));
  planned.push_back({{ValueKind::MachineValue, network_throttling_value}, throttling});
  // Without a driver key, none of the profile's driver values is planned.
  if (driver_key_found) {
    for (const auto& value : driver_values(profile)) {
      ValueData intended;
      intended.registry = value.type == DriverValue::Type::Dword
                              ? platform::registry_dword(value.dword)
                              : platform::registry_string(value.text);
      planned.push_back({{ValueKind::DriverValue, std::string(value.name)}, intended});
    }
  }
  // Unchanged plans no DNS entry at all.
  if (dns != DnsPreset::Unchanged) {
    ValueData intended;
    // A static preset plans its two servers with the registration "primary". Dhcp gets nullopt
    // here, so it plans no server list, only the registration already read.
    if (const auto servers = static_dns_servers(dns)) {
      intended.servers =
          std::vector<std::string>{std::string(servers->primary), std::string(servers->secondary)};
      intended.registration = "primary";
    } else {
      // DHCP leaves the registration as it is.
      intended.registration = reading.registration;
    }
    planned.push_back({{ValueKind::DnsServers, "DNS servers"}, intended});
  }
  for (const auto setting : tcp_global_settings) {
    // Example: "rss=enabled" gives the name "rss" and the word "enabled". Every entry of
    // tcp_global_settings holds an '=', so equals is never npos.
    const auto equals = setting.find('=');
    const std::string name(setting.substr(0, equals));
    // A setting this Windows does not show (TCP Chimney is gone from current versions) cannot
    // be read back or put back.
    const bool shown = std::any_of(reading.tcp.begin(), reading.tcp.end(), [&](const auto& tcp) {
      // A setting counts as shown only when the reading lists it by name with a non-empty value.
      return tcp.first == name && !tcp.second.empty();
    });
    if (!shown) continue;
    ValueData intended;
    intended.word = std::string(setting.substr(equals + 1));
    planned.push_back({{ValueKind::TcpGlobal, name}, intended});
  }
  return planned;
}

TuningHooks network_recording_hooks(const std::string& adapter, NicProfile profile, DnsPreset dns,
                                    const std::filesystem::path& folder,
                                    const EventSender& events) {
  // Shared pointers let both lambdas, once copied into the hooks, use the same place and the same
  // run. record fills run, and check reads it.
  auto place = std::make_shared<TuningPlace>(network_place(adapter));
  auto run = std::make_shared<std::optional<RecordedRun>>();
  TuningHooks hooks;
  // Every failure text ends with "; nothing was changed", because this hook runs before the first
  // write.
  hooks.record = [adapter, profile, dns, folder, events, place, run]() -> Result<void> {
    const auto nothing_changed = [](const std::string& text) {
      return make_error(fmt::format("{}; nothing was changed", text));
    };
    // A failed reading stops the hook before any conversion, since the planned values are built
    // from that reading.
    if (!place->reading()) return nothing_changed(place->reading().error());
    // Earlier-format files are converted before recording; if the conversion fails, nothing is
    // recorded.
    if (auto converted = convert_earlier_network(folder, *place, events); !converted) {
      return nothing_changed(converted.error());
    }
    // Network values take no user account, so the owner argument is empty.
    auto recorded = record_run(folder, ValueFamily::Network,
                               planned_network_values(profile, dns, place->reading().value(),
                                                      place->driver_key().has_value()),
                               *place, "", events);
    if (!recorded) {
      return nothing_changed(fmt::format("The network settings of {} could not be recorded: {}",
                                         adapter, recorded.error()));
    }
    *run = std::move(recorded).value();
    return {};
  };
  hooks.check = [events, place, run] {
    // run stays empty when record was not called or failed, and then check does nothing.
    if (!*run) return;
    // The place is refreshed before finish_run, because record used the reading taken before the
    // writes.
    place->refresh();
    finish_run(**run, *place, events);
  };
  return hooks;
}

// The steps run in this order: read the adapter, convert earlier files, load the adapter's own
// record by owner and the machine record, then restore both together.
Result<void> restore_network(const std::string& adapter, SnapshotKind kind,
                             const std::filesystem::path& folder, const EventSender& events) {
  send_log(events, LogLevel::Info,
           fmt::format("--- RESTORING THE SAVED NETWORK SETTINGS ({}) OF: {} ---",
                       snapshot_kind_name(kind), adapter));
  TuningPlace place = network_place(adapter);
  if (!place.reading()) return make_error(place.reading().error());
  if (auto converted = convert_earlier_network(folder, place, events); !converted) {
    return converted;
  }
  const AdapterIdentity& identity = place.reading().value().identity;
  auto own = load_record(folder, ValueScope::Adapter, adapter_owner(place.reading().value()));
  if (!own) return make_error(own.error());
  auto machine = load_record(folder, ValueScope::Machine, "");
  if (!machine) return make_error(machine.error());

  // Another card under this name: its values are not this adapter's.
  std::optional<std::string> other_card;
  std::size_t other_card_values = 0;
  // Other records are searched only when this adapter has no network changes of its own. The first
  // record with the same name, another owner and network changes is reported. Its change count is
  // kept so that the totals show those values as recorded but not restored.
  if (!own.value().has_changes(ValueFamily::Network)) {
    for (const auto& record : adapter_records(folder)) {
      if (record.adapter.name == adapter && record.owner != own.value().owner &&
          record.has_changes(ValueFamily::Network)) {
        other_card = fmt::format(
            "The saved settings of {} belong to another adapter, {} {}; {} is now {} {}: none of "
            "its adapter values is restored",
            adapter, name_for_log(record.adapter.description), name_for_log(record.adapter.guid),
            adapter, name_for_log(identity.description), name_for_log(identity.guid));
        send_log(events, LogLevel::Error, *other_card);
        other_card_values = record.changes.size();
        break;
      }
    }
  } else if (own.value().adapter.name != adapter) {
    send_log(
        events, LogLevel::Info,
        fmt::format("{} was named {} when its settings were recorded (the same adapter, {})",
                    adapter, name_for_log(own.value().adapter.name), name_for_log(identity.guid)));
  }
  // The adapter's last run takes precedence, and the machine's is used only when the adapter has
  // none.
  const std::string last_run = own.value().last_network_run.empty()
                                   ? machine.value().last_network_run
                                   : own.value().last_network_run;
  std::vector<ChangeRecord> records;
  // own and machine are moved here and not read again.
  records.push_back(std::move(own).value());
  records.push_back(std::move(machine).value());
  RestoreCounts counts =
      restore_changes(records, ValueFamily::Network, kind, last_run, place, folder, events);
  // The other card's values were recorded and are not restored.
  counts.recorded += other_card_values;
  auto outcome = restore_outcome(counts, "network settings", events);
  // When another card was found, the result is always an error. It is the card's text alone when
  // the outcome succeeded; otherwise that text and the outcome's error are joined by " | ".
  if (other_card) {
    return make_error(outcome ? *other_card : fmt::format("{} | {}", *other_card, outcome.error()));
  }
  return outcome;
}

Result<void> restore_all_networks(SnapshotKind kind, const std::filesystem::path& folder,
                                  const EventSender& events) {
  const auto identities = list_adapter_identities();
  // An empty list is taken to mean the listing failed.
  if (identities.empty()) {
    return make_error("The network adapters could not be listed; nothing was restored.");
  }
  std::vector<std::string> failures;
  std::vector<std::string> restored;
  // A name is added to restored before the attempt. An adapter matched by several records, or also
  // holding earlier-format files, is therefore tried once, whether or not the attempt succeeds.
  const auto restore_one = [&](const std::string& name) {
    if (std::find(restored.begin(), restored.end(), name) != restored.end()) return;
    restored.push_back(name);
    if (auto done = restore_network(name, kind, folder, events); !done) {
      failures.push_back(done.error());
    }
  };
  for (const auto& record : adapter_records(folder)) {
    if (!record.has_changes(ValueFamily::Network)) continue;
    // A record matches a present adapter by GUID, ignoring ASCII case. An adapter with no GUID
    // never matches.
    const auto now = std::find_if(identities.begin(), identities.end(), [&](const auto& identity) {
      return !identity.guid.empty() && equal_ignoring_ascii_case(identity.guid, record.owner);
    });
    if (now == identities.end()) {
      const std::string text = fmt::format(
          "{} ({} {}) has recorded changes but is not in this machine; nothing of it is restored",
          name_for_log(record.adapter.name), name_for_log(record.adapter.description),
          name_for_log(record.adapter.guid));
      send_log(events, LogLevel::Error, text);
      failures.push_back(text);
      continue;
    }
    // The adapter's present name is used, so a renamed adapter is restored under its current name.
    restore_one(now->name);
  }
  // Adapters with files of the earlier format are converted and restored too.
  for (const auto& identity : identities) {
    if (has_earlier_network(folder, identity.name)) restore_one(identity.name);
  }
  // The machine's values go along with the first adapter restored; without one, with the first
  // adapter listed.
  if (restored.empty() && failures.empty()) {
    auto machine = load_record(folder, ValueScope::Machine, "");
    if (!machine) return make_error(machine.error());
    if (!machine.value().has_changes(ValueFamily::Network)) {
      return make_error("No adapter has recorded network settings to restore.");
    }
    restore_one(identities.front().name);
  }
  // All failures are reported together, joined by " | ".
  if (!failures.empty()) return make_error(fmt::format("{}", fmt::join(failures, " | ")));
  return {};
}

// The result has one entry per adapter, in the same order. Here records match by recorded name,
// not by GUID. Machine changes make every entry true, and a machine record that cannot be loaded
// counts as having no changes.
std::vector<bool> adapters_with_record(const std::filesystem::path& folder,
                                       const std::vector<std::string>& adapters) {
  const auto records = adapter_records(folder);
  const auto machine = load_record(folder, ValueScope::Machine, "");
  const bool machine_changes = machine && machine.value().has_changes(ValueFamily::Network);
  std::vector<bool> found;
  for (const auto& adapter : adapters) {
    const bool own = std::any_of(records.begin(), records.end(), [&](const ChangeRecord& record) {
      return record.adapter.name == adapter && record.has_changes(ValueFamily::Network);
    });
    found.push_back(own || machine_changes || has_earlier_network(folder, adapter));
  }
  return found;
}

}  // namespace deskforge
