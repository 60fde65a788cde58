/*
 * Records and restores the Run As Admin values in the Layers key. Both paths name the current user
 * by SID through user_owner and convert that user's earlier-format files first. They then work
 * with the machine record and, unless the process runs as SYSTEM, the user's record. The record
 * hook built by run_as_admin_recording stores the run that its check hook later finishes; the two
 * share the place and the run through shared pointers.
 */
#include "tuning/run_as_admin_restore.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "platform/platform.h"
#include "tuning/change_record.h"
#include "tuning/earlier_records.h"

namespace deskforge {

namespace {

// The Layers values are the programs': no adapter is read.
TuningPlace layers_place(const RunAsAdminPrograms& programs) {
  // The empty adapter name and empty reader mean no adapter is read; the place only carries the
  // program list.
  TuningPlace place("", {});
  place.layers_programs.assign(programs.begin(), programs.end());
  return place;
}

// The account whose values are the current user's; empty as SYSTEM. An account that cannot be
// named is an error: its values would belong to nobody.
Result<std::string> user_owner() {
  // As SYSTEM the owner is empty, and callers take that to mean there is no user record.
  if (platform::runs_as_system()) return std::string();
  std::string sid = platform::current_user_sid();
  if (sid.empty()) return make_error("The account that runs the program could not be named");
  return sid;
}

}  // namespace

RunAsAdminHooks run_as_admin_recording(const RunAsAdminPrograms& programs,
                                       const std::filesystem::path& folder,
                                       const EventSender& events) {
  auto place = std::make_shared<TuningPlace>(layers_place(programs));
  auto run = std::make_shared<std::optional<RecordedRun>>();
  RunAsAdminHooks hooks;
  // The owner is looked up when the hook runs, not when the hooks are built.
  hooks.record = [folder, events, place, run](const std::vector<Planned>& values) -> Result<void> {
    auto owner = user_owner();
    if (!owner) return make_error(fmt::format("{}; nothing was changed", owner.error()));
    const std::string user = owner.value();
    if (auto converted = convert_earlier_run_as_admin(folder, *place, user, events); !converted) {
      return make_error(fmt::format("{}; nothing was changed", converted.error()));
    }
    auto recorded = record_run(folder, ValueFamily::RunAsAdmin, values, *place, user, events);
    if (!recorded) {
      return make_error(
          fmt::format("The Run As Admin values could not be recorded: {}; nothing was changed",
                      recorded.error()));
    }
    *run = std::move(recorded).value();
    return {};
  };
  hooks.check = [events, place, run] {
    // finish_run works on the place as record left it, with no refresh before it.
    if (*run) finish_run(**run, *place, events);
  };
  return hooks;
}

Result<void> restore_run_as_admin(const RunAsAdminPrograms& programs, SnapshotKind kind,
                                  const std::filesystem::path& folder, const EventSender& events) {
  send_log(events, LogLevel::Info,
           fmt::format("--- RESTORING THE SAVED RUN AS ADMIN VALUES ({}) ---",
                       snapshot_kind_name(kind)));
  TuningPlace place = layers_place(programs);
  auto owner = user_owner();
  if (!owner) return make_error(owner.error());
  const std::string user = owner.value();
  if (auto converted = convert_earlier_run_as_admin(folder, place, user, events); !converted) {
    return converted;
  }
  // The machine record is always restored. Its last run is the default, replaced by the user's
  // last run when the user record has one.
  auto machine = load_record(folder, ValueScope::Machine, "");
  if (!machine) return make_error(machine.error());
  std::vector<ChangeRecord> records{std::move(machine).value()};
  std::string last_run = records.front().last_run_as_admin_run;
  // As SYSTEM only the machine record is restored, and the warning says the current-user values
  // are skipped.
  if (user.empty()) {
    send_log(events, LogLevel::Warning, run_as_system_warning);
  } else {
    auto own = load_record(folder, ValueScope::User, user);
    if (!own) return make_error(own.error());
    if (!own.value().last_run_as_admin_run.empty()) last_run = own.value().last_run_as_admin_run;
    records.push_back(std::move(own).value());
  }
  const RestoreCounts counts =
      restore_changes(records, ValueFamily::RunAsAdmin, kind, last_run, place, folder, events);
  return restore_outcome(counts, "Run As Admin values", events);
}

}  // namespace deskforge
