#include "installer/extract_archive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/platform.h"
#include "support/paths.h"

namespace deskforge {
namespace {

namespace fs = std::filesystem;
using deskforge::testing::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fixtures made once per run by real tools (7zz, Python's zipfile).
class Fixtures : public ::testing::Environment {
 public:
  static inline TempDir* dir = nullptr;
  void SetUp() override {
    dir = new TempDir;
    const std::string cmd = std::string("python3 ") +
                            DESKFORGE_TEST_SOURCE_DIR "/support/make_zip.py '" +
                            dir->path().string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override { delete dir; }
};
const auto* registered = ::testing::AddGlobalTestEnvironment(new Fixtures);

fs::path fixture(const std::string& name) {
  return Fixtures::dir->path() / name;
}

struct Extract : ::testing::Test {
  TempDir work;
  platform::WorkFolderOverride hook{work.path()};
  std::string setup_exe = read_file(fixture("src/SSL/setup.exe"));
};

TEST_F(Extract, EverySupportedMethodAndEncryption) {
  struct Case {
    std::string archive;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"m_Copy.zip", {}},
      {"m_Deflate.zip", {}},
      {"m_BZip2.zip", {}},
      {"m_LZMA.zip", {}},
      {"m_XZ.zip", {}},
      {"m_PPMd.zip", {}},
      {"m_Zstd.zip", {}},
      {"zipcrypto.zip", "KDW@5813"},
      {"aes256.zip", "KDW@5813"},
      {"m_Copy.zip", "KDW@5813"},  // a password with unencrypted entries reads them as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    fs::remove_all(work.path() / "SSL");
    auto result = extract_archive(fixture(c.archive), std::nullopt, c.password);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_file(work.path() / "SSL" / "setup.exe"), setup_exe);
    EXPECT_EQ(read_file(work.path() / "readme.txt").size(), 3000u);
  }
}

TEST_F(Extract, PasswordErrors) {
  auto none = extract_archive(fixture("aes256.zip"), std::nullopt, std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().rfind("Zip entry error: ", 0), 0u) << none.error();

  for (const char* archive : {"aes256.zip", "zipcrypto.zip"}) {
    auto wrong = extract_archive(fixture(archive), std::nullopt, std::string("wrong"));
    ASSERT_FALSE(wrong.ok()) << archive;
    EXPECT_EQ(wrong.error().rfind("Decrypt zip entry error: ", 0), 0u) << wrong.error();
  }
}

TEST_F(Extract, UnsupportedMethodsFailWithAClearText) {
  // Debian 12's libarchive cannot decode Deflate64 entries.
  for (const char* archive : {"m_Deflate64.zip"}) {
    auto result = extract_archive(fixture(archive), std::nullopt, std::nullopt);
    ASSERT_FALSE(result.ok()) << archive;
    EXPECT_FALSE(result.error().empty());
  }
}

TEST_F(Extract, HostileNamesAreSkippedOthersWritten) {
  auto result = extract_archive(fixture("hostile.zip"), std::nullopt, std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(work.path() / "ok" / "first.txt"), "first");
  EXPECT_EQ(read_file(work.path() / "a" / "fine.txt"), "fine");
  EXPECT_EQ(read_file(work.path() / "deep" / "er" / "file.txt"), "deep");  // parents made
  EXPECT_FALSE(fs::exists(work.path().parent_path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(work.path().parent_path() / "up.txt"));
  std::size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(work.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);
}

TEST_F(Extract, TargetFolderSecondRunAndZip64) {
  const fs::path target = work.path() / "ProgramData" / "new";
  ASSERT_TRUE(extract_archive(fixture("m_Deflate.zip"), target, std::nullopt).ok());
  EXPECT_EQ(read_file(target / "SSL" / "setup.exe"), setup_exe);
  { std::ofstream(target / "readme.txt") << "changed"; }
  ASSERT_TRUE(extract_archive(fixture("m_Deflate.zip"), target, std::nullopt).ok());
  EXPECT_EQ(read_file(target / "readme.txt").size(), 3000u);  // overwritten

  ASSERT_TRUE(extract_archive(fixture("zip64.zip"), std::nullopt, std::nullopt).ok());
  EXPECT_EQ(read_file(work.path() / "big.bin"), std::string(100000, 'z'));
}

TEST_F(Extract, Cp437NamesAreDecoded) {
  auto result = extract_archive(fixture("cp437.zip"), std::nullopt, std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(fs::exists(work.path() / platform::path_from_utf8("K\xC3\xA4se.txt")));
}

TEST_F(Extract, ArchiveErrors) {
  auto missing = extract_archive(work.path() / "nope.zip", std::nullopt, std::nullopt);
  EXPECT_EQ(missing.error().rfind("Open zip error: ", 0), 0u) << missing.error();
  auto not_zip = extract_archive(fixture("not_a_zip.zip"), std::nullopt, std::nullopt);
  EXPECT_EQ(not_zip.error().rfind("Read zip error: ", 0), 0u) << not_zip.error();
  auto damaged = extract_archive(fixture("damaged.zip"), std::nullopt, std::nullopt);
  EXPECT_FALSE(damaged.ok());
}

TEST(SafeRelativePath, Rule) {
  struct Case {
    const char* name;
    const char* expected;  // nullptr: no safe path
  };
  const Case cases[] = {
      {"SSL/setup.exe", "SSL/setup.exe"},
      {"SSL\\setup.exe", "SSL/setup.exe"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"../x", nullptr},
      {"a/../../x", nullptr},
      {"/etc/passwd", nullptr},
      {"\\x", nullptr},
      {"\\\\server\\share\\x", nullptr},
      {"C:/x", nullptr},
      {"c:x", nullptr},
      {"dir/", "dir"},
      {"sub/C:/x", nullptr},
      {"notes.txt:hidden", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = safe_relative_path(c.name);
    if (!c.expected) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->generic_string(), c.expected) << c.name;
    }
  }
  EXPECT_FALSE(safe_relative_path(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace deskforge
