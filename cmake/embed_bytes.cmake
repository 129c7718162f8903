# Writes the bytes of IN as a C++ array: OUT defines NAME in namespace NS,
# a function answering them as a span.
# cmake -DIN=<file> -DOUT=<file.cc> -DNS=<namespace> -DNAME=<function> -P embed_bytes.cmake
get_filename_component(in_name "${IN}" NAME)
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${in_name}; do not edit.\n"
  "#include <cstdint>\n#include <span>\n\n"
  "namespace ${NS} {\n"
  "namespace {\nconstexpr std::uint8_t kBytes[] = {\n${bytes}\n};\n}  // namespace\n"
  "std::span<const std::uint8_t> ${NAME}() { return kBytes; }\n"
  "}  // namespace ${NS}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
