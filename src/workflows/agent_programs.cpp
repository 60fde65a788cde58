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
  // Started with our rights: a program in a place standard users can change is not started
  // elevated. The file is judged as opened and started from that same open file.
  const bool elevated = platform::is_user_admin();
  const auto judge = [elevated](const fs::path& program) {
    return [elevated, program](const platform::File& file) -> Result<void> {
      if (!elevated) return {};
      if (auto folder = platform::check_location_safety(program.parent_path()); !folder)
        return folder;
      return platform::as_check(
          platform::judge_open_file(file, platform::TrustedAccounts::Administrators));
    };
  };
  for (const fs::path& program : {paths.desktop_program().path(), paths.lumidor_program().path()}) {
    if (platform::launch_judged(program, judge(program))) return;
  }
}

}  // namespace deskforge
