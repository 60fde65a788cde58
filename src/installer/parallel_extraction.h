// The files of one extraction decoded side by side: the ordered pass hands the entries over in
// archive order, decoders on several threads write the files, and the disk ends as the
// entry-by-entry run would leave it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/archive_source.h"
#include "installer/zip_directory.h"
#include "platform/files.h"

struct archive_entry;

namespace deskforge {

// An entry's error. It names the decryption for an archive opened with a password (the texts
// of the entry sequence) or for an encrypted entry (the texts of its data).
Error entry_error(bool decrypting, std::string_view text);

// One entry after the ordered pass: a folder (made there) or a file for a decoder. Its folders
// and its file are what a failure of an earlier entry takes back.
struct EntryJob {
  std::size_t index = 0;  // position in archive order
  bool is_file = false;
  ZipEntryInfo info;  // from its directory record
  std::filesystem::path relative;
  std::filesystem::path file;               // where the file goes, its folders made
  std::optional<std::string> folder_error;  // its folders could not be made
  bool encrypted = false;
  bool own_reader = false;
  bool executable = false;
  // Made for this entry by the ordered pass, deepest first.
  std::vector<std::filesystem::path> new_folders;
  bool taken = false;
  bool done = false;
  bool output_reached = false;  // its folders and file were to be made (the first data read)
  bool file_created = false;
  Result<void> result;
};

// What one decoder holds: its own readers over the shared open archive, positioned forward
// only, since a decoder takes entries in archive order.
struct Decoder {
  Decoder(const platform::File& file, const Directory& directory,
          const std::optional<std::string>& password)
      : file(file),
        directory(directory),
        password(password),
        stream_buffer(file),
        stream(&stream_buffer) {}

  // Moves libarchive's reader to the entry at `index`, reading the headers in between; a
  // reader over the entry's window is opened when the entry lies in another one.
  Result<archive_entry*> header_at(std::size_t index);

  const platform::File& file;
  const Directory& directory;
  const std::optional<std::string>& password;
  std::unique_ptr<LibarchiveReader> reader;
  std::size_t reader_window = 0;
  archive_entry* entry = nullptr;  // the entry at `current`, once a header has been read
  std::size_t current = 0;
  std::size_t following = 0;
  FileStreamBuf stream_buffer;  // for our own reader
  std::istream stream;
  std::vector<char> buffer = std::vector<char>(1 << 16);
};

// The entries of one extraction between the ordered pass and the decoders. The ordered pass
// appends entries in archive order; decoders (pool jobs and the extracting thread itself) take
// the files in that order. Entries leave the window once they and every entry before them are
// done, so the window, and with it the memory, stays bounded whatever the archive's size. The
// first failure in archive order wins; entries after it are not started, or are stopped and
// taken back, so that the disk holds what the entry-by-entry run would leave.
class Extraction {
 public:
  Extraction(const platform::File& archive_file, const Directory& directory,
             const std::optional<std::string>& password, std::filesystem::path root,
             platform::FolderRule folder_rule = {})
      : archive_file_(archive_file),
        directory_(directory),
        password_(password),
        root_(std::move(root)),
        folder_rule_(std::move(folder_rule)) {}

  const platform::File& archive_file() const { return archive_file_; }
  const std::optional<std::string>& password() const { return password_; }
  // How the folders below the root are made and judged.
  const platform::FolderRule& folder_rule() const { return folder_rule_; }

  // True once an entry before `index` (or at it) has failed.
  bool failed_by(std::size_t index) const { return failed_index_.load() <= index; }

  void fail(std::size_t index, std::string text, std::exception_ptr panic = {});

  // Appends an entry; makes room first, running decodes here when the window is full.
  void add(EntryJob job, Decoder& decoder);

  // True when `relative` or one of its folders is a file still in the window.
  bool meets_pending_file(const std::filesystem::path& relative);

  // Runs or waits for every entry in the window.
  void settle(Decoder& decoder);

  // The ordered pass has ended: decoders leave once nothing is left to take.
  void close_input();

  // A pool job: registers, decodes until the input is closed and taken, leaves. A job that
  // starts after the extraction has finished does nothing.
  void run_worker();

  // Ends the extraction: waits for the workers, takes back what followed the first failure and
  // returns that failure.
  Result<void> finish(Decoder& decoder);

 private:
  static constexpr std::size_t window_limit = 256;
  static constexpr std::size_t no_failure = static_cast<std::size_t>(-1);

  // How far a decoder got with an entry's file.
  struct Output {
    bool reached = false;  // the point where its folders and file are made
    bool created = false;
  };

  bool all_done() const;

  // The next file no decoder has taken; entries after a failure are given up without a start.
  EntryJob* next_job(bool& gave_up);

  // Runs the next file, or waits for a change when there is none; returns at once when
  // entries were given up, since that may be the change the caller waits for.
  void run_or_wait(std::unique_lock<std::mutex>& lock, Decoder& decoder);

  // Decodes one file without the lock; the window's entries keep their place meanwhile
  // (only entries before every undone one leave it).
  void run(std::unique_lock<std::mutex>& lock, EntryJob& job, Decoder& decoder);

  // Drops the entries at the front that are done, while nothing has failed; their files are
  // on disk for good.
  void retire();

  void record_failure(std::size_t index, std::string text, std::exception_ptr panic = {});

  // Stops a decode of an entry after the first failure.
  Result<void> still_wanted(const EntryJob& job) const;

  // Creates the entry's file, the point where its output is reached: an entry whose folders
  // could not be made fails here. Its folders are checked again first, as the file is made long
  // after them: one swapped for a link in between is refused, nothing is written through it.
  Result<platform::File> create_entry_file(const EntryJob& job, Output& output) const;

  // True when every folder between the root and `path` is still a folder, no link: a deletion
  // by path then stays below the root.
  bool below_root_without_links(const std::filesystem::path& path) const;

  Result<void> write_file(const EntryJob& job, Decoder& decoder, Output& output);
  Result<void> write_own_entry(const EntryJob& job, Decoder& decoder, Output& output);
  Result<void> write_libarchive_entry(const EntryJob& job, Decoder& decoder, Output& output);

  const platform::File& archive_file_;
  const Directory& directory_;
  const std::optional<std::string>& password_;
  const std::filesystem::path root_;
  const platform::FolderRule folder_rule_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<EntryJob> window_;
  std::size_t next_ = 0;             // where in the window the next untaken file may be
  std::multiset<std::string> keys_;  // the files in the window
  std::atomic<std::size_t> failed_index_{no_failure};
  std::string failure_text_;
  std::exception_ptr failure_panic_;  // the first failure was an exception: thrown again
  bool input_closed_ = false;
  bool finished_ = false;
  unsigned workers_ = 0;
};

// How many decoders run at once: one per processor, the extracting thread among them.
unsigned decoder_count();

}  // namespace deskforge
