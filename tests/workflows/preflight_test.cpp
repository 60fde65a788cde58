// The pre-flight checks: disk space through a made-up free-space call, a pending restart in
// registry values the test sets, and the download source on loopback (answering, closed).
#include "workflows/preflight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "downloader/loopback_server.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "support/env_override.h"
#include "support/events.h"
#include "support/paths.h"

namespace deskforge {
namespace {

namespace fs = std::filesystem;
using namespace deskforge::testing;

// This is 2^20 bytes, and the expected texts print in these units: 6 * MB appears as "6.0 MB".
constexpr std::uint64_t MB = 1048576;

// The free space each folder is said to have; a folder not listed cannot be read.
FreeSpaceProbe volumes(std::map<std::string, platform::DiskSpace> table) {
  // The table is moved into the lambda, so the probe owns it after volumes returns. The lookup key
  // is the folder's UTF-8 text, so "/prog" must match exactly. A miss returns "No such device",
  // and the warning case expects that text word for word.
  return [table = std::move(table)](const fs::path& folder) -> Result<platform::DiskSpace> {
    const auto found = table.find(platform::path_to_utf8(folder));
    if (found == table.end()) return make_error("No such device");
    return found->second;
  };
}

// Each report is flattened to "<outcome word> <text>", for example "passed …" or "warning …", so
// that whole report lists compare as strings.
std::vector<std::string> lines_of(const std::vector<CheckReport>& reports) {
  std::vector<std::string> lines;
  for (const auto& report : reports) {
    lines.push_back(std::string(outcome_word(report.outcome)) + " " + report.text);
  }
  return lines;
}

// a (1 MB) and b (2 MB) each count twice on /prog: 2 × (1 + 2) = 6 MB. The runtime archive of 3 MB
// counts once on /prog and once on its own folder /data. When both folders share volume "A", one
// check needs 2 + 3 + 3 = 8 MB. On separate volumes, /prog needs 5 MB and /data needs 3 MB. An
// unsized package is named and skipped. An unreadable volume gives a warning, listed before the
// other reports. 1536 bytes count twice, 3072 bytes, printed as "3.0 KB", and 700 bytes stays in
// bytes.
TEST(DiskSpaceChecks, CountEveryArchiveTwiceOnTheVolumeItGoesTo) {
  const PreflightPackage a{"a.zip", "", 1 * MB, std::nullopt};
  const PreflightPackage b{"b.zip", "", 2 * MB, std::nullopt};
  const PreflightPackage unsized{"c.zip", "", std::nullopt, std::nullopt};
  const PreflightPackage runtime{"webrix.zip", "", 3 * MB, fs::path("/data")};
  const platform::DiskSpace roomy{10 * MB, "A"};
  const platform::DiskSpace tight{5 * MB, "A"};
  struct Case {
    const char* name;
    std::vector<PreflightPackage> packages;
    std::map<std::string, platform::DiskSpace> space;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"enough",
       {a, b},
       {{"/prog", roomy}},
       {"passed free space for /prog: 10.0 MB free, at least 6.0 MB needed"}},
      {"too little",
       {a, b},
       {{"/prog", tight}},
       {"failed not enough free space for /prog: 5.0 MB free, at least 6.0 MB needed"}},
      {"unknown size said, not counted",
       {a, unsized},
       {{"/prog", roomy}},
       {"passed free space for /prog: 10.0 MB free, at least 2.0 MB needed; size not known, not "
        "counted: c.zip"}},
      {"unknown size does not hide too little",
       {b, unsized},
       {{"/prog", {3 * MB, "A"}}},
       {"failed not enough free space for /prog: 3.0 MB free, at least 4.0 MB needed; size not "
        "known, not counted: c.zip"}},
      {"one volume holds both folders",
       {a, runtime},
       {{"/prog", tight}, {"/data", tight}},
       {"failed not enough free space for /prog and /data: 5.0 MB free, at least 8.0 MB needed"}},
      {"two volumes, each with its own need",
       {a, runtime},
       {{"/prog", tight}, {"/data", {2 * MB, "B"}}},
       {"passed free space for /prog: 5.0 MB free, at least 5.0 MB needed",
        "failed not enough free space for /data: 2.0 MB free, at least 3.0 MB needed"}},
      {"a volume that cannot be read is a warning",
       {a, runtime},
       {{"/prog", roomy}},
       {"warning the free space for /data cannot be read: No such device",
        "passed free space for /prog: 10.0 MB free, at least 5.0 MB needed"}},
      {"small sizes in KB",
       {{"s.zip", "", 1536, std::nullopt}},
       {{"/prog", {700, "A"}}},
       {"failed not enough free space for /prog: 700 bytes free, at least 3.0 KB needed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reports = disk_space_checks(fs::path("/prog"), c.packages, volumes(c.space));
    EXPECT_EQ(lines_of(reports), c.expected);
    // Every report carries the check name "disk_space", the unreadable-volume warning included.
    for (const auto& report : reports) EXPECT_EQ(report.check, "disk_space");
  }
}

// The signs of a pending restart the case sets: in the stand-in hives of a fresh folder, or
// under Wine in the real registry. There only the value case runs, and its value is removed
// again: the registry interface makes keys but does not delete them.
TEST(PendingRestart, EachSignIsNamedInOneWarning) {
  using platform::RegistryKey;
  using platform::RegistryRoot;
  // Two of the signs are keys that merely exist. The third is a value on the session key, and
  // "nothing pending" creates that key without the value, to show that the key alone is no sign.
  const std::string servicing =
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending";
  const std::string update =
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired";
  const std::string session = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  const std::string renames = "PendingFileRenameOperations";
  struct Case {
    const char* name;
    std::vector<std::string> keys;  // made
    bool renames = false;           // PendingFileRenameOperations set
    CheckOutcome outcome;
    std::string text;
  };
  const std::string tail =
      "; installers may fail or ask for one until the workstation is restarted";
  const Case cases[] = {
      {"nothing pending", {session}, false, CheckOutcome::Passed, "no restart pending"},
      {"servicing stack",
       {servicing},
       false,
       CheckOutcome::Warning,
       "a restart is pending: the servicing stack (Component Based Servicing\\RebootPending)" +
           tail},
      {"Windows Update",
       {update},
       false,
       CheckOutcome::Warning,
       "a restart is pending: Windows Update (WindowsUpdate\\Auto Update\\RebootRequired)" + tail},
      {"file renames",
       {},
       true,
       CheckOutcome::Warning,
       "a restart is pending: pending file renames (Session "
       "Manager\\PendingFileRenameOperations)" +
           tail},
      {"all three",
       {servicing, update},
       true,
       CheckOutcome::Warning,
       "a restart is pending: the servicing stack (Component Based Servicing\\RebootPending), "
       "Windows Update (WindowsUpdate\\Auto Update\\RebootRequired), pending file renames "
       "(Session Manager\\PendingFileRenameOperations)" +
           tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // Under _WIN32, only cases whose keys are all the session key run. Those are "nothing pending"
    // and "file renames", whose key list is empty.
    if (std::any_of(c.keys.begin(), c.keys.end(), [&](const auto& k) { return k != session; })) {
      continue;
    }
#endif
    // A fresh folder for each case keeps keys made in one case out of the next.
    TempDir hives;
    EnvOverride registry("DESKFORGE_REGISTRY_DIR", hives.path().string());
    for (const auto& key : c.keys) {
      ASSERT_TRUE(RegistryKey::create(RegistryRoot::LocalMachine, key, platform::key_all_access));
    }
    // The value set for the case, removed at the end of it whatever happens.
    struct SetValue {
      std::optional<RegistryKey> key;
      std::string name;
      ~SetValue() {
        if (key) (void)key->delete_value(name);
      }
    } set{std::nullopt, renames};
    if (c.renames) {
      auto key = RegistryKey::create(RegistryRoot::LocalMachine, session, platform::key_all_access);
      ASSERT_TRUE(key);
      ASSERT_TRUE(key.value().set_string(renames, "\\??\\C:\\old"));
      // The key moves into set only after the value is written, so a failed write leaves nothing
      // to delete.
      set.key.emplace(std::move(key).value());
    }
    // The expected texts name the signs in a fixed order (servicing stack, Windows Update, file
    // renames), each with its key path, and end with one shared tail.
    const CheckReport report = pending_restart_check();
    EXPECT_EQ(report.check, "pending_restart");
    EXPECT_EQ(report.outcome, c.outcome);
    EXPECT_EQ(report.text, c.text);
  }
}

// In these cases the verdicts read positionally as: judged or not, a warning for the program
// folder, a warning for the settings file's folder, and whether the settings file sits beside the
// program. The empty {} case reports both as not judged.
TEST(LocationChecks, ReportWhatStartUpFound) {
  const fs::path program("/prog");
  const fs::path beside = program / "deskforge.json";
  const std::string warning = "The program's folder /prog can be changed by users …";
  struct Case {
    const char* name;
    std::optional<fs::path> settings_file;
    LocationVerdicts verdicts;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"both safe, built-in settings",
       std::nullopt,
       {true, std::nullopt, std::nullopt},
       {"passed the program's folder /prog: only administrators can change it",
        "passed settings built in, no file"}},
      {"unsafe program folder, settings file elsewhere unsafe",
       fs::path("/etc/deskforge.json"),
       {true, warning, "The settings file's folder /etc …"},
       {"warning " + warning, "warning The settings file's folder /etc …"}},
      {"settings file beside the program",
       beside,
       {true, std::nullopt, std::nullopt, true},
       {"passed the program's folder /prog: only administrators can change it",
        "passed the settings file " + platform::path_to_utf8(beside) +
            ": beside the program, only administrators can change its folder"}},
      {"settings file beside the program in a folder users can change",
       beside,
       {true, warning, std::nullopt, true},
       {"warning " + warning, "warning the settings file " + platform::path_to_utf8(beside) +
                                  ": beside the program, in a folder users can change"}},
      {"settings file elsewhere, only administrators can change its folder",
       fs::path("/etc/deskforge.json"),
       {true, std::nullopt, std::nullopt, false},
       {"passed the program's folder /prog: only administrators can change it",
        "passed the settings file " + platform::path_to_utf8(fs::path("/etc/deskforge.json")) +
            ": only administrators can change it"}},
      {"not judged",
       beside,
       {},
       {"passed the program's folder /prog: not judged without administrator rights",
        "passed the settings file " + platform::path_to_utf8(beside) +
            ": not judged without administrator rights"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A settings file of nullopt yields "settings built in, no file", whatever the verdicts say.
    const auto reports = location_checks(program, c.settings_file, c.verdicts);
    EXPECT_EQ(lines_of(reports), c.expected);
  }
}

// The checks against a real server on loopback: its sizes counted, or, closed or a gateway's
// answer in its place, the one failed check named in the error. An error page's length is no
// size.
TEST(RunPreflight, AsksTheMirrorAndNamesEveryFailedCheck) {
  LoopbackServer mirror;
  mirror.http.Get("/SSL.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(3000, 'x'), "application/zip");
  });
  mirror.http.Get("/missing/SSL.zip", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(std::string(2000, 'x'), "text/plain");
  });
  mirror.http.Get("/gateway/SSL.zip", [](const httplib::Request&, httplib::Response& res) {
    res.status = 502;
    res.set_content("no upstream", "text/plain");
  });
  mirror.start();
  // Connecting to this port is expected to fail, as the "closed port" case shows.
  const int closed = closed_port();
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(closed) + "/SSL.zip";
  struct Case {
    const char* name;
    std::string url;
    std::uint64_t free;
    std::vector<std::string> checks;  // as event lines, "*" at the end: the start
    std::string error;                // "" for success; else its start
  };
  // 3000 bytes count twice, 6000 bytes ≈ 5.9 KB, which fits in 1 MB but not in 4096 bytes (4.0
  // KB). The 404 still counts as an answer but yields no size, so 0 bytes are needed. Each case
  // expects all five check lines in the same order, so a failed mirror check does not stop the
  // later checks.
  const Case cases[] = {
      {"answering, enough room",
       mirror.url("/SSL.zip"),
       MB,
       {"CHECK mirror passed the mirror answers: " + mirror.url("/SSL.zip") + " (200 OK)",
        "CHECK disk_space passed free space for /prog: 1.0 MB free, at least 5.9 KB needed",
        "CHECK pending_restart *", "CHECK program_folder passed *",
        "CHECK settings_folder passed settings built in, no file"},
       ""},
      {"answering, too little room",
       mirror.url("/SSL.zip"),
       4096,
       {"CHECK mirror passed *",
        "CHECK disk_space failed not enough free space for /prog: 4.0 KB free, at least 5.9 KB "
        "needed",
        "CHECK pending_restart *", "CHECK program_folder passed *", "CHECK settings_folder *"},
       "Pre-flight failed, nothing was downloaded or changed: not enough free space for /prog"},
      {"not found: the mirror answers, the size is not known",
       mirror.url("/missing/SSL.zip"),
       MB,
       {"CHECK mirror passed the mirror answers: " + mirror.url("/missing/SSL.zip") +
            " (404 Not Found)",
        "CHECK disk_space passed free space for /prog: 1.0 MB free, at least 0 bytes needed; size "
        "not known, not counted: SSL.zip",
        "CHECK pending_restart *", "CHECK program_folder passed *", "CHECK settings_folder *"},
       ""},
      {"a gateway answering in the mirror's place",
       mirror.url("/gateway/SSL.zip"),
       MB,
       {"CHECK mirror failed the mirror does not answer: " + mirror.url("/gateway/SSL.zip") +
            ": 502 Bad Gateway",
        "CHECK disk_space passed *", "CHECK pending_restart *", "CHECK program_folder passed *",
        "CHECK settings_folder *"},
       "Pre-flight failed, nothing was downloaded or changed: the mirror does not answer: " +
           mirror.url("/gateway/SSL.zip") + ": 502 Bad Gateway"},
      {"closed port",
       closed_url,
       4096,
       {"CHECK mirror failed the mirror does not answer: " + closed_url + ": *",
        "CHECK disk_space passed free space for /prog: 4.0 KB free, at least 0 bytes needed; size "
        "not known, not counted: SSL.zip",
        "CHECK pending_restart *", "CHECK program_folder passed *", "CHECK settings_folder *"},
       "Pre-flight failed, nothing was downloaded or changed: the mirror does not answer: " +
           closed_url + ": "},
  };
  // One set of hives serves all cases. Nothing here writes to it, so pending_restart sees empty
  // hives, and its line is matched loosely anyway.
  TempDir hives;
  EnvOverride registry("DESKFORGE_REGISTRY_DIR", hives.path().string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreflightRequest request;
    // The size is left unknown, so any size counted must come from the mirror's answer.
    request.packages = {{"SSL.zip", c.url, std::nullopt, std::nullopt}};
    request.program_folder = "/prog";
    // run_task hands run_preflight an event sender and a thread pool, and the test reads the
    // collected events and the result back from run.
    auto run = run_task([&](EventSender tx, asio::thread_pool& pool) {
      return run_preflight(request, tx, pool, volumes({{"/prog", {c.free, "A"}}}), ProbeTimings{});
    });
    expect_lines(event_lines(run.events), c.checks);
    if (c.error.empty()) {
      EXPECT_TRUE(run.result) << run.result.error();
    } else {
      ASSERT_FALSE(run.result);
      // Only the start of the error is compared, because the closed-port case ends with a system
      // message that varies.
      EXPECT_TRUE(run.result.error().starts_with(c.error)) << run.result.error();
    }
  }
}

}  // namespace
}  // namespace deskforge
