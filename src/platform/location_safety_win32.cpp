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

// Whoever holds one of these may read the object's data, or grant themselves that.
constexpr ACCESS_MASK reading_rights =
    FILE_READ_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;

// The accounts administrators alone control, and the two placeholders that grant nobody else.
constexpr std::array<const wchar_t*, 5> trusted_sids = {
    L"S-1-5-32-544",                                                    // Administrators
    L"S-1-5-18",                                                        // SYSTEM
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
    L"S-1-3-0",  // CREATOR OWNER: never in a token
    L"S-1-3-4",  // OWNER RIGHTS: the owner, checked on its own
};

bool is_trusted(PSID sid) {
  for (const wchar_t* text : trusted_sids) {
    PSID known = nullptr;
    if (!ConvertStringSidToSidW(text, &known)) continue;
    const bool same = EqualSid(sid, known) != FALSE;
    LocalFree(known);
    if (same) return true;
  }
  return false;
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

// The owner and the access list of `descriptor`: fails, naming the first other account an ACE
// grants one of `rights` as "{granted} {account}" (e.g. "changeable by …"), or an owner other
// than the trusted ones.
Result<void> judge_descriptor(PSECURITY_DESCRIPTOR sd, ACCESS_MASK rights,
                              std::string_view granted) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
      !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    return make_error(fmt::format("not examinable ({})", last_error_text()));
  }
  if (!present || !dacl) return make_error("without an access list (open to everyone)");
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
    if ((mask & rights) != 0 && !is_trusted(sid)) {
      return make_error(fmt::format("{} {}", granted, sid_text(sid)));
    }
  }
  // The owner may always rewrite the access list.
  if (!owner) return make_error("without an owner");
  if (!is_trusted(owner)) return make_error(fmt::format("owned by {}", sid_text(owner)));
  return {};
}

// The object at `path` itself, opened without following a reparse point, judged by `judge`.
Result<void> judge_path(const std::filesystem::path& path, Result<void> (*judge)(const void*)) {
  Handle file{CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                          nullptr)};
  if (file.handle == INVALID_HANDLE_VALUE) {
    return make_error(fmt::format("not examinable ({})", last_error_text()));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.handle, &info)) {
    return make_error(fmt::format("not examinable ({})", last_error_text()));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return make_error("a junction or link to another place (a reparse point)");
  }

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetSecurityInfo(file.handle, SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) {
    return make_error(fmt::format("not examinable ({})", error_text(status)));
  }
  Result<void> judged = judge(descriptor);
  LocalFree(descriptor);
  return judged;
}

PSECURITY_DESCRIPTOR as_descriptor(const void* descriptor) {
  return static_cast<PSECURITY_DESCRIPTOR>(const_cast<void*>(descriptor));
}

}  // namespace

Result<void> check_location_safety(const std::filesystem::path& path) {
  return judge_path(path, check_security_descriptor);
}

Result<void> check_read_privacy(const std::filesystem::path& path) {
  return judge_path(path, check_read_security_descriptor);
}

Result<void> check_security_descriptor(const void* descriptor) {
  return judge_descriptor(as_descriptor(descriptor), changing_rights, "changeable by");
}

Result<void> check_read_security_descriptor(const void* descriptor) {
  return judge_descriptor(as_descriptor(descriptor), reading_rights, "readable by");
}

}  // namespace deskforge::platform
