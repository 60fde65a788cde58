/*
 * Decides whether a package's installed rule holds by comparing dotted versions as numbers.
 * compare_versions splits each side with parts_of and reads each part through part_number.
 * installed_version uses it twice: once to drop uninstall entries or a file version below the
 * rule's least version, and once, through keep_highest, to keep the best match. rule_file_path
 * turns the rule's file text, which may start with a placeholder, into a Windows path.
 */
#include "workflows/installed_rules.h"

#include <array>
#include <vector>

#include "base/ascii.h"
#include "platform/installed_software.h"
#include "platform/platform.h"

namespace deskforge {

namespace {

// The number a version part starts with; 0 for none.
std::uint64_t part_number(std::string_view part) {
  std::uint64_t value = 0;
  for (const char c : part) {
    // Reading stops at the first non-digit, so "12rc3" reads as 12 and "rc1" as 0.
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::vector<std::string_view> parts_of(std::string_view version) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The `<=` makes an empty version yield one empty part, and a trailing dot yield an empty last
  // part: "2.4." gives "2", "4", "". The find result is clamped to the size, so the last part runs
  // to the end.
  while (start <= version.size()) {
    const auto dot = std::min(version.find('.', start), version.size());
    parts.push_back(version.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Keeps the higher of the version found so far and `version`.
void keep_highest(std::optional<std::string>& found, const std::string& version) {
  // An empty optional takes the first version. After that only a strictly higher one replaces it,
  // so among equal versions the first one found stays.
  if (!found || compare_versions(version, *found) > 0) found = version;
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  const auto left = parts_of(a);
  const auto right = parts_of(b);
  // Trace: "2.4" against "2.4.1" compares 2 with 2 and 4 with 4, then the missing part 0 with 1,
  // and returns -1.
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const std::uint64_t x = i < left.size() ? part_number(left[i]) : 0;
    const std::uint64_t y = i < right.size() ? part_number(right[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::filesystem::path rule_file_path(std::string_view file) {
  const std::array<std::pair<std::string_view, std::string>, 3> places = {{
      {"{ProgramFilesX86}", platform::program_files_x86()},
      {"{ProgramData}", platform::program_data()},
      {"{SystemDrive}", platform::system_drive()},
  }};
  std::string base;
  // Only one placeholder is replaced, and only at the very start of the text.
  for (const auto& [name, folder] : places) {
    if (file.starts_with(name)) {
      base = folder;
      file.remove_prefix(name.size());
      break;
    }
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= file.size()) {
    const auto end = std::min(file.find_first_of("\\/", start), file.size());
    // Empty pieces from doubled, leading or trailing separators are dropped.
    // "{ProgramData}\A\\b.exe" gives the ProgramData folder as base, with parts "A" and "b.exe".
    if (end > start) parts.push_back(file.substr(start, end - start));
    start = end + 1;
  }
  // Without a placeholder the first part, such as "C:", becomes the base.
  if (base.empty() && !parts.empty()) {
    base = std::string(parts.front());
    parts.erase(parts.begin());
  }
  return platform::windows_path(base, parts);
}

std::optional<std::string> installed_version(const InstalledRule& rule) {
  std::optional<std::string> found;
  // A rule with a display name is judged by uninstall entries only, and its file is not looked at.
  if (!rule.display_name.empty()) {
    for (const auto& entry : platform::uninstall_entries()) {
      if (equal_ignoring_ascii_case(entry.display_name, rule.display_name) &&
          !entry.display_version.empty() &&
          compare_versions(entry.display_version, rule.min_version) >= 0) {
        keep_highest(found, entry.display_version);
      }
    }
    return found;
  }
  // The result is checked on two levels: the query must succeed, and then the file must carry a
  // version. If either is missing, the result stays nullopt.
  auto version = platform::file_version(rule_file_path(rule.file));
  if (version && version.value() && compare_versions(*version.value(), rule.min_version) >= 0)
    found = *version.value();
  return found;
}

bool skippable_when_installed(bool has_install_command, bool has_own_folder) {
  return has_install_command || has_own_folder;
}

}  // namespace deskforge
