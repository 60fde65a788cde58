// What happened to each step of an installation operation, reported once at its end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace deskforge {

// A step's outcome: Done; Failed (the user skipped it or it was only logged, or the user
// stopped there); Skipped (not run because an earlier step it needs failed); NotRun (not
// reached after the user's Stop); AlreadyInstalled (a package its installed rule finds on the
// workstation: nothing fetched or run).
enum class StepOutcome { Done, Failed, Skipped, NotRun, AlreadyInstalled };

struct StepRecord {
  std::string step;  // the step's name, as the step-failure dialog names it
  StepOutcome outcome = StepOutcome::Done;
  double seconds = 0.0;     // how long it ran
  std::uint64_t bytes = 0;  // what it downloaded, over every attempt, also when it failed
};

// The summary event: every step of the operation in order, and whether an installer asked for a
// restart.
struct RunSummary {
  std::string operation;  // the operation's name without its emoji ("Install Full Setup")
  std::vector<StepRecord> steps;
  bool restart_required = false;
  // "User part staged for each user's next logon ({n} files, {m} values)" when the part of the
  // run that belongs in users' profiles was staged; empty otherwise.
  std::string user_part;

  double total_seconds() const;
  std::uint64_t total_bytes() const;
  std::size_t count(StepOutcome outcome) const;
};

// "done", "failed", "skipped", "not_run", "already_installed": the words of the JSON summary.
std::string_view outcome_word(StepOutcome outcome);

// The summary as the log shows it, one line per step between a heading and the totals, then the
// restart note when one is due:
//   Summary of Install Full Setup: 13 steps
//   1. Keldane Desktop: done in 2.1 s, 1.4 MB downloaded
//   2. Norvex SSL Tunnel: failed after 0.3 s, nothing downloaded
//   …
//   13. Configure YQT (MVR): not run after Stop
//   Total: 11 done, 1 failed, 0 skipped, 1 not run in 35.2 s; 8.3 MB downloaded
//   Restart required: an installer asked for one; restart the workstation before using it.
//   User part staged for each user's next logon (14 files, 0 values)
// A skipped step reads "skipped after a failure", an installed one "already installed"; the
// totals name "{n} already installed" after the done ones when there are any.
std::vector<std::string> summary_lines(const RunSummary& summary);

// A size for people: "512 bytes", "14.2 KB", "8.3 MB" (1 KB = 1,024 bytes, 1 MB = 1,048,576).
std::string size_text(std::uint64_t bytes);

}  // namespace deskforge
