// The proxy the system is set to use, as WinHTTP reports it: the user's setting (a fixed proxy,
// an automatic-configuration script or automatic detection, which is skipped as SYSTEM), else
// the machine's. The POSIX stand-in has none.
#pragma once

#include <optional>
#include <string>

namespace deskforge::platform {

// A proxy list in WinHTTP's form ("host:port", or "http=host:port;https=host:port", entries
// separated by ";" or blanks) and its bypass list ("<local>;*.example.com;10.0.0.1").
struct SystemProxy {
  std::string proxy;
  std::string bypass;
  std::string origin;  // where it was found: "the user's settings", "the machine's settings",
                       // "the automatic configuration script"

  friend bool operator==(const SystemProxy&, const SystemProxy&) = default;
};

// Where the proxy comes from when the user's setting asks for automatic configuration.
enum class ProxyScriptLookup {
  None,              // neither: the fixed proxies decide
  ConfiguredScript,  // the configuration script at the URL the setting names
  Discovery,         // WPAD: a script found through DHCP or DNS
};

// The one rule for it: a configured script is always run; discovery only when the program does
// not run as SYSTEM, since whoever answers WPAD on the network would otherwise choose the proxy
// of every workstation a deployment tool runs the program on. Neither ever logs on to the
// script's server with the account's credentials (WinHTTP's automatic logon stays off).
ProxyScriptLookup proxy_script_lookup(bool script_configured, bool auto_detect, bool as_system);

// The system's proxy for a request to `url`: a script or automatic detection is run for that
// URL; a script that cannot be fetched or run counts as not set. Nothing when the system
// connects directly. Blocking (a script may be fetched over the network).
std::optional<SystemProxy> system_proxy(const std::string& url);

}  // namespace deskforge::platform
