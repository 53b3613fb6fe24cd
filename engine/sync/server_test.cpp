// The sync server over real sockets on 127.0.0.1: framing detection,
// admission, idle time-outs, slots and the replication kinds.
#include <future>
#include <thread>

#include "engine/base/env_test_util.h"
#include "engine/sync/internal.h"
#include "engine/sync/sync_test_util.h"

namespace quorl::sync {
namespace {

using namespace testing;
namespace si = quorl::sync::internal;

using EnvGuard = quorl::base::testing::ScopedEnv;

TEST(SyncServer, ListenWritesThePortAndServeNeedsListen) {
  Server fresh;
  auto st = fresh.Serve();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sync: Serve before Listen");

  Node n("a");
  EXPECT_GT(n.Port(), 0);
  EXPECT_TRUE(n.log.Has(b::Sprintf("sync: listening on :%d", n.Port())));
}

TEST(SyncServer, NineteenBytesThenSilenceIsClosedAtTheIdleTimeout) {
  EnvGuard timeout("QUORL_SYNC_TIMEOUT", "1");
  Node n("a");
  Raw r = Raw::Dial(n.Port());
  const std::string part = std::string(1, '\x13') + "BitTorrent protoco";  // 19 bytes
  ASSERT_EQ(part.size(), 19u);
  ASSERT_TRUE(stream::WriteAll(*r.c, part));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.ClosedSilently());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 800ms);
  EXPECT_LT(took, 5s);
}

TEST(SyncServer, SecureClientReachingAServerWithoutKeyIsClosedAtOnce) {
  Node n("a", /*secure=*/false);
  Store me = Store::New("me");
  const size_t before = n.log.Size();
  Raw r = Raw::Dial(n.Port());
  auto s = secure::Client(r.c, me.Seed(), me.Pub(), "");
  EXPECT_FALSE(s);
  EXPECT_EQ(n.log.Size(), before) << n.log.All();
}

TEST(SyncServer, OtherInfohashGetsNoAnswer) {
  bool allow = true;
  Node n("a", true, [&](Server& s) { s.SeedAllowed = [&](const std::string&) { return allow; }; });
  {
    Raw r = Raw::Dial(n.Port());
    ASSERT_TRUE(r.w->WriteHandshake(TopicInfohash("other"), wire::MakePeerID()));
    EXPECT_TRUE(r.ClosedSilently());
    EXPECT_FALSE(n.log.Has("refusing to seed"));
  }
  allow = false;
  {
    Raw r = Raw::Dial(n.Port());
    ASSERT_TRUE(r.w->WriteHandshake(TopicInfohash("other"), wire::MakePeerID()));
    EXPECT_TRUE(r.ClosedSilently());
    EXPECT_TRUE(n.log.WaitFor("sync: refusing to seed to unknown peer 127.0.0.1:"));
  }
}

TEST(SyncServer, AnythingElseIsTakenAsEncryptedStream) {
  bool allow = false;
  Node n("a", true, [&](Server& s) { s.SeedAllowed = [&](const std::string&) { return allow; }; });
  const b::Bytes junk = b::RandomBytes(200);
  {
    Raw r = Raw::Dial(n.Port());
    ASSERT_TRUE(stream::WriteAll(*r.c, junk));
    EXPECT_TRUE(r.ClosedSilently());
    EXPECT_TRUE(n.log.WaitFor("sync: refusing encrypted connection from unknown peer 127.0.0.1:"));
  }
  allow = true;
  {
    Raw r = Raw::Dial(n.Port());
    ASSERT_TRUE(stream::WriteAll(*r.c, junk));
    (void)r.c->Close();  // the handshake cannot go on
    EXPECT_TRUE(n.log.WaitFor("sync: encrypted handshake from 127.0.0.1:"));
  }
}

TEST(SyncServer, VectorIsAnsweredWithVectorHaveAndOneOpsFrame) {
  Node n("a");
  AppendOps(*n.st.R, 30, "a");
  Raw r = Raw::Dial(n.Port());
  r.Open();
  r.AwaitExt();
  ASSERT_TRUE(r.Send(HelloOf("someone")));

  // From nothing: every op, the vector and the full blob list.
  ASSERT_TRUE(r.Send({{"t", "vector"}, {"v", "{}"}}));
  auto v = r.Next("vector");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*si::ParseVector(TextOf(*v, "v")), n.st.Vector());
  auto have = r.Next("have");
  ASSERT_TRUE(have);
  EXPECT_FALSE(have->contains("same"));
  EXPECT_EQ(si::ParseHashes(TextOf(*have, "hashes")), n.st.Adapter().LocalBlobHashes());
  auto ops = r.Next("ops");
  ASSERT_TRUE(ops);
  EXPECT_EQ(IntOf(*ops, "more", -1), 0);
  EXPECT_TRUE(ops->contains("z"));  // our hello said "z" 1 and 30 ops exceed 1 KiB
  EXPECT_EQ(ops::ListFromJSON(*OpsBody(*ops))->size(), 30u);

  // Up to date, and knowing the blob list: nothing to send, list unchanged.
  ASSERT_TRUE(r.Send({{"t", "vector"},
                      {"v", si::VectorJSON(n.st.Vector())},
                      {"hd", n.st.Adapter().LocalBlobDigest()}}));
  ASSERT_TRUE(r.Next("vector"));
  have = r.Next("have");
  ASSERT_TRUE(have);
  EXPECT_EQ(IntOf(*have, "same"), 1);
  EXPECT_EQ(TextOf(*have, "hashes"), "[]");
  ops = r.Next("ops");
  ASSERT_TRUE(ops);
  EXPECT_EQ(IntOf(*ops, "more", -1), 0);
  EXPECT_TRUE(ops::ListFromJSON(*OpsBody(*ops))->empty());
  EXPECT_TRUE(n.log.WaitFor("inventory unchanged"));
}

TEST(SyncServer, OpsFromThePeerAreIngested) {
  Node n("a");
  Raw r = Raw::Dial(n.Port());
  r.Open();
  r.AwaitExt();
  std::vector<ops::Op> list{AuthorOp(7, 1), AuthorOp(7, 2)};
  list.push_back(list[0]);
  list.back().Sig = std::string(128, '0');  // a forgery
  ASSERT_TRUE(r.Send(OpsFrame(ops::ListToJSON(list), false)));
  ASSERT_TRUE(r.Send({{"t", "bye"}}));
  EXPECT_TRUE(r.Ended());
  EXPECT_TRUE(n.log.WaitFor("merged 2 op(s), rejected 1, 3 received"));
  EXPECT_EQ(n.st.Vector().at(repo::testing::Author(7).id), 2);
}

TEST(SyncServer, VectorBeforeTheExtensionHandshakeLosesTheSession) {
  Node n("a");
  Raw r = Raw::Dial(n.Port());
  const InfoHash topic = TopicInfohash("lib");
  ASSERT_TRUE(r.w->WriteHandshake(topic, wire::MakePeerID()));
  ASSERT_TRUE(r.w->ReadHandshake());
  ASSERT_TRUE(r.w->WriteExt(1, {{"t", "vector"}, {"v", "{}"}}));
  // The server's extension handshake arrives, then the session ends.
  auto e = r.w->ReadExt();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ID, 0);
  auto next = r.w->ReadExt();
  EXPECT_FALSE(next);
}

TEST(SyncServer, AMessageSentBeforeTheServersHandshakeArrivesIsServed) {
  Node n("a");
  Raw r = Raw::Dial(n.Port());
  const InfoHash topic = TopicInfohash("lib");
  ASSERT_TRUE(r.w->WriteHandshake(topic, wire::MakePeerID()));
  ASSERT_TRUE(r.w->ExtHandshake({{"quorl_sync", 1}}));
  ASSERT_TRUE(r.w->WriteExt(1, {{"t", "vector"}, {"v", "{}"}}));
  ASSERT_TRUE(r.w->ReadHandshake());
  EXPECT_TRUE(r.Next("ops"));
}

TEST(SyncServer, ASessionHoldsASlotOnlyWhileItIsServed) {
  Node n("a");
  AppendOps(*n.st.R, 3, "a");
  auto open = [&] {
    Raw r = Raw::Dial(n.Port(), 30s);
    r.Open();
    r.AwaitExt();
    return r;
  };
  // Three sessions, as many as there are slots, each served and then idle.
  std::vector<Raw> served;
  for (int i = 0; i < 3; ++i) {
    served.push_back(open());
    ASSERT_TRUE(served.back().Send({{"t", "vector"}, {"v", "{}"}}));
    ASSERT_TRUE(served.back().Next("ops"));
  }
  // A fourth is answered while they stay connected, and so is a second
  // request on a served session.
  Raw fourth = open();
  ASSERT_TRUE(fourth.Send({{"t", "vector"}, {"v", "{}"}}));
  EXPECT_TRUE(fourth.Next("vector"));
  ASSERT_TRUE(served[0].Send({{"t", "vector"}, {"v", "{}"}}));
  EXPECT_TRUE(served[0].Next("ops"));

  // Sessions that only ask for the shape take no slot.
  Raw shaper = open();
  ASSERT_TRUE(shaper.Send({{"t", "shape"}}));
  auto shape = shaper.Next("shape");
  ASSERT_TRUE(shape) << shape.error().Message();
}

// A replica that offers only the three required operations.
struct Bare {
  std::shared_ptr<repo::Repo> R;
  repo::IngestResult Ingest(const std::vector<ops::Op>& l) { return R->IngestOps(l); }
  std::vector<ops::Op> OpsSince(const VersionVector& v) { return R->OpsSince(v).value(); }
  VersionVector Vector() { return R->Vector().value(); }
};

TEST(SyncServer, ShapeAndSnapshot) {
  Node n("a");
  AppendOps(*n.st.R, 9, "a");
  Raw r = Raw::Dial(n.Port());
  r.Open();
  r.AwaitExt();
  ASSERT_TRUE(r.Send({{"t", "shape"}}));
  auto shape = r.Next("shape");
  ASSERT_TRUE(shape);
  EXPECT_EQ(IntOf(*shape, "files"), 3);
  EXPECT_EQ(IntOf(*shape, "ops"), 9);
  EXPECT_FALSE(shape->contains("nodes"));
  ASSERT_TRUE(r.Send({{"t", "snapshot"}}));
  auto snap = r.Next("snapshot");
  ASSERT_TRUE(snap);
  EXPECT_FALSE(TextOf(*snap, "z").empty());
  EXPECT_TRUE(n.log.WaitFor("gzipped, prepared in"));
}

TEST(SyncServer, AReplicaThatCannotDescribeItselfAnswersWithErrors) {
  Store bare = Store::New("bare");
  Node n("a", true, [&](Server& s) {
    s.Local = WrapPeer(Bare{bare.R});
    s.Nodes = [] { return std::vector<bencode::Dict>{{{"node_id", "other"}}}; };
    s.SelfRes = [] { return bencode::Dict{{"cores", 8}}; };
  });
  Raw r = Raw::Dial(n.Port());
  r.Open();
  r.AwaitExt();
  ASSERT_TRUE(r.Send({{"t", "shape"}}));
  auto shape = r.Next("shape");
  ASSERT_TRUE(shape);
  EXPECT_EQ(TextOf(*shape, "error"), "this node cannot describe its library");
  EXPECT_EQ(TextOf(*shape, "library"), "lib");
  const bencode::List* nodes = shape->at("nodes").AsList();
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ(TextOf(*(*nodes)[0].AsDict(), "node_id"), n.st.ID());
  EXPECT_EQ(IntOf(*(*nodes)[0].AsDict(), "self"), 1);
  EXPECT_EQ(IntOf(*(*nodes)[0].AsDict(), "cores"), 8);
  EXPECT_EQ(TextOf(*(*nodes)[1].AsDict(), "node_id"), "other");
  ASSERT_TRUE(r.Send({{"t", "snapshot"}}));
  auto snap = r.Next("snapshot");
  ASSERT_TRUE(snap);
  EXPECT_EQ(TextOf(*snap, "error"), "this node cannot snapshot its library");
}

TEST(SyncServer, HelloIsHandedOnWithTheConnectionsHost) {
  std::promise<HelloInfo> got;
  Node n("a", true, [&](Server& s) { s.OnHello = [&](const HelloInfo& h) { got.set_value(h); }; });
  Raw r = Raw::Dial(n.Port());
  r.Open();
  r.AwaitExt();
  bencode::Dict hello = HelloOf("claimed");
  hello.insert_or_assign("lport", 4000);
  hello.insert_or_assign("qn", 3);
  ASSERT_TRUE(r.Send(hello));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  HelloInfo h = f.get();
  EXPECT_EQ(h.NodeID, "claimed");  // the plain wire proves nothing; no guard to ask
  EXPECT_EQ(h.Host, "127.0.0.1");
  EXPECT_EQ(h.ListenPort, 4000);
  EXPECT_EQ(h.QuicN, 3);
  EXPECT_EQ(h.Kh, -1);  // not announced
}

// ------------------------------------------------------------- admission

class Guard final : public AccessGuard {
 public:
  Admission Admit(const std::string&) override { return {nullptr, true, ""}; }
  std::unique_ptr<stream::Listener> Listener(std::unique_ptr<stream::Listener> ln) override { return ln; }
  Verdict NodeOK(const std::string& id) override {
    std::lock_guard lk(mu);
    asked.push_back(id);
    return {id != refuse, "removed device", code};
  }
  std::mutex mu;
  std::vector<std::string> asked;
  std::string refuse;
  std::string code;  // what a refused node is told; empty: nothing
};

TEST(SyncServerMend, SecureHelloMustNameTheProvenNode) {
  std::mutex mu;
  std::vector<HelloInfo> hellos;
  Node n("a", true, [&](Server& s) {
    s.OnHello = [&](const HelloInfo& h) {
      std::lock_guard lk(mu);
      hellos.push_back(h);
    };
  });
  Store me = Store::New("me");
  {
    // Claiming another node over a proven channel ends the session.
    Raw r = Raw::Dial(n.Port());
    r.Secure(me, n.st.ID());
    r.Open();
    r.AwaitExt();
    ASSERT_TRUE(r.Send(HelloOf("someone-else")));
    EXPECT_FALSE(r.Next("never"));
    EXPECT_TRUE(n.log.WaitFor("but its secure wire proved"));
  }
  {
    Raw r = Raw::Dial(n.Port());
    r.Secure(me, n.st.ID());
    r.Open();
    r.AwaitExt();
    ASSERT_TRUE(r.Send(HelloOf(me.ID())));
    ASSERT_TRUE(r.Send({{"t", "bye"}}));
    EXPECT_TRUE(r.Ended());
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].NodeID, me.ID());
}

TEST(SyncServerMend, TheGuardIsAskedAboutTheProvenNode) {
  auto guard = std::make_shared<Guard>();
  Store me = Store::New("me");
  guard->refuse = me.ID();
  Node n("a", true, [&](Server& s) { s.Access = guard; });
  Raw r = Raw::Dial(n.Port());
  r.Secure(me, n.st.ID());
  r.Open();
  r.AwaitExt();
  ASSERT_TRUE(r.Send(HelloOf(me.ID())));
  EXPECT_FALSE(r.Next("never"));
  EXPECT_TRUE(n.log.WaitFor("sync: refused " + me.ID().substr(0, 8) + " from 127.0.0.1:"));
  std::lock_guard lk(guard->mu);
  EXPECT_EQ(guard->asked, std::vector<std::string>{me.ID()});
}

// A node that must go (its device was removed) loses every connection it
// has open at once, whichever case its id is given in; no other node loses
// one.
TEST(SyncServerMend, DropNodeEndsEveryConnectionOfThatNodeAndNoOther) {
  Node n("a", true);
  Store gone = Store::New("gone"), kept = Store::New("kept");
  auto open = [&](Store& who) {
    Raw r = Raw::Dial(n.Port(), 60s);
    r.Secure(who, n.st.ID());
    r.Open();
    r.AwaitExt();
    EXPECT_TRUE(r.Send(HelloOf(who.ID())));
    EXPECT_TRUE(r.Send({{"t", "vector"}, {"v", "{}"}}));
    EXPECT_TRUE(r.Next("vector")) << "the session is served";
    return r;
  };
  Raw g1 = open(gone), g2 = open(gone), k = open(kept);
  std::string upper = gone.ID();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(n.srv.DropNode(upper), 2u);
  EXPECT_FALSE(g1.Next("never"));
  EXPECT_FALSE(g2.Next("never"));
  ASSERT_TRUE(k.Send({{"t", "vector"}, {"v", "{}"}}));
  EXPECT_TRUE(k.Next("vector")) << "another node's session goes on";
  EXPECT_EQ(n.srv.DropNode(gone.ID()), 0u) << "nothing of it is left";
  EXPECT_EQ(n.srv.DropNode(""), 0u);
}

// A guard that gives a refusal a code has the server tell the refused node
// why before it closes; without one the connection just closes.
TEST(SyncServerMend, ARefusedNodeIsToldWhyWhenTheGuardSaysWhy) {
  auto guard = std::make_shared<Guard>();
  Store me = Store::New("me");
  guard->refuse = me.ID();
  Node n("a", true, [&](Server& s) { s.Access = guard; });
  auto round = [&] {
    return SyncWithSecure("127.0.0.1", n.Port(), "lib", *me.peer, kRoundLimit, me.Sec(n.st.ID()), me.Identity());
  };
  auto closed = round();
  ASSERT_FALSE(closed);
  EXPECT_EQ(b::As<Refusal>(closed.error()), nullptr) << closed.error().Message();
  {
    std::lock_guard lk(guard->mu);
    guard->code = "removed";
  }
  auto told = round();
  ASSERT_FALSE(told);
  const Refusal* why = b::As<Refusal>(told.error());
  ASSERT_NE(why, nullptr) << told.error().Message();
  EXPECT_EQ(why->Code, "removed");
  EXPECT_EQ(why->Reason, "removed device");
  EXPECT_EQ(why->Peer, "a");
  EXPECT_EQ(told.error().Message(), "refused by a: removed device");
}

TEST(SyncServerMend, AGuardedServerRefusesSessionsThatProvedNoNode) {
  auto guard = std::make_shared<Guard>();  // would admit anyone it is asked about
  Node n("a", true, [&](Server& s) { s.Access = guard; });
  AppendOps(*n.st.R, 3, "a");
  // From another machine (this machine's own sessions may ask for a punch).
  auto [port, serving] = ServeOneAs(n.srv, "203.0.113.5:4000");
  Raw r = Raw::Dial(port);
  ASSERT_TRUE(r.w->WriteHandshake(TopicInfohash("lib"), wire::MakePeerID()));
  // The server may already have closed while these are on their way.
  (void)r.w->ExtHandshake({{"quorl_sync", 1}});
  (void)r.w->WriteExt(1, HelloOf("a-removed-device-claims-another-id"));
  (void)r.w->WriteExt(1, {{"t", "vector"}, {"v", "{}"}});
  EXPECT_TRUE(r.ClosedSilently());  // not even a handshake back
  EXPECT_TRUE(n.log.WaitFor("sync: refused unproven peer from 203.0.113.5:4000"));
}

TEST(SyncServerMend, AHelloNeverAnnouncesTheSecureWireOff) {
  std::mutex mu;
  std::vector<int64_t> tls;
  Node n("a", true, [&](Server& s) {
    s.OnHello = [&](const HelloInfo& h) {
      std::lock_guard lk(mu);
      tls.push_back(h.Tls);
    };
  });
  for (int64_t said : {0, 1}) {
    // A stranger's hello is noted only while strangers' notes keep within
    // their share of the store's time: on a busy machine one note can take
    // long enough that the next hello is served without one. The session
    // has handed its hello on, or passed it by, before it ends.
    const size_t before = [&] {
      std::lock_guard lk(mu);
      return tls.size();
    }();
    // The share's pause lasts nine times the slow note; a minute is far past
    // any note on a busy machine.
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      Raw r = Raw::Dial(n.Port());
      r.Open();
      r.AwaitExt();
      ASSERT_TRUE(r.Send(HelloOf("peer", said)));
      ASSERT_TRUE(r.Send({{"t", "bye"}}));
      EXPECT_TRUE(r.Ended());
      std::lock_guard lk(mu);
      if (tls.size() > before) break;
    }
  }
  std::lock_guard lk(mu);
  // "tls" 0 is handed on as not announced, which a store never records over a 1.
  EXPECT_EQ(tls, (std::vector<int64_t>{-1, 1}));
}

}  // namespace
}  // namespace quorl::sync

namespace quorl::sync {
namespace {

using namespace testing;

// Runs twice: as part of the suite, and once more with QUORL_SYNC_TRACE set
// when the program starts (see CMakeLists.txt).
TEST(SyncServerTrace, ReadsAreLoggedOnlyWhenTheSwitchWasOnAtStart) {
  const bool on = !b::EnvString("QUORL_SYNC_TRACE").empty();
  Node n("a");
  Raw r = Raw::Dial(n.Port());
  r.Open();
  r.AwaitExt();
  ASSERT_TRUE(r.Send({{"t", "shape"}}));
  ASSERT_TRUE(r.Next("shape"));
  ASSERT_TRUE(r.Send({{"t", "bye"}}));
  EXPECT_TRUE(r.Ended());
  EXPECT_EQ(n.log.WaitFor("sync: trace: got ext id=1 t=shape", on ? kEventWait : 200ms), on) << n.log.All();
  EXPECT_EQ(n.log.Has("sync: trace: got ext id=0 t=<nil>"), on);
}

}  // namespace
}  // namespace quorl::sync
