#include "base/run_summary.h"

#include <fmt/format.h>

#include <algorithm>

namespace deskforge {

namespace {

std::string downloaded_text(std::uint64_t bytes) {
  return bytes == 0 ? std::string("nothing downloaded") : size_text(bytes) + " downloaded";
}

std::string step_line(std::size_t number, const StepRecord& record) {
  switch (record.outcome) {
    case StepOutcome::Done:
      return fmt::format("{}. {}: done in {:.1f} s, {}", number, record.step, record.seconds,
                         downloaded_text(record.bytes));
    case StepOutcome::Failed:
      return fmt::format("{}. {}: failed after {:.1f} s, {}", number, record.step, record.seconds,
                         downloaded_text(record.bytes));
    case StepOutcome::Skipped:
      return fmt::format("{}. {}: skipped after a failure", number, record.step);
    case StepOutcome::AlreadyInstalled:
      return fmt::format("{}. {}: already installed", number, record.step);
    case StepOutcome::NotRun:
      break;
  }
  return fmt::format("{}. {}: not run after Stop", number, record.step);
}

}  // namespace

double RunSummary::total_seconds() const {
  double total = 0.0;
  for (const auto& record : steps) total += record.seconds;
  return total;
}

std::uint64_t RunSummary::total_bytes() const {
  std::uint64_t total = 0;
  for (const auto& record : steps) total += record.bytes;
  return total;
}

std::size_t RunSummary::count(StepOutcome outcome) const {
  return static_cast<std::size_t>(std::count_if(
      steps.begin(), steps.end(), [outcome](const StepRecord& r) { return r.outcome == outcome; }));
}

std::string_view outcome_word(StepOutcome outcome) {
  switch (outcome) {
    case StepOutcome::Done:
      return "done";
    case StepOutcome::Failed:
      return "failed";
    case StepOutcome::Skipped:
      return "skipped";
    case StepOutcome::AlreadyInstalled:
      return "already_installed";
    case StepOutcome::NotRun:
      break;
  }
  return "not_run";
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

std::vector<std::string> summary_lines(const RunSummary& summary) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Summary of {}: {} step{}", summary.operation, summary.steps.size(),
                              summary.steps.size() == 1 ? "" : "s"));
  for (std::size_t i = 0; i < summary.steps.size(); ++i) {
    lines.push_back(step_line(i + 1, summary.steps[i]));
  }
  const std::size_t installed = summary.count(StepOutcome::AlreadyInstalled);
  const std::string installed_text =
      installed == 0 ? std::string() : fmt::format(", {} already installed", installed);
  lines.push_back(fmt::format(
      "Total: {} done{}, {} failed, {} skipped, {} not run in {:.1f} s; {}",
      summary.count(StepOutcome::Done), installed_text, summary.count(StepOutcome::Failed),
      summary.count(StepOutcome::Skipped), summary.count(StepOutcome::NotRun),
      summary.total_seconds(), downloaded_text(summary.total_bytes())));
  if (summary.restart_required) {
    lines.push_back(
        "Restart required: an installer asked for one; restart the workstation before using it.");
  }
  if (!summary.user_part.empty()) lines.push_back(summary.user_part);
  return lines;
}

}  // namespace deskforge
