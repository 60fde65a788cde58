#include "installer/parallel_extraction.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <thread>

#include "base/ascii.h"
#include "installer/zip_entry_reader.h"
#include "platform/platform.h"

namespace deskforge {

namespace fs = std::filesystem;

Error entry_error(bool decrypting, std::string_view text) {
  return make_error(std::string(decrypting ? "Decrypt zip entry error: " : "Zip entry error: ") +
                    std::string(text));
}

namespace {

// The key under which two entry paths may name the same file: Windows compares names without
// regard to case, in every script. ASCII letters are folded; any other character counts as
// "?", so that two names that may differ only in the case of one share a key (a shared key
// only makes the later entry wait for the earlier).
std::string path_key(const fs::path& relative) {
  const std::u8string text = relative.generic_u8string();
  std::string key;
  key.reserve(text.size());
  for (const char8_t c : text) {
    if (c < 0x80) {
      key += ascii_lower(static_cast<char>(c));
    } else if (c >= 0xC0) {
      key += '?';  // the first byte of a character; the bytes after it add nothing
    }
  }
  return key;
}

}  // namespace

Result<archive_entry*> Decoder::header_at(std::size_t index) {
  const std::size_t window = window_of(directory, index);
  if (!reader || window != reader_window) {
    reader.reset();
    entry = nullptr;
    auto loaded = load_window(stream, directory, window);
    if (!loaded) return make_error(loaded.error());
    reader = std::make_unique<LibarchiveReader>(file, directory.file_size,
                                                std::move(loaded.value().tail));
    reader_window = window;
    following = loaded.value().first;
    if (auto made = open_reader(*reader, password); !made) return make_error(made.error());
  }
  archive* a = reader->handle.get();
  while (!entry || current < index) {
    const int rc = archive_read_next_header(a, &entry);
    reader->source.tail_closed = true;
    if (rc == ARCHIVE_EOF) return make_error("Entry without a central directory record");
    if (rc < ARCHIVE_WARN) return make_error(archive_text(a));
    current = following++;
  }
  return entry;
}

void Extraction::fail(std::size_t index, std::string text, std::exception_ptr panic) {
  std::lock_guard lock(mutex_);
  record_failure(index, std::move(text), std::move(panic));
}

void Extraction::add(EntryJob job, Decoder& decoder) {
  std::unique_lock lock(mutex_);
  while (window_.size() >= window_limit && failed_index_.load() == no_failure)
    run_or_wait(lock, decoder);
  if (job.is_file) {
    keys_.insert(path_key(job.relative));
  } else {
    // A folder is made by the ordered pass; one it could not make fails in its turn, and
    // what it made on the way goes again if an earlier entry fails first.
    if (job.folder_error) record_failure(job.index, *job.folder_error);
    job.done = true;
  }
  window_.push_back(std::move(job));
  retire();
  changed_.notify_all();
}

bool Extraction::meets_pending_file(const fs::path& relative) {
  std::lock_guard lock(mutex_);
  if (keys_.empty()) return false;
  fs::path prefix;
  for (const auto& part : relative) {
    prefix /= part;
    if (keys_.count(path_key(prefix))) return true;
  }
  return false;
}

void Extraction::settle(Decoder& decoder) {
  std::unique_lock lock(mutex_);
  while (!all_done()) run_or_wait(lock, decoder);
}

void Extraction::close_input() {
  std::lock_guard lock(mutex_);
  input_closed_ = true;
  changed_.notify_all();
}

void Extraction::run_worker() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    ++workers_;
  }
  try {
    Decoder decoder(archive_file_, directory_, password_);
    std::unique_lock lock(mutex_);
    for (;;) {
      bool gave_up = false;
      EntryJob* job = next_job(gave_up);
      if (job) {
        run(lock, *job, decoder);
        continue;
      }
      if (gave_up) changed_.notify_all();
      if (input_closed_) break;
      changed_.wait(lock);
    }
  } catch (...) {
    // A decoder that cannot be set up leaves its share to the others and the calling thread.
  }
  std::lock_guard lock(mutex_);
  --workers_;
  changed_.notify_all();
}

Result<void> Extraction::finish(Decoder& decoder) {
  close_input();
  settle(decoder);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return workers_ == 0; });
  finished_ = true;
  if (failed_index_.load() == no_failure) return {};
  for (auto job = window_.rbegin(); job != window_.rend(); ++job) {
    if (job->index < failed_index_.load()) break;
    // The failing entry keeps what it wrote, as it would have without the others; folders
    // made for it before its file stay only when its file was made.
    if (job->index == failed_index_.load() && (!job->is_file || job->output_reached)) break;
    // Each deletion goes by path: only while no folder on the way has become a link.
    if (job->file_created && job->index > failed_index_.load() &&
        below_root_without_links(job->file))
      (void)platform::remove_file(job->file);
    for (const auto& folder : job->new_folders) {
      if (below_root_without_links(folder)) (void)platform::remove_empty_folder(folder);
    }
  }
  // An exception goes on to the job's caller, as it would from the entry-by-entry run.
  if (failure_panic_) std::rethrow_exception(failure_panic_);
  return make_error(failure_text_);
}

bool Extraction::all_done() const {
  return std::all_of(window_.begin(), window_.end(), [](const auto& job) { return job.done; });
}

EntryJob* Extraction::next_job(bool& gave_up) {
  for (; next_ < window_.size(); ++next_) {
    EntryJob& job = window_[next_];
    if (job.done || job.taken) continue;
    if (failed_index_.load() < job.index) {
      job.done = true;
      gave_up = true;
      continue;
    }
    job.taken = true;
    ++next_;
    return &job;
  }
  return nullptr;
}

void Extraction::run_or_wait(std::unique_lock<std::mutex>& lock, Decoder& decoder) {
  bool gave_up = false;
  if (EntryJob* job = next_job(gave_up)) {
    run(lock, *job, decoder);
  } else if (!gave_up) {
    changed_.wait(lock);
  }
}

void Extraction::run(std::unique_lock<std::mutex>& lock, EntryJob& job, Decoder& decoder) {
  lock.unlock();
  Output output;
  Result<void> result;
  std::exception_ptr panic;
  try {
    result = write_file(job, decoder, output);
  } catch (...) {
    panic = std::current_exception();
    result = make_error("");
  }
  lock.lock();
  job.output_reached = output.reached;
  job.file_created = output.created;
  job.result = std::move(result);
  job.done = true;
  if (!job.result) record_failure(job.index, job.result.error(), panic);
  retire();
  changed_.notify_all();
}

void Extraction::retire() {
  while (!window_.empty() && window_.front().done && failed_index_.load() == no_failure) {
    if (window_.front().is_file) keys_.erase(keys_.find(path_key(window_.front().relative)));
    window_.pop_front();
    if (next_ > 0) --next_;
  }
}

void Extraction::record_failure(std::size_t index, std::string text, std::exception_ptr panic) {
  if (index >= failed_index_.load()) return;
  failed_index_.store(index);
  failure_text_ = std::move(text);
  failure_panic_ = std::move(panic);
}

Result<void> Extraction::still_wanted(const EntryJob& job) const {
  if (failed_index_.load() < job.index) return make_error("stopped: an earlier entry failed");
  return {};
}

Result<platform::File> Extraction::create_entry_file(const EntryJob& job, Output& output) const {
  output.reached = true;
  if (job.folder_error) return make_error(*job.folder_error);
  auto folder = platform::create_folders_below(root_, job.relative.parent_path(), folder_rule_);
  if (!folder) return make_error(folder.error());
  auto created = platform::create_or_truncate(folder.value() / job.relative.filename());
  if (created) output.created = true;
  return created;
}

bool Extraction::below_root_without_links(const fs::path& path) const {
  const fs::path relative = path.lexically_relative(root_);
  if (relative.empty() || *relative.begin() == "..") return true;  // nothing in between
  fs::path at = root_;
  for (const fs::path& part : relative.parent_path()) {
    at /= part;
    auto kind = platform::entry_kind(at);
    if (!kind || kind.value() != platform::EntryKind::Folder) return false;
  }
  return true;
}

Result<void> Extraction::write_file(const EntryJob& job, Decoder& decoder, Output& output) {
  auto written = job.own_reader ? write_own_entry(job, decoder, output)
                                : write_libarchive_entry(job, decoder, output);
  if (!written) return written;
  // Installers packed with the execute bit must stay runnable where that bit exists.
  if (job.executable) platform::mark_executable(job.file);
  return {};
}

// An entry that libarchive cannot read, through our own reader. The file is created with the
// first decoded bytes, so that a wrong password or data damaged from the start fail before
// anything is written for the entry, as they do on libarchive's path.
Result<void> Extraction::write_own_entry(const EntryJob& job, Decoder& decoder, Output& output) {
  platform::File file;
  bool output_failed = false;
  const ByteSink sink = [&](const unsigned char* data, std::size_t size) -> Result<void> {
    if (auto wanted = still_wanted(job); !wanted) {
      output_failed = true;
      return wanted;
    }
    if (!file.is_open()) {
      auto opened = create_entry_file(job, output);
      if (!opened) {
        output_failed = true;
        return make_error(opened.error());
      }
      file = std::move(opened).value();
    }
    if (auto written = file.write_all(data, size); !written) {
      output_failed = true;
      return written;
    }
    return {};
  };
  auto read = read_zip_entry(decoder.stream, job.info, password_, sink);
  if (!read) {
    if (job.encrypted && !file.is_open() && !output_failed)
      return entry_error(/*decrypting=*/true, read.error());
    return read;
  }
  if (!file.is_open()) {  // an empty entry
    auto opened = create_entry_file(job, output);
    if (!opened) return make_error(opened.error());
    file = std::move(opened).value();
  }
  return file.close();
}

// An entry that libarchive decodes, through the decoder's own libarchive reader. The first
// block is read before the file is created, so a wrong password or a damaged entry fails before
// anything is written for it.
Result<void> Extraction::write_libarchive_entry(const EntryJob& job, Decoder& decoder,
                                                Output& output) {
  const bool decrypting = password_.has_value();
  auto header = decoder.header_at(job.index);
  if (!header) return entry_error(decrypting, header.error());
  archive* a = decoder.reader->handle.get();
  la_ssize_t n = archive_read_data(a, decoder.buffer.data(), decoder.buffer.size());
  if (n < 0) {
    if (job.encrypted) return entry_error(/*decrypting=*/true, archive_text(a));
    return make_error(archive_text(a));
  }
  auto opened = create_entry_file(job, output);
  if (!opened) return make_error(opened.error());
  platform::File& file = opened.value();
  while (n > 0) {
    if (auto wanted = still_wanted(job); !wanted) return wanted;
    if (auto written = file.write_all(decoder.buffer.data(), static_cast<std::size_t>(n)); !written)
      return written;
    n = archive_read_data(a, decoder.buffer.data(), decoder.buffer.size());
  }
  if (n < 0) return make_error(archive_text(a));
  return file.close();
}

unsigned decoder_count() {
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace deskforge
