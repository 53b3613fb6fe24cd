// Pairing offers: the code a user pastes or scans (its URL query, escapes
// and all) and the frames a device on the network pushes at the offer
// listener. An offer must stay open whatever it is sent.
//
// Input: one byte choosing the reader, then the code or the pushed bytes.
#include <cstdlib>

#include "engine/stream/stream.h"
#include "internal/node/internal.h"
#include "internal/node/node.h"

namespace b = quorl::base;
namespace nd = brindlock::node;

namespace {

std::shared_ptr<nd::Offer>& offer() {
  static auto* o = new std::shared_ptr<nd::Offer>([] {
    auto got = nd::ListenOffer(nd::AnyPort, [] { return std::vector<std::string>{"127.0.0.1"}; });
    if (!got) std::abort();
    return *got;
  }());
  return *o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto code = nd::parseOffer(text);
      if (code && (code->Key.size() != 32 || code->Port <= 0 || code->Addrs.empty())) std::abort();
      break;
    }
    case 1:
      (void)nd::parseQuery(text);
      break;
    default: {
      auto& o = offer();
      auto c = quorl::stream::DialTCP("127.0.0.1", o->Port(), std::chrono::seconds(5));
      if (!c) break;
      // The end of the stream follows the bytes at once: the offer reads what
      // it takes, refuses it and stays open for the next device.
      (void)quorl::stream::WriteAll(**c, b::AsBytes(text));
      (void)(*c)->Close();
      if (o->Ended()) std::abort();
      break;
    }
  }
  return 0;
}
