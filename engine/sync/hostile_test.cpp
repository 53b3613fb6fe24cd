// The sync server against hostile peers on 127.0.0.1: compressed frames that
// inflate without end, sessions that idle on their slots, peers that trickle
// bytes, and more connections than the server serves at once. Legitimate
// rounds must still go through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "engine/base/env_test_util.h"
#include "engine/base/heap_test_util.h"
#include "engine/sync/internal.h"
#include "engine/repo/rows_test_util.h"
#include "engine/sync/hostile_test_util.h"
#include "engine/sync/requests.h"

namespace quorl::sync {
namespace {

using namespace testing;

using EnvGuard = quorl::base::testing::ScopedEnv;

// gzip of `n` zero bytes, made a slice at a time so the test never holds them.
b::Bytes zeroBomb(size_t n) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::vector<uint8_t> zeros(1 << 20, 0);
  b::Bytes out;
  uint8_t buf[1 << 16];
  for (size_t fed = 0;;) {
    const bool last = fed >= n;
    if (z.avail_in == 0 && !last) {
      z.next_in = const_cast<uint8_t*>(zeros.data());
      z.avail_in = uInt(std::min(zeros.size(), n - fed));
      fed += z.avail_in;
    }
    z.next_out = buf;
    z.avail_out = sizeof buf;
    const int rc = deflate(&z, fed >= n && z.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return out;
}

Raw openSession(int port, b::Duration deadline = kRoundLimit) {
  Raw r = Raw::Dial(port, deadline);
  r.Open();
  r.AwaitExt();
  EXPECT_TRUE(r.Send(HelloOf(std::string(64, 'e'), 0)));
  return r;
}

TEST(SyncHostile, AGzipBombIsRefusedWithinASmallMultipleOfABatch) {
  Node n("a", false);
  const b::Bytes bomb = zeroBomb(size_t(256) << 20);
  ASSERT_LT(bomb.size(), 1u << 20);
  Raw r = openSession(n.Port());
  const int64_t before = peakRSS();
  ASSERT_TRUE(r.Send({{"t", "ops"}, {"z", bencode::Value(bomb)}}));
  EXPECT_TRUE(r.Ended());
  const int64_t grew = peakRSS() - before;
  // What the inflater may hold is one frame's worth; before the bound it
  // was the whole 256 MiB, twice.
  EXPECT_LT(grew, int64_t(8 * kOpBatchLimit)) << "peak grew by " << grew << " bytes";
  std::printf("a %zu-byte frame inflating to 256 MiB: peak memory grew %.1f MiB (bound %.0f MiB, %.2fx the batch)\n",
              bomb.size(), double(grew) / (1 << 20), 8.0 * kOpBatchLimit / (1 << 20), double(grew) / kOpBatchLimit);
  EXPECT_FALSE(n.log.Has("merged")) << n.log.All();

  // The server goes on serving.
  Store b = Store::New("b");
  AppendOps(*b.R, 2, "b");
  auto res = SyncWithSecure("127.0.0.1", n.Port(), "lib", *b.peer, 10s, std::nullopt, b.Identity());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Sent, 2);
}

TEST(SyncHostile, SessionsIdlingAfterTheirOpsHoldNoSlot) {
  Node a("a");
  AppendOps(*a.st.R, 3, "a");
  // As many idle sessions as there are slots: each took a slot for its
  // (empty) ops and keeps its connection open with keep-alives.
  std::vector<Raw> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(openSession(a.Port()));
    ASSERT_TRUE(idle.back().Send({{"t", "ops"}, {"ops", "[]"}}));
  }
  ASSERT_TRUE(waitCount(a.log, "merged 0 op(s)", 3)) << a.log.All();
  for (auto& r : idle) ASSERT_TRUE(stream::WriteAll(*r.c, std::string(4, '\0')));

  Store b = Store::New("b");
  AppendOps(*b.R, 2, "b");
  for (const bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "secure" : "plain");
    auto res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, 10s,
                              secure ? std::optional(b.Sec(a.st.ID())) : std::nullopt, b.Identity());
    ASSERT_TRUE(res) << res.error().Message();
  }
  EXPECT_EQ(a.st.Vector(), b.Vector());

  // Sessions that were served, as a fourth one asking for ops is, hold no
  // slot either.
  Raw fourth = openSession(a.Port());
  ASSERT_TRUE(fourth.Send({{"t", "vector"}, {"v", "{}"}}));
  EXPECT_TRUE(fourth.Next("ops"));
}

// A replica whose ingest waits until the test lets it go.
class Gated final : public Peer {
 public:
  explicit Gated(PeerPtr inner) : inner_(std::move(inner)) {}
  Ingested Ingest(const std::vector<ops::Op>& list) override {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    lk.unlock();
    return inner_->Ingest(list);
  }
  std::vector<ops::Op> OpsSince(const VersionVector& v) override { return inner_->OpsSince(v); }
  VersionVector Vector() override { return inner_->Vector(); }
  void WaitEntered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  PeerPtr inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

TEST(SyncHostile, AWaitForASlotEndsAtTheDeadlineWithALogLine) {
  EnvGuard slots("QUORL_SYNC_SLOTS", "1");
  EnvGuard timeout("QUORL_SYNC_TIMEOUT", "1");
  std::shared_ptr<Gated> gate;
  Node a("a", true, [&](Server& s) {
    gate = std::make_shared<Gated>(s.Local);
    s.Local = gate;
  });
  struct Opener {
    std::shared_ptr<Gated> g;
    ~Opener() { g->Open(); }
  } opener{gate};

  Raw busy = openSession(a.Port());
  ASSERT_TRUE(busy.Send({{"t", "ops"}, {"ops", ops::ListToJSON({AuthorOp(7, 1)})}}));
  gate->WaitEntered();  // the only slot is taken for this ingest

  Raw waiting = openSession(a.Port());
  ASSERT_TRUE(waiting.Send({{"t", "vector"}, {"v", "{}"}}));
  EXPECT_TRUE(waiting.Ended());
  EXPECT_TRUE(a.log.Has("no sync slot came free")) << a.log.All();

  gate->Open();
  ASSERT_TRUE(a.log.WaitFor("merged 1 op(s)")) << a.log.All();
}

TEST(SyncHostile, ATricklingPeerIsDroppedAtTheDeadline) {
  EnvGuard timeout("QUORL_SYNC_TIMEOUT", "1");
  Node a("a");
  struct Case {
    const char* name;
    bool afterHandshake;  // trickle keep-alives in a session, else the handshake itself
  } cases[] = {{"handshake one byte at a time", false}, {"keep-alives in a session", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw r = c.afterHandshake ? openSession(a.Port()) : Raw::Dial(a.Port(), 30s);
    std::string hs(1, char(19));
    hs += "BitTorrent protocol";
    hs += std::string(8, '\0');
    const InfoHash topic = TopicInfohash("lib");
    hs.append(topic.begin(), topic.end());
    hs += std::string(20, 'p');
    // Each piece comes well inside the time-out; together they never end.
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      for (size_t i = 0; !stop; ++i) {
        const std::string piece = c.afterHandshake ? std::string(4, '\0') : hs.substr(i % hs.size(), 1);
        if (!stream::WriteAll(*r.c, piece)) return;
        std::this_thread::sleep_for(100ms);  // the peer's pace, not a wait
      }
    });
    // Whatever the server still sends is read; then the stream must end by
    // the server's hand, long before this side's own 30 s deadline.
    uint8_t buf[256];
    b::Result<size_t> got = size_t(0);
    while ((got = r.c->Read(buf))) {
    }
    stop = true;
    trickle.join();
    EXPECT_FALSE(b::Is(got.error(), stream::ErrTimeout)) << got.error().Message();
  }
}

b::Result<Result> honestRound(Node& a, Store& b, b::Duration timeout = 15s) {
  return SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, timeout, b.Sec(a.st.ID()), b.Identity());
}

TEST(SyncHostile, HandshakesOneByteAtATimeLeaveRoomForAnHonestRound) {
  // The honest peer is a stranger here, from the crowd's own host, which
  // has begun 200 connections: past its host's rate it would wait for the
  // rate's next turn (SyncHostileLimits' rate tests). What this test is
  // about is the places trickled handshakes hold, so the rate is lifted.
  EnvGuard burst("QUORL_SYNC_STRANGER_CONNS_BURST", "100000");
  Node a("a");
  AppendOps(*a.st.R, 2, "a");
  // Each stranger past the limit of its address pushes out the oldest;
  // those left send their handshakes a byte at a time.
  std::vector<stream::ConnPtr> conns;
  for (auto& r : Crowd(a.Port(), 200, 16)) conns.push_back(r.c);
  Trickle trickle(conns);
  EXPECT_TRUE(a.log.Has("to make room (QUORL_SYNC_CONNS_PER_HOST)")) << a.log.All();

  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  auto res = honestRound(a, b);
  ASSERT_TRUE(res) << res.error().Message() << "\n" << a.log.All();
  EXPECT_EQ(res->Received, 2);
  EXPECT_EQ(res->Sent, 1);
}

TEST(SyncHostile, ACapFilledFromOneAddressLeavesRoomForAnHonestRound) {
  EnvGuard cap("QUORL_SYNC_CONNS", "8");
  EnvGuard perHost("QUORL_SYNC_CONNS_PER_HOST", "8");
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  const std::string honest = b.ID();
  struct Case {
    const char* name;
    bool proven;  // the places are held by sessions of fresh identities, else by silent connections
  } cases[] = {{"half-open connections", false}, {"sessions of strangers", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The honest peer is known to the server: strangers that proved an
    // identity keep their places against other strangers, never against it.
    Node a("a", true, [&](Server& s) { s.SeedAllowedID = [honest](const std::string& id) { return id == honest; }; });
    AppendOps(*a.st.R, 2, "a");
    std::vector<Raw> held;
    if (c.proven) {
      for (int i = 0; i < 8; ++i) {
        held.push_back(secureSession(a.Port(), NodeKeys::New(), true));
        ASSERT_TRUE(held.back().Send({{"t", "have"}}));
      }
      ASSERT_TRUE(waitCount(a.log, "secure connection from", 8)) << a.log.All();
    } else {
      held = Crowd(a.Port(), 30, 8);
    }
    auto res = honestRound(a, b);
    ASSERT_TRUE(res) << res.error().Message() << "\n" << a.log.All();
    EXPECT_EQ(res->Received, 2);
    if (c.proven) {
      EXPECT_TRUE(a.log.Has("to make room for a known one")) << a.log.All();
    }
  }
}

TEST(SyncHostile, ConnectionsOfOtherTransportsTakePlacesUnderTheSameLimits) {
  // QUIC streams reach the server through ServeConn, not its listener: a
  // crowd of them from one address is held to that address's limit too.
  EnvGuard perHost("QUORL_SYNC_CONNS_PER_HOST", "4");
  Node a("a");
  AppendOps(*a.st.R, 2, "a");
  std::vector<b::Task> served;
  std::vector<Raw> crowd;
  for (int i = 0; i < 5; ++i) {
    auto [port, task] = ServeOneAs(a.srv, "198.51.100.7:4433");
    served.push_back(std::move(task));
    crowd.push_back(Raw::Dial(port, 60s));
  }
  EXPECT_TRUE(a.log.WaitFor("to make room (QUORL_SYNC_CONNS_PER_HOST)")) << a.log.All();

  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  auto res = honestRound(a, b);
  ASSERT_TRUE(res) << res.error().Message() << "\n" << a.log.All();
  EXPECT_EQ(res->Received, 2);
  for (auto& r : crowd) (void)r.c->Close();
}

TEST(SyncHostile, ANewcomerPastEveryLimitMustProveAKnownPeer) {
  EnvGuard cap("QUORL_SYNC_CONNS", "3");
  Node a("a", false);
  // Three sessions under way: strangers that keep their places.
  std::vector<Raw> held;
  for (int i = 0; i < 3; ++i) held.push_back(openSession(a.Port()));
  for (auto& r : held) ASSERT_TRUE(r.Send({{"t", "have"}}));
  // A newcomer may try its handshake; the next one takes its place.
  Raw first = Raw::Dial(a.Port(), 30s);
  Raw second = Raw::Dial(a.Port(), 30s);
  EXPECT_TRUE(first.ClosedSilently());
  EXPECT_TRUE(a.log.Has("must prove a known peer")) << a.log.All();
  // Over the plain wire it proves no known peer: it goes too.
  ASSERT_TRUE(second.w->WriteHandshake(TopicInfohash("lib"), wire::MakePeerID()));
  EXPECT_TRUE(second.ClosedSilently());
  EXPECT_TRUE(a.log.WaitFor("no room for a peer that proves no node id")) << a.log.All();
  // The sessions go on.
  for (auto& r : held) {
    ASSERT_TRUE(r.Send({{"t", "vector"}, {"v", "{}"}}));
    EXPECT_TRUE(r.Next("ops"));
  }
}

TEST(SyncHostile, FrameAnnouncementsKeepTheServerWithinItsBudget) {
  constexpr int64_t kBudgetMiB = 72;
  const size_t frame = wire::kMaxMessage;
  struct Case {
    const char* name;
    bool secure, hello;
    bool smallFrames;  // a wire message sent as secure frames that are each free of the budget
  } cases[] = {{"secure wire, fresh identities with a hello", true, true, false},
               {"secure wire, fresh identities without a hello", true, false, false},
               {"secure wire, a message in 32 KiB frames after a hello", true, true, true},
               {"plain wire, extension handshake only", false, false, false}};
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own for each attack: its peak is that attack's alone.
    // The attackers would come from forty hosts; here they share one.
    ServerChild child({{"QUORL_SYNC_FRAME_BUDGET_MB", std::to_string(kBudgetMiB)},
                       {"QUORL_SYNC_CONNS_PER_HOST", "64"},
                       {"QUORL_SYNC_STRANGER_CONNS_BURST", "64"}},
                      [] {
                        auto* a = new Node("a");  // lives as long as the child
                        AppendOps(*a->st.R, 2, "a");
                        return a->Port();
                      });
    std::vector<Raw> sessions;
    std::vector<std::unique_ptr<Announcer>> attackers;
    for (int i = 0; i < 40; ++i) {
      if (c.secure) {
        sessions.push_back(secureSession(child.Port(), NodeKeys::New(), c.hello));
      } else {
        sessions.push_back(Raw::Dial(child.Port(), 60s));
        sessions.back().Open();
        sessions.back().AwaitExt();
      }
      // Under the secure wire the frame is a sealed frame on the raw stream.
      stream::ConnPtr raw = c.secure ? dynamic_cast<secure::Conn&>(*sessions.back().c).Raw() : sessions.back().c;
      if (!c.secure) {
        // A wire frame: the length, then an extension message that never ends.
        attackers.push_back(std::make_unique<Announcer>(raw, frame));
      } else if (c.smallFrames) {
        attackers.push_back(std::make_unique<Announcer>(sessions.back().c, frame, 32 << 10));
      } else {
        attackers.push_back(std::make_unique<Announcer>(raw, frame + secure::kTagSize));
      }
    }
    int sent = 0;
    for (auto& a : attackers) sent += a->Wait() == Announcer::Outcome::Sent;
    // The honest round goes through meanwhile.
    auto res = SyncWithSecure("127.0.0.1", child.Port(), "lib", *b.peer, 15s, std::nullopt, b.Identity());
    ASSERT_TRUE(res) << res.error().Message();
    const int64_t grew = child.Peak() - child.BasePeak();
    std::printf("%s: %d of 40 frames of 32 MiB taken whole; peak memory grew %.0f MiB (budget %lld MiB)\n",
                c.name, sent, double(grew) / (1 << 20), (long long)kBudgetMiB);
    // The bound the budget keeps is the frames taken whole; what that
    // saves in memory is bench_hostile's figure, taken without a
    // sanitizer, whose quarantine keeps freed frames resident for a while.
    EXPECT_LE(sent, 2);
  }
}

TEST(SyncHostile, APeerThatDoesNotReadStallsNoRound) {
  EnvGuard slots("QUORL_SYNC_SLOTS", "1");
  // Only the stalled peer may be cut off by a deadline, never the honest
  // one on a slow machine.
  EnvGuard idle("QUORL_SYNC_TIMEOUT", "600");
  Node a("a");
  // Ops whose batch (within one batch's limit) fills every buffer between
  // the two sides many times over.
  AppendOps(*a.st.R, 60, "a", 120 << 10);
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");  // not empty: no snapshot
  auto first = honestRound(a, b, 120s);  // the honest peer holds them already
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->Received, 60);

  struct Case {
    const char* name;
    bool secure;
  } cases[] = {{"a proven peer", true}, {"a plain peer", false}};
  // The server holds the honest peer's op too by now.
  const std::string everything = "vector -> 61 op(s)";
  size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeKeys me = NodeKeys::New();
    Raw stalled = c.secure ? secureSession(a.Port(), me, false) : Raw::Dial(a.Port(), 60s);
    if (!c.secure) {
      stalled.Open();
      stalled.AwaitExt();
    }
    ASSERT_TRUE(stalled.Send(PlainHelloOf(c.secure ? me.ID() : std::string(64, 'e'))));
    ASSERT_TRUE(stalled.Send({{"t", "vector"}, {"v", "{}"}}));
    // It asked for everything and reads none of it.
    ASSERT_TRUE(waitCount(a.log, everything, ++asked)) << a.log.All();
    auto res = honestRound(a, b);
    ASSERT_TRUE(res) << res.error().Message() << "\n" << a.log.All();
    (void)stalled.c->Close();
  }
  EXPECT_EQ(a.st.Vector(), b.Vector());
}

// Peers that ask for every op and read nothing hold their answers until
// their deadlines: the answers are sized by what the frame budget can
// spare, so a crowd of them never holds more than the budget. Before, each
// was a whole batch, however many asked.
TEST(SyncHostile, PeersThatDoNotReadHoldAnswersWithinTheBudget) {
  // Frames may take all but a 32nd of it: room for two whole answers.
  EnvGuard budget("QUORL_SYNC_FRAME_BUDGET_MB", "17");
  EnvGuard idle("QUORL_SYNC_TIMEOUT", "600");
  Node a("a");
  AppendOps(*a.st.R, 60, "a", 120 << 10);  // about 7 MiB: one batch
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  auto first = honestRound(a, b, 120s);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->Received, 60);

  // One after another, so that the log says which answer each had.
  std::vector<Raw> stalled;
  for (int i = 0; i < 4; ++i) {
    const NodeKeys me = NodeKeys::New();
    stalled.push_back(secureSession(a.Port(), me, false));
    ASSERT_TRUE(stalled.back().Send(PlainHelloOf(me.ID())));
    ASSERT_TRUE(stalled.back().Send({{"t", "vector"}, {"v", "{}"}}));
    ASSERT_TRUE(waitCount(a.log, "vector -> ", size_t(i) + 2)) << a.log.All();
  }
  auto count = [all = a.log.All()](std::string_view part) {
    size_t n = 0;
    for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  };
  // Two whole answers fill the budget; the next two get what is left,
  // a few ops each.
  EXPECT_EQ(count("vector -> 61 op(s)"), 2u) << a.log.All();
  EXPECT_EQ(count("vector -> 1 op(s)") + count("vector -> 2 op(s)") + count("vector -> 3 op(s)"), 2u) << a.log.All();
  // The honest peer still gets what it lacks.
  AppendOps(*a.st.R, 1, "a2");
  auto res = honestRound(a, b);
  ASSERT_TRUE(res) << res.error().Message() << "\n" << a.log.All();
  EXPECT_EQ(res->Received, 1);
  for (auto& r : stalled) (void)r.c->Close();
}

}  // namespace
}  // namespace quorl::sync

namespace quorl::sync {
namespace {

using namespace testing;
using EnvGuard = quorl::base::testing::ScopedEnv;

// The engine node's rules: a hello that names a port makes its sender a
// remembered peer, and a remembered node id is a known one.
void asEngineNode(Server& s, const std::shared_ptr<repo::Repo>& r) {
  s.SeedAllowedID = [r](const std::string& id) {
    auto peers = r->KnownPeers(0);
    if (!peers) return false;
    return std::any_of(peers->begin(), peers->end(), [&](const repo::PeerInfo& p) { return p.NodeID == id; });
  };
  s.OnHello = [r](const HelloInfo& h) {
    const int64_t port = h.ListenPort > 0 ? h.ListenPort : h.Port > 0 ? h.Port : h.AddrPort;
    if (h.NodeID.empty() || h.NodeID == r->Config.NodeID || port <= 0) return;
    repo::PeerInfo p;
    p.NodeID = h.NodeID, p.Host = h.Host, p.Port = port, p.Name = h.Name, p.WireTls = h.Tls;
    (void)r->RememberPeer(p);
  };
  s.OnServed = [r](const std::string& id) { (void)r->NoteServed(id); };
}

void remember(repo::Repo& r, const std::string& id, const std::string& host = "127.0.0.1") {
  repo::PeerInfo p;
  p.NodeID = id, p.Host = host, p.Port = 9, p.Name = "known", p.WireTls = 1;
  ASSERT_TRUE(r.RememberPeer(p));
}

// A hello that names a port, as every node's does.
bencode::Dict portHello(const std::string& node) {
  bencode::Dict h = HelloOf(node);
  h.insert_or_assign("lport", int64_t{5000});
  return h;
}

// Waits until the process runs at most `n` threads; false at the deadline.
bool threadsDownTo(int64_t n, b::Duration wait = 60s) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (threadCount() > n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One host held 1,000 connections (and as many threads) of a peer the node
// knows: known peers were counted neither per host nor against the cap.
TEST(SyncHostileLimits, AKnownPeersConnectionsFromOneHostAreHeldToItsShare) {
  EnvGuard perHost("QUORL_SYNC_CONNS_PER_HOST", "4");  // a known peer's host: 16
  // Only the server's limits may close the crowd, never a deadline.
  EnvGuard handshake("QUORL_SYNC_HANDSHAKE_TIMEOUT", "600");
  EnvGuard idle("QUORL_SYNC_TIMEOUT", "600");
  Node a("a", true, [&a](Server& s) { asEngineNode(s, a.st.R); });
  AppendOps(*a.st.R, 2, "a");
  const NodeKeys known = NodeKeys::New();
  remember(*a.st.R, known.ID());
  const int64_t before = threadCount();

  std::vector<stream::ConnPtr> crowd;
  for (int i = 0; i < 1000; ++i) {
    auto c = stream::DialTCP("127.0.0.1", a.Port(), 5s);
    ASSERT_TRUE(c) << c.error().Message();
    (void)(*c)->SetDeadline(stream::After(60s));
    // The server closes the connection at once after it, or keeps it.
    (void)secure::Client(*c, known.seed, known.pub, "");
    crowd.push_back(*c);
  }
  // One identity holds no more of its host than a stranger's host may.
  const int64_t own = internal::ConnsPerHost();
  EXPECT_TRUE(threadsDownTo(before + own)) << threadCount() - before << " connection threads for " << own
                                           << " places";
  EXPECT_TRUE(a.log.Has("already holds 4 of its host's connections")) << a.log.All();

  // Many known identities behind the one address share a larger part.
  std::vector<NodeKeys> many(12);
  for (auto& k : many) {
    k = NodeKeys::New();
    remember(*a.st.R, k.ID());
  }
  for (int i = 0; i < 120; ++i) {
    auto c = stream::DialTCP("127.0.0.1", a.Port(), 5s);
    ASSERT_TRUE(c) << c.error().Message();
    (void)(*c)->SetDeadline(stream::After(60s));
    (void)secure::Client(*c, many[i % many.size()].seed, many[i % many.size()].pub, "");
    crowd.push_back(*c);
  }
  const int64_t share = internal::KnownConnsPerHost();
  EXPECT_EQ(share, 16);
  EXPECT_TRUE(threadsDownTo(before + share)) << threadCount() - before << " connection threads for " << share
                                             << " places";
  EXPECT_TRUE(a.log.Has("QUORL_SYNC_KNOWN_CONNS_PER_HOST")) << a.log.All();

  // A known peer behind the same address still syncs: an identity that
  // holds more gives up a connection.
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  remember(*a.st.R, b.ID());
  for (int round = 0; round < 3; ++round) {
    auto res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, 15s, b.Sec(a.st.ID()), b.Identity());
    ASSERT_TRUE(res) << res.error().Message() << "\n" << a.log.All();
  }
  for (auto& c : crowd) (void)c->Close();
}

// 3,000 hellos of fresh identities left 3,002 rows of known peers, each a
// known peer from then on.
TEST(SyncHostileLimits, HellosOfFreshIdentitiesLeaveBoundedRows) {
  // A busy machine may slow a handshake past the server's deadline; what
  // is tested is the bound on the rows, not the pace.
  EnvGuard handshake("QUORL_SYNC_HANDSHAKE_TIMEOUT", "600");
  EnvGuard idle("QUORL_SYNC_TIMEOUT", "600");
  Node a("a", true, [&a](Server& s) { asEngineNode(s, a.st.R); });
  AppendOps(*a.st.R, 1, "a");
  // A peer this node has synced with: it holds its ops.
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  remember(*a.st.R, b.ID());
  auto first = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, 15s, b.Sec(a.st.ID()), b.Identity());
  ASSERT_TRUE(first) << first.error().Message();
  // A peer this node served: it pulled everything, pushed nothing and was
  // never dialled. The strangers after it pull as much; it came first.
  const NodeKeys puller = NodeKeys::New();
  {
    Raw r = secureSession(a.Port(), puller, false);
    ASSERT_TRUE(r.Send(portHello(puller.ID())));
    ASSERT_TRUE(r.Send({{"t", "vector"}, {"v", "{}"}}));
    ASSERT_TRUE(r.Next("ops"));
  }

  // Six strangers at a time, 1,200 in all: four times the rows kept.
  std::vector<std::thread> senders;
  std::atomic<int> answered{0};
  for (int t = 0; t < 6; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const NodeKeys me = NodeKeys::New();
        Raw r = secureSession(a.Port(), me, false);
        // Its answer comes after the hello was handled.
        if (r.Send(portHello(me.ID())) && r.Send({{"t", "vector"}, {"v", "{}"}}) && r.Next("ops")) ++answered;
      }
    });
  for (auto& t : senders) t.join();
  EXPECT_GE(answered.load(), 1000);  // far past the rows kept, whatever a busy machine lost
  auto rows = a.st.R->KnownPeers(0);
  ASSERT_TRUE(rows);
  EXPECT_LE(int64_t(rows->size()), repo::Repo::kUnsyncedPeers + 1);
  EXPECT_TRUE(std::any_of(rows->begin(), rows->end(), [&](const repo::PeerInfo& p) { return p.NodeID == b.ID(); }))
      << "the synced peer was dropped";
  EXPECT_TRUE(std::any_of(rows->begin(), rows->end(), [&](const repo::PeerInfo& p) { return p.NodeID == puller.ID(); }))
      << "the peer this node served was dropped";
  const int64_t addrs = repo::testing::CountPeerAddrs(*a.st.R);
  ASSERT_GE(addrs, 0);
  EXPECT_LE(addrs, repo::Repo::kUnsyncedPeers + 2);
  auto again = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, 15s, b.Sec(a.st.ID()), b.Identity());
  ASSERT_TRUE(again) << again.error().Message();
}

// 200 connections from 40 hosts of fresh identities that finish their
// handshakes and reconnect at once: each newcomer closed the oldest
// connection still in its handshake, which was often the honest peer's.
TEST(SyncHostileLimits, AReconnectingFloodFromManyHostsTurnsNoHonestPeerAway) {
  // The honest peer's handshake may be slow on a busy machine; only the
  // choice of whom to close is tested.
  EnvGuard handshake("QUORL_SYNC_HANDSHAKE_TIMEOUT", "120");
  Node a("a", true, [&a](Server& s) { asEngineNode(s, a.st.R); });
  AppendOps(*a.st.R, 2, "a");
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  remember(*a.st.R, b.ID());
  Front front(a.srv);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> cycles{0};
  std::vector<std::thread> hosts;
  for (int h = 0; h < 40; ++h)
    for (int k = 0; k < 5; ++k)
      hosts.emplace_back([&, h] {
        const std::string host = b::Sprintf("10.77.%d.1", int64_t(h));
        while (!stop) {
          auto c = front.Dial(host);
          if (!c) continue;
          (void)(*c)->SetDeadline(stream::After(30s));
          const NodeKeys me = NodeKeys::New();
          if (auto s = secure::Client(*c, me.seed, me.pub, ""); s) {
            wire::Conn w(s->conn);
            if (w.Handshake(TopicInfohash("lib"), wire::MakePeerID()) && w.ExtHandshake({{"quorl_sync", 1}}))
              (void)w.WriteExt(1, portHello(me.ID()));
          }
          (void)(*c)->Close();
          ++cycles;
        }
      });
  while (cycles.load() < 400) std::this_thread::sleep_for(10ms);  // the flood under way

  int passed = 0;
  std::string failures;
  constexpr int kRounds = 30;
  for (int i = 0; i < kRounds; ++i) {
    auto res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, 15s, b.Sec(a.st.ID()), b.Identity());
    if (res) ++passed;
    else failures += res.error().Message() + "\n";
  }
  stop = true;
  for (auto& t : hosts) t.join();
  std::printf("honest rounds under a reconnecting flood of %lld connections: %d of %d\n",
              (long long)cycles.load(), passed, kRounds);
  EXPECT_GE(passed, kRounds - 1) << failures;  // the goal: 95 % or more (it was 20 %)
}

// A crowd of strangers reconnecting from a few hosts kept the accept loop
// busy with connections it could not serve, and an honest peer's waited
// behind them. A host with kHandshakesPerHost handshakes under way has its
// next connection closed before anything of it is read; another host's is
// served, and so is a known peer from a host where it was proven lately,
// however many handshakes stall there; and so is a newcomer of a host whose
// handshakes have been under way longer than a stall, however late their
// greetings came (a handshake trickled a byte at a time greets after 2 s).
TEST(SyncHostileLimits, AHostWithHandshakesUnderWayHasItsNextConnectionClosedUnread) {
  EnvGuard handshake("QUORL_SYNC_HANDSHAKE_TIMEOUT", "120");
  Node a("a", true, [&a](Server& s) { asEngineNode(s, a.st.R); });
  AppendOps(*a.st.R, 2, "a");
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  remember(*a.st.R, b.ID());
  Front front(a.srv);
  auto& st = ImplOf(a.srv);
  auto underWay = [&](const std::string& host) {
    std::lock_guard lk(st.mu);
    auto it = st.hosts.find(host);
    return it == st.hosts.end() ? int64_t(0) : it->second.handshaking;
  };
  // The secure wire's greeting and the start of its hello: the server then
  // waits for the rest.
  std::string greeting(secure::Magic);
  greeting.resize(20, '\x01');
  auto dial = [&](const std::string& host) -> stream::ConnPtr {
    auto c = front.Dial(host);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return nullptr;
    (void)(*c)->SetDeadline(stream::After(60s));
    return *c;
  };
  auto greet = [&](const stream::ConnPtr& c) {
    if (c) {
      EXPECT_TRUE(stream::WriteAll(*c, b::AsBytes(greeting)));
    }
  };
  auto stall = [&](const std::string& host) -> stream::ConnPtr {
    auto c = dial(host);
    greet(c);
    return c;
  };
  struct Case {
    const char* name;
    std::string host;
    bool refused;
    bool greetsLate;  // its handshakes greet once they came longer ago than a stall
  } const cases[] = {
      {"a stranger's host", "10.79.0.1", true, false},
      {"a stranger's host whose handshakes greeted late", "10.79.0.3", false, true},
      {"the host a known peer was proven from", "127.0.0.1", false, false},
  };
  // The known peer's host is known once its round was served.
  ASSERT_TRUE(SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, 30s, b.Sec(a.st.ID()), b.Identity()));
  std::vector<stream::ConnPtr> held;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.greetsLate) {
      std::vector<stream::ConnPtr> late;
      for (int i = 0; i < internal::kHandshakesPerHost; ++i) late.push_back(dial(c.host));
      ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lk(st.mu);
        auto it = st.hosts.find(c.host);
        return it != st.hosts.end() && it->second.all == internal::kHandshakesPerHost;
      }));
      // What the rule is about is time: the handshakes' age, past a stall.
      const auto placed = std::chrono::steady_clock::now();
      ASSERT_TRUE(WaitUntil([&] { return std::chrono::steady_clock::now() - placed > internal::kStalledHandshake; },
                            internal::kStalledHandshake + kEventWait));
      for (auto& l : late) greet(l);
      held.insert(held.end(), late.begin(), late.end());
    } else {
      for (int i = 0; i < internal::kHandshakesPerHost; ++i) held.push_back(stall(c.host));
    }
    ASSERT_TRUE(WaitUntil([&] { return underWay(c.host) == internal::kHandshakesPerHost; }));
    if (c.greetsLate) {
      auto next = dial(c.host);
      ASSERT_TRUE(next);
      const NodeKeys me = NodeKeys::New();
      auto sec = secure::Client(next, me.seed, me.pub, "");
      EXPECT_TRUE(sec) << "a newcomer was closed while its host's handshakes stalled: " << sec.error().Message()
                       << "\n" << a.log.All();
      held.push_back(next);
    } else if (c.refused) {
      auto next = stall(c.host);
      ASSERT_TRUE(next);
      std::array<uint8_t, 1> one{};
      auto got = next->Read(one);
      EXPECT_FALSE(got) << "a connection past its host's handshakes was answered";
      if (!got) {
        EXPECT_FALSE(b::Is(got.error(), stream::ErrTimeout)) << "it was not closed";
      }
      EXPECT_TRUE(a.log.WaitFor("handshakes under way")) << a.log.All();
      // Another host's handshake is served.
      const NodeKeys me = NodeKeys::New();
      auto other = front.Dial("10.79.0.2");
      ASSERT_TRUE(other);
      (void)(*other)->SetDeadline(stream::After(60s));
      auto sec = secure::Client(*other, me.seed, me.pub, "");
      EXPECT_TRUE(sec) << sec.error().Message();
      (void)(*other)->Close();
      (void)next->Close();
    } else {
      held.push_back(stall(c.host));
      auto res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, 30s, b.Sec(a.st.ID()), b.Identity());
      EXPECT_TRUE(res) << res.error().Message() << "\n" << a.log.All();
      // The stall is counted once its thread has read its greeting, which on
      // a busy machine may come after the round; a refused one never is.
      EXPECT_TRUE(WaitUntil([&] { return underWay(c.host) == internal::kHandshakesPerHost + 1; }))
          << "a handshake there was refused: " << underWay(c.host) << " under way";
    }
  }
  for (auto& c : held)
    if (c) (void)c->Close();
}

// A crowd of strangers that reconnect the moment each session ends made the
// node run a secure handshake, a thread and an admission check for every
// connection, as fast as they came. A host where no known peer was proven
// lately begins connections at its rate and no faster; the rest are closed
// unread. Meanwhile the known peer's rounds pass and a quiet stranger's
// host is served, and the host a known peer was proven from is not rated.
TEST(SyncHostileLimits, AStrangersHostBeginsConnectionsAtItsRateAndNoFaster) {
  EnvGuard handshake("QUORL_SYNC_HANDSHAKE_TIMEOUT", "120");
  constexpr int64_t kRate = 1, kBurst = 4;
  EnvGuard rate("QUORL_SYNC_STRANGER_CONNS_PER_S", std::to_string(kRate).c_str());
  EnvGuard burst("QUORL_SYNC_STRANGER_CONNS_BURST", std::to_string(kBurst).c_str());
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  const std::string known = b.ID();
  std::atomic<int64_t> checks{0};  // secure handshakes the node answered for strangers
  Node a("a", true, [&](Server& s) { asEngineNode(s, a.st.R); });
  AppendOps(*a.st.R, 2, "a");
  remember(*a.st.R, known);
  auto round = [&] {
    return SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, 30s, b.Sec(a.st.ID()), b.Identity());
  };
  ASSERT_TRUE(round());  // 127.0.0.1 is now a known peer's host
  // A stranger's whole session: its secure handshake, the wire's and a hello.
  auto session = [&](const stream::ConnPtr& c) {
    (void)c->SetDeadline(stream::After(60s));
    const NodeKeys me = NodeKeys::New();
    auto s = secure::Client(c, me.seed, me.pub, "");
    bool served = false;
    if (s) {
      ++checks;
      wire::Conn w(s->conn);
      served = w.Handshake(TopicInfohash("lib"), wire::MakePeerID()) && w.ExtHandshake({{"quorl_sync", 1}}) &&
               w.WriteExt(1, portHello(me.ID()));
    }
    (void)c->Close();
    return served;
  };

  Front front(a.srv);
  constexpr int kHosts = 4, kPerHost = 4;  // below the handshakes a host may have under way
  constexpr int64_t kCycles = 96;
  std::atomic<int64_t> cycles{0};
  const int64_t before = checks.load();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> crowd;
  for (int h = 0; h < kHosts; ++h)
    for (int k = 0; k < kPerHost; ++k)
      crowd.emplace_back([&, h] {
        const std::string host = b::Sprintf("10.80.%d.1", int64_t(h));
        while (cycles.load() < kCycles) {
          if (auto c = front.Dial(host)) (void)session(*c);
          ++cycles;
        }
      });
  for (int i = 0; i < 3; ++i) {
    auto res = round();
    EXPECT_TRUE(res) << "the known peer's round: " << res.error().Message();
  }
  auto quiet = front.Dial("10.81.0.1");
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(session(*quiet)) << "a quiet stranger's host was refused";
  for (auto& t : crowd) t.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Each flooding host: its burst and its rate over the whole time; and
  // the quiet host's one.
  const double bound = double(kHosts) * (double(kBurst) + double(kRate) * took) + 1;
  EXPECT_LE(double(checks.load() - before), bound)
      << "handshakes run for strangers' hosts in " << took << " s, of " << cycles.load() << " connections";
  EXPECT_TRUE(a.log.WaitFor("connections a second")) << "the refusal names the rate";

  // Strangers from the host a known peer was proven from are not rated:
  // far more than the burst, one after another, are all served.
  int served = 0;
  for (int i = 0; i < int(3 * kBurst); ++i) {
    auto c = stream::DialTCP("127.0.0.1", a.Port(), 5s);
    ASSERT_TRUE(c) << c.error().Message();
    served += session(*c);
  }
  EXPECT_EQ(served, int(3 * kBurst));

  // A connection in the plain peer wire (a blob's fetch) has no handshake
  // to pay for and gives its turn back: far more than the burst from a
  // stranger's host are answered.
  int answered = 0;
  for (int i = 0; i < int(3 * kBurst); ++i) {
    auto c = front.Dial("10.82.0.1");
    ASSERT_TRUE(c) << c.error().Message();
    (void)(*c)->SetDeadline(stream::After(60s));
    wire::Conn w(*c);
    answered += w.WriteHandshake(TopicInfohash("lib"), wire::MakePeerID()) && w.ReadHandshake();
    (void)(*c)->Close();
  }
  EXPECT_EQ(answered, int(3 * kBurst));
}

// Connections waiting in the accept queue of the socket listening on
// `port`, as the kernel reports it (a listening socket's receive-queue
// column in /proc/net/tcp and tcp6); -1 when there is none.
int queuedAt(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues;
      f >> slot >> local >> remote >> state >> queues;
      if (state != "0A" || std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16) != port) continue;
      return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return -1;
}

// A plain connection to 127.0.0.1:`port` from `host` (an address of 127/8),
// which says nothing.
struct SilentFrom {
  int fd = -1;
  SilentFrom(const std::string& host, int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(uint16_t(port));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << host;
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << host;
  }
  SilentFrom(SilentFrom&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~SilentFrom() {
    if (fd >= 0) ::close(fd);
  }
};

// A known peer's host whose connection came last, behind strangers', is
// placed (and handed to a thread) first.
TEST(SyncHostileLimits, AKnownHostsConnectionQueuedBehindStrangersIsPlacedFirst) {
  EnvGuard handshake("QUORL_SYNC_HANDSHAKE_TIMEOUT", "120");
  Node a("a", true, [&a](Server& s) { asEngineNode(s, a.st.R); });
  AppendOps(*a.st.R, 2, "a");
  Store b = Store::New("b");
  remember(*a.st.R, b.ID());
  // A round proves the known peer from 127.0.0.1.
  ASSERT_TRUE(SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, kRoundLimit, b.Sec(a.st.ID()), b.Identity()));
  auto& st = ImplOf(a.srv);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(st.mu);
    return st.conns.empty();
  }));
  // The accept loop stops while the queue fills, then takes it at one wake.
  a.srv.Close();
  a.serving.Join();
  a.srv.Port = 0;
  ASSERT_TRUE(a.srv.Listen());
  const int port = a.Port();
  std::vector<SilentFrom> strangers;
  for (int h = 2; h < 10; ++h) strangers.emplace_back("127.0.0." + std::to_string(h), port);
  SilentFrom known("127.0.0.1", port);
  const int queued = int(strangers.size()) + 1;
  ASSERT_TRUE(WaitUntil([&] { return queuedAt(port) == queued; })) << "queued: " << queuedAt(port);
  a.serving = b::Task([&a] { (void)a.srv.Serve(); });
  std::vector<std::string> order;
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(st.mu);
    order.clear();
    for (const auto& [id, p] : st.conns) order.push_back(p.host);
    return int(order.size()) == queued;
  }));
  EXPECT_EQ(order.front(), "127.0.0.1") << "placed in the order they came";
  EXPECT_EQ(std::count(order.begin(), order.end(), "127.0.0.1"), 1);
}

// The scheduling priority ("nice") of each of this process's threads named
// `name`.
std::vector<int> nicesOf(const std::string& name) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm"), stat(e.path() / "stat");
    std::string got, line;
    if (!std::getline(comm, got) || got != name || !std::getline(stat, line)) continue;
    // The fields after the name's closing parenthesis start at the third;
    // the nice value is the nineteenth.
    std::istringstream f(line.substr(line.rfind(')') + 1));
    std::string skip;
    for (int field = 3; field < 19; ++field) f >> skip;
    int nice = 0;
    if (f >> nice) out.push_back(nice);
  }
  return out;
}

// Threads serving connections from strangers' hosts run at a lower priority
// than the node's own; the known peer's host's, and the threads parked for
// the next connections, keep the node's.
TEST(SyncHostileLimits, StrangersHostsAreServedAtALowerPriority) {
  EnvGuard handshake("QUORL_SYNC_HANDSHAKE_TIMEOUT", "120");
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  const int lower = std::min(own + internal::kStrangerNice, 19);
  ASSERT_NE(lower, own) << "this test runs at the lowest priority already";
  Node a("a", true, [&a](Server& s) { asEngineNode(s, a.st.R); });
  AppendOps(*a.st.R, 2, "a");
  Store b = Store::New("b");
  remember(*a.st.R, b.ID());
  auto round = [&] {
    return SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, kRoundLimit, b.Sec(a.st.ID()), b.Identity());
  };
  ASSERT_TRUE(round());  // 127.0.0.1 is now a known peer's host
  std::vector<SilentFrom> strangers;
  for (int h = 2; h < 5; ++h) strangers.emplace_back("127.0.0." + std::to_string(h), a.Port());
  SilentFrom known("127.0.0.1", a.Port());
  auto& st = ImplOf(a.srv);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(st.mu);
    return st.conns.size() == strangers.size() + 1;
  }));
  ASSERT_TRUE(WaitUntil([&] {
    const auto n = nicesOf("sync connection");
    return std::count(n.begin(), n.end(), lower) == std::ptrdiff_t(strangers.size());
  }));
  // Threads started after the strangers' (each taker starts the next) and
  // the known peer's own round keep the node's priority.
  ASSERT_TRUE(round());
  const auto n = nicesOf("sync connection");
  EXPECT_EQ(std::count(n.begin(), n.end(), lower), std::ptrdiff_t(strangers.size()));
  EXPECT_EQ(std::count(n.begin(), n.end(), own) + std::count(n.begin(), n.end(), lower), std::ptrdiff_t(n.size()));
  EXPECT_GT(std::count(n.begin(), n.end(), own), 0);
}

// The most calls at once of a callback, counted around each.
struct Overlap {
  std::atomic<int> now{0}, most{0};
  void enter() {
    const int n = ++now;
    for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
    }
  }
  void leave() { --now; }
};

// Strangers that reconnect at once, each saying hello, held every
// connection to the store between them (each checked for a known peer,
// each remembered): a known peer's round waited behind them for each read.
// Strangers' checks run two at a time and their notes one at a time; a
// known peer's check and note never wait for theirs.
TEST(SyncHostileLimits, StrangersChecksAndNotesRunWithinTheirShare) {
  EnvGuard handshake("QUORL_SYNC_HANDSHAKE_TIMEOUT", "120");
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  const std::string known = b.ID();
  Overlap checks, notes;
  std::atomic<int> knownNotes{0};
  Node a("a", true, [&](Server& s) {
    asEngineNode(s, a.st.R);
    s.SeedAllowedID = [&, inner = s.SeedAllowedID](const std::string& id) {
      if (id == known) return inner(id);
      checks.enter();
      const bool ok = inner(id);
      checks.leave();
      return ok;
    };
    s.OnHello = [&, inner = s.OnHello](const HelloInfo& h) {
      if (h.NodeID == known) {
        ++knownNotes;
        return inner(h);
      }
      notes.enter();
      inner(h);
      notes.leave();
    };
  });
  AppendOps(*a.st.R, 2, "a");
  remember(*a.st.R, known);
  auto first = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, 15s, b.Sec(a.st.ID()), b.Identity());
  ASSERT_TRUE(first) << first.error().Message();

  Front front(a.srv);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> cycles{0};
  std::vector<std::thread> strangers;
  for (int t = 0; t < 16; ++t)
    strangers.emplace_back([&, t] {
      const std::string host = b::Sprintf("10.78.%d.1", int64_t(t));
      while (!stop) {
        auto c = front.Dial(host);
        if (!c) continue;
        (void)(*c)->SetDeadline(stream::After(30s));
        const NodeKeys me = NodeKeys::New();
        if (auto s = secure::Client(*c, me.seed, me.pub, ""); s) {
          wire::Conn w(s->conn);
          if (w.Handshake(TopicInfohash("lib"), wire::MakePeerID()) && w.ExtHandshake({{"quorl_sync", 1}}))
            (void)w.WriteExt(1, portHello(me.ID()));
        }
        (void)(*c)->Close();
        ++cycles;
      }
    });
  while (cycles.load() < 200) std::this_thread::sleep_for(10ms);  // the flood under way
  constexpr int kRounds = 10;
  const int before = knownNotes.load();
  int passed = 0;
  std::string failures;
  for (int i = 0; i < kRounds; ++i) {
    auto res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, 15s, b.Sec(a.st.ID()), b.Identity());
    if (res) ++passed;
    else failures += res.error().Message() + "\n";
  }
  stop = true;
  for (auto& t : strangers) t.join();
  EXPECT_EQ(passed, kRounds) << failures;
  EXPECT_EQ(knownNotes.load() - before, kRounds) << "every hello of the known peer is noted";
  EXPECT_GE(checks.most.load(), 1);
  EXPECT_LE(checks.most.load(), internal::kStrangerChecks) << "strangers' checks at once";
  EXPECT_LE(notes.most.load(), 1) << "strangers' notes at once";
}

// True once the server serves no connection from `host` (false after a
// minute).
bool hostLetGo(Server& srv, const std::string& host) {
  auto& st = ImplOf(srv);
  const auto end = std::chrono::steady_clock::now() + 60s;
  std::unique_lock lk(st.mu);
  return st.cv.wait_until(lk, end, [&] {
    return std::none_of(st.conns.begin(), st.conns.end(),
                        [&](const auto& e) { return !e.second.evicted && e.second.host == host; });
  });
}

// True once every connection the server still serves has proven what it
// is or been closed (false after a minute): a client's secure handshake
// ends before the server has looked its identity up.
bool allProven(Server& srv) {
  auto& st = ImplOf(srv);
  const auto end = std::chrono::steady_clock::now() + 60s;
  std::unique_lock lk(st.mu);
  return st.cv.wait_until(lk, end, [&] {
    return std::none_of(st.conns.begin(), st.conns.end(),
                        [](const auto& e) { return !e.second.evicted && e.second.standing == internal::Standing::Fresh; });
  });
}

// One identity cycling through 40 hosts held every place up to twice the
// cap, and from then on every newcomer was closed unread: one identity's
// connections are one share whatever their hosts, and at the hard limit a
// host that holds none takes a place from the host that holds the most.
TEST(SyncHostileLimits, SharesAreCountedPerIdentityAndAHostWithNoneGetsIn) {
  EnvGuard cap("QUORL_SYNC_CONNS", "32");           // twice that at most: 64
  EnvGuard perHost("QUORL_SYNC_CONNS_PER_HOST", "4");  // a known peer's host: 16
  EnvGuard handshake("QUORL_SYNC_HANDSHAKE_TIMEOUT", "600");
  EnvGuard idle("QUORL_SYNC_TIMEOUT", "600");
  struct Case {
    const char* name;
    int identities;  // one per host when more than one
    int hosts, perHostConns;
    int64_t heldAtMost;  // attackers' connections left open
    const char* logged;
  } cases[] = {
      {"one known identity from 40 hosts", 1, 40, 3, 4, "from any host"},
      {"a known identity on each of 40 hosts", 40, 40, 3, 64, "which holds none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node a("a", true, [&a](Server& s) { asEngineNode(s, a.st.R); });
    AppendOps(*a.st.R, 2, "a");
    std::vector<NodeKeys> ids(size_t(c.identities));
    for (auto& k : ids) {
      k = NodeKeys::New();
      remember(*a.st.R, k.ID());
    }
    Store b = Store::New("b");
    AppendOps(*b.R, 1, "b");
    remember(*a.st.R, b.ID());
    std::vector<stream::ConnPtr> crowd;
    {
      Front front(a.srv);
      const int64_t before = threadCount();
      for (int k = 0; k < c.perHostConns; ++k)
        for (int h = 0; h < c.hosts; ++h) {
          auto conn = front.Dial(b::Sprintf("10.88.%d.1", int64_t(h)));
          ASSERT_TRUE(conn) << conn.error().Message();
          (void)(*conn)->SetDeadline(stream::After(60s));
          const NodeKeys& me = ids[size_t(h) % ids.size()];
          if (auto s = secure::Client(*conn, me.seed, me.pub, ""); s) crowd.push_back(s->conn);
          // Each newcomer meets the places as the last one left them.
          ASSERT_TRUE(allProven(a.srv));
        }
      EXPECT_TRUE(threadsDownTo(before + c.heldAtMost)) << threadCount() - before << " connection threads for "
                                                        << c.heldAtMost << " places";
      // The honest peer, from a host of its own (127.0.0.1), syncs, round after round.
      for (int round = 0; round < 3; ++round) {
        auto res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, 30s, b.Sec(a.st.ID()), b.Identity());
        EXPECT_TRUE(res) << res.error().Message() << "\n" << a.log.All();
        // Its host holds none again once the server has let the round go.
        EXPECT_TRUE(hostLetGo(a.srv, "127.0.0.1"));
      }
      EXPECT_TRUE(a.log.Has(c.logged)) << a.log.All();
      for (auto& conn : crowd) (void)conn->Close();
    }
  }
}

}  // namespace
}  // namespace quorl::sync

namespace quorl::sync {
namespace {

using namespace testing;

// An extension message of `n` empty strings in one list: some 2 bytes each
// on the wire, a value of its own each once decoded.
std::string emptyStrings(size_t n) {
  std::string m = "d1:ll";
  m.reserve(n * 2 + 16);
  for (size_t i = 0; i < n; ++i) m += "0:";
  return m + "e1:t1:xe";
}

// A JSON op list of `n` ops with every field present and empty.
std::string emptyOps(size_t n) {
  std::string m = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) m += ',';
    m += R"({"node_id":"","seq":0,"ts":0,"type":"","body":"xxxxxxxxxxxxxxxxxxxx"})";
  }
  return m + "]";
}

// A version vector naming `n` made-up authors.
std::string madeUpAuthors(size_t n) {
  std::string m = "{";
  for (size_t i = 0; i < n; ++i) {
    if (i) m += ',';
    m += '"' + b::Sha256Hex(std::to_string(i)) + "\":1";
  }
  return m + "}";
}

// The largest "%d bytes built" the log names, 0 when none.
int64_t mostBuilt(const std::string& log) {
  int64_t most = 0;
  for (size_t at = log.find("over its budget ("); at != std::string::npos; at = log.find("over its budget (", at + 1))
    most = std::max<int64_t>(most, std::atoll(log.c_str() + at + std::strlen("over its budget (")));
  return most;
}

// A message's decoded size is budgeted, not its weight: each of these is
// within the frame limit and would become hundreds of MiB once decoded.
// Each is refused once what it built reaches the frame budget, the session
// ends and an honest round passes. Before, the list of empty strings cost
// some 600 MiB and the vector of made-up authors over a GiB.
// One message that expands when decoded, sent on a session of its own: the
// server ends that session at its budget and goes on serving. Each kind runs
// as a test of its own, since decoding millions of values under the
// sanitizers on a busy machine takes minutes.
void expandingMessageIsRefused(const std::function<std::string()>& payload, const char* reason) {
  constexpr int64_t kBudgetMiB = 72;
  EnvGuard budget("QUORL_SYNC_FRAME_BUDGET_MB", "72");
  EnvGuard conns("QUORL_SYNC_CONNS_PER_HOST", "64");
  Node a("a");
  AppendOps(*a.st.R, 2, "a");
  Store honest = Store::New("b");
  AppendOps(*honest.R, 1, "b");
  const std::string body = payload();
  ASSERT_LT(body.size() + 2, size_t(wire::kMaxMessage));
  const NodeKeys me = NodeKeys::New();
  Raw r = secureSession(a.Port(), me, true);
  // The refusal is waited for as long as the test may run.
  (void)r.c->SetDeadline(stream::After(std::chrono::seconds(540)));
  std::string frame(1, char(r.peerID));
  frame += body;
  ASSERT_TRUE(r.w->WriteMessage(wire::MsgExtended, b::AsBytes(frame)));
  // The server ends the session (a reset, when our bytes were left unread).
  for (;;)
    if (auto e = r.w->ReadExt(); !e) {
      EXPECT_FALSE(b::Is(e.error(), stream::ErrTimeout)) << e.error().Message();
      break;
    }
  ASSERT_TRUE(waitCount(a.log, "over its budget", 1)) << a.log.All();
  EXPECT_NE(a.log.All().find(reason), std::string::npos) << a.log.All();
  auto res = honestRound(a, honest, 30s);
  ASSERT_TRUE(res) << res.error().Message() << "\n" << a.log.All();
  // What it built before it was refused stayed within the budget, beside
  // the frames that carried it.
  EXPECT_LE(mostBuilt(a.log.All()), kBudgetMiB << 20);
  EXPECT_GT(mostBuilt(a.log.All()), 0);
}

// Lists of empty strings from eight sessions at once keep the server's
// memory, as the allocator counts it, within its frame budget: a list's
// array is paid for whole as it doubles, as the old one is held beside the
// new while it moves. Before, a list held half as much again as it paid.
TEST(SyncHostileDecoded, ListsOfEmptyStringsAtOnceKeepTheServerWithinItsBudget) {
  using b::testing::HeapPeak;
  if (!HeapPeak::Available()) GTEST_SKIP() << "needs the sanitizer's count of live bytes";
  // The slack: what each session may hold before it asks the budget (its
  // free bytes for a frame, a message and a decode), and the server's own.
  constexpr int64_t kBudgetMiB = 72, kSlackMiB = 2;
  EnvGuard budget("QUORL_SYNC_FRAME_BUDGET_MB", std::to_string(kBudgetMiB).c_str());
  EnvGuard conns("QUORL_SYNC_CONNS_PER_HOST", "64");
  Node a("a");
  AppendOps(*a.st.R, 2, "a");
  Store honest = Store::New("b");
  AppendOps(*honest.R, 1, "b");
  const std::string strings = emptyStrings(size_t(31) << 19);
  constexpr int kSessions = 8;
  std::vector<Raw> sessions;
  std::vector<std::string> frames;  // whole wire messages, made before the count starts
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(secureSession(a.Port(), NodeKeys::New(), true));
    const std::string& body = strings;
    const uint32_t n = uint32_t(body.size() + 2);
    std::string f{char(n >> 24), char(n >> 16), char(n >> 8), char(n), char(wire::MsgExtended),
                  char(sessions.back().peerID)};
    f += body;
    frames.push_back(std::move(f));
  }
  HeapPeak::Reset();
  const int64_t before = HeapPeak::Live();
  std::vector<std::thread> senders;
  for (int i = 0; i < kSessions; ++i)
    senders.emplace_back([&, i] { (void)stream::WriteAll(*sessions[size_t(i)].c, b::AsBytes(frames[size_t(i)])); });
  for (auto& t : senders) t.join();
  // Each session ends once the server has refused what it sent.
  for (auto& r : sessions)
    for (;;)
      if (auto e = r.w->ReadExt(); !e) break;
  const int64_t peak = HeapPeak::Peak() - before;
  std::printf("peak %.1f MiB over the live bytes before, budget %lld MiB\n", double(peak) / (1 << 20),
              (long long)kBudgetMiB);
  EXPECT_LE(peak, (kBudgetMiB + kSlackMiB) << 20) << "peak " << (peak >> 20) << " MiB over the budget of "
                                                  << kBudgetMiB << " MiB\n"
                                                  << a.log.All();
  EXPECT_TRUE(waitCount(a.log, "budget", size_t(kSessions))) << a.log.All();
  auto res = honestRound(a, honest, 30s);
  ASSERT_TRUE(res) << res.error().Message() << "\n" << a.log.All();
}

// A mail batch is paid for as what it becomes while it is read and stored,
// three times its text beside the text: one the budget cannot hold that
// much for is refused before the channel sees it, and the session ends; a
// smaller one is handed on.
TEST(SyncHostileDecoded, AMailBatchIsPaidForBeforeItIsRead) {
  EnvGuard budget("QUORL_SYNC_FRAME_BUDGET_MB", "72");
  std::atomic<int> handed{0};
  Node a("a", true, [&](Server& s) {
    s.OnChanPut = [&](const std::string&, const std::string&, const std::string&) {
      ++handed;
      return ChanPutAnswer{"null", "", ""};
    };
  });
  const NodeKeys me = NodeKeys::New();
  Raw r = secureSession(a.Port(), me, true);
  auto put = [&](size_t bytes) -> b::Result<bencode::Dict> {
    if (auto st = r.Send({{"t", "chan-put"}, {"channel", "c"}, {"msgs", std::string(bytes, 'x')}}); !st)
      return b::Fail(st.error());
    for (;;) {
      auto e = r.w->ReadExt();
      if (!e) return b::Fail(e.error());
      if (TextOf(e->Dict, "t") == "chan-put-result") return std::move(e->Dict);
    }
  };
  auto small = put(size_t(8) << 20);
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ(TextOf(*small, "err"), "");
  EXPECT_EQ(handed.load(), 1);
  auto big = put(size_t(30) << 20);
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(TextOf(*big, "err"), "a batch of 31457280 bytes is over this node's budget for what peers send");
  EXPECT_EQ(handed.load(), 1);
  EXPECT_TRUE(r.Ended());
  EXPECT_TRUE(waitCount(a.log, "the mail from", 1)) << a.log.All();
}

TEST(SyncHostileDecoded, AListOfManyEmptyStringsIsRefusedAtTheBudget) {
  expandingMessageIsRefused([] { return emptyStrings(size_t(31) << 19); },  // 15.5 M
                            "is refused: bad ext payload: bencode: decoded value over its budget");
}

TEST(SyncHostileDecoded, AnOpListOfManyEmptyOpsIsRefusedAtTheBudget) {
  expandingMessageIsRefused(
      [] {
        bencode::Dict d{{"t", "ops"}, {"ops", emptyOps(420000)}};
        return *bencode::Encode(d);
      },
      "the ops from");
}

TEST(SyncHostileDecoded, AVectorOfManyMadeUpAuthorsIsRefusedAtTheBudget) {
  expandingMessageIsRefused(
      [] {
        bencode::Dict d{{"t", "vector"}, {"v", madeUpAuthors(440000)}};
        return *bencode::Encode(d);
      },
      "the vector from");
}

// A fresh author's file_add naming a blob the server holds, with a length
// its hash contradicts and a newer stamp, made the server's catalogue say
// the blob was 10 bytes. Synced to the server now, the op is refused there
// and the catalogue keeps the blob's own length.
TEST(SyncHostileOps, AFileAddTheHeldBlobContradictsIsRefusedOverTheWire) {
  // Outlive the node, whose sessions log into them.
  std::vector<std::string> refusals;
  std::mutex mu;
  std::condition_variable cv;
  Node a("a");
  b::Bytes bytes(size_t(3) << 20);
  b::RandomFill(bytes);
  const std::string dir = TempDir("blob");
  ASSERT_TRUE(b::WriteFileAtomic(dir + "/f.bin", b::AsText(bytes), 0644));
  const std::string hash = a.st.R->AddFile(dir + "/f.bin", {}, {}).value();
  const int64_t ts = a.st.R->FileRecord(hash).value().Ts;
  a.st.R->Log = b::Log([&](std::string_view l) {
    std::lock_guard lk(mu);
    if (l.find("refusing op") != std::string_view::npos) refusals.emplace_back(l);
    cv.notify_all();
  });

  Store b = Store::New("b");
  const repo::testing::Author fresh(0x6b);
  const ops::Op lie = fresh.Make(1, ts + 1000, "file_add",
                                 R"({"hash":")" + hash + R"(","name":"f.bin","length":10,"piece_length":16384})");
  ASSERT_EQ(b.R->IngestOps({lie}).Added, 1);  // b never held the blob: it cannot tell
  auto res = honestRound(a, b);
  ASSERT_TRUE(res) << res.error().Message() << "\n" << a.log.All();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return !refusals.empty(); }));
    EXPECT_NE(refusals.front().find("length 10 contradicts the blob this node holds (3145728 bytes)"),
              std::string::npos)
        << refusals.front();
  }
  EXPECT_EQ(a.st.R->FileRecord(hash).value().Length, int64_t(3) << 20);
  EXPECT_FALSE(a.st.R->Vector().value().contains(fresh.id));
}

// Ops signed with `keys`' identity key, as its node would sign its own.
ops::Op signedBy(const NodeKeys& keys, int64_t seq) {
  ops::Op op{keys.ID(), seq, 1000 + seq, "meta_set",
             R"({"hash":")" + b::Sha256Hex(keys.ID()) + R"(","key":"k","value":")" + std::to_string(seq) + R"("})",
             "", b::HexEncode(keys.pub)};
  op.Sig = b::HexEncode(keys::SignOp(keys.seed, keys::OpPayload(op.NodeID, op.Seq, op.TS, op.Type, op.Body)).value());
  return op;
}

// Eight fresh identities pushing valid signed 500-op messages merged 71,500
// ops in a minute, and each honest round carried up to 12,500 of them. Ops
// come in at a rate per pushing identity and per author, and newcomers draw
// their first burst from one pool: whoever pushes, and whichever authors
// sign, this node takes a bounded share, and an honest round carries no more.
TEST(SyncHostileOps, PushedOpsComeInAtARatePerIdentityAndAuthor) {
  constexpr int64_t kBurst = 100;  // and one op a second
  const EnvGuard rate("QUORL_SYNC_OPS_PER_S", "1"), burst("QUORL_SYNC_OPS_BURST", "100");
  struct Case {
    const char* name;
    int identities, authorsEach, opsEach;
    bool ownOps;  // each identity signs its own; else made-up authors sign
  } const cases[] = {
      {"one identity pushing 1,000 of its own ops", 1, 1, 1000, true},
      {"one identity pushing 20 ops of each of 50 made-up authors", 1, 50, 20, false},
      {"20 fresh identities pushing 100 of their own ops each", 20, 1, 100, true},
  };
  for (const auto& c : cases) {
    Node a("a");
    AppendOps(*a.st.R, 2, "a");
    const auto t0 = std::chrono::steady_clock::now();
    std::set<std::string> strangers;
    for (int i = 0; i < c.identities; ++i) {
      const NodeKeys me = NodeKeys::New();
      std::vector<ops::Op> list;
      for (int k = 0; k < c.authorsEach; ++k) {
        const NodeKeys author = c.ownOps ? me : NodeKeys::New();
        strangers.insert(author.ID());
        for (int n = 1; n <= c.opsEach; ++n) list.push_back(signedBy(author, n));
      }
      Raw r = secureSession(a.Port(), me, true);
      ASSERT_TRUE(r.Send({{"t", "ops"}, {"ops", ops::ListToJSON(list)}})) << c.name;
      ASSERT_TRUE(waitCount(a.log, "merged", size_t(i + 1))) << c.name << "\n" << a.log.All();
    }
    // What the buckets may have gained while the pushes went on.
    const int64_t secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count() + 1;
    int64_t stored = 0;
    const VersionVector held = a.st.R->Vector().value();
    for (const auto& [node, seq] : held)
      if (strangers.contains(node)) stored += seq;
    const int64_t sent = int64_t(c.identities) * c.authorsEach * c.opsEach;
    // The pool holds four bursts and fills four times as fast as a bucket;
    // a newcomer with the pool dry starts with a second's worth.
    const int64_t bound = std::min<int64_t>(int64_t(c.identities) * kBurst, 4 * kBurst) +
                          (4 + int64_t(c.identities) * c.authorsEach) * (secs + 1);
    EXPECT_GT(stored, 0) << c.name;
    EXPECT_LE(stored, bound) << c.name << ": " << stored << " of " << sent << " taken";
    EXPECT_LT(stored, sent) << c.name;
    EXPECT_TRUE(waitCount(a.log, "for a later push: over the rate of 1 op(s) a second", 1)) << c.name;

    // The honest peer's round passes and carries the server's own ops and
    // the strangers' share, nothing more.
    Store honest = Store::New("b");
    AppendOps(*honest.R, 1, "b");
    auto res = honestRound(a, honest, 30s);
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message() << "\n" << a.log.All();
    EXPECT_EQ(res->Received, 2 + stored) << c.name;
    EXPECT_EQ(res->Sent, 1) << c.name;
    EXPECT_TRUE(waitCount(a.log, "merged 1 op(s)", 1)) << c.name;
  }
}

// One identity pushing from two sessions, the second's sequences below the
// first's newest: ops below what the vector names were taken free of the
// rate (as if held), and every one was checked and stored. They count like
// any other.
TEST(SyncHostileOps, OpsBelowAnAuthorsNewestCountAgainstTheRate) {
  constexpr int64_t kBurst = 100;  // and one op a second
  const EnvGuard rate("QUORL_SYNC_OPS_PER_S", "1"), burst("QUORL_SYNC_OPS_BURST", "100");
  Node a("a");
  AppendOps(*a.st.R, 2, "a");
  const NodeKeys me = NodeKeys::New();
  const auto t0 = std::chrono::steady_clock::now();
  auto push = [&](int64_t from, int64_t n) {
    std::vector<ops::Op> list;
    for (int64_t seq = from; seq < from + n; ++seq) list.push_back(signedBy(me, seq));
    Raw r = secureSession(a.Port(), me, true);
    EXPECT_TRUE(r.Send({{"t", "ops"}, {"ops", ops::ListToJSON(list)}}));
    return r;
  };
  Raw first = push(1001, kBurst);
  ASSERT_TRUE(waitCount(a.log, "merged", 1)) << a.log.All();
  Raw second = push(1, 500);
  // The second push is merged in part, or left for later, or unread: the
  // server says which.
  ASSERT_TRUE(WaitUntil([&] { return a.log.Has("for a later push") || a.log.WaitCount("merged", 2, 0s); }))
      << a.log.All();
  ASSERT_TRUE(waitCount(a.log, "for a later push", 1)) << a.log.All();
  const int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count() + 1;
  auto all = a.st.R->OpsSince({});
  ASSERT_TRUE(all) << all.error().Message();
  const int64_t stored = std::count_if(all->begin(), all->end(), [&](const ops::Op& op) { return op.NodeID == me.ID(); });
  EXPECT_LE(stored, kBurst + 2 * (secs + 1)) << stored << " of " << kBurst + 500 << " taken";
}

// An op of `keys`' author whose JSON is about `bytes` long, random enough
// that compression does not shrink a backlog.
ops::Op bulkyOp(const NodeKeys& keys, int64_t seq, size_t bytes, std::mt19937_64& rng) {
  std::string pad(bytes, 'x');
  for (auto& c : pad) c = char('a' + rng() % 26);
  ops::Op op{keys.ID(), seq, 1000 + seq, "meta_set",
             R"({"hash":")" + b::Sha256Hex(keys.ID()) + R"(","key":"k","value":")" + pad + R"("})", "",
             b::HexEncode(keys.pub)};
  op.Sig = b::HexEncode(keys::SignOp(keys.seed, keys::OpPayload(op.NodeID, op.Seq, op.TS, op.Type, op.Body)).value());
  return op;
}

NodeKeys keysFrom(std::mt19937_64& rng) {
  b::Bytes seed(keys::kSeedSize);
  for (auto& c : seed) c = uint8_t(rng());
  auto kp = keys::KeypairFromSeed(seed);
  EXPECT_TRUE(kp);
  return {seed, kp->pub};
}

// What `s` holds of each author is the start of that author's ops: as many
// as its vector names, none missing below.
void expectRunsWhole(const Store& s, const std::string& at) {
  for (const auto& [node, high] : s.Vector())
    EXPECT_EQ(s.R->CountOpsOf(node, 0).value(), high) << at << ": author " << node.substr(0, 8);
}

// Eight strangers' authors holding 2.6 MiB of ops between them and an honest
// author with three, whose node id sorts after every stranger's: a round
// carried the strangers' ops by author order and left the honest ones for a
// later round, however many rounds the strangers' backlog filled. Each
// author has a share of each round, the one with fewest ops first: one round
// carries the honest author's ops, and rounds after it carry the rest.
//
// A frame budget of 2 MiB cuts the server's batches at 1 MiB, so that a
// backlog of a few rounds is a few thousand ops.
constexpr const char* kShareBudgetMiB = "2";
constexpr size_t kShareBatch = size_t(1) << 20;

TEST(SyncHostileOps, OneRoundCarriesAnHonestAuthorsFewOpsBesideStrangersMany) {
  const EnvGuard budget("QUORL_SYNC_FRAME_BUDGET_MB", kShareBudgetMiB);
  std::mt19937_64 rng(125);
  std::vector<NodeKeys> authors;
  for (int i = 0; i < 9; ++i) authors.push_back(keysFrom(rng));
  std::sort(authors.begin(), authors.end(), [](const NodeKeys& x, const NodeKeys& y) { return x.ID() < y.ID(); });
  const NodeKeys honest = authors.back();
  authors.pop_back();

  Node a("a");
  for (const NodeKeys& k : authors) {
    std::vector<ops::Op> list;
    for (int seq = 1; seq <= 300; ++seq) list.push_back(bulkyOp(k, seq, 1024, rng));
    ASSERT_EQ(a.st.R->IngestOps(list).Added, 300);
  }
  std::vector<ops::Op> few;
  for (int seq = 1; seq <= 3; ++seq) few.push_back(bulkyOp(honest, seq, 100, rng));
  ASSERT_EQ(a.st.R->IngestOps(few).Added, 3);

  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  auto res = honestRound(a, b, kRoundLimit);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->MoreToReceive);
  EXPECT_LT(res->Received, 8 * 300);
  VersionVector held = b.Vector();
  EXPECT_EQ(held[honest.ID()], 3);
  // The strangers shared the rest evenly: none was left out of the round.
  for (const NodeKeys& k : authors) EXPECT_GT(held[k.ID()], 0) << k.ID().substr(0, 8);
  expectRunsWhole(b, "after the first round");

  for (int round = 2; round <= 8 && res->Backlog(); ++round) {
    res = honestRound(a, b, kRoundLimit);
    ASSERT_TRUE(res) << res.error().Message();
    expectRunsWhole(b, "after round " + std::to_string(round));
  }
  EXPECT_FALSE(res->Backlog());
  EXPECT_EQ(b.Vector(), a.st.Vector());
}

// Generated: authors with a few ops or many, of sizes from 100 bytes to
// 2 KiB, the server's own among them, over real rounds. After the first
// round the server's own author and every author missing at most a turn's
// share are whole on the other side (when that first turn fits a batch);
// after every round each author's ops held there are a run with nothing
// missing below; and the rounds converge to the full set in as many rounds
// as the bytes need. QUORL_SHARE_SEED runs another seed.
TEST(SyncHostileOps, RoundsShareOutEveryAuthorAndConvergeGenerated) {
  const EnvGuard budget("QUORL_SYNC_FRAME_BUDGET_MB", kShareBudgetMiB);
  uint64_t seed = 20261225;
  if (const char* env = std::getenv("QUORL_SHARE_SEED"); env && *env) seed = std::strtoull(env, nullptr, 10);
  for (int c = 0; c < 3; ++c) {
    std::mt19937_64 rng(seed + uint64_t(c));
    const std::string at = "seed " + std::to_string(seed) + ", case " + std::to_string(c);
    Node a("a");
    const int own = int(rng() % 40);
    if (own > 0) AppendOps(*a.st.R, own, "a", 2000);
    size_t bytes = 0, largest = 0, firstTurn = 0;
    const std::vector<ops::Op> mine = a.st.R->OpsSince({}).value();
    for (const auto& op : mine) firstTurn += ops::ToJSON(op).size() + 1;
    bytes = firstTurn;
    std::vector<std::pair<std::string, int>> small;  // authors missing at most a turn's share
    const int n = 2 + int(rng() % 9);
    for (int i = 0; i < n; ++i) {
      const NodeKeys k = keysFrom(rng);
      const int count = rng() % 3 == 0 ? 1 + int(rng() % kShareOps) : 100 + int(rng() % 400);
      const size_t size = 100 + rng() % 2000;
      std::vector<ops::Op> list;
      for (int seq = 1; seq <= count; ++seq) list.push_back(bulkyOp(k, seq, size, rng));
      for (size_t j = 0; j < list.size(); ++j) {
        const size_t one = ops::ToJSON(list[j]).size() + 1;
        bytes += one;
        largest = std::max(largest, one);
        if (j < kShareOps) firstTurn += one;
      }
      ASSERT_EQ(a.st.R->IngestOps(list).Added, count) << at;
      if (count <= int(kShareOps)) small.emplace_back(k.ID(), count);
    }
    Store b = Store::New("b");
    AppendOps(*b.R, 1, "b");
    const VersionVector all = a.st.Vector();
    // Every round but the last carries at least a batch less its largest op.
    const int bound = 2 + int(bytes / (kShareBatch - largest - 2));
    int rounds = 0;
    for (bool more = true; more; ++rounds) {
      ASSERT_LT(rounds, bound) << at;
      auto res = honestRound(a, b, kRoundLimit);
      ASSERT_TRUE(res) << at << ": " << res.error().Message();
      more = res->Backlog();
      expectRunsWhole(b, at + ", round " + std::to_string(rounds + 1));
      if (rounds == 0 && firstTurn + 2 <= kShareBatch) {
        VersionVector held = b.Vector();
        if (own > 0) {
          EXPECT_EQ(held[a.st.ID()], all.at(a.st.ID())) << at;
        }
        for (const auto& [id, count] : small) EXPECT_EQ(held[id], count) << at << ": author " << id.substr(0, 8);
      }
    }
    EXPECT_EQ(b.Vector(), a.st.Vector()) << at;
    std::printf("%s: %d authors, %zu bytes, %d round(s)%s\n", at.c_str(), n, bytes, rounds,
                firstTurn + 2 <= kShareBatch ? "" : " (first turn over a batch)");
  }
}

// An allocation that fails on a peer's path ends that session, not the
// process: the next peer is served as before.
TEST(SyncHostileDecoded, AFailedAllocationEndsOnlyThatSession) {
  std::atomic<int> hellos{0};
  Node a("a", true, [&](Server& s) {
    s.OnHello = [&](const HelloInfo&) {
      if (hellos++ == 0) throw std::bad_alloc();
    };
  });
  AppendOps(*a.st.R, 2, "a");
  const NodeKeys me = NodeKeys::New();
  Raw r = secureSession(a.Port(), me, true);
  EXPECT_TRUE(r.Ended());
  ASSERT_TRUE(waitCount(a.log, "ended: out of memory", 1)) << a.log.All();
  Store honest = Store::New("b");
  AppendOps(*honest.R, 1, "b");
  auto res = honestRound(a, honest, 30s);
  ASSERT_TRUE(res) << res.error().Message() << "\n" << a.log.All();
  EXPECT_EQ(res->Received, 2);
}


// What a peer has sent counts as said, read or not. On a busy machine the
// thread that reads a stranger's host waits long for a processor, at a
// lower priority, and a crowd from the same host must not close a peer that
// has said all it must in the meantime. Nothing here is ever read: the
// busiest machine there is.
TEST(SyncHostileRoom, WhatAPeerHasSentKeepsItsPlaceBeforeItIsRead) {
  EnvGuard conns("QUORL_SYNC_CONNS", "1000");
  const std::string greeting = std::string(secure::Magic) + std::string(2 * secure::kKeySize, '\x01');
  struct Case {
    const char* name;
    bool beyondRate;   // it comes when its host's rate is spent, else past the host's share
    size_t sent;       // bytes of its greeting it sent before the crowd came
    bool keeps;
  } const cases[] = {
      {"beyond the rate, its greeting whole", true, greeting.size(), true},
      {"beyond the rate, half its greeting", true, greeting.size() / 2, false},
      {"past its host's share, its greeting whole", false, greeting.size(), true},
      {"past its host's share, one byte", false, 1, false},
  };
  auto ln = stream::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Message();
  std::vector<stream::ConnPtr> held;  // the dialled ends, kept open
  auto accepted = [&](size_t send) -> stream::ConnPtr {
    auto c = stream::DialTCP("127.0.0.1", (*ln)->Port(), 10s);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return nullptr;
    held.push_back(*c);
    if (send) {
      EXPECT_TRUE(stream::WriteAll(**c, b::AsBytes(std::string_view(greeting).substr(0, send))));
    }
    auto a = (*ln)->Accept();
    EXPECT_TRUE(a) << a.error().Message();
    if (!a) return nullptr;
    EXPECT_TRUE(WaitUntil([&] { return (*a)->Buffered() >= send; })) << "the bytes sent never arrived";
    return *a;
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EnvGuard rate("QUORL_SYNC_STRANGER_CONNS_PER_S", tc.beyondRate ? "1" : "1000");
    EnvGuard burst("QUORL_SYNC_STRANGER_CONNS_BURST", tc.beyondRate ? "1" : "1000");
    EnvGuard perHost("QUORL_SYNC_CONNS_PER_HOST", tc.beyondRate ? "1000" : "4");
    Server srv;
    auto& st = ImplOf(srv);
    Lines log;
    const std::string host = "10.81.0.1";
    std::vector<uint64_t> ids;
    auto enter = [&](size_t send) {
      auto c = accepted(send);
      ASSERT_TRUE(c);
      ids.push_back(st.enter(c, host, false, log.Log()).first);
    };
    // Beyond the rate: the one turn taken, and every place for those beyond
    // it filled by connections that have said nothing. Past the share: one
    // silent connection before it.
    const int before = tc.beyondRate ? 1 + int(internal::kProbers) - 1 : 1;
    for (int i = 0; i < before; ++i) enter(0);
    enter(tc.sent);
    const uint64_t peer = ids.back();
    // A crowd of newcomers that say nothing, each making room.
    for (int i = 0; i < 2 * int(internal::kProbers); ++i) enter(0);
    EXPECT_EQ(!st.closedForRoom(peer), tc.keeps) << log.All();
    for (uint64_t id : ids) st.leave(id);
    for (auto& c : held) (void)c->Close();
    held.clear();
  }
}

}  // namespace
}  // namespace quorl::sync
