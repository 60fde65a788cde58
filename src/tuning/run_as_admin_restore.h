// Run As Admin can be undone: before its values are written, the data of each (or its absence)
// in both Layers keys is saved beside the network settings, and Restore puts it back.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "base/task_events.h"
#include "tuning/run_as_admin.h"
#include "tuning/saved_settings.h"

namespace deskforge {

// Run As Admin's first step: the six values it is about to write (each program in
// HKEY_LOCAL_MACHINE, then in HKEY_CURRENT_USER) read and stored in `folder` (baseline when
// none yet, and last).
RecordFirst run_as_admin_recording(const RunAsAdminPrograms& programs,
                                   const std::filesystem::path& folder, const EventSender& events);

// Puts the saved values of `kind` back in the reverse order, removing those that were absent,
// reads each back and logs it (restored, already as saved, or not restored with the system's
// text), then "Restored {n} of {m} Run As Admin values.". Where a value goes comes from
// `programs` alone (the six values Run As Admin writes); the file gives only the type and data
// of each, matched by hive and name. An entry that matches none, or whose text is not plain
// text (saved_value_checks.h), is skipped with a WARNING and counts as not restored. Fails
// exactly when a value could not be restored or was skipped, or nothing is saved. Blocking.
Result<void> restore_run_as_admin(const RunAsAdminPrograms& programs, SnapshotKind kind,
                                  const std::filesystem::path& folder, const EventSender& events);

}  // namespace deskforge
