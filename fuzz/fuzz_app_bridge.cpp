// The browser bridge's readers of outside input: the native-messaging frames
// the browser writes (and the loopback server reads), the JSON of requests,
// responses, envelopes and bridge.json, and the matching of stored entry
// addresses against the page a browser names. Records that decode must
// encode and decode back to the same text.
//
// Input: one byte choosing the reader and the read size, then the bytes.
#include <cstdlib>
#include <cstring>

#include "internal/bridge/bridge.h"
#include "internal/bridge/internal.h"

namespace b = quorl::base;
namespace br = brindlock::bridge;

namespace {

template <class T>
void roundTrip(std::string_view json) {
  T rec{};
  if (!br::decode(json, rec)) return;
  const std::string once = br::encode(rec);
  T again{};
  if (!br::decode(once, again) || br::encode(again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (sel % 4) {
    case 0: {
      // Frames in pieces of 1 to 32 bytes, until the input ends.
      const size_t chunk = 1 + (sel >> 2) % 32;
      size_t off = 0;
      br::ReadSome read = [&](std::span<uint8_t> buf) -> b::Result<size_t> {
        if (off == text.size()) return b::Fail(quorl::stream::ErrEOF);
        const size_t n = std::min({buf.size(), text.size() - off, chunk});
        std::memcpy(buf.data(), text.data() + off, n);
        off += n;
        return n;
      };
      for (int i = 0; i < 8; ++i) {
        br::Envelope e;
        if (!br::readMessage(read, e)) break;
      }
      break;
    }
    case 1:
      switch ((sel >> 2) % 4) {
        case 0: roundTrip<br::Request>(text); break;
        case 1: roundTrip<br::Response>(text); break;
        case 2: roundTrip<br::Envelope>(text); break;
        default: roundTrip<br::Address>(text); break;
      }
      break;
    default: {
      // An entry's address and a page, split at the first line feed.
      const size_t nl = text.find('\n');
      const std::string_view entry = text.substr(0, nl), page = nl == text.npos ? "" : text.substr(nl + 1);
      (void)br::Matches(entry, page);
      (void)br::Site(page);
      break;
    }
  }
  return 0;
}
