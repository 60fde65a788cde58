#include "installer/extract_archive.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "platform/platform.h"
#include "support/folder_link.h"
#include "support/paths.h"
#include "support/prebuilt_fixtures.h"

namespace deskforge {
namespace {

namespace fs = std::filesystem;
using deskforge::testing::read_text;
using deskforge::testing::TempDir;

// Fixtures made once per run by real tools (7zz, Python's zipfile).
class Fixtures : public ::testing::Environment {
 public:
  static inline TempDir* dir = nullptr;
  void SetUp() override {
    dir = new TempDir;
#ifdef DESKFORGE_PREBUILT_FIXTURES
    fs::copy(deskforge::testing::prebuilt_fixture("extract"), dir->path(),
             fs::copy_options::recursive);
    return;
#endif
    const std::string cmd = std::string("python3 ") +
                            DESKFORGE_TEST_SOURCE_DIR "/support/make_zip.py '" +
                            dir->path().string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override {
    delete dir;
  }
};
const auto* registered = ::testing::AddGlobalTestEnvironment(new Fixtures);

fs::path fixture(const std::string& name) {
#ifdef DESKFORGE_PREBUILT_FIXTURES
  // "nul" is a device name on Windows: that fixture is made under another name there.
  if (name == "nul.zip") return Fixtures::dir->path() / "name_with_nul.zip";
#endif
  return Fixtures::dir->path() / name;
}

// Every regular file below `root`, by its path relative to `root` (UTF-8, "/" separators),
// with its content.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::u8string name = entry.path().lexically_relative(root).generic_u8string();
    files[std::string(name.begin(), name.end())] = read_text(entry.path());
  }
  return files;
}

// Switches the process locale for one scope; the process starts in "C".
class ProcessLocale {
 public:
  explicit ProcessLocale(const char* name) { ok_ = std::setlocale(LC_ALL, name) != nullptr; }
  ~ProcessLocale() { std::setlocale(LC_ALL, "C"); }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

struct Extract : ::testing::Test {
  TempDir work;
  std::string setup_exe = read_text(fixture("src/SSL/setup.exe"));
  std::vector<std::string> refused;  // names the extraction would not write
  std::vector<std::string> reasons;  // and why, in the same order

  // Extracts with `work` as the work folder, collecting refused names.
  Result<void> extract_archive(const fs::path& archive, const std::optional<fs::path>& target,
                               const std::optional<std::string>& password) {
    return extract_archive_file(archive, work.path(), target, password,
                                [this](const std::string& name, std::string_view why) {
                                  refused.push_back(name);
                                  reasons.push_back(std::string(why));
                                });
  }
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
    EXPECT_EQ(read_text(work.path() / "SSL" / "setup.exe"), setup_exe);
    EXPECT_EQ(read_text(work.path() / "readme.txt").size(), 3000u);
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

TEST_F(Extract, Deflate64EntriesOfEveryKind) {
  // Compressible text, noise (stored), both in one stream, matches reaching back over 32 KiB,
  // long runs, an empty file and many small files.
  auto result = extract_archive(fixture("d64.zip"), std::nullopt, std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error();
  const auto expected = files_below(fixture("d64src"));
  EXPECT_EQ(expected.size(), 126u);
  EXPECT_EQ(files_below(work.path()), expected);
  EXPECT_TRUE(fs::is_regular_file(work.path() / "empty.txt"));

  // Length code 285 (3 plus 16 extra bits), which 7zz never writes.
  auto run = extract_archive(fixture("d64_code285.zip"), std::nullopt, std::nullopt);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(read_text(work.path() / "run285.txt"), std::string(65539, 'q'));

  // Sizes and offsets found only in ZIP64 fields, behind an entry libarchive reads.
  fs::remove(work.path() / "run285.txt");
  auto zip64 = extract_archive(fixture("d64_zip64_aes.zip"), std::nullopt, std::string("KDW@5813"));
  ASSERT_TRUE(zip64.ok()) << zip64.error();
  EXPECT_EQ(read_text(work.path() / "first.txt"), "first");
  EXPECT_EQ(read_text(work.path() / "run285.txt"), std::string(65539, 'q'));
}

// Deflate64, and encrypted bzip2, LZMA, XZ and Zstandard entries, which libarchive cannot read,
// with the right, a wrong and no password.
TEST_F(Extract, MethodsTimesEncryptionTimesPassword) {
  const std::string readme = read_text(fixture("src/readme.txt"));
  for (const char* method : {"Deflate64", "BZip2", "LZMA", "XZ", "Zstd"}) {
    for (const char* encryption : {"plain", "zipcrypto", "aes"}) {
      const std::string archive = std::string("enc_") + method + "_" + encryption + ".zip";
      if (!fs::exists(fixture(archive))) continue;  // no tool writes plain Zstandard ZIPs here
      SCOPED_TRACE(archive);
      const bool encrypted = std::string(encryption) != "plain";

      fs::remove_all(work.path() / "SSL");
      fs::remove(work.path() / "readme.txt");
      auto right = extract_archive(fixture(archive), std::nullopt, std::string("KDW@5813"));
      ASSERT_TRUE(right.ok()) << right.error();
      EXPECT_EQ(read_text(work.path() / "SSL" / "setup.exe"), setup_exe);
      EXPECT_EQ(read_text(work.path() / "readme.txt"), readme);

      fs::remove_all(work.path() / "SSL");
      auto wrong = extract_archive(fixture(archive), std::nullopt, std::string("wrong"));
      auto none = extract_archive(fixture(archive), std::nullopt, std::nullopt);
      if (encrypted) {
        ASSERT_FALSE(wrong.ok());
        EXPECT_EQ(wrong.error().rfind("Decrypt zip entry error: ", 0), 0u) << wrong.error();
        ASSERT_FALSE(none.ok());
        EXPECT_EQ(none.error(), "Zip entry error: Passphrase required for this entry");
        EXPECT_FALSE(fs::exists(work.path() / "SSL" / "setup.exe"));  // nothing written for it
      } else {
        EXPECT_TRUE(wrong.ok()) << wrong.error();
        EXPECT_TRUE(none.ok()) << none.error();
        EXPECT_EQ(read_text(work.path() / "SSL" / "setup.exe"), setup_exe);
      }
    }
  }
}

// Damaged data, a wrong CRC and a tampered AES entry in the second entry: the extraction fails
// with a text naming the fault, and the first entry stays.
TEST_F(Extract, DamagedOwnReaderEntriesFailAfterEarlierEntries) {
  struct Case {
    const char* archive;
    std::optional<std::string> password;
    std::vector<std::string> accepted;  // the error is one of these
  };
  const Case cases[] = {
      {"d64_damaged.zip",
       {},
       {"Deflate64 data error: ", "ZIP entry CRC-32 mismatch", "ZIP entry size mismatch"}},
      {"d64_badcrc.zip", {}, {"ZIP entry CRC-32 mismatch"}},
      {"d64_badcrc.zip", "KDW@5813", {"ZIP entry CRC-32 mismatch"}},
      {"aes_tampered.zip",
       "KDW@5813",
       {"Decrypt zip entry error: ZIP entry authentication code mismatch",
        "ZIP entry authentication code mismatch"}},
      {"zipcrypto_damaged.zip",
       "KDW@5813",
       {"Decrypt zip entry error: LZMA data error", "LZMA data error",
        "Decrypt zip entry error: ZIP entry CRC-32 mismatch", "ZIP entry CRC-32 mismatch"}},
  };
  const std::string first = read_text(fixture("twosrc/a_first.txt"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    fs::remove(work.path() / "a_first.txt");
    auto result = extract_archive(fixture(c.archive), std::nullopt, c.password);
    ASSERT_FALSE(result.ok());
    bool known = false;
    for (const auto& text : c.accepted) known |= result.error().rfind(text, 0) == 0;
    EXPECT_TRUE(known) << result.error();
    EXPECT_EQ(read_text(work.path() / "a_first.txt"), first);
  }
}

// Figures an attacker chooses fail with a text naming the fault and write nothing: offsets
// that are no file position, and dictionaries above the decoders' memory limit (which the
// decoders would otherwise allocate). A 64 MiB dictionary, as xz -9 writes, still reads.
TEST_F(Extract, HostileFiguresFailBeforeAnythingIsWritten) {
  struct Case {
    const char* archive;
    const char* error;
  };
  const Case cases[] = {
      {"zip64_offset_prefix.zip", "Read zip error: Malformed 64-bit local header offset"},
      {"zip64_offset_high.zip", "Read zip error: Malformed 64-bit local header offset"},
      {"lzma_dict_4g.zip",
       "Decrypt zip entry error: LZMA data needs 3072 MiB of memory to decode, more than the "
       "limit of 128 MiB"},
      {"xz_dict_1g.zip",
       "Decrypt zip entry error: XZ data needs 1024 MiB of memory to decode, more than the "
       "limit of 128 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    auto result = extract_archive(fixture(c.archive), std::nullopt, std::string("KDW@5813"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(files_below(work.path()).empty());
  }
  auto allowed = extract_archive(fixture("xz_dict_64m.zip"), std::nullopt, std::string("KDW@5813"));
  ASSERT_TRUE(allowed.ok()) << allowed.error();
  EXPECT_EQ(read_text(work.path() / "big.txt").size(), 104890u);
}

TEST_F(Extract, HostileNamesAreSkippedOthersWritten) {
  auto result = extract_archive(fixture("hostile.zip"), std::nullopt, std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_text(work.path() / "ok" / "first.txt"), "first");
  EXPECT_EQ(read_text(work.path() / "a" / "fine.txt"), "fine");
  EXPECT_EQ(read_text(work.path() / "deep" / "er" / "file.txt"), "deep");  // parents made
  EXPECT_FALSE(fs::exists(work.path().parent_path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(work.path().parent_path() / "up.txt"));
  std::size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(work.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);
}

TEST_F(Extract, NamesWindowsTreatsSpeciallyAreRefusedAndReported) {
  auto result = extract_archive(fixture("windows_names.zip"), std::nullopt, std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error();
  const std::vector<std::string> expected_refused = {
      "CON",        "com1",       "Utils/aux.txt", "NUL.dll",   "CONIN$",  "lpt9.log",
      "setup.exe.", "setup.exe ", "dir./x.txt",    ".. /y.txt", "nul .txt"};
  EXPECT_EQ(refused, expected_refused);
  EXPECT_EQ(reasons,
            std::vector<std::string>(expected_refused.size(), std::string(unsafe_name_refusal)));
  const std::map<std::string, std::string> kept = {
      {"console.txt", "kept"}, {"com10", "kept"},    {"Utils/auxiliary.txt", "kept"},
      {"nully.dll", "kept"},   {"lpt0.log", "kept"}, {"setup.exe", "kept"},
      {"CONIN.txt", "kept"},
  };
  EXPECT_EQ(files_below(work.path()), kept);
}

// A link entry is reported and skipped, never written as a file; the entries around it are.
TEST_F(Extract, LinkEntriesAreRefusedAndReported) {
  auto result = extract_archive(fixture("links.zip"), std::nullopt, std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(refused, std::vector<std::string>{"SSL/setup.exe"});
  EXPECT_EQ(reasons, std::vector<std::string>{std::string(link_refusal)});
  const std::map<std::string, std::string> kept = {{"after.txt", "after"},
                                                   {"before.txt", "before"}};
  EXPECT_EQ(files_below(work.path()), kept);
  auto kind = platform::entry_kind(work.path() / "SSL" / "setup.exe");
  ASSERT_TRUE(kind.ok()) << kind.error();
  EXPECT_EQ(kind.value(), platform::EntryKind::Missing);
}

TEST_F(Extract, NothingIsWrittenThroughALink) {
  SKIP_WITHOUT_FOLDER_LINKS();
  // A folder of an entry ("SSL") and a file of an entry already stand in the target as links to
  // a folder outside; the entries fail and the outside stays untouched.
  TempDir outside;
  deskforge::testing::write_text(outside.path() / "setup.exe", "victim");
  const fs::path target = work.path() / "target";
  fs::create_directories(target);
  deskforge::testing::make_folder_link(target / "SSL", outside.path());
  auto through_folder = extract_archive(fixture("m_Deflate.zip"), target, std::nullopt);
  ASSERT_FALSE(through_folder.ok());
  EXPECT_NE(through_folder.error().find("is a link"), std::string::npos) << through_folder.error();
  EXPECT_EQ(read_text(outside.path() / "setup.exe"), "victim");

#ifndef _WIN32
  fs::remove(target / "SSL");
  fs::create_directories(target / "SSL");
  fs::create_symlink(outside.path() / "setup.exe", target / "SSL" / "setup.exe");
  auto through_file = extract_archive(fixture("m_Deflate.zip"), target, std::nullopt);
  ASSERT_FALSE(through_file.ok());
  EXPECT_NE(through_file.error().find("is a link"), std::string::npos) << through_file.error();
  EXPECT_EQ(read_text(outside.path() / "setup.exe"), "victim");
#endif
}

TEST_F(Extract, TargetFolderSecondRunAndZip64) {
  const fs::path target = work.path() / "ProgramData" / "new";
  ASSERT_TRUE(extract_archive(fixture("m_Deflate.zip"), target, std::nullopt).ok());
  EXPECT_EQ(read_text(target / "SSL" / "setup.exe"), setup_exe);
  { std::ofstream(target / "readme.txt") << "changed"; }
  ASSERT_TRUE(extract_archive(fixture("m_Deflate.zip"), target, std::nullopt).ok());
  EXPECT_EQ(read_text(target / "readme.txt").size(), 3000u);  // overwritten

  ASSERT_TRUE(extract_archive(fixture("zip64.zip"), std::nullopt, std::nullopt).ok());
  EXPECT_EQ(read_text(work.path() / "big.bin"), std::string(100000, 'z'));
}

TEST_F(Extract, Cp437NamesAreDecoded) {
  auto result = extract_archive(fixture("cp437.zip"), std::nullopt, std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(fs::exists(work.path() / platform::path_from_utf8("K\xC3\xA4se.txt")));
}

TEST_F(Extract, NonAsciiNamesWhateverTheProcessLocale) {
  using Files = std::map<std::string, std::string>;
  const Files seven_zip = {{"Ordner/\u00DCbersicht.txt", "\u00DCbersicht"}};
  struct Case {
    std::string archive;
    std::optional<std::string> password;
    Files files;
  };
  const Case cases[] = {
      {"names_7zz.zip", {}, seven_zip},
      {"names_7zz_aes.zip", "KDW@5813", seven_zip},
      {"names_python.zip",
       {},
       {{"Ordner/\u00DCbersicht.txt", "\u00DCbersicht"},
        {"\u00FCber.txt", "cp437"},  // unflagged 0x81
        // Unflagged bytes that would be valid UTF-8 still read as code page 437.
        {"Gr\u251C\u255D\u251C\u0192e.txt", "looks like UTF-8"}}},
      {"zip64_end.zip", {}, {{"Gr\u00F6\u00DFe.txt", "zip64"}}},
      // Directory records in another order than the entries' data.
      {"reordered.zip",
       {},
       {{"\u00C4.txt", "\u00C4.txt"},
        {"b.txt", "b.txt"},
        {"\u00C7.txt", "\u00C7.txt"},
        {"d.txt", "d.txt"}}},
  };
#if defined(_WIN32) && !defined(_UCRT)
  // The mingw build links msvcrt, which has no UTF-8 locale (the UCRT's ".UTF-8").
  const char* const locales[] = {"C"};
#elif defined(_WIN32)
  const char* const locales[] = {"C", ".UTF-8"};
#else
  const char* const locales[] = {"C", "C.UTF-8"};
#endif
  for (const char* locale : locales) {
    ProcessLocale scope(locale);
    ASSERT_TRUE(scope.ok()) << locale;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.archive + " in locale " + locale);
      TempDir target;
      auto result = extract_archive(fixture(c.archive), target.path(), c.password);
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(files_below(target.path()), c.files);
    }
  }
  // 7zz stores the empty folder as a directory entry of its own.
  TempDir target;
  ASSERT_TRUE(extract_archive(fixture("names_7zz.zip"), target.path(), std::nullopt).ok());
  EXPECT_TRUE(fs::is_directory(target.path() / platform::path_from_utf8("\u00C4rger/leer")));
}

TEST_F(Extract, RecordsSharingOneEntryKeepTheOthersInPlace) {
  // Two directory records point at the same entry data: whatever the second one yields, no
  // other entry may get a wrong name or content.
  auto result = extract_archive(fixture("shared_header.zip"), std::nullopt, std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error();
  auto files = files_below(work.path());
  EXPECT_EQ(files["eins.txt"], "eins.txt");
  EXPECT_EQ(files["drei.txt"], "drei.txt");
  if (files.count("zwei.txt")) {
    EXPECT_EQ(files["zwei.txt"], "eins.txt");
  }
}

TEST_F(Extract, NameWithNulIsSkipped) {
  auto result = extract_archive(fixture("nul.zip"), std::nullopt, std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error();
  const std::map<std::string, std::string> expected = {{"after.txt", "after"},
                                                       {"before.txt", "before"}};
  EXPECT_EQ(files_below(work.path()), expected);  // nothing under the name cut at the NUL
}

TEST_F(Extract, EmptyArchiveSucceedsAndWritesNothing) {
  const fs::path target = work.path() / "target";
  for (const auto& password : {std::optional<std::string>(), std::optional<std::string>("pw")}) {
    auto result = extract_archive(fixture("empty.zip"), target, password);
    ASSERT_TRUE(result.ok()) << result.error();
  }
  EXPECT_TRUE(fs::is_empty(work.path()));
}

TEST_F(Extract, UndecodableNameIsAnError) {
  auto plain = extract_archive(fixture("bad_utf8.zip"), std::nullopt, std::nullopt);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().rfind("Zip entry error: ", 0), 0u) << plain.error();
  EXPECT_EQ(read_text(work.path() / "first.txt"), "first");  // entries before it stay

  auto with_password = extract_archive(fixture("bad_utf8.zip"), std::nullopt, std::string("pw"));
  ASSERT_FALSE(with_password.ok());
  EXPECT_EQ(with_password.error().rfind("Decrypt zip entry error: ", 0), 0u)
      << with_password.error();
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
      // Names Windows treats as devices or strips, in any folder and any letter case.
      {"CON", nullptr},
      {"con.txt", nullptr},
      {"Utils/aux.txt", nullptr},
      {"NUL.dll", nullptr},
      {"nul .txt", nullptr},
      {"COM1", nullptr},
      {"lpt9.tar.gz", nullptr},
      {"COM\xC2\xB9", nullptr},
      {"CONIN$", nullptr},
      {"conout$.log", nullptr},
      {"setup.exe.", nullptr},
      {"setup.exe ", nullptr},
      {"dir./x", nullptr},
      {".. ", nullptr},
      // ... and their harmless neighbours.
      {"console.txt", "console.txt"},
      {"com10", "com10"},
      {"COM0", "COM0"},
      {"lpt", "lpt"},
      {"auxiliary/nul_file", "auxiliary/nul_file"},
      {"CONIN.txt", "CONIN.txt"},
      {".hidden", ".hidden"},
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

// The archives of the parallel extraction, made once by Python's zipfile and 7zz.
const fs::path& parallel_fixtures() {
#ifdef DESKFORGE_PREBUILT_FIXTURES
  static const fs::path prebuilt = deskforge::testing::prebuilt_fixture("parallel");
  return prebuilt;
#endif
  static TempDir* dir = [] {
    auto* made = new TempDir;
    const std::string cmd = "python3 " DESKFORGE_TEST_SOURCE_DIR
                            "/support/make_parallel_zips.py '" +
                            made->path().string() + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    return made;
  }();
  static const struct Remove {
    ~Remove() { delete dir; }
  } remove;
  return dir->path();
}

// What one extraction leaves: its error text ("" for success) and every folder ("/" at the
// end) and file with its content below a target folder that did not exist before.
struct Outcome {
  std::string error;
  std::map<std::string, std::string> tree;
  bool operator==(const Outcome&) const = default;
};

Outcome extract_outcome(const fs::path& archive, const std::optional<std::string>& password,
                        asio::thread_pool* pool) {
  TempDir work;
  const fs::path target = work.path() / "target";
  auto result = extract_archive_file(archive, work.path(), target, password, {}, pool);
  Outcome outcome;
  if (!result) outcome.error = result.error();
  if (!fs::exists(target)) return outcome;
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    const std::u8string name = entry.path().lexically_relative(target).generic_u8string();
    const std::string key(name.begin(), name.end());
    if (entry.is_directory()) {
      outcome.tree[key + "/"] = "";
    } else {
      outcome.tree[key] = read_text(entry.path());
    }
  }
  return outcome;
}

// Files decoded on every processor give what the entry-by-entry run gives, success or failure:
// archives of many small and a few large entries by zipfile and 7zz (Deflate64, AES), and every
// archive the other extraction tests use, with and without the password.
TEST(ParallelExtract, SameResultOnDiskAsOneEntryAfterAnother) {
  Runtime runtime;
  std::vector<fs::path> archives;
  for (const char* name :
       {"many.zip", "many_d64.zip", "many_aes.zip", "windows.zip", "windows_prefixed.zip"})
    archives.push_back(parallel_fixtures() / name);
  for (const auto& entry : fs::directory_iterator(Fixtures::dir->path())) {
    if (entry.path().extension() == ".zip") archives.push_back(entry.path());
  }
  for (const auto& archive : archives) {
    for (const std::optional<std::string>& password :
         {std::optional<std::string>(), std::optional<std::string>("KDW@5813")}) {
      SCOPED_TRACE(archive.filename().string() + (password ? " with the password" : ""));
      const Outcome one = extract_outcome(archive, password, nullptr);
      const Outcome parallel = extract_outcome(archive, password, &runtime.blocking_pool());
      EXPECT_EQ(parallel.error, one.error);
      EXPECT_TRUE(parallel.tree == one.tree);
    }
  }
  // The large archive itself, checked against its source files.
  const Outcome many =
      extract_outcome(parallel_fixtures() / "many.zip", std::nullopt, &runtime.blocking_pool());
  EXPECT_EQ(many.error, "");
  EXPECT_EQ(many.tree.at("small/0/f0.cfg"), "given twice: the later one wins");
  EXPECT_EQ(many.tree.at("big/random.bin"), read_text(parallel_fixtures() / "tree/big/random.bin"));
  EXPECT_EQ(many.tree.at("after/last.txt"), "after the repeated name");
  // Many entries, their directory read a part at a time, also behind data put in front.
  for (const char* name : {"windows.zip", "windows_prefixed.zip"}) {
    SCOPED_TRACE(name);
    const Outcome windows =
        extract_outcome(parallel_fixtures() / name, std::nullopt, &runtime.blocking_pool());
    EXPECT_EQ(windows.error, "");
    std::size_t files = 0;
    for (const auto& entry :
         fs::recursive_directory_iterator(parallel_fixtures() / "windows_tree")) {
      if (!entry.is_regular_file()) continue;
      ++files;
      const std::u8string relative =
          entry.path().lexically_relative(parallel_fixtures() / "windows_tree").generic_u8string();
      EXPECT_EQ(windows.tree.at(std::string(relative.begin(), relative.end())),
                read_text(entry.path()));
    }
    EXPECT_EQ(files, 5000u);
  }
  const Outcome d64 =
      extract_outcome(parallel_fixtures() / "many_d64.zip", std::nullopt, &runtime.blocking_pool());
  EXPECT_EQ(d64.error, "");
  for (const auto& entry : fs::recursive_directory_iterator(parallel_fixtures() / "tree")) {
    if (!entry.is_regular_file()) continue;
    const std::u8string name =
        entry.path().lexically_relative(parallel_fixtures() / "tree").generic_u8string();
    EXPECT_EQ(d64.tree.at(std::string(name.begin(), name.end())), read_text(entry.path()));
  }
}

// Archives whose directory or offsets lie fail as libarchive would fail them reading the whole
// directory at once: before anything is written when the directory is at fault, and never with
// bytes taken from beyond the end of the file.
TEST(ParallelExtract, ArchivesThatLieFailAsAWhole) {
  struct Case {
    const char* archive;
    std::string error;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"lie_extra_late.zip",
       "Read zip error: Extra data overflow: Need 100 bytes but only found 0 bytes",
       {}},
      {"lie_offset_past_end.zip", "Zip entry error: Truncated ZIP file header", {"f0.txt"}},
      {"lie_data_past_end.zip", "Truncated ZIP file data", {"f0.txt", "f1.txt"}},
      {"lie_long_comment.zip", "Read zip error: Unrecognized archive format", {}},
      {"lie_zip64_start_past_end.zip", "Read zip error: Truncated ZIP file header", {}},
  };
  Runtime runtime;
  for (const auto& c : cases) {
    for (asio::thread_pool* pool :
         {static_cast<asio::thread_pool*>(nullptr), &runtime.blocking_pool()}) {
      SCOPED_TRACE(std::string(c.archive) + (pool ? " on the pool" : " on one core"));
      const Outcome outcome = extract_outcome(parallel_fixtures() / c.archive, std::nullopt, pool);
      EXPECT_EQ(outcome.error, c.error);
      std::vector<std::string> files;
      for (const auto& [name, content] : outcome.tree) {
        if (!name.ends_with("/")) files.push_back(name);
      }
      EXPECT_EQ(files, c.files);
    }
  }
}

// Damage in several entries: the error is the earliest damaged entry's, also when a later
// entry's damage is found first (a large entry damaged at its end, small ones at their start);
// the entries before it are written and nothing of the entries after it is left.
TEST(ParallelExtract, FirstFailureInArchiveOrderWins) {
  struct Case {
    const char* archive;
    int first_damaged;
  };
  const Case cases[] = {
      {"damaged_5.zip", 5},      {"damaged_30_60.zip", 30},  {"damaged_0_5.zip", 0},
      {"damaged_40_70.zip", 40}, {"damaged_0_40_79.zip", 0}, {"damaged_79.zip", 79},
  };
  Runtime runtime;
  const Outcome whole = extract_outcome(parallel_fixtures() / "ordered.zip", std::nullopt, nullptr);
  ASSERT_EQ(whole.error, "");
  // Entry k is named "e{k:02}" in its file name.
  auto position = [](const std::string& path) {
    const std::size_t at = path.rfind("/e");
    return std::stoi(path.substr(at == std::string::npos ? 1 : at + 2, 2));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    const fs::path archive = parallel_fixtures() / c.archive;
    const Outcome one = extract_outcome(archive, std::nullopt, nullptr);
    const Outcome parallel = extract_outcome(archive, std::nullopt, &runtime.blocking_pool());
    ASSERT_NE(parallel.error, "");
    EXPECT_EQ(parallel.error, one.error);
    EXPECT_TRUE(parallel.tree == one.tree);
    for (const auto& [path, content] : whole.tree) {
      if (path.back() == '/') continue;
      const int k = position(path);
      if (k < c.first_damaged) {
        EXPECT_EQ(parallel.tree.count(path) ? parallel.tree.at(path) : "<missing>", content)
            << path;
      } else if (k > c.first_damaged) {
        EXPECT_EQ(parallel.tree.count(path), 0u) << path;
      }
    }
  }
}

// What the ordered pass meets ahead of a failing entry is as if never met: no refusal reported,
// no folder left, not even the target's own parents.
TEST(ParallelExtract, NothingOfWhatFollowsAFailureIsLeftOrReported) {
  Runtime runtime;
  for (asio::thread_pool* pool :
       {static_cast<asio::thread_pool*>(nullptr), &runtime.blocking_pool()}) {
    SCOPED_TRACE(pool ? "on the pool" : "on one core");
    TempDir work;
    const fs::path target = work.path() / "target";
    std::vector<std::string> refused;
    auto result = extract_archive_file(
        parallel_fixtures() / "late_after_damage.zip", work.path(), target, std::nullopt,
        [&](const std::string& name, std::string_view) { refused.push_back(name); }, pool);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(refused.empty()) << refused.front();
    EXPECT_FALSE(fs::exists(target / "newdir"));
    EXPECT_FALSE(fs::exists(target / "after.txt"));

    TempDir deep;
    auto first = extract_archive_file(parallel_fixtures() / "first_damaged.zip", deep.path(),
                                      deep.path() / "a" / "b" / "target", std::nullopt, {}, pool);
    ASSERT_FALSE(first.ok());
    EXPECT_FALSE(fs::exists(deep.path() / "a"));
  }
}

#ifndef _WIN32
// A folder the ordered pass made is swapped for a link while earlier entries decode: the file
// meant for it is not written through the link, and taking back the entries after a failure
// deletes nothing through it.
TEST(ParallelExtract, AFolderSwappedForALinkIsNeverWrittenOrDeletedThrough) {
  Runtime runtime;
  struct Case {
    const char* archive;
    const char* swap_once;  // what must exist below the target before the swap
  };
  for (const Case c :
       {Case{"slow_then_sub.zip", "sub"}, Case{"slow_damaged_then_sub.zip", "sub/f.txt"}}) {
    SCOPED_TRACE(c.archive);
    TempDir work, outside;
    deskforge::testing::write_text(outside.path() / "f.txt", "kept");
    const fs::path target = work.path() / "target";
    std::atomic<bool> done{false};
    std::thread swapper([&] {
      while (!done && !fs::exists(target / c.swap_once))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (done) return;
      std::error_code ec;
      fs::rename(target / "sub", work.path() / "moved", ec);
      fs::create_directory_symlink(outside.path(), target / "sub", ec);
    });
    auto result = extract_archive_file(parallel_fixtures() / c.archive, work.path(), target,
                                       std::nullopt, {}, &runtime.blocking_pool());
    done = true;
    swapper.join();
    EXPECT_EQ(read_text(outside.path() / "f.txt"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  }
}
#endif

}  // namespace
}  // namespace deskforge
