// Manifests that arrive from other nodes (table and collection versions) or
// are read from a store's folder (store manifests). A store manifest that
// decodes must encode and decode back to the same text.
//
// Input: one byte choosing the reader, then the manifest's text.
#include <cstdlib>

#include "engine/lake/catalog.h"
#include "engine/lake/stores.h"

namespace lk = quorl::lake;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    (void)lk::ParseManifest(text);
    return 0;
  }
  auto m = lk::DecodeStoreManifest(text);
  if (!m) return 0;
  auto once = lk::EncodeStoreManifest(*m);
  if (!once) return 0;
  auto again = lk::DecodeStoreManifest(*once);
  if (!again) std::abort();
  auto twice = lk::EncodeStoreManifest(*again);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
