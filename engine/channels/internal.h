// What the files of the channel hub share: the per-channel state, the
// recorder's marks and the message codec.
#pragma once

#include <future>
#include <optional>

#include "engine/channels/channels.h"
#include "engine/json/json.h"

namespace quorl::channels {

// One channel's state in memory, loaded on its first use in a process.
struct Hub::Hot {
  std::vector<Message> pending;  // outbox messages not yet settled, in sender order
  std::vector<Message> ring;     // the latest inbox messages, at most 512, in receive order
  int64_t ringFrom = 0;          // the ring holds every inbox message whose RSeq is above this
  std::map<std::string, int64_t> seen;  // sender -> highest Seq accepted
  // The outbox held more queued messages than one load takes: the rest (all
  // above loadedTo) are loaded when the pending list drains, and new sends
  // wait in the outbox for that instead of joining the list out of order.
  bool truncated = false;
  int64_t loadedTo = 0;
};

// One queued status change of outbox documents; a mark with `done` and no
// ids asks for a flush.
struct Hub::Mark {
  std::string channel;
  std::vector<std::string> ids;
  std::map<std::string, std::string> set;  // field -> JSON text
  std::shared_ptr<std::promise<void>> done;
};

inline constexpr size_t kRing = 512;
inline constexpr size_t kRecentMax = 200;
inline constexpr auto kCollecting = std::chrono::seconds(120);
inline constexpr auto kFlushMax = std::chrono::seconds(30);
inline constexpr auto kRecorderStep = std::chrono::milliseconds(250);

// The first 12 characters (the whole text when shorter).
inline std::string short12(std::string_view s) { return std::string(s.substr(0, 12)); }
// 24 lower-case hex digits from the system's random source.
inline std::string newID() { return base::RandomHex(12); }
// 64 lower-case hexadecimal digits.
bool isLowerHex64(std::string_view s);

// The message as an ordered JSON object (declared key order, empty optional
// keys left out); the body text must be valid JSON (an invalid one is null).
json::Ordered toJSON(const Message& m);
// The stored document of a message.
json::Value toDoc(const Message& m);
// A decoded JSON object back into a message; none when a field has the
// wrong type or "_id" is empty. Unknown keys are ignored.
std::optional<Message> fromJSON(const json::Value& v);
// Document texts into messages, dropping every text that does not decode.
std::vector<Message> fromDocs(const std::vector<std::string>& texts);

// The file extension kept for a media type ("" for most).
std::string_view extFor(std::string_view type);

}  // namespace quorl::channels
