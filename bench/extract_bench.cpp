// Extracts one archive into a folder with the program's extraction, its files decoded on the
// runtime's blocking pool as the package pipeline does, and prints "seconds <s>" and
// "peak_rss_mib <MiB>" for this process. With --one-core, every file is decoded on the calling
// thread, one after another, for comparison.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string_view>

#include "base/runtime.h"
#include "installer/extract_archive.h"
#include "platform/platform.h"

using namespace deskforge;

int main(int argc, char** argv) {
  const bool one_core = argc == 4 && std::string_view(argv[3]) == "--one-core";
  if (argc != 3 && !one_core) {
    std::fprintf(stderr, "usage: extract_bench ARCHIVE TARGET [--one-core]\n");
    return 2;
  }
  Runtime runtime;
  const auto start = std::chrono::steady_clock::now();
  auto result = extract_archive_file(argv[1], argv[2], std::filesystem::path(argv[2]), std::nullopt,
                                     {}, one_core ? nullptr : &runtime.blocking_pool());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds %.3f\npeak_rss_mib %.1f\n", seconds, usage.ru_maxrss / 1024.0);
}
