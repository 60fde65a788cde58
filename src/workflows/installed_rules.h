// Whether a package is installed already, by the installed rule its catalogue entry carries:
// an uninstall entry of Windows or a program file, each with a least version.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "workflows/signed_catalogue.h"

namespace deskforge {

// Compares two versions part by part ("." between parts), each part by its leading digits as a
// number; a missing part counts as 0 ("2.4" equals "2.4.0.0"). Negative, 0 or positive.
int compare_versions(std::string_view a, std::string_view b);

// The file a rule names, as a path: "{ProgramFilesX86}", "{ProgramData}" and "{SystemDrive}" at
// its start replaced by their folders; "\" or "/" between the parts.
std::filesystem::path rule_file_path(std::string_view file);

// The version found when `rule` holds on this machine (an uninstall entry of its DisplayName,
// ignoring case, or its file, with a version of at least its min_version; the highest one found);
// nullopt when it does not. Blocking.
std::optional<std::string> installed_version(const InstalledRule& rule);

// Whether a package's step may be skipped for its rule: only packages that place what they bring
// on the workstation (an installer, or a folder of their own); an archive unpacked into the work
// folder feeds the steps after it and is always fetched.
bool skippable_when_installed(bool has_install_command, bool has_own_folder);

}  // namespace deskforge
