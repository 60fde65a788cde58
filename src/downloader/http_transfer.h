// One HTTP GET with libcurl, its body streamed into a file (or, for an HTML page when asked,
// kept in memory), with SHA-256 computed on the way and a Progress event per chunk. A GET can
// continue a body that an earlier one left unfinished.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/task_events.h"
#include "base/url_password.h"
#include "downloader/proxy_choice.h"
#include "downloader/streaming_digest.h"
#include "platform/files.h"

namespace deskforge {

// Time limits and pauses; tests shorten them.
struct DownloadTimings {
  std::chrono::milliseconds retry_pause{3000};
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds stall_timeout{60};  // no byte received for this long, once connected
  // Called with `retry_pause` in place of waiting it out; empty: an asynchronous timer.
  std::function<void(std::chrono::milliseconds)> pause_hook;
};

// Waits out the pause between two attempts.
asio::awaitable<void> pause_before_retry(const DownloadTimings& timings);

// The most of an HTML page kept in memory; a longer page is refused as unreadable.
inline constexpr std::size_t page_size_limit = 1048576;

struct DownloadedFile {
  std::uint64_t bytes = 0;
  std::string sha256;  // lower-case hex, computed while streaming
  // The stored file, still open: extraction reads these very bytes, and while it is open nobody
  // else can write, delete or rename it (Windows).
  std::shared_ptr<platform::File> file;
};

// An HTTP client for one download call: its connections, and its cookies when asked for.
// It speaks http and https only, also when following redirects, through `proxy` (its bypass
// list included) and never through a proxy libcurl would find on its own.
class HttpClient {
 public:
  HttpClient(const char* user_agent, bool cookie_store, const DownloadTimings& timings,
             const ProxyChoice& proxy = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  bool ok() const { return curl_ != nullptr; }
  void* handle() const { return curl_; }
  std::chrono::seconds stall_timeout() const { return stall_timeout_; }
  const std::string& proxy() const { return proxy_; }  // as shown in messages; empty: none
  // `text` as messages may show it: the proxy's password, and that of `url` when given, hidden
  // wherever libcurl quoted them.
  std::string shown(std::string text, std::string_view url = {}) const {
    return without_url_password(without_url_password(std::move(text), proxy_setting_), url);
  }
  // The bytes of files stored through this client, over all its requests: what they received
  // of the files, whether or not the download then succeeded.
  std::uint64_t stored_bytes() const { return stored_bytes_; }
  void count_stored(std::uint64_t bytes) { stored_bytes_ += bytes; }

 private:
  void* curl_ = nullptr;
  std::uint64_t stored_bytes_ = 0;
  std::chrono::seconds stall_timeout_;
  std::string proxy_;
  std::string proxy_setting_;  // as given to libcurl
};

// What a GET that broke off in the body leaves for the next one: the part stored so far, still
// open, the digest state over it, and the validator of the answer it came from. The next GET
// asks for the rest ("Range", guarded by "If-Range" with that validator); only an answer that
// continues at exactly the stored length with the same validator is appended, anything else
// starts the file over from zero. A part is kept only when its answer had a validator (a
// strong ETag, else Last-Modified): without one a changed file could not be told apart.
struct PartialDownload {
  platform::File file;
  std::unique_ptr<StreamingDigest> digest;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;  // the whole body's size as its answer gave it; 0 when unknown
  std::string etag;         // the answer's strong ETag, or ""
  std::string last_modified;

  bool resumable() const { return file.is_open() && bytes > 0; }
};

// Closes the kept part and deletes it from `dest`; nothing when there is none.
void discard_partial(PartialDownload& partial, const std::filesystem::path& dest);

struct FetchOutcome {
  enum Kind {
    Stored,     // the body is in the file
    Page,       // an HTML page, kept in `page`
    PageError,  // an HTML page whose body could not be read, or longer than page_size_limit
    Transport,  // no final head: connection, name, URL, protocol, redirects, time-out; or
                // the proxy could not be reached or refused the request (the text names it)
    BadStatus,  // a status outside 200-299; nothing was read or written
    Storing,    // a 2xx head came, then the body could not be received or stored
    WebPage,    // an HTML page came where the file was expected; nothing is stored
    TooLarge,   // the body is larger than the size limit: announced so, or more arrived; the
                // file (and any part kept) is deleted, nothing beyond the limit was written
  } kind = Transport;
  // The error description, the status text for BadStatus, what the page shows for WebPage, the
  // whole message for TooLarge.
  std::string text;
  std::string page;
  DownloadedFile file;
};

// GET `url`. The file is created as soon as the final 2xx head has arrived (before any body
// byte), never through a link, and handed back open. With `size_limit`, a body larger than it
// is never stored (too_large_text): an answer that announces more (its Content-Length, or the
// whole size a range answer gives) is refused before the file is touched, and one that sends
// more stops at the chunk that would pass the limit, which is not written. With `html_in_memory`, a
// response whose content type contains "text/html" is read into memory instead, up to
// page_size_limit. A body that turns out to be a web page (is_web_page) is not stored: the file is
// deleted and the outcome is WebPage. The file's SHA-256 is computed on `hash_pool` alongside the
// transfer (on this thread when null). With `partial`, a part kept there is continued when
// `ask_for_rest` (logging "Resuming {file} at {MB} MB") or else started over once a body is stored,
// and a body that breaks off is kept there for the next call instead of being deleted when it can
// be continued. Without it, or when it cannot, a storing failure deletes the file. Blocking.
FetchOutcome fetch(HttpClient& client, const std::string& url, const std::filesystem::path& dest,
                   std::optional<std::uint64_t> size_limit, const EventSender& events,
                   bool html_in_memory, asio::thread_pool* hash_pool = nullptr,
                   PartialDownload* partial = nullptr, bool ask_for_rest = true);

// The message of a body larger than the size it is expected to have, `limit` bytes: "{file} is
// larger than its expected size of {limit} bytes (the server announced {announced} bytes); the
// download was refused" when it said so up front, else "{file} is larger than its expected size
// of {limit} bytes; the download was stopped there and the part deleted".
std::string too_large_text(const std::string& label, std::uint64_t limit,
                           std::optional<std::uint64_t> announced);

// The file label of messages: the last component of `dest`, else "package.zip".
std::string file_label(const std::filesystem::path& dest);

// "{code} {reason phrase}", "<unknown status code>" for a code without a standard phrase.
std::string status_text(long code);

}  // namespace deskforge
