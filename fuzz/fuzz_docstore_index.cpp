// Index definitions as a peer's catalogue or a user's request carries them.
// The text of a definition that parses must read back to the same text.
#include <cstdlib>

#include "engine/docstore/docstore.h"

namespace ds = quorl::docstore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto specs = ds::ParseIndexSpecs(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!specs) return 0;
  for (const auto& s : *specs) {
    const std::string once = ds::indexSpecJSON(s);
    auto again = ds::ParseIndexSpecs(once);
    if (!again || again->size() != 1 || ds::indexSpecJSON(again->front()) != once) std::abort();
  }
  return 0;
}
