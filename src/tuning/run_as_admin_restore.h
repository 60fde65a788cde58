// Run As Admin can be undone: before its values are written, each one it changes is recorded
// (the machine's once, the current user's by the account's SID) and Restore puts back what the
// program changed. As SYSTEM the current user's values are neither recorded nor restored.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "base/task_events.h"
#include "tuning/run_as_admin.h"
#include "tuning/saved_settings.h"

namespace deskforge {

// Run As Admin's hooks: the values it changes recorded in `folder` before the first write
// (after converting the earlier format's file), each value read back and logged after the last.
RunAsAdminHooks run_as_admin_recording(const RunAsAdminPrograms& programs,
                                       const std::filesystem::path& folder,
                                       const EventSender& events);

// Puts back what Run As Admin changed, on the machine and for the account that runs the
// program (change_record.h); then "Restored {n} of {m} Run As Admin values.". A recorded value
// that is not one of `programs`' now (another SystemDrive) is skipped and counts as not
// restored. Blocking.
Result<void> restore_run_as_admin(const RunAsAdminPrograms& programs, SnapshotKind kind,
                                  const std::filesystem::path& folder, const EventSender& events);

}  // namespace deskforge
