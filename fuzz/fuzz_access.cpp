// The access policy file an operator (or anyone who can write it) edits. A
// policy that parses must write and read back to the same policy.
#include <cstdlib>

#include "engine/access/access.h"

namespace ac = quorl::access;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = ac::ParsePolicy(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p) return 0;
  auto again = ac::ParsePolicy(ac::PolicyJSON(*p));
  if (!again || !(*again == *p)) std::abort();
  return 0;
}
