# cmake -DDIR=<page folder> -DMODULES=<a.js|b.js|...> -DSTYLES=<a.css|...> -DOUT=<file.cpp> -P embed.cmake
#   Joins the console page into one document and writes it as the console's
#   embedded page. index.html holds the two markers "/*@style@*/" and
#   "/*@script@*/": the first takes the style sheets joined in the order
#   given, the second the ES modules in
#   the order given, each without its import lines and "export" words, so
#   the modules share the one module scope of the page's single script.
#   Import lines must stay on one line. The script's and the style's byte
#   ranges go beside the page, for the hashes of its security policy.
cmake_minimum_required(VERSION 3.25)
file(READ ${DIR}/index.html doc)
string(REPLACE "|" ";" sheets "${STYLES}")
set(css "")
foreach(c IN LISTS sheets)
  file(READ ${DIR}/${c} sheet)
  string(APPEND css "${sheet}")
endforeach()
string(REPLACE "|" ";" mods "${MODULES}")
set(js "")
foreach(m IN LISTS mods)
  file(READ ${DIR}/${m} src)
  set(src "\n${src}")
  if(src MATCHES "\nimport [^\n]*[^;\n]\n")
    message(FATAL_ERROR "${m}: an import must stay on one line and end with ';'")
  endif()
  string(REGEX REPLACE "\nimport [^\n]*" "\n" src "${src}")
  # The modules share one scope: a top-level name declared twice would stop
  # the whole script at load.
  string(REGEX MATCHALL "\n(export )?(async )?(function\\*?|const|let|class) [A-Za-z_$][A-Za-z0-9_$]*" decls "${src}")
  foreach(decl IN LISTS decls)
    string(REGEX REPLACE ".* " "" name "${decl}")
    if(name IN_LIST seen)
      message(FATAL_ERROR "${m}: the top-level name '${name}' is declared by another module too")
    endif()
    list(APPEND seen ${name})
  endforeach()
  string(REGEX REPLACE "\nexport " "\n" src "${src}")
  string(APPEND js "// ---- ${m}${src}")
endforeach()
string(TOLOWER "${js}${css}" low)
string(FIND "${low}" "</script" bad1)
string(FIND "${low}" "</style" bad2)
if(NOT bad1 EQUAL -1 OR NOT bad2 EQUAL -1)
  message(FATAL_ERROR "the page's script or style holds a closing tag")
endif()

string(FIND "${doc}" "/*@style@*/" styleAt)
string(FIND "${doc}" "/*@script@*/" scriptAt)
if(styleAt EQUAL -1 OR scriptAt EQUAL -1 OR scriptAt LESS styleAt)
  message(FATAL_ERROR "index.html needs /*@style@*/ before /*@script@*/")
endif()
string(LENGTH "${css}" styleLen)
string(LENGTH "${js}" scriptLen)
string(REPLACE "/*@style@*/" "${css}" doc "${doc}")
string(FIND "${doc}" "/*@script@*/" scriptAt)
string(REPLACE "/*@script@*/" "${js}" doc "${doc}")

string(SHA256 sum "${doc}")
file(WRITE ${OUT}.html "${doc}")
file(READ ${OUT}.html hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUT}.tmp
"// Generated from engine/ui/page by embed.cmake (page ${sum}).\n#include \"engine/ui/internal.h\"\n\nnamespace quorl::ui {\n\nnamespace {\nconstexpr char kPage[] = {${bytes}};\n}  // namespace\n\nstd::string_view PageBytes() { return {kPage, sizeof kPage}; }\nstd::string_view PageStyle() { return PageBytes().substr(${styleAt}, ${styleLen}); }\nstd::string_view PageScript() { return PageBytes().substr(${scriptAt}, ${scriptLen}); }\n\n}  // namespace quorl::ui\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
