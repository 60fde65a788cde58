// The installation operations end to end: the demo packages from a loopback mirror, the
// stand-in console programs on PATH, the step-failure dialog answered from the test.
#include "workflows/install_workflows.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "downloader/loopback_server.h"
#include "installer/work_folder.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "support/env_override.h"
#include "support/events.h"
#include "support/paths.h"
#include "support/sandbox.h"
#include "support/stand_in_programs.h"
#include "workflows/operations.h"
#include "workflows/step_failure.h"
#include "workflows/user_part.h"

namespace deskforge {
namespace {

namespace fs = std::filesystem;
using namespace deskforge::testing;

[[maybe_unused]] bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Whether some line begins with `prefix`.
[[maybe_unused]] bool any_starts_with(const std::vector<std::string>& lines,
                                      const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.starts_with(prefix); });
}

// Index of the first line equal to `line`, or -1.
[[maybe_unused]] long position(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : it - lines.begin();
}

#ifdef _WIN32
// The demo packages' installers and the stand-ins for taskkill and msiexec are shell scripts,
// which Wine's cmd cannot start; the Windows suite covers the pipeline with a real Windows
// installer (package_pipeline_test) and the programs' start (console_command_test).
TEST(Workstation, RunsOnPosixOnly) {
  GTEST_SKIP() << "the demo installers and the stand-in programs are shell scripts";
}
#else
// A workstation for one test: the work folder, the Windows folders in a sandbox, the demo
// packages on a loopback mirror, and stand-ins for taskkill and msiexec.
struct Workstation : ::testing::Test {
  TempDir work, www;
  Sandbox sandbox;
  platform::ProgramFolderOverride work_hook{work.path()};
  StandInPrograms programs;
  std::unique_ptr<LoopbackServer> mirror;

  void SetUp() override {
    // Nothing of the agency's runs: taskkill finds no process.
    programs.add("taskkill", programs.record_arguments("taskkill.calls") + "exit 128\n");
    // msiexec /passive /i PACKAGE: fails with 43 for the package named in FAIL_MSI (POSIX exit
    // codes are eight bits wide), 1619 & 0xFF when the package is missing; asks for a restart
    // (3010 & 0xFF) for the one named in RESTART_MSI; finds another installation running
    // (1618 & 0xFF) on the first run for the one named in BUSY_MSI.
    programs.add(
        "msiexec",
        programs.record_arguments("msiexec.calls") +
            "case \"$3\" in *\"$FAIL_MSI\"*) [ -n \"$FAIL_MSI\" ] && exit 43;; "
            "esac\n[ -f \"$3\" ] || exit 1619\n"
            "case \"$3\" in *\"$RESTART_MSI\"*) [ -n \"$RESTART_MSI\" ] && exit 3010;; "
            "esac\n"
            "case \"$3\" in *\"$BUSY_MSI\"*) if [ -n \"$BUSY_MSI\" ] && [ ! -f \"$3.busy\" ]; "
            "then : > \"$3.busy\"; exit 1618; fi;; esac\nexit 0\n");
    const std::string build = std::string("python3 ") +
                              DESKFORGE_PROJECT_DIR "/demo/build_packages.py '" +
                              www.path().string() + "' >/dev/null";
    ASSERT_EQ(std::system(build.c_str()), 0);
    mirror = std::make_unique<LoopbackServer>();
    mirror->http.set_mount_point("/", www.path().string());
    mirror->http.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(requests_mutex);
      (req.method == "HEAD" ? probes : requests).push_back(req.path);
    });
    mirror->start();
  }

  // Makes a package unavailable: the mirror answers 404 for it.
  void withdraw(const std::string& archive) {
    fs::rename(www.path() / archive, shelf.path() / archive);
  }

  // The workstation as SetUp left it, for the next case of a table: the sandbox's folders
  // empty and every withdrawn package back on the mirror.
  void start_afresh() {
    for (const auto& entry : fs::directory_iterator(sandbox.path())) fs::remove_all(entry.path());
    for (const auto& entry : fs::directory_iterator(shelf.path())) {
      fs::rename(entry.path(), www.path() / entry.path().filename());
    }
  }
  TempDir shelf;

  std::mutex requests_mutex;
  std::vector<std::string> requests;  // the packages fetched
  std::vector<std::string> probes;    // the pre-flight's HEAD requests
  std::optional<RunSummary> summary;  // the last run's

  // Runs the operation to its Finished event, answering each StepFailed with the next of
  // `answers` (Stop when they run out). Returns the events as text.
  std::vector<std::string> run(Operation operation, std::deque<FailureDecision> answers = {},
                               bool use_file_share = false) {
    Runtime runtime(2, 4);
    auto [tx, rx] = make_channel<TaskEvent>();
    OperationInputs inputs;
    inputs.operation = operation;
    inputs.use_file_share = use_file_share;
    inputs.pcc = "38XX";
    inputs.cid = "123456";
    DownloadSources sources{mirror->base(), mirror->base(), quick_timings, quick_timings};
    sources.installer_busy_pause = std::chrono::milliseconds(10);
    runtime.spawn(run_operation(inputs, tx, runtime.blocking_pool(), sources));
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& event : rx.drain()) {
        if (std::holds_alternative<Progress>(event)) continue;
        if (auto* steps = std::get_if<RunSummary>(&event)) summary = *steps;
        lines.push_back(event_line(event));
        if (auto* failed = std::get_if<StepFailed>(&event)) {
          const FailureDecision answer = answers.empty() ? FailureDecision::Stop : answers.front();
          if (!answers.empty()) answers.pop_front();
          (void)std::move(failed->reply).send(answer == FailureDecision::Continue);
        }
        if (std::holds_alternative<Finished>(event)) return lines;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the operation did not finish";
    return lines;
  }

  std::string downloaded(const std::string& archive) const {
    return "INFO Successfully downloaded " + archive + " from Local KX";
  }
};

TEST_F(Workstation, SslTunnelSucceedsWithTheseEventsInThisOrder) {
  auto lines = run(Operation::SslTunnel);
  // First the pre-flight checks, each passed: one HEAD of the package on the mirror.
  const std::vector<std::string> checks = {
      "CHECK mirror passed the mirror answers: " + mirror->url("/SSL.zip") + " (200 OK)",
      "CHECK disk_space passed free space for " + platform::path_to_utf8(work.path()) + ": *",
      "CHECK pending_restart passed no restart pending",
      "CHECK program_folder passed the program's folder *",
      "CHECK settings_folder passed settings built in, no file",
  };
  ASSERT_GT(lines.size(), checks.size());
  expect_lines({lines.begin(), lines.begin() + checks.size()}, checks);
  lines.erase(lines.begin(), lines.begin() + checks.size());
  EXPECT_EQ(probes, std::vector<std::string>{"/SSL.zip"});
  // Then the operation names its private work folder, made in the program's folder.
  ASSERT_FALSE(lines.empty());
  const std::string named =
      "INFO Work folder: " + platform::path_to_utf8(work.path() / "deskforge-work-");
  EXPECT_EQ(lines[0].rfind(named, 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].size(), named.size() + 12) << lines[0];
  lines.erase(lines.begin());
  const std::vector<std::string> expected = {
      "INFO Downloading SSL.zip from Local KX Server (Attempt 1/3)...",
      "STATUS Downloading SSL.zip (Local KX)...",
      "INFO Successfully downloaded SSL.zip from Local KX",
      "STATUS Extracting SSL.zip...",
      "INFO Extracting SSL.zip",
      "STATUS Installing Norvex SSL Tunnel...",
      "INFO Installing Norvex SSL Tunnel",
      "SUMMARY [Norvex SSL Tunnel: done]",
      "STATUS Keldane SSL Tunnel installed successfully!",
      "FINISHED 2 ok",
  };
  EXPECT_EQ(lines, expected);
  // The nine agent programs were asked to end first; the clean-up left nothing behind.
  EXPECT_EQ(programs.recorded("taskkill.calls").size(), 9u);
  EXPECT_TRUE(fs::is_empty(work.path()));
}

TEST_F(Workstation, SslTunnelFailureIsLoggedAfterTheCleanUpWithoutAsking) {
  withdraw("SSL.zip");
  const auto lines = run(Operation::SslTunnel);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3].rfind("ERROR Server returned HTTP 404 Not Found for ", 0), 0u);
  EXPECT_EQ(lines[lines.size() - 2], "STATUS SSL Tunnel installation failed!");
  EXPECT_EQ(lines.back(), "FINISHED 2 failed");
  for (const auto& line : lines) EXPECT_NE(line.rfind("ASK ", 0), 0u) << line;
}

TEST_F(Workstation, FullSetupPlacesEveryFile) {
  const auto lines = run(Operation::FullSetup);
  EXPECT_EQ(lines.back(), "FINISHED 0 ok");
  EXPECT_EQ(lines[lines.size() - 2], "STATUS Complete Full Installation & Configuration!");
  // Packages in catalogue order, then the plug-ins, the configuration and the YQT files.
  const char* archives[] = {"KeldaneDesktop.zip", "SSL.zip",   "webrix.zip",
                            "Lumidor.zip",        "Utils.zip", "norvex.zip"};
  long previous = -1;
  for (const char* archive : archives) {
    const long at = position(lines, downloaded(archive));
    EXPECT_GT(at, previous) << archive;
    previous = at;
  }
  const char* plugins[] = {"PRICEMINT", "SEATWISE", "NORVEX TICKETSWAP", "BAGWARDEN", "MULTIROUTE"};
  for (const char* plugin : plugins) {
    const long at = position(lines, std::string("STATUS Installing ") + plugin + "...");
    EXPECT_GT(at, previous) << plugin;
    previous = at;
  }
  EXPECT_GT(position(lines, "INFO Configured PCC: 38XX | CID: 123456"), previous);
  EXPECT_EQ(programs.recorded("msiexec.calls").size(), 3u);

  EXPECT_TRUE(fs::exists(sandbox.drive() / "kd" / "machine" / "hostlink32.ini"));
  EXPECT_TRUE(
      fs::exists(sandbox.roaming() / "Norvex" / "Lumidor" / "Lumidor.QueueCountConfig.xml"));
  EXPECT_TRUE(fs::exists(sandbox.drive() / "kd" / "swdir" / "desktop.exe"));
  EXPECT_TRUE(
      fs::exists(sandbox.program_files() / "Norvex" / "Lumidor" / "PluginLocations" / "YQT.xml"));
  EXPECT_TRUE(fs::exists(sandbox.profile() / "Desktop" / "Keldane Desktop.lnk"));
  EXPECT_TRUE(fs::exists(sandbox.program_data() / "Webrix"));
  // The operation's work folder is gone with everything of the packages.
  EXPECT_TRUE(fs::is_empty(work.path()));
}

// Run as SYSTEM (the sandbox's profile folders standing for SYSTEM's), the full setup writes
// nothing into the profile: the user part is staged and registered for each user's next logon.
TEST_F(Workstation, FullSetupAsSystemStagesTheUserPartAndLeavesTheProfileAlone) {
  TempDir hives;
  EnvOverride registry{"DESKFORGE_REGISTRY_DIR", hives.path().string()};
  platform::RunsAsSystemOverride as_system(true);
  for (const fs::path& folder :
       {sandbox.roaming(), sandbox.local(), sandbox.profile() / "Desktop"}) {
    fs::create_directories(folder);
  }
  const auto lines = run(Operation::FullSetup);
  EXPECT_EQ(lines.back(), "FINISHED 0 ok");
  for (const fs::path& folder : {sandbox.roaming(), sandbox.local(), sandbox.profile()}) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    }
  }
  const fs::path staged = sandbox.program_data() / "Norvex" / "Deskforge" / "user-part";
  EXPECT_TRUE(
      fs::exists(staged / "APPDATA" / "Norvex" / "Lumidor" / "Lumidor.QueueCountConfig.xml"));
  EXPECT_TRUE(fs::exists(staged / "USERPROFILE" / "Desktop" / "Keldane Desktop.lnk"));
  EXPECT_TRUE(fs::exists(sandbox.drive() / "kd" / "machine" / "hostlink32.ini"));
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->user_part.starts_with("User part staged for each user's next logon ("))
      << summary->user_part;
  EXPECT_TRUE(contains(lines, "INFO " + summary->user_part));
  auto entry = platform::RegistryKey::open(platform::RegistryRoot::LocalMachine, active_setup_key,
                                           platform::key_read);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry.value().get_string("Version").value(), "1,0,0,1");
}

TEST_F(Workstation, FullSetupSkipsAFailedPackageOnContinue) {
  withdraw("SSL.zip");
  const auto lines = run(Operation::FullSetup, {FailureDecision::Continue});
  const long asked = position(lines, "ASK Norvex SSL Tunnel");
  ASSERT_GE(asked, 0);
  EXPECT_EQ(lines[asked - 2].rfind("ERROR [Norvex SSL Tunnel] Server returned HTTP 404", 0), 0u);
  EXPECT_EQ(lines[asked - 1], "STATUS Error at 'Norvex SSL Tunnel'. Waiting for user decision...");
  EXPECT_EQ(lines[asked + 1], "WARNING User chose to skip 'Norvex SSL Tunnel' and continue...");
  for (const char* archive : {"webrix.zip", "Lumidor.zip", "Utils.zip", "norvex.zip"})
    EXPECT_TRUE(contains(lines, downloaded(archive))) << archive;
  EXPECT_TRUE(fs::exists(sandbox.drive() / "kd" / "machine" / "hostlink32.ini"));
  EXPECT_EQ(lines[lines.size() - 2], "STATUS Full Setup finished with some skipped errors!");
  EXPECT_EQ(lines.back(), "FINISHED 0 failed");
  // The summary after the clean-up: every step in order, the skipped package failed; the
  // packages' bytes are their archives'.
  EXPECT_EQ(lines[lines.size() - 3],
            "SUMMARY [Keldane Desktop: done] [Norvex SSL Tunnel: failed] [Webrix Browser "
            "Subprocess: done] [Norvex Lumidor: done] [Norvex Tools & Plugins: done] [Norvex "
            "Lumidor Component: done] [PRICEMINT: done] [SEATWISE: done] [NORVEX TICKETSWAP: "
            "done] [BAGWARDEN: done] [MULTIROUTE: done] [Apply Lumidor & PCC/CID Config: done] "
            "[Configure YQT (MVR): done]");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->operation, "Install Full Setup");
  ASSERT_EQ(summary->steps.size(), 13u);
  EXPECT_EQ(summary->steps[0].bytes, fs::file_size(www.path() / "KeldaneDesktop.zip"));
  EXPECT_EQ(summary->steps[1].bytes, 0u);
  EXPECT_EQ(summary->steps[4].bytes, fs::file_size(www.path() / "Utils.zip"));
  EXPECT_EQ(summary->steps[6].bytes, 0u);
  std::uint64_t archives = 0;
  for (const auto& entry : fs::directory_iterator(www.path())) archives += entry.file_size();
  EXPECT_EQ(summary->total_bytes(), archives);
  // As the log shows it.
  const std::vector<std::string> shown = {
      "Summary of Install Full Setup: 13 steps",
      "1. Keldane Desktop: done in *",
      "2. Norvex SSL Tunnel: failed after *",
      "3. Webrix Browser Subprocess: done in *",
      "4. Norvex Lumidor: done in *",
      "5. Norvex Tools & Plugins: done in *",
      "6. Norvex Lumidor Component: done in *",
      "7. PRICEMINT: done in *",
      "8. SEATWISE: done in *",
      "9. NORVEX TICKETSWAP: done in *",
      "10. BAGWARDEN: done in *",
      "11. MULTIROUTE: done in *",
      "12. Apply Lumidor & PCC/CID Config: done in *",
      "13. Configure YQT (MVR): done in *",
      "Total: 12 done, 1 failed, 0 skipped, 0 not run in *",
  };
  const auto text = summary_lines(*summary);
  expect_lines(text, shown);
  EXPECT_TRUE(text[1].ends_with(
      fmt::format(" s, {} bytes downloaded", fs::file_size(www.path() / "KeldaneDesktop.zip"))))
      << text[1];
  for (std::size_t step : {2, 7, 12}) {
    EXPECT_TRUE(text[step].ends_with(" s, nothing downloaded")) << text[step];
  }
}

TEST_F(Workstation, FullSetupStopAtTheFirstPackageSkipsEverythingButTheCleanUp) {
  withdraw("KeldaneDesktop.zip");
  // Something in the program's folder that the operation did not make.
  fs::create_directories(work.path() / "Lumidor");
  const auto lines = run(Operation::FullSetup, {FailureDecision::Stop});
  EXPECT_TRUE(contains(lines, "ERROR Installation aborted by user at 'Keldane Desktop'."));
  EXPECT_EQ(lines[lines.size() - 2], "STATUS Full Setup terminated by user!");
  EXPECT_EQ(lines.back(), "FINISHED 0 stopped");
  EXPECT_EQ(lines[lines.size() - 3],
            "SUMMARY [Keldane Desktop: failed] [Norvex SSL Tunnel: not_run] [Webrix Browser "
            "Subprocess: not_run] [Norvex Lumidor: not_run] [Norvex Tools & Plugins: not_run] "
            "[Norvex Lumidor Component: not_run] [PRICEMINT: not_run] [SEATWISE: not_run] "
            "[NORVEX TICKETSWAP: not_run] [BAGWARDEN: not_run] [MULTIROUTE: not_run] [Apply "
            "Lumidor & PCC/CID Config: not_run] [Configure YQT (MVR): not_run]");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary_lines(*summary)[3], "3. Webrix Browser Subprocess: not run after Stop");
  {
    std::lock_guard lock(requests_mutex);
    EXPECT_FALSE(requests.empty());
    for (const auto& path : requests) EXPECT_EQ(path, "/KeldaneDesktop.zip");
  }
  EXPECT_TRUE(programs.recorded("msiexec.calls").empty());
  EXPECT_FALSE(fs::exists(sandbox.drive() / "kd" / "machine" / "hostlink32.ini"));
  // The clean-up still ran: it removed the operation's own folder and nothing else.
  EXPECT_EQ(std::distance(fs::directory_iterator(work.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_directory(work.path() / "Lumidor"));
}

TEST_F(Workstation, FullSetupStopAtAPluginLogsTheAbortText) {
  EnvOverride fail("FAIL_MSI", "Seatwise.msi");
  const auto lines = run(Operation::FullSetup, {FailureDecision::Stop});
  const long aborted = position(lines, "ERROR Installation aborted by user at 'SEATWISE'.");
  ASSERT_GE(aborted, 0);
  EXPECT_EQ(lines[aborted + 1], "ERROR Aborted at plugin: SEATWISE");
  EXPECT_TRUE(contains(lines,
                       "ERROR [SEATWISE] Command failed (exit code: 43): msiexec /passive /i "
                       "Utils\\Seatwise.msi"));
  EXPECT_FALSE(contains(lines, "STATUS Installing NORVEX TICKETSWAP..."));
  EXPECT_FALSE(fs::exists(sandbox.drive() / "kd" / "machine" / "hostlink32.ini"));
  EXPECT_EQ(lines[lines.size() - 2], "STATUS Full Setup terminated by user!");
}

TEST_F(Workstation, ToolsOnlyStopAtAPluginDoesNotLogTheAbortText) {
  EnvOverride fail("FAIL_MSI", "exchange.msi");
  const auto lines = run(Operation::ToolsOnly, {FailureDecision::Stop});
  EXPECT_TRUE(contains(lines, "ASK PRICEMINT"));
  for (const auto& line : lines) EXPECT_EQ(line.find("Aborted at plugin"), std::string::npos);
  EXPECT_FALSE(fs::exists(sandbox.drive() / "kd" / "swdir" / "desktop.ini"));  // no desktop files
  EXPECT_EQ(lines[lines.size() - 2], "STATUS Tools installation terminated by user!");
  EXPECT_EQ(lines.back(), "FINISHED 4 stopped");
}

TEST_F(Workstation, ToolsOnlySucceeds) {
  const auto lines = run(Operation::ToolsOnly);
  EXPECT_TRUE(contains(lines, "INFO Extracting Utils.zip"));
  EXPECT_TRUE(fs::exists(sandbox.drive() / "kd" / "swdir" / "desktop.ini"));
  EXPECT_TRUE(fs::exists(sandbox.drive() / "kd" / "swdir" / "desktop.exe"));
  EXPECT_EQ(lines[lines.size() - 2], "STATUS Norvex Tools installed successfully!");
  EXPECT_EQ(lines.back(), "FINISHED 4 ok");
}

TEST_F(Workstation, ARestartRequestAndAnotherRunningInstallationAreNoFailures) {
  EnvOverride restart_msi("RESTART_MSI", "Seatwise.msi");
  EnvOverride busy_msi("BUSY_MSI", "exchange.msi");
  const auto lines = run(Operation::ToolsOnly);
  // The stand-in's exit codes arrive as their low bytes: 3010 as 194, 1618 as 82.
  const long retried = position(
      lines,
      "WARNING Another installation is in progress (exit code 82); trying again in 0.01 s: "
      "msiexec /passive /i Utils\\exchange.msi");
  const long restart = position(lines, "INFO SEATWISE installed; restart required (exit code 194)");
  EXPECT_GT(retried, position(lines, "STATUS Installing PRICEMINT..."));
  EXPECT_GT(restart, position(lines, "STATUS Installing SEATWISE..."));
  EXPECT_LT(restart, position(lines, "STATUS Installing NORVEX TICKETSWAP..."));
  EXPECT_EQ(programs.recorded("msiexec.calls").size(), 4u);  // three packages, one twice
  for (const auto& line : lines) EXPECT_NE(line.rfind("ASK ", 0), 0u) << line;
  EXPECT_EQ(lines[lines.size() - 2],
            "STATUS Norvex Tools installed successfully! Restart required.");
  EXPECT_EQ(lines.back(), "FINISHED 4 ok restart");
}

TEST_F(Workstation, ToolsAndConfigLogsAFailedYqtStepWithoutAsking) {
  // A folder where the plug-in location file goes: the copy cannot replace it.
  fs::create_directories(sandbox.program_files() / "Norvex" / "Lumidor" / "PluginLocations" /
                         "YQT.xml");
  const auto lines = run(Operation::ToolsAndConfig);
  for (const auto& line : lines) EXPECT_NE(line.rfind("ASK ", 0), 0u) << line;
  EXPECT_TRUE(contains(lines, "INFO Configured PCC: 38XX | CID: 123456"));
  EXPECT_TRUE(contains(lines, downloaded("norvex.zip")));
  EXPECT_EQ(lines[lines.size() - 2], "STATUS Tools & Config finished with skipped errors!");
  EXPECT_EQ(lines.back(), "FINISHED 3 failed");
}

TEST_F(Workstation, LumidorContinuesAfterTheBrowserRuntimeAndOnlyLogsItsOwnFailure) {
  withdraw("webrix.zip");
  withdraw("Lumidor.zip");
  const auto lines = run(Operation::Lumidor, {FailureDecision::Continue});
  EXPECT_TRUE(contains(lines, "ASK Webrix Browser Subprocess"));
  EXPECT_FALSE(contains(lines, "ASK Norvex Lumidor"));
  ASSERT_GE(lines.size(), 4u);
  // The error line where the step failed, then (after the clean-up) the summary.
  EXPECT_EQ(lines[lines.size() - 4].rfind("ERROR Server returned HTTP 404 Not Found for ", 0), 0u);
  EXPECT_EQ(lines[lines.size() - 3],
            "SUMMARY [Webrix Browser Subprocess: failed] [Norvex Lumidor: failed]");
  EXPECT_EQ(lines[lines.size() - 2], "STATUS Lumidor finished with errors!");
  EXPECT_EQ(lines.back(), "FINISHED 1 failed");
}

// Every step that asks, answered both ways: the exchange around the question, whether the
// next step runs, and the closing report each answer leads to.
TEST_F(Workstation, EachAskingStepLeadsToItsClosingTextOnEitherAnswer) {
  using Break = void (*)(Workstation&);
  // The connection's XML folder cannot be made: a file named like the folder on its way.
  const Break block_connection_files = [](Workstation& ws) {
    fs::create_directories(ws.sandbox.roaming());
    std::ofstream(ws.sandbox.roaming() / "Norvex") << "a file where the folder goes";
  };
  const Break block_desktop_files = [](Workstation& ws) {
    fs::create_directories(ws.sandbox.drive() / "kd");
    std::ofstream(ws.sandbox.drive() / "kd" / "swdir") << "a file where the folder goes";
  };
  const Break block_yqt_files = [](Workstation& ws) {
    fs::create_directories(ws.sandbox.program_files() / "Norvex" / "Lumidor" / "PluginLocations" /
                           "YQT.xml");
  };
  struct Case {
    Operation operation;
    Break break_step;
    std::string step;
    FailureDecision answer;
    std::string next;  // the beginning of a line that shows that the next step ran; "": none
    std::string closing;
    std::string finished;
  };
  const auto C = FailureDecision::Continue;
  const auto S = FailureDecision::Stop;
  const Break no_component = [](Workstation& ws) { ws.withdraw("norvex.zip"); };
  const Break no_tools = [](Workstation& ws) { ws.withdraw("Utils.zip"); };
  const Break no_browser_runtime = [](Workstation& ws) { ws.withdraw("webrix.zip"); };
  const std::string tools_downloaded = "INFO Successfully downloaded Utils.zip from Local KX";
  const std::string yqt_copied = "INFO Copied YQT.xml to ";
  const Case cases[] = {
      {Operation::ToolsAndConfig, no_component, "Norvex Component", C, tools_downloaded,
       "STATUS Tools & Config finished with skipped errors!", "FINISHED 3 failed"},
      {Operation::ToolsAndConfig, no_component, "Norvex Component", S, tools_downloaded,
       "STATUS Tools & Config terminated by user!", "FINISHED 3 stopped"},
      {Operation::ToolsAndConfig, no_tools, "Norvex Tools (Utils.zip)", C,
       "STATUS Installing PRICEMINT...", "STATUS Tools & Config finished with skipped errors!",
       "FINISHED 3 failed"},
      {Operation::ToolsAndConfig, no_tools, "Norvex Tools (Utils.zip)", S,
       "STATUS Installing PRICEMINT...", "STATUS Tools & Config terminated by user!",
       "FINISHED 3 stopped"},
      {Operation::ToolsAndConfig, block_connection_files, "Apply PCC/CID Config", C, yqt_copied,
       "STATUS Tools & Config finished with skipped errors!", "FINISHED 3 failed"},
      {Operation::ToolsAndConfig, block_connection_files, "Apply PCC/CID Config", S, yqt_copied,
       "STATUS Tools & Config terminated by user!", "FINISHED 3 stopped"},
      {Operation::ToolsOnly, block_desktop_files, "Copy Desktop & Pricemint Files", C, yqt_copied,
       "STATUS Tools installation finished with skipped errors!", "FINISHED 4 failed"},
      {Operation::ToolsOnly, block_desktop_files, "Copy Desktop & Pricemint Files", S, yqt_copied,
       "STATUS Tools installation terminated by user!", "FINISHED 4 stopped"},
      {Operation::Lumidor, no_browser_runtime, "Webrix Browser Subprocess", S,
       "INFO Successfully downloaded Lumidor.zip from Local KX",
       "STATUS Lumidor installation terminated!", "FINISHED 1 stopped"},
      {Operation::FullSetup, block_connection_files, "Apply Lumidor & PCC/CID Config", C,
       yqt_copied, "STATUS Full Setup finished with some skipped errors!", "FINISHED 0 failed"},
      {Operation::FullSetup, block_connection_files, "Apply Lumidor & PCC/CID Config", S,
       yqt_copied, "STATUS Full Setup terminated by user!", "FINISHED 0 stopped"},
      {Operation::FullSetup, block_yqt_files, "Configure YQT (MVR)", C, "",
       "STATUS Full Setup finished with some skipped errors!", "FINISHED 0 failed"},
      {Operation::FullSetup, block_yqt_files, "Configure YQT (MVR)", S, "",
       "STATUS Full Setup terminated by user!", "FINISHED 0 stopped"},
  };
  for (const Case& c : cases) {
    const bool go_on = c.answer == FailureDecision::Continue;
    SCOPED_TRACE(c.step + (go_on ? ": Continue" : ": Stop"));
    start_afresh();
    c.break_step(*this);
    // The first answer is the case's; a skipped step may make later ones fail, and those are
    // skipped too.
    std::deque<FailureDecision> answers(12, FailureDecision::Continue);
    answers.front() = c.answer;
    const auto lines = run(c.operation, answers);

    const long asked = position(lines, "ASK " + c.step);
    ASSERT_GE(asked, 2) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[asked - 2].starts_with("ERROR [" + c.step + "] ")) << lines[asked - 2];
    EXPECT_GT(lines[asked - 2].size(), ("ERROR [" + c.step + "] ").size());
    EXPECT_EQ(lines[asked - 1], "STATUS Error at '" + c.step + "'. Waiting for user decision...");
    EXPECT_EQ(lines[asked + 1], go_on
                                    ? "WARNING User chose to skip '" + c.step + "' and continue..."
                                    : "ERROR Installation aborted by user at '" + c.step + "'.");
    if (!c.next.empty()) {
      const std::vector<std::string> after(lines.begin() + asked + 1, lines.end());
      EXPECT_EQ(any_starts_with(after, c.next), go_on) << c.next;
    }
    if (!go_on) {  // nothing more was asked
      for (auto it = lines.begin() + asked + 1; it != lines.end(); ++it) {
        EXPECT_FALSE(it->starts_with("ASK ")) << *it;
      }
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], c.closing);
    EXPECT_EQ(lines.back(), c.finished);
    EXPECT_TRUE(fs::is_empty(work.path()));  // the clean-up ran on every path
  }
}

// The YQT step that asks in the full setup only logs its failure in the two tools workflows.
TEST_F(Workstation, TheToolsWorkflowsLogAFailedYqtStepWithoutAsking) {
  struct Case {
    Operation operation;
    std::string closing;
    std::string finished;
  };
  const Case cases[] = {
      {Operation::ToolsOnly, "STATUS Tools installation finished with skipped errors!",
       "FINISHED 4 failed"},
      {Operation::ToolsAndConfig, "STATUS Tools & Config finished with skipped errors!",
       "FINISHED 3 failed"},
  };
  // A folder where the plug-in location file goes: the copy cannot replace it.
  fs::create_directories(sandbox.program_files() / "Norvex" / "Lumidor" / "PluginLocations" /
                         "YQT.xml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finished);
    const auto lines = run(c.operation);
    for (const auto& line : lines) EXPECT_FALSE(line.starts_with("ASK ")) << line;
    ASSERT_GE(lines.size(), 4u);
    // The error line is the system's text alone, right after the rows copied before it; the
    // summary follows after the clean-up.
    const std::string& error = lines[lines.size() - 4];
    EXPECT_TRUE(error.starts_with("ERROR ")) << error;
    EXPECT_FALSE(error.starts_with("ERROR [")) << error;
    EXPECT_GT(error.size(), std::string("ERROR ").size());
    EXPECT_TRUE(lines[lines.size() - 3].ends_with("[Configure YQT (MVR): failed]"))
        << lines[lines.size() - 3];
    EXPECT_FALSE(any_starts_with(lines, "INFO Copied "));  // the first row failed
    EXPECT_EQ(lines[lines.size() - 2], c.closing);
    EXPECT_EQ(lines.back(), c.finished);
  }
}

// A failed plug-in skipped: the later rows run and the workflow goes on. Stopped: the rows after
// it do not run and neither does anything after the plug-ins.
TEST_F(Workstation, AFailedPluginIsSkippedOrEndsTheLoop) {
  const fs::path plugins = sandbox.program_files() / "Norvex" / "Lumidor" / "Plugins";
  struct Case {
    std::string label;
    FailureDecision answer;
    std::string error;
    std::vector<std::string> ran;      // the plug-ins that were started after the failed one
    std::vector<std::string> not_ran;  // and those that were not
    std::string closing;
  };
  const Case cases[] = {
      {"SEATWISE",
       FailureDecision::Continue,
       "ERROR [SEATWISE] Command failed (exit code: 43): msiexec /passive /i Utils\\Seatwise.msi",
       {"NORVEX TICKETSWAP", "BAGWARDEN", "MULTIROUTE"},
       {},
       "STATUS Tools installation finished with skipped errors!"},
      {"BAGWARDEN",
       FailureDecision::Stop,
       "ERROR [BAGWARDEN] Command failed (exit code: 1): Utils\\KLVLumidorPluginBundle.exe /s",
       {},
       {"MULTIROUTE"},
       "STATUS Tools installation terminated by user!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start_afresh();
    std::optional<EnvOverride> fail_msi;
    if (c.label == "SEATWISE") fail_msi.emplace("FAIL_MSI", "Seatwise.msi");
    // The bundle installer cannot make its folder: a file stands in its place.
    if (c.label == "BAGWARDEN") {
      fs::create_directories(plugins);
      std::ofstream(plugins / "Bagwarden") << "a file where the folder goes";
    }
    const auto lines = run(Operation::ToolsOnly, {c.answer});
    const long asked = position(lines, "ASK " + c.label);
    ASSERT_GE(asked, 2) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[asked - 2], c.error);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("ASK "); }),
              1);
    for (const auto& label : c.ran) {
      EXPECT_GT(position(lines, "STATUS Installing " + label + "..."), asked) << label;
    }
    for (const auto& label : c.not_ran) {
      EXPECT_FALSE(contains(lines, "STATUS Installing " + label + "...")) << label;
    }
    const bool go_on = c.answer == FailureDecision::Continue;
    // What the later rows and steps leave on the workstation.
    EXPECT_EQ(fs::exists(plugins / "Multiroute" / "Multiroute.Plugin.dll"), go_on);
    EXPECT_EQ(fs::exists(sandbox.drive() / "kd" / "swdir" / "desktop.ini"), go_on);
    EXPECT_EQ(fs::exists(plugins / "LumidorPluginYQT.dll"), go_on);
    EXPECT_FALSE(any_starts_with(lines, "ERROR Aborted at plugin"));
    EXPECT_EQ(lines[lines.size() - 2], c.closing);
    EXPECT_EQ(lines.back(), go_on ? "FINISHED 4 failed" : "FINISHED 4 stopped");
  }
}

// The YQT configuration asks nothing: a failed download or a failed copy ends it with the error
// line and its status, after the clean-up.
TEST_F(Workstation, ConfigureYqtReportsItsOutcomeAfterTheCleanUp) {
  struct Case {
    const char* name;
    void (*prepare)(Workstation&);
    std::string error_start;  // "": succeeds
    std::string summary;
  };
  const Case cases[] = {
      {"succeeds", [](Workstation&) {}, "",
       "SUMMARY [Utils for YQT: done] [Configure YQT (MVR): done]"},
      {"no tools archive", [](Workstation& ws) { ws.withdraw("Utils.zip"); },
       "ERROR Server returned HTTP 404 Not Found for ",
       "SUMMARY [Utils for YQT: failed] [Configure YQT (MVR): skipped]"},
      {"a folder where the plug-in location file goes",
       [](Workstation& ws) {
         fs::create_directories(ws.sandbox.program_files() / "Norvex" / "Lumidor" /
                                "PluginLocations" / "YQT.xml");
       },
       "ERROR ", "SUMMARY [Utils for YQT: done] [Configure YQT (MVR): failed]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    c.prepare(*this);
    const auto lines = run(Operation::ConfigureYqt);
    for (const auto& line : lines) EXPECT_FALSE(line.starts_with("ASK ")) << line;
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - (c.error_start.empty() ? 3 : 4)], c.summary);
    if (c.error_start.empty()) {
      EXPECT_TRUE(contains(lines, "INFO Extracting Utils.zip"));
      EXPECT_TRUE(any_starts_with(lines, "INFO Copied YQT.xml to "));
      EXPECT_EQ(lines[lines.size() - 2], "STATUS YQT for MVR Agent configured!");
      EXPECT_EQ(lines.back(), "FINISHED 5 ok");
    } else {
      EXPECT_TRUE(lines[lines.size() - 3].starts_with(c.error_start)) << lines[lines.size() - 3];
      EXPECT_GT(lines[lines.size() - 3].size(), std::string("ERROR ").size());
      EXPECT_FALSE(any_starts_with(lines, "INFO Copied "));
      EXPECT_EQ(lines[lines.size() - 2], "STATUS YQT configuration failed!");
      EXPECT_EQ(lines.back(), "FINISHED 5 failed");
    }
    EXPECT_TRUE(fs::is_empty(work.path()));
  }
}

TEST_F(Workstation, FileShareSourceFetchesEveryPackageByFileId) {
  std::vector<std::string> ids;
  mirror->http.Get("/uc", [&](const httplib::Request& req, httplib::Response& res) {
    ids.push_back(req.get_param_value("id"));
    res.set_content(read_text(www.path() / "SSL.zip"), "application/zip");
  });
  const auto lines = run(Operation::SslTunnel, {}, /*use_file_share=*/true);
  EXPECT_TRUE(contains(lines, "INFO Successfully downloaded SSL.zip from Google Drive"));
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].size(), 33u);
}

#endif  // _WIN32

// A task that ends by throwing still ends the operation.
TEST(Operations, APanickingTaskReportsAndFinishes) {
  Runtime runtime(1, 1);
  auto [tx, rx] = make_channel<TaskEvent>();
  std::promise<void> done;
  runtime.spawn([](EventSender events, std::promise<void>& done) -> asio::awaitable<void> {
    co_await run_guarded(Operation::ToolsOnly, events, []() -> asio::awaitable<void> {
      throw std::runtime_error("boom");
      co_return;
    }());
    done.set_value();
  }(tx, done));
  done.get_future().wait();
  std::vector<std::string> lines;
  for (const auto& event : rx.drain()) lines.push_back(event_line(event));
  EXPECT_EQ(lines, (std::vector<std::string>{"ERROR Task panicked: boom",
                                             "STATUS Task panicked: boom", "FINISHED 4 failed"}));
}

// The clean-up runs on that path too, before the status: no archive stays behind.
TEST(Operations, APanickingTaskStillRemovesItsWorkFolder) {
  TempDir program_folder;
  Runtime runtime(1, 2);
  auto [tx, rx] = make_channel<TaskEvent>();
  auto made = create_work_folder(program_folder.path());
  ASSERT_TRUE(made.ok()) << made.error();
  WorkFolder work{std::move(made).value(), {}};
  const fs::path folder = work.path();
  std::promise<bool> gone_before_status;
  runtime.spawn([](EventSender events, asio::thread_pool& pool, WorkFolder& work,
                   fs::path folder) -> asio::awaitable<void> {
    co_await run_guarded(
        Operation::FullSetup, events,
        [](fs::path folder) -> asio::awaitable<void> {
          std::ofstream(folder / "Utils.zip") << "archive";
          throw std::runtime_error("boom");
          co_return;
        }(folder),
        &pool, &work);
  }(tx, runtime.blocking_pool(), work, folder));
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lines.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    for (const auto& event : rx.drain()) {
      if (lines.empty()) {
        EXPECT_FALSE(fs::exists(folder)) << "removed before the first report";
      }
      lines.push_back(event_line(event));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"ERROR Task panicked: boom",
                                             "STATUS Task panicked: boom", "FINISHED 0 failed"}));
  EXPECT_TRUE(fs::is_empty(program_folder.path()));
}

// Asks on `runtime` about the failed step "SSL"; the answer arrives in `decided`.
void ask_about_ssl(Runtime& runtime, EventSender events, std::promise<FailureDecision>& decided) {
  runtime.spawn(
      [](EventSender events, std::promise<FailureDecision>& out) -> asio::awaitable<void> {
        out.set_value(co_await ask_failure_decision("SSL", "broken", events));
      }(std::move(events), decided));
}

// Waits for the `StepFailed` event and takes its reply sender; the events before it go.
ReplySender wait_for_step_failed(EventReceiver& rx) {
  for (;;) {
    for (auto& e : rx.drain()) {
      if (auto* failed = std::get_if<StepFailed>(&e)) return std::move(failed->reply);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// While the dialog is open the operation holds no thread: the one pool thread stays free.
TEST(StepFailure, TheWaitHoldsNoPoolThread) {
  Runtime runtime(1, 1);
  auto [tx, rx] = make_channel<TaskEvent>();
  std::promise<FailureDecision> decided;
  ask_about_ssl(runtime, tx, decided);
  ReplySender reply = wait_for_step_failed(rx);
  std::promise<void> ran;
  asio::post(runtime.blocking_pool(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::move(reply).send(true);
  EXPECT_EQ(decided.get_future().get(), FailureDecision::Continue);
}

// The step-failure exchange when nobody answers.
TEST(StepFailure, ADroppedReplyOrAClosedWindowReadsAsStop) {
  Runtime runtime(1, 2);
  {
    auto [tx, rx] = make_channel<TaskEvent>();
    std::promise<FailureDecision> decided;
    ask_about_ssl(runtime, tx, decided);
    // The dialog is replaced: its reply sender goes without an answer.
    { ReplySender dropped = wait_for_step_failed(rx); }
    EXPECT_EQ(decided.get_future().get(), FailureDecision::Stop);
    std::vector<std::string> lines;
    for (const auto& event : rx.drain()) lines.push_back(event_line(event));
    EXPECT_EQ(lines, std::vector<std::string>{"ERROR Installation aborted by user at 'SSL'."});
  }
  {
    auto channel = make_channel<TaskEvent>();
    EventSender tx = channel.first;
    { auto gone = std::move(channel.second); }  // the window has closed
    std::promise<FailureDecision> decided;
    ask_about_ssl(runtime, tx, decided);
    EXPECT_EQ(decided.get_future().get(), FailureDecision::Stop);
  }
}

}  // namespace
}  // namespace deskforge
