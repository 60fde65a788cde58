#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "support/current_directory.h"
#include "support/env_override.h"
#include "support/paths.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace deskforge::platform {
namespace {

using deskforge::testing::CurrentDirectory;
using deskforge::testing::EnvOverride;
using deskforge::testing::test_child_path;

TEST(Environment, DefaultsWhenUnset) {
  EnvOverride a("SystemDrive", std::nullopt), b("PROGRAMDATA", std::nullopt),
      c("APPDATA", std::nullopt), d("LOCALAPPDATA", std::nullopt), e("USERPROFILE", std::nullopt),
      f("PROGRAMFILES(x86)", std::nullopt), g("PROGRAMFILES", std::nullopt);
  EXPECT_EQ(system_drive(), "C:");
  EXPECT_EQ(program_data(), "C:\\ProgramData");
  EXPECT_EQ(app_data(), "");
  EXPECT_EQ(local_app_data(), "");
  EXPECT_EQ(user_profile(), "");
  EXPECT_EQ(program_files_x86(), "C:\\Program Files (x86)");
}

TEST(Environment, ProgramFilesX86FallsBackToProgramFiles) {
  EnvOverride x86("PROGRAMFILES(x86)", std::nullopt), pf("PROGRAMFILES", "D:\\Apps");
  EXPECT_EQ(program_files_x86(), "D:\\Apps");
  EnvOverride both("PROGRAMFILES(x86)", "E:\\Apps86");
  EXPECT_EQ(program_files_x86(), "E:\\Apps86");
}

TEST(Environment, SetValuesAreUsed) {
  EnvOverride drive("SystemDrive", "D:"), data("PROGRAMDATA", "D:\\Data");
  EXPECT_EQ(system_drive(), "D:");
  EXPECT_EQ(program_data(), "D:\\Data");
}

// An empty value is set, not missing, even right after a lookup of a missing one (which leaves
// its error behind as the last error on Windows); long values arrive whole.
TEST(Environment, EmptyValuesAreSetMissingOnesUnset) {
  const std::string long_value(3000, 'v');
  EnvOverride empty("DESKFORGE_EMPTY_PROBE", ""), missing("DESKFORGE_MISSING_PROBE", std::nullopt),
      long_probe("DESKFORGE_LONG_PROBE", long_value);
  const auto missing_value = env_value("DESKFORGE_MISSING_PROBE");
  const auto empty_value = env_value("DESKFORGE_EMPTY_PROBE");
  EXPECT_EQ(missing_value, std::nullopt);
  EXPECT_EQ(empty_value, std::optional<std::string>(""));
  EXPECT_EQ(env_value("DESKFORGE_LONG_PROBE"), long_value);
  EXPECT_EQ(env_value("DESKFORGE_MISSING_PROBE"), std::nullopt);
}

#ifndef _WIN32
TEST(Environment, InvalidUnicodeCountsAsUnset) {
  EnvOverride data("PROGRAMDATA", "\xFF\xFE");
  EXPECT_EQ(program_data(), "C:\\ProgramData");
}
#endif

// This process does not run as SYSTEM (nor does Wine's); the test hook answers for it while
// alive. The environment value is the POSIX stand-in's answer only.
TEST(Identity, RunsAsSystem) {
  {
    EnvOverride unset("DESKFORGE_SYSTEM_ACCOUNT", std::nullopt);
    EXPECT_FALSE(runs_as_system());
    {
      RunsAsSystemOverride hook(true);
      EXPECT_TRUE(runs_as_system());
    }
    EXPECT_FALSE(runs_as_system());
  }
  EnvOverride set("DESKFORGE_SYSTEM_ACCOUNT", "1");
#ifdef _WIN32
  EXPECT_FALSE(runs_as_system());
#else
  EXPECT_TRUE(runs_as_system());
  RunsAsSystemOverride hook(false);
  EXPECT_FALSE(runs_as_system());
#endif
}

// The account is named by its SID; the POSIX stand-in takes it from the environment, or makes
// one of the uid.
TEST(Identity, CurrentUserSid) {
  EnvOverride unset("DESKFORGE_SYSTEM_ACCOUNT", std::nullopt);
  const std::string sid = current_user_sid();
  ASSERT_EQ(sid.substr(0, 6), "S-1-5-") << sid;
  EXPECT_EQ(sid.find_first_not_of("S-0123456789"), std::string::npos) << sid;
  EXPECT_NE(sid, "S-1-5-18");
#ifndef _WIN32
  {
    EnvOverride none("DESKFORGE_USER_SID", std::nullopt);
    EXPECT_EQ(current_user_sid(), "S-1-5-21-1000-1000-1000-" + std::to_string(::getuid()));
  }
  {
    EnvOverride empty("DESKFORGE_USER_SID", "");
    EXPECT_EQ(current_user_sid(), "S-1-5-21-1000-1000-1000-" + std::to_string(::getuid()));
  }
  EnvOverride given("DESKFORGE_USER_SID", "S-1-5-21-11-22-33-1001");
  EXPECT_EQ(current_user_sid(), "S-1-5-21-11-22-33-1001");
  RunsAsSystemOverride system(true);
  EXPECT_EQ(current_user_sid(), "S-1-5-18");
#endif
}

TEST(WorkFolder, IsTheExecutablesFolder) {
  EXPECT_EQ(program_folder(), executable_path().value().parent_path());
}

TEST(Paths, BuiltFromComponentsUseNativeSeparators) {
  const auto path = std::filesystem::path("work") / "Utils" / "Desktop";
#ifdef _WIN32
  EXPECT_EQ(path.string(), "work\\Utils\\Desktop");
#else
  EXPECT_EQ(path.string(), "work/Utils/Desktop");
#endif
  EXPECT_EQ(path_to_utf8(path_from_utf8("Kl\xC3\xA4ren")), "Kl\xC3\xA4ren");
}

TEST(ReplaceWithCopy, ReplacesAnExistingFileAndReportsAMissingSource) {
  testing::TempDir dir;
  const auto from = dir.path() / "from.txt", to = dir.path() / "to.txt";
  testing::write_text(from, "new contents");
  testing::write_text(to, "old contents, longer than the new ones");
  EXPECT_TRUE(replace_with_copy(from, to).ok());
  EXPECT_EQ(testing::read_text(to), "new contents");
  EXPECT_TRUE(replace_with_copy(from, dir.path() / "fresh.txt").ok());
  EXPECT_EQ(testing::read_text(dir.path() / "fresh.txt"), "new contents");
  EXPECT_FALSE(replace_with_copy(dir.path() / "missing.txt", to).ok());
  EXPECT_EQ(testing::read_text(to), "new contents");
}

TEST(RunProcess, ExitCodesArriveUnchanged) {
#ifdef _WIN32
  const std::uint32_t codes[] = {0, 1, 3, 1603, 0xC0000005u, 0xFFFFFFFFu};
#else
  const std::uint32_t codes[] = {0, 1, 3, 42, 255};
#endif
  for (std::uint32_t code : codes) {
    auto out = run_process(test_child_path(), {"exit", std::to_string(code)});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out.value().exit_code, code);
  }
}

TEST(RunProcess, MegabytesOnBothPipesDoNotDeadlock) {
  constexpr std::size_t size = 8 * 1024 * 1024;
  auto out = run_process(test_child_path(), {"bulk", std::to_string(size)});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.value().stdout_bytes.size(), size);
  EXPECT_EQ(out.value().stderr_bytes.size(), size);
}

TEST(RunProcess, OutputsAreKeptApartAndByteExact) {
  auto out = run_process(test_child_path(), {"out", "to out", "err-hex", "ff0a00", "exit", "7"});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.value().stdout_bytes, "to out");
  EXPECT_EQ(out.value().stderr_bytes, std::string("\xFF\n\0", 3));
  EXPECT_EQ(out.value().exit_code, 7u);
}

TEST(RunProcess, ArgumentsArriveIntact) {
  const std::vector<std::string> samples = {
      "plain",      "with blank",
      "",           "\"quoted\"",
      "trailing\\", "back\\\\slash \\\" mix",
      "tab\there",  "C:\\Program Files (x86)\\x",
      "Bob's LAN",  "\xC3\xA9t\xC3\xA9 \xF0\x9F\x9A\x80",
      "a\"b\"c",
  };
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), samples.begin(), samples.end());
  auto out = run_process(test_child_path(), args);
  ASSERT_TRUE(out.ok()) << out.error();
  std::vector<std::string> received;
  std::string_view rest = out.value().stdout_bytes;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    received.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  EXPECT_EQ(received, samples);
}

TEST(RunProcess, MissingProgramIsAStartFailure) {
  auto out = run_process("deskforge-no-such-program", {});
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(out.error().empty());
  // The system's own words, without an error number appended.
  EXPECT_EQ(out.error().find("os error"), std::string::npos) << out.error();
}

TEST(RunProcess, RunsInTheGivenFolderWithoutCapture) {
  deskforge::testing::TempDir dir;
  ProcessOptions options;
  options.working_dir = dir.path();
  options.capture_output = false;
  auto out = run_process(test_child_path(), {"out", "ignored", "exit", "5"}, options);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.value().exit_code, 5u);
  EXPECT_TRUE(out.value().stdout_bytes.empty());
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// Whoever starts the program chooses its current folder: a child started without a folder of
// its own starts in the system folder instead, and one named by a relative path is still found
// from where this process stands. Given variables replace inherited ones; the rest is kept.
TEST(RunProcess, StartsInTheSystemFolderWithTheGivenVariables) {
  deskforge::testing::TempDir current, given;
  const auto exe_folder = executable_path().value().parent_path();
  const std::string relative_child =
      path_to_utf8(std::filesystem::path(".") / path_from_utf8(test_child_path()).filename());
  EnvOverride kept("DESKFORGE_KEPT", "inherited as it is"), replaced("DESKFORGE_REPLACED", "old");
  ProcessOptions options;
  options.environment = {{"DESKFORGE_REPLACED", "new value"}, {"DESKFORGE_ADDED", "added"}};
  const std::vector<std::string> args = {
      "cwd", "env", "DESKFORGE_KEPT", "env", "DESKFORGE_REPLACED", "env", "DESKFORGE_ADDED"};
  struct Case {
    const char* what;
    std::filesystem::path standing_in;
    std::string program;
    std::optional<std::filesystem::path> working_dir;
    std::filesystem::path expected_folder;
  };
  const Case cases[] = {
      {"by its path", current.path(), test_child_path(), std::nullopt, system_folder()},
      {"by a relative path", exe_folder, relative_child, std::nullopt, system_folder()},
      {"in a given folder", current.path(), test_child_path(), given.path(), given.path()},
  };
  for (const auto& c : cases) {
    CurrentDirectory inside(c.standing_in);
    options.working_dir = c.working_dir;
    auto out = run_process(c.program, args, options);
    ASSERT_TRUE(out.ok()) << c.what << ": " << out.error();
    const auto lines = lines_of(out.value().stdout_bytes);
    ASSERT_EQ(lines.size(), 4u) << c.what << ": " << out.value().stdout_bytes;
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::equivalent(path_from_utf8(lines[0]), c.expected_folder, ec))
        << c.what << ": " << lines[0];
    EXPECT_EQ(lines[1], "inherited as it is") << c.what;
    EXPECT_EQ(lines[2], "new value") << c.what;
    EXPECT_EQ(lines[3], "added") << c.what;
  }
  // Nothing of it stays with this process.
  EXPECT_EQ(env_value("DESKFORGE_REPLACED"), "old");
  EXPECT_EQ(env_value("DESKFORGE_ADDED"), std::nullopt);
}

TEST(CommandLine, StandardWindowsQuoting) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"/C", "SSL\\setup.exe /S /v/qn"}, "cmd /C \"SSL\\setup.exe /S /v/qn\""},
      {{"/IM", "qmxmux.exe", "/F"}, "cmd /IM qmxmux.exe /F"},
      {{""}, "cmd \"\""},
      {{"a\"b"}, "cmd \"a\\\"b\""},
      {{"dir with\\"}, "cmd \"dir with\\\\\""},
      {{"x\\\\\"y"}, "cmd \"x\\\\\\\\\\\"y\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_command_line("cmd", c.args), c.line) << c.line;
  }
}

#ifdef _WIN32
TEST(Win32, CmdExitCode) {
  auto out = run_process("cmd", {"/C", "exit 3"});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.value().exit_code, 3u);
}

TEST(Win32, CmdRunsACommandLineWithBlanks) {
  deskforge::testing::TempDir dir;
  ProcessOptions options;
  options.working_dir = dir.path();
  auto out = run_process("cmd", {"/C", "echo hello world> out.txt"}, options);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.value().exit_code, 0u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "out.txt"));
}

TEST(Win32, AdminCheckMatchesTheAdministratorsGroup) {
  // The process token holds the Administrators group, enabled, exactly when it runs elevated.
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                       DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators));
  BOOL member = FALSE;
  const BOOL checked = CheckTokenMembership(nullptr, administrators, &member);
  FreeSid(administrators);
  ASSERT_TRUE(checked);
  EXPECT_EQ(is_user_admin(), member != FALSE);
}

// Copies of the test child under the names of system programs, in one folder, removed again
// at the end. Run, a copy writes what follows its "out" argument and exits with 0.
class DecoyPrograms {
 public:
  DecoyPrograms(std::filesystem::path folder, const std::vector<std::string>& names)
      : folder_(std::move(folder)) {
    for (const auto& name : names) {
      const auto file = folder_ / (name + ".exe");
      std::filesystem::copy_file(test_child_path(), file,
                                 std::filesystem::copy_options::overwrite_existing);
      files_.push_back(file);
    }
  }
  ~DecoyPrograms() {
    for (const auto& file : files_) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    }
  }
  DecoyPrograms(const DecoyPrograms&) = delete;
  DecoyPrograms& operator=(const DecoyPrograms&) = delete;

 private:
  std::filesystem::path folder_;
  std::vector<std::filesystem::path> files_;
};

TEST(Win32, BareNamesStartTheSystemPrograms) {
  // The executable's folder is the work folder archives unpack into; neither it nor the
  // current directory may supply a program that is named without a path.
  const std::string marker = "decoy ran";
  struct Case {
    std::string program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"cmd", {"/C", "echo", "out", marker}},
      {"taskkill", {"/IM", "deskforge-none.exe", "/F", "out", marker}},
      {"netsh", {"out", marker}},
      {"ipconfig", {"out", marker}},
      {"powershell", {"-NoProfile", "-Command", "out", marker}},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.program);
  const auto exe_folder = executable_path().value().parent_path();
  deskforge::testing::TempDir current;
  DecoyPrograms beside_the_executable(exe_folder, names), in_current(current.path(), names);
  CurrentDirectory inside(current.path());

  // Named by its path, a decoy does run: the check below would see it.
  auto decoy = run_process(path_to_utf8(exe_folder / "cmd.exe"), {"out", marker});
  ASSERT_TRUE(decoy.ok()) << decoy.error();
  ASSERT_EQ(decoy.value().stdout_bytes, marker);

  for (const auto& c : cases) {
    auto out = run_process(c.program, c.args);
    ASSERT_TRUE(out.ok()) << c.program << ": " << out.error();
    EXPECT_NE(out.value().stdout_bytes, marker) << c.program;
  }
  auto exit_code = run_process("cmd", {"/C", "exit 3"});
  ASSERT_TRUE(exit_code.ok()) << exit_code.error();
  EXPECT_EQ(exit_code.value().exit_code, 3u);
}

TEST(Win32, CommandLinesSkipTheCurrentFolderAndKeepTheEnvironment) {
  // Installer lines such as "msiexec /passive /i ..." run through cmd in the work folder: the
  // variable tells cmd not to look for "msiexec" there first. (Wine's cmd ignores it.)
  SetEnvironmentVariableW(L"NoDefaultCurrentDirectoryInExePath", L"0");
  SetEnvironmentVariableW(L"DESKFORGE_PROBE", L"kept as it is");
  // Only the probe: the test may run with other DESKFORGE_ values set around it.
  auto out =
      run_process("cmd", {"/C", "set NoDefaultCurrentDirectoryInExePath& set DESKFORGE_PROBE"});
  SetEnvironmentVariableW(L"NoDefaultCurrentDirectoryInExePath", nullptr);
  SetEnvironmentVariableW(L"DESKFORGE_PROBE", nullptr);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.value().stdout_bytes,
            "NoDefaultCurrentDirectoryInExePath=1\r\nDESKFORGE_PROBE=kept as it is\r\n");
}

// Windows names variables regardless of case: a given one replaces the inherited one written
// in another case, so the child sees one value, not two.
TEST(Win32, GivenVariablesReplaceInheritedOnesWhateverTheirCase) {
  EnvOverride inherited("Deskforge_Probe_Case", "inherited");
  ProcessOptions options;
  options.environment = {{"DESKFORGE_PROBE_CASE", "given"}};
  auto out = run_process("cmd", {"/C", "set DESKFORGE_PROBE_CASE"}, options);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.value().stdout_bytes, "DESKFORGE_PROBE_CASE=given\r\n");
}

TEST(Win32, ProgramsOutsideTheSystemFoldersNeedAPath) {
  // The test child sits beside the test executable: by bare name it is not found.
  EXPECT_FALSE(run_process("deskforge_test_child", {"exit", "4"}).ok());
  auto by_path = run_process(test_child_path(), {"exit", "4"});
  ASSERT_TRUE(by_path.ok()) << by_path.error();
  EXPECT_EQ(by_path.value().exit_code, 4u);
}
#else
TEST(Posix, AdminMeansEffectiveRoot) {
  EXPECT_EQ(is_user_admin(), ::geteuid() == 0);
}
#endif

TEST(ProcessList, FindsARunningProgramByItsFileNameInAnyCase) {
  // This test program runs; no program of a made-up name does.
  const auto self = executable_path();
  ASSERT_TRUE(self);
  std::string name = path_to_utf8(self->filename());
  EXPECT_TRUE(is_process_running(name)) << name;
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(is_process_running(name)) << name;
  EXPECT_FALSE(is_process_running("no-such-agent-program.exe"));
}

#ifndef _WIN32
TEST(ProcessList, SeesAStandInAgentProgramComeAndGo) {
  deskforge::testing::TempDir dir;
  const auto agent = dir.path() / "Stand-In.Agent.exe";
  std::filesystem::copy_file("/bin/sleep", agent);
  std::string program = agent.string();
  std::string seconds = "600";
  char* argv[] = {program.data(), seconds.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  EXPECT_TRUE(is_process_running("stand-in.agent.EXE"));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(is_process_running("Stand-In.Agent.exe"));
}
#endif

TEST(LaunchDetached, StartsWithoutWaitingAndReportsAMissingProgram) {
  EXPECT_TRUE(launch_detached(test_child_path()).ok());
  deskforge::testing::TempDir dir;
  EXPECT_FALSE(launch_detached(dir.path() / "missing-program").ok());
}

}  // namespace
}  // namespace deskforge::platform
