/*
 * Turns task events into the text lines that tests compare with tables. event_line visits the
 * variant and chooses a format for each alternative at compile time. The list helpers apply it to
 * each event in order: the EventReceiver overloads first take whatever drain() returns, and the
 * filtered helpers keep only Log events, or only Log and Status events. expect_lines then checks
 * the produced lines against the expected ones, allowing prefix matches.
 */
#include "support/events.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <type_traits>
#include <variant>

namespace deskforge::testing {

std::string event_line(const TaskEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Log>) {
          return e.level + " " + e.text;
        } else if constexpr (std::is_same_v<E, Status>) {
          return "STATUS " + e.text;
        } else if constexpr (std::is_same_v<E, StepFailed>) {
          return "ASK " + e.step;
        } else if constexpr (std::is_same_v<E, Finished>) {
          // The array is indexed by the outcome's integer value, so its order must follow the
          // enum. Each word carries its own leading space. For example, operation index 2, failed,
          // with a restart asked for gives "FINISHED 2 failed restart".
          constexpr std::string_view outcomes[] = {" ok", " failed", " stopped"};
          return "FINISHED " + std::to_string(operation_index(e.operation)) +
                 std::string(outcomes[static_cast<int>(e.outcome)]) +
                 (e.restart_required ? " restart" : "");
        } else if constexpr (std::is_same_v<E, CheckReport>) {
          return "CHECK " + e.check + " " + std::string(outcome_word(e.outcome)) + " " + e.text;
        } else if constexpr (std::is_same_v<E, RunSummary>) {
          std::string line = "SUMMARY";
          for (const StepRecord& step : e.steps) {
            // Each step adds one bracketed item, for example " [install: ok]", after the word
            // SUMMARY.
            line += fmt::format(" [{}: {}]", step.step, outcome_word(step.outcome));
          }
          return line + (e.restart_required ? " restart" : "");
        } else if constexpr (std::is_same_v<E, Progress>) {
          return fmt::format("PROGRESS {} MB", e.stats.downloaded_mb);
        } else {
          // The remaining alternative: the adapter names joined by ", " after the word ADAPTERS.
          return fmt::format("ADAPTERS {}", fmt::join(e.names, ", "));
        }
      },
      event);
}

std::vector<std::string> event_lines(const std::vector<TaskEvent>& events) {
  std::vector<std::string> lines;
  for (const auto& event : events) lines.push_back(event_line(event));
  return lines;
}

std::vector<std::string> event_lines(EventReceiver& events) {
  return event_lines(events.drain());
}

std::vector<std::string> log_lines(const std::vector<TaskEvent>& events) {
  std::vector<std::string> lines;
  for (const auto& event : events) {
    if (std::holds_alternative<Log>(event)) lines.push_back(event_line(event));
  }
  return lines;
}

std::vector<std::string> log_lines(EventReceiver& events) {
  return log_lines(events.drain());
}

std::vector<std::string> transcript(const std::vector<TaskEvent>& events) {
  std::vector<std::string> lines;
  for (const auto& event : events) {
    if (std::holds_alternative<Log>(event) || std::holds_alternative<Status>(event)) {
      lines.push_back(event_line(event));
    }
  }
  return lines;
}

void expect_lines(const std::vector<std::string>& actual,
                  const std::vector<std::string>& expected) {
  std::string all;
  for (const auto& line : actual) all += "\n  " + line;
  // On a count mismatch the assertion returns from the function, so the loop below never indexes
  // past the end of actual. The message lists every actual line, each on its own indented line.
  ASSERT_EQ(actual.size(), expected.size()) << all;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string& want = expected[i];
    // rfind(prefix, 0) == 0 is a starts-with test. "ASK *" matches "ASK install", and a lone "*"
    // matches any line.
    if (!want.empty() && want.back() == '*') {
      EXPECT_EQ(actual[i].rfind(want.substr(0, want.size() - 1), 0), 0u)
          << "line " << i << ": " << actual[i];
    } else {
      EXPECT_EQ(actual[i], want) << "line " << i;
    }
  }
}

}  // namespace deskforge::testing
