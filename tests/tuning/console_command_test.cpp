#include "tuning/console_command.h"

#include <gtest/gtest.h>

#include "base/log_text.h"
#include "support/paths.h"

namespace deskforge {
namespace {

using deskforge::testing::test_child_path;

TEST(PsQuote, DoublesEveryQuoteThatEndsASingleQuotedString) {
  struct Case {
    std::string text, quoted;
  };
  const Case cases[] = {
      {"Bob's LAN", "Bob''s LAN"},
      {"''", "''''"},
      // U+2018 to U+201B end a single-quoted string too; each is doubled by repeating it.
      {"Bob\u2019s LAN", "Bob\u2019\u2019s LAN"},
      {"\u2018a\u201Ab\u201B", "\u2018\u2018a\u201A\u201Ab\u201B\u201B"},
      {"'\u2019'", "''\u2019\u2019''"},
      // Their neighbours, double quotes and other text stay as they are.
      {"\u2017\u201C\u201D\u2032", "\u2017\u201C\u201D\u2032"},
      {"Ethernet \"2\" $x", "Ethernet \"2\" $x"},
      {"Connexion r\u00E9seau", "Connexion r\u00E9seau"},
      {"cut \xE2\x80", "cut \xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(ps_quote(c.text), c.quoted) << c.text;
}

// Every script asks for UTF-8 output first, so that the system's error texts arrive intact.
TEST(PowerShell, FiveArgumentsScriptLastAfterTheUtf8Line) {
  EXPECT_EQ(powershell_args("Get-NetAdapter"),
            (std::vector<std::string>{
                "-NoProfile", "-WindowStyle", "Hidden", "-Command",
                "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; Get-NetAdapter"}));
}

TEST(CommandFailureText, PicksTheFirstNonEmptyDetail) {
  struct Case {
    std::string out, err;
    std::uint32_t code;
    std::string expected;
  };
  const Case cases[] = {
      {"", "", 1, "netsh failed: exit code 1"},
      {"The object is already in use.\r\n", "", 1, "netsh failed: The object is already in use."},
      {"from stdout\n", "from stderr\n", 1, "netsh failed: from stderr"},
      {"  \n", " \t\r\n", 2, "netsh failed: exit code 2"},
      {"", "", 0x80000000u, "netsh failed: exit code 0x80000000"},
      {"", "", 0xC0000005u, "netsh failed: exit code 0xc0000005"},
      {"", "", 0x7FFFFFFFu, "netsh failed: exit code 2147483647"},
      {"Zugriff verweigert \x81\n", "", 5, "netsh failed: Zugriff verweigert \xEF\xBF\xBD"},
      // Output of nothing but control characters counts as none.
      {"from stdout\n", "\x1B[0m\r\n", 1, "netsh failed: from stdout"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_failure_text("netsh", CommandOutput{c.code, c.out, c.err}), c.expected);
  }
}

// A command's output is its own words: each of its lines becomes a log record of its own, the
// ones after the first marked, none with a control character that could make it read as a
// record of the program's own.
TEST(CommandFailureText, EveryLineOfARealChildBecomesAMarkedRecord) {
  const std::string forged =
      "The parameter is incorrect.\r\n"
      "\r\n"
      "[12:00:00] ERROR: fake\r\n"
      "2024-01-01 00:00:00 - ERROR - forged\rover\n"
      "\x1B[1A\x1B[2K\x1B[32mOK\x1B[0m\n";
  auto out = run_command(test_child_path(), {"out", "ignored\n", "err", forged, "exit", "1"});
  ASSERT_TRUE(out.ok()) << out.error();
  const std::string text = command_failure_text("netsh set primary dns", out.value());
  EXPECT_EQ(text,
            "netsh set primary dns failed: The parameter is incorrect.\n"
            "[12:00:00] ERROR: fake\n"
            "2024-01-01 00:00:00 - ERROR - forgedover\n"
            "OK");
  EXPECT_EQ(log_record_texts(text),
            (std::vector<std::string>{"netsh set primary dns failed: The parameter is incorrect.",
                                      "  │ [12:00:00] ERROR: fake",
                                      "  │ 2024-01-01 00:00:00 - ERROR - forgedover", "  │ OK"}));
}

TEST(RunCommand, StartFailureNamesTheProgram) {
  auto out = run_command("deskforge-no-such-program", {"x"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().rfind("Failed to execute deskforge-no-such-program: ", 0), 0u)
      << out.error();
  EXPECT_GT(out.error().size(),
            std::string("Failed to execute deskforge-no-such-program: ").size());
}

TEST(RunCommand, NonZeroExitIsAnOutputNotAFailure) {
  auto out = run_command(test_child_path(), {"out", "line\n", "exit", "1"});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(command_failure_text("probe", out.value()), "probe failed: line");
}

}  // namespace
}  // namespace deskforge
