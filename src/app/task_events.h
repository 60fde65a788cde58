// Messages from background work to the window, and the small types several units share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "app/channel.h"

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

struct Finished {
  std::size_t index = 0;
  bool success = false;
  bool restart_required = false;  // an installer asked for a restart (3010, 1641)
};

using TaskEvent = std::variant<StepFailed, Log, Status, Progress, Finished>;
using EventSender = Sender<TaskEvent>;
using EventReceiver = Receiver<TaskEvent>;

// Convenience senders; a failed send (window gone) is ignored by design.
inline void send_log(const EventSender& events, std::string_view level, std::string text) {
  events.send(Log{std::string(level), std::move(text)});
}
inline void send_status(const EventSender& events, std::string text) {
  events.send(Status{std::move(text)});
}

enum class FailureDecision { Continue, Stop };

enum class DownloadSource { Mirror, FileShare };

enum class Operation : std::size_t {
  FullSetup,
  Lumidor,
  SslTunnel,
  ToolsAndConfig,
  ToolsOnly,
  ConfigureYqt,
  RunAsAdmin,
  NetworkOptimization,
};

inline constexpr std::size_t operation_count = 8;

// Menu labels: an emoji, two spaces, the name.
inline constexpr std::array<std::string_view, operation_count> operation_labels = {
    "💿  Install Full Setup",        "⬇  Install Lumidor",      "🔒  Install SSL Tunnel",
    "🛠  Install Tools & Config", "🔧  Install Tools Only",   "🔄  Configure YQT (MVR)",
    "🛡  Configure Run As Admin", "🌐  Network Optimization",
};

enum class OperationResult { NotRun, Succeeded, Failed };

struct LogEntry {
  std::string time;  // "%H:%M:%S"
  std::string level;
  std::string text;
};

}  // namespace deskforge
