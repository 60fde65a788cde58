// Messages from background work to the window, and the small types several units share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/check_report.h"
#include "base/operation_facts.h"
#include "base/result.h"
#include "base/run_summary.h"

namespace deskforge {

// Severity words carried as text in `Log` messages.
namespace LogLevel {
inline constexpr std::string_view Info = "INFO";
inline constexpr std::string_view Warning = "WARNING";
inline constexpr std::string_view Error = "ERROR";
}  // namespace LogLevel

// Download progress figures; one megabyte is 1,048,576 bytes.
struct TransferStats {
  double downloaded_mb = 0.0;
  double total_mb = 0.0;  // zero or less: unknown
  double speed_mbps = 0.0;
  float fraction = 0.0f;  // 0..1 for the progress bar; 0 when the size is unknown
};

struct StepFailed {
  ReplySender reply;
  std::string step;
  std::string error;
};

struct Log {
  std::string level;
  std::string text;
};

struct Status {
  std::string text;
};

struct Progress {
  TransferStats stats;
};

// How an operation ended: Stopped when the user answered Stop at a failed step.
enum class OperationOutcome { Succeeded, Failed, Stopped };

struct Finished {
  Operation operation = Operation::FullSetup;
  OperationOutcome outcome = OperationOutcome::Failed;
  bool restart_required = false;  // an installer asked for a restart (3010, 1641)
  bool succeeded() const { return outcome == OperationOutcome::Succeeded; }
};

// What a job of the window's found about the network adapters, off the window's thread: the
// adapters (`names`) and, per adapter, whether its settings have a saved baseline.
struct AdaptersFound {
  std::vector<std::string> names;
  std::vector<bool> with_baseline;
};

// `CheckReport`: one pre-flight check of an installation operation, before it changes anything;
// `RunSummary`: the steps of an installation operation, after its clean-up. The window shows
// both as log lines.
using TaskEvent = std::variant<StepFailed, Log, Status, Progress, Finished, CheckReport, RunSummary,
                               AdaptersFound>;
using EventSender = Sender<TaskEvent>;
using EventReceiver = Receiver<TaskEvent>;

// Convenience senders; a failed send (window gone) is ignored by design.
inline void send_log(const EventSender& events, std::string_view level, std::string text) {
  events.send(Log{std::string(level), std::move(text)});
}
inline void send_status(const EventSender& events, std::string text) {
  events.send(Status{std::move(text)});
}

// The text appended to an operation's closing status when an installer asked for a restart.
inline constexpr std::string_view restart_required_status = " Restart required.";

// The end of every operation: its closing status (with `restart_required_status` when an
// installer asked for a restart), then `Finished`.
inline void send_finished(const EventSender& events, Operation operation, OperationOutcome outcome,
                          std::string status, bool restart_required = false) {
  if (restart_required) status += restart_required_status;
  send_status(events, std::move(status));
  events.send(Finished{operation, outcome, restart_required});
}

// The end of an operation that is one blocking job: the job's error as the one ERROR line, then
// the operation's closing status for success or failure, then `Finished`.
inline void send_job_finished(const EventSender& events, Operation operation,
                              const Result<void>& done) {
  if (!done) send_log(events, LogLevel::Error, done.error());
  const ClosingTexts& texts = facts_of(operation).closing;
  send_finished(events, operation, done ? OperationOutcome::Succeeded : OperationOutcome::Failed,
                std::string(done ? texts.succeeded : texts.failed));
}

enum class FailureDecision { Continue, Stop };

enum class DownloadSource { Mirror, FileShare };

enum class OperationResult { NotRun, Succeeded, Failed };

struct LogEntry {
  std::string time;  // "%H:%M:%S"
  std::string level;
  std::string text;
};

}  // namespace deskforge
