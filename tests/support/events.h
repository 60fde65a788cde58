// Task events as text lines, so that tests compare them with tables of expected lines, and
// lists of events written one per row.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/task_events.h"

namespace deskforge::testing {

// One event as one line:
//   Log         "{level} {text}"
//   Status      "STATUS {text}"
//   StepFailed  "ASK {step}"
//   Finished    "FINISHED {index} ok|failed|stopped", with " restart" when one was asked for
//   Progress    "PROGRESS {downloaded_mb} MB"
//   CheckReport "CHECK {check} passed|warning|failed {text}"
//   RunSummary  "SUMMARY [{step}: {outcome word}]…", with " restart" when one was asked for
std::string event_line(const TaskEvent& event);

// Every event's line, in order.
std::vector<std::string> event_lines(const std::vector<TaskEvent>& events);
std::vector<std::string> event_lines(EventReceiver& events);  // what is queued now

// The log lines alone, in order.
std::vector<std::string> log_lines(const std::vector<TaskEvent>& events);
std::vector<std::string> log_lines(EventReceiver& events);  // what is queued now

// The log and status lines, in order; no other event.
std::vector<std::string> transcript(const std::vector<TaskEvent>& events);

// Compares line by line; an expected line ending in "*" only has to begin with what precedes.
void expect_lines(const std::vector<std::string>& actual, const std::vector<std::string>& expected);

// The events in the order given, for a table row: event_list(Status{"done"}, Progress{}).
template <typename... Events>
std::vector<TaskEvent> event_list(Events&&... events) {
  std::vector<TaskEvent> list;
  list.reserve(sizeof...(events));
  (list.emplace_back(std::forward<Events>(events)), ...);
  return list;
}

}  // namespace deskforge::testing
