// The file layer on Windows, through the calls that see reparse points: std::filesystem in
// mingw's library reads a junction or a folder link as the folder it points to.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>

#include <system_error>

#include "platform/files.h"
#include "platform/location_safety.h"
#include "platform/platform.h"

namespace deskforge::platform {

namespace fs = std::filesystem;

namespace {

HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

std::intptr_t value_of(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

EntryKind kind_of(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::Other;
  return EntryKind::File;
}

bool is_missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_INVALID_NAME || error == ERROR_BAD_NETPATH;
}

// Opens `path` itself (FILE_FLAG_OPEN_REPARSE_POINT), then refuses anything that is not a
// plain file: a link is named as such.
Result<File> open_file(const fs::path& path, DWORD access, DWORD share, DWORD disposition) {
  HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return make_error(last_error_text());
  File file = File::adopt(value_of(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return make_error(last_error_text());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    (void)file.close();
    return make_error(detail::link_refused(path));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return make_error(error_text(ERROR_ACCESS_DENIED));
  if (GetFileType(h) != FILE_TYPE_DISK) return make_error(error_text(ERROR_INVALID_NAME));
  return file;
}

// A link at `path` is refused before anything is opened or created there: opening a link with
// FILE_FLAG_OPEN_REPARSE_POINT and CREATE_ALWAYS would still truncate the link itself.
Result<void> refuse_link(const fs::path& path) {
  auto kind = entry_kind(path);
  if (!kind) return make_error(kind.error());
  if (kind.value() == EntryKind::Link) return make_error(detail::link_refused(path));
  return {};
}

// Administrators and SYSTEM alone, inherited by everything made inside; the inherited rights
// of the parent are cut off (P).
constexpr const wchar_t* private_sddl = L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";

}  // namespace

Result<void> File::write_all(const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(handle_of(handle_), at, chunk, &n, nullptr))
      return make_error(last_error_text());
    at += n;
    size -= n;
  }
  return {};
}

Result<std::size_t> File::read_at(std::uint64_t offset, void* data, std::size_t size) const {
  char* at = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED position{};
    const std::uint64_t from = offset + done;
    position.Offset = static_cast<DWORD>(from & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(from >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    DWORD n = 0;
    if (!ReadFile(handle_of(handle_), at + done, chunk, &n, &position)) {
      const DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF) break;
      return make_error(error_text(error));
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

Result<std::uint64_t> File::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_of(handle_), &size)) return make_error(last_error_text());
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<void> File::flush() {
  if (!FlushFileBuffers(handle_of(handle_))) return make_error(last_error_text());
  return {};
}

Result<void> File::close() {
  if (handle_ == -1) return {};
  if (!CloseHandle(handle_of(std::exchange(handle_, -1)))) return make_error(last_error_text());
  return {};
}

Result<EntryKind> entry_kind(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD error = GetLastError();
    if (is_missing(error)) return EntryKind::Missing;
    return make_error(error_text(error));
  }
  return kind_of(data.dwFileAttributes);
}

Result<std::vector<FolderEntry>> list_folder(const fs::path& folder) {
  if (auto refused = refuse_link(folder); !refused) return make_error(refused.error());
  const std::wstring pattern = folder.wstring() + L"\\*";
  WIN32_FIND_DATAW data{};
  HANDLE find =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // The root of an empty drive has not even "." and "..".
    if (error == ERROR_FILE_NOT_FOUND) return std::vector<FolderEntry>{};
    return make_error(error_text(error));
  }
  std::vector<FolderEntry> entries;
  for (;;) {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..")
      entries.push_back({fs::path(std::wstring(name)), kind_of(data.dwFileAttributes)});
    if (!FindNextFileW(find, &data)) {
      const DWORD error = GetLastError();
      FindClose(find);
      if (error != ERROR_NO_MORE_FILES) return make_error(error_text(error));
      return entries;
    }
  }
}

Result<File> open_for_reading(const fs::path& path) {
  return open_file(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
}

Result<File> create_new_file(const fs::path& path) {
  return open_file(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW);
}

Result<File> open_for_append(const fs::path& path) {
  if (auto refused = refuse_link(path); !refused) return make_error(refused.error());
  // Reading the attributes is needed to tell a plain file from anything else once open.
  return open_file(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                   FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS);
}

Result<void> move_replacing(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return make_error(last_error_text());
  return {};
}

Result<void> remove_file(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (is_missing(error)) return {};
    return make_error(error_text(error));
  }
  // A folder link (a junction or a directory symbolic link) is removed as a folder; the call
  // removes the link itself, never what it points to.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (!RemoveDirectoryW(path.c_str())) return make_error(last_error_text());
    return {};
  }
  if (attributes & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (!DeleteFileW(path.c_str())) {
    const DWORD error = GetLastError();
    if (is_missing(error)) return {};
    return make_error(error_text(error));
  }
  return {};
}

Result<void> remove_empty_folder(const fs::path& path) {
  auto kind = entry_kind(path);
  if (!kind) return make_error(kind.error());
  if (kind.value() == EntryKind::Missing) return {};
  if (kind.value() != EntryKind::Folder) return make_error(detail::link_refused(path));
  if (!RemoveDirectoryW(path.c_str())) {
    const DWORD error = GetLastError();
    if (!is_missing(error)) return make_error(error_text(error));
  }
  return {};
}

Result<void> remove_tree(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (is_missing(error)) return {};
    return make_error(error_text(error));
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return remove_file(path);
  Result<void> first{};
  auto entries = list_folder(path);
  if (!entries) {
    first = make_error(entries.error());
  } else {
    for (const auto& entry : entries.value()) {
      const fs::path child = path / entry.name;
      auto removed = entry.kind == EntryKind::Folder ? remove_tree(child) : remove_file(child);
      if (!removed && first) first = removed;
    }
  }
  if (attributes & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (!RemoveDirectoryW(path.c_str())) {
    const DWORD error = GetLastError();
    if (first && !is_missing(error)) first = make_error(error_text(error));
  }
  return first;
}

namespace detail {

namespace {

// Creates `folder` owned by Administrators with the administrators' access list. Only a token
// that holds Administrators as a possible owner can name it: otherwise the token's default owner
// stays (SYSTEM, or an elevated administrator's choice).
bool create_administrators_folder(const fs::path& folder) {
  const std::wstring with_owner = std::wstring(L"O:BA") + administrators_folder_sddl;
  for (const wchar_t* sddl : {with_owner.c_str(), administrators_folder_sddl}) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr))
      return false;
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    const BOOL made = CreateDirectoryW(folder.c_str(), &security);
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (made) return true;
    if (error != ERROR_INVALID_OWNER) {
      SetLastError(error);
      return false;
    }
  }
  return false;
}

}  // namespace

Result<bool> create_one_folder(const fs::path& folder, FolderRights rights) {
  const bool made = rights == FolderRights::Administrators
                        ? create_administrators_folder(folder)
                        : CreateDirectoryW(folder.c_str(), nullptr) != FALSE;
  if (made) return true;
  const DWORD error = GetLastError();
  auto kind = entry_kind(folder);
  if (kind && kind.value() == EntryKind::Folder) return false;
  if (kind && kind.value() == EntryKind::Link) return make_error(link_refused(folder));
  return make_error(error_text(error));
}

}  // namespace detail

Result<PrivateFolder> create_private_folder(const fs::path& parent, std::string_view prefix) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec && !fs::is_directory(parent)) return make_error(error_message(ec));
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(private_sddl, SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return make_error(last_error_text());
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  for (int tries = 0;; ++tries) {
    fs::path path = parent / path_from_utf8(std::string(prefix) + detail::random_name(12));
    // CreateDirectoryW never takes a folder or link that exists: the folder is ours, with
    // these rights, from its first moment.
    if (!CreateDirectoryW(path.c_str(), &security)) {
      const DWORD error = GetLastError();
      if (error == ERROR_ALREADY_EXISTS && tries < 8) continue;
      LocalFree(descriptor);
      return make_error(error_text(error));
    }
    LocalFree(descriptor);
    PrivateFolder folder;
    folder.path_ = std::move(path);
    // Held open without FILE_SHARE_DELETE: nobody can rename or delete it while we work in it.
    HANDLE h = CreateFileW(folder.path_.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      RemoveDirectoryW(folder.path_.c_str());
      return make_error(error_text(error));
    }
    folder.held_ = File::adopt(value_of(h));
    detail::register_in_use(folder.path_, true);
    return folder;
  }
}

bool folder_in_use(const fs::path& folder) {
  if (detail::registered_in_use(folder)) return true;
  // An operation holds its folder open without delete sharing: asking for delete access then
  // fails with a sharing violation.
  HANDLE h = CreateFileW(
      folder.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(h);
  return false;
}

bool is_private_folder(const fs::path& folder) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  // Ours carry a protected DACL; a folder made the ordinary way inherits its parent's.
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision) ||
      !(control & SE_DACL_PROTECTED)) {
    LocalFree(descriptor);
    return false;
  }
  bool ours = false;
  for (WELL_KNOWN_SID_TYPE type : {WinBuiltinAdministratorsSid, WinLocalSystemSid}) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (CreateWellKnownSid(type, nullptr, sid, &size) && owner && EqualSid(owner, sid)) ours = true;
  }
  // An elevated administrator may own what it makes itself (a policy decides): the process's
  // own user counts too.
  HANDLE token = nullptr;
  if (!ours && owner && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size))
      ours = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    CloseHandle(token);
  }
  LocalFree(descriptor);
  return ours;
}

}  // namespace deskforge::platform
