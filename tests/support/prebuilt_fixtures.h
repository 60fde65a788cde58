// Fixtures that the POSIX runs make with Python while the tests run. Wine runs no python3, so
// the Windows build makes the same fixtures on the build machine (tests/CMakeLists.txt) and
// the tests take them from there.
#pragma once

#ifdef DESKFORGE_PREBUILT_FIXTURES

#include <filesystem>
#include <string>

#include "platform/platform.h"

namespace deskforge::testing {

inline std::filesystem::path prebuilt_fixture(const std::string& name) {
  return platform::path_from_utf8(DESKFORGE_PREBUILT_FIXTURES) / platform::path_from_utf8(name);
}

}  // namespace deskforge::testing

#endif
