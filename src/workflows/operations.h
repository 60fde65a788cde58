// What an operation's task receives, and how the operations are started.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <string>

#include "base/runtime.h"
#include "base/task_events.h"
#include "installer/package_pipeline.h"
#include "tuning/network_profile.h"
#include "tuning/saved_settings.h"
#include "workflows/install_workflows.h"
#include "workflows/preflight.h"
#include "workflows/settings.h"
#include "workflows/user_part.h"

namespace deskforge {

// The inputs of one operation, fixed when it starts.
struct OperationInputs {
  Operation operation = Operation::FullSetup;
  bool use_file_share = false;  // the download source: true for the file-sharing service
  std::string pcc;              // validated, for the two operations that write connection files
  std::string cid;
  std::string adapter;        // network optimisation
  bool all_adapters = false;  // restore-network: every adapter with recorded changes
  NicProfile nic_profile = NicProfile::Default;
  DnsPreset dns_preset = DnsPreset::Unchanged;
  SnapshotKind snapshot = SnapshotKind::Baseline;  // the restore operations: which saved settings
  bool end_agent_programs = true;  // the installation operations end running agent programs first
  // Where the installation operations' packages come from and what they must hash to.
  Settings settings = built_in_settings();
  // The operations that download check first (`run_preflight`) unless this is set.
  bool skip_preflight = false;
  LocationVerdicts locations;  // start-up's judgement of the program's and settings' folders
  // Install every package, also those whose installed rule finds them (unattended --reinstall).
  bool reinstall = false;
  // The signed catalogue's entries, set by the checks when there are catalogue keys.
  std::vector<CatalogueEntry> catalogue = {};
  // Where the part that belongs in users' profiles goes (plan_user_part decides).
  UserPartMode user_part = UserPartMode::Now;
};

// Runs the operation to its end; its last event is `Finished`. The workstation's paths are
// resolved once at its start. The operations that download (the installation operations and
// the YQT configuration) first run the pre-flight checks: when one fails, the ERROR line, the
// operation's terminated status and `Finished` with the outcome Failed end it before anything
// is downloaded or changed. They work in a private work folder of their own, made in the
// program's folder after the checks and removed at their end, and send the summary of their
// steps after the clean-up. A task that ends by throwing still reports: an ERROR line and the
// status "Task panicked: {description}", then `Finished` with the outcome Failed.
asio::awaitable<void> run_operation(OperationInputs inputs, EventSender events,
                                    asio::thread_pool& pool, DownloadSources sources);

// Runs `task` for `operation` with the same guard against an escaping exception; the
// operation's work folder, when given, is removed on that path too, before the status.
asio::awaitable<void> run_guarded(Operation operation, EventSender events,
                                  asio::awaitable<void> task, asio::thread_pool* pool = nullptr,
                                  WorkFolder* work = nullptr);

// Spawns the operation's task on the runtime with the download sources of its settings and
// lets go.
void launch_operation(Runtime& runtime, EventSender events, OperationInputs inputs);

}  // namespace deskforge
