// The activity log: entries for the window and one appended record per line in the log file.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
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

// Appends the entry to `logs` and its record to "norvex_install.log" in `work_folder`: opened,
// written unbuffered and closed per call, rotated first when the record would take a file that
// is not empty past `rotation_size` bytes. A file that cannot be opened or written loses only
// its line; a rotation that fails is left as far as it got.
void add_log(std::vector<LogEntry>& logs, const std::filesystem::path& work_folder,
             std::string_view level, std::string_view text,
             std::uint64_t rotation_size = log_rotation_size);

// The text of "📋 Copy": "[{time}] {level} - {text}" per entry, joined by single line feeds.
std::string log_copy_text(const std::vector<LogEntry>& logs);

}  // namespace deskforge
