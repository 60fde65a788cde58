#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/paths.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace deskforge::platform {
namespace {

using deskforge::testing::test_child_path;

// Sets (or with nullopt unsets) an environment variable for one scope.
class EnvOverride {
 public:
  EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    set(value);
  }
  ~EnvOverride() { set(saved_); }

 private:
  void set(const std::optional<std::string>& value) {
#ifdef _WIN32
    SetEnvironmentVariableA(name_.c_str(), value ? value->c_str() : nullptr);
#else
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
#endif
  }
  std::string name_;
  std::optional<std::string> saved_;
};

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

#ifndef _WIN32
TEST(Environment, InvalidUnicodeCountsAsUnset) {
  EnvOverride data("PROGRAMDATA", "\xFF\xFE");
  EXPECT_EQ(program_data(), "C:\\ProgramData");
}
#endif

TEST(WorkFolder, IsTheExecutablesFolder) {
  EXPECT_EQ(work_folder(), executable_path().value().parent_path());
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

TEST(Win32, AdminCheckAnswers) {
  // Wine reports an administrator; the point is that the shell call links and answers.
  (void)is_user_admin();
  SUCCEED();
}
#else
TEST(Posix, AdminMeansEffectiveRoot) {
  EXPECT_EQ(is_user_admin(), ::geteuid() == 0);
}
#endif

TEST(LaunchDetached, StartsWithoutWaitingAndReportsAMissingProgram) {
  EXPECT_TRUE(launch_detached(test_child_path()).ok());
  deskforge::testing::TempDir dir;
  EXPECT_FALSE(launch_detached(dir.path() / "missing-program").ok());
}

}  // namespace
}  // namespace deskforge::platform
