#include "tuning/run_as_admin.h"

#include "base/runtime.h"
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

asio::awaitable<void> run_as_admin_task(RunAsAdminPrograms programs, EventSender events,
                                        asio::thread_pool& pool, RecordFirst record) {
  auto configure = [programs = std::move(programs), events, record = std::move(record)] {
    return configure_run_as_admin(programs, events, record);
  };
  auto configured = co_await run_blocking(pool, std::move(configure), Panic::Task);
  send_job_finished(events, Operation::RunAsAdmin, configured,
                    "Run as Administrator configured successfully!",
                    "Failed to configure Run as Administrator!");
}

}  // namespace deskforge
