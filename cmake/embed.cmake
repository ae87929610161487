# Writes OUT, a C++ source that defines one std::string_view per file in FILES
# (paths separated by "|"), named after the file (console.html ->
# web::console_html).
string(REPLACE "|" ";" FILES "${FILES}")
set(body "// Generated from the web folder at build time; do not edit.\n#include \"web_files.h\"\n\nnamespace web {\n")
foreach(f IN LISTS FILES)
  get_filename_component(name "${f}" NAME)
  string(REPLACE "." "_" sym "${name}")
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "static const char ${sym}_data[] = {${bytes} 0};\n")
  string(APPEND body "const std::string_view ${sym}{${sym}_data, ${size}};\n")
endforeach()
string(APPEND body "}  // namespace web\n")
file(WRITE "${OUT}" "${body}")
