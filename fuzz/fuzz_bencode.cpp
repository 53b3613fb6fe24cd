// Decodes arbitrary bytes as bencoding. Whatever decodes must encode and
// decode back to the same value; nothing may crash, overflow the stack or
// allocate beyond the input.
#include <cstdlib>

#include "engine/bencode/bencode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = quorl::bencode::Decode(in);
  if (!v) return 0;
  auto out = quorl::bencode::Encode(*v);
  if (!out) std::abort();  // decoded values are always encodable
  if (out->size() > size) std::abort();  // canonical form is never longer
  auto back = quorl::bencode::Decode(*out);
  if (!back || !(*back == *v)) std::abort();
  return 0;
}
