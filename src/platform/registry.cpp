#include "platform/registry.h"

#include <utility>

#include "platform/platform.h"

namespace deskforge::platform {

namespace {
// The system's code for a missing file or key: ERROR_FILE_NOT_FOUND on Windows, ENOENT on POSIX.
constexpr std::uint32_t not_found_code = 2;
}  // namespace

Result<RegistryKey> RegistryKey::open(RegistryRoot root, const std::string& path,
                                      std::uint32_t access) {
  auto found = open_if_present(root, path, access);
  if (!found) return make_error(found.error());
  if (!found.value()) return make_error(error_text(not_found_code));
  return std::move(*found.value());
}

}  // namespace deskforge::platform
