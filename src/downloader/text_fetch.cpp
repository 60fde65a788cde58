/*
 * Fetches one URL into memory over an HttpClient's libcurl handle. fetch_text points the handle's
 * write callback at keep_body with a Body, runs the blocking transfer, then turns the outcome into
 * a result: the size stop first, then libcurl's failure, else the status, with the body kept only
 * for a 2xx answer.
 */
#include "downloader/text_fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>

namespace deskforge {

namespace {

// Shared between fetch_text and keep_body through CURLOPT_WRITEDATA; the handle lets the callback
// read the status mid-transfer, and too_large tells fetch_text the stop was its own.
struct Body {
  CURL* curl = nullptr;
  std::string text;
  std::size_t limit = 0;
  bool too_large = false;
};

// Keeps a success's body up to the limit; an error page's is dropped.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  long status = 0;
  curl_easy_getinfo(body.curl, CURLINFO_RESPONSE_CODE, &status);
  const std::size_t bytes = size * count;
  // A non-2xx chunk is reported as taken, so the transfer runs to its end and its status stays
  // readable, but none of it is stored.
  if (status < 200 || status >= 300) return bytes;
  // With a limit of 1000, 600 bytes kept and a 500-byte chunk, 1100 > 1000 ends the transfer.
  if (body.text.size() + bytes > body.limit) {
    body.too_large = true;
    return 0;  // stops the transfer
  }
  body.text.append(data, bytes);
  return bytes;
}

// The progress callback HttpClient asks for: nothing to report here.
int no_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return 0;
}

}  // namespace

Result<FetchedText> fetch_text(const std::string& url, const char* user_agent,
                               const DownloadTimings& timings, const ProxyChoice& proxy,
                               std::size_t size_limit) {
  HttpClient client(user_agent, false, timings, proxy);
  if (!client.ok()) return make_error("Failed to create HTTP client");
  CURL* curl = static_cast<CURL*>(client.handle());
  Body body{curl, {}, size_limit, false};
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keep_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &no_progress);
  // The transfer is aborted when fewer than one byte per second arrives over stall_timeout
  // seconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timings.stall_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  // Checked before rc: the 0 returned by keep_body makes libcurl fail with a write error, which
  // would otherwise be reported instead.
  if (body.too_large) return make_error(fmt::format("larger than {} bytes", size_limit));
  if (rc != CURLE_OK) {
    return make_error(client.shown(
        error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc)), url));
  }
  FetchedText fetched;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &fetched.status);
  fetched.status_text = status_text(fetched.status);
  if (fetched.status >= 200 && fetched.status < 300) fetched.body = std::move(body.text);
  return fetched;
}

}  // namespace deskforge
