/*
 * Tests the housekeeping steps. copy_tree merges a source folder into a destination without
 * copying, following or writing through links; work folders are created private and cleaned up
 * later; the agent desktop program is started; each agent program is ended through taskkill; and
 * the programs marked to run as administrator are resolved. Tests build trees in a TempDir or
 * Sandbox, run the step, and compare the resulting tree, file contents and the lines sent on an
 * event channel. On non-Windows systems the process tests place shell scripts on PATH or at the
 * expected program paths and read back what those scripts recorded.
 */
#include "workflows/housekeeping.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "installer/work_folder.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "support/env_override.h"
#include "support/events.h"
#include "support/folder_link.h"
#include "support/paths.h"
#include "support/sandbox.h"
#include "support/stand_in_programs.h"

namespace deskforge {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::read_text;
using testing::Sandbox;
using testing::TempDir;
using testing::write_text;

// Every entry below `folder`, as sorted relative paths with "/" separators.
std::vector<std::string> tree(const fs::path& folder) {
  // Walks recursively, so folders appear as entries alongside files.
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    // generic_string gives "/" separators on Windows too, so expected lists are written once.
    entries.push_back(e.path().lexically_relative(folder).generic_string());
  }
  // Sorted because the iteration order is unspecified.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// copy_tree into `dest`, with the WARNING lines it sent.
struct Copied {
  // The copy's own result; success and failure are checked separately from any warnings.
  Result<void> result;
  std::vector<std::string> warnings;
};
Copied copy_into(const fs::path& source, const fs::path& dest) {
  // A fresh channel per call, so the warnings come only from this copy.
  auto [tx, rx] = make_channel<TaskEvent>();
  // The destination is passed as UTF-8 text in the first field of the brace argument; the second
  // field is left default.
  Copied out{copy_tree(source, {platform::path_to_utf8(dest), {}}, tx), {}};
  const std::string warning = "WARNING ";
  for (const auto& line : testing::log_lines(rx)) {
    // Only lines starting "WARNING " are kept, with that prefix cut off; INFO and other lines are
    // dropped.
    if (line.starts_with(warning)) out.warnings.push_back(line.substr(warning.size()));
  }
  return out;
}

TEST(CopyTree, MissingSourceCreatesNothing) {
  TempDir dir;
  // A missing source is not an error, and not even the destination's parent is created.
  auto copied = copy_into(dir.path() / "absent", dir.path() / "out" / "dest");
  ASSERT_TRUE(copied.result.ok()) << copied.result.error();
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

TEST(CopyTree, EmptySourceCreatesOnlyTheDestination) {
  TempDir dir;
  fs::create_directories(dir.path() / "src");
  ASSERT_TRUE(copy_into(dir.path() / "src", dir.path() / "out" / "dest").result.ok());
  EXPECT_TRUE(fs::is_directory(dir.path() / "out" / "dest"));
  // The only entry below out is dest itself.
  EXPECT_TRUE(tree(dir.path() / "out").size() == 1);
}

// Merge rules: a file of the same name is replaced whole (the old a.txt is longer than the new
// one), other files stay, empty folders are created, the source is left intact, and no warning is
// sent.
TEST(CopyTree, ReplacesFilesOfTheSameNameAndKeepsOthers) {
  TempDir dir;
  const fs::path src = dir.path() / "src", dest = dir.path() / "dest";
  write_text(src / "a.txt", "new a");
  write_text(src / "sub" / "b.txt", "new b");
  write_text(src / "sub" / "deeper" / "c.txt", "c");
  fs::create_directories(src / "empty");
  write_text(dest / "a.txt", "old a, longer than the new one");
  write_text(dest / "other.txt", "kept");
  write_text(dest / "sub" / "b.txt", "old b");
  write_text(dest / "sub" / "kept.txt", "kept too");

  auto copied = copy_into(src, dest);
  ASSERT_TRUE(copied.result.ok()) << copied.result.error();
  EXPECT_EQ(tree(dest),
            (std::vector<std::string>{"a.txt", "empty", "other.txt", "sub", "sub/b.txt",
                                      "sub/deeper", "sub/deeper/c.txt", "sub/kept.txt"}));
  EXPECT_EQ(read_text(dest / "a.txt"), "new a");
  EXPECT_EQ(read_text(dest / "sub" / "b.txt"), "new b");
  EXPECT_EQ(read_text(dest / "sub" / "deeper" / "c.txt"), "c");
  EXPECT_EQ(read_text(dest / "other.txt"), "kept");
  EXPECT_EQ(read_text(dest / "sub" / "kept.txt"), "kept too");
  EXPECT_EQ(read_text(src / "a.txt"), "new a");
  EXPECT_TRUE(copied.warnings.empty());
}

TEST(CopyTree, FolderLinksAreNeitherCopiedNorWalkedInto) {
  SKIP_WITHOUT_FOLDER_LINKS();
  TempDir dir;
  const fs::path src = dir.path() / "src", dest = dir.path() / "dest";
  const fs::path outside = dir.path() / "outside";
  write_text(outside / "secret.txt", "outside");
  write_text(src / "Desktop" / "desktop.ini", "ini");
  // A folder link inside the source that points outside it; it must be reported, not copied or
  // entered.
  testing::make_folder_link(src / "Desktop" / "linked", outside);
  auto copied = copy_into(src, dest);
  ASSERT_TRUE(copied.result.ok()) << copied.result.error();
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"Desktop", "Desktop/desktop.ini"}));
  EXPECT_EQ(copied.warnings,
            std::vector<std::string>{"Not copied (a link): " +
                                     platform::path_to_utf8(src / "Desktop" / "linked")});
  // A folder of the destination that is a link fails the copy; nothing lands behind it.
  fs::remove_all(dest);
  fs::create_directories(dest);
  // The destination's Desktop folder is itself a link to outside, so writing through it would put
  // desktop.ini there.
  testing::make_folder_link(dest / "Desktop", outside);
  copied = copy_into(src, dest);
  ASSERT_FALSE(copied.result.ok());
  EXPECT_EQ(copied.result.error(),
            platform::path_to_utf8(dest / "Desktop") + " is a link; nothing is written through it");
  // The link's target still holds only its own file.
  EXPECT_EQ(tree(outside), std::vector<std::string>{"secret.txt"});
}

#ifndef _WIN32
// POSIX symlinks: each file or folder symlink in the source is skipped with one warning. A
// destination symlink where a copied file goes is replaced by a regular file, and its target keeps
// its text.
TEST(CopyTree, LinksAreNeitherCopiedNorFollowed) {
  TempDir dir;
  const fs::path src = dir.path() / "src", dest = dir.path() / "dest";
  const fs::path outside = dir.path() / "outside";
  write_text(outside / "secret.txt", "outside");
  write_text(src / "target.txt", "target");
  fs::create_symlink("target.txt", src / "link");
  fs::create_directory_symlink(outside, src / "folder_link");
  // At the destination, a link where a copied file goes is replaced, never written through.
  write_text(outside / "victim.txt", "victim");
  fs::create_directories(dest);
  fs::create_symlink(outside / "victim.txt", dest / "target.txt");

  auto copied = copy_into(src, dest);
  ASSERT_TRUE(copied.result.ok()) << copied.result.error();
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"target.txt"}));
  EXPECT_FALSE(fs::is_symlink(dest / "target.txt"));
  EXPECT_EQ(read_text(dest / "target.txt"), "target");
  EXPECT_EQ(read_text(outside / "victim.txt"), "victim");
  std::vector<std::string> warnings = copied.warnings;
  // Sorted because the order in which the source is walked is unspecified.
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"Not copied (a link): " + (src / "folder_link").string(),
                                      "Not copied (a link): " + (src / "link").string()}));
}

#endif

// dest/sub is a file, so creating the folder fails. The copy stops at that first error, and its
// text is the system's description without the path.
TEST(CopyTree, FirstErrorEndsTheCopy) {
  TempDir dir;
  const fs::path src = dir.path() / "src", dest = dir.path() / "dest";
  write_text(src / "sub" / "b.txt", "b");
  write_text(dest / "sub", "a file where the folder goes");
  auto copied = copy_into(src, dest);
  ASSERT_FALSE(copied.result.ok());
  EXPECT_FALSE(copied.result.error().empty());
  EXPECT_EQ(copied.result.error().find("sub"), std::string::npos);  // the description alone
  // The blocking file is neither removed nor overwritten.
  EXPECT_EQ(read_text(dest / "sub"), "a file where the folder goes");
}

TEST(WorkFolders, PrivateAndRemovedWithoutTouchingAnythingElse) {
  TempDir dir;
  auto made = create_work_folder(dir.path());
  ASSERT_TRUE(made.ok()) << made.error();
  platform::PrivateFolder work = std::move(made).value();
  EXPECT_EQ(work.path().parent_path(), dir.path());
  // Wine keeps no DACL on files, so nothing tells our folders from others there: it then
  // checks only that nothing else is touched.
  const bool recognisable = platform::is_private_folder(work.path());
#ifndef _WIN32
  // On POSIX a work folder grants read, write and execute to its owner only.
  EXPECT_EQ(fs::status(work.path()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  write_text(work.path() / "SSL" / "setup.exe", "installer");

  // What resembles a work folder but was not made as one, and the program's own files.
  const std::string prefix(work_folder_prefix);
  // A plain file and an others-writable folder that carry the work-folder prefix but were not made
  // private; both must survive clean-up.
  write_text(dir.path() / (prefix + "file"), "a file with the name");
  write_text(dir.path() / (prefix + "open") / "mine.txt", "a folder anybody could have made");
  fs::permissions(dir.path() / (prefix + "open"), fs::perms::others_write, fs::perm_options::add);
  write_text(dir.path() / "outside" / "kept.txt", "kept");
  if (testing::folder_links_supported())
    testing::make_folder_link(dir.path() / (prefix + "link"), dir.path() / "outside");
#ifndef _WIN32
  // A name that is not valid UTF-8; clean-up must skip it rather than fail.
  write_text(dir.path() / std::string("odd\xff\xfe name"), "a name that is no text");
#else
  // A name that is not valid UTF-16 (a lone surrogate), as Windows allows.
  const fs::path odd = dir.path() / std::wstring(L"odd\xD800 name");
  CloseHandle(CreateFileW(odd.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
#endif
  write_text(dir.path() / "norvex_install.log", "log");

  // The folder of a running operation stays, with everything in it.
  remove_left_work_folders(dir.path());
  // The folder still held by work, the operation in progress, keeps its content.
  EXPECT_EQ(read_text(work.path() / "SSL" / "setup.exe"), "installer");

  // A folder left by an earlier run goes, with the one just used once it is let go.
  auto earlier = create_work_folder(dir.path());
  ASSERT_TRUE(earlier.ok());
  const fs::path earlier_path = earlier.value().path();
  write_text(earlier_path / "Utils.zip", "archive");
  { platform::PrivateFolder released = std::move(earlier).value(); }
  // The live folder is removed through its own handle before the second clean-up.
  ASSERT_TRUE(work.remove().ok());
  remove_left_work_folders(dir.path());

  // Only where private folders can be told apart; otherwise the test removes the earlier folder
  // itself so the listing below still matches.
  if (recognisable) {
    EXPECT_FALSE(fs::exists(earlier_path));
  } else {
    (void)platform::remove_tree(earlier_path);
  }
  // What must remain: every decoy, the log file and the outside folder with its content.
  std::vector<std::string> left = {prefix + "file",      prefix + "open", prefix + "open/mine.txt",
                                   "norvex_install.log", "outside",       "outside/kept.txt"};
#ifndef _WIN32
  // On POSIX the prefixed link and the undecodable name are expected as well.
  left.push_back(prefix + "link");
  left.push_back("odd\xff\xfe name");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(tree(dir.path()), left);
#else
  // (Wine cannot store such a name on a Unix file system; Windows can.)
  std::vector<std::string> seen;
  // Lists through platform::list_folder, which copes with names that are not valid UTF-16. Entries
  // containing the lone surrogate are left out, so the check holds whether or not that file could
  // be stored.
  const auto listed = platform::list_folder(dir.path());
  ASSERT_TRUE(listed.ok()) << listed.error();
  for (const auto& entry : listed.value()) {
    if (entry.name.native().find(L'\xD800') == std::wstring::npos)
      seen.push_back(platform::path_to_utf8(entry.name));
  }
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> expected = {prefix + "file", prefix + "open", "norvex_install.log",
                                       "outside"};
  // The prefixed link exists only where folder links could be made.
  if (testing::folder_links_supported()) expected.push_back(prefix + "link");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  // Clean-up did not reach through the link into its target.
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "kept.txt"));
#endif
}

#ifndef _WIN32
// Stand-in programs that record which of them was started.
struct LaunchAgentDesktop : ::testing::Test {
  Sandbox root;
  // The file whichever program ran writes its name to.
  fs::path marker = root.path() / "started";
  // The two places launch_agent_desktop looks for programs, resolved below the sandbox.
  fs::path desktop = root.drive() / "kd" / "swdir" / "desktop.exe";
  fs::path lumidor = root.program_files() / "Norvex" / "Lumidor" / "Norvex.Lumidor.App.exe";

  // Writes a shell script that puts its name into marker plus a suffix, then renames that file to
  // marker. The marker therefore appears complete, and started() never reads a half-written file.
  void make_program(const fs::path& path, const std::string& name) {
    const std::string partial = marker.string() + "." + name;
    write_text(path, "#!/bin/sh\nprintf %s '" + name + "' > '" + partial + "' && mv '" + partial +
                         "' '" + marker.string() + "'\n");
    platform::mark_executable(path);
  }

  // The name the started program wrote, once it has run.
  std::string started() {
    // Polls up to 1000 times at 10 ms, about ten seconds, for the program to run.
    for (int i = 0; i < 1000 && !fs::exists(marker); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_text(marker);
  }
};

// With both programs present, only the desktop program is started.
TEST_F(LaunchAgentDesktop, PrefersTheKeldaneDesktop) {
  make_program(desktop, "desktop");
  make_program(lumidor, "lumidor");
  launch_agent_desktop(resolve_workstation_paths());
  EXPECT_EQ(started(), "desktop");
}

TEST_F(LaunchAgentDesktop, FallsBackToTheLumidorApplication) {
  make_program(lumidor, "lumidor");
  launch_agent_desktop(resolve_workstation_paths());
  EXPECT_EQ(started(), "lumidor");
}

// Run as root, the test starts programs with administrator rights: one that standard users could
// have replaced is passed over.
TEST_F(LaunchAgentDesktop, ADesktopProgramOthersCanChangeIsNotStarted) {
  // Asserted because the rule under test applies only when running with administrator rights.
  ASSERT_TRUE(platform::is_user_admin());
  make_program(desktop, "desktop");
  make_program(lumidor, "lumidor");
  // Making the desktop program's folder writable by others makes it be passed over.
  fs::permissions(desktop.parent_path(), fs::perms::others_write, fs::perm_options::add);
  launch_agent_desktop(resolve_workstation_paths());
  EXPECT_EQ(started(), "lumidor");
}

TEST_F(LaunchAgentDesktop, NeitherPresentIsIgnored) {
  launch_agent_desktop(resolve_workstation_paths());
  // Nothing is started and no error is raised.
  EXPECT_FALSE(fs::exists(marker));
}
#endif

// ---- TerminateProcesses: "taskkill /IM {name} /F" for each agent program, through a stand-in
// "taskkill" on PATH.
#ifndef _WIN32
const std::vector<std::string> agent_names = {
    "Norvex.Lumidor.App.exe", "qmxmux.exe",  "vistara.exe",
    "vistaralistener.exe",    "swrun.exe",   "relay.exe",
    "quickRoute.exe",         "desktop.exe", "FastFare9K.exe",
};

// A stand-in "taskkill" that records its arguments and exits with the code given for the
// program named after "/IM" (128, "not found", for any other), writing what taskkill writes.
void add_taskkill(testing::StandInPrograms& programs,
                  const std::map<std::string, int>& exit_codes) {
  // The recorded arguments come first; the case then matches $2, which is the program name that
  // follows "/IM".
  std::string script = programs.record_arguments("taskkill.args") + "case \"$2\" in\n";
  for (const auto& [name, code] : exit_codes) {
    script += "  '" + name + "') code=" + std::to_string(code) + " ;;\n";
  }
  // Any unlisted name exits 128. Success writes to stdout and failure to stderr, each line ending
  // in CR LF.
  script += R"(  *) code=128 ;;
esac
if [ "$code" = 0 ]; then
  printf 'SUCCESS: The process "%s" with PID 4242 has been terminated.\r\n' "$2"
else
  printf 'ERROR: The process "%s" not found.\r\n' "$2" >&2
fi
exit $code
)";
  programs.add("taskkill", script);
}

std::vector<std::vector<std::string>> taskkill_runs_for_every_agent() {
  std::vector<std::vector<std::string>> runs;
  // One "/IM name /F" run per agent, in agent_names order.
  for (const auto& name : agent_names) runs.push_back({"/IM", name, "/F"});
  return runs;
}

// taskkill runs for every agent in order whatever the exit codes are. Only exit code 0 produces an
// "INFO Terminated process" line; 1, 128 and 255 are all silent.
TEST(TerminateProcesses, EndsEachAgentProgramInOrderAndLogsOnlyTheEndedOnes) {
  struct Case {
    const char* what;
    std::map<std::string, int> exit_codes;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"none running", {}, {}},
      {"some ended, one refused",
       {{"Norvex.Lumidor.App.exe", 0}, {"relay.exe", 1}, {"desktop.exe", 0}, {"swrun.exe", 255}},
       {"INFO Terminated process: Norvex.Lumidor.App.exe", "INFO Terminated process: desktop.exe"}},
      {"all ended",
       {{"Norvex.Lumidor.App.exe", 0},
        {"qmxmux.exe", 0},
        {"vistara.exe", 0},
        {"vistaralistener.exe", 0},
        {"swrun.exe", 0},
        {"relay.exe", 0},
        {"quickRoute.exe", 0},
        {"desktop.exe", 0},
        {"FastFare9K.exe", 0}},
       {"INFO Terminated process: Norvex.Lumidor.App.exe", "INFO Terminated process: qmxmux.exe",
        "INFO Terminated process: vistara.exe", "INFO Terminated process: vistaralistener.exe",
        "INFO Terminated process: swrun.exe", "INFO Terminated process: relay.exe",
        "INFO Terminated process: quickRoute.exe", "INFO Terminated process: desktop.exe",
        "INFO Terminated process: FastFare9K.exe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::StandInPrograms programs;
    add_taskkill(programs, c.exit_codes);
    programs.hide_other_programs();
    auto [sender, receiver] = make_channel<TaskEvent>();

    terminate_processes(sender);

    EXPECT_EQ(programs.recorded("taskkill.args"), taskkill_runs_for_every_agent());
    EXPECT_EQ(testing::event_lines(receiver), c.events);
  }
}

TEST(TerminateProcesses, MissingTaskkillIsIgnored) {
  testing::StandInPrograms programs;
  // With no taskkill to find, there are no events and no error.
  programs.hide_other_programs();
  auto [sender, receiver] = make_channel<TaskEvent>();
  terminate_processes(sender);
  EXPECT_TRUE(receiver.drain().empty());
}

TEST(TerminateProcesses, KeepsGoingAfterTheWindowIsGone) {
  // At start-up the shutdown is not awaited: the window may close while it runs.
  testing::StandInPrograms programs;
  add_taskkill(programs, {{"qmxmux.exe", 0}});
  programs.hide_other_programs();
  auto [sender, receiver] = make_channel<TaskEvent>();
  { auto gone = std::move(receiver); }
  terminate_processes(sender);
  EXPECT_EQ(programs.recorded("taskkill.args"), taskkill_runs_for_every_agent());
}
#endif
// ---- end of TerminateProcesses

// The places are read from the environment when resolved, and the registry's value names are
// Windows paths whatever system builds them.
TEST(WorkstationPaths, ProgramsMarkedToRunAsAdministratorFollowTheEnvironment) {
  // Both the drive and the Program Files folder vary, so each of the three paths is checked
  // against the environment it was built from, joined with backslashes.
  struct Case {
    const char* drive;
    const char* program_files;
    std::array<std::string, 3> programs;
  };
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
    EnvOverride drive{"SystemDrive", c.drive};
    EnvOverride program_files{"PROGRAMFILES(x86)", c.program_files};
    const WorkstationPaths paths = resolve_workstation_paths();
    EXPECT_EQ(paths.run_as_admin_programs(), c.programs);
    // A change of the environment after the resolution moves nothing.
    EnvOverride moved{"SystemDrive", "Z:"};
    EXPECT_EQ(paths.run_as_admin_programs(), c.programs);
  }
}

}  // namespace
}  // namespace deskforge
