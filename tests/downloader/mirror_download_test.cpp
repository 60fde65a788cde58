/*
 * Tests download_from_mirror against loopback servers: the httplib-based Server for ordinary
 * answers, and RawServer or ResumeServer where the exact bytes on the wire matter, such as heads
 * without bodies, missing headers, broken-off bodies and range answers. Most tests go through the
 * local download helper with quick_timings and check the Result, the stored file, the log lines,
 * the Progress events, the server's hit count and, where given, the count of bytes taken in. The
 * cases cover retries and their pauses, stall time-outs, refused protocols and redirects, resuming
 * with Range and If-Range, expected-size limits and pages served in place of the package. The last
 * test checks file_label and status_text.
 */
#include "downloader/mirror_download.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "downloader/loopback_server.h"
#include "downloader/streaming_digest.h"
#include "support/events.h"
#include "support/paths.h"

namespace deskforge {
namespace {

namespace fs = std::filesystem;
using namespace deskforge::testing;

const DownloadTimings& quick = quick_timings;
// 300000 bytes cycling through a to z, so a misplaced or repeated chunk changes the stored
// content.
const std::string body = [] {
  std::string b;
  for (int i = 0; i < 300000; ++i) b += static_cast<char>('a' + i % 26);
  return b;
}();

using Server = LoopbackServer;

// Answers with `body` in chunks, its length unknown until the last one.
void serve_chunked(const httplib::Request&, httplib::Response& res) {
  // Pieces of at most 65536 bytes with no length announced, so progress has no total to report.
  res.set_chunked_content_provider(
      "application/zip", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        sink.write(body.data() + offset, std::min<std::size_t>(65536, body.size() - offset));
        return true;
      });
}

struct Run {
  // Starts as an error so that a Run never filled in reads as a failure.
  Result<DownloadedFile> result = make_error("not run");
  std::vector<TaskEvent> events;
};

// received, when given, is forwarded to the download, which counts the body bytes it takes in (see
// the size-limit tests).
Run download(const std::string& url, const fs::path& dest, std::string expected = {},
             std::optional<std::uint64_t> expected_size = std::nullopt,
             std::uint64_t* received = nullptr) {
  auto run = run_task([&](EventSender tx, asio::thread_pool& pool) {
    return download_from_mirror(url, dest, tx, pool, expected, expected_size, quick, ProxyOptions{},
                                received);
  });
  // The stored file comes back open; the tests read and replace it by name.
  if (run.result) run.result.value().file.reset();
  return Run{std::move(run.result), std::move(run.events)};
}

// Lets tests pass a Run straight to the shared log_lines helper.
std::vector<std::string> log_lines(const Run& run) {
  return deskforge::testing::log_lines(run.events);
}

TEST(MirrorDownload, SuccessStreamsWithProgressAndDigest) {
  Server server;
  server.http.Get("/SSL.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/zip");
  });
  server.start();
  TempDir dir;
  auto run = download(server.url("/SSL.zip"), dir.path() / "SSL.zip");
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(read_text(dir.path() / "SSL.zip"), body);
  // bytes reports the stored length, 300000 here.
  EXPECT_EQ(run.result.value().bytes, body.size());
  EXPECT_EQ(log_lines(run), (std::vector<std::string>{
                                "INFO Downloading SSL.zip from Local KX Server (Attempt 1/3)...",
                                "INFO Successfully downloaded SSL.zip from Local KX"}));
  const Progress* last = nullptr;
  for (const auto& e : run.events) {
    if (auto* p = std::get_if<Progress>(&e)) last = p;
  }
  ASSERT_NE(last, nullptr);
  // The last Progress event shows the whole file: fraction 1 and a total of 300000 / 1048576,
  // about 0.286 MB.
  EXPECT_FLOAT_EQ(last->stats.fraction, 1.0f);
  EXPECT_NEAR(last->stats.total_mb, body.size() / 1048576.0, 1e-9);

  // The same bytes with the right digest pass; a wrong digest deletes the file, three times.
  auto verified =
      download(server.url("/SSL.zip"), dir.path() / "SSL.zip", run.result.value().sha256);
  EXPECT_TRUE(verified.result.ok());
  const std::string wrong(64, '0');
  auto mismatch = download(server.url("/SSL.zip"), dir.path() / "SSL.zip", wrong);
  ASSERT_FALSE(mismatch.result.ok());
  EXPECT_EQ(mismatch.result.error(), "Checksum mismatch for SSL.zip: expected SHA-256 " + wrong +
                                         ", got " + run.result.value().sha256);
  EXPECT_FALSE(fs::exists(dir.path() / "SSL.zip"));
}

TEST(MirrorDownload, NotFoundOnEveryAttemptWritesNothing) {
  Server server;
  server.http.Get("/SSL.zip", [&](const httplib::Request&, httplib::Response& res) {
    ++server.hits;
    res.status = 404;
    res.set_content("missing", "text/plain");
  });
  server.start();
  TempDir dir;
  const std::string url = server.url("/SSL.zip");
  auto run = download(url, dir.path() / "SSL.zip");
  ASSERT_FALSE(run.result.ok());
  // This error names the URL, not the file label.
  EXPECT_EQ(run.result.error(), "Server returned HTTP 404 Not Found for " + url);
  EXPECT_EQ(server.hits, 3);
  EXPECT_FALSE(fs::exists(dir.path() / "SSL.zip"));
  const auto lines = log_lines(run);
  // Six lines: an attempt line and an ERROR line for each of the three attempts.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], "INFO Downloading SSL.zip from Local KX Server (Attempt 2/3)...");
  EXPECT_EQ(lines[5], "ERROR Server returned HTTP 404 Not Found for " + url);
}

TEST(MirrorDownload, RefusedConnectionIsAnHttpError) {
  TempDir dir;
  // closed_port gives a port where nothing listens, so the connection is refused at once.
  auto run = download("http://127.0.0.1:" + std::to_string(closed_port()) + "/SSL.zip",
                      dir.path() / "SSL.zip");
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().rfind("HTTP error: ", 0), 0u) << run.result.error();
  // Refused, not left waiting for an answer.
  EXPECT_EQ(run.result.error().find("no data received"), std::string::npos) << run.result.error();
  EXPECT_EQ(log_lines(run).size(), 6u);
}

// Every attempt: its log line, then its status line; an ERROR line when it fails; the pause
// only between two attempts. The file exists only from a 2xx head on.
TEST(MirrorDownload, AttemptsAreReportedAndPausedInOrder) {
  // Each answer fails all three attempts with recording_pauses, so the full transcript, the pauses
  // and the folder's existence can be compared.
  struct Case {
    const char* name;
    std::string answer;  // raw bytes, the connection closes after them; "" : refused
    std::string error;   // "*" at the end: a prefix
    bool folder_created;
  };
  const Case cases[] = {
      {"refused", "", "HTTP error: *", false},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing",
       "Server returned HTTP 404 Not Found for {url}", false},
      {"2xx head, then dropped before the body",
       "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 1000\r\n\r\n",
       "Stream error while downloading SSL.zip: *", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads the request head, sends the case's raw bytes and closes; in the refused case the URL
    // uses closed_port instead, so this server gets no hits.
    RawServer server([&](RawConnection& connection) {
      connection.read_head();
      connection.send(c.answer);
    });
    const std::string url = c.answer.empty()
                                ? "http://127.0.0.1:" + std::to_string(closed_port()) + "/SSL.zip"
                                : server.url("/SSL.zip");
    TempDir dir;
    // The work folder does not exist yet; only the case with a 2xx head must leave it created,
    // while the file itself is always gone.
    const fs::path dest = dir.path() / "work" / "SSL.zip";
    auto run = run_task([&](EventSender tx, asio::thread_pool& pool) {
      // recording_pauses({}, tx) keeps the default timings, whose pause shows as 3000 ms between
      // attempts.
      return download_from_mirror(url, dest, tx, pool, {}, std::nullopt, recording_pauses({}, tx),
                                  ProxyOptions{}, nullptr);
    });
    std::string error = c.error;
    // Puts the real URL in place of the {url} placeholder before comparing.
    if (auto at = error.find("{url}"); at != std::string::npos) error.replace(at, 5, url);
    const std::vector<std::string> expected = {
        "INFO Downloading SSL.zip from Local KX Server (Attempt 1/3)...",
        "STATUS Downloading SSL.zip (Local KX)...",
        "ERROR " + error,
        "PAUSE 3000ms",
        "INFO Downloading SSL.zip from Local KX Server (Attempt 2/3)...",
        "STATUS Downloading SSL.zip (Local KX)...",
        "ERROR " + error,
        "PAUSE 3000ms",
        "INFO Downloading SSL.zip from Local KX Server (Attempt 3/3)...",
        "STATUS Downloading SSL.zip (Local KX)...",
        "ERROR " + error,
    };
    expect_lines(transcript(run.events), expected);
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ("ERROR " + run.result.error(), transcript(run.events).back());
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(fs::exists(dest.parent_path()), c.folder_created);
    EXPECT_EQ(server.hits, c.answer.empty() ? 0 : 3);
  }
}

TEST(MirrorDownload, DroppedBeforeTheFirstBodyByteThenSuccess) {
  RawServer server([&](RawConnection& connection) {
    connection.read_head();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    // The first hit sends a head announcing the length and then closes before any body byte; the
    // second sends the whole body.
    connection.send(connection.hit() == 1 ? head : head + body);
  });
  TempDir dir;
  auto run = download(server.url("/SSL.zip"), dir.path() / "SSL.zip");
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(read_text(dir.path() / "SSL.zip"), body);
  expect_lines(log_lines(run), {"INFO Downloading SSL.zip from Local KX Server (Attempt 1/3)...",
                                "ERROR Stream error while downloading SSL.zip: *",
                                "INFO Downloading SSL.zip from Local KX Server (Attempt 2/3)...",
                                "INFO Successfully downloaded SSL.zip from Local KX"});
}

// The stall time-out strikes when nothing has come for its length, in the body (a storing
// failure) and before the head (a request failure).
TEST(MirrorDownload, StallTimeOutStrikesAtItsLength) {
  // Hit 1 sends 1000 of 2000 announced bytes and goes silent, hit 2 sends nothing at all, and hit
  // 3 answers in full; wait_for_close measures each silence until the client closes.
  const std::string payload(2000, 'z');
  std::mutex mutex;
  std::vector<double> silences;  // seconds from the server's last byte to the client's close
  RawServer server([&](RawConnection& connection) {
    connection.read_head();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n";
    if (connection.hit() == 3) {
      connection.send(head + payload);
      return;
    }
    if (connection.hit() == 1) connection.send(head + payload.substr(0, 1000));
    const auto waited = connection.wait_for_close();
    std::lock_guard lock(mutex);
    silences.push_back(std::chrono::duration<double>(waited).count());
  });
  TempDir dir;
  auto run = download(server.url("/slow.zip"), dir.path() / "slow.zip");
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(read_text(dir.path() / "slow.zip"), payload);
  const auto lines = log_lines(run);
  // Attempt 1 fails in the body (a stream error), attempt 2 before the head (an HTTP error) and
  // attempt 3 succeeds.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1],
            "ERROR Stream error while downloading slow.zip: no data received for 1 second");
  EXPECT_EQ(lines[3], "ERROR HTTP error: no data received for 1 second");
  ASSERT_EQ(silences.size(), 2u);
  // With the 1 s stall limit, each silence must be at least 0.9 s and under 3 s.
  for (double silence : silences) {
    EXPECT_GE(silence, 0.9);  // not before its time
    EXPECT_LT(silence, 3.0);  // and not a multiple of it
  }
}

// Only http and https are spoken, for the request and for every redirect: a Location header
// never reaches local files or other protocols.
TEST(MirrorDownload, OtherProtocolsAreRefused) {
  TempDir dir;
  const fs::path secret = dir.path() / "secret.zip";
  std::ofstream(secret, std::ios::binary) << "not from the mirror";
  const std::string file_url = "file://" + secret.generic_string();
  // An ftp-like greeter; its hits must stay 0, so no connection reaches it at all.
  RawServer ftp([](RawConnection& connection) {
    connection.send("220 ready\r\n");
    connection.wait_for_close(std::chrono::seconds(3));
  });
  const std::string ftp_url = "ftp://127.0.0.1:" + std::to_string(ftp.port) + "/SSL.zip";
  Server server;
  server.http.Get("/to-file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(file_url);
  });
  server.http.Get("/to-ftp", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(ftp_url);
  });
  server.start();
  for (const std::string& url :
       {server.url("/to-file"), server.url("/to-ftp"), file_url, ftp_url}) {
    SCOPED_TRACE(url);
    const fs::path dest = dir.path() / "SSL.zip";
    auto run = download(url, dest);
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error().rfind("HTTP error: ", 0), 0u) << run.result.error();
    EXPECT_FALSE(fs::exists(dest));
  }
  EXPECT_EQ(ftp.hits, 0);
}

// The size, like the status, comes from the final head, not from a redirect's.
TEST(MirrorDownload, SizeComesFromTheFinalHead) {
  Server server;
  // The redirect carries a 5000-byte HTML body with its length; totals of 0 in progress show that
  // length was not taken as the file's size.
  server.http.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/chunked.zip");
    res.set_content(std::string(5000, 'm'), "text/html");
  });
  server.http.Get("/chunked.zip", serve_chunked);
  server.start();
  TempDir dir;
  auto run = download(server.url("/moved"), dir.path() / "SSL.zip");
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(read_text(dir.path() / "SSL.zip"), body);
  int progress = 0;
  for (const auto& e : run.events) {
    if (auto* p = std::get_if<Progress>(&e)) {
      ++progress;
      EXPECT_EQ(p->stats.total_mb, 0.0);
      EXPECT_EQ(p->stats.fraction, 0.0f);
    }
  }
  EXPECT_GT(progress, 0);
}

TEST(MirrorDownload, DroppedBodyThenSuccessRecreatesTheFile) {
  Server server;
  server.http.Get("/SSL.zip", [&](const httplib::Request&, httplib::Response& res) {
    // Each request gets its own hit number; the first drops the connection once the body reaches
    // offset 100000.
    const int hit = ++server.hits;
    res.set_content_provider(
        body.size(), "application/zip",
        [hit](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (hit == 1 && offset >= 100000) return false;  // drop mid-body
          // Writes at most 50000 bytes per call, so the drop comes after two full pieces.
          sink.write(body.data() + offset, std::min<std::size_t>(length, 50000));
          return true;
        });
  });
  server.start();
  TempDir dir;
  auto run = download(server.url("/SSL.zip"), dir.path() / "SSL.zip");
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(read_text(dir.path() / "SSL.zip"), body);
  const auto lines = log_lines(run);
  // Four lines: attempt, stream error, attempt, success; the retry rewrites the file from the
  // start.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].rfind("ERROR Stream error while downloading SSL.zip: ", 0), 0u) << lines[1];
}

TEST(MirrorDownload, EmptyBodyAndUnknownLength) {
  Server server;
  server.http.Get("/empty.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "application/zip");
  });
  server.http.Get("/chunked.zip", serve_chunked);
  server.start();
  TempDir dir;
  // An empty body still creates the file and sends no Progress event.
  auto empty = download(server.url("/empty.zip"), dir.path() / "empty.zip");
  ASSERT_TRUE(empty.result.ok()) << empty.result.error();
  EXPECT_TRUE(fs::exists(dir.path() / "empty.zip"));
  for (const auto& e : empty.events) EXPECT_FALSE(std::holds_alternative<Progress>(e));

  // Without a length, every Progress event reports a total and a fraction of 0.
  auto chunked = download(server.url("/chunked.zip"), dir.path() / "chunked.zip");
  ASSERT_TRUE(chunked.result.ok()) << chunked.result.error();
  for (const auto& e : chunked.events) {
    if (auto* p = std::get_if<Progress>(&e)) {
      EXPECT_EQ(p->stats.total_mb, 0.0);
      EXPECT_EQ(p->stats.fraction, 0.0f);
    }
  }
}

TEST(MirrorDownload, StalledBodyTimesOutAsAStoringFailure) {
  Server server;
  server.http.Get("/slow.zip", [](const httplib::Request&, httplib::Response& res) {
    // Sends 1000 bytes, then sleeps 2.5 s, past the 1 s stall limit, before ending the stream.
    res.set_content_provider(body.size(), "application/zip",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write(body.data(), 1000);
                                 return true;
                               }
                               std::this_thread::sleep_for(
                                   std::chrono::milliseconds(2500));  // longer than the stall limit
                               return false;
                             });
  });
  server.start();
  TempDir dir;
  auto run = download(server.url("/slow.zip"), dir.path() / "slow.zip");
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().rfind("Stream error while downloading slow.zip: ", 0), 0u)
      << run.result.error();
  // All three attempts stall, so the file is deleted.
  EXPECT_FALSE(fs::exists(dir.path() / "slow.zip"));
}

TEST(MirrorDownload, TooManyRedirects) {
  Server server;
  // Each /rN redirects to /r(N+1) without end, so the download must give up with an HTTP error.
  server.http.Get(R"(/r(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/r" + std::to_string(std::stoi(req.matches[1]) + 1));
  });
  server.start();
  TempDir dir;
  auto run = download(server.url("/r0"), dir.path() / "x.zip");
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().rfind("HTTP error: ", 0), 0u) << run.result.error();
}

// A package-like file: "PK", then bytes that differ from position to position.
std::string package_bytes(std::size_t size, unsigned seed) {
  // Bytes derived from the index and the seed, so two seeds give different files of the same size.
  std::string bytes = "PK";
  for (std::size_t i = bytes.size(); i < size; ++i)
    bytes += static_cast<char>((i * 2654435761u + seed) >> 11);
  return bytes;
}

// The hex SHA-256 of the bytes, in the same form the download returns and expects.
std::string sha256_of(const std::string& bytes) {
  StreamingDigest digest(nullptr);
  digest.update(bytes.data(), bytes.size());
  return digest.finish();
}

// The first answer breaks off after 1 MiB; the second attempt asks for the rest. Only a 206
// that continues at the stored length with the same validator is appended (the digest goes on
// from where it stood); every other answer starts the file over, and the file and its digest
// come out right either way.
TEST(MirrorDownload, ARetryContinuesWhereTheLastAttemptStopped) {
  // The file is 3 MiB + 4321 bytes and every first answer breaks off after 1048576 bytes.
  const std::size_t size = 3 * 1048576 + 4321, stop = 1048576;
  const std::string original = package_bytes(size, 1), changed = package_bytes(size, 2);
  const std::string etag = "ETag: \"v1\"", date = "Last-Modified: Sun, 13 Dec 2026 10:00:00 GMT";
  // The request forms ResumeServer records: a ranged request for the rest with its If-Range value
  // appended, or no Range at all.
  const std::string rest = "Range=bytes=1048576-;If-Range=", none = "Range=;If-Range=";
  struct Case {
    const char* name;
    RangeBehaviour behaviour;
    std::vector<std::string> requests;
    bool resumed;
  };
  // Three recorded requests mean a 206 was refused and the whole file was requested again within
  // the second attempt, since only two attempt lines are logged; no validator or a weak ETag
  // leaves nothing to guard a range, so no Range is sent.
  const Case cases[] = {
      {"ETag, range honoured",
       {RangeBehaviour::Honours, etag, etag},
       {none, rest + "\"v1\""},
       true},
      {"Last-Modified, range honoured",
       {RangeBehaviour::Honours, date, date},
       {none, rest + "Sun, 13 Dec 2026 10:00:00 GMT"},
       true},
      {"range ignored: 200", {RangeBehaviour::Ignores, etag, etag}, {none, rest + "\"v1\""}, false},
      {"wrong Content-Range",
       {RangeBehaviour::WrongStart, etag, etag},
       {none, rest + "\"v1\"", none},
       false},
      {"ETag changed: 200 with the new file",
       {RangeBehaviour::Honours, etag, "ETag: \"v2\"", true},
       {none, rest + "\"v1\""},
       false},
      {"ETag changed, 206 all the same",
       {RangeBehaviour::RangeRegardless, etag, "ETag: \"v2\"", true},
       {none, rest + "\"v1\"", none},
       false},
      {"Last-Modified changed, 206 all the same",
       {RangeBehaviour::RangeRegardless, date, "Last-Modified: Mon, 14 Dec 2026 10:00:00 GMT",
        true},
       {none, rest + "Sun, 13 Dec 2026 10:00:00 GMT", none},
       false},
      {"206 that ends before the file does",
       {RangeBehaviour::ShortRange, etag, etag},
       {none, rest + "\"v1\"", none},
       false},
      // The kept part's ETag guards the request; an answer without one is judged by its date.
      {"206 without the ETag, Last-Modified changed",
       {RangeBehaviour::RangeRegardless, etag + "\r\n" + date,
        "Last-Modified: Mon, 14 Dec 2026 10:00:00 GMT", true},
       {none, rest + "\"v1\"", none},
       false},
      {"no validator: nothing to guard a range",
       {RangeBehaviour::Honours, "", ""},
       {none, none},
       false},
      {"weak ETag only",
       {RangeBehaviour::Honours, "ETag: W/\"v1\"", "ETag: W/\"v1\""},
       {none, none},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeServer server(c.behaviour, original, changed, stop);
    // Cases with file_changed serve the changed file after the first answer, so it is the file
    // that must be stored.
    const std::string& expected = c.behaviour.file_changed ? changed : original;
    TempDir dir;
    auto run = download(server.url("/SSL.zip"), dir.path() / "SSL.zip", sha256_of(expected));
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    EXPECT_EQ(read_text(dir.path() / "SSL.zip") == expected, true);
    EXPECT_EQ(run.result.value().bytes, size);
    EXPECT_EQ(server.requests(), c.requests);
    std::vector<std::string> lines = {
        "INFO Downloading SSL.zip from Local KX Server (Attempt 1/3)...",
        "ERROR Stream error while downloading SSL.zip: *",
        "INFO Downloading SSL.zip from Local KX Server (Attempt 2/3)...",
        "INFO Successfully downloaded SSL.zip from Local KX"};
    // Only resumed cases log "Resuming SSL.zip at 1.0 MB", just before the success line.
    if (c.resumed) lines.insert(lines.begin() + 3, "INFO Resuming SSL.zip at 1.0 MB");
    expect_lines(log_lines(run), lines);
    // Resumed: the server sent the file once; the progress goes on from the stored length,
    // against the whole size.
    EXPECT_EQ(server.body_bytes_sent() == size, c.resumed);
    // The first Progress event after the Resuming line must show more than 1 MB downloaded against
    // the whole size, about 3.004 MB.
    bool after_resume = false;
    for (const auto& e : run.events) {
      if (auto* log = std::get_if<Log>(&e)) after_resume = log->text.starts_with("Resuming");
      if (auto* p = std::get_if<Progress>(&e); p && after_resume) {
        EXPECT_GT(p->stats.downloaded_mb, 1.0);
        EXPECT_NEAR(p->stats.total_mb, size / 1048576.0, 1e-9);
        after_resume = false;
      }
    }
  }
}

// A part kept after the last attempt, or after a digest that does not match, is not left
// behind.
TEST(MirrorDownload, APartKeptForAnotherAttemptIsDeletedWhenNoneComes) {
  const std::string original = package_bytes(2 * 1048576, 3);
  RawServer server([&](RawConnection& connection) {
    connection.read_head();
    // Each answer announces 2 MiB with an ETag but sends 1048576 * hit / 2 bytes: 512 KiB, 1 MiB,
    // then 1.5 MiB, so every attempt breaks off.
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(original.size()) +
                    "\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n" +
                    original.substr(0, 1048576 * connection.hit() / 2));
  });
  TempDir dir;
  auto run = download(server.url("/SSL.zip"), dir.path() / "SSL.zip");
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(server.hits, 3);
  // The part kept after the third attempt is deleted as well.
  EXPECT_FALSE(fs::exists(dir.path() / "SSL.zip"));
}

// `body` in the chunked transfer coding, in pieces of 16 KiB, with the last chunk when `ended`.
std::string chunked(std::string_view body, bool ended = true) {
  // Each piece is preceded by its length in hex and followed by CRLF; without the final
  // zero-length chunk the body breaks off.
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 16384) {
    const auto piece = body.substr(at, 16384);
    out += fmt::format("{:x}\r\n", piece.size());
    out += piece;
    out += "\r\n";
  }
  if (ended) out += "0\r\n\r\n";
  return out;
}

// A hostile mirror cannot fill the disk: a body larger than the size the package is expected
// to have is refused when its answer announces that size, and otherwise stopped at the chunk
// that would pass it, which is not written; the part goes. A body of exactly the size passes.
TEST(MirrorDownload, ABodyLargerThanItsExpectedSizeIsStopped) {
  const std::uint64_t limit = 200000;
  // exact is 200000 bytes and larger 1000000 bytes.
  const std::string exact = package_bytes(limit, 5), larger = package_bytes(5 * limit, 6);
  const std::string refused =
      "SSL.zip is larger than its expected size of 200000 bytes (the server announced 1000000 "
      "bytes); the download was refused";
  const std::string stopped =
      "SSL.zip is larger than its expected size of 200000 bytes; the download was stopped there "
      "and the part deleted";
  enum class Framing { Length, Chunked, UntilClose };
  struct Case {
    const char* name;
    Framing framing;
    std::string body;
    std::string error;  // "": stored
  };
  // A Content-Length over the limit is refused before reading; chunked or until-close bodies are
  // stopped once they pass it, even by one byte; exactly the limit is stored.
  const Case cases[] = {
      {"announced larger", Framing::Length, larger, refused},
      {"chunked, no length", Framing::Chunked, larger, stopped},
      {"no length, until the connection closes", Framing::UntilClose, larger, stopped},
      {"one byte over", Framing::Chunked, exact + "x", stopped},
      {"exactly the size, chunked", Framing::Chunked, exact, ""},
      {"exactly the size, announced", Framing::Length, exact, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](RawConnection& connection) {
      connection.read_head();
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n";
      switch (c.framing) {
        case Framing::Length:
          answer += fmt::format("Content-Length: {}\r\n\r\n{}", c.body.size(), c.body);
          break;
        case Framing::Chunked:
          answer += "Transfer-Encoding: chunked\r\n\r\n" + chunked(c.body);
          break;
        case Framing::UntilClose:
          answer += "Connection: close\r\n\r\n" + c.body;
          break;
      }
      connection.send(answer);
    });
    TempDir dir;
    std::uint64_t received = 0;
    // received counts the body bytes taken in, summed over all attempts.
    auto run = download(server.url("/SSL.zip"), dir.path() / "SSL.zip", {}, limit, &received);
    // Nothing beyond the size was taken in, reported or counted.
    for (const auto& e : run.events) {
      if (auto* p = std::get_if<Progress>(&e)) {
        EXPECT_LE(p->stats.downloaded_mb * 1048576.0, static_cast<double>(limit));
      }
    }
    if (c.error.empty()) {
      ASSERT_TRUE(run.result.ok()) << run.result.error();
      EXPECT_EQ(read_text(dir.path() / "SSL.zip"), c.body);
      // A stored body of exactly the limit counts exactly 200000 bytes.
      EXPECT_EQ(received, limit);
      continue;
    }
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(), c.error);
    EXPECT_EQ(server.hits, 3);
    // At most the limit per attempt over three attempts; an announced oversize takes in nothing.
    EXPECT_LE(received, 3 * limit);
    if (c.error == refused) {
      EXPECT_EQ(received, 0u);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "SSL.zip"));
    const auto lines = log_lines(run);
    ASSERT_EQ(lines.size(), 6u);
    // The odd-indexed lines are the ERROR lines of the three attempts, each carrying the same
    // error.
    for (std::size_t i = 1; i < lines.size(); i += 2) EXPECT_EQ(lines[i], "ERROR " + c.error);
  }
}

// A range answer for the rest of a kept part whose whole size is over the expected one is
// refused before the part grows, and the part is deleted before the next attempt.
TEST(MirrorDownload, ARangeAnswerLargerThanTheExpectedSizeDeletesThePart) {
  // The whole file is 300000 bytes, above the 100000 limit; the first answer keeps 50000 of them.
  const std::uint64_t limit = 100000, kept = 50000;
  const std::string larger = package_bytes(3 * limit, 7);
  TempDir dir;
  const fs::path dest = dir.path() / "SSL.zip";
  std::mutex mutex;
  std::vector<std::string> requests;  // each: what it asked for, and the part on disk then
  RawServer server([&](RawConnection& connection) {
    const std::string head = connection.read_head();
    // A request for the rest is recognised by its exact Range header.
    const bool rest = head.find("\r\nRange: bytes=50000-\r\n") != std::string::npos;
    {
      std::lock_guard lock(mutex);
      requests.push_back(fmt::format("{}, {}", rest ? "the rest" : "the whole file",
                                     fs::exists(dest) ? "part kept" : "no part"));
    }
    if (!rest) {
      // No length, a validator, and the connection ends in the body: the part is kept.
      connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nETag: \"v1\"\r\n\r\n" +
                      chunked(std::string_view(larger).substr(0, kept), false));
      return;
    }
    // The 206 announces a total of 300000 bytes, which the download refuses before writing to the
    // part.
    connection.send(fmt::format(
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\nContent-Length: "
        "{}\r\nETag: \"v1\"\r\n\r\n",
        kept, larger.size() - 1, larger.size(), larger.size() - kept));
    connection.send(std::string_view(larger).substr(kept));
  });
  std::uint64_t received = 0;
  auto run = download(server.url("/SSL.zip"), dest, {}, limit, &received);
  ASSERT_FALSE(run.result.ok());
  std::lock_guard lock(mutex);
  // The third attempt finds no part and asks for the whole file again, so the refused part was
  // deleted before it.
  EXPECT_EQ(requests, (std::vector<std::string>{"the whole file, no part", "the rest, part kept",
                                                "the whole file, no part"}));
  const auto lines = log_lines(run);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3],
            "ERROR SSL.zip is larger than its expected size of 100000 bytes (the server announced "
            "300000 bytes); the download was refused");
  // 50000 bytes from each of attempts one and three; the refused range answer adds nothing.
  EXPECT_EQ(received, 2 * kept);
  EXPECT_FALSE(fs::exists(dest));
}

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// An HTML page where the package was expected is named in the error, by its title or else by
// its first bytes; a package is recognised by its start whatever its content type says.
TEST(MirrorDownload, AWebPageInsteadOfThePackageSaysSo) {
  // 5000 bytes starting with "PK", whose digest every run expects.
  const std::string archive = package_bytes(5000, 4);
  struct Case {
    const char* name;
    std::string content_type, body;
    std::string error;  // "" : stored
  };
  // The page cases show: a decoded and trimmed title, a title found case-insensitively after a BOM
  // and far down, a title cut to 100 characters with "...", format characters removed, and
  // otherwise the first 60 bytes shown with the CR LF pair as one space, the control byte as a dot
  // and the tab as a space.
  const Case cases[] = {
      {"login page", "text/html; charset=utf-8",
       "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<title>\n  Sign in &amp; "
       "continue\n</title></head><body>" +
           std::string(3000, 'x') + "</body></html>",
       "Local KX Server sent a web page instead of SSL.zip: Sign in & continue"},
      {"page labelled as a ZIP, title far down", "application/zip",
       "\xEF\xBB\xBF  <html><head>" + std::string(2000, ' ') +
           "<TITLE>Captive portal</TITLE></head></html>",
       "Local KX Server sent a web page instead of SSL.zip: Captive portal"},
      {"long title, cut between characters", "text/html",
       "<html><title>" + repeat("\u00e9", 120) + "</title>",
       "Local KX Server sent a web page instead of SSL.zip: " + repeat("\u00e9", 100) + "..."},
      {"title with invisible format characters", "text/html",
       "<html><title>\u202Egpj.\u200Bexe\u2066 login\uFEFF</title></html>",
       "Local KX Server sent a web page instead of SSL.zip: gpj.exe login"},
      {"short page without a title", "text/html", "<html><body>Not\there</body></html>",
       "Local KX Server sent a web page instead of SSL.zip: <html><body>Not here</body></html>"},
      {"text/html without markup", "text/html", "Access denied\r\n\x01" + std::string(100, 'z'),
       "Local KX Server sent a web page instead of SSL.zip: Access denied ." +
           std::string(44, 'z') + "..."},
      {"a package served as text/html", "text/html", archive, ""},
      {"not a package, not a page", "application/octet-stream", "<data>" + archive, ""},
  };
  std::string content_type, page;
  Server server;
  server.http.Get("/SSL.zip", [&](const httplib::Request&, httplib::Response& res) {
    ++server.hits;
    res.set_content(page, content_type);
  });
  server.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    content_type = c.content_type;
    page = c.body;
    server.hits = 0;
    TempDir dir;
    auto run = download(server.url("/SSL.zip"), dir.path() / "SSL.zip", sha256_of(archive));
    // A stored body is judged only by its digest: the archive passes, and "<data>" + archive fails
    // the checksum.
    if (c.error.empty()) {
      // Stored as it came: only the digest decides about it.
      ASSERT_EQ(run.result.ok(), c.body == archive) << run.result.error();
      if (!run.result) {
        EXPECT_TRUE(run.result.error().starts_with("Checksum mismatch"));
      }
      continue;
    }
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(), c.error);
    EXPECT_EQ(server.hits, 3);  // retried, like the digest mismatch it used to be
    EXPECT_FALSE(fs::exists(dir.path() / "SSL.zip"));
    // The page is recognised before any Progress event is sent.
    for (const auto& e : run.events) EXPECT_FALSE(std::holds_alternative<Progress>(e));
  }
}

TEST(FileLabelAndStatus, Texts) {
  EXPECT_EQ(file_label("work/SSL.zip"), "SSL.zip");
  // A path ending in ".." gives the fallback label package.zip.
  EXPECT_EQ(file_label("work/.."), "package.zip");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // A code without a known reason phrase is shown with "<unknown status code>".
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace deskforge
