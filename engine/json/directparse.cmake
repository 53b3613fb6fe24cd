# Fails when code outside engine/json parses JSON with the library's own
# calls (parse, sax_parse, accept, the binary formats, the _json literal)
# rather than through engine/json, whose entries bound the nesting of what
# comes from outside. Tests, their helpers and the test stand-in server
# parse what the code under test wrote, and may. Our DuckDB program links
# none of the engine's libraries and bounds its one parse itself.
set(found "")
set(count 0)
foreach(top engine internal cmd tools)
  file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/${top}/*.cpp" "${ROOT}/${top}/*.h" "${ROOT}/${top}/*.hpp")
  foreach(f ${files})
    if(f MATCHES "^engine/json/" OR f MATCHES "_test\\.cpp$" OR f MATCHES "_test_util\\.h$"
       OR f MATCHES "^engine/embed/standin/" OR f MATCHES "/node_modules/" OR f STREQUAL "tools/duckdb/main.cpp")
      continue()
    endif()
    math(EXPR count "${count} + 1")
    file(STRINGS "${ROOT}/${f}" lines)
    set(n 0)
    foreach(line IN LISTS lines)
      math(EXPR n "${n} + 1")
      if(line MATCHES "(^|[^A-Za-z0-9_])(json|Json|JSON|Value|Ordered|J|ordered_json|basic_json)[ \t]*::[ \t]*(parse|sax_parse|accept|from_cbor|from_msgpack|from_bson|from_ubjson|from_bjdata)[ \t]*[(<]"
         OR line MATCHES "\"_json([^A-Za-z0-9_]|$)")
        list(APPEND found "${f}:${n}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(found)
  string(REPLACE ";" "\n  " shown "${found}")
  message(FATAL_ERROR "JSON parsed outside engine/json, without its depth limit (use json::Parse, "
                      "ParseOrDiscarded, ParseFiltered, ParseEvents or Check):\n  ${shown}")
endif()
message(STATUS "JSON parses: ${count} files read, every parse through engine/json")
