// Until the window lands: report what start-up would see.
#include <fmt/format.h>

#include "platform/platform.h"
#include "tuning/console_command.h"

int main() {
  using namespace deskforge;
  fmt::print("Norvex Marenza (HQR) — Norvex Deskforge\n");
  fmt::print("work folder: {}\n", platform::path_to_utf8(platform::work_folder()));
  fmt::print("administrator: {}\n", platform::is_user_admin() ? "yes" : "no");
  const auto adapters = list_network_adapters();
  fmt::print("network adapters: {}\n", adapters.empty() ? "none found" : fmt::format("{}", adapters.size()));
  return 0;
}
