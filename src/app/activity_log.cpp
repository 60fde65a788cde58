#include "app/activity_log.h"

#include <ctime>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/platform.h"

namespace deskforge {

std::string local_time_text(const char* pattern) {
  return local_time_text(std::time(nullptr), pattern);
}

std::string local_time_text(std::time_t moment, const char* pattern) {
  const std::tm local = platform::local_time(moment);
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &local);
  return std::string(buffer, n);
}

std::string log_file_record(std::string_view timestamp, std::string_view level,
                            std::string_view text) {
  return fmt::format("{} - {} - {}\n", timestamp, level, text);
}

namespace {

std::filesystem::path old_log_file(const std::filesystem::path& work_folder, int number) {
  return work_folder / fmt::format("{}.{}", log_file_name, number);
}

// norvex_install.log.{kept} goes, each older file moves one number up, the log becomes .1.
void rotate_log_files(const std::filesystem::path& work_folder) {
  (void)platform::remove_file(old_log_file(work_folder, log_files_kept));
  for (int number = log_files_kept - 1; number >= 1; --number) {
    (void)platform::move_replacing(old_log_file(work_folder, number),
                                   old_log_file(work_folder, number + 1));
  }
  (void)platform::move_replacing(work_folder / log_file_name, old_log_file(work_folder, 1));
}

}  // namespace

void add_log(std::vector<LogEntry>& logs, const std::filesystem::path& work_folder,
             std::string_view level, std::string_view text, std::uint64_t rotation_size) {
  // One clock reading for both texts, so the window and the file never disagree.
  const std::time_t now = std::time(nullptr);
  const std::string time = local_time_text(now, "%H:%M:%S");
  const std::string timestamp = local_time_text(now, "%Y-%m-%d %H:%M:%S");
  logs.push_back(LogEntry{time, std::string(level), std::string(text)});

  const std::string record = log_file_record(timestamp, level, text);
  const auto path = work_folder / log_file_name;
  // Straight to the file, one write per record; a link in the log's place is never written
  // through.
  auto file = platform::open_for_append(path);
  if (!file) return;
  const auto size = file.value().size();
  if (size && size.value() > 0 && size.value() + record.size() > rotation_size) {
    (void)file.value().close();
    rotate_log_files(work_folder);
    file = platform::open_for_append(path);
    if (!file) return;
  }
  (void)file.value().write_all(record.data(), record.size());
}

std::string log_copy_text(const std::vector<LogEntry>& logs) {
  std::string text;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    if (i > 0) text += '\n';
    fmt::format_to(std::back_inserter(text), "[{}] {} - {}", logs[i].time, logs[i].level,
                   logs[i].text);
  }
  return text;
}

}  // namespace deskforge
