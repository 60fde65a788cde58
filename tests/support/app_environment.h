// An application environment for tests: no start-up job, a location judged safe. The program's
// folder is given with platform::ProgramFolderOverride.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/setup_app.h"
#include "platform/platform.h"
#include "support/paths.h"
#include "tuning/earlier_records.h"
#include "tuning/saved_settings.h"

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

// Gives `adapter` something to restore in the program folder `program`: a baseline file of the
// earlier format, which Restore converts.
inline void write_earlier_baseline(const std::filesystem::path& program,
                                   const std::string& adapter) {
  const auto folder = saved_settings_folder(program);
  std::filesystem::create_directories(folder);
  write_text(folder / (earlier_network_subject(adapter) + ".baseline.json"), "{}\n");
}

}  // namespace deskforge::testing
