#include "platform/system_proxy.h"

#include <gtest/gtest.h>

#ifdef _WIN32
// Asio before windows.h: it brings in winsock2.h first.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/env_override.h"
#include "support/system_proxy_settings.h"

#include <windows.h>
#endif

namespace deskforge::platform {
namespace {

#ifdef _WIN32

using deskforge::testing::EnvOverride;
using deskforge::testing::machine_settings;
using deskforge::testing::ProxyRegistryValue;
using deskforge::testing::use_proxy;
using deskforge::testing::use_script;
using deskforge::testing::user_settings;

// Serves one proxy configuration script on loopback to every request.
class ScriptServer {
 public:
  explicit ScriptServer(std::string script)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        script_(std::move(script)) {
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptServer() {
    stopping_ = true;
    asio::io_context io;
    asio::ip::tcp::socket wake(io);
    asio::error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/proxy.pac"; }
  int port = 0;
  std::atomic<int> requests{0};

 private:
  void serve() {
    for (;;) {
      asio::ip::tcp::socket socket(io_);
      asio::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_ || ec) return;
      asio::streambuf head;
      asio::read_until(socket, head, "\r\n\r\n", ec);
      if (ec) continue;
      ++requests;
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
          "Connection: close\r\nContent-Length: " +
          std::to_string(script_.size()) + "\r\n\r\n" + script_;
      asio::write(socket, asio::buffer(answer), ec);
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string script_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The user's setting before the machine's; a script run for the URL asked about, falling back
// to the user's fixed proxy when it cannot be fetched.
TEST(SystemProxy, UserScriptAndMachineSettingsAsWinHttpReadsThem) {
  // Wine's WinHTTP answers http_proxy for the machine's setting when there is none.
  EnvOverride http_proxy("http_proxy", std::nullopt), upper("HTTP_PROXY", std::nullopt);
  ScriptServer script(
      "function FindProxyForURL(url, host) {\n"
      "  if (host == \"direct.example\") return \"DIRECT\";\n"
      "  return \"PROXY pac-proxy.example:8080\";\n}\n");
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
      {"the user's script", user_settings(use_script, "", "", script.url()), std::nullopt,
       "http://pkg.example/a",
       SystemProxy{"pac-proxy.example:8080", "", "the automatic configuration script"}},
      {"the script says DIRECT", user_settings(use_script | use_proxy, "u1:81", "", script.url()),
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
  EXPECT_GE(script.requests.load(), 1);
}

#endif

}  // namespace
}  // namespace deskforge::platform
