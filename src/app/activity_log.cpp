#include "app/activity_log.h"

#include <ctime>

#include <fmt/format.h>

#include "base/log_text.h"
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
// The log is moved aside first: when it cannot be moved (another program holds it open),
// nothing changes and the log grows on, so the older files are never shifted away for nothing.
void rotate_log_files(const std::filesystem::path& work_folder) {
  const auto rotating = work_folder / fmt::format("{}.rotating", log_file_name);
  if (!platform::move_replacing(work_folder / log_file_name, rotating)) return;
  (void)platform::remove_file(old_log_file(work_folder, log_files_kept));
  for (int number = log_files_kept - 1; number >= 1; --number) {
    (void)platform::move_replacing(old_log_file(work_folder, number),
                                   old_log_file(work_folder, number + 1));
  }
  (void)platform::move_replacing(rotating, old_log_file(work_folder, 1));
}

}  // namespace

void append_log_records(const std::filesystem::path& work_folder,
                        const std::vector<std::string>& records, std::uint64_t rotation_size) {
  if (records.empty()) return;
  const auto path = work_folder / log_file_name;
  // Straight to the file, one write per record; a link in the log's place is never written
  // through.
  platform::File file;  // opened for the first record, again after a rotation or a failure
  for (const std::string& record : records) {
    if (!file.is_open()) {
      auto opened = platform::open_for_append(path);
      if (!opened) continue;
      file = std::move(opened).value();
    }
    const auto size = file.size();
    if (size && size.value() > 0 && size.value() + record.size() > rotation_size) {
      (void)file.close();
      rotate_log_files(work_folder);
      auto opened = platform::open_for_append(path);
      if (!opened) continue;
      file = std::move(opened).value();
    }
    // A failed write closes the file; the next record opens it again.
    if (!file.write_all(record.data(), record.size())) (void)file.close();
  }
}

LogFileWriter::LogFileWriter(std::filesystem::path work_folder, std::uint64_t rotation_size)
    : work_folder_(std::move(work_folder)),
      rotation_size_(rotation_size),
      thread_([this] { run(); }) {}

LogFileWriter::~LogFileWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void LogFileWriter::append(std::string record) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(record));
    ++handed_in_;
  }
  changed_.notify_all();
}

void LogFileWriter::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = handed_in_;
  changed_.wait(lock, [&] { return written_ >= target; });
}

void LogFileWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // stopping, and everything is written
    std::vector<std::string> batch;
    batch.swap(waiting_);
    lock.unlock();
    append_log_records(work_folder_, batch, rotation_size_);
    lock.lock();
    written_ += batch.size();
    changed_.notify_all();
  }
}

void add_log(std::vector<LogEntry>& logs, LogFileWriter& writer, std::string_view level,
             std::string_view text) {
  // One clock reading for both texts, so the window and the file never disagree.
  const std::time_t now = std::time(nullptr);
  const std::string time = local_time_text(now, "%H:%M:%S");
  const std::string timestamp = local_time_text(now, "%Y-%m-%d %H:%M:%S");
  // One record per line, so no text (a child's output, a system's description) can start a
  // line that reads as a record of the program's own, in the window, the file or the output.
  for (std::string& line : log_record_texts(text)) {
    writer.append(log_file_record(timestamp, level, line));
    logs.push_back(LogEntry{time, std::string(level), std::move(line)});
  }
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
