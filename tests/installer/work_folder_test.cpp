#include "installer/work_folder.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"
#include "support/folder_link.h"
#include "support/paths.h"

namespace deskforge {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::tree;
using testing::write_text;

TEST(WorkFolders, PrivateAndRemovedWithoutTouchingAnythingElse) {
  TempDir dir;
  auto made = create_work_folder(dir.path());
  ASSERT_TRUE(made.ok()) << made.error();
  platform::PrivateFolder work = std::move(made).value();
  EXPECT_EQ(work.path().parent_path(), dir.path());
  // Wine keeps no DACL on files, so nothing tells our folders from others there: it then
  // checks only that nothing else is touched.
  const bool recognisable = platform::is_private_folder(work.path());
#ifndef _WIN32
  EXPECT_EQ(fs::status(work.path()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  write_text(work.path() / "SSL" / "setup.exe", "installer");

  // What resembles a work folder but was not made as one, and the program's own files.
  const std::string prefix(work_folder_prefix);
  write_text(dir.path() / (prefix + "file"), "a file with the name");
  write_text(dir.path() / (prefix + "open") / "mine.txt", "a folder anybody could have made");
  fs::permissions(dir.path() / (prefix + "open"), fs::perms::others_write, fs::perm_options::add);
  write_text(dir.path() / "outside" / "kept.txt", "kept");
  if (testing::folder_links_supported())
    testing::make_folder_link(dir.path() / (prefix + "link"), dir.path() / "outside");
#ifndef _WIN32
  write_text(dir.path() / std::string("odd\xff\xfe name"), "a name that is no text");
#else
  // A name that is not valid UTF-16 (a lone surrogate), as Windows allows.
  const fs::path odd = dir.path() / std::wstring(L"odd\xD800 name");
  CloseHandle(CreateFileW(odd.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
#endif
  write_text(dir.path() / "norvex_install.log", "log");

  // The folder of a running operation stays, with everything in it.
  remove_left_work_folders(dir.path());
  EXPECT_EQ(read_text(work.path() / "SSL" / "setup.exe"), "installer");

  // A folder left by an earlier run goes, with the one just used once it is let go.
  auto earlier = create_work_folder(dir.path());
  ASSERT_TRUE(earlier.ok());
  const fs::path earlier_path = earlier.value().path();
  write_text(earlier_path / "Utils.zip", "archive");
  { platform::PrivateFolder released = std::move(earlier).value(); }
  ASSERT_TRUE(work.remove().ok());
  remove_left_work_folders(dir.path());

  if (recognisable) {
    EXPECT_FALSE(fs::exists(earlier_path));
  } else {
    (void)platform::remove_tree(earlier_path);
  }
  std::vector<std::string> left = {prefix + "file",      prefix + "open", prefix + "open/mine.txt",
                                   "norvex_install.log", "outside",       "outside/kept.txt"};
#ifndef _WIN32
  left.push_back(prefix + "link");
  left.push_back("odd\xff\xfe name");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(tree(dir.path()), left);
#else
  // (Wine cannot store such a name on a Unix file system; Windows can.)
  std::vector<std::string> seen;
  const auto listed = platform::list_folder(dir.path());
  ASSERT_TRUE(listed.ok()) << listed.error();
  for (const auto& entry : listed.value()) {
    if (entry.name.native().find(L'\xD800') == std::wstring::npos)
      seen.push_back(platform::path_to_utf8(entry.name));
  }
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> expected = {prefix + "file", prefix + "open", "norvex_install.log",
                                       "outside"};
  if (testing::folder_links_supported()) expected.push_back(prefix + "link");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "kept.txt"));
#endif
}

}  // namespace
}  // namespace deskforge
