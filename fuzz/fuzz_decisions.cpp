// Head files come from the library, written by any node: any bytes must be
// refused with an error or give a head that writes back to a file that reads
// the same, and that decides a vector of its length without fault.
#include <bit>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/decisions/decisions.h"

namespace d = quorl::decisions;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto h = d::ParseHead(text);
  if (!h) return 0;
  auto out = h->Marshal();
  if (!out) std::abort();  // a parsed head holds only finite numbers
  auto back = d::ParseHead(*out);
  if (!back) std::abort();
  auto again = back->Marshal();
  if (!again || *again != *out) std::abort();
  // Heads with rows of a reasonable length decide a vector of ones.
  if (h->Dims <= 4096) {
    const std::vector<double> v(static_cast<size_t>(h->Dims), 1.0);
    auto dec = h->Decide(v);
    if (!dec || dec->Probs.size() != h->Labels.size() || dec->Bits().size() != 4 + 8 * h->Labels.size())
      std::abort();
  }
  return 0;
}
