// The user part on a demo workstation with SYSTEM's profile and two users' profiles: staged as
// SYSTEM (nothing in SYSTEM's profile), registered with Active Setup, then placed by the per-user
// program in user A's and user B's profiles, each with their own values.
#include "workflows/user_part.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "base/runtime.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "support/env_override.h"
#include "support/events.h"
#include "support/paths.h"
#include "tuning/change_record.h"
#include "tuning/saved_settings.h"
#include "workflows/connection_config.h"
#include "workflows/operations.h"
#include "workflows/yqt_files.h"

namespace deskforge {
namespace {

namespace fs = std::filesystem;
using namespace deskforge::testing;
using platform::RegistryKey;
using platform::RegistryRoot;

#ifdef _WIN32
TEST(UserPart, RunsOnPosixOnly) {
  GTEST_SKIP() << "the per-user hives are the POSIX registry stand-in's";
}
#else

// Every file below `folder` (relative path → bytes); links and folders are not listed.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), folder).string()] = read_text(entry.path());
    }
  }
  return files;
}

// One account's profile: its folders and its registry hive (by SID).
struct Profile {
  fs::path home;
  std::string sid;
  fs::path roaming() const { return home / "AppData" / "Roaming"; }
  fs::path local() const { return home / "AppData" / "Local"; }
  fs::path desktop() const { return home / "Desktop"; }
};

struct DemoDesk : ::testing::Test {
  TempDir root, hives, program, work;
  EnvOverride registry{"DESKFORGE_REGISTRY_DIR", hives.path().string()};
  EnvOverride drive{"SystemDrive", (root.path() / "C").string()};
  EnvOverride program_data{"PROGRAMDATA", (root.path() / "C" / "ProgramData").string()};
  EnvOverride program_files{"PROGRAMFILES(x86)",
                            (root.path() / "C" / "Program Files (x86)").string()};
  platform::ProgramFolderOverride program_hook{program.path()};
  // As Windows sets the profile variables for SYSTEM.
  Profile system{root.path() / "C" / "Windows" / "System32" / "config" / "systemprofile",
                 "S-1-5-18"};
  Profile user_a{root.path() / "C" / "Users" / "ana", "S-1-5-21-7-7-7-1001"};
  Profile user_b{root.path() / "C" / "Users" / "ben", "S-1-5-21-7-7-7-1002"};

  void SetUp() override {
    for (const Profile* profile : {&system, &user_a, &user_b}) {
      for (const fs::path& folder : {profile->roaming(), profile->local(), profile->desktop()}) {
        fs::create_directories(folder);
      }
    }
    // What the tools archive and the component archive leave in the work folder.
    write_text(work.path() / "Utils" / "Desktop" / "swrun.exe", "agent desktop");
    write_text(work.path() / "Norvex" / "Local" / "Norvex" / "cache.ini", "local tree");
    write_text(work.path() / "Norvex" / "Roaming" / "Norvex" / "profile.xml", "roaming tree");
    write_text(work.path() / "Keldane Desktop.lnk", "shortcut");
    write_text(work.path() / "YQT.xml", "plug-in location");
  }

  // The environment of `profile`'s account while the object lives.
  struct As {
    EnvOverride app_data, local_app_data, user_profile, sid;
    std::optional<platform::RunsAsSystemOverride> system;
    explicit As(const Profile& profile, bool is_system)
        : app_data("APPDATA", profile.roaming().string()),
          local_app_data("LOCALAPPDATA", profile.local().string()),
          user_profile("USERPROFILE", profile.home.string()),
          sid("DESKFORGE_USER_SID", profile.sid) {
      if (is_system) system.emplace(true);
    }
  };

  fs::path staged() const {
    return root.path() / "C" / "ProgramData" / "Norvex" / "Deskforge" / "user-part";
  }

  // The steps of the full setup that write users' files, as SYSTEM; then the registration.
  std::string stage_files_as_system(const std::string& pcc) {
    As as(system, true);
    const UserPartPlan plan = plan_user_part(UserPartMode::Now);
    EXPECT_TRUE(plan.staged);
    EXPECT_FALSE(plan.into_profile);
    auto [tx, rx] = make_channel<TaskEvent>();
    const WorkstationPaths paths = staged_paths(resolve_workstation_paths());
    EXPECT_TRUE(prepare_staging(paths, tx));
    auto applied = apply_lumidor_config(pcc, "123456", work.path(), paths, tx);
    EXPECT_TRUE(applied) << applied.error();
    auto placed = place_yqt_files(work.path(), paths, tx);
    EXPECT_TRUE(placed) << placed.error();
    auto line = register_user_part(paths, tx);
    EXPECT_TRUE(line) << line.error();
    return line ? line.value() : std::string();
  }

  // Run As Admin as an operation, as SYSTEM or as `profile`'s account; its events' lines.
  std::vector<std::string> run_as_admin_as_system() { return run_as_admin(system, true); }
  std::vector<std::string> run_as_admin(const Profile& profile, bool is_system,
                                        UserPartMode mode = UserPartMode::Now) {
    As as(profile, is_system);
    Runtime runtime(2, 4);
    auto [tx, rx] = make_channel<TaskEvent>();
    OperationInputs inputs;
    inputs.operation = Operation::RunAsAdmin;
    inputs.user_part = mode;
    runtime.spawn(run_operation(inputs, tx, runtime.blocking_pool(), DownloadSources{}));
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& event : rx.drain()) {
        lines.push_back(event_line(event));
        if (std::holds_alternative<Finished>(event)) return lines;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "Run As Admin did not finish";
    return lines;
  }

  // The per-user program, started as Active Setup starts it, in `profile`'s environment.
  int run_user_program(const Profile& profile) {
    platform::ProcessOptions options;
    options.environment = {{"APPDATA", profile.roaming().string()},
                           {"LOCALAPPDATA", profile.local().string()},
                           {"USERPROFILE", profile.home.string()},
                           {"DESKFORGE_USER_SID", profile.sid}};
    auto ran = platform::run_process(DESKFORGE_USER_PROGRAM, {}, options);
    EXPECT_TRUE(ran) << ran.error();
    return ran ? static_cast<int>(ran.value().exit_code) : -1;
  }

  std::string active_setup(const std::string& name) {
    auto key = RegistryKey::open(RegistryRoot::LocalMachine, active_setup_key, platform::key_read);
    if (!key) return "no entry";
    auto value = key.value().get_value(name);
    if (!value || !value.value()) return "absent";
    if (auto text = platform::registry_text(*value.value())) return *text;
    if (auto number = platform::registry_number(*value.value())) return std::to_string(*number);
    return "other";
  }

  // A user value of the Layers key in `profile`'s hive.
  std::string layers_value(const Profile& profile, const std::string& name) {
    EnvOverride sid("DESKFORGE_USER_SID", profile.sid);
    auto key = RegistryKey::open_if_present(RegistryRoot::CurrentUser, compatibility_layers_key,
                                            platform::key_read);
    if (!key || !key.value()) return "absent";
    auto value = key.value()->get_string(name);
    return value ? value.value() : "absent";
  }
};

TEST_F(DemoDesk, StagedAsSystemThenPlacedForEachUserAtLogon) {
  const auto system_before = files_below(system.home);
  const std::string line = stage_files_as_system("38XX");
  EXPECT_EQ(line, "User part staged for each user's next logon (4 files, 0 values)");
  const auto admin_lines = run_as_admin_as_system();
  EXPECT_NE(std::find(admin_lines.begin(), admin_lines.end(),
                      "INFO User part staged for each user's next logon (4 files, 3 values)"),
            admin_lines.end())
      << ::testing::PrintToString(admin_lines);
  EXPECT_NE(std::find(admin_lines.begin(), admin_lines.end(),
                      "INFO Run as Administrator configured in HKLM"),
            admin_lines.end());
  EXPECT_EQ(admin_lines.back(), "FINISHED 6 ok");

  // Nothing in SYSTEM's profile, nothing yet in the users'; SYSTEM's hive has no Layers values.
  EXPECT_EQ(files_below(system.home), system_before);
  EXPECT_TRUE(files_below(user_a.home).empty());
  EXPECT_TRUE(files_below(user_b.home).empty());
  const std::string desktop_program = (root.path() / "C").string() + "\\kd\\swdir\\desktop.exe";
  EXPECT_EQ(layers_value(system, desktop_program), "absent");

  // The staged folder holds the part, the Active Setup entry names the per-user program.
  const auto staged_files = files_below(staged());
  EXPECT_EQ(staged_files.count("APPDATA/Norvex/Lumidor/Lumidor.QueueCountConfig.xml"), 1u);
  EXPECT_EQ(staged_files.count("APPDATA/Norvex/profile.xml"), 1u);
  EXPECT_EQ(staged_files.count("LOCALAPPDATA/Norvex/cache.ini"), 1u);
  EXPECT_EQ(staged_files.count("USERPROFILE/Desktop/Keldane Desktop.lnk"), 1u);
  EXPECT_EQ(staged_files.count("user-values.json"), 1u);
  EXPECT_EQ(fs::status(staged()).permissions() & fs::perms::others_write, fs::perms::none);
  EXPECT_EQ(active_setup("StubPath"),
            "\"" + (program.path() / "norvex_deskforge_user").string() + "\"");
  EXPECT_EQ(active_setup("Version"), "1,0,0,2");  // raised at each of the two stagings
  EXPECT_EQ(active_setup("IsInstalled"), "1");
  EXPECT_EQ(active_setup(""), active_setup_name);

  // At each user's logon: their own files and values, byte for byte the staged part.
  for (const Profile* user : {&user_a, &user_b}) {
    SCOPED_TRACE(user->sid);
    ASSERT_EQ(run_user_program(*user), 0)
        << read_text(user->local() / "Norvex" / "Deskforge" / "user-part.log");
    EXPECT_EQ(read_text(user->roaming() / "Norvex" / "Lumidor" / "Lumidor.QueueCountConfig.xml"),
              staged_files.at("APPDATA/Norvex/Lumidor/Lumidor.QueueCountConfig.xml"));
    EXPECT_EQ(read_text(user->roaming() / "Norvex" / "profile.xml"), "roaming tree");
    EXPECT_EQ(read_text(user->local() / "Norvex" / "cache.ini"), "local tree");
    EXPECT_EQ(read_text(user->desktop() / "Keldane Desktop.lnk"), "shortcut");
    EXPECT_EQ(layers_value(*user, desktop_program), "~ RUNASADMIN");
    const std::string log = read_text(user->local() / "Norvex" / "Deskforge" / "user-part.log");
    EXPECT_NE(log.find("INFO - User part placed for " + user->sid + " (4 files, 3 values)"),
              std::string::npos)
        << log;
    // Recorded for restore, by the user's SID.
    const fs::path saved = user->local() / "Norvex" / "Deskforge" / "saved-settings";
    EXPECT_TRUE(fs::exists(record_path(saved, ValueScope::User, user->sid)));
  }
  EXPECT_EQ(files_below(system.home), system_before);
  EXPECT_EQ(layers_value(system, desktop_program), "absent");
}

// The part staged again replaces the files whole and raises the version, so every user gets it
// once more; removing it deletes the entry's values and the staged folder.
TEST_F(DemoDesk, StagingAgainRaisesTheVersionAndRemovingLeavesNothingStaged) {
  stage_files_as_system("38XX");
  EXPECT_EQ(active_setup("Version"), "1,0,0,1");
  stage_files_as_system("41YY");
  EXPECT_EQ(active_setup("Version"), "1,0,0,2");
  EXPECT_NE(read_text(staged() / "APPDATA" / "Norvex" / "Lumidor" / "Lumidor.QueueCountConfig.xml")
                .find("PCC=\"41YY\""),
            std::string::npos);

  auto [tx, rx] = make_channel<TaskEvent>();
  As as(system, true);
  auto removed = remove_user_part(resolve_workstation_paths(), tx);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(staged()));
  EXPECT_EQ(active_setup("StubPath"), "no entry");
  // Removing again finds nothing to remove.
  EXPECT_TRUE(remove_user_part(resolve_workstation_paths(), tx));
  // With nothing staged the per-user program places nothing and succeeds.
  EXPECT_EQ(run_user_program(user_a), 0);
  EXPECT_TRUE(files_below(user_a.roaming()).empty());
}

// An administrator's run with --user-part both marks the programs for them now and stages the
// values for everyone else; with at-logon only the machine's values are written now.
TEST_F(DemoDesk, RunAsAdminForBothMarksTheAdministratorAndStagesForEveryone) {
  const std::string desktop_program = (root.path() / "C").string() + "\\kd\\swdir\\desktop.exe";
  auto lines = run_as_admin(user_a, false, UserPartMode::AtLogon);
  EXPECT_EQ(lines.back(), "FINISHED 6 ok");
  EXPECT_EQ(layers_value(user_a, desktop_program), "absent");
  EXPECT_EQ(active_setup("Version"), "1,0,0,1");
  lines = run_as_admin(user_a, false, UserPartMode::Both);
  EXPECT_EQ(lines.back(), "FINISHED 6 ok");
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "INFO Run as Administrator configured in HKLM & HKCU"),
      lines.end());
  EXPECT_EQ(layers_value(user_a, desktop_program), "~ RUNASADMIN");
  EXPECT_EQ(active_setup("Version"), "1,0,0,2");
  EXPECT_EQ(layers_value(user_b, desktop_program), "absent");
  ASSERT_EQ(run_user_program(user_b), 0);
  EXPECT_EQ(layers_value(user_b, desktop_program), "~ RUNASADMIN");
}

// Where the user part goes, by account and --user-part.
TEST(UserPartPlan, SystemAlwaysStagesOthersAsAsked) {
  struct Case {
    bool system;
    UserPartMode mode;
    bool into_profile, staged;
  };
  const Case cases[] = {
      {false, UserPartMode::Now, true, false},    {false, UserPartMode::AtLogon, false, true},
      {false, UserPartMode::Both, true, true},    {true, UserPartMode::Now, false, true},
      {true, UserPartMode::AtLogon, false, true}, {true, UserPartMode::Both, false, true},
  };
  for (const Case& c : cases) {
    platform::RunsAsSystemOverride as(c.system);
    const UserPartPlan plan = plan_user_part(c.mode);
    EXPECT_EQ(plan.into_profile, c.into_profile) << c.system << static_cast<int>(c.mode);
    EXPECT_EQ(plan.staged, c.staged) << c.system << static_cast<int>(c.mode);
  }
}

// A staged folder users can change is refused: nothing reaches the profile.
TEST_F(DemoDesk, AStagedFolderUsersCanChangeIsRefused) {
  stage_files_as_system("38XX");
  fs::permissions(staged(), fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(run_user_program(user_a), 1);
  EXPECT_FALSE(fs::exists(user_a.roaming() / "Norvex"));
  const std::string log = read_text(user_a.local() / "Norvex" / "Deskforge" / "user-part.log");
  EXPECT_NE(log.find("ERROR - The staged user part " + staged().string() + " is "),
            std::string::npos)
      << log;
}

#endif

}  // namespace
}  // namespace deskforge
