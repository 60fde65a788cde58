#include "workflows/catalogue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>

#include "downloader/loopback_server.h"
#include "installer/package_pipeline.h"
#include "platform/platform.h"
#include "support/paths.h"
#include "support/prebuilt_fixtures.h"

namespace deskforge {
namespace {

namespace fs = std::filesystem;
using namespace deskforge::testing;

TEST(Catalogue, RowsInFullSetupOrder) {
  const auto rows = package_catalogue("D:\\Data");
  const char* names[] = {"KeldaneDesktop.zip", "SSL.zip",   "webrix.zip",
                         "Lumidor.zip",        "Utils.zip", "norvex.zip"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].archive_name, names[i]);
    // Only the tools archive has a password; only the browser runtime a folder of its own.
    EXPECT_EQ(rows[i].password.has_value(), rows[i].archive_name == "Utils.zip");
    EXPECT_EQ(rows[i].extract_dir.has_value(), rows[i].archive_name == "webrix.zip");
  }
  EXPECT_EQ(rows[2].extract_dir, "D:\\Data");
  EXPECT_EQ(rows[4].password, std::string(archive_password()));
  EXPECT_EQ(rows[1].install_command, "SSL\\setup.exe /S /v/qn");
  EXPECT_FALSE(rows[5].install_command);
}

// A build with a package manifest (the demo's and the tests') pins every package and knows its
// file ID; a release build, without one, neither: its digests come from the agency.
bool built_with_manifest() {
  return !package_sha256("SSL.zip").empty();
}

TEST(Catalogue, Locators) {
  EXPECT_EQ(package_locator(DownloadSource::Mirror, "SSL.zip"),
            std::string(mirror_base_url()) + "/SSL.zip");
  EXPECT_EQ(package_locator(DownloadSource::FileShare, "SSL.zip").size(),
            built_with_manifest() ? 33u : 0u);
  EXPECT_EQ(package_locator(DownloadSource::Mirror, "ssl.zip"), "");
  EXPECT_EQ(package_locator(DownloadSource::FileShare, "SSL"), "");
  for (const auto& row : package_catalogue("C:\\ProgramData")) {
    EXPECT_EQ(package_locator(DownloadSource::Mirror, row.archive_name).rfind("http://", 0), 0u);
    EXPECT_NE(package_locator(DownloadSource::FileShare, row.archive_name).rfind("http", 0), 0u);
    // Every package is pinned (64 lower-case hexadecimal digits), or none is.
    const std::string digest = package_sha256(row.archive_name);
    EXPECT_EQ(digest.size(), built_with_manifest() ? 64u : 0u) << row.archive_name;
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
  }
}

// The request carries the user's source; a mirror given for the run replaces the build's for
// the archives the catalogue knows, never a file ID.
TEST(Catalogue, RequestsCarryTheSourceAndTheRunsMirror) {
  const PackageSpec ssl = package_catalogue("C:\\ProgramData")[1];
  PackageSpec unknown = ssl;
  unknown.archive_name = "unknown.zip";
  struct Case {
    const PackageSpec& entry;
    DownloadSource source;
    std::string mirror_url;
    std::string locator;
  };
  const Case cases[] = {
      {ssl, DownloadSource::Mirror, "", std::string(mirror_base_url()) + "/SSL.zip"},
      {ssl, DownloadSource::Mirror, "http://127.0.0.1:1", "http://127.0.0.1:1/SSL.zip"},
      {ssl, DownloadSource::FileShare, "http://127.0.0.1:1",
       package_locator(DownloadSource::FileShare, "SSL.zip")},
      {unknown, DownloadSource::Mirror, "http://127.0.0.1:1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locator);
    const PackageRequest request = package_request(c.entry, c.source, c.mirror_url);
    EXPECT_EQ(request.source, c.source);
    EXPECT_EQ(request.locator, c.locator);
  }
}

// The size and digest a request carries are the settings' for its archive, in either source;
// without a size there, none, and no limit on the download.
TEST(Catalogue, RequestsCarryTheSettingsSizeAndDigest) {
  const auto catalogue = package_catalogue("C:\\ProgramData");
  Settings settings = built_in_settings();
  for (auto& package : settings.packages) {
    if (package.archive_name == "SSL.zip") {
      package.size = 18234112;
      package.sha256 = std::string(64, 'c');
    }
  }
  for (const DownloadSource source : {DownloadSource::Mirror, DownloadSource::FileShare}) {
    const PackageRequest ssl = package_request(catalogue[1], source, settings);
    EXPECT_EQ(ssl.expected_size, std::optional<std::uint64_t>(18234112));
    EXPECT_EQ(ssl.expected_sha256, std::string(64, 'c'));
    EXPECT_EQ(package_request(catalogue[0], source, settings).expected_size, std::nullopt);
    EXPECT_EQ(package_request(catalogue[1], source).expected_size, std::nullopt);
  }
  PackageSpec unknown = catalogue[1];
  unknown.archive_name = "unknown.zip";
  EXPECT_EQ(package_request(unknown, DownloadSource::Mirror, settings).expected_size, std::nullopt);
}

// The demo packages and the digests the build takes from the manifest must agree.
std::map<std::string, std::string> build_demo_packages(const fs::path& out) {
#ifdef DESKFORGE_PREBUILT_FIXTURES
  // The same script's output, made at build time.
  fs::copy(prebuilt_fixture("demo"), out, fs::copy_options::recursive);
  std::map<std::string, std::string> built;
  std::ifstream in(prebuilt_fixture("demo_digests.txt"));
  for (std::string name, digest; in >> name >> digest;) built[name] = digest;
  return built;
#endif
  const std::string cmd = std::string("python3 ") +
                          DESKFORGE_PROJECT_DIR "/demo/build_packages.py '" + out.string() +
                          "' --digests";
  std::map<std::string, std::string> digests;
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  char name[256], digest[128];
  while (pipe && std::fscanf(pipe, "%255s %127s", name, digest) == 2) digests[name] = digest;
  if (pipe) ::pclose(pipe);
  return digests;
}

TEST(DemoPackages, ManifestMatchesTheBuiltArchives) {
  if (!built_with_manifest()) GTEST_SKIP() << "this build carries no package manifest";
  TempDir out;
  const auto digests = build_demo_packages(out.path());
  ASSERT_EQ(digests.size(), 6u);
  for (const auto& [name, digest] : digests) {
    EXPECT_EQ(package_sha256(name), digest)
        << name << ": rebuild the manifest from demo/build_packages.py --digests";
  }
}

TEST(DemoPackages, EncryptedToolsArchiveInstallsThroughThePipeline) {
  TempDir www, work;
  const auto digests = build_demo_packages(www.path());
  LoopbackServer mirror;
  mirror.http.set_mount_point("/", www.path().string());
  mirror.start();
  PackageRequest request =
      package_request(package_catalogue("C:\\ProgramData")[4], DownloadSource::Mirror);
  EXPECT_EQ(request.locator, std::string(mirror_base_url()) + "/Utils.zip");
  EXPECT_EQ(request.password, std::string(archive_password()));
  request.locator = mirror.url("/Utils.zip");  // the test's own mirror
  request.expected_sha256 = digests.at("Utils.zip");
  auto run = run_task([&](EventSender tx, asio::thread_pool& pool) {
    return install_package(request, tx, pool,
                           DownloadSources{mirror.base(), {}, quick_timings, quick_timings},
                           work.path());
  });
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_TRUE(fs::exists(work.path() / "YQT.xml"));
  EXPECT_TRUE(fs::exists(work.path() / "Utils" / "Desktop" / "desktop.ini"));
  EXPECT_FALSE(fs::exists(work.path() / "Utils.zip"));
}

}  // namespace
}  // namespace deskforge
