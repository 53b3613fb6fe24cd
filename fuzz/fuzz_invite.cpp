// Invitation links and reply codes, as pasted by a user or sent by a
// joiner. A reply code that parses must write and read back to itself.
//
// Input: one byte choosing the reader, then the text.
#include <cstdlib>

#include "engine/invite/invite.h"

namespace inv = quorl::invite;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    (void)inv::Parse(text);
    return 0;
  }
  auto r = inv::ParseReply(text);
  if (!r) return 0;
  auto again = inv::ParseReply(inv::FormatReply(*r));
  if (!again || inv::FormatReply(*again) != inv::FormatReply(*r)) std::abort();
  return 0;
}
