// Folder links for the tests that check nothing is followed through one.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first
#include <winioctl.h>
#endif

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace deskforge::testing {

namespace fs = std::filesystem;

// A link to the folder `target` at `link`: a junction on Windows (made with the Win32 API, as
// an attacker without any privilege can), a symbolic link elsewhere.
inline void make_folder_link(const fs::path& link, const fs::path& target) {
#ifdef _WIN32
  ASSERT_TRUE(CreateDirectoryW(link.c_str(), nullptr));
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::wstring print = fs::absolute(target).wstring();
  const std::wstring substitute = L"\\??\\" + print;
  // The mount-point layout of REPARSE_DATA_BUFFER (ntifs.h, not in the user-mode headers).
  struct Header {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset, substitute_length, print_offset, print_length;
  };
  std::vector<char> buffer(sizeof(Header) + (substitute.size() + print.size() + 2) * 2);
  auto* header = reinterpret_cast<Header*>(buffer.data());
  header->tag = IO_REPARSE_TAG_MOUNT_POINT;
  header->substitute_offset = 0;
  header->substitute_length = static_cast<WORD>(substitute.size() * 2);
  header->print_offset = static_cast<WORD>(substitute.size() * 2 + 2);
  header->print_length = static_cast<WORD>(print.size() * 2);
  char* paths = buffer.data() + sizeof(Header);
  std::memcpy(paths, substitute.c_str(), substitute.size() * 2 + 2);
  std::memcpy(paths + header->print_offset, print.c_str(), print.size() * 2 + 2);
  header->data_length = static_cast<WORD>(buffer.size() - 8);
  DWORD returned = 0;
  const BOOL set = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                   static_cast<DWORD>(buffer.size()), nullptr, 0, &returned,
                                   nullptr);
  CloseHandle(h);
  ASSERT_TRUE(set) << GetLastError();
#else
  fs::create_directory_symlink(target, link);
#endif
}

}  // namespace deskforge::testing
