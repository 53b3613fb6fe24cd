// The top-level key scanner over object texts from documents put raw. Views
// must lie inside the text; on compact JSON (as the writer makes it) a key
// held once with a text value must decode as a JSON parser decodes it.
//
// Input: one byte giving the key's length, the key, then the object text.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "engine/jsonkey/jsonkey.h"

namespace jk = quorl::jsonkey;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t klen = std::min<size_t>(data[0] % 16, size - 1);
  const std::string key(reinterpret_cast<const char*>(data + 1), klen);
  const std::string text(reinterpret_cast<const char*>(data + 1 + klen), size - 1 - klen);
  const std::string_view tv(text);

  const jk::TopLevel top = jk::TopLevelValue(tv, key);
  if (top.Count < 0) std::abort();
  if (!top.Value.empty() && (top.Value.data() < tv.data() || top.Value.data() + top.Value.size() > tv.data() + tv.size()))
    std::abort();
  for (size_t i = 0; i < std::min<size_t>(tv.size(), 64); ++i)
    if (jk::SkipValue(tv, i) > tv.size()) std::abort();

  const auto got = jk::StringValue(tv, key);
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.dump() != text) return 0;
  auto it = j.find(key);
  const bool once = it != j.end() && it->is_string() && top.Count == 1;
  if (once && (!got || *got != it->get<std::string>())) std::abort();
  if (got && !once) std::abort();
  return 0;
}
