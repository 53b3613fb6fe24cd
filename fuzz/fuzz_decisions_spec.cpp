// Decision specifications are documents any node of the library writes,
// and System One requests come from the console's clients: any text must
// decode or be refused with an error, never a fault.
//
// Input: one byte choosing what to read, then the JSON text.
#include <string_view>

#include "engine/decisions/decisions.h"

namespace d = quorl::decisions;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0)
    (void)d::ParseSpec(text);
  else
    (void)d::ParseSystemOne(text);
  return 0;
}
