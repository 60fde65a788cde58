// One short HEAD request: does a server answer for a URL, and how large is what it holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "downloader/proxy_choice.h"

namespace deskforge {

struct ProbeAnswer {
  long status = 0;
  std::string status_text;                      // "{code} {reason phrase}"
  std::optional<std::uint64_t> content_length;  // when the answer gives one
};

// The time a probe may take; a mirror that does not answer within it counts as not answering.
struct ProbeTimings {
  std::chrono::seconds connect_timeout{3};
  std::chrono::milliseconds total_timeout{5000};
};

// HEAD `url` (http or https, redirects followed) with `user_agent`, through `proxy` as the
// downloads go. Any HTTP answer is a success, whatever its status; the error is the transfer's
// description (no connection, no such host, time-out, the proxy's refusal). Blocking.
Result<ProbeAnswer> probe_url(const std::string& url, const char* user_agent,
                              const ProbeTimings& timings = {}, const ProxyChoice& proxy = {});

}  // namespace deskforge
