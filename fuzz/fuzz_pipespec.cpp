// Pipeline specs arrive from console users and from peers: any bytes must be
// refused with an error or give a spec that validates without fault and
// writes back to a text that reads as the same spec.
#include <cstdlib>
#include <string_view>

#include "engine/pipespec/pipespec.h"

namespace p = quorl::pipespec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = p::Decode(text);
  if (!s) return 0;
  const p::Result r = p::Validate(*s);
  if (r.OK != r.Errors.empty()) std::abort();
  (void)p::SourceShards(*s);
  (void)p::SourcePartition(*s);
  auto out = p::Encode(*s);
  if (!out) std::abort();  // decoded numbers are finite
  auto back = p::Decode(*out);
  if (!back) std::abort();
  auto again = p::Encode(*back);
  if (!again || *again != *out) std::abort();
  return 0;
}
