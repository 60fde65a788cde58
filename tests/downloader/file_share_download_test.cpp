/*
 * Tests download_from_file_share and the warning-form helpers against a loopback httplib server
 * that plays the file service, including its content server. Each fixture test registers handlers
 * that capture test locals by reference, starts the server, runs one or more downloads through
 * run_task, and checks the returned Result, the file at dest, the server's hit count and the
 * logged events. Loops over cases change the captured locals and reset server.hits before each
 * run, so the same handlers serve every case. The WarningForm tests call parse_warning_form and
 * confirmation_url directly, without any server.
 */
#include "downloader/file_share_download.h"

#include <gtest/gtest.h>

#include <fstream>

#include "downloader/loopback_server.h"
#include "downloader/streaming_digest.h"
#include "downloader/warning_form.h"
#include "support/events.h"
#include "support/paths.h"

namespace deskforge {
namespace {

namespace fs = std::filesystem;
using namespace deskforge::testing;

// Passed as the id query parameter; tests compare request targets against it verbatim.
const std::string file_id = "1KdwSslTunnelPkg00000000000000000B";
// Used as the file body in most tests; AFileLargerThanItsExpectedSizeIsStopped sets its limit of
// 150000 below these 200000 bytes.
const std::string payload(200000, 'p');

// Builds a minimal warning page with a title, a form with the given action, an optional hidden
// confirm input and a uuid whose value holds a space, so the confirmation URL shows that space
// form-encoded as '+'.
std::string warning_page(const std::string& action, bool with_confirm = true) {
  std::string page =
      "<html><head><title>Google Drive - Virus scan warning</title></head><body>"
      "<form id=\"download-form\" action=\"" +
      action + "\" method=\"get\">";
  // A newline sits between the confirm input's name and value; the Parsing test still expects "t"
  // from this page, so the parser must accept whitespace there.
  if (with_confirm) page += "<input type=\"hidden\" name=\"confirm\"\n value=\"t\">";
  page += "<input type=\"hidden\" name=\"uuid\" value=\"a1b2-c3 d4\"></form></body></html>";
  return page;
}

// Each test gets its own server on a free loopback port and a fresh temp dir; the file name
// SSL.zip is the label that appears in every expected log line.
struct FileShare : ::testing::Test {
  LoopbackServer server;
  TempDir dir;
  fs::path dest = dir.path() / "SSL.zip";

  // Runs one download against this server's base URL with quick_timings (10 ms retry pause, 1 s
  // stall limit), no proxy and no received-byte counter; id and expected are captured by
  // reference, which holds because run_task finishes before returning.
  TaskRun<Result<DownloadedFile>> download(
      const std::string& id, std::string expected = {},
      std::optional<std::uint64_t> expected_size = std::nullopt) {
    auto run = run_task([&](EventSender tx, asio::thread_pool& pool) {
      return download_from_file_share(id, dest, tx, pool, server.base(), expected, expected_size,
                                      quick_timings, ProxyOptions{}, nullptr);
    });
    // The stored file comes back open; the tests read and replace it by name.
    if (run.result) run.result.value().file.reset();
    return run;
  }
};

// A binary answer to the first request is stored at once, with no confirmation step.
TEST_F(FileShare, SmallFileComesDirectly) {
  server.http.Get("/uc", [&](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_header_value("User-Agent"), browser_user_agent);
    // The first request must be exactly /uc with export=download then id, in that order, and carry
    // the browser user agent.
    EXPECT_EQ(req.target, "/uc?export=download&id=" + file_id);
    res.set_content(payload, "application/octet-stream");
  });
  server.start();
  auto run = download(file_id);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(read_text(dest), payload);
  // Only two lines are logged: one attempt and its success, with no warning-page lines.
  EXPECT_EQ(log_lines(run.events),
            (std::vector<std::string>{"INFO Downloading SSL.zip from Google Drive (Attempt 1/3)...",
                                      "INFO Successfully downloaded SSL.zip from Google Drive"}));
}

// The confirmation request must carry the cookie the first answer set (the handler answers 403
// without it) and must follow the form's action.
TEST_F(FileShare, WarningPageWithCookieAndActionQuery) {
  server.http.Get("/uc", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "download_warning=abc; Path=/");
    res.set_content(warning_page(server.url("/download?authuser=0")), "text/html; charset=utf-8");
  });
  std::string confirmed_target;
  server.http.Get("/download", [&](const httplib::Request& req, httplib::Response& res) {
    confirmed_target = req.target;
    if (req.get_header_value("Cookie").find("download_warning=abc") == std::string::npos) {
      res.status = 403;
      return;
    }
    res.set_content(payload, "application/octet-stream");
  });
  server.start();
  auto run = download(file_id);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  // The action's own query "authuser=0" is kept and the id, export, confirm and uuid parameters
  // are appended after '&'; the uuid "a1b2-c3 d4" arrives as "a1b2-c3+d4".
  EXPECT_EQ(confirmed_target,
            "/download?authuser=0&id=" + file_id + "&export=download&confirm=t&uuid=a1b2-c3+d4");
  const auto lines = log_lines(run.events);
  // Four lines: the attempt, the warning detection, the bypass and the success.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "INFO Virus scan warning detected. Parsing Google Security Form...");
  EXPECT_EQ(lines[2], "INFO Bypass successful! Redirecting to Content Server...");
  // Both page lines come before any progress.
  std::size_t logs_seen = 0;
  // Counts log events until the first Progress event; at least three logs (attempt, warning,
  // bypass) must come before it.
  for (const auto& e : run.events) {
    if (std::holds_alternative<Log>(e)) ++logs_seen;
    if (std::holds_alternative<Progress>(e)) {
      EXPECT_GE(logs_seen, 3u);
      break;
    }
  }
}

// Each case ends the download on its first attempt: one hit on /uc, no ERROR line and no file
// left.
TEST_F(FileShare, AnswersThatEndTheCallAtOnce) {
  struct Case {
    const char* name;
    std::string first_page;  // "" : the first answer is a file
    std::string second_page;
    std::string expected;
  };
  // The last case's second answer exceeds page_size_limit yet still gives the quota message, not
  // the size-limit error that an oversized first page gives in WarningPageSizeLimit.
  const Case cases[] = {
      {"page without markers", "<html>Sign in</html>", "",
       "Blocked by Google or file is not public."},
      {"missing confirm input", "", "", "Could not extract UUID from Google Drive warning page."},
      {"quota page as confirmation", "", "<html>Google Drive - Quota exceeded</html>",
       "Download limit exceeded or file is private."},
      {"quota page over 1 MiB", "", "<html>Google" + std::string(page_size_limit, ' ') + "</html>",
       "Download limit exceeded or file is private."},
  };
  // Read by the handlers at request time; each case sets them before its run.
  std::string first_page, second_page;
  bool without_confirm = false;
  // Only /uc counts hits, so a count of 1 means exactly one attempt was made.
  server.http.Get("/uc", [&](const httplib::Request&, httplib::Response& res) {
    ++server.hits;
    res.set_content(
        first_page.empty() ? warning_page(server.url("/download"), !without_confirm) : first_page,
        "text/html");
  });
  server.http.Get("/download", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(second_page, "text/html");
  });
  server.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.hits = 0;
    first_page = c.first_page;
    second_page = c.second_page;
    // Only the "missing confirm input" case serves the warning page without its confirm input.
    without_confirm = std::string(c.name) == "missing confirm input";
    auto run = download(file_id);
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(), c.expected);
    EXPECT_EQ(server.hits, 1);
    // rfind(prefix, 0) == 0 tests for a prefix: no line may start with ERROR, because these
    // failures are returned without being logged as failed attempts.
    for (const auto& line : log_lines(run.events)) EXPECT_NE(line.rfind("ERROR", 0), 0u) << line;
    EXPECT_FALSE(fs::exists(dest));
  }
}

// Each mode fails every attempt: three hits on /uc, three ERROR lines and the returned error
// starting with the case's prefix.
TEST_F(FileShare, RetriedFailures) {
  // A form action must not reach local files: only http and https are spoken.
  const fs::path secret = dir.path() / "secret.zip";
  std::ofstream(secret, std::ios::binary) << "not from the service";
  std::string mode;
  server.http.Get("/uc", [&](const httplib::Request&, httplib::Response& res) {
    ++server.hits;
    if (mode == "status") {
      res.status = 500;
      return;
    }
    if (mode == "dropped") {  // a 2xx head, then the connection ends before the first byte
      res.set_content_provider(1000, "application/octet-stream",
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    const std::string action = mode == "relative" ? "/download"
                               : mode == "file"   ? "file://" + secret.generic_string()
                                                  : server.url("/gone");
    res.set_content(warning_page(action), "text/html");
  });
  server.http.Get("/gone",
                  [&](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.start();
  struct Case {
    std::string mode, prefix;
  };
  // status and gone show status_text's wording and the SSL.zip label; the 404 on the confirmation
  // URL is attributed to Google Content Server, the 500 on /uc to Google Drive.
  const Case cases[] = {
      {"status", "Google Drive returned HTTP 500 Internal Server Error for SSL.zip"},
      {"relative", "Redirect request error: "},
      {"gone", "Google Content Server returned HTTP 404 Not Found for SSL.zip"},
      {"file", "Redirect request error: "},
      {"dropped", "Stream error while downloading SSL.zip: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    mode = c.mode;
    server.hits = 0;
    auto run = download(file_id);
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error().rfind(c.prefix, 0), 0u) << run.result.error();
    EXPECT_EQ(server.hits, 3);
    int errors = 0;
    for (const auto& line : log_lines(run.events)) errors += line.rfind("ERROR ", 0) == 0;
    EXPECT_EQ(errors, 3);
    EXPECT_FALSE(fs::exists(dest));
  }
}

// An empty id is refused before anything is sent or logged, so the server is never started and the
// event list stays empty.
TEST_F(FileShare, EmptyIdSendsNothing) {
  auto run = download("");
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(), "Invalid Google Drive ID for: SSL.zip");
  EXPECT_TRUE(run.events.empty());
}

// The server is started and stopped so that its port refuses connections; file_share_timings
// wrapped by recording_pauses logs each real pause as a PAUSE line instead of waiting for it.
TEST_F(FileShare, NetworkFailuresThreeTimes) {
  server.start();
  // The port is read before stopping, and joining the thread makes sure the listener is gone
  // before the download starts.
  const int port = server.port;
  server.http.stop();
  server.thread.join();
  auto run = run_task([&](EventSender tx, asio::thread_pool& pool) {
    return download_from_file_share(
        file_id, dest, tx, pool, "http://127.0.0.1:" + std::to_string(port), {}, std::nullopt,
        recording_pauses(file_share_timings(), tx), ProxyOptions{}, nullptr);
  });
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().rfind("Network error: ", 0), 0u) << run.result.error();
  // Each attempt's log line, then its status line; pauses of 5 s between attempts only.
  expect_lines(transcript(run.events),
               {"INFO Downloading SSL.zip from Google Drive (Attempt 1/3)...",
                "STATUS Downloading SSL.zip (Google Drive)...", "ERROR Network error: *",
                "PAUSE 5000ms", "INFO Downloading SSL.zip from Google Drive (Attempt 2/3)...",
                "STATUS Downloading SSL.zip (Google Drive)...", "ERROR Network error: *",
                "PAUSE 5000ms", "INFO Downloading SSL.zip from Google Drive (Attempt 3/3)...",
                "STATUS Downloading SSL.zip (Google Drive)...", "ERROR " + run.result.error()});
}

// Called without timings, the download pauses 5 s before a retry (the mirror's pause is 3 s).
TEST_F(FileShare, DefaultPauseIsFiveSeconds) {
  // The first hit answers 503 and the second the payload, so exactly one real retry pause is
  // measured.
  server.http.Get("/uc", [&](const httplib::Request&, httplib::Response& res) {
    if (++server.hits == 1) {
      res.status = 503;
      return;
    }
    res.set_content(payload, "application/octet-stream");
  });
  server.start();
  const auto start = std::chrono::steady_clock::now();
  auto run = run_task([&](EventSender tx, asio::thread_pool& pool) {
    return download_from_file_share(file_id, dest, tx, pool, server.base(), {}, std::nullopt,
                                    file_share_timings(), ProxyOptions{}, nullptr);
  });
  // The elapsed time includes the pause; 4.9 s leaves a margin under the 5 s pause.
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(server.hits, 2);
  EXPECT_GE(waited, 4.9);
}

// A warning page is read into memory up to 1 MiB; a longer one is an unreadable page.
TEST_F(FileShare, WarningPageSizeLimit) {
  // Sets the exact page length: the comment adds 4 + n + 3 bytes with n = page_size - page.size()
  // - 7, so the page totals page_size; page_size must exceed the base page by at least 7 bytes.
  std::size_t page_size = 0;
  server.http.Get("/uc", [&](const httplib::Request&, httplib::Response& res) {
    ++server.hits;
    std::string page = warning_page(server.url("/download"));
    page += "<!--" + std::string(page_size - page.size() - 7, '-') + "-->";
    res.set_content(page, "text/html; charset=utf-8");
  });
  server.http.Get("/download", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  server.start();

  // A page of exactly page_size_limit bytes is still read and the confirmation goes through.
  page_size = page_size_limit;
  auto fits = download(file_id);
  ASSERT_TRUE(fits.result.ok()) << fits.result.error();
  EXPECT_EQ(read_text(dest), payload);

  // One byte over fails every attempt; the error message names 1048576 bytes.
  page_size = page_size_limit + 1;
  server.hits = 0;
  auto too_long = download(file_id);
  ASSERT_FALSE(too_long.result.ok());
  const std::string message =
      "Failed reading Google Drive warning page: the page is larger than 1048576 bytes";
  EXPECT_EQ(too_long.result.error(), message);
  EXPECT_EQ(server.hits, 3);
  int errors = 0;
  for (const auto& line : log_lines(too_long.events)) errors += line == "ERROR " + message;
  EXPECT_EQ(errors, 3);
  // The oversized page is never parsed, so the warning-detected line never appears.
  for (const auto& line : log_lines(too_long.events))
    EXPECT_EQ(line.find("Virus scan warning detected"), std::string::npos);
}

// Whether an answer is a page is decided by the final answer's head, not a redirect's; a final
// answer without a Content-Type is a file.
TEST_F(FileShare, TheFinalAnswerDecidesWhatIsAPage) {
  // Answers with a length but no Content-Type; the download must treat that final answer as a
  // file.
  RawServer untyped([](RawConnection& connection) {
    connection.read_head();
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(payload.size()) +
                    "\r\nConnection: close\r\n\r\n" + payload);
  });
  server.http.Get("/uc", [&](const httplib::Request& req, httplib::Response& res) {
    // The id chooses the route, and each 302 carries the opposite content type of the final
    // answer, so only the final head can give the expected outcome.
    const bool to_page = req.get_param_value("id") == "page";
    res.status = 302;
    res.set_header("Location", to_page ? server.url("/page") : untyped.url("/file"));
    res.set_content("<html>Moved</html>", to_page ? "application/octet-stream" : "text/html");
  });
  server.http.Get("/page", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>Sign in</html>", "text/html");
  });
  server.start();
  auto file = download("file");
  ASSERT_TRUE(file.result.ok()) << file.result.error();
  EXPECT_EQ(read_text(dest), payload);
  // Removed so that the later check that no file exists reflects only the "page" run.
  fs::remove(dest);
  auto page = download("page");
  ASSERT_FALSE(page.result.ok());
  EXPECT_EQ(page.result.error(), "Blocked by Google or file is not public.");
  EXPECT_FALSE(fs::exists(dest));
}

// A file larger than its expected size is never stored, whether it comes directly with its
// length announced or after the warning page with none: each attempt fails, the part goes.
TEST_F(FileShare, AFileLargerThanItsExpectedSizeIsStopped) {
  const std::uint64_t limit = 150000;  // the payload is 200000 bytes
  bool through_page = false;
  server.http.Get("/uc", [&](const httplib::Request&, httplib::Response& res) {
    ++server.hits;
    if (through_page) {
      res.set_content(warning_page(server.url("/download")), "text/html");
    } else {
      res.set_content(payload, "application/octet-stream");
    }
  });
  server.http.Get("/download", [&](const httplib::Request&, httplib::Response& res) {
    // Sends the payload in pieces of 16384 bytes with no length, so the size check can only act
    // while the body streams in.
    res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset,
                                                                    httplib::DataSink& sink) {
      if (offset >= payload.size()) {
        sink.done();
      } else {
        sink.write(payload.data() + offset, std::min<std::size_t>(16384, payload.size() - offset));
      }
      return true;
    });
  });
  server.start();
  struct Case {
    bool through_page;
    std::string error;
  };
  const Case cases[] = {
      {false,
       "SSL.zip is larger than its expected size of 150000 bytes (the server announced 200000 "
       "bytes); the download was refused"},
      {true,
       "SSL.zip is larger than its expected size of 150000 bytes; the download was stopped there "
       "and the part deleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.through_page ? "after the warning page" : "directly");
    through_page = c.through_page;
    server.hits = 0;
    auto run = download(file_id, {}, limit);
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(), c.error);
    EXPECT_EQ(server.hits, 3);
    int errors = 0;
    for (const auto& line : log_lines(run.events)) errors += line == "ERROR " + c.error;
    EXPECT_EQ(errors, 3);
    // No Progress event may report more bytes than the limit; downloaded_mb is scaled back to
    // bytes by 1048576.
    for (const auto& e : run.events) {
      if (auto* p = std::get_if<Progress>(&e)) {
        EXPECT_LE(p->stats.downloaded_mb * 1048576.0, static_cast<double>(limit));
      }
    }
    EXPECT_FALSE(fs::exists(dest));
  }
  // The same file with its size as expected is stored.
  through_page = true;
  auto fits = download(file_id, {}, payload.size());
  ASSERT_TRUE(fits.result.ok()) << fits.result.error();
  EXPECT_EQ(read_text(dest), payload);
}

// The final transfer after the warning page breaks off; the next attempt goes through the page
// again and asks the content server for the rest only.
TEST_F(FileShare, ResumedThroughTheWarningPage) {
  // 2 MiB + 77 bytes starting with "PK", with the remaining bytes derived from their index.
  std::string file(2 * 1048576 + 77, '\0');
  file[0] = 'P';
  file[1] = 'K';
  for (std::size_t i = 2; i < file.size(); ++i) file[i] = static_cast<char>(i * 7919 >> 5);
  // Honours ranges guarded by the ETag "f1" and breaks off its first answer after 1048576 + 524288
  // = 1572864 bytes.
  ResumeServer content({RangeBehaviour::Honours, "ETag: \"f1\"", "ETag: \"f1\""}, file, file,
                       1048576 + 1048576 / 2);
  std::vector<std::string> first_ranges;
  server.http.Get("/uc", [&](const httplib::Request& req, httplib::Response& res) {
    first_ranges.push_back(req.get_header_value("Range"));
    res.set_content(warning_page(content.url("/download")), "text/html");
  });
  server.start();
  // The whole file's digest is expected, so the resumed part and the kept part must digest
  // together correctly.
  StreamingDigest digest(nullptr);
  digest.update(file.data(), file.size());
  auto run = download(file_id, digest.finish());
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_TRUE(read_text(dest) == file);
  // /uc is asked twice without Range; only the content server receives the range for the rest.
  EXPECT_EQ(first_ranges, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(content.requests(),
            (std::vector<std::string>{"Range=;If-Range=", "Range=bytes=1572864-;If-Range=\"f1\""}));
  // 1572864 bytes from the first answer plus the rest from the second equal the file size exactly:
  // nothing was sent twice.
  EXPECT_EQ(content.body_bytes_sent(), file.size());
  expect_lines(log_lines(run.events),
               {"INFO Downloading SSL.zip from Google Drive (Attempt 1/3)...",
                "INFO Virus scan warning detected. Parsing Google Security Form...",
                "INFO Bypass successful! Redirecting to Content Server...",
                "ERROR Stream error while downloading SSL.zip: *",
                "INFO Downloading SSL.zip from Google Drive (Attempt 2/3)...",
                "INFO Virus scan warning detected. Parsing Google Security Form...",
                "INFO Bypass successful! Redirecting to Content Server...",
                "INFO Resuming SSL.zip at 1.5 MB",
                "INFO Successfully downloaded SSL.zip from Google Drive"});
}

// A page that does not say it is one (its content type is not text/html) where the file was
// expected: named by the part of the service that sent it, and retried. Pages that say so
// keep their own texts (above).
TEST_F(FileShare, AWebPageInsteadOfTheFileSaysSo) {
  // Served with a non-HTML content type at whichever step the file was expected.
  const std::string page =
      "<!doctype html><html><head><title>Google Drive - Too many users</title></head></html>";
  bool direct = false;
  server.http.Get("/uc", [&](const httplib::Request&, httplib::Response& res) {
    ++server.hits;
    if (direct) {
      res.set_content(page, "application/octet-stream");
      return;
    }
    res.set_content(warning_page(server.url("/download")), "text/html");
  });
  server.http.Get("/download", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "application/octet-stream");
  });
  server.start();
  // true: /uc itself sends the page (named "Google Drive"); false: the warning page leads to
  // /download, which sends it (named "Google Content Server").
  for (const auto& [first_answer, source] :
       {std::pair{true, "Google Drive"}, std::pair{false, "Google Content Server"}}) {
    SCOPED_TRACE(source);
    direct = first_answer;
    server.hits = 0;
    // An expected digest is given, yet the error is the web-page one rather than a checksum
    // mismatch.
    auto run = download(file_id, std::string(64, '0'));
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(), std::string(source) +
                                      " sent a web page instead of SSL.zip: Google Drive - Too "
                                      "many users");
    EXPECT_EQ(server.hits, 3);
    EXPECT_FALSE(fs::exists(dest));
  }
}

// Cases: the full page; a page without confirm gives no form; attributes in any order separated by
// tabs, with &amp; kept verbatim in the action; an empty action gives no form; an empty page gives
// none.
TEST(WarningForm, Parsing) {
  struct Case {
    std::string page;
    std::optional<std::string> action, confirm, uuid;
  };
  const Case cases[] = {
      {warning_page("https://drive.usercontent.example/download"),
       "https://drive.usercontent.example/download", "t", "a1b2-c3 d4"},
      {warning_page("x", false), {}, {}, {}},
      {"name=\"uuid\" value=\"u\" name=\"confirm\"\t\tvalue=\"c\" action=\"/a?b=1&amp;c=2\"",
       "/a?b=1&amp;c=2", "c", "u"},
      {"action=\"\" name=\"confirm\" value=\"c\" name=\"uuid\" value=\"u\"", {}, {}, {}},
      {"", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto form = parse_warning_form(c.page);
    if (!c.action) {
      EXPECT_FALSE(form) << c.page;
      continue;
    }
    ASSERT_TRUE(form) << c.page;
    EXPECT_EQ(form->action, *c.action);
    EXPECT_EQ(form->confirm, *c.confirm);
    EXPECT_EQ(form->uuid, *c.uuid);
  }
}

// The confirm value "t&x" is percent-encoded as %26 and the space in the uuid becomes '+'; the
// parameters follow '?' when the action has no query, otherwise '&'.
TEST(WarningForm, ConfirmationUrl) {
  const WarningForm form{"https://h/download", "t&x", "u u"};
  EXPECT_EQ(confirmation_url(form, "ID"),
            "https://h/download?id=ID&export=download&confirm=t%26x&uuid=u+u");
  const WarningForm with_query{"https://h/download?a=1", "t", "u"};
  EXPECT_EQ(confirmation_url(with_query, "ID"),
            "https://h/download?a=1&id=ID&export=download&confirm=t&uuid=u");
}

}  // namespace
}  // namespace deskforge
