// The decoders of peer bytes that can build far more than they read: the
// bencode of an extension message, a compressed ops frame and the op list
// inside it, and a version vector. Each decodes within a small allowance,
// and the target runs with a malloc limit (set below, unless the command
// line sets one) so a decoder that builds past its allowance without
// counting it is a finding, not a slow run.
//
// Input: one byte choosing the decoder, then its bytes.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/bencode/bencode.h"
#include "engine/ops/ops.h"
#include "engine/sync/internal.h"

namespace b = quorl::base;
namespace qs = quorl::sync;
namespace internal = quorl::sync::internal;

namespace {

// What each decode may build: far below the malloc limit, so only a decoder
// that spends nothing for what it builds can reach that.
constexpr size_t kAllowance = 1 << 20;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i)
    if (std::strncmp((*argv)[i], "-malloc_limit_mb=", 17) == 0) return 0;
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  static char limit[] = "-malloc_limit_mb=64";
  args.insert(args.begin() + 1, limit);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  b::Allowance allow(kAllowance);
  bool decoded = false;
  switch (data[0] % 4) {
    case 0:
      decoded = bool(quorl::bencode::Decode(text, allow));
      break;
    case 1: {
      // A compressed frame: what it inflates to and the list it holds share
      // one allowance, as a session's do.
      auto body = qs::OpsBody({{"t", "ops"}, {"z", std::string(text)}}, allow);
      decoded = body && quorl::ops::ListFromJSON(*body, allow);
      break;
    }
    case 2:
      decoded = bool(quorl::ops::ListFromJSON(text, allow));
      break;
    case 3:
      decoded = bool(internal::ParseVector(text, allow));
      break;
  }
  // A decode that went through never passed its allowance: one that was
  // told no and built on regardless would end here.
  check(!decoded || (!allow.Refused() && allow.Spent() <= kAllowance));
  return 0;
}
