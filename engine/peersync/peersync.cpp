#include "engine/peersync/peersync.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "engine/stream/stream.h"

namespace quorl::peersync {

namespace b = quorl::base;

int64_t MaxRounds() {
  const int64_t v = b::EnvInt("QUORL_SYNC_ROUNDS", 0);
  return v > 0 ? v : 50;
}

b::Duration Timeout() {
  const int64_t v = b::EnvInt("QUORL_SYNC_TIMEOUT", 0);
  return v > 0 ? b::Duration(std::chrono::seconds(v)) : b::Duration(std::chrono::seconds(15));
}

namespace {

// Hex as far as it is valid: the bytes before the first bad pair.
b::Bytes lenientHex(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  b::Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    const int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::vector<std::string> quicCandidates(const std::string& host, int64_t quicPort, const std::string& quicHost,
                                        int64_t quicPub) {
  std::vector<std::string> out;
  if (quicPort > 0) out.push_back(stream::JoinHostPort(host, static_cast<int>(quicPort)));
  if (!quicHost.empty() && quicPub > 0) out.push_back(stream::JoinHostPort(quicHost, static_cast<int>(quicPub)));
  return out;
}

std::optional<sync::SecCfg> secureAmong(repo::Repo& r, const std::vector<repo::PeerInfo>& known,
                                        std::string_view host, int port) {
  const auto pinned = [&](const repo::PeerInfo& k) {
    return sync::SecCfg{lenientHex(r.Config.PrivateKey), lenientHex(r.Config.PublicKey), k.NodeID};
  };
  for (const auto& k : known)
    if (k.Host == host && k.Port == port && k.WireTls == 1) return pinned(k);
  // Another recorded address of a peer that takes the secure wire (an
  // earlier one, or one another node told of): the round is pinned to that
  // peer's id, never run on the plain wire with whoever answers there.
  for (const auto& k : known) {
    if (k.WireTls != 1) continue;
    for (const auto& a : r.PeerAddrs(k.NodeID))
      if (a.Host == host && a.Port == port) return pinned(k);
  }
  return std::nullopt;
}

std::mutex booksMu;
std::map<const repo::Repo*, std::shared_ptr<AddrBook>> books;

std::shared_ptr<AddrBook> bookOf(const repo::Repo& r) {
  std::lock_guard lk(booksMu);
  auto it = books.find(&r);
  return it == books.end() ? nullptr : it->second;
}

std::map<const repo::Repo*, std::shared_ptr<sync::KeptSessions>> kept;

std::shared_ptr<sync::KeptSessions> keptOf(const repo::Repo& r) {
  std::lock_guard lk(booksMu);
  auto it = kept.find(&r);
  return it == kept.end() ? nullptr : it->second;
}

}  // namespace

std::shared_ptr<sync::ReverseKeeper> Reverse;

void SetAddrBook(const repo::Repo& store, std::shared_ptr<AddrBook> book) {
  std::lock_guard lk(booksMu);
  if (book)
    books[&store] = std::move(book);
  else
    books.erase(&store);
}

void SetKeptSessions(const repo::Repo& store, std::shared_ptr<sync::KeptSessions> sessions) {
  std::lock_guard lk(booksMu);
  if (sessions)
    kept[&store] = std::move(sessions);
  else
    kept.erase(&store);
}

std::optional<sync::SecCfg> SecureAt(repo::Repo& r, std::string_view host, int port) {
  auto known = r.KnownPeers(1000);
  if (!known) return std::nullopt;
  return secureAmong(r, *known, host, port);
}

namespace {

// What a round with an address is run with, read before it.
struct Plan {
  std::string dialled;
  std::optional<sync::SecCfg> sec;
  sync::Identity id;
  std::shared_ptr<AddrBook> book;
  std::shared_ptr<sync::KeptSessions> sessions;
};

Plan planRound(repo::Repo& r, std::string_view host, int port, std::string_view invite) {
  Plan p;
  p.dialled = std::string(host);

  // Refresh the transport memory from the known peers.
  std::vector<repo::PeerInfo> known;
  if (auto k = r.KnownPeers(1000)) known = std::move(*k);
  for (const auto& k : known) {
    const std::string addr = stream::JoinHostPort(k.Host, static_cast<int>(k.Port));
    if (auto q = quicCandidates(k.Host, k.QuicPort, k.QuicHost, k.QuicPub); !q.empty()) sync::RememberQUIC(addr, q);
    sync::RememberNode(addr, k.NodeID);
    sync::RememberPorts(addr, k.QuicN);
  }

  p.sec = secureAmong(r, known, p.dialled, port);

  p.id.NodeID = r.Config.NodeID;
  p.id.NodeName = r.Config.NodeName;
  p.id.Invite = std::string(invite);
  p.id.KeyHolder = !r.EncryptionKey().empty();
  p.book = p.sec ? bookOf(r) : nullptr;
  if (p.book) p.id.Tell = p.book->Tell(r, p.sec->ExpectNodeID);
  p.sessions = keptOf(r);
  return p;
}

b::Result<sync::Result> runRound(repo::Repo& r, const Plan& p, sync::Peer& local, int port, b::Duration timeout) {
  return sync::SyncWithSecure(p.dialled, port, r.Config.Library, local, timeout, p.sec, p.id, p.sessions.get());
}

// What a round taught about the peer, written to the store.
void learnFrom(repo::Repo& r, const Plan& plan, int port, const sync::Result& got) {
  if (got.PeerNode.empty() || got.PeerNode == r.Config.NodeID) return;
  const std::string& dialled = plan.dialled;
  if (plan.book && !got.PeerAddrs.empty() && got.PeerNode == plan.sec->ExpectNodeID)
    plan.book->Told(r, got.PeerNode, got.PeerAddrs);

  repo::PeerInfo p;
  p.NodeID = got.PeerNode;
  p.Host = got.PeerAddr.empty() ? dialled : got.PeerAddr;
  p.Port = got.PeerAddrPort >= 1 ? got.PeerAddrPort : port;
  p.Name = got.PeerName;
  p.XferPort = got.PeerXferPort;
  // A hello may raise the recorded secure-wire flag but never lower it: an
  // answer on the plain wire could come from anyone, and a "tls" 0 stored
  // over a 1 would move later rounds with that node to the plain wire.
  p.WireTls = got.PeerTls > 0 ? 1 : -1;
  p.KeyHolder = got.PeerKh;
  p.Version = got.PeerVersion;
  p.DhtPort = got.PeerDht;
  p.Res = got.PeerRes;
  p.QuicHost = got.PeerQuicHost;
  p.QuicPort = got.PeerQuicPort;
  p.QuicPub = got.PeerQuicPub;
  p.QuicN = got.PeerQuicN;
  (void)r.RememberPeer(p);

  // What the round carried is the peer's too: kept with its list, the
  // digest the next round sends is the one the peer's list then has.
  // The peer lists each of its blobs as it holds it: a carried one it
  // already listed is not listed twice. An unchanged list gains only the
  // carried blobs, by their rows alone.
  if (!got.PeerBlobs.empty()) {
    std::vector<std::string> held = got.PeerBlobs;
    if (!got.CarriedHashes.empty()) {
      std::vector<std::string> listed = got.PeerBlobs;
      std::sort(listed.begin(), listed.end());
      for (const auto& h : got.CarriedHashes)
        if (!std::binary_search(listed.begin(), listed.end(), h)) held.push_back(h);
    }
    (void)r.StorePeerBlobs(got.PeerNode, held);
  } else if (got.PeerBlobsSame && !got.CarriedHashes.empty()) {
    (void)r.AddPeerBlobs(got.PeerNode, got.CarriedHashes);
  }
  // The peer's answer to our hello: whether it wants a reverse channel.
  if (const auto keeper = Reverse) keeper->Apply(dialled, port, got.PeerRev);

  const std::string addr = stream::JoinHostPort(dialled, port);
  sync::RememberQUIC(addr, quicCandidates(dialled, got.PeerQuicPort, got.PeerQuicHost, got.PeerQuicPub));
  sync::RememberNode(addr, got.PeerNode);
  sync::RememberPorts(addr, got.PeerQuicN);
  r.MarkAddrOK(got.PeerNode, dialled, port);
}

}  // namespace

b::Result<sync::Result> OnceWithin(const std::shared_ptr<repo::Repo>& store, sync::Peer& local, std::string_view host,
                                   int port, b::Duration timeout, std::string_view invite) {
  repo::Repo& r = *store;
  const Plan plan = planRound(r, host, port, invite);
  auto res = runRound(r, plan, local, port, timeout);
  if (!res) return b::Fail(res.error());
  learnFrom(r, plan, port, *res);
  return res;
}

b::Result<sync::Result> Once(const std::shared_ptr<repo::Repo>& store, sync::Peer& local, std::string_view host,
                             int port) {
  return OnceWithin(store, local, host, port, Timeout(), "");
}

namespace {

// Each author's highest seq in `list`.
sync::VersionVector highsOf(const std::vector<ops::Op>& list) {
  sync::VersionVector v;
  for (const auto& op : list) {
    int64_t& e = v[op.NodeID];
    if (op.Seq > e) e = op.Seq;
  }
  return v;
}

// A round's view of the local store that keeps the batch the peer sends
// instead of storing it, so that the batch is stored beside the next
// round: as far as the peer is told, the store already holds `ahead` (the
// batch being stored meanwhile). The batch counts as taken whole until it
// is stored. A round asked ahead never starts from a snapshot: the store
// it would judge empty may be taking its first batch.
class Kept final : public sync::Peer {
 public:
  Kept(sync::Peer& inner, sync::VersionVector ahead, bool alone)
      : inner_(inner), ahead_(std::move(ahead)), alone_(alone) {}

  sync::Ingested Ingest(const std::vector<ops::Op>& list) override {
    list_ = list;
    return {int64_t(list.size()), 0};
  }
  std::vector<ops::Op> OpsSince(const sync::VersionVector& theirs) override { return inner_.OpsSince(theirs); }
  sync::VersionVector Vector() override {
    sync::VersionVector v = inner_.Vector();
    for (const auto& [node, high] : ahead_) {
      int64_t& e = v[node];
      if (high > e) e = high;
    }
    return v;
  }
  sync::AuthorReader* AsAuthorReader() override { return inner_.AsAuthorReader(); }
  sync::SnapshotSource* AsSnapshotSource() override { return inner_.AsSnapshotSource(); }
  sync::Snapshotter* AsSnapshotter() override { return alone_ ? inner_.AsSnapshotter() : nullptr; }
  sync::PeerBlobDigester* AsPeerBlobDigester() override { return inner_.AsPeerBlobDigester(); }

  std::vector<ops::Op>& Batch() { return list_; }

 private:
  sync::Peer& inner_;
  const sync::VersionVector ahead_;
  const bool alone_;  // no batch is being stored beside this round
  std::vector<ops::Op> list_;
};

// One round's outcome with the batch it brought, not yet stored.
struct Fetched {
  Plan plan;
  b::Result<sync::Result> res = b::Fail(b::Error::New("no round"));
  std::vector<ops::Op> batch;
};

}  // namespace

std::pair<Result, b::Error> ConvergeThrough(const b::Context& ctx, const std::shared_ptr<repo::Repo>& store,
                                            sync::Peer& local, std::string_view host, int port,
                                            std::string_view invite) {
  Result out;
  // The time-out of the next round, or why none may start.
  auto roundTimeout = [&]() -> b::Result<b::Duration> {
    b::Duration timeout = Timeout();
    if (auto deadline = ctx.Deadline()) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= b::Duration::zero()) {
        b::Error err = ctx.Err();
        return b::Fail(err ? err : b::ErrDeadlineExceeded);
      }
      if (left < timeout) timeout = std::chrono::duration_cast<b::Duration>(left);
    }
    if (ctx.Done()) return b::Fail(ctx.Err());
    return timeout;
  };
  // A round without what it teaches about the peer: that is written once
  // the round is taken up, so that a round asked ahead writes nothing
  // while the store takes the last batch.
  auto fetch = [&](b::Duration timeout, sync::VersionVector ahead, bool alone) {
    Kept kept(local, std::move(ahead), alone);
    Fetched f;
    f.plan = planRound(*store, host, port, invite);
    f.res = runRound(*store, f.plan, kept, port, timeout);
    f.batch = std::move(kept.Batch());
    return f;
  };

  // The rounds run in series on the wire, but the store takes each batch
  // while the next round is on its way: reading, sending and decoding the
  // next batch cost about as much as storing the last. The next round asks
  // from what the store will hold once the last batch is in (an op it
  // refuses it would refuse again). Should that batch not go in (a busy
  // store takes none of it), the answer to that round is dropped and the
  // round after asks from what the store holds: a batch stored above one
  // that was not would hide the gap from the vector for good.
  auto first = roundTimeout();
  if (!first) return {out, first.error()};
  out.Rounds = 1;
  Fetched now = fetch(*first, {}, true);
  for (;;) {
    if (!now.res) return {out, now.res.error()};
    sync::Result& one = *now.res;
    learnFrom(*store, now.plan, port, one);
    if (one.Secured) out.Secured = true;
    if (out.PeerNode.empty()) out.PeerNode = one.PeerNode;
    out.Sent += one.Sent;

    const sync::VersionVector ahead = highsOf(now.batch);
    std::optional<b::Result<b::Duration>> nextTimeout;
    if (one.Backlog() && out.Rounds < MaxRounds()) nextTimeout = roundTimeout();
    Fetched next;
    b::Task ahead_round;
    const bool prefetch = nextTimeout && *nextTimeout;
    if (prefetch) {
      ++out.Rounds;
      ahead_round = b::Task([&, timeout = **nextTimeout] { next = fetch(timeout, ahead, false); });
    }
    const sync::Ingested got = now.batch.empty() ? sync::Ingested{} : local.Ingest(now.batch);
    std::vector<ops::Op>().swap(now.batch);
    out.Received += got.Accepted;
    one.Received = got.Accepted;
    one.Rejected = got.Rejected;
    // A store that counted any op took the batch to its end; one that
    // counted none either held it all already or took none of it.
    bool whole = true;
    if (prefetch && got.Accepted == 0 && got.Rejected == 0) {
      const sync::VersionVector held = local.Vector();
      for (const auto& [node, high] : ahead) {
        auto it = held.find(node);
        if (it == held.end() || it->second < high) whole = false;
      }
    }
    ahead_round.Join();

    if (prefetch && whole) {
      now = std::move(next);
      continue;
    }
    if (!prefetch) {
      if (!one.Backlog()) {
        out.Converged = true;
        return {out, {}};
      }
      if (nextTimeout && !*nextTimeout) return {out, nextTimeout->error()};
    }
    // The round asked ahead of a batch the store did not take whole: only
    // its failure counts.
    if (prefetch && !next.res) return {out, next.res.error()};
    if (out.Rounds >= MaxRounds()) return {out, {}};
    auto timeout = roundTimeout();
    if (!timeout) return {out, timeout.error()};
    ++out.Rounds;
    now = fetch(*timeout, {}, true);
  }
}

std::pair<Result, b::Error> ConvergeWithin(const b::Context& ctx, const std::shared_ptr<repo::Repo>& store,
                                           std::string_view host, int port, std::string_view invite) {
  sync::PeerOf<repo::Peer> local(repo::Peer{store});
  return ConvergeThrough(ctx, store, local, host, port, invite);
}

std::pair<Result, b::Error> Converge(const std::shared_ptr<repo::Repo>& store, std::string_view host, int port) {
  return ConvergeWithin(b::Context::Background(), store, host, port, "");
}

std::vector<repo::PeerAddr> candidateAddrs(repo::Repo& store, const repo::PeerInfo& p) {
  std::vector<repo::PeerAddr> out{repo::PeerAddr{p.NodeID, p.Host, p.Port, "", 0, 0, 0}};
  for (auto& a : store.PeerAddrs(p.NodeID)) {
    if (a.Host == p.Host && a.Port == p.Port)
      out[0] = std::move(a);
    else
      out.push_back(std::move(a));
  }
  return out;
}

b::Status WithRankedDial(repo::Repo& store, const repo::PeerInfo& p, const TryFn& try_) {
  b::Error last;
  for (const auto& a : candidateAddrs(store, p)) {
    auto st = try_(a.Host, static_cast<int>(a.Port));
    if (st) {
      store.MarkAddrOK(p.NodeID, a.Host, a.Port);
      return {};
    }
    store.MarkAddrFail(p.NodeID, a.Host, a.Port);
    last = st.error();
  }
  return b::Fail(last);
}

}  // namespace quorl::peersync
