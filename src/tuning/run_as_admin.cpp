/*
 * Builds and writes the Layers values that mark programs to run as administrator. value_scopes
 * chooses the roots for a LayersScope. Both run_as_admin_values and configure_run_as_admin call
 * it, so the values handed to the record hook name the same roots that are then written.
 * configure_run_as_admin checks the programs, records the planned values, writes them root by
 * root, calls the check hook and logs which roots were configured.
 */
#include "tuning/run_as_admin.h"

#include <fmt/format.h>

#include "platform/platform.h"
#include "platform/registry.h"

namespace deskforge {

namespace {

// The roots written, in order.
std::vector<ValueScope> value_scopes(LayersScope scope) {
  // Under Default, a process running as SYSTEM gets only the machine root; otherwise the machine
  // root comes first and the user root second. The final return, for a value outside the enum,
  // gives no roots.
  switch (scope) {
    case LayersScope::Default:
      if (platform::runs_as_system()) return {ValueScope::Machine};
      return {ValueScope::Machine, ValueScope::User};
    case LayersScope::Machine:
      return {ValueScope::Machine};
    case LayersScope::User:
      return {ValueScope::User};
  }
  return {};
}

}  // namespace

// Values are grouped by root, then by program. Example: two programs under Default give
// Machine/p1, Machine/p2, User/p1, User/p2.
std::vector<Planned> run_as_admin_values(const std::vector<std::string>& programs,
                                         LayersScope scope) {
  std::vector<Planned> values;
  ValueData flag;
  flag.registry = platform::registry_string(run_as_admin_flag);
  for (const auto value_scope : value_scopes(scope)) {
    for (const auto& program : programs) {
      values.push_back({{ValueKind::LayersValue, program, value_scope}, flag});
    }
  }
  return values;
}

Result<void> configure_run_as_admin(const RunAsAdminPrograms& programs, const EventSender& events,
                                    const RunAsAdminHooks& hooks, const ProgramCheck& check,
                                    LayersScope scope) {
  std::vector<std::string> marked;
  for (const auto& program : programs) {
    // Without a check, every program is marked. A program that fails its check is only skipped,
    // and the others go on.
    if (check) {
      if (auto safe = check(program); !safe) {
        send_log(events, LogLevel::Warning,
                 fmt::format("Not marked to run as administrator: {}: {}", program, safe.error()));
        continue;
      }
    }
    marked.push_back(program);
  }
  const std::vector<Planned> values = run_as_admin_values(marked, scope);
  // The record hook sees only the programs that passed the check. A failing record returns before
  // any key is created.
  if (hooks.record) {
    if (auto recorded = hooks.record(values); !recorded) return recorded;
  }
  const std::vector<ValueScope> scopes = value_scopes(scope);
  for (const auto value_scope : scopes) {
    const auto root = value_scope == ValueScope::User ? platform::RegistryRoot::CurrentUser
                                                      : platform::RegistryRoot::LocalMachine;
    // The first failure to create the key or write a value returns at once, and values written
    // before it stay.
    auto key =
        platform::RegistryKey::create(root, compatibility_layers_key, platform::key_all_access);
    if (!key) return make_error(key.error());
    for (const auto& program : marked) {
      auto written = key.value().set_string(program, run_as_admin_flag);
      if (!written) return written;
    }
  }
  if (hooks.check) hooks.check();
  // Roots come in machine-then-user order, so front and back tell which roots were written.
  const bool machine = scopes.front() == ValueScope::Machine;
  const bool user = scopes.back() == ValueScope::User;
  send_log(events, LogLevel::Info,
           machine && user ? "Run as Administrator configured in HKLM & HKCU"
           : machine       ? "Run as Administrator configured in HKLM"
                           : "Run as Administrator configured in HKCU");
  // Under Default, a missing user root means the process is running as SYSTEM.
  if (scope == LayersScope::Default && !user) {
    send_log(events, LogLevel::Warning, run_as_system_warning);
  }
  // Skipped programs fail the procedure only after the others have been written and logged.
  if (marked.size() < programs.size()) {
    return make_error(fmt::format(
        "{} of {} programs not marked to run as administrator: users without administrator "
        "rights can change them or their folders",
        programs.size() - marked.size(), programs.size()));
  }
  return {};
}

}  // namespace deskforge
