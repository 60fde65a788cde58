// The Windows registry: keys below HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, REG_SZ and
// REG_DWORD values, subkeys. Win32 uses the real API; the POSIX stand-in keeps each hive as a
// registry export file (".reg") in the folder named by DESKFORGE_REGISTRY_DIR, by default the
// "registry" folder in the work folder (see registry_posix.cpp for the file format).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace deskforge::platform {

enum class RegistryRoot { LocalMachine, CurrentUser };

// Access masks.
inline constexpr std::uint32_t key_read = 0x20019;        // KEY_READ
inline constexpr std::uint32_t key_all_access = 0xF003F;  // KEY_ALL_ACCESS

// One open key, closed when the object goes. Paths are backslash-separated, relative to the
// root ("SOFTWARE\Microsoft\..."); names are UTF-8 and compare ignoring ASCII case, as on
// Windows. Every error text is the operating system's description.
class RegistryKey {
 public:
  // Opens an existing key.
  static Result<RegistryKey> open(RegistryRoot root, const std::string& path, std::uint32_t access);
  // Opens an existing key; nullopt when there is no such key, any other failure an error.
  static Result<std::optional<RegistryKey>> open_if_present(RegistryRoot root,
                                                            const std::string& path,
                                                            std::uint32_t access);
  // Opens the key, creating it and its missing parents first.
  static Result<RegistryKey> create(RegistryRoot root, const std::string& path,
                                    std::uint32_t access);

  RegistryKey(RegistryKey&&) noexcept;
  RegistryKey& operator=(RegistryKey&&) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey();

  Result<void> set_string(const std::string& name, const std::string& value);  // REG_SZ
  Result<void> set_dword(const std::string& name, std::uint32_t value);        // REG_DWORD
  // REG_SZ, or REG_EXPAND_SZ as stored (not expanded).
  Result<std::string> get_string(const std::string& name) const;
  Result<std::uint32_t> get_dword(const std::string& name) const;
  // The names of the direct subkeys, in the registry's order; an entry that cannot be read is
  // left out.
  std::vector<std::string> subkeys() const;
  // The names of the key's values, in the registry's order.
  std::vector<std::string> value_names() const;
  // Whether the key has a value of that name, of any type; an error when that cannot be told.
  Result<bool> has_value(const std::string& name) const;
  // Removes a value; a value that does not exist is an error.
  Result<void> delete_value(const std::string& name);

  struct Impl;

 private:
  explicit RegistryKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace deskforge::platform
