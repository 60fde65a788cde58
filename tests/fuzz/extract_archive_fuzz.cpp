// libFuzzer target: extraction of arbitrary bytes as a ZIP archive, with and without a
// password, into a scratch folder. Nothing may land outside that folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "installer/extract_archive.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = fs::temp_directory_path() / ("deskforge-fuzz-" + std::to_string(::getpid()));
  const fs::path work = root / "work";
  const fs::path archive = root / "input.zip";
  fs::remove_all(root);
  fs::create_directories(work);
  std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  {
    deskforge::platform::WorkFolderOverride hook(work);
    (void)deskforge::extract_archive(archive, std::nullopt, std::nullopt);
    (void)deskforge::extract_archive(archive, work / "target", std::string("KDW@5813"));
  }
  // Only the archive and the work folder may exist below the root.
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path() != work && entry.path() != archive) __builtin_trap();
  }
  fs::remove_all(root);
  return 0;
}
