#include "tuning/network_adapters.h"

#include <gtest/gtest.h>

#include "support/stand_in_programs.h"

namespace deskforge {
namespace {

#ifndef _WIN32
using deskforge::testing::StandInPrograms;
#endif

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
