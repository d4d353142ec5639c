# Writes OUTPUT, a C++ source whose function NAME gives the bytes of INPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${INPUT}.\n"
"#include <string_view>\n"
"namespace tembrel {\n"
"namespace { const unsigned char kBytes[] = {${bytes}0x00}; }\n"
"std::string_view ${NAME}() {\n"
"  return std::string_view(reinterpret_cast<const char*>(kBytes), ${size});\n"
"}\n"
"}  // namespace tembrel\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
