#include "tuning/run_as_admin.h"

#include "platform/platform.h"
#include "platform/registry.h"

namespace deskforge {

Result<void> configure_run_as_admin(const RunAsAdminPrograms& programs, const EventSender& events,
                                    const RecordFirst& record) {
  if (record) {
    if (auto recorded = record(); !recorded) return recorded;
  }
  for (auto root : {platform::RegistryRoot::LocalMachine, platform::RegistryRoot::CurrentUser}) {
    auto key =
        platform::RegistryKey::create(root, compatibility_layers_key, platform::key_all_access);
    if (!key) return make_error(key.error());
    for (const auto& program : programs) {
      auto written = key.value().set_string(program, run_as_admin_flag);
      if (!written) return written;
    }
  }
  send_log(events, LogLevel::Info, "Run as Administrator configured in HKLM & HKCU");
  if (platform::runs_as_system()) send_log(events, LogLevel::Warning, run_as_system_warning);
  return {};
}

}  // namespace deskforge
