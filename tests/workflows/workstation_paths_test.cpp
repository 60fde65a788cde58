/*
 * These tests check three things about workstation places. First, resolve_workstation_paths reads
 * the environment once and keeps the places it builds. Second, an empty profile variable makes
 * writes fail with a message naming that variable, and nothing is written relative to the current
 * folder. Third, on non-Windows systems run as root, check_program_place refuses a program that
 * users could change. Each test sets its variables through EnvOverride before resolving, then
 * passes the sending end of a TaskEvent channel to the operation under test.
 */
#include "workflows/workstation_paths.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include <fmt/format.h>

#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/env_override.h"
#include "support/paths.h"
#include "workflows/tree_copy.h"

namespace deskforge {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::TempDir;
using testing::write_text;

// The places are read from the environment when resolved, and the registry's value names are
// Windows paths whatever system builds them.
TEST(WorkstationPaths, ProgramsMarkedToRunAsAdministratorFollowTheEnvironment) {
  // Each case gives the SystemDrive value, the PROGRAMFILES(x86) value, and the three
  // run-as-administrator programs expected in that order.
  struct Case {
    const char* drive;
    const char* program_files;
    std::array<std::string, 3> programs;
  };
  // The second case uses a folder not named Program Files, so the Lumidor program must follow the
  // variable, for example E:\Apps\Norvex\Lumidor\Norvex.Lumidor.App.exe, while both swdir programs
  // follow the drive.
  const Case cases[] = {
      {"D:",
       "D:\\Program Files (x86)",
       {"D:\\kd\\swdir\\desktop.exe",
        "D:\\Program Files (x86)\\Norvex\\Lumidor\\Norvex.Lumidor.App.exe",
        "D:\\kd\\swdir\\vistara.exe"}},
      {"E:",
       "E:\\Apps",
       {"E:\\kd\\swdir\\desktop.exe", "E:\\Apps\\Norvex\\Lumidor\\Norvex.Lumidor.App.exe",
        "E:\\kd\\swdir\\vistara.exe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive);
    // Both overrides are declared inside the loop body, so they last only for this case and are
    // set before resolution.
    EnvOverride drive{"SystemDrive", c.drive};
    EnvOverride program_files{"PROGRAMFILES(x86)", c.program_files};
    const WorkstationPaths paths = resolve_workstation_paths();
    EXPECT_EQ(paths.run_as_admin_programs(), c.programs);
    // A change of the environment after the resolution moves nothing.
    EnvOverride moved{"SystemDrive", "Z:"};
    EXPECT_EQ(paths.run_as_admin_programs(), c.programs);
  }
}

// An empty profile variable fails the steps that write there, naming it; nothing is written
// relative to the current folder.
TEST(WorkstationPaths, AnEmptyProfileVariableIsAnErrorNamingIt) {
  TempDir dir;
  const fs::path before = fs::current_path();
  // With the temporary folder as the current folder, any write made relative to the current folder
  // would land in dir and change the count checked at the end.
  fs::current_path(dir.path());
  EnvOverride app_data{"APPDATA", ""};
  EnvOverride local_app_data{"LOCALAPPDATA", ""};
  EnvOverride user_profile{"USERPROFILE", ""};
  const WorkstationPaths paths = resolve_workstation_paths();
  auto [tx, rx] = make_channel<TaskEvent>();
  struct Case {
    // Holding the place by reference works because paths outlives the loop.
    const WindowsPlace& place;
    const char* variable;
  };
  for (const Case& c :
       {Case{paths.lumidor_settings, "APPDATA"}, Case{paths.local_profile, "LOCALAPPDATA"},
        Case{paths.user_desktop, "USERPROFILE"}}) {
    auto made = c.place.create_folders(tx);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), fmt::format("The environment variable {} is empty: nothing is written "
                                        "in its place (never in the current folder)",
                                        c.variable));
  }
  write_text(dir.path() / "work" / "Norvex" / "Roaming" / "Norvex" / "x.ini", "x");
  // roaming_profile is expected to come from APPDATA, so copying into it fails with the same
  // empty-variable reason.
  auto copied = copy_tree(dir.path() / "work" / "Norvex" / "Roaming", paths.roaming_profile, tx);
  ASSERT_FALSE(copied.ok());
  EXPECT_NE(copied.error().find("APPDATA is empty"), std::string::npos);
  // The original current folder is restored before the tree is measured.
  fs::current_path(before);
  // If work holds Norvex, Roaming, Norvex and x.ini (four entries), dir must hold exactly five,
  // the extra one being work itself, so nothing else was written into dir.
  EXPECT_EQ(testing::tree(dir.path()).size(), testing::tree(dir.path() / "work").size() + 1);
}

#ifndef _WIN32
// A program is marked to run as administrator only when users cannot change it or its folders;
// its folders are made, closed to users, when missing.
TEST(WorkstationPaths, ProgramPlacesAreJudgedBeforeMarking) {
  // Only root can hand files to uid 65534, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant nobody's files";
  struct Case {
    std::string name;
    std::function<void(const fs::path& swdir)> prepare;
    std::string error;  // a part of it; empty: may be marked
  };
  // plant returns a prepare step that creates swdir and puts vistara.exe there with the given mode
  // and owner, with group 0.
  const auto plant = [](mode_t mode, uid_t owner) {
    return [mode, owner](const fs::path& swdir) {
      fs::create_directories(swdir);
      write_text(swdir / "vistara.exe", "planted");
      ASSERT_EQ(::chown((swdir / "vistara.exe").c_str(), owner, 0), 0);
      ASSERT_EQ(::chmod((swdir / "vistara.exe").c_str(), mode), 0);
    };
  };
  // The cases run from acceptable to refused: a missing folder, a root-owned 0755 file, a file any
  // user may write, a file owned by uid 65534, and a parent folder owned by uid 65534.
  const Case cases[] = {
      {"no folder yet", [](const fs::path&) {}, ""},
      {"the administrators' program", plant(0755, 0), ""},
      {"a program every user may change", plant(0777, 0), "vistara.exe is writable by every user"},
      {"a user's program", plant(0755, 65534), "vistara.exe is owned by nobody (uid 65534)"},
      {"in a user's folder",
       [](const fs::path& swdir) {
         fs::create_directories(swdir);
         // The parent of swdir is the kd folder, so the program's folder chain is what is refused
         // here, not the file.
         ASSERT_EQ(::chown(swdir.parent_path().c_str(), 65534, 0), 0);
       },
       "can be changed by users without administrator rights (owned by nobody (uid 65534))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir drive;
    // Each case gets a fresh drive, so agent_desktop is expected to resolve to <drive>/kd/swdir,
    // the same folder that prepare receives.
    EnvOverride system_drive{"SystemDrive", drive.path().string()};
    const WorkstationPaths paths = resolve_workstation_paths();
    c.prepare(drive.path() / "kd" / "swdir");
    auto [tx, rx] = make_channel<TaskEvent>();
    auto judged = check_program_place(paths.agent_desktop / "vistara.exe", tx);
    if (c.error.empty()) {
      EXPECT_TRUE(judged.ok()) << judged.error();
      // In the no-folder case, the check itself must create the missing swdir.
      EXPECT_TRUE(fs::is_directory(drive.path() / "kd" / "swdir"));
    } else {
      ASSERT_FALSE(judged.ok());
      EXPECT_NE(judged.error().find(c.error), std::string::npos) << judged.error();
    }
  }
}
#endif

}  // namespace
}  // namespace deskforge
