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

#include <windows.h>
#endif

namespace deskforge::platform {
namespace {

#ifdef _WIN32

using deskforge::testing::EnvOverride;

constexpr const wchar_t* connections_key =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// Sets (with a value) or deletes (without) one binary registry value for one scope, restoring
// what was there at the end.
class RegistryValue {
 public:
  RegistryValue(HKEY root, const wchar_t* name, std::optional<std::string> data)
      : root_(root), name_(name) {
    RegCreateKeyExW(root_, connections_key, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                    nullptr);
    DWORD size = 0;
    if (RegQueryValueExW(key_, name_, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      saved_.emplace(size, '\0');
      RegQueryValueExW(key_, name_, nullptr, nullptr, reinterpret_cast<BYTE*>(saved_->data()),
                       &size);
    }
    set(data);
  }
  ~RegistryValue() {
    set(saved_);
    RegCloseKey(key_);
  }
  RegistryValue(const RegistryValue&) = delete;
  RegistryValue& operator=(const RegistryValue&) = delete;

 private:
  void set(const std::optional<std::string>& data) {
    if (data) {
      RegSetValueExW(key_, name_, 0, REG_BINARY, reinterpret_cast<const BYTE*>(data->data()),
                     static_cast<DWORD>(data->size()));
    } else {
      RegDeleteValueW(key_, name_);
    }
  }
  HKEY root_;
  const wchar_t* name_;
  HKEY key_ = nullptr;
  std::optional<std::string> saved_;
};

void put_dword(std::string& blob, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) blob += static_cast<char>((value >> (8 * i)) & 0xFF);
}
void put_text(std::string& blob, const std::string& text) {
  put_dword(blob, static_cast<std::uint32_t>(text.size()));
  blob += text;
}

// The settings blob Windows keeps for a connection: a version, a counter, the flags (1 direct,
// 2 a fixed proxy, 4 a configuration script, 8 automatic detection), the proxy, its bypass
// list and, for the user's, the script's URL; zeros after them.
constexpr std::uint32_t use_proxy = 2, use_script = 4;
std::string user_settings(std::uint32_t flags, const std::string& proxy, const std::string& bypass,
                          const std::string& script) {
  std::string blob;
  put_dword(blob, 0x46);
  put_dword(blob, 1);
  put_dword(blob, flags | 1);
  put_text(blob, proxy);
  put_text(blob, bypass);
  put_text(blob, script);
  blob.append(32, '\0');
  return blob;
}
std::string machine_settings(const std::string& proxy, const std::string& bypass) {
  std::string blob;
  put_dword(blob, 0x18);
  put_dword(blob, 0);
  put_dword(blob, use_proxy | 1);
  put_text(blob, proxy);
  put_text(blob, bypass);
  blob.append(8, '\0');
  return blob;
}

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
    RegistryValue user(HKEY_CURRENT_USER, L"DefaultConnectionSettings", c.user);
    RegistryValue machine(HKEY_LOCAL_MACHINE, L"WinHttpSettings", c.machine);
    EXPECT_EQ(system_proxy(c.url), c.expected) << c.what;
  }
  EXPECT_GE(script.requests.load(), 1);
}

#endif

}  // namespace
}  // namespace deskforge::platform
