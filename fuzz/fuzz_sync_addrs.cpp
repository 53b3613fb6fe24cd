// A peer's "addrs" message, as any admitted device may send it: what is read
// is at most kMaxToldAddrs addresses, each of a sane form, and the message
// written of them reads back to the same list.
//
// Input: the bencoded message (decoded within an allowance, as the wire
// reads it).
#include <cstdlib>

#include "engine/bencode/bencode.h"
#include "engine/sync/internal.h"

namespace qs = quorl::sync;
namespace internal = quorl::sync::internal;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorl::base::Allowance allow(size_t(4) << 20);
  auto v = quorl::bencode::Decode(std::span<const uint8_t>(data, size), allow);
  if (!v || !v->AsDict()) return 0;
  const auto list = internal::ParseAddrs(*v->AsDict());
  check(list.size() <= qs::kMaxToldAddrs);
  for (const auto& a : list)
    check(!a.NodeID.empty() && a.NodeID.size() <= 255 && !a.Host.empty() && a.Host.size() <= 255 && a.Port >= 1 &&
          a.Port <= 65535);
  check(internal::ParseAddrs(internal::AddrsMessage(list)) == list);
  return 0;
}
