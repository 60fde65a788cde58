// Network Optimization's record of what it changes, and Restore of an adapter: the adapter's
// advanced properties, driver-key values and DNS servers (recorded for the adapter, by its
// interface GUID) and NetworkThrottlingIndex and the TCP settings (recorded once for the
// machine). See change_record.h for what is recorded and what Restore puts back.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/task_events.h"
#include "tuning/change_record.h"
#include "tuning/network_optimization.h"

namespace deskforge {

// The values a run of `profile` and `dns` writes on an adapter read as `reading`: the profile's
// properties the adapter has, NetworkThrottlingIndex, the profile's driver-key values (when the
// driver key is found), the DNS servers (unless Unchanged) and the TCP settings this Windows
// shows, each with the data it writes.
std::vector<Planned> planned_network_values(NicProfile profile, DnsPreset dns,
                                            const NetworkReading& reading, bool driver_key_found);

// Network Optimization's hooks: before the first write the values it changes are recorded in
// `folder` (after converting the earlier format's files of the adapter); after the last write
// each value written is read back and logged once, "{name}: {old} → {new}" (INFO), or as a
// WARNING when it did not take.
TuningHooks network_recording_hooks(const std::string& adapter, NicProfile profile, DnsPreset dns,
                                    const std::filesystem::path& folder, const EventSender& events);

// Puts back what the program changed on the adapter named `adapter` now (found by its GUID,
// whatever it was called then) and on the machine, as change_record.h says; then "Restored {n}
// of {m} network settings.". An adapter whose record is another card's (same name, another GUID)
// has none of its adapter values restored and the restore fails with an ERROR naming both.
// Blocking.
Result<void> restore_network(const std::string& adapter, SnapshotKind kind,
                             const std::filesystem::path& folder, const EventSender& events);

// The same for every adapter with a record (and the machine's values); an adapter no longer in
// the machine fails the restore. Blocking.
Result<void> restore_all_networks(SnapshotKind kind, const std::filesystem::path& folder,
                                  const EventSender& events);

// For each of `adapters` (connection names), whether Restore has something to put back: its
// record (by the name last recorded) or the machine's holds a network change, or it has files of
// the earlier format.
std::vector<bool> adapters_with_record(const std::filesystem::path& folder,
                                       const std::vector<std::string>& adapters);

}  // namespace deskforge
