/*
 * Turns a pre-flight check's outcome and report into log words.
 */
#include "base/check_report.h"

namespace deskforge {

std::string_view outcome_word(CheckOutcome outcome) {
  switch (outcome) {
    case CheckOutcome::Passed:
      return "passed";
    case CheckOutcome::Warning:
      return "warning";
    case CheckOutcome::Failed:
      break;
  }
  // Failed, and any value outside the enum, ends here as "failed".
  return "failed";
}

std::string check_line(const CheckReport& report) {
  return "Pre-flight: " + report.text;
}

}  // namespace deskforge
