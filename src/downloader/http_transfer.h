// One HTTP GET with libcurl, its body streamed into a file (or, for an HTML page when asked,
// kept in memory), with SHA-256 computed on the way and a Progress event per chunk.
#pragma once

#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/task_events.h"
#include "result.h"

namespace deskforge {

// Time limits and pauses; tests shorten them.
struct DownloadTimings {
  std::chrono::milliseconds retry_pause{3000};
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds stall_timeout{60};  // no byte received for this long
};

struct DownloadedFile {
  std::uint64_t bytes = 0;
  std::string sha256;  // lower-case hex, computed while streaming
};

// An HTTP client for one download call: its connections, and its cookies when asked for.
class HttpClient {
 public:
  HttpClient(const char* user_agent, bool cookie_store, const DownloadTimings& timings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  bool ok() const { return curl_ != nullptr; }
  void* handle() const { return curl_; }

 private:
  void* curl_ = nullptr;
};

struct FetchOutcome {
  enum Kind {
    Stored,     // the body is in the file
    Page,       // an HTML page, kept in `page`
    PageError,  // an HTML page whose body could not be read
    Transport,  // no answer: connection, name, URL, redirects, time-out before the head
    BadStatus,  // a status outside 200-299; nothing was read or written
    Storing,    // the body could not be received or stored; the file may be partial
  } kind = Transport;
  std::string text;  // the error description, or the status text for BadStatus
  std::string page;
  DownloadedFile file;
};

// GET `url`. The file is created only once a 2xx head has arrived. With `html_in_memory`, a
// response whose content type contains "text/html" is read into memory instead. The file's
// SHA-256 is computed on `hash_pool` alongside the transfer (on this thread when null).
// Blocking.
FetchOutcome fetch(HttpClient& client, const std::string& url, const std::filesystem::path& dest,
                   const EventSender& events, bool html_in_memory,
                   asio::thread_pool* hash_pool = nullptr);

// The file label of messages: the last component of `dest`, else "package.zip".
std::string file_label(const std::filesystem::path& dest);

// "{code} {reason phrase}", "<unknown status code>" for a code without a standard phrase.
std::string status_text(long code);

}  // namespace deskforge
