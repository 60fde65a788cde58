// Extracts one archive into a folder with the program's extraction and prints "seconds <s>".
#include <chrono>
#include <cstdio>

#include "installer/extract_archive.h"
#include "platform/platform.h"

using namespace deskforge;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: extract_bench ARCHIVE TARGET\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto result =
      extract_archive_file(argv[1], argv[2], std::filesystem::path(argv[2]), std::nullopt);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  std::printf("seconds %.3f\n", seconds);
}
