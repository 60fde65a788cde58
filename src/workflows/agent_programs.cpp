#include "workflows/agent_programs.h"

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/location_safety.h"
#include "platform/platform.h"

namespace deskforge {

namespace fs = std::filesystem;

void terminate_processes(const EventSender& events) {
  for (auto name : agent_programs) {
    auto out = platform::run_process("taskkill", {"/IM", std::string(name), "/F"});
    if (out && out.value().exit_code == 0) {
      send_log(events, LogLevel::Info, fmt::format("Terminated process: {}", name));
    }
  }
}

std::vector<std::string_view> running_agent_programs() {
  std::vector<std::string_view> running;
  for (auto name : agent_programs) {
    if (platform::is_process_running(std::string(name))) running.push_back(name);
  }
  return running;
}

void launch_agent_desktop(const WorkstationPaths& paths) {
  // Started with our rights: a program in a place standard users can change (C:\kd is made
  // with the rights it inherits from the drive's root) is not started elevated.
  const auto startable = [](const fs::path& program) {
    auto kind = platform::entry_kind(program);
    if (!kind || kind.value() != platform::EntryKind::File) return false;
    return !platform::is_user_admin() || (platform::check_location_safety(program.parent_path()) &&
                                          platform::check_location_safety(program));
  };
  const fs::path desktop = paths.desktop_program().path();
  const fs::path lumidor = paths.lumidor_program().path();
  if (startable(desktop)) {
    (void)platform::launch_detached(desktop);
  } else if (startable(lumidor)) {
    (void)platform::launch_detached(lumidor);
  }
}

}  // namespace deskforge
