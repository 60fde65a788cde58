#include "app/setup_app.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/activity_log.h"
#include "app/window_jobs.h"
#include "support/app_environment.h"
#include "support/env_override.h"
#include "support/events.h"
#include "support/paths.h"
#include "tuning/console_command.h"
#include "tuning/saved_settings.h"
#include "workflows/operations.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace deskforge {
namespace {

using deskforge::testing::await_window_jobs;
using deskforge::testing::event_list;
using deskforge::testing::read_text;
using deskforge::testing::TempDir;
using deskforge::testing::test_environment;
using deskforge::testing::write_earlier_baseline;
namespace fs = std::filesystem;

// An application with a fresh work folder and operations that only record their start.
struct AppFixture : ::testing::Test {
  TempDir work;
  platform::ProgramFolderOverride work_hook{work.path()};  // the program's folder: the log
  std::vector<OperationInputs> started;
  // An application whose start-up jobs have answered.
  std::unique_ptr<SetupApp> make(bool admin) {
    auto app = std::make_unique<SetupApp>(
        test_environment(admin),
        [this](Runtime&, EventSender, OperationInputs in) { started.push_back(std::move(in)); });
    await_window_jobs(*app);
    return app;
  }
};

TEST_F(AppFixture, StartUpWithAndWithoutAdministratorRights) {
  auto admin = make(true);
  EXPECT_EQ(admin->status_text, "Ready — Select an operation from the left menu");
  ASSERT_EQ(admin->logs.size(), 2u);
  EXPECT_EQ(admin->logs[0].text, "Norvex Marenza (HQR) — Norvex Deskforge Initialized");
  // No settings file beside the program: the built-in settings, and the line says so.
  EXPECT_EQ(admin->logs[1].text, "Settings: built in (no " +
                                     platform::path_to_utf8(work.path() / "deskforge.json") + ")");
  EXPECT_EQ(admin->settings, built_in_settings());
  EXPECT_EQ(admin->transfer_text, "Idle • 0.0 MB / 0.0 MB • 0.0 MB/s");
  EXPECT_EQ(admin->adapters, (std::vector<std::string>{"Ethernet", "Wi-Fi"}));

  auto locked = make(false);
  EXPECT_EQ(locked->status_text,
            "Administrator privileges required! Please restart as Administrator.");
  ASSERT_EQ(locked->logs.size(), 3u);
  EXPECT_EQ(locked->logs[1].level, "ERROR");
  EXPECT_EQ(locked->logs[1].text,
            "Missing Administrator privileges. All installation actions are locked.");
  EXPECT_FALSE(locked->menu_enabled());
  locked->on_menu_click(Operation::SslTunnel);
  EXPECT_TRUE(started.empty());
  // Both starts went to the file: five records.
  admin->flush_log();
  locked->flush_log();
  const std::string file = read_text(work.path() / "norvex_install.log");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 5);
}

// Adapter discovery (PowerShell on Windows) and the baseline reads are jobs: the window is
// built and draws while they run, and their answer arrives as an event.
TEST_F(AppFixture, AdaptersAreFoundOffTheWindowThread) {
  write_earlier_baseline(work.path(), "Wi-Fi");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  AppEnvironment environment = test_environment(true);
  environment.list_adapters = [released] {
    released.wait();
    return std::vector<std::string>{"Ethernet", "Wi-Fi"};
  };
  SetupApp app(std::move(environment));
  EXPECT_EQ(app.logs.size(), 2u);  // start-up went on without the adapters
  EXPECT_TRUE(app.adapters.empty());
  EXPECT_EQ(app.window_jobs_running(), 1u);
  app.on_menu_click(Operation::NetworkOptimization);  // no adapters yet: nothing to read
  EXPECT_EQ(app.window_jobs_running(), 1u);
  EXPECT_FALSE(app.can_restore_network());
  release.set_value();
  await_window_jobs(app);
  EXPECT_EQ(app.adapters, (std::vector<std::string>{"Ethernet", "Wi-Fi"}));
  EXPECT_EQ(app.adapters_with_baseline, (std::vector<bool>{false, true}));

  // Each opening of the network dialog reads the baselines anew.
  write_earlier_baseline(work.path(), "Ethernet");
  app.dialog = dialog::None{};
  app.on_menu_click(Operation::NetworkOptimization);
  EXPECT_TRUE(app.adapters_with_baseline.empty());  // until the job answers
  await_window_jobs(app);
  EXPECT_EQ(app.adapters_with_baseline, (std::vector<bool>{true, true}));
  EXPECT_EQ(app.adapters, (std::vector<std::string>{"Ethernet", "Wi-Fi"}));
}

// Close & Launch's clean-up and launch run as a job, once however often it is asked for; the
// program's end waits for it.
TEST_F(AppFixture, CloseAndLaunchRunsAsAJobThatTheEndWaitsFor) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> launches = 0;
  AppEnvironment environment = test_environment(true);
  environment.close_and_launch = [released, &launches] {
    released.wait();
    ++launches;
  };
  SetupApp app(std::move(environment));
  app.close_and_launch();
  app.close_and_launch();
  EXPECT_EQ(launches, 0);  // the window thread did not wait for it
  std::thread releasing([&release] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
  });
  app.finish();
  EXPECT_EQ(launches, 1);
  releasing.join();
}

TEST_F(AppFixture, AnUnsafeLocationIsJudgedAndLoggedOnlyWhenElevated) {
  for (const bool admin : {true, false}) {
    SCOPED_TRACE(admin ? "elevated" : "not elevated");
    AppEnvironment environment = test_environment(admin);
    int judged = 0;
    environment.location_warning = [&judged]() -> std::optional<std::string> {
      ++judged;
      return "folder warning";
    };
    SetupApp app(std::move(environment));
    ASSERT_EQ(app.logs.size(), 3u);
    if (admin) {
      EXPECT_EQ(judged, 1);
      EXPECT_EQ(app.location_warning, "folder warning");
      EXPECT_EQ(app.logs[1].level, "WARNING");
      EXPECT_EQ(app.logs[1].text, "folder warning");
      EXPECT_TRUE(app.menu_enabled());
    } else {
      // The window is locked anyway: nothing is judged.
      EXPECT_EQ(judged, 0);
      EXPECT_FALSE(app.location_warning);
      EXPECT_EQ(app.logs[1].level, "ERROR");
    }
  }
}

// The settings at start-up: the file read is named in the log and its values reach every
// operation started; a file that is not valid, or a named one that is missing, gives one ERROR
// line with the settings' own message and nothing that downloads starts.
TEST_F(AppFixture, SettingsAreLoadedOnceAndCarriedIntoTheOperations) {
  const std::string digest(64, 'b');
  const auto beside = work.path() / "deskforge.json";
  const auto missing = work.path() / "elsewhere.json";
  struct Case {
    const char* name;
    const char* content;  // of the file beside the program; nullptr: none
    std::optional<fs::path> named;
  };
  const std::string good =
      R"({"mirror_url": "http://127.0.0.1:1/pkgs", "packages": {"SSL.zip": {"sha256": ")" + digest +
      R"("}}})";
  const Case cases[] = {
      {"a valid file beside the program", good.c_str(), std::nullopt},
      {"a file that is not JSON", "{\"mirror_url\": ", std::nullopt},
      {"a named file that is missing", good.c_str(), missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    started.clear();
    fs::remove(beside);
    if (c.content) deskforge::testing::write_text(beside, c.content);
    AppEnvironment environment = test_environment(true);
    environment.settings_file = c.named;
    SetupApp app(std::move(environment),
                 [this](Runtime&, EventSender, OperationInputs in) { started.push_back(in); });
    const auto expected = load_settings(
        c.named.value_or(beside), c.named ? SettingsFile::Named : SettingsFile::BesideProgram);
    app.on_menu_click(Operation::SslTunnel);
    if (expected) {
      EXPECT_FALSE(app.settings_error);
      // Under Wine a WARNING follows: it judges every file changeable by its one user.
      const std::string source = "Settings: " + platform::path_to_utf8(beside);
      EXPECT_TRUE(std::any_of(app.logs.begin(), app.logs.end(), [&](const LogEntry& entry) {
        return entry.text == source;
      })) << source;
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0].settings, expected.value());
      EXPECT_EQ(find_package(started[0].settings, "SSL.zip")->sha256, digest);
      EXPECT_EQ(find_package(started[0].settings, "SSL.zip")->mirror_url,
                "http://127.0.0.1:1/pkgs/SSL.zip");
      continue;
    }
    EXPECT_EQ(app.settings_error, expected.error());
    EXPECT_EQ(app.logs.back().level, "ERROR");
    EXPECT_EQ(app.logs.back().text, expected.error());
    EXPECT_TRUE(started.empty());
    app.on_menu_click(Operation::RunAsAdmin);
    EXPECT_EQ(started.size(), 1u);
  }
}

#ifndef _WIN32
// A settings file that holds a secret and that users can read gets one WARNING line at start-up
// naming it, its secrets and who can read it, elevated or not; one only root reads, or one
// without a secret, gets none. (Who can read is the platform layer's rule, tested there.)
TEST_F(AppFixture, ASettingsFileWhoseSecretUsersCanReadIsWarnedOf) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file only root can read";
  const auto file = work.path() / "deskforge.json";
  const std::string path = platform::path_to_utf8(file);
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string warning;  // "": none
  };
  const Case cases[] = {
      {"a password everyone may read", R"({"archive_password": "pw"})", 0644,
       "The settings file " + path +
           " holds a password (key \"archive_password\") and can be read by users without "
           "administrator rights (it is readable by every user); let only administrators and "
           "SYSTEM read it."},
      {"passwords in URLs everyone may read",
       R"({"proxy": "http://u:pw@proxy.example:3128", "mirror_url": "http://u:pw@m.example"})",
       0604,
       "The settings file " + path +
           " holds a password (keys \"mirror_url\", \"proxy\") and can be read by users "
           "without administrator rights (it is readable by every user); let only administrators "
           "and SYSTEM read it."},
      {"a password only root reads", R"({"archive_password": "pw"})", 0600, ""},
      {"no secret, everyone may read", R"({"mirror_url": "http://u@m.example"})", 0644, ""},
  };
  for (const Case& c : cases) {
    for (const bool admin : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (admin ? ", elevated" : ", not elevated"));
      deskforge::testing::write_text(file, c.content);
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
      SetupApp app(test_environment(admin));
      EXPECT_FALSE(app.settings_error);
      std::vector<std::string> warnings;
      for (const auto& entry : app.logs) {
        if (entry.level == "WARNING") warnings.push_back(entry.text);
      }
      if (c.warning.empty()) {
        EXPECT_TRUE(warnings.empty()) << warnings.front();
        EXPECT_FALSE(app.settings_privacy_warning);
        continue;
      }
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
      EXPECT_EQ(app.settings_privacy_warning, c.warning);
    }
  }
}

// The program's folder and file, made for real: the rule's reason and the folder reach the one
// warning line. (The rule itself is tested with the platform layer, on Windows too.)
TEST(ProgramLocation, TheFolderOrTheFileChangeableByUsersGivesTheWarning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder only root can change";
  struct Case {
    const char* name;
    mode_t folder_mode;
    mode_t file_mode;
    std::string warning_holds;  // empty: no warning
  };
  const Case cases[] = {
      {"both root's alone", 0755, 0755, ""},
      {"everyone may write to the folder", 0777, 0755, "(the folder is writable by every user)"},
      {"everyone may write to the program", 0755, 0777,
       "(norvex_deskforge is writable by every user)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto program = dir.path() / "norvex_deskforge";
    deskforge::testing::write_text(program, "program");
    ASSERT_EQ(::chmod(dir.path().c_str(), c.folder_mode), 0);
    ASSERT_EQ(::chmod(program.c_str(), c.file_mode), 0);
    const std::optional<std::string> warning = program_location_warning(program);
    if (c.warning_holds.empty()) {
      EXPECT_FALSE(warning) << *warning;
      continue;
    }
    ASSERT_TRUE(warning);
    EXPECT_NE(warning->find(c.warning_holds), std::string::npos) << *warning;
    EXPECT_EQ(*warning, "The program's folder " + dir.path().string() +
                            " can be changed by users without administrator rights " +
                            c.warning_holds +
                            "; install the program into %ProgramFiles%\\Norvex\\Deskforge and "
                            "start it from there.");
  }
}
#endif

#ifndef _WIN32
// The settings file is judged as it was read (also beside the program), and outside the
// program's folder its folder and the folders above it too.
TEST(SettingsLocation, TheFileAsReadItsFolderAndTheFoldersAbove) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders only root can change";
  struct Case {
    const char* name;
    bool beside_program;
    mode_t above_mode;  // the folder holding the settings file's folder
    mode_t file_mode;
    std::string warning_holds;  // empty: no warning
  };
  const Case cases[] = {
      {"beside the program, root's alone", true, 0755, 0644, ""},
      {"beside the program, writable by every user", true, 0755, 0666,
       "(deskforge.json is writable by every user)"},
      {"elsewhere, root's alone", false, 0755, 0644, ""},
      {"elsewhere, below a folder anyone may rename in", false, 0777, 0644,
       "is writable by every user)"},
      {"elsewhere, below a sticky folder", false, 01777, 0644, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path program_folder = dir.path() / "program";
    const fs::path folder = c.beside_program ? program_folder : dir.path() / "above" / "config";
    const fs::path file = folder / "deskforge.json";
    deskforge::testing::write_text(file, "{}");
    fs::create_directories(program_folder);
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    if (!c.beside_program) {
      ASSERT_EQ(::chmod(folder.parent_path().c_str(), c.above_mode), 0);
    }
    auto settings = load_settings(file, SettingsFile::Named);
    ASSERT_TRUE(settings.ok()) << settings.error();
    const auto warning = settings_location_warning(settings.value(), program_folder);
    if (c.warning_holds.empty()) {
      EXPECT_FALSE(warning) << *warning;
    } else {
      ASSERT_TRUE(warning);
      EXPECT_NE(warning->find(c.warning_holds), std::string::npos) << *warning;
      EXPECT_EQ(warning->rfind("The settings file's folder " + folder.string(), 0), 0u) << *warning;
    }
  }
}
#endif

TEST_F(AppFixture, AppliesEvents) {
  struct Case {
    const char* name;
    std::vector<TaskEvent> events;
    std::function<void(const SetupApp&)> check;
  };
  Case cases[] = {
      {"status prefixes removed repeatedly", event_list(Status{"Status: Status: done"}),
       [](const SetupApp& a) { EXPECT_EQ(a.status_text, "done"); }},
      {"prefix without its blank stays", event_list(Status{"Status:x"}),
       [](const SetupApp& a) { EXPECT_EQ(a.status_text, "Status:x"); }},
      {"short transfer form rounds to one decimal", event_list(Progress{{12.34, 0.0, 1.05, 0.0f}}),
       [](const SetupApp& a) {
         EXPECT_EQ(a.transfer_text, "Downloading • 12.3 MB • Speed: 1.1 MB/s");
       }},
      {"ties go to even", event_list(Progress{{0.25, 0.75, 2.5, 0.5f}}),
       [](const SetupApp& a) {
         EXPECT_EQ(a.transfer_text, "Downloading • 0.2 MB / 0.8 MB • Speed: 2.5 MB/s (50%)");
       }},
      {"percent truncated", event_list(Progress{{1, 2, 0, 0.999f}}),
       [](const SetupApp& a) {
         EXPECT_NE(a.transfer_text.find("(99%)"), std::string::npos) << a.transfer_text;
       }},
      {"percent not clamped, bar value kept", event_list(Progress{{1, 2, 0, 1.2f}}),
       [](const SetupApp& a) {
         EXPECT_NE(a.transfer_text.find("(120%)"), std::string::npos) << a.transfer_text;
         EXPECT_FLOAT_EQ(a.progress, 1.2f);
       }},
      {"status and finished in one frame",
       event_list(Status{"SSL done"}, Finished{Operation::SslTunnel, OperationOutcome::Succeeded}),
       [](const SetupApp& a) {
         EXPECT_EQ(a.status_text, "SSL done");
         EXPECT_FALSE(a.busy);
         EXPECT_EQ(a.results[2], OperationResult::Succeeded);
         EXPECT_EQ(a.transfer_text, "Completed • 100%");
         EXPECT_FLOAT_EQ(a.progress, 1.0f);
       }},
      {"failure keeps the transfer text",
       event_list(Progress{{3, 0, 1, 0}}, Finished{Operation::SslTunnel, OperationOutcome::Failed}),
       [](const SetupApp& a) {
         EXPECT_EQ(a.results[2], OperationResult::Failed);
         EXPECT_EQ(a.transfer_text, "Downloading • 3.0 MB • Speed: 1.0 MB/s");
       }},
      {"finished operation out of range ignored",
       event_list(Finished{static_cast<Operation>(operation_count), OperationOutcome::Succeeded}),
       [](const SetupApp& a) {
         EXPECT_FALSE(a.busy);
         for (auto r : a.results) EXPECT_EQ(r, OperationResult::NotRun);
       }},
      {"log lines reach the list", event_list(Log{"WARNING", "careful"}),
       [](const SetupApp& a) {
         EXPECT_EQ(a.logs.back().level, "WARNING");
         EXPECT_EQ(a.logs.back().text, "careful");
       }},
      {"checks: passed INFO, warning WARNING, failed no line of its own",
       event_list(CheckReport{"mirror", CheckOutcome::Passed, "the mirror answers"},
                  CheckReport{"pending_restart", CheckOutcome::Warning, "a restart is pending"},
                  CheckReport{"disk_space", CheckOutcome::Failed, "not enough free space"}),
       [](const SetupApp& a) {
         ASSERT_GE(a.logs.size(), 2u);
         const auto& passed = a.logs[a.logs.size() - 2];
         EXPECT_EQ(passed.level + " " + passed.text, "INFO Pre-flight: the mirror answers");
         EXPECT_EQ(a.logs.back().level + " " + a.logs.back().text,
                   "WARNING Pre-flight: a restart is pending");
       }},
      {"the summary as ordinary log lines at the end",
       event_list(RunSummary{"Install SSL Tunnel",
                             {{"Norvex SSL Tunnel", StepOutcome::Done, 1.5, 2 * 1048576}},
                             true,
                             {}}),
       [](const SetupApp& a) {
         ASSERT_GE(a.logs.size(), 4u);
         std::vector<std::string> tail;
         for (std::size_t i = a.logs.size() - 4; i < a.logs.size(); ++i) {
           tail.push_back(a.logs[i].level + " " + a.logs[i].text);
         }
         EXPECT_EQ(tail, (std::vector<std::string>{
                             "INFO Summary of Install SSL Tunnel: 1 step",
                             "INFO 1. Norvex SSL Tunnel: done in 1.5 s, 2.0 MB downloaded",
                             "INFO Total: 1 done, 0 failed, 0 skipped, 0 not run in 1.5 s; 2.0 "
                             "MB downloaded",
                             "INFO Restart required: an installer asked for one; restart the "
                             "workstation before using it.",
                         }));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = make(true);
    app->busy = true;
    for (auto& e : c.events) app->events_tx.send(std::move(e));
    app->drain_events();
    c.check(*app);
  }
}

TEST_F(AppFixture, StartOperationAndTheProgressRule) {
  auto app = make(true);
  app->progress = 0.6f;
  app->use_file_share = true;
  app->on_menu_click(Operation::RunAsAdmin);
  EXPECT_TRUE(app->busy);
  EXPECT_FLOAT_EQ(app->progress, 0.6f);  // not reset for run-as-administrator
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].operation, Operation::RunAsAdmin);
  EXPECT_TRUE(started[0].use_file_share);
  app->on_menu_click(Operation::SslTunnel);  // locked while busy
  EXPECT_EQ(started.size(), 1u);
  app->busy = false;
  app->on_menu_click(Operation::SslTunnel);
  EXPECT_FLOAT_EQ(app->progress, 0.0f);
  app->busy = false;
  app->on_menu_click(Operation::FullSetup);
  ASSERT_TRUE(std::holds_alternative<dialog::ConnectionSetup>(app->dialog));
  EXPECT_EQ(std::get<dialog::ConnectionSetup>(app->dialog).operation, Operation::FullSetup);
  EXPECT_FALSE(app->busy);
}

// Every operation that asks for the PCC and CID opens the connection dialog for itself, and
// confirming it starts that operation and no other.
TEST_F(AppFixture, TheConnectionDialogStartsTheOperationThatOpenedIt) {
  for (const OperationFacts& facts : operation_table) {
    if (!facts.needs_agency_ids) continue;
    SCOPED_TRACE(std::string(facts.argument));
    started.clear();
    auto app = make(true);
    app->on_menu_click(facts.operation);
    ASSERT_TRUE(std::holds_alternative<dialog::ConnectionSetup>(app->dialog));
    EXPECT_EQ(std::get<dialog::ConnectionSetup>(app->dialog).operation, facts.operation);
    app->pcc_input = "38XX";
    app->cid_input = "123456";
    app->confirm_connection();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].operation, facts.operation);
    EXPECT_EQ(started[0].pcc, "38XX");
  }
}

TEST_F(AppFixture, RunAsAdminRunsOnTheRealRuntimeAndLeavesTheProgressAlone) {
  TempDir registry;
  deskforge::testing::EnvOverride hives("DESKFORGE_REGISTRY_DIR", registry.path().string());
  // The programs' folders are made sure of before they are marked.
  TempDir drive;
  deskforge::testing::EnvOverride system_drive("SystemDrive", drive.path().string());
  deskforge::testing::EnvOverride program_files("PROGRAMFILES(x86)", drive.path().string());
  SetupApp app(test_environment(true));
  app.progress = 0.25f;
  app.on_menu_click(Operation::RunAsAdmin);
  EXPECT_TRUE(app.busy);
  EXPECT_EQ(app.progress, 0.25f);
  for (int i = 0; i < 500 && app.drain_events(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(app.busy);
  EXPECT_EQ(app.results[6], OperationResult::Succeeded);
  EXPECT_EQ(app.status_text, "Run as Administrator configured successfully!");
  EXPECT_EQ(app.logs.back().text, "Run as Administrator configured in HKLM & HKCU");
  EXPECT_EQ(app.progress, 1.0f);
}

TEST(ActivityLog, FileRecordsCopyTextAndUnwritableFolder) {
  TempDir work;
  std::vector<LogEntry> logs;
  LogFileWriter writer(work.path());
  add_log(logs, writer, "INFO", "first");
  add_log(logs, writer, "ERROR", "two\r\nlines");
  writer.flush();
  const std::string file = read_text(work.path() / "norvex_install.log");
  EXPECT_EQ(file.find('\r'), std::string::npos);
  // A text of two lines is two records, the second marked.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3);
  EXPECT_NE(file.find(" - INFO - first\n"), std::string::npos);
  EXPECT_NE(file.find(" - ERROR - two\n"), std::string::npos);
  EXPECT_NE(file.find(" - ERROR -   │ lines\n"), std::string::npos);
  EXPECT_EQ(file.substr(4, 1), "-");
  EXPECT_EQ(file.substr(19, 3), " - ");  // "YYYY-MM-DD HH:MM:SS - "

  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(log_copy_text(logs), "[" + logs[0].time + "] INFO - first\n[" + logs[1].time +
                                     "] ERROR - two\n[" + logs[2].time + "] ERROR -   │ lines");
  EXPECT_EQ(log_copy_text({}), "");

  // A log "file" that is a folder cannot be opened: the entry still lands in the list.
  TempDir blocked;
  std::filesystem::create_directory(blocked.path() / "norvex_install.log");
  LogFileWriter blocked_writer(blocked.path());
  add_log(logs, blocked_writer, "INFO", "kept");
  blocked_writer.flush();
  EXPECT_EQ(logs.back().text, "kept");
}

// What a child program writes reaches the log only as records of its own, one per line, each
// marked and with the level the program gave: a line it forges with a time and a level word, or
// hides behind a carriage return or an escape sequence, never reads as the program's own.
TEST_F(AppFixture, AChildsOutputLinesBecomeMarkedRecords) {
  auto app = make(true);
  const std::size_t before = app->logs.size();
  auto out = run_command(deskforge::testing::test_child_path(),
                         {"err",
                          "Access is denied.\r\n"
                          "[12:00:00] ERROR: fake\n"
                          "\r\n"
                          "2024-01-01 00:00:00 - INFO - All Network Optimization steps completed "
                          "successfully.\rX\n"
                          "\x1B[1A\x1B[2Kdone\n",
                          "exit", "1"});
  ASSERT_TRUE(out.ok()) << out.error();
  send_log(app->events_tx, LogLevel::Warning,
           command_failure_text("netsh tcp (rss=enabled)", out.value()));
  app->drain_events();
  app->flush_log();

  const std::vector<std::string> texts = {
      "netsh tcp (rss=enabled) failed: Access is denied.",
      "  │ [12:00:00] ERROR: fake",
      "  │ 2024-01-01 00:00:00 - INFO - All Network Optimization steps completed successfully.X",
      "  │ done",
  };
  ASSERT_EQ(app->logs.size(), before + texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(app->logs[before + i].level, "WARNING");
    EXPECT_EQ(app->logs[before + i].text, texts[i]);
  }
  // The file's last records: the same, each on a line of its own behind the program's own
  // timestamp and level.
  const std::string file = read_text(work.path() / "norvex_install.log");
  EXPECT_EQ(file.find_first_of("\r\x1B"), std::string::npos);
  std::vector<std::string> lines;
  std::istringstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& line = lines[lines.size() - texts.size() + i];
    EXPECT_EQ(line.substr(19), " - WARNING - " + texts[i]) << line;
  }
}

// Lines added from several threads while the writer writes: each thread's lines in the file in
// the order added, none lost when the application ends.
TEST(ActivityLog, TheWriterKeepsEveryLineInOrderToTheEnd) {
  TempDir work;
  constexpr int threads = 3;
  constexpr int per_thread = 400;
  {
    LogFileWriter writer(work.path());
    std::vector<std::thread> adding;
    for (int t = 0; t < threads; ++t) {
      adding.emplace_back([&writer, t] {
        std::vector<LogEntry> logs;
        for (int i = 0; i < per_thread; ++i)
          add_log(logs, writer, "INFO", fmt::format("{} {}", t, i));
      });
    }
    for (auto& thread : adding) thread.join();
  }
  const std::string file = read_text(work.path() / "norvex_install.log");
  std::vector<int> next(threads, 0);
  for (std::size_t at = 0; (at = file.find(" - INFO - ", at)) != std::string::npos;) {
    at += 10;
    const int t = file[at] - '0';
    ASSERT_EQ(file.substr(at + 2, file.find('\n', at) - at - 2), std::to_string(next[t])) << t;
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(threads, per_thread));
}

TEST(ActivityLog, FileIsRotatedAtItsSizeKeepingFiveOldFiles) {
  TempDir work;
  std::vector<LogEntry> logs;
  // Records of 37 bytes ("YYYY-MM-DD HH:MM:SS - INFO - line NN\n"): two fit in 100 bytes.
  {
    LogFileWriter writer(work.path(), 100);
    for (int i = 10; i < 30; ++i) add_log(logs, writer, "INFO", fmt::format("line {}", i));
  }                             // the writer's end writes every line handed in
  EXPECT_EQ(logs.size(), 20u);  // the window keeps every line
  const auto lines_of = [](const std::filesystem::path& path) {
    const std::string file = read_text(path);
    std::vector<std::string> texts;
    for (std::size_t at = 0; (at = file.find(" - INFO - ", at)) != std::string::npos;) {
      at += 10;
      texts.push_back(file.substr(at, file.find('\n', at) - at));
    }
    return texts;
  };
  const std::pair<std::string, std::vector<std::string>> expected[] = {
      {"norvex_install.log", {"line 28", "line 29"}},
      {"norvex_install.log.1", {"line 26", "line 27"}},
      {"norvex_install.log.2", {"line 24", "line 25"}},
      {"norvex_install.log.3", {"line 22", "line 23"}},
      {"norvex_install.log.4", {"line 20", "line 21"}},
      {"norvex_install.log.5", {"line 18", "line 19"}},
  };
  for (const auto& [name, texts] : expected) {
    EXPECT_EQ(lines_of(work.path() / name), texts) << name;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work.path()),
                          std::filesystem::directory_iterator()),
            6);  // the older lines are gone

  // A record larger than the size still goes into a file of its own; an empty file is never
  // rotated away.
  TempDir big;
  LogFileWriter big_writer(big.path(), 100);
  add_log(logs, big_writer, "INFO", std::string(200, 'x'));
  add_log(logs, big_writer, "INFO", "after");
  big_writer.flush();
  EXPECT_EQ(lines_of(big.path() / "norvex_install.log"), std::vector<std::string>{"after"});
  EXPECT_EQ(read_text(big.path() / "norvex_install.log.1").size(), 230u);
  EXPECT_FALSE(std::filesystem::exists(big.path() / "norvex_install.log.2"));
}

}  // namespace
}  // namespace deskforge
