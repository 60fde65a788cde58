/*
 * Asks a server about a URL with a HEAD request over an HttpClient handle, bounded by a connect
 * time and a total time, and returns the status and any length the answer announces; a failed
 * transfer becomes an error with libcurl's most specific text.
 */
#include "downloader/url_probe.h"

#include <curl/curl.h>

#include "downloader/http_transfer.h"

namespace deskforge {

Result<ProbeAnswer> probe_url(const std::string& url, const char* user_agent,
                              const ProbeTimings& timings, const ProxyChoice& proxy) {
  // Only the connect time is taken over; the other download timings keep their defaults.
  DownloadTimings client_timings;
  client_timings.connect_timeout = timings.connect_timeout;
  HttpClient client(user_agent, false, client_timings, proxy);
  if (!client.ok()) return make_error("Failed to create HTTP client");
  CURL* curl = static_cast<CURL*>(client.handle());
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timings.total_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  const CURLcode rc = curl_easy_perform(curl);
  // Unset before returning, so the handle keeps no pointer to the local buffer.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    return make_error(client.shown(
        error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc)), url));
  }
  ProbeAnswer answer;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.status_text = status_text(answer.status);
  // libcurl gives -1 when the answer carries no length, which leaves content_length empty.
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    answer.content_length = static_cast<std::uint64_t>(length);
  }
  return answer;
}

}  // namespace deskforge
