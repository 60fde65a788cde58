// Reads the Windows resources back from the program itself, loaded as a data file.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The build's path, with the separators Windows documents for these calls.
const std::wstring program_path = [] {
  // Concatenating with L"" turns the build's path literal into a wide literal; each forward slash
  // is then swapped for a backslash.
  std::wstring path = L"" DESKFORGE_PROGRAM;
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}();
// The pointer aims into program_path's buffer. It is valid because program_path is defined earlier
// in this same translation unit and so is initialised first.
const wchar_t* const program = program_path.c_str();

// The module is loaded once, on first use, and is never freed. A failed load leaves it null, which
// the manifest test checks before reading any resource.
HMODULE program_module() {
  static const HMODULE module =
      LoadLibraryExW(program, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  return module;
}

// Returns the resource's raw bytes, or an empty string when it is absent. The size checks in the
// icon test therefore fail cleanly rather than reading nothing.
std::string resource_text(LPCWSTR type, int id) {
  HRSRC found = FindResourceW(program_module(), MAKEINTRESOURCEW(id), type);
  if (!found) return {};
  HGLOBAL loaded = LoadResource(program_module(), found);
  const char* data = static_cast<const char*>(LockResource(loaded));
  return std::string(data, SizeofResource(program_module(), found));
}

// Looks only in the one language and code-page block named in the path. The reported size counts a
// final terminator, so size - 1 drops it, and a zero size gives an empty string.
std::wstring version_string(const std::vector<char>& info, const wchar_t* name) {
  wchar_t* value = nullptr;
  UINT size = 0;
  const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &size))
    return {};
  return std::wstring(value, size ? size - 1 : 0);
}

TEST(WindowsResources, ManifestRequestsAdministrator) {
  ASSERT_NE(program_module(), nullptr) << "cannot load the program as a data file";
  // The manifest is searched as plain text for literal attribute strings. A change in quoting or
  // spacing in the manifest fails these checks even if the meaning is the same.
  const std::string manifest = resource_text(MAKEINTRESOURCEW(24), 1);
  EXPECT_NE(manifest.find("level=\"requireAdministrator\""), std::string::npos);
  EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos);
  // Drawn at the monitor's own scale, also after a move to another monitor.
  EXPECT_NE(manifest.find(">PerMonitorV2, PerMonitor</dpiAwareness>"), std::string::npos);
  EXPECT_NE(manifest.find(">true/pm</dpiAware>"), std::string::npos);
  EXPECT_NE(manifest.find(">UTF-8</activeCodePage>"), std::string::npos);
}

// Reads the version record from the file itself, independently of the module loaded by
// program_module().
TEST(WindowsResources, VersionRecord) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(program, &handle);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(program, 0, size, info.data()));
  EXPECT_EQ(version_string(info, L"ProductName"), L"norvex_deskforge");
  EXPECT_EQ(version_string(info, L"FileDescription"), L"norvex_deskforge");
  EXPECT_EQ(version_string(info, L"FileVersion"), L"1.0.0");
  EXPECT_EQ(version_string(info, L"ProductVersion"), L"1.0.0");
}

// The shell icon's directory entry: 48 x 48 pixels, 32 bits per pixel.
TEST(WindowsResources, ShellIconIs48By48With32Bits) {
#pragma pack(push, 2)
  // pack(2) makes the header 6 bytes and each entry 14 bytes. Under default packing IconEntry
  // would be padded to 16 bytes, because its DWORD forces 4-byte alignment, and every entry after
  // the first would be read from the wrong offset.
  struct IconDirectory {
    WORD reserved, type, count;
  };
  struct IconEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bit_count;
    DWORD bytes;
    WORD id;
  };
#pragma pack(pop)
  const std::string group = resource_text(MAKEINTRESOURCEW(14), 1);  // RT_GROUP_ICON
  // A count of 3, for example, needs 6 + 3 * 14 = 48 bytes.
  ASSERT_GE(group.size(), sizeof(IconDirectory) + sizeof(IconEntry));
  IconDirectory directory;
  // memcpy is used rather than a cast because the string's bytes carry no alignment guarantee for
  // WORD fields.
  std::memcpy(&directory, group.data(), sizeof directory);
  ASSERT_EQ(directory.type, 1);
  ASSERT_GE(directory.count, 1);
  ASSERT_GE(group.size(), sizeof directory + directory.count * sizeof(IconEntry));
  bool found = false;
  for (WORD i = 0; i < directory.count; ++i) {
    IconEntry entry;
    std::memcpy(&entry, group.data() + sizeof directory + i * sizeof entry, sizeof entry);
    if (entry.width == 48 && entry.height == 48 && entry.bit_count == 32) found = true;
  }
  EXPECT_TRUE(found) << "no 48 x 48, 32-bit image among " << directory.count;

  // And Windows loads it at that size.
  HICON icon =
      static_cast<HICON>(LoadImageW(program_module(), MAKEINTRESOURCEW(1), IMAGE_ICON, 48, 48, 0));
  ASSERT_NE(icon, nullptr);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon, &info));
  BITMAP bitmap{};
  // A monochrome icon has no colour bitmap, so the mask is measured instead; its width is still
  // the icon's width.
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
  EXPECT_EQ(bitmap.bmWidth, 48);
  // GetIconInfo hands back bitmaps that the caller owns, so they and the icon are released here.
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  DestroyIcon(icon);
}

}  // namespace
#endif
