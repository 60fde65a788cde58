#include "platform/system_proxy.h"

#include <gtest/gtest.h>

#ifdef _WIN32
// Asio (the raw server's) before windows.h: it brings in winsock2.h first.
#include "support/raw_server.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/env_override.h"
#include "support/system_proxy_settings.h"

#include <windows.h>
#endif

namespace deskforge::platform {
namespace {

// A configured script is run for anyone; discovery (WPAD) never as SYSTEM, where whoever answers
// on the network would choose the proxy.
TEST(SystemProxy, DiscoveryOnlyOutsideTheSystemAccount) {
  using enum ProxyScriptLookup;
  struct Case {
    bool script_configured, auto_detect, as_system;
    ProxyScriptLookup expected;
  };
  const Case cases[] = {
      {false, false, false, None},
      {false, false, true, None},
      {true, false, false, ConfiguredScript},
      {true, false, true, ConfiguredScript},
      {true, true, false, ConfiguredScript},
      {true, true, true, ConfiguredScript},
      {false, true, false, Discovery},
      {false, true, true, None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy_script_lookup(c.script_configured, c.auto_detect, c.as_system), c.expected)
        << "script " << c.script_configured << ", detect " << c.auto_detect << ", SYSTEM "
        << c.as_system;
  }
}

#ifdef _WIN32

using deskforge::testing::auto_detect;
using deskforge::testing::EnvOverride;
using deskforge::testing::machine_settings;
using deskforge::testing::ProxyRegistryValue;
using deskforge::testing::RawConnection;
using deskforge::testing::RawServer;
using deskforge::testing::use_proxy;
using deskforge::testing::use_script;
using deskforge::testing::user_settings;

// The user's setting before the machine's; a script run for the URL asked about, falling back
// to the user's fixed proxy when it cannot be fetched.
TEST(SystemProxy, UserScriptAndMachineSettingsAsWinHttpReadsThem) {
  // Wine's WinHTTP answers http_proxy for the machine's setting when there is none.
  EnvOverride http_proxy("http_proxy", std::nullopt), upper("HTTP_PROXY", std::nullopt);
  // One proxy configuration script served on loopback to every request.
  const std::string script =
      "function FindProxyForURL(url, host) {\n"
      "  if (host == \"direct.example\") return \"DIRECT\";\n"
      "  return \"PROXY pac-proxy.example:8080\";\n}\n";
  std::atomic<int> requests{0};
  RawServer script_server([&](RawConnection& connection) {
    if (connection.read_head().empty()) return;
    ++requests;
    connection.send(
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(script.size()) + "\r\n\r\n" + script);
  });
  const std::string script_url = script_server.url("/proxy.pac");
  const std::string closed_script = "http://127.0.0.1:1/proxy.pac";
  struct Case {
    const char* what;
    std::optional<std::string> user, machine;
    std::string url;
    std::optional<SystemProxy> expected;
  };
  const std::vector<Case> cases = {
      {"nothing set", std::nullopt, std::nullopt, "http://pkg.example/a", std::nullopt},
      {"the machine's", std::nullopt, machine_settings("10.1.2.3:3128", "<local>"),
       "http://pkg.example/a", SystemProxy{"10.1.2.3:3128", "<local>", "the machine's settings"}},
      {"the user's over the machine's",
       user_settings(use_proxy, "http=u1:81;https=u2:82", "*.corp.example", ""),
       machine_settings("10.1.2.3:3128", ""), "https://pkg.example/a",
       SystemProxy{"http=u1:81;https=u2:82", "*.corp.example", "the user's settings"}},
      {"the user's script", user_settings(use_script, "", "", script_url), std::nullopt,
       "http://pkg.example/a",
       SystemProxy{"pac-proxy.example:8080", "", "the automatic configuration script"}},
      {"the script says DIRECT", user_settings(use_script | use_proxy, "u1:81", "", script_url),
       std::nullopt, "http://direct.example/a", std::nullopt},
      {"a script that cannot be fetched",
       user_settings(use_script | use_proxy, "u1:81", "", closed_script), std::nullopt,
       "http://pkg.example/a", SystemProxy{"u1:81", "", "the user's settings"}},
  };
  for (const auto& c : cases) {
    ProxyRegistryValue user(HKEY_CURRENT_USER, L"DefaultConnectionSettings", c.user);
    ProxyRegistryValue machine(HKEY_LOCAL_MACHINE, L"WinHttpSettings", c.machine);
    EXPECT_EQ(system_proxy(c.url), c.expected) << c.what;
  }
  EXPECT_GE(requests.load(), 1);

  // As SYSTEM the configured script still decides; automatic detection alone leaves the fixed
  // proxy to decide.
  const RunsAsSystemOverride as_system(true);
  const int before = requests.load();
  struct SystemCase {
    const char* what;
    std::string user;
    std::optional<SystemProxy> expected;
  };
  const SystemCase system_cases[] = {
      {"the configured script", user_settings(use_script | use_proxy, "u1:81", "", script_url),
       SystemProxy{"pac-proxy.example:8080", "", "the automatic configuration script"}},
      {"detection and a fixed proxy", user_settings(auto_detect | use_proxy, "u1:81", "", ""),
       SystemProxy{"u1:81", "", "the user's settings"}},
  };
  for (const auto& c : system_cases) {
    ProxyRegistryValue user(HKEY_CURRENT_USER, L"DefaultConnectionSettings", c.user);
    ProxyRegistryValue machine(HKEY_LOCAL_MACHINE, L"WinHttpSettings", std::nullopt);
    EXPECT_EQ(system_proxy("http://pkg.example/a"), c.expected) << c.what;
  }
  EXPECT_GT(requests.load(), before);
}

#endif

}  // namespace
}  // namespace deskforge::platform
