// libFuzzer target: extraction of arbitrary bytes as a ZIP archive, with and without a
// password, into a scratch folder. Nothing may land outside that folder, at any depth.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include <asio/thread_pool.hpp>

#include "installer/extract_archive.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// True when `path` is `folder` or lies below it.
bool within(const fs::path& path, const fs::path& folder) {
  const auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The work folder sits several levels below the scratch root, with a sentinel folder beside
  // each level, so a name that climbs out by a few levels lands somewhere the walk below sees.
  static const fs::path root =
      fs::temp_directory_path() / ("deskforge-fuzz-" + std::to_string(::getpid()));
  static const fs::path outer = root / "a" / "b" / "c";
  const fs::path work = outer / "work";
  const fs::path archive = outer / "input.zip";
  fs::remove_all(root);
  fs::create_directories(work);
  for (fs::path level = outer;; level = level.parent_path()) {
    fs::create_directory(level / "sentinel");
    if (level == root) break;
  }
  std::ofstream(archive, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  {
    // One core and a pool of decoders in turn. The pool ends with the input: its threads'
    // state goes with them.
    asio::thread_pool pool(2);
    (void)deskforge::extract_archive_file(archive, work, std::nullopt, std::nullopt, {}, nullptr);
    (void)deskforge::extract_archive_file(archive, work, work / "target", std::string("KDW@5813"),
                                          {}, &pool);
  }
  // Below the root only the scaffolding above may exist, and anything at all below the work
  // folder, except links (the extraction creates none; one could point anywhere).
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& path = it->path();
    if (it->is_symlink()) __builtin_trap();
    if (within(path, work)) continue;
    const bool scaffolding =
        path == archive || (within(outer, path) && it->is_directory()) ||
        (path.filename() == "sentinel" && within(outer, path.parent_path()) && fs::is_empty(path));
    if (!scaffolding) __builtin_trap();
  }
  fs::remove_all(root);
  return 0;
}
