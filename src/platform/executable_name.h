// A program's file name as this system writes it: "name.exe" on Windows, "name" elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace deskforge::platform {

std::string executable_file_name(std::string_view base);

}  // namespace deskforge::platform
