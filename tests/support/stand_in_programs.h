// Stand-ins for the console programs the code starts by bare name ("taskkill", "powershell"):
// small shell scripts in a fresh folder that is put first on PATH while the helper lives.
// POSIX runs only: the Windows build finds these programs in the system folders.
#pragma once

#ifndef _WIN32

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/paths.h"

namespace deskforge::testing {

class StandInPrograms {
 public:
  StandInPrograms() {
    if (const char* old = std::getenv("PATH")) saved_path_ = old;
    const std::string folder = dir_.path().string();
    ::setenv("PATH", saved_path_ ? (folder + ":" + *saved_path_).c_str() : folder.c_str(), 1);
  }
  ~StandInPrograms() {
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  StandInPrograms(const StandInPrograms&) = delete;
  StandInPrograms& operator=(const StandInPrograms&) = delete;

  // Writes the /bin/sh script `name` with `body`. Scripts should use shell built-ins only, so
  // they still work after hide_other_programs().
  void add(const std::string& name, const std::string& body) {
    const auto file = dir_.path() / name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }

  // Leaves only the stand-ins' folder on PATH: no other program can be found by name.
  void hide_other_programs() { ::setenv("PATH", dir_.path().c_str(), 1); }

  const std::filesystem::path& folder() const { return dir_.path(); }

  // Shell lines that append the script's arguments to the file `name` in the stand-ins'
  // folder: one line per run, each argument followed by the unit separator (0x1F).
  std::string record_arguments(const std::string& name) const {
    const std::string file = "'" + (dir_.path() / name).string() + "'";
    return "printf '%s\\037' \"$@\" >> " + file + "\nprintf '\\n' >> " + file + "\n";
  }

  // The runs that record_arguments() wrote to `name`, each as its list of arguments; empty
  // when the script never ran.
  std::vector<std::vector<std::string>> recorded(const std::string& name) const {
    std::ifstream in(dir_.path() / name, std::ios::binary);
    std::vector<std::vector<std::string>> runs;
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> args;
      std::istringstream fields(line);
      for (std::string arg; std::getline(fields, arg, '\x1F');) args.push_back(arg);
      runs.push_back(std::move(args));
    }
    return runs;
  }

 private:
  TempDir dir_;
  std::optional<std::string> saved_path_;
};

}  // namespace deskforge::testing

#endif
