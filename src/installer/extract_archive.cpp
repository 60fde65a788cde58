#include "installer/extract_archive.h"

// Asio before libarchive, whose header brings in <windows.h>, which must follow Winsock 2.
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <exception>
#include <istream>
#include <memory>
#include <vector>

#include "installer/archive_source.h"
#include "installer/entry_names.h"
#include "installer/parallel_extraction.h"
#include "installer/work_folder.h"
#include "installer/zip_directory.h"
#include "installer/zip_entry_reader.h"
#include "platform/files.h"

namespace deskforge {

namespace fs = std::filesystem;

namespace {

// The folders from `root` / `relative` upwards that do not exist yet, `root` and the folders
// above it included, deepest first: what creating that folder adds.
std::vector<fs::path> missing_folders(const fs::path& root, const fs::path& relative) {
  std::vector<fs::path> missing;
  for (fs::path folder = relative.empty() ? root : root / relative;;
       folder = folder.parent_path()) {
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) break;
    missing.push_back(folder);
    if (folder.parent_path() == folder || folder.parent_path().empty()) break;
  }
  return missing;
}

// The ordered pass over one entry: its name is decoded and checked, a refused name reported,
// folders made; a file goes to the decoders. Entries whose folders or file meet a file still
// being written, or whose file is already there, wait until every entry before them is done,
// so that they fail or replace exactly as they would one after another.
Result<void> plan_entry(Extraction& x, Decoder& decoder, const fs::path& root,
                        const RefusedEntrySink& refused, archive_entry* entry,
                        const DirectoryRecord& record, std::size_t index) {
  // A warning from libarchive's header is its failing to convert the name to the process
  // locale; the name is taken from the directory record.
  auto decoded = decode_entry_name(record.raw_name, record.utf8_flag);
  if (!decoded) return entry_error(x.password().has_value(), decoded.error());
  const std::string& name = decoded.value();
  const ZipEntryInfo& info = record.entry;
  const bool own_reader = needs_own_reader(info);
  const bool encrypted =
      archive_entry_is_data_encrypted(entry) || (own_reader && is_encrypted(info));
  if (encrypted && !x.password())
    return entry_error(/*decrypting=*/false, "Passphrase required for this entry");

  auto relative = safe_relative_path(name);
  const bool link = archive_entry_filetype(entry) == AE_IFLNK;
  if (!relative || link) {
    // Reported only once every earlier entry is written: one of them may still fail.
    x.settle(decoder);
    if (x.failed_by(index)) return {};
    if (refused) refused(name, relative ? link_refusal : unsafe_name_refusal);
    return {};
  }
  EntryJob job;
  job.index = index;
  job.relative = *relative;
  if (x.meets_pending_file(job.relative)) x.settle(decoder);
  if (x.failed_by(index)) return {};

  if (is_directory_name(name) || archive_entry_filetype(entry) == AE_IFDIR) {
    job.new_folders = missing_folders(root, job.relative);
    auto made = platform::create_folders_below(root, job.relative, x.folder_rule());
    if (!made) job.folder_error = made.error();
    x.add(std::move(job), decoder);
    return {};
  }

  std::error_code ec;
  if (fs::symlink_status(root / job.relative, ec).type() != fs::file_type::not_found) {
    x.settle(decoder);  // it replaces a file (or fails on what is there) only in its turn
    if (x.failed_by(index)) return {};
  }
  job.is_file = true;
  job.info = record.entry;
  job.encrypted = encrypted;
  job.own_reader = own_reader;
  job.executable = (archive_entry_perm(entry) & 0111) != 0;
  job.new_folders = missing_folders(root, job.relative.parent_path());
  auto folder = platform::create_folders_below(root, job.relative.parent_path(), x.folder_rule());
  if (folder) {
    job.file = folder.value() / job.relative.filename();
  } else {
    job.folder_error = folder.error();
  }
  x.add(std::move(job), decoder);
  return {};
}

// The archive's entries as the ordered pass reads them: libarchive's headers, one window of the
// directory at a time, each matched with its directory record by position.
class EntrySequence {
 public:
  EntrySequence(const platform::File& archive_file, std::istream& archive_stream,
                const Directory& directory, const std::optional<std::string>& password)
      : archive_file_(archive_file),
        archive_stream_(archive_stream),
        directory_(directory),
        password_(password) {}

  // Opens a reader over the window `number` of the directory.
  Result<void> open_window(std::size_t number) {
    reader_.reset();
    auto loaded = load_window(archive_stream_, directory_, number);
    if (!loaded) return make_error("Read zip error: " + loaded.error());
    window_ = std::move(loaded).value();
    reader_ = std::make_unique<LibarchiveReader>(archive_file_, directory_.file_size,
                                                 std::move(window_->tail));
    window_->tail = {};
    return open_reader(*reader_, password_);
  }

  // The header of the entry at `index`, read after the one before it; nullptr once every entry
  // has been read. Fails on a header libarchive cannot read and on headers and directory
  // records that do not pair up.
  Result<archive_entry*> next(std::size_t index) {
    const std::size_t entries = directory_.places.size();
    // Errors of the archive's entry sequence name the decryption when a password was given.
    const bool decrypting = password_.has_value();
    const std::size_t window_end = window_->first + window_->records.size();
    if (index == window_end && index < entries) {
      // The next window, once libarchive has nothing more in this one.
      archive_entry* extra = nullptr;
      const int rc = archive_read_next_header(reader_->handle.get(), &extra);
      if (rc != ARCHIVE_EOF)
        return entry_error(decrypting, rc < ARCHIVE_WARN
                                           ? archive_text(reader_->handle.get())
                                           : "Entry without a central directory record");
      if (auto opened = open_window(window_of(directory_, index)); !opened)
        return make_error(opened.error());
    }
    archive* a = reader_->handle.get();
    // The first header of a window is read while the made-up directory is still readable:
    // a local header that does not lie wholly in the file fails as it would without it.
    if (index == window_->first && index < entries &&
        !local_header_in_file(archive_stream_, directory_.file_size,
                              window_->records[0].local_header_offset)) {
      constexpr std::string_view truncated = "Truncated ZIP file header";
      return index == 0 ? make_error("Read zip error: " + std::string(truncated))
                        : entry_error(decrypting, truncated);
    }
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    reader_->source.tail_closed = true;
    if (rc == ARCHIVE_EOF) {
      if (index != entries)
        return entry_error(decrypting, "Central directory record without an entry");
      return nullptr;
    }
    if (rc < ARCHIVE_WARN) {
      // The directory itself cannot be read: not a ZIP archive, or a damaged one.
      return index == 0 ? make_error("Read zip error: " + archive_text(a))
                        : entry_error(decrypting, archive_text(a));
    }
    if (index >= entries)
      return entry_error(decrypting, "Entry without a central directory record");
    return entry;
  }

  // The directory record of the entry `next` has just read at `index`.
  const DirectoryRecord& record(std::size_t index) const {
    return window_->records[index - window_->first];
  }

 private:
  const platform::File& archive_file_;
  std::istream& archive_stream_;
  const Directory& directory_;
  const std::optional<std::string>& password_;
  std::optional<DirectoryWindow> window_;
  std::unique_ptr<LibarchiveReader> reader_;
};

}  // namespace

Result<void> extract_archive(const platform::File& archive_file, const fs::path& work,
                             const std::optional<fs::path>& target,
                             const std::optional<std::string>& password,
                             const RefusedEntrySink& refused, asio::thread_pool* pool,
                             const platform::FolderRule& target_rule) {
  FileStreamBuf archive_buffer(archive_file);
  std::istream archive_stream(&archive_buffer);
  auto read = read_directory(archive_stream);
  if (!read) return make_error("Read zip error: " + read.error());
  const Directory& directory = read.value();
  const std::size_t entries = directory.places.size();

  // The first window's reader is opened before the work folder is made, so that an archive
  // libarchive cannot open leaves nothing behind.
  EntrySequence sequence(archive_file, archive_stream, directory, password);
  if (entries > 0) {
    if (auto opened = sequence.open_window(0); !opened) return opened;
  }

  auto ensured = ensure_work_folder(work);
  if (!ensured) return make_error(ensured.error());
  if (entries == 0) return {};  // an archive without entries writes nothing

  const fs::path root = target ? *target : work;
  // Pool jobs may start after the extraction has ended; they find it finished and leave.
  auto extraction = std::make_shared<Extraction>(archive_file, directory, password, root,
                                                 target ? target_rule : platform::FolderRule{});
  // Made before any job is posted: the jobs use what lives in this frame until `finish`.
  Decoder decoder(archive_file, directory, password);
  if (pool) {
    for (unsigned i = 1; i < decoder_count(); ++i)
      asio::post(*pool, [extraction] { extraction->run_worker(); });
  }
  std::size_t index = 0;
  try {
    for (; !extraction->failed_by(index); ++index) {
      auto entry = sequence.next(index);
      if (!entry) {
        extraction->fail(index, entry.error());
        break;
      }
      if (!entry.value()) break;  // every entry has been read
      auto planned = plan_entry(*extraction, decoder, root, refused, entry.value(),
                                sequence.record(index), index);
      if (!planned) {
        extraction->fail(index, planned.error());
        break;
      }
    }
  } catch (...) {
    extraction->fail(index, "", std::current_exception());
  }
  return extraction->finish(decoder);
}

Result<void> extract_archive_file(const fs::path& archive, const fs::path& work,
                                  const std::optional<fs::path>& target,
                                  const std::optional<std::string>& password,
                                  const RefusedEntrySink& refused, asio::thread_pool* pool) {
  auto file = platform::open_for_reading(archive);
  if (!file) return make_error("Open zip error: " + file.error());
  return extract_archive(file.value(), work, target, password, refused, pool);
}

}  // namespace deskforge
