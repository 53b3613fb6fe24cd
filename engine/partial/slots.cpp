// Partial slots and peer health: the two pieces of process-wide state every
// scatter query of this process shares.
#include <condition_variable>

#include "engine/lake/settings.h"
#include "engine/lake/sqlhelp.h"
#include "engine/partial/internal.h"
#include "engine/partial/partial.h"

namespace quorl::partial {

namespace b = quorl::base;

namespace {

// The bounded queue of slot tokens: its capacity is fixed by the first use.
struct slotQueue {
  std::mutex mu;
  std::condition_variable freed;
  int64_t capacity = 0;
  int64_t held = 0;
  int64_t waiting = 0;
};

// The queue is created on first use and never deleted, so a slot released late in process exit
// still finds a live mutex. Its capacity is read only then.
slotQueue& slots() {
  static auto* q = [] {
    auto* s = new slotQueue();
    s->capacity = partialSlots();
    return s;
  }();
  return *q;
}

}  // namespace

namespace internal {

int64_t slotWaiters() {
  auto& q = slots();
  std::lock_guard lk(q.mu);
  return q.waiting;
}

int64_t slotsHeld() {
  auto& q = slots();
  std::lock_guard lk(q.mu);
  return q.held;
}

}  // namespace internal

int64_t partialSlots() { return lake::partialSlots(); }

// Rounds up, with inputs below 1 counted as 1: 8 cores over 3 slots give (8 + 3 - 1) / 3 = 3
// threads each, so the shares can add up to more than the cores.
int64_t partialThreadShare(int64_t cores, int64_t slots) {
  const int64_t c = std::max<int64_t>(cores, 1), n = std::max<int64_t>(slots, 1);
  return std::max<int64_t>(1, (c + n - 1) / n);
}

PartialSlot& PartialSlot::operator=(PartialSlot&& o) noexcept {
  if (this != &o) {
    // A slot already held here goes back first; overwriting the flag alone would leave it counted
    // as held for good.
    Release();
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

void PartialSlot::Release() {
  // Clearing the flag as it is read makes a second call, or one on a moved-from slot, do nothing.
  if (!std::exchange(held_, false)) return;
  auto& q = slots();
  {
    std::lock_guard lk(q.mu);
    --q.held;
  }
  q.freed.notify_one();
}

PartialSlot acquirePartialSlot() {
  auto& q = slots();
  std::unique_lock lk(q.mu);
  ++q.waiting;
  // The test and the increment below happen under one lock, so two woken threads cannot both take
  // the last slot.
  q.freed.wait(lk, [&] { return q.held < q.capacity; });
  --q.waiting;
  ++q.held;
  PartialSlot s;
  s.held_ = true;
  return s;
}

// ------------------------------------------------------------- peer health

void notePeerTransportFailureAt(std::string_view nodeID, b::SteadyTime now) {
  if (nodeID.empty()) return;
  lake::peerFailAt().Set(std::string(nodeID), now);
}

void notePeerTransportFailure(std::string_view nodeID) {
  notePeerTransportFailureAt(nodeID, std::chrono::steady_clock::now());
}

void notePeerAlive(std::string_view nodeID) {
  if (nodeID.empty()) return;
  lake::peerFailAt().Erase(std::string(nodeID));
}

bool peerRecentlyFailedAt(std::string_view nodeID, b::SteadyTime now) {
  if (nodeID.empty()) return false;
  return lake::peerFailAt().With([&](auto& m) {
    auto it = m.find(nodeID);
    if (it == m.end()) return false;
    // An entry exactly peerCooldown old still counts as failed; an older one is erased by the
    // lookup that finds it.
    if (now - it->second <= peerCooldown) return true;
    m.erase(it);
    return false;
  });
}

bool peerRecentlyFailed(std::string_view nodeID) {
  return peerRecentlyFailedAt(nodeID, std::chrono::steady_clock::now());
}

// Keeps the given order within each group and drops nobody: with A failed, A, B, C becomes B, C,
// A. Null entries and those without a peer count as live.
std::vector<participant*> liveFirst(const std::vector<participant*>& parts) {
  std::vector<participant*> live, failed;
  for (participant* p : parts) {
    const bool down = p && p->peer && peerRecentlyFailed(p->peer->NodeID);
    (down ? failed : live).push_back(p);
  }
  if (live.empty()) return parts;
  live.insert(live.end(), failed.begin(), failed.end());
  return live;
}

}  // namespace quorl::partial
