// The values the tuning operations change, as data: which kind a value is, whose it is, and its
// data as it is, was or is meant to be. What each kind does is tuned_values.h's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace deskforge {

enum class ValueKind {
  AdvancedProperty,
  DriverValue,
  MachineValue,
  DnsServers,
  TcpGlobal,
  LayersValue,
};

// Whose a value is: the machine's, one adapter's or one user account's.
enum class ValueScope { Machine, Adapter, User };

// One value's data as it is, was or is meant to be. Which fields a kind uses is the kind's.
struct ValueData {
  // Registry kinds: no such value. An advanced property: no value of its own (the driver's
  // default applies).
  bool absent = false;
  platform::RegistryValue registry;
  // An advanced property: its keyword, raw value(s) and display value. A value meant to be set
  // by its display value alone has no keyword yet.
  std::string keyword;
  std::vector<std::string> raw;
  std::string display;
  // DNS: static servers in order, or nullopt when they come from DHCP; how the adapter
  // registers its addresses in DNS in netsh's words ("none", "primary", "both"; empty: not known).
  std::optional<std::vector<std::string>> servers;
  std::string registration;
  // A global TCP setting in netsh's words ("normal").
  std::string word;
};

// One value: its kind, its name (display name, registry value name, TCP setting; "DNS servers")
// and, for a Layers value, whose it is (the machine's: HKEY_LOCAL_MACHINE; a user's:
// HKEY_CURRENT_USER).
struct TunedValue {
  ValueKind kind = ValueKind::MachineValue;
  std::string name;
  ValueScope scope = ValueScope::Machine;
};

// One value a run is about to write, and what it means to write.
struct Planned {
  TunedValue value;
  ValueData intended;
};

}  // namespace deskforge
