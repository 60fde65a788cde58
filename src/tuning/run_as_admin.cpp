#include "tuning/run_as_admin.h"

#include <fmt/format.h>

#include <vector>

#include "platform/platform.h"
#include "platform/registry.h"

namespace deskforge {

Result<void> configure_run_as_admin(const RunAsAdminPrograms& programs, const EventSender& events,
                                    const RecordFirst& record, const ProgramCheck& check) {
  if (record) {
    if (auto recorded = record(); !recorded) return recorded;
  }
  std::vector<std::string> marked;
  for (const auto& program : programs) {
    if (check) {
      if (auto safe = check(program); !safe) {
        send_log(events, LogLevel::Warning,
                 fmt::format("Not marked to run as administrator: {}: {}", program, safe.error()));
        continue;
      }
    }
    marked.push_back(program);
  }
  for (auto root : {platform::RegistryRoot::LocalMachine, platform::RegistryRoot::CurrentUser}) {
    auto key =
        platform::RegistryKey::create(root, compatibility_layers_key, platform::key_all_access);
    if (!key) return make_error(key.error());
    for (const auto& program : marked) {
      auto written = key.value().set_string(program, run_as_admin_flag);
      if (!written) return written;
    }
  }
  send_log(events, LogLevel::Info, "Run as Administrator configured in HKLM & HKCU");
  if (platform::runs_as_system()) send_log(events, LogLevel::Warning, run_as_system_warning);
  if (marked.size() < programs.size()) {
    return make_error(fmt::format(
        "{} of {} programs not marked to run as administrator: users without administrator "
        "rights can change them or their folders",
        programs.size() - marked.size(), programs.size()));
  }
  return {};
}

}  // namespace deskforge
