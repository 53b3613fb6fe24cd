#include <stdlib.h>

#include <future>

#include "engine/sync/internal.h"
#include "engine/sync/sync_test_util.h"

namespace quorl::sync {
namespace {

using namespace testing;

// ------------------------------------------------------------ test doubles

// A clock that moves only when the test says so. Sleepers wake when it has
// moved far enough, or when their context ends.
class FakeClock {
 public:
  // The clock's functions keep it alive: a losing attempt may still sleep
  // on it after the test is over.
  static sync::Clock Get(const std::shared_ptr<FakeClock>& c) {
    return {[c] { return c->Now(); }, [c](b::Duration d, const b::Context& ctx) { return c->Sleep(d, ctx); }};
  }
  b::SteadyTime Now() {
    std::lock_guard lk(mu_);
    return now_;
  }
  bool Sleep(b::Duration d, const b::Context& ctx) {
    auto woken = std::make_shared<std::atomic<bool>>(false);
    auto reg = ctx.OnDone([this, woken] {
      woken->store(true);
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    const b::SteadyTime until = now_ + d;
    asked_.push_back(d);
    ++sleeping_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return now_ >= until || woken->load(); });
    --sleeping_;
    cv_.notify_all();
    return now_ >= until;
  }
  void Advance(b::Duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits (on the real clock, at most 10 s) until someone sleeps.
  bool WaitSleeper() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return sleeping_ > 0; });
  }
  std::vector<b::Duration> Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  b::SteadyTime now_{std::chrono::hours(1000)};
  int sleeping_ = 0;
  std::vector<b::Duration> asked_;
};

// A connection that tells when it was closed.
class Tracked final : public stream::Conn {
 public:
  explicit Tracked(stream::ConnPtr c) : c_(std::move(c)) {}
  b::Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  b::Result<size_t> Write(std::span<const uint8_t> buf) override { return c_->Write(buf); }
  b::Status Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    return c_->Close();
  }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  b::Status SetDeadline(stream::Time t) override { return c_->SetDeadline(t); }
  b::Status SetReadDeadline(stream::Time t) override { return c_->SetReadDeadline(t); }
  b::Status SetWriteDeadline(stream::Time t) override { return c_->SetWriteDeadline(t); }
  bool WaitClosed() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return closed_; });
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  stream::ConnPtr c_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

std::shared_ptr<Tracked> trackedConn() {
  auto pair = stream::LoopbackPair();
  EXPECT_TRUE(pair) << pair.error().Message();
  return std::make_shared<Tracked>(pair->first);
}

// A gate a fake dialler waits at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A TCP port on 127.0.0.1 that takes connections (the kernel completes them
// from the backlog), or, once Close is called, refuses them.
struct Target {
  std::unique_ptr<stream::Listener> ln;
  int port = 0;
  Target() {
    auto l = stream::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Message();
    ln = std::move(*l);
    port = ln->Port();
  }
  void Close() { (void)ln->Close(); }
  std::string Addr() const { return stream::JoinHostPort("127.0.0.1", port); }
};

b::Error quicFailure() {
  static const b::Error e = b::Error::New("quic: no route");
  return e;
}

int64_t failuresOf(std::string_view op, std::string_view peer) {
  for (const auto& f : DialFailures())
    if (f.Op == op && f.Peer == peer) return f.N;
  return 0;
}

// A losing attempt records its failure on its own task, possibly after the
// dial returned: waits until the count reaches `n`.
bool waitFailures(std::string_view op, std::string_view peer, int64_t n) {
  WaitUntil([&] { return failuresOf(op, peer) >= n; });
  return failuresOf(op, peer) == n;
}

// Installs a transport on a fake clock for one test and restores the old
// one afterwards.
class Dialler : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = CurrentTransport();
    t.Clock = FakeClock::Get(clockPtr);
  }
  void TearDown() override { SetTransport(saved_); }
  void Install() { SetTransport(t); }

  std::future<b::Result<stream::ConnPtr>> DialAsync(int port, bool punch = true, b::Duration timeout = 5s) {
    return std::async(std::launch::async, [=] { return Dial("127.0.0.1", port, timeout, punch); });
  }
  // A dial expected to finish without the clock moving; a dial that waits
  // on the clock instead fails the test (and is then let go).
  b::Result<stream::ConnPtr> DialNow(int port, bool punch = true) {
    auto f = DialAsync(port, punch);
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the dial waited for the clock";
      clock.Advance(24h);
    }
    return f.get();
  }
  static bool Ready(const std::future<b::Result<stream::ConnPtr>>& f) {
    return f.wait_for(0s) == std::future_status::ready;
  }

  std::shared_ptr<FakeClock> clockPtr = std::make_shared<FakeClock>();
  FakeClock& clock = *clockPtr;
  Transport t;

 private:
  Transport saved_;
};

// -------------------------------------------------------- transport memory

TEST(SyncTransportMemory, KeepsNonEmptyEntriesAndForgetsEmptyOnes) {
  const std::string a = "192.0.2.1:7000";
  RememberNode(a, "");
  RememberNode("", "node");
  EXPECT_EQ(NodeFor(a), "");
  RememberNode(a, "n1");
  RememberNode(a, "n2");
  EXPECT_EQ(NodeFor(a), "n2");

  RememberQUIC(a, {"", "192.0.2.1:7001", "", "198.51.100.1:9"});
  EXPECT_EQ(QUICFor(a), (std::vector<std::string>{"192.0.2.1:7001", "198.51.100.1:9"}));
  RememberQUIC(a, {"", ""});
  EXPECT_TRUE(QUICFor(a).empty());

  EXPECT_EQ(PortsFor(a), 1);
  RememberPorts(a, 4);
  EXPECT_EQ(PortsFor(a), 4);
  RememberPorts(a, 1);
  EXPECT_EQ(PortsFor(a), 1);
}

TEST(SyncTransportMemory, BulkCandidatesRotateOverThePeersPorts) {
  const std::string a = "192.0.2.2:7000";
  const std::vector<std::string> cands{"192.0.2.2:5000", "198.51.100.3:6000"};
  RememberQUIC(a, cands);
  EXPECT_EQ(bulkCandidates(a), cands) << "one port: unchanged";

  RememberPorts(a, 3);
  std::vector<int> first;
  for (int i = 0; i < 6; ++i) {
    const auto got = bulkCandidates(a);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), cands);
    auto hp = stream::SplitHostPort(got.front());
    ASSERT_TRUE(hp);
    EXPECT_EQ(hp->first, "192.0.2.2");
    first.push_back(hp->second);
  }
  // The counter is process-wide: the cycle may start anywhere.
  const int k = first[0] - 5000;
  ASSERT_TRUE(k >= 0 && k < 3) << first[0];
  for (int i = 0; i < 6; ++i) EXPECT_EQ(first[i], 5000 + (k + i) % 3) << i;

  const std::string v6 = "[2001:db8::1]:7000";
  RememberQUIC(v6, {"[2001:db8::1]:5000"});
  RememberPorts(v6, 2);
  const auto got = bulkCandidates(v6);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] == "[2001:db8::1]:5000" || got[0] == "[2001:db8::1]:5001") << got[0];

  const std::string odd = "192.0.2.3:7000";
  RememberQUIC(odd, {"no-port", "192.0.2.3:5000"});
  RememberPorts(odd, 3);
  EXPECT_EQ(bulkCandidates(odd), (std::vector<std::string>{"no-port", "192.0.2.3:5000"}));
  EXPECT_TRUE(bulkCandidates("192.0.2.4:1").empty());
}

// ---------------------------------------------------------------- the race

TEST_F(Dialler, WithoutAQuicDiallerTCPStartsAtOnce) {
  Target tcp;
  Install();
  const auto [q0, t0] = TransportCounts();
  // Candidates known but nobody to dial them, then a dialler but no
  // candidates: neither waits for anything.
  RememberQUIC(tcp.Addr(), {"127.0.0.1:1"});
  auto c = DialNow(tcp.port);
  ASSERT_TRUE(c) << c.error().Message();
  RememberQUIC(tcp.Addr(), {});
  t.QuicDial = [](const b::Context&, const std::string&) -> b::Result<stream::ConnPtr> {
    ADD_FAILURE() << "no candidate to dial";
    return b::Fail(quicFailure());
  };
  Install();
  c = DialNow(tcp.port);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(clock.Asked().empty());
  EXPECT_EQ(TransportCounts(), std::make_pair(q0, t0 + 2));

  // No race was noted: with a candidate, QUIC gets its head start.
  RememberQUIC(tcp.Addr(), {"127.0.0.1:1"});
  t.QuicDial = [](const b::Context&, const std::string&) -> b::Result<stream::ConnPtr> { return b::Fail(quicFailure()); };
  Install();
  auto f = DialAsync(tcp.port);
  ASSERT_TRUE(clock.WaitSleeper());
  EXPECT_EQ(clock.Asked(), std::vector<b::Duration>{300ms});
  clock.Advance(300ms);
  ASSERT_TRUE(f.get());
}

TEST_F(Dialler, TCPWaitsOutTheHeadStartUntilQuicLosesLately) {
  Target tcp;
  const std::string cand = "127.0.0.1:9";
  RememberQUIC(tcp.Addr(), {cand});
  // Shared with the hook: a losing attempt may outlast its dial.
  auto works = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool>& quicWorks = *works;
  t.QuicDial = [works, cand](const b::Context&, const std::string& addr) -> b::Result<stream::ConnPtr> {
    EXPECT_EQ(addr, cand);
    if (*works) return stream::ConnPtr(trackedConn());
    return b::Fail(quicFailure());
  };
  Install();
  const int64_t quicFails = failuresOf("quic", cand);
  const auto [q0, t0] = TransportCounts();

  // QUIC fails at once with an ordinary failure: TCP still waits 300 ms.
  auto f = DialAsync(tcp.port);
  ASSERT_TRUE(clock.WaitSleeper());
  EXPECT_FALSE(Ready(f)) << "TCP must not start before its head start";
  EXPECT_EQ(clock.Asked(), std::vector<b::Duration>{300ms});
  clock.Advance(299ms);
  EXPECT_FALSE(Ready(f));
  clock.Advance(1ms);
  ASSERT_TRUE(f.get());
  EXPECT_TRUE(waitFailures("quic", cand, quicFails + 1));
  EXPECT_EQ(TransportCounts(), std::make_pair(q0, t0 + 1));

  // TCP won with candidates known: for 10 minutes TCP starts at once.
  ASSERT_TRUE(DialNow(tcp.port));
  clock.Advance(9min);
  ASSERT_TRUE(DialNow(tcp.port)) << "repeated wins do not extend the window";
  EXPECT_EQ(clock.Asked().size(), 1u);

  // After 10 minutes the head start is back.
  clock.Advance(1min);
  f = DialAsync(tcp.port);
  ASSERT_TRUE(clock.WaitSleeper());
  EXPECT_EQ(clock.Asked().size(), 2u);
  clock.Advance(300ms);
  ASSERT_TRUE(f.get());
  EXPECT_EQ(TransportCounts(), std::make_pair(q0, t0 + 4));

  // A QUIC win (TCP refused meanwhile) clears the loss...
  tcp.Close();
  quicWorks = true;
  auto won = DialNow(tcp.port);
  ASSERT_TRUE(won) << won.error().Message();
  EXPECT_NE(dynamic_cast<Tracked*>(won->get()), nullptr);
  EXPECT_EQ(TransportCounts(), std::make_pair(q0 + 1, t0 + 4));

  // ...so the next dial gives QUIC its head start again. Both fail: the
  // TCP failure is returned.
  quicWorks = false;
  f = DialAsync(tcp.port, false);
  ASSERT_TRUE(clock.WaitSleeper());
  EXPECT_EQ(clock.Asked().size(), 3u);
  clock.Advance(300ms);
  auto failed = f.get();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(b::Is(failed.error(), quicFailure()));
  EXPECT_NE(failed.error().Message().find("dial tcp"), std::string::npos) << failed.error().Message();
}

// With a head start as long as the time-out TCP could begin only after
// QUIC's attempts: the two go in turn on the caller's task, no thread
// started, and TCP still waits out the head start.
TEST_F(Dialler, AHeadStartAsLongAsTheTimeOutDialsInTurnOnTheCallersTask) {
  Target tcp;
  const std::string cand = "127.0.0.1:9";
  RememberQUIC(tcp.Addr(), {cand});
  auto works = std::make_shared<std::atomic<bool>>(true);
  auto on = std::make_shared<std::atomic<std::thread::id>>();
  t.QuicDial = [works, on](const b::Context&, const std::string&) -> b::Result<stream::ConnPtr> {
    on->store(std::this_thread::get_id());
    if (*works) return stream::ConnPtr(trackedConn());
    return b::Fail(quicFailure());
  };
  t.QuicHeadStart = 5s;
  Install();
  auto won = Dial("127.0.0.1", tcp.port, 5s, false);
  ASSERT_TRUE(won) << won.error().Message();
  EXPECT_NE(dynamic_cast<Tracked*>(won->get()), nullptr);
  EXPECT_EQ(on->load(), std::this_thread::get_id());

  *works = false;
  auto f = DialAsync(tcp.port, false, 5s);
  ASSERT_TRUE(clock.WaitSleeper());
  EXPECT_FALSE(Ready(f)) << "TCP must not start before its head start";
  EXPECT_EQ(clock.Asked(), std::vector<b::Duration>{5s});
  clock.Advance(5s);
  auto c = f.get();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(dynamic_cast<Tracked*>(c->get()), nullptr);
}

TEST_F(Dialler, BothFailingGiveTheTCPFailureWhateverArrivesLast) {
  Target tcp;
  tcp.Close();
  RememberQUIC(tcp.Addr(), {"127.0.0.1:11", "127.0.0.1:12"});
  const int64_t f11 = failuresOf("quic", "127.0.0.1:11"), f12 = failuresOf("quic", "127.0.0.1:12");
  std::vector<b::Duration> budgets;
  std::mutex mu;
  // Each candidate fails only when its share of the time-out runs out.
  t.QuicDial = [&](const b::Context& ctx, const std::string&) -> b::Result<stream::ConnPtr> {
    {
      std::lock_guard lk(mu);
      budgets.push_back(*ctx.Deadline() - std::chrono::steady_clock::now());
    }
    ctx.WaitDone();
    return b::Fail(quicFailure());
  };
  t.QuicHeadStart = 0s;
  Install();
  auto got = Dial("127.0.0.1", tcp.port, 400ms, false);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("dial tcp"), std::string::npos) << got.error().Message();
  ASSERT_EQ(budgets.size(), 2u);
  for (auto d : budgets) EXPECT_LE(d, 200ms) << "the time-out is shared among the candidates";
  EXPECT_EQ(failuresOf("quic", "127.0.0.1:11"), f11 + 1);
  EXPECT_EQ(failuresOf("quic", "127.0.0.1:12"), f12 + 1);
}

TEST_F(Dialler, ALateWinnerIsClosed) {
  Target tcp;
  RememberQUIC(tcp.Addr(), {"127.0.0.1:9"});
  Gate gate;
  auto late = trackedConn();
  std::promise<bool> sawEnd;
  t.QuicDial = [&](const b::Context& ctx, const std::string&) -> b::Result<stream::ConnPtr> {
    gate.Wait();
    sawEnd.set_value(ctx.Done());
    return stream::ConnPtr(late);
  };
  Install();
  const auto [q0, t0] = TransportCounts();
  auto f = DialAsync(tcp.port);
  ASSERT_TRUE(clock.WaitSleeper());
  clock.Advance(300ms);
  auto won = f.get();
  ASSERT_TRUE(won) << won.error().Message();
  EXPECT_EQ(dynamic_cast<Tracked*>(won->get()), nullptr) << "TCP won";
  EXPECT_FALSE(late->Closed());

  gate.Open();
  EXPECT_TRUE(sawEnd.get_future().get()) << "the losing attempt's context ended with the race";
  EXPECT_TRUE(late->WaitClosed());
  EXPECT_EQ(TransportCounts(), std::make_pair(q0, t0 + 1));
}

// ---------------------------------------------------------------- punching

TEST_F(Dialler, PunchesOnlyWhereAllowed) {
  Target tcp;
  tcp.Close();
  const std::string node(64, 'c');
  RememberNode(tcp.Addr(), node);
  std::vector<std::string> asked;
  std::mutex mu;
  std::atomic<bool> punchWorks{true};
  t.ReachByPunch = [&](const std::string& id, b::Duration) -> b::Result<stream::ConnPtr> {
    std::lock_guard lk(mu);
    asked.push_back(id);
    if (punchWorks) return stream::ConnPtr(trackedConn());
    return b::Fail(b::Error::New("punch: no answer"));
  };
  Install();
  auto punches = [&] {
    std::lock_guard lk(mu);
    return asked.size();
  };

  // Not asked for, or switched off by the environment.
  EXPECT_FALSE(Dial("127.0.0.1", tcp.port, 5s, false));
  ASSERT_EQ(::setenv("QUORL_NO_PUNCH", "1", 1), 0);
  EXPECT_FALSE(Dial("127.0.0.1", tcp.port, 5s, true));
  ASSERT_EQ(::setenv("QUORL_NO_PUNCH", "", 1), 0);
  EXPECT_FALSE(RequestOnce("127.0.0.1", tcp.port, "lib", {{"t", "connect"}}, 5s)) << "a request never punches";
  EXPECT_EQ(punches(), 0u);
  EXPECT_GE(failuresOf("rendezvous", tcp.Addr()), 1);

  const auto [q0, t0] = TransportCounts();
  auto got = Dial("127.0.0.1", tcp.port, 5s, true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_NE(dynamic_cast<Tracked*>(got->get()), nullptr);
  EXPECT_EQ(punches(), 1u);
  EXPECT_EQ(asked[0], node);
  EXPECT_EQ(TransportCounts(), std::make_pair(q0 + 1, t0)) << "a punched connection counts as QUIC";

  // At most one attempt per node id every 120 s, a failed one included.
  clock.Advance(119s);
  EXPECT_FALSE(Dial("127.0.0.1", tcp.port, 5s, true));
  EXPECT_EQ(punches(), 1u);
  clock.Advance(1s);
  punchWorks = false;
  const int64_t before = failuresOf("punch", tcp.Addr());
  auto failed = Dial("127.0.0.1", tcp.port, 5s, true);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("dial tcp"), std::string::npos) << "the TCP failure is returned";
  EXPECT_EQ(punches(), 2u);
  EXPECT_EQ(failuresOf("punch", tcp.Addr()), before + 1);
  clock.Advance(60s);
  EXPECT_FALSE(Dial("127.0.0.1", tcp.port, 5s, true));
  EXPECT_EQ(punches(), 2u);
  ASSERT_EQ(::unsetenv("QUORL_NO_PUNCH"), 0);

  // Nobody remembered at an address: nothing to punch toward.
  Target other;
  other.Close();
  clock.Advance(10min);
  EXPECT_FALSE(Dial("127.0.0.1", other.port, 5s, true));
  EXPECT_EQ(punches(), 2u);
}

// ------------------------------------------------------------- bulk dials

TEST_F(Dialler, BulkDialsGoThroughTheOwnDiallerFirst) {
  Target tcp;
  auto plain = DialPeerBulk("127.0.0.1", tcp.port, 5s);
  ASSERT_TRUE(plain) << "no bulk dialler: the ordinary dial";

  tcp.Close();
  RememberQUIC(tcp.Addr(), {"127.0.0.1:5000"});
  RememberPorts(tcp.Addr(), 2);
  std::vector<std::string> asked;
  t.QuicDialOwn = [&](const b::Context&, const std::string& addr) -> b::Result<stream::ConnPtr> {
    asked.push_back(addr);
    return stream::ConnPtr(trackedConn());
  };
  t.QuicDial = [](const b::Context&, const std::string&) -> b::Result<stream::ConnPtr> {
    ADD_FAILURE() << "the ordinary dialler is not asked when the bulk one answers";
    return b::Fail(quicFailure());
  };
  Install();
  auto got = DialPeerBulk("127.0.0.1", tcp.port, 5s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_NE(dynamic_cast<Tracked*>(got->get()), nullptr);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0] == "127.0.0.1:5000" || asked[0] == "127.0.0.1:5001") << asked[0];
}

// ------------------------------------------------------------ QUIC serving

class FakeAccepter final : public QUICAccepter, public QUICAdmitter {
 public:
  explicit FakeAccepter(stream::ConnPtr serverEnd) : conn_(std::move(serverEnd)) {}
  b::Status Serve(const b::Context& ctx, std::function<void(stream::ConnPtr)> handle) override {
    handle(conn_);
    ctx.WaitDone();
    return b::Fail(ctx.Err());
  }
  void SetAdmit(std::function<AccessGuard::Admission(const std::string&)> admit) override { admit_ = std::move(admit); }
  std::function<AccessGuard::Admission(const std::string&)> admit_;

 private:
  stream::ConnPtr conn_;
};

class RecordingGuard final : public AccessGuard {
 public:
  Admission Admit(const std::string& remote) override {
    asked = remote;
    return {nullptr, false, "busy"};
  }
  std::unique_ptr<stream::Listener> Listener(std::unique_ptr<stream::Listener> ln) override { return ln; }
  Verdict NodeOK(const std::string&) override { return {true, ""}; }
  std::string asked;
};

TEST(SyncServeQUIC, ServesTheProtocolAndHandsOverTheGuard) {
  auto guard = std::make_shared<RecordingGuard>();
  Node n("a", true, [&](Server& s) { s.Access = guard; });
  AppendOps(*n.st.R, 3, "a");
  auto pair = stream::LoopbackPair();
  ASSERT_TRUE(pair);
  FakeAccepter acc(pair->second);
  auto [ctx, cancel] = b::Context::WithCancel(b::Context::Background());

  // The guard wants a proven node id: the client runs the secure wire.
  Raw r;
  r.c = pair->first;
  (void)r.c->SetDeadline(stream::After(10s));
  r.w = std::make_unique<wire::Conn>(r.c);
  b::Status served;
  b::Task serving([&, ctx = ctx] { served = ServeQUIC(n.srv, ctx, acc); });
  // A failed assertion must not leave the serving task waiting for ever.
  struct CancelFirst {
    std::function<void()> f;
    ~CancelFirst() { f(); }
  } cancelFirst{cancel};
  Store me = Store::New("me");
  r.Secure(me, n.st.ID());
  r.Open();
  r.AwaitExt();
  // A guarded server serves nothing before the hello it judges a peer by.
  ASSERT_TRUE(r.Send(HelloOf(me.ID())));
  ASSERT_TRUE(r.Send({{"t", "shape"}}));
  auto shape = r.Next("shape");
  ASSERT_TRUE(shape) << shape.error().Message();
  EXPECT_EQ(IntOf(*shape, "files"), 1);

  ASSERT_TRUE(acc.admit_) << "the accepter was given the guard's admission";
  const auto verdict = acc.admit_("198.51.100.7:4433");
  EXPECT_FALSE(verdict.Admitted);
  EXPECT_EQ(verdict.Reason, "busy");
  EXPECT_EQ(guard->asked, "198.51.100.7:4433");

  (void)r.c->Close();
  cancel();
  serving.Join();
  EXPECT_TRUE(b::Is(served.error(), b::ErrCanceled));
}

// --------------------------------------------------------- one-shot request

// A peer that answers one request: its extension handshake naming the sync
// extension under `ext` (none when 0), a hello, then the answer. It reports
// the first message it received after our extension handshake.
struct HelloFirstPeer {
  Target tcp;
  std::promise<bencode::Dict> got;
  b::Task task;
  explicit HelloFirstPeer(int64_t ext) {
    task = b::Task([this, ext] {
      auto c = tcp.ln->Accept();
      if (!c) return;
      (void)(*c)->SetDeadline(stream::After(10s));
      wire::Conn w(*c);
      if (!w.Handshake(TopicInfohash("lib"), wire::MakePeerID())) return;
      bencode::Dict m;
      if (ext) m["quorl_sync"] = ext;
      m["other"] = int64_t(3);
      const bencode::Dict extra{{"m", m}};
      if (!w.ExtHandshakeWith({}, &extra)) return;
      auto theirs = w.ReadExt();  // the client's extension handshake
      if (!theirs || theirs->ID != 0) return;
      auto req = w.ReadExt();
      if (!req) {
        got.set_value({{"error", req.error().Message()}});
        return;
      }
      bencode::Dict seen = req->Dict;
      seen["__id"] = int64_t(req->ID);
      got.set_value(seen);
      (void)w.WriteExt(1, HelloOf("peer"));
      (void)w.WriteExt(1, {{"t", "connect"}, {"ack", 1}});
      (void)w.ReadExt();  // until the client hangs up
    });
  }
};

TEST(SyncRequestOnce, SkipsThePeersHelloAndSendsNoneOfItsOwn) {
  HelloFirstPeer peer(7);
  const bencode::Dict req{{"t", "connect"}, {"node", std::string(64, 'd')}, {"addrs", bencode::List{"1.2.3.4:5"}},
                          {"token", 42}};
  auto ans = RequestOnce("127.0.0.1", peer.tcp.port, "lib", req, 5s);
  ASSERT_TRUE(ans) << ans.error().Message();
  EXPECT_EQ(TextOf(*ans, "t"), "connect");
  EXPECT_EQ(IntOf(*ans, "ack"), 1);
  bencode::Dict seen = peer.got.get_future().get();
  EXPECT_EQ(IntOf(seen, "__id"), 7) << "sent under the id the peer named";
  seen.erase("__id");
  EXPECT_EQ(seen, req) << "the request is the first message after the handshakes";
}

TEST(SyncRequestOnce, RefusesAPeerWithoutTheSyncExtension) {
  HelloFirstPeer peer(0);
  auto ans = RequestOnce("127.0.0.1", peer.tcp.port, "lib", {{"t", "connect"}}, 5s);
  ASSERT_FALSE(ans);
  EXPECT_EQ(ans.error().Message(), "peer does not support quorl_sync");
  (void)peer.tcp.Close();
}

TEST(SyncRequestOnce, AsksARealServer) {
  Node n("a");
  AppendOps(*n.st.R, 3, "a");
  auto ans = RequestOnce("127.0.0.1", n.Port(), "lib", {{"t", "shape"}}, 5s);
  ASSERT_TRUE(ans) << ans.error().Message();
  EXPECT_EQ(TextOf(*ans, "t"), "shape");
  EXPECT_EQ(IntOf(*ans, "files"), 1);
}

}  // namespace
}  // namespace quorl::sync
