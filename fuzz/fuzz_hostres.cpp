// Host resource reports travel in every peer's hello and land in the
// known-peers table: any text must read without fault into a report whose
// figures are finite, whatever it holds.
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "engine/hostres/hostres.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [rep, known] = quorl::hostres::Parse(text);
  (void)known;
  if (!std::isfinite(rep.SpareCores())) std::abort();
  return 0;
}
