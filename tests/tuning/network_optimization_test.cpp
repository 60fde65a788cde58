#include "tuning/network_optimization.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/operation_job.h"
#include "base/runtime.h"
#include "platform/registry.h"
#include "support/env_override.h"
#include "support/events.h"
#include "support/paths.h"
#include "support/stand_in_programs.h"
#include "tuning/console_command.h"
#include "tuning/network_adapters.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace deskforge {
namespace {

using namespace deskforge::testing;
using platform::RegistryKey;
using platform::RegistryRoot;
using Args = std::vector<std::string>;
using Runs = std::vector<Args>;

// The line that opens every run is this prefix, then the adapter name, then " ---".
const std::string start_line_prefix = "--- STARTING NETWORK OPTIMIZATION FOR: ";
// Only a run with no counted failure ends with this line, so tests that expect failure leave it
// out.
const std::string all_done = "All Network Optimization steps completed successfully.";

// Relative to HKEY_LOCAL_MACHINE and joined with a backslash, like every path these helpers build.
std::string connection_path(const std::string& instance_id) {
  return std::string(network_connections_key) + "\\" + instance_id;
}
// For example, driver_path("0007") is ethernet_driver, the form find_adapter_registry_key returns
// on a match.
std::string driver_path(const std::string& subkey) {
  return std::string(network_class_key) + "\\" + subkey;
}

// Adapter keys below HKEY_LOCAL_MACHINE as Windows keeps them: the connection under the Network
// key, the driver key under the network adapter class. Under Wine, the keys go again at the end.
class AdapterKeys {
 public:
  // Parents missing before the test are remembered so the destructor can delete them too. Outside
  // Windows, nothing is checked or deleted, because the keys live in the test's hive folder.
  AdapterKeys() {
#ifdef _WIN32
    for (const char* parent : {network_connections_key, network_class_key}) {
      if (!RegistryKey::open(RegistryRoot::LocalMachine, parent, platform::key_read)) {
        new_parents_.emplace_back(parent);
      }
    }
#endif
  }
  // Keys created by the test go first, then any parents the test brought into being. Failed
  // deletions are ignored.
  ~AdapterKeys() {
#ifdef _WIN32
    for (const auto& path : created_) remove_key(path);
    for (const auto& parent : new_parents_) remove_key(parent);
#endif
  }
  // A copy would delete the same keys a second time.
  AdapterKeys(const AdapterKeys&) = delete;
  AdapterKeys& operator=(const AdapterKeys&) = delete;

  // "{instance_id}\Connection" below the Network key, with its "Name" when given.
  void connection(const std::string& instance_id, const std::optional<std::string>& name) {
    // Recorded before creating, so the key is deleted even when the assertion below ends the
    // helper early. The instance key is recorded, not its "Connection" child, so deleting it takes
    // the child too. A fatal assertion here returns only from this helper; the calling test goes
    // on.
    created_.push_back(connection_path(instance_id));
    auto key = RegistryKey::create(RegistryRoot::LocalMachine,
                                   connection_path(instance_id) + "\\Connection",
                                   platform::key_all_access);
    ASSERT_TRUE(key.ok()) << key.error();
    if (name) {
      ASSERT_TRUE(key.value().set_string("Name", *name).ok());
    }
  }

  // A connection whose "Name" is a number, which no text read gives back.
  void connection_with_numeric_name(const std::string& instance_id) {
    // Recorded first for the same reason as in connection().
    created_.push_back(connection_path(instance_id));
    auto key = RegistryKey::create(RegistryRoot::LocalMachine,
                                   connection_path(instance_id) + "\\Connection",
                                   platform::key_all_access);
    ASSERT_TRUE(key.ok()) << key.error();
    // The search must pass over this entry, neither matching it nor failing on it.
    ASSERT_TRUE(key.value().set_dword("Name", 7).ok());
  }

  // `subkey` below the class key, with "NetCfgInstanceId" when given and a description.
  void driver(const std::string& subkey, const std::optional<std::string>& instance_id) {
    // Recorded first so the key is removed even if a later assertion fails.
    created_.push_back(driver_path(subkey));
    auto key = RegistryKey::create(RegistryRoot::LocalMachine, driver_path(subkey),
                                   platform::key_all_access);
    ASSERT_TRUE(key.ok()) << key.error();
    // Written every time, so a driver key without an identifier still holds a value.
    ASSERT_TRUE(key.value().set_string("DriverDesc", "Deskforge Test Adapter").ok());
    if (instance_id) {
      ASSERT_TRUE(key.value().set_string("NetCfgInstanceId", *instance_id).ok());
    }
  }

 private:
#ifdef _WIN32
  // "/f" deletes the key and everything below it without asking. The result is ignored.
  static void remove_key(const std::string& path) {
    (void)run_command("reg", {"delete", "HKLM\\" + path, "/f"});
  }
  // Parents that had to be created. They are deleted after created_ is handled.
  std::vector<std::string> new_parents_;
#endif
  // Every key path the helpers recorded, in the order they were recorded.
  std::vector<std::string> created_;
};

// Text, DWORD or nothing at all: what a driver-key value reads back as.
struct Stored {
  // Filled by a string read of the value.
  std::optional<std::string> text;
  // Filled by a DWORD read of the value. Equality compares both fields, so a REG_SZ "0" never
  // equals DWORD 0.
  std::optional<std::uint32_t> dword;
  bool operator==(const Stored&) const = default;
};
// GoogleTest finds this through the argument type to print a Stored in failure messages. No code
// in the file calls it.
[[maybe_unused]] void PrintTo(const Stored& stored, std::ostream* out) {
  if (stored.text) *out << "REG_SZ \"" << *stored.text << "\" ";
  if (stored.dword) *out << "REG_DWORD " << *stored.dword;
  if (!stored.text && !stored.dword) *out << "(absent)";
}
Stored sz(std::string text) {
  return {std::move(text), std::nullopt};
}
Stored dword(std::uint32_t value) {
  return {std::nullopt, value};
}

// All five names always get an entry, and an absent value is an empty Stored. This way a value
// that vanished makes a comparison fail. If the key cannot be opened, a non-fatal failure is
// recorded and the empty map returned equals no expected table.
std::map<std::string, Stored> driver_flags(const std::string& path) {
  auto key = RegistryKey::open(RegistryRoot::LocalMachine, path, platform::key_read);
  EXPECT_TRUE(key.ok()) << key.error();
  std::map<std::string, Stored> flags;
  if (!key) return flags;
  for (const char* name :
       {"PnPCapabilities", "EEE", "*GreenEthernet", "*InterruptModeration", "AutoPowerSaveMode"}) {
    Stored stored;
    if (auto text = key.value().get_string(name)) stored.text = text.value();
    if (auto number = key.value().get_dword(name)) stored.dword = number.value();
    flags[name] = stored;
  }
  return flags;
}

// nullopt when the key is missing or when no DWORD named NetworkThrottlingIndex can be read.
std::optional<std::uint32_t> throttling_index() {
  auto key = RegistryKey::open(RegistryRoot::LocalMachine, multimedia_system_profile_key,
                               platform::key_read);
  if (!key) return std::nullopt;
  auto value = key.value().get_dword("NetworkThrottlingIndex");
  if (!value) return std::nullopt;
  return value.value();
}

// The driver values each profile writes, over a key that held other values before.
const std::map<std::string, Stored> earlier_flags = {
    {"PnPCapabilities", dword(99)}, {"EEE", sz("9")},
    {"*GreenEthernet", sz("9")},    {"*InterruptModeration", sz("9")},
    {"AutoPowerSaveMode", sz("9")},
};

// Writes the same values as earlier_flags: DWORD 99 and four strings "9". After a run, any "9"
// shows a value the profile left alone.
void write_earlier_flags(const std::string& path) {
  auto key = RegistryKey::create(RegistryRoot::LocalMachine, path, platform::key_all_access);
  ASSERT_TRUE(key.ok()) << key.error();
  ASSERT_TRUE(key.value().set_dword("PnPCapabilities", 99).ok());
  for (const char* name : {"EEE", "*GreenEthernet", "*InterruptModeration", "AutoPowerSaveMode"}) {
    ASSERT_TRUE(key.value().set_string(name, "9").ok());
  }
}

// One profile's expected registry results.
struct ProfileRegistryCase {
  NicProfile profile;
  // Expected NetworkThrottlingIndex as a DWORD.
  std::uint32_t throttling;
  // Expected read-back of the five driver values, as driver_flags reports them.
  std::map<std::string, Stored> flags;
};
// The order must match the cases of EachProfileSetsItsPropertiesThrottlingAndDriverFlags, which
// checks both length and profile. Entry 0 is also taken as the Default result elsewhere. The "9"
// entries show what each profile leaves alone: Default and GamingLowLatency leave
// AutoPowerSaveMode, and Wireless leaves everything except PnPCapabilities and AutoPowerSaveMode.
const ProfileRegistryCase profile_registry_cases[] = {
    {NicProfile::Default,
     10,
     {{"PnPCapabilities", dword(0)},
      {"EEE", sz("1")},
      {"*GreenEthernet", sz("1")},
      {"*InterruptModeration", sz("1")},
      {"AutoPowerSaveMode", sz("9")}}},
    {NicProfile::GamingLowLatency,
     0xFFFFFFFF,
     {{"PnPCapabilities", dword(24)},
      {"EEE", sz("0")},
      {"*GreenEthernet", sz("0")},
      {"*InterruptModeration", sz("0")},
      {"AutoPowerSaveMode", sz("9")}}},
    {NicProfile::Wireless,
     0xFFFFFFFF,
     {{"PnPCapabilities", dword(24)},
      {"EEE", sz("9")},
      {"*GreenEthernet", sz("9")},
      {"*InterruptModeration", sz("9")},
      {"AutoPowerSaveMode", sz("0")}}},
};

// Labels for SCOPED_TRACE. A value outside the three named gives "?".
const char* profile_name(NicProfile profile) {
  switch (profile) {
    case NicProfile::Default:
      return "Default";
    case NicProfile::GamingLowLatency:
      return "GamingLowLatency";
    case NicProfile::Wireless:
      return "Wireless";
  }
  return "?";
}

#ifndef _WIN32

// The expected log lines have the form "LEVEL text", matching what log_lines gives back.
std::string info(const std::string& text) {
  return "INFO " + text;
}
std::string warning(const std::string& text) {
  return "WARNING " + text;
}
std::string error(const std::string& text) {
  return "ERROR " + text;
}

// Single-quotes `text` for /bin/sh.
std::string sh_quote(const std::string& text) {
  // Each apostrophe closes the quote, adds an escaped one and reopens it. For example, Bob's
  // becomes 'Bob'\''s'.
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// One branch of a stand-in's `case "$*"`: when the arguments match `pattern`, write the texts
// and exit with `code`.
std::string answer(const std::string& pattern, int code, const std::string& out = "",
                   const std::string& err = "") {
  // The texts are printed with printf '%s', so percent signs and backslashes in them come out
  // literally. `pattern` is a shell glob matched against all arguments joined by spaces. For
  // example, answer("*index=2*", 1) prints nothing and exits 1 for any command line that contains
  // "index=2".
  return pattern + ") printf '%s' " + sh_quote(out) + "; printf '%s' " + sh_quote(err) +
         " >&2; exit " + std::to_string(code) + ";;\n";
}

// The workstation of the native tests: registry hives in a fresh folder, and "powershell",
// "netsh" and "ipconfig" on PATH, each recording its arguments and exiting with 0 unless told
// otherwise.
struct Workstation {
  TempDir registry;
  // Members are built in declaration order, so the folder exists before the override names it.
  // They are destroyed in reverse, so the variable is restored before the folder goes.
  EnvOverride hives{"DESKFORGE_REGISTRY_DIR", registry.path().string()};
  StandInPrograms programs;

  Workstation() {
    // All three programs exist by default and succeed, so a test only rewrites the ones it wants
    // to fail.
    for (const char* program : {"powershell", "netsh", "ipconfig"}) stand_in(program);
  }

  // (Re)writes the stand-in `program` with `answers`, branches made by answer().
  void stand_in(const std::string& program, const std::string& answers = "") {
    // The script records the arguments, tries each branch, and falls through to exit 0 when none
    // matches. Adding the same name again replaces the earlier script.
    programs.add(program, programs.record_arguments(program + ".args") + "case \"$*\" in\n" +
                              answers + "esac\nexit 0\n");
  }
  // One argument list per run of `program`, in the order they happened.
  Runs runs(const std::string& program) const { return programs.recorded(program + ".args"); }
};

// The full argument list that one PowerShell run is expected to receive, with the UTF-8 output
// line placed before the script.
Args powershell(const std::string& script) {
  return {"-NoProfile", "-WindowStyle", "Hidden", "-Command",
          std::string(powershell_utf8_output) + script};
}

std::string set_property(const std::string& quoted_adapter, const std::string& name,
                         const std::string& value) {
  // `quoted_adapter` is inserted as it is, so callers pass the already escaped form. Name and
  // value are never escaped.
  return "Set-NetAdapterAdvancedProperty -Name '" + quoted_adapter + "' -DisplayName '" + name +
         "' -DisplayValue '" + value + "'";
}

// The four TCP settings that netsh receives on every run, after any DNS commands and in this
// order.
const Runs tcp_runs = {
    {"int", "tcp", "set", "global", "autotuninglevel=normal"},
    {"int", "tcp", "set", "global", "chimney=enabled"},
    {"int", "tcp", "set", "global", "rss=enabled"},
    {"int", "tcp", "set", "global", "ecncapability=enabled"},
};

Runs with_tcp(Runs dns_runs) {
  // DNS commands come first, then the TCP settings.
  dns_runs.insert(dns_runs.end(), tcp_runs.begin(), tcp_runs.end());
  return dns_runs;
}

// "Ethernet" with its driver key "0007"; the class key spells the identifier in lower case.
const std::string ethernet_id = "{6A1B2C3D-0E4F-4A5B-9C6D-7E8F9A0B1C2D}";
// The driver key seed_ethernet creates, and the path that a successful search for "Ethernet"
// returns.
const std::string ethernet_driver = driver_path("0007");

void seed_ethernet(AdapterKeys& keys, const std::string& name = "Ethernet") {
  // The connection key spells the identifier in upper case and the driver key in lower case, so
  // the search must compare identifiers without regard to case.
  keys.connection(ethernet_id, name);
  keys.driver("0007", "{6a1b2c3d-0e4f-4a5b-9c6d-7e8f9a0b1c2d}");
}

TEST(NetworkOptimization, EachProfileSetsItsPropertiesThrottlingAndDriverFlags) {
  struct Case {
    NicProfile profile;
    std::vector<std::pair<std::string, std::string>> properties;
  };
  const Case cases[] = {
      {NicProfile::Default,
       {{"Energy-Efficient Ethernet", "Enabled"},
        {"Flow Control", "Rx & Tx Enabled"},
        {"Interrupt Moderation", "Enabled"},
        {"Power Saving Mode", "Enabled"},
        {"Roaming Aggressiveness", "3. Medium"},
        {"MIMO Power Save Mode", "Auto SMPS"},
        {"Preferred Band", "1. No Preference"}}},
      {NicProfile::GamingLowLatency,
       {{"Energy-Efficient Ethernet", "Disabled"},
        {"Flow Control", "Disabled"},
        {"Interrupt Moderation", "Disabled"},
        {"Power Saving Mode", "Disabled"},
        {"Jumbo Packet", "Disabled"},
        {"Gigabit Lite", "Disabled"},
        {"Green Ethernet", "Disabled"},
        {"Advanced EEE", "Disabled"},
        {"ARP Offload", "Enabled"},
        {"NS Offload", "Enabled"}}},
      {NicProfile::Wireless,
       {{"Roaming Aggressiveness", "1. Lowest"},
        {"MIMO Power Save Mode", "No SMPS"},
        {"Throughput Booster", "Enabled"},
        {"Packet Coalescing", "Disabled"},
        {"Preferred Band", "3. Prefer 5GHz band"},
        {"Channel Width for 5GHz", "Auto"},
        {"Fat Channel Intolerant", "Disabled"}}},
  };
  // Both tables must line up entry for entry. The size check happens at compile time, and the
  // profile check runs on each pass.
  static_assert(std::size(cases) == std::size(profile_registry_cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& expected = profile_registry_cases[i];
    ASSERT_EQ(c.profile, expected.profile);
    SCOPED_TRACE(profile_name(c.profile));
    // A fresh workstation and fresh keys on each pass, so recorded runs and registry values from
    // earlier passes cannot leak in.
    Workstation ws;
    AdapterKeys keys;
    seed_ethernet(keys);
    // Pre-existing values, so the "9"s in the expected flags show which values this profile leaves
    // alone.
    write_earlier_flags(ethernet_driver);
    auto [tx, rx] = make_channel<TaskEvent>();

    // With DnsPreset::Unchanged, no DNS command runs and no DNS line is logged.
    auto done = optimize_network("Ethernet", c.profile, DnsPreset::Unchanged, tx);
    ASSERT_TRUE(done.ok()) << done.error();

    Runs scripts;
    // Each property is its own PowerShell run, in table order, with the adapter name needing no
    // escaping.
    for (const auto& [name, value] : c.properties) {
      scripts.push_back(powershell(set_property("Ethernet", name, value)));
    }
    EXPECT_EQ(ws.runs("powershell"), scripts);
    EXPECT_EQ(throttling_index(), expected.throttling);
    EXPECT_EQ(driver_flags(ethernet_driver), expected.flags);
    EXPECT_EQ(log_lines(rx),
              (std::vector<std::string>{info(start_line_prefix + "Ethernet ---"),
                                        info("Flushed DNS resolver cache."), info(all_done)}));
  }
}

TEST(NetworkOptimization, EachDnsPresetRunsItsCommands) {
  struct Case {
    DnsPreset preset;
    Runs dns_runs;
    std::vector<std::string> dns_lines;
  };
  // The name contains a space, yet it reaches netsh as one argument, without quotes.
  const std::string na = "name=Ethernet 2";
  const Case cases[] = {
      {DnsPreset::OptionA,
       {{"interface", "ip", "set", "dns", na, "source=static", "addr=208.67.220.220",
         "register=PRIMARY"},
        {"interface", "ip", "add", "dns", na, "addr=1.1.1.1", "index=2"}},
       {info("Static DNS set to 208.67.220.220 / 1.1.1.1")}},
      {DnsPreset::OptionB,
       {{"interface", "ip", "set", "dns", na, "source=static", "addr=1.0.0.1", "register=PRIMARY"},
        {"interface", "ip", "add", "dns", na, "addr=208.67.222.222", "index=2"}},
       {info("Static DNS set to 1.0.0.1 / 208.67.222.222")}},
      {DnsPreset::OptionC,
       {{"interface", "ip", "set", "dns", na, "source=static", "addr=9.9.9.9", "register=PRIMARY"},
        {"interface", "ip", "add", "dns", na, "addr=1.1.1.1", "index=2"}},
       {info("Static DNS set to 9.9.9.9 / 1.1.1.1")}},
      {DnsPreset::GoogleDns,
       {{"interface", "ip", "set", "dns", na, "source=static", "addr=8.8.8.8", "register=PRIMARY"},
        {"interface", "ip", "add", "dns", na, "addr=8.8.4.4", "index=2"}},
       {info("Static DNS set to 8.8.8.8 / 8.8.4.4")}},
      {DnsPreset::Dhcp,
       {{"interface", "ip", "set", "dns", na, "source=dhcp"}},
       {info("DNS set to DHCP.")}},
      // No DNS command, but the cache flush and the TCP settings still run.
      {DnsPreset::Unchanged, {}, {}},
  };
  for (const auto& c : cases) {
    // DnsPreset has no name helper, so the trace shows its number.
    SCOPED_TRACE(static_cast<int>(c.preset));
    Workstation ws;
    AdapterKeys keys;
    seed_ethernet(keys, "Ethernet 2");
    auto [tx, rx] = make_channel<TaskEvent>();

    auto done = optimize_network("Ethernet 2", NicProfile::Default, c.preset, tx);
    ASSERT_TRUE(done.ok()) << done.error();

    EXPECT_EQ(ws.runs("netsh"), with_tcp(c.dns_runs));
    // The flush runs once whatever the preset.
    EXPECT_EQ(ws.runs("ipconfig"), (Runs{{"/flushdns"}}));
    std::vector<std::string> lines = {info(start_line_prefix + "Ethernet 2 ---")};
    lines.insert(lines.end(), c.dns_lines.begin(), c.dns_lines.end());
    lines.push_back(info("Flushed DNS resolver cache."));
    lines.push_back(info(all_done));
    EXPECT_EQ(log_lines(rx), lines);
  }
}

TEST(NetworkOptimization, AdapterNameIsQuotedOnlyInsidePowerShell) {
  struct Case {
    std::string name;
    std::string quoted;
  };
  // The apostrophe and the right single quotation mark are both doubled. Backticks are doubled,
  // and * ? [ ] each get a backtick in front. For example, "LAN*? `x'" becomes "LAN`*`? ``x''".
  const Case cases[] = {
      {"Bob's LAN", "Bob''s LAN"},
      {"Bob\u2019s LAN", "Bob\u2019\u2019s LAN"},
      {"Connexion r\u00E9seau", "Connexion r\u00E9seau"},
      // -Name takes a wildcard pattern: "Ethernet [2]" would select "Ethernet 2".
      {"Ethernet [2]", "Ethernet `[2`]"},
      {"LAN*? `x'", "LAN`*`? ``x''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workstation ws;
    // Discovery hands out the name as PowerShell lists it.
    ws.stand_in("powershell",
                answer("*Get-NetAdapter*", 0, c.name + "\r\nWi-Fi\r\n") +
                    answer("*\"'Flow Control'\"*", 1, "", "flow control refused\r\n"));
    AdapterKeys keys;
    seed_ethernet(keys, c.name);
    write_earlier_flags(ethernet_driver);
    auto [tx, rx] = make_channel<TaskEvent>();

    const auto adapters = list_network_adapters();
    // Discovery trims the CRLF endings and keeps every character of the odd name.
    ASSERT_EQ(adapters, (std::vector<std::string>{c.name, "Wi-Fi"}));
    auto done = optimize_network(adapters[0], NicProfile::Default, DnsPreset::OptionC, tx);
    ASSERT_TRUE(done.ok()) << done.error();

    const auto scripts = ws.runs("powershell");
    // One discovery run plus the seven Default properties. Entry 1 is the first property and entry
    // 7 the last.
    ASSERT_EQ(scripts.size(), 1u + 7u);
    EXPECT_EQ(scripts[1],
              powershell(set_property(c.quoted, "Energy-Efficient Ethernet", "Enabled")));
    EXPECT_EQ(scripts[7], powershell(set_property(c.quoted, "Preferred Band", "1. No Preference")));
    // netsh gets the raw name, with no PowerShell escaping.
    EXPECT_EQ(
        ws.runs("netsh"),
        with_tcp({{"interface", "ip", "set", "dns", "name=" + c.name, "source=static",
                   "addr=9.9.9.9", "register=PRIMARY"},
                  {"interface", "ip", "add", "dns", "name=" + c.name, "addr=1.1.1.1", "index=2"}}));
    // The warning names the property, not the adapter, and the registry search found the key.
    EXPECT_EQ(log_lines(rx),
              (std::vector<std::string>{
                  info(start_line_prefix + c.name + " ---"),
                  warning("Set-NetAdapterAdvancedProperty (Flow Control) failed: flow control "
                          "refused"),
                  info("Static DNS set to 9.9.9.9 / 1.1.1.1"),
                  info("Flushed DNS resolver cache."),
                  info(all_done),
              }));
    // The Default values landed, so the driver key was found by the unescaped name in every case.
    EXPECT_EQ(driver_flags(ethernet_driver), profile_registry_cases[0].flags);
  }
}

TEST(NetworkOptimization, DnsFailuresAreCountedAndJoined) {
  // Globs for the two static DNS commands: "set" carries register=PRIMARY and "add" carries
  // index=2.
  const std::string primary = "*register=PRIMARY*";
  const std::string secondary = "*index=2*";
  struct Case {
    const char* what;
    DnsPreset preset;
    std::string netsh_answers;
    std::vector<std::string> dns_lines;
    std::string failure;
  };
  // In these cases, a failure message is stderr when there is any, otherwise stdout, and "exit
  // code N" when both are empty, with trailing line endings trimmed. The "Static DNS set" line
  // appears only where the secondary command succeeded. Counted failures are joined with " | ".
  const Case cases[] = {
      {"primary fails, secondary still set",
       DnsPreset::GoogleDns,
       answer(primary, 1, "", "The requested operation requires elevation.\r\n"),
       {error("netsh set primary dns failed: The requested operation requires elevation."),
        info("Static DNS set to 8.8.8.8 / 8.8.4.4")},
       "netsh set primary dns failed: The requested operation requires elevation."},
      {"both fail",
       DnsPreset::OptionA,
       answer(primary, 1) + answer(secondary, 2, "The object already exists.\r\n"),
       {error("netsh set primary dns failed: exit code 1"),
        error("netsh add secondary dns failed: The object already exists.")},
       "netsh set primary dns failed: exit code 1 | netsh add secondary dns failed: The object "
       "already exists."},
      {"only the secondary fails",
       DnsPreset::OptionB,
       answer(secondary, 1, "Element not found.\r\n"),
       {error("netsh add secondary dns failed: Element not found.")},
       "netsh add secondary dns failed: Element not found."},
      {"DHCP refused",
       DnsPreset::Dhcp,
       answer("*source=dhcp*", 1, "", "The interface is unknown.\n"),
       {error("netsh set dns dhcp failed: The interface is unknown.")},
       "netsh set dns dhcp failed: The interface is unknown."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Workstation ws;
    ws.stand_in("netsh", c.netsh_answers);
    AdapterKeys keys;
    seed_ethernet(keys);
    auto [tx, rx] = make_channel<TaskEvent>();

    auto done = optimize_network("Ethernet", NicProfile::Default, c.preset, tx);
    // A counted failure makes the whole operation fail even though every step ran. The log still
    // shows the flush, but not all_done.
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), c.failure);

    std::vector<std::string> lines = {info(start_line_prefix + "Ethernet ---")};
    lines.insert(lines.end(), c.dns_lines.begin(), c.dns_lines.end());
    lines.push_back(info("Flushed DNS resolver cache."));
    EXPECT_EQ(log_lines(rx), lines);
    // Every DNS command is tried despite failures, and the four TCP commands follow: one DHCP
    // command or two static ones, plus four.
    EXPECT_EQ(ws.runs("netsh").size(), (c.preset == DnsPreset::Dhcp ? 1u : 2u) + 4u);
  }
}

TEST(NetworkOptimization, PropertyFlushAndTcpFailuresOnlyWarn) {
  Workstation ws;
  // The first branch writes its message to stdout. The second prints nothing, so its warning reads
  // "exit code 1".
  ws.stand_in("powershell",
              answer("*\"'Jumbo Packet'\"*", 1, "No matching keywords found for Jumbo Packet\r\n") +
                  answer("*\"'NS Offload'\"*", 1));
  ws.stand_in("ipconfig",
              answer("/flushdns", 1, "The requested operation requires elevation.\r\n"));
  ws.stand_in("netsh", answer("*chimney=enabled*", 1, "",
                              "Set global command failed on IPv4 The parameter is incorrect.\r\n") +
                           answer("*rss=enabled*", 5) +
                           answer("*ecncapability=enabled*", 1, "Ok?\n"));
  AdapterKeys keys;
  seed_ethernet(keys);
  auto [tx, rx] = make_channel<TaskEvent>();

  // GamingLowLatency has ten properties, which makes the count of PowerShell runs below ten.
  auto done = optimize_network("Ethernet", NicProfile::GamingLowLatency, DnsPreset::Unchanged, tx);
  ASSERT_TRUE(done.ok()) << done.error();
  // Every property runs even after one fails.
  EXPECT_EQ(ws.runs("powershell").size(), 10u);
  EXPECT_EQ(ws.runs("netsh"), tcp_runs);
  // Warnings come in step order: properties, then the flush, then the TCP settings. None counts as
  // a failure, so the run ends with all_done.
  EXPECT_EQ(log_lines(rx),
            (std::vector<std::string>{
                info(start_line_prefix + "Ethernet ---"),
                warning("Set-NetAdapterAdvancedProperty (Jumbo Packet) failed: No matching "
                        "keywords found for Jumbo Packet"),
                warning("Set-NetAdapterAdvancedProperty (NS Offload) failed: exit code 1"),
                warning("ipconfig /flushdns failed: The requested operation requires elevation."),
                warning("netsh tcp (chimney=enabled) failed: Set global command failed on IPv4 The "
                        "parameter is incorrect."),
                warning("netsh tcp (rss=enabled) failed: exit code 5"),
                warning("netsh tcp (ecncapability=enabled) failed: Ok?"),
                info(all_done),
            }));
  // The registry step still wrote its value between the failing commands.
  EXPECT_EQ(throttling_index(), 0xFFFFFFFFu);
}

TEST(NetworkOptimization, WithoutPowerShellOneErrorAndTheLaterStepsStillRun) {
  Workstation ws;
  ws.programs.hide_other_programs();
  std::filesystem::remove(ws.programs.folder() / "powershell");
  AdapterKeys keys;
  seed_ethernet(keys);
  auto [tx, rx] = make_channel<TaskEvent>();

  auto done = optimize_network("Ethernet", NicProfile::Wireless, DnsPreset::GoogleDns, tx);
  ASSERT_FALSE(done.ok());
  const auto lines = log_lines(rx);
  // Exactly one ERROR for the seven Wireless properties, then DNS and the flush. There is no
  // all_done line because the launch failure counts.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], info(start_line_prefix + "Ethernet ---"));
  EXPECT_TRUE(lines[1].starts_with(error("Failed to execute powershell: "))) << lines[1];
  // Some reason text follows the fixed prefix. Its wording is not checked.
  EXPECT_GT(lines[1].size(), error("Failed to execute powershell: ").size());
  EXPECT_EQ(lines[2], info("Static DNS set to 8.8.8.8 / 8.8.4.4"));
  EXPECT_EQ(lines[3], info("Flushed DNS resolver cache."));
  // The operation's error is the logged line without its "ERROR " level.
  EXPECT_EQ(error(done.error()), lines[1]);

  // Both DNS commands and all four TCP commands were still tried.
  EXPECT_EQ(ws.runs("netsh").size(), 2u + 4u);
  EXPECT_EQ(throttling_index(), 0xFFFFFFFFu);
  // The driver key was still written with the Wireless value.
  EXPECT_EQ(driver_flags(ethernet_driver)["AutoPowerSaveMode"], sz("0"));
}

TEST(NetworkOptimization, MissingNetshAndIpconfig) {
  Workstation ws;
  ws.programs.hide_other_programs();
  std::filesystem::remove(ws.programs.folder() / "netsh");
  std::filesystem::remove(ws.programs.folder() / "ipconfig");
  AdapterKeys keys;
  seed_ethernet(keys);
  auto [tx, rx] = make_channel<TaskEvent>();

  auto done = optimize_network("Ethernet", NicProfile::Default, DnsPreset::OptionC, tx);
  ASSERT_FALSE(done.ok());
  const auto lines = log_lines(rx);
  // The start line, two DNS launch errors, one flush warning and four TCP warnings. There is no
  // DNS success, flush or all_done line.
  ASSERT_EQ(lines.size(), 1u + 2u + 1u + 4u) << ::testing::PrintToString(lines);
  const std::vector<std::string> levels = {"ERROR",   "ERROR",   "WARNING", "WARNING",
                                           "WARNING", "WARNING", "WARNING"};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const char* program = i == 3 ? "ipconfig" : "netsh";
    EXPECT_TRUE(lines[i].starts_with(levels[i - 1] + " Failed to execute " + program + ": "))
        << i << ": " << lines[i];
  }
  // Both failures in the operation's error, the ERROR words left out.
  EXPECT_EQ(error(done.error()), lines[1] + " | " + lines[2].substr(error("").size()));
}

TEST(NetworkOptimization, UnknownAdapterWarnsAndLeavesDriverKeysAlone) {
  Workstation ws;
  AdapterKeys keys;
  seed_ethernet(keys);
  write_earlier_flags(ethernet_driver);
  auto [tx, rx] = make_channel<TaskEvent>();

  // Names must match exactly, so lower-case "ethernet" finds no connection.
  auto done = optimize_network("ethernet", NicProfile::GamingLowLatency, DnsPreset::Unchanged, tx);
  // A missing driver key only warns, so the run still succeeds.
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(log_lines(rx),
            (std::vector<std::string>{info(start_line_prefix + "ethernet ---"),
                                      warning("Registry subkey not found for adapter "
                                              "'ethernet'"),
                                      info("Flushed DNS resolver cache."), info(all_done)}));
  // The driver key was never opened, so the earlier values stay.
  EXPECT_EQ(driver_flags(ethernet_driver), earlier_flags);
  // Throttling does not depend on the adapter lookup, so it was still written.
  EXPECT_EQ(throttling_index(), 0xFFFFFFFFu);
}

TEST(NetworkOptimization, UnwritableMachineHiveFailsTheThrottlingStep) {
  Workstation ws;
  // The stand-in's machine hive can be neither read nor replaced: a folder stands where it goes.
  std::filesystem::create_directories(ws.registry.path() / "HKEY_LOCAL_MACHINE.reg");
  auto [tx, rx] = make_channel<TaskEvent>();

  auto done = optimize_network("Ethernet", NicProfile::Default, DnsPreset::Unchanged, tx);
  ASSERT_FALSE(done.ok());
  // What follows the prefix is the platform's reason, and only its presence is checked.
  const std::string prefix = "Failed to open Multimedia\\SystemProfile registry key: ";
  EXPECT_TRUE(done.error().starts_with(prefix)) << done.error();
  EXPECT_GT(done.error().size(), prefix.size());
  // The throttling step runs before the adapter lookup. Its ERROR is counted, the lookup only
  // warns, and no all_done follows.
  EXPECT_EQ(log_lines(rx),
            (std::vector<std::string>{info(start_line_prefix + "Ethernet ---"), error(done.error()),
                                      warning("Registry subkey not found for adapter "
                                              "'Ethernet'"),
                                      info("Flushed DNS resolver cache.")}));
}

// Registry failures after the adapter was found. A folder beside the stand-in's machine hive
// makes its keys openable but unwritable (where the replacement hive is written) or not even
// openable for writing (where the writers' lock goes). Only the SystemProfile key that cannot
// be opened counts; the rest warn, and the driver key takes no value after its first failed
// write.
TEST(NetworkOptimization, RegistryWriteFailuresWarnAndOnlyTheSystemProfileKeyCounts) {
  const std::string opening_failed =
      "Failed to open Multimedia\\SystemProfile registry key: Is a directory";
  struct Case {
    const char* in_the_way;
    std::vector<std::string> lines;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"HKEY_LOCAL_MACHINE.reg.tmp",
       {info(start_line_prefix + "Ethernet ---"),
        warning("Failed to set NetworkThrottlingIndex: Is a directory"),
        warning("Failed writing NIC registry flags: Is a directory"),
        info("Flushed DNS resolver cache."), info(all_done)},
       std::nullopt},
      {"HKEY_LOCAL_MACHINE.lock",
       {info(start_line_prefix + "Ethernet ---"), error(opening_failed),
        warning("Failed opening NIC registry key " + ethernet_driver + ": Is a directory"),
        info("Flushed DNS resolver cache.")},
       opening_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in_the_way);
    Workstation ws;
    AdapterKeys keys;
    seed_ethernet(keys);
    write_earlier_flags(ethernet_driver);
    // The key is created first, so in the first case opening succeeds and only the value write
    // fails. That makes the missing value at the end proof that no write landed.
    ASSERT_TRUE(RegistryKey::create(RegistryRoot::LocalMachine, multimedia_system_profile_key,
                                    platform::key_all_access)
                    .ok());
    std::filesystem::remove(ws.registry.path() / c.in_the_way);  // the lock file, if one is there
    std::filesystem::create_directories(ws.registry.path() / c.in_the_way);
    auto [tx, rx] = make_channel<TaskEvent>();

    auto done =
        optimize_network("Ethernet", NicProfile::GamingLowLatency, DnsPreset::Unchanged, tx);
    EXPECT_EQ(log_lines(rx), c.lines);
    if (c.failure) {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error(), *c.failure);
    } else {
      EXPECT_TRUE(done.ok()) << done.error();
    }
    // The commands after the registry steps still ran.
    EXPECT_EQ(ws.runs("netsh"), tcp_runs);
    EXPECT_EQ(ws.runs("ipconfig"), Runs{{"/flushdns"}});
    // Neither case changed the driver values.
    EXPECT_EQ(driver_flags(ethernet_driver), earlier_flags);
    // The key exists but holds no NetworkThrottlingIndex.
    EXPECT_EQ(throttling_index(), std::nullopt);
  }
}

TEST(FindAdapterRegistryKey, NameMatchesExactlyAndIdentifierInAnyCase) {
  TempDir registry;
  EnvOverride hives{"DESKFORGE_REGISTRY_DIR", registry.path().string()};
  // Nothing seeded: neither key exists.
  EXPECT_EQ(find_adapter_registry_key("Ethernet"), std::nullopt);

  // Each key below is created in its own test hive and needs no deletion outside Windows.
  AdapterKeys keys;
  // Entries the search passes over: no connection, no name, a name that is a number.
  keys.connection("{00000000-0000-0000-0000-000000000001}", std::nullopt);
  keys.connection_with_numeric_name("{00000000-0000-0000-0000-000000000002}");
  // A subkey with no "Connection" child, which the search must skip.
  ASSERT_TRUE(RegistryKey::create(RegistryRoot::LocalMachine, connection_path("Descriptions"),
                                  platform::key_all_access)
                  .ok());
  keys.connection("{1AAAAAAA-0000-0000-0000-000000000000}", "Ethernet");
  keys.connection("{2BBBBBBB-0000-0000-0000-000000000000}", "Wi-Fi");
  // The same name twice: the first entry wins.
  keys.connection("{3CCCCCCC-0000-0000-0000-000000000000}", "Twin");
  keys.connection("{4DDDDDDD-0000-0000-0000-000000000000}", "Twin");
  keys.connection("{5EEEEEEE-0000-0000-0000-000000000000}", "Orphan");
  // Found under Network, but no driver key carries the identifier yet.
  EXPECT_EQ(find_adapter_registry_key("Ethernet"), std::nullopt);

  keys.driver("0000", std::nullopt);
  keys.driver("0001", "{2bbbbbbb-0000-0000-0000-000000000000}");
  keys.driver("0002", "{1AAAAAAA-0000-0000-0000-00000000000}");  // one digit short
  keys.driver("0003", "{4ddddddd-0000-0000-0000-000000000000}");
  keys.driver("0004", "{3cccccCC-0000-0000-0000-000000000000}");
  // This and the next entry both match {1AAAAAAA...} without regard to case. The test expects the
  // first of them, 0005.
  keys.driver("0005", "{1aaaaaaa-0000-0000-0000-000000000000}");
  keys.driver("0006", "{1AAAAAAA-0000-0000-0000-000000000000}");
  // A class subkey with no values, which the search must skip.
  ASSERT_TRUE(RegistryKey::create(RegistryRoot::LocalMachine, driver_path("Properties"),
                                  platform::key_all_access)
                  .ok());

  // Names are compared exactly, with no case folding and no trimming. A connection with no
  // matching driver gives nullopt, and so does an empty name.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Ethernet", driver_path("0005")},
      {"Wi-Fi", driver_path("0001")},
      {"Twin", driver_path("0004")},
      {"ethernet", std::nullopt},
      {"Ethernet ", std::nullopt},
      {"Orphan", std::nullopt},
      {"", std::nullopt},
      {"Nowhere", std::nullopt},
  };
  for (const auto& [adapter, expected] : cases) {
    EXPECT_EQ(find_adapter_registry_key(adapter), expected) << adapter;
  }
}

TEST(FindAdapterRegistryKey, NoClassKeyMeansNone) {
  TempDir registry;
  EnvOverride hives{"DESKFORGE_REGISTRY_DIR", registry.path().string()};
  AdapterKeys keys;
  keys.connection(ethernet_id, "Ethernet");
  // The connection exists but the class key does not.
  EXPECT_EQ(find_adapter_registry_key("Ethernet"), std::nullopt);
  // Adds the same connection again along with the driver key. The class key now exists.
  seed_ethernet(keys);
  EXPECT_EQ(find_adapter_registry_key("Ethernet"), ethernet_driver);
}

// The operation around the procedure: its events in order, and `Finished` for it.
std::vector<TaskEvent> run_task(NicProfile profile, DnsPreset dns) {
  // The runtime lives only for this call. Its blocking pool runs the job.
  Runtime runtime(1, 1);
  auto [tx, rx] = make_channel<TaskEvent>();
  std::promise<void> done;
  // The coroutine lambda captures nothing and takes everything as parameters, because parameters
  // are copied into the coroutine frame while lambda captures would not be. `done` is a reference,
  // which holds because this function waits for it before returning.
  runtime.spawn([](EventSender events, NicProfile profile, DnsPreset dns, asio::thread_pool& pool,
                   std::promise<void>& done) -> asio::awaitable<void> {
    // Captures by value, because the job runs on a pool thread after this statement.
    auto job = [profile, dns, events] {
      return optimize_network("Ethernet", profile, dns, events);
    };
    co_await run_operation_job(Operation::NetworkOptimization, events, pool, std::move(job));
    done.set_value();
  }(tx, profile, dns, runtime.blocking_pool(), done));
  // `done` is set only after run_operation_job returns. The tests rely on that to have every
  // event, Finished included, in the channel before draining.
  done.get_future().wait();
  return rx.drain();
}

TEST(NetworkOptimizationTask, ReportsTheOutcomeLast) {
  {
    Workstation ws;
    AdapterKeys keys;
    seed_ethernet(keys);
    const auto events = run_task(NicProfile::Default, DnsPreset::Dhcp);
    // At least the log line, the Status and the Finished event.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(log_lines(events).back(), info(all_done));
    // The Status event comes just before Finished.
    EXPECT_EQ(std::get<Status>(events[events.size() - 2]).text,
              "Network & DNS Optimization applied successfully!");
    EXPECT_EQ(std::get<Finished>(events.back()).operation, Operation::NetworkOptimization);
    EXPECT_EQ(std::get<Finished>(events.back()).outcome, OperationOutcome::Succeeded);
  }
  {
    Workstation ws;
    // Both static DNS commands fail with empty output, so each reads "exit code 1".
    ws.stand_in("netsh", answer("*register=PRIMARY*", 1) + answer("*index=2*", 1));
    AdapterKeys keys;
    seed_ethernet(keys);
    const auto events = run_task(NicProfile::Default, DnsPreset::OptionA);
    ASSERT_GE(events.size(), 4u);
    const std::string joined =
        "netsh set primary dns failed: exit code 1 | netsh add secondary dns failed: exit code 1";
    // Each counted failure is logged where it happened and once more, joined, at the end.
    EXPECT_EQ(log_lines(events),
              (std::vector<std::string>{info(start_line_prefix + "Ethernet ---"),
                                        error("netsh set primary dns failed: exit code 1"),
                                        error("netsh add secondary dns failed: exit code 1"),
                                        info("Flushed DNS resolver cache."), error(joined)}));
    // The joined error is the Log event just before Status and Finished.
    EXPECT_EQ(std::get<Log>(events[events.size() - 3]).text, joined);
    EXPECT_EQ(std::get<Status>(events[events.size() - 2]).text,
              "Error applying Network Optimization!");
    EXPECT_EQ(std::get<Finished>(events.back()).operation, Operation::NetworkOptimization);
    EXPECT_EQ(std::get<Finished>(events.back()).outcome, OperationOutcome::Failed);
  }
}

#else  // _WIN32

// Under Wine, with the real registry: Wine has no network adapter keys of its own, so the test
// seeds them, named after this process so that parallel runs do not meet.
TEST(NetworkOptimizationWine, SeededAdapterFoundAndTunedByProfile) {
  // The process ID makes the names unique to this run. It is padded with zeros to the twelve
  // digits of the identifier's last group. For example, ID 4321 gives a last group of
  // "000000004321".
  const std::string tag = std::to_string(GetCurrentProcessId());
  const std::string id =
      "{DF0C0DE0-0000-4000-8000-" + std::string(12 - tag.size(), '0') + tag + "}";
  std::string id_lower = id;
  // The driver key gets the identifier in lower case, so the case-insensitive match is exercised
  // on the real registry.
  for (auto& ch : id_lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A non-ASCII name, so the UTF-8 round trip through the registry is checked.
  const std::string adapter = "Connexion r\u00E9seau " + tag;
  const std::string driver = "D" + tag;

  // The throttling value as it was, to be put back at the end.
  const bool had_system_profile =
      RegistryKey::open(RegistryRoot::LocalMachine, multimedia_system_profile_key,
                        platform::key_read)
          .ok();
  const auto earlier_throttling = throttling_index();
  // Its destructor runs at the end of the test even after failed EXPECTs. It was declared before
  // `keys`, so the adapter keys are removed first.
  struct Restore {
    bool had_key;
    std::optional<std::uint32_t> value;
    ~Restore() {
      // The key did not exist before the test, so it is removed entirely.
      if (!had_key) {
        (void)run_command("reg",
                          {"delete", std::string("HKLM\\") + multimedia_system_profile_key, "/f"});
        return;
      }
      auto key = RegistryKey::open(RegistryRoot::LocalMachine, multimedia_system_profile_key,
                                   platform::key_all_access);
      if (!key) return;
      if (value) {
        (void)key.value().set_dword("NetworkThrottlingIndex", *value);
      } else {
        (void)key.value().delete_value("NetworkThrottlingIndex");
      }
    }
  } restore{had_system_profile, earlier_throttling};

  AdapterKeys keys;
  keys.connection(id, adapter);
  keys.driver(driver, id_lower);

  EXPECT_EQ(find_adapter_registry_key(adapter), driver_path(driver));
  // Only an ASCII letter differs in case, and there is no match.
  EXPECT_EQ(find_adapter_registry_key("connexion r\u00E9seau " + tag), std::nullopt);
  // Only the non-ASCII letter differs in case, and there is still no match.
  EXPECT_EQ(find_adapter_registry_key("Connexion r\u00C9seau " + tag), std::nullopt);

  // Each profile runs over the same driver key in table order. The earlier values are rewritten on
  // each pass so that the "9"s show what this profile leaves.
  for (const auto& expected : profile_registry_cases) {
    SCOPED_TRACE(profile_name(expected.profile));
    write_earlier_flags(driver_path(driver));
    auto [tx, rx] = make_channel<TaskEvent>();
    // Wine's own console tools answer the commands; only the registry matters here.
    (void)optimize_network(adapter, expected.profile, DnsPreset::Unchanged, tx);
    EXPECT_EQ(throttling_index(), expected.throttling);
    EXPECT_EQ(driver_flags(driver_path(driver)), expected.flags);
    for (const auto& line : log_lines(rx)) {
      // Drops everything up to the first space, which is the level word.
      const std::string text = line.substr(line.find(' ') + 1);  // after the level
      EXPECT_FALSE(text.starts_with("Registry subkey not found")) << line;
      EXPECT_FALSE(text.starts_with("Failed to open Multimedia")) << line;
    }
  }
}

#endif

}  // namespace
}  // namespace deskforge
