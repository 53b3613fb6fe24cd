// The replication kinds a sync server answers: hello, vector, have, ops,
// bye, shape and snapshot.

#include <chrono>

#include "engine/sync/internal.h"

namespace quorl::sync::internal {

namespace b = quorl::base;

namespace {

using Clock = std::chrono::steady_clock;

// How long a refused session waits for its peer to take the refusal and close.
constexpr b::Duration kRefusalLinger = std::chrono::seconds(2);
// What strangers' notes may take of the store's writing time: after one that
// took d, the next waits (kStrangerNoteShare - 1) * d (strangerNotes).
constexpr int64_t kStrangerNoteShare = 10;

// Hands a hello to OnHello: a known peer's at once, a stranger's only while
// strangers' notes keep within their share of the store's time; past it the
// hello is served without its note (the stranger's next hello may make it).
void noteHello(Session& s, const HelloInfo& h) {
  if (s.known) {
    s.srv.OnHello(h);
    return;
  }
  ServerState& st = s.st;
  std::unique_lock turn(st.strangerNotes, std::try_to_lock);
  if (!turn.owns_lock() || Clock::now() < st.strangerNotesFrom) {
    if (st.strangerNotesSkipped++ % 100 == 0)
      s.logf("not noting the hello of %s (%s): the hellos of peers this node does not know may take 1/%d of "
             "the store's time, and have",
             s.remote, b::ShortID(h.NodeID), kStrangerNoteShare);
    return;
  }
  const auto t0 = Clock::now();
  s.srv.OnHello(h);
  const auto t1 = Clock::now();
  st.strangerNotesFrom = t1 + (t1 - t0) * (kStrangerNoteShare - 1);
}

b::Duration tookMs(Clock::time_point t0) {
  return std::chrono::round<std::chrono::milliseconds>(Clock::now() - t0);
}

// Tells an admitted node, proven by the secure wire, where the library's
// other nodes can be dialled.
void tellAddrs(Session& s, const std::string& node) {
  if (!s.srv.TellAddrs || s.proven.empty() || node != s.proven) return;
  const auto list = s.srv.TellAddrs(node);
  if (!list.empty()) (void)s.send(AddrsMessage(list));
}

// Addresses told by an admitted node the secure wire proved; anything else
// is ignored.
Next addrsIn(Session& s, const bencode::Dict& m) {
  if (!s.srv.OnAddrs || !s.admitted || s.proven.empty()) return Next::Continue;
  auto list = ParseAddrs(m);
  if (!list.empty()) s.srv.OnAddrs(s.proven, list);
  return Next::Continue;
}

Next hello(Session& s, const bencode::Dict& m) {
  if (IntOf(m, "z") == 1) s.peerZ = true;
  const std::string claimed = TextOf(m, "node");
  // Only the secure wire proves a node id; a hello may not claim another.
  if (!s.proven.empty() && claimed != s.proven) {
    s.logf("hello from %s names node %s, but its secure wire proved %s; closing", s.remote, b::ShortID(claimed),
           b::ShortID(s.proven));
    return Next::End;
  }
  const std::string node = s.proven.empty() ? claimed : s.proven;
  s.helloNode = node;
  if (s.srv.Access) {
    AccessGuard::Verdict v;
    {
      StrangerTurn turn(s.st, !s.known, Clock::now() + IdleTimeout());
      if (!turn.ok) {
        s.logf("closing the session of %s: its hello was not checked in time, behind those of peers this node does "
               "not know", s.remote);
        return Next::End;
      }
      v = s.srv.Access->HelloOK(node, TextOf(m, "inv"));
    }
    if (!v.Allowed) {
      s.logf("refused %s from %s: %s", node.substr(0, 8), s.remote, v.Reason);
      // Tell the peer why, so that it can say so to its user. A peer that
      // does not know the message ignores it and sees the close as before.
      if (!v.Code.empty()) {
        bencode::Dict why{{"t", "refused"}, {"why", v.Code}, {"msg", v.Reason}};
        if (!v.By.empty()) why.insert_or_assign("by", v.By);
        if (v.At > 0) why.insert_or_assign("at", v.At);
        if (s.send(why)) {
          // Closing with the peer's unread frames in hand would reset the
          // connection and could take the message with it: read what it
          // sent until it closes, for a moment at most.
          if (s.idle) s.idle->SetRenewReads(false);
          (void)s.conn->SetReadDeadline(stream::After(kRefusalLinger));
          while (s.w.ReadExt()) {
          }
        }
      }
      return Next::End;
    }
  }
  s.admit();
  if (IntOf(m, "keep") == 1) s.keep = true;
  if (!s.srv.OnHello) {
    tellAddrs(s, node);
    return Next::Continue;
  }
  HelloInfo h;
  h.NodeID = node;
  h.Name = TextOf(m, "name");
  h.Host = HostOf(s.remote);
  h.Version = TextOf(m, "ver");
  h.Port = IntOf(m, "port");
  h.XferPort = IntOf(m, "xp");
  // A hello may raise the recorded secure-wire flag, never lower it: a
  // forged "tls" 0 must not move a peer's later sessions to the plain wire.
  h.Tls = IntOf(m, "tls", -1) > 0 ? 1 : -1;
  h.Kh = IntOf(m, "kh", -1);
  h.DhtPort = IntOf(m, "dht");
  h.Addr = TextOf(m, "addr");
  h.AddrPort = IntOf(m, "aport");
  h.ListenPort = IntOf(m, "lport");
  h.Invite = TextOf(m, "inv");
  h.QuicHost = TextOf(m, "qhost");
  h.QuicPort = IntOf(m, "qport");
  h.QuicPub = IntOf(m, "qpub");
  h.QuicN = IntOf(m, "qn");
  h.Res = TextOf(m, "res");
  noteHello(s, h);
  tellAddrs(s, node);
  if (const auto& rb = s.srv.Reachback) {
    rb->Note(h);
    // Until a probe has decided there is nothing to say; the verdict goes
    // with the node's next hello.
    if (auto [want, known] = rb->WantsReverse(node); known)
      (void)s.send({{"t", "revwant"}, {"want", int64_t(want ? 1 : 0)}});
  }
  return Next::Continue;
}

Next vector(Session& s, const bencode::Dict& m) {
  Server& srv = s.srv;
  if (!srv.Local) {
    s.logf("%s asked for ops, but this server holds no replica", s.remote);
    return Next::End;
  }
  // A device may be refused while its session is kept: each round on it is
  // judged again, as its hello was.
  if (s.rounds > 0 && srv.Access && !s.helloNode.empty()) {
    const AccessGuard::Verdict v = srv.Access->NodeOK(s.helloNode);
    if (!v.Allowed) {
      s.logf("refused %s from %s: %s", s.helloNode.substr(0, 8), s.remote, v.Reason);
      return Next::End;
    }
  }
  if (!s.takeSlot()) return Next::End;
  const SlotLease lease{s};
  s.setIdleDeadline();
  const auto t0 = Clock::now();
  stream::BudgetHold parsed;
  b::Allowance allow = s.allowance(parsed);
  auto theirs = ParseVector(TextOf(m, "v"), allow);
  if (!theirs) {
    s.logf("the vector from %s is refused: %v", s.remote, theirs.error());
    return Next::End;
  }
  // The answer is held until the peer has read it, and a peer that reads
  // nothing holds it until its deadline: so it is sized by what the frame
  // budget can spare now. A crowd of such peers shrinks the batches others
  // get (they come back for the rest), never the process's bound.
  stream::BudgetHold held;
  size_t limit = kOpBatchLimit;
  if (s.st.budget)
    for (; limit > kFreeFrame; limit /= 2)
      if (held.Take(s.st.budget, limit, stream::After(b::Duration::zero()))) break;
  Batch batch = BatchSince(*srv.Local, *theirs, limit, srv.Identity.NodeID);
  const b::Duration took = tookMs(t0);
  const VersionVector mineV = srv.Local->Vector();
  const std::string mine = VectorJSON(mineV);
  s.behind = HoldsMore(*theirs, mineV);

  bencode::Dict have{{"t", "have"}};
  bool same = false;
  size_t nHashes = 0;
  if (srv.Blobs) {
    const std::string hd = TextOf(m, "hd");
    if (!hd.empty() && srv.BlobsDigest && srv.BlobsDigest() == hd) {
      same = true;
      have.insert_or_assign("hashes", "[]");
      have.insert_or_assign("same", 1);
    } else {
      const auto list = srv.Blobs();
      nHashes = list.size();
      have.insert_or_assign("hashes", HashesJSON(list));
    }
  } else {
    have.insert_or_assign("hashes", "[]");
  }

  const auto n = static_cast<int64_t>(batch.N), all = batch.Missing;
  if (batch.More)
    s.logf("sending %d of %d op(s) \u2014 batch limit; %d remain for the next sync round", n, all, all - n);
  if (same)
    s.logf("vector -> %d op(s), inventory unchanged, prepared in %s", n, took);
  else
    s.logf("vector -> %d op(s), %d blob(s), prepared in %s", n, static_cast<int64_t>(nHashes), took);

  bencode::Dict frame = OpsFrame(std::move(batch.JSON), s.peerZ);
  frame.insert_or_assign("more", batch.More ? 1 : 0);
  // The answer is made: a peer that reads it slowly, or not at all, keeps
  // no other session from its slot.
  s.releaseSlot();
  if (!s.send({{"t", "vector"}, {"v", mine}})) return Next::End;
  if (!s.send(have)) return Next::End;
  if (!s.send(std::move(frame))) return Next::End;
  s.logf("sent %d op(s)", n);
  if (srv.OnServed && !s.proven.empty() && s.admitted) srv.OnServed(s.proven);
  return Next::Continue;
}

Next opsIn(Session& s, const bencode::Dict& m) {
  Server& srv = s.srv;
  if (!srv.Local) {
    s.logf("%s sent ops, but this server holds no replica", s.remote);
    return Next::End;
  }
  // An identity past its rate gets nothing of this push taken: it is not
  // read, and holds no slot another peer's round could use. A pull waiting
  // for these ops goes on without them.
  const std::string pusher = s.proven.empty() ? s.helloNode : s.proven;
  if (s.st.opShares.Dry(pusher)) {
    if (s.st.deferredLogs++ % 100 == 0)
      s.logf("leaving the ops from %s for a later push unread: over the rate of %d op(s) a second for one identity",
             s.remote, s.st.opShares.Rate());
    if (s.heldPull) {
      bencode::Dict pull = std::move(*s.heldPull);
      s.heldPull.reset();
      s.behind = false;
      return HandleRequest(s, "pull", pull);
    }
    return Next::Continue;
  }
  // Inflating, parsing and merging are the work a slot bounds.
  if (!s.takeSlot()) return Next::End;
  const SlotLease lease{s};
  // What the frame inflates to and what its text parses to are both held
  // at once: one allowance pays for both.
  stream::BudgetHold parsed;
  b::Allowance allow = s.allowance(parsed);
  auto body = OpsBody(m, allow);
  if (!body) {
    s.logf("the ops from %s are refused: %v", s.remote, body.error());
    return Next::End;
  }
  auto list = ops::ListFromJSON(*body, allow);
  if (!list) {
    s.logf("the ops from %s are refused: %v", s.remote, list.error());
    return Next::End;
  }
  // Each identity's and author's ops come in at a rate: a flood of valid
  // ops from strangers takes its share, and the rounds of every other peer
  // carry no more of it than that.
  const auto taken = s.st.opShares.Take(pusher, *list);
  if (taken.Deferred > 0 && s.st.deferredLogs++ % 100 == 0)
    s.logf("leaving %d op(s) from %s for a later push: over the rate of %d op(s) a second for one %s", taken.Deferred,
           s.remote, s.st.opShares.Rate(), taken.ByPusher ? "identity" : "author");
  s.clearDeadline();
  const auto t0 = Clock::now();
  // A pull that waits for these ops adopts its blob in a synced commit,
  // which carries them to the disk: this one need not wait for it.
  const Ingested got = s.heldPull ? srv.Local->IngestBeforeFetch(*list) : srv.Local->Ingest(*list);
  const b::Duration took = tookMs(t0);
  s.setIdleDeadline();
  s.logf("merged %d op(s), rejected %d, %d received, in %s", got.Accepted, got.Rejected,
         static_cast<int64_t>(list->size()), took);
  if (s.heldPull) {
    // The pull that waited for these ops; the fetch holds no sync slot.
    s.releaseSlot();
    bencode::Dict pull = std::move(*s.heldPull);
    s.heldPull.reset();
    s.behind = false;
    return HandleRequest(s, "pull", pull);
  }
  return Next::Continue;
}

// The end of a round. A session kept for the next one answers with its own
// "bye", once everything the peer sent before it is taken (its ops were
// merged as they came), and waits for that round; any other ends here.
Next bye(Session& s) {
  if (!s.keep) return Next::End;
  s.releaseSlot();
  s.heldPull.reset();
  s.behind = false;
  ++s.rounds;
  return s.send({{"t", "bye"}}) ? Next::Continue : Next::End;
}

bencode::List dictList(const std::vector<bencode::Dict>& in) {
  bencode::List out;
  out.reserve(in.size());
  for (const auto& d : in) out.emplace_back(d);
  return out;
}

Next shape(Session& s) {
  Server& srv = s.srv;
  bencode::Dict ans{{"t", "shape"}};
  if (SnapshotSource* src = srv.Local ? srv.Local->AsSnapshotSource() : nullptr) {
    auto sh = src->Shape();
    if (sh) {
      for (const auto& [k, v] : *sh)
        if (k != "t") ans.insert_or_assign(k, v);
    } else {
      ans.insert_or_assign("error", sh.error().Message());
    }
  } else {
    ans.insert_or_assign("error", "this node cannot describe its library");
  }
  if (srv.Nodes) {
    bencode::Dict self{{"node_id", srv.Identity.NodeID},
                       {"name", srv.Identity.NodeName},
                       {"version", srv.Identity.version()},
                       {"self", 1}};
    if (srv.SelfRes)
      for (const auto& [k, v] : srv.SelfRes()) self.insert_or_assign(k, v);
    bencode::List nodes{bencode::Value(std::move(self))};
    for (auto& d : srv.Nodes()) nodes.emplace_back(std::move(d));
    ans.insert_or_assign("nodes", std::move(nodes));
    ans.insert_or_assign("library", srv.Library);
  }
  if (srv.Pipelines) ans.insert_or_assign("pipelines", dictList(srv.Pipelines()));
  if (srv.Notebooks) ans.insert_or_assign("notebooks", dictList(srv.Notebooks()));
  if (srv.Stores) ans.insert_or_assign("stores", dictList(srv.Stores()));
  return s.send(ans) ? Next::Continue : Next::End;
}

Next snapshot(Session& s) {
  Server& srv = s.srv;
  bencode::Dict ans{{"t", "snapshot"}};
  if (SnapshotSource* src = srv.Local ? srv.Local->AsSnapshotSource() : nullptr) {
    // Making an image is heavy work with a bound of its own; the bound is
    // given back before the image goes out.
    if (!s.takeSnapshotSlot()) {
      s.logf("no snapshot slot came free for %s within %s; closing", s.remote, IdleTimeout());
      return Next::End;
    }
    s.clearDeadline();
    const auto t0 = Clock::now();
    auto img = src->Snapshot();
    const b::Duration took = tookMs(t0);
    s.releaseSnapshotSlot();
    s.setIdleDeadline();
    if (!img) {
      ans.insert_or_assign("error", img.error().Message());
    } else {
      s.logf("snapshot -> %d byte(s) gzipped, prepared in %s", static_cast<int64_t>(img->size()), took);
      ans.insert_or_assign("z", bencode::Value(*img));
    }
  } else {
    ans.insert_or_assign("error", "this node cannot snapshot its library");
  }
  const bool sent = bool(s.send(ans));
  // An image is tens of MiB the allocator would otherwise keep.
  ans.clear();
  stream::TrimHeap();
  return sent ? Next::Continue : Next::End;
}

}  // namespace

bencode::Dict AddrsMessage(const std::vector<ToldAddr>& addrs) {
  bencode::List list;
  for (const auto& a : addrs) {
    if (list.size() == kMaxToldAddrs) break;
    list.emplace_back(bencode::Dict{{"node", a.NodeID}, {"host", a.Host}, {"port", a.Port}});
  }
  return {{"t", "addrs"}, {"a", std::move(list)}};
}

std::vector<ToldAddr> ParseAddrs(const bencode::Dict& msg) {
  std::vector<ToldAddr> out;
  auto it = msg.find("a");
  if (it == msg.end() || !it->second.AsList()) return out;
  for (const auto& v : *it->second.AsList()) {
    if (out.size() == kMaxToldAddrs) break;
    const bencode::Dict* d = v.AsDict();
    if (!d) continue;
    ToldAddr a{TextOf(*d, "node"), TextOf(*d, "host"), IntOf(*d, "port")};
    if (a.NodeID.empty() || a.NodeID.size() > 255 || a.Host.empty() || a.Host.size() > 255 || a.Port < 1 ||
        a.Port > 65535)
      continue;
    out.push_back(std::move(a));
  }
  return out;
}

bencode::Dict ServerHello(const Server& s) {
  const Settings st = CurrentSettings();
  return {
      {"t", "hello"},
      {"node", s.Identity.NodeID},
      {"name", s.Identity.NodeName},
      {"port", s.Port},
      {"xp", s.XferPort},
      {"kh", s.Identity.KeyHolder ? 1 : 0},
      {"tls", s.PrivSeed.empty() ? 0 : 1},
      {"ver", s.Identity.Version.empty() ? st.EngineVersion : s.Identity.Version},
      {"dht", st.DhtPort},
      {"addr", st.AdvertiseHost},
      {"aport", st.AdvertisePort},
      {"qport", st.QuicPort},
      {"qhost", st.QuicHost},
      {"qpub", st.QuicPubPort},
      {"qn", st.QuicPorts},
      {"res", st.ResourceReport ? st.ResourceReport() : std::string()},
      {"z", 1},
      // Rounds on one session, for as long as it may sit idle between them.
      {"keep", std::chrono::duration_cast<std::chrono::seconds>(IdleTimeout()).count()},
  };
}

Next HandleReplication(Session& s, std::string_view kind, const bencode::Dict& msg) {
  if (kind == "hello") return hello(s, msg);
  if (kind == "vector") return vector(s, msg);
  if (kind == "ops") return opsIn(s, msg);
  if (kind == "have") return Next::Continue;
  if (kind == "addrs") return addrsIn(s, msg);
  if (kind == "bye") return bye(s);
  if (kind == "shape") return shape(s);
  if (kind == "snapshot") return snapshot(s);
  return Next::Unhandled;
}

}  // namespace quorl::sync::internal
