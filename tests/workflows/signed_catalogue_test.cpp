// The signed catalogue: what a workstation accepts from the mirror, end to end. The demo
// packages on a loopback mirror with a catalogue made by make_catalogue and signed with the
// `openssl` command line in the test's folder; an SSL Tunnel installation against each case.
#include "workflows/signed_catalogue.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "downloader/loopback_server.h"
#include "platform/platform.h"
#include "support/env_override.h"
#include "support/events.h"
#include "support/paths.h"
#include "support/sandbox.h"
#include "support/stand_in_programs.h"
#include "workflows/operations.h"

namespace deskforge {
namespace {

namespace fs = std::filesystem;
using namespace deskforge::testing;
using Clock = std::chrono::system_clock;

TEST(CatalogueFormat, ParsesWhatMakeCatalogueWritesAndRefusesTheRest) {
  const std::string digest(64, 'a');
  const std::string good = fmt::format(
      R"({{"serial": 7, "created": "2026-12-14T09:30:00Z", "packages": {{"SSL.zip": {{"sha256":
      "{}", "size": 12, "version": "2.4", "installed": {{"display_name": "Norvex SSL Tunnel",
      "min_version": "2.4"}}}}}}}})",
      digest);
  auto parsed = parse_catalogue(good);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed.value().serial, 7u);
  EXPECT_EQ(utc_timestamp(parsed.value().created_time), "2026-12-14T09:30:00Z");
  ASSERT_EQ(parsed.value().packages.size(), 1u);
  EXPECT_EQ(parsed.value().packages[0].size, 12u);
  EXPECT_EQ(parsed.value().packages[0].installed, (InstalledRule{"Norvex SSL Tunnel", "", "2.4"}));
  struct Case {
    std::string text;
    std::string error;
  };
  const auto with_package = [](const std::string& package) {
    return R"({"serial": 1, "created": "2026-01-01T00:00:00Z", "packages": {"SSL.zip": )" +
           package + "}}";
  };
  const Case cases[] = {
      {"{", "does not parse: not valid JSON at byte 2"},
      {"[]", "does not parse: expected a JSON object"},
      {R"({"serial": -1, "created": "2026-01-01T00:00:00Z", "packages": {}})",
       "does not parse: serial: expected a whole number of at least 0"},
      {R"({"serial": 1, "created": "2026-02-30T00:00:00Z", "packages": {}})",
       "does not parse: created: expected a UTC time YYYY-MM-DDTHH:MM:SSZ"},
      {R"({"serial": 1, "created": "2026-01-01T00:00:00Z", "packages": {}, "extra": 1})",
       "does not parse: catalogue: unknown key \"extra\" (known: serial, created, packages)"},
      {R"({"serial": 1, "created": "2026-01-01T00:00:00Z", "packages": {"ssl.zip": {}}})",
       "does not parse: packages/ssl.zip: not an archive of the catalogue (known: "
       "KeldaneDesktop.zip, SSL.zip, webrix.zip, Lumidor.zip, Utils.zip, norvex.zip)"},
      {with_package(R"({"size": 1})"), "does not parse: packages/SSL.zip: \"sha256\" is missing"},
      {with_package(R"({"sha256": "abc"})"),
       "does not parse: packages/SSL.zip/sha256: not 64 hexadecimal digits: \"abc\""},
      {with_package(R"({"sha256": ")" + digest + R"(", "installed": {"min_version": "1"}})"),
       "does not parse: packages/SSL.zip/installed: expected either \"display_name\" or "
       "\"file\""},
  };
  for (const auto& c : cases) {
    auto refused = parse_catalogue(c.text);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error(), c.error);
  }
}

TEST(CatalogueFormat, TimestampsRoundTrip) {
  const auto time = Clock::time_point(std::chrono::seconds(1797240600));
  EXPECT_EQ(utc_timestamp(time), "2026-12-14T09:30:00Z");
  EXPECT_EQ(utc_timestamp(Clock::time_point()), "1970-01-01T00:00:00Z");
}

#ifdef _WIN32
// Wine runs no `openssl`; the Windows verification runs the same verdicts on fixed keys and
// signatures in the crypto tests.
TEST(CatalogueMirror, RunsOnPosixOnly) {
  GTEST_SKIP() << "the keys and signatures are made with the openssl command line";
}
#else

// Runs a shell command line; true when it exits with 0.
bool shell(const std::string& line) {
  return std::system(line.c_str()) == 0;
}

std::string quoted_path(const fs::path& path) {
  return "'" + path.string() + "'";
}

// The demo workstation with the demo packages on a loopback mirror, keys made with openssl,
// and the registry's stand-in hives in a folder of the test.
struct CatalogueMirror : ::testing::Test {
  TempDir work, www, keys, hives;
  Sandbox sandbox;
  platform::ProgramFolderOverride work_hook{work.path()};
  EnvOverride registry{"DESKFORGE_REGISTRY_DIR", hives.path().string()};
  StandInPrograms programs;
  std::unique_ptr<LoopbackServer> mirror;
  std::mutex requests_mutex;
  std::vector<std::string> requests;
  std::optional<RunSummary> summary;  // the last run's

  void SetUp() override {
    programs.add("taskkill", "exit 128\n");
    programs.add("msiexec", "[ -f \"$3\" ] || exit 1619\nexit 0\n");
    ASSERT_TRUE(shell(std::string("python3 ") + DESKFORGE_PROJECT_DIR + "/demo/build_packages.py " +
                      quoted_path(www.path()) + " >/dev/null"));
    for (const char* name : {"old", "new", "other"}) {
      const auto key = quoted_path(keys.path() / (std::string(name) + ".key"));
      const auto pem = quoted_path(keys.path() / (std::string(name) + ".pem"));
      ASSERT_TRUE(shell("openssl ecparam -name prime256v1 -genkey -noout -out " + key +
                        " && openssl ec -in " + key + " -pubout -out " + pem + " 2>/dev/null"));
    }
    mirror = std::make_unique<LoopbackServer>();
    mirror->http.set_mount_point("/", www.path().string());
    mirror->http.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(requests_mutex);
      if (req.method == "GET") requests.push_back(req.path);
    });
    mirror->start();
  }

  std::string public_key(const std::string& name) {
    return read_text(keys.path() / (name + ".pem"));
  }

  // Publishes `text` as the catalogue, signed with the key `signer` ("" for no signature).
  void publish(const std::string& text, const std::string& signer) {
    const auto catalogue = www.path() / std::string(catalogue_file_name);
    const auto signature = www.path() / (std::string(catalogue_file_name) + ".sig");
    std::ofstream(catalogue, std::ios::binary) << text;
    fs::remove(signature);
    if (signer.empty()) return;
    ASSERT_TRUE(shell("openssl dgst -sha256 -sign " + quoted_path(keys.path() / (signer + ".key")) +
                      " -out " + quoted_path(signature) + " " + quoted_path(catalogue)));
  }

  // The catalogue of the mirror's packages, as the build host makes it.
  std::string made(std::uint64_t serial, Clock::time_point created = Clock::now()) {
    auto text = make_catalogue(www.path(), serial, created);
    EXPECT_TRUE(text) << text.error();
    return text ? text.value() : std::string();
  }

  // The operation (an SSL Tunnel installation) with `settings`; the events as lines.
  std::vector<std::string> run(const Settings& settings, Operation operation = Operation::SslTunnel,
                               bool reinstall = false) {
    {
      std::lock_guard lock(requests_mutex);
      requests.clear();
    }
    Runtime runtime(2, 4);
    auto [tx, rx] = make_channel<TaskEvent>();
    OperationInputs inputs;
    inputs.operation = operation;
    inputs.settings = settings;
    inputs.reinstall = reinstall;
    inputs.pcc = "38XX";
    inputs.cid = "123456";
    DownloadSources sources{mirror->base(), mirror->base(), quick_timings, quick_timings};
    runtime.spawn(run_operation(inputs, tx, runtime.blocking_pool(), sources));
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& event : rx.drain()) {
        if (std::holds_alternative<Progress>(event)) continue;
        if (auto* steps = std::get_if<RunSummary>(&event)) summary = *steps;
        lines.push_back(event_line(event));
        if (auto* failed = std::get_if<StepFailed>(&event)) {
          (void)std::move(failed->reply).send(false);
        }
        if (std::holds_alternative<Finished>(event)) return lines;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the operation did not finish";
    return lines;
  }

  std::vector<std::string> fetched() {
    std::lock_guard lock(requests_mutex);
    return requests;
  }
};

TEST_F(CatalogueMirror, EachCaseIsAcceptedOrRefusedWithOneErrorLine) {
  const std::string catalogue_url = mirror->url("/deskforge-catalogue.json");
  const std::string refused =
      "ERROR Pre-flight failed, nothing was downloaded or changed: package catalogue " +
      catalogue_url + ": ";
  const std::vector<std::string> catalogue_only = {"/deskforge-catalogue.json",
                                                   "/deskforge-catalogue.json.sig"};
  // The settings' own digests are wrong: only the catalogue's let a package through.
  Settings settings = built_in_settings();
  for (auto& package : settings.packages) package.sha256 = std::string(64, '0');
  settings.catalogue_keys = {public_key("old")};
  Settings rolled = settings;
  rolled.catalogue_keys = {public_key("old"), public_key("new")};

  const auto without_ssl = [&](std::uint64_t serial) {
    auto json = nlohmann::ordered_json::parse(made(serial));
    json["packages"].erase("SSL.zip");
    return json.dump(2);
  };
  const auto tomorrow_and_more = Clock::now() + std::chrono::hours(26);
  struct Case {
    const char* name;
    std::function<void()> publish;
    const Settings* settings;
    std::string outcome;  // the ERROR line's reason, or "" when accepted
  };
  const Case cases[] = {
      {"good", [&] { publish(made(7), "old"); }, &settings, ""},
      {"signed by another key", [&] { publish(made(7), "other"); }, &settings,
       "the signature is not verified by the configured key (a byte changed, or signed with "
       "another key)"},
      {"a byte changed in the catalogue",
       [&] {
         std::string text = made(7);
         publish(text, "old");
         text[text.find("\"serial\": 7")] = ' ';
         std::ofstream(www.path() / "deskforge-catalogue.json", std::ios::binary) << text;
       },
       &settings,
       "the signature is not verified by the configured key (a byte changed, or signed with "
       "another key)"},
      {"no signature", [&] { publish(made(7), ""); }, &settings,
       "its signature " + catalogue_url + ".sig is not on the mirror (404 Not Found)"},
      {"no catalogue",
       [&] {
         fs::remove(www.path() / "deskforge-catalogue.json");
         fs::remove(www.path() / "deskforge-catalogue.json.sig");
       },
       &settings, "it is not on the mirror (404 Not Found)"},
      {"the same serial again", [&] { publish(made(7), "old"); }, &settings, ""},
      {"a lower serial after a higher one", [&] { publish(made(6), "old"); }, &settings,
       "its serial 6 is lower than 7, the highest this workstation has accepted (an older "
       "catalogue is never taken back)"},
      {"a package missing", [&] { publish(without_ssl(8), "old"); }, &settings,
       "it has no entry for SSL.zip, which this operation installs"},
      {"dated more than a day ahead", [&] { publish(made(8, tomorrow_and_more), "old"); },
       &settings, "it is dated " + utc_timestamp(tomorrow_and_more) + ", more than a day after"},
      {"signed with the new key, both configured", [&] { publish(made(9), "new"); }, &rolled, ""},
      {"signed with the new key, only the old configured", [&] { publish(made(10), "new"); },
       &settings,
       "the signature is not verified by the configured key (a byte changed, or signed with "
       "another key)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    const auto lines = run(*c.settings);
    ASSERT_FALSE(lines.empty());
    if (c.outcome.empty()) {
      EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                             [](const std::string& line) {
                               return line.starts_with("INFO Package catalogue: serial ");
                             }),
                lines.end());
      EXPECT_EQ(lines.back(), "FINISHED 2 ok");
      const auto got = fetched();
      EXPECT_NE(std::find(got.begin(), got.end(), "/SSL.zip"), got.end());
      fs::remove_all(sandbox.path() / "C");
      continue;
    }
    // One ERROR line, the operation failed, nothing fetched but the catalogue, nothing placed.
    ASSERT_EQ(lines.size(), 3u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(lines[0].substr(0, refused.size() + c.outcome.size()), refused + c.outcome);
    EXPECT_EQ(lines[1], "STATUS " + std::string(terminated_status(Operation::SslTunnel)));
    EXPECT_EQ(lines[2], "FINISHED 2 failed");
    const auto got = fetched();
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [&](const std::string& path) {
      return std::find(catalogue_only.begin(), catalogue_only.end(), path) != catalogue_only.end();
    })) << fmt::format("{}", fmt::join(got, ", "));
    EXPECT_FALSE(fs::exists(sandbox.path() / "C"));
    EXPECT_TRUE(fs::is_empty(work.path()));
  }
}

// The demo catalogue's installed rules: the programs the installers place, with the versions
// they carry. A second full setup fetches none of those packages; --reinstall fetches them again.
TEST_F(CatalogueMirror, InstalledPackagesAreSkippedUnlessReinstalled) {
  auto json = nlohmann::ordered_json::parse(made(3));
  const std::pair<const char*, const char*> rules[] = {
      {"KeldaneDesktop.zip", "{SystemDrive}\\kd\\swdir\\swrun.exe"},
      {"SSL.zip", "{ProgramFilesX86}\\Norvex\\SSL Tunnel\\NorvexSslTunnel.exe"},
      {"webrix.zip", "{ProgramData}\\Webrix\\webrix.cfg"},
      {"Lumidor.zip", "{ProgramFilesX86}\\Norvex\\Lumidor\\Norvex.Lumidor.App.exe"},
  };
  for (const auto& [archive, file] : rules) {
    json["packages"][archive]["installed"] = {{"file", file}, {"min_version", "1.0"}};
  }
  // A rule on an archive unpacked for the steps after it is never a reason to skip it.
  json["packages"]["Utils.zip"]["installed"] = {{"file", "{SystemDrive}\\kd\\swdir\\swrun.exe"},
                                                {"min_version", "1.0"}};
  publish(json.dump(2), "old");
  Settings settings = built_in_settings();
  settings.catalogue_keys = {public_key("old")};
  const auto packages_fetched = [&] {
    std::vector<std::string> zips;
    for (const auto& path : fetched()) {
      if (path.ends_with(".zip")) zips.push_back(path);
    }
    return zips;
  };
  const std::vector<std::string> all = {"/KeldaneDesktop.zip", "/SSL.zip",   "/webrix.zip",
                                        "/Lumidor.zip",        "/Utils.zip", "/norvex.zip"};

  auto first = run(settings, Operation::FullSetup);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), "FINISHED 0 ok") << fmt::format("{}", fmt::join(first, "\n"));
  EXPECT_EQ(packages_fetched(), all);

  auto second = run(settings, Operation::FullSetup);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back(), "FINISHED 0 ok") << fmt::format("{}", fmt::join(second, "\n"));
  EXPECT_EQ(packages_fetched(), (std::vector<std::string>{"/Utils.zip", "/norvex.zip"}));
  for (const char* line : {"INFO Already installed: Keldane Desktop 7.2.0",
                           "INFO Already installed: Norvex SSL Tunnel 2.4.1",
                           "INFO Already installed: Webrix Browser Subprocess 1.0",
                           "INFO Already installed: Norvex Lumidor 5.1.0"}) {
    EXPECT_NE(std::find(second.begin(), second.end(), line), second.end()) << line;
  }
  const auto summary = std::find_if(second.begin(), second.end(), [](const std::string& line) {
    return line.starts_with("SUMMARY ");
  });
  ASSERT_NE(summary, second.end());
  EXPECT_NE(summary->find("[Keldane Desktop: already_installed]"), std::string::npos) << *summary;
  EXPECT_NE(summary->find("[Norvex Tools & Plugins: done]"), std::string::npos) << *summary;
  ASSERT_TRUE(this->summary);
  const auto text = summary_lines(*this->summary);
  EXPECT_EQ(text[1], "1. Keldane Desktop: already installed");
  EXPECT_EQ(
      text.back().rfind("Total: 9 done, 4 already installed, 0 failed, 0 skipped, 0 not run", 0),
      0u)
      << text.back();

  auto again = run(settings, Operation::FullSetup, /*reinstall=*/true);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back(), "FINISHED 0 ok");
  EXPECT_EQ(packages_fetched(), all);
  EXPECT_EQ(std::count_if(
                again.begin(), again.end(),
                [](const std::string& line) { return line.starts_with("INFO Already installed"); }),
            0);
}

TEST_F(CatalogueMirror, WithoutKeyOrDigestThePreflightNamesWhatToConfigure) {
  Settings settings = built_in_settings();
  for (auto& package : settings.packages) package.sha256.clear();
  const auto lines = run(settings);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "ERROR Pre-flight failed, nothing was downloaded or changed: no SHA-256 is "
            "configured for SSL.zip: give the agency's catalogue key (the MSI's CATALOGKEY, or "
            "\"catalogue_keys\" in the settings file) or its digest "
            "(\"packages/{archive}/sha256\" in the settings file)");
  EXPECT_EQ(lines[2], "FINISHED 2 failed");
  EXPECT_TRUE(fetched().empty());
}

#endif

}  // namespace
}  // namespace deskforge
