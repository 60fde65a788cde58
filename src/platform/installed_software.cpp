/*
 * Appends the uninstall entries of one registry view to the caller's vector. Each subkey is opened
 * on its own, so an entry that is unreadable or has no name is skipped without stopping the walk.
 */
#include "platform/installed_software.h"

#include "platform/registry.h"

namespace deskforge::platform {

void add_uninstall_entries(const std::string& path, std::uint32_t access,
                           std::vector<UninstallEntry>& entries) {
  auto key = RegistryKey::open(RegistryRoot::LocalMachine, path, access);
  if (!key) return;
  for (const auto& name : key.value().subkeys()) {
    auto entry = RegistryKey::open(RegistryRoot::LocalMachine, path + "\\" + name, access);
    if (!entry) continue;
    auto display_name = entry.value().get_string("DisplayName");
    if (!display_name || display_name.value().empty()) continue;
    auto version = entry.value().get_string("DisplayVersion");
    // A missing DisplayVersion becomes an empty string, and the entry is still kept.
    entries.push_back({display_name.value(), version ? version.value() : std::string()});
  }
}

}  // namespace deskforge::platform
