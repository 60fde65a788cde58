// One GET of a small file kept in memory (a list the mirror publishes, its signature), with the
// downloads' user agent, proxy and time limits.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"
#include "downloader/http_transfer.h"
#include "downloader/proxy_choice.h"

namespace deskforge {

struct FetchedText {
  long status = 0;
  std::string status_text;  // "{code} {reason phrase}"
  std::string body;         // empty unless the status is 2xx
};

// GET `url` through `proxy`, connecting within `timings.connect_timeout` and giving up when no
// byte arrives for `timings.stall_timeout`. Any HTTP answer is a success, whatever its status;
// a 2xx body larger than `size_limit` is an error ("larger than {limit} bytes"), as is the
// transfer's failure (its description, without a password of `url` or the proxy). Blocking.
Result<FetchedText> fetch_text(const std::string& url, const char* user_agent,
                               const DownloadTimings& timings, const ProxyChoice& proxy,
                               std::size_t size_limit);

}  // namespace deskforge
