// The public library directory's replies come from a server on the
// network: any bytes must decode into listings or be refused, and a listing
// that decodes writes back to JSON that decodes to the same listing.
//
// Input: one byte choosing a listing or a list, then the reply's body.
#include <cstdlib>
#include <string_view>

#include "engine/directory/directory.h"

namespace d = quorl::directory;

namespace {

void roundTrip(const d::Listing& l) {
  auto back = d::ParseListing(d::ListingJSON(l));
  if (!back || !(back->Entry == l.Entry) || back->PubKey != l.PubKey || back->Sig != l.Sig) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    if (auto l = d::ParseListing(text)) roundTrip(*l);
    return 0;
  }
  if (auto list = d::ParseList(text))
    for (const auto& l : *list) roundTrip(l);
  return 0;
}
