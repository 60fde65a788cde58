#include "downloader/mirror_download.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "app/runtime.h"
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

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using CurlHandle = std::shared_ptr<CURL>;

// What one attempt ended with.
struct Attempt {
  enum Kind { Stored, Transport, Status, Storing } kind = Transport;
  std::string text;  // error description, or the status text
  DownloadedFile file;
};

// One transfer's state while the body streams into the file.
struct Transfer {
  CURL* curl = nullptr;
  fs::path dest;
  const EventSender* events = nullptr;
  std::FILE* file = nullptr;
  std::string store_error;
  long status = 0;
  bool status_bad = false;
  std::uint64_t written = 0, total = 0, sample_bytes = 0;
  double total_mb = 0, speed = 0;
  std::chrono::steady_clock::time_point sample_time;
  EVP_MD_CTX* digest = nullptr;

  bool open_file() {
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    total = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    total_mb = static_cast<double>(total) / 1048576.0;
    std::error_code ec;
    if (dest.has_parent_path() && !dest.parent_path().empty()) {
      fs::create_directories(dest.parent_path(), ec);
      if (ec && !fs::is_directory(dest.parent_path())) {
        store_error = ec.message();
        return false;
      }
    }
#ifdef _WIN32
    file = _wfopen(dest.c_str(), L"wb");
#else
    file = std::fopen(dest.c_str(), "wb");
#endif
    if (!file) {
      store_error = std::error_code(errno, std::generic_category()).message();
      return false;
    }
    sample_time = std::chrono::steady_clock::now();
    return true;
  }

  bool head_ok() {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299;
  }

  std::size_t on_chunk(const char* data, std::size_t size) {
    if (!file) {
      if (!head_ok()) {
        status_bad = true;
        return CURL_WRITEFUNC_ERROR;  // the body of a failed answer is never read
      }
      if (!open_file()) return CURL_WRITEFUNC_ERROR;
    }
    if (std::fwrite(data, 1, size, file) != size) {
      store_error = std::error_code(errno, std::generic_category()).message();
      return CURL_WRITEFUNC_ERROR;
    }
    EVP_DigestUpdate(digest, data, size);
    written += size;
    const auto now = std::chrono::steady_clock::now();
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
    return size;
  }

  static std::size_t write_callback(char* data, std::size_t, std::size_t n, void* self) {
    return static_cast<Transfer*>(self)->on_chunk(data, n);
  }
};

std::string hex(const unsigned char* bytes, unsigned n) {
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// Runs one GET to the end (blocking). The file is created only once a 2xx head has arrived.
Attempt fetch_once(CURL* curl, const std::string& url, const fs::path& dest,
                   const EventSender& events) {
  Transfer transfer;
  transfer.curl = curl;
  transfer.dest = dest;
  transfer.events = &events;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  transfer.digest = digest.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  const CURLcode rc = curl_easy_perform(curl);
  const std::string error = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);

  Attempt attempt;
  const bool head_seen = transfer.file != nullptr || transfer.status_bad;
  if (transfer.status_bad || (rc == CURLE_OK && !transfer.head_ok())) {
    attempt.kind = Attempt::Status;
    attempt.text = status_text(transfer.status);
    if (transfer.file) std::fclose(transfer.file);
    return attempt;
  }
  if (rc == CURLE_OK && !transfer.file && !transfer.open_file()) {  // empty body: still a file
    attempt.kind = Attempt::Storing;
    attempt.text = transfer.store_error;
    return attempt;
  }
  if (rc != CURLE_OK) {
    if (transfer.file) std::fclose(transfer.file);
    attempt.kind =
        head_seen || !transfer.store_error.empty() ? Attempt::Storing : Attempt::Transport;
    attempt.text = transfer.store_error.empty() ? error : transfer.store_error;
    return attempt;
  }
  if (std::fflush(transfer.file) != 0 || std::fclose(transfer.file) != 0) {
    attempt.kind = Attempt::Storing;
    attempt.text = std::error_code(errno, std::generic_category()).message();
    return attempt;
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned sum_len = 0;
  EVP_DigestFinal_ex(digest.get(), sum, &sum_len);
  attempt.kind = Attempt::Stored;
  attempt.file = DownloadedFile{transfer.written, hex(sum, sum_len)};
  return attempt;
}

}  // namespace

asio::awaitable<Result<DownloadedFile>> download_from_mirror(std::string url, fs::path dest,
                                                             EventSender events,
                                                             asio::thread_pool& pool,
                                                             std::string expected_sha256,
                                                             DownloadTimings timings) {
  const std::string file = file_label(dest);
  global_init();
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) co_return make_error(std::string("Failed to create the HTTP client"));
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, mirror_user_agent);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(timings.connect_timeout.count() * 1000));
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(timings.stall_timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, 256L * 1024);

  std::string message;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    send_log(events, LogLevel::Info,
             fmt::format("Downloading {} from Local KX Server (Attempt {}/3)...", file, attempt));
    send_status(events, fmt::format("Downloading {} (Local KX)...", file));
    auto job = [curl, url, dest, events] { return fetch_once(curl.get(), url, dest, events); };
    auto result = co_await run_blocking(pool, std::move(job), Panic::Task);
    if (!result) {
      message = result.error();
    } else if (result.value().kind == Attempt::Stored && !expected_sha256.empty() &&
               result.value().file.sha256 != expected_sha256) {
      // Never hand on an archive we did not publish: it would be unpacked and run.
      std::error_code ignored;
      fs::remove(dest, ignored);
      message = fmt::format("Checksum mismatch for {}: expected SHA-256 {}, got {}", file,
                            expected_sha256, result.value().file.sha256);
    } else if (result.value().kind == Attempt::Stored) {
      send_log(events, LogLevel::Info,
               fmt::format("Successfully downloaded {} from Local KX", file));
      co_return std::move(result.value().file);
    } else if (result.value().kind == Attempt::Transport) {
      message = "HTTP error: " + result.value().text;
    } else if (result.value().kind == Attempt::Status) {
      message = fmt::format("Server returned HTTP {} for {}", result.value().text, url);
    } else {
      std::error_code ignored;
      fs::remove(dest, ignored);
      message = fmt::format("Stream error while downloading {}: {}", file, result.value().text);
    }
    send_log(events, LogLevel::Error, message);
    if (attempt < 3) co_await sleep_for(timings.retry_pause);
  }
  co_return make_error(message);
}

}  // namespace deskforge
