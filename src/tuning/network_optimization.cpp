/*
 * Applies a NIC profile and a DNS choice to one adapter. optimize_network first calls
 * hooks.record, whose failure returns before anything is changed, then runs every step in a fixed
 * order: advanced properties through PowerShell, NetworkThrottlingIndex, the driver key's flags,
 * DNS through netsh, a DNS cache flush, the TCP globals, and finally hooks.check. Failures that
 * decide the outcome go through count_failure into StepErrors and are joined into the returned
 * error. All other failures are only logged as warnings, and no step is skipped because an earlier
 * one failed.
 */
#include "tuning/network_optimization.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "base/ascii.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "tuning/console_command.h"
#include "tuning/tuning_commands.h"

namespace deskforge {

namespace {

using platform::RegistryKey;
using platform::RegistryRoot;

// The failures that decide the outcome; each is logged as ERROR when it happens.
using StepErrors = std::vector<std::string>;

// The text is both logged as ERROR now and kept, so it can become part of the returned error.
void count_failure(const EventSender& events, StepErrors& step_errors, std::string text) {
  send_log(events, LogLevel::Error, text);
  step_errors.push_back(std::move(text));
}

void apply_advanced_properties(const std::string& adapter, NicProfile profile,
                               const EventSender& events, StepErrors& step_errors) {
  // Each property is set by its own PowerShell process.
  for (const auto& property : advanced_properties(profile)) {
    auto output =
        run_command("powershell", powershell_args(set_property_by_display_script(
                                      adapter, property.display_name, property.display_value)));
    if (!output) {
      // Without PowerShell no other property can be set either.
      count_failure(events, step_errors, output.error());
      // Only one failure is counted, since every later property would fail the same way.
      return;
    }
    // A non-zero exit is only a warning, and the next property is still tried.
    if (output.value().exit_code != 0) {
      send_log(events, LogLevel::Warning,
               command_failure_text(
                   fmt::format("Set-NetAdapterAdvancedProperty ({})", property.display_name),
                   output.value()));
    }
  }
}

void set_network_throttling(NicProfile profile, const EventSender& events,
                            StepErrors& step_errors) {
  // create opens the key, or creates it if it is missing; failing to open it counts as a step
  // failure.
  auto key = RegistryKey::create(RegistryRoot::LocalMachine, multimedia_system_profile_key,
                                 platform::key_all_access);
  if (!key) {
    count_failure(
        events, step_errors,
        fmt::format("Failed to open Multimedia\\SystemProfile registry key: {}", key.error()));
    return;
  }
  // Default writes network_throttling_default, and every other profile writes
  // network_throttling_off; a failed write is only a warning.
  auto written = key.value().set_dword(network_throttling_value, network_throttling_index(profile));
  if (!written) {
    send_log(events, LogLevel::Warning,
             fmt::format("Failed to set NetworkThrottlingIndex: {}", written.error()));
  }
}

// The row's type decides between a DWORD and a string write; the name and text are copied into
// std::string for the key's setters.
Result<void> write_driver_value(RegistryKey& key, const DriverValue& value) {
  const std::string name(value.name);
  if (value.type == DriverValue::Type::Dword) return key.set_dword(name, value.dword);
  return key.set_string(name, std::string(value.text));
}

// Power and offload flags in the adapter's driver key; failures here are only reported.
void write_driver_flags(const std::string& adapter, NicProfile profile, const EventSender& events) {
  // Without a driver key the flags are skipped, with a warning only.
  const auto path = find_adapter_registry_key(adapter);
  if (!path) {
    send_log(events, LogLevel::Warning,
             fmt::format("Registry subkey not found for adapter '{}'", adapter));
    return;
  }
  auto key = RegistryKey::create(RegistryRoot::LocalMachine, *path, platform::key_all_access);
  if (!key) {
    send_log(events, LogLevel::Warning,
             fmt::format("Failed opening NIC registry key {}: {}", *path, key.error()));
    return;
  }
  // Writing stops at the first failure, leaving the profile's later values unwritten.
  for (const auto& value : driver_values(profile)) {
    auto written = write_driver_value(key.value(), value);
    if (!written) {
      send_log(events, LogLevel::Warning,
               fmt::format("Failed writing NIC registry flags: {}", written.error()));
      return;
    }
  }
}

// Runs one DNS command; a command that cannot be started or does not exit with 0 is counted.
bool run_dns_command(const std::vector<std::string>& args, std::string_view label,
                     const EventSender& events, StepErrors& step_errors) {
  // Unlike the other netsh and ipconfig steps, both a start failure and a non-zero exit are
  // counted here.
  auto output = run_command("netsh", args);
  if (!output) {
    count_failure(events, step_errors, output.error());
    return false;
  }
  if (output.value().exit_code != 0) {
    count_failure(events, step_errors, command_failure_text(label, output.value()));
    return false;
  }
  return true;
}

void set_dns(const std::string& adapter, DnsPreset dns, const EventSender& events,
             StepErrors& step_errors) {
  // Only the static presets give servers; Dhcp and Unchanged give nullopt.
  if (const auto servers = static_dns_servers(dns)) {
    const std::string primary(servers->primary);
    const std::string secondary(servers->secondary);
    // On a joined domain only a warning is logged; the servers are still set.
    if (const auto domain = platform::joined_domain()) {
      send_log(events, LogLevel::Warning, public_dns_on_domain_text(*domain, *servers));
    }
    (void)run_dns_command(set_static_dns_args(adapter, primary, "PRIMARY"), "netsh set primary dns",
                          events, step_errors);
    // The secondary server is added whatever became of the primary one.
    if (run_dns_command(add_dns_args(adapter, secondary, 2), "netsh add secondary dns", events,
                        step_errors)) {
      // The Info line depends only on the secondary command, so it appears even if the primary one
      // failed and was counted.
      send_log(events, LogLevel::Info,
               fmt::format("Static DNS set to {} / {}", primary, secondary));
    }
  } else if (dns == DnsPreset::Dhcp) {
    // Unchanged matches neither branch and leaves DNS untouched.
    if (run_dns_command(set_dhcp_dns_args(adapter), "netsh set dns dhcp", events, step_errors)) {
      send_log(events, LogLevel::Info, "DNS set to DHCP.");
    }
  }
}

void flush_dns_cache(const EventSender& events) {
  // A flush failure is only a warning.
  auto output = run_command("ipconfig", {"/flushdns"});
  if (!output) {
    send_log(events, LogLevel::Warning, output.error());
  } else if (output.value().exit_code != 0) {
    send_log(events, LogLevel::Warning, command_failure_text("ipconfig /flushdns", output.value()));
  } else {
    send_log(events, LogLevel::Info, "Flushed DNS resolver cache.");
  }
}

void set_tcp_globals(const EventSender& events) {
  // Each setting runs as its own netsh call; a failure warns and the next setting is still run.
  for (const auto setting : tcp_global_settings) {
    auto output = run_command("netsh", tcp_global_args(setting));
    if (!output) {
      send_log(events, LogLevel::Warning, output.error());
    } else if (output.value().exit_code != 0) {
      send_log(events, LogLevel::Warning,
               command_failure_text(fmt::format("netsh tcp ({})", setting), output.value()));
    }
  }
}

// The text value `name` of HKEY_LOCAL_MACHINE\`path`, if the key opens and holds it.
std::optional<std::string> read_text_value(const std::string& path, const std::string& name) {
  // Both a key that will not open and a value that cannot be read as text give nullopt.
  auto key = RegistryKey::open(RegistryRoot::LocalMachine, path, platform::key_read);
  if (!key) return std::nullopt;
  auto value = key.value().get_string(name);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

// The subkey names of HKEY_LOCAL_MACHINE\`path`, or nullopt when it cannot be opened.
std::optional<std::vector<std::string>> subkeys_of(const std::string& path) {
  auto key = RegistryKey::open(RegistryRoot::LocalMachine, path, platform::key_read);
  if (!key) return std::nullopt;
  return key.value().subkeys();
}

}  // namespace

// Default, and any value outside the switch, fall through to default_properties.
std::span<const AdvancedProperty> advanced_properties(NicProfile profile) {
  switch (profile) {
    case NicProfile::GamingLowLatency:
      return gaming_low_latency_properties;
    case NicProfile::Wireless:
      return wireless_properties;
    case NicProfile::Default:
      break;
  }
  return default_properties;
}

std::uint32_t network_throttling_index(NicProfile profile) {
  return profile == NicProfile::Default ? network_throttling_default : network_throttling_off;
}

// Same choice as advanced_properties: a profile's own table, else the default table.
std::span<const DriverValue> driver_values(NicProfile profile) {
  switch (profile) {
    case NicProfile::GamingLowLatency:
      return gaming_low_latency_driver_values;
    case NicProfile::Wireless:
      return wireless_driver_values;
    case NicProfile::Default:
      break;
  }
  return default_driver_values;
}

// The primary server comes first; callers rely on that order when they set or compare the pair.
std::optional<DnsServers> static_dns_servers(DnsPreset preset) {
  switch (preset) {
    case DnsPreset::OptionA:
      return DnsServers{"208.67.220.220", "1.1.1.1"};
    case DnsPreset::OptionB:
      return DnsServers{"1.0.0.1", "208.67.222.222"};
    case DnsPreset::OptionC:
      return DnsServers{"9.9.9.9", "1.1.1.1"};
    case DnsPreset::GoogleDns:
      return DnsServers{"8.8.8.8", "8.8.4.4"};
    case DnsPreset::Dhcp:
    case DnsPreset::Unchanged:
      break;
  }
  return std::nullopt;
}

std::string public_dns_on_domain_text(std::string_view domain, const DnsServers& servers) {
  return fmt::format(
      "This computer is joined to the domain {}: with the public DNS servers {} / {}, internal "
      "names may stop resolving.",
      domain, servers.primary, servers.secondary);
}

// Lookup in two stages: connection keys whose Name cannot be read are passed over, and Name must
// equal the adapter name exactly, case included.
std::optional<std::string> find_adapter_registry_key(const std::string& adapter) {
  // The connection name leads to the adapter's instance identifier...
  const auto connections = subkeys_of(network_connections_key);
  if (!connections) return std::nullopt;
  std::optional<std::string> instance_id;
  for (const auto& id : *connections) {
    const auto name =
        read_text_value(std::string(network_connections_key) + "\\" + id + "\\Connection", "Name");
    if (name && *name == adapter) {
      instance_id = id;
      break;
    }
  }
  if (!instance_id) return std::nullopt;

  // ...and the identifier to the driver key that carries it, written in any case.
  const auto drivers = subkeys_of(network_class_key);
  if (!drivers) return std::nullopt;
  for (const auto& driver : *drivers) {
    const std::string path = std::string(network_class_key) + "\\" + driver;
    const auto id = read_text_value(path, "NetCfgInstanceId");
    // The first driver key whose NetCfgInstanceId matches, ignoring ASCII case, is returned as a
    // path under HKEY_LOCAL_MACHINE.
    if (id && equal_ignoring_ascii_case(*id, *instance_id)) return path;
  }
  return std::nullopt;
}

Result<void> optimize_network(const std::string& adapter, NicProfile profile, DnsPreset dns,
                              const EventSender& events, const TuningHooks& hooks) {
  send_log(events, LogLevel::Info,
           fmt::format("--- STARTING NETWORK OPTIMIZATION FOR: {} ---", adapter));
  if (hooks.record) {
    // A failed record hook returns its error before any setting is touched.
    if (auto recorded = hooks.record(); !recorded) return recorded;
  }
  StepErrors step_errors;
  apply_advanced_properties(adapter, profile, events, step_errors);
  set_network_throttling(profile, events, step_errors);
  write_driver_flags(adapter, profile, events);
  set_dns(adapter, dns, events, step_errors);
  flush_dns_cache(events);
  set_tcp_globals(events);
  // The check hook runs after every step, including failed ones, and before the outcome is
  // decided.
  if (hooks.check) hooks.check();
  // Counted failures "A" and "B" give the error "A | B"; warnings alone still give success.
  if (!step_errors.empty()) return make_error(fmt::format("{}", fmt::join(step_errors, " | ")));
  send_log(events, LogLevel::Info, "All Network Optimization steps completed successfully.");
  return {};
}

}  // namespace deskforge
