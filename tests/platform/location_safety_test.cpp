#include "platform/location_safety.h"

#include <gtest/gtest.h>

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

void expect_judged(const std::filesystem::path& path, const Sample& sample) {
  SCOPED_TRACE(sample.name);
  const Result<void> judged = check_location_safety(path);
  if (sample.reason.empty()) {
    EXPECT_TRUE(judged.ok()) << judged.error();
  } else {
    ASSERT_FALSE(judged.ok());
    EXPECT_NE(judged.error().find(sample.reason), std::string::npos) << judged.error();
  }
}

TEST(LocationSafety, AMissingPathIsNotSafe) {
  TempDir dir;
  const Result<void> judged = check_location_safety(dir.path() / "absent");
  ASSERT_FALSE(judged.ok());
  EXPECT_NE(judged.error().find("not examinable"), std::string::npos) << judged.error();
}

#ifndef _WIN32

// Real folders and files with real owners and modes; changing owners needs root, as the
// program itself runs as root here when elevated.
TEST(LocationSafety, OwnerModeAndLinksOfRealFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root's and nobody's folders";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  struct Case {
    Sample sample;
    bool folder;
    mode_t mode;
    bool nobody_owns;
  };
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
  TempDir dir;
  int serial = 0;
  for (const Case& c : cases) {
    const auto path = dir.path() / std::to_string(serial++);
    if (c.folder) {
      std::filesystem::create_directory(path);
    } else {
      write_text(path, "program");
    }
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.nobody_owns) {
      ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    expect_judged(path, c.sample);
  }
}

TEST(LocationSafety, ALinkIsNotFollowed) {
  TempDir dir;
  const auto target = dir.path() / "target";
  std::filesystem::create_directory(target);
  std::filesystem::create_directory_symlink(target, dir.path() / "folder-link");
  write_text(target / "program", "program");
  std::filesystem::create_symlink(target / "program", dir.path() / "file-link");
  for (const char* name : {"folder-link", "file-link"}) {
    expect_judged(dir.path() / name, {name, "a symbolic link to another place"});
  }
}

#else

constexpr const wchar_t* administrators = L"S-1-5-32-544";
constexpr const wchar_t* system_account = L"S-1-5-18";
constexpr const wchar_t* users = L"S-1-5-32-545";
constexpr const wchar_t* authenticated_users = L"S-1-5-11";

struct Grant {
  const wchar_t* sid;
  DWORD rights;
  DWORD inheritance = NO_INHERITANCE;
};

struct LocalSid {
  PSID sid = nullptr;
  explicit LocalSid(const wchar_t* text) { ConvertStringSidToSidW(text, &sid); }
  ~LocalSid() { LocalFree(sid); }
};

// Gives `path` the owner Administrators and a protected access list of exactly `grants` (no
// access list at all when `null_dacl`).
DWORD set_security(const std::filesystem::path& path, const std::vector<Grant>& grants,
                   bool null_dacl = false) {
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
  if (!null_dacl) {
    const DWORD made =
        SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &acl);
    if (made != ERROR_SUCCESS) return made;
  }
  LocalSid owner(administrators);
  std::wstring name = path.wstring();
  const DWORD set = SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      owner.sid, nullptr, acl, nullptr);
  LocalFree(acl);
  return set;
}

// Access lists made with the Win32 API on real folders and files: Administrators and SYSTEM
// alone are safe; a write-ish grant to anyone else is not.
TEST(LocationSafety, AccessListsOfRealFoldersAndFiles) {
  constexpr DWORD children = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE;
  const std::vector<Grant> admins_only = {{administrators, GENERIC_ALL},
                                          {system_account, GENERIC_ALL}};
  const auto with = [&](Grant extra) {
    std::vector<Grant> grants = admins_only;
    grants.push_back(extra);
    return grants;
  };
  struct Case {
    Sample sample;
    std::vector<Grant> grants;
  };
  const Case cases[] = {
      {{"Administrators and SYSTEM only", ""}, admins_only},
      {{"Users may read and run", ""}, with({users, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE})},
      {{"Users may change attributes only", ""}, with({users, FILE_WRITE_ATTRIBUTES})},
      {{"Users' write grant for the children only", ""}, with({users, GENERIC_WRITE, children})},
      {{"Users may write", "(S-1-5-32-545)"}, with({users, FILE_GENERIC_WRITE})},
      {{"Users may add subfolders", "(S-1-5-32-545)"}, with({users, FILE_APPEND_DATA})},
      {{"Users may change permissions", "(S-1-5-32-545)"}, with({users, WRITE_DAC})},
      {{"Authenticated Users may modify", "changeable by"},
       with({authenticated_users,
             FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE})},
  };
  TempDir dir;
  int serial = 0;
  for (const Case& c : cases) {
    for (const bool folder : {true, false}) {
      const auto path = dir.path() / std::to_string(serial++);
      if (folder) {
        std::filesystem::create_directory(path);
      } else {
        write_text(path, "program");
      }
      ASSERT_EQ(set_security(path, c.grants), static_cast<DWORD>(ERROR_SUCCESS)) << c.sample.name;
      expect_judged(path, {c.sample.name + (folder ? " (folder)" : " (file)"), c.sample.reason});
    }
  }
  // The folders must be removable again.
  for (int i = 0; i < serial; ++i) {
    (void)set_security(dir.path() / std::to_string(i), {{L"S-1-1-0", GENERIC_ALL}});
  }
}

TEST(LocationSafety, NoAccessListIsOpenToEveryone) {
  TempDir dir;
  const auto folder = dir.path() / "open";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(set_security(folder, {}, true), static_cast<DWORD>(ERROR_SUCCESS));
  expect_judged(folder, {"NULL DACL", "without an access list"});
}

#endif

}  // namespace
}  // namespace deskforge::platform
