// The five installation operations and the YQT configuration, each a list of steps over one
// `Workflow`.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/task_events.h"
#include "installer/package_pipeline.h"
#include "platform/files.h"
#include "workflows/catalogue.h"
#include "workflows/settings.h"
#include "workflows/signed_catalogue.h"
#include "workflows/workstation_paths.h"

namespace deskforge {

// An operation's private work folder, or why it could not be made (then every step that needs
// it fails with that text).
struct WorkFolder {
  platform::PrivateFolder folder;
  std::string error;
  const std::filesystem::path& path() const { return folder.path(); }
};

// Removes the work folder with everything in it, as a blocking job; errors are ignored.
asio::awaitable<void> remove_work_folder(WorkFolder& work, asio::thread_pool& pool);

// What every step of an installation workflow reads and writes. A step that the user stops
// sets `aborted`; every later step up to the clean-up then skips itself.
struct Workflow {
  EventSender events;
  asio::thread_pool& pool;
  DownloadSources sources;
  DownloadSource source = DownloadSource::Mirror;  // chosen when the operation started
  WorkFolder& work;
  const WorkstationPaths& paths;   // resolved when the operation started
  const Settings& settings;        // the effective settings, fixed when the operation started
  bool had_errors = false;         // some step failed, skipped or not
  bool aborted = false;            // the user answered Stop
  bool restart_required = false;   // an installer that succeeded asked for a restart
  bool end_agent_programs = true;  // end the running agent programs before installing
  // The signed catalogue's entries when there is one: a package whose installed rule holds is
  // skipped ("Already installed: {name} {version}") unless `reinstall` is set.
  std::vector<CatalogueEntry> catalogue = {};
  bool reinstall = false;
  // Whether the user part is staged (then `paths` has the staged places for the user's) and
  // whether it also goes into the profile of the account the program runs as (`profile`).
  bool stage_user_part = false;
  const WorkstationPaths* profile = nullptr;
  // Each step as it ends, sent after the clean-up; `summary.operation` is set by the caller.
  RunSummary summary{};
};

// What of each operation is the machine's and what the user's who works at the desk. Machine:
// the program's files, "{SystemDrive}\kd", Program Files (x86), ProgramData, the machine's
// registry, the network. User: the queue-count XML in "{APPDATA}\Norvex\Lumidor", the
// "Norvex\Roaming" and "Norvex\Local" profile trees, the shortcut on "{USERPROFILE}\Desktop"
// (the places of WorkstationPaths whose `rights` are Inherited) and the HKEY_CURRENT_USER
// "~ RUNASADMIN" values. Steps, by operation:
//   packages, plug-ins, "Copy Desktop & Pricemint Files"          machine
//   "Apply Lumidor & PCC/CID Config", "Apply PCC/CID Config"     machine (desktop, Pricemint,
//                                   hostlink32.ini) and user (shortcut, trees, queue-count XML)
//   "Configure YQT (MVR)"            machine (plug-ins, desktop program) and user (shortcut)
//   Run As Admin                     machine (HKLM values) and user (HKCU values)
//   network, restore, removal        machine
// The user part goes into the profile of the account the program runs as, or is staged for
// each user's next logon (user_part.h); as SYSTEM it is always staged.
struct OperationParts {
  Operation operation;
  bool user_files = false;   // writes files into the user's profile
  bool user_values = false;  // writes the user's "~ RUNASADMIN" values
};
inline constexpr std::array<OperationParts, operation_count> operation_parts = {{
    {Operation::FullSetup, true, false},
    {Operation::Lumidor},
    {Operation::SslTunnel},
    {Operation::ToolsAndConfig, true, false},
    {Operation::ToolsOnly, true, false},
    {Operation::ConfigureYqt, true, false},
    {Operation::RunAsAdmin, false, true},
    {Operation::NetworkOptimization},
    {Operation::RestoreNetwork},
    {Operation::RestoreRunAsAdmin},
    {Operation::RemoveUserPart},
}};
constexpr const OperationParts& parts_of(Operation operation) {
  return operation_parts[operation_index(operation)];
}
static_assert(
    [] {
      for (std::size_t i = 0; i < operation_parts.size(); ++i) {
        if (operation_index(operation_parts[i].operation) != i) return false;
      }
      return true;
    }(),
    "operation_parts' rows follow the enum's order");

// The packages an installation operation (or the YQT configuration) fetches, in its order, as
// its steps name them; `program_data` is the browser runtime's folder. Empty for the others.
std::vector<PackageSpec> operation_packages(Operation operation, const std::string& program_data);

// Every package, the plug-ins, the connection files and the YQT files.
asio::awaitable<void> install_full_setup(Workflow& w, std::string pcc, std::string cid);
// The browser runtime and the Lumidor agent desktop.
asio::awaitable<void> install_lumidor(Workflow& w);
// The SSL tunnel; nothing is asked.
asio::awaitable<void> install_ssl_tunnel(Workflow& w);
// The tools archive, the plug-ins, the desktop files and the YQT files.
asio::awaitable<void> install_tools_only(Workflow& w);
// The component archive, the tools, the plug-ins, the connection files and the YQT files.
asio::awaitable<void> install_tools_and_config(Workflow& w, std::string pcc, std::string cid);
// The tools archive (as "Utils for YQT") and the YQT files; nothing is asked.
asio::awaitable<void> configure_yqt_task(Workflow& w);

}  // namespace deskforge
