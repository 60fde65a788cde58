/*
 * Tests copy_tree, which copies a source folder into a destination given as a WindowsPlace and
 * reports skipped links as WARNING events on a channel. Each test builds trees in a TempDir, runs
 * copy_into, then checks the resulting tree, file contents and warnings. Together they fix these
 * behaviours: a missing source writes nothing, same-named destination files are replaced while
 * other files stay, links in the source are skipped with a warning, links at the destination are
 * never written through, and the first error ends the copy.
 */
#include "workflows/tree_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"
#include "support/events.h"
#include "support/folder_link.h"
#include "support/paths.h"

namespace deskforge {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::tree;
using testing::write_text;

// copy_tree into `dest`, with the WARNING lines it sent.
struct Copied {
  // result is copy_tree's outcome; warnings holds each WARNING line with its "WARNING " prefix
  // removed.
  Result<void> result;
  std::vector<std::string> warnings;
};
Copied copy_into(const fs::path& source, const fs::path& dest) {
  // The receiver is read only after copy_tree returns, so log_lines sees every event that was
  // sent.
  auto [tx, rx] = make_channel<TaskEvent>();
  // The destination goes in as a UTF-8 string in the WindowsPlace's first field; the other three
  // fields are left empty.
  Copied out{copy_tree(source, WindowsPlace{platform::path_to_utf8(dest), {}, {}, {}}, tx), {}};
  const std::string warning = "WARNING ";
  for (const auto& line : testing::log_lines(rx)) {
    // Lines of other levels are dropped, and kept lines lose the prefix: "WARNING Not copied (a
    // link): /x" becomes "Not copied (a link): /x".
    if (line.starts_with(warning)) out.warnings.push_back(line.substr(warning.size()));
  }
  return out;
}

TEST(CopyTree, MissingSourceCreatesNothing) {
  TempDir dir;
  // Neither the source nor "out" exists, so success with "out" still absent shows a missing source
  // is not an error and creates no folders.
  auto copied = copy_into(dir.path() / "absent", dir.path() / "out" / "dest");
  ASSERT_TRUE(copied.result.ok()) << copied.result.error();
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

TEST(CopyTree, EmptySourceCreatesOnlyTheDestination) {
  TempDir dir;
  fs::create_directories(dir.path() / "src");
  ASSERT_TRUE(copy_into(dir.path() / "src", dir.path() / "out" / "dest").result.ok());
  EXPECT_TRUE(fs::is_directory(dir.path() / "out" / "dest"));
  // tree lists every entry below its argument, so a size of one means only "dest" was made under
  // "out".
  EXPECT_TRUE(tree(dir.path() / "out").size() == 1);
}

TEST(CopyTree, ReplacesFilesOfTheSameNameAndKeepsOthers) {
  TempDir dir;
  const fs::path src = dir.path() / "src", dest = dir.path() / "dest";
  write_text(src / "a.txt", "new a");
  write_text(src / "sub" / "b.txt", "new b");
  write_text(src / "sub" / "deeper" / "c.txt", "c");
  fs::create_directories(src / "empty");
  // The old content is longer, so a copy that overwrote in place would leave a tail; the file must
  // be replaced whole.
  write_text(dest / "a.txt", "old a, longer than the new one");
  write_text(dest / "other.txt", "kept");
  write_text(dest / "sub" / "b.txt", "old b");
  write_text(dest / "sub" / "kept.txt", "kept too");

  auto copied = copy_into(src, dest);
  ASSERT_TRUE(copied.result.ok()) << copied.result.error();
  // The empty source folder is recreated, and other.txt and sub/kept.txt, which exist only at the
  // destination, survive.
  EXPECT_EQ(tree(dest),
            (std::vector<std::string>{"a.txt", "empty", "other.txt", "sub", "sub/b.txt",
                                      "sub/deeper", "sub/deeper/c.txt", "sub/kept.txt"}));
  EXPECT_EQ(read_text(dest / "a.txt"), "new a");
  EXPECT_EQ(read_text(dest / "sub" / "b.txt"), "new b");
  EXPECT_EQ(read_text(dest / "sub" / "deeper" / "c.txt"), "c");
  EXPECT_EQ(read_text(dest / "other.txt"), "kept");
  EXPECT_EQ(read_text(dest / "sub" / "kept.txt"), "kept too");
  // The source is unchanged, so files are copied, not moved.
  EXPECT_EQ(read_text(src / "a.txt"), "new a");
  EXPECT_TRUE(copied.warnings.empty());
}

TEST(CopyTree, FolderLinksAreNeitherCopiedNorWalkedInto) {
  SKIP_WITHOUT_FOLDER_LINKS();
  TempDir dir;
  const fs::path src = dir.path() / "src", dest = dir.path() / "dest";
  const fs::path outside = dir.path() / "outside";
  write_text(outside / "secret.txt", "outside");
  write_text(src / "Desktop" / "desktop.ini", "ini");
  // The link points outside src; following it would put secret.txt under dest.
  testing::make_folder_link(src / "Desktop" / "linked", outside);
  auto copied = copy_into(src, dest);
  ASSERT_TRUE(copied.result.ok()) << copied.result.error();
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"Desktop", "Desktop/desktop.ini"}));
  EXPECT_EQ(copied.warnings,
            std::vector<std::string>{"Not copied (a link): " +
                                     platform::path_to_utf8(src / "Desktop" / "linked")});
  // A folder of the destination that is a link fails the copy; nothing lands behind it.
  fs::remove_all(dest);
  // Second case: dest/Desktop is itself a link to outside.
  fs::create_directories(dest);
  testing::make_folder_link(dest / "Desktop", outside);
  copied = copy_into(src, dest);
  ASSERT_FALSE(copied.result.ok());
  EXPECT_EQ(copied.result.error(),
            platform::path_to_utf8(dest / "Desktop") + " is a link; nothing is written through it");
  // outside still holds only secret.txt, so desktop.ini was not written through the link.
  EXPECT_EQ(tree(outside), std::vector<std::string>{"secret.txt"});
}

#ifndef _WIN32
TEST(CopyTree, LinksAreNeitherCopiedNorFollowed) {
  TempDir dir;
  const fs::path src = dir.path() / "src", dest = dir.path() / "dest";
  const fs::path outside = dir.path() / "outside";
  write_text(outside / "secret.txt", "outside");
  write_text(src / "target.txt", "target");
  // One relative file link and one folder link; neither may appear at dest.
  fs::create_symlink("target.txt", src / "link");
  fs::create_directory_symlink(outside, src / "folder_link");
  // At the destination, a link where a copied file goes is replaced, never written through.
  write_text(outside / "victim.txt", "victim");
  fs::create_directories(dest);
  // dest/target.txt starts as a link to victim.txt; after the copy it must be a regular file with
  // the source's text while victim.txt keeps its own.
  fs::create_symlink(outside / "victim.txt", dest / "target.txt");

  auto copied = copy_into(src, dest);
  ASSERT_TRUE(copied.result.ok()) << copied.result.error();
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"target.txt"}));
  EXPECT_FALSE(fs::is_symlink(dest / "target.txt"));
  EXPECT_EQ(read_text(dest / "target.txt"), "target");
  EXPECT_EQ(read_text(outside / "victim.txt"), "victim");
  std::vector<std::string> warnings = copied.warnings;
  // Sorted, so the check does not depend on the order the two warnings arrive in.
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"Not copied (a link): " + (src / "folder_link").string(),
                                      "Not copied (a link): " + (src / "link").string()}));
}

#endif

TEST(CopyTree, FirstErrorEndsTheCopy) {
  TempDir dir;
  const fs::path src = dir.path() / "src", dest = dir.path() / "dest";
  write_text(src / "sub" / "b.txt", "b");
  // A file sits where the folder sub must go, so creating dest/sub fails.
  write_text(dest / "sub", "a file where the folder goes");
  auto copied = copy_into(src, dest);
  ASSERT_FALSE(copied.result.ok());
  EXPECT_FALSE(copied.result.error().empty());
  EXPECT_EQ(copied.result.error().find("sub"), std::string::npos);  // the description alone
  // The failed copy leaves the blocking file untouched.
  EXPECT_EQ(read_text(dest / "sub"), "a file where the folder goes");
}

}  // namespace
}  // namespace deskforge
