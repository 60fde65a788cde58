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
// an attacker without any privilege can; a folder symbolic link where junctions are not
// supported), a symbolic link elsewhere.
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
  const BOOL set =
      DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                      nullptr, 0, &returned, nullptr);
  CloseHandle(h);
  ASSERT_TRUE(set) << GetLastError();
#else
  fs::create_directory_symlink(target, link);
#endif
}

// Whether this system lets a program make a folder link: Windows makes junctions; Wine 8
// makes neither junctions nor working folder symbolic links through the Win32 API (its
// CreateSymbolicLinkW reports success and makes nothing).
inline bool folder_links_supported() {
#ifdef _WIN32
  wchar_t temp[MAX_PATH + 1];
  if (!GetTempPathW(MAX_PATH + 1, temp)) return false;
  const fs::path probe =
      fs::path(temp) / ("deskforge-link-probe-" + std::to_string(GetCurrentProcessId()));
  if (!CreateDirectoryW(probe.c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  bool made = false;
  if (h != INVALID_HANDLE_VALUE) {
    const std::wstring target = L"\\??\\" + fs::path(temp).wstring();
    std::vector<char> buffer(16 + (target.size() + 2) * 2 + 2);
    auto* words = reinterpret_cast<WORD*>(buffer.data());
    *reinterpret_cast<DWORD*>(buffer.data()) = IO_REPARSE_TAG_MOUNT_POINT;
    words[2] = static_cast<WORD>(buffer.size() - 8);
    words[4] = 0;
    words[5] = static_cast<WORD>(target.size() * 2);
    words[6] = static_cast<WORD>(target.size() * 2 + 2);
    words[7] = 0;
    std::memcpy(buffer.data() + 16, target.c_str(), target.size() * 2 + 2);
    DWORD returned = 0;
    made = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(),
                           static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    CloseHandle(h);
  }
  RemoveDirectoryW(probe.c_str());
  return made;
#else
  return true;
#endif
}

#define SKIP_WITHOUT_FOLDER_LINKS()                                                   \
  if (!::deskforge::testing::folder_links_supported())                                \
  GTEST_SKIP() << "this system makes no folder links (Wine 8: neither junctions nor " \
                  "working folder symbolic links)"

}  // namespace deskforge::testing
