/*
 * Tests, on POSIX only, how agent programs are started and ended. Shell scripts are put in place
 * of the real programs, and the tests then check their side effects. For launch_agent_desktop,
 * each script announces itself through a marker file, which shows which candidate was chosen and
 * whether writable candidates were skipped. For terminate_processes, a script named taskkill
 * records its arguments and picks an exit code for each program name. Every agent is expected to
 * be tried in list order, and only the successful terminations are logged.
 */
#include "workflows/agent_programs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/events.h"
#include "support/paths.h"
#include "support/sandbox.h"
#include "support/stand_in_programs.h"

namespace deskforge {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::Sandbox;
using testing::write_text;

#ifndef _WIN32
// Stand-in programs that record which of them was started.
struct LaunchAgentDesktop : ::testing::Test {
  Sandbox root;
  // Each script writes its name to this path once it has run, so the path exists only after a
  // program actually started.
  fs::path marker = root.path() / "started";
  fs::path desktop = root.drive() / "kd" / "swdir" / "desktop.exe";
  fs::path lumidor = root.program_files() / "Norvex" / "Lumidor" / "Norvex.Lumidor.App.exe";

  void make_program(const fs::path& path, const std::string& name) {
    // The name is written to a side file and then moved onto the marker. Because of the rename,
    // the marker appears with its full content at once, and started() never reads a half-written
    // name.
    const std::string partial = marker.string() + "." + name;
    write_text(path, "#!/bin/sh\nprintf %s '" + name + "' > '" + partial + "' && mv '" + partial +
                         "' '" + marker.string() + "'\n");
    platform::mark_executable(path);
  }

  // The name the started program wrote, once it has run.
  std::string started() {
    // Polls every 10 ms for up to 1000 tries, about ten seconds, because the program is started
    // without the test waiting for it.
    for (int i = 0; i < 1000 && !fs::exists(marker); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_text(marker);
  }
};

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
  // The writability checks only apply when running with administrator rights, so without root
  // these tests would not show that the candidate was skipped.
  ASSERT_TRUE(platform::is_user_admin());
  make_program(desktop, "desktop");
  make_program(lumidor, "lumidor");
  // Making the folder writable by others is enough to pass over desktop.exe, even though the
  // file's own permissions are unchanged.
  fs::permissions(desktop.parent_path(), fs::perms::others_write, fs::perm_options::add);
  launch_agent_desktop(resolve_workstation_paths());
  EXPECT_EQ(started(), "lumidor");
}

// The file itself is judged as opened, and that open file is what starts.
TEST_F(LaunchAgentDesktop, ADesktopFileOthersCanChangeIsNotStarted) {
  ASSERT_TRUE(platform::is_user_admin());
  make_program(desktop, "desktop");
  make_program(lumidor, "lumidor");
  // Only group write is added to the file, and that alone disqualifies it.
  fs::permissions(desktop, fs::perms::group_write, fs::perm_options::add);
  launch_agent_desktop(resolve_workstation_paths());
  EXPECT_EQ(started(), "lumidor");
}

TEST_F(LaunchAgentDesktop, NeitherPresentIsIgnored) {
  launch_agent_desktop(resolve_workstation_paths());
  // The check is made at once, with no polling, so a program started late would go unnoticed.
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
  // The recorded call is "/IM name /F", so "$2" is the program name that selects the exit code.
  std::string script = programs.record_arguments("taskkill.args") + "case \"$2\" in\n";
  for (const auto& [name, code] : exit_codes) {
    script += "  '" + name + "') code=" + std::to_string(code) + " ;;\n";
  }
  // Only exit code 0 prints the success line, on stdout. Every other code prints the error line on
  // stderr, and both lines end in CRLF.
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

// The expected argument lists, one per agent in agent_names order. The tests compare them whole,
// so a skipped, reordered or repeated call makes them fail.
std::vector<std::vector<std::string>> taskkill_runs_for_every_agent() {
  std::vector<std::vector<std::string>> runs;
  for (const auto& name : agent_names) runs.push_back({"/IM", name, "/F"});
  return runs;
}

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

    // taskkill is run for every agent whatever the earlier exit codes were.
    EXPECT_EQ(programs.recorded("taskkill.args"), taskkill_runs_for_every_agent());
    EXPECT_EQ(testing::event_lines(receiver), c.events);
  }
}

TEST(TerminateProcesses, MissingTaskkillIsIgnored) {
  testing::StandInPrograms programs;
  programs.hide_other_programs();
  auto [sender, receiver] = make_channel<TaskEvent>();
  terminate_processes(sender);
  // With no taskkill to be found, nothing is reported, not even an error.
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

}  // namespace
}  // namespace deskforge
