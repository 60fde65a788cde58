#include "workflows/user_part.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "platform/executable_name.h"
#include "platform/files.h"
#include "platform/location_safety.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "tuning/run_as_admin_restore.h"
#include "workflows/tree_copy.h"

namespace deskforge {

namespace fs = std::filesystem;

namespace {

// The profile variables the staged folder is divided by.
constexpr std::array<std::string_view, 3> profile_variables = {"APPDATA", "LOCALAPPDATA",
                                                               "USERPROFILE"};

// The staged place for a place of the user's: below the staged folder, under the name of the
// variable it comes from.
WindowsPlace staged_place(const WorkstationPaths& paths, const WindowsPlace& place) {
  // The place's own base is dropped. For example, APPDATA with parts {"Lumidor"} becomes
  // user-part\APPDATA\Lumidor below ProgramData.
  WindowsPlace staged = user_part_folder(paths) / place.variable;
  staged.parts.insert(staged.parts.end(), place.parts.begin(), place.parts.end());
  return staged;
}

// The files below `folder` (no link entered); a folder that cannot be listed counts none.
std::size_t count_files(const fs::path& folder) {
  // An unreadable folder counts zero instead of failing, so these counts only feed log lines.
  auto entries = platform::list_folder(folder);
  if (!entries) return 0;
  std::size_t count = 0;
  for (const auto& entry : entries.value()) {
    // Links and other kinds are not counted, and links are not entered.
    if (entry.kind == platform::EntryKind::File) ++count;
    if (entry.kind == platform::EntryKind::Folder) count += count_files(folder / entry.name);
  }
  return count;
}

// The staged values' programs; none when nothing is staged.
Result<std::vector<std::string>> read_staged_values(const fs::path& folder) {
  const fs::path file = folder / platform::path_from_utf8(std::string(staged_values_name));
  auto kind = platform::entry_kind(file);
  if (!kind) return make_error(kind.error());
  // A missing file yields an empty list, which apply_user_part treats as no staged values.
  if (kind.value() == platform::EntryKind::Missing) return std::vector<std::string>{};
  auto text = platform::read_file(file);
  if (!text) return make_error(text.error());
  // With exceptions off, invalid JSON gives a discarded value, which is not an object, so it ends
  // in the error below.
  const auto json = nlohmann::json::parse(text.value(), nullptr, /*allow_exceptions=*/false);
  const auto found = json.is_object() ? json.find("run_as_admin") : json.end();
  if (found == json.end() || !found->is_array()) {
    return make_error(fmt::format("{} is not a staged values file", platform::path_to_utf8(file)));
  }
  std::vector<std::string> programs;
  for (const auto& program : *found) {
    if (!program.is_string()) {
      return make_error(
          fmt::format("{} is not a staged values file", platform::path_to_utf8(file)));
    }
    programs.push_back(program.get<std::string>());
  }
  return programs;
}

// "1,0,0,{n}": the number after the last comma, or 0.
unsigned version_number(const std::string& version) {
  // "1,0,0,7" gives 7, and "12" (no comma) gives 12. "1,0,0,x" and an empty tail give 0, because
  // from_chars must consume every character.
  const auto comma = version.rfind(',');
  const std::string_view last = comma == std::string::npos
                                    ? std::string_view(version)
                                    : std::string_view(version).substr(comma + 1);
  unsigned number = 0;
  const auto [end, error] = std::from_chars(last.data(), last.data() + last.size(), number);
  return error == std::errc() && end == last.data() + last.size() ? number : 0;
}

}  // namespace

UserPartPlan plan_user_part(UserPartMode mode) {
  // Under the SYSTEM account the plan is staging only, whatever the mode.
  if (platform::runs_as_system()) return {.into_profile = false, .staged = true};
  switch (mode) {
    case UserPartMode::Now:
      return {.into_profile = true, .staged = false};
    case UserPartMode::AtLogon:
      return {.into_profile = false, .staged = true};
    case UserPartMode::Both:
      return {.into_profile = true, .staged = true};
  }
  // Reached only for a value outside the enumerators; it gives a value-initialized plan.
  return {};
}

WindowsPlace user_part_folder(const WorkstationPaths& paths) {
  // Created with administrators' rights; apply_user_part refuses to copy from it unless
  // check_location_safety passes.
  return {paths.program_data,
          {"Norvex", "Deskforge", "user-part"},
          "PROGRAMDATA",
          platform::FolderRights::Administrators};
}

WorkstationPaths staged_paths(const WorkstationPaths& paths) {
  WorkstationPaths staged = paths;
  // Only these four places are redirected into the staged folder; every other place keeps its real
  // location.
  for (WindowsPlace* place : {&staged.lumidor_settings, &staged.roaming_profile,
                              &staged.local_profile, &staged.user_desktop}) {
    *place = staged_place(paths, *place);
  }
  return staged;
}

Result<void> prepare_staging(const WorkstationPaths& staged, const EventSender& events) {
  // Only the staged desktop folder is created here.
  auto desktop = staged.user_desktop.create_folders(events);
  if (!desktop) return make_error(desktop.error());
  return {};
}

Result<void> stage_user_values(const WorkstationPaths& paths, const RunAsAdminPrograms& programs,
                               const EventSender& events) {
  auto folder = user_part_folder(paths).create_folders(events);
  if (!folder) return make_error(folder.error());
  nlohmann::ordered_json json;
  // Written as the "run_as_admin" array of strings that read_staged_values expects.
  json["run_as_admin"] = programs;
  return platform::replace_file(
      folder.value() / platform::path_from_utf8(std::string(staged_values_name)),
      json.dump(2) + "\n");
}

Result<std::string> register_user_part(const WorkstationPaths& paths, const EventSender& events) {
  auto folder = user_part_folder(paths).create_folders(events);
  if (!folder) return make_error(folder.error());
  std::size_t files = 0;
  for (auto variable : profile_variables) {
    files += count_files(folder.value() / platform::path_from_utf8(std::string(variable)));
  }
  // A malformed values file stops registration before the registry is touched.
  auto values = read_staged_values(folder.value());
  if (!values) return make_error(values.error());

  auto key = platform::RegistryKey::create(platform::RegistryRoot::LocalMachine, active_setup_key,
                                           platform::key_all_access);
  if (!key) return make_error(key.error());
  unsigned number = 0;
  // Active Setup reruns StubPath for a user whose recorded version is lower, so each registration
  // raises the last number. For example, 1,0,0,3 becomes 1,0,0,4, and a missing or unreadable
  // value gives 1,0,0,1.
  if (auto present = key.value().get_value("Version"); present && present.value()) {
    if (auto text = platform::registry_text(*present.value())) number = version_number(*text);
  }
  const fs::path program =
      platform::program_folder() /
      platform::path_from_utf8(platform::executable_file_name(user_program_name));
  // The empty name is the key's default value.
  const std::pair<const char*, std::string> texts[] = {
      {"", active_setup_name},
      {"StubPath", fmt::format("\"{}\"", platform::path_to_utf8(program))},
      {"Version", fmt::format("1,0,0,{}", number + 1)},
  };
  for (const auto& [name, text] : texts) {
    if (auto set = key.value().set_string(name, text); !set) return make_error(set.error());
  }
  if (auto set = key.value().set_dword("IsInstalled", 1); !set) return make_error(set.error());

  std::string line =
      fmt::format("User part staged for each user's next logon ({} files, {} values)", files,
                  values.value().size());
  send_log(events, LogLevel::Info, line);
  return line;
}

Result<void> remove_user_part(const WorkstationPaths& paths, const EventSender& events) {
  auto removed_entry =
      platform::RegistryKey::remove_tree(platform::RegistryRoot::LocalMachine, active_setup_key);
  if (!removed_entry) return make_error(removed_entry.error());
  const fs::path folder = user_part_folder(paths).path();
  if (auto removed = platform::remove_tree(folder); !removed) return removed;
  send_log(events, LogLevel::Info,
           fmt::format("Removed the Active Setup entry and {}; what users already have stays",
                       platform::path_to_utf8(folder)));
  return {};
}

WindowsPlace user_part_home(const WorkstationPaths& paths) {
  return paths.local_profile / "Norvex" / "Deskforge";
}

Result<void> apply_user_part(const WorkstationPaths& paths, const fs::path& saved,
                             const EventSender& events) {
  const WindowsPlace folder_place = user_part_folder(paths);
  const fs::path folder = folder_place.path();
  // A kind that cannot be read is an error. A missing folder is success with nothing placed.
  auto staged = platform::entry_kind(folder);
  if (!staged) return make_error(staged.error());
  if (staged.value() == platform::EntryKind::Missing) {
    send_log(events, LogLevel::Info, "No user part is staged; nothing was placed");
    return {};
  }
  // Only what administrators alone can change is copied into a profile.
  if (auto safe = platform::check_location_safety(folder); !safe) {
    // The whole staged folder is checked before anything is copied into the profile.
    return make_error(fmt::format("The staged user part {} is {}; nothing was copied",
                                  platform::path_to_utf8(folder), safe.error()));
  }
  std::size_t files = 0;
  const std::array<std::pair<std::string_view, std::string>, 3> targets = {{
      {"APPDATA", paths.roaming_profile.base},
      {"LOCALAPPDATA", paths.local_profile.base},
      {"USERPROFILE", paths.user_desktop.base},
  }};
  // Missing variable subfolders are skipped. A failure part way through leaves the copies of
  // earlier variables in place.
  for (const auto& [variable, base] : targets) {
    const fs::path source = folder / platform::path_from_utf8(std::string(variable));
    auto kind = platform::entry_kind(source);
    if (!kind) return make_error(kind.error());
    if (kind.value() == platform::EntryKind::Missing) continue;
    if (auto safe = platform::check_location_safety(source); !safe) {
      return make_error(fmt::format("The staged user part {} is {}; nothing more was copied",
                                    platform::path_to_utf8(source), safe.error()));
    }
    // The parts are empty, so the staged tree lands directly on the real place's base, and the
    // staged parts below it recreate the original parts.
    if (auto copied = copy_tree(source, WindowsPlace{base, {}, variable}, events); !copied) {
      return copied;
    }
    files += count_files(source);
  }

  auto values = read_staged_values(folder);
  if (!values) return make_error(values.error());
  // Programs are applied only when the count equals the size of RunAsAdminPrograms exactly. An
  // empty list skips this step, and any other count is an error.
  if (values.value().size() == std::tuple_size_v<RunAsAdminPrograms>) {
    RunAsAdminPrograms programs;
    std::copy(values.value().begin(), values.value().end(), programs.begin());
    // Creates the folder `saved` below its parent before run_as_admin_recording uses that path.
    if (auto made = platform::create_folders_below(saved.parent_path(), saved.filename()); !made) {
      return make_error(made.error());
    }
    auto configured = configure_run_as_admin(
        programs, events, run_as_admin_recording(programs, saved, events), {}, LayersScope::User);
    if (!configured) return configured;
  } else if (!values.value().empty()) {
    return make_error(fmt::format("{} stages {} programs, not {}", staged_values_name,
                                  values.value().size(), std::tuple_size_v<RunAsAdminPrograms>));
  }
  send_log(events, LogLevel::Info,
           fmt::format("User part placed for {} ({} files, {} values)",
                       platform::current_user_sid(), files, values.value().size()));
  return {};
}

}  // namespace deskforge
