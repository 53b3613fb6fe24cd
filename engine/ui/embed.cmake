# cmake -DIN=<file> -DOUT=<file.cpp> -P embed.cmake
#   Writes the bytes of IN as the console's embedded page.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUT}.tmp
"// Generated from page.html by embed.cmake.\n#include \"engine/ui/internal.h\"\n\nnamespace quorl::ui {\n\nnamespace {\nconstexpr char kPage[] = {${bytes}};\n}  // namespace\n\nstd::string_view PageBytes() { return {kPage, sizeof kPage}; }\n\n}  // namespace quorl::ui\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
