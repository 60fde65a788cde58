// The activity log: entries for the window, and one record per line appended to the log file by
// a writer of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/task_events.h"

namespace deskforge {

inline constexpr std::string_view log_file_name = "norvex_install.log";

// The log file is rotated before a record would take it past this size: norvex_install.log
// becomes norvex_install.log.1, .1 becomes .2 and so on up to `log_files_kept` old files; the
// oldest goes.
inline constexpr std::uint64_t log_rotation_size = 4 * 1024 * 1024;
inline constexpr int log_files_kept = 5;

// A moment as local time formatted with a strftime pattern.
std::string local_time_text(std::time_t moment, const char* pattern);
// The current local time formatted with a strftime pattern.
std::string local_time_text(const char* pattern);

// "{timestamp} - {level} - {text}" followed by one line feed.
std::string log_file_record(std::string_view timestamp, std::string_view level,
                            std::string_view text);

// Appends `records` in order to "norvex_install.log" in `work_folder`: opened once, written
// unbuffered a record at a time and closed; rotated first when a record would take a file that
// is not empty past `rotation_size` bytes. A file that cannot be opened or written loses only
// its records; a rotation that fails is left as far as it got.
void append_log_records(const std::filesystem::path& work_folder,
                        const std::vector<std::string>& records,
                        std::uint64_t rotation_size = log_rotation_size);

// The one writer of the log file, on a thread of its own: records handed in are appended in
// the order given (`append_log_records`), while the window goes on drawing. Records that
// arrive while it writes go out together in its next round.
class LogFileWriter {
 public:
  explicit LogFileWriter(std::filesystem::path work_folder,
                         std::uint64_t rotation_size = log_rotation_size);
  // Writes every record handed in, then ends its thread.
  ~LogFileWriter();
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Never waits for the file.
  void append(std::string record);
  // Returns once every record handed in before the call is in the file (or lost to a file
  // that cannot be written).
  void flush();

 private:
  void run();

  const std::filesystem::path work_folder_;
  const std::uint64_t rotation_size_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> waiting_;
  std::uint64_t handed_in_ = 0;
  std::uint64_t written_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

// Appends the text's entries to `logs` and hands their records to `writer`: one per line of
// `text` (log_record_texts), each with `level`. The window's time and the file's timestamp come
// from one clock reading.
void add_log(std::vector<LogEntry>& logs, LogFileWriter& writer, std::string_view level,
             std::string_view text);

// The text of "📋 Copy": "[{time}] {level} - {text}" per entry, joined by single line feeds.
std::string log_copy_text(const std::vector<LogEntry>& logs);

}  // namespace deskforge
