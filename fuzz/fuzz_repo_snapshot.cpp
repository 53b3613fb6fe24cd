// A peer's snapshot image: bounded gunzip, then the image's decoding. A
// decoded image must encode to a text that decodes to the same encoding.
//
// Input: one byte choosing compressed or plain, then the image.
#include <cstdlib>

#include "engine/repo/repo.h"

namespace repo = quorl::repo;

namespace {

// Far below the store's own bound: what matters is that the bound holds.
constexpr size_t kFuzzLimit = 4u << 20;

void decode(std::string_view text) {
  auto s = repo::DecodeSnapshot(text);
  if (!s) return;
  auto once = repo::EncodeSnapshot(*s);
  if (!once) return;
  auto again = repo::DecodeSnapshot(*once);
  if (!again) std::abort();
  auto twice = repo::EncodeSnapshot(*again);
  if (!twice || *twice != *once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> body(data + 1, size - 1);
  if (data[0] & 1) {
    auto text = repo::Gunzip(body, kFuzzLimit);
    if (!text) return 0;
    if (text->size() > kFuzzLimit) std::abort();
    decode(*text);
  } else {
    decode(quorl::base::AsText(body));
  }
  return 0;
}
