#include "tuning/network_snapshot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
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

// A saved file names places and values of its own: Restore writes only the six values Run As
// Admin owns, with the data the file gives for each, and skips the rest with a WARNING.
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
       }}};
  ASSERT_TRUE(store_snapshot(folder, run_as_admin_subject, planted.dump()));
  auto [tx, rx] = make_channel<TaskEvent>();
  auto restored = restore_run_as_admin(programs, SnapshotKind::Baseline, folder, tx);
  ASSERT_TRUE(restored) << restored.error();
  std::vector<std::string> lines;
  for (const auto& event : rx.drain()) {
    if (const auto* log = std::get_if<Log>(&event)) lines.push_back(log->level + " " + log->text);
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARNING HKLM\\…\\Layers: C:\\other.exe: not a value Run As Admin writes; "
                      "skipped"),
            lines.end());
  EXPECT_EQ(lines.back(), "INFO Restored 2 of 2 Run As Admin values.");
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
}
#endif

}  // namespace
}  // namespace deskforge
