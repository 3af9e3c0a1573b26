# Writes OUT, a C++ source whose deployment_record() answers the text of RECORD
# ({} when the file is missing).
if(EXISTS "${RECORD}")
  file(READ "${RECORD}" hex HEX)
else()
  set(hex "7b7d")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp" "// Generated from the deployment record; do not edit.\n#include \"desktop/boot/config.hpp\"\n\nnamespace velnar::desktop::boot {\nnamespace {\nconst char kRecord[] = {${bytes}};\n}  // namespace\n\nstd::string_view deployment_record() { return std::string_view(kRecord, sizeof kRecord); }\n\n}  // namespace velnar::desktop::boot\n")
file(RENAME "${OUT}.tmp" "${OUT}")
