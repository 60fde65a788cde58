/*
 * Gives two views of one open archive file, both reading at explicit offsets so neither moves a
 * shared file position. FileStreamBuf is a buffered std::streambuf over the file. LibarchiveSource
 * shows libarchive the file followed by an in-memory tail, through read, skip and seek callbacks
 * that open_reader installs before libarchive opens the archive as a seekable ZIP. Once opened,
 * the reader must stay in place, as libarchive keeps the source's address.
 */
#include "installer/archive_source.h"

#include <archive.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace deskforge {

void ArchiveCloser::operator()(archive* a) const {
  archive_read_free(a);
}

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

FileStreamBuf::FileStreamBuf(const platform::File& file) : file_(file), buffer_(1 << 16) {
  auto size = file_.size();
  // When the size cannot be read it counts as 0, which only affects seeks relative to the end.
  size_ = size ? size.value() : 0;
}

FileStreamBuf::int_type FileStreamBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // The next read starts right after the bytes the buffer holds; once seekpos has emptied the
  // buffer, that is position_ itself.
  const std::uint64_t at = position_ + static_cast<std::uint64_t>(egptr() - eback());
  auto n = file_.read_at(at, buffer_.data(), buffer_.size());
  // A failed read ends the stream just as the file's end does.
  if (!n || n.value() == 0) return traits_type::eof();
  position_ = at;
  setg(buffer_.data(), buffer_.data(), buffer_.data() + n.value());
  return traits_type::to_int_type(*gptr());
}

FileStreamBuf::pos_type FileStreamBuf::seekoff(off_type offset, std::ios_base::seekdir dir,
                                               std::ios_base::openmode) {
  const std::int64_t current =
      static_cast<std::int64_t>(position_) + static_cast<std::int64_t>(gptr() - eback());
  std::int64_t base = dir == std::ios_base::beg   ? 0
                      : dir == std::ios_base::cur ? current
                                                  : static_cast<std::int64_t>(size_);
  // An offset reaching before its base fails: from beg, an offset of -5 gives -1.
  if (offset < 0 ? base < -static_cast<std::int64_t>(offset) : false) return pos_type(off_type(-1));
  return seekpos(pos_type(off_type(base + offset)), std::ios_base::in);
}

FileStreamBuf::pos_type FileStreamBuf::seekpos(pos_type pos, std::ios_base::openmode) {
  if (off_type(pos) < 0) return pos_type(off_type(-1));
  const auto target = static_cast<std::uint64_t>(off_type(pos));
  // Within what the buffer holds (the directory's records, read one after another): no read.
  if (target >= position_ && target - position_ < static_cast<std::uint64_t>(egptr() - eback())) {
    // With 65536 bytes buffered from offset 1000, a seek to 1500 only moves the read pointer to
    // index 500.
    setg(eback(), eback() + (target - position_), egptr());
    return pos;
  }
  // Otherwise the buffer is emptied at the target, so the next underflow reads from there.
  position_ = target;
  setg(buffer_.data(), buffer_.data(), buffer_.data());
  return pos;
}

namespace {

// libarchive's callbacks: `self` is the reader's LibarchiveSource.
la_ssize_t read_source(archive* a, void* self, const void** out) {
  auto* source = static_cast<LibarchiveSource*>(self);
  // Read sizes after a seek or skip run 4096, then 16384, then 65536, capped by the buffer.
  const std::size_t want = std::min(source->next_read, source->buffer.size());
  if (source->position >= source->file_size) {
    if (source->tail_closed) return 0;
    const std::uint64_t at = source->position - source->file_size;
    const std::size_t n =
        at < source->tail.size() ? std::min<std::size_t>(want, source->tail.size() - at) : 0;
    *out = source->tail.data() + (n ? at : 0);
    source->position += n;
    return static_cast<la_ssize_t>(n);
  }
  const std::size_t in_file =
      static_cast<std::size_t>(std::min<std::uint64_t>(want, source->file_size - source->position));
  auto n = source->file->read_at(source->position, source->buffer.data(), in_file);
  if (!n) {
    archive_set_error(a, EIO, "%s", n.error().c_str());
    return -1;
  }
  source->next_read = std::min(want * 4, source->buffer.size());
  source->position += n.value();
  *out = source->buffer.data();
  return static_cast<la_ssize_t>(n.value());
}

la_int64_t skip_source(archive*, void* self, la_int64_t request) {
  auto* source = static_cast<LibarchiveSource*>(self);
  // Skips stop at the end of what can be read, the file alone once the tail is closed; the step
  // actually taken is returned.
  const std::uint64_t end = source->tail_closed ? source->file_size : source->size;
  const std::uint64_t left = end > source->position ? end - source->position : 0;
  const std::uint64_t step = std::min<std::uint64_t>(static_cast<std::uint64_t>(request), left);
  source->position += step;
  source->next_read = LibarchiveSource::first_read;
  return static_cast<la_int64_t>(step);
}

la_int64_t seek_source(archive*, void* self, la_int64_t offset, int whence) {
  auto* source = static_cast<LibarchiveSource*>(self);
  const std::int64_t base = whence == SEEK_SET   ? 0
                            : whence == SEEK_CUR ? static_cast<std::int64_t>(source->position)
                                                 : static_cast<std::int64_t>(source->size);
  const std::int64_t target = base + offset;
  if (target < 0) return ARCHIVE_FATAL;
  source->position = static_cast<std::uint64_t>(target);
  source->next_read = LibarchiveSource::first_read;
  return target;
}

}  // namespace

LibarchiveReader::LibarchiveReader(const platform::File& file, std::uint64_t file_size,
                                   std::string tail)
    : handle(archive_read_new()) {
  source.file = &file;
  source.file_size = file_size;
  source.tail = std::move(tail);
  // Uses source.tail, since the parameter has been moved from.
  source.size = file_size + source.tail.size();
}

Result<void> open_reader(LibarchiveReader& reader, const std::optional<std::string>& password) {
  archive* a = reader.handle.get();
  // The seekable ZIP reader finds entries through the central directory at the end, which is how
  // the tail can serve as one.
  archive_read_support_format_zip_seekable(a);
  // Resource forks folded into their files would no longer match the directory records.
  archive_read_set_options(a, "zip:!mac-ext");
  if (password) archive_read_add_passphrase(a, password->c_str());
  archive_read_set_read_callback(a, &read_source);
  archive_read_set_skip_callback(a, &skip_source);
  archive_read_set_seek_callback(a, &seek_source);
  // libarchive keeps this address for every callback.
  archive_read_set_callback_data(a, &reader.source);
  if (archive_read_open1(a) != ARCHIVE_OK) return make_error("Read zip error: " + archive_text(a));
  return {};
}

}  // namespace deskforge
