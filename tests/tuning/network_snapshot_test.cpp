/*
 * Tests how the network tuning reads adapters, records its changes and restores them. The parsing
 * tests feed fixed text in the reading script's JSON form to parse_network_read and
 * parse_adapter_identities. The record tests write ChangeRecord values with store_record and read
 * them back with load_record. On non-Windows builds, DemoWorkstation gives each test its own
 * network-state file, its own registry hives and a PATH that puts the test build's powershell and
 * netsh programs first; tune and restore run the real entry points against it and collect the log
 * lines each run sends over its channel. Most restore tests compare everything() before tuning
 * with its value after restoring, so any value that was not put back shows up as a difference.
 */
#include "tuning/network_snapshot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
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
#include "tuning/change_record.h"
#include "tuning/earlier_records.h"
#include "tuning/run_as_admin_restore.h"

namespace deskforge {
namespace {

using Json = nlohmann::json;
using platform::RegistryKey;
using platform::RegistryRoot;
using Servers = std::optional<std::vector<std::string>>;
using Tcp = std::vector<std::pair<std::string, std::string>>;

// One advanced-property object in the reading script's form. Every parse case puts it first, so
// its keyword "*EEE" is the only one expected to survive and its RegistryValue ["1"] is what the
// raw check in the loop reads from properties[0].
const std::string eee =
    R"({"DisplayName":"Energy-Efficient Ethernet","DisplayValue":"Enabled","RegistryKeyword":"*EEE","RegistryValue":["1"],"RegistryDataType":1})";
// A property with keyword *SpeedDuplex that the first case includes and expects the parser to
// drop, because no profile sets it.
const std::string speed =
    R"({"DisplayName":"Speed & Duplex","DisplayValue":"Auto","RegistryKeyword":"*SpeedDuplex","RegistryValue":["0"],"RegistryDataType":1})";
// TCP fields in the reading script's names and casing. The parser maps them to netsh's keys,
// lowercases the values and emits them in a fixed order that differs from the input order; for
// example, AutoTuningLevelLocal "HighlyRestricted" comes out first as autotuninglevel
// "highlyrestricted".
const std::string tcp_fields =
    R"("AutoTuningLevelLocal":"HighlyRestricted","EcnCapability":"Disabled","ReceiveSideScaling":"Enabled","Chimney":"Disabled")";
// Ends with a comma so it can be spliced straight in front of the next field; its
// "Register":"Both" must come back as registration "both".
const std::string identity =
    R"("Name":"Ethernet","InterfaceGuid":"{AB-CD}","InterfaceDescription":"Demo NIC","Register":"Both",)";

// What the reading script's output gives: the adapter's identity, the properties a profile sets
// (others left out), the DNS servers from NameServer (empty: DHCP) and their registration, and
// the TCP settings in netsh's words.
TEST(NetworkReading, ReadingScriptOutput) {
  // One reading-script output, with the property keywords and DNS servers the parse must yield;
  // nullopt servers means the adapter uses DHCP.
  struct Case {
    const char* what;
    std::string output;
    std::vector<std::string> keywords;
    Servers servers;
  };
  // The cases cover a comma-separated and a blank-separated NameServer, a trailing CRLF, a leading
  // UTF-8 byte-order mark, and Properties given as a single object instead of an array.
  const Case cases[] = {
      {"static servers, comma-separated; an unrelated property left out",
       "{" + identity + R"("Properties":[)" + eee + "," + speed +
           R"(],"NameServer":"10.0.0.1,10.0.0.2",)" + tcp_fields + "}\r\n",
       {"*EEE"},
       std::vector<std::string>{"10.0.0.1", "10.0.0.2"}},
      {"blank-separated servers, after a byte-order mark",
       "\xEF\xBB\xBF{" + identity + R"("Properties":[)" + eee +
           R"(],"NameServer":"10.0.0.1 10.0.0.2",)" + tcp_fields + "}",
       {"*EEE"},
       std::vector<std::string>{"10.0.0.1", "10.0.0.2"}},
      {"DHCP, one property not in a list",
       "{" + identity + R"("Properties":)" + eee + R"(,"NameServer":"",)" + tcp_fields + "}",
       {"*EEE"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The second argument is the adapter name that the parser puts into its error messages, as the
    // refused cases below show.
    auto reading = parse_network_read(c.output, "Ethernet");
    ASSERT_TRUE(reading) << reading.error();
    std::vector<std::string> keywords;
    for (const auto& property : reading.value().properties) keywords.push_back(property.keyword);
    EXPECT_EQ(keywords, c.keywords);
    EXPECT_EQ(reading.value().properties[0].raw, std::vector<std::string>{"1"});
    EXPECT_EQ(reading.value().servers, c.servers);
    EXPECT_EQ(reading.value().registration, "both");
    EXPECT_EQ(reading.value().identity.guid, "{AB-CD}");
    EXPECT_EQ(reading.value().identity.description, "Demo NIC");
    EXPECT_EQ(reading.value().tcp, (Tcp{{"autotuninglevel", "highlyrestricted"},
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
  // Each refused output must fail with a fixed prefix naming adapter "X", followed by the detail.
  // Text that is not JSON is passed through word for word, and a bad Properties value is shown as
  // JSON: a string keeps its quotes, a number is shown bare.
  for (const auto& [output, error] : refused) {
    auto read = parse_network_read(output, "X");
    ASSERT_FALSE(read) << output;
    EXPECT_EQ(read.error(), "The network settings of X could not be read: " + error);
  }
  // Accepts an array of adapters, and an entry without a GUID or description still counts, as "lo"
  // shows.
  const auto listed = parse_adapter_identities(
      R"([{"Name":"Wi-Fi","InterfaceGuid":"{1}","InterfaceDescription":"Radio"},{"Name":"lo"}])");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].guid, "{1}");
  EXPECT_EQ(listed[1].name, "lo");
  // A lone object, not wrapped in a list, is read as one adapter.
  EXPECT_EQ(parse_adapter_identities(R"({"Name":"one"})").size(), 1u);
}

// The reading script names the adapter as a literal in both of its -Name parameters.
TEST(NetworkReading, ReadingScriptNamesTheAdapterLiterally) {
  // The name holds an apostrophe and brackets. In the script the apostrophe must appear doubled
  // and each bracket escaped with a backtick, so the whole name stands as one single-quoted
  // literal.
  const std::string script = network_read_script("Bob's [2]");
  const std::string name = "-Name 'Bob''s `[2`]'";
  // Two finds, the second starting just past the first, prove that both -Name parameters carry the
  // escaped form.
  const auto first = script.find(name);
  ASSERT_NE(first, std::string::npos) << script;
  EXPECT_NE(script.find(name, first + 1), std::string::npos) << script;
  // The unescaped brackets must appear nowhere in the script.
  EXPECT_EQ(script.find("[2]"), std::string::npos);
}

// A record reads back exactly as written, every registry type included; a record of another
// format or owner, or one that is not JSON, is an error naming the file.
TEST(ChangeRecord, ReadsBackExactly) {
  // A fresh program folder; saved_settings_folder gives the subfolder where records are kept.
  testing::TempDir program;
  const auto folder = saved_settings_folder(program.path());
  // Wraps a registry value in ValueData, the form a DriverValue change stores.
  const auto registry = [](platform::RegistryValue value) {
    ValueData data;
    data.registry = std::move(value);
    return data;
  };
  // Marks a value that did not exist. It is used once as a recorded value and also as the previous
  // value of every change.
  ValueData absent;
  absent.absent = true;
  ValueData property;
  property.keyword = "*JumboPacket";
  property.raw = {"9014"};
  property.display = "9014 Bytes";
  ValueData dns;
  dns.servers = std::vector<std::string>{"10.0.0.1", "fe80::1"};
  dns.registration = "none";
  ValueData dhcp;
  dhcp.registration = "both";
  ValueData word;
  word.word = "normal";
  // The cases cover string, expandable string, multi-string with an empty item and a non-ASCII
  // item, a 64-bit number, binary data with zero and 0xff bytes, REG_SZ with an embedded NUL, a
  // raw numeric type with no helper, an absent value, an advanced property, IPv4 and IPv6 DNS
  // servers, and a DHCP entry that carries only its registration.
  const std::vector<std::pair<TunedValue, ValueData>> values = {
      {{ValueKind::DriverValue, "EEE"}, registry(platform::registry_string("1"))},
      {{ValueKind::DriverValue, "Path"},
       registry(platform::registry_string("%SystemRoot%\\x", platform::reg_expand_sz))},
      {{ValueKind::DriverValue, "List"}, registry(platform::registry_multi_string({"a", "", "é"}))},
      {{ValueKind::DriverValue, "Big"}, registry(platform::registry_qword(1ULL << 40))},
      {{ValueKind::DriverValue, "Blob"},
       registry(platform::registry_binary(std::string("\0\1\xff", 3)))},
      {{ValueKind::DriverValue, "Odd"}, registry({platform::reg_sz, std::string("a\0b", 3)})},
      {{ValueKind::DriverValue, "Typed"}, registry({9, "xyz"})},
      {{ValueKind::DriverValue, "Gone"}, absent},
      {{ValueKind::AdvancedProperty, "Jumbo Packet"}, property},
      {{ValueKind::DnsServers, "DNS servers"}, dns},
      {{ValueKind::DnsServers, "DNS servers 2"}, dhcp},
  };
  // The owner is the adapter's GUID in upper case with braces; the file name below shows how
  // record_path normalises it.
  ChangeRecord record;
  record.scope = ValueScope::Adapter;
  record.owner = "{6A1B2C3D-0E4F-4A5B-9C6D-7E8F9A0B1C2D}";
  record.adapter = {"Ethernet [2]", record.owner, "Demo NIC"};
  record.last_network_run = "r1";
  for (const auto& [value, data] : values) {
    // Each change stores the data as both original and set, absent as previous, and run "r1",
    // which matches last_network_run.
    record.changes.push_back({value, data, absent, data, "r1"});
  }
  // The expected name shows the rule: the scope becomes a prefix, the braces are dropped and the
  // GUID is lowercased, so {6A1B…} becomes adapter-6a1b….json.
  ASSERT_TRUE(store_record(folder, record));
  EXPECT_EQ(record_path(folder, ValueScope::Adapter, record.owner).filename(),
            "adapter-6a1b2c3d-0e4f-4a5b-9c6d-7e8f9a0b1c2d.json");
  auto back = load_record(folder, ValueScope::Adapter, record.owner);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back.value().adapter.name, "Ethernet [2]");
  EXPECT_EQ(back.value().last_network_run, "r1");
  ASSERT_EQ(back.value().changes.size(), values.size());
  // Changes must come back in the order they were written. rules_of(kind) supplies the comparison
  // and describe for each kind, and registration and registry data are also compared directly.
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i].first.name);
    const auto& got = back.value().changes[i];
    const ValueKindRules& rules = rules_of(got.value.kind);
    EXPECT_EQ(got.value.name, values[i].first.name);
    EXPECT_TRUE(rules.same(got.original, values[i].second)) << rules.describe(got.original);
    EXPECT_EQ(got.original.registry, values[i].second.registry);
    EXPECT_EQ(got.original.registration, values[i].second.registration);
    EXPECT_TRUE(rules.same(got.previous, absent)) << rules.describe(got.previous);
    EXPECT_TRUE(rules.same(got.set, values[i].second));
    // The display text of an advanced property must survive the round trip as well.
    EXPECT_EQ(got.set.display, values[i].second.display);
    EXPECT_EQ(got.run, "r1");
  }
  // Nothing left: the file goes.
  record.changes.clear();
  // A record with no changes left is not written empty: storing it removes the file.
  ASSERT_TRUE(store_record(folder, record));
  EXPECT_FALSE(std::filesystem::exists(record_path(folder, ValueScope::Adapter, record.owner)));

  // The machine record, which has an empty owner; each case below overwrites this file and expects
  // the load to fail.
  const auto path = record_path(folder, ValueScope::Machine, "");
  // The cases are an older format number, a file whose scope and owner are not the machine's, and
  // truncated JSON. The truncated text is 27 bytes long, so parsing fails at byte 28, just past
  // its end.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"format": 1, "scope": "machine", "owner": "", "last_runs": {}, "changes": []})",
            "format 1 is not one this version reads"},
           {R"({"format": 2, "scope": "user", "owner": "S-1", "last_runs": {}, "changes": []})",
            "it belongs to another owner"},
           {"{\"format\": 2, \"secret\": \"x\"", "not JSON (at byte 28)"},
       }) {
    // replace_file overwrites the previous case's file in place.
    ASSERT_TRUE(platform::replace_file(path, text));
    auto loaded = load_record(folder, ValueScope::Machine, "");
    ASSERT_FALSE(loaded);
    // Every load error has the same shape: the file's path in UTF-8, then the reason.
    EXPECT_EQ(loaded.error(), fmt::format("The record of changes {} cannot be read: {}",
                                          platform::path_to_utf8(path), error));
  }
}

#ifndef _WIN32
// The demo workstation for Restore: the test build's "powershell" and "netsh" stand-ins first on
// PATH (the demo's, compiled), answering from network-state.json in a fresh folder (made by the
// demo's own module: the demo driver's properties, the internal DNS servers and the TCP settings
// for "Ethernet" and "Wi-Fi"), and registry hives of its own holding each adapter's connection and
// driver key and the SystemProfile key.
class DemoWorkstation {
 public:
  // Runs after every member initialiser, so DESKFORGE_DEMO_ROOT, the hive folder and PATH already
  // point at this workstation's folders. The python seed uses the demo module to add both adapters
  // to network-state.json, then the driver keys and the throttling value are written into the
  // private hives.
  DemoWorkstation() {
    const std::string seed =
        "python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); "
        "import network_state as ns; s = ns.load(); "
        "ns.adapter(s, \"Ethernet\"); ns.adapter(s, \"Wi-Fi\"); ns.save(s)' '" +
        std::string(DESKFORGE_PROJECT_DIR) + "/demo'";
    // A failing seed only fails this expectation; construction goes on and later reads of the
    // state file will fail instead.
    EXPECT_EQ(std::system(seed.c_str()), 0) << seed;
    // The class subkey indexes 0007 and 0008 must match the mapping in driver_key.
    add_driver("Ethernet", "{6A1B2C3D-0E4F-4A5B-9C6D-7E8F9A0B1C2D}", "0007");
    add_driver("Wi-Fi", "{7B2C3D4E-1F50-4B6C-AD7E-8F9A0B1C2D3E}", "0008");
    // The throttling value starts at 10; the earlier-format test records the same 10 as its
    // baseline.
    auto profile = RegistryKey::create(RegistryRoot::LocalMachine, multimedia_system_profile_key,
                                       platform::key_all_access);
    EXPECT_TRUE(profile && profile.value().set_dword(network_throttling_value, 10));
  }

  // "Wi-Fi" maps to class subkey 0008 and any other name to 0007, matching the indexes add_driver
  // used.
  static std::string driver_key(const std::string& adapter) {
    return std::string(network_class_key) + (adapter == "Wi-Fi" ? "\\0008" : "\\0007");
  }

  // The adapters' and the machine's network settings as the stand-ins keep them.
  std::filesystem::path state_file() const { return root_.path() / "network-state.json"; }
  // Rereads the file on every call, so it shows the latest state, whether written by edit or by
  // the programs on PATH.
  Json state() const { return Json::parse(testing::read_text(state_file())); }
  // Read, modify, write back; dump(1) indents by one space per level, and the programs read the
  // file again on their next call.
  void edit(const std::function<void(Json&)>& change) const {
    Json now = state();
    change(now);
    testing::write_text(state_file(), now.dump(1));
  }
  // Returns the raw value of the first property whose display name matches. "none" means the value
  // is null and "no such property" means no match, so neither can be mistaken for a real value.
  std::string property(const std::string& adapter, const std::string& display_name) const {
    const Json now = state();
    for (const auto& p : now["adapters"][adapter]["properties"]) {
      if (p["display_name"] == display_name) return p["value"].is_null() ? "none" : p["value"];
    }
    return "no such property";
  }
  // Sets every property with that display name; an unknown name changes nothing and raises no
  // error.
  void set_property(const std::string& adapter, const std::string& display_name,
                    const std::string& raw) const {
    edit([&](Json& s) {
      for (auto& p : s["adapters"][adapter]["properties"]) {
        if (p["display_name"] == display_name) p["value"] = raw;
      }
    });
  }
  // Every value the tuning touches, as one text: the stand-ins' state (the DNS servers and the
  // properties of every adapter, the TCP settings) and the registry values.
  std::string everything() const {
    // Builds one text from the TCP settings; then, for each adapter in a fixed order, its DNS
    // list, its registration ("" if unset), its properties and every value in its driver key as
    // describe_registry renders it; and last, the throttling number. Two texts are equal only when
    // all these values match.
    Json s = state();
    std::string text = s["tcp"].dump();
    for (const char* adapter : {"Ethernet", "Wi-Fi"}) {
      const Json& a = s["adapters"][adapter];
      text += fmt::format("\n{} {} {}", a["dns"].dump(), a.value("register", ""),
                          a["properties"].dump());
      auto key =
          RegistryKey::open(RegistryRoot::LocalMachine, driver_key(adapter), platform::key_read);
      for (const auto& name : key.value().value_names()) {
        ValueData data;
        data.registry = key.value().get_value(name).value().value();
        text += fmt::format("\n{}: {}", name, describe_registry(data));
      }
    }
    auto profile = RegistryKey::open(RegistryRoot::LocalMachine, multimedia_system_profile_key,
                                     platform::key_read);
    text += "\nthrottling " +
            std::to_string(profile.value().get_dword(network_throttling_value).value());
    return text;
  }
  // The folder where tuning runs store their records, inside this workstation's program folder.
  std::filesystem::path saved() const { return saved_settings_folder(program_.path()); }
  // Every command line the stand-ins were given.
  std::string calls() const {
    // The log that the programs on PATH append to. It does not exist before their first call, and
    // that case reads as empty text.
    const auto log = root_.path() / "calls.log";
    return std::filesystem::exists(log) ? testing::read_text(log) : std::string();
  }

 private:
  // The Connection key's Name ties an adapter name to its GUID, and the class subkey's
  // NetCfgInstanceId ties the driver key to the same GUID; the rename test edits the former. The
  // driver key starts with EEE "1".
  void add_driver(const std::string& adapter, const std::string& id, const std::string& index) {
    auto connection =
        RegistryKey::create(RegistryRoot::LocalMachine,
                            std::string(network_connections_key) + "\\" + id + "\\Connection",
                            platform::key_all_access);
    EXPECT_TRUE(connection && connection.value().set_string("Name", adapter));
    auto driver = RegistryKey::create(RegistryRoot::LocalMachine,
                                      std::string(network_class_key) + "\\" + index,
                                      platform::key_all_access);
    EXPECT_TRUE(driver && driver.value().set_string("NetCfgInstanceId", id) &&
                driver.value().set_string("EEE", "1"));
  }

  // Declaration order matters: the overrides read root_ and hives_, so they must come after them.
  // Destruction runs in reverse, so the environment is put back before the folders are removed.
  testing::TempDir root_;
  testing::TempDir hives_;
  testing::TempDir program_;
  testing::EnvOverride demo_root_{"DESKFORGE_DEMO_ROOT", root_.path().string()};
  testing::EnvOverride registry_{"DESKFORGE_REGISTRY_DIR", hives_.path().string()};
  // Prepends the directory of the test build's powershell and netsh, so these are found before any
  // others; the earlier PATH follows after a colon.
  testing::EnvOverride path_{"PATH", std::string(DESKFORGE_STAND_IN_DIR) + ":" +
                                         (std::getenv("PATH") ? std::getenv("PATH") : "")};
};

// The log lines of a run, "LEVEL text".
struct Lines {
  // Each entry is "LEVEL text", for example "WARNING …" or "INFO Restored …"; has() matches a
  // whole line exactly.
  std::vector<std::string> all;
  bool has(const std::string& line) const {
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::string text() const { return fmt::format("{}", fmt::join(all, "\n")); }
};

// Takes every event queued so far and keeps only Log events. Call it after the run has returned,
// or later messages are missed.
Lines drain(Receiver<TaskEvent>& rx) {
  Lines lines;
  for (const auto& event : rx.drain()) {
    if (const auto* log = std::get_if<Log>(&event))
      lines.all.push_back(log->level + " " + log->text);
  }
  return lines;
}

// The recording hooks get the same tx as the run, so their messages land in the same log. The
// hooks write into ws.saved(), which restore reads from.
Result<void> tune(const DemoWorkstation& ws, const std::string& adapter, NicProfile profile,
                  DnsPreset dns, Lines* lines = nullptr) {
  auto [tx, rx] = make_channel<TaskEvent>();
  auto done = optimize_network(adapter, profile, dns, tx,
                               network_recording_hooks(adapter, profile, dns, ws.saved(), tx));
  if (lines) *lines = drain(rx);
  return done;
}

// The name "all" selects restore_all_networks; any other name restores only that adapter. The
// default kind is Baseline, the state before the first run.
Result<void> restore(const DemoWorkstation& ws, const std::string& adapter, Lines* lines = nullptr,
                     SnapshotKind kind = SnapshotKind::Baseline) {
  auto [tx, rx] = make_channel<TaskEvent>();
  auto done = adapter == "all" ? restore_all_networks(kind, ws.saved(), tx)
                               : restore_network(adapter, kind, ws.saved(), tx);
  if (lines) *lines = drain(rx);
  return done;
}

// Each profile with each DNS preset, tuned and restored: every value is as it was, and the
// record is gone.
TEST(NetworkRestore, EachProfileAndPresetRoundTrips) {
  // Three profiles times six presets give 18 round trips, each on a fresh workstation.
  for (const auto profile :
       {NicProfile::Default, NicProfile::GamingLowLatency, NicProfile::Wireless}) {
    for (const auto dns : {DnsPreset::OptionA, DnsPreset::OptionB, DnsPreset::OptionC,
                           DnsPreset::GoogleDns, DnsPreset::Dhcp, DnsPreset::Unchanged}) {
      SCOPED_TRACE(
          fmt::format("profile {} dns {}", static_cast<int>(profile), static_cast<int>(dns)));
      DemoWorkstation ws;
      // The Ethernet registration starts as "none", so the round trip must also put that value
      // back.
      ws.edit([](Json& s) { s["adapters"]["Ethernet"]["register"] = "none"; });
      const std::string before = ws.everything();
      Lines tuned;
      ASSERT_TRUE(tune(ws, "Ethernet", profile, dns, &tuned)) << tuned.text();
      // Every combination, even the one that leaves DNS unchanged, must change something;
      // otherwise the equality after restoring would prove nothing.
      ASSERT_NE(ws.everything(), before);
      Lines restored;
      auto done = restore(ws, "Ethernet", &restored);
      ASSERT_TRUE(done) << done.error() << "\n" << restored.text();
      EXPECT_EQ(ws.everything(), before) << restored.text();
      EXPECT_FALSE(std::filesystem::exists(record_path(ws.saved(), ValueScope::Machine, "")));
      // Nothing is left to undo.
      auto again = restore(ws, "Ethernet");
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(),
                "Restored 0 of 0 network settings. The program recorded no change to undo.");
    }
  }
}

// Only what the program changed is put back, and only where it still is what the program set.
TEST(NetworkRestore, ValuesChangedBySomeoneElseStay) {
  DemoWorkstation ws;
  // With DNS unchanged, the DNS servers are never recorded, so the edit below concerns no recorded
  // value.
  ASSERT_TRUE(tune(ws, "Ethernet", NicProfile::Wireless, DnsPreset::Unchanged));
  // IT sets its own DNS servers and a property no wireless row sets, and changes one the
  // profile set.
  ws.edit([](Json& s) {
    s["adapters"]["Ethernet"]["dns"] = Json::array({"10.30.0.53", "10.30.0.54"});
  });
  ws.set_property("Ethernet", "Jumbo Packet", "4088");
  ws.set_property("Ethernet", "Preferred Band", "0");
  Lines lines;
  auto done = restore(ws, "Ethernet", &lines);
  ASSERT_TRUE(done) << done.error() << "\n" << lines.text();
  EXPECT_EQ(ws.state()["adapters"]["Ethernet"]["dns"], Json::array({"10.30.0.53", "10.30.0.54"}));
  EXPECT_EQ(ws.property("Ethernet", "Jumbo Packet"), "4088");
  EXPECT_EQ(ws.property("Ethernet", "Preferred Band"), "0");
  // The warning quotes the saved value as display text followed by the raw value in brackets; the
  // current value after "now " is not checked.
  EXPECT_TRUE(std::any_of(lines.all.begin(), lines.all.end(), [](const std::string& line) {
    return line.starts_with(
        "WARNING Preferred Band (adapter Ethernet): changed since by someone "
        "else; left as it is (saved 2. Prefer 2.4GHz band (1), now ");
  })) << lines.text();
  // The others are back; the values of the gaming profile (AutoPowerSaveMode is wireless's,
  // EEE gaming's) were never touched.
  EXPECT_EQ(ws.property("Ethernet", "Roaming Aggressiveness"), "3");
  // The last log line is the summary, and it counts the one value that was left as it is.
  const std::string closing = lines.all.back();
  EXPECT_TRUE(closing.starts_with("INFO Restored ")) << closing;
  EXPECT_TRUE(
      closing.ends_with(" network settings. 1 changed since by someone else and left as it is."))
      << closing;
  // Values that were never recorded, like these two, are not mentioned in the log at all.
  EXPECT_EQ(lines.text().find("DNS servers"), std::string::npos) << lines.text();
  EXPECT_EQ(lines.text().find("Jumbo Packet"), std::string::npos) << lines.text();
}

// The machine's values belong to the machine: tuned on two adapters and restored in either
// order, the machine ends with its own values, and each adapter with its own.
TEST(NetworkRestore, TwoAdaptersInEitherOrderEndAtTheMachinesValues) {
  // Both runs change the machine-wide TCP and throttling values, so restoring in either order must
  // end with the untouched machine.
  for (const bool ethernet_first : {true, false}) {
    SCOPED_TRACE(ethernet_first ? "Ethernet first" : "Wi-Fi first");
    DemoWorkstation ws;
    const std::string before = ws.everything();
    ASSERT_TRUE(tune(ws, "Ethernet", NicProfile::GamingLowLatency, DnsPreset::GoogleDns));
    ASSERT_TRUE(tune(ws, "Wi-Fi", NicProfile::Wireless, DnsPreset::Dhcp));
    for (const char* adapter : ethernet_first ? std::vector<const char*>{"Ethernet", "Wi-Fi"}
                                              : std::vector<const char*>{"Wi-Fi", "Ethernet"}) {
      Lines lines;
      auto done = restore(ws, adapter, &lines);
      ASSERT_TRUE(done) << done.error() << "\n" << lines.text();
    }
    EXPECT_EQ(ws.everything(), before);
  }
  // --adapter all does both at once.
  DemoWorkstation ws;
  const std::string before = ws.everything();
  // Different profiles and presets from the loop above, restored in one call.
  ASSERT_TRUE(tune(ws, "Ethernet", NicProfile::Default, DnsPreset::OptionC));
  ASSERT_TRUE(tune(ws, "Wi-Fi", NicProfile::GamingLowLatency, DnsPreset::OptionA));
  Lines lines;
  auto done = restore(ws, "all", &lines);
  ASSERT_TRUE(done) << done.error() << "\n" << lines.text();
  EXPECT_EQ(ws.everything(), before);
}

// "last" undoes only the latest run; the baseline is still what was there before the first.
TEST(NetworkRestore, LastUndoesOnlyTheLatestRun) {
  // Snapshots are taken before either run and after the first, so each restore kind can be
  // compared with its own target.
  DemoWorkstation ws;
  const std::string before = ws.everything();
  ASSERT_TRUE(tune(ws, "Ethernet", NicProfile::GamingLowLatency, DnsPreset::GoogleDns));
  const std::string after_first = ws.everything();
  ASSERT_TRUE(tune(ws, "Ethernet", NicProfile::Wireless, DnsPreset::OptionA));
  Lines lines;
  // Last undoes only the second run, which gives back the state after the first; a baseline
  // restore from there then reaches the original state.
  auto done = restore(ws, "Ethernet", &lines, SnapshotKind::Last);
  ASSERT_TRUE(done) << done.error() << "\n" << lines.text();
  EXPECT_EQ(ws.everything(), after_first);
  done = restore(ws, "Ethernet", &lines);
  ASSERT_TRUE(done) << done.error() << "\n" << lines.text();
  EXPECT_EQ(ws.everything(), before);
}

// A card swapped under the same name restores none of the old card's values and fails naming
// both; a renamed adapter is found by its GUID.
TEST(NetworkRestore, ACardSwapIsRefusedAndARenameFollowed) {
  // Only the state file is edited, so the adapter still has the name Ethernet but now reports
  // another GUID and description.
  DemoWorkstation ws;
  ASSERT_TRUE(tune(ws, "Ethernet", NicProfile::GamingLowLatency, DnsPreset::Unchanged));
  const Json tuned = ws.state();
  ws.edit([](Json& s) {
    s["adapters"]["Ethernet"]["guid"] = "{11111111-2222-3333-4444-555555555555}";
    s["adapters"]["Ethernet"]["description"] = "Other Vendor NIC";
  });
  Lines lines;
  auto done = restore(ws, "Ethernet", &lines);
  ASSERT_FALSE(done);
  EXPECT_TRUE(
      done.error().starts_with("The saved settings of Ethernet belong to another adapter, "
                               "Demo Network Adapter {"))
      << done.error();
  // The error names both the card that was recorded and the card now present, and says that none
  // of the adapter values is restored.
  EXPECT_NE(done.error().find("Ethernet is now Other Vendor NIC "
                              "{11111111-2222-3333-4444-555555555555}: none of its adapter values "
                              "is restored"),
            std::string::npos)
      << done.error();
  // The adapter's properties stay as the tuning left them.
  EXPECT_EQ(ws.state()["adapters"]["Ethernet"]["properties"],
            tuned["adapters"]["Ethernet"]["properties"]);
  // The machine's values went back all the same.
  EXPECT_EQ(ws.state()["tcp"], Json::parse(R"({"autotuninglevel": "highlyrestricted",
    "chimney": "disabled", "rss": "enabled", "ecncapability": "disabled"})"));

  // The old card back, renamed: its record is found by its GUID.
  ws.edit([&](Json& s) {
    // The recorded card comes back with its original GUID and description, now under the name LAN.
    Json card = tuned["adapters"]["Ethernet"];
    s["adapters"].erase("Ethernet");
    s["adapters"]["LAN"] = card;
  });
  auto connection = RegistryKey::open(
      RegistryRoot::LocalMachine,
      std::string(network_connections_key) + "\\{6A1B2C3D-0E4F-4A5B-9C6D-7E8F9A0B1C2D}\\Connection",
      platform::key_all_access);
  // The Connection key must also say LAN, so the registry agrees with the state file about the new
  // name.
  ASSERT_TRUE(connection && connection.value().set_string("Name", "LAN"));
  done = restore(ws, "LAN", &lines);
  ASSERT_TRUE(done) << done.error() << "\n" << lines.text();
  EXPECT_TRUE(std::any_of(lines.all.begin(), lines.all.end(), [](const std::string& line) {
    return line.starts_with("INFO LAN was named Ethernet when its settings were recorded");
  })) << lines.text();
  // EEE is back to 1, which shows the record found by GUID was applied to LAN.
  EXPECT_EQ(ws.property("LAN", "Energy-Efficient Ethernet"), "1");
}

// A damaged record: each value in a form the program never records or writes is skipped with
// a WARNING naming it and why and is not written (no command carries it), the good values are
// still restored, and the restore fails, counting the skipped value as not restored.
TEST(NetworkRestore, ValuesNotTheProgramsAreSkippedAndFailTheRestore) {
  // Returns a reference, so damage edits the change in place. A missing name throws, because that
  // means the test setup is wrong.
  const auto change_at = [](Json& record, const std::string& name) -> Json& {
    for (auto& c : record["changes"]) {
      if (c["name"] == name) return c;
    }
    throw std::runtime_error("no change " + name);
  };
  // never_called is text that must not appear in any command the restore sends; it is empty for
  // EEE, a driver value that reaches no command line.
  struct Case {
    const char* what;
    std::function<void(Json&)> damage;
    std::string warning;
    std::string never_called;
  };
  const Case cases[] = {
      {"a keyword other than the adapter's",
       [&](Json& r) { change_at(r, "Jumbo Packet")["original"]["keyword"] = "*JumboFrame"; },
       "WARNING Jumbo Packet (adapter Ethernet): saved keyword \"*JumboFrame\" is not the "
       "adapter's keyword \"*JumboPacket\"; skipped",
       "JumboFrame"},
      {"a value with a quote",
       [&](Json& r) { change_at(r, "Jumbo Packet")["original"]["value"] = {"4088' -Verbose; '"}; },
       "WARNING Jumbo Packet (adapter Ethernet): saved value \"4088' -Verbose; '\" is not one "
       "the program writes; skipped",
       "4088"},
      {"a property no profile sets",
       [&](Json& r) { change_at(r, "Jumbo Packet")["name"] = "Speed & Duplex"; },
       "WARNING Speed & Duplex (adapter Ethernet): not a value the program writes; skipped",
       "SpeedDuplex"},
      {"a DNS server followed by a command",
       [&](Json& r) {
         change_at(r, "DNS servers")["original"]["servers"] = {"8.8.8.8; calc.exe", "1.1.1.1"};
       },
       "WARNING DNS servers (adapter Ethernet): saved server \"8.8.8.8; calc.exe\" is not an "
       "IPv4 or IPv6 address; skipped",
       "calc.exe"},
      {"a registration netsh does not take",
       [&](Json& r) { change_at(r, "DNS servers")["original"]["registration"] = "all; x"; },
       "WARNING DNS servers (adapter Ethernet): saved registration \"all; x\" is not one netsh "
       "takes; skipped",
       "register=all"},
      {"a driver value's text not in the drivers' form",
       [&](Json& r) { change_at(r, "EEE")["original"]["data"] = "0 "; },
       "WARNING EEE (adapter Ethernet): saved value \"\\\"0 \\\"\" is not one the program "
       "writes back; skipped",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DemoWorkstation ws;
    ASSERT_TRUE(tune(ws, "Ethernet", NicProfile::GamingLowLatency, DnsPreset::GoogleDns));
    // Finds the first adapter record in the saved folder, or an empty path if there is none.
    const auto path = [&] {
      for (const auto& entry : std::filesystem::directory_iterator(ws.saved())) {
        if (entry.path().filename().string().starts_with("adapter-")) return entry.path();
      }
      return std::filesystem::path();
    }();
    Json saved = Json::parse(testing::read_text(path));
    // Counts the changes in the adapter record and the machine record together. Each case damages
    // exactly one change, so with 9 and 3 changes the error must read "Restored 11 of 12 network
    // settings."
    const std::size_t recorded =
        saved["changes"].size() +
        Json::parse(testing::read_text(ws.saved() / "machine.json"))["changes"].size();
    c.damage(saved);
    testing::write_text(path, saved.dump());
    // The call log only grows, so the part after its earlier length holds just the restore's
    // commands.
    const std::string calls_before = ws.calls();
    Lines lines;
    auto done = restore(ws, "Ethernet", &lines);
    ASSERT_FALSE(done) << lines.text();
    EXPECT_EQ(done.error(),
              fmt::format("Restored {} of {} network settings.", recorded - 1, recorded))
        << lines.text();
    EXPECT_TRUE(lines.has(c.warning)) << lines.text();
    const std::string calls = ws.calls().substr(calls_before.size());
    if (!c.never_called.empty()) {
      EXPECT_EQ(calls.find(c.never_called), std::string::npos) << calls;
    }
    // Saved text appears escaped inside warnings, so each log entry stays on one line.
    for (const auto& line : lines.all) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

// Each user's values are theirs: user A's restore never touches user B's, and SYSTEM neither
// records nor restores a user's values.
TEST(RunAsAdminRestore, EachUserHasTheirOwnRecord) {
  // No DemoWorkstation here: only private hives and a record folder are needed.
  testing::TempDir hives;
  testing::TempDir program;
  testing::EnvOverride registry{"DESKFORGE_REGISTRY_DIR", hives.path().string()};
  const RunAsAdminPrograms programs = {"D:\\kd\\swdir\\desktop.exe", "D:\\lumidor.exe",
                                       "D:\\kd\\swdir\\vistara.exe"};
  const auto folder = saved_settings_folder(program.path());
  // The SID override lasts only while body runs, so CurrentUser reads and writes follow that SID
  // and it is undone when body returns.
  const auto as_user = [&](const char* sid, const std::function<void()>& body) {
    testing::EnvOverride user{"DESKFORGE_USER_SID", sid};
    body();
  };
  // Returns "absent" when either the key or the value is missing.
  const auto user_value = [&](const std::string& name) -> std::string {
    auto key = RegistryKey::open_if_present(RegistryRoot::CurrentUser, compatibility_layers_key,
                                            platform::key_read);
    if (!key.value()) return "absent";
    auto value = key.value()->get_string(name);
    return value ? value.value() : "absent";
  };
  // Records into folder; the run's events are discarded.
  const auto configure = [&] {
    auto [tx, rx] = make_channel<TaskEvent>();
    auto done = configure_run_as_admin(programs, tx, run_as_admin_recording(programs, folder, tx));
    EXPECT_TRUE(done) << done.error();
  };
  const auto undo = [&](Lines* lines = nullptr) {
    auto [tx, rx] = make_channel<TaskEvent>();
    auto done = restore_run_as_admin(programs, SnapshotKind::Baseline, folder, tx);
    if (lines) *lines = drain(rx);
    return done;
  };
  // B has a value of their own for the desktop program.
  as_user("S-1-5-21-1-2-3-1002", [&] {
    auto key = RegistryKey::create(RegistryRoot::CurrentUser, compatibility_layers_key,
                                   platform::key_all_access);
    ASSERT_TRUE(key && key.value().set_string(programs[0], "~ HIGHDPIAWARE"));
  });
  // A runs first, then B; each run records that user's values under their own SID.
  as_user("S-1-5-21-1-2-3-1001", configure);
  as_user("S-1-5-21-1-2-3-1002", configure);
  // A's restore counts six values: A's three user values and the three machine values, which A's
  // run recorded.
  as_user("S-1-5-21-1-2-3-1001", [&] {
    Lines lines;
    auto done = undo(&lines);
    ASSERT_TRUE(done) << done.error() << "\n" << lines.text();
    EXPECT_EQ(user_value(programs[0]), "absent");
    EXPECT_TRUE(
        lines.has("INFO HKCU\\…\\Layers: D:\\kd\\swdir\\desktop.exe (user "
                  "S-1-5-21-1-2-3-1001): restored (absent)"))
        << lines.text();
    // The machine's values were the program's since A's run: back too.
    EXPECT_TRUE(lines.has("INFO Restored 6 of 6 Run As Admin values.")) << lines.text();
  });
  as_user("S-1-5-21-1-2-3-1002", [&] {
    // A's restore left B's values as B's run set them.
    EXPECT_EQ(user_value(programs[1]), "~ RUNASADMIN");
    Lines lines;
    auto done = undo(&lines);
    ASSERT_TRUE(done) << done.error() << "\n" << lines.text();
    EXPECT_EQ(user_value(programs[0]), "~ HIGHDPIAWARE");
    EXPECT_EQ(user_value(programs[1]), "absent");
  });
  // As SYSTEM: the machine's values only, and a warning.
  {
    // Running as SYSTEM, the run records and restores only the three machine values and logs the
    // warning.
    platform::RunsAsSystemOverride system(true);
    configure();
    Lines lines;
    auto done = undo(&lines);
    ASSERT_TRUE(done) << done.error() << "\n" << lines.text();
    EXPECT_TRUE(lines.has(std::string("WARNING ") + run_as_system_warning)) << lines.text();
    EXPECT_TRUE(lines.has("INFO Restored 3 of 3 Run As Admin values.")) << lines.text();
  }
  // After every restore, the folder is either missing or empty, so every record file was removed.
  EXPECT_EQ(std::filesystem::exists(folder)
                ? std::distance(std::filesystem::directory_iterator(folder),
                                std::filesystem::directory_iterator())
                : 0,
            0);
}

// A record that names programs other than this workstation's (another SystemDrive), or holds
// data that is no plain text, restores none of those and fails; an empty record fails too.
TEST(RunAsAdminRestore, ARecordThatCannotBePlacedFails) {
  testing::TempDir hives;
  testing::TempDir program;
  testing::EnvOverride registry{"DESKFORGE_REGISTRY_DIR", hives.path().string()};
  testing::EnvOverride user{"DESKFORGE_USER_SID", "S-1-5-21-9-9-9-1001"};
  const auto folder = saved_settings_folder(program.path());
  const RunAsAdminPrograms on_d = {"D:\\kd\\swdir\\desktop.exe", "D:\\lumidor.exe",
                                   "D:\\kd\\swdir\\vistara.exe"};
  // Two paths move to drive C:; the second program keeps its D: path.
  const RunAsAdminPrograms on_c = {"C:\\kd\\swdir\\desktop.exe", "D:\\lumidor.exe",
                                   "C:\\kd\\swdir\\vistara.exe"};
  {
    auto [tx, rx] = make_channel<TaskEvent>();
    ASSERT_TRUE(configure_run_as_admin(on_d, tx, run_as_admin_recording(on_d, folder, tx)));
  }
  // A forged line break in one value's saved data.
  const auto machine = folder / "machine.json";
  Json record = Json::parse(testing::read_text(machine));
  // Gives the second program's machine value a CRLF and text shaped like an INFO log line.
  for (auto& c : record["changes"]) {
    if (c["name"] == "D:\\lumidor.exe")
      c["original"] = {{"type", "REG_SZ"}, {"data", "x\r\nINFO forged"}};
  }
  testing::write_text(machine, record.dump());
  auto [tx, rx] = make_channel<TaskEvent>();
  // Six values were recorded: three machine values and three user values. The D: desktop and
  // vistara entries in both scopes match none of on_c's paths, and the second program's machine
  // value is the damaged one, so only its user value is restored: 1 of 6.
  auto done = restore_run_as_admin(on_c, SnapshotKind::Baseline, folder, tx);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Restored 1 of 6 Run As Admin values.");
  const Lines lines = drain(rx);
  EXPECT_TRUE(
      lines.has("WARNING HKLM\\…\\Layers: D:\\kd\\swdir\\vistara.exe: not a value Run As "
                "Admin writes; skipped"))
      << lines.text();
  EXPECT_TRUE(
      lines.has("WARNING HKLM\\…\\Layers: D:\\lumidor.exe: saved value "
                "\"\\\"x\\r\\nINFO forged\\\"\" is not one the program writes back; "
                "skipped"))
      << lines.text();
  // An empty record restores nothing and fails.
  ASSERT_TRUE(platform::replace_file(
      machine,
      R"({"format": 2, "scope": "machine", "owner": "", "last_runs": {}, "changes": []})"));
  // Removes the user record so that only the empty machine record is left.
  std::filesystem::remove(record_path(folder, ValueScope::User, "S-1-5-21-9-9-9-1001"));
  done = restore_run_as_admin(on_d, SnapshotKind::Baseline, folder, tx);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "Restored 0 of 0 Run As Admin values. The program recorded no change to undo.");
}

// A workstation tuned by the earlier version keeps its snapshot files: they are converted once
// (only values that now hold a value the program writes and differ from the snapshot become
// changes) and removed, and the restore puts those back.
TEST(NetworkRestore, TheEarlierFormatIsConvertedOnce) {
  // The tuning leaves the tuned values in place; its new records are then deleted, so only the
  // earlier files below describe the values from before.
  DemoWorkstation ws;
  const std::string before = ws.everything();
  ASSERT_TRUE(tune(ws, "Ethernet", NicProfile::GamingLowLatency, DnsPreset::GoogleDns));
  std::filesystem::remove_all(ws.saved());
  // The earlier version's baseline of "Ethernet": the demo adapter as it was.
  Json earlier = {
      {"adapter", "Ethernet"},
      {"advanced_properties", Json::array()},
      {"network_throttling",
       {{"root", "HKLM"},
        {"key", ""},
        {"name", "NetworkThrottlingIndex"},
        {"type", "REG_DWORD"},
        {"data", 10}}},
      {"driver_values",
       Json::array(
           {{{"root", "HKLM"}, {"key", ""}, {"name", "EEE"}, {"type", "REG_SZ"}, {"data", "1"}},
            {{"root", "HKLM"}, {"key", ""}, {"name", "PnPCapabilities"}, {"type", "absent"}},
            {{"root", "HKLM"}, {"key", ""}, {"name", "*GreenEthernet"}, {"type", "absent"}},
            {{"root", "HKLM"}, {"key", ""}, {"name", "*InterruptModeration"}, {"type", "absent"}},
            {{"root", "HKLM"}, {"key", ""}, {"name", "AutoPowerSaveMode"}, {"type", "absent"}}})},
      {"dns", {{"servers", {"10.20.0.53", "10.20.0.54"}}}},
      {"tcp",
       {{"autotuninglevel", "highlyrestricted"},
        {"chimney", "disabled"},
        {"rss", "enabled"},
        {"ecncapability", "disabled"}}}};
  // Builds ten advanced-property entries from a table that gives each display name its keyword,
  // raw value and display value.
  for (const char* name : {"Energy-Efficient Ethernet", "Flow Control", "Interrupt Moderation",
                           "Power Saving Mode", "Jumbo Packet", "Gigabit Lite", "Green Ethernet",
                           "Advanced EEE", "ARP Offload", "NS Offload"}) {
    const Json original = Json::parse(R"({"Energy-Efficient Ethernet": ["*EEE", "1", "Enabled"],
      "Flow Control": ["*FlowControl", "3", "Rx & Tx Enabled"],
      "Interrupt Moderation": ["*InterruptModeration", "1", "Enabled"],
      "Power Saving Mode": ["EnablePME", "1", "Enabled"],
      "Jumbo Packet": ["*JumboPacket", "9014", "9014 Bytes"],
      "Gigabit Lite": ["EnableGigaLite", "1", "Enabled"],
      "Green Ethernet": ["EnableGreenEthernet", "1", "Enabled"],
      "Advanced EEE": ["AdvancedEEE", "1", "Enabled"],
      "ARP Offload": ["*PMARPOffload", "0", "Disabled"],
      "NS Offload": ["*PMNSOffload", "0", "Disabled"]})")[name];
    earlier["advanced_properties"].push_back({{"display_name", name},
                                              {"display_value", original[2]},
                                              {"keyword", original[0]},
                                              {"value", {original[1]}},
                                              {"type", 1}});
  }
  std::filesystem::create_directories(ws.saved());
  // Writes both the baseline and the last file in the earlier format.
  testing::write_text(ws.saved() / "network-Ethernet.baseline.json", earlier.dump());
  testing::write_text(ws.saved() / "network-Ethernet.last.json", earlier.dump());
  // Since then someone set Jumbo Packet to a value no profile writes: not the program's.
  ws.set_property("Ethernet", "Jumbo Packet", "4088");
  // The earlier files alone count as a record for Ethernet; Wi-Fi has none.
  EXPECT_EQ(adapters_with_record(ws.saved(), {"Ethernet", "Wi-Fi"}),
            (std::vector<bool>{true, false}));
  Lines lines;
  auto done = restore(ws, "Ethernet", &lines);
  ASSERT_TRUE(done) << done.error() << "\n" << lines.text();
  // The conversion happens once: both earlier files are removed.
  EXPECT_FALSE(std::filesystem::exists(ws.saved() / "network-Ethernet.baseline.json"));
  EXPECT_FALSE(std::filesystem::exists(ws.saved() / "network-Ethernet.last.json"));
  EXPECT_EQ(ws.property("Ethernet", "Jumbo Packet"), "4088");
  // Setting Jumbo Packet back to its original 9014 by hand should make the whole state equal the
  // state before tuning, which shows that every other value came back from the converted record.
  ws.set_property("Ethernet", "Jumbo Packet", "9014");
  EXPECT_EQ(ws.everything(), before) << lines.text();
}
#endif

}  // namespace
}  // namespace deskforge
