// The Windows registry: keys below HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, their values of
// every type, kept exactly as stored, and subkeys. Win32 uses the real API; the POSIX stand-in
// keeps each hive as a registry export file (".reg") in the folder named by
// DESKFORGE_REGISTRY_DIR, by default the "registry" folder in the work folder (see
// registry_posix.cpp for the file format). There HKEY_CURRENT_USER is the file
// "HKEY_CURRENT_USER.{SID}.reg" when DESKFORGE_USER_SID names the user (and the process does not
// run as SYSTEM), else "HKEY_CURRENT_USER.reg": each user has a hive of their own while the
// machine's is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace deskforge::platform {

enum class RegistryRoot { LocalMachine, CurrentUser };

// Registry value types, by their Windows numbers.
inline constexpr std::uint32_t reg_sz = 1, reg_expand_sz = 2, reg_binary = 3, reg_dword = 4,
                               reg_multi_sz = 7, reg_qword = 11;

// One value exactly as the registry stores it: its type number and its data bytes in Windows'
// form (strings UTF-16LE with their terminating nulls, REG_MULTI_SZ each string null-terminated
// plus a final null, DWORD/QWORD little-endian).
struct RegistryValue {
  std::uint32_t type = 0;
  std::string data;
  bool operator==(const RegistryValue&) const = default;
};

// Values built from UTF-8 text and numbers. Text that is not valid UTF-8 has each invalid
// sequence replaced with U+FFFD.
RegistryValue registry_string(std::string_view utf8, std::uint32_t type = reg_sz);  // SZ, EXPAND_SZ
RegistryValue registry_multi_string(const std::vector<std::string>& utf8);
RegistryValue registry_dword(std::uint32_t number);
RegistryValue registry_qword(std::uint64_t number);
RegistryValue registry_binary(std::string bytes);

// A value's contents; nullopt when the value is of another type or its data is not exactly that
// form (an odd length, no terminator or a null before it, invalid UTF-16, the wrong size), so a
// value that decodes re-encodes to the same bytes.
std::optional<std::string> registry_text(const RegistryValue& value);  // SZ, EXPAND_SZ
std::optional<std::vector<std::string>> registry_texts(const RegistryValue& value);  // MULTI_SZ
std::optional<std::uint64_t> registry_number(const RegistryValue& value);            // DWORD, QWORD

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
  // Removes the key with its values and every subkey below it; false when there was no such
  // key.
  static Result<bool> remove_tree(RegistryRoot root, const std::string& path);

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
  // The value's type and data; nullopt when there is no value of that name, other failures an
  // error.
  Result<std::optional<RegistryValue>> get_value(const std::string& name) const;
  // Writes the value with exactly that type and data, replacing one of that name.
  Result<void> set_value(const std::string& name, const RegistryValue& value);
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
