// The earlier format of saved settings: a snapshot of every value an operation may write,
// taken before its first run ("{subject}.baseline.json") and its latest ("{subject}.last.json"),
// for an adapter by its name ("network-{name}") and for Run As Admin ("run-as-admin"). Each is
// converted once into records of changes and then removed: a value whose data now differs from
// the baseline and is one the program writes becomes a change (baseline → what it is now); any
// other value was not changed by the program, or was changed since by someone else, and is not
// recorded.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/task_events.h"
#include "tuning/tuned_values.h"

namespace deskforge {

// "network-" and the name with every byte but ASCII letters, digits, "-" and "_" written as %XX.
std::string earlier_network_subject(std::string_view adapter);

// Whether the adapter has a baseline of the earlier format.
bool has_earlier_network(const std::filesystem::path& folder, std::string_view adapter);

// Converts the adapter's earlier files (nothing to do without them). The place reads the
// adapter now.
Result<void> convert_earlier_network(const std::filesystem::path& folder, const TuningPlace& place,
                                     const EventSender& events);

// Converts the earlier Run As Admin files: the machine's values, and the current user's for
// `user` (empty as SYSTEM: the earlier file's current-user values belonged to no known account,
// and are dropped). The place names the programs.
Result<void> convert_earlier_run_as_admin(const std::filesystem::path& folder,
                                          const TuningPlace& place, const std::string& user,
                                          const EventSender& events);

// Whether `data` is a value the program writes for `value` (a profile's, a DNS preset's,
// "~ RUNASADMIN").
bool program_writes(const TunedValue& value, const ValueData& data);

}  // namespace deskforge
