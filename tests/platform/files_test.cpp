/*
 * Tests the platform file layer on real folders, links, owners and access lists: how entries are
 * classified, how trees are removed, how creation refuses to pass through a link, how files are
 * replaced whole, and how private and administrators' folders are made. The Links fixture builds a
 * victim tree and points links at it, runs an operation, then checks that the victim's two files
 * still hold their text. Two Windows-only helpers read a DACL back as SDDL and probe whether the
 * file system keeps a given DACL at all, and tests that need a real DACL skip where it is not
 * kept. POSIX cases that change owners need root and skip otherwise.
 */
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
#include <unistd.h>
#endif

#include <cstring>
#include <functional>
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
  // The descriptor is converted from SDDL text into LocalAlloc'd memory and is freed as soon as
  // CreateDirectoryW has used it.
  PSECURITY_DESCRIPTOR given = nullptr;
  ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)", SDDL_REVISION_1, &given,
                                                       nullptr);
  // bInheritHandle is FALSE, so only the security descriptor matters here.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, given, FALSE};
  const fs::path probe = parent / "dacl-probe";
  // If the folder is not made, the read below fails and the result stays false.
  CreateDirectoryW(probe.c_str(), &attributes);
  LocalFree(given);
  PSECURITY_DESCRIPTOR kept = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool protected_dacl = false;
  // Only the DACL is asked for; the single non-null out-pointer receives a descriptor that must be
  // freed with LocalFree.
  if (GetNamedSecurityInfoW(probe.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &kept) == ERROR_SUCCESS) {
    // The answer rests only on whether SE_DACL_PROTECTED is set on what is read back, not on which
    // entries the list holds.
    protected_dacl =
        GetSecurityDescriptorControl(kept, &control, &revision) && (control & SE_DACL_PROTECTED);
    LocalFree(kept);
  }
  // The probe is removed whatever the check found, so the parent is left as it was.
  RemoveDirectoryW(probe.c_str());
  return protected_dacl;
}
#endif

#ifdef _WIN32
// The access list of `path` in SDDL ("D:P(A;OICI;FA;;;BA)…"); empty when it cannot be read.
std::wstring dacl_text(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return {};
  wchar_t* text = nullptr;
  std::wstring sddl;
  // Only the DACL part is written out, so the text holds one parenthesised entry per ACE, which
  // the private-folder test counts.
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    sddl = text;
    LocalFree(text);
  }
  // A failed conversion returns an empty string, just as a failed read does.
  LocalFree(descriptor);
  return sddl;
}
#endif

// Each test gets a fresh temporary folder holding a victim tree of two files; links are pointed at
// it so a test can check that nothing reached through them.
struct Links : ::testing::Test {
  TempDir dir;
  // This is initialised from dir, so dir must stay declared above it, because members are
  // constructed in declaration order.
  fs::path victim = dir.path() / "victim";
  void SetUp() override {
    write_text(victim / "precious.txt", "precious");
    write_text(victim / "inner" / "deep.txt", "deep");
  }
  // Checks content and not just existence, so a truncation or an overwrite through a link is
  // caught as well as a deletion.
  void expect_victim_untouched() {
    EXPECT_EQ(read_text(victim / "precious.txt"), "precious");
    EXPECT_EQ(read_text(victim / "inner" / "deep.txt"), "deep");
  }
};

TEST_F(Links, SeenAsLinksWhateverTheyPointTo) {
  SKIP_WITHOUT_FOLDER_LINKS();
  make_folder_link(dir.path() / "link", victim);
  // entry_kind must not follow the link: a link to a folder is reported as Link, not as Folder.
  EXPECT_EQ(entry_kind(dir.path() / "link").value(), EntryKind::Link);
  EXPECT_EQ(entry_kind(victim).value(), EntryKind::Folder);
  EXPECT_EQ(entry_kind(victim / "precious.txt").value(), EntryKind::File);
  EXPECT_EQ(entry_kind(dir.path() / "absent").value(), EntryKind::Missing);
  // The folder holds only victim and link, hence exactly two entries, and the listing must
  // classify them the same way entry_kind does.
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
  // Utils gets a real file and a link inside it, and another link sits at the top level, so
  // removal meets links at two depths.
  write_text(work / "Utils" / "tool.exe", "tool");
  make_folder_link(work / "Utils" / "Desktop", victim);
  make_folder_link(work / "KeldaneDesktop", victim);
  // If remove_tree descended through either link, the victim's files would be gone and
  // expect_victim_untouched would fail.
  ASSERT_TRUE(remove_tree(work).ok());
  EXPECT_FALSE(fs::exists(work));
  expect_victim_untouched();

  // A tree that is itself a link: the link goes, the folder it points to stays whole.
  make_folder_link(dir.path() / "Utils", victim);
  ASSERT_TRUE(remove_tree(dir.path() / "Utils").ok());
  EXPECT_EQ(entry_kind(dir.path() / "Utils").value(), EntryKind::Missing);
  expect_victim_untouched();
  // Removing a path that does not exist counts as success.
  EXPECT_TRUE(remove_tree(dir.path() / "absent").ok());
}

TEST_F(Links, NothingIsCreatedOrWrittenThroughALink) {
  SKIP_WITHOUT_FOLDER_LINKS();
  const fs::path base = dir.path() / "work";
  fs::create_directories(base);
  make_folder_link(base / "KeldaneDesktop", victim);
  // The first part of the relative path is the link, so creation must stop there, before sub is
  // made inside the victim.
  auto folders = create_folders_below(base, fs::path("KeldaneDesktop") / "sub");
  ASSERT_FALSE(folders.ok());
  // The error names the link by its UTF-8 path with this exact wording, so any change to the
  // message must be matched here.
  EXPECT_EQ(folders.error(),
            path_to_utf8(base / "KeldaneDesktop") + " is a link; nothing is written through it");
  EXPECT_FALSE(fs::exists(victim / "sub"));
  // Opening the link itself as a file, or listing it as a folder, must fail too rather than act on
  // the victim.
  auto file = create_or_truncate(base / "KeldaneDesktop");
  EXPECT_FALSE(file.ok());
  auto listed = list_folder(base / "KeldaneDesktop");
  EXPECT_FALSE(listed.ok());
  expect_victim_untouched();
}

#ifndef _WIN32
TEST_F(Links, AFileLinkIsReplacedNeverWrittenThrough) {
  // hostlink32.ini is a symlink to the victim's file; all three open calls must refuse it, while
  // replace_file swaps the link for a new regular file.
  fs::create_symlink(victim / "precious.txt", dir.path() / "hostlink32.ini");
  EXPECT_FALSE(create_or_truncate(dir.path() / "hostlink32.ini").ok());
  EXPECT_FALSE(open_for_reading(dir.path() / "hostlink32.ini").ok());
  EXPECT_FALSE(open_for_append(dir.path() / "hostlink32.ini").ok());
  ASSERT_TRUE(replace_file(dir.path() / "hostlink32.ini", "new").ok());
  // replace_file replaces the link entry itself, so afterwards the name is a plain File and the
  // victim still reads "precious".
  EXPECT_EQ(entry_kind(dir.path() / "hostlink32.ini").value(), EntryKind::File);
  EXPECT_EQ(read_text(dir.path() / "hostlink32.ini"), "new");
  expect_victim_untouched();
}
#endif

TEST(ReplaceFile, WholeOrNotAtAll) {
  TempDir dir;
  const fs::path target = dir.path() / "YQT.xml";
  // The old content is longer than the new, so any leftover tail would show if the file were
  // rewritten in place without truncation.
  write_text(target, "old, and longer than the new content");
  ASSERT_TRUE(replace_file(target, "new").ok());
  EXPECT_EQ(read_text(target), "new");
  // The source comes first and the destination second: target's content is copied over copy.xml.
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
  // The folder is made inside parent, which does not exist yet, with a name that begins with the
  // given prefix.
  auto made = create_private_folder(dir.path() / "parent", "deskforge-work-");
  ASSERT_TRUE(made.ok()) << made.error();
  // The PrivateFolder is moved out of the Result and keeps the folder held until remove() is
  // called.
  PrivateFolder folder = std::move(made).value();
  const fs::path path = folder.path();
  EXPECT_EQ(path.parent_path(), dir.path() / "parent");
  // rfind at position 0 tests that the name starts with the prefix.
  EXPECT_EQ(path_to_utf8(path.filename()).rfind("deskforge-work-", 0), 0u);
#ifdef _WIN32
  // While the operation holds it, nobody can rename or delete it.
  EXPECT_FALSE(MoveFileW(path.c_str(), (dir.path() / "renamed").c_str()));
  EXPECT_FALSE(RemoveDirectoryW(path.c_str()));
  EXPECT_TRUE(fs::exists(path));
  // Where DACLs are not kept, the held folder is released and removed before skipping.
  if (!keeps_file_dacls(dir.path())) {
    (void)folder.remove();
    GTEST_SKIP() << "this system keeps no DACL on files (Wine maps them to mode bits)";
  }
  EXPECT_TRUE(is_private_folder(path));
  // A protected DACL: nothing inherited, Administrators and SYSTEM alone.
  const std::wstring sddl = dacl_text(path);
  // The two finds look for the Administrators and SYSTEM entries by the trustee at the end of each
  // ACE.
  EXPECT_EQ(sddl.rfind(L"D:P", 0), 0u);
  EXPECT_NE(sddl.find(L";;;BA)"), std::wstring::npos);
  EXPECT_NE(sddl.find(L";;;SY)"), std::wstring::npos);
  // SDDL has one '(' per ACE, so a count of two means there is no entry beyond those two.
  std::size_t aces = 0;
  for (wchar_t c : sddl) aces += c == L'(';
  // The wide string is narrowed character by character, only for the failure message.
  EXPECT_EQ(aces, 2u) << std::string(sddl.begin(), sddl.end());
#else
  EXPECT_TRUE(is_private_folder(path));
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // Only the owner may read, write or enter; masking with 07777 also keeps the setuid, setgid and
  // sticky bits in the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
#endif
  // Never one that was there before: a second one is another folder.
  auto second = create_private_folder(dir.path() / "parent", "deskforge-work-");
  // The same parent and prefix must give a new name and never reuse the folder that already
  // exists.
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second.value().path(), path);

  // Content is added below the folder, so remove() must delete a tree that is not empty.
  write_text(path / "SSL" / "setup.exe", "installer");
  ASSERT_TRUE(folder.remove().ok());
  EXPECT_FALSE(fs::exists(path));
}

#ifndef _WIN32
// Folders made and found outside a user's profile, with real owners and modes (root makes
// nobody's folders here, as the program runs as root when elevated).
TEST(AdministratorsFolders, MadeClosedAndJudgedWhenFound) {
  // Only root can chown a folder to nobody.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make nobody's folders";
  // This uid is the one given to chown, and the expected error text below names it too.
  const uid_t nobody = 65534;
  // Each case prepares kd under a fake drive C, then create_folders is asked for kd/swdir; error
  // and repaired hold substrings that must appear, and an empty one means success or no repair
  // reported.
  struct Case {
    std::string name;
    std::function<void(const fs::path& kd)> prepare;  // on C:\kd (made, root's, 0755)
    std::string error;                                // a part of the error; empty: made
    std::string repaired;  // a part of the reason told to `repaired`; empty: none
  };
  // Returns a prepare step that sets kd's mode, for the cases where kd is root's but open to
  // writes.
  const auto chmod_to = [](mode_t mode) {
    return [mode](const fs::path& kd) { ASSERT_EQ(::chmod(kd.c_str(), mode), 0); };
  };
  const Case cases[] = {
      {"made new", [](const fs::path& kd) { fs::remove(kd); }, "", ""},
      {"root's and closed", [](const fs::path&) {}, "", ""},
      {"root's, writable by every user: closed", chmod_to(0777), "", "writable by every user"},
      {"root's, writable by its group: closed", chmod_to(0775), "", "writable by the group"},
      {"nobody's", [&](const fs::path& kd) { ASSERT_EQ(::chown(kd.c_str(), nobody, 0), 0); },
       "can be changed by users without administrator rights (owned by nobody (uid 65534)); "
       "nothing is written into it",
       ""},
      {"a link",
       [&](const fs::path& kd) {
         fs::remove(kd);
         fs::create_directory(kd.parent_path() / "elsewhere");
         fs::create_directory_symlink(kd.parent_path() / "elsewhere", kd);
       },
       "kd is a link; nothing is written through it", ""},
      {"the drive open to others' renames",
       [&](const fs::path& kd) { ASSERT_EQ(::chmod(kd.parent_path().c_str(), 0777), 0); },
       "can be changed by users without administrator rights (writable by every user); nothing "
       "is written below it",
       ""},
      {"the drive open to others' additions only (sticky)",
       [&](const fs::path& kd) { ASSERT_EQ(::chmod(kd.parent_path().c_str(), 01777), 0); }, "", ""},
  };
  // Each case gets its own TempDir, so changes to owners, modes or links never carry into the next
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path drive = dir.path() / "C";
    const fs::path kd = drive / "kd";
    fs::create_directories(kd);
    c.prepare(kd);
    std::vector<std::string> told;
    // The callback is told which folder was repaired and why; the test requires that folder to be
    // kd and records each reason.
    const FolderRule rule =
        administrators_rule([&](const fs::path& folder, const std::string& was) {
          EXPECT_EQ(folder, kd);
          told.push_back(was);
        });
    const std::string_view parts[] = {"kd", "swdir"};
    // The drive is passed as a UTF-8 string and the parts are joined below it in order, giving
    // drive/kd/swdir.
    auto made = create_folders(path_to_utf8(drive), parts, rule);
    if (c.error.empty()) {
      ASSERT_TRUE(made.ok()) << made.error();
      EXPECT_EQ(made.value(), kd / "swdir");
      // Both levels must end up owned by root with no group or other write bit, whether kd was
      // new, left as it was, or closed by the rule.
      for (const fs::path& folder : {kd, kd / "swdir"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 0022, 0u) << path_to_utf8(folder);
      }
    } else {
      ASSERT_FALSE(made.ok());
      EXPECT_NE(made.error().find(c.error), std::string::npos) << made.error();
      // On refusal nothing is made: swdir is absent under kd, and nothing was written into the
      // link's target.
      EXPECT_EQ(entry_kind(kd / "swdir").value(), EntryKind::Missing);
      EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "swdir"));
    }
    // A repair is reported at most once, and only in the cases that expect one.
    if (c.repaired.empty()) {
      EXPECT_TRUE(told.empty());
    } else {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_NE(told[0].find(c.repaired), std::string::npos) << told[0];
    }
    ::chmod(drive.c_str(), 0755);
  }
}

// A file planted where one is created is removed, never opened: the new file is the program's,
// and another name of the planted file (a hard link) keeps its content.
TEST(AdministratorsFolders, APlantedFileIsReplacedNotReused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant nobody's file";
  TempDir dir;
  write_text(dir.path() / "victim.dll", "victim");
  // The planted name is a hard link to victim.dll, so writing into the existing inode would change
  // victim.dll as well.
  fs::create_hard_link(dir.path() / "victim.dll", dir.path() / "subprocess.bin");
  // Owned by nobody and open to everyone, like a file planted by another user.
  ASSERT_EQ(::chown((dir.path() / "subprocess.bin").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((dir.path() / "subprocess.bin").c_str(), 0666), 0);
  // This must succeed by removing the planted name and creating a fresh file, not by opening the
  // existing inode.
  auto file = create_or_truncate(dir.path() / "subprocess.bin");
  ASSERT_TRUE(file.ok()) << file.error();
  ASSERT_TRUE(file.value().write_all("new", 3).ok());
  ASSERT_TRUE(file.value().close().ok());
  struct stat st {};
  ASSERT_EQ(::lstat((dir.path() / "subprocess.bin").c_str(), &st), 0);
  // The new file belongs to root and is closed to group and others, unlike the planted 0666 file.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(read_text(dir.path() / "subprocess.bin"), "new");
  // victim.dll keeps its content, which shows that the planted inode was never written.
  EXPECT_EQ(read_text(dir.path() / "victim.dll"), "victim");
}
#else
// Windows keeps the access list given to a new folder (Wine does not: it reports one made from
// the Unix mode, owned by its one user, which the rule trusts as the account the program runs as).
TEST(AdministratorsFolders, MadeWithTheProtectedAccessList) {
  TempDir dir;
  const std::string_view parts[] = {"kd", "swdir"};
  // administrators_rule() is called here with no callback, unlike in the POSIX test.
  auto made = create_folders(path_to_utf8(dir.path() / "C"), parts, administrators_rule());
  ASSERT_TRUE(made.ok()) << made.error();
  // The folders are made before this check, so creation is tested even where the DACL cannot be.
  if (!keeps_file_dacls(dir.path())) {
    GTEST_SKIP() << "this system keeps no DACL on files (Wine maps them to mode bits)";
  }
  const std::wstring sddl = dacl_text(made.value());
  // The list must start as protected and hold an entry whose trustee is BU.
  EXPECT_EQ(sddl.rfind(L"D:P", 0), 0u);
  EXPECT_NE(sddl.find(L";;;BU)"), std::wstring::npos);
}
#endif

}  // namespace
}  // namespace deskforge::platform
