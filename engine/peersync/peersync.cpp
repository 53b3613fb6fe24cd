#include "engine/peersync/peersync.h"

#include <cctype>
#include <map>
#include <mutex>
#include <set>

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

b::Result<sync::Result> OnceWithin(const std::shared_ptr<repo::Repo>& store, sync::Peer& local, std::string_view host,
                                   int port, b::Duration timeout, std::string_view invite) {
  repo::Repo& r = *store;
  const std::string dialled(host);

  // Refresh the transport memory from the known peers.
  std::vector<repo::PeerInfo> known;
  if (auto k = r.KnownPeers(1000)) known = std::move(*k);
  for (const auto& k : known) {
    const std::string addr = stream::JoinHostPort(k.Host, static_cast<int>(k.Port));
    if (auto q = quicCandidates(k.Host, k.QuicPort, k.QuicHost, k.QuicPub); !q.empty()) sync::RememberQUIC(addr, q);
    sync::RememberNode(addr, k.NodeID);
    sync::RememberPorts(addr, k.QuicN);
  }

  const std::optional<sync::SecCfg> sec = secureAmong(r, known, dialled, port);

  sync::Identity id;
  id.NodeID = r.Config.NodeID;
  id.NodeName = r.Config.NodeName;
  id.Invite = std::string(invite);
  id.KeyHolder = !r.EncryptionKey().empty();
  const std::shared_ptr<AddrBook> book = sec ? bookOf(r) : nullptr;
  if (book) id.Tell = book->Tell(r, sec->ExpectNodeID);

  const std::shared_ptr<sync::KeptSessions> sessions = keptOf(r);
  auto res = sync::SyncWithSecure(host, port, r.Config.Library, local, timeout, sec, id, sessions.get());
  if (!res) return b::Fail(res.error());
  const sync::Result& got = *res;
  if (got.PeerNode.empty() || got.PeerNode == r.Config.NodeID) return res;
  if (book && !got.PeerAddrs.empty() && got.PeerNode == sec->ExpectNodeID) book->Told(r, got.PeerNode, got.PeerAddrs);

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
  // already listed is not listed twice.
  const auto withCarried = [&](std::vector<std::string> held) {
    const std::set<std::string, std::less<>> listed(held.begin(), held.end());
    for (const auto& h : got.CarriedHashes)
      if (!listed.contains(h)) held.push_back(h);
    return held;
  };
  if (!got.PeerBlobs.empty()) {
    (void)r.StorePeerBlobs(got.PeerNode, withCarried(got.PeerBlobs));
  } else if (got.PeerBlobsSame && !got.CarriedHashes.empty()) {
    std::vector<std::string> held;
    (void)r.EachPeerBlob([&](const std::string& node, const std::string& hash) {
      if (node == got.PeerNode) held.push_back(hash);
    });
    (void)r.StorePeerBlobs(got.PeerNode, withCarried(std::move(held)));
  }
  // The peer's answer to our hello: whether it wants a reverse channel.
  if (const auto keeper = Reverse) keeper->Apply(dialled, port, got.PeerRev);

  const std::string addr = stream::JoinHostPort(dialled, port);
  sync::RememberQUIC(addr, quicCandidates(dialled, got.PeerQuicPort, got.PeerQuicHost, got.PeerQuicPub));
  sync::RememberNode(addr, got.PeerNode);
  sync::RememberPorts(addr, got.PeerQuicN);
  r.MarkAddrOK(got.PeerNode, dialled, port);
  return res;
}

b::Result<sync::Result> Once(const std::shared_ptr<repo::Repo>& store, sync::Peer& local, std::string_view host,
                             int port) {
  return OnceWithin(store, local, host, port, Timeout(), "");
}

std::pair<Result, b::Error> ConvergeWithin(const b::Context& ctx, const std::shared_ptr<repo::Repo>& store,
                                           std::string_view host, int port, std::string_view invite) {
  Result out;
  out.Rounds = 1;
  sync::PeerOf<repo::Peer> local(repo::Peer{store});
  while (out.Rounds <= MaxRounds()) {
    b::Duration timeout = Timeout();
    if (auto deadline = ctx.Deadline()) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= b::Duration::zero()) {
        out.Rounds--;
        b::Error err = ctx.Err();
        return {out, err ? err : b::ErrDeadlineExceeded};
      }
      if (left < timeout) timeout = std::chrono::duration_cast<b::Duration>(left);
    }
    if (ctx.Done()) {
      out.Rounds--;
      return {out, ctx.Err()};
    }
    auto one = OnceWithin(store, local, host, port, timeout, invite);
    if (!one) return {out, one.error()};
    if (one->Secured) out.Secured = true;
    if (out.PeerNode.empty()) out.PeerNode = one->PeerNode;
    out.Sent += one->Sent;
    out.Received += one->Received;
    if (!one->Backlog()) {
      out.Converged = true;
      return {out, {}};
    }
    out.Rounds++;
  }
  out.Rounds = MaxRounds();
  return {out, {}};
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
