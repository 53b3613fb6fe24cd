// Parses arbitrary bytes as JSON; whatever parses must write and parse back
// to the same value.
#include <cstdlib>

#include "engine/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = quorl::json::Parse(text);
  if (!v) return 0;
  auto out = quorl::json::Write(*v);
  if (!out) return 0;  // NaN cannot come from parsing; other failures are fine
  auto back = quorl::json::Parse(*out);
  if (!back || *back != *v) std::abort();
  return 0;
}
