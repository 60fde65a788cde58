// An application environment for tests: no start-up job, a location judged safe. The program's
// folder is given with platform::ProgramFolderOverride.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/setup_app.h"
#include "platform/platform.h"

namespace deskforge::testing {

inline AppEnvironment test_environment(bool admin) {
  AppEnvironment env;
  env.is_admin = [admin] { return admin; };
  env.list_adapters = [] { return std::vector<std::string>{"Ethernet", "Wi-Fi"}; };
  env.end_agent_programs = false;
  env.close_and_launch = [] {};  // never the real clean-up and launch
  env.location_warning = []() -> std::optional<std::string> { return std::nullopt; };
  return env;
}

}  // namespace deskforge::testing
