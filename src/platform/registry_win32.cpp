// Win32 registry access: the real API, wide strings throughout.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <iterator>
#include <optional>

#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/wide_text_win32.h"

namespace deskforge::platform {

namespace {

// Turns a registry status code into the program's Error, worded by error_text.
Error status_error(LSTATUS status) {
  return make_error(error_text(status));
}

// Every root other than LocalMachine maps to HKEY_CURRENT_USER.
HKEY root_key(RegistryRoot root) {
  return root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

}  // namespace

// Owns one open handle and closes it on destruction. A moved-from RegistryKey has no Impl, which
// the member functions check before use.
struct RegistryKey::Impl {
  HKEY key = nullptr;
  ~Impl() {
    if (key) RegCloseKey(key);
  }
};

RegistryKey::RegistryKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::~RegistryKey() = default;

// An absent key gives an empty optional rather than an error. Any other failure gives an Error,
// including a path that to_wide_strict cannot convert.
Result<std::optional<RegistryKey>> RegistryKey::open_if_present(RegistryRoot root,
                                                                const std::string& path,
                                                                std::uint32_t access) {
  const auto wide = to_wide_strict(path);
  if (!wide) return status_error(ERROR_NO_UNICODE_TRANSLATION);
  auto impl = std::make_unique<Impl>();
  const LSTATUS status = RegOpenKeyExW(root_key(root), wide->c_str(), 0, access, &impl->key);
  if (status == ERROR_FILE_NOT_FOUND) return std::optional<RegistryKey>();
  if (status != ERROR_SUCCESS) return status_error(status);
  return std::optional<RegistryKey>(RegistryKey(std::move(impl)));
}

// Opens the key if it exists, or creates it along with any missing parent keys.
// REG_OPTION_NON_VOLATILE keeps a new key after a restart.
Result<RegistryKey> RegistryKey::create(RegistryRoot root, const std::string& path,
                                        std::uint32_t access) {
  const auto wide = to_wide_strict(path);
  if (!wide) return status_error(ERROR_NO_UNICODE_TRANSLATION);
  auto impl = std::make_unique<Impl>();
  const LSTATUS status =
      RegCreateKeyExW(root_key(root), wide->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                      nullptr, &impl->key, nullptr);
  if (status != ERROR_SUCCESS) return status_error(status);
  return RegistryKey(std::move(impl));
}

// Returns true when the key and everything under it were deleted, and false when it was already
// absent.
Result<bool> RegistryKey::remove_tree(RegistryRoot root, const std::string& path) {
  const auto wide = to_wide_strict(path);
  if (!wide) return status_error(ERROR_NO_UNICODE_TRANSLATION);
  const LSTATUS status = RegDeleteTreeW(root_key(root), wide->c_str());
  if (status == ERROR_FILE_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) return status_error(status);
  return true;
}

Result<std::optional<RegistryValue>> RegistryKey::get_value(const std::string& name) const {
  if (!impl_) return status_error(ERROR_INVALID_HANDLE);
  const auto wname = to_wide_strict(name);
  if (!wname) return status_error(ERROR_NO_UNICODE_TRANSLATION);
  DWORD type = 0;
  DWORD bytes = 0;
  // The first query passes no buffer, so it only reports the type and the size in bytes. A missing
  // value fails here with ERROR_FILE_NOT_FOUND and skips the loop.
  LSTATUS status = RegQueryValueExW(impl_->key, wname->c_str(), nullptr, &type, nullptr, &bytes);
  RegistryValue value;
  // The value may grow between the size and the data; ask again until it fits.
  while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
    // Example: the size query reports 10, so a 10-byte buffer is offered. If the value grew to 14
    // in between, the call fails with ERROR_MORE_DATA and sets bytes to 14, and the next pass
    // retries with 14 bytes.
    value.data.resize(bytes);
    // Reset because each call overwrites bytes with the size it needed or wrote.
    bytes = static_cast<DWORD>(value.data.size());
    status = RegQueryValueExW(impl_->key, wname->c_str(), nullptr, &type,
                              reinterpret_cast<BYTE*>(value.data.data()), &bytes);
    if (status == ERROR_SUCCESS) break;
  }
  // A value deleted between two queries also ends up here as absent.
  if (status == ERROR_FILE_NOT_FOUND) return std::optional<RegistryValue>();
  if (status != ERROR_SUCCESS) return status_error(status);
  value.type = type;
  // Trims the buffer to the bytes actually written, which can be fewer than offered if the value
  // shrank.
  value.data.resize(bytes);
  return std::optional<RegistryValue>(std::move(value));
}

Result<void> RegistryKey::set_value(const std::string& name, const RegistryValue& value) {
  if (!impl_) return status_error(ERROR_INVALID_HANDLE);
  const auto wname = to_wide_strict(name);
  if (!wname) return status_error(ERROR_NO_UNICODE_TRANSLATION);
  // For a text type, Windows adds a terminating null to the count when the data lacks one and
  // the character after it is null; two non-null bytes after the data keep it to the bytes given.
  const std::string bytes = value.data + "\x01\x01";
  // The length excludes the padding, so the stored value is exactly value.data.
  const LSTATUS status = RegSetValueExW(impl_->key, wname->c_str(), 0, value.type,
                                        reinterpret_cast<const BYTE*>(bytes.data()),
                                        static_cast<DWORD>(value.data.size()));
  if (status != ERROR_SUCCESS) return status_error(status);
  return {};
}

// Lists subkey names in index order. A failure stops the listing and returns what was gathered so
// far, never an error.
std::vector<std::string> RegistryKey::subkeys() const {
  std::vector<std::string> names;
  if (!impl_) return names;
  // Key names are at most 255 characters.
  wchar_t name[256];
  for (DWORD index = 0;; ++index) {
    // Reset each pass because the call replaces size with the name's length, excluding the null.
    DWORD size = static_cast<DWORD>(std::size(name));
    const LSTATUS status =
        RegEnumKeyExW(impl_->key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_MORE_DATA) continue;  // this entry only
    // Anything else (no more items, a handle without the enumerate right, a deleted key) holds
    // for every index alike: stop rather than ask forever.
    if (status != ERROR_SUCCESS) break;
    // A name that to_utf8 cannot convert is left out rather than ending the listing.
    if (auto utf8 = to_utf8(std::wstring_view(name, size))) names.push_back(std::move(*utf8));
  }
  return names;
}

std::vector<std::string> RegistryKey::value_names() const {
  std::vector<std::string> names;
  if (!impl_) return names;
  // Value names are at most 16,383 characters.
  std::wstring name(16384, L'\0');
  for (DWORD index = 0;; ++index) {
    DWORD size = static_cast<DWORD>(name.size());
    const LSTATUS status =
        RegEnumValueW(impl_->key, index, name.data(), &size, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) break;
    if (auto utf8 = to_utf8(std::wstring_view(name.data(), size)))
      names.push_back(std::move(*utf8));
  }
  return names;
}

// Every output pointer is null, so the query only tests existence and reads no data.
Result<bool> RegistryKey::has_value(const std::string& name) const {
  if (!impl_) return status_error(ERROR_INVALID_HANDLE);
  const auto wname = to_wide_strict(name);
  if (!wname) return status_error(ERROR_NO_UNICODE_TRANSLATION);
  const LSTATUS status =
      RegQueryValueExW(impl_->key, wname->c_str(), nullptr, nullptr, nullptr, nullptr);
  if (status == ERROR_FILE_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) return status_error(status);
  return true;
}

// Unlike has_value, an absent value is reported as an error carrying ERROR_FILE_NOT_FOUND's text.
Result<void> RegistryKey::delete_value(const std::string& name) {
  if (!impl_) return status_error(ERROR_INVALID_HANDLE);
  const auto wname = to_wide_strict(name);
  if (!wname) return status_error(ERROR_NO_UNICODE_TRANSLATION);
  const LSTATUS status = RegDeleteValueW(impl_->key, wname->c_str());
  if (status != ERROR_SUCCESS) return status_error(status);
  return {};
}

}  // namespace deskforge::platform
