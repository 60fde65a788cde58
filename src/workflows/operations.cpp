/*
 * Runs one operation from its inputs to its Finished event. launch_operation spawns run_operation,
 * which resolves the places once and runs checked_workflow under run_guarded, so a thrown
 * exception still reports and removes the work folder. For operations that download,
 * checked_workflow settles the digests (from the signed catalogue when there are keys), runs the
 * pre-flight checks unless skipped, makes the work folder and prepares staging. run_workflow then
 * builds the shared Workflow and dispatches. Installation operations go to their workflows; the
 * tuning operations become blocking jobs under run_operation_job. The WorkFolder and
 * OperationPaths live in run_operation's frame, and everything below borrows them by reference.
 */
#include "workflows/operations.h"

#include <algorithm>
#include <exception>

#include "base/operation_job.h"
#include "installer/work_folder.h"
#include "platform/platform.h"
#include "tuning/network_optimization.h"
#include "tuning/network_snapshot.h"
#include "tuning/run_as_admin.h"
#include "tuning/run_as_admin_restore.h"
#include "workflows/catalogue.h"
#include "workflows/install_workflows.h"
#include "workflows/user_part.h"

namespace deskforge {

namespace {

// The menu label without its emoji: "Install Full Setup".
std::string operation_name(Operation operation) {
  const std::string_view label = facts_of(operation).label;
  // The emoji is separated from the name by two spaces. A label without that gap is returned
  // whole.
  const auto gap = label.find("  ");
  return std::string(gap == std::string_view::npos ? label : label.substr(gap + 2));
}

// What the checks need to know of the operation's packages and places.
PreflightRequest preflight_request(const OperationInputs& inputs, const DownloadSources& sources,
                                   const WorkstationPaths& paths) {
  PreflightRequest request;
  const DownloadSource source =
      inputs.use_file_share ? DownloadSource::FileShare : DownloadSource::Mirror;
  for (const PackageSpec& package : operation_packages(inputs.operation, paths.program_data)) {
    const PackageRequest fetch =
        package_request(package, source, inputs.settings, sources.mirror_url);
    const PackageSettings* known = find_package(inputs.settings, package.archive_name);
    // With the file share the locator is left empty. The size is unknown when the settings have no
    // entry for the archive.
    PreflightPackage checked{package.archive_name, inputs.use_file_share ? "" : fetch.locator,
                             known ? known->size : std::nullopt, std::nullopt};
    if (package.extract_dir) checked.unpack_folder = platform::path_from_utf8(*package.extract_dir);
    request.packages.push_back(std::move(checked));
  }
  request.use_file_share = inputs.use_file_share;
  request.file_share_url = sources.file_share_url;
  request.program_folder = paths.program_folder;
  request.settings_file = inputs.settings.file;
  request.locations = inputs.locations;
  request.proxy = sources.proxy;
  return request;
}

// The places an operation writes: the running account's, or with its user part staged, the
// staged folder's for the user's places.
struct OperationPaths {
  // This default member initialiser runs before the constructor body, which reads `own` to fill
  // `used`.
  WorkstationPaths own = resolve_workstation_paths();
  UserPartPlan plan;
  WorkstationPaths used;

  explicit OperationPaths(const OperationInputs& inputs) {
    const OperationParts& parts = parts_of(inputs.operation);
    // An operation with neither user files nor user values never plans a user part, so `plan`
    // keeps its default value.
    if (parts.user_files || parts.user_values) plan = plan_user_part(inputs.user_part);
    used = plan.staged ? staged_paths(own) : own;
  }
  // The running account's places when the user part goes there too (as well as staged).
  const WorkstationPaths* profile() const {
    // This is nullptr unless the part is both staged and written into the running account's
    // profile.
    return plan.staged && plan.into_profile ? &own : nullptr;
  }
};

// Run As Admin: the machine's values always, the user's into the running account's hive or
// staged for each user's next logon (or both).
Result<void> run_as_admin_job(const OperationPaths& where, const std::filesystem::path& saved,
                              const EventSender& events) {
  const WorkstationPaths& paths = where.used;
  const auto programs = paths.run_as_admin_programs();
  const auto places = paths.run_as_admin_places();
  // Only a program that users cannot change is marked.
  const ProgramCheck check = [&](const std::string& program) -> Result<void> {
    for (std::size_t i = 0; i < programs.size(); ++i) {
      if (programs[i] == program) return check_program_place(places[i], events);
    }
    return {};
  };
  // Trace: not staged gives Default; staged into the profile gives Default; staged only gives
  // Machine, leaving the running account's hive alone.
  const LayersScope scope = !where.plan.staged        ? LayersScope::Default
                            : where.plan.into_profile ? LayersScope::Default
                                                      : LayersScope::Machine;
  auto configured = configure_run_as_admin(
      programs, events, run_as_admin_recording(programs, saved, events), check, scope);
  // Users get the values only of a run that marked every program.
  if (!where.plan.staged || !configured) return configured;
  // Staging and the logon registration happen only after the machine values succeeded. A failed
  // stage returns before anything is registered.
  if (auto staged = stage_user_values(paths, programs, events); !staged) return staged;
  if (auto line = register_user_part(paths, events); !line) return make_error(line.error());
  return {};
}

asio::awaitable<void> run_workflow(OperationInputs inputs, EventSender events,
                                   asio::thread_pool& pool, DownloadSources sources,
                                   WorkFolder& work, const OperationPaths& where) {
  const WorkstationPaths& paths = where.used;
  const DownloadSource source =
      inputs.use_file_share ? DownloadSource::FileShare : DownloadSource::Mirror;
  // Workflow keeps `work`, `paths` and `settings` by reference. `inputs` lives in this coroutine's
  // frame, and `where` and `work` live in run_operation's frame, so all of them outlive every
  // step.
  Workflow w{events, pool, std::move(sources), source, work, paths, inputs.settings};
  w.end_agent_programs = inputs.end_agent_programs;
  w.catalogue = std::move(inputs.catalogue);
  w.reinstall = inputs.reinstall;
  w.stage_user_part = where.plan.staged;
  w.profile = where.profile();
  w.summary.operation = operation_name(inputs.operation);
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
      // `where` is captured by reference; it stays alive because run_operation holds it until this
      // co_await returns.
      auto job = [&where, saved, events] { return run_as_admin_job(where, saved, events); };
      co_await run_operation_job(Operation::RunAsAdmin, events, pool, std::move(job));
      break;
    }
    case Operation::NetworkOptimization: {
      // Each tuning job gets its own moved or copied inputs, since it runs on the blocking pool.
      auto job = [adapter = std::move(inputs.adapter), profile = inputs.nic_profile,
                  dns = inputs.dns_preset, saved, events] {
        return optimize_network(adapter, profile, dns, events,
                                network_recording_hooks(adapter, profile, dns, saved, events));
      };
      co_await run_operation_job(Operation::NetworkOptimization, events, pool, std::move(job));
      break;
    }
    case Operation::RestoreNetwork: {
      auto job = [adapter = std::move(inputs.adapter), all = inputs.all_adapters,
                  kind = inputs.snapshot, saved, events] {
        // With `all` set, `adapter` is ignored and every recorded adapter is restored.
        return all ? restore_all_networks(kind, saved, events)
                   : restore_network(adapter, kind, saved, events);
      };
      co_await run_operation_job(Operation::RestoreNetwork, events, pool, std::move(job));
      break;
    }
    case Operation::RestoreRunAsAdmin: {
      // The program list is read from `paths` here, before the job leaves for the pool.
      auto job = [programs = paths.run_as_admin_programs(), kind = inputs.snapshot, saved, events] {
        return restore_run_as_admin(programs, kind, saved, events);
      };
      co_await run_operation_job(Operation::RestoreRunAsAdmin, events, pool, std::move(job));
      break;
    }
    case Operation::RemoveUserPart: {
      auto job = [paths, events] { return remove_user_part(paths, events); };
      co_await run_operation_job(Operation::RemoveUserPart, events, pool, std::move(job));
      break;
    }
  }
}

// The archives the operation installs.
std::vector<std::string> archives_of(const OperationInputs& inputs, const WorkstationPaths& paths) {
  std::vector<std::string> archives;
  for (const PackageSpec& package : operation_packages(inputs.operation, paths.program_data)) {
    // Packages that share an archive name yield one entry, kept in first-seen order.
    if (std::find(archives.begin(), archives.end(), package.archive_name) == archives.end())
      archives.push_back(package.archive_name);
  }
  return archives;
}

// With catalogue keys, the signed catalogue's digests and sizes in place of the settings' (also
// when the other checks are skipped: they are what the packages are checked against); then
// every package must have a digest.
asio::awaitable<Result<void>> settle_digests(OperationInputs& inputs, EventSender events,
                                             asio::thread_pool& pool,
                                             const DownloadSources& sources,
                                             const WorkstationPaths& paths) {
  const std::vector<std::string> archives = archives_of(inputs, paths);
  if (!inputs.settings.catalogue_keys.empty()) {
    CatalogueRequest request;
    // A mirror given in the sources wins over the settings' own mirror address.
    request.mirror_url =
        sources.mirror_url.empty() ? inputs.settings.mirror_url : sources.mirror_url;
    request.keys = inputs.settings.catalogue_keys;
    request.needed = archives;
    request.proxy = sources.proxy;
    request.timings = sources.mirror_timings;
    auto catalogue = co_await fetch_signed_catalogue(std::move(request), events, pool);
    // A failed catalogue fetch ends the checks with its error, before any digest is looked at.
    if (!catalogue) co_return make_error(catalogue.error());
    // Replacing the settings makes every later lookup, such as find_package in the pre-flight
    // request, see the catalogue's digests and sizes.
    inputs.settings = with_catalogue(std::move(inputs.settings), catalogue.value());
    inputs.catalogue = catalogue.value().packages;
  }
  std::vector<std::string> without_digest;
  for (const auto& archive : archives) {
    const PackageSettings* known = find_package(inputs.settings, archive);
    // An archive missing from the settings counts as lacking a digest too. digest_check gives the
    // verdict on the whole list.
    if (!known || known->sha256.empty()) without_digest.push_back(archive);
  }
  co_return digest_check(without_digest);
}

// The checks, then the work folder, then the workflow.
asio::awaitable<void> checked_workflow(OperationInputs inputs, EventSender events,
                                       asio::thread_pool& pool, DownloadSources sources,
                                       WorkFolder& work, const OperationPaths& where) {
  const WorkstationPaths& paths = where.used;
  const Operation operation = inputs.operation;
  // An operation that downloads nothing skips the checks and never gets a work folder, so `work`
  // stays empty.
  if (facts_of(operation).downloads) {
    auto settled = co_await settle_digests(inputs, events, pool, sources, paths);
    if (!settled) {
      send_log(events, LogLevel::Error, settled.error());
      send_finished(events, operation, OperationOutcome::Failed,
                    std::string(terminated_status(operation)));
      co_return;
    }
    // The digests were settled above even when the pre-flight checks are skipped.
    if (!inputs.skip_preflight) {
      const ProbeTimings timings;
      auto checked = co_await run_preflight(preflight_request(inputs, sources, paths), events, pool,
                                            platform::free_space, timings);
      if (!checked) {
        send_log(events, LogLevel::Error, checked.error());
        send_finished(events, operation, OperationOutcome::Failed,
                      std::string(terminated_status(operation)));
        co_return;
      }
    }
    auto make = [parent = paths.program_folder] { return create_work_folder(parent); };
    // A folder that cannot be made does not end the operation here. Its error text is kept in
    // `work.error` for the steps that need the folder.
    auto made = co_await run_blocking(pool, std::move(make), Panic::Task);
    if (made) {
      work.folder = std::move(made).value();
      send_log(events, LogLevel::Info,
               "Work folder: " + platform::path_to_utf8(work.folder.path()));
    } else {
      work.error = made.error();
    }
  }
  // Staging is prepared only for operations that write user files; Run As Admin stages its values
  // inside its own job. A failure here is logged and the workflow still runs.
  if (where.plan.staged && parts_of(operation).user_files) {
    auto prepare = [paths, events] { return prepare_staging(paths, events); };
    if (auto prepared = co_await run_blocking(pool, std::move(prepare), Panic::Task); !prepared) {
      send_log(events, LogLevel::Error, prepared.error());
    }
  }
  co_await run_workflow(std::move(inputs), events, pool, std::move(sources), work, where);
}

}  // namespace

asio::awaitable<void> run_guarded(Operation operation, EventSender events,
                                  asio::awaitable<void> task, asio::thread_pool* pool,
                                  WorkFolder* work) {
  // The clean-up cannot be awaited inside the catch handler, because C++ forbids co_await there.
  // So the handler only records the text, and the clean-up follows it.
  std::string failure;
  try {
    // On a normal end the task has sent its own Finished, so nothing more is reported.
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
  // Both are made here, outside the guarded task, and outlive it while it borrows them by
  // reference.
  const OperationPaths where(inputs);
  WorkFolder work;
  co_await run_guarded(
      operation, events,
      checked_workflow(std::move(inputs), events, pool, std::move(sources), work, where), &pool,
      &work);
}

void launch_operation(Runtime& runtime, EventSender events, OperationInputs inputs) {
  // The sources are derived from the settings on the caller's thread, before the task exists.
  DownloadSources sources = download_sources(inputs.settings);
  runtime.spawn(run_operation(std::move(inputs), std::move(events), runtime.blocking_pool(),
                              std::move(sources)));
}

}  // namespace deskforge
