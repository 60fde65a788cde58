/*
 * Tests install_package from start to finish against a loopback HTTP server. Each package is
 * fetched and its SHA-256 is checked. A ".zip" is then extracted, the command runs in the work
 * folder, and the archive is deleted only when the install succeeds. The Pipeline fixture builds
 * four packages whose installers exit 0, 3 or 3010, or report busy once, and serves each under its
 * own route. install() runs the pipeline with short timings and returns the result and the emitted
 * events. The RunInstallCommand tests call run_install_command directly through run_to_end to
 * check exit-code meanings, the single busy retry and the private temporary folder.
 */
#include "installer/package_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.h"
#include "downloader/loopback_server.h"
#include "downloader/streaming_digest.h"
#include "platform/platform.h"
#include "support/env_override.h"
#include "support/events.h"
#include "support/paths.h"
#include "support/prebuilt_fixtures.h"

namespace deskforge {
namespace {

namespace fs = std::filesystem;
using namespace deskforge::testing;

// `installer`: the installer's exit code, or "busy1618" for one that finds another installation
// running on its first run and succeeds on the next.
std::string make_package(const TempDir& dir, const std::string& installer) {
#ifdef DESKFORGE_PREBUILT_FIXTURES
  (void)dir;  // made at build time, with a real Windows program as SSL\setup.exe
  // With prebuilt fixtures the archive is read back at this point, so the rest of the function is
  // never reached and no script runs.
  return read_text(prebuilt_fixture("pkg" + installer + ".zip"));
#endif
  // Otherwise a helper script writes the archive into dir, named after the installer argument; for
  // example, "3010" gives pkg3010.zip.
  const fs::path zip = dir.path() / ("pkg" + installer + ".zip");
  const std::string cmd = std::string("python3 ") +
                          DESKFORGE_TEST_SOURCE_DIR "/support/make_package.py '" + zip.string() +
                          "' " + installer;
  // A nonzero exit from the script is recorded as a test failure, but the function still goes on
  // to read the zip path.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return read_text(zip);
}

// Digest of a whole package, in the form that install requests pin as their expected SHA-256. It
// is fed in one update and then finished.
std::string sha256_of(const std::string& bytes) {
  StreamingDigest digest(nullptr);
  digest.update(bytes.data(), bytes.size());
  return digest.finish();
}

// Members are initialised in declaration order. So work and fixtures exist before the packages are
// built inside fixtures, and good_sha is computed after good.
struct Pipeline : ::testing::Test {
  TempDir work, fixtures;
  // install() reads this member on every call, so a test can point it at another folder first, as
  // the restart and busy test does for each case.
  fs::path work_folder = work.path();  // where install() works
  LoopbackServer server;
  std::string good = make_package(fixtures, "0");
  std::string failing = make_package(fixtures, "3");
  std::string restart = make_package(fixtures, "3010");
  std::string busy_once = make_package(fixtures, "busy1618");
  std::string good_sha = sha256_of(good);

  void SetUp() override {
    // Only the /good/ route counts hits, which lets the routing test tell mirror fetches from
    // file-share ones. The regex takes any name after the prefix, so one package serves SSL.zip,
    // WEBRIX.ZIP and tool.bin.
    server.http.Get(R"(/good/(.+))", [this](const httplib::Request&, httplib::Response& res) {
      ++server.hits;
      res.set_content(good, "application/zip");
    });
    server.http.Get(R"(/failing/(.+))", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(failing, "application/zip");
    });
    server.http.Get(R"(/restart/(.+))", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(restart, "application/zip");
    });
    server.http.Get(R"(/busy/(.+))", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(busy_once, "application/zip");
    });
    server.start();
  }

  TaskRun<Result<InstallerRun>> install(PackageRequest request,
                                        std::uint64_t* downloaded_bytes = nullptr) {
    // The second base is left empty here; only the routing test sets one. The quick timings on
    // both schedules keep the retrying failure cases short.
    DownloadSources sources{server.base(), {}, quick_timings, quick_timings};
    // This 10 ms pause before a busy retry is what the expected warnings print as "0.01 s".
    sources.installer_busy_pause = std::chrono::milliseconds(10);
    // The lambda captures request and sources by reference. run_task hands back the finished
    // result and events, so both still exist while the task runs.
    return run_task([&](EventSender tx, asio::thread_pool& pool) {
      return install_package(request, tx, pool, sources, work_folder, downloaded_bytes);
    });
  }

  // Status and log lines in order, without the download's own lines.
  static std::vector<std::string> pipeline_lines(const std::vector<TaskEvent>& events) {
    std::vector<std::string> lines;
    for (auto& line : transcript(events)) {
      // A STATUS line belongs to the download only if it starts with "Downloading". Any other line
      // is dropped if it contains "ownload", which matches both "Download" and "download". For
      // example, "STATUS Extracting SSL.zip..." is kept.
      const bool download = line.starts_with("STATUS ") ? line.starts_with("STATUS Downloading")
                                                        : line.find("ownload") != std::string::npos;
      if (!download) lines.push_back(std::move(line));
    }
    return lines;
  }
};

TEST_F(Pipeline, DownloadExtractInstallDelete) {
  std::uint64_t downloaded = 0;
  // Fields here: file name, display name, no target folder (so the work folder is used), command,
  // an unset optional, URL and pinned digest.
  auto run = install({"SSL.zip", "Norvex SSL Tunnel", std::nullopt, "SSL\\setup.exe /S /v/qn",
                      std::nullopt, server.url("/good/SSL.zip"), good_sha},
                     &downloaded);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  // One attempt that succeeds counts exactly the package's bytes.
  EXPECT_EQ(downloaded, good.size());
  EXPECT_EQ(pipeline_lines(run.events),
            (std::vector<std::string>{"STATUS Extracting SSL.zip...", "INFO Extracting SSL.zip",
                                      "STATUS Installing Norvex SSL Tunnel...",
                                      "INFO Installing Norvex SSL Tunnel"}));
  // On success the archive is deleted, while the files extracted from it stay.
  EXPECT_FALSE(fs::exists(work.path() / "SSL.zip"));
  EXPECT_EQ(read_text(work.path() / "SSL" / "readme.txt"), "Norvex SSL Tunnel\n");
  EXPECT_EQ(read_text(work.path() / "installed.txt"), "/S /v/qn\n");  // ran in the work folder
}

TEST_F(Pipeline, FailingInstallerKeepsTheArchive) {
  auto run = install({"SSL.zip", "Norvex SSL Tunnel", std::nullopt, "SSL\\setup.exe /S /v/qn",
                      std::nullopt, server.url("/failing/SSL.zip"), sha256_of(failing)});
  ASSERT_FALSE(run.result.ok());
  // The error quotes the installer's exit code and the whole command line as the request gave it.
  EXPECT_EQ(run.result.error(), "Command failed (exit code: 3): SSL\\setup.exe /S /v/qn");
  // A failed install keeps the downloaded archive in the work folder.
  EXPECT_TRUE(fs::exists(work.path() / "SSL.zip"));
}

TEST_F(Pipeline, ZipTestAndTargetFolder) {
  // Capital ".ZIP" is extracted; no command means no "Installing" lines.
  const fs::path program_data = work.path() / "ProgramData";
  // The target folder is passed as UTF-8 text. Extraction goes there rather than into the work
  // folder.
  auto upper =
      install({"WEBRIX.ZIP", "Webrix Browser Subprocess", platform::path_to_utf8(program_data),
               std::nullopt, std::nullopt, server.url("/good/WEBRIX.ZIP"), good_sha});
  ASSERT_TRUE(upper.result.ok()) << upper.result.error();
  EXPECT_EQ(
      pipeline_lines(upper.events),
      (std::vector<std::string>{"STATUS Extracting WEBRIX.ZIP...", "INFO Extracting WEBRIX.ZIP"}));
  EXPECT_TRUE(fs::exists(program_data / "SSL" / "setup.exe"));
  // The archive is still downloaded into the work folder and removed from it after a successful
  // extraction.
  EXPECT_FALSE(fs::exists(work.path() / "WEBRIX.ZIP"));

  // Not a ".zip" name: downloaded and its command run without extraction.
  auto plain = install({"tool.bin", "Tool", std::nullopt, "echo ran > ran.txt", std::nullopt,
                        server.url("/good/tool.bin"), good_sha});
  ASSERT_TRUE(plain.result.ok()) << plain.result.error();
  EXPECT_EQ(pipeline_lines(plain.events),
            (std::vector<std::string>{"STATUS Installing Tool...", "INFO Installing Tool"}));
  // The command runs with the work folder as its current folder, so its redirect creates ran.txt
  // there.
  EXPECT_TRUE(fs::exists(work.path() / "ran.txt"));
}

TEST_F(Pipeline, DownloadFailuresStopBeforeExtraction) {
  // The counter starts at 1 so that the check below shows the pipeline sets it to 0 when the
  // server answers 404.
  std::uint64_t downloaded = 1;
  auto missing = install({"SSL.zip", "Norvex SSL Tunnel", std::nullopt, "SSL\\setup.exe",
                          std::nullopt, server.url("/nowhere/SSL.zip"), good_sha},
                         &downloaded);
  ASSERT_FALSE(missing.result.ok());
  EXPECT_EQ(downloaded, 0u);
  EXPECT_EQ(missing.result.error(),
            "Server returned HTTP 404 Not Found for " + server.url("/nowhere/SSL.zip"));
  // No extraction or install line may appear once the download has failed.
  for (const auto& line : pipeline_lines(missing.events)) {
    EXPECT_EQ(line.find("Extracting"), std::string::npos) << line;
    EXPECT_EQ(line.find("Installing"), std::string::npos) << line;
  }
  EXPECT_FALSE(fs::exists(work.path() / "SSL.zip"));

  // An empty file ID is an invalid one.
  auto empty = install({"SSL.zip", "Norvex SSL Tunnel", std::nullopt, std::nullopt, std::nullopt,
                        "", good_sha, std::nullopt, DownloadSource::FileShare});
  // With the file-share source, an empty locator is rejected with this message.
  EXPECT_EQ(empty.result.error(), "Invalid Google Drive ID for: SSL.zip");

  // A digest that does not match: deleted, never extracted; what the three attempts received
  // still counts as downloaded.
  auto tampered = install({"SSL.zip", "Norvex SSL Tunnel", std::nullopt, "SSL\\setup.exe",
                           std::nullopt, server.url("/good/SSL.zip"), std::string(64, 'f')},
                          &downloaded);
  ASSERT_FALSE(tampered.result.ok());
  // All three attempts receive the full package before each digest check fails, and the counter
  // adds them up: 3 × good.size().
  EXPECT_EQ(downloaded, 3 * good.size());
  // Only the start of the message is checked, by requiring rfind to match at position 0.
  EXPECT_EQ(tampered.result.error().rfind("Checksum mismatch for SSL.zip", 0), 0u);
  // A package whose digest does not match is never extracted.
  EXPECT_FALSE(fs::exists(work.path() / "SSL"));

  // An archive larger than the size the request expects: refused before anything is stored.
  auto larger = install({"SSL.zip", "Norvex SSL Tunnel", std::nullopt, "SSL\\setup.exe",
                         std::nullopt, server.url("/good/SSL.zip"), good_sha, good.size() - 1},
                        &downloaded);
  ASSERT_FALSE(larger.result.ok());
  // The server announces good.size() bytes, one more than expected. The download is refused from
  // that figure, and downloaded drops from 3 × good.size() to 0 because no body bytes were
  // counted.
  EXPECT_EQ(larger.result.error(),
            "SSL.zip is larger than its expected size of " + std::to_string(good.size() - 1) +
                " bytes (the server announced " + std::to_string(good.size()) +
                " bytes); the download was refused");
  EXPECT_EQ(downloaded, 0u);
  EXPECT_FALSE(fs::exists(work.path() / "SSL.zip"));
  EXPECT_FALSE(fs::exists(work.path() / "SSL"));
}

// The request's source decides where the locator goes, whatever it looks like: a file ID is
// fetched from the file-sharing service as it stands, also one that reads like a URL.
TEST_F(Pipeline, TheRequestsSourceDecidesWhereTheLocatorGoes) {
  std::vector<std::string> ids;
  // The file-share route records each id parameter it receives, so the test sees exactly which
  // locator reached it.
  server.http.Get("/uc", [&](const httplib::Request& req, httplib::Response& res) {
    ids.push_back(req.get_param_value("id"));
    res.set_content(good, "application/zip");
  });
  // Both bases point at the same loopback server, so mirror and file-share requests are told apart
  // only by route.
  DownloadSources sources{server.base(), server.base(), quick_timings, quick_timings};
  struct Case {
    std::string locator;
    DownloadSource source;
  };
  // The file-share cases include URLs with a mixed-case scheme, with and without a port. All of
  // them must still go to /uc as plain ids.
  const Case cases[] = {
      {server.url("/good/SSL.zip"), DownloadSource::Mirror},
      {"HTTP://127.0.0.1:" + std::to_string(server.port) + "/good/SSL.zip",
       DownloadSource::FileShare},
      {"Https://127.0.0.1/good/SSL.zip", DownloadSource::FileShare},
      {server.url("/good/SSL.zip"), DownloadSource::FileShare},
  };
  for (const auto& [locator, source] : cases) {
    SCOPED_TRACE(locator);
    ids.clear();
    // Hits and ids are reset for each case, so each expectation sees only that case's requests.
    server.hits = 0;
    auto run = run_task([&](EventSender tx, asio::thread_pool& pool) {
      return install_package({"SSL.zip", "Norvex SSL Tunnel", std::nullopt, std::nullopt,
                              std::nullopt, locator, good_sha, std::nullopt, source},
                             tx, pool, sources, work.path());
    });
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    const bool mirror = source == DownloadSource::Mirror;
    EXPECT_EQ(server.hits, mirror ? 1 : 0);
    // A mirror case fetches /good/ once and sends no id. A file-share case never touches /good/
    // and passes the locator unchanged as the id.
    EXPECT_EQ(ids, mirror ? std::vector<std::string>{} : std::vector<std::string>{locator});
    // The extracted folder is removed so that the next case starts without it.
    fs::remove_all(work.path() / "SSL");
  }
}

TEST_F(Pipeline, RequestWithoutDigestIsRefusedBeforeAnyDownload) {
  // Both a URL and a bare file id are refused when the pinned digest is empty.
  for (const std::string& locator : {server.url("/good/SSL.zip"), std::string("1FileId")}) {
    auto run = install({"SSL.zip", "Norvex SSL Tunnel", std::nullopt, "SSL\\setup.exe /S /v/qn",
                        std::nullopt, locator, ""});
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(), "No SHA-256 pinned for SSL.zip");
    // Not even a status line is emitted: the refusal comes before any download starts.
    EXPECT_TRUE(run.events.empty()) << locator;
  }
  EXPECT_EQ(server.hits, 0);
  // Nothing is requested and nothing is written into the work folder.
  EXPECT_TRUE(fs::is_empty(work.path()));
}

// The installers' exit codes as the command interpreter passes them on: under Windows the whole
// 32-bit code, under the POSIX stand-in its low byte (3010 arrives as 194, 1618 as 82).
#ifdef _WIN32
constexpr const char* restart_code = "3010";
constexpr const char* busy_code = "1618";
// Counts its runs in runs.txt; finds another installation running the first time only.
constexpr const char* busy_once =
    "echo run>> runs.txt & if exist busy (exit 0) else (echo busy> busy & exit 1618)";
constexpr const char* busy_always = "echo run>> runs.txt & exit 1618";
#else
// A POSIX shell keeps the low 8 bits of the status: 3010 − 11 × 256 = 194 and 1618 − 6 × 256 = 82.
constexpr const char* restart_code = "194";
constexpr const char* busy_code = "82";
// The first run finds no busy marker, creates it and exits 1618. The second finds it and exits 0.
// Each run appends one line to runs.txt.
constexpr const char* busy_once =
    "echo run >> runs.txt; [ -f busy ] && exit 0; : > busy; exit 1618";
// Exits 1618 on every run, so the one retry also fails.
constexpr const char* busy_always = "echo run >> runs.txt; exit 1618";
#endif

// The installer run to its end on a runtime of its own.
Result<InstallerRun> run_to_end(
    const std::string& command, const fs::path& work, const EventSender& events,
    std::chrono::milliseconds busy_pause = default_installer_busy_pause) {
  // A fresh runtime is used for each call. get() blocks until the coroutine has set the promise.
  Runtime runtime(1, 1);
  std::promise<Result<InstallerRun>> out;
  // The coroutine takes its arguments by value, so they live in its frame after spawn returns. out
  // is a reference, which stays valid because this function waits on its future before returning.
  runtime.spawn([](std::string command, fs::path work, EventSender events, asio::thread_pool& pool,
                   std::chrono::milliseconds pause,
                   std::promise<Result<InstallerRun>>& out) -> asio::awaitable<void> {
    out.set_value(co_await run_install_command(command, work, events, pool, pause, Panic::Install));
  }(command, work, events, runtime.blocking_pool(), busy_pause, out));
  return out.get_future().get();
}

TEST(RunInstallCommand, ExitCodesAsWindowsMeansThem) {
  struct Case {
    const char* command;
    bool ok;
    bool restart_required;
  };
  // 0 is plain success, 3010 and 1641 succeed but require a restart, and 1603, 1 and 1619 fail.
  const Case cases[] = {
      {"exit 0", true, false},     {"exit 3010", true, true}, {"exit 1641", true, true},
      {"exit 1603", false, false}, {"exit 1", false, false},  {"exit 1619", false, false},
  };
  // One channel is shared by every case and drained once at the end to show that none of these
  // codes emitted an event.
  auto [tx, rx] = make_channel<TaskEvent>();
  for (const auto& c : cases) {
    TempDir work;
    auto run = run_to_end(c.command, work.path(), tx);
    ASSERT_EQ(run.ok(), c.ok) << c.command;
    if (run) {
      EXPECT_EQ(run.value().restart_required, c.restart_required) << c.command;
    } else {
      EXPECT_EQ(run.error().rfind("Command failed (exit code: ", 0), 0u) << run.error();
    }
  }
  TempDir work;
  // The failure message format is "Command failed (exit code: N): " followed by the command.
  EXPECT_EQ(run_to_end("exit 1", work.path(), tx).error(), "Command failed (exit code: 1): exit 1");
  EXPECT_TRUE(rx.drain().empty());  // nothing to say for any of them
}

TEST(RunInstallCommand, AnotherInstallationRunningIsTriedOnceMore) {
  struct Case {
    const char* command;
    bool ok;
  };
  // busy_once succeeds on its retry; busy_always still fails after it, with the busy code in the
  // error.
  for (const Case& c : {Case{busy_once, true}, Case{busy_always, false}}) {
    TempDir work;
    auto [tx, rx] = make_channel<TaskEvent>();
    auto run = run_to_end(c.command, work.path(), tx, std::chrono::milliseconds(10));
    EXPECT_EQ(run.ok(), c.ok) << c.command;
    if (!run) {
      EXPECT_EQ(run.error(),
                fmt::format("Command failed (exit code: {}): {}", busy_code, c.command));
    }
    // Two runs, one warning between them.
    std::string runs = read_text(work.path() / "runs.txt");
    // Exactly two runs happen even when the installer is still busy: only one retry is made.
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 2) << c.command;
    const auto lines = log_lines(rx.drain());
    ASSERT_EQ(lines.size(), 1u) << c.command;
    // The 10 ms pause passed above appears in the text as "0.01 s".
    EXPECT_EQ(lines[0], fmt::format("WARNING Another installation is in progress (exit code {}); "
                                    "trying again in 0.01 s: {}",
                                    busy_code, c.command));
  }
}

// An installer starts in the operation's work folder, with TEMP and TMP in a folder of its
// own there, never the ones this process has (as SYSTEM C:\Windows\Temp, where standard users
// can create folders and files before an installer does).
TEST(RunInstallCommand, TemporaryFolderIsInTheWorkFolder) {
  TempDir work;
  // Both variables are set in this process, so the test can show the installer does not inherit
  // them.
  EnvOverride temp("TEMP", "inherited temp"), tmp("TMP", "inherited tmp");
#ifdef _WIN32
  const std::string command = test_child_path() + " env TEMP env TMP cwd > seen.txt";
#else
  // The child path is quoted so that a path containing spaces stays one word for the shell.
  const std::string command = "'" + test_child_path() + "' env TEMP env TMP cwd > seen.txt";
#endif
  auto [tx, rx] = make_channel<TaskEvent>();
  auto run = run_to_end(command, work.path(), tx);
  ASSERT_TRUE(run.ok()) << run.error();
  std::vector<std::string> seen;
  std::istringstream lines(read_text(work.path() / "seen.txt"));
  for (std::string line; std::getline(lines, line);) {
    // Drops a trailing carriage return so CRLF output compares like LF output.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    seen.push_back(line);
  }
  ASSERT_EQ(seen.size(), 3u);
  const fs::path temp_folder = work.path() / installer_temp_folder;
  ASSERT_TRUE(fs::is_directory(temp_folder));
  // fs::equivalent compares the folders themselves, so different spellings of one folder match.
  // Its error_code form returns false instead of throwing.
  const auto same = [](const std::string& seen, const fs::path& expected) {
    std::error_code ec;
    return fs::equivalent(platform::path_from_utf8(seen), expected, ec);
  };
  EXPECT_TRUE(same(seen[0], temp_folder)) << "TEMP " << seen[0];
  EXPECT_TRUE(same(seen[1], temp_folder)) << "TMP " << seen[1];
  EXPECT_TRUE(same(seen[2], work.path())) << "current folder " << seen[2];
  // The override seen by this process is unchanged after the installer has run.
  EXPECT_EQ(platform::env_value("TEMP"), "inherited temp");  // this process keeps its own
}

TEST_F(Pipeline, RestartRequestsAndABusyInstallerSucceed) {
  struct Case {
    const char* path;
    // The reference binds to the fixture's restart or busy_once member, which outlives the cases
    // array.
    const std::string& package;
    std::string last_line;  // after "INFO Installing Norvex SSL Tunnel"
    bool restart_required;
  };
  const Case cases[] = {
      {"/restart/SSL.zip", restart,
       std::string("INFO Norvex SSL Tunnel installed; restart required (exit code ") +
           restart_code + ")",
       true},
      {"/busy/SSL.zip", busy_once,
       fmt::format("WARNING Another installation is in progress (exit code {}); trying again in "
                   "0.01 s: SSL\\setup.exe /S /v/qn",
                   busy_code),
       false},
  };
  for (const auto& c : cases) {
    TempDir folder;
    // Each case gets an empty work folder, so its checks on installed.txt and SSL.zip see only
    // that case's run.
    work_folder = folder.path();
    auto run = install({"SSL.zip", "Norvex SSL Tunnel", std::nullopt, "SSL\\setup.exe /S /v/qn",
                        std::nullopt, server.url(c.path), sha256_of(c.package)});
    ASSERT_TRUE(run.result.ok()) << c.path << ": " << run.result.error();
    EXPECT_EQ(run.result.value().restart_required, c.restart_required) << c.path;
    const auto lines = pipeline_lines(run.events);
    ASSERT_FALSE(lines.empty());
    // For the busy package, the warning is the last line. The successful retry adds no line of its
    // own.
    EXPECT_EQ(lines.back(), c.last_line);
    EXPECT_EQ(read_text(folder.path() / "installed.txt"), "/S /v/qn\n");  // the installer ran
    EXPECT_FALSE(fs::exists(folder.path() / "SSL.zip"));
  }
}

}  // namespace
}  // namespace deskforge
