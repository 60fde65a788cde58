// The system's proxy setting as the tests write it into the registry (Windows only): the user's
// connection settings and WinHTTP's machine-wide ones, in the binary form Windows keeps them.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace deskforge::testing {

inline constexpr const wchar_t* connections_key =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// Sets (with a value) or deletes (without) one binary registry value for one scope, restoring
// what was there at the end.
class ProxyRegistryValue {
 public:
  ProxyRegistryValue(HKEY root, const wchar_t* name, std::optional<std::string> data)
      : name_(name) {
    RegCreateKeyExW(root, connections_key, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                    nullptr);
    DWORD size = 0;
    if (RegQueryValueExW(key_, name_, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      saved_.emplace(size, '\0');
      RegQueryValueExW(key_, name_, nullptr, nullptr, reinterpret_cast<BYTE*>(saved_->data()),
                       &size);
    }
    set(data);
  }
  ~ProxyRegistryValue() {
    set(saved_);
    RegCloseKey(key_);
  }
  ProxyRegistryValue(const ProxyRegistryValue&) = delete;
  ProxyRegistryValue& operator=(const ProxyRegistryValue&) = delete;

 private:
  void set(const std::optional<std::string>& data) {
    if (data) {
      RegSetValueExW(key_, name_, 0, REG_BINARY, reinterpret_cast<const BYTE*>(data->data()),
                     static_cast<DWORD>(data->size()));
    } else {
      RegDeleteValueW(key_, name_);
    }
  }
  const wchar_t* name_;
  HKEY key_ = nullptr;
  std::optional<std::string> saved_;
};

inline void put_dword(std::string& blob, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) blob += static_cast<char>((value >> (8 * i)) & 0xFF);
}
inline void put_text(std::string& blob, const std::string& text) {
  put_dword(blob, static_cast<std::uint32_t>(text.size()));
  blob += text;
}

// The settings blob Windows keeps for a connection: a version, a counter, the flags (1 direct,
// 2 a fixed proxy, 4 a configuration script, 8 automatic detection), the proxy, its bypass
// list and, for the user's, the script's URL; zeros after them.
inline constexpr std::uint32_t use_proxy = 2, use_script = 4, auto_detect = 8;
inline std::string user_settings(std::uint32_t flags, const std::string& proxy,
                                 const std::string& bypass, const std::string& script) {
  std::string blob;
  put_dword(blob, 0x46);
  put_dword(blob, 1);
  put_dword(blob, flags | 1);
  put_text(blob, proxy);
  put_text(blob, bypass);
  put_text(blob, script);
  blob.append(32, '\0');
  return blob;
}
inline std::string machine_settings(const std::string& proxy, const std::string& bypass) {
  std::string blob;
  put_dword(blob, 0x18);
  put_dword(blob, 0);
  put_dword(blob, use_proxy | 1);
  put_text(blob, proxy);
  put_text(blob, bypass);
  blob.append(8, '\0');
  return blob;
}

}  // namespace deskforge::testing
#endif
