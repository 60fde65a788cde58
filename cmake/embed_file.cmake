# Writes a header with the bytes of INPUT as `inline constexpr unsigned char NAME[]`.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes ${hex})
file(WRITE ${OUTPUT} "// Generated from ${INPUT}\n#pragma once\nnamespace deskforge {\ninline constexpr unsigned char ${NAME}[] = {${bytes}};\n}\n")
