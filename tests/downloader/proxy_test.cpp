#include "downloader/proxy_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "downloader/file_share_download.h"
#include "downloader/loopback_server.h"
#include "downloader/mirror_download.h"
#include "support/env_override.h"
#include "support/events.h"
#include "support/paths.h"
#include "support/system_proxy_settings.h"

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#endif

namespace deskforge {
namespace {

namespace fs = std::filesystem;
using namespace deskforge::testing;

using Variables = std::map<std::string, std::string>;

// Options whose environment is `variables` and whose system answers `system` for any URL.
ProxyOptions options_with(std::string proxy, std::optional<std::string> no_proxy,
                          Variables variables, std::optional<platform::SystemProxy> system) {
  ProxyOptions options;
  options.proxy = std::move(proxy);
  options.no_proxy = std::move(no_proxy);
  options.sources.env = [variables](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
  options.sources.system = [system](const std::string&) { return system; };
  return options;
}

TEST(ProxyChoice, SourcesInTheirOrder) {
  const platform::SystemProxy user{"http=sys-http:80;https=sys-https:443", "<local>;*.corp.example",
                                   "the user's settings"};
  const platform::SystemProxy single{"sys:8080", "", "the machine's settings"};
  const platform::SystemProxy patterns{"sys:8080", "192.168.*;*INTRA*", "the machine's settings"};
  struct Case {
    const char* what;
    std::string url;
    std::string settings_proxy;
    std::optional<std::string> settings_no_proxy;
    Variables env;
    std::optional<platform::SystemProxy> system;
    ProxyChoice expected;
  };
  const std::vector<Case> cases = {
      {"nothing anywhere", "https://h.example/a", "", std::nullopt, {}, std::nullopt, {}},
      {"the settings file over everything",
       "https://h.example/a",
       "http://set:3128",
       std::nullopt,
       {{"https_proxy", "http://env:1"}},
       single,
       {"http://set:3128", "", "the settings file", ""}},
      {"https_proxy for https",
       "https://h.example/a",
       "",
       std::nullopt,
       {{"https_proxy", "env:1"}, {"http_proxy", "http://other:2"}, {"no_proxy", "a,b"}},
       single,
       {"http://env:1", "a,b", "https_proxy", ""}},
      {"HTTPS_PROXY when https_proxy is not set",
       "https://h.example/a",
       "",
       std::nullopt,
       {{"HTTPS_PROXY", "http://up:1"}, {"NO_PROXY", "c"}},
       std::nullopt,
       {"http://up:1", "c", "HTTPS_PROXY", ""}},
      {"http_proxy for http",
       "http://h.example/a",
       "",
       std::nullopt,
       {{"https_proxy", "http://s:1"}, {"http_proxy", "http://p:2"}},
       std::nullopt,
       {"http://p:2", "", "http_proxy", ""}},
      {"all_proxy when the scheme's variable is not set",
       "https://h.example/a",
       "",
       std::nullopt,
       {{"ALL_PROXY", "http://upper:2"}, {"all_proxy", "all:1"}, {"no_proxy", "a"}},
       single,
       {"http://all:1", "a", "all_proxy", ""}},
      {"the scheme's variable over all_proxy",
       "http://h.example/a",
       "",
       std::nullopt,
       {{"all_proxy", "http://all:1"}, {"http_proxy", "http://p:2"}},
       std::nullopt,
       {"http://p:2", "", "http_proxy", ""}},
      // HTTP_PROXY can come from a request's "Proxy:" header in a CGI program; curl skips it.
      {"never HTTP_PROXY",
       "http://h.example/a",
       "",
       std::nullopt,
       {{"HTTP_PROXY", "http://p:2"}},
       std::nullopt,
       {}},
      {"an empty variable is not set",
       "https://h.example/a",
       "",
       std::nullopt,
       {{"https_proxy", ""}},
       single,
       {"http://sys:8080", "", "the system's settings: the machine's settings", ""}},
      {"the system's entry for the scheme",
       "https://h.example/a",
       "",
       std::nullopt,
       {},
       user,
       {"http://sys-https:443", "localhost,127.0.0.1,::1,corp.example",
        "the system's settings: the user's settings", ""}},
      {"the system's <local> takes a name without a dot",
       "http://kx-mirror/a",
       "",
       std::nullopt,
       {},
       user,
       {"", "localhost,127.0.0.1,::1,kx-mirror,corp.example",
        "the system's settings: the user's settings", "kx-mirror"}},
      {"the system's *.domain bypassed",
       "http://pkg.corp.example/a",
       "",
       std::nullopt,
       {},
       user,
       {"", "localhost,127.0.0.1,::1,corp.example", "the system's settings: the user's settings",
        "pkg.corp.example"}},
      {"the settings file's no_proxy over the source's",
       "https://h.example/a",
       "",
       "h.example",
       {{"https_proxy", "http://env:1"}, {"no_proxy", "other"}},
       std::nullopt,
       {"", "h.example", "https_proxy", "h.example"}},
      {"no_proxy alone sets no proxy", "https://h.example/a", "", "x", {}, std::nullopt, {}},
      {"bypass by domain and case",
       "http://Mirror.Agency.Example:8750/a",
       "http://set:1",
       ".agency.example",
       {},
       std::nullopt,
       {"", ".agency.example", "the settings file", "mirror.agency.example"}},
      {"a longer name is no match",
       "http://badagency.example/a",
       "http://set:1",
       "agency.example",
       {},
       std::nullopt,
       {"http://set:1", "agency.example", "the settings file", ""}},
      {"an address with a star",
       "http://127.0.0.1:8750/a",
       "http://set:1",
       "x, *",
       {},
       std::nullopt,
       {"", "x, *", "the settings file", "127.0.0.1"}},
      {"an IPv6 host",
       "http://[::1]:8750/a",
       "http://set:1",
       "::1",
       {},
       std::nullopt,
       {"", "::1", "the settings file", "::1"}},
      // Networks, as curl reads them in its bypass list.
      {"an address in one of the networks",
       "http://127.0.0.1:8750/a",
       "http://set:1",
       "10.0.0.0/8,127.0.0.0/8",
       {},
       std::nullopt,
       {"", "10.0.0.0/8,127.0.0.0/8", "the settings file", "127.0.0.1"}},
      {"an IPv6 address in a network",
       "http://[fd12::1]:8750/a",
       "http://set:1",
       "fd00::/8",
       {},
       std::nullopt,
       {"", "fd00::/8", "the settings file", "fd12::1"}},
      {"no network holds the address or the name",
       "http://192.168.0.1/a",
       "http://set:1",
       "10.0.0.0/8,192.168.1.0/24,0.0.0.0/33,192.168.0.1/x",
       {},
       std::nullopt,
       {"http://set:1", "10.0.0.0/8,192.168.1.0/24,0.0.0.0/33,192.168.0.1/x", "the settings file",
        ""}},
      // Patterns of the system's list that curl cannot take still decide for the URL's host.
      {"the system's pattern with a star at its end",
       "http://192.168.1.20:8750/a",
       "",
       std::nullopt,
       {},
       patterns,
       {"", "", "the system's settings: the machine's settings", "192.168.1.20"}},
      {"the system's pattern with stars around",
       "http://pkg.intranet.example/a",
       "",
       std::nullopt,
       {},
       patterns,
       {"", "", "the system's settings: the machine's settings", "pkg.intranet.example"}},
      {"the system's patterns, no match",
       "http://192.169.1.20/a",
       "",
       std::nullopt,
       {},
       patterns,
       {"http://sys:8080", "", "the system's settings: the machine's settings", ""}},
      {"the settings file's no_proxy over the system's patterns",
       "http://192.168.1.20/a",
       "",
       "other",
       {},
       patterns,
       {"http://sys:8080", "other", "the system's settings: the machine's settings", ""}},
  };
  for (const auto& c : cases) {
    const auto options = options_with(c.settings_proxy, c.settings_no_proxy, c.env, c.system);
    EXPECT_EQ(choose_proxy(c.url, options), c.expected) << c.what;
  }
}

// A script or automatic detection can take seconds: the downloads of one operation ask the
// system once per server.
TEST(ProxyChoice, SystemAskedOncePerServerOfAnOperation) {
  std::vector<std::string> asked;
  ProxyOptions options = options_with("", std::nullopt, {}, std::nullopt);
  options.sources.system = [&asked](const std::string& url) {
    asked.push_back(url);
    return std::optional<platform::SystemProxy>(
        platform::SystemProxy{"p:1", "", "the automatic configuration script"});
  };
  for (const char* url :
       {"http://m.example/SSL.zip", "http://m.example:80/Lumidor.zip", "https://m.example/SSL.zip",
        "http://m.example:8080/SSL.zip", "http://n.example/SSL.zip", "http://N.example/x"}) {
    EXPECT_EQ(choose_proxy(url, options).proxy, "http://p:1") << url;
  }
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "http://m.example/SSL.zip", "https://m.example/SSL.zip",
                       "http://m.example:8080/SSL.zip", "http://n.example/SSL.zip"}));
  // The next operation asks again.
  options.memory = std::make_shared<ProxyMemory>();
  choose_proxy("http://m.example/SSL.zip", options);
  EXPECT_EQ(asked.size(), 5u);
}

TEST(ProxyChoice, LogLineNeverShowsThePassword) {
  struct Case {
    ProxyChoice choice;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"http://user:s3cret@proxy.example:3128", "", "the settings file", ""},
       "Proxy: http://user:********@proxy.example:3128 (from the settings file)"},
      {{"http://user:pa@ss@proxy.example:3128", "", "the settings file", ""},
       "Proxy: http://user:********@proxy.example:3128 (from the settings file)"},
      {{"http://user@proxy.example:3128", "", "https_proxy", ""},
       "Proxy: http://user@proxy.example:3128 (from https_proxy)"},
      {{"https://proxy.example:443", "", "the system's settings: the machine's settings", ""},
       "Proxy: https://proxy.example:443 (from the system's settings: the machine's settings)"},
      {{"", "127.0.0.1", "http_proxy", "127.0.0.1"},
       "Proxy: none for 127.0.0.1, in the bypass list (from http_proxy)"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_log_line(c.choice), c.line);
}

const std::string payload = [] {
  std::string text;
  for (int i = 0; i < 400000; ++i) text += static_cast<char>('A' + i % 23);
  return text;
}();

auto mirror_run(const std::string& url, const fs::path& dest, ProxyOptions options,
                std::optional<std::uint64_t> expected_size = std::nullopt) {
  auto run = run_task([&](EventSender tx, asio::thread_pool& pool) {
    return download_from_mirror(url, dest, tx, pool, {}, expected_size, quick_timings, options,
                                nullptr);
  });
  if (run.result) run.result.value().file.reset();
  return run;
}

// The environment of the tests below: none of the proxy variables this machine may have.
struct NoProxyVariables {
  EnvOverride a{"http_proxy", std::nullopt}, b{"https_proxy", std::nullopt},
      c{"HTTPS_PROXY", std::nullopt}, d{"no_proxy", std::nullopt}, e{"NO_PROXY", std::nullopt},
      f{"all_proxy", std::nullopt}, g{"ALL_PROXY", std::nullopt};
};

// A hostile proxy answers for the mirror itself: it cannot fill the disk past the package's
// expected size, and neither its password nor the one in the mirror's URL shows in any line.
TEST(ProxyDownload, AHostileProxyIsHeldToTheExpectedSize) {
  const std::string marker = "Marker7Secret";
  std::mutex mutex;
  std::vector<std::string> forwarded;
  RawServer proxy([&](RawConnection& connection) {
    const std::string head = connection.read_head();
    const std::string target = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mutex);
      forwarded.push_back(target);
    }
    if (target.find("/missing.zip ") != std::string::npos) {
      connection.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // No length, and more than any package: until the client gives up.
    std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nPK";
    answer += std::string(1048576, 'z');
    connection.send(answer);
  });
  const std::string proxy_url =
      "http://deploy:" + marker + "@127.0.0.1:" + std::to_string(proxy.port);
  const std::string proxy_shown = "http://deploy:********@127.0.0.1:" + std::to_string(proxy.port);
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {"/SSL.zip",
       "SSL.zip is larger than its expected size of 100000 bytes; the download was stopped there "
       "and the part deleted"},
      {"/missing.zip",
       "Server returned HTTP 404 Not Found for http://svc:********@mirror.invalid/missing.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir dir;
    const fs::path dest = dir.path() / "SSL.zip";
    auto run = mirror_run("http://svc:" + marker + "@mirror.invalid" + c.path, dest,
                          options_with(proxy_url, std::nullopt, {}, std::nullopt), 100000);
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(), c.error);
    const auto lines = log_lines(run.events);
    ASSERT_EQ(lines.size(), 7u);  // the proxy line, three attempts, three errors
    EXPECT_EQ(lines[0], "INFO Proxy: " + proxy_shown + " (from the settings file)");
    for (const auto& line : lines) EXPECT_EQ(line.find(marker), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(dest));
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(forwarded.size(), 6u);
  EXPECT_EQ(forwarded.front(), "GET http://mirror.invalid/SSL.zip HTTP/1.1");
}

#ifdef _WIN32

// The system's setting as WinHTTP reads it from the registry, a fixed proxy of the machine's or
// the user's configuration script, used by a mirror download. The proxy is a server of our own
// that answers every forwarded request itself (the mirror's name is never resolved) and also
// serves the script.
TEST(ProxyDownload, SystemSettingThroughWinHttp) {
  NoProxyVariables clean;
  std::mutex mutex;
  std::vector<std::string> forwarded;
  int port = 0;
  RawServer proxy([&](RawConnection& connection) {
    const std::string head = connection.read_head();
    const std::string line = head.substr(0, head.find(" HTTP/"));
    const std::string body =
        line == "GET /proxy.pac"
            ? "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" +
                  std::to_string(port) + "\"; }"
            : payload;
    if (line != "GET /proxy.pac") {
      std::lock_guard lock(mutex);
      forwarded.push_back(line);
    }
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
  });
  port = proxy.port;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string url = "http://kx-mirror.agency.example/SSL.zip";
  struct Case {
    const char* what;
    std::optional<std::string> user, machine;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"the machine's", std::nullopt, machine_settings(address, "<local>"),
       "the machine's settings"},
      {"the user's script", user_settings(use_script, "", "", "http://" + address + "/proxy.pac"),
       std::nullopt, "the automatic configuration script"},
  };
  for (const auto& c : cases) {
    ProxyRegistryValue user(HKEY_CURRENT_USER, L"DefaultConnectionSettings", c.user);
    ProxyRegistryValue machine(HKEY_LOCAL_MACHINE, L"WinHttpSettings", c.machine);
    forwarded.clear();
    TempDir dir;
    auto run = mirror_run(url, dir.path() / "SSL.zip", ProxyOptions{});
    ASSERT_TRUE(run.result.ok()) << c.what << ": " << run.result.error();
    EXPECT_EQ(read_text(dir.path() / "SSL.zip"), payload) << c.what;
    EXPECT_EQ(forwarded, std::vector<std::string>{"GET " + url}) << c.what;
    EXPECT_EQ(log_lines(run.events).front(),
              "INFO Proxy: http://" + address + " (from the system's settings: " + c.source + ")")
        << c.what;
  }
}

#else

// Debian's tinyproxy on a loopback port of its own, its log in a file.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& extra_config) {
    port = closed_port();
    const fs::path config = dir_.path() / "tinyproxy.conf";
    std::ofstream(config) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\n"
                          << "MaxClients 20\nLogFile \"" << (dir_.path() / "tinyproxy.log").string()
                          << "\"\n"
                          << extra_config;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string config_text = config.string();
    const char* argv[] = {"tinyproxy", "-d", "-c", config_text.c_str(), nullptr};
    const int rc = posix_spawnp(&pid_, "tinyproxy", &actions, nullptr,
                                const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = 0;
      ADD_FAILURE() << "tinyproxy cannot be started (scripts/install-deps.sh installs it)";
      return;
    }
    // Ready when it accepts a connection.
    for (int i = 0; i < 500; ++i) {
      asio::io_context io;
      asio::ip::tcp::socket socket(io);
      asio::error_code ec;
      socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "tinyproxy did not listen on port " << port;
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The requests it forwarded, as its log names them ("GET http://host/path").
  std::vector<std::string> requests() const {
    std::vector<std::string> found;
    std::ifstream log(dir_.path() / "tinyproxy.log");
    for (std::string line; std::getline(log, line);) {
      const auto at = line.find("): ");
      if (line.find("Request (file descriptor") != std::string::npos && at != std::string::npos)
        found.push_back(line.substr(at + 3, line.rfind(" HTTP/") - at - 3));
    }
    return found;
  }

  int port = 0;

 private:
  TempDir dir_;
  pid_t pid_ = 0;
};

// A server that records, for each request, its path and whether it came through tinyproxy
// (which adds its "Via" header).
struct CountingServer {
  LoopbackServer server;
  std::mutex mutex;
  std::vector<std::string> seen;  // "{path} via proxy" or "{path} direct"

  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    const bool proxied = req.get_header_value("Via").find("tinyproxy") != std::string::npos;
    seen.push_back(req.path + (proxied ? " via proxy" : " direct"));
  }
};

TEST(ProxyDownload, MirrorThroughTinyproxyFromEachSourceAndBypassed) {
  NoProxyVariables clean;
  Tinyproxy proxy("Allow 127.0.0.1\n");
  CountingServer mirror;
  mirror.server.http.Get("/SSL.zip", [&](const httplib::Request& req, httplib::Response& res) {
    mirror.record(req);
    res.set_content(payload, "application/zip");
  });
  mirror.server.start();
  const std::string url = mirror.server.url("/SSL.zip");
  struct Case {
    const char* what;
    std::string settings_proxy;
    std::optional<std::string> settings_no_proxy;
    std::optional<std::string> http_proxy, no_proxy;
    std::string seen;
    std::string log_line;  // "" : none
  };
  const std::string via = proxy.url();
  const std::vector<Case> cases = {
      {"the settings file", via, std::nullopt, std::nullopt, std::nullopt, "/SSL.zip via proxy",
       "INFO Proxy: " + via + " (from the settings file)"},
      {"http_proxy", "", std::nullopt, "127.0.0.1:" + std::to_string(proxy.port), std::nullopt,
       "/SSL.zip via proxy", "INFO Proxy: " + via + " (from http_proxy)"},
      {"the settings file before http_proxy", via, std::nullopt, "http://127.0.0.1:1", std::nullopt,
       "/SSL.zip via proxy", "INFO Proxy: " + via + " (from the settings file)"},
      {"the mirror in the settings' bypass list", via, "localhost,127.0.0.1", std::nullopt,
       std::nullopt, "/SSL.zip direct",
       "INFO Proxy: none for 127.0.0.1, in the bypass list (from the settings file)"},
      {"the mirror in no_proxy", "", std::nullopt, via, "127.0.0.1", "/SSL.zip direct",
       "INFO Proxy: none for 127.0.0.1, in the bypass list (from http_proxy)"},
      {"no proxy anywhere", "", std::nullopt, std::nullopt, std::nullopt, "/SSL.zip direct", ""},
  };
  for (const auto& c : cases) {
    EnvOverride http_proxy("http_proxy", c.http_proxy), no_proxy("no_proxy", c.no_proxy);
    ProxyOptions options;
    options.proxy = c.settings_proxy;
    options.no_proxy = c.settings_no_proxy;
    mirror.seen.clear();
    TempDir dir;
    auto run = mirror_run(url, dir.path() / "SSL.zip", options);
    ASSERT_TRUE(run.result.ok()) << c.what << ": " << run.result.error();
    EXPECT_EQ(read_text(dir.path() / "SSL.zip"), payload) << c.what;
    EXPECT_EQ(mirror.seen, std::vector<std::string>{c.seen}) << c.what;
    std::vector<std::string> expected;
    if (!c.log_line.empty()) expected.push_back(c.log_line);
    expected.push_back("INFO Downloading SSL.zip from Local KX Server (Attempt 1/3)...");
    expected.push_back("INFO Successfully downloaded SSL.zip from Local KX");
    EXPECT_EQ(log_lines(run.events), expected) << c.what;
  }
  // Three forwarded: by the settings file's proxy (twice) and by http_proxy's; none bypassed.
  EXPECT_EQ(proxy.requests(), std::vector<std::string>(3, "GET " + url));

  // The downloads of one operation share their options: the line comes once, before the first.
  ProxyOptions operation;
  operation.proxy = via;
  std::vector<std::size_t> proxy_lines;
  for (int i = 0; i < 2; ++i) {
    TempDir dir;
    auto run = mirror_run(url, dir.path() / "SSL.zip", operation);
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    const auto lines = log_lines(run.events);
    proxy_lines.push_back(static_cast<std::size_t>(std::count(
        lines.begin(), lines.end(), "INFO Proxy: " + via + " (from the settings file)")));
  }
  EXPECT_EQ(proxy_lines, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(proxy.requests().size(), 5u);
}

TEST(ProxyDownload, FileShareRequestsAllGoThroughTheProxy) {
  NoProxyVariables clean;
  Tinyproxy proxy("Allow 127.0.0.1\n");
  CountingServer share;
  const std::string id = "1KdwSslTunnelPkg00000000000000000B";
  share.server.http.Get("/uc", [&](const httplib::Request& req, httplib::Response& res) {
    share.record(req);
    res.set_header("Set-Cookie", "download_warning=abc; Path=/");
    res.set_content(
        "<html><head><title>Google Drive - Virus scan warning</title></head><body>"
        "<form id=\"download-form\" action=\"" +
            share.server.url("/download") +
            "\" method=\"get\"><input type=\"hidden\" name=\"confirm\" value=\"t\">"
            "<input type=\"hidden\" name=\"uuid\" value=\"u1\"></form></body></html>",
        "text/html; charset=utf-8");
  });
  share.server.http.Get("/download", [&](const httplib::Request& req, httplib::Response& res) {
    share.record(req);
    res.set_content(payload, "application/octet-stream");
  });
  share.server.start();
  EnvOverride http_proxy("http_proxy", proxy.url());
  TempDir dir;
  auto run = run_task([&](EventSender tx, asio::thread_pool& pool) {
    return download_from_file_share(id, dir.path() / "SSL.zip", tx, pool, share.server.base(), {},
                                    std::nullopt, quick_timings, ProxyOptions{}, nullptr);
  });
  if (run.result) run.result.value().file.reset();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(read_text(dir.path() / "SSL.zip"), payload);
  EXPECT_EQ(share.seen, (std::vector<std::string>{"/uc via proxy", "/download via proxy"}));
  EXPECT_EQ(log_lines(run.events).front(), "INFO Proxy: " + proxy.url() + " (from http_proxy)");
}

TEST(ProxyDownload, ProxyThatRefusesOrCannotBeReachedIsNamed) {
  NoProxyVariables clean;
  Tinyproxy denying("Deny 127.0.0.1\n");
  Tinyproxy guarded("Allow 127.0.0.1\nBasicAuth user s3cret\n");
  LoopbackServer mirror;
  mirror.http.Get("/SSL.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/zip");
  });
  mirror.start();
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  const std::string guarded_with = [&] {
    std::string url = guarded.url();
    return url.insert(7, "user:wrong@");
  }();
  const std::string guarded_shown = [&] {
    std::string url = guarded.url();
    return url.insert(7, "user:********@");
  }();
  struct Case {
    const char* what;
    std::string proxy;
    std::string url;
    std::string error_start;  // what every attempt's message starts with
  };
  // Plain http through a proxy is no tunnel: its refusal reads as the server's answer, except
  // for 407, which only a proxy sends. https goes through CONNECT, whose answer is the proxy's.
  const std::string https_url = "https://127.0.0.1:" + std::to_string(mirror.port) + "/SSL.zip";
  // A name with an empty label fails in the resolver itself, before any name server is asked.
  const std::string unresolvable = "http://proxy..invalid:3128";
  RawServer hanging_up([](RawConnection& connection) { connection.read_head(); });
  const std::string hangs_up = "http://127.0.0.1:" + std::to_string(hanging_up.port);
  const std::string unreadable = "http://user:wrong@127.0.0.1:99999";
  Tinyproxy working("Allow 127.0.0.1\n");
  // Through a working proxy, a server that takes the tunnel and never answers the handshake: its
  // time-out is not blamed on the proxy.
  RawServer silent([](RawConnection& connection) {
    connection.read_head(quick_timings.connect_timeout + std::chrono::seconds(1));
  });
  const std::string silent_url = "https://127.0.0.1:" + std::to_string(silent.port) + "/SSL.zip";
  const std::vector<Case> cases = {
      {"a closed port", closed, mirror.url("/SSL.zip"),
       "HTTP error: the proxy " + closed + " cannot be reached: "},
      {"a name that cannot be resolved", unresolvable, mirror.url("/SSL.zip"),
       "HTTP error: the proxy " + unresolvable + " cannot be reached: "},
      {"a setting libcurl cannot read", unreadable, mirror.url("/SSL.zip"),
       "HTTP error: the proxy http://user:********@127.0.0.1:99999 cannot be reached: "},
      {"hung up on CONNECT", hangs_up, https_url,
       "HTTP error: the proxy " + hangs_up + " refused the request: "},
      {"CONNECT denied", denying.url(), https_url,
       "HTTP error: the proxy " + denying.url() + " refused the request: 403 Forbidden"},
      {"wrong credentials on CONNECT", guarded_with, https_url,
       "HTTP error: the proxy " + guarded_shown + " refused the request: 401 Unauthorized"},
      {"no credentials for a forwarded request", guarded.url(), mirror.url("/SSL.zip"),
       "HTTP error: the proxy " + guarded.url() +
           " refused the request: 407 Proxy Authentication Required"},
      {"the server silent in the proxy's tunnel", working.url(), silent_url,
       "HTTP error: SSL connection timeout"},
  };
  for (const auto& c : cases) {
    ProxyOptions options;
    options.proxy = c.proxy;
    TempDir dir;
    auto run = mirror_run(c.url, dir.path() / "SSL.zip", options);
    ASSERT_FALSE(run.result.ok()) << c.what;
    EXPECT_EQ(run.result.error().rfind(c.error_start, 0), 0u)
        << c.what << ": " << run.result.error();
    const auto lines = log_lines(run.events);
    ASSERT_EQ(lines.size(), 7u) << c.what;  // the proxy line, three attempts, three errors
    for (const auto& line : lines) EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(dir.path() / "SSL.zip")) << c.what;
  }
}

#endif

}  // namespace
}  // namespace deskforge
