#include "tuning/run_as_admin.h"

#include <fmt/format.h>

#include "platform/platform.h"
#include "platform/registry.h"

namespace deskforge {

std::vector<Planned> run_as_admin_values(const std::vector<std::string>& programs) {
  std::vector<Planned> values;
  ValueData flag;
  flag.registry = platform::registry_string(run_as_admin_flag);
  std::vector<ValueScope> scopes{ValueScope::Machine};
  if (!platform::runs_as_system()) scopes.push_back(ValueScope::User);
  for (const auto scope : scopes) {
    for (const auto& program : programs) {
      values.push_back({{ValueKind::LayersValue, program, scope}, flag});
    }
  }
  return values;
}

Result<void> configure_run_as_admin(const RunAsAdminPrograms& programs, const EventSender& events,
                                    const RunAsAdminHooks& hooks, const ProgramCheck& check) {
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
  const std::vector<Planned> values = run_as_admin_values(marked);
  if (hooks.record) {
    if (auto recorded = hooks.record(values); !recorded) return recorded;
  }
  const bool as_system = platform::runs_as_system();
  for (auto root : {platform::RegistryRoot::LocalMachine, platform::RegistryRoot::CurrentUser}) {
    if (as_system && root == platform::RegistryRoot::CurrentUser) continue;
    auto key =
        platform::RegistryKey::create(root, compatibility_layers_key, platform::key_all_access);
    if (!key) return make_error(key.error());
    for (const auto& program : marked) {
      auto written = key.value().set_string(program, run_as_admin_flag);
      if (!written) return written;
    }
  }
  if (hooks.check) hooks.check();
  send_log(events, LogLevel::Info,
           as_system ? "Run as Administrator configured in HKLM"
                     : "Run as Administrator configured in HKLM & HKCU");
  if (as_system) send_log(events, LogLevel::Warning, run_as_system_warning);
  if (marked.size() < programs.size()) {
    return make_error(fmt::format(
        "{} of {} programs not marked to run as administrator: users without administrator "
        "rights can change them or their folders",
        programs.size() - marked.size(), programs.size()));
  }
  return {};
}

}  // namespace deskforge
