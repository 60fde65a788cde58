#include "tuning/run_as_admin_restore.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "platform/platform.h"
#include "tuning/saved_value_checks.h"

namespace deskforge {

namespace {

using platform::RegistryRoot;

std::string value_label(const SavedRegistryValue& value) {
  return fmt::format("{}\\…\\Layers: {}",
                     value.root == RegistryRoot::LocalMachine ? "HKLM" : "HKCU",
                     name_for_log(value.name));
}

// The values Run As Admin writes, in its order: each program below HKEY_LOCAL_MACHINE, then
// below HKEY_CURRENT_USER.
std::vector<SavedRegistryValue> owned_values(const RunAsAdminPrograms& programs) {
  std::vector<SavedRegistryValue> values;
  for (auto root : {RegistryRoot::LocalMachine, RegistryRoot::CurrentUser}) {
    for (const auto& program : programs) {
      values.push_back(saved_at(root, compatibility_layers_key, program, {}));
    }
  }
  return values;
}

}  // namespace

RecordFirst run_as_admin_recording(const RunAsAdminPrograms& programs,
                                   const std::filesystem::path& folder, const EventSender& events) {
  return [programs, folder, events]() -> Result<void> {
    std::vector<SavedRegistryValue> values;
    for (const auto& owned : owned_values(programs)) {
      auto value = read_registry_value(owned.root, owned.key, owned.name);
      if (!value) {
        return make_error(
            fmt::format("The Run As Admin value {} could not be read: {}; nothing was changed",
                        value_label(owned), value.error()));
      }
      values.push_back(std::move(value).value());
    }
    const nlohmann::json json = {{"values", values}};
    auto stored = store_snapshot(folder, run_as_admin_subject, json.dump(2) + "\n");
    if (!stored) {
      return make_error(fmt::format(
          "The Run As Admin values could not be saved: {}; nothing was changed", stored.error()));
    }
    send_log(events, LogLevel::Info,
             fmt::format("Saved the current Run As Admin values (baseline: {})",
                         platform::path_to_utf8(stored.value())));
    return {};
  };
}

Result<void> restore_run_as_admin(const RunAsAdminPrograms& programs, SnapshotKind kind,
                                  const std::filesystem::path& folder, const EventSender& events) {
  send_log(events, LogLevel::Info,
           fmt::format("--- RESTORING THE SAVED RUN AS ADMIN VALUES ({}) ---",
                       snapshot_kind_name(kind)));
  auto text = load_snapshot(folder, run_as_admin_subject, kind);
  if (!text) return make_error(text.error());
  std::vector<SavedRegistryValue> saved;
  try {
    saved = nlohmann::json::parse(text.value()).at("values").get<std::vector<SavedRegistryValue>>();
  } catch (const nlohmann::json::exception& e) {
    return make_error(fmt::format("The saved Run As Admin values cannot be read: {}", e.what()));
  }
  // Each saved entry put where the program itself writes: the owned value of the same hive
  // and name. The file never names a place.
  // An entry that is not one of those, or whose text is not plain, is left out and counts as
  // not restored.
  const auto owned = owned_values(programs);
  std::vector<std::optional<SavedRegistryValue>> placed(owned.size());
  std::size_t left_out = 0;
  for (const auto& entry : saved) {
    const auto match = std::find_if(owned.begin(), owned.end(), [&](const SavedRegistryValue& o) {
      return o.root == entry.root && equal_ignoring_ascii_case(o.name, entry.name);
    });
    const auto index = static_cast<std::size_t>(match - owned.begin());
    if (match == owned.end() || placed[index]) {
      send_log(events, LogLevel::Warning,
               fmt::format("{}: not a value Run As Admin writes; skipped", value_label(entry)));
      ++left_out;
      continue;
    }
    if (entry.type == SavedRegistryValue::Type::String && !is_plain_text(entry.text)) {
      send_log(events, LogLevel::Warning,
               fmt::format("{}: saved value {} is not one Run As Admin writes; skipped",
                           value_label(entry), quoted_for_log(entry.text)));
      ++left_out;
      continue;
    }
    placed[index] = saved_at(match->root, match->key, match->name, entry);
  }
  std::size_t restored = 0;
  std::size_t total = left_out;
  for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
    if (!*it) continue;
    ++total;
    const SavedRegistryValue& value = **it;
    const auto before = read_registry_value(value.root, value.key, value.name);
    const bool already = before && before.value().same_data(value);
    auto written = already ? Result<void>{} : write_back(value);
    const auto now = read_registry_value(value.root, value.key, value.name);
    if (written && now && now.value().same_data(value)) {
      ++restored;
      send_log(events, LogLevel::Info,
               fmt::format("{}: {} ({})", value_label(value),
                           already ? "already as saved" : "restored", describe_data(value)));
    } else {
      send_log(events, LogLevel::Error,
               fmt::format("{}: not restored to {}: {}", value_label(value), describe_data(value),
                           !written ? written.error()
                           : now    ? "it reads " + describe_data(now.value())
                                    : now.error()));
    }
  }
  const std::string closing =
      fmt::format("Restored {} of {} Run As Admin values.", restored, total);
  if (restored != total) return make_error(closing);
  send_log(events, LogLevel::Info, closing);
  return {};
}

}  // namespace deskforge
