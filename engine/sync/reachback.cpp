// Reach-back probing: can this node dial a peer back.
#include <thread>

#include "engine/base/threads.h"
#include "engine/sync/internal.h"

namespace quorl::sync {

namespace b = quorl::base;

struct Reachback::State {
  std::string host;
  int64_t port = 0;
  bool known = false;
  bool ok = false;
  b::SteadyTime at{};
  bool probing = false;
};

namespace {

// Where to dial a peer back, the first that applies: the address it
// advertises, the one the Address hook knows, the connection's host with
// the announced sync port, then with the listening port.
std::pair<std::string, int64_t> candidate(const HelloInfo& h,
                                          const std::function<std::pair<std::string, int64_t>(const std::string&)>& address) {
  if (!h.Addr.empty() && h.AddrPort > 0) return {h.Addr, h.AddrPort};
  if (address) {
    auto [host, port] = address(h.NodeID);
    if (!host.empty() && port > 0) return {host, port};
  }
  if (!h.Host.empty() && h.Port > 0) return {h.Host, h.Port};
  if (!h.Host.empty() && h.ListenPort > 0) return {h.Host, h.ListenPort};
  return {"", 0};
}

}  // namespace

Reachback::Reachback() { std::tie(ctx_, cancel_) = b::Context::WithCancel(b::Context::Background()); }

Reachback::~Reachback() {
  cancel_();
  WaitProbes();
}

void Reachback::WaitProbes() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return running_ == 0; });
}

b::SteadyTime Reachback::now() const { return Now ? Now() : std::chrono::steady_clock::now(); }

void Reachback::Note(const HelloInfo& h) {
  if (h.NodeID.empty()) return;
  // The hook runs outside the lock: it may read the store.
  auto [host, port] = candidate(h, Address);
  const b::SteadyTime t = now();
  std::unique_lock lk(mu_);
  State& st = v_[h.NodeID];
  if (port <= 0 && !st.host.empty()) {
    host = st.host;
    port = st.port;
  }
  if (port > 0) {
    const bool moved = host != st.host || port != st.port;
    const b::Duration trust = (!st.known || st.ok) ? kReachFresh : kReachRetry;
    if ((st.known && !moved && t - st.at < trust) || st.probing) return;
    // A verdict about another address says nothing about this one.
    if (moved) st.known = false;
    st.host = host;
    st.port = port;
    st.probing = true;
    running_++;
    lk.unlock();
    // The count keeps this object until the probe's last touch; the
    // thread's own end is joined with the process's.
    b::ProcessThreads().Go([this, id = h.NodeID, host = std::move(host), port = port] { probe(id, host, port); });
    return;
  }
  if (!st.known || st.ok) internal::Logf(Log, "reachback: %s… named no address to dial back", h.NodeID.substr(0, 10));
  st.known = true;
  st.ok = false;
  st.at = t;
}

void Reachback::probe(const std::string& nodeID, const std::string& host, int64_t port) {
  const b::Status got = dial(host, port);
  const b::SteadyTime t = now();
  std::unique_lock lk(mu_);
  if (auto it = v_.find(nodeID); it != v_.end()) {
    State& st = it->second;
    const bool wasKnown = st.known, wasOK = st.ok;
    st.probing = false;
    st.known = true;
    st.ok = got.has_value();
    st.at = t;
    if (!wasKnown || wasOK != st.ok) {
      if (got)
        internal::Logf(Log, "reachback: %s… is dialable at %s:%d", nodeID.substr(0, 10), host, port);
      else
        internal::Logf(Log, "reachback: cannot dial %s… at %s:%d (%v) — it needs a reverse channel",
                       nodeID.substr(0, 10), host, port, got.error());
    }
  }
  // The last touch of this object: the destructor may run as soon as the
  // count reaches zero.
  running_--;
  idle_.notify_all();
}

b::Status Reachback::dial(const std::string& host, int64_t port) {
  if (Dial) return Dial(host, port, kReachProbeTimeout);
  if (port <= 0 || port > 65535) return b::Failf("bad port %d", port);
  auto c = stream::DialTCP(host, static_cast<int>(port), kReachProbeTimeout, ctx_);
  if (!c) return b::Fail(c.error());
  (void)(*c)->Close();
  return {};
}

std::pair<bool, bool> Reachback::WantsReverse(const std::string& nodeID) {
  std::lock_guard lk(mu_);
  auto it = v_.find(nodeID);
  if (it == v_.end() || !it->second.known) return {false, false};
  return {!it->second.ok, true};
}

std::map<std::string, bool> Reachback::Verdicts() {
  std::map<std::string, bool> out;
  std::lock_guard lk(mu_);
  for (const auto& [id, st] : v_)
    if (st.known) out[id] = st.ok;
  return out;
}

}  // namespace quorl::sync
