/*
 * Tests the checks that judge whether a path is safe to run from or to hold a secret: who owns it,
 * who may change or read it, and whether it is a link. On POSIX, running as root, real files and
 * folders are given modes and owners and judged with check_location_safety and check_read_privacy.
 * On Windows, owners and access lists are built in memory from SID strings and passed to the
 * descriptor checks, and real paths are given access lists and judged through the file system,
 * with the expected reasons changed under Wine. Each case gives a substring that a refusal must
 * contain, or an empty string for a path judged safe.
 */
#include "platform/location_safety.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/paths.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>
#endif

namespace deskforge::platform {
namespace {

using deskforge::testing::TempDir;
using deskforge::testing::write_text;

// A folder or file made by a case, and what the rule must say of it.
struct Sample {
  std::string name;
  std::string reason;  // empty: safe; else a part of the reason
};

// Shared by the path-based tests: an empty reason requires ok, and otherwise the result must fail
// with the reason somewhere in its error text.
void expect_judged(const std::filesystem::path& path, const Sample& sample) {
  SCOPED_TRACE(sample.name);
  const Result<void> judged = check_location_safety(path);
  if (sample.reason.empty()) {
    EXPECT_TRUE(judged.ok()) << judged.error();
  } else {
    // This is an ASSERT, so error() is only read on a result that has failed.
    ASSERT_FALSE(judged.ok());
    EXPECT_NE(judged.error().find(sample.reason), std::string::npos) << judged.error();
  }
}

TEST(LocationSafety, AMissingPathIsNotSafe) {
  TempDir dir;
  const Result<void> judged = check_location_safety(dir.path() / "absent");
  ASSERT_FALSE(judged.ok());
  // A missing path fails as "not examinable" rather than being taken as safe.
  EXPECT_NE(judged.error().find("not examinable"), std::string::npos) << judged.error();
}

#ifndef _WIN32

// Real folders and files with real owners and modes; changing owners needs root, as the
// program itself runs as root here when elevated.
TEST(LocationSafety, OwnerModeAndLinksOfRealFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root's and nobody's folders";
  // nobody is looked up by name, so its uid and gid come from the passwd entry rather than from a
  // fixed number.
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  struct Case {
    Sample sample;
    bool folder;
    mode_t mode;
    bool nobody_owns;
  };
  // Write access for the group or for everyone is refused on folders and files alike, and 01777 is
  // refused just as 0757 is; ownership by nobody is refused whatever the mode.
  const Case cases[] = {
      {{"root's folder, 0755", ""}, true, 0755, false},
      {{"root's folder, 0700", ""}, true, 0700, false},
      {{"root's file, 0755", ""}, false, 0755, false},
      {{"root's file, 0644", ""}, false, 0644, false},
      {{"group may write to the folder", "writable by the group root (gid 0)"}, true, 0775, false},
      {{"everyone may write to the folder", "writable by every user"}, true, 0757, false},
      {{"a sticky bit does not help", "writable by every user"}, true, 01777, false},
      {{"everyone may write to the file", "writable by every user"}, false, 0666, false},
      {{"nobody's folder", "owned by nobody (uid "}, true, 0755, true},
      {{"nobody's file", "owned by nobody (uid "}, false, 0555, true},
  };
  // One TempDir serves every case, and the numbered names keep each case's path distinct.
  TempDir dir;
  int serial = 0;
  for (const Case& c : cases) {
    const auto path = dir.path() / std::to_string(serial++);
    if (c.folder) {
      std::filesystem::create_directory(path);
    } else {
      write_text(path, "program");
    }
    // chmod sets the mode exactly, so the umask in force at creation does not matter.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.nobody_owns) {
      // Both the owner and the group are given to nobody.
      ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    expect_judged(path, c.sample);
  }
}

// A file that holds a secret: root's, read by root's group at most. Changing owners and groups
// needs root, as the program itself runs as root here when elevated.
TEST(LocationSafety, WhoCanReadARealFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root's and nobody's files";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  struct Case {
    Sample sample;
    mode_t mode;
    bool nobody_owns;
    bool nobodys_group;
  };
  // Reading by everyone is refused; group read is accepted only for root's group, so 0640 passes
  // with root's group and fails with nobody's, while 0600 passes with either.
  const Case cases[] = {
      {{"root's, 0600", ""}, 0600, false, false},
      {{"root's, root's group reads, 0640", ""}, 0640, false, false},
      {{"root's, 0400", ""}, 0400, false, false},
      {{"everyone may read, 0644", "readable by every user"}, 0644, false, false},
      {{"everyone may read, 0604", "readable by every user"}, 0604, false, false},
      {{"another group may read, 0640", "readable by the group "}, 0640, false, true},
      {{"another group without reading, 0600", ""}, 0600, false, true},
      {{"nobody's, 0600", "owned by nobody (uid "}, 0600, true, false},
  };
  TempDir dir;
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample.name);
    const auto path = dir.path() / std::to_string(serial++);
    // Only the metadata is judged; the content merely looks like a secret.
    write_text(path, "{\"archive_password\": \"secret\"}");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.nobody_owns || c.nobodys_group) {
      // With only nobodys_group set, the owner stays root (uid 0) and only the group changes.
      ASSERT_EQ(::chown(path.c_str(), c.nobody_owns ? nobody->pw_uid : 0, nobody->pw_gid), 0);
    }
    const Result<void> judged = check_read_privacy(path);
    if (c.sample.reason.empty()) {
      EXPECT_TRUE(judged.ok()) << judged.error();
    } else {
      ASSERT_FALSE(judged.ok());
      EXPECT_NE(judged.error().find(c.sample.reason), std::string::npos) << judged.error();
    }
  }
  // A link is judged itself, and a missing file cannot be examined.
  std::filesystem::create_symlink(dir.path() / "0", dir.path() / "link");
  // The link points at case 0's file, which passes, so the refusal here comes from the link
  // itself.
  const Result<void> link = check_read_privacy(dir.path() / "link");
  ASSERT_FALSE(link.ok());
  // This is an exact match: the link reason is the whole error.
  EXPECT_EQ(link.error(), "a symbolic link to another place");
  const Result<void> missing = check_read_privacy(dir.path() / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("not examinable", 0), 0u) << missing.error();
}

// No root is needed, since any user can make these links.
TEST(LocationSafety, ALinkIsNotFollowed) {
  TempDir dir;
  const auto target = dir.path() / "target";
  std::filesystem::create_directory(target);
  std::filesystem::create_directory_symlink(target, dir.path() / "folder-link");
  write_text(target / "program", "program");
  std::filesystem::create_symlink(target / "program", dir.path() / "file-link");
  // Both a link to a folder and a link to a file must be refused with the link reason, whatever
  // they point to.
  for (const char* name : {"folder-link", "file-link"}) {
    expect_judged(dir.path() / name, {name, "a symbolic link to another place"});
  }
}

#else

// SID strings of well-known accounts and groups, turned into binary SIDs through LocalSid.
constexpr const wchar_t* administrators = L"S-1-5-32-544";
constexpr const wchar_t* system_account = L"S-1-5-18";
constexpr const wchar_t* trusted_installer =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr const wchar_t* creator_owner = L"S-1-3-0";
constexpr const wchar_t* everyone = L"S-1-1-0";
constexpr const wchar_t* users = L"S-1-5-32-545";
constexpr const wchar_t* authenticated_users = L"S-1-5-11";
// Read, write, execute and delete rights together.
constexpr DWORD modify = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
// The entry is inherited by child files and folders but, with INHERIT_ONLY_ACE, does not apply to
// the object that holds it.
constexpr DWORD children_only = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE;

// One entry for make_acl; by default the entry applies to the object only.
struct Grant {
  const wchar_t* sid;
  DWORD rights;
  DWORD inheritance = NO_INHERITANCE;
};

// Owns a SID made by ConvertStringSidToSidW and frees it with LocalFree; it cannot be copied, so a
// SID is never freed twice.
struct LocalSid {
  PSID sid = nullptr;
  explicit LocalSid(const wchar_t* text) { EXPECT_TRUE(ConvertStringSidToSidW(text, &sid)); }
  ~LocalSid() { LocalFree(sid); }
  LocalSid(const LocalSid&) = delete;
  LocalSid& operator=(const LocalSid&) = delete;
};

// An access list of exactly `grants`, made with SetEntriesInAclW; free it with LocalFree.
PACL make_acl(const std::vector<Grant>& grants) {
  // The SIDs are held through unique_ptr so that each one's address stays fixed while the vector
  // grows, because the entries point at them until SetEntriesInAclW has built the list.
  std::vector<std::unique_ptr<LocalSid> > sids;
  std::vector<EXPLICIT_ACCESSW> entries;
  for (const Grant& grant : grants) {
    sids.push_back(std::make_unique<LocalSid>(grant.sid));
    EXPLICIT_ACCESSW entry{};
    entry.grfAccessPermissions = grant.rights;
    entry.grfAccessMode = GRANT_ACCESS;
    entry.grfInheritance = grant.inheritance;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entry.Trustee.ptstrName = static_cast<LPWSTR>(sids.back()->sid);
    entries.push_back(entry);
  }
  PACL acl = nullptr;
  if (grants.empty()) {  // SetEntriesInAclW gives no list at all then
    // An empty list is just the header, sizeof(ACL) bytes, zero-filled by LPTR and then
    // initialised; it is freed with LocalFree like the other path.
    acl = static_cast<PACL>(LocalAlloc(LPTR, sizeof(ACL)));
    EXPECT_TRUE(InitializeAcl(acl, sizeof(ACL), ACL_REVISION));
    return acl;
  }
  // With nullptr as the old list, the result holds only these grants.
  EXPECT_EQ(SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &acl),
            static_cast<DWORD>(ERROR_SUCCESS));
  return acl;
}

// The base list gives Administrators and SYSTEM GENERIC_ALL, and a case may add one more grant to
// it.
const std::vector<Grant> admins_and_system = {{administrators, GENERIC_ALL},
                                              {system_account, GENERIC_ALL}};

std::vector<Grant> admins_and_system_with(Grant extra) {
  std::vector<Grant> grants = admins_and_system;
  grants.push_back(extra);
  return grants;
}

// An owner and an access list made in memory, and what a judgement must say of them.
struct DescriptorCase {
  Sample sample;
  const wchar_t* owner;
  std::vector<Grant> grants;
  bool null_dacl = false;
};

// For each case, builds an absolute descriptor on the stack with the owner and either a made list
// or a null DACL, and hands it to judge as an untyped pointer.
void expect_descriptors_judged(std::span<const DescriptorCase> cases,
                               Result<void> (*judge)(const void*)) {
  for (const DescriptorCase& c : cases) {
    LocalSid owner(c.owner);
    PACL acl = c.null_dacl ? nullptr : make_acl(c.grants);
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, owner.sid, FALSE));
    // The DACL-present flag is TRUE even when acl is null, which yields a null DACL rather than a
    // descriptor with no DACL information.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
    const Result<void> judged = judge(&descriptor);
    // The list is freed only after judging, because the descriptor merely points at it.
    LocalFree(acl);
    // The trace is set after judging and still labels the expectations below.
    SCOPED_TRACE(c.sample.name);
    if (c.sample.reason.empty()) {
      EXPECT_TRUE(judged.ok()) << judged.error();
    } else {
      ASSERT_FALSE(judged.ok());
      EXPECT_NE(judged.error().find(c.sample.reason), std::string::npos) << judged.error();
    }
  }
}

// The judgement of owners and access lists made in memory with the Win32 API (Wine keeps
// neither for a file: see below).
TEST(LocationSafety, OwnersAndAccessLists) {
  // Only rights that change the object or its contents count: reading, writing attributes,
  // inherit-only grants and CREATOR OWNER on the object pass, while writing data, appending,
  // deleting children, WRITE_DAC, WRITE_OWNER and GENERIC_WRITE fail. An empty list passes, a null
  // DACL fails, and an owner of Users fails.
  const DescriptorCase cases[] = {
      {{"Administrators and SYSTEM only", ""}, administrators, admins_and_system},
      {{"owned by SYSTEM", ""}, system_account, admins_and_system},
      {{"owned by TrustedInstaller", ""}, trusted_installer, admins_and_system},
      {{"an empty access list", ""}, administrators, {}},
      {{"Users may read and run", ""},
       administrators,
       admins_and_system_with({users, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE})},
      {{"Users may change attributes only", ""},
       administrators,
       admins_and_system_with({users, FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA})},
      {{"Users' write grant for the children only", ""},
       administrators,
       admins_and_system_with({users, GENERIC_WRITE, children_only})},
      {{"CREATOR OWNER on the object itself", ""},
       administrators,
       admins_and_system_with({creator_owner, GENERIC_ALL})},
      {{"Users may write", "changeable by BUILTIN\\Users (S-1-5-32-545)"},
       administrators,
       admins_and_system_with({users, FILE_WRITE_DATA})},
      {{"Users may add subfolders", "(S-1-5-32-545)"},
       administrators,
       admins_and_system_with({users, FILE_APPEND_DATA})},
      {{"Users may delete children", "(S-1-5-32-545)"},
       administrators,
       admins_and_system_with({users, FILE_DELETE_CHILD})},
      {{"Users may change permissions", "(S-1-5-32-545)"},
       administrators,
       admins_and_system_with({users, WRITE_DAC})},
      {{"Users may take ownership", "(S-1-5-32-545)"},
       administrators,
       admins_and_system_with({users, WRITE_OWNER})},
      {{"Users have GENERIC_WRITE", "(S-1-5-32-545)"},
       administrators,
       admins_and_system_with({users, GENERIC_WRITE})},
      {{"Authenticated Users may modify", "(S-1-5-11)"},
       administrators,
       admins_and_system_with({authenticated_users, modify})},
      {{"Everyone has full control", "(S-1-1-0)"},
       administrators,
       admins_and_system_with({everyone, GENERIC_ALL})},
      {{"owned by Users", "owned by BUILTIN\\Users (S-1-5-32-545)"}, users, admins_and_system},
      {{"no access list", "without an access list"}, administrators, {}, true},
  };
  expect_descriptors_judged(cases, check_security_descriptor);
}

// Who may read a file that holds a secret, judged from owners and access lists made in memory.
TEST(LocationSafety, WhoCanReadByAccessList) {
  // The same scheme for reading: reading data, GENERIC_READ, WRITE_DAC and full control by another
  // group are refused, while attribute reads and inherit-only reads pass.
  const DescriptorCase cases[] = {
      {{"Administrators and SYSTEM only", ""}, administrators, admins_and_system},
      {{"owned by TrustedInstaller", ""}, trusted_installer, admins_and_system},
      {{"CREATOR OWNER on the object itself", ""},
       administrators,
       admins_and_system_with({creator_owner, GENERIC_ALL})},
      {{"Users' read grant for the children only", ""},
       administrators,
       admins_and_system_with({users, FILE_GENERIC_READ, children_only})},
      {{"Users may read attributes only", ""},
       administrators,
       admins_and_system_with({users, FILE_READ_ATTRIBUTES | READ_CONTROL})},
      {{"Users may read", "readable by BUILTIN\\Users (S-1-5-32-545)"},
       administrators,
       admins_and_system_with({users, FILE_GENERIC_READ})},
      {{"Users may read the data", "(S-1-5-32-545)"},
       administrators,
       admins_and_system_with({users, FILE_READ_DATA})},
      {{"Users may change permissions", "(S-1-5-32-545)"},
       administrators,
       admins_and_system_with({users, WRITE_DAC})},
      {{"Authenticated Users have GENERIC_READ", "(S-1-5-11)"},
       administrators,
       admins_and_system_with({authenticated_users, GENERIC_READ})},
      {{"Everyone has full control", "(S-1-1-0)"},
       administrators,
       admins_and_system_with({everyone, GENERIC_ALL})},
      {{"owned by Users", "owned by BUILTIN\\Users (S-1-5-32-545)"}, users, admins_and_system},
      {{"no access list", "without an access list"}, administrators, {}, true},
  };
  expect_descriptors_judged(cases, check_read_security_descriptor);
}

// Wine's ntdll exports wine_get_version and Windows' ntdll does not.
bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Gives `path` the owner Administrators and a protected access list of exactly `grants`.
DWORD set_security(const std::filesystem::path& path, const std::vector<Grant>& grants) {
  // The owner is always Administrators, and PROTECTED_DACL_SECURITY_INFORMATION blocks entries
  // inherited from the parent, so the path ends up with exactly these grants.
  PACL acl = make_acl(grants);
  LocalSid owner(administrators);
  std::wstring name = path.wstring();
  // Returns the Win32 error code so that the caller can assert on it.
  const DWORD set = SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      owner.sid, nullptr, acl, nullptr);
  LocalFree(acl);
  return set;
}

// Real folders and files given an access list with SetNamedSecurityInfoW and read back through
// the file system. Wine keeps neither the owner nor the list: it reports the Wine user
// (S-1-5-21-0-0-0-1000) as the owner of every file, with an access list made from the Unix mode
// that gives that user full control, so there every path is judged changeable by that user.
TEST(LocationSafety, AccessListsOfRealFoldersAndFiles) {
  const bool wine = under_wine();
  // Under Wine this replaces every case's expected reason, including the one for the safe case.
  const std::string wine_user = "changeable by VM\\root (S-1-5-21-0-0-0-1000)";
  struct Case {
    Sample sample;
    std::vector<Grant> grants;
  };
  const Case cases[] = {
      {{"Administrators and SYSTEM only", ""}, admins_and_system},
      {{"Users may write", "(S-1-5-32-545)"}, admins_and_system_with({users, FILE_GENERIC_WRITE})},
      {{"Authenticated Users may modify", "(S-1-5-11)"},
       admins_and_system_with({authenticated_users, modify})},
      {{"Everyone may modify", "(S-1-1-0)"}, admins_and_system_with({everyone, modify})},
  };
  TempDir dir;
  int serial = 0;
  for (const Case& c : cases) {
    // Each grant set is tried on a folder and on a file, numbered in turn.
    for (const bool folder : {true, false}) {
      const auto path = dir.path() / std::to_string(serial++);
      if (folder) {
        std::filesystem::create_directory(path);
      } else {
        write_text(path, "program");
      }
      ASSERT_EQ(set_security(path, c.grants), static_cast<DWORD>(ERROR_SUCCESS)) << c.sample.name;
      // The case name is extended with folder or file so a failure shows which one it was.
      expect_judged(path, {c.sample.name + (folder ? " (folder)" : " (file)"),
                           wine ? wine_user : c.sample.reason});
    }
  }
  // Removable again.
  for (int i = 0; i < serial; ++i) {
    (void)set_security(dir.path() / std::to_string(i), {{everyone, GENERIC_ALL}});
  }
}

TEST(LocationSafety, ALinkIsNotFollowed) {
  TempDir dir;
  const auto target = dir.path() / "target";
  std::filesystem::create_directory(target);
  const auto link = dir.path() / "link";
  // Making a symbolic link needs the right to do so, so the test is skipped otherwise and reports
  // the error code.
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    GTEST_SKIP() << "no folder link can be made here: " << GetLastError();
  }
  // Wine makes the link but cannot open it without following it.
  expect_judged(link, {"a folder link",
                       under_wine() ? "not examinable" : "a junction or link to another place"});
  // RemoveDirectoryW removes the folder link itself and leaves target for TempDir.
  RemoveDirectoryW(link.c_str());
}

#endif

}  // namespace
}  // namespace deskforge::platform
