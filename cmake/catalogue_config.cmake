# Generates catalogue_config.h from the package manifest and the build settings.
cmake_minimum_required(VERSION 3.25)
#
# Manifest (none when MANIFEST is empty: no package is built in): one package per line, "archive-name file-id sha256" separated by blanks or tabs;
# empty lines and lines starting with "#" are ignored. Every other line must hold exactly those
# three fields, the digest as 64 hexadecimal digits; anything else stops the build.

# `text` as the contents of a C++ string literal: backslash, double quote and control
# characters escaped (octal, so a following digit cannot join the escape).
function(cxx_literal out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  foreach(code RANGE 1 31)
    string(ASCII ${code} char)
    math(EXPR high "${code} / 8")
    math(EXPR low "${code} % 8")
    string(REPLACE "${char}" "\\0${high}${low}" text "${text}")
  endforeach()
  string(ASCII 127 char)
  string(REPLACE "${char}" "\\177" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(content "")
if(NOT MANIFEST STREQUAL "")
  file(READ "${MANIFEST}" content)
endif()
set(rows "")
set(line_number 0)
while(NOT content STREQUAL "")
  # The manifest is read as one string and cut at newlines by hand: CMake lists would split a
  # line at every ";".
  string(FIND "${content}" "\n" end)
  if(end EQUAL -1)
    set(line "${content}")
    set(content "")
  else()
    string(SUBSTRING "${content}" 0 ${end} line)
    math(EXPR next "${end} + 1")
    string(SUBSTRING "${content}" ${next} -1 content)
  endif()
  math(EXPR line_number "${line_number} + 1")
  string(REGEX REPLACE "\r$" "" line "${line}")
  string(STRIP "${line}" fields)
  if(fields STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  set(where "${MANIFEST}, line ${line_number} (\"${line}\")")
  if(NOT fields MATCHES "^([^ \t]+)[ \t]+([^ \t]+)[ \t]+([^ \t]+)$")
    message(FATAL_ERROR "Package manifest ${where}: expected three fields, "
                        "archive name, file ID and SHA-256, separated by blanks")
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(id "${CMAKE_MATCH_2}")
  set(digest "${CMAKE_MATCH_3}")
  string(LENGTH "${digest}" digest_length)
  if(NOT digest_length EQUAL 64 OR NOT digest MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "Package manifest ${where}: the SHA-256 \"${digest}\" is not "
                        "64 hexadecimal digits")
  endif()
  string(TOLOWER "${digest}" digest)
  cxx_literal(name_literal "${name}")
  cxx_literal(url_literal "${MIRROR_URL}/${name}")
  cxx_literal(id_literal "${id}")
  string(APPEND rows
         "    {\"${name_literal}\", \"${url_literal}\", \"${id_literal}\", \"${digest}\"},\n")
endwhile()

cxx_literal(manifest_literal "${MANIFEST}")
cxx_literal(mirror_literal "${MIRROR_URL}")
cxx_literal(file_share_literal "${FILE_SHARE_URL}")
cxx_literal(password_literal "${ARCHIVE_PASSWORD}")
if(MANIFEST STREQUAL "")
  set(manifest_literal "no package manifest: no package built in")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated at build time from \"${manifest_literal}\".
#pragma once
#include <string_view>
namespace deskforge::config {
struct PackageRow { std::string_view archive_name, mirror_url, file_id, sha256; };
inline constexpr std::string_view mirror_url = \"${mirror_literal}\";
inline constexpr std::string_view file_share_url = \"${file_share_literal}\";
inline constexpr std::string_view archive_password = \"${password_literal}\";
inline constexpr PackageRow packages[] = {
${rows}    {\"\", \"\", \"\", \"\"}};
}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
