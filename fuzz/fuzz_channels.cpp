// A batch of messages as a peer sends it ("chan-put" msgs, "chan-wait"
// answers): hostile text. Decoding must not crash or fail part way; what
// decodes must encode to a text that decodes to the same messages, and
// encoding that again must give the same bytes.
#include <cstdlib>
#include <string_view>

#include "engine/channels/channels.h"

namespace ch = quorl::channels;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msgs = ch::DecodeMessages(text);
  if (!msgs) {
    if (msgs.error().Message().rfind("messages are not a JSON array: ", 0) != 0) std::abort();
    return 0;
  }
  for (const auto& m : *msgs)
    if (m.ID.empty()) std::abort();
  const std::string once = ch::EncodeMessages(*msgs);
  auto back = ch::DecodeMessages(once);
  if (!back || back->size() != msgs->size()) std::abort();
  for (size_t i = 0; i < back->size(); ++i) {
    const ch::Message& x = (*msgs)[i];
    const ch::Message& y = (*back)[i];
    if (x.ID != y.ID || x.From != y.From || x.To != y.To || x.Channel != y.Channel || x.Seq != y.Seq ||
        x.Attachments.size() != y.Attachments.size())
      std::abort();
  }
  if (ch::EncodeMessages(*back) != once) std::abort();
  return 0;
}
