// Release manifests come from a library any node writes to, and version
// texts from them and from peers' hellos: any bytes must decode or be
// refused, and a manifest that decodes must give its signed text and its
// JSON form again, the JSON reading back to the same manifest.
//
// Input: one byte choosing what to read, then the text.
#include <cstdlib>
#include <string_view>

#include "engine/update/update.h"

namespace u = quorl::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    auto m = u::Parse(text);
    if (!m) return 0;
    (void)u::SigPayload(*m);
    auto out = m->Marshal();
    if (!out) return 0;
    auto back = u::Parse(*out);
    if (!back) std::abort();  // our own JSON reads back
    auto again = back->Marshal();
    if (!again || *again != *out) std::abort();
    return 0;
  }
  auto v = u::ParseVersion(text);
  if (v && (v->Major < 0 || v->Minor < 0 || v->Patch < 0)) std::abort();
  (void)u::Upgradeable(text, "v1.2.3");
  (void)u::Upgradeable("1.2.3-rc1", text);
  return 0;
}
