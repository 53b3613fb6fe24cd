// What the executor's own files share: the lock of each store root's rate
// files, the lock of the in-flight counter and the slot queue's state.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quorl::partial::internal {

// One mutex per store root, held for each read-modify-write of that root's
// rates.json or selfrate.json. Lives as long as the process.
std::mutex& rootLock(const std::string& root);
// Guards the in-flight counter and orders self-rate updates.
std::mutex& selfMu();

// Tasks waiting in acquirePartialSlot now, and slots held (tests).
int64_t slotWaiters();
int64_t slotsHeld();

// A fetch source "host[:port]" as host and port: no port 47801, a port
// that is not an integer from 1 to 65535 47800.
std::pair<std::string, int> splitSource(std::string_view source);

// The SQL with surrounding white space and trailing ";" removed.
std::string trimSQL(std::string_view sql);

}  // namespace quorl::partial::internal
