#include "platform/files.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/folder_link.h"
#include "support/paths.h"

namespace deskforge::platform {
namespace {

namespace fs = std::filesystem;
using testing::make_folder_link;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

#ifdef _WIN32
// Whether the file system keeps a DACL given to a new folder: Windows does, Wine does not.
bool keeps_file_dacls(const fs::path& parent) {
  PSECURITY_DESCRIPTOR given = nullptr;
  ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)", SDDL_REVISION_1, &given,
                                                       nullptr);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, given, FALSE};
  const fs::path probe = parent / "dacl-probe";
  CreateDirectoryW(probe.c_str(), &attributes);
  LocalFree(given);
  PSECURITY_DESCRIPTOR kept = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool protected_dacl = false;
  if (GetNamedSecurityInfoW(probe.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &kept) == ERROR_SUCCESS) {
    protected_dacl =
        GetSecurityDescriptorControl(kept, &control, &revision) && (control & SE_DACL_PROTECTED);
    LocalFree(kept);
  }
  RemoveDirectoryW(probe.c_str());
  return protected_dacl;
}
#endif

struct Links : ::testing::Test {
  TempDir dir;
  fs::path victim = dir.path() / "victim";
  void SetUp() override {
    write_text(victim / "precious.txt", "precious");
    write_text(victim / "inner" / "deep.txt", "deep");
  }
  void expect_victim_untouched() {
    EXPECT_EQ(read_text(victim / "precious.txt"), "precious");
    EXPECT_EQ(read_text(victim / "inner" / "deep.txt"), "deep");
  }
};

TEST_F(Links, SeenAsLinksWhateverTheyPointTo) {
  SKIP_WITHOUT_FOLDER_LINKS();
  make_folder_link(dir.path() / "link", victim);
  EXPECT_EQ(entry_kind(dir.path() / "link").value(), EntryKind::Link);
  EXPECT_EQ(entry_kind(victim).value(), EntryKind::Folder);
  EXPECT_EQ(entry_kind(victim / "precious.txt").value(), EntryKind::File);
  EXPECT_EQ(entry_kind(dir.path() / "absent").value(), EntryKind::Missing);
  auto listed = list_folder(dir.path());
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed.value().size(), 2u);
  for (const auto& entry : listed.value()) {
    EXPECT_EQ(entry.kind, entry.name == "link" ? EntryKind::Link : EntryKind::Folder);
  }
}

TEST_F(Links, RemovingATreeRemovesLinksNotWhatTheyPointTo) {
  SKIP_WITHOUT_FOLDER_LINKS();
  const fs::path work = dir.path() / "work";
  write_text(work / "Utils" / "tool.exe", "tool");
  make_folder_link(work / "Utils" / "Desktop", victim);
  make_folder_link(work / "KeldaneDesktop", victim);
  ASSERT_TRUE(remove_tree(work).ok());
  EXPECT_FALSE(fs::exists(work));
  expect_victim_untouched();

  // A tree that is itself a link: the link goes, the folder it points to stays whole.
  make_folder_link(dir.path() / "Utils", victim);
  ASSERT_TRUE(remove_tree(dir.path() / "Utils").ok());
  EXPECT_EQ(entry_kind(dir.path() / "Utils").value(), EntryKind::Missing);
  expect_victim_untouched();
  EXPECT_TRUE(remove_tree(dir.path() / "absent").ok());
}

TEST_F(Links, NothingIsCreatedOrWrittenThroughALink) {
  SKIP_WITHOUT_FOLDER_LINKS();
  const fs::path base = dir.path() / "work";
  fs::create_directories(base);
  make_folder_link(base / "KeldaneDesktop", victim);
  auto folders = create_folders_below(base, fs::path("KeldaneDesktop") / "sub");
  ASSERT_FALSE(folders.ok());
  EXPECT_EQ(folders.error(),
            path_to_utf8(base / "KeldaneDesktop") + " is a link; nothing is written through it");
  EXPECT_FALSE(fs::exists(victim / "sub"));
  auto file = create_or_truncate(base / "KeldaneDesktop");
  EXPECT_FALSE(file.ok());
  auto listed = list_folder(base / "KeldaneDesktop");
  EXPECT_FALSE(listed.ok());
  expect_victim_untouched();
}

#ifndef _WIN32
TEST_F(Links, AFileLinkIsReplacedNeverWrittenThrough) {
  fs::create_symlink(victim / "precious.txt", dir.path() / "hostlink32.ini");
  EXPECT_FALSE(create_or_truncate(dir.path() / "hostlink32.ini").ok());
  EXPECT_FALSE(open_for_reading(dir.path() / "hostlink32.ini").ok());
  EXPECT_FALSE(open_for_append(dir.path() / "hostlink32.ini").ok());
  ASSERT_TRUE(replace_file(dir.path() / "hostlink32.ini", "new").ok());
  EXPECT_EQ(entry_kind(dir.path() / "hostlink32.ini").value(), EntryKind::File);
  EXPECT_EQ(read_text(dir.path() / "hostlink32.ini"), "new");
  expect_victim_untouched();
}
#endif

TEST(ReplaceFile, WholeOrNotAtAll) {
  TempDir dir;
  const fs::path target = dir.path() / "YQT.xml";
  write_text(target, "old, and longer than the new content");
  ASSERT_TRUE(replace_file(target, "new").ok());
  EXPECT_EQ(read_text(target), "new");
  ASSERT_TRUE(replace_with_copy(target, dir.path() / "copy.xml").ok());
  EXPECT_EQ(read_text(dir.path() / "copy.xml"), "new");
  // A source that cannot be read changes nothing.
  EXPECT_FALSE(replace_with_copy(dir.path() / "absent", target).ok());
  EXPECT_EQ(read_text(target), "new");
  // Nothing but the two files is left in the folder.
  EXPECT_EQ(list_folder(dir.path()).value().size(), 2u);
}

TEST(PrivateFolder, OpenToAdministratorsOnlyAndHeldWhileInUse) {
  TempDir dir;
  auto made = create_private_folder(dir.path() / "parent", "deskforge-work-");
  ASSERT_TRUE(made.ok()) << made.error();
  PrivateFolder folder = std::move(made).value();
  const fs::path path = folder.path();
  EXPECT_EQ(path.parent_path(), dir.path() / "parent");
  EXPECT_EQ(path_to_utf8(path.filename()).rfind("deskforge-work-", 0), 0u);
#ifdef _WIN32
  // While the operation holds it, nobody can rename or delete it.
  EXPECT_FALSE(MoveFileW(path.c_str(), (dir.path() / "renamed").c_str()));
  EXPECT_FALSE(RemoveDirectoryW(path.c_str()));
  EXPECT_TRUE(fs::exists(path));
  if (!keeps_file_dacls(dir.path())) {
    (void)folder.remove();
    GTEST_SKIP() << "this system keeps no DACL on files (Wine maps them to mode bits)";
  }
  EXPECT_TRUE(is_private_folder(path));
  // A protected DACL: nothing inherited, Administrators and SYSTEM alone.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &descriptor),
            ERROR_SUCCESS);
  wchar_t* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  const std::wstring sddl = text;
  LocalFree(text);
  LocalFree(descriptor);
  EXPECT_EQ(sddl.rfind(L"D:P", 0), 0u);
  EXPECT_NE(sddl.find(L";;;BA)"), std::wstring::npos);
  EXPECT_NE(sddl.find(L";;;SY)"), std::wstring::npos);
  std::size_t aces = 0;
  for (wchar_t c : sddl) aces += c == L'(';
  EXPECT_EQ(aces, 2u) << std::string(sddl.begin(), sddl.end());
#else
  EXPECT_TRUE(is_private_folder(path));
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
#endif
  // Never one that was there before: a second one is another folder.
  auto second = create_private_folder(dir.path() / "parent", "deskforge-work-");
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second.value().path(), path);

  write_text(path / "SSL" / "setup.exe", "installer");
  ASSERT_TRUE(folder.remove().ok());
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace deskforge::platform
