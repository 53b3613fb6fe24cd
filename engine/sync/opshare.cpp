// The rate at which ops pushed to this node come in: per identity that
// pushes them and per author that signed them, with a shared pool for the
// first burst of identities and authors this node has not seen lately.
//
// Hand-written: a few counting buckets over a bounded map; the byte buckets
// of engine/ratelimit pace streams and wait, where these only count and
// never wait.
#include <algorithm>

#include "engine/sync/internal.h"

namespace quorl::sync::internal {

namespace b = quorl::base;

int64_t OpsPerSecond() {
  const int64_t v = b::EnvInt("QUORL_SYNC_OPS_PER_S", 0);
  return v > 0 ? v : 32;
}

int64_t OpsBurst() {
  const int64_t v = b::EnvInt("QUORL_SYNC_OPS_BURST", 0);
  return v > 0 ? v : 1024;
}

OpShares::OpShares(int64_t rate, int64_t burst, size_t tracked)
    : rate_(double(rate)), burst_(double(burst)), tracked_(tracked) {
  pool_.tokens = kPoolBursts * burst_;
  pool_.at = Clock::now();
}

void OpShares::refill(Bucket& k, Clock::time_point now, double rate, double cap) const {
  const double secs = std::chrono::duration<double>(now - k.at).count();
  k.tokens = std::min(cap, k.tokens + secs * rate);
  k.at = now;
}

OpShares::Bucket& OpShares::bucket(std::map<std::string, Bucket, std::less<>>& m, const std::string& key,
                                   Clock::time_point now) {
  if (auto it = m.find(key); it != m.end()) {
    refill(it->second, now, rate_, burst_);
    return it->second;
  }
  if (m.size() >= tracked_) {
    // Buckets that are full again say nothing a new one would not: they go
    // first; else the one left alone longest.
    auto stale = m.begin();
    for (auto it = m.begin(); it != m.end();) {
      refill(it->second, now, rate_, burst_);
      if (it->second.tokens >= burst_) {
        it = m.erase(it);
        continue;
      }
      if (it->second.used < stale->second.used) stale = it;
      ++it;
    }
    if (m.size() >= tracked_ && !m.empty()) m.erase(stale);
  }
  // A newcomer's first burst comes from the pool every newcomer shares: a
  // crowd of fresh identities, or ops signed by a crowd of made-up authors,
  // shares a few bursts between them instead of each bringing its own. With
  // the pool dry a newcomer still has a second's worth: an honest peer new
  // here is not shut out by a crowd that came before it.
  refill(pool_, now, kPoolBursts * rate_, kPoolBursts * burst_);
  const double drawn = std::min(burst_, std::max(0.0, pool_.tokens));
  pool_.tokens -= drawn;
  const double start = std::max(drawn, std::min(rate_, burst_));
  Bucket& k = m[key];
  k.tokens = start;
  k.at = now;
  return k;
}

bool OpShares::Dry(const std::string& pusher) {
  if (pusher.empty()) return false;
  std::lock_guard lk(mu_);
  auto it = pushers_.find(pusher);
  if (it == pushers_.end()) return false;
  refill(it->second, Clock::now(), rate_, burst_);
  return it->second.tokens < 1;
}

OpShares::Taken OpShares::Take(const std::string& pusher, std::vector<ops::Op>& list) {
  Taken out;
  // Each author's ops in order of sequence: what is taken of an author is
  // the start of what it sent, so the vector this node answers next names
  // exactly where the pusher resumes.
  std::stable_sort(list.begin(), list.end(), [](const ops::Op& a, const ops::Op& b) {
    return a.NodeID != b.NodeID ? a.NodeID < b.NodeID : a.Seq < b.Seq;
  });
  std::lock_guard lk(mu_);
  const auto now = Clock::now();
  const uint64_t tick = ++tick_;
  Bucket* from = pusher.empty() ? nullptr : &bucket(pushers_, pusher, now);
  if (from) from->used = tick;
  std::vector<ops::Op> kept;
  kept.reserve(list.size());
  std::string cut;  // an author whose rest waits
  std::string byKey;
  Bucket* by = nullptr;
  for (auto& op : list) {
    if (!cut.empty() && cut == op.NodeID) {
      ++out.Deferred;
      continue;
    }
    // Ops at or below what the vector names for their author are charged
    // too: the vector says how far an author's ops go, not that every one
    // below is held, and each is checked and stored like any other. Free,
    // they let one identity push ops of sequences below its own newest,
    // from several sessions at once, without end.
    if (!by || byKey != op.NodeID) {
      by = &bucket(authors_, op.NodeID, now);
      by->used = tick;
      byKey = op.NodeID;
    }
    if (by->tokens < 1 || (from && from->tokens < 1)) {
      cut = op.NodeID;
      ++out.Deferred;
      if (from && from->tokens < 1) out.ByPusher = true;
      continue;
    }
    by->tokens -= 1;
    if (from) from->tokens -= 1;
    kept.push_back(std::move(op));
  }
  list = std::move(kept);
  return out;
}

}  // namespace quorl::sync::internal
