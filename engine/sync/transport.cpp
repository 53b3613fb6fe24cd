// Every outgoing connection of the peer protocol: the QUIC/TCP race, the
// punch fallback, the bulk dial, the transport memory they read, serving the
// protocol over a QUIC endpoint, and one-shot requests.
#include <deque>

#include "engine/sync/internal.h"

namespace quorl::sync {

namespace b = quorl::base;

const b::Error ErrNoQuic = b::Error::New("no quic transport or candidates");

// ------------------------------------------------------------- settings

namespace {

std::mutex transportSetMu;
Transport& transportSet() {
  static Transport t;
  return t;
}

b::SteadyTime clockNow(const Transport& t) {
  return t.Clock.Now ? t.Clock.Now() : std::chrono::steady_clock::now();
}

// Waits `d` on the transport's clock, or until ctx ends; true when the full
// time passed.
bool clockSleep(const Transport& t, b::Duration d, const b::Context& ctx) {
  return t.Clock.Sleep ? t.Clock.Sleep(d, ctx) : ctx.Sleep(d);
}

}  // namespace

void SetTransport(Transport t) {
  std::lock_guard lk(transportSetMu);
  transportSet() = std::move(t);
}

Transport CurrentTransport() {
  std::lock_guard lk(transportSetMu);
  return transportSet();
}

// ------------------------------------------------------- transport memory

namespace {

// Four small locks, each held for one lookup or update, never across a dial.
struct Memory {
  std::mutex quicMu;  // node, quic, punchedAt
  std::map<std::string, std::string, std::less<>> node;
  std::map<std::string, std::vector<std::string>, std::less<>> quic;
  std::map<std::string, b::SteadyTime, std::less<>> punchedAt;

  std::mutex quicLostMu;
  std::map<std::string, b::SteadyTime, std::less<>> quicLost;

  std::mutex portsMu;
  std::map<std::string, int64_t, std::less<>> ports;

  std::mutex transportMu;
  uint64_t transportQUIC = 0, transportTCP = 0;

  std::atomic<uint64_t> bulkRotate{0};
};

Memory& memory() {
  static Memory m;
  return m;
}

}  // namespace

void RememberNode(std::string_view addr, std::string_view nodeID) {
  if (addr.empty() || nodeID.empty()) return;
  auto& m = memory();
  std::lock_guard lk(m.quicMu);
  m.node.insert_or_assign(std::string(addr), std::string(nodeID));
}

std::string NodeFor(std::string_view addr) {
  auto& m = memory();
  std::lock_guard lk(m.quicMu);
  auto it = m.node.find(addr);
  return it == m.node.end() ? std::string() : it->second;
}

void RememberQUIC(std::string_view addr, const std::vector<std::string>& quicAddrs) {
  std::vector<std::string> keep;
  for (const auto& a : quicAddrs)
    if (!a.empty()) keep.push_back(a);
  auto& m = memory();
  std::lock_guard lk(m.quicMu);
  if (keep.empty()) {
    if (auto it = m.quic.find(addr); it != m.quic.end()) m.quic.erase(it);
  } else {
    m.quic.insert_or_assign(std::string(addr), std::move(keep));
  }
}

std::vector<std::string> QUICFor(std::string_view addr) {
  auto& m = memory();
  std::lock_guard lk(m.quicMu);
  auto it = m.quic.find(addr);
  return it == m.quic.end() ? std::vector<std::string>() : it->second;
}

void RememberPorts(std::string_view addr, int64_t count) {
  auto& m = memory();
  std::lock_guard lk(m.portsMu);
  if (count > 1) {
    m.ports.insert_or_assign(std::string(addr), count);
  } else if (auto it = m.ports.find(addr); it != m.ports.end()) {
    m.ports.erase(it);
  }
}

int64_t PortsFor(std::string_view addr) {
  auto& m = memory();
  std::lock_guard lk(m.portsMu);
  auto it = m.ports.find(addr);
  return it == m.ports.end() ? 1 : it->second;
}

std::pair<uint64_t, uint64_t> TransportCounts() {
  auto& m = memory();
  std::lock_guard lk(m.transportMu);
  return {m.transportQUIC, m.transportTCP};
}

uint32_t NewPunchToken() {
  uint8_t raw[4];
  b::RandomFill(raw);
  return uint32_t(raw[0]) << 24 | uint32_t(raw[1]) << 16 | uint32_t(raw[2]) << 8 | uint32_t(raw[3]);
}

namespace {

// The cooldown starts before the attempt runs, so a failed punch counts too.
bool punchAllowed(const Transport& t, const std::string& nodeID) {
  auto& m = memory();
  const b::SteadyTime now = clockNow(t);
  std::lock_guard lk(m.quicMu);
  auto it = m.punchedAt.find(nodeID);
  if (it != m.punchedAt.end() && now - it->second < t.PunchCooldown) return false;
  m.punchedAt.insert_or_assign(nodeID, now);
  return true;
}

void countTransport(bool quic) {
  auto& m = memory();
  std::lock_guard lk(m.transportMu);
  ++(quic ? m.transportQUIC : m.transportTCP);
}

b::Duration headStartFor(const Transport& t, const std::string& addr) {
  auto& m = memory();
  const b::SteadyTime now = clockNow(t);
  std::lock_guard lk(m.quicLostMu);
  if (auto it = m.quicLost.find(addr); it != m.quicLost.end()) {
    if (now - it->second < t.QuicLostFor) return b::Duration::zero();
    m.quicLost.erase(it);
  }
  return t.QuicHeadStart;
}

// The time of the first loss stays, so repeated TCP wins do not stretch the
// window in which TCP starts at once.
void noteRace(const Transport& t, const std::string& addr, bool quicWon) {
  auto& m = memory();
  const b::SteadyTime now = clockNow(t);
  std::lock_guard lk(m.quicLostMu);
  if (quicWon)
    m.quicLost.erase(addr);
  else
    m.quicLost.try_emplace(addr, now);
}

// ------------------------------------------------------------- the race

// Tries the candidates in order, the time-out shared among them.
b::Result<stream::ConnPtr> quicAttempt(const QuicDialFn& dialFn, const std::vector<std::string>& candidates,
                                       b::Duration timeout, const b::Context& ctx) {
  if (!dialFn || candidates.empty()) return b::Fail(ErrNoQuic);
  const b::Duration each = timeout / static_cast<int64_t>(candidates.size());
  for (const auto& cand : candidates) {
    auto [cctx, cancel] = b::Context::WithTimeout(ctx, each);
    auto c = dialFn(cctx, cand);
    cancel();
    if (c) return c;
    DialFailed("quic", cand, c.error());
  }
  return b::Failf("no quic candidate answered");
}

struct Outcome {
  bool quic = false;
  b::Result<stream::ConnPtr> got;
};

// What the caller and the two attempts share. Posting never blocks, and a
// connection posted after the race was decided is closed at once.
struct Race {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Outcome> outcomes;
  bool over = false;
  bool noQuic = false;
  // Ends when the race is decided: cuts the losing attempts short.
  b::Context ctx;
  b::Context::CancelFn end;
  // Ends when the TCP attempt should stop waiting for its head start.
  b::Context wake;
  b::Context::CancelFn wakeTCP;

  void post(Outcome o) {
    {
      std::lock_guard lk(mu);
      if (!over) {
        outcomes.push_back(std::move(o));
        cv.notify_all();
        return;
      }
    }
    if (o.got) (void)(*o.got)->Close();
  }
  bool isOver() {
    std::lock_guard lk(mu);
    return over;
  }
};

b::Result<stream::ConnPtr> raceDial(const Transport& t, std::string_view host, int port, const std::string& addr,
                                    b::Duration timeout, const QuicDialFn& dialFn,
                                    const std::vector<std::string>& candidates, const b::Context& parent) {
  // Nothing to race: TCP at once on the caller's task, and no race to note.
  if (!dialFn || candidates.empty()) {
    auto c = stream::DialTCP(host, port, timeout, parent);
    if (c) countTransport(false);
    return c;
  }

  const b::Duration headStart = headStartFor(t, addr);
  // A head start as long as the whole time-out lets TCP begin only once
  // every QUIC candidate has had its share: the two go one after the other
  // on the caller's task, as the race would run them, with no thread.
  if (headStart >= timeout) {
    const b::SteadyTime start = clockNow(t);
    auto got = quicAttempt(dialFn, candidates, timeout, parent);
    if (got) {
      countTransport(true);
      noteRace(t, addr, true);
      return got;
    }
    if (const b::Duration waited = clockNow(t) - start; waited < headStart)
      if (!clockSleep(t, headStart - waited, parent)) return b::Fail(parent.Err() ? parent.Err() : got.error());
    auto c = stream::DialTCP(host, port, timeout, parent);
    if (c) {
      countTransport(false);
      noteRace(t, addr, false);
    }
    return c;
  }

  auto race = std::make_shared<Race>();
  std::tie(race->ctx, race->end) = b::Context::WithCancel(parent);
  std::tie(race->wake, race->wakeTCP) = b::Context::WithCancel(race->ctx);

  // The attempts outlive the call when the other wins (they are cancelled
  // then, and end in their own time), so the process joins them.
  b::ProcessThreads().Go([race, dialFn, candidates, timeout] {
    auto got = quicAttempt(dialFn, candidates, timeout, race->ctx);
    if (!got && b::Is(got.error(), ErrNoQuic)) {
      {
        std::lock_guard lk(race->mu);
        race->noQuic = true;
      }
      race->wakeTCP();
    }
    race->post({true, std::move(got)});
  });

  b::ProcessThreads().Go([race, t, host = std::string(host), port, timeout, headStart] {
    if (race->isOver()) return;
    if (headStart > b::Duration::zero()) (void)clockSleep(t, headStart, race->wake);
    if (race->isOver()) return;
    race->post({false, stream::DialTCP(host, port, timeout, race->ctx)});
  });

  b::Error tcpErr;
  std::unique_lock lk(race->mu);
  for (int taken = 0; taken < 2; ++taken) {
    race->cv.wait(lk, [&] { return !race->outcomes.empty(); });
    Outcome o = std::move(race->outcomes.front());
    race->outcomes.pop_front();
    if (o.got) {
      race->over = true;
      const bool raced = !race->noQuic;
      std::deque<Outcome> rest = std::move(race->outcomes);
      lk.unlock();
      race->end();
      for (auto& r : rest)
        if (r.got) (void)(*r.got)->Close();
      countTransport(o.quic);
      if (raced) noteRace(t, addr, o.quic);
      return o.got;
    }
    if (!o.quic) tcpErr = o.got.error();
  }
  race->over = true;
  lk.unlock();
  race->end();
  return b::Fail(tcpErr);
}

}  // namespace

// ------------------------------------------------------------- dialling

b::Result<stream::ConnPtr> Dial(std::string_view host, int port, b::Duration timeout, bool punch,
                                const b::Context& ctx) {
  const std::string addr = stream::JoinHostPort(host, port);
  const Transport t = CurrentTransport();
  auto got = raceDial(t, host, port, addr, timeout, t.QuicDial, QUICFor(addr), ctx);
  if (got) return got;
  if (punch && t.ReachByPunch && b::EnvString("QUORL_NO_PUNCH").empty()) {
    const std::string node = NodeFor(addr);
    if (!node.empty() && punchAllowed(t, node)) {
      auto p = t.ReachByPunch(node, timeout);
      if (p) {
        countTransport(true);
        return p;
      }
      DialFailed("punch", addr, p.error());
    }
  }
  return got;
}

std::vector<std::string> bulkCandidates(std::string_view addr) {
  std::vector<std::string> cands = QUICFor(addr);
  const int64_t count = PortsFor(addr);
  if (count <= 1 || cands.empty()) return cands;
  auto hp = stream::SplitHostPort(cands.front());
  if (!hp) return cands;
  const uint64_t v = memory().bulkRotate.fetch_add(1);
  const int64_t rotated = hp->second + static_cast<int64_t>(v % static_cast<uint64_t>(count));
  std::vector<std::string> out;
  out.reserve(cands.size() + 1);
  out.push_back(stream::JoinHostPort(hp->first, static_cast<int>(rotated)));
  out.insert(out.end(), cands.begin(), cands.end());
  return out;
}

b::Result<stream::ConnPtr> DialPeerBulk(std::string_view host, int port, b::Duration timeout) {
  const std::string addr = stream::JoinHostPort(host, port);
  const Transport t = CurrentTransport();
  if (t.QuicDialOwn) {
    auto got = raceDial(t, host, port, addr, timeout, t.QuicDialOwn, bulkCandidates(addr), {});
    if (got) return got;
  }
  return Dial(host, port, timeout, true);
}

// ------------------------------------------------------------ QUIC serving

b::Status ServeQUIC(Server& srv, const b::Context& ctx, QUICAccepter& acceptor) {
  if (auto* admitting = dynamic_cast<QUICAdmitter*>(&acceptor); admitting && srv.Access) {
    std::shared_ptr<AccessGuard> guard = srv.Access;
    admitting->SetAdmit([guard](const std::string& remote) { return guard->Admit(remote); });
  }
  return acceptor.Serve(ctx, [&srv](stream::ConnPtr c) { srv.ServeConn(std::move(c)); });
}

// ------------------------------------------------------- one-shot request

b::Result<bencode::Dict> RequestOnce(std::string_view host, int port, std::string_view library,
                                     const bencode::Dict& request, b::Duration timeout) {
  if (timeout <= b::Duration::zero()) return b::Failf("request needs a positive time-out");
  auto dialed = Dial(host, port, timeout, false);
  if (!dialed) {
    DialFailed("rendezvous", stream::JoinHostPort(host, port), dialed.error());
    return b::Fail(dialed.error());
  }
  struct Closer {
    stream::ConnPtr c;
    ~Closer() { (void)c->Close(); }
  } closer{*dialed};
  const stream::ConnPtr& c = *dialed;
  (void)c->SetDeadline(stream::After(timeout));

  wire::Conn w(c);
  if (auto hs = w.Handshake(TopicInfohash(library), wire::MakePeerID()); !hs) return b::Fail(hs.error());
  if (auto st = w.ExtHandshake({{std::string(kExtName), kExtID}}); !st) return b::Fail(st.error());
  bool sent = false;
  for (;;) {
    auto e = w.ReadExt();
    if (!e) return b::Fail(e.error());
    if (!sent && e->ID == 0) {
      // An id that does not fit the 8 bits of the wire would send the
      // request under some other extension: refused like a missing one.
      int64_t id = 0;
      if (auto mi = e->Dict.find("m"); mi != e->Dict.end())
        if (const bencode::Value* m = &mi->second; m->IsDict())
          if (const auto* v = m->Get(kExtName); v && v->Int()) id = *v->Int();
      if (id <= 0 || id > 255) return b::Failf("peer does not support %s", kExtName);
      if (auto st = w.WriteExtRaw(static_cast<uint8_t>(id), request, {}); !st) return b::Fail(st.error());
      sent = true;
      continue;
    }
    if (TextOf(e->Dict, "t") == "hello") continue;
    return std::move(e->Dict);
  }
}

}  // namespace quorl::sync
