// The per-user program: started without arguments by Active Setup in a user's context at their
// next logon (and needing no administrator rights), it copies the staged user part into that
// user's profile and writes their "~ RUNASADMIN" values (workflows/user_part.h). It shows no
// window and logs to "{LOCALAPPDATA}\Norvex\Deskforge\user-part.log". Exit code 0 when the part
// was placed (or nothing is staged), 1 otherwise.
#include <string>
#include <variant>
#include <vector>

#include "app/activity_log.h"
#include "base/channel.h"
#include "base/log_text.h"
#include "base/task_events.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "workflows/user_part.h"
#include "workflows/workstation_paths.h"

namespace {

using namespace deskforge;

// The log's records go to the user's own log file; a file that cannot be written loses them.
void write_log(const std::filesystem::path& home, EventReceiver& events) {
  std::string records;
  const std::string time = local_time_text("%Y-%m-%d %H:%M:%S");
  for (const TaskEvent& event : events.drain()) {
    if (const auto* line = std::get_if<Log>(&event)) {
      for (const std::string& text : log_record_texts(line->text)) {
        records += log_file_record(time, line->level, text);
      }
    }
  }
  auto file = platform::open_for_append(home / "user-part.log");
  if (!file) return;
  (void)file.value().write_all(records.data(), records.size());
}

}  // namespace

int main() {
  platform::restrict_library_search();
  const WorkstationPaths paths = resolve_workstation_paths();
  auto [sender, receiver] = make_channel<TaskEvent>();
  auto home = user_part_home(paths).create_folders(sender);
  Result<void> placed;
  if (!home) {
    placed = make_error(home.error());
  } else {
    placed = apply_user_part(paths, home.value() / "saved-settings", sender);
  }
  if (!placed) send_log(sender, LogLevel::Error, placed.error());
  if (home) write_log(home.value(), receiver);
  return placed ? 0 : 1;
}
