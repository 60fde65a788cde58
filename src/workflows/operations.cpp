#include "workflows/operations.h"

#include <exception>

#include "installer/work_folder.h"
#include "platform/platform.h"
#include "tuning/network_optimization.h"
#include "tuning/network_snapshot.h"
#include "tuning/run_as_admin.h"
#include "tuning/run_as_admin_restore.h"
#include "workflows/catalogue.h"
#include "workflows/install_workflows.h"

namespace deskforge {

namespace {

asio::awaitable<void> run_workflow(OperationInputs inputs, EventSender events,
                                   asio::thread_pool& pool, DownloadSources sources,
                                   WorkFolder& work, const WorkstationPaths& paths) {
  const DownloadSource source =
      inputs.use_file_share ? DownloadSource::FileShare : DownloadSource::Mirror;
  Workflow w{events, pool, std::move(sources), source, work, paths, inputs.settings};
  w.end_agent_programs = inputs.end_agent_programs;
  // What the tuning operations change is saved here first, and put back from here.
  const std::filesystem::path saved = saved_settings_folder(paths.program_folder);
  switch (inputs.operation) {
    case Operation::FullSetup:
      co_await install_full_setup(w, std::move(inputs.pcc), std::move(inputs.cid));
      break;
    case Operation::Lumidor:
      co_await install_lumidor(w);
      break;
    case Operation::SslTunnel:
      co_await install_ssl_tunnel(w);
      break;
    case Operation::ToolsAndConfig:
      co_await install_tools_and_config(w, std::move(inputs.pcc), std::move(inputs.cid));
      break;
    case Operation::ToolsOnly:
      co_await install_tools_only(w);
      break;
    case Operation::ConfigureYqt:
      co_await configure_yqt_task(w);
      break;
    case Operation::RunAsAdmin: {
      const auto programs = paths.run_as_admin_programs();
      co_await run_as_admin_task(programs, events, pool,
                                 run_as_admin_recording(programs, saved, events));
      break;
    }
    case Operation::NetworkOptimization: {
      auto hooks = network_recording_hooks(inputs.adapter, inputs.nic_profile, inputs.dns_preset,
                                           saved, events);
      co_await network_optimization_task(std::move(inputs.adapter), inputs.nic_profile,
                                         inputs.dns_preset, events, pool, std::move(hooks));
      break;
    }
    case Operation::RestoreNetwork:
      co_await restore_network_task(std::move(inputs.adapter), inputs.snapshot, saved, events,
                                    pool);
      break;
    case Operation::RestoreRunAsAdmin:
      co_await restore_run_as_admin_task(inputs.snapshot, saved, events, pool);
      break;
  }
}

}  // namespace

asio::awaitable<void> run_guarded(Operation operation, EventSender events,
                                  asio::awaitable<void> task, asio::thread_pool* pool,
                                  WorkFolder* work) {
  std::string failure;
  try {
    co_await std::move(task);
    co_return;
  } catch (...) {
    failure = std::string(Panic::Task) + detail::describe_current_exception();
  }
  // What the operation downloaded and unpacked goes, as at the end of any operation.
  if (pool && work) co_await remove_work_folder(*work, *pool);
  send_log(events, LogLevel::Error, failure);
  send_finished(events, operation, OperationOutcome::Failed, failure);
}

asio::awaitable<void> run_operation(OperationInputs inputs, EventSender events,
                                    asio::thread_pool& pool, DownloadSources sources) {
  const Operation operation = inputs.operation;
  const WorkstationPaths paths = resolve_workstation_paths();
  WorkFolder work;
  if (facts_of(operation).downloads) {
    auto make = [parent = paths.program_folder] { return create_work_folder(parent); };
    auto made = co_await run_blocking(pool, std::move(make), Panic::Task);
    if (made) {
      work.folder = std::move(made).value();
      send_log(events, LogLevel::Info,
               "Work folder: " + platform::path_to_utf8(work.folder.path()));
    } else {
      work.error = made.error();
    }
  }
  co_await run_guarded(
      operation, events,
      run_workflow(std::move(inputs), events, pool, std::move(sources), work, paths), &pool, &work);
}

void launch_operation(Runtime& runtime, EventSender events, OperationInputs inputs) {
  DownloadSources sources = download_sources(inputs.settings);
  runtime.spawn(run_operation(std::move(inputs), std::move(events), runtime.blocking_pool(),
                              std::move(sources)));
}

}  // namespace deskforge
