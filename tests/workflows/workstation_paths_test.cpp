#include "workflows/workstation_paths.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/env_override.h"

namespace deskforge {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;

// The places are read from the environment when resolved, and the registry's value names are
// Windows paths whatever system builds them.
TEST(WorkstationPaths, ProgramsMarkedToRunAsAdministratorFollowTheEnvironment) {
  struct Case {
    const char* drive;
    const char* program_files;
    std::array<std::string, 3> programs;
  };
  const Case cases[] = {
      {"D:",
       "D:\\Program Files (x86)",
       {"D:\\kd\\swdir\\desktop.exe",
        "D:\\Program Files (x86)\\Norvex\\Lumidor\\Norvex.Lumidor.App.exe",
        "D:\\kd\\swdir\\vistara.exe"}},
      {"E:",
       "E:\\Apps",
       {"E:\\kd\\swdir\\desktop.exe", "E:\\Apps\\Norvex\\Lumidor\\Norvex.Lumidor.App.exe",
        "E:\\kd\\swdir\\vistara.exe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive);
    EnvOverride drive{"SystemDrive", c.drive};
    EnvOverride program_files{"PROGRAMFILES(x86)", c.program_files};
    const WorkstationPaths paths = resolve_workstation_paths();
    EXPECT_EQ(paths.run_as_admin_programs(), c.programs);
    // A change of the environment after the resolution moves nothing.
    EnvOverride moved{"SystemDrive", "Z:"};
    EXPECT_EQ(paths.run_as_admin_programs(), c.programs);
  }
}

}  // namespace
}  // namespace deskforge
