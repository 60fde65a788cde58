// Helpers the tests share: the child program and fresh temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace deskforge::testing {

// The test child program, built next to the test executable.
inline std::string test_child_path() {
  auto dir = platform::executable_path().value().parent_path();
#ifdef _WIN32
  return platform::path_to_utf8(dir / "deskforge_test_child.exe");
#else
  return platform::path_to_utf8(dir / "deskforge_test_child");
#endif
}

// A fresh folder below the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    // Unique across the test processes CTest runs side by side.
    static std::atomic<unsigned> serial{0};
    static const unsigned process_tag = std::random_device{}();
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            ("deskforge-test-" + std::to_string(process_tag) + "-" + std::to_string(stamp) + "-" +
             std::to_string(serial++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file's whole content.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes `bytes` as the file's whole content, creating its folder first.
inline void write_text(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sixteen random hexadecimal digits, for names no other test run uses.
inline std::string random_tag() {
  std::random_device device;
  std::mt19937_64 generator(device());
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
  return text;
}

// Every entry below `folder`, as sorted relative paths with "/" separators; links are listed,
// not entered.
inline std::vector<std::string> tree(const std::filesystem::path& folder) {
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    entries.push_back(e.path().lexically_relative(folder).generic_string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace deskforge::testing
