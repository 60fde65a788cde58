// The proxy the system is set to use, as WinHTTP reports it: the user's setting (a fixed proxy,
// an automatic-configuration script or automatic detection), else the machine's. The POSIX
// stand-in has none.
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

// The system's proxy for a request to `url`: a script or automatic detection is run for that
// URL; a script that cannot be fetched or run counts as not set. Nothing when the system
// connects directly. Blocking (a script may be fetched over the network).
std::optional<SystemProxy> system_proxy(const std::string& url);

}  // namespace deskforge::platform
