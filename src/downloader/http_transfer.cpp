#include "downloader/http_transfer.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "base/runtime.h"
#include "downloader/streaming_digest.h"
#include "downloader/web_page.h"
#include "platform/platform.h"

namespace deskforge {

namespace fs = std::filesystem;

std::string file_label(const fs::path& dest) {
  const fs::path name = dest.filename();
  const std::string text = platform::path_to_utf8(name);
  if (text.empty() || text == ".." || text == ".") return "package.zip";
  return text;
}

std::string status_text(long code) {
  static const std::pair<long, const char*> phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, phrase] : phrases) {
    if (c == code) return fmt::format("{} {}", code, phrase);
  }
  return fmt::format("{} <unknown status code>", code);
}

std::string too_large_text(const std::string& label, std::uint64_t limit,
                           std::optional<std::uint64_t> announced) {
  if (announced) {
    return fmt::format(
        "{} is larger than its expected size of {} bytes (the server announced {} bytes); the "
        "download was refused",
        label, limit, *announced);
  }
  return fmt::format(
      "{} is larger than its expected size of {} bytes; the download was stopped there and the "
      "part deleted",
      label, limit);
}

namespace {

// The size of one write to the file and of one batch for the digest.
constexpr std::size_t write_batch_size = 1 << 20;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header line's value without the surrounding blanks and the line end.
std::string_view header_value(std::string_view line, std::size_t name_length) {
  std::string_view value = line.substr(name_length);
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = value.find_last_not_of(" \t\r\n");
  return value.substr(first, last - first + 1);
}

// A header value, or "" when it holds anything but visible ASCII and tab.
std::string checked_header_value(std::string_view value) {
  for (char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  return std::string(value);
}

std::string stall_text(std::chrono::seconds limit) {
  const auto n = limit.count();
  return fmt::format("no data received for {} second{}", n, n == 1 ? "" : "s");
}

// A Content-Range value "bytes {first}-{last}/{size}", the size "*" when unknown.
struct ContentRange {
  std::uint64_t first = 0, last = 0, size = 0;
  bool size_known = false;
};

std::optional<ContentRange> parse_content_range(std::string_view value) {
  auto number = [&value](std::uint64_t& out) {
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    if (ec != std::errc() || end == value.data()) return false;
    value.remove_prefix(static_cast<std::size_t>(end - value.data()));
    return true;
  };
  auto skip = [&value](char c) {
    if (!value.starts_with(c)) return false;
    value.remove_prefix(1);
    return true;
  };
  if (!starts_with_ignoring_ascii_case(value, "bytes ")) return std::nullopt;
  value.remove_prefix(6);
  ContentRange range;
  if (!number(range.first) || !skip('-') || !number(range.last) || !skip('/') ||
      range.last < range.first)
    return std::nullopt;
  if (value == "*") return range;
  if (!number(range.size) || !value.empty() || range.last >= range.size) return std::nullopt;
  range.size_known = true;
  return range;
}

// One response's state while its heads and body arrive.
struct Transfer {
  using Clock = std::chrono::steady_clock;

  CURL* curl = nullptr;
  fs::path dest;
  std::string label;
  const EventSender* events = nullptr;
  bool html_in_memory = false;
  PartialDownload* partial = nullptr;
  bool asked_range = false;  // the request asked for the rest of `partial`
  // The most the whole body may hold: a hostile server or proxy must not fill the disk.
  std::optional<std::uint64_t> size_limit;

  // Restart: the answer does not continue the kept part; the whole file is asked for again.
  // TooLarge: the body is larger than `size_limit`; `store_error` says so.
  enum class Sink {
    Undecided,
    File,
    Page,
    WebPage,
    Rejected,
    Restart,
    TooLarge
  } sink = Sink::Undecided;
  long status = 0;
  platform::File file;
  std::string page;
  std::string store_error;
  std::uint64_t written = 0, total = 0, sample_bytes = 0;
  std::uint64_t resumed_at = 0;  // what an earlier request stored of `written`
  double total_mb = 0, speed = 0;
  Clock::time_point sample_time;
  std::unique_ptr<StreamingDigest> digest;
  std::vector<char> pending;  // received and counted in `written`, not yet in the file
  asio::thread_pool* hash_pool = nullptr;
  // The validators of the answer being stored, for a later request of its rest.
  std::string etag, last_modified;
  // While set, the body's start is held in `opening` until it shows whether it is a page.
  bool sniffing = false;
  std::string opening;

  // The head being received: redirects and interim answers come before the final one.
  bool head_has_location = false;
  std::string head_content_type, head_etag, head_last_modified, head_content_range;

  // Stall watch: the clock runs from the moment a connection is ready for the request (the
  // connect time-out covers the time before) and restarts with every byte received.
  Clock::duration stall_timeout{};
  bool connected = false;
  bool stalled = false;
  Clock::time_point last_received;

  // Called with the final head complete: decides where the body goes.
  bool decide() {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (asked_range && (status == 416 || (status == 206 && !continues_partial()))) {
      sink = Sink::Restart;
      return false;
    }
    if (status < 200 || status > 299) {
      sink = Sink::Rejected;  // the body of a failed answer is never read
      return false;
    }
    if (html_in_memory && head_content_type.find("text/html") != std::string::npos) {
      sink = Sink::Page;
      return true;
    }
    sink = Sink::File;
    const bool resuming = asked_range && status == 206;
    if (const std::uint64_t whole = resuming ? resumed_size() : announced_length();
        size_limit && whole > *size_limit) {
      sink = Sink::TooLarge;
      store_error = too_large_text(label, *size_limit, whole);
      return false;
    }
    return resuming ? continue_file() : open_file();
  }

  // A 206 that carries on exactly where the kept part ends, of the same file: the range starts
  // at the stored length, the size and the validator are the ones the part came with.
  bool continues_partial() const {
    const auto range = parse_content_range(head_content_range);
    if (!range || range->first != partial->bytes) return false;
    if (range->size_known && partial->total > 0 && range->size != partial->total) return false;
    // The rest, to the last byte: a shorter range would end the file early.
    const std::uint64_t size = range->size_known ? range->size : partial->total;
    if (size > 0 && range->last + 1 != size) return false;
    // Each validator the answer repeats must be the part's own.
    if (!partial->etag.empty() && !head_etag.empty()) return head_etag == partial->etag;
    return partial->last_modified.empty() || head_last_modified.empty() ||
           head_last_modified == partial->last_modified;
  }

  void keep_validators() {
    etag = head_etag.starts_with("W/") ? std::string() : head_etag;  // weak ones cannot guard
    last_modified = head_last_modified;
  }

  std::uint64_t announced_length() const {
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length > 0 ? static_cast<std::uint64_t>(length) : 0;
  }

  bool open_file() {
    total = announced_length();
    total_mb = static_cast<double>(total) / 1048576.0;
    // Whatever an earlier request kept is replaced: the file starts over from its first byte.
    if (partial) *partial = PartialDownload{};
    if (dest.has_parent_path() && !dest.parent_path().empty()) {
      auto folder = platform::create_folders_below(dest.parent_path(), {});
      if (!folder) {
        store_error = folder.error();
        return false;
      }
    }
    auto created = platform::create_or_truncate(dest);
    if (!created) {
      store_error = created.error();
      return false;
    }
    file = std::move(created).value();
    digest = std::make_unique<StreamingDigest>(hash_pool);
    pending.reserve(write_batch_size);
    keep_validators();
    sniffing = true;
    sample_time = Clock::now();
    return true;
  }

  // The whole body's size as a 206 that continues the kept part gives it.
  std::uint64_t resumed_size() const {
    const auto range = parse_content_range(head_content_range);
    if (range && range->size_known) return range->size;
    if (partial->total) return partial->total;
    return partial->bytes + announced_length();
  }

  // Appends to the kept part: its open file and its digest carry on.
  bool continue_file() {
    total = resumed_size();
    file = std::move(partial->file);
    digest = std::move(partial->digest);
    written = sample_bytes = resumed_at = partial->bytes;
    pending.reserve(write_batch_size);
    etag = partial->etag;
    last_modified = partial->last_modified;
    *partial = PartialDownload{};
    total_mb = static_cast<double>(total) / 1048576.0;
    send_log(
        *events, LogLevel::Info,
        fmt::format("Resuming {} at {:.1f} MB", label, static_cast<double>(written) / 1048576.0));
    sample_time = Clock::now();
    return true;
  }

  bool on_header(std::string_view line) {
    last_received = Clock::now();
    if (sink != Sink::Undecided) return true;  // trailers of the final answer
    if (line.starts_with("HTTP/")) {
      head_has_location = false;
      head_content_type.clear();
      head_etag.clear();
      head_last_modified.clear();
      head_content_range.clear();
    } else if (starts_with_ignoring_ascii_case(line, "content-type:")) {
      head_content_type = checked_header_value(header_value(line, 13));
    } else if (starts_with_ignoring_ascii_case(line, "location:")) {
      head_has_location = !header_value(line, 9).empty();
    } else if (starts_with_ignoring_ascii_case(line, "etag:")) {
      head_etag = checked_header_value(header_value(line, 5));
    } else if (starts_with_ignoring_ascii_case(line, "last-modified:")) {
      head_last_modified = checked_header_value(header_value(line, 14));
    } else if (starts_with_ignoring_ascii_case(line, "content-range:")) {
      head_content_range = header_value(line, 14);
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) return true;  // an interim answer; the real one follows
      if (code >= 300 && code < 400 && head_has_location) {
        connected = false;  // followed: the next request may need a new connection
        return true;
      }
      return decide();
    }
    return true;
  }

  std::size_t on_chunk(const char* data, std::size_t size) {
    last_received = Clock::now();
    if (sink == Sink::Undecided && !decide()) return CURL_WRITEFUNC_ERROR;
    if (sink == Sink::Page) {
      if (size > page_size_limit - page.size()) {
        store_error = fmt::format("the page is larger than {} bytes", page_size_limit);
        return CURL_WRITEFUNC_ERROR;
      }
      page.append(data, size);
      return size;
    }
    if (sink == Sink::WebPage) {
      page.append(data, std::min(size, page_title_search_length - page.size()));
      return page_read_enough() ? CURL_WRITEFUNC_ERROR : size;
    }
    if (sniffing) {
      opening.append(data, size);
      if (opening.size() < page_sniff_length) return size;
      return end_sniffing() ? size : CURL_WRITEFUNC_ERROR;
    }
    return store(data, size) ? size : CURL_WRITEFUNC_ERROR;
  }

  bool page_read_enough() const {
    return page_title_complete(page) || page.size() >= page_title_search_length;
  }

  // Decides on the body's start held so far: a web page is read on (to its title) in memory,
  // anything else is stored. False when the transfer is to end: storing failed, or the page
  // has shown enough.
  bool end_sniffing() {
    sniffing = false;
    if (is_web_page(opening, head_content_type)) {
      sink = Sink::WebPage;
      page = std::move(opening);
      return !page_read_enough();
    }
    const std::string held = std::move(opening);
    return store(held.data(), held.size());
  }

  // Received bytes are gathered and written a batch at a time (libcurl hands them over in
  // pieces of 16 KiB); each written batch goes on to the digest whole. Every piece is reported.
  bool store(const char* data, std::size_t size) {
    if (size == 0) return true;
    if (size_limit && size > *size_limit - written) {
      // Nothing of this chunk is written: the file never holds more than the limit.
      sink = Sink::TooLarge;
      store_error = too_large_text(label, *size_limit, std::nullopt);
      return false;
    }
    written += size;
    while (size > 0) {
      const std::size_t n = std::min(size, write_batch_size - pending.size());
      pending.insert(pending.end(), data, data + n);
      data += n;
      size -= n;
      if (pending.size() == write_batch_size && !write_pending()) return false;
    }
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - sample_time).count();
    if (elapsed >= 0.5) {
      const double candidate = static_cast<double>(written - sample_bytes) / elapsed / 1048576.0;
      if (candidate > 0) speed = candidate;
      sample_time = now;
      sample_bytes = written;
    }
    float fraction = 0.0f;
    if (total > 0)
      fraction = std::min(1.0f, static_cast<float>(written) / static_cast<float>(total));
    events->send(Progress{{static_cast<double>(written) / 1048576.0, total_mb, speed, fraction}});
    return true;
  }

  bool write_pending() {
    if (pending.empty()) return true;
    if (auto stored = file.write_all(pending.data(), pending.size()); !stored) {
      store_error = stored.error();
      return false;
    }
    pending = digest->take(std::move(pending));
    return true;
  }

  // After a failed body: hands the stored part to `partial` when a later request can continue
  // it (bytes stored, a validator to guard the request, the file as long as counted), else
  // closes and deletes the file.
  void keep_or_delete() {
    const bool resumable = partial && written > 0 && store_error.empty() && file.is_open() &&
                           (!etag.empty() || !last_modified.empty()) && [&] {
                             auto size = file.size();
                             return size && size.value() == written;
                           }();
    if (resumable) {
      digest->suspend();
      partial->file = std::move(file);
      partial->digest = std::move(digest);
      partial->bytes = written;
      partial->total = total;
      partial->etag = etag;
      partial->last_modified = last_modified;
      return;
    }
    file = platform::File{};
    (void)platform::remove_file(dest);
  }

  // True when the transfer is to be abandoned.
  bool check_stall() {
    if (!connected || Clock::now() - last_received < stall_timeout) return false;
    stalled = true;
    return true;
  }

  static std::size_t write_callback(char* data, std::size_t, std::size_t n, void* self) {
    return static_cast<Transfer*>(self)->on_chunk(data, n);
  }
  static std::size_t header_callback(char* data, std::size_t, std::size_t n, void* self) {
    return static_cast<Transfer*>(self)->on_header(std::string_view(data, n)) ? n : 0;
  }
  static int prereq_callback(void* self, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(self);
    transfer->connected = true;
    transfer->last_received = Clock::now();
    return CURL_PREREQFUNC_OK;
  }
  static int progress_callback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->check_stall() ? 1 : 0;
  }
};

// The text of a request the proxy refused (its answer to CONNECT, or 407 to a request it was to
// forward) or that could not reach the proxy; nothing when the proxy was not at fault.
std::optional<std::string> proxy_failure(const HttpClient& client, CURL* curl, CURLcode rc,
                                         const Transfer& transfer, const std::string& error) {
  if (client.proxy().empty()) return std::nullopt;
  long connect_code = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  if (connect_code < 200 || connect_code > 299) {
    if (connect_code == 0 && transfer.sink == Transfer::Sink::Rejected && transfer.status == 407)
      connect_code = 407;
    if (connect_code >= 300)
      return fmt::format("the proxy {} refused the request: {}", client.proxy(),
                         status_text(connect_code));
  }
  if (transfer.sink != Transfer::Sink::Undecided) return std::nullopt;
  // A time-out after the proxy opened the tunnel is the server's (its TLS handshake), not the
  // proxy's.
  const bool unreachable = rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT ||
                           (rc == CURLE_OPERATION_TIMEDOUT && !transfer.connected &&
                            !transfer.stalled && connect_code == 0);
  if (unreachable) return fmt::format("the proxy {} cannot be reached: {}", client.proxy(), error);
  // The connection ended before any request could be sent and without an answer to CONNECT:
  // only the proxy was spoken to, and it hung up.
  const bool hung_up = rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR || rc == CURLE_GOT_NOTHING;
  if (hung_up && connect_code == 0 && !transfer.connected)
    return fmt::format("the proxy {} refused the request: {}", client.proxy(), error);
  return std::nullopt;
}

}  // namespace

HttpClient::HttpClient(const char* user_agent, bool cookie_store, const DownloadTimings& timings,
                       const ProxyChoice& proxy)
    : stall_timeout_(timings.stall_timeout),
      proxy_(url_without_password(proxy.proxy)),
      proxy_setting_(proxy.proxy) {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return;
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Requests and redirects alike: a page's form action or a Location header must not reach
  // local files or other protocols.
  if (curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK) {
    curl_easy_cleanup(curl);
    return;
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(timings.connect_timeout.count() * 1000));
  // The proxy decided for this download, or none; "" also keeps libcurl from reading one from
  // the environment.
  if (curl_easy_setopt(curl, CURLOPT_PROXY, proxy.proxy.c_str()) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.no_proxy.c_str()) != CURLE_OK) {
    curl_easy_cleanup(curl);
    return;
  }
  // A proxy's answer to CONNECT is not the server's head.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The stall time-out is watched by each transfer's progress callback.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
  // HTTPS through the Windows TLS stack and its certificate store.
  if (platform::uses_system_certificate_store())
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  if (cookie_store)
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // in memory, for this client only
  curl_ = curl;
}

HttpClient::~HttpClient() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

asio::awaitable<void> pause_before_retry(const DownloadTimings& timings) {
  if (timings.pause_hook) {
    timings.pause_hook(timings.retry_pause);
    co_return;
  }
  co_await sleep_for(timings.retry_pause);
}

void discard_partial(PartialDownload& partial, const fs::path& dest) {
  if (!partial.file.is_open() && partial.bytes == 0) return;
  partial = PartialDownload{};
  (void)platform::remove_file(dest);
}

FetchOutcome fetch(HttpClient& client, const std::string& url, const fs::path& dest,
                   std::optional<std::uint64_t> size_limit, const EventSender& events,
                   bool html_in_memory, asio::thread_pool* hash_pool, PartialDownload* partial,
                   bool ask_for_rest) {
  CURL* curl = static_cast<CURL*>(client.handle());
  Transfer transfer;
  transfer.curl = curl;
  transfer.dest = dest;
  transfer.label = file_label(dest);
  transfer.events = &events;
  transfer.html_in_memory = html_in_memory;
  transfer.hash_pool = hash_pool;
  transfer.partial = partial;
  transfer.size_limit = size_limit;
  transfer.stall_timeout = client.stall_timeout();
  curl_slist* headers = nullptr;
  if (partial && ask_for_rest && partial->resumable()) {
    transfer.asked_range = true;
    const std::string& validator = partial->etag.empty() ? partial->last_modified : partial->etag;
    headers = curl_slist_append(headers, fmt::format("Range: bytes={}-", partial->bytes).c_str());
    headers = curl_slist_append(headers, ("If-Range: " + validator).c_str());
  }
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &Transfer::prereq_callback);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::progress_callback);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  const std::string error = client.shown(transfer.stalled  ? stall_text(client.stall_timeout())
                                         : error_buffer[0] ? error_buffer
                                                           : curl_easy_strerror(rc),
                                         url);

  FetchOutcome out;
  if (auto failure = proxy_failure(client, curl, rc, transfer, error)) {
    out.kind = FetchOutcome::Transport;
    out.text = std::move(*failure);
    return out;
  }
  // A complete answer whose end of head was not seen as such: decide now.
  if (rc == CURLE_OK && transfer.sink == Transfer::Sink::Undecided) transfer.decide();
  // A whole body shorter than the part looked at first.
  if (rc == CURLE_OK && transfer.sink == Transfer::Sink::File && transfer.sniffing)
    transfer.end_sniffing();

  switch (transfer.sink) {
    case Transfer::Sink::Restart:
      // The kept part cannot be continued: it goes, and the whole file is asked for.
      discard_partial(*partial, dest);
      return fetch(client, url, dest, size_limit, events, html_in_memory, hash_pool, partial,
                   ask_for_rest);
    case Transfer::Sink::Rejected:
      out.kind = FetchOutcome::BadStatus;
      out.text = status_text(transfer.status);
      return out;
    case Transfer::Sink::Page:
      out.kind = rc == CURLE_OK ? FetchOutcome::Page : FetchOutcome::PageError;
      out.text = transfer.store_error.empty() ? error : transfer.store_error;
      out.page = std::move(transfer.page);
      return out;
    case Transfer::Sink::WebPage:
      transfer.file = platform::File{};
      (void)platform::remove_file(dest);
      out.kind = FetchOutcome::WebPage;
      out.text = page_summary(transfer.page);
      return out;
    case Transfer::Sink::Undecided:  // no final head: the request failed
      out.kind = FetchOutcome::Transport;
      out.text = error;
      return out;
    case Transfer::Sink::TooLarge:
      // What was stored stays within the limit, and goes: file, and any part kept before.
      client.count_stored(transfer.written - transfer.resumed_at);
      if (partial) discard_partial(*partial, dest);
      transfer.file = platform::File{};
      (void)platform::remove_file(dest);
      out.kind = FetchOutcome::TooLarge;
      out.text = std::move(transfer.store_error);
      return out;
    case Transfer::Sink::File:
      break;
  }
  // What a failed transfer received still goes to the file: it may be continued.
  if (transfer.file.is_open() && transfer.store_error.empty()) transfer.write_pending();
  client.count_stored(transfer.written - transfer.resumed_at);
  if (rc != CURLE_OK || !transfer.file.is_open() || !transfer.store_error.empty()) {
    transfer.keep_or_delete();
    out.kind = FetchOutcome::Storing;
    out.text = transfer.store_error.empty() ? error : transfer.store_error;
    return out;
  }
  out.kind = FetchOutcome::Stored;
  out.file = DownloadedFile{transfer.written, transfer.digest->finish(),
                            std::make_shared<platform::File>(std::move(transfer.file))};
  return out;
}

}  // namespace deskforge
