#include "tuning/console_command.h"

#include <gtest/gtest.h>

#include "support/paths.h"

namespace deskforge {
namespace {

using deskforge::testing::test_child_path;

TEST(PsQuote, DoublesSingleQuotesOnly) {
  EXPECT_EQ(ps_quote("Bob's LAN"), "Bob''s LAN");
  EXPECT_EQ(ps_quote("''"), "''''");
  EXPECT_EQ(ps_quote("Ethernet \"2\" $x"), "Ethernet \"2\" $x");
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

TEST(AdapterDiscovery, NeverFails) {
  // Without PowerShell (here, or under Wine) the list is simply empty; on Windows it lists names.
  for (const auto& name : list_network_adapters()) EXPECT_FALSE(name.empty());
}

}  // namespace
}  // namespace deskforge
