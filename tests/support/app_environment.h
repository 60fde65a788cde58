// An application environment for tests: a given work folder, no start-up job, a location
// judged safe.
#pragma once

#include <filesystem>

#include "app/setup_app.h"

namespace deskforge::testing {

inline AppEnvironment test_environment(const std::filesystem::path& work, bool admin) {
  AppEnvironment env;
  env.is_admin = [admin] { return admin; };
  env.list_adapters = [] { return std::vector<std::string>{"Ethernet", "Wi-Fi"}; };
  env.work_folder = [work] { return work; };
  env.end_agent_programs = false;
  env.close_and_launch = [] {};  // never the real clean-up and launch
  env.location_warning = []() -> std::optional<std::string> { return std::nullopt; };
  return env;
}

}  // namespace deskforge::testing
