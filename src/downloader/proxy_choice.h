// Which proxy a download goes through: the one decision every request of a download (and any
// other request to the same servers) follows. The sources, first found wins:
//
//   1. the settings file's "proxy" (and "no_proxy");
//   2. the environment, as curl reads it: https_proxy or HTTPS_PROXY for an https URL,
//      http_proxy for an http one (never HTTP_PROXY, which a web server's CGI can set), else
//      all_proxy or ALL_PROXY, with no_proxy or NO_PROXY;
//   3. the system's setting (Windows: WinHTTP's view of the user's and the machine's proxy,
//      an automatic-configuration script run for the URL).
//
// The settings file's "no_proxy", when given, is the bypass list whatever the proxy's source;
// otherwise the source's own list is. A URL whose host is in the bypass list is fetched
// directly. The choice is set on the curl handle explicitly, so libcurl's own reading of the
// environment never comes into play.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/task_events.h"
#include "platform/system_proxy.h"

namespace deskforge {

// Where the environment and the system setting are read; tests give their own.
struct ProxySources {
  std::function<std::optional<std::string>(const std::string&)> env;
  std::function<std::optional<platform::SystemProxy>(const std::string&)> system;
};

// This process's environment and the system's setting.
ProxySources machine_proxy_sources();

// What the downloads of one operation share: the proxy line logged last, and the system's
// answer for each server asked about, so that a script or automatic detection (seconds on a
// network without one) runs once per server and operation rather than once per download.
struct ProxyMemory {
  std::mutex mutex;
  std::string logged;
  std::map<std::string, std::optional<platform::SystemProxy>> system_answers;
};

// What a download is given to decide with: the settings file's values and its operation's
// memory.
struct ProxyOptions {
  std::string proxy;                    // the settings file's "proxy"; empty when not given
  std::optional<std::string> no_proxy;  // its "no_proxy"
  std::shared_ptr<ProxyMemory> memory = std::make_shared<ProxyMemory>();
  ProxySources sources = machine_proxy_sources();
};

struct ProxyChoice {
  std::string proxy;          // the proxy's URL (scheme, credentials, host, port); empty: direct
  std::string no_proxy;       // the bypass list as curl takes it: host names and addresses, ","
  std::string source;         // where the proxy was found, for the log; empty when nowhere
  std::string bypassed_host;  // set when a proxy was found but `url`'s host is in the list

  friend bool operator==(const ProxyChoice&, const ProxyChoice&) = default;
};

ProxyChoice choose_proxy(const std::string& url, const ProxyOptions& options);

// The INFO line naming the choice: "Proxy: {proxy} (from {source})", or "Proxy: none for
// {host}, in the bypass list (from {source})"; empty when no source names a proxy (a direct
// connection, as without any proxy setting).
std::string proxy_log_line(const ProxyChoice& choice);

// The choice for a download of `url`, made on `pool` (a script may be fetched), with its log
// line sent as INFO unless it is the line this operation logged last.
// The error is the text of a decision that ended by throwing.
asio::awaitable<Result<ProxyChoice>> decide_proxy(std::string url, ProxyOptions options,
                                                  EventSender events, asio::thread_pool& pool);

// True when `host` is in the curl-style bypass list `list`: "*", a name equal to the host or a
// domain it ends in (with or without a leading "."), an address.
bool host_bypassed(std::string_view host, std::string_view list);

}  // namespace deskforge
