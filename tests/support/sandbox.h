// A workstation in a fresh temporary folder: the Windows folders the program finds through the
// environment all point below it for the sandbox's lifetime, then the environment is as before
// and the folder is gone.
//   C/                       %SystemDrive%
//   C/ProgramData/           %PROGRAMDATA%
//   C/Program Files (x86)/   %PROGRAMFILES(x86)%
//   Roaming/                 %APPDATA%
//   Local/                   %LOCALAPPDATA%
//   Profile/                 %USERPROFILE%
// None of these folders is made: a test makes what its workstation has.
#pragma once

#include <filesystem>

#include "support/env_override.h"
#include "support/paths.h"

namespace deskforge::testing {

class Sandbox {
 public:
  const std::filesystem::path& path() const { return root_.path(); }
  std::filesystem::path drive() const { return path() / "C"; }
  std::filesystem::path program_data() const { return drive() / "ProgramData"; }
  std::filesystem::path program_files() const { return drive() / "Program Files (x86)"; }
  std::filesystem::path roaming() const { return path() / "Roaming"; }
  std::filesystem::path local() const { return path() / "Local"; }
  std::filesystem::path profile() const { return path() / "Profile"; }

 private:
  TempDir root_;
  EnvOverride drive_{"SystemDrive", drive().string()};
  EnvOverride program_data_{"PROGRAMDATA", program_data().string()};
  EnvOverride program_files_{"PROGRAMFILES(x86)", program_files().string()};
  EnvOverride roaming_{"APPDATA", roaming().string()};
  EnvOverride local_{"LOCALAPPDATA", local().string()};
  EnvOverride profile_{"USERPROFILE", profile().string()};
};

}  // namespace deskforge::testing
