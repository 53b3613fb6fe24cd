// The application node's sync listener, with its guard, against hostile
// peers on 127.0.0.1 while a paired device keeps syncing with it: floods of
// handshakes and strangers, frames announced and never finished, and a
// paired device that stops reading.
#include <gtest/gtest.h>

#include <regex>

#include "engine/base/env_test_util.h"
#include "engine/sync/hostile_test_util.h"
#include "internal/node/node.h"

namespace brindlock::node {
namespace {

namespace b = quorl::base;
namespace qs = quorl::sync;
using namespace std::chrono_literals;
using namespace quorl::sync::testing;
using EnvGuard = quorl::base::testing::ScopedEnv;
using quorl::repo::testing::TempDir;

// An application node in a fresh data directory on a port the system chooses.
struct AppNode {
  Lines log;
  std::shared_ptr<Node> n;

  AppNode() {
    Config c;
    c.Dir = Dir(TempDir("data"));
    c.Device = "a";
    c.Port = AnyPort;
    c.Addresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
    c.Log = [l = log.Log()](std::string_view line) { l("%s", line); };
    auto got = Start(std::move(c));
    EXPECT_TRUE(got) << got.error().Message();
    if (got) n = *got;
  }
  ~AppNode() {
    if (n) n->Stop();
  }
  int Port() const { return static_cast<int>(n->Port()); }
  // Records `id` as a paired device, through a handle of the test's own.
  void Pair(const std::string& id) const {
    auto side = quorl::repo::Repo::Open(n->Dir());
    ASSERT_TRUE(side) << side.error().Message();
    quorl::repo::PeerInfo p;
    p.NodeID = id, p.Host = "127.0.0.1", p.Port = 9, p.Name = "paired";
    ASSERT_TRUE((*side)->RememberPeer(p));
    (void)(*side)->Close();
  }
};

// A paired device's round with the node.
b::Result<qs::Result> pairedRound(const AppNode& a, Store& d, b::Duration timeout = 15s) {
  return qs::SyncWithSecure("127.0.0.1", a.Port(), a.n->Library(), *d.peer, timeout, d.Sec(a.n->ID()),
                            d.Identity());
}

// A session over the secure wire to the node's library as `me`.
Raw vaultSession(const AppNode& a, const NodeKeys& me) {
  Raw r = Raw::Dial(a.Port(), 60s);
  auto s = quorl::secure::Client(r.c, me.seed, me.pub, "");
  EXPECT_TRUE(s) << s.error().Message();
  if (!s) return r;
  r.c = s->conn;
  r.w = std::make_unique<quorl::wire::Conn>(r.c);
  r.Open(a.n->Library());
  r.AwaitExt();
  return r;
}

TEST(AppNodeHostile, HandshakesOneByteAtATimeLeaveRoomForAPairedDevice) {
  AppNode a;
  ASSERT_TRUE(a.n);
  Store d = Store::New("d");
  a.Pair(d.ID());
  std::vector<quorl::stream::ConnPtr> conns;
  for (auto& r : Crowd(a.Port(), 200, 16)) conns.push_back(r.c);
  Trickle trickle(conns);
  auto res = pairedRound(a, d);
  ASSERT_TRUE(res) << res.error().Message() << "\n" << a.log.All();
}

// A host where no known peer was proven lately begins connections at a rate,
// and a crowd of strangers reconnecting from it keeps that rate spent. A
// paired device behind the same address has proven nothing there yet: its
// first connection comes beyond the rate like theirs, and is let on because
// its greeting names it, while theirs are closed without a handshake; a
// crowd that trickles its greetings holds no place against it.
TEST(AppNodeHostile, APairedDeviceGetsItsFirstRoundFromAHostAStrangerFloodKeepsBeyondItsRate) {
  EnvGuard rate("QUORL_SYNC_STRANGER_CONNS_PER_S", "1");
  EnvGuard burst("QUORL_SYNC_STRANGER_CONNS_BURST", "2");
  struct Case {
    const char* name;
    int crowd;
    bool trickled;  // each greeting a byte at a time, at a peer's pace
  } cases[] = {{"greetings sent whole", 16, false}, {"greetings trickled", 40, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AppNode a;
    ASSERT_TRUE(a.n);
    Store d = Store::New("d");
    a.Pair(d.ID());
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<int64_t> handshakes{0};  // strangers' secure handshakes the node answered
    auto stranger = [&](const quorl::stream::ConnPtr& c) {
      const NodeKeys me = NodeKeys::New();
      if (!tc.trickled) {
        if (quorl::secure::Client(c, me.seed, me.pub, "")) ++handshakes;
        return;
      }
      std::string greeting(quorl::secure::Magic);
      greeting.append(me.pub.size() * 2, '\x01');
      for (size_t i = 0; i < greeting.size() && !stop; ++i) {
        if (!quorl::stream::WriteAll(*c, greeting.substr(i, 1))) return;
        std::unique_lock lk(mu);
        cv.wait_for(lk, 100ms, [&] { return stop.load(); });  // the peer's pace, not a wait for an event
      }
    };
    std::vector<std::thread> flood;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < tc.crowd; ++i)
      flood.emplace_back([&] {
        while (!stop) {
          auto c = quorl::stream::DialTCP("127.0.0.1", a.Port(), 10s);
          if (!c) continue;
          (void)(*c)->SetDeadline(quorl::stream::After(30s));
          stranger(*c);
          (void)(*c)->Close();
        }
      });
    struct Stop {
      std::atomic<bool>& stop;
      std::mutex& mu;
      std::condition_variable& cv;
      std::vector<std::thread>& flood;
      ~Stop() {
        {
          std::lock_guard lk(mu);
          stop = true;
        }
        cv.notify_all();
        for (auto& t : flood) t.join();
      }
    } stopper{stop, mu, cv, flood};
    // The crowd has spent the rate.
    ASSERT_TRUE(a.log.WaitFor("connections a second", 60s)) << a.log.All();
    // Strangers beyond the rate got no handshake: at most the burst and one
    // a second so far.
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(double(handshakes.load()), 2 + took + 1) << a.log.All();
    auto res = pairedRound(a, d, 60s);
    ASSERT_TRUE(res) << res.error().Message() << "\n" << a.log.All();
  }
}

TEST(AppNodeHostile, StrangersFillingTheCapLeaveRoomForAPairedDevice) {
  EnvGuard cap("QUORL_SYNC_CONNS", "8");
  EnvGuard perHost("QUORL_SYNC_CONNS_PER_HOST", "8");
  struct Case {
    const char* name;
    bool proven;  // strangers that proved an identity, else silent connections
  } cases[] = {{"half-open connections", false}, {"strangers over the secure wire", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppNode a;
    ASSERT_TRUE(a.n);
    Store d = Store::New("d");
    a.Pair(d.ID());
    std::vector<Raw> held;
    if (c.proven) {
      // Each proves an identity the guard does not know and says no more.
      for (int i = 0; i < 8; ++i) held.push_back(vaultSession(a, NodeKeys::New()));
      ASSERT_TRUE(waitCount(a.log, "secure connection from", 8)) << a.log.All();
    } else {
      held = Crowd(a.Port(), 30, 8);
    }
    auto res = pairedRound(a, d);
    ASSERT_TRUE(res) << res.error().Message() << "\n" << a.log.All();
    if (c.proven) {
      EXPECT_TRUE(a.log.Has("to make room for a known one")) << a.log.All();
    }
  }
}

TEST(AppNodeHostile, FrameAnnouncementsKeepTheNodeWithinItsBudget) {
  constexpr int64_t kBudgetMiB = 72;
  std::vector<NodeKeys> paired;
  for (int i = 0; i < 40; ++i) paired.push_back(NodeKeys::New());
  Store d = Store::New("d");
  const std::string dir = Dir(TempDir("data"));
  std::string library, nodeID;
  {
    // The vault made here first, so the test knows its library and id.
    Config c;
    c.Dir = dir;
    c.Device = "a";
    c.Port = AnyPort;
    auto n = Start(c);
    ASSERT_TRUE(n) << n.error().Message();
    library = (*n)->Library();
    nodeID = (*n)->ID();
    auto side = quorl::repo::Repo::Open(dir).value();
    for (const auto& who : paired) {
      quorl::repo::PeerInfo p;
      p.NodeID = who.ID(), p.Host = "127.0.0.1", p.Port = 9, p.Name = "paired";
      ASSERT_TRUE(side->RememberPeer(p));
    }
    quorl::repo::PeerInfo p;
    p.NodeID = d.ID(), p.Host = "127.0.0.1", p.Port = 9, p.Name = "d";
    ASSERT_TRUE(side->RememberPeer(p));
    (void)side->Close();
    (*n)->Stop();
  }
  // The attackers would come from forty hosts; here they share one.
  ServerChild child({{"QUORL_SYNC_FRAME_BUDGET_MB", std::to_string(kBudgetMiB)}, {"QUORL_SYNC_CONNS_PER_HOST", "64"}},
                    [dir] {
    Config c;
    c.Dir = dir;
    c.Port = AnyPort;
    auto n = Start(c);
    if (!n) ::_exit(1);
    new std::shared_ptr<Node>(*n);  // lives as long as the child
    return static_cast<int>((*n)->Port());
  });
  struct Case {
    const char* name;
    bool paired, hello;
  } cases[] = {{"paired devices, each with its hello", true, true},
               {"strangers, each with its hello", false, true},
               {"strangers without a hello", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Raw> sessions;
    std::vector<std::unique_ptr<Announcer>> attackers;
    for (int i = 0; i < 40; ++i) {
      const NodeKeys who = c.paired ? paired[size_t(i)] : NodeKeys::New();
      Raw r = Raw::Dial(child.Port(), 60s);
      auto s = quorl::secure::Client(r.c, who.seed, who.pub, nodeID);
      ASSERT_TRUE(s) << s.error().Message();
      r.c = s->conn;
      r.w = std::make_unique<quorl::wire::Conn>(r.c);
      r.Open(library);
      r.AwaitExt();
      if (c.hello) { ASSERT_TRUE(r.Send(HelloOf(who.ID()))); }
      attackers.push_back(std::make_unique<Announcer>(s->conn->Raw(), quorl::wire::kMaxMessage + quorl::secure::kTagSize));
      sessions.push_back(std::move(r));
    }
    int sent = 0;
    for (auto& at : attackers) sent += at->Wait() == Announcer::Outcome::Sent;
    auto res = qs::SyncWithSecure("127.0.0.1", child.Port(), library, *d.peer, 15s, d.Sec(nodeID), d.Identity());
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

// Whether the node has logged that it answered a vector with at least n ops.
bool waitVectorOf(const Lines& log, int64_t n, b::Duration wait) {
  static const std::regex line(R"(vector -> (\d+) op\(s\))");
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const std::string all = log.All();
    for (std::sregex_iterator it(all.begin(), all.end(), line), stop; it != stop; ++it)
      if (std::stoll((*it)[1].str()) >= n) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(AppNodeHostile, APairedDeviceThatDoesNotReadStallsNoRound) {
  EnvGuard slots("QUORL_SYNC_SLOTS", "1");
  // Only the stalled device may be cut off by a deadline, never the paired
  // one on a slow machine.
  EnvGuard idle("QUORL_SYNC_TIMEOUT", "600");
  AppNode a;
  ASSERT_TRUE(a.n);
  {
    // Records enough that one batch of them fills every buffer between two
    // devices many times over.
    auto side = quorl::repo::Repo::Open(a.n->Dir()).value();
    AppendOps(*side, 60, "a", 120 << 10);
    (void)side->Close();
  }
  Store d = Store::New("d");
  a.Pair(d.ID());
  // A fresh device takes a snapshot first, so its round carries no ops: it
  // only shows that the pairing holds before the stall.
  auto first = pairedRound(a, d, 120s);
  ASSERT_TRUE(first) << first.error().Message();

  // A paired device asks for everything, uncompressed, and reads none of it.
  const NodeKeys staller = NodeKeys::New();
  a.Pair(staller.ID());
  Raw stalled = vaultSession(a, staller);
  ASSERT_TRUE(stalled.Send(PlainHelloOf(staller.ID())));
  ASSERT_TRUE(stalled.Send({{"t", "vector"}, {"v", "{}"}}));
  ASSERT_TRUE(waitVectorOf(a.log, 60, 30s)) << a.log.All();
  auto res = pairedRound(a, d);
  ASSERT_TRUE(res) << res.error().Message() << "\n" << a.log.All();
}

}  // namespace
}  // namespace brindlock::node
