// The sync round against real servers on 127.0.0.1.
#include <atomic>
#include <future>
#include <thread>

#include "engine/base/heap_test_util.h"
#include "engine/sync/internal.h"
#include "engine/sync/sync_test_util.h"

namespace quorl::sync {
namespace {

using namespace testing;

// A replica that offers only the three required operations.
struct Bare {
  std::shared_ptr<repo::Repo> R;
  repo::IngestResult Ingest(const std::vector<ops::Op>& l) { return R->IngestOps(l); }
  std::vector<ops::Op> OpsSince(const VersionVector& v) { return R->OpsSince(v).value(); }
  VersionVector Vector() { return R->Vector().value(); }
};

int freePort() {
  auto ln = stream::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln);
  return (*ln)->Port();  // closed again when the listener goes
}

TEST(SyncRound, OneRoundMovesBothWays) {
  Node a("a");
  Store b = Store::New("b");
  AppendOps(*a.st.R, 300, "a");
  AppendOps(*b.R, 200, "b");

  auto res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, kRoundLimit, b.Sec(a.st.ID()), b.Identity());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Received, 300);
  EXPECT_EQ(res->Sent, 200);
  EXPECT_EQ(res->Rejected, 0);
  EXPECT_TRUE(res->MoreKnown);
  EXPECT_FALSE(res->Backlog());
  EXPECT_TRUE(res->Secured);
  EXPECT_EQ(res->PeerNode, a.st.ID());
  EXPECT_EQ(res->PeerName, "a");
  EXPECT_EQ(res->PeerTls, 1);
  EXPECT_EQ(res->PeerKh, 0);
  EXPECT_EQ(res->PeerBlobs, a.st.Adapter().LocalBlobHashes());
  // The server has taken this node's batch before the round returns.
  EXPECT_EQ(a.st.Vector(), b.Vector());
  EXPECT_EQ(a.st.Dump(), b.Dump());

  // Nothing left: no ops frame, but still "have" and "bye".
  res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, kRoundLimit, std::nullopt, b.Identity());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Sent, 0);
  EXPECT_EQ(res->Received, 0);
  EXPECT_FALSE(res->Secured);
  EXPECT_FALSE(res->Backlog());
}

TEST(SyncRound, ALargeBacklogComesInBatches) {
  Node a("a");
  Store b = Store::New("b");
  AppendOps(*a.st.R, 600, "a", 20000);  // about 12 MB of op JSON
  AppendOps(*b.R, 1, "b");              // not empty: no snapshot

  auto res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, kRoundLimit, std::nullopt, b.Identity());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->MoreToReceive);
  EXPECT_TRUE(res->Backlog());
  EXPECT_GT(res->Received, 0);
  EXPECT_LT(res->Received, 600);
  EXPECT_TRUE(a.log.WaitFor("batch limit"));

  res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, kRoundLimit, std::nullopt, b.Identity());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_FALSE(res->Backlog());
  EXPECT_EQ(a.st.Vector(), b.Vector());
}

TEST(SyncRound, AStoreCutsItsBatchFromTheLogAsFromTheWholeList) {
  // Three authors' ops in one store; vectors that lack all, some or none of
  // them; limits that cut inside the first author, between authors and not
  // at all. The store reads only the batch, and counts the rest.
  Store a = Store::New("a"), b = Store::New("b"), c = Store::New("c");
  AppendOps(*a.R, 40, "a");
  AppendOps(*b.R, 30, "b");
  AppendOps(*c.R, 20, "c");
  a.R->IngestOps(b.R->OpsSince({}).value());
  a.R->IngestOps(c.R->OpsSince({}).value());
  const VersionVector all = a.Vector();
  ASSERT_EQ(all.size(), 3u);
  std::vector<std::pair<std::string, VersionVector>> vectors = {{"empty", {}}, {"everything", all}};
  VersionVector half;
  for (const auto& [node, high] : all) half[node] = high / 2;
  vectors.push_back({"half of each", half});
  VersionVector firstDone = {*all.begin()};
  vectors.push_back({"first author complete", firstDone});
  vectors.push_back({"unknown author only", {{"zz-nobody", 9}}});

  for (const auto& [name, theirs] : vectors) {
    const std::vector<ops::Op> list = a.R->OpsSince(theirs).value();
    for (size_t limit : {size_t(1), size_t(5000), size_t(30000), kOpBatchLimit}) {
      const Batch want = BatchOps(list, limit);
      const Batch got = BatchSince(*a.peer, theirs, limit);
      EXPECT_EQ(got.N, want.N) << name << ", limit " << limit;
      EXPECT_EQ(got.More, want.More) << name << ", limit " << limit;
      EXPECT_EQ(got.JSON, want.JSON) << name << ", limit " << limit;
      EXPECT_EQ(got.Missing, int64_t(list.size())) << name << ", limit " << limit;
    }
  }
}

TEST(SyncRound, AnEmptyMemberStartsFromTheSnapshot) {
  Node a("a");
  AppendOps(*a.st.R, 60, "a");
  Store b = Store::New("b");
  ASSERT_TRUE(b.Adapter().NeedsSnapshot());

  auto res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, kRoundLimit, b.Sec(a.st.ID()), b.Identity());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->SnapshotFiles, 20);
  EXPECT_EQ(IntOf(res->Shape, "files"), 20);
  EXPECT_FALSE(res->Shape.contains("t"));
  EXPECT_EQ(res->Received, 0);  // the image already held everything
  EXPECT_EQ(a.st.Vector(), b.Vector());
  EXPECT_EQ(a.st.Dump(), b.Dump());
  EXPECT_FALSE(b.Adapter().NeedsSnapshot());
}

TEST(SyncRound, ADeclinedShapeLeavesTheStoreEmpty) {
  SettingsGuard keep;
  Node a("a");
  AppendOps(*a.st.R, 6, "a");
  Store b = Store::New("b");
  Settings s = CurrentSettings();
  bencode::Dict seen;
  s.ConfirmShape = [&](const bencode::Dict& shape) {
    seen = shape;
    return false;
  };
  SetSettings(s);
  auto res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, kRoundLimit, b.Sec(a.st.ID()), b.Identity());
  ASSERT_FALSE(res);
  EXPECT_TRUE(b::Is(res.error(), ErrDeclined));
  EXPECT_EQ(res.error().Message(), "declined");
  EXPECT_EQ(IntOf(seen, "files"), 2);
  EXPECT_TRUE(b.Adapter().NeedsSnapshot());
  EXPECT_TRUE(b.Vector().empty());
}

TEST(SyncRound, ARefusedSnapshotFallsBackToOps) {
  Store src = Store::New("src");
  AppendOps(*src.R, 12, "a");
  Node a("a", true, [&](Server& s) {
    s.Local = WrapPeer(Bare{src.R});
    s.Identity = src.Identity();
    s.PrivSeed = src.Seed();
    s.Pub = src.Pub();
  });
  Store b = Store::New("b");
  auto res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, kRoundLimit, b.Sec(src.ID()), b.Identity());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(TextOf(res->Shape, "error"), "this node cannot describe its library");
  EXPECT_EQ(res->SnapshotFiles, 0);
  EXPECT_EQ(res->Received, 12);
  EXPECT_EQ(src.Vector(), b.Vector());
}

TEST(SyncRound, TheSecureWireChecksThePinnedNode) {
  Node a("a");
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  auto res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, kRoundLimit, b.Sec(std::string(64, 'f')), b.Identity());
  ASSERT_FALSE(res);
  EXPECT_TRUE(b::Is(res.error(), secure::ErrServerIdentity));
  EXPECT_EQ(res.error().Message().rfind("secure: ", 0), 0u);
}

TEST(SyncRound, AFailedDialIsCounted) {
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  const int port = freePort();
  const std::string peer = b::Sprintf("127.0.0.1:%d", port);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(SyncWithSecure("127.0.0.1", port, "lib", *b.peer, 2s, std::nullopt, b.Identity()));
  bool found = false;
  for (const auto& s : DialFailures())
    if (s.Op == "sync" && s.Peer == peer) {
      found = true;
      EXPECT_EQ(s.N, 2);
    }
  EXPECT_TRUE(found);
}

TEST(SyncRound, APeerWithoutTheSyncExtensionIsRefused) {
  auto ln = stream::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  b::Task peer([&] {
    auto c = (*ln)->Accept();
    if (!c) return;
    (void)(*c)->SetDeadline(stream::After(kRoundLimit));
    wire::Conn w(*c);
    if (!w.ReadHandshake()) return;
    (void)w.WriteHandshake(TopicInfohash("lib"), wire::MakePeerID());
    (void)w.ExtHandshake({{"ut_metadata", 1}});
    (void)w.ReadExt();
    (void)w.ReadExt();
  });
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  auto res = SyncWithSecure("127.0.0.1", (*ln)->Port(), "lib", *b.peer, kRoundLimit, std::nullopt, b.Identity());
  (void)(*ln)->Close();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "peer does not support quorl_sync");
}

// Many rounds at once whose answers together weigh more than the budget the
// process's rounds share: each answer carries 12 MiB beside an empty batch,
// which its decode copies once more. A round waits for its share instead of
// failing, and what the rounds hold at once stays within the budget. Before,
// ten rounds each held an answer, each waited for room to decode it, and
// all of them failed "decoded value over its budget".
TEST(SyncRound, RoundsAtOnceWaitForTheSharedBudgetAndStayWithinIt) {
  constexpr int kRounds = 24;
  constexpr size_t kPad = size_t(12) << 20;
  auto ln = stream::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  // One answer's frame, made once and sent from where it is to every round,
  // so that what the server side holds does not grow with the rounds.
  std::string answer(6, '\0');
  ASSERT_TRUE(bencode::EncodeTo(answer, bencode::Dict{{"t", "ops"}, {"ops", "[]"}, {"pad", std::string(kPad, 'p')}}));
  const uint32_t n = uint32_t(answer.size() - 4);
  answer[0] = char(n >> 24), answer[1] = char(n >> 16), answer[2] = char(n >> 8), answer[3] = char(n);
  answer[4] = char(wire::MsgExtended), answer[5] = char(kExtID);
  std::vector<std::thread> served;
  b::Task accepting([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto c = (*ln)->Accept();
      if (!c) return;
      served.emplace_back([&answer, c = *c] {
        (void)c->SetDeadline(stream::After(kRoundLimit));
        wire::Conn w(c);
        if (!w.ReadHandshake() || !w.WriteHandshake(TopicInfohash("lib"), wire::MakePeerID()) ||
            !w.ExtHandshake({{std::string(kExtName), kExtID}}))
          return;
        for (;;) {
          auto e = w.ReadExt();
          if (!e) return;
          if (TextOf(e->Dict, "t") == "vector") break;
        }
        if (!w.WriteExt(kExtID, bencode::Dict{{"t", "vector"}, {"v", "{}"}}) ||
            !stream::WriteAll(*c, b::AsBytes(answer)))
          return;
        for (;;) {
          auto e = w.ReadExt();
          if (!e || TextOf(e->Dict, "t") == "bye") break;
        }
        (void)c->Close();
      });
    }
  });
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");  // a store with nothing would ask for a snapshot
  const int port = (*ln)->Port();
  b::testing::HeapPeak::Reset();
  const int64_t before = b::testing::HeapPeak::Live();
  std::vector<std::string> failed;
  std::mutex mu;
  std::vector<std::thread> rounds;
  for (int i = 0; i < kRounds; ++i)
    rounds.emplace_back([&] {
      auto res = SyncWithSecure("127.0.0.1", port, "lib", *b.peer, kRoundLimit, std::nullopt, b.Identity());
      std::lock_guard lk(mu);
      if (!res) failed.push_back(res.error().Message());
    });
  for (auto& t : rounds) t.join();
  (void)(*ln)->Close();
  accepting.Join();
  for (auto& t : served) t.join();
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << kRounds << " rounds failed, the first: " << failed[0];
  if (b::testing::HeapPeak::Available()) {
    // Beside the budget: each round's free bytes below it (frames, messages
    // and decodes of up to 64 KiB) and the one answer the server sends.
    const int64_t peak = b::testing::HeapPeak::Peak() - before;
    const int64_t bound = int64_t(RoundBudget()->Total() + answer.size()) + kRounds * (int64_t(1) << 18);
    std::printf("peak %.1f MiB over the live bytes before, bound %.1f MiB\n", double(peak) / (1 << 20),
                double(bound) / (1 << 20));
    EXPECT_LE(peak, bound) << "peak " << (peak >> 20) << " MiB, bound " << (bound >> 20) << " MiB";
  }
}

// ------------------------------------------------------------------ mends

TEST(SyncRoundMend, AnInvitationTravelsOnlyToAPinnedNode) {
  std::mutex mu;
  std::vector<std::string> invites;
  Node a("a", true, [&](Server& s) {
    s.OnHello = [&](const HelloInfo& h) {
      std::lock_guard lk(mu);
      invites.push_back(h.Invite);
    };
  });
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  sync::Identity id = b.Identity();
  id.Invite = "invitation-secret";

  for (const std::optional<SecCfg>& sec : {std::optional<SecCfg>(), std::optional<SecCfg>(b.Sec(""))}) {
    auto res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, kRoundLimit, sec, id);
    ASSERT_FALSE(res);
    EXPECT_TRUE(b::Is(res.error(), ErrInviteNeedsSecure));
  }
  auto res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, kRoundLimit, b.Sec(a.st.ID()), id);
  ASSERT_TRUE(res) << res.error().Message();
  std::lock_guard lk(mu);
  EXPECT_EQ(invites, std::vector<std::string>{"invitation-secret"});  // only the pinned round said it
}

// Where a library's other nodes are is told only between a node that dialled
// the one it meant (pinned) and a server that admitted the node its secure
// wire proved; an unpinned round neither tells nor takes.
TEST(SyncRoundMend, AddressesTravelOnlyBetweenPinnedNodes) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<ToldAddr>>> told;
  const std::vector<ToldAddr> mine{{"c0ffee", "10.0.0.7", 27930}};
  Node a("a", true, [&](Server& s) {
    s.TellAddrs = [&](const std::string&) { return mine; };
    s.OnAddrs = [&](const std::string& id, const std::vector<ToldAddr>& l) {
      std::lock_guard lk(mu);
      told.emplace_back(id, l);
    };
  });
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  sync::Identity id = b.Identity();
  for (int i = 0; i < 20; ++i) id.Tell.push_back({"node" + std::to_string(i), "10.0.1.1", 1000 + i});

  for (const std::optional<SecCfg>& sec : {std::optional<SecCfg>(), std::optional<SecCfg>(b.Sec(""))}) {
    auto res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, kRoundLimit, sec, id);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_TRUE(res->PeerAddrs.empty()) << "an unpinned round takes no addresses";
  }
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(told.empty()) << "an unpinned round tells none";
  }
  auto res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, kRoundLimit, b.Sec(a.st.ID()), id);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->PeerAddrs, mine);
  std::lock_guard lk(mu);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, b.ID());
  ASSERT_EQ(told[0].second.size(), kMaxToldAddrs);
  EXPECT_EQ(told[0].second[0], id.Tell[0]);
}

TEST(SyncRoundMend, ASnapshotIsTakenOnlyFromAPinnedNode) {
  Node a("a");
  AppendOps(*a.st.R, 6, "a");
  Store b = Store::New("b");
  for (const std::optional<SecCfg>& sec : {std::optional<SecCfg>(), std::optional<SecCfg>(b.Sec(""))}) {
    auto res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, kRoundLimit, sec, b.Identity());
    ASSERT_FALSE(res);
    EXPECT_TRUE(b::Is(res.error(), ErrSnapshotNeedsSecure));
    EXPECT_TRUE(b.Adapter().NeedsSnapshot());
  }
  EXPECT_FALSE(a.log.Has("snapshot ->"));
}

// ----------------------------------------------------------- kept sessions

// A sync server over a given store on a given port, so that a test can stop
// it and start it again as the same node.
struct Served {
  Lines log;
  Server srv;
  b::Task serving;
  Served(const Store& st, int port) {
    srv.Library = "lib";
    srv.Identity = st.Identity();
    srv.Local = st.peer;
    srv.Log = log.Log();
    srv.PrivSeed = st.Seed();
    srv.Pub = st.Pub();
    srv.Port = port;
    auto ok = srv.Listen();
    EXPECT_TRUE(ok) << ok.error().Message();
    serving = b::Task([this] { (void)srv.Serve(); });
  }
  ~Served() {
    srv.Close();
    serving.Join();
  }
};

// A sync server as older code runs it: its hello offers no kept session,
// and it ends every session at "bye". It answers a vector with its own,
// no blobs and no ops, and takes what it is sent without keeping it.
struct OldServer {
  Store st = Store::New("old");
  std::unique_ptr<stream::Listener> ln = stream::ListenTCP("127.0.0.1:0").value();
  std::atomic<int> sessions{0};
  b::Task serving{[this] {
    for (auto c = ln->Accept(); c; c = ln->Accept()) serve(*c);
  }};
  ~OldServer() {
    (void)ln->Close();
    serving.Join();
  }
  int Port() const { return ln->Port(); }
  void serve(const stream::ConnPtr& c) {
    (void)c->SetDeadline(stream::After(kRoundLimit));
    uint8_t first[1];
    if (!stream::ReadFull(*c, first)) return;
    auto s = secure::Server(c, st.Seed(), st.Pub());
    if (!s) return;
    ++sessions;
    wire::Conn w(s->conn);
    if (!w.ReadHandshake() || !w.WriteHandshake(TopicInfohash("lib"), wire::MakePeerID()) ||
        !w.ExtHandshake({{"quorl_sync", 1}}))
      return;
    for (auto e = w.ReadExt(); e; e = w.ReadExt()) {
      const std::string kind = TextOf(e->Dict, "t");
      if (e->ID == 0) {
        (void)w.WriteExt(1, {{"t", "hello"}, {"node", st.ID()}, {"name", "old"}, {"tls", 1}, {"ver", ""}, {"z", 1}});
      } else if (kind == "vector") {
        (void)w.WriteExt(1, {{"t", "vector"}, {"v", internal::VectorJSON(st.Vector())}});
        (void)w.WriteExt(1, {{"t", "have"}, {"hashes", "[]"}});
        (void)w.WriteExt(1, {{"t", "ops"}, {"ops", "[]"}, {"more", 0}});
      } else if (kind == "bye") {
        break;
      }
    }
    (void)s->conn->Close();
  }
};

constexpr std::string_view kHandshake = "secure connection from";

// Rounds with one peer, each moving new ops both ways, and the secure
// handshakes the peer saw for them: one for a kept session, one a round
// without; the peer has taken each round's batch before the round returns.
TEST(SyncKept, RoundsWithOnePeerShareOneHandshake) {
  struct Case {
    const char* name;
    bool keep;
    size_t handshakes;
  };
  for (const Case& c : {Case{"kept", true, 1}, Case{"each its own", false, 3}}) {
    SCOPED_TRACE(c.name);
    Node a("a");
    Store b = Store::New("b");
    AppendOps(*b.R, 1, "b0");
    KeptSessions pool;
    for (int i = 0; i < 3; ++i) {
      AppendOps(*a.st.R, 1, "a" + std::to_string(i));
      AppendOps(*b.R, 2, "b" + std::to_string(i + 1));
      auto res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, kRoundLimit, b.Sec(a.st.ID()), b.Identity(),
                                c.keep ? &pool : nullptr);
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->Received, 1);
      EXPECT_EQ(res->Sent, i == 0 ? 3 : 2);
      EXPECT_EQ(res->PeerNode, a.st.ID()) << "a kept round reports the peer its session's hello named";
      EXPECT_EQ(res->PeerName, "a");
      EXPECT_EQ(a.st.Vector(), b.Vector());
    }
    EXPECT_EQ(a.log.Count(kHandshake), c.handshakes) << a.log.All();
    EXPECT_EQ(pool.Held(), c.keep ? 1u : 0u);
  }
}

// A peer that restarts ends the session kept with it: the next round dials
// afresh at once and its ops arrive; a session idle past its time is not
// used again.
TEST(SyncKept, AnEndedOrStaleSessionGivesWayToAFreshOne) {
  Store a = Store::New("a"), b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  const int port = freePort();
  auto now = std::chrono::steady_clock::now();
  KeptSessions pool({.Most = 16, .Idle = std::chrono::seconds(30), .Now = [&] { return now; }, .Carry = nullptr});
  const auto round = [&] {
    return SyncWithSecure("127.0.0.1", port, "lib", *b.peer, kRoundLimit, b.Sec(a.ID()), b.Identity(), &pool);
  };
  {
    Served first(a, port);
    ASSERT_TRUE(round());
    ASSERT_EQ(pool.Held(), 1u);
  }
  Served again(a, port);
  AppendOps(*b.R, 2, "after-restart");
  auto res = round();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Sent, 2);
  EXPECT_EQ(a.Vector(), b.Vector());
  EXPECT_EQ(again.log.Count(kHandshake), 1u);

  ASSERT_TRUE(round());
  EXPECT_EQ(again.log.Count(kHandshake), 1u) << "kept again";
  now += std::chrono::seconds(31);
  ASSERT_TRUE(round());
  EXPECT_EQ(again.log.Count(kHandshake), 2u) << "idle past its time";
  EXPECT_EQ(pool.Held(), 1u);
}

// Dropping a peer's sessions, or closing the pool, ends what it kept: the
// server's side of each ends too, and a round after a close dials and
// keeps nothing.
TEST(SyncKept, DroppingOrClosingEndsTheSessionAtTheServer) {
  Node a("a");
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  KeptSessions pool;
  const auto round = [&] {
    return SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, kRoundLimit, b.Sec(a.st.ID()), b.Identity(), &pool);
  };
  const auto served = [&] {
    auto& impl = ImplOf(a.srv);
    std::lock_guard lk(impl.mu);
    return impl.conns.size();
  };
  ASSERT_TRUE(round());
  EXPECT_EQ(served(), 1u) << "the kept session is still served";
  std::string upper = a.st.ID();
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(pool.Drop(b.ID()), 0u);
  EXPECT_EQ(pool.Drop(upper), 1u);
  EXPECT_TRUE(WaitUntil([&] { return served() == 0; }));

  ASSERT_TRUE(round());
  EXPECT_EQ(pool.Held(), 1u);
  pool.Close();
  EXPECT_EQ(pool.Held(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return served() == 0; }));
  ASSERT_TRUE(round());
  EXPECT_EQ(pool.Held(), 0u);
  EXPECT_EQ(a.log.Count(kHandshake), 3u);
}

// With a server that does not offer it, every round dials and ends as
// before, and nothing is kept.
TEST(SyncKept, AServerThatDoesNotOfferItIsDialledEachRound) {
  OldServer old;
  Store b = Store::New("b");
  AppendOps(*b.R, 2, "b");
  KeptSessions pool;
  for (int i = 0; i < 3; ++i) {
    auto res = SyncWithSecure("127.0.0.1", old.Port(), "lib", *b.peer, kRoundLimit, b.Sec(old.st.ID()), b.Identity(),
                              &pool);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Sent, 2);
    EXPECT_EQ(res->PeerName, "old");
  }
  EXPECT_EQ(old.sessions.load(), 3);
  EXPECT_EQ(pool.Held(), 0u);
}

// A client that does not ask for it has its session ended at "bye", as
// before; one that asks gets "bye" back and a session that serves the
// next round's vector.
TEST(SyncKept, TheServerKeepsOnlyASessionAskedFor) {
  for (const bool ask : {false, true}) {
    SCOPED_TRACE(ask ? "asked" : "not asked");
    Node a("a");
    Store b = Store::New("b");
    Raw r = Raw::Dial(a.Port());
    r.Secure(b, a.st.ID());
    r.Open();
    r.AwaitExt();
    auto hello = r.Next("hello");
    ASSERT_TRUE(hello);
    EXPECT_GT(IntOf(*hello, "keep"), 0) << "the server offers it";
    bencode::Dict mine = HelloOf(b.ID());
    if (ask) mine.insert_or_assign("keep", 1);
    ASSERT_TRUE(r.Send(mine));
    for (int round = 0; round < (ask ? 2 : 1); ++round) {
      ASSERT_TRUE(r.Send({{"t", "vector"}, {"v", "{}"}}));
      ASSERT_TRUE(r.Next("ops"));
      ASSERT_TRUE(r.Send({{"t", "bye"}}));
      if (!ask) {
        EXPECT_TRUE(r.Ended());
        continue;
      }
      ASSERT_TRUE(r.Next("bye")) << "round " << round;
    }
  }
}

// A round on the pool carries the blobs its Carry names right behind the
// ops that name them, on the round's own session: the peer has merged the
// ops when it takes the blob, takes exactly the file's bytes, and a blob
// it refuses, or a peer that takes no blob inline (whose session then sees
// the blob's parts unasked), leaves the round, and the session, whole.
TEST(SyncKept, ABlobTravelsBehindItsOpsOnTheSession) {
  struct Case {
    const char* name;
    bool inlinePull;
    bool take;
    int64_t carried;
  };
  for (const Case& c : {Case{"taken", true, true, 1}, Case{"refused", true, false, 0},
                        Case{"no inline pull", false, false, 0}}) {
    SCOPED_TRACE(c.name);
    Store b = Store::New("b");
    std::mutex mu;
    std::string taken;
    bool merged = false;
    Node a("a", true, [&](Server& srv) {
      srv.OnPull = [](const std::string&, const std::string&, int64_t) { return b::Failf("no dialling back"); };
      if (c.inlinePull) {
        srv.OnPullInline = [&, take = c.take](const std::string&, const NextPart& next) -> b::Status {
          std::string all;
          for (;;) {
            auto part = next();
            if (!part) return b::Fail(part.error());
            if (!*part) break;
            all.append((*part)->begin(), (*part)->end());
          }
          std::lock_guard lk(mu);
          merged = srv.Local->Vector()[b.ID()] >= 1;
          taken = all;
          return take ? b::Status{} : b::Failf("not this one");
        };
      }
    });
    const std::string content = "the record's own bytes, " + b::RandomHex(8);
    const std::string file = TempDir("carried") + "/blob";
    {
      std::FILE* f = std::fopen(file.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
    std::vector<size_t> asked;
    KeptSessions pool({.Most = 16,
                       .Idle = std::chrono::seconds(30),
                       .Now = nullptr,
                       .Carry = [&](const std::string& peer, const std::vector<ops::Op>& sent) {
                         EXPECT_EQ(peer, a.st.ID());
                         asked.push_back(sent.size());
                         std::vector<CarriedBlob> out;
                         for (const auto& op : sent)
                           if (op.Type == "file_add") out.push_back({b::Sha256Hex(op.Body), file});
                         return out;
                       }});
    const auto round = [&] {
      return SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, kRoundLimit, b.Sec(a.st.ID()), b.Identity(), &pool);
    };
    AppendOps(*b.R, 1, "saved");
    auto res = round();
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Carried, c.carried);
    if (c.inlinePull) {
      std::lock_guard lk(mu);
      EXPECT_EQ(taken, content);
      EXPECT_TRUE(merged) << "the blob came before the ops that name it were merged";
    }
    EXPECT_EQ(a.st.Vector(), b.Vector());
    // The session serves the next round; one that sends no ops carries nothing.
    AppendOps(*a.st.R, 1, "theirs");
    res = round();
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Received, 1);
    EXPECT_EQ(res->Carried, 0);
    EXPECT_EQ(asked, std::vector<size_t>{1});
    EXPECT_EQ(a.log.Count(kHandshake), 1u) << a.log.All();
  }
}

// A save that lands after a round told its vector, before the round's
// batch: the peer held no pull for ops its vector did not name, so they
// wait for the next round, whose vector names them and which carries their
// content; sent at once, they would arrive without it and the peer would
// dial back for it.
TEST(SyncKept, OpsSavedAfterTheToldVectorGoOnTheNextRoundWithTheirContent) {
  // The store of `inner`, which saves one more op right after its vector is
  // first read, as a save landing mid-round does.
  class SavingMidRound final : public Peer {
   public:
    SavingMidRound(PeerPtr inner, std::function<void()> save) : inner_(std::move(inner)), save_(std::move(save)) {}
    Ingested Ingest(const std::vector<ops::Op>& list) override { return inner_->Ingest(list); }
    std::vector<ops::Op> OpsSince(const VersionVector& theirs) override { return inner_->OpsSince(theirs); }
    VersionVector Vector() override {
      auto v = inner_->Vector();
      if (auto save = std::exchange(save_, nullptr)) save();
      return v;
    }
    AuthorReader* AsAuthorReader() override { return inner_->AsAuthorReader(); }
    PeerBlobDigester* AsPeerBlobDigester() override { return inner_->AsPeerBlobDigester(); }

   private:
    PeerPtr inner_;
    std::function<void()> save_;
  };
  Store b = Store::New("b");
  std::mutex mu;
  std::vector<std::string> taken;
  Node a("a", true, [&](Server& srv) {
    srv.OnPull = [](const std::string&, const std::string&, int64_t) { return b::Failf("no dialling back"); };
    srv.OnPullInline = [&](const std::string& hash, const NextPart& next) -> b::Status {
      for (;;) {
        auto part = next();
        if (!part) return b::Fail(part.error());
        if (!*part) break;
      }
      std::lock_guard lk(mu);
      taken.push_back(hash);
      return {};
    };
  });
  const std::string file = TempDir("carried") + "/blob";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("the record's own bytes", f);
    std::fclose(f);
  }
  KeptSessions pool({.Most = 16,
                     .Idle = std::chrono::seconds(30),
                     .Now = nullptr,
                     .Carry = [&](const std::string&, const std::vector<ops::Op>& sent) {
                       std::vector<CarriedBlob> out;
                       for (const auto& op : sent)
                         if (op.Type == "file_add") out.push_back({b::Sha256Hex(op.Body), file});
                       return out;
                     }});
  auto saving = std::make_shared<SavingMidRound>(b.peer, [&] { AppendOps(*b.R, 1, "mid-round"); });
  auto res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *saving, kRoundLimit, b.Sec(a.st.ID()), b.Identity(), &pool);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Sent, 0) << "ops the told vector did not name went without their content";
  EXPECT_TRUE(res->SentMore);
  EXPECT_TRUE(res->Backlog());
  res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *saving, kRoundLimit, b.Sec(a.st.ID()), b.Identity(), &pool);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Sent, 1);
  EXPECT_EQ(res->Carried, 1);
  EXPECT_FALSE(res->SentMore);
  EXPECT_EQ(a.st.Vector(), b.Vector());
  std::lock_guard lk(mu);
  EXPECT_EQ(taken.size(), 1u);
}

}  // namespace
}  // namespace quorl::sync
