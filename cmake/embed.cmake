# Turns data files into a C++ source of string_views (run in script mode by kovra_embed).
file(WRITE ${HEADER} "// Generated: embedded data files.\n#pragma once\n#include <string_view>\nnamespace ${NS} {\n")
file(WRITE ${SOURCE} "// Generated: embedded data files.\n#include <string_view>\nnamespace ${NS} {\n")
foreach(path IN LISTS FILES)
  get_filename_component(name ${path} NAME)
  string(MAKE_C_IDENTIFIER ${name} ident)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  file(APPEND ${HEADER} "extern const std::string_view ${ident};\n")
  file(APPEND ${SOURCE} "static const char ${ident}_bytes[] = {${bytes} 0};\n"
                        "extern const std::string_view ${ident};\n"
                        "const std::string_view ${ident}{${ident}_bytes, ${size}};\n")
endforeach()
file(APPEND ${HEADER} "}\n")
file(APPEND ${SOURCE} "}\n")
