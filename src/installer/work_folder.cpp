#include "installer/work_folder.h"

#include <fmt/format.h>

#include "platform/platform.h"

namespace deskforge {

std::string quoted_path(const std::filesystem::path& path) {
  const std::string text = platform::path_to_utf8(path);
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

Result<std::filesystem::path> ensure_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec && !std::filesystem::is_directory(folder)) {
    return make_error(fmt::format("Failed to access work dir {}: {}", quoted_path(folder),
                                  platform::error_message(ec)));
  }
  return folder;
}

Result<std::filesystem::path> ensure_work_folder() {
  return ensure_folder(platform::work_folder());
}

}  // namespace deskforge
