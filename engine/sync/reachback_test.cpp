// Reach-back probes, their verdicts in "revwant", and punch introductions.
#include <future>
#include <latch>
#include <set>

#include "engine/sync/internal.h"
#include "engine/sync/sync_test_util.h"

namespace quorl::sync {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A Reachback whose clock and connect test the test drives.
struct Probed {
  Reachback rb;
  std::mutex mu;
  std::vector<std::string> dialled;  // "host:port" of every probe
  std::set<std::string> reachable;
  b::SteadyTime t = std::chrono::steady_clock::now();
  Lines log;

  Probed() {
    rb.Now = [this] {
      std::lock_guard lk(mu);
      return t;
    };
    rb.Log = log.Log();
    rb.Dial = [this](const std::string& host, int64_t port, b::Duration timeout) -> b::Status {
      EXPECT_EQ(timeout, kReachProbeTimeout);
      const std::string a = stream::JoinHostPort(host, static_cast<int>(port));
      std::lock_guard lk(mu);
      dialled.push_back(a);
      if (reachable.contains(a)) return {};
      return b::Failf("connection refused");
    };
  }
  void Advance(b::Duration d) {
    std::lock_guard lk(mu);
    t += d;
  }
  void Note(const HelloInfo& h) {
    rb.Note(h);
    rb.WaitProbes();
  }
  size_t Dials() {
    std::lock_guard lk(mu);
    return dialled.size();
  }
  std::string LastDial() {
    std::lock_guard lk(mu);
    return dialled.empty() ? "" : dialled.back();
  }
};

HelloInfo hello(std::string host, int64_t port = 0) {
  HelloInfo h;
  h.NodeID = "n1-0123456789abcdef";
  h.Host = std::move(host);
  h.Port = port;
  return h;
}

TEST(Reachback, ProbesTheFirstAddressThatApplies) {
  struct Case {
    const char* name;
    std::function<void(HelloInfo&)> edit;
    std::pair<std::string, int64_t> known;  // the Address hook's answer
    std::string want;                       // "" : no probe at all
  };
  const std::vector<Case> cases = {
      {"advertised address beats the connection's",
       [](HelloInfo& h) {
         h.Addr = "203.0.113.7";
         h.AddrPort = 27930;
         h.Port = 7000;
       },
       {"198.51.100.1", 9000},
       "203.0.113.7:27930"},
      {"advertised host without a port is skipped",
       [](HelloInfo& h) {
         h.Addr = "203.0.113.7";
         h.Port = 7000;
       },
       {},
       "10.0.0.5:7000"},
      {"the Address hook before the connection", [](HelloInfo& h) { h.Port = 7000; }, {"198.51.100.1", 9000},
       "198.51.100.1:9000"},
      {"the hook's answer without a port is skipped", [](HelloInfo& h) { h.Port = 7000; }, {"198.51.100.1", 0},
       "10.0.0.5:7000"},
      {"the listening port when no sync port is announced", [](HelloInfo& h) { h.ListenPort = 7100; }, {},
       "10.0.0.5:7100"},
      {"an IPv6 host", [](HelloInfo& h) {
         h.Host = "::1";
         h.Port = 7000;
       },
       {},
       "[::1]:7000"},
      {"no address at all", [](HelloInfo&) {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probed p;
    p.rb.Address = [&](const std::string& id) {
      EXPECT_EQ(id, "n1-0123456789abcdef");
      return c.known;
    };
    HelloInfo h = hello("10.0.0.5");
    c.edit(h);
    p.Note(h);
    EXPECT_EQ(p.LastDial(), c.want);
    // Either way a verdict exists now: not dialable.
    EXPECT_EQ(p.rb.WantsReverse(h.NodeID), std::make_pair(true, true));
  }
}

TEST(Reachback, VerdictsAreTrustedForTheirPeriod) {
  Probed p;
  const HelloInfo h = hello("10.0.0.5", 7000);
  EXPECT_EQ(p.rb.WantsReverse(h.NodeID), std::make_pair(false, false));
  EXPECT_TRUE(p.rb.Verdicts().empty());

  // Not dialable: trusted for two minutes.
  p.Note(h);
  EXPECT_EQ(p.Dials(), 1u);
  EXPECT_EQ(p.rb.WantsReverse(h.NodeID), std::make_pair(true, true));
  EXPECT_TRUE(p.log.Has("reachback: cannot dial n1-0123456… at 10.0.0.5:7000 (connection refused) — it needs a reverse channel"));
  p.Advance(1min);
  p.Note(h);
  EXPECT_EQ(p.Dials(), 1u);
  p.Advance(2min);  // three minutes after the verdict
  {
    std::lock_guard lk(p.mu);
    p.reachable.insert("10.0.0.5:7000");
  }
  p.Note(h);
  EXPECT_EQ(p.Dials(), 2u);
  EXPECT_EQ(p.rb.WantsReverse(h.NodeID), std::make_pair(false, true));
  EXPECT_TRUE(p.log.Has("reachback: n1-0123456… is dialable at 10.0.0.5:7000"));
  EXPECT_EQ(p.rb.Verdicts(), (std::map<std::string, bool>{{h.NodeID, true}}));

  // Dialable: trusted for ten minutes, and an unchanged verdict is not logged again.
  p.Advance(9min);
  p.Note(h);
  EXPECT_EQ(p.Dials(), 2u);
  p.Advance(2min);
  const size_t lines = p.log.Size();
  p.Note(h);
  EXPECT_EQ(p.Dials(), 3u);
  EXPECT_EQ(p.log.Size(), lines);
}

TEST(Reachback, ANewAddressDropsTheVerdictUntilItsProbeEnds) {
  Probed p;
  p.Note(hello("10.0.0.5", 7000));
  ASSERT_EQ(p.rb.WantsReverse("n1-0123456789abcdef"), std::make_pair(true, true));

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  p.rb.Dial = [&](const std::string&, int64_t, b::Duration) -> b::Status {
    started.set_value();
    released.wait();
    return {};
  };
  p.rb.Note(hello("10.0.0.6", 7000));  // within the trust period, but moved
  started.get_future().wait();
  EXPECT_EQ(p.rb.WantsReverse("n1-0123456789abcdef"), std::make_pair(false, false));
  EXPECT_TRUE(p.rb.Verdicts().empty());
  // A hello while the probe runs starts no second one (the promise would throw).
  p.rb.Note(hello("10.0.0.7", 7000));
  release.set_value();
  p.rb.WaitProbes();
  EXPECT_EQ(p.rb.WantsReverse("n1-0123456789abcdef"), std::make_pair(false, true));
}

TEST(Reachback, AHelloWithoutAnAddressKeepsTheLastOne) {
  Probed p;
  p.Note(hello("10.0.0.5", 7000));
  p.Advance(3min);
  p.Note(hello(""));  // no address: the stored one is probed again
  EXPECT_EQ(p.Dials(), 2u);
  EXPECT_EQ(p.LastDial(), "10.0.0.5:7000");
}

TEST(Reachback, TheBuiltInProbeOpensATCPConnection) {
  Reachback rb;
  auto ln = stream::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  HelloInfo h = hello("127.0.0.1", (*ln)->Port());
  rb.Note(h);
  rb.WaitProbes();
  EXPECT_EQ(rb.WantsReverse(h.NodeID), std::make_pair(false, true));

  const int closed = (*ln)->Port();
  (void)(*ln)->Close();
  h.NodeID = "n2";
  h.Port = closed;
  rb.Note(h);
  rb.WaitProbes();
  EXPECT_EQ(rb.WantsReverse("n2"), std::make_pair(true, true));
}

// ---------------------------------------------------- through the server

// A server that probes every hello it records, and a store that syncs
// with it.
struct ProbingServer {
  std::shared_ptr<Reachback> rb = std::make_shared<Reachback>();
  Node a{"a", true, [this](Server& s) {
           s.OnHello = [](const HelloInfo&) {};
           s.Reachback = rb;
         }};
  Store b = Store::New("b");
  ProbingServer() { AppendOps(*b.R, 1, "b"); }
  // The "want" of the "revwant" one round of b brought back (-1: none).
  int64_t Round() {
    auto res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, kRoundLimit, b.Sec(a.st.ID()), b.Identity());
    EXPECT_TRUE(res) << res.error().Message();
    return res ? res->PeerRev : -2;
  }
};

TEST(ReachbackServer, TheVerdictTravelsWithTheNextHello) {
  SettingsGuard guard;
  auto ln = stream::ListenTCP("127.0.0.1:0");  // this node's "listener": dialable
  ASSERT_TRUE(ln);
  Settings set = CurrentSettings();
  set.ListenPort = (*ln)->Port();
  SetSettings(set);

  ProbingServer p;
  // The probe dials the real listener, but only once the first round has
  // ended, so that round cannot see a verdict however the threads run.
  // Declared after the server: a promise left unset breaks on scope exit and
  // lets the probe end before the server waits for it.
  std::promise<void> firstRoundOver;
  std::shared_future<void> over = firstRoundOver.get_future().share();
  p.rb->Dial = [over](const std::string& host, int64_t port, b::Duration timeout) -> b::Status {
    over.wait();
    auto c = stream::DialTCP(host, static_cast<int>(port), timeout);
    if (!c) return b::Fail(c.error());
    (void)(*c)->Close();
    return {};
  };
  EXPECT_EQ(p.Round(), -1);  // the probe had not decided yet
  firstRoundOver.set_value();
  p.rb->WaitProbes();
  EXPECT_EQ(p.Round(), 0);
  EXPECT_EQ(p.rb->Verdicts(), (std::map<std::string, bool>{{p.b.ID(), true}}));
}

TEST(ReachbackServer, AHelloNamingNoAddressIsAnsweredAtOnce) {
  SettingsGuard guard;
  SetSettings(Settings{});  // the hello names no port at all
  Lines log;  // outlives the server
  ProbingServer p;
  p.rb->Log = log.Log();
  std::atomic<int> dials = 0;
  p.rb->Dial = [&](const std::string&, int64_t, b::Duration) -> b::Status {
    dials++;
    return {};
  };
  EXPECT_EQ(p.Round(), 1);
  EXPECT_EQ(dials, 0);
  EXPECT_TRUE(log.Has("reachback: " + p.b.ID().substr(0, 10) + "… named no address to dial back"));
}

TEST(ReachbackServer, WithoutOnHelloNothingIsProbed) {
  auto rb = std::make_shared<Reachback>();
  Node a("a", true, [&](Server& s) { s.Reachback = rb; });
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  auto res = SyncWithSecure("127.0.0.1", a.Port(), "lib", *b.peer, kRoundLimit, b.Sec(a.st.ID()), b.Identity());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->PeerRev, -1);
  EXPECT_TRUE(rb->Verdicts().empty());
}

// ------------------------------------------------------ introductions

TEST(Introduction, ParsedFromAConnectMessage) {
  struct Case {
    const char* name;
    bencode::Dict msg;
    std::vector<std::string> addrs;
    uint32_t token;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"texts of addrs, other items skipped",
       {{"node", "n1"}, {"addrs", bencode::List{bencode::Value("10.0.0.1:7000"), bencode::Value(int64_t(5))}},
        {"addr", "10.0.0.2:7000"}},
       {"10.0.0.1:7000"},
       0,
       false},
      {"addr alone", {{"node", "n1"}, {"addr", "10.0.0.2:7000"}, {"token", int64_t(7)}}, {"10.0.0.2:7000"}, 7, false},
      {"addrs without a text falls back to addr",
       {{"node", "n1"}, {"addrs", bencode::List{bencode::Value(int64_t(1))}}, {"addr", "10.0.0.2:7000"}},
       {"10.0.0.2:7000"},
       0,
       false},
      {"the low 32 bits of the token",
       {{"node", "n1"}, {"addr", "10.0.0.2:7000"}, {"token", int64_t(4294967297)}},
       {"10.0.0.2:7000"},
       1,
       false},
      {"a token that is not an integer", {{"node", "n1"}, {"addr", "h:1"}, {"token", "9"}}, {"h:1"}, 0, false},
      {"no address", {{"node", "n1"}, {"token", int64_t(3)}}, {}, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [in, err] = ParseIntroduction(c.msg);
    EXPECT_EQ(in.NodeID, "n1");
    EXPECT_EQ(in.Addrs, c.addrs);
    EXPECT_EQ(in.Token, c.token);
    EXPECT_EQ(in.Addr(), c.addrs.empty() ? "" : c.addrs.front());
    EXPECT_EQ(static_cast<bool>(err), c.fails);
    if (c.fails) {
      EXPECT_TRUE(b::Is(err, ErrNoPunchAddress));
      EXPECT_EQ(err.Message(), "connect message names no address to punch to");
    }
  }
}

}  // namespace
}  // namespace quorl::sync
