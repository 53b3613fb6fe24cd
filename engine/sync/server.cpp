// The sync server: listener, framing detection, admission, session loop and
// sync slots.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <tuple>
#include <new>
#include <system_error>
#include <thread>

#include "engine/base/threads.h"
#include "engine/keys/keys.h"
#include "engine/mse/mse.h"
#include "engine/ratelimit/ratelimit.h"
#include "engine/secure/secure.h"
#include "engine/sync/internal.h"

namespace quorl::sync {

namespace b = quorl::base;
using internal::Logf;

namespace {

// Read once at program start: a switch for the whole life of the process.
const bool kServerTrace = !b::EnvString("QUORL_SYNC_TRACE").empty();

bool isPeerWire(std::span<const uint8_t> first20) {
  return first20.size() >= 20 && first20[0] == 19 && std::memcmp(first20.data() + 1, "BitTorrent protocol", 19) == 0;
}

bool isSecure(std::span<const uint8_t> first20) {
  return first20.size() >= secure::Magic.size() &&
         std::memcmp(first20.data(), secure::Magic.data(), secure::Magic.size()) == 0;
}

std::string tValue(const bencode::Dict& d) {
  auto it = d.find("t");
  if (it == d.end()) return "<nil>";
  if (const std::string* s = it->second.Str()) return *s;
  if (const int64_t* i = it->second.Int()) return std::to_string(*i);
  return it->second.TypeName();
}

}  // namespace

b::Duration IdleTimeout() {
  const int64_t v = b::EnvInt("QUORL_SYNC_TIMEOUT", 0);
  return v > 0 ? b::Duration(std::chrono::seconds(v)) : b::Duration(std::chrono::seconds(60));
}

int64_t ConnLimit() {
  const int64_t v = b::EnvInt("QUORL_SYNC_CONNS", 0);
  return v > 0 ? v : 128;
}

int64_t internal::SyncSlots() {
  const int64_t v = b::EnvInt("QUORL_SYNC_SLOTS", 0);
  return v > 0 ? v : 3;
}

int64_t internal::ConnsPerHost() {
  const int64_t v = b::EnvInt("QUORL_SYNC_CONNS_PER_HOST", 0);
  return v > 0 ? v : 16;
}

b::Duration internal::HandshakeTimeout() {
  const int64_t v = b::EnvInt("QUORL_SYNC_HANDSHAKE_TIMEOUT", 0);
  const b::Duration d = v > 0 ? b::Duration(std::chrono::seconds(v)) : b::Duration(std::chrono::seconds(10));
  return std::min(d, IdleTimeout());
}

void internal::SmallerStacks() {
#if !defined(__SANITIZE_ADDRESS__)
  static std::once_flag once;
  std::call_once(once, [] {
    // A thread's stack is its own mapping of the default size, often
    // 8 MiB: a crowd of connections, each with its thread, would map more
    // than an address-space cap allows before their memory is counted.
    // Sessions recurse only as deep as their decoders' bounded nesting.
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return;
    size_t size = 0;
    if (pthread_attr_getstacksize(&attr, &size) == 0 && size > kConnStack &&
        pthread_attr_setstacksize(&attr, kConnStack) == 0)
      (void)pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
    // Each malloc arena maps 64 MiB of address space ahead, and the
    // allocator makes up to eight per core as threads come: a few suffice
    // for sessions that spend most of their time on the wire. An arena it
    // cannot map fails some allocation where no session can catch it.
    (void)::mallopt(M_ARENA_MAX, kArenas);
  });
#endif
}

void FitProcessToCrowds() { internal::SmallerStacks(); }

size_t internal::FrameBudgetBytes() {
  const int64_t v = b::EnvInt("QUORL_SYNC_FRAME_BUDGET_MB", 0);
  return v > 0 ? size_t(v) << 20 : size_t(4) * wire::kMaxMessage;
}

// ------------------------------------------------------ making room

int64_t internal::KnownConnsPerHost() {
  const int64_t v = b::EnvInt("QUORL_SYNC_KNOWN_CONNS_PER_HOST", 0);
  return v > 0 ? v : 4 * ConnsPerHost();
}

int64_t internal::HardConnLimit() { return 2 * ConnLimit(); }

int64_t internal::StrangerConnsPerSecond() {
  const int64_t v = b::EnvInt("QUORL_SYNC_STRANGER_CONNS_PER_S", 0);
  return v > 0 ? v : 8;
}

int64_t internal::StrangerConnsBurst() {
  const int64_t v = b::EnvInt("QUORL_SYNC_STRANGER_CONNS_BURST", 0);
  return v > 0 ? v : 32;
}

namespace internal {

namespace {

using Conns = std::map<uint64_t, Placed>;

// A connection is read first for this many bytes, which tell the wire, and
// then, on probation, for the rest of the secure greeting: the magic, the
// ephemeral key and the identity key, sent whole as a peer connects.
constexpr size_t kFirstRead = 20;
constexpr size_t kGreetingAfterFirst = secure::Magic.size() + 2 * secure::kKeySize - kFirstRead;

// Whether `p` has spoken: its first bytes were read, or have arrived and
// wait for a reader that has not had a processor yet.
bool sentFirst(const Placed& p) { return p.spoke || (p.c && p.c->Buffered() >= kFirstRead); }

// The connection of that standing to close to make room, end() when none:
// of `host` when one is named, else of the host that holds the most
// connections, so that a crowd from a few hosts loses first and a host's
// only connection goes last; among those, of the fresh, the silent ones
// first, then the oldest. `newcomer` (the connection being placed, not yet
// in `conns`) counts for its host.
Conns::iterator pick(Conns& conns, const std::map<uint64_t, Placed*>& live, Standing standing,
                     const std::string* host, uint64_t except, const std::string* newcomer = nullptr) {
  uint64_t found = 0;
  bool any = false;
  int64_t bestCount = -1;
  bool bestSilent = false;
  for (const auto& [id, at] : live) {
    const Placed& p = *at;
    if (p.standing != standing || id == except) continue;
    if (host && p.host != *host) continue;
    const int64_t n = p.at->all + (newcomer && p.host == *newcomer ? 1 : 0);
    const bool silent = standing == Standing::Fresh && !sentFirst(p);
    // Ascending ids: an equal candidate met later is younger and loses.
    if (n > bestCount || (n == bestCount && silent && !bestSilent)) {
      found = id;
      any = true;
      bestCount = n;
      bestSilent = silent;
    }
  }
  return any ? conns.find(found) : conns.end();
}

// When `newcomer` holds no connection: one to close of the host that holds
// the most (and more than one), of the lowest standing there, of its node
// that holds the most among those, the oldest first; end() otherwise.
Conns::iterator crowded(Conns& conns, const std::map<uint64_t, Placed*>& live,
                        const std::map<std::string, HostCount, std::less<>>& hosts, const std::string& newcomer) {
  if (auto it = hosts.find(newcomer); it != hosts.end() && it->second.all > 0) return conns.end();
  auto most = std::max_element(hosts.begin(), hosts.end(),
                               [](const auto& x, const auto& y) { return x.second.all < y.second.all; });
  if (most == hosts.end() || most->second.all < 2) return conns.end();
  std::map<std::string, int64_t> byNode;
  for (const auto& [_, p] : live)
    if (p->host == most->first) ++byNode[p->node];
  const Placed* best = nullptr;
  uint64_t found = 0;
  for (const auto& [id, p] : live) {
    if (p->host != most->first) continue;
    if (!best || p->standing < best->standing ||
        (p->standing == best->standing && byNode[p->node] > byNode[best->node]))
      best = p, found = id;
  }
  return best ? conns.find(found) : conns.end();
}

}  // namespace

void ServerState::add(uint64_t id, Placed p) {
  p.cameAt = std::chrono::steady_clock::now();
  auto h = hosts.try_emplace(p.host).first;
  p.at = &h->second;
  ++p.at->refs;
  if (!p.evicted) {
    ++placedCount;
    ++p.at->all;
    if (p.standing != Standing::Known) ++p.at->notKnown;
    if (!p.node.empty()) ++byNode[p.node];
    if (p.standing == Standing::Fresh && p.spoke && !p.probing) ++p.at->handshaking;
    if (p.probing) probers.insert(id);
  }
  const bool counted = !p.evicted;
  auto it = conns.emplace(id, std::move(p)).first;
  if (counted) live.emplace(id, &it->second);
}

void ServerState::uncount(uint64_t id, Placed& p) {
  if (p.evicted) return;
  p.evicted = true;
  live.erase(id);
  --placedCount;
  --p.at->all;
  if (p.standing != Standing::Known) --p.at->notKnown;
  if (p.standing == Standing::Fresh && p.spoke && !p.probing) --p.at->handshaking;
  unprobe(id, p);
  if (!p.node.empty())
    if (auto n = byNode.find(p.node); n != byNode.end() && --n->second <= 0) byNode.erase(n);
}

int64_t ServerState::hostAll(const std::string& host) const {
  auto it = hosts.find(host);
  return it == hosts.end() ? 0 : it->second.all;
}

bool ServerState::stalledHandshake(const std::string& host) const {
  const auto before = std::chrono::steady_clock::now() - kStalledHandshake;
  return std::any_of(live.begin(), live.end(), [&](const auto& e) {
    const Placed& p = *e.second;
    return p.host == host && p.standing == Standing::Fresh && p.spoke && !p.probing && p.cameAt < before;
  });
}

bool ServerState::closedForRoom(uint64_t id) {
  std::lock_guard lk(mu);
  auto it = conns.find(id);
  return it == conns.end() || it->second.evicted;
}

void ServerState::close(Conns::iterator it) {
  uncount(it->first, it->second);
  closings.Close(it->second.c);
}

bool ServerState::strangerTurn(const std::string& host, std::chrono::steady_clock::time_point now) {
  const double rate = double(StrangerConnsPerSecond()), burst = double(StrangerConnsBurst());
  const auto filled = [&](const HostRate& r) {
    return std::min(burst, r.tokens + std::chrono::duration<double>(now - r.at).count() * rate);
  };
  auto it = rates.find(host);
  if (it == rates.end()) {
    if (rates.size() >= kRatedHosts) {
      // Those whose bucket is full again go first (nothing is lost with
      // them); when none is, the one touched longest ago.
      std::erase_if(rates, [&](const auto& e) { return filled(e.second) >= burst; });
      if (rates.size() >= kRatedHosts)
        rates.erase(std::min_element(rates.begin(), rates.end(),
                                     [](const auto& x, const auto& y) { return x.second.at < y.second.at; }));
    }
    it = rates.emplace(host, HostRate{burst, now}).first;
  }
  HostRate& r = it->second;
  r.tokens = filled(r);
  r.at = now;
  if (r.tokens < 1) return false;
  r.tokens -= 1;
  return true;
}

void ServerState::giveTurnBack(const std::string& host) {
  if (auto it = rates.find(host); it != rates.end())
    it->second.tokens = std::min(double(StrangerConnsBurst()), it->second.tokens + 1);
}

bool ServerState::probeRoom(const b::Log& log) {
  if (probers.size() + size_t(probersChecked) < kProbers) return true;
  // One whose greeting has arrived whole has shown it, read or not (see
  // greetedIfArrived: after its first read the rest is all it waits for).
  auto it = conns.end();
  for (uint64_t id : probers)
    if (auto c = conns.find(id); c != conns.end() && !(c->second.c && c->second.c->Buffered() >= kGreetingAfterFirst)) {
      it = c;
      break;
    }
  if (it == conns.end()) return false;
  close(it);
  if (evictions++ % 100 == 0)
    Logf(log, "closing a connection from %s that has not shown its greeting, to make room for another that came "
              "beyond its host's %d connections a second (QUORL_SYNC_STRANGER_CONNS_PER_S)",
         it->second.host, StrangerConnsPerSecond());
  return true;
}

bool ServerState::onProbation(uint64_t id) {
  std::lock_guard lk(mu);
  auto it = conns.find(id);
  return it != conns.end() && it->second.probing;
}

void ServerState::unprobe(uint64_t id, Placed& p) {
  if (!p.probing) return;
  if (p.greeted) --probersChecked;
  else probers.erase(id);
  p.probing = p.greeted = false;
}

void ServerState::greetedIfArrived(uint64_t id, size_t need) {
  std::lock_guard lk(mu);
  auto it = conns.find(id);
  if (it == conns.end() || !it->second.probing || it->second.greeted) return;
  if (need > 0 && (!it->second.c || it->second.c->Buffered() < need)) return;
  probers.erase(id);
  ++probersChecked;
  it->second.greeted = true;
}

void ServerState::greeted(uint64_t id) { greetedIfArrived(id, 0); }

void ServerState::probed(uint64_t id, bool letOn) {
  std::lock_guard lk(mu);
  auto it = conns.find(id);
  if (it == conns.end() || !it->second.probing) return;
  Placed& p = it->second;
  unprobe(id, p);
  // From here on it is a handshake under way like any other.
  if (letOn && !p.evicted && p.standing == Standing::Fresh && p.spoke) ++p.at->handshaking;
}

void ServerState::place(uint64_t id, const stream::ConnPtr& c, const std::string& host, bool knownHost,
                        const b::Log& log) {
  if (auto h = hosts.find(host); !knownHost && h != hosts.end() && h->second.handshaking >= kHandshakesPerHost &&
                                 !stalledHandshake(host)) {
    // Closed before anything is read of it: a host that opens handshakes
    // faster than they finish gets no more of the node's work at once.
    if (hsRefused++ % 100 == 0)
      Logf(log, "closing a new connection from %s unread: it has %d handshakes under way", host,
           h->second.handshaking);
    closings.Close(c, Closings::kRefusedLinger);
    add(id, Placed{c, host, Standing::Fresh, true, true, false});
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const bool probing = !knownHost && !strangerTurn(host, now);
  const bool rated = !knownHost && !probing;
  if (probing && !probeRoom(log)) {
    if (rateRefused++ % 100 == 0)
      Logf(log, "closing a new connection from %s unread: it began more than %d connections a second "
                "(QUORL_SYNC_STRANGER_CONNS_PER_S)",
           host, StrangerConnsPerSecond());
    closings.Close(c, Closings::kRefusedLinger);
    add(id, Placed{c, host, Standing::Fresh, true, true, false});
    return;
  }
  auto evict = [&](Conns::iterator it, std::string_view why) {
    close(it);
    if (evictions++ % 100 == 0)
      Logf(log, "closing a connection from %s that has not finished its handshake, to make room (%s)",
           it->second.host, why);
  };
  auto fromHost = [&]() -> int64_t {
    auto it = hosts.find(host);
    return it == hosts.end() ? 0 : it->second.notKnown;
  };
  if (fromHost() >= ConnsPerHost())
    if (auto it = pick(conns, live, Standing::Fresh, &host, id); it != conns.end())
      evict(it, "QUORL_SYNC_CONNS_PER_HOST");
  if (placedCount >= ConnLimit()) {
    // The newcomer is a candidate too: when its host holds more than any
    // host with a fresh connection, it is the one that must prove itself.
    const int64_t newcomers = hostAll(host) + 1;
    if (auto it = pick(conns, live, Standing::Fresh, nullptr, id, &host);
        it != conns.end() && it->second.at->all + (it->second.host == host ? 1 : 0) >= newcomers)
      evict(it, "QUORL_SYNC_CONNS");
  }
  const int64_t placed = placedCount;
  const bool beyond = placed >= ConnLimit() || fromHost() >= ConnsPerHost();
  if (beyond && placed >= HardConnLimit()) {
    // A host that holds none is not turned away for a crowd from others:
    // the host that holds the most gives one up, and no host its last.
    if (auto it = crowded(conns, live, hosts, host); it != conns.end()) {
      close(it);
      if (roomForNone++ % 100 == 0)
        Logf(log, "closing a connection from %s, which holds the most, to make room for %s, which holds none",
             it->second.host, host);
      Placed p{c, host, Standing::Fresh, false, false, false, {}};
      p.rated = rated;
      p.probing = probing;
      add(id, std::move(p));
      return;
    }
    // Known peers may hold more than the cap, not without end: past twice
    // the cap a newcomer is closed unread.
    if (refused++ % 100 == 0)
      Logf(log, "serving %d connections, twice QUORL_SYNC_CONNS: closing a new one from %s unread", placed, host);
    closings.Close(c, Closings::kRefusedLinger);
    add(id, Placed{c, host, Standing::Fresh, true, true, false});
    return;
  }
  // Past a limit with nothing fresh to close, the newcomer may still try its
  // handshake (it may be a known peer), and is itself fresh: the next
  // newcomer takes its place, so at most one such is ever served.
  if (beyond && !refusing)
    Logf(log, "serving %d connections, none of them still in its handshake: a new one (from %s) must prove a "
              "known peer",
         placed, host);
  refusing = beyond;
  Placed p{c, host, Standing::Fresh, beyond, false};
  p.rated = rated;
  p.probing = probing;
  add(id, std::move(p));
}

std::pair<uint64_t, bool> ServerState::enter(const stream::ConnPtr& c, const b::Log& log) {
  const std::string host = HostOf(c->RemoteAddr());
  return enter(c, host, knownHost(host), log);
}

std::pair<uint64_t, bool> ServerState::enter(const stream::ConnPtr& c, const std::string& host, bool known,
                                             const b::Log& log) {
  std::lock_guard lk(mu);
  // Strangers never hold every place: a newcomer closes a connection still
  // in its handshake, of the host that holds the most.
  const uint64_t id = nextConn++;
  place(id, c, host, known, log);
  ++active;
  crowd = std::max(crowd, active);
  return {id, conns.at(id).evicted};
}

void ServerState::leave(uint64_t id) {
  bool trim = false;
  {
    std::lock_guard lk(mu);
    if (auto it = conns.find(id); it != conns.end()) {
      Placed& p = it->second;
      uncount(it->first, p);
      if (--p.at->refs == 0) hosts.erase(p.host);
      conns.erase(it);
    }
    --active;
    // A crowd gone (a flood of snapshots, of slow readers) leaves hundreds
    // of MiB freed in the allocator's arenas, which it keeps: hand them
    // back once, when the crowd has shrunk to a quarter. A few honest
    // connections never come to this.
    if (crowd >= kTrimCrowd && active * 4 <= crowd) {
      trim = true;
      crowd = active;
    }
  }
  cv.notify_all();
  if (trim) stream::TrimHeap();
}

bool ServerState::wasKnown(const std::string& node) {
  if (node.empty()) return false;
  std::lock_guard lk(checkMu);
  auto it = recentlyKnown.find(node);
  return it != recentlyKnown.end() && std::chrono::steady_clock::now() - it->second < kRecentlyKnown;
}

bool ServerState::knownHost(const std::string& host) {
  if (host.empty()) return false;
  std::lock_guard lk(checkMu);
  auto it = recentHosts.find(host);
  return it != recentHosts.end() && std::chrono::steady_clock::now() - it->second < kRecentlyKnown;
}

namespace {

// Notes `key` as seen now in a map of at most kRecentlyKnownCap entries:
// when full, the one seen longest ago goes.
void noteRecent(std::map<std::string, std::chrono::steady_clock::time_point>& m, const std::string& key,
                std::chrono::steady_clock::time_point now) {
  if (m.size() >= kRecentlyKnownCap && !m.count(key))
    m.erase(std::min_element(m.begin(), m.end(), [](const auto& x, const auto& y) { return x.second < y.second; }));
  m.insert_or_assign(key, now);
}

}  // namespace

void ServerState::provedKnown(const std::string& node, const std::string& host) {
  if (node.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(checkMu);
  noteRecent(recentlyKnown, node, now);
  if (!host.empty()) noteRecent(recentHosts, host, now);
}

StrangerTurn::StrangerTurn(ServerState& state, bool needed, std::chrono::steady_clock::time_point until)
    : st(state) {
  if (!needed) return;
  std::unique_lock lk(st.checkMu);
  ok = st.checkCv.wait_until(lk, until, [&] { return st.checksRunning < kStrangerChecks; });
  if (!ok) return;
  ++st.checksRunning;
  held = true;
}

StrangerTurn::~StrangerTurn() {
  if (!held) return;
  {
    std::lock_guard lk(st.checkMu);
    --st.checksRunning;
  }
  st.checkCv.notify_one();
}

void ServerState::spoke(uint64_t id, bool handshake) {
  std::lock_guard lk(mu);
  auto it = conns.find(id);
  if (it == conns.end() || it->second.spoke) return;
  Placed& p = it->second;
  p.spoke = true;
  if (!handshake && p.rated) giveTurnBack(p.host);
  p.rated = false;
  if (!p.evicted && p.standing == Standing::Fresh && !p.probing) ++p.at->handshaking;
}

bool ServerState::prove(uint64_t connID, Standing standing, const b::Log& log, const std::string& node) {
  std::lock_guard lk(mu);
  // Whoever waits for the connections' standing (a stop, a test) hears of it.
  struct Wake {
    std::condition_variable& cv;
    ~Wake() { cv.notify_all(); }
  } wake{cv};
  auto it = conns.find(connID);
  if (it == conns.end()) return true;
  Placed& p = it->second;
  if (!node.empty()) {
    // One identity's connections are one share, whatever hosts they come
    // from: a peer cycling through addresses holds no more than one host.
    int64_t anywhere = 0, here = 0;
    if (auto n = byNode.find(node); n != byNode.end())
      anywhere = n->second - (!p.evicted && p.node == node ? 1 : 0);
    if (anywhere >= ConnsPerHost())
      for (const auto& [id, q] : conns)
        if (id != it->first && !q.evicted && q.node == node)
          here += q.host == p.host && q.standing == Standing::Known;
    const bool hostRuleSays = standing == Standing::Known && here >= ConnsPerHost();
    if (anywhere >= ConnsPerHost() && !hostRuleSays) {
      if (identityRefusals++ % 100 == 0)
        Logf(log, "closing a connection from %s: its node (%s\u2026) already holds %d connections, from any host "
                  "(QUORL_SYNC_CONNS_PER_HOST)",
             p.host, node.substr(0, 10), anywhere);
      return false;
    }
  }
  if (standing == Standing::Known) {
    // A known peer's host gets a larger share than a stranger's, not an
    // unlimited one; and one identity may hold no more of it than a
    // stranger's host may, so that it cannot crowd out another known peer
    // behind the same address.
    int64_t known = 0;
    std::map<std::string, int64_t> byNode;
    for (const auto& [id, q] : conns)
      if (id != it->first && !q.evicted && q.standing == Standing::Known && q.host == p.host) {
        ++known;
        ++byNode[q.node];
      }
    const int64_t mine = byNode[node];
    if (mine >= ConnsPerHost()) {
      Logf(log, "closing a connection from %s: its node (%s\u2026) already holds %d of its host's connections",
           p.host, node.substr(0, 10), mine);
      return false;
    }
    if (known >= KnownConnsPerHost()) {
      // The identity that holds the most gives one up, unless that is the
      // newcomer's own.
      auto most = std::max_element(byNode.begin(), byNode.end(),
                                   [](const auto& x, const auto& y) { return x.second < y.second; });
      auto victim = conns.end();
      if (most != byNode.end() && most->second > mine)
        for (auto q = conns.begin(); q != conns.end() && victim == conns.end(); ++q)
          if (!q->second.evicted && q->second.standing == Standing::Known && q->second.host == p.host &&
              q->second.node == most->first)
            victim = q;
      if (victim == conns.end()) {
        Logf(log, "closing a connection from %s: its host already holds %d of a known peer's "
                  "(QUORL_SYNC_KNOWN_CONNS_PER_HOST)",
             p.host, known);
        return false;
      }
      close(victim);
      Logf(log, "closing a connection from %s of a known peer (%s\u2026) that holds %d, to make room for another",
           p.host, most->first.substr(0, 10), most->second);
    }
  }
  if (!p.evicted) {
    if (p.node != node) {
      if (!p.node.empty())
        if (auto n = byNode.find(p.node); n != byNode.end() && --n->second <= 0) byNode.erase(n);
      if (!node.empty()) ++byNode[node];
    }
    p.at->notKnown += int64_t(standing != Standing::Known) - int64_t(p.standing != Standing::Known);
    if (p.spoke) p.at->handshaking += int64_t(standing == Standing::Fresh) - int64_t(p.standing == Standing::Fresh);
  }
  p.node = node;
  p.standing = standing;
  if (!p.over) return true;
  if (standing != Standing::Known) return false;
  p.over = false;
  auto s = pick(conns, live, Standing::Stranger, &p.host, it->first);
  if (s == conns.end()) s = pick(conns, live, Standing::Stranger, nullptr, it->first);
  if (s != conns.end()) {
    close(s);
    Logf(log, "closing a connection from %s, a peer this node does not know, to make room for a known one",
         s->second.host);
  }
  return true;
}

// A thread started when a connection arrives waits, on a machine whose
// cores are all busy, a whole scheduler slice before it first runs (a new
// thread queues behind the running ones, a woken one goes first): a few
// milliseconds before the first byte of every push, pull or request is
// read. So each listening server keeps kSpares connection threads started
// ahead and parked. The thread that takes a connection starts the next one
// itself, and the accept loop only queues connections for them: starting a
// thread (and joining those that ended) on the accept loop made a crowd of
// reconnecting strangers fill the listen queue, and an honest peer's
// connection waited behind all of them to be accepted. A connection from a
// host where a known peer was proven lately goes to threads of its own,
// kKnownSpares parked for such hosts alone: under a crowd every thread
// parked for anyone is taken at each wake, and a known peer's connection
// then waited for the next to be started and to run. When none of those is
// parked it goes to the head of the others' queue.
constexpr int kSpares = 4;
constexpr int kKnownSpares = 2;
struct Spare {
  std::mutex mu;
  std::condition_variable cv;
  int live = 0;  // threads started that have not taken a connection yet
  bool closing = false;
  std::deque<std::pair<uint64_t, stream::ConnPtr>> handed;  // handed over, not yet taken
};

namespace {

void startParked(ServerState& st, std::shared_ptr<Spare> sp, std::function<void(uint64_t, stream::ConnPtr)> serve);

// Closes the connections queued for threads that will not come (the server
// closes, or no thread could be started), each leaving its place.
void dropHanded(ServerState& st, Spare& sp) {
  std::deque<std::pair<uint64_t, stream::ConnPtr>> left;
  {
    std::lock_guard lk(sp.mu);
    if (!sp.closing && sp.live > 0) return;
    left.swap(sp.handed);
  }
  for (auto& [id, c] : left) {
    (void)c->Close();
    st.leave(id);
  }
}

// Starts the parked thread; it serves the one connection handed to it, or
// none once the server closes. It counts among the server's serving, which
// the server's destruction waits for.
void startSpare(ServerState& st, std::shared_ptr<Spare> sp, std::function<void(uint64_t, stream::ConnPtr)> serve) {
  {
    std::lock_guard lk(st.mu);
    ++st.serving;
  }
  {
    std::lock_guard lk(sp->mu);
    ++sp->live;
  }
  try {
    startParked(st, sp, std::move(serve));
  } catch (const std::system_error&) {
    // No room for another thread's stack: the next connection is started
    // a thread of its own, or closed when there is none either.
    {
      std::lock_guard lk(sp->mu);
      --sp->live;
    }
    dropHanded(st, *sp);
    std::lock_guard lk(st.mu);
    --st.serving;
    st.cv.notify_all();
  }
}

void startParked(ServerState& st, std::shared_ptr<Spare> sp, std::function<void(uint64_t, stream::ConnPtr)> serve) {
  st.threads.Go([&st, sp = std::move(sp), serve = std::move(serve)] {
    b::NameThread("sync connection");
    std::unique_lock lk(sp->mu);
    stream::ConnPtr conn;
    uint64_t id = 0;
    for (;;) {
      sp->cv.wait(lk, [&] { return !sp->handed.empty() || sp->closing; });
      if (sp->handed.empty()) break;
      std::tie(id, conn) = std::move(sp->handed.front());
      sp->handed.pop_front();
      lk.unlock();
      const bool gone = st.closedForRoom(id);
      if (gone) {
        // Closed to make room while it waited: it leaves its place, and
        // this thread stays parked for the next, as if it had not come (a
        // crowd reconnecting at once leaves many such in the queue).
        st.leave(id);
        conn.reset();
      }
      lk.lock();
      if (!gone) break;
    }
    --sp->live;
    const bool again = !sp->closing;
    lk.unlock();
    if (conn) {
      if (again) startSpare(st, sp, serve);
      serve(id, std::move(conn));
      st.leave(id);
    }
    std::lock_guard slk(st.mu);
    --st.serving;
    st.cv.notify_all();
  });
}

// Queues a connection for the parked threads, at the head when `first`;
// false when none is started (none could be, or the server closes).
bool handToSpare(Spare& sp, uint64_t id, const stream::ConnPtr& c, bool first) {
  {
    std::lock_guard lk(sp.mu);
    if (sp.closing || sp.live == 0) return false;
    if (first) sp.handed.emplace_front(id, c);
    else sp.handed.emplace_back(id, c);
  }
  sp.cv.notify_one();
  return true;
}

void closeSpare(ServerState& st, const std::shared_ptr<Spare>& sp) {
  if (!sp) return;
  {
    std::lock_guard lk(sp->mu);
    sp->closing = true;
  }
  sp->cv.notify_all();
  dropHanded(st, *sp);
}

}  // namespace

}  // namespace internal

Server::Server() : impl_(std::make_unique<Impl>(*this)) {}

Server::Impl& ImplOf(Server& s) { return *s.impl_; }

Server::~Server() {
  Close();
  std::unique_lock lk(impl_->mu);
  for (auto& [id, p] : impl_->conns) (void)p.c->Close();
  {
    std::lock_guard slk(impl_->slotMu);
    impl_->stopping = true;
  }
  impl_->slotCv.notify_all();
  impl_->cv.wait(lk, [&] { return impl_->active == 0 && impl_->serving == 0; });
  lk.unlock();
  impl_->threads.Join();
}

b::Status Server::Listen() {
  auto ln = Bound ? b::Result<std::unique_ptr<stream::Listener>>(std::move(Bound))
                  : stream::ListenTCP(b::Sprintf(":%d", Port));
  if (!ln) return b::Fail(ln.error());
  Port = (*ln)->Port();
  std::unique_ptr<stream::Listener> l = std::move(*ln);
  if (Access) l = Access->Listener(std::move(l));
  impl_->closings.Start();
  {
    std::lock_guard lk(impl_->lnMu_);
    impl_->ln_ = std::move(l);
    const auto serve = [this](uint64_t id, stream::ConnPtr c) { impl_->serveListened(id, std::move(c)); };
    for (auto [at, n] : {std::pair{&impl_->spare_, internal::kSpares}, std::pair{&impl_->knownSpare_, internal::kKnownSpares}}) {
      internal::closeSpare(*impl_, *at);
      *at = std::make_shared<internal::Spare>();
      for (int i = 0; i < n; ++i) internal::startSpare(*impl_, *at, serve);
    }
  }
  Logf(Log, "listening on :%d", Port);
  return {};
}

b::Status Server::Serve() {
  stream::Listener* ln = nullptr;
  std::shared_ptr<internal::Spare> spare, knownSpare;
  {
    std::lock_guard lk(impl_->lnMu_);
    ln = impl_->ln_.get();
    if (!ln) return b::Failf("sync: Serve before Listen");
    spare = impl_->spare_;
    knownSpare = impl_->knownSpare_;
    std::lock_guard slk(impl_->mu);
    ++impl_->serving;
  }
  internal::SmallerStacks();
  // What the listen queue held, taken at each turn and placed one at a
  // time, those from hosts where a known peer was proven lately first: a
  // crowd that reconnects the moment it is closed keeps the listen queue
  // long, and taken in the order they came, a known peer's connection
  // waited for every stranger's ahead of it. The queue is drained again
  // before each placing (without waiting while any is taken), so one that
  // comes meanwhile waits for at most one stranger's. At most
  // kAcceptQueued are taken and not yet placed.
  std::deque<internal::Queued> known, strangers;
  for (;;) {
    const size_t taken = known.size() + strangers.size();
    if (taken < internal::kAcceptQueued) {
      auto got = ln->AcceptQueued(internal::kAcceptQueued - taken, taken == 0);
      if (!got) break;
      for (auto& c : *got) {
        std::string host = internal::HostOf(c->RemoteAddr());
        const bool isKnown = impl_->knownHost(host);
        (isKnown ? known : strangers).push_back({std::move(c), std::move(host), isKnown});
      }
    }
    auto& next = known.empty() ? strangers : known;
    if (next.empty()) continue;
    internal::Queued q = std::move(next.front());
    next.pop_front();
    impl_->serveQueued(q.known ? knownSpare : nullptr, spare, q);
  }
  std::lock_guard lk(impl_->mu);
  --impl_->serving;
  impl_->cv.notify_all();
  return {};
}

void Server::Impl::serveQueued(const std::shared_ptr<internal::Spare>& first, const std::shared_ptr<internal::Spare>& spare,
                               internal::Queued& q) {
  const auto entered = enter(q.c, q.host, q.known, srv.Log);
  const uint64_t id = entered.first;  // not a structured binding: the task below captures it
  if (entered.second) {
    // Refused as it came: no thread needs to wake for it.
    leave(id);
    return;
  }
  if (first && internal::handToSpare(*first, id, q.c, true)) return;
  if (spare && internal::handToSpare(*spare, id, q.c, q.known)) return;
  try {
    threads.Go([this, id, conn = q.c] {
      b::NameThread("sync connection");
      serveListened(id, conn);
      leave(id);
    });
  } catch (const std::system_error& e) {
    // No thread for it (no room left for a stack): the newcomer goes, the
    // node and the connections it serves stay.
    Logf(srv.Log, "no thread for the connection from %s (%s); closing it", q.c->RemoteAddr(), e.what());
    (void)q.c->Close();
    leave(id);
  }
}

void Server::Close() {
  std::lock_guard lk(impl_->lnMu_);
  if (impl_->ln_) (void)impl_->ln_->Close();
  internal::closeSpare(*impl_, impl_->spare_);
  internal::closeSpare(*impl_, impl_->knownSpare_);
}

size_t Server::DropNode(std::string_view nodeID) {
  if (nodeID.empty()) return 0;
  const auto same = [&](const std::string& id) {
    return id.size() == nodeID.size() &&
           std::equal(id.begin(), id.end(), nodeID.begin(), [](unsigned char a, unsigned char c) {
             return std::tolower(a) == std::tolower(c);
           });
  };
  size_t closed = 0;
  std::lock_guard lk(impl_->mu);
  for (auto it = impl_->conns.begin(); it != impl_->conns.end(); ++it) {
    if (it->second.evicted || !same(it->second.node)) continue;
    impl_->close(it);
    ++closed;
  }
  return closed;
}

b::Status Server::ListenAndServe() {
  if (auto st = Listen(); !st) return st;
  return Serve();
}

bool Server::Impl::greetsKnown(uint64_t id, stream::Conn& c, b::Bytes& pre, stream::Time until) {
  struct Done {
    ServerState& st;
    uint64_t id;
    bool letOn = false;
    ~Done() { st.probed(id, letOn); }
  } done{*this, id};
  // After the magic: the client's ephemeral key, then its identity key.
  constexpr size_t kGreeting = secure::Magic.size() - 1 + 2 * secure::kKeySize;
  const size_t had = pre.size();
  if (had >= kGreeting) return false;
  static_assert(kGreeting + 1 == internal::kFirstRead + internal::kGreetingAfterFirst);
  greetedIfArrived(id, kGreeting - had);
  pre.resize(kGreeting);
  if (!stream::ReadFull(c, std::span<uint8_t>(pre).subspan(had))) return false;
  greeted(id);
  const std::string claim = keys::Fingerprint(std::span<const uint8_t>(pre).last(secure::kKeySize));
  if (wasKnown(claim)) return done.letOn = true;
  if (!srv.SeedAllowedID) return false;
  internal::StrangerTurn turn(*this, true, until);
  done.letOn = turn.ok && srv.SeedAllowedID(claim);
  return done.letOn;
}

bool Server::Impl::seedOK(const std::string& remoteAddr, const std::string& nodeID) const {
  if (!nodeID.empty() && srv.SeedAllowedID && srv.SeedAllowedID(nodeID)) return true;
  if (!srv.SeedAllowed) return true;
  return srv.SeedAllowed(remoteAddr);
}

// ------------------------------------------------------- one connection

void Server::ServeConn(stream::ConnPtr raw) {
  // Connections of other transports (QUIC streams) take their places among
  // the listener's, under the same limits.
  const auto [id, closed] = impl_->enter(raw, Log);
  if (!closed) impl_->serveOne(id, std::move(raw));
  impl_->leave(id);
}

void Server::Impl::serveListened(uint64_t id, stream::ConnPtr raw) {
  // The thread serves this one connection and ends with it, and the parked
  // thread that follows it was started before this: lowering its priority
  // lowers no one else's.
  if (!knownHost(internal::HostOf(raw->RemoteAddr()))) {
    const auto self = static_cast<id_t>(::gettid());
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, self);
    if (errno == 0) (void)::setpriority(PRIO_PROCESS, self, std::min(nice + internal::kStrangerNice, 19));
  }
  serveOne(id, std::move(raw));
}

void Server::Impl::serveOne(uint64_t id, stream::ConnPtr raw) {
  const std::string remote = raw->RemoteAddr();
  try {
    serveConn(id, std::move(raw));
  } catch (const std::bad_alloc&) {
    // What the session had built is gone with its frames; the connection
    // was closed on the way out.
    Logf(srv.Log, "the session of %s ended: out of memory", remote);
  }
}

void Server::Impl::serveConn(uint64_t id, stream::ConnPtr raw) {
  struct Closer {
    stream::ConnPtr c;
    ~Closer() {
      if (c) (void)c->Close();
    }
  } closer{raw};

  const b::Duration idle = IdleTimeout();
  const std::string remote = raw->RemoteAddr();
  stream::ConnPtr c = raw;
  if (auto bucket = ratelimit::SeedBucket()) c = ratelimit::Conn(c, nullptr, bucket);
  c = internal::WrapIdle(c, idle);
  internal::IdleConn* idleConn = internal::IdleOf(c);
  // The handshakes, whichever wire, are read under one short deadline,
  // however slowly their bytes arrive.
  if (idleConn) idleConn->SetRenewReads(false);
  const stream::Time handshakeEnd = stream::After(internal::HandshakeTimeout());
  const bool probation = onProbation(id);
  const stream::Time probeEnd = probation ? std::min(handshakeEnd, stream::After(internal::kProbeWait)) : handshakeEnd;
  (void)c->SetDeadline(probeEnd);
  std::call_once(budgetOnce, [&] {
    // Frames draw on all of it but a share kept for what connections hold
    // without asking (a frame or message below the free size each, the
    // read-ahead, their threads' stacks) and for what the allocator keeps
    // of what they freed: the whole stays the ceiling of what peers cost.
    const size_t whole = internal::FrameBudgetBytes();
    budget = std::make_shared<stream::Budget>(whole - whole / internal::kUnaskedShare, whole / internal::kTrimShare);
    // Frames, messages, replies and what decodes grow, from 128 KiB on,
    // come straight from the system and go straight back: the allocator
    // would otherwise raise its threshold after the first large free and
    // keep every later one.
    (void)::mallopt(M_MMAP_THRESHOLD, int(internal::kOwnMappingAbove));
  });
  const stream::FrameBudget frames{budget, internal::kFreeFrame, idle};

  std::array<uint8_t, internal::kFirstRead> first{};
  if (!stream::ReadFull(*c, first)) return;
  spoke(id, !isPeerWire(first));

  // The secure server reads the magic's last seven bytes itself, and what
  // probation read of the greeting after them.
  b::Bytes greeting(first.begin() + 1, first.end());
  // Beyond its host's rate a connection goes on in the plain peer wire (no
  // handshake to pay for), or when the identity its greeting names is a
  // known peer's: the handshake that follows proves that one or fails.
  bool claimedKnown = false;
  if (probation && !isPeerWire(first)) {
    claimedKnown = isSecure(first) && !srv.PrivSeed.empty() && greetsKnown(id, *c, greeting, probeEnd);
    if (!claimedKnown) {
      if (probeRefused++ % 100 == 0)
        Logf(srv.Log, "closing a new connection from %s: its host began more than %d connections a second "
                      "(QUORL_SYNC_STRANGER_CONNS_PER_S), and it names no peer this node knows",
             remote, internal::StrangerConnsPerSecond());
      // Closed after the linger, as if refused as it came.
      closings.Close(raw, internal::Closings::kRefusedLinger);
      closer.c.reset();
      return;
    }
    (void)c->SetDeadline(handshakeEnd);
  } else if (probation) {
    probed(id, true);
    (void)c->SetDeadline(handshakeEnd);
  }

  std::string proven;
  bool known = false;
  stream::ConnPtr chosen;
  secure::Conn* sec = nullptr;
  if (isSecure(first)) {
    if (srv.PrivSeed.empty()) return;
    auto pc = std::make_shared<internal::PrefixConn>(c, std::move(greeting));
    auto sess = secure::Server(pc, srv.PrivSeed, srv.Pub);
    if (!sess) {
      Logf(srv.Log, "secure accept failed: %v", sess.error());
      return;
    }
    proven = sess->nodeID;
    // A greeting let on for the known peer it named proved that one (the
    // handshake proves the identity key the greeting carried).
    if (claimedKnown) {
      known = true;
    } else if (srv.SeedAllowedID) {
      internal::StrangerTurn turn(*this, !wasKnown(proven), handshakeEnd);
      if (!turn.ok) {
        Logf(srv.Log, "closing the secure connection from %s (%s\u2026): its admission was not checked before its "
                      "handshake's deadline, behind those of peers this node does not know",
             remote, proven.substr(0, 10));
        return;
      }
      known = srv.SeedAllowedID(proven);
    }
    if (known) provedKnown(proven, internal::HostOf(remote));
    if (!prove(id, known ? internal::Standing::Known : internal::Standing::Stranger, srv.Log, proven)) {
      Logf(srv.Log, "closing the secure connection from %s (%s\u2026): no room for a peer this node does not know",
           remote, proven.substr(0, 10));
      return;
    }
    Logf(srv.Log, "secure connection from %s (%s\u2026)", remote, proven.substr(0, 10));
    if (srv.Vouch && known) srv.Vouch(remote);
    sec = sess->conn.get();
    // Until its hello is accepted a peer's frames stay small, whatever it
    // announces; and every large frame draws on the server's budget (as
    // every large message above it does: both are held at once).
    sec->SetMaxPlaintext(internal::kPreHandshakeMessage + 4);  // a message and its length
    sec->SetBudget(frames);
    chosen = sess->conn;
  } else if (isPeerWire(first)) {
    chosen = std::make_shared<internal::PrefixConn>(c, b::Bytes(first.begin(), first.end()));
  } else {
    if (srv.SeedAllowed && !srv.SeedAllowed(remote)) {
      Logf(srv.Log, "refusing encrypted connection from unknown peer %s", remote);
      return;
    }
    (void)c->SetDeadline(stream::After(mse::kHandshakeTimeout));
    auto acc = mse::Accept(c, first, [this] { return seedInfohashes(); });
    if (!acc) {
      Logf(srv.Log, "encrypted handshake from %s failed: %v", remote, acc.error());
      return;
    }
    (void)c->SetDeadline(handshakeEnd);
    Logf(srv.Log, "encrypted (MSE) connection from %s for %x\u2026", remote,
         std::span<const uint8_t>(acc->skey).first(6));
    chosen = acc->conn;
  }

  wire::Conn w(chosen);
  w.SetMaxMessage(internal::kPreHandshakeMessage);
  // A message counts whole against the budget however its bytes come: over
  // the secure wire a large message may arrive as many small frames, each
  // free on its own, and it is the message that is held until it ends.
  w.SetBudget(frames);
  auto hs = w.ReadHandshake();
  if (!hs) return;
  if (proven.empty() && !prove(id, internal::Standing::Stranger, srv.Log)) {
    Logf(srv.Log, "closing the connection from %s: no room for a peer that proves no node id", remote);
    return;
  }
  // The handshakes are done: what follows keeps its own deadlines.
  (void)c->SetDeadline(stream::After(idle));
  const InfoHash topic = TopicInfohash(srv.Library);
  const auto asked = wire::InfoHashOf(*hs);
  if (!std::equal(asked.begin(), asked.end(), topic.begin())) {
    // A node that runs channels serves them on its own topic to programs
    // that know the node but not the library.
    if (srv.OnChanPut) {
      const InfoHash chans = ChannelsTopic(srv.Identity.NodeID);
      if (std::equal(asked.begin(), asked.end(), chans.begin())) {
        serveChannelsOnly(w, chosen, proven);
        return;
      }
    }
    if (!seedOK(remote, proven)) {
      Logf(srv.Log, "refusing to seed to unknown peer %s", remote);
      return;
    }
    // An info hash that names no blob gets no answer.
    if (!srv.ResolveFile) return;
    InfoHash ih{};
    std::copy(asked.begin(), asked.end(), ih.begin());
    if (auto f = srv.ResolveFile(ih)) seedFile(w, c, ih, std::move(*f));
    return;
  }

  // A guard judges node ids, and only the secure wire proves one: a session
  // that proved none cannot be admitted by it. This machine's own joins and
  // invitation codes still ask their node to punch over the plain wire, so
  // such a session from loopback may carry "connect" and nothing else.
  const bool connectOnly = srv.Access && proven.empty() && internal::fromThisMachine(remote);
  if (srv.Access && proven.empty() && !connectOnly) {
    Logf(srv.Log, "refused %s from %s: %s", "unproven peer", remote,
         "a guarded node syncs only over the secure wire, which proves the node id");
    return;
  }

  if (!w.WriteHandshake(topic, wire::MakePeerID())) return;
  if (!w.ExtHandshake({{std::string(kExtName), kExtID}})) return;

  internal::Session s(srv, *this, chosen, proven, sec);
  s.known = known;
  s.w.SetBudget(frames);
  for (;;) {
    auto e = s.readExt();
    if (!e) {
      // A message refused for what it is (not a stream that ended) says why.
      const b::Error& err = e.error();
      if (!b::Is(err, stream::ErrEOF) && !b::Is(err, stream::ErrUnexpectedEOF) && !b::Is(err, stream::ErrTimeout) &&
          !b::Is(err, stream::ErrClosed))
        s.logf("the message from %s is refused: %v", remote, err);
      else if (kServerTrace)
        s.logf("trace: read error: %v", err);
      return;
    }
    if (kServerTrace) s.logf("trace: got ext id=%d t=%v", static_cast<int>(e->ID), tValue(e->Dict));
    if (e->ID == 0) {
      const uint8_t id = internal::PeerExtID(e->Dict);
      if (id == 0) continue;
      s.peerID = id;
      if (!s.send(internal::ServerHello(srv))) return;
      continue;
    }
    const std::string kind = TextOf(e->Dict, "t");
    if (connectOnly && kind != "connect") {
      Logf(srv.Log, "refused %s from %s: %s", "unproven peer", remote,
           b::Sprintf("a guarded node syncs only over the secure wire, which proves the node id; a session "
                      "that proved none may only ask for a punch, not %q",
                      kind.substr(0, 32)));
      return;
    }
    // A guarded server judges a peer by its hello: nothing is served before
    // one (a connect-only session never gets that far).
    if (srv.Access && !s.admitted && kind != "hello" && !connectOnly) {
      Logf(srv.Log, "refused %s from %s: %s", proven.substr(0, 8), remote, b::Sprintf("it asked for %q before its hello", kind.substr(0, 32)));
      return;
    }
    internal::Next next = internal::HandleReplication(s, kind, e->Dict);
    if (next == internal::Next::Unhandled) next = internal::HandleRequest(s, kind, e->Dict);
    if (next == internal::Next::End) return;
    // Kinds this server does not handle, and kinds it only sends, are ignored.
  }
}

// ---------------------------------------------------------------- session

namespace internal {

b::Allowance Session::allowance(stream::BudgetHold& hold) const {
  return BudgetAllowance(st.budget, hold, kFreeFrame,
                         std::min<b::Duration>(IdleTimeout(), stream::FrameBudget::kStepWait));
}

b::Status Session::send(const bencode::Dict& msg) {
  if (peerID == 0) return b::Failf("peer ext id unknown");
  return w.WriteExt(peerID, msg);
}

b::Status Session::send(bencode::Dict&& msg) {
  if (peerID == 0) return b::Failf("peer ext id unknown");
  return w.WriteExt(peerID, std::move(msg));
}

Session::Session(Server& s, ServerState& state, stream::ConnPtr c, std::string provenID, secure::Conn* secure)
    : srv(s),
      st(state),
      conn(c),
      w(c),
      proven(std::move(provenID)),
      remote(c->RemoteAddr()),
      idle(IdleOf(c)),
      sec(secure) {
  w.SetMaxMessage(kPreHandshakeMessage);
}

b::Result<wire::Ext> Session::readExt() {
  if (idle) idle->SetRenewReads(false);
  (void)conn->SetReadDeadline(stream::After(IdleTimeout()));
  auto e = w.ReadExt();
  // Handlers that read on (streamed parts, channels) renew per read again.
  if (idle) idle->SetRenewReads(true);
  return e;
}

void Session::admit() {
  admitted = true;
  w.SetMaxMessage(wire::kMaxMessage);
  if (sec) sec->SetMaxPlaintext(secure::kMaxPlaintext);
}

bool Session::takeSlot() {
  if (slotHeld) return true;
  const b::Duration wait = IdleTimeout();
  std::unique_lock lk(st.slotMu);
  if (st.slotCap == 0) st.slotCap = SyncSlots();
  const bool free =
      st.slotCv.wait_for(lk, wait, [&] { return st.stopping || st.slotUsed < st.slotCap; });
  if (st.stopping) return false;
  if (!free) {
    const int64_t cap = st.slotCap;
    lk.unlock();
    logf("no sync slot came free for %s within %s (all %d busy); closing", remote, wait, cap);
    return false;
  }
  ++st.slotUsed;
  slotHeld = true;
  return true;
}

bool Session::takeSnapshotSlot() {
  std::unique_lock lk(st.slotMu);
  const bool free = st.slotCv.wait_for(lk, IdleTimeout(), [&] { return st.stopping || st.snapUsed < kSnapshotSlots; });
  if (st.stopping || !free) return false;
  ++st.snapUsed;
  return true;
}

void Session::releaseSnapshotSlot() {
  {
    std::lock_guard lk(st.slotMu);
    --st.snapUsed;
  }
  st.slotCv.notify_all();
}

void Session::releaseSlot() {
  if (!slotHeld) return;
  slotHeld = false;
  {
    std::lock_guard lk(st.slotMu);
    --st.slotUsed;
  }
  st.slotCv.notify_all();  // replication and snapshot waiters share it
}

}  // namespace internal

}  // namespace quorl::sync
