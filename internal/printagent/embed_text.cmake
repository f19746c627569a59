# Turns a text asset into a C++ header that holds its bytes as a std::string_view constant:
#   cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<identifier> -P embed_text.cmake
# A line break after the last line is dropped: editors add one, the asset has none.
foreach(var INPUT OUTPUT NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_text.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "0a$" "" hex "${hex}")
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# Every byte as a hexadecimal escape, so no character of the asset can end the literal.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
get_filename_component(source "${INPUT}" NAME)

file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${source} at build time; edit that file instead.\n"
  "#pragma once\n\n"
  "#include <string_view>\n\n"
  "inline constexpr std::string_view ${NAME}{\"${escaped}\", ${size}};\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
