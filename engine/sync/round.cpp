// The sync round: the client side of one replication exchange.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>
#include <vector>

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

b::Status StreamBlobFile(const std::function<b::Status(const bencode::Dict&)>& send, stream::Conn& c,
                         const std::string& path, b::Duration timeout,
                         const std::function<void(int64_t sent, int64_t total)>& progress) {
  auto abort = [&](const std::string& why) { (void)send({{"t", "pull-abort"}, {"error", why}}); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const b::Error err = b::Errorf("open %s: %s", path, std::strerror(errno));
    abort(err.Message());
    return b::Fail(err);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat stt{};
  const int64_t total = ::fstat(fd, &stt) == 0 ? int64_t(stt.st_size) : 0;
  // As large as the file, up to a part: a blob of a few hundred bytes
  // waits for no megabyte to be zeroed.
  b::Bytes buf(std::clamp<size_t>(size_t(std::max<int64_t>(total, 1)), 1, kInlinePart));
  int64_t sent = 0;
  for (int64_t seq = 0;; ++seq) {
    size_t got = 0;
    while (got < buf.size()) {
      const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const b::Error err = b::Errorf("read %s: %s", path, std::strerror(errno));
        abort(err.Message());
        return b::Fail(err);
      }
      if (n == 0) break;
      got += size_t(n);
    }
    if (got == 0) break;
    (void)c.SetDeadline(stream::After(timeout));
    const bencode::Dict part{{"t", "blob-part"},
                             {"seq", seq},
                             {"data", bencode::Value(std::span<const uint8_t>(buf.data(), got))}};
    if (auto st = send(part); !st) return b::Failf("mid-stream: %w", st.error());
    sent += int64_t(got);
    if (progress) progress(sent, total);
    if (got < buf.size()) break;
  }
  (void)c.SetDeadline(stream::After(timeout));
  return send({{"t", "blob-end"}, {"bytes", sent}});
}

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

// One session of rounds with a peer, dialled for a round or kept from an
// earlier one: the connection and what the opening exchange settled.
struct Line {
  stream::ConnPtr c;  // what the round speaks on: the secure wire, or the dialled stream
  secure::Conn* sec = nullptr;  // `c` when it is the secure wire
  uint8_t peerID = 0;  // the peer's id for our extension
  bool peerZ = false;  // the peer takes compressed ops frames
  int64_t peerKeep = 0;  // seconds the server keeps an idle session open; 0: it keeps none
  // The peer's hello and revwant, which it says in a session's first round
  // only: later rounds on the session report them as theirs.
  bencode::Dict hello;
  int64_t rev = -1;
};

// The round's budget on a line: what the answering node sends draws on the
// budget every round of this process shares (its frames, the messages made
// of them and what those parse to), as a server's sessions draw on the
// server's. A message takes at once the room that an answer of ops
// becomes: the text decoded, copied out and parsed into a list. Rounds
// running at once then wait for one another's answers to go instead of each
// holding one and waiting for room to read it.
void budgetLine(Line& l, wire::Conn& w, b::Duration timeout) {
  const stream::FrameBudget frames{RoundBudget(), internal::kFreeFrame, timeout};
  if (l.sec) l.sec->SetBudget(frames);
  stream::FrameBudget messages = frames;
  messages.Claim = kAnswerClaim;
  w.SetBudget(messages);
}

// Dials the peer and opens a session on the library topic: the secure wire
// when `sec` is given, the handshakes, and this node's hello (asking to keep
// the session when `keep`), then the addresses it tells.
b::Result<Line> openLine(std::string_view host, int port, std::string_view library, b::Duration timeout,
                         const std::optional<SecCfg>& sec, const sync::Identity& id, bool keep) {
  using internal::Pinned;
  const std::string peer = b::Sprintf("%s:%d", host, port);
  Trace("dialing " + peer);
  auto dialed = Dial(host, port, timeout, true);
  if (!dialed) {
    DialFailed("sync", peer, dialed.error());
    return b::Fail(dialed.error());
  }
  struct Closer {
    stream::ConnPtr c;
    ~Closer() {
      if (c) (void)c->Close();
    }
  } closer{*dialed};

  Line l;
  l.c = internal::WrapIdle(*dialed, timeout);
  (void)l.c->SetDeadline(stream::After(timeout));
  if (sec) {
    auto s = secure::Client(l.c, sec->PrivSeed, sec->Pub, sec->ExpectNodeID);
    if (!s) return b::Failf("secure: %w", s.error());
    l.sec = s->conn.get();
    l.c = s->conn;
  }
  Trace("dialed and secured");

  wire::Conn w(l.c);
  budgetLine(l, w, timeout);
  const InfoHash topic = TopicInfohash(library);
  if (auto st = w.WriteHandshake(topic, wire::MakePeerID()); !st) return b::Failf("handshake: %w", st.error());
  if (auto hs = w.ReadHandshake(); !hs) return b::Failf("handshake: %w", hs.error());
  Trace("bt handshake done");
  if (auto st = w.ExtHandshake({{std::string(kExtName), kExtID}}); !st) return b::Fail(st.error());

  auto ext = internal::AwaitExtHandshake(w);
  if (!ext) return b::Fail(ext.error());
  l.peerID = *ext;
  bencode::Dict hello = internal::RoundHello(id);
  if (keep) hello.insert_or_assign("keep", 1);
  if (auto st = w.WriteExt(l.peerID, hello); !st) return b::Fail(st.error());
  // Where the library's other nodes are is told only to the node we meant.
  if (Pinned(sec) && !id.Tell.empty())
    if (auto st = w.WriteExt(l.peerID, internal::AddrsMessage(id.Tell)); !st) return b::Fail(st.error());
  closer.c = nullptr;
  return l;
}

// How a round on a line ended, besides its result.
struct Outcome {
  bool keepable = false;  // both sides ended the round with "bye": the session may serve the next one
  bool heard = false;     // something of this round came back from the peer
};

using CarryFn = std::function<std::vector<CarriedBlob>(const std::string&, const std::vector<ops::Op>&)>;

// Hands the peer each blob of `carry` through its inline pull, right behind
// the ops that name them: the first pull went ahead of the ops, so that the
// peer holds it until it has merged them. Each blob's parts follow its pull
// at once, without waiting for the peer's "pull-inline": a peer reads them
// as the pull's stream once it takes the pull inline, and ignores them as
// kinds it does not serve when it does not; so a save's content reaches it
// one round trip sooner. Then waits for every pull's answer; the hashes the
// peer took. A pull the peer refused or could not take is left to its own
// fetch; only the wire failing fails.
b::Result<std::vector<std::string>> carryBlobs(wire::Conn& w, stream::Conn& c,
                                               const std::function<b::Status(const bencode::Dict&)>& send,
                                               const std::vector<CarriedBlob>& carry, b::Duration timeout) {
  for (size_t i = 0; i < carry.size(); ++i) {
    const CarriedBlob& blob = carry[i];
    if (i > 0)
      if (auto st = send({{"t", "pull"}, {"hash", blob.Hash}, {"port", int64_t(0)}}); !st) return b::Fail(st.error());
    if (auto st = StreamBlobFile(send, c, blob.Path, timeout); !st)
      return b::Failf("carrying %s: %w", blob.Hash.substr(0, 10), st.error());
  }
  std::vector<std::string> took;
  for (size_t answered = 0; answered < carry.size();) {
    auto e = w.ReadExt();
    if (!e) return b::Failf("carrying %s: %w", carry[answered].Hash.substr(0, 10), e.error());
    (void)c.SetDeadline(stream::After(timeout));
    const bencode::Dict& m = e->Dict;
    if (TextOf(m, "t") != "pull-done") continue;
    const std::string hash = TextOf(m, "hash");
    const auto it = std::find_if(carry.begin() + std::ptrdiff_t(answered), carry.end(),
                                 [&](const CarriedBlob& b) { return b.Hash == hash; });
    if (it == carry.end()) continue;
    // The peer answers its pulls in the order they were sent.
    answered = size_t(it - carry.begin()) + 1;
    if (IntOf(m, "ok") == 1)
      took.push_back(hash);
    else
      Trace("the peer did not take " + hash.substr(0, 10) + ": " + TextOf(m, "error"));
  }
  return took;
}

// The exchange of one round on an open line: snapshot when wanted, vectors,
// one batch of ops each way (with the small blobs `carry` names for ours),
// "bye".
b::Result<Result> exchange(Line& l, Peer& local, b::Duration timeout, const std::optional<SecCfg>& sec,
                           const sync::Identity& id, bool wantSnap, bool kept, bool keep, Outcome& out,
                           const CarryFn* carry = nullptr) {
  using internal::Pinned;
  Snapshotter* snap = local.AsSnapshotter();
  stream::ConnPtr c = l.c;
  wire::Conn w(c);
  budgetLine(l, w, timeout);
  auto send = [&](const bencode::Dict& d) { return w.WriteExt(l.peerID, d); };
  (void)c->SetDeadline(stream::After(timeout));

  // What this node's vector said: a peer that holds a pull asked ahead of
  // the ops for them decides by it.
  VersionVector told;
  auto sendVector = [&]() -> b::Status {
    told = local.Vector();
    bencode::Dict d{{"t", "vector"}, {"v", internal::VectorJSON(told)}};
    if (Pinned(sec))
      if (PeerBlobDigester* dg = local.AsPeerBlobDigester())
        if (std::string hd = dg->PeerBlobDigest(sec->ExpectNodeID); !hd.empty()) d.insert_or_assign("hd", hd);
    return send(d);
  };
  if (!wantSnap)
    if (auto st = sendVector(); !st) return b::Fail(st.error());

  Result res;
  res.Secured = sec.has_value();
  if (kept) {
    recordHello(l.hello, res);
    res.PeerRev = l.rev;
  }
  std::optional<VersionVector> peerVec;
  for (;;) {
    auto e = w.ReadExt();
    if (!e) return b::Failf("mid-sync: %w", e.error());
    out.heard = true;
    (void)c->SetDeadline(stream::After(timeout));
    const bencode::Dict& m = e->Dict;
    const std::string kind = TextOf(m, "t");
    Trace("recv " + kind);

    if (kind == "hello") {
      recordHello(m, res);
      l.hello = m;
      if (IntOf(m, "z") == 1) l.peerZ = true;
      l.peerKeep = std::max<int64_t>(0, IntOf(m, "keep"));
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
      l.rev = res.PeerRev;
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
        // Blobs go only to the node the secure wire proved.
        const bool carrying = carry && *carry && Pinned(sec);
        // The peer holds the first pull for the ops only when our vector
        // told it that it lacks some. Ops saved since go in the next round,
        // whose vector names them: sent now, they would arrive without
        // their content, and the peer would dial back for it.
        const bool held = internal::HoldsMore(told, *peerVec);
        Batch batch;
        if (carrying && !held)
          res.SentMore = internal::HoldsMore(local.Vector(), *peerVec);
        else
          batch = BatchSince(local, *peerVec, kOpBatchLimit, id.NodeID);
        res.Sent = static_cast<int64_t>(batch.N);
        res.SentMore = res.SentMore || batch.More;
        std::vector<CarriedBlob> carried;
        if (carrying && held && batch.N > 0 && batch.N <= kCarryOps)
          if (auto sent = ops::ListFromJSON(batch.JSON)) carried = (*carry)(sec->ExpectNodeID, *sent);
        if (!carried.empty())
          if (auto st = send({{"t", "pull"}, {"hash", carried.front().Hash}, {"port", int64_t(0)}, {"ops", 1}}); !st)
            return b::Fail(st.error());
        if (batch.N > 0)
          if (auto st = send(OpsFrame(batch.JSON, l.peerZ)); !st) return b::Fail(st.error());
        if (!carried.empty()) {
          auto took = carryBlobs(w, *c, send, carried, timeout);
          if (!took) return b::Fail(took.error());
          res.Carried = int64_t(took->size());
          res.CarriedHashes = std::move(*took);
        }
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
      const auto end = stream::After(timeout);
      (void)c->SetDeadline(end);
      if (keep && l.peerKeep > 0) {
        // A server that keeps the session answers our "bye" once it has
        // taken our batch; the session then waits for the next round.
        while (std::chrono::steady_clock::now() < end) {
          auto more = w.ReadExt();
          if (!more) break;
          if (TextOf(more->Dict, "t") == "bye") {
            out.keepable = true;
            break;
          }
        }
        return res;
      }
      // Wait for the peer to take our batch and close; a peer that keeps
      // talking is left after one more time-out.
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

using KeepClock = std::chrono::steady_clock;

// How much of the server's own idle time-out a kept session may sit idle
// here: the rest is the margin for a round to reach it before it closes.
constexpr int64_t kKeepShareNum = 3, kKeepShareDen = 4;

std::string keptKey(std::string_view self, std::string_view library, std::string_view peer) {
  return b::Sprintf("%s\n%s\n%s", self, library, peer);
}

}  // namespace

struct KeptSessions::Impl {
  Options o;
  struct Entry {
    std::string key, addr, peer;
    Line line;
    KeepClock::time_point used, until;
  };
  mutable std::mutex mu;
  bool closed = false;
  std::vector<Entry> held;

  KeepClock::time_point now() const { return o.Now ? o.Now() : KeepClock::now(); }

  // The session kept for `key`, when it is still fresh and was opened to
  // `addr`; it is the caller's until it is put back.
  std::optional<Line> take(const std::string& key, const std::string& addr) {
    std::vector<Line> gone;
    std::optional<Line> out;
    {
      std::lock_guard lk(mu);
      const auto t = now();
      for (auto it = held.begin(); it != held.end();) {
        const bool mine = it->key == key;
        if (mine && it->addr == addr && t < it->until) {
          out = std::move(it->line);
        } else if (!mine && t < it->until) {
          ++it;
          continue;
        } else {
          gone.push_back(std::move(it->line));
        }
        it = held.erase(it);
      }
    }
    for (auto& l : gone) (void)l.c->Close();
    return out;
  }

  // Keeps `line` for `key`, in place of any other session with that peer.
  void put(const std::string& key, const std::string& addr, const std::string& peer, Line line) {
    const int64_t peerMs = line.peerKeep * 1000 * kKeepShareNum / kKeepShareDen;
    const b::Duration idle = std::min<b::Duration>(o.Idle, std::chrono::milliseconds(peerMs));
    std::vector<Line> gone;
    {
      std::lock_guard lk(mu);
      if (closed || o.Most == 0 || idle <= b::Duration::zero()) {
        gone.push_back(std::move(line));
      } else {
        for (auto it = held.begin(); it != held.end();) {
          if (it->key != key) {
            ++it;
            continue;
          }
          gone.push_back(std::move(it->line));
          it = held.erase(it);
        }
        if (held.size() >= o.Most) {
          auto lru = std::min_element(held.begin(), held.end(),
                                      [](const Entry& a, const Entry& c) { return a.used < c.used; });
          gone.push_back(std::move(lru->line));
          held.erase(lru);
        }
        const auto t = now();
        held.push_back({key, addr, peer, std::move(line), t, t + idle});
      }
    }
    for (auto& l : gone) (void)l.c->Close();
  }

  size_t drop(std::string_view peer) {
    const auto same = [&](const std::string& id) {
      return id.size() == peer.size() && std::equal(id.begin(), id.end(), peer.begin(), [](unsigned char a, unsigned char c) {
               return std::tolower(a) == std::tolower(c);
             });
    };
    std::vector<Line> gone;
    {
      std::lock_guard lk(mu);
      for (auto it = held.begin(); it != held.end();) {
        if (!same(it->peer)) {
          ++it;
          continue;
        }
        gone.push_back(std::move(it->line));
        it = held.erase(it);
      }
    }
    for (auto& l : gone) (void)l.c->Close();
    return gone.size();
  }

  void close() {
    std::vector<Entry> gone;
    {
      std::lock_guard lk(mu);
      closed = true;
      gone.swap(held);
    }
    for (auto& e : gone) (void)e.line.c->Close();
  }
};

KeptSessions::Impl& ImplOf(KeptSessions& k) { return *k.impl_; }

KeptSessions::KeptSessions() : KeptSessions(Options{}) {}
KeptSessions::KeptSessions(Options o) : impl_(std::make_shared<Impl>()) { impl_->o = std::move(o); }
KeptSessions::~KeptSessions() { Close(); }
void KeptSessions::Close() { impl_->close(); }
size_t KeptSessions::Drop(std::string_view nodeID) { return impl_->drop(nodeID); }
size_t KeptSessions::Held() const {
  std::lock_guard lk(impl_->mu);
  return impl_->held.size();
}

b::Result<Result> SyncWithSecure(std::string_view host, int port, std::string_view library, Peer& local,
                                 b::Duration timeout, const std::optional<SecCfg>& sec, const sync::Identity& id,
                                 KeptSessions* keep) {
  using internal::Pinned;
  if (timeout <= b::Duration::zero()) return b::Failf("sync round needs a positive time-out");
  // Secrets and whole catalogues go only to a node that proves the id we
  // expect; never to whoever answers on the plain wire.
  if (!id.Invite.empty() && !Pinned(sec)) return b::Fail(ErrInviteNeedsSecure);
  Snapshotter* snap = local.AsSnapshotter();
  const bool wantSnap = snap && snap->NeedsSnapshot();
  if (wantSnap && !Pinned(sec)) return b::Fail(ErrSnapshotNeedsSecure);

  // Only a plain exchange with a pinned node is kept: a join's invitation
  // and an empty member's snapshot open a session of their own.
  KeptSessions::Impl* kept = keep && Pinned(sec) && id.Invite.empty() && !wantSnap ? &ImplOf(*keep) : nullptr;
  const std::string addr = b::Sprintf("%s:%d", host, port);
  const std::string key = kept ? keptKey(id.NodeID, library, sec->ExpectNodeID) : std::string();
  const auto settle = [&](Line& l, const Outcome& out) {
    if (kept && out.keepable)
      kept->put(key, addr, sec->ExpectNodeID, std::move(l));
    else
      (void)l.c->Close();
  };
  const CarryFn* carry = kept && kept->o.Carry ? &kept->o.Carry : nullptr;
  if (kept) {
    if (auto l = kept->take(key, addr)) {
      Outcome out;
      auto res = exchange(*l, local, timeout, sec, id, false, true, true, out, carry);
      // A session that ended while it was kept (the peer restarted, or
      // closed it idle) gives way to a fresh one at once; one that failed
      // after the peer answered fails the round.
      if (res || out.heard || b::Is(res.error(), stream::ErrTimeout)) {
        settle(*l, out);
        return res;
      }
      (void)l->c->Close();
      Trace("the kept session had ended; dialling afresh");
    }
  }
  auto l = openLine(host, port, library, timeout, sec, id, kept != nullptr);
  if (!l) return b::Fail(l.error());
  Outcome out;
  auto res = exchange(*l, local, timeout, sec, id, wantSnap, false, kept != nullptr, out, carry);
  settle(*l, out);
  return res;
}

}  // namespace quorl::sync
