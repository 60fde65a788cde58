// Reads the Windows resources back from the program itself, loaded as a data file.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <string>
#include <vector>

namespace {

const wchar_t* const program = L"" DESKFORGE_PROGRAM;

HMODULE program_module() {
  static const HMODULE module = LoadLibraryExW(
      program, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  return module;
}

std::string resource_text(LPCWSTR type, int id) {
  HRSRC found = FindResourceW(program_module(), MAKEINTRESOURCEW(id), type);
  if (!found) return {};
  HGLOBAL loaded = LoadResource(program_module(), found);
  const char* data = static_cast<const char*>(LockResource(loaded));
  return std::string(data, SizeofResource(program_module(), found));
}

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
  const std::string manifest = resource_text(MAKEINTRESOURCEW(24), 1);
  EXPECT_NE(manifest.find("level=\"requireAdministrator\""), std::string::npos);
  EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos);
  // Drawn at the monitor's own scale, also after a move to another monitor.
  EXPECT_NE(manifest.find(">PerMonitorV2, PerMonitor</dpiAwareness>"), std::string::npos);
  EXPECT_NE(manifest.find(">true/pm</dpiAware>"), std::string::npos);
  EXPECT_NE(manifest.find(">UTF-8</activeCodePage>"), std::string::npos);
}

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

TEST(WindowsResources, ShellIconIs48By48) {
  HICON icon = static_cast<HICON>(
      LoadImageW(program_module(), MAKEINTRESOURCEW(1), IMAGE_ICON, 48, 48, 0));
  ASSERT_NE(icon, nullptr);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon, &info));
  BITMAP bitmap{};
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
  EXPECT_EQ(bitmap.bmWidth, 48);
  DestroyIcon(icon);
}

}  // namespace
#endif
