# Generates catalogue_config.h from the package manifest and the build settings.
file(STRINGS ${MANIFEST} lines)
set(rows "")
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(GET fields 0 name)
  list(GET fields 1 id)
  list(GET fields 2 digest)
  string(APPEND rows "    {\"${name}\", \"${MIRROR_URL}/${name}\", \"${id}\", \"${digest}\"},\n")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated at build time from ${MANIFEST}.
#pragma once
#include <string_view>
namespace deskforge::config {
struct PackageRow { std::string_view archive_name, mirror_url, file_id, sha256; };
inline constexpr std::string_view mirror_url = \"${MIRROR_URL}\";
inline constexpr std::string_view file_share_url = \"${FILE_SHARE_URL}\";
inline constexpr std::string_view archive_password = \"${ARCHIVE_PASSWORD}\";
inline constexpr PackageRow packages[] = {
${rows}};
}
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
