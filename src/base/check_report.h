// The pre-flight checks of an operation that downloads, each reported before it changes
// anything.
#pragma once

#include <string>
#include <string_view>

namespace deskforge {

// A pre-flight check's outcome: Passed gets an INFO line, Warning a WARNING line (it never
// blocks), Failed no line of its own: one ERROR line names every failed check.
enum class CheckOutcome { Passed, Warning, Failed };

struct CheckReport {
  std::string check;  // "mirror", "file_share", "disk_space", "pending_restart", "program_folder",
                      // "settings_folder"
  CheckOutcome outcome = CheckOutcome::Passed;
  std::string text;  // what was found, e.g. "no restart pending"
};

// "passed", "warning", "failed".
std::string_view outcome_word(CheckOutcome outcome);

// The log line of a passed check or a warning: "Pre-flight: {text}".
std::string check_line(const CheckReport& report);

}  // namespace deskforge
