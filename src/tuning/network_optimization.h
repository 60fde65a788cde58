// Network optimisation: the adapter's advanced properties for a performance profile, the
// multimedia network throttling, the adapter's driver-key flags, its DNS servers, the DNS cache
// and the global TCP settings, in one blocking procedure run as a job of the operation's task.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/task_events.h"
#include "tuning/network_profile.h"

namespace deskforge {

// One advanced driver property as the adapter's property page shows it.
struct AdvancedProperty {
  std::string_view display_name;
  std::string_view display_value;
};

inline constexpr std::array<AdvancedProperty, 7> default_properties = {{
    {"Energy-Efficient Ethernet", "Enabled"},
    {"Flow Control", "Rx & Tx Enabled"},
    {"Interrupt Moderation", "Enabled"},
    {"Power Saving Mode", "Enabled"},
    {"Roaming Aggressiveness", "3. Medium"},
    {"MIMO Power Save Mode", "Auto SMPS"},
    {"Preferred Band", "1. No Preference"},
}};

inline constexpr std::array<AdvancedProperty, 10> gaming_low_latency_properties = {{
    {"Energy-Efficient Ethernet", "Disabled"},
    {"Flow Control", "Disabled"},
    {"Interrupt Moderation", "Disabled"},
    {"Power Saving Mode", "Disabled"},
    {"Jumbo Packet", "Disabled"},
    {"Gigabit Lite", "Disabled"},
    {"Green Ethernet", "Disabled"},
    {"Advanced EEE", "Disabled"},
    {"ARP Offload", "Enabled"},
    {"NS Offload", "Enabled"},
}};

inline constexpr std::array<AdvancedProperty, 7> wireless_properties = {{
    {"Roaming Aggressiveness", "1. Lowest"},
    {"MIMO Power Save Mode", "No SMPS"},
    {"Throughput Booster", "Enabled"},
    {"Packet Coalescing", "Disabled"},
    {"Preferred Band", "3. Prefer 5GHz band"},
    {"Channel Width for 5GHz", "Auto"},
    {"Fat Channel Intolerant", "Disabled"},
}};

// The profile's properties in the order they are applied.
std::span<const AdvancedProperty> advanced_properties(NicProfile profile);

// Multimedia class scheduler: how much non-multimedia network traffic is held back.
inline constexpr const char* multimedia_system_profile_key =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";
inline constexpr const char* network_throttling_value = "NetworkThrottlingIndex";
inline constexpr std::uint32_t network_throttling_default = 10;
inline constexpr std::uint32_t network_throttling_off = 0xFFFFFFFF;

// 10 for Default; throttling off for the other profiles.
std::uint32_t network_throttling_index(NicProfile profile);

// One value written into the adapter's driver key: `dword` as REG_DWORD, or `text` as REG_SZ.
struct DriverValue {
  enum class Type { Dword, String };
  std::string_view name;
  Type type = Type::String;
  std::uint32_t dword = 0;
  std::string_view text;
};

inline constexpr std::array<DriverValue, 4> default_driver_values = {{
    {"PnPCapabilities", DriverValue::Type::Dword, 0, {}},
    {"EEE", DriverValue::Type::String, 0, "1"},
    {"*GreenEthernet", DriverValue::Type::String, 0, "1"},
    {"*InterruptModeration", DriverValue::Type::String, 0, "1"},
}};
inline constexpr std::array<DriverValue, 4> gaming_low_latency_driver_values = {{
    {"PnPCapabilities", DriverValue::Type::Dword, 24, {}},
    {"EEE", DriverValue::Type::String, 0, "0"},
    {"*GreenEthernet", DriverValue::Type::String, 0, "0"},
    {"*InterruptModeration", DriverValue::Type::String, 0, "0"},
}};
inline constexpr std::array<DriverValue, 2> wireless_driver_values = {{
    {"PnPCapabilities", DriverValue::Type::Dword, 24, {}},
    {"AutoPowerSaveMode", DriverValue::Type::String, 0, "0"},
}};

// The profile's driver-key values in the order they are written.
std::span<const DriverValue> driver_values(NicProfile profile);

// The two servers of a static DNS preset.
struct DnsServers {
  std::string_view primary;
  std::string_view secondary;
};

// The servers of OptionA to GoogleDns; nullopt for Dhcp and Unchanged.
std::optional<DnsServers> static_dns_servers(DnsPreset preset);

// The WARNING before public DNS servers are set on a computer joined to `domain`.
std::string public_dns_on_domain_text(std::string_view domain, const DnsServers& servers);

// "netsh int tcp set global {setting}", each in this order.
inline constexpr std::array<std::string_view, 4> tcp_global_settings = {
    "autotuninglevel=normal", "chimney=enabled", "rss=enabled", "ecncapability=enabled"};

// Network adapters by instance identifier, each with its "Connection\Name".
inline constexpr const char* network_connections_key =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
// Network adapter driver keys, each with its "NetCfgInstanceId".
inline constexpr const char* network_class_key =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}";

// The path below HKEY_LOCAL_MACHINE of the driver key of the adapter whose connection name is
// exactly `adapter`; nullopt when there is none or the keys cannot be read. Blocking.
std::optional<std::string> find_adapter_registry_key(const std::string& adapter);

// What the operation does around the procedure, both optional. `record` runs after the start
// line and before the first write: when it fails, nothing is written and the procedure fails
// with its text. `check` runs after the last write, before the closing line.
struct TuningHooks {
  std::function<Result<void>()> record;
  std::function<void()> check;
};

// Tunes `adapter` and the network stack, logging each step. Fails, with the texts joined by
// " | ", when PowerShell could not be started, the SystemProfile key could not be opened or a
// DNS command failed; every other failure is only logged. The adapter reaches PowerShell as a
// literal name (ps_literal_name). Blocking.
Result<void> optimize_network(const std::string& adapter, NicProfile profile, DnsPreset dns,
                              const EventSender& events, const TuningHooks& hooks = {});

}  // namespace deskforge
