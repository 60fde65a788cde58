#include "workflows/settings.h"

// Asio (through the catalogue) must come before anything that includes <windows.h>.
#include "workflows/catalogue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/registry.h"
#include "support/env_override.h"
#include "support/paths.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace deskforge {
namespace {

using deskforge::testing::random_tag;

namespace fs = std::filesystem;
using namespace deskforge::testing;
using platform::RegistryKey;
using platform::RegistryRoot;

const std::string digest_a = std::string(64, 'a');
const std::string digest_b = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";

// `settings` with `archive`'s entry changed by `change`.
template <typename Change>
Settings with_package(Settings settings, std::string_view archive, Change change) {
  for (auto& package : settings.packages) {
    if (package.archive_name == archive) change(package);
  }
  return settings;
}

TEST(Settings, BuiltInValuesAreTheCompiledCatalogue) {
  const auto settings = built_in_settings();
  EXPECT_EQ(settings.mirror_url, mirror_base_url());
  EXPECT_EQ(settings.file_share_url, file_share_base_url());
  EXPECT_EQ(settings.archive_password, archive_password());
  EXPECT_FALSE(settings.file);
  const auto catalogue = package_catalogue("C:\\ProgramData");
  ASSERT_EQ(settings.packages.size(), catalogue.size());
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const auto& package = settings.packages[i];
    const auto& name = catalogue[i].archive_name;
    EXPECT_EQ(package.archive_name, name);
    EXPECT_EQ(package.mirror_url, package_locator(DownloadSource::Mirror, name));
    EXPECT_EQ(package.file_id, package_locator(DownloadSource::FileShare, name));
    EXPECT_EQ(package.sha256, package_sha256(name));
    EXPECT_FALSE(package.size) << name;
    EXPECT_EQ(find_package(settings, name), &package);
  }
  EXPECT_EQ(find_package(settings, "ssl.zip"), nullptr);
}

TEST(Settings, DefaultFileIsBesideTheProgram) {
  EXPECT_EQ(default_settings_file(fs::path("Norvex") / "Deskforge" / "norvex_deskforge.exe"),
            fs::path("Norvex") / "Deskforge" / "deskforge.json");
}

// No message and no --print-config text repeats a secret: passwords in URLs are masked and a
// JSON syntax error does not quote what the parser last read.
TEST(Settings, NoSecretInAnyMessage) {
  const std::string secret = "S3cretMarker";
  const std::vector<std::string> bad_files = {
      "{\"proxy\": \"http://svc:" + secret + "@proxy.example:3128/x\"}",
      "{\"mirror_url\": \"ftp://svc:" + secret + "@mirror.example\"}",
      "{\"file_share_url\": \"http://svc:" + secret + "@drive example\"}",
      "{\"packages\": {\"SSL.zip\": {\"mirror_url\": \"http://svc:" + secret + "@m/\\n\"}}}",
      "{\"archive_password\": \"" + secret + "\x01\"}",
      "{\"archive_password\": " + secret + "}",
      "{\"archive_password\": \"" + secret + "\" \"mirror_url\": \"http://a\"}",
  };
  TempDir dir;
  const auto file = dir.path() / "deskforge.json";
  for (const auto& content : bad_files) {
    write_text(file, content);
    auto settings = with_settings_file(built_in_settings(), file, SettingsFile::Named);
    ASSERT_FALSE(settings.ok()) << content;
    EXPECT_EQ(settings.error().find(secret), std::string::npos) << settings.error();
  }
  write_text(file, "{\"mirror_url\": \"http://svc:" + secret + "@mirror.example/p\", " +
                       "\"file_share_url\": \"https://svc:" + secret + "@drive.example\", " +
                       "\"proxy\": \"http://svc:" + secret + "@proxy.example:3128\", " +
                       "\"archive_password\": \"" + secret + "\"}");
  auto valid = with_settings_file(built_in_settings(), file, SettingsFile::Named);
  ASSERT_TRUE(valid.ok()) << valid.error();
  const std::string shown = describe_settings(valid.value());
  EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
  EXPECT_NE(shown.find("http://svc:********@mirror.example/p"), std::string::npos) << shown;
}

// The keys of a settings file that hold a secret: the archive password (an empty one is none)
// and URLs with a password in them (a user name alone is none), in the order of the keys.
TEST(Settings, TheFilesSecretsAreTheKeysThatHoldOne) {
  struct Case {
    std::string content;
    std::vector<std::string> secrets;
  };
  const std::vector<Case> cases = {
      {"{}", {}},
      {"{\"archive_password\": \"pw\"}", {"archive_password"}},
      {"{\"archive_password\": \"\"}", {}},
      {"{\"proxy\": \"http://svc:pw@proxy.example:3128\"}", {"proxy"}},
      {"{\"proxy\": \"http://svc@proxy.example:3128\", \"no_proxy\": \"a:b\"}", {}},
      {"{\"proxy\": \"http://u:p@proxy.example:1\", \"archive_password\": \"pw\", "
       "\"file_share_url\": \"https://a:b@drive.example\", \"mirror_url\": "
       "\"http://svc:pw@mirror.example/p\"}",
       {"mirror_url", "file_share_url", "archive_password", "proxy"}},
      {"{\"packages\": {\"SSL.zip\": {\"mirror_url\": \"http://svc:pw@m.example/SSL.zip\"}, "
       "\"Utils.zip\": {\"sha256\": \"" +
           digest_a + "\", \"mirror_url\": \"http://m.example/Utils.zip\"}}}",
       {"packages/SSL.zip/mirror_url"}},
  };
  TempDir dir;
  const auto file = dir.path() / "deskforge.json";
  for (const auto& c : cases) {
    write_text(file, c.content);
    auto settings = with_settings_file(built_in_settings(), file, SettingsFile::Named);
    ASSERT_TRUE(settings.ok()) << settings.error();
    EXPECT_EQ(settings.value().file_secrets, c.secrets) << c.content;
  }
  // The built-in password is no file's.
  EXPECT_TRUE(built_in_settings().file_secrets.empty());
}

// Each bad file gives its one message and no settings. "{file}" stands for the file's path.
TEST(Settings, InvalidFilesAreRefusedWithFileLineAndKey) {
  struct Case {
    const char* what;
    std::string content;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"bad JSON", "{\n  \"mirror_url\": \"http://a\"\n  \"file_share_url\": \"http://b\"\n}\n",
       "{file}, line 3: not valid JSON: syntax error while parsing object - unexpected string "
       "literal; expected '}'"},
      {"JSON cut short", "{\n  \"packages\": {\n",
       "{file}, line 3: not valid JSON: syntax error "
       "while parsing object key - unexpected end of input; expected string literal"},
      {"unknown key", "{\n  \"mirror_url\": \"http://a\",\n  \"mirorr_url\": \"http://b\"\n}",
       "{file}, line 3, key \"mirorr_url\": unknown key (known: mirror_url, file_share_url, "
       "archive_password, proxy, no_proxy, catalogue_keys, packages)"},
      {"no catalogue key", "{\n  \"catalogue_keys\": []}",
       "{file}, line 2, key \"catalogue_keys\": expected one or two PEM public keys, found 0"},
      {"a catalogue key that is not one",
       "{\"catalogue_keys\": [\n\"-----BEGIN PUBLIC KEY-----\"]}",
       "{file}, line 1, key \"catalogue_keys\": key 1: not one PEM public key (-----BEGIN "
       "PUBLIC KEY----- … -----END PUBLIC KEY-----)"},
      {"unknown package key",
       "{\"packages\": {\n  \"SSL.zip\": {\n    \"sha265\": \"" + digest_a + "\"}}}",
       "{file}, line 3, key \"packages/SSL.zip/sha265\": unknown key (known: mirror_url, "
       "file_id, sha256, size)"},
      {"unknown archive", "{\"packages\": {\n\n  \"Other.zip\": {}}}",
       "{file}, line 3, key \"packages/Other.zip\": not an archive of the catalogue (known: "
       "KeldaneDesktop.zip, SSL.zip, webrix.zip, Lumidor.zip, Utils.zip, norvex.zip)"},
      {"archive named in another case", "{\"packages\": {\"ssl.zip\": {}}}",
       "{file}, line 1, key \"packages/ssl.zip\": not an archive of the catalogue (known: "
       "KeldaneDesktop.zip, SSL.zip, webrix.zip, Lumidor.zip, Utils.zip, norvex.zip)"},
      {"short digest",
       "{\"packages\": {\"Utils.zip\": {\n\"sha256\": \"" + digest_a.substr(1) + "\"}}}",
       "{file}, line 2, key \"packages/Utils.zip/sha256\": not a SHA-256 digest of 64 "
       "hexadecimal digits: \"" +
           digest_a.substr(1) + "\""},
      {"digest with a non-hex digit",
       "{\"packages\": {\"Utils.zip\": {\"sha256\": \"" + digest_a.substr(1) + "g\"}}}",
       "{file}, line 1, key \"packages/Utils.zip/sha256\": not a SHA-256 digest of 64 "
       "hexadecimal digits: \"" +
           digest_a.substr(1) + "g\""},
      {"ftp URL", "{\n\n\n  \"mirror_url\": \"ftp://x\"\n}",
       "{file}, line 4, key \"mirror_url\": not an http(s) URL: \"ftp://x\""},
      {"URL without a host", "{\"file_share_url\": \"https:///drive\"}",
       "{file}, line 1, key \"file_share_url\": not an http(s) URL: \"https:///drive\""},
      {"URL with a line break",
       "{\"packages\": {\"SSL.zip\": {\"mirror_url\": \"http://m/SSL.zip\\nX\"}}}",
       "{file}, line 1, key \"packages/SSL.zip/mirror_url\": not an http(s) URL: "
       "\"http://m/SSL.zip\\nX\""},
      {"file ID with a query", "{\"packages\": {\"SSL.zip\": {\"file_id\": \"1Kdw&confirm=t\"}}}",
       "{file}, line 1, key \"packages/SSL.zip/file_id\": not a file ID of letters, digits, "
       "\"-\" and \"_\": \"1Kdw&confirm=t\""},
      {"proxy without a port", "{\"proxy\": \"http://proxy.example\"}",
       "{file}, line 1, key \"proxy\": not a proxy URL http(s)://[user:password@]host:port: "
       "\"http://proxy.example\""},
      {"proxy of another scheme", "{\n\"proxy\": \"socks5://proxy.example:1080\"}",
       "{file}, line 2, key \"proxy\": not a proxy URL http(s)://[user:password@]host:port: "
       "\"socks5://proxy.example:1080\""},
      {"proxy with a path", "{\"proxy\": \"http://u:p@proxy.example:3128/x\"}",
       "{file}, line 1, key \"proxy\": not a proxy URL http(s)://[user:password@]host:port: "
       "\"http://u:********@proxy.example:3128/x\""},
      {"proxy port out of range", "{\"proxy\": \"http://proxy.example:65536\"}",
       "{file}, line 1, key \"proxy\": not a proxy URL http(s)://[user:password@]host:port: "
       "\"http://proxy.example:65536\""},
      {"bypass list with a semicolon", "{\"no_proxy\": \"a.example;b.example\"}",
       "{file}, line 1, key \"no_proxy\": not a list of host names, domains and addresses "
       "separated by \",\": \"a.example;b.example\""},
      {"password as a number", "{\n  \"archive_password\": 5813\n}",
       "{file}, line 2, key \"archive_password\": expected a string, found number"},
      {"packages as a list", "{\"packages\": [\"SSL.zip\"]}",
       "{file}, line 1, key \"packages\": expected an object, found array"},
      {"size as text", "{\"packages\": {\"SSL.zip\": {\"size\": \"12\"}}}",
       "{file}, line 1, key \"packages/SSL.zip/size\": expected a whole number of bytes, found "
       "string"},
      {"negative size", "{\"packages\": {\"SSL.zip\": {\"size\": -12}}}",
       "{file}, line 1, key \"packages/SSL.zip/size\": not a size in bytes: -12"},
      {"fractional size", "{\"packages\": {\"SSL.zip\": {\"size\": 1.5}}}",
       "{file}, line 1, key \"packages/SSL.zip/size\": not a size in bytes: 1.5"},
      {"null URL", "{\"mirror_url\": null}",
       "{file}, line 1, key \"mirror_url\": expected a string, found null"},
      {"not an object", "[]", "{file}: expected an object, found array"},
      {"key given twice", "{\n  \"mirror_url\": \"http://a\",\n  \"mirror_url\": \"http://b\"\n}",
       "{file}, line 3, key \"mirror_url\": given twice (first on line 2)"},
      // Lines counted past strings holding brackets, commas, escaped quotes and escaped line
      // breaks; the key found under its escaped spelling.
      {"escapes and brackets in strings",
       "{\n  \"archive_password\": \"{[,\\\"}]\\n\",\n  \"m\\u0069rror_url\": \"ftp://x\"\n}",
       "{file}, line 3, key \"mirror_url\": not an http(s) URL: \"ftp://x\""},
      // As Windows editors save it: a byte-order mark and CR LF line ends.
      {"BOM and CR LF",
       "\xEF\xBB\xBF{\r\n  \"packages\": {\r\n    \"SSL.zip\": {\"size\": -1}\r\n}}",
       "{file}, line 3, key \"packages/SSL.zip/size\": not a size in bytes: -1"},
  };
  TempDir dir;
  const auto file = dir.path() / "deskforge.json";
  const auto where = "Settings file " + platform::path_to_utf8(file);
  for (const auto& c : cases) {
    write_text(file, c.content);
    for (auto which : {SettingsFile::BesideProgram, SettingsFile::Named}) {
      auto settings = with_settings_file(built_in_settings(), file, which);
      ASSERT_FALSE(settings.ok()) << c.what;
      auto expected = c.message;
      expected.replace(0, 6, where);
      EXPECT_EQ(settings.error(), expected) << c.what;
    }
  }

  // Missing: an error only when the file was named.
  const auto missing = dir.path() / "missing.json";
  auto named = with_settings_file(built_in_settings(), missing, SettingsFile::Named);
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error(),
            "Settings file " + platform::path_to_utf8(missing) + ": the file does not exist");
  auto beside = with_settings_file(built_in_settings(), missing, SettingsFile::BesideProgram);
  ASSERT_TRUE(beside.ok()) << beside.error();
  EXPECT_EQ(beside.value(), built_in_settings());

  // A folder where the file should be is no file to read.
  auto folder = with_settings_file(built_in_settings(), dir.path(), SettingsFile::BesideProgram);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().rfind("Settings file " + platform::path_to_utf8(dir.path()) + ": ", 0),
            0u)
      << folder.error();
}

TEST(Settings, FileOverridesWhatItGivesAndKeepsTheRest) {
  TempDir dir;
  const auto file = dir.path() / "deskforge.json";
  // The packages come before the base URL: the file's own locations stay as given all the same.
  write_text(file,
             "{\n"
             "  \"packages\": {\n"
             "    \"SSL.zip\": {\"sha256\": \"" +
                 digest_b +
                 "\", \"size\": 18234112},\n"
                 "    \"Lumidor.zip\": {\"mirror_url\": \"http://other.example/L-2.zip\",\n"
                 "                    \"file_id\": \"1Lumidor_v2-x\", \"size\": 0}\n"
                 "  },\n"
                 "  \"mirror_url\": \"https://mirror.agency.example/pkgs/\",\n"
                 "  \"archive_password\": \"\"\n"
                 "}\n");
  auto loaded = with_settings_file(built_in_settings(), file, SettingsFile::Named);
  ASSERT_TRUE(loaded.ok()) << loaded.error();

  auto expected = built_in_settings();
  expected.file = file;
  expected.mirror_url = "https://mirror.agency.example/pkgs/";
  expected.archive_password = "";
  for (auto& package : expected.packages) {
    package.mirror_url = "https://mirror.agency.example/pkgs/" + package.archive_name;
  }
  expected = with_package(std::move(expected), "SSL.zip", [](PackageSettings& package) {
    package.sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    package.size = 18234112;
  });
  expected = with_package(std::move(expected), "Lumidor.zip", [](PackageSettings& package) {
    package.mirror_url = "http://other.example/L-2.zip";
    package.file_id = "1Lumidor_v2-x";
    package.size = 0;
  });
  // Who may change the file is the system's judgement (under Wine its one user), not a value.
  expected.file_changeable = loaded.value().file_changeable;
  EXPECT_EQ(loaded.value(), expected);
  EXPECT_EQ(loaded.value().file_share_url, file_share_base_url());

  // An empty object changes nothing but names the file.
  write_text(file, "{}");
  auto empty = with_settings_file(built_in_settings(), file, SettingsFile::BesideProgram);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty.value().file, file);
  empty.value().file.reset();
  empty.value().file_changeable.clear();
  EXPECT_EQ(empty.value(), built_in_settings());
}

// The MSI's values under a key of the test's own: on POSIX in a fresh registry folder, on
// Windows a fresh key below HKLM\SOFTWARE, deleted at the end.
struct RegistrySettings : ::testing::Test {
#ifdef _WIN32
  ~RegistrySettings() override {
    const std::wstring wide(key_path.begin(), key_path.end());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, wide.c_str());
  }
#else
  TempDir hives;
  EnvOverride registry_dir{"DESKFORGE_REGISTRY_DIR", platform::path_to_utf8(hives.path())};
#endif
  const std::string key_path = "SOFTWARE\\DeskforgeTest-" + random_tag();

  RegistryKey key() {
    auto key = RegistryKey::create(RegistryRoot::LocalMachine, key_path, platform::key_all_access);
    EXPECT_TRUE(key.ok()) << key.error();
    return std::move(key).value();
  }
};

TEST_F(RegistrySettings, ValuesLieBetweenTheBuiltInOnesAndTheFile) {
  // No key: the built-in values.
  auto none = with_registry_settings(built_in_settings(), key_path);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none.value(), built_in_settings());

  auto msi = key();
  ASSERT_TRUE(msi.set_string("MIRRORURL", "http://10.1.2.3:8080").ok());
  ASSERT_TRUE(msi.set_string("FileShareUrl", "").ok());  // a property left out at install
  auto registry = with_registry_settings(built_in_settings(), key_path);
  ASSERT_TRUE(registry.ok()) << registry.error();
  auto expected = built_in_settings();
  expected.mirror_url = "http://10.1.2.3:8080";
  for (auto& package : expected.packages) {
    package.mirror_url = "http://10.1.2.3:8080/" + package.archive_name;
  }
  EXPECT_EQ(registry.value(), expected);

  // The file over it: its file-sharing URL wins, the registry's mirror stays.
  ASSERT_TRUE(msi.set_string("FileShareUrl", "https://share.registry.example").ok());
  TempDir dir;
  const auto file = dir.path() / "deskforge.json";
  write_text(file,
             "{\"file_share_url\": \"https://share.file.example\", \"packages\": "
             "{\"norvex.zip\": {\"mirror_url\": \"https://n.example/norvex.zip\"}}}");
  auto both = with_settings_file(registry.value(), file, SettingsFile::BesideProgram);
  ASSERT_TRUE(both.ok()) << both.error();
  expected.file = file;
  expected.file_share_url = "https://share.file.example";
  expected = with_package(std::move(expected), "norvex.zip", [](PackageSettings& package) {
    package.mirror_url = "https://n.example/norvex.zip";
  });
  expected.file_changeable = both.value().file_changeable;
  EXPECT_EQ(both.value(), expected);
}

// A P-256 public key's base64 (its PEM body on one line), as the MSI's CATALOGKEY may give it.
const std::string catalogue_key_base64 =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEwEVZ0qxlrTnS5fdGyctZkb84eUb8bQkyZtzttCXlWLPtDHtc0d5/"
    "wITqZaV68+LX9aD1cRqXjinkZnZAAaEgPA==";

TEST_F(RegistrySettings, CatalogKeyGivesOneOrTwoKeys) {
  auto msi = key();
  const std::string pem =
      "-----BEGIN PUBLIC KEY-----\n" + catalogue_key_base64 + "\n-----END PUBLIC KEY-----\n";
  ASSERT_TRUE(msi.set_string("CatalogKey", catalogue_key_base64 + "," + pem).ok());
  auto settings = with_registry_settings(built_in_settings(), key_path);
  ASSERT_TRUE(settings.ok()) << settings.error();
  EXPECT_EQ(settings.value().catalogue_keys, (std::vector<std::string>{pem, pem}));
  ASSERT_TRUE(msi.delete_value("CatalogKey").ok());
}

TEST_F(RegistrySettings, InvalidValuesAreRefusedWithKeyAndValue) {
  struct Case {
    const char* name;
    std::string value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"MirrorUrl", "ftp://mirror", "value \"MirrorUrl\": not an http(s) URL: \"ftp://mirror\""},
      {"FileShareUrl", "drive.google.com",
       "value \"FileShareUrl\": not an http(s) URL: \"drive.google.com\""},
      {"MirorrUrl", "http://mirror",
       "value \"MirorrUrl\": unknown value (known: MirrorUrl, FileShareUrl, CatalogKey)"},
      {"CatalogKey", "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE",
       "value \"CatalogKey\": not an ECDSA P-256 public key (openssl ec -pubout, uncompressed "
       "point)"},
      {"CatalogKey", catalogue_key_base64 + "," + catalogue_key_base64 + "," + catalogue_key_base64,
       "value \"CatalogKey\": expected one or two public keys, found 3"},
      {"ArchivePassword", "KDW@5813",
       "value \"ArchivePassword\": the archive password is not read from the registry, which "
       "every user can read; give it in the settings file"},
  };
  for (const auto& c : cases) {
    auto msi = key();
    ASSERT_TRUE(msi.set_string(c.name, c.value).ok());
    auto settings = with_registry_settings(built_in_settings(), key_path);
    ASSERT_FALSE(settings.ok()) << c.name;
    EXPECT_EQ(settings.error(), "Registry key HKLM\\" + key_path + ", " + c.message);
    ASSERT_TRUE(msi.delete_value(c.name).ok());
  }
  // A number where a text belongs: the registry's own error, named the same way.
  ASSERT_TRUE(key().set_dword("MirrorUrl", 1).ok());
  auto settings = with_registry_settings(built_in_settings(), key_path);
  ASSERT_FALSE(settings.ok());
  EXPECT_EQ(settings.error().rfind("Registry key HKLM\\" + key_path + ", value \"MirrorUrl\": ", 0),
            0u)
      << settings.error();
}

#ifndef _WIN32
// The three layers at the program's own key; on Windows that key is the machine's, so only the
// POSIX stand-in runs this.
TEST_F(RegistrySettings, LoadReadsTheProgramKeyThenTheFile) {
  TempDir dir;
  const auto file = default_settings_file(dir.path() / "norvex_deskforge");
  auto beside = load_settings(file, SettingsFile::BesideProgram);
  ASSERT_TRUE(beside.ok()) << beside.error();
  EXPECT_EQ(beside.value(), built_in_settings());

  auto msi = RegistryKey::create(RegistryRoot::LocalMachine, std::string(settings_registry_key),
                                 platform::key_all_access);
  ASSERT_TRUE(msi.ok()) << msi.error();
  ASSERT_TRUE(msi.value().set_string("MirrorUrl", "ftp://bad").ok());
  write_text(file, "{\"mirror_url\": \"http://good\"}");
  // An invalid registry value is an error even though the file gives the value.
  auto bad = load_settings(file, SettingsFile::Named);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "Registry key HKLM\\SOFTWARE\\Norvex\\Deskforge, value \"MirrorUrl\": "
            "not an http(s) URL: \"ftp://bad\"");

  ASSERT_TRUE(msi.value().set_string("MirrorUrl", "http://registry").ok());
  ASSERT_TRUE(msi.value().set_string("FileShareUrl", "http://share.registry").ok());
  auto loaded = load_settings(file, SettingsFile::Named);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded.value().mirror_url, "http://good");
  EXPECT_EQ(find_package(loaded.value(), "SSL.zip")->mirror_url, "http://good/SSL.zip");
  EXPECT_EQ(loaded.value().file_share_url, "http://share.registry");
  EXPECT_EQ(loaded.value().file, file);
}
#endif

TEST(Settings, DescriptionHidesThePasswordAndReadsBackAsASettingsFile) {
  TempDir dir;
  const auto file = dir.path() / "deskforge.json";
  const std::string password = "Secret-Pass.2024";
  write_text(file, "{\"archive_password\": \"" + password +
                       "\", \"packages\": {\"webrix.zip\": {\"size\": 4096}}, \"proxy\": "
                       "\"http://agent:" +
                       password +
                       "@[fd00::1]:3128\", \"no_proxy\": \"127.0.0.1, .agency.example\"}");
  auto loaded = with_settings_file(built_in_settings(), file, SettingsFile::Named);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  const auto text = describe_settings(loaded.value());
  EXPECT_EQ(text.find(password), std::string::npos) << text;
  EXPECT_EQ(text.find(archive_password()), std::string::npos) << text;

  // Nothing of the password shows, not even its length.
  auto short_password = loaded.value();
  short_password.archive_password = "x";
  EXPECT_EQ(describe_settings(short_password), text);

  auto description = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(description["settings_file"], platform::path_to_utf8(file));
  EXPECT_EQ(description["archive_password"], "********");
  EXPECT_EQ(description["packages"]["webrix.zip"]["size"], 4096);
  EXPECT_FALSE(description["packages"]["SSL.zip"].contains("size"));
  EXPECT_EQ(description["proxy"], "http://agent:********@[fd00::1]:3128");
  EXPECT_EQ(description["no_proxy"], "127.0.0.1, .agency.example");
  EXPECT_FALSE(nlohmann::json::parse(describe_settings(built_in_settings())).contains("proxy"));

  // Without its first key and the hidden password it is a settings file that gives the same.
  description.erase("settings_file");
  description.erase("archive_password");
  write_text(file, description.dump(2));
  auto again = with_settings_file(built_in_settings(), file, SettingsFile::Named);
  ASSERT_TRUE(again.ok()) << again.error();
  again.value().archive_password = password;
  again.value().proxy = loaded.value().proxy;                // its password is hidden too
  again.value().file_secrets = loaded.value().file_secrets;  // the keys that held them
  EXPECT_EQ(again.value(), loaded.value());

  EXPECT_EQ(nlohmann::json::parse(describe_settings(built_in_settings()))["settings_file"],
            nullptr);
}

// The deployment guide's table of keys names each key of the settings file, in its order, and
// no other.
TEST(Settings, DeploymentGuideListsEveryKey) {
  const auto guide = read_text(fs::path(DESKFORGE_PROJECT_DIR) / "docs" / "deployment.md");
  std::vector<std::string> documented;
  bool in_table = false;
  std::size_t start = 0;
  while (start < guide.size()) {
    auto end = guide.find('\n', start);
    if (end == std::string::npos) end = guide.size();
    const std::string_view line(guide.data() + start, end - start);
    start = end + 1;
    if (line.starts_with("| key | value |")) {
      in_table = true;
    } else if (in_table && !line.starts_with("|")) {
      break;
    } else if (in_table && line.starts_with("| `")) {
      documented.emplace_back(line.substr(3, line.find('`', 3) - 3));
    }
  }
  EXPECT_EQ(documented, settings_file_keys());
}

}  // namespace
}  // namespace deskforge
