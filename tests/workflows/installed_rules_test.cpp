// Installed rules: versions compared part by part, uninstall entries in both registry views of
// the stand-in hives, and a program file's version.
#include "workflows/installed_rules.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/installed_software.h"
#include "platform/registry.h"
#include "support/env_override.h"
#include "support/paths.h"
#include "support/sandbox.h"

namespace deskforge {
namespace {

using namespace deskforge::testing;

// Each case gives the expected sign of comparing a with b, and the loop checks it both ways round,
// so reversing the arguments must flip the sign. "2.10" against "2.9" gives 1: the parts compare
// as numbers (10 > 9), not as text.
TEST(InstalledRules, VersionsComparePartByPart) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"2.4", "2.4.0.0", 0}, {"2.10", "2.9", 1},   {"2.4.1", "2.4", 1}, {"1", "1.0.1", -1},
      {"5.1.0", "5.1", 0},   {"10.0b", "10.0", 0}, {"", "0", 0},        {"7.2.0", "7.3", -1},
  };
  for (const auto& c : cases) {
    const int result = compare_versions(c.a, c.b);
    // (result > 0) - (result < 0) folds any result to -1, 0 or 1, so compare_versions may return
    // any negative or positive number.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ((compare_versions(c.b, c.a) > 0) - (compare_versions(c.b, c.a) < 0), -c.sign);
  }
}

#ifndef _WIN32
// The stand-in hives in a folder of the test; on Windows the machine's uninstall key is not
// the test's to change.
TEST(InstalledRules, UninstallEntriesOfBothViewsAndFileVersions) {
  TempDir hives;
  // The registry variable points at this test's own folder, so every key created below lands
  // there.
  EnvOverride registry("DESKFORGE_REGISTRY_DIR", hives.path().string());
  // The file cases expect {ProgramFilesX86} to resolve to this sandbox's program_files(), where
  // the tunnel file is written.
  Sandbox sandbox;
  using platform::RegistryKey;
  using platform::RegistryRoot;
  const std::string native = platform::uninstall_key;
  // The 32-bit view's uninstall path, written out, so entries under it show that installed_version
  // searches both views.
  const std::string wow = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  const auto entry = [](const std::string& path, const std::string& name,
                        const std::string& version) {
    auto key = RegistryKey::create(RegistryRoot::LocalMachine, path, platform::key_all_access);
    ASSERT_TRUE(key) << key.error();
    ASSERT_TRUE(key.value().set_string("DisplayName", name));
    // An empty version leaves DisplayVersion unset, which the "Keldane Desktop" case depends on.
    if (!version.empty()) {
      ASSERT_TRUE(key.value().set_string("DisplayVersion", version));
    }
  };
  entry(native + "\\{SSL}", "Norvex SSL Tunnel", "2.4.1");
  // Two subkeys carry the same display name with different versions, so the lookup must pick the
  // highest one that meets the minimum.
  entry(wow + "\\Lumidor", "Norvex Lumidor", "5.0.9");
  entry(wow + "\\Lumidor-new", "Norvex Lumidor", "5.2");
  entry(native + "\\NoVersion", "Keldane Desktop", "");
  const auto tunnel = sandbox.program_files() / "Norvex" / "SSL Tunnel" / "NorvexSslTunnel.exe";
  std::filesystem::create_directories(tunnel.parent_path());
  // installed_version is expected to read 2.4.1 from this text, while plain.exe below carries no
  // version and gives nullopt.
  std::ofstream(tunnel) << "#!/bin/sh\nexit 0\n# FileVersion=2.4.1\n";
  const auto plain = sandbox.program_files() / "plain.exe";
  std::ofstream(plain) << "no version here\n";

  struct Case {
    InstalledRule rule;
    std::optional<std::string> found;
  };
  // Each rule is display name, file and minimum version, and found is the version returned or
  // nullopt. For the 32-bit case with minimum 5.1, 5.0.9 falls short and 5.2 holds, so the answer
  // is 5.2. The file cases accept both separator styles, and a minimum of 2.4.2 against 2.4.1
  // gives nullopt.
  const Case cases[] = {
      {{"Norvex SSL Tunnel", "", "2.4"}, "2.4.1"},
      {{"norvex ssl tunnel", "", "2.4.1"}, "2.4.1"},  // the name ignoring case
      {{"Norvex SSL Tunnel", "", "2.5"}, std::nullopt},
      {{"Norvex Lumidor", "", "5.1"}, "5.2"},        // the 32-bit view, the highest that holds
      {{"Keldane Desktop", "", "0"}, std::nullopt},  // no DisplayVersion
      {{"Norvex", "", "0"}, std::nullopt},           // the whole name only
      {{"", "{ProgramFilesX86}\\Norvex\\SSL Tunnel\\NorvexSslTunnel.exe", "2.4"}, "2.4.1"},
      {{"", "{ProgramFilesX86}/Norvex/SSL Tunnel/NorvexSslTunnel.exe", "2.4.2"}, std::nullopt},
      {{"", "{ProgramFilesX86}\\plain.exe", "0"}, std::nullopt},
      {{"", "{ProgramFilesX86}\\missing.exe", "0"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installed_version(c.rule), c.found)
        << c.rule.display_name << c.rule.file << " " << c.rule.min_version;
  }
}
#endif

}  // namespace
}  // namespace deskforge
