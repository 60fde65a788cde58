// Win32 side of the location rule: the owner and the access list of the object itself, read
// through a handle that does not follow a reparse point.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>

#include <array>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/location_safety.h"
#include "platform/platform.h"

namespace deskforge::platform {

namespace {

// Whoever holds one of these may change the object; the rest (reading, executing, attributes,
// extended attributes, synchronising) do not change what is loaded.
constexpr ACCESS_MASK changing_rights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                        DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                        GENERIC_ALL | MAXIMUM_ALLOWED;

// The accounts administrators alone control, and the two placeholders that grant nobody else.
constexpr std::array<const wchar_t*, 5> trusted_sids = {
    L"S-1-5-32-544",                                                    // Administrators
    L"S-1-5-18",                                                        // SYSTEM
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
    L"S-1-3-0",  // CREATOR OWNER: never in a token
    L"S-1-3-4",  // OWNER RIGHTS: the owner, checked on its own
};

// Whoever holds one of these may read the object's data, or grant themselves that.
constexpr ACCESS_MASK reading_rights =
    FILE_READ_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;

// The rights that let someone rename, delete or replace what is in a folder: the rule for the
// folders above a place the program fills (adding new entries, as the drive's root allows, does
// not touch what is there).
constexpr ACCESS_MASK replacing_rights =
    FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | MAXIMUM_ALLOWED;

bool same_sid(PSID sid, const wchar_t* text) {
  PSID known = nullptr;
  if (!ConvertStringSidToSidW(text, &known)) return false;
  const bool same = EqualSid(sid, known) != FALSE;
  LocalFree(known);
  return same;
}

bool is_this_account(PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  bool same = false;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size))
    same = EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) != FALSE;
  CloseHandle(token);
  return same;
}

bool is_trusted(PSID sid, TrustedAccounts trusted = TrustedAccounts::Administrators) {
  for (const wchar_t* text : trusted_sids) {
    if (same_sid(sid, text)) return true;
  }
  return trusted == TrustedAccounts::AlsoThisAccount && is_this_account(sid);
}

// "BUILTIN\Users (S-1-5-32-545)"; the SID alone when it names no account.
std::string sid_text(PSID sid) {
  std::string text = "an unknown account";
  wchar_t* string_sid = nullptr;
  if (ConvertSidToStringSidW(sid, &string_sid)) {
    text = path_to_utf8(string_sid);
    LocalFree(string_sid);
  }
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    const std::string account =
        domain_size > 0 ? path_to_utf8(domain) + "\\" + path_to_utf8(name) : path_to_utf8(name);
    text = fmt::format("{} ({})", account, text);
  }
  return text;
}

struct Handle {
  HANDLE handle;
  ~Handle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

// Opens `path` itself for reading its owner and access list (and, with `extra`, more).
Result<HANDLE> open_examined(const std::filesystem::path& path, DWORD extra, bool* link) {
  HANDLE h =
      CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES | extra,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return make_error(fmt::format("not examinable ({})", last_error_text()));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    const DWORD error = GetLastError();
    CloseHandle(h);
    return make_error(fmt::format("not examinable ({})", error_text(error)));
  }
  *link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return h;
}

constexpr const char* reparse_reason = "a junction or link to another place (a reparse point)";

// Judges a descriptor: the first ACE granting one of `rights` to an account not trusted, else
// the owner.
LocationJudgement judge_descriptor(PSECURITY_DESCRIPTOR sd, ACCESS_MASK rights,
                                   TrustedAccounts trusted,
                                   std::string_view granted = "changeable by") {
  LocationJudgement judged;
  PSID owner = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
      !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    judged.changeable = fmt::format("not examinable ({})", last_error_text());
    return judged;
  }
  judged.owner = owner ? sid_text(owner) : "nobody";
  judged.owner_trusted = owner && is_trusted(owner, trusted);
  if (!present || !dacl) {
    judged.changeable = "without an access list (open to everyone)";
    return judged;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // for the children only
    ACCESS_MASK mask = 0;
    PSID sid = nullptr;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
      mask = ace->Mask;
      sid = &ace->SidStart;
    } else if (header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      // A conditional grant counts as a grant.
      auto* ace = reinterpret_cast<ACCESS_ALLOWED_CALLBACK_ACE*>(header);
      mask = ace->Mask;
      sid = &ace->SidStart;
    } else {
      continue;
    }
    if ((mask & rights) != 0 && !is_trusted(sid, trusted)) {
      judged.changeable = fmt::format("{} {}", granted, sid_text(sid));
      return judged;
    }
  }
  // The owner may always rewrite the access list.
  if (!owner) {
    judged.changeable = "without an owner";
  } else if (!judged.owner_trusted) {
    judged.changeable = "owned by " + judged.owner;
  }
  return judged;
}

Result<LocationJudgement> judge_handle(HANDLE handle, bool link, ACCESS_MASK rights,
                                       TrustedAccounts trusted,
                                       std::string_view granted = "changeable by") {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetSecurityInfo(handle, SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) {
    return make_error(fmt::format("not examinable ({})", error_text(status)));
  }
  LocationJudgement judged = judge_descriptor(descriptor, rights, trusted, granted);
  LocalFree(descriptor);
  if (link) {
    judged.link = true;
    judged.changeable = reparse_reason;
  }
  return judged;
}

Result<LocationJudgement> judge_path(const std::filesystem::path& path, ACCESS_MASK rights,
                                     TrustedAccounts trusted,
                                     std::string_view granted = "changeable by") {
  bool link = false;
  auto opened = open_examined(path, 0, &link);
  if (!opened) return make_error(opened.error());
  Handle file{opened.value()};
  return judge_handle(file.handle, link, rights, trusted, granted);
}

}  // namespace

Result<void> check_location_safety(const std::filesystem::path& path) {
  return as_check(judge_path(path, changing_rights, TrustedAccounts::Administrators));
}

Result<void> check_security_descriptor(const void* descriptor) {
  auto* sd = static_cast<PSECURITY_DESCRIPTOR>(const_cast<void*>(descriptor));
  return as_check(judge_descriptor(sd, changing_rights, TrustedAccounts::Administrators));
}

Result<void> check_read_privacy(const std::filesystem::path& path) {
  return as_check(judge_path(path, reading_rights, TrustedAccounts::Administrators, "readable by"));
}

Result<void> check_read_security_descriptor(const void* descriptor) {
  auto* sd = static_cast<PSECURITY_DESCRIPTOR>(const_cast<void*>(descriptor));
  return as_check(
      judge_descriptor(sd, reading_rights, TrustedAccounts::Administrators, "readable by"));
}

Result<LocationJudgement> judge_location(const std::filesystem::path& path,
                                         TrustedAccounts trusted) {
  return judge_path(path, changing_rights, trusted);
}

Result<LocationJudgement> judge_open_file(const File& file, TrustedAccounts trusted) {
  const HANDLE handle = reinterpret_cast<HANDLE>(file.native());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    return make_error(fmt::format("not examinable ({})", last_error_text()));
  }
  return judge_handle(handle, (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                      changing_rights, trusted);
}

Result<void> check_parent_safety(const std::filesystem::path& folder, TrustedAccounts trusted) {
  return as_check(judge_path(folder, replacing_rights, trusted));
}

Result<void> protect_folder(const std::filesystem::path& folder) {
  bool link = false;
  auto opened = open_examined(folder, WRITE_DAC, &link);
  if (!opened) return make_error(opened.error());
  Handle file{opened.value()};
  if (link) return make_error(reparse_reason);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(administrators_folder_sddl,
                                                            SDDL_REVISION_1, &descriptor, nullptr))
    return make_error(last_error_text());
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  DWORD status = ERROR_INVALID_SECURITY_DESCR;
  if (GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present) {
    status = SetSecurityInfo(file.handle, SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, dacl, nullptr);
  }
  LocalFree(descriptor);
  if (status != ERROR_SUCCESS) return make_error(error_text(status));
  return {};
}

}  // namespace deskforge::platform
