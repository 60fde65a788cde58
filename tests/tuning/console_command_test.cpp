#include "tuning/console_command.h"

#include <gtest/gtest.h>

#include "support/paths.h"
#include "support/stand_in_programs.h"

namespace deskforge {
namespace {

using deskforge::testing::test_child_path;
#ifndef _WIN32
using deskforge::testing::StandInPrograms;
#endif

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

TEST(PowerShell, FiveArgumentsScriptLast) {
  EXPECT_EQ(powershell_args("Get-NetAdapter"),
            (std::vector<std::string>{"-NoProfile", "-WindowStyle", "Hidden", "-Command",
                                      "Get-NetAdapter"}));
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_failure_text("netsh", CommandOutput{c.code, c.out, c.err}), c.expected);
  }
}

TEST(AdapterNames, LinesTrimmedEmptyDropped) {
  EXPECT_EQ(parse_adapter_names("Ethernet\r\n\r\nWi-Fi\r\n"),
            (std::vector<std::string>{"Ethernet", "Wi-Fi"}));
  EXPECT_EQ(parse_adapter_names("  Bob's LAN  \nvEthernet (WSL)"),
            (std::vector<std::string>{"Bob's LAN", "vEthernet (WSL)"}));
  EXPECT_TRUE(parse_adapter_names("\r\n \r\n").empty());
  EXPECT_EQ(parse_adapter_names("LAN \xFF\n"), (std::vector<std::string>{"LAN \xEF\xBF\xBD"}));
  // A byte-order mark before the first name is no part of it.
  EXPECT_EQ(parse_adapter_names("\xEF\xBB\xBF"
                                "Ethernet\r\nWi-Fi\r\n"),
            (std::vector<std::string>{"Ethernet", "Wi-Fi"}));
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

#ifndef _WIN32
// The discovery script, as a stand-in "powershell" on PATH receives it.
constexpr const char* discovery_script =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; "
    "Get-NetAdapter | Sort-Object Name | Select-Object -ExpandProperty Name";

TEST(AdapterDiscovery, NonAsciiNamesArriveIntact) {
  StandInPrograms programs;
  // Like PowerShell, the stand-in writes UTF-8 only when the script asks for it first, and
  // otherwise the OEM code page (850: "é" is 0x82, "’" has no code and becomes "?").
  programs.add("powershell", programs.record_arguments("powershell.args") + R"(
case "$5" in
  '[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; '*)
    printf 'Bob\342\200\231s LAN\r\n\r\nConnexion r\303\251seau\r\n' ;;
  *)
    printf 'Bob?s LAN\r\n\r\nConnexion r\202seau\r\n' ;;
esac
)");
  EXPECT_EQ(list_network_adapters(),
            (std::vector<std::string>{"Bob\u2019s LAN", "Connexion r\u00E9seau"}));
  EXPECT_EQ(programs.recorded("powershell.args"),
            (std::vector<std::vector<std::string>>{
                {"-NoProfile", "-WindowStyle", "Hidden", "-Command", discovery_script}}));
}

TEST(AdapterDiscovery, AnyFailureGivesAnEmptyList) {
  struct Case {
    const char* what;
    const char* script;  // nullptr: no PowerShell at all
  };
  const Case cases[] = {
      {"non-zero exit", "printf 'Ethernet\\r\\n'\nexit 1\n"},
      {"killed", "printf 'Ethernet\\r\\n'\nkill -9 $$\n"},
      {"no PowerShell", nullptr},
  };
  for (const auto& c : cases) {
    StandInPrograms programs;
    if (c.script) programs.add("powershell", c.script);
    programs.hide_other_programs();
    EXPECT_TRUE(list_network_adapters().empty()) << c.what;
  }
}
#endif

}  // namespace
}  // namespace deskforge
