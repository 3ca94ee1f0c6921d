# Writes a C++ source that holds the PNG files FILES (pixel sizes SIZES) as
# byte arrays, for quillora::icons::program_icons().
set(body "// Generated from the program's icon source; do not edit.\n#include \"icons/program_icons.h\"\n\nnamespace quillora::icons {\nnamespace {\n")
set(entries "")
set(index 0)
foreach(file size IN ZIP_LISTS FILES SIZES)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const uint8_t kIcon${index}[] = {${bytes}};\n")
  string(APPEND entries "    {${size}, kIcon${index}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "const IconImage kIcons[] = {\n${entries}};\n}  // namespace\n\n"
  "std::span<const IconImage> program_icons() { return kIcons; }\n\n}  // namespace quillora::icons\n")
file(WRITE "${OUT}" "${body}")
