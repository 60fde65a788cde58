// The open archive file as its readers see it: a stream for the directory and our own entry
// reader, and the source libarchive reads from. Reads are positional, so every reader of one
// extraction shares the one open file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ios>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/files.h"

struct archive;

namespace deskforge {

struct ArchiveCloser {
  void operator()(archive* a) const;
};

// libarchive's text for the last failure of `a`.
std::string archive_text(archive* a);

// A read-only stream over an open file, for the directory and our own entry reader. Reads are
// positional, so it shares the file with libarchive's reader.
class FileStreamBuf : public std::streambuf {
 public:
  explicit FileStreamBuf(const platform::File& file);

 protected:
  int_type underflow() override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode) override;

 private:
  const platform::File& file_;
  std::vector<char> buffer_;
  std::uint64_t position_ = 0;  // where the buffer's first byte lies in the file
  std::uint64_t size_ = 0;
};

// libarchive reads the same open file through this source, and after the file's last byte
// `tail`: a central directory of a window of its entries (see DirectoryWindow).
struct LibarchiveSource {
  const platform::File* file = nullptr;
  std::uint64_t position = 0;
  std::uint64_t file_size = 0;
  std::uint64_t size = 0;  // file_size + tail.size()
  std::string tail;
  // Set once libarchive has read its directory: from then on the file ends where it ends, so
  // that no header or data is read from the made-up directory.
  bool tail_closed = false;
  std::vector<char> buffer = std::vector<char>(1 << 16);

  // After a seek or skip the first read is small: a reader walking over headers to the entry
  // it decodes reads little more than the headers. Reads that follow grow to the buffer's size.
  static constexpr std::size_t first_read = 1 << 12;
  std::size_t next_read = first_read;
};

// libarchive's reader over the open archive file; the source outlives the reader's handle.
struct LibarchiveReader {
  LibarchiveReader(const platform::File& file, std::uint64_t file_size, std::string tail);
  LibarchiveSource source;
  std::unique_ptr<archive, ArchiveCloser> handle;
};

// Opens the reader on its source as a seekable ZIP archive, with `password` for encrypted
// entries: "Read zip error: {libarchive's text}" when libarchive cannot open it.
Result<void> open_reader(LibarchiveReader& reader, const std::optional<std::string>& password);

}  // namespace deskforge
