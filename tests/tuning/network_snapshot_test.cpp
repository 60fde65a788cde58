#include "tuning/network_snapshot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "support/env_override.h"
#include "support/paths.h"
#include "tuning/run_as_admin_restore.h"
#include "tuning/saved_settings.h"

namespace deskforge {
namespace {

using Servers = std::optional<std::vector<std::string>>;
using Tcp = std::vector<std::pair<std::string, std::string>>;

const std::string eee =
    R"({"DisplayName":"Energy-Efficient Ethernet","DisplayValue":"Enabled","RegistryKeyword":"*EEE","RegistryValue":["1"],"RegistryDataType":1})";
const std::string speed =
    R"({"DisplayName":"Speed & Duplex","DisplayValue":"Auto","RegistryKeyword":"*SpeedDuplex","RegistryValue":["0"],"RegistryDataType":1})";
const std::string tcp_fields =
    R"("AutoTuningLevelLocal":"HighlyRestricted","EcnCapability":"Disabled","ReceiveSideScaling":"Enabled","Chimney":"Disabled")";

// What the reading script's output gives: the properties a profile sets (others left out), the
// DNS servers from NameServer (empty: DHCP) and the TCP settings in netsh's words.
TEST(NetworkSnapshot, ReadingScriptOutput) {
  struct Case {
    const char* what;
    std::string output;
    std::vector<std::string> keywords;
    Servers servers;
  };
  const Case cases[] = {
      {"static servers, comma-separated; an unrelated property left out",
       R"({"Properties":[)" + eee + "," + speed + R"(],"NameServer":"10.0.0.1,10.0.0.2",)" +
           tcp_fields + "}\r\n",
       {"*EEE"},
       std::vector<std::string>{"10.0.0.1", "10.0.0.2"}},
      {"blank-separated servers, after a byte-order mark",
       "\xEF\xBB\xBF"
       R"({"Properties":[)" +
           eee + R"(],"NameServer":"10.0.0.1 10.0.0.2",)" + tcp_fields + "}",
       {"*EEE"},
       std::vector<std::string>{"10.0.0.1", "10.0.0.2"}},
      {"DHCP, one property not in a list",
       R"({"Properties":)" + eee + R"(,"NameServer":"",)" + tcp_fields + "}",
       {"*EEE"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto settings = parse_network_read(c.output, "Ethernet");
    ASSERT_TRUE(settings) << settings.error();
    std::vector<std::string> keywords;
    for (const auto& property : settings.value().properties) keywords.push_back(property.keyword);
    EXPECT_EQ(keywords, c.keywords);
    EXPECT_EQ(settings.value().properties[0].value, std::vector<std::string>{"1"});
    EXPECT_EQ(settings.value().dns_servers, c.servers);
    EXPECT_EQ(settings.value().tcp, (Tcp{{"autotuninglevel", "highlyrestricted"},
                                         {"chimney", "disabled"},
                                         {"rss", "enabled"},
                                         {"ecncapability", "disabled"}}));
  }
  // What is not the reading script's object, or properties in no form it writes, fail loudly.
  const std::pair<std::string, std::string> refused[] = {
      {"Get-NetAdapter : No MSFT_NetAdapter objects found",
       "Get-NetAdapter : No MSFT_NetAdapter objects found"},
      {R"({"Properties":"Jumbo Packet","NameServer":"",)" + tcp_fields + "}",
       "unexpected advanced properties: \"Jumbo Packet\""},
      {R"({"Properties":[)" + eee + R"(,7],"NameServer":"",)" + tcp_fields + "}",
       "unexpected advanced properties: 7"},
  };
  for (const auto& [output, error] : refused) {
    auto read = parse_network_read(output, "X");
    ASSERT_FALSE(read) << output;
    EXPECT_EQ(read.error(), "The network settings of X could not be read: " + error);
  }
}

TEST(NetworkSnapshot, SavedFileReadsBackTheSame) {
  NetworkSettings settings;
  settings.adapter = "Ethernet [2]";
  settings.properties = {{"Jumbo Packet", "9014 Bytes", "*JumboPacket", {"9014"}, 1}};
  settings.network_throttling = {platform::RegistryRoot::LocalMachine,
                                 "SOFTWARE\\x",
                                 "NetworkThrottlingIndex",
                                 SavedRegistryValue::Type::Absent,
                                 0,
                                 ""};
  settings.driver_values = {
      {platform::RegistryRoot::LocalMachine, "SYSTEM\\d", "PnPCapabilities",
       SavedRegistryValue::Type::Dword, 24, ""},
      {platform::RegistryRoot::LocalMachine, "SYSTEM\\d", "EEE", SavedRegistryValue::Type::String,
       0, "1"},
  };
  settings.tcp = {{"autotuninglevel", "normal"},
                  {"chimney", "disabled"},
                  {"rss", "enabled"},
                  {"ecncapability", "enabled"}};
  for (const Servers& servers : {Servers{}, Servers{{"10.0.0.1", "10.0.0.2"}}}) {
    settings.dns_servers = servers;
    auto back = network_settings_from_json(network_settings_json(settings));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back.value().adapter, settings.adapter);
    ASSERT_EQ(back.value().properties.size(), 1u);
    EXPECT_EQ(back.value().properties[0].keyword, "*JumboPacket");
    EXPECT_EQ(back.value().properties[0].value, std::vector<std::string>{"9014"});
    EXPECT_EQ(back.value().network_throttling.type, SavedRegistryValue::Type::Absent);
    ASSERT_EQ(back.value().driver_values.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(back.value().driver_values[i].same_data(settings.driver_values[i])) << i;
      // Where a value goes is never taken from the file.
      EXPECT_EQ(back.value().driver_values[i].key, "");
    }
    EXPECT_EQ(back.value().dns_servers, servers);
    EXPECT_EQ(back.value().tcp, settings.tcp);
  }
  EXPECT_FALSE(network_settings_from_json("{\"adapter\": \"x\"}"));
}

// The reading script names the adapter as a literal in both of its -Name parameters.
TEST(NetworkSnapshot, ReadingScriptNamesTheAdapterLiterally) {
  const std::string script = network_read_script("Bob's [2]");
  const std::string name = "-Name 'Bob''s `[2`]'";
  const auto first = script.find(name);
  ASSERT_NE(first, std::string::npos) << script;
  EXPECT_NE(script.find(name, first + 1), std::string::npos) << script;
  EXPECT_EQ(script.find("[2]"), std::string::npos);
}

// The baseline is written once, the last every time; each adapter has files of its own.
TEST(SavedSettings, BaselineOnceLastEveryTime) {
  testing::TempDir program;
  const auto folder = saved_settings_folder(program.path());
  EXPECT_EQ(network_subject("Ethernet [2]"), "network-Ethernet%20%5B2%5D");
  const std::string subject = network_subject("Ethernet [2]");
  EXPECT_FALSE(has_snapshot(folder, subject, SnapshotKind::Baseline));
  EXPECT_FALSE(load_snapshot(folder, subject, SnapshotKind::Last));
  for (const char* json : {"first", "second"}) {
    auto stored = store_snapshot(folder, subject, json);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored.value(), snapshot_path(folder, subject, SnapshotKind::Baseline));
    EXPECT_EQ(load_snapshot(folder, subject, SnapshotKind::Last).value(), json);
  }
  EXPECT_EQ(load_snapshot(folder, subject, SnapshotKind::Baseline).value(), "first");
  EXPECT_FALSE(has_snapshot(folder, network_subject("Ethernet 2"), SnapshotKind::Baseline));
}

// Only nothing there is "no baseline": a folder where the baseline goes fails the recording,
// and nothing is written, the last snapshot neither.
TEST(SavedSettings, ABaselineThatIsNoFileFailsTheRecording) {
  testing::TempDir program;
  const auto folder = saved_settings_folder(program.path());
  const std::string subject = network_subject("Ethernet");
  const auto baseline = snapshot_path(folder, subject, SnapshotKind::Baseline);
  std::filesystem::create_directories(baseline);
  const std::string not_a_file = platform::path_to_utf8(baseline) + " is not a file";
  auto stored = store_snapshot(folder, subject, "{}");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), not_a_file);
  EXPECT_FALSE(std::filesystem::exists(snapshot_path(folder, subject, SnapshotKind::Last)));
  EXPECT_TRUE(std::filesystem::is_directory(baseline));
  EXPECT_FALSE(snapshot_exists(folder, subject, SnapshotKind::Baseline));
  EXPECT_FALSE(has_snapshot(folder, subject, SnapshotKind::Baseline));
  auto loaded = load_snapshot(folder, subject, SnapshotKind::Baseline);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), not_a_file);
}

#ifndef _WIN32
// Only a value or key that is not there is "absent": a registry that cannot be read fails the
// recording before anything is saved, so that Restore never deletes data it did not see.
TEST(SavedSettings, AnUnreadableRegistryFailsTheRecording) {
  testing::TempDir hives;
  testing::TempDir program;
  testing::EnvOverride registry{"DESKFORGE_REGISTRY_DIR", hives.path().string()};
  const RunAsAdminPrograms programs = {"D:\\a.exe", "D:\\b.exe", "D:\\c.exe"};
  const auto folder = saved_settings_folder(program.path());
  auto [tx, rx] = make_channel<TaskEvent>();
  // Nothing there at all: every value absent, and saved.
  ASSERT_TRUE(run_as_admin_recording(programs, folder, tx)());
  const auto saved = nlohmann::json::parse(
      load_snapshot(folder, run_as_admin_subject, SnapshotKind::Baseline).value());
  for (const auto& value : saved.at("values")) EXPECT_EQ(value.at("type"), "absent");
  std::filesystem::remove_all(folder);
  // A machine hive the stand-in cannot read.
  ASSERT_TRUE(platform::replace_file(hives.path() / "HKEY_LOCAL_MACHINE.reg", "[not a key\r\n"));
  auto recorded = run_as_admin_recording(programs, folder, tx)();
  ASSERT_FALSE(recorded);
  EXPECT_TRUE(
      recorded.error().starts_with("The Run As Admin value HKLM\\…\\Layers: D:\\a.exe "
                                   "could not be read: "))
      << recorded.error();
  EXPECT_TRUE(recorded.error().ends_with("; nothing was changed")) << recorded.error();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// The demo workstation's adapter "Ethernet" for Restore: the demo's "powershell" and "netsh"
// stand-ins first on PATH, answering from network-state.json in a fresh folder (`state`, or
// else made by the demo's own module, with the demo driver's properties, the internal DNS
// servers and the TCP settings), and registry hives of its own holding the adapter's
// connection, its driver key (EEE "1") and the SystemProfile key.
class DemoAdapter {
 public:
  explicit DemoAdapter(const std::string& state = "") {
    if (state.empty()) {
      const std::string seed =
          "python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); "
          "import network_state as ns; s = ns.load(); "
          "ns.adapter(s, \"Ethernet\"); ns.save(s)' '" +
          std::string(DESKFORGE_PROJECT_DIR) + "/demo'";
      EXPECT_EQ(std::system(seed.c_str()), 0) << seed;
    } else {
      testing::write_text(state_file(), state);
    }
    using platform::RegistryKey;
    using platform::RegistryRoot;
    const std::string id = "{6A1B2C3D-0E4F-4A5B-9C6D-7E8F9A0B1C2D}";
    auto connection =
        RegistryKey::create(RegistryRoot::LocalMachine,
                            std::string(network_connections_key) + "\\" + id + "\\Connection",
                            platform::key_all_access);
    EXPECT_TRUE(connection && connection.value().set_string("Name", "Ethernet"));
    auto driver =
        RegistryKey::create(RegistryRoot::LocalMachine, driver_key(), platform::key_all_access);
    EXPECT_TRUE(driver && driver.value().set_string("NetCfgInstanceId", id) &&
                driver.value().set_string("EEE", "1"));
    auto profile = RegistryKey::create(RegistryRoot::LocalMachine, multimedia_system_profile_key,
                                       platform::key_all_access);
    EXPECT_TRUE(profile && profile.value().set_dword(network_throttling_value, 10));
  }

  static std::string driver_key() { return std::string(network_class_key) + "\\0007"; }

  // The adapter's and the machine's network settings as the stand-ins keep them.
  std::filesystem::path state_file() const { return root_.path() / "network-state.json"; }
  nlohmann::json state() const { return nlohmann::json::parse(testing::read_text(state_file())); }
  std::string property(const std::string& display_name) const {
    const nlohmann::json now = state();
    for (const auto& p : now["adapters"]["Ethernet"]["properties"]) {
      if (p["display_name"] == display_name) return p["value"].get<std::string>();
    }
    return "no such property";
  }
  std::optional<std::string> driver_value(const std::string& name) const {
    auto key = platform::RegistryKey::open(platform::RegistryRoot::LocalMachine, driver_key(),
                                           platform::key_read);
    if (!key) return std::nullopt;
    auto value = key.value().get_string(name);
    return value ? std::optional<std::string>(value.value()) : std::nullopt;
  }
  // Every command line the stand-ins were given.
  std::string calls() const { return testing::read_text(root_.path() / "calls.log"); }
  const std::filesystem::path& folder() const { return program_.path(); }

 private:
  testing::TempDir root_;
  testing::TempDir hives_;
  testing::TempDir program_;
  testing::EnvOverride demo_root_{"DESKFORGE_DEMO_ROOT", root_.path().string()};
  testing::EnvOverride registry_{"DESKFORGE_REGISTRY_DIR", hives_.path().string()};
  testing::EnvOverride path_{"PATH", std::string(DESKFORGE_PROJECT_DIR) + "/demo/bin:" +
                                         (std::getenv("PATH") ? std::getenv("PATH") : "")};
};

// A damaged saved file: each value in a form Network Optimization never records or writes is
// skipped with a WARNING naming it and why and is not written (no command carries it, the
// stand-ins keep their value), the good values are still restored, and the restore fails,
// counting the skipped value as not restored.
TEST(NetworkRestore, ValuesNotTheProgramsAreSkippedAndFailTheRestore) {
  using Json = nlohmann::json;
  const auto property_at = [](Json& saved, const std::string& name) -> Json& {
    for (auto& p : saved["advanced_properties"]) {
      if (p["display_name"] == name) return p;
    }
    throw std::runtime_error("no saved property " + name);
  };
  const auto driver_value_at = [](Json& saved, const std::string& name) -> Json& {
    for (auto& v : saved["driver_values"]) {
      if (v["name"] == name) return v;
    }
    throw std::runtime_error("no saved driver value " + name);
  };
  const std::vector<std::string> internal_dns = {"10.20.0.53", "10.20.0.54"};
  const std::vector<std::string> good_dns = {"10.1.1.1", "10.1.1.2"};
  struct Case {
    const char* what;
    std::function<void(Json&)> damage;
    std::string warning;  // empty: none, and the restore succeeds
    std::string never_called;
    std::function<bool(const DemoAdapter&)> left_alone;
    std::size_t added = 0;  // entries the damage adds to the 28 of the file
    std::vector<std::string> dns_after = {"10.1.1.1", "10.1.1.2"};
  };
  const Case cases[] = {
      {"a file as the program writes it", [](Json&) {}, "", "", nullptr},
      {"a keyword other than the adapter's",
       [&](Json& saved) {
         property_at(saved, "Jumbo Packet")["keyword"] = "*JumboFrame";
         property_at(saved, "Jumbo Packet")["value"] = {"4088"};
       },
       "Jumbo Packet: saved keyword \"*JumboFrame\" is not the adapter's keyword "
       "\"*JumboPacket\"; skipped",
       "JumboFrame", [](const DemoAdapter& a) { return a.property("Jumbo Packet") == "9014"; }},
      {"a value with a quote",
       [&](Json& saved) { property_at(saved, "Jumbo Packet")["value"] = {"4088' -Verbose; '"}; },
       "Jumbo Packet: saved value \"4088' -Verbose; '\" is not one Network Optimization writes; "
       "skipped",
       "4088", [](const DemoAdapter& a) { return a.property("Jumbo Packet") == "9014"; }},
      {"a value with a line break",
       [&](Json& saved) { property_at(saved, "Jumbo Packet")["value"] = {"4088\nINFO forged"}; },
       "Jumbo Packet: saved value \"4088\\nINFO forged\" is not one Network Optimization "
       "writes; skipped",
       "4088", [](const DemoAdapter& a) { return a.property("Jumbo Packet") == "9014"; }},
      {"a property no profile sets",
       [&](Json& saved) {
         saved["advanced_properties"].push_back({{"display_name", "Speed & Duplex"},
                                                 {"display_value", "100 Mbps Full Duplex"},
                                                 {"keyword", "*SpeedDuplex"},
                                                 {"value", {"4"}},
                                                 {"type", 1}});
       },
       "Speed & Duplex: not a value Network Optimization writes; skipped", "SpeedDuplex",
       [](const DemoAdapter& a) { return a.property("Speed & Duplex") == "0"; }, 1},
      {"a DNS server followed by a command",
       [](Json& saved) {
         saved["dns"]["servers"] = {"8.8.8.8; calc.exe", "1.1.1.1"};
       },
       "DNS servers: saved server \"8.8.8.8; calc.exe\" is not an IPv4 or IPv6 address; skipped",
       "calc.exe", nullptr, 0, internal_dns},
      {"a DNS server out of range", [](Json& saved) { saved["dns"]["servers"] = {"999.1.1.1"}; },
       "DNS servers: saved server \"999.1.1.1\" is not an IPv4 or IPv6 address; skipped",
       "999.1.1.1", nullptr, 0, internal_dns},
      {"a TCP word netsh does not take",
       [](Json& saved) { saved["tcp"]["rss"] = "enabled chimney=enabled"; },
       "rss: saved value \"enabled chimney=enabled\" is not one netsh takes for it; skipped",
       "rss=", [](const DemoAdapter& a) { return a.state()["tcp"]["rss"] == "enabled"; }},
      {"a driver value no profile writes",
       [](Json& saved) {
         saved["driver_values"].push_back({{"root", "HKLM"},
                                           {"key", ""},
                                           {"name", "Planted"},
                                           {"type", "REG_SZ"},
                                           {"data", "x"}});
       },
       "Planted: not a value Network Optimization writes; skipped", "",
       [](const DemoAdapter& a) { return !a.driver_value("Planted"); }, 1},
      {"a driver value's text not in the drivers' form",
       [&](Json& saved) {
         driver_value_at(saved, "*GreenEthernet") = {{"root", "HKLM"},
                                                     {"key", ""},
                                                     {"name", "*GreenEthernet"},
                                                     {"type", "REG_SZ"},
                                                     {"data", "0 "}};
       },
       "*GreenEthernet: saved value \"0 \" is not one Network Optimization writes; skipped", "",
       [](const DemoAdapter& a) { return !a.driver_value("*GreenEthernet"); }},
  };
  // Each case starts from the same adapter: the first one's state, and the file the program
  // saves from it.
  std::string seeded;
  Json as_seeded;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DemoAdapter adapter(seeded);
    if (seeded.empty()) {
      seeded = testing::read_text(adapter.state_file());
      auto now = read_network_settings("Ethernet");
      ASSERT_TRUE(now) << now.error();
      as_seeded = Json::parse(network_settings_json(now.value()));
    }
    // Values that differ from the adapter's now: Flow Control, the DNS servers, the TCP
    // auto-tuning level and EEE in the driver key.
    Json saved = as_seeded;
    property_at(saved, "Flow Control")["value"] = {"0"};
    property_at(saved, "Flow Control")["display_value"] = "Disabled";
    saved["dns"] = {{"servers", good_dns}};
    saved["tcp"]["autotuninglevel"] = "normal";
    driver_value_at(saved, "EEE")["data"] = "0";
    c.damage(saved);
    const auto folder = saved_settings_folder(adapter.folder());
    ASSERT_TRUE(store_snapshot(folder, network_subject("Ethernet"), saved.dump()));

    auto [tx, rx] = make_channel<TaskEvent>();
    auto restored = restore_network("Ethernet", SnapshotKind::Baseline, folder, tx);
    std::vector<std::string> warnings;
    std::string last;
    for (const auto& event : rx.drain()) {
      const auto* log = std::get_if<Log>(&event);
      if (!log) continue;
      EXPECT_EQ(log->text.find('\n'), std::string::npos) << log->text;
      if (log->level == "WARNING") warnings.push_back(log->text);
      last = log->level + " " + log->text;
    }
    if (c.warning.empty()) {
      ASSERT_TRUE(restored) << restored.error();
      EXPECT_EQ(warnings, std::vector<std::string>{});
      EXPECT_EQ(last, "INFO Restored 28 of 28 network settings.");
    } else {
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error(),
                fmt::format("Restored {} of {} network settings.", 27 + c.added, 28 + c.added));
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
      if (!c.never_called.empty()) {
        EXPECT_EQ(adapter.calls().find(c.never_called), std::string::npos) << adapter.calls();
      }
      if (c.left_alone) {
        EXPECT_TRUE(c.left_alone(adapter));
      }
    }
    // The good values are back.
    EXPECT_EQ(adapter.property("Flow Control"), "0");
    EXPECT_EQ(adapter.state()["adapters"]["Ethernet"]["dns"], Json(c.dns_after));
    EXPECT_EQ(adapter.state()["tcp"]["autotuninglevel"], "normal");
    EXPECT_EQ(adapter.driver_value("EEE"), "0");
  }
}

// A saved file names places and values of its own: Restore writes only the six values Run As
// Admin owns, with the data the file gives for each when it is plain text, and skips the rest
// with a WARNING; each skipped entry counts as not restored and fails the restore.
TEST(SavedSettings, RunAsAdminRestoreWritesOnlyItsOwnValues) {
  using platform::RegistryKey;
  using platform::RegistryRoot;
  testing::TempDir hives;
  testing::TempDir program;
  testing::EnvOverride registry{"DESKFORGE_REGISTRY_DIR", hives.path().string()};
  const RunAsAdminPrograms programs = {"D:\\kd\\swdir\\desktop.exe", "D:\\lumidor.exe",
                                       "D:\\kd\\swdir\\vistara.exe"};
  const auto folder = saved_settings_folder(program.path());
  const nlohmann::json planted = {
      {"values",
       {
           // Its own value, with a key of the file's choosing: the data goes to the Layers key.
           {{"root", "HKLM"},
            {"key", "SOFTWARE\\Planted"},
            {"name", programs[0]},
            {"type", "REG_SZ"},
            {"data", "~ HIGHDPIAWARE"}},
           // A value Run As Admin never writes, in its own key.
           {{"root", "HKLM"},
            {"key", compatibility_layers_key},
            {"name", "C:\\other.exe"},
            {"type", "REG_SZ"},
            {"data", "~ RUNASADMIN"}},
           {{"root", "HKCU"},
            {"key", "Software\\Planted"},
            {"name", programs[2]},
            {"type", "REG_DWORD"},
            {"data", 7}},
           // Its own value, with data that is no plain text.
           {{"root", "HKCU"},
            {"key", compatibility_layers_key},
            {"name", programs[1]},
            {"type", "REG_SZ"},
            {"data", "~ RUNASADMIN\r\nINFO forged"}},
       }}};
  ASSERT_TRUE(store_snapshot(folder, run_as_admin_subject, planted.dump()));
  auto [tx, rx] = make_channel<TaskEvent>();
  auto restored = restore_run_as_admin(programs, SnapshotKind::Baseline, folder, tx);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), "Restored 2 of 4 Run As Admin values.");
  std::vector<std::string> lines;
  for (const auto& event : rx.drain()) {
    if (const auto* log = std::get_if<Log>(&event)) lines.push_back(log->level + " " + log->text);
  }
  for (const char* skipped :
       {"WARNING HKLM\\…\\Layers: C:\\other.exe: not a value Run As Admin writes; skipped",
        "WARNING HKCU\\…\\Layers: D:\\lumidor.exe: saved value \"~ RUNASADMIN\\r\\nINFO "
        "forged\" is not one Run As Admin writes; skipped"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), skipped), lines.end()) << skipped;
  }
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("WARNING"); }),
            2);
  for (auto root : {RegistryRoot::LocalMachine, RegistryRoot::CurrentUser}) {
    EXPECT_FALSE(RegistryKey::open(root, "SOFTWARE\\Planted", platform::key_read));
  }
  auto machine =
      RegistryKey::open(RegistryRoot::LocalMachine, compatibility_layers_key, platform::key_read);
  ASSERT_TRUE(machine);
  EXPECT_EQ(machine.value().get_string(programs[0]).value(), "~ HIGHDPIAWARE");
  EXPECT_FALSE(machine.value().get_string("C:\\other.exe"));
  auto user =
      RegistryKey::open(RegistryRoot::CurrentUser, compatibility_layers_key, platform::key_read);
  ASSERT_TRUE(user);
  EXPECT_EQ(user.value().get_dword(programs[2]).value(), 7u);
  EXPECT_FALSE(user.value().get_string(programs[1]));
}
#endif

}  // namespace
}  // namespace deskforge
