// Makes a folder the process's current directory for one scope.
#pragma once

#include <filesystem>
#include <system_error>

namespace deskforge::testing {

class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::filesystem::path& folder)
      : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~CurrentDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(saved_, ignored);
  }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;

 private:
  std::filesystem::path saved_;
};

}  // namespace deskforge::testing
