// The record of what the tuning operations changed, so that Restore undoes exactly that. For each
// value a run changes it keeps what the value was before the program first changed it (the
// baseline), what it was before the latest run that changed it, and what the program set. The
// machine's values are recorded once for the machine, an adapter's by the adapter's interface
// GUID (with its description and name, so a swapped card is told from a renamed one), a user's by
// the account's SID: each in a JSON file of its own in "saved-settings" beside the program.
//
// Restore puts a value back only where it still is what the program set; a value someone changed
// since is left as it is, with a WARNING. A value put back (or found already back, or left) leaves
// the record; one that could not be put back stays for another try.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/task_events.h"
#include "tuning/saved_settings.h"
#include "tuning/tuned_values.h"

namespace deskforge {

// The format of the record files; files of the earlier format (snapshots of whole settings) are
// converted when first met.
inline constexpr int record_format = 2;

// Which operation's values: Network Optimization's, or Run As Admin's.
enum class ValueFamily { Network, RunAsAdmin };
ValueFamily family_of(ValueKind kind);

// One value the program changed.
struct Change {
  TunedValue value;
  ValueData original;  // before the program first changed it
  ValueData previous;  // before the latest run that changed it
  ValueData set;       // what the program set
  std::string run;     // the latest run that changed it; empty once that run is undone
};

// The changes of one owner: the machine, one adapter or one user.
struct ChangeRecord {
  ValueScope scope = ValueScope::Machine;
  // Empty for the machine; the adapter's GUID; the user's SID.
  std::string owner;
  AdapterIdentity adapter;
  // The latest run of each family that recorded here.
  std::string last_network_run;
  std::string last_run_as_admin_run;
  std::vector<Change> changes;

  std::string& last_run(ValueFamily family) {
    return family == ValueFamily::Network ? last_network_run : last_run_as_admin_run;
  }
  // Whether it holds a change of that family.
  bool has_changes(ValueFamily family) const;
};

// "machine.json", "adapter-{guid}.json", "user-{sid}.json" in `folder`.
std::filesystem::path record_path(const std::filesystem::path& folder, ValueScope scope,
                                  std::string_view owner);

// The owner's record; an empty one when there is none yet.
Result<ChangeRecord> load_record(const std::filesystem::path& folder, ValueScope scope,
                                 std::string_view owner);
// Writes the record whole (a new file moved over the old one); a record with no changes left
// and no run to remember is removed.
Result<void> store_record(const std::filesystem::path& folder, const ChangeRecord& record);
// Every adapter's record in `folder`; a file that cannot be read is left out.
std::vector<ChangeRecord> adapter_records(const std::filesystem::path& folder);

// A new run's identifier: the time in UTC, to the microsecond.
std::string new_run_id();

// A run between recording and the read-back: the records it touches and each value's data
// before the run.
struct RecordedRun {
  std::filesystem::path folder;
  ValueFamily family = ValueFamily::Network;
  std::string id;
  std::string adapter_owner;  // the adapter's record owner, when the run tunes one
  std::string user_owner;     // the user's SID, when the run changes a user's values
  std::vector<Planned> planned;
  std::vector<ValueData> before;
  // Each planned value's change as the records held it before this run.
  std::vector<std::optional<Change>> prior;
  std::vector<ChangeRecord> records;  // machine first, then the adapter's or the user's
};

// Before the first write: reads each planned value, records each one the run changes (its data
// is not already what the run writes) in its owner's record, and stores the records. Fails,
// with nothing written, when a value or a record cannot be read or a record cannot be stored.
// `user` is the SID for user values; `owner_name` names the adapter in the log.
Result<RecordedRun> record_run(const std::filesystem::path& folder, ValueFamily family,
                               std::vector<Planned> planned, const TuningPlace& place,
                               const std::string& user, const EventSender& events);

// After the last write: reads each planned value back and logs it once, "{name}: {old} → {new}"
// (INFO), or as a WARNING when it did not take; a change that did not take leaves the record
// as it was, one that took records what the value reads now. A record that cannot be stored
// again is a WARNING.
void finish_run(RecordedRun& run, const TuningPlace& place, const EventSender& events);

// Restore's outcome counts: `recorded` values, `restored` of them back (written or found so),
// `left` changed since by someone else and left as they are.
struct RestoreCounts {
  std::size_t recorded = 0;
  std::size_t restored = 0;
  std::size_t left = 0;
};

// Puts back the `family` changes of `records` (undone from the last recorded), to their baseline
// or, for Last, to what they were before run `last_run` (only that run's changes). Each value is
// judged first (the kind's refuse; one refused is skipped with a WARNING and counts as not
// restored), then read: already as saved → restored; what the program set → written and read
// back; anything else → left with a WARNING "{label}: changed since by someone else; left as it is
// (saved {saved}, now {now})". Each value's line: "{label}: restored ({saved})", "{label}: already
// as saved ({saved})", or an ERROR "{label}: not restored to {saved}: {why}". The records are
// updated and stored. Blocking.
RestoreCounts restore_changes(std::vector<ChangeRecord>& records, ValueFamily family,
                              SnapshotKind kind, const std::string& last_run, TuningPlace& place,
                              const std::filesystem::path& folder, const EventSender& events);

// "Restored {n} of {m} {what}." and, with values left, " {k} changed since by someone else and
// left as they are."; an error exactly when a value is neither back nor left, or none was
// recorded.
Result<void> restore_outcome(const RestoreCounts& counts, std::string_view what,
                             const EventSender& events);

}  // namespace deskforge
