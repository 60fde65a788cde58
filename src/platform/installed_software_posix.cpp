/*
 * Supplies the POSIX uninstall listing and file version lookup. The listing reads the uninstall
 * key twice through the shared registry walker: once as given, then rewritten under WOW6432Node.
 * The version comes from scanning the start of the file for a marker.
 */
#include <algorithm>
#include <string_view>

#include "platform/files.h"
#include "platform/installed_software.h"
#include "platform/registry.h"

namespace deskforge::platform {

namespace {

constexpr std::size_t version_search_length = 4096;

}  // namespace

std::vector<UninstallEntry> uninstall_entries() {
  std::vector<UninstallEntry> entries;
  const std::string path = uninstall_key;
  add_uninstall_entries(path, key_read, entries);
  // Only the leading SOFTWARE is replaced, giving
  // SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall.
  add_uninstall_entries("SOFTWARE\\WOW6432Node" + path.substr(std::string_view("SOFTWARE").size()),
                        key_read, entries);
  return entries;
}

Result<std::optional<std::string>> file_version(const std::filesystem::path& file) {
  auto kind = entry_kind(file);
  if (!kind) return make_error(kind.error());
  if (kind.value() != EntryKind::File) return std::optional<std::string>();
  auto opened = open_for_reading(file);
  if (!opened) return make_error(opened.error());
  std::string head(version_search_length, '\0');
  auto read = opened.value().read_at(0, head.data(), head.size());
  if (!read) return make_error(read.error());
  head.resize(read.value());
  constexpr std::string_view marker = "FileVersion=";
  const auto at = head.find(marker);
  if (at == std::string::npos) return std::optional<std::string>();
  const auto start = at + marker.size();
  // The version covers digits and dots only, so "FileVersion=1.2.3" followed by a newline yields
  // 1.2.3.
  auto end = head.find_first_not_of("0123456789.", start);
  if (end == std::string::npos) end = head.size();
  if (end == start) return std::optional<std::string>();
  return std::optional<std::string>(head.substr(start, end - start));
}

}  // namespace deskforge::platform
