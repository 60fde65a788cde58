// Unpacking a package archive into the work folder or a folder of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "installer/entry_names.h"
#include "platform/files.h"

namespace asio {
class thread_pool;
}

namespace deskforge {

// Told the name of each entry that is not extracted, and why: its name is not safe
// (safe_relative_path), or it is a link.
using RefusedEntrySink = std::function<void(const std::string& name, std::string_view why)>;
inline constexpr std::string_view unsafe_name_refusal = "the name is not safe to write on Windows";
inline constexpr std::string_view link_refusal = "a link is not extracted";

// Extracts every entry of the open `archive`, in directory order, below `target` (absent:
// `work`), with `password` for encrypted entries. `work` is made sure of first, with
// "Failed to access work dir {path}: {error}" when it cannot be created. Streams; nothing is
// rolled back on failure. Nothing is written through a link: a folder or file of an entry
// that is a link already fails that entry. A link entry is never written: it is refused. Entry
// names are decoded from their stored bytes, whatever the process locale: UTF-8 for entries flagged
// so, code page 437 otherwise; a flagged name that is not UTF-8 fails the extraction. An archive
// without entries is extracted by writing nothing. With a `pool`, files are decoded on as many
// threads as the machine has processors (jobs on `pool` and the calling thread, each with its own
// reader on `archive`); names, refusals and folders stay one ordered pass on the calling thread.
// The result on disk and the error are those of the entry-by-entry run: the first failing entry in
// archive order is reported, the entries before it are kept, and nothing of the entries after it is
// left (a file already there is replaced only in its turn). Memory does not grow with the size of
// the entries: the central directory is kept as the places of its records (24 bytes per entry,
// sorted in the order libarchive reads the entries), and each libarchive reader sees a directory of
// one window of entries (at most 2048, about 1 MiB of records) placed after the archive's last
// byte.
// The folders below `target` (never those of `work`) are made and judged with `target_rule`.
Result<void> extract_archive(const platform::File& archive, const std::filesystem::path& work,
                             const std::optional<std::filesystem::path>& target,
                             const std::optional<std::string>& password,
                             const RefusedEntrySink& refused = {},
                             asio::thread_pool* pool = nullptr,
                             const platform::FolderRule& target_rule = {});

// The same for an archive named by its path (tools, fuzzers and benchmarks).
Result<void> extract_archive_file(const std::filesystem::path& archive,
                                  const std::filesystem::path& work,
                                  const std::optional<std::filesystem::path>& target,
                                  const std::optional<std::string>& password,
                                  const RefusedEntrySink& refused = {},
                                  asio::thread_pool* pool = nullptr);

}  // namespace deskforge
