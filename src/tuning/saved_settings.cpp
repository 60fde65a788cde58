#include "tuning/saved_settings.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/platform.h"

namespace deskforge {

using platform::RegistryKey;
using platform::RegistryRoot;

std::string_view snapshot_kind_name(SnapshotKind kind) {
  return kind == SnapshotKind::Baseline ? "baseline" : "last";
}

std::filesystem::path saved_settings_folder(const std::filesystem::path& program_folder) {
  return program_folder / platform::path_from_utf8(std::string(saved_settings_folder_name));
}

std::string network_subject(std::string_view adapter) {
  std::string subject = "network-";
  for (const char c : adapter) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '_') {
      subject += c;
    } else {
      subject += fmt::format("%{:02X}", byte);
    }
  }
  return subject;
}

std::filesystem::path snapshot_path(const std::filesystem::path& folder, std::string_view subject,
                                    SnapshotKind kind) {
  return folder /
         platform::path_from_utf8(fmt::format("{}.{}.json", subject, snapshot_kind_name(kind)));
}

Result<bool> snapshot_exists(const std::filesystem::path& folder, std::string_view subject,
                             SnapshotKind kind) {
  const auto path = snapshot_path(folder, subject, kind);
  auto found = platform::entry_kind(path);
  if (!found) return make_error(found.error());
  if (found.value() == platform::EntryKind::Missing) return false;
  if (found.value() == platform::EntryKind::File) return true;
  return make_error(fmt::format("{} is not a file", platform::path_to_utf8(path)));
}

bool has_snapshot(const std::filesystem::path& folder, std::string_view subject,
                  SnapshotKind kind) {
  const auto exists = snapshot_exists(folder, subject, kind);
  return exists && exists.value();
}

namespace {

// Writes `bytes` into a new file at `path`; a file there already is left as it is. A file this
// call made but could not fill is removed again.
Result<void> create_baseline(const std::filesystem::path& path, std::string_view bytes) {
  auto file = platform::create_new_file(path);
  if (!file) {
    const auto now = platform::entry_kind(path);
    if (now && now.value() == platform::EntryKind::File) return {};  // made meanwhile
    return make_error(file.error());
  }
  auto written = file.value().write_all(bytes.data(), bytes.size());
  if (written) written = file.value().flush();
  if (written) written = file.value().close();
  if (!written) {
    (void)file.value().close();
    (void)platform::remove_file(path);
  }
  return written;
}

}  // namespace

Result<std::filesystem::path> store_snapshot(const std::filesystem::path& folder,
                                             std::string_view subject, std::string_view json) {
  auto made = platform::create_folders_below(folder.parent_path(), folder.filename());
  if (!made) return make_error(made.error());
  const auto baseline = snapshot_path(folder, subject, SnapshotKind::Baseline);
  auto exists = snapshot_exists(folder, subject, SnapshotKind::Baseline);
  if (!exists) return make_error(exists.error());
  if (!exists.value()) {
    if (auto created = create_baseline(baseline, json); !created) {
      return make_error(created.error());
    }
  }
  if (auto written =
          platform::replace_file(snapshot_path(folder, subject, SnapshotKind::Last), json);
      !written) {
    return make_error(written.error());
  }
  return baseline;
}

Result<std::string> load_snapshot(const std::filesystem::path& folder, std::string_view subject,
                                  SnapshotKind kind) {
  const auto path = snapshot_path(folder, subject, kind);
  auto exists = snapshot_exists(folder, subject, kind);
  if (!exists) return make_error(exists.error());
  if (!exists.value()) {
    return make_error(fmt::format("No saved settings ({}) in {}", snapshot_kind_name(kind),
                                  platform::path_to_utf8(path)));
  }
  return platform::read_file(path);
}

Result<SavedRegistryValue> read_registry_value(RegistryRoot root, const std::string& key,
                                               const std::string& name) {
  SavedRegistryValue value;
  value.root = root;
  value.key = key;
  value.name = name;
  auto opened = RegistryKey::open_if_present(root, key, platform::key_read);
  if (!opened) return make_error(opened.error());
  if (!opened.value()) return value;
  const RegistryKey& found = *opened.value();
  auto present = found.has_value(name);
  if (!present) return make_error(present.error());
  if (!present.value()) return value;
  if (auto number = found.get_dword(name)) {
    value.type = SavedRegistryValue::Type::Dword;
    value.dword = number.value();
  } else if (auto text = found.get_string(name)) {
    value.type = SavedRegistryValue::Type::String;
    value.text = std::move(text).value();
  } else {
    value.type = SavedRegistryValue::Type::Other;
  }
  return value;
}

std::string describe_data(const SavedRegistryValue& value) {
  switch (value.type) {
    case SavedRegistryValue::Type::Dword:
      return std::to_string(value.dword);
    case SavedRegistryValue::Type::String:
      return "\"" + value.text + "\"";
    case SavedRegistryValue::Type::Other:
      return "not a DWORD or text";
    case SavedRegistryValue::Type::Absent:
      break;
  }
  return "absent";
}

SavedRegistryValue saved_at(RegistryRoot root, const std::string& key, const std::string& name,
                            const SavedRegistryValue& saved) {
  SavedRegistryValue value = saved;
  value.root = root;
  value.key = key;
  value.name = name;
  return value;
}

Result<void> write_back(const SavedRegistryValue& value) {
  if (value.key.empty()) return make_error("no registry key is known for the value");
  if (value.type == SavedRegistryValue::Type::Other) {
    return make_error("its earlier data was not a DWORD or text and cannot be written back");
  }
  if (value.type == SavedRegistryValue::Type::Absent) {
    auto key = RegistryKey::open(value.root, value.key, platform::key_all_access);
    if (!key) return {};  // no key, no value
    auto now = read_registry_value(value.root, value.key, value.name);
    if (!now) return make_error(now.error());
    if (now.value().type == SavedRegistryValue::Type::Absent) return {};
    return key.value().delete_value(value.name);
  }
  auto key = RegistryKey::create(value.root, value.key, platform::key_all_access);
  if (!key) return make_error(key.error());
  if (value.type == SavedRegistryValue::Type::Dword) {
    return key.value().set_dword(value.name, value.dword);
  }
  return key.value().set_string(value.name, value.text);
}

void to_json(nlohmann::json& json, const SavedRegistryValue& value) {
  json = nlohmann::json::object();
  json["root"] = value.root == RegistryRoot::LocalMachine ? "HKLM" : "HKCU";
  json["key"] = value.key;
  json["name"] = value.name;
  switch (value.type) {
    case SavedRegistryValue::Type::Dword:
      json["type"] = "REG_DWORD";
      json["data"] = value.dword;
      break;
    case SavedRegistryValue::Type::String:
      json["type"] = "REG_SZ";
      json["data"] = value.text;
      break;
    case SavedRegistryValue::Type::Other:
      json["type"] = "other";
      break;
    case SavedRegistryValue::Type::Absent:
      json["type"] = "absent";
      break;
  }
}

void from_json(const nlohmann::json& json, SavedRegistryValue& value) {
  value.root = json.at("root").get<std::string>() == "HKCU" ? RegistryRoot::CurrentUser
                                                            : RegistryRoot::LocalMachine;
  value.key.clear();
  value.name = json.at("name").get<std::string>();
  const auto type = json.at("type").get<std::string>();
  if (type == "REG_DWORD") {
    value.type = SavedRegistryValue::Type::Dword;
    value.dword = json.at("data").get<std::uint32_t>();
  } else if (type == "REG_SZ") {
    value.type = SavedRegistryValue::Type::String;
    value.text = json.at("data").get<std::string>();
  } else if (type == "other") {
    value.type = SavedRegistryValue::Type::Other;
  } else {
    value.type = SavedRegistryValue::Type::Absent;
  }
}

}  // namespace deskforge
