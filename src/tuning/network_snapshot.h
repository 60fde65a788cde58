// The network settings Network Optimization changes, recorded before it writes and put back by
// Restore: the adapter's advanced properties as the driver stores them (keyword, raw registry
// value and type; the display texts are kept for the log only), NetworkThrottlingIndex and the
// driver-key values each with its type or absent, the DNS servers (a static list in order, or
// from DHCP) and the four global TCP settings in netsh's words.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/task_events.h"
#include "tuning/network_optimization.h"
#include "tuning/saved_settings.h"

namespace deskforge {

// One advanced property: RegistryKeyword, RegistryValue (a list), RegistryDataType, and its
// DisplayName and DisplayValue as this driver and language show them.
struct SavedProperty {
  std::string display_name;
  std::string display_value;
  std::string keyword;
  std::vector<std::string> value;
  int type = 0;
};

struct NetworkSettings {
  std::string adapter;
  // The properties a profile sets (by display name) that the adapter has, in its order.
  std::vector<SavedProperty> properties;
  SavedRegistryValue network_throttling;
  // The values any profile writes into the driver key; empty when the key is not found.
  std::vector<SavedRegistryValue> driver_values;
  // Static servers in order; nullopt when they come from DHCP (the interface's NameServer is
  // empty).
  std::optional<std::vector<std::string>> dns_servers;
  // Each of tcp_global_settings' names ("autotuninglevel", …) with its value in netsh's words
  // ("normal"), from Get-NetTCPSetting and Get-NetOffloadGlobalSetting, whose words do not
  // depend on the system's language as netsh's labels do.
  std::vector<std::pair<std::string, std::string>> tcp;
};

// The PowerShell script that writes the adapter's advanced properties, its interface's
// NameServer and the TCP settings as one JSON object.
std::string network_read_script(const std::string& adapter);

// That script's output read into settings (the registry values not included).
Result<NetworkSettings> parse_network_read(std::string_view stdout_bytes,
                                           const std::string& adapter);

// The adapter's settings as they are now, the registry values included. Blocking.
Result<NetworkSettings> read_network_settings(const std::string& adapter);

std::string network_settings_json(const NetworkSettings& settings);
Result<NetworkSettings> network_settings_from_json(std::string_view json);

// Network Optimization's hooks: before the first write the adapter's settings are read and
// stored in `folder` (baseline when none yet, and last); after the last write each value
// written is read back and logged once, "{name}: {old} → {new}" (INFO), or as a WARNING when
// it did not take.
TuningHooks network_recording_hooks(const std::string& adapter, NicProfile profile, DnsPreset dns,
                                    const std::filesystem::path& folder, const EventSender& events);

// Puts the adapter's saved settings of `kind` back, in the reverse order of the optimisation;
// what was absent is removed. A saved value in a form Network Optimization never records or
// writes (a property no profile sets or with another keyword than the adapter gives it now, a
// raw value or keyword not in the drivers' form, a driver-key value no profile writes, a DNS
// server that is no IP address, a TCP word netsh does not take for that setting; see
// saved_value_checks.h) is skipped with a WARNING naming it and why, and counts as not
// restored. Each value is read back afterwards and logged: restored, already as saved, or not
// restored with the system's text; then "Restored {n} of {m} network settings.". Fails exactly
// when a value could not be restored or was skipped, or when there is nothing saved or the
// settings cannot be read. Blocking.
Result<void> restore_network(const std::string& adapter, SnapshotKind kind,
                             const std::filesystem::path& folder, const EventSender& events);

}  // namespace deskforge
