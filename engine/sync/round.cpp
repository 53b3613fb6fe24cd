// The sync round: the client side of one replication exchange.
#include <chrono>

#include "engine/secure/secure.h"
#include "engine/sync/internal.h"

namespace quorl::sync {

namespace b = quorl::base;

const b::Error ErrDeclined = b::Error::New("declined");
const b::Error ErrInviteNeedsSecure =
    b::Error::New("an invitation travels only over the secure wire to a pinned node id");
const b::Error ErrSnapshotNeedsSecure =
    b::Error::New("a snapshot is taken only over the secure wire from a pinned node id");

namespace internal {

bencode::Dict RoundHello(const sync::Identity& id) {
  const Settings st = CurrentSettings();
  return {
      {"t", "hello"},
      {"node", id.NodeID},
      {"name", id.NodeName},
      {"port", 0},
      {"xp", 0},
      {"kh", id.KeyHolder ? 1 : 0},
      {"tls", 1},
      {"ver", id.Version.empty() ? st.EngineVersion : id.Version},
      {"dht", st.DhtPort},
      {"addr", st.AdvertiseHost},
      {"aport", st.AdvertisePort},
      {"lport", ListenPortOf(id.NodeID) > 0 ? ListenPortOf(id.NodeID) : st.ListenPort},
      {"inv", id.Invite},
      {"qport", st.QuicPort},
      {"qhost", st.QuicHost},
      {"qpub", st.QuicPubPort},
      {"qn", st.QuicPorts},
      {"res", st.ResourceReport ? st.ResourceReport() : std::string()},
      {"z", 1},
  };
}

}  // namespace internal

namespace {

void setText(const bencode::Dict& m, std::string_view key, std::string& field) {
  auto it = m.find(key);
  if (it != m.end() && it->second.Str()) field = *it->second.Str();
}
void setInt(const bencode::Dict& m, std::string_view key, int64_t& field) {
  auto it = m.find(key);
  if (it != m.end() && it->second.Int()) field = *it->second.Int();
}

void recordHello(const bencode::Dict& m, Result& r) {
  setText(m, "node", r.PeerNode);
  setText(m, "name", r.PeerName);
  setInt(m, "tls", r.PeerTls);
  setInt(m, "xp", r.PeerXferPort);
  setInt(m, "kh", r.PeerKh);
  setText(m, "ver", r.PeerVersion);
  setInt(m, "dht", r.PeerDht);
  setText(m, "res", r.PeerRes);
  setText(m, "addr", r.PeerAddr);
  setInt(m, "aport", r.PeerAddrPort);
  setText(m, "qhost", r.PeerQuicHost);
  setInt(m, "qport", r.PeerQuicPort);
  setInt(m, "qpub", r.PeerQuicPub);
  setInt(m, "qn", r.PeerQuicN);
}

}  // namespace

b::Result<Result> SyncWithSecure(std::string_view host, int port, std::string_view library, Peer& local,
                                 b::Duration timeout, const std::optional<SecCfg>& sec, const sync::Identity& id) {
  using internal::Pinned;
  if (timeout <= b::Duration::zero()) return b::Failf("sync round needs a positive time-out");
  // Secrets and whole catalogues go only to a node that proves the id we
  // expect; never to whoever answers on the plain wire.
  if (!id.Invite.empty() && !Pinned(sec)) return b::Fail(ErrInviteNeedsSecure);
  Snapshotter* snap = local.AsSnapshotter();
  bool wantSnap = snap && snap->NeedsSnapshot();
  if (wantSnap && !Pinned(sec)) return b::Fail(ErrSnapshotNeedsSecure);

  const std::string peer = b::Sprintf("%s:%d", host, port);
  Trace("dialing " + peer);
  auto dialed = Dial(host, port, timeout, true);
  if (!dialed) {
    DialFailed("sync", peer, dialed.error());
    return b::Fail(dialed.error());
  }
  struct Closer {
    stream::ConnPtr c;
    ~Closer() { (void)c->Close(); }
  } closer{*dialed};

  stream::ConnPtr c = internal::WrapIdle(*dialed, timeout);
  (void)c->SetDeadline(stream::After(timeout));
  // What the answering node sends draws on the budget every round of this
  // process shares: its frames, the messages made of them and what those
  // parse to, as a server's sessions draw on the server's.
  const stream::BudgetPtr& budget = RoundBudget();
  const stream::FrameBudget frames{budget, internal::kFreeFrame, timeout};
  if (sec) {
    auto s = secure::Client(c, sec->PrivSeed, sec->Pub, sec->ExpectNodeID);
    if (!s) return b::Failf("secure: %w", s.error());
    s->conn->SetBudget(frames);
    c = s->conn;
  }
  Trace("dialed and secured");

  wire::Conn w(c);
  // A message takes at once the room that an answer of ops becomes: the
  // text decoded, copied out and parsed into a list. Rounds running at once
  // then wait for one another's answers to go instead of each holding one
  // and waiting for room to read it.
  stream::FrameBudget messages = frames;
  messages.Claim = kAnswerClaim;
  w.SetBudget(messages);
  const InfoHash topic = TopicInfohash(library);
  if (auto st = w.WriteHandshake(topic, wire::MakePeerID()); !st) return b::Failf("handshake: %w", st.error());
  if (auto hs = w.ReadHandshake(); !hs) return b::Failf("handshake: %w", hs.error());
  Trace("bt handshake done");
  if (auto st = w.ExtHandshake({{std::string(kExtName), kExtID}}); !st) return b::Fail(st.error());

  auto ext = internal::AwaitExtHandshake(w);
  if (!ext) return b::Fail(ext.error());
  const uint8_t peerID = *ext;
  auto send = [&](const bencode::Dict& d) { return w.WriteExt(peerID, d); };

  if (auto st = send(internal::RoundHello(id)); !st) return b::Fail(st.error());
  // Where the library's other nodes are is told only to the node we meant.
  if (Pinned(sec) && !id.Tell.empty())
    if (auto st = send(internal::AddrsMessage(id.Tell)); !st) return b::Fail(st.error());

  auto sendVector = [&]() -> b::Status {
    bencode::Dict d{{"t", "vector"}, {"v", internal::VectorJSON(local.Vector())}};
    if (Pinned(sec))
      if (PeerBlobDigester* dg = local.AsPeerBlobDigester())
        if (std::string hd = dg->PeerBlobDigest(sec->ExpectNodeID); !hd.empty()) d.insert_or_assign("hd", hd);
    return send(d);
  };
  if (!wantSnap)
    if (auto st = sendVector(); !st) return b::Fail(st.error());

  Result res;
  res.Secured = sec.has_value();
  bool peerZ = false;
  std::optional<VersionVector> peerVec;
  for (;;) {
    auto e = w.ReadExt();
    if (!e) return b::Failf("mid-sync: %w", e.error());
    (void)c->SetDeadline(stream::After(timeout));
    const bencode::Dict& m = e->Dict;
    const std::string kind = TextOf(m, "t");
    Trace("recv " + kind);

    if (kind == "hello") {
      recordHello(m, res);
      if (IntOf(m, "z") == 1) peerZ = true;
      if (wantSnap) {
        if (HelloCanShape(m)) {
          if (auto st = send({{"t", "shape"}}); !st) return b::Fail(st.error());
        } else {
          wantSnap = false;
          if (auto st = sendVector(); !st) return b::Fail(st.error());
        }
      }
    } else if (kind == "shape") {
      res.Shape = m;
      res.Shape.erase("t");
      if (!TextOf(m, "error").empty() || !wantSnap) {
        wantSnap = false;
        if (auto st = sendVector(); !st) return b::Fail(st.error());
      } else {
        const Settings st = CurrentSettings();
        if (st.ConfirmShape && !st.ConfirmShape(res.Shape)) return b::Fail(ErrDeclined);
        if (auto ws = send({{"t", "snapshot"}}); !ws) return b::Fail(ws.error());
      }
    } else if (kind == "snapshot") {
      const std::string z = TextOf(m, "z");
      if (wantSnap && !z.empty()) {
        auto files = snap->ApplySnapshot(b::Bytes(z.begin(), z.end()));
        if (!files) return b::Failf("snapshot: %w", files.error());
        res.SnapshotFiles = *files;
      } else if (z.empty() && !TextOf(m, "error").empty()) {
        Trace("snapshot refused: " + TextOf(m, "error"));
      }
      wantSnap = false;
      if (auto st = sendVector(); !st) return b::Fail(st.error());
    } else if (kind == "vector") {
      auto v = internal::ParseVector(TextOf(m, "v"), w.MessageAllowance());
      if (!v) return b::Failf("bad vector: %w", v.error());
      peerVec = std::move(*v);
    } else if (kind == "addrs") {
      if (Pinned(sec)) res.PeerAddrs = internal::ParseAddrs(m);
    } else if (kind == "revwant") {
      res.PeerRev = IntOf(m, "want");
    } else if (kind == "have") {
      if (IntOf(m, "same") == 1)
        res.PeerBlobsSame = true;
      else
        res.PeerBlobs = internal::ParseHashes(TextOf(m, "hashes"));
    } else if (kind == "ops") {
      b::Allowance& allow = w.MessageAllowance();
      auto body = OpsBody(m, allow);
      if (!body) return b::Failf("bad ops: %w", body.error());
      auto list = ops::ListFromJSON(*body, allow);
      if (!list) return b::Failf("bad ops: %w", list.error());
      body->clear();
      body->shrink_to_fit();
      // This node's own changes go out before it merges the peer's: however
      // many ops of others the answer carried, ours are on their way first.
      // The peer's vector already names everything its batch carries, so
      // the batch is the same either way.
      if (peerVec) {
        const Batch batch = BatchSince(local, *peerVec, kOpBatchLimit, id.NodeID);
        res.Sent = static_cast<int64_t>(batch.N);
        res.SentMore = batch.More;
        if (batch.N > 0)
          if (auto st = send(OpsFrame(batch.JSON, peerZ)); !st) return b::Fail(st.error());
        if (auto st = send({{"t", "have"}, {"hashes", "[]"}}); !st) return b::Fail(st.error());
      }
      const Ingested got = local.Ingest(*list);
      // What the answer became goes with the room it claimed, at the next read.
      std::vector<ops::Op>().swap(*list);
      res.Received = got.Accepted;
      res.Rejected = got.Rejected;
      if (auto it = m.find("more"); it != m.end() && it->second.Int()) {
        res.MoreKnown = true;
        res.MoreToReceive = *it->second.Int() == 1;
      }
      (void)c->SetDeadline(stream::After(timeout));
      if (auto st = send({{"t", "bye"}}); !st) return b::Fail(st.error());
      // Wait for the peer to take our batch and close; a peer that keeps
      // talking is left after one more time-out.
      const auto end = stream::After(timeout);
      (void)c->SetDeadline(end);
      while (std::chrono::steady_clock::now() < end && w.ReadExt()) {
      }
      return res;
    } else if (kind == "bye") {
      return res;
    } else if (kind == "refused") {
      Refusal r{TextOf(m, "why"), TextOf(m, "msg"), res.PeerName, TextOf(m, "by"), IntOf(m, "at")};
      std::string msg = b::Sprintf("refused by %s: %s", r.Peer.empty() ? std::string("the other node") : r.Peer,
                                   r.Reason.empty() ? r.Code : r.Reason);
      return b::Fail(b::Error::WithDetail(std::move(msg), std::move(r)));
    }
  }
}

}  // namespace quorl::sync
