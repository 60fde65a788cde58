#include "workflows/housekeeping.h"

#include <fmt/format.h>

#include "platform/platform.h"

namespace deskforge {

void terminate_processes(const EventSender& events) {
  for (auto name : agent_programs) {
    auto out = platform::run_process("taskkill", {"/IM", std::string(name), "/F"});
    if (out && out.value().exit_code == 0) {
      send_log(events, LogLevel::Info, fmt::format("Terminated process: {}", name));
    }
  }
}

}  // namespace deskforge
