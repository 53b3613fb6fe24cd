// Session requests against real servers on 127.0.0.1, and the request
// clients (peek, push, remote query, estimate, update-now, replicate)
// against real servers or a scripted peer on a real socket.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "engine/sync/internal.h"
#include "engine/sync/sync_test_util.h"

namespace quorl::sync {
namespace {

using namespace testing;
namespace fs = std::filesystem;

bool exists(const std::string& p) { return fs::exists(p); }

// The byte at i is seed plus (i * 7 + i / 4096) % 23, so the pattern shifts from one 4096-byte
// block to the next. Moving on by 1 MiB adds 22 modulo 23 to the offset, so a part put in the
// wrong place does not match the original. With the default seed, bytes 0, 1 and 4 are 'a', 'h'
// and 'f'. The stream is a temporary and closes at the end of its statement, so the file is
// complete when the data is returned for comparison.
std::string writeFile(const std::string& path, size_t n, char seed = 'a') {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = char(seed + (i * 7 + i / 4096) % 23);
  std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  return data;
}

// A file that cannot be opened also gives an empty string, so a caller that must tell a missing
// file from an empty one has to use exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A plain session opened on the server and ready for requests.
Raw openPlain(int port, b::Duration deadline = kRoundLimit) {
  Raw r = Raw::Dial(port, deadline);
  r.Open();
  r.AwaitExt();
  return r;
}

// A peer that speaks the sync session by a script, on a real socket: it
// reads the client's handshakes, sends its own (naming quorl_sync unless
// told not to) and hands the rest to `script`.
struct Scripted {
  std::unique_ptr<stream::Listener> ln;
  b::Task task;
  int port = 0;
  // Guards got, which the script's task appends to while the test may be reading. A test that does
  // not lock has to join the task first; after that nothing appends any more.
  std::mutex mu;
  std::vector<bencode::Dict> got;  // what the client sent, in order

  // `beforeAnswer`, when set, reads what the client sends before this side
  // writes its handshake.
  Scripted(std::function<void(Scripted&, wire::Conn&)> script, bool namesSync = true,
           std::function<void(Scripted&, wire::Conn&)> beforeAnswer = nullptr) {
    // The socket listens before the task starts, so port is valid as soon as the constructor
    // returns, and a client may connect before Accept has been reached.
    auto l = stream::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    ln = std::move(*l);
    port = ln->Port();
    task = b::Task([this, script, namesSync, beforeAnswer] {
      auto c = ln->Accept();
      // No client came before the listener was closed: the task ends without running the script,
      // and got stays empty.
      if (!c) return;
      (void)(*c)->SetDeadline(stream::After(kRoundLimit));
      wire::Conn w(*c);
      // The client's info hash is read first because this side's handshake repeats it. The script
      // therefore answers on whatever topic the client asked for.
      auto hs = w.ReadHandshake();
      if (!hs) return;
      // Nothing has been written to the client at this point, so this step can finish only if the
      // client sends its messages without waiting for a handshake in return.
      if (beforeAnswer) beforeAnswer(*this, w);
      (void)w.WriteHandshake(wire::InfoHashOf(*hs), wire::MakePeerID());
      // An extension handshake goes out in both cases. With namesSync false it names just another
      // extension, so the client meets a working peer that lacks quorl_sync rather than a broken
      // connection.
      if (namesSync)
        (void)w.ExtHandshake({{"quorl_sync", 1}});
      else
        (void)w.ExtHandshake({{"ut_other", 3}});
      script(*this, w);
      (void)(*c)->Close();
    });
  }
  // The listener is closed first because the task may still sit in Accept, and Join would then
  // wait for a client that never comes. The join itself is needed because the task uses this
  // object's members. A running script is waited for, up to the connection's deadline. Join can
  // run a second time here, since some tests have already joined the task to read got.
  ~Scripted() {
    (void)ln->Close();
    task.Join();
  }
  // The next sync message from the client, recorded.
  std::optional<bencode::Dict> Read(wire::Conn& w) {
    for (;;) {
      auto e = w.ReadExt();
      if (!e) return std::nullopt;
      // Id 0 is the extension handshake itself, not a sync message. Leaving it out lets tests
      // compare got with the exact list of requests.
      if (e->ID == 0) continue;
      std::lock_guard lk(mu);
      got.push_back(e->Dict);
      return e->Dict;
    }
  }
  // Reads until a message of that kind.
  std::optional<bencode::Dict> Until(wire::Conn& w, std::string_view kind) {
    // Messages of other kinds are passed over but still land in got, because Read records them. An
    // empty result means the connection ended or timed out first, so scripts check it before they
    // answer.
    for (;;) {
      auto m = Read(w);
      if (!m || TextOf(*m, "t") == kind) return m;
    }
  }
};

// ============================================= answers of every request kind

TEST(RequestKinds, UnsetHooksAnswerWithTheirRefusals) {
  Node n("unset", false);
  struct Case {
    bencode::Dict ask;
    // The field that carries the refusal differs by request: "error" for pull, query and
    // rendezvous, "err" for recall, docfind and the channel requests, "msg" for replicate and
    // update-now. key names the one to look at.
    std::string kind, key, want;
  };
  const std::vector<Case> cases = {
      {{{"t", "pull"}, {"hash", "ab"}, {"port", 1}}, "pull-done", "error", "push not supported"},
      {{{"t", "query"}, {"id", 7}, {"sql", "select 1"}, {"views", "[]"}},
       "query-result",
       "error",
       "peer does not serve SQL (serve --sql)"},
      {{{"t", "recall"}, {"collection", "c"}}, "recall-result", "err", "this node does not support recall"},
      {{{"t", "docfind"}, {"collection", "c"}}, "docfind-result", "err", "this node does not support docfind"},
      {{{"t", "replicate"}, {"table", "t1"}}, "replicate-result", "msg", "this node does not support replicate"},
      {{{"t", "update-now"}}, "update-now-result", "msg", "this node does not support update-now"},
      {{{"t", "chan-put"}, {"channel", "c"}, {"msgs", "[]"}},
       "chan-put-result",
       "err",
       "channels need the secure wire: this connection proved no node id"},
      {{{"t", "chan-wait"}, {"channel", "c"}}, "chan-wait-result", "err",
       "channels need the secure wire: this connection proved no node id"},
      {{{"t", "rendezvous"}, {"target", "x"}, {"addr", "10.0.0.9:7000"}}, "punch-error", "error",
       "this node does not relay"},
  };
  // All cases share one session, so each one after the first also shows that the refusal before it
  // left the session open.
  Raw r = openPlain(n.Port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(r.Send(c.ask));
    auto m = r.Next(c.kind);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(TextOf(*m, c.key), c.want);
    // A query's answer carries two more fields. The id is echoed from the request, and retry is 1
    // because this node merely lacks SQL, so asking again elsewhere may succeed.
    if (c.kind == "query-result") {
      EXPECT_EQ(IntOf(*m, "retry"), 1);
      EXPECT_EQ(IntOf(*m, "id"), 7);
    }
  }
  // "connect" without a hook gets no answer: the next answer is the estimate's.
  ASSERT_TRUE(r.Send({{"t", "connect"}, {"node", "x"}, {"addr", "10.0.0.9:7000"}}));
  ASSERT_TRUE(r.Send({{"t", "estimate"}, {"shape", "s"}, {"n", 3}}));
  // Messages are read one by one and nothing but the handshake and a hello is passed over, so an
  // answer to "connect" would arrive here first and fail the comparison of kinds.
  for (;;) {
    auto e = r.w->ReadExt();
    ASSERT_TRUE(e);
    const std::string kind = TextOf(e->Dict, "t");
    if (e->ID == 0 || kind == "hello") continue;
    ASSERT_EQ(kind, "estimated");
    // The answer gives its time in milliseconds: the default of -1 seconds, which stands for no
    // estimate, travels as -1 * 1000 = -1000.
    EXPECT_EQ(IntOf(e->Dict, "ms"), -1000);
    EXPECT_EQ(IntOf(e->Dict, "take"), 0);
    break;
  }
  // "sub" on a plain connection is refused and ends the session.
  ASSERT_TRUE(r.Send({{"t", "sub"}, {"colls", bencode::List{"a"}}}));
  auto m = r.Next("sub-refused");
  ASSERT_TRUE(m);
  EXPECT_EQ(TextOf(*m, "why"), "subscriptions need the secure wire and a node that serves them");
  EXPECT_TRUE(r.Ended());
}

// The hooks run on the server's tasks, so they store what they were given under mu and the test
// compares it after the matching answer has come. Recall, docfind and the channel requests go over
// one secure session; update-now, replicate and estimate use the one-shot clients, which open a
// connection of their own for each call.
TEST(RequestKinds, HooksSeeTheRequestAndShapeTheAnswer) {
  std::mutex mu;
  RecallAsk recallSeen;
  DocFindAsk docSeen;
  std::string chanNode;
  std::vector<int64_t> waits;
  // The hooks hold references to the locals above. The node is declared after them and so is
  // destroyed before them; moving it up would let a hook outlive what it writes to.
  Node n("hooks", true, [&](Server& s) {
    s.OnRecall = [&](const RecallAsk& a) {
      std::lock_guard lk(mu);
      recallSeen = a;
      return RecallAnswer{"p1", 4, 9, ""};
    };
    s.OnDocFind = [&](const DocFindAsk& a) {
      std::lock_guard lk(mu);
      docSeen = a;
      // Rows and an error are returned together on purpose of the check below: an error text does
      // not keep the other fields out of the answer.
      return DocFindAnswer{"[{}]", "[0.5]", "[1]", 1, "bad"};
    };
    s.OnReplicate = [](const std::string& t) { return "replicated " + t; };
    s.OnUpdateNow = [] { return std::string("updating"); };
    // Take depends on the n that arrived, so the client's n of 3 must come back as 4. The seconds
    // cross the wire as milliseconds, 1500 here, and the client turns them back into 1.5.
    s.OnEstimate = [](const std::string&, int64_t n, int64_t) { return EstimateAnswer{n + 1, 1.5}; };
    s.OnChanPut = [&](const std::string& node, const std::string&, const std::string&) {
      std::lock_guard lk(mu);
      chanNode = node;
      return ChanPutAnswer{"3", ""};
    };
    s.OnChanWait = [&](const std::string&, const std::string&, int64_t, int64_t wait) {
      std::lock_guard lk(mu);
      waits.push_back(wait);
      return ChanWaitAnswer{"[]", ""};
    };
  });
  Store me = Store::New("hooks-client");
  Raw r = Raw::Dial(n.Port());
  // The secure wire has to be in place before the session is opened on it. The id proven there is
  // what the channel hooks receive as the node; on a plain connection the same requests are
  // refused.
  r.Secure(me);
  r.Open();
  r.AwaitExt();

  ASSERT_TRUE(r.Send({{"t", "recall"}, {"collection", "notes"}, {"text", "q"}, {"k", 5}, {"scatter", 1},
                      {"fromNode", "f"}, {"agent", "a"}}));
  auto m = r.Next("recall-result");
  ASSERT_TRUE(m);
  EXPECT_EQ(TextOf(*m, "previews"), "p1");
  EXPECT_EQ(IntOf(*m, "embedMs"), 4);
  EXPECT_EQ(IntOf(*m, "queryMs"), 9);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(recallSeen.Collection, "notes");
    EXPECT_EQ(recallSeen.K, 5);
    // Bencode has no booleans, so flags such as scatter and count travel as the integer 1 and
    // reach the hook as true.
    EXPECT_TRUE(recallSeen.Scatter);
    EXPECT_EQ(recallSeen.Agent, "a");
  }

  ASSERT_TRUE(r.Send({{"t", "docfind"}, {"collection", "c"}, {"filter", "{}"}, {"limit", 2}, {"count", 1}}));
  m = r.Next("docfind-result");
  ASSERT_TRUE(m);
  EXPECT_EQ(TextOf(*m, "dists"), "[0.5]");
  EXPECT_EQ(IntOf(*m, "n"), 1);
  EXPECT_EQ(TextOf(*m, "err"), "bad");
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(docSeen.Count);
    EXPECT_EQ(docSeen.Limit, 2);
  }

  ASSERT_TRUE(r.Send({{"t", "chan-put"}, {"channel", "inbox"}, {"msgs", "[]"}}));
  m = r.Next("chan-put-result");
  ASSERT_TRUE(m);
  EXPECT_EQ(TextOf(*m, "acked"), "3");
  EXPECT_EQ(TextOf(*m, "err"), "");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(chanNode, me.ID());  // the proven id, not a claimed one
  }
  // The wait is kept between 0 and 60,000 ms, otherwise 25,000.
  for (int64_t w : {int64_t(90000), int64_t(-1), int64_t(60000)}) {
    ASSERT_TRUE(r.Send({{"t", "chan-wait"}, {"channel", "inbox"}, {"wait", w}}));
    ASSERT_TRUE(r.Next("chan-wait-result"));
  }
  {
    std::lock_guard lk(mu);
    // 90000 and -1 lie outside the range and both become the default, not the nearest bound; 60000
    // is the upper bound itself and is kept. Reading each answer before sending the next request
    // keeps this list in order and complete.
    EXPECT_EQ(waits, (std::vector<int64_t>{25000, 25000, 60000}));
  }

  auto up = UpdateNowPeer("127.0.0.1", n.Port(), "lib", 5s, me.Sec(n.st.ID()));
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(*up, "updating");
  auto rep = ReplicatePeer("127.0.0.1", n.Port(), "lib", "orders", 5s, me.Sec(n.st.ID()));
  ASSERT_TRUE(rep) << rep.error().Message();
  EXPECT_EQ(*rep, "replicated orders");
  auto est = EstimatePeer("127.0.0.1", n.Port(), "lib", "scan", 3, 500, 5s, me.Sec(n.st.ID()));
  ASSERT_TRUE(est) << est.error().Message();
  EXPECT_EQ(est->Take, 4);
  EXPECT_DOUBLE_EQ(est->Seconds, 1.5);
}

// Two outcomes that must stay apart: a peer without an estimator still answers, so the call
// succeeds with Take 0 and -1 seconds, while a peer without the sync extension makes the call
// fail.
TEST(RequestKinds, EstimateWithoutAHookAndClientsThatMeetNoSyncExtension) {
  Node n("est", false);
  auto est = EstimatePeer("127.0.0.1", n.Port(), "lib", "scan", 3, 500, 5s, std::nullopt);
  ASSERT_TRUE(est) << est.error().Message();
  EXPECT_EQ(est->Take, 0);
  EXPECT_DOUBLE_EQ(est->Seconds, -1);

  // Reading once keeps the connection open until the client sends something or hangs up, so the
  // client's error comes from the handshake it read and not from an early close.
  auto none = [](Scripted&, wire::Conn& w) { (void)w.ReadExt(); };
  {
    Scripted p(none, false);
    auto r = EstimatePeer("127.0.0.1", p.port, "lib", "s", 1, 1, 5s, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "peer does not support quorl_sync");
  }
  {
    Scripted p(none, false);
    auto r = Peek("127.0.0.1", p.port, "lib", {}, 5s, std::nullopt, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "peer does not support quorl_sync");
  }
  {
    Scripted p(none, false);
    auto r = QueryPeer("127.0.0.1", p.port, "lib", "select 1", {}, TempDir("q") + "/spill", 5s, 0, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "peer does not support quorl_sync");
    ASSERT_TRUE(b::As<QueryError>(r.error()));
    // QueryPeer wraps even this early failure in a QueryError. It counts as retryable because the
    // query never ran.
    EXPECT_TRUE(b::As<QueryError>(r.error())->Retryable);
  }
}

TEST(RequestKinds, RendezvousPutsTheObservedAddressFirst) {
  std::mutex mu;
  std::vector<std::vector<std::string>> seen;
  Node n("rdv", false, [&](Server& s) {
    s.OnRendezvous = [&](const std::string& target, const std::vector<std::string>& addrs, uint32_t token)
        -> b::Result<std::vector<std::string>> {
      std::lock_guard lk(mu);
      (void)token;
      // Recorded before the target is looked at, so the request that ends in an error is in the
      // list too.
      seen.push_back(addrs);
      if (target == "gone") return b::Failf("no such node");
      return std::vector<std::string>{"192.0.2.1:9000", "192.0.2.2:9000"};
    };
  });
  Raw r = openPlain(n.Port());
  ASSERT_TRUE(r.Send({{"t", "rendezvous"}, {"target", "t"}, {"addr", "10.0.0.9:7000"}, {"token", 0xfffffffe}}));
  auto m = r.Next("connect");
  ASSERT_TRUE(m);
  EXPECT_EQ(TextOf(*m, "node"), "t");
  EXPECT_EQ(TextOf(*m, "addr"), "192.0.2.1:9000");
  // The token uses the full range of an unsigned 32-bit number. 0xfffffffe is 4294967294, which
  // would turn negative if any step kept it in a signed 32-bit integer.
  EXPECT_EQ(IntOf(*m, "token"), 0xfffffffe);
  ASSERT_TRUE(r.Send({{"t", "rendezvous"},
                      {"target", "gone"},
                      {"addrs", bencode::List{"127.0.0.1:7000", "10.0.0.9:7000"}}}));
  m = r.Next("punch-error");
  ASSERT_TRUE(m);
  EXPECT_EQ(TextOf(*m, "error"), "no such node");
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"127.0.0.1:7000", "10.0.0.9:7000"}));
  EXPECT_EQ(seen[1], (std::vector<std::string>{"127.0.0.1:7000", "10.0.0.9:7000"}));  // already listed
}

// ================================================================ connect

TEST(RequestConnect, TakenFromThisMachineOrAProvenNodeOnly) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Introduction> calls;
  Store host = Store::New("connect-host");
  Lines log;
  Server srv;
  srv.Library = "lib";
  srv.Identity = host.Identity();
  srv.PrivSeed = host.Seed();
  srv.Pub = host.Pub();
  srv.Log = log.Log();
  srv.OnConnect = [&](const Introduction& in) {
    std::lock_guard lk(mu);
    calls.push_back(in);
    cv.notify_all();
    return b::Status{};
  };
  // The acknowledgement does not wait for the hook, which runs on a task of its own, so the test
  // waits for the call instead of reading the list at once. The predicate is checked under the
  // lock, so a call that came before the wait began is counted. The count covers the whole test,
  // not one block.
  auto waitCalls = [&](size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return calls.size() >= n; });
  };
  // Serves one connection as if it came from the given address. The client really connects over
  // loopback, and this is how the test plays a peer on another machine.
  auto serveAs = [&](const std::string& remote) { return ServeOneAs(srv, remote); };
  // The number 5 among the addresses is not a text. It is left out, so the hook gets the one
  // address before it and the request still counts as valid.
  const bencode::Dict ask{{"t", "connect"},
                          {"node", "n1"},
                          {"addrs", bencode::List{"198.51.100.7:4000", 5}},
                          {"token", 77}};

  {  // From another machine over the plain wire: refused, nothing punched.
    auto [port, task] = serveAs("203.0.113.5:4000");
    Raw r = openPlain(port);
    ASSERT_TRUE(r.Send(ask));
    auto m = r.Next("punch-error");
    ASSERT_TRUE(m);
    EXPECT_EQ(TextOf(*m, "error"), "connect is taken only from this machine or a proven node");
    EXPECT_TRUE(log.Has("refused connect from 203.0.113.5:4000"));
    (void)r.c->Close();
  }
  {  // From this machine: acknowledged and punched.
    // Port 0 lets the system choose a free port. Listen stores the chosen one in srv.Port, so the
    // client must read it after Listen and not before.
    srv.Port = 0;
    ASSERT_TRUE(srv.Listen());
    b::Task serving([&] { (void)srv.Serve(); });
    Raw r = openPlain(srv.Port);
    ASSERT_TRUE(r.Send(ask));
    auto m = r.Next("connect");
    ASSERT_TRUE(m);
    EXPECT_EQ(IntOf(*m, "ack"), 1);
    ASSERT_TRUE(waitCalls(1));
    ASSERT_TRUE(r.Send({{"t", "connect"}, {"node", "n1"}}));
    m = r.Next("punch-error");
    ASSERT_TRUE(m);
    EXPECT_EQ(TextOf(*m, "error"), "connect message names no address to punch to");
    (void)r.c->Close();
    // Close comes before Join because Serve returns only once the server is closed; the other way
    // round the test would hang.
    srv.Close();
    serving.Join();
  }
  {
    std::lock_guard lk(mu);
    // Exactly one call: neither the request refused because of its remote address nor the one that
    // named no address reached the hook.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].NodeID, "n1");
    EXPECT_EQ(calls[0].Addrs, std::vector<std::string>{"198.51.100.7:4000"});
    EXPECT_EQ(calls[0].Addr(), "198.51.100.7:4000");
    EXPECT_EQ(calls[0].Token, 77u);
  }
  {  // From another machine, but the secure wire proved the node: accepted.
    auto [port, task] = serveAs("203.0.113.5:4000");
    Store other = Store::New("connect-other");
    Raw r = Raw::Dial(port);
    r.Secure(other);
    r.Open();
    r.AwaitExt();
    ASSERT_TRUE(r.Send(ask));
    auto m = r.Next("connect");
    ASSERT_TRUE(m);
    EXPECT_EQ(IntOf(*m, "ack"), 1);
    EXPECT_TRUE(waitCalls(2));
    (void)r.c->Close();
  }
}

// On a node with an access guard, a session from this machine that proved no id may send "connect"
// and nothing else. The test first checks the message and a successful one-shot request, then
// sends other requests and expects the session to end.
TEST(RequestConnect, AGuardedNodeTakesALonePunchRequestFromThisMachine) {
  // The guard would admit anyone it is asked about; an unproven session is
  // never asked about.
  class AdmitAll final : public AccessGuard {
   public:
    Admission Admit(const std::string&) override { return {nullptr, true, ""}; }
    std::unique_ptr<stream::Listener> Listener(std::unique_ptr<stream::Listener> ln) override { return ln; }
    Verdict NodeOK(const std::string&) override { return {true, ""}; }
  };
  // A punch's task may outlive the server and this test (it runs on the
  // process's threads), so what it records is shared with it.
  struct Calls {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Introduction> got;
  };
  auto shared = std::make_shared<Calls>();
  std::mutex& mu = shared->mu;
  std::condition_variable& cv = shared->cv;
  std::vector<Introduction>& calls = shared->got;
  Node n("guarded", true, [shared](Server& s) {
    s.Access = std::make_shared<AdmitAll>();
    s.OnConnect = [shared](const Introduction& in) {
      std::lock_guard lk(shared->mu);
      shared->got.push_back(in);
      shared->cv.notify_all();
      return b::Status{};
    };
  });
  AppendOps(*n.st.R, 3, "a");

  // The one-shot request a join and an accepted reply code send.
  const bencode::Dict want{{"t", "connect"},
                           {"node", "n1"},
                           {"addrs", bencode::List{"198.51.100.7:4000", "192.0.2.8:5000"}},
                           {"token", 4294967294},
                           {"addr", "198.51.100.7:4000"}};
  // The whole dictionaries are compared, so an extra or missing key fails as well. "addr" repeats
  // the first entry of "addrs", and the token 4294967294 is 0xfffffffe written as a decimal.
  EXPECT_EQ(bencode::Value(ConnectMessage("n1", {"198.51.100.7:4000", "192.0.2.8:5000"}, 0xfffffffe)),
            bencode::Value(want));
  auto ans = RequestOnce("127.0.0.1", n.Port(), "lib", ConnectMessage("n1", {"198.51.100.7:4000"}, 0xfffffffe), 5s);
  ASSERT_TRUE(ans) << ans.error().Message() << n.log.All();
  EXPECT_EQ(TextOf(*ans, "t"), "connect");
  EXPECT_EQ(IntOf(*ans, "ack"), 1);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return !calls.empty(); }));
    EXPECT_EQ(calls[0].NodeID, "n1");
    EXPECT_EQ(calls[0].Addrs, std::vector<std::string>{"198.51.100.7:4000"});
    EXPECT_EQ(calls[0].Token, 0xfffffffeu);
  }

  // Anything else such a session asks ends it, before or after a punch
  // request: nothing of the library is served.
  struct Case {
    const char* name;
    std::vector<bencode::Dict> asks;  // the last one is refused
  };
  const std::vector<Case> cases = {
      {"a hello", {HelloOf("claims-any-id")}},
      {"ops after a punch request",
       {ConnectMessage("n1", {"198.51.100.7:4000"}, 1), {{"t", "vector"}, {"v", "{}"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw r = openPlain(n.Port());
    // Sends every request but the last and waits for its acknowledgement. For the lone hello the
    // loop does not run. Writing i + 1 < size avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < c.asks.size(); ++i) {
      ASSERT_TRUE(r.Send(c.asks[i]));
      ASSERT_TRUE(r.Next("connect"));
    }
    ASSERT_TRUE(r.Send(c.asks.back()));
    EXPECT_TRUE(r.Ended());
  }
  EXPECT_TRUE(n.log.WaitFor("refused unproven peer from 127.0.0.1:")) << n.log.All();
  EXPECT_TRUE(n.log.Has("may only ask for a punch, not \"hello\"")) << n.log.All();
  EXPECT_TRUE(n.log.Has("may only ask for a punch, not \"vector\"")) << n.log.All();
}

// ================================================================== query

TEST(RequestQuery, ResultFileIsSentInPartsWithProgressAndDeleted) {
  ::setenv("QUORL_QUERY_PROGRESS_EVERY", "1", 1);
  const std::string dir = TempDir("query-src");
  std::mutex mu;
  std::vector<std::string> made;
  std::vector<ViewSpec> seenViews;
  std::map<std::string, std::string> results;  // by SQL, the last file written
  // The slow query ends once the client has seen two progress lines: the
  // event the check waits for, not a time the machine may overrun.
  std::mutex progressMu;
  std::condition_variable progressCv;
  int progressSeen = 0;
  Node n("query", false, [&](Server& s) {
    s.OnQuery = [&](const std::string& sql, const std::vector<ViewSpec>& views, int64_t threads) {
      std::lock_guard lk(mu);
      seenViews = views;
      QueryOutcome o;
      if (sql == "fail") {
        o.Err = b::Error::New(std::string(10000, 'x'));
        // The flag depends on the thread count, so one SQL text covers both values of "retry" and
        // also shows that "threads" reached the hook.
        o.Retryable = threads == 2;
        return o;
      }
      if (sql == "slow") {
        // mu stays locked during this wait, so whoever reports progress must not take mu: the test
        // would block on it, the count would never reach 2, and both sides would stand still until
        // the limit. That is why the count has a mutex of its own, taken after mu here.
        std::unique_lock plk(progressMu);
        progressCv.wait_for(plk, 300s, [&] { return progressSeen >= 2; });
      }
      // Each query that writes a file also adds it to made, so the size gives a fresh name every
      // time and no result overwrites an earlier one.
      o.Path = dir + "/result-" + std::to_string(made.size());
      // The SQL text picks the size: 20 MiB needs several parts, kQueryPart fills exactly one,
      // "empty" has none, and any other text, such as "slow" or "x", gets 5 bytes.
      const size_t size = sql == "big" ? (20u << 20) : sql == "part" ? kQueryPart : sql == "empty" ? 0 : 5;
      std::string data = writeFile(o.Path, size);
      results[sql] = data;
      made.push_back(o.Path);
      o.InRows = 42;
      return o;
    };
  });
  const std::vector<ViewSpec> views = {{"v1", {"h1", "h2"}, {"/p1"}, {{"k", "v"}}}, {"v2", {"h3"}, {}, {}}};

  // Generous limits: on a loaded machine 20 MiB under the sanitizers take
  // their time, and what is checked does not depend on it.
  Raw r = openPlain(n.Port(), 300s);
  ASSERT_TRUE(r.Send({{"t", "query"}, {"id", 5}, {"sql", "big"}, {"views", ViewsJSON(views)}}));
  std::vector<int64_t> seqs;
  int64_t sum = 0;
  for (;;) {
    auto e = r.w->ReadExt();
    ASSERT_TRUE(e) << e.error().Message();
    const std::string kind = TextOf(e->Dict, "t");
    if (kind == "query-part") {
      EXPECT_EQ(IntOf(e->Dict, "id"), 5);
      seqs.push_back(IntOf(e->Dict, "seq"));
      const auto part = TextOf(e->Dict, "data").size();
      EXPECT_LE(part, kQueryPart);
      sum += int64_t(part);
    } else if (kind == "query-result") {
      EXPECT_EQ(IntOf(e->Dict, "ok"), 1);
      EXPECT_EQ(IntOf(e->Dict, "spilled"), 1);
      EXPECT_EQ(IntOf(e->Dict, "bytes"), 20 << 20);
      // v1 has two hashes and one path, v2 has one hash: 2 + 1 + 1 = 4. The client compares this
      // number with its own count to notice a peer that left members out.
      EXPECT_EQ(IntOf(e->Dict, "members"), 4);  // hashes and paths over all views
      EXPECT_EQ(IntOf(e->Dict, "inRows"), 42);
      break;
    }
  }
  // Parts are numbered from 0 without gaps for each query. Together with the sum of 20971520 bytes
  // this shows that nothing was lost or sent twice.
  EXPECT_EQ(seqs, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(sum, 20 << 20);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(seenViews.size(), 2u);
    EXPECT_EQ(seenViews[0].Paths, std::vector<std::string>{"/p1"});
    EXPECT_EQ(seenViews[0].From.at("k"), "v");
  }
  // The path is copied under a lock that ends with this statement. The next query's hook takes mu
  // too, so holding it longer would keep that query from running.
  const std::string bigResult = [&] {
    std::lock_guard lk(mu);
    return made.back();
  }();
  // The log counts differently from the answer: its 3 matches the hashes h1, h2 and h3, without
  // the path /p1.
  EXPECT_TRUE(n.log.Has("sql partial: 3 member(s)"));

  // A slow query keeps the session alive with progress lines before its parts.
  ASSERT_TRUE(r.Send({{"t", "query"}, {"id", 6}, {"sql", "slow"}, {"views", "[]"}}));
  int progress = 0;
  for (;;) {
    auto e = r.w->ReadExt();
    ASSERT_TRUE(e);
    const std::string kind = TextOf(e->Dict, "t");
    if (kind == "query-progress") {
      EXPECT_EQ(IntOf(e->Dict, "id"), 6);
      ++progress;
      std::lock_guard plk(progressMu);
      progressSeen = progress;
      progressCv.notify_all();
    } else if (kind == "query-part") {
      EXPECT_GE(progress, 2);
    } else if (kind == "query-result") {
      break;
    }
  }
  EXPECT_GE(progress, 2);
  // The server removes a result file after its answer; the session takes
  // the next query only once that is done, so by now it is gone.
  EXPECT_FALSE(exists(bigResult));

  // A failure sends the first 4,000 bytes of its text; retry when the hook said so.
  for (int64_t threads : {int64_t(2), int64_t(0)}) {
    ASSERT_TRUE(r.Send({{"t", "query"}, {"id", 8}, {"sql", "fail"}, {"views", "[]"}, {"threads", threads}}));
    auto m = r.Next("query-result");
    ASSERT_TRUE(m);
    EXPECT_EQ(TextOf(*m, "error"), std::string(4000, 'x'));
    EXPECT_EQ(IntOf(*m, "retry"), threads == 2 ? 1 : 0);
  }
  // The text is valid JSON but an object, and views must be a list, so the query is answered with
  // the parse error of ParseViews instead of a result.
  ASSERT_TRUE(r.Send({{"t", "query"}, {"id", 9}, {"sql", "x"}, {"views", "{\"not\":\"a list\"}"}}));
  auto m = r.Next("query-result");
  ASSERT_TRUE(m);
  EXPECT_EQ(TextOf(*m, "error"), "bad views");

  // The client writes the parts into its spill file, whole whatever the
  // size: none, less than a part, exactly one, several.
  const std::string spill = TempDir("query-dst") + "/spill";
  for (const char* sql : {"empty", "x", "part", "big"}) {
    SCOPED_TRACE(sql);
    auto q = QueryPeer("127.0.0.1", n.Port(), "lib", sql, views, spill, 300s, 0, std::nullopt);
    ASSERT_TRUE(q) << q.error().Message();
    const std::string want = [&] {
      std::lock_guard lk(mu);
      return results.at(sql);
    }();
    EXPECT_EQ(q->Bytes, int64_t(want.size()));
    EXPECT_EQ(q->InRows, 42);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, up to
    // 20 MiB each.
    EXPECT_TRUE(readFile(spill) == want);
  }
  // A peer failure removes the spill file and carries the retry flag.
  auto f = QueryPeer("127.0.0.1", n.Port(), "lib", "fail", {}, spill, 300s, 2, std::nullopt);
  ASSERT_FALSE(f);
  ASSERT_TRUE(b::As<QueryError>(f.error()));
  EXPECT_TRUE(b::As<QueryError>(f.error())->Retryable);
  // The "big" run above left its result at this very path, so the failed call must have removed
  // the file and not merely avoided creating one.
  EXPECT_FALSE(exists(spill));
  ::unsetenv("QUORL_QUERY_PROGRESS_EVERY");
}

// The scripted peer sends one part of 1000 bytes before things go wrong, so the client already has
// data to spill when it fails. A lost connection is retryable; an error from the peer without a
// "retry" field and a wrong member count are not.
TEST(RequestQuery, AFailureHalfwayLeavesNoSpillFile) {
  const std::string dir = TempDir("query-half");
  struct Case {
    std::string name;
    std::function<void(Scripted&, wire::Conn&)> script;
    std::vector<ViewSpec> views;
    std::string msg;
    bool retryable;
  };
  auto onePart = [](wire::Conn& w) {
    (void)w.WriteExt(1, {{"t", "query-part"}, {"id", 1}, {"seq", 0}, {"data", std::string(1000, 'r')}});
  };
  const std::vector<Case> cases = {
      {"cut off",
       [&](Scripted& p, wire::Conn& w) {
         // After the part the script simply returns, and Scripted closes the connection. The
         // client is still waiting for "query-result" and sees the end of the stream instead.
         if (p.Until(w, "query")) onePart(w);
       },
       {},
       "mid-query: EOF",
       true},
      {"peer fails after a part",
       [&](Scripted& p, wire::Conn& w) {
         if (!p.Until(w, "query")) return;
         onePart(w);
         (void)w.WriteExt(1, {{"t", "query-result"}, {"id", 1}, {"error", "out of memory"}});
       },
       {},
       "out of memory",
       false},
      {"peer dropped members",
       [&](Scripted& p, wire::Conn& w) {
         // The client sent two hashes in a, and one hash and one path in b, which makes 4 members.
         // The peer reports 3, so the result is rejected although it says ok, because rows could
         // be missing from it.
         if (!p.Until(w, "query")) return;
         onePart(w);
         (void)w.WriteExt(1, {{"t", "query-result"}, {"id", 1}, {"ok", 1}, {"members", 3}});
       },
       {{"a", {"h1", "h2"}, {}, {}}, {"b", {"h3"}, {"/p"}, {}}},
       "peer bound 3 of 4 member(s) \u2014 it dropped part of the query",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted p(c.script);
    const std::string spill = dir + "/spill";
    auto r = QueryPeer("127.0.0.1", p.port, "lib", "select 1", c.views, spill, 5s, 0, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.msg);
    ASSERT_TRUE(b::As<QueryError>(r.error()));
    EXPECT_EQ(b::As<QueryError>(r.error())->Retryable, c.retryable);
    EXPECT_FALSE(exists(spill));
  }
  {  // Only hashes: a result without "members" is taken; no part gives 0 bytes.
    Scripted p([](Scripted& s, wire::Conn& w) {
      if (s.Until(w, "query"))
        (void)w.WriteExt(1, {{"t", "query-result"}, {"id", 1}, {"ok", 1}, {"inRows", 3}});
    });
    auto r = QueryPeer("127.0.0.1", p.port, "lib", "s", {{"a", {"h1"}, {}, {}}}, dir + "/none", 5s, 4, std::nullopt);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Bytes, 0);
    EXPECT_EQ(r->InRows, 3);
    // The script's task has not been joined yet, so got is read under its lock.
    std::lock_guard lk(p.mu);
    ASSERT_FALSE(p.got.empty());
    EXPECT_EQ(IntOf(p.got.back(), "threads"), 4);
    // A QueryPeer connection carries one query, numbered 1, which is why the scripted answers in
    // this test use id 1.
    EXPECT_EQ(IntOf(p.got.back(), "id"), 1);
  }
}

// ================================================================== peek

TEST(RequestPeek, DescribesTheLibraryAndRefusesOldVersions) {
  Node n("peek", true, [](Server& s) {
    // This is the lowest version Peek accepts, so the test sits on the boundary. The second node's
    // 2.170.3 lies below it and has no leading v, which the comparison has to cope with.
    s.Identity.Version = "v2.171.0";
    s.Nodes = [] {
      return std::vector<bencode::Dict>{
          {{"node_id", "n2"}, {"name", "two"}, {"cores", 8}, {"spare", 35}, {"mem_free", 100}},
          {{"node_id", "n3"}, {"mem_free", 100}}};
    };
    s.Stores = [] { return std::vector<bencode::Dict>{{{"root", "/r"}, {"by", "me"}}}; };
  });
  Store me = Store::New("peek-client");
  auto p = Peek("127.0.0.1", n.Port(), "lib", me.Identity(), 5s, me.Sec(n.st.ID()), true);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Library, "lib");
  EXPECT_EQ(p->PeerNode, n.st.ID());
  EXPECT_EQ(p->PeerVer, "v2.171.0");
  // The node describes itself first, then come the two entries from the Nodes hook.
  ASSERT_EQ(p->Nodes.size(), 3u);
  EXPECT_TRUE(p->Nodes[0].Self);
  EXPECT_TRUE(p->Nodes[1].HasRes);
  // Spare travels as a whole number of tenths, since bencode has no fractions: 35 on the wire is
  // 3.5 here.
  EXPECT_DOUBLE_EQ(p->Nodes[1].Spare, 3.5);
  EXPECT_EQ(p->Nodes[1].MemFree, 100);
  // n3 sent mem_free but neither cores nor spare. Such an entry counts as having no resource
  // figures, and its mem_free of 100 is dropped rather than shown alone.
  EXPECT_FALSE(p->Nodes[2].HasRes);
  EXPECT_EQ(p->Nodes[2].MemFree, 0);
  ASSERT_EQ(p->Stores.size(), 1u);
  EXPECT_EQ(p->Stores[0].By, "me");
  EXPECT_FALSE(p->Shape.contains("nodes"));
  EXPECT_FALSE(p->Snapshot.empty());

  Node old("peek-old", false, [](Server& s) { s.Identity.Version = "2.170.3"; });
  auto o = Peek("127.0.0.1", old.Port(), "lib", me.Identity(), 5s, std::nullopt, false);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(),
            "the node runs 2.170.3, which cannot describe its library (v2.171.0 or later can)");
}

TEST(RequestPeek, SnapshotErrorAndEmptyLibraryName) {
  Scripted p([](Scripted& s, wire::Conn& w) {
    if (!s.Until(w, "hello")) return;
    (void)w.WriteExt(1, {{"t", "hello"}, {"node", "peer"}, {"name", "pn"}});  // no "ver": goes on
    if (!s.Until(w, "shape")) return;
    (void)w.WriteExt(1, {{"t", "shape"}, {"library", ""}, {"files", 3}});
    if (!s.Until(w, "snapshot")) return;
    (void)w.WriteExt(1, {{"t", "snapshot"}, {"error", "busy"}});
  });
  // The description had already arrived, yet a failed snapshot fails the whole call: a caller that
  // asked for the catalogue gets no partial result.
  auto r = Peek("127.0.0.1", p.port, "asked", {}, 5s, std::nullopt, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "catalog: busy");

  // This peer's version "dev" is not a number that could be compared, and it is let through like a
  // missing one. Its empty library name is replaced by the name the caller asked for.
  Scripted q([](Scripted& s, wire::Conn& w) {
    if (!s.Until(w, "hello")) return;
    (void)w.WriteExt(1, {{"t", "hello"}, {"node", "peer"}, {"ver", "dev"}});
    if (!s.Until(w, "shape")) return;
    (void)w.WriteExt(1, {{"t", "shape"}, {"library", ""}, {"files", 3}});
    (void)s.Read(w);  // a snapshot request would arrive here
  });
  auto ok = Peek("127.0.0.1", q.port, "asked", {}, 5s, std::nullopt, false);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Library, "asked");
  EXPECT_EQ(IntOf(ok->Shape, "files"), 3);
  // The script ends only after its last Read has returned, with a message or with the end of the
  // connection. Joining first makes sure that a late snapshot request would already be in got.
  q.task.Join();
  std::lock_guard lk(q.mu);
  for (const auto& m : q.got) EXPECT_NE(TextOf(m, "t"), "snapshot");
}

// ================================================================== push

TEST(RequestPush, PeerPullsFromTheServePortAndOpsTravelBothWays) {
  std::mutex mu;
  std::vector<std::string> pulls;
  std::vector<VersionVector> heldAtPull;
  // The hook needs the node's own store, which exists only once the node is built. The pointer is
  // set right after that and before the first push, the earliest moment the hook can run.
  Store* dst = nullptr;
  Node n("push-dst", false, [&](Server& s) {
    s.OnPull = [&](const std::string& hash, const std::string& host, int64_t port) -> b::Status {
      std::lock_guard lk(mu);
      pulls.push_back(b::Sprintf("%s %s %d", hash, host, port));
      // Notes what the receiving store held at the moment of the pull, which shows whether the
      // pusher's ops were applied before the hook was called.
      heldAtPull.push_back(dst->Vector());
      if (hash == "refuse") return b::Failf("no room");
      return {};
    };
  });
  dst = &n.st;
  AppendOps(*n.st.R, 3, "dst");
  Store me = Store::New("push-src");
  AppendOps(*me.R, 4, "src");
  // Copied before the push, because the push also brings the peer's ops into this store and its
  // vector then names more than its own.
  const VersionVector src = me.Vector();
  ASSERT_TRUE(PushWith("127.0.0.1", n.Port(), "lib", me.Identity(), *me.peer, "abc", 4567, std::nullopt, kRoundLimit,
                       std::nullopt));
  EXPECT_EQ(n.st.Vector(), me.Vector());
  {
    // The pull came with the vector, yet waited for the ops the peer lacked.
    std::lock_guard lk(mu);
    ASSERT_EQ(heldAtPull.size(), 1u);
    // Looking up a node that is missing from the map gives 0, so ops that had not arrived fail the
    // comparison instead of being skipped.
    for (const auto& [node, seq] : src) EXPECT_EQ(heldAtPull[0][node], seq) << node;
  }
  auto bad = PushWith("127.0.0.1", n.Port(), "lib", me.Identity(), *me.peer, "refuse", 4567, std::nullopt, kRoundLimit,
                      std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "peer pull failed: no room");
  std::lock_guard lk(mu);
  // The host is the address the server saw the pusher connect from, and the port is the serve port
  // named in the push. The refused push reached the hook as well, and its error text came back to
  // the pusher.
  EXPECT_EQ(pulls, (std::vector<std::string>{"abc 127.0.0.1 4567", "refuse 127.0.0.1 4567"}));
}

// The peer stays silent until it has read the pull. A client that waited for the handshake or the
// peer's vector before sending it would leave both sides waiting until the deadline, and the push
// would fail.
TEST(RequestPush, ThePullTravelsWithTheVectorBeforeAnyAnswer) {
  // The peer answers nothing, not even its handshake, until the pull came.
  Scripted p(
      [](Scripted& s, wire::Conn& w) {
        (void)w.WriteExt(1, {{"t", "vector"}, {"v", "{}"}});
        (void)w.WriteExt(1, {{"t", "pull-done"}, {"hash", "h"}, {"ok", 1}, {"ops", 1}});
        (void)s.Until(w, "bye");  // until the client hangs up
      },
      true, [](Scripted& s, wire::Conn& w) { (void)s.Until(w, "pull"); });
  Store me = Store::New("push-early");
  ASSERT_TRUE(PushWith("127.0.0.1", p.port, "lib", me.Identity(), *me.peer, "h", 4567, std::nullopt, kRoundLimit,
                       std::nullopt));
  p.task.Join();
  std::vector<std::string> kinds;
  for (const auto& m : p.got) kinds.push_back(TextOf(m, "t"));
  // The script kept reading until the client hung up and recorded what came, so an equal list also
  // means that nothing followed the pull.
  EXPECT_EQ(kinds, (std::vector<std::string>{"hello", "vector", "pull"}));
  EXPECT_EQ(IntOf(p.got.back(), "ops"), 1);
  EXPECT_EQ(IntOf(p.got.back(), "port"), 4567);
}

// A second pull is sent when two things hold: the peer lacked some of our ops, and its failed
// "pull-done" has no "ops" field, so it may have looked for the file before they arrived. A peer
// that did wait, or that lacked nothing, has given its final answer, and the push fails with that
// error.
TEST(RequestPush, APeerThatPulledBeforeOurOpsCameIsAskedOnceMore) {
  struct Case {
    std::string name;
    std::string theirs;       // the peer's vector
    bool waitsForOps;         // its failed pull-done says it saw our ops
    bool ok;                  // the push succeeds
    std::vector<std::string> sent;  // what the client sent, in order
  };
  Store me = Store::New("push-again");
  AppendOps(*me.R, 2, "src");
  // The pusher's own vector, sent back by the peer in the last case to say that it already holds
  // both ops.
  const std::string all = internal::VectorJSON(me.Vector());
  const std::vector<Case> cases = {
      {"older peer lacking our ops", "{}", false, true, {"hello", "vector", "pull", "ops", "pull"}},
      {"peer that waited for them", "{}", true, false, {"hello", "vector", "pull", "ops"}},
      {"peer lacking nothing", all, false, false, {"hello", "vector", "pull"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted p([&](Scripted& s, wire::Conn& w) {
      if (!s.Until(w, "pull")) return;
      (void)w.WriteExt(1, {{"t", "vector"}, {"v", c.theirs}});
      bencode::Dict failed{{"t", "pull-done"}, {"hash", "h"}, {"error", "unknown file"}};
      if (c.waitsForOps) failed.insert_or_assign("ops", 1);
      (void)w.WriteExt(1, failed);
      // Keeps reading until the client hangs up, so that got has the full order of messages. The
      // first pull was answered above, so a pull seen here is the second one, and it succeeds.
      for (;;) {
        auto m = s.Read(w);
        if (!m) return;
        if (TextOf(*m, "t") == "pull") (void)w.WriteExt(1, {{"t", "pull-done"}, {"hash", "h"}, {"ok", 1}});
      }
    });
    auto st = PushWith("127.0.0.1", p.port, "lib", me.Identity(), *me.peer, "h", 4567, std::nullopt, kRoundLimit,
                       std::nullopt);
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().Message());
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().Message(), "peer pull failed: unknown file");
    }
    // The client may be done before the script has read its last message; after the join got is
    // complete and can be read without the lock.
    p.task.Join();
    std::vector<std::string> kinds;
    for (const auto& m : p.got) kinds.push_back(TextOf(m, "t"));
    EXPECT_EQ(kinds, c.sent);
  }
}

TEST(RequestPush, InlineStreamInOneMebibytePieces) {
  const std::string dir = TempDir("push-inline");
  const std::string blob = dir + "/blob";
  // 2621440 bytes are two and a half pieces of 1048576, so the stream must have two full parts and
  // one of 524288.
  const std::string data = writeFile(blob, 2621440);
  // The message level: three parts and the end with the byte count.
  Scripted p([](Scripted& s, wire::Conn& w) {
    if (!s.Until(w, "vector")) return;
    (void)w.WriteExt(1, {{"t", "vector"}, {"v", "{}"}});
    if (!s.Until(w, "pull")) return;
    (void)w.WriteExt(1, {{"t", "pull-inline"}, {"hash", "h"}});
    if (!s.Until(w, "blob-end")) return;
    (void)w.WriteExt(1, {{"t", "pull-done"}, {"hash", "h"}, {"ok", 1}});
  });
  Store me = Store::New("push-inline-src");
  std::vector<std::pair<int64_t, int64_t>> progress;
  PushOptions opt{blob, [&](int64_t sent, int64_t total) { progress.emplace_back(sent, total); }};
  // Port 0 says there is no serve port to pull from, so the bytes have to travel over this same
  // connection. Progress reports the running total, not the size of each piece.
  ASSERT_TRUE(PushWith("127.0.0.1", p.port, "lib", me.Identity(), *me.peer, "h", 0, std::nullopt, kRoundLimit, opt));
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{
                          {1048576, 2621440}, {2097152, 2621440}, {2621440, 2621440}}));
  p.task.Join();
  std::vector<int64_t> seqs, sizes;
  // Starts at -1 so that a missing "blob-end" cannot be taken for one that reports 0 bytes.
  int64_t endBytes = -1;
  for (const auto& m : p.got) {
    if (TextOf(m, "t") == "blob-part") {
      seqs.push_back(IntOf(m, "seq"));
      sizes.push_back(int64_t(TextOf(m, "data").size()));
    }
    if (TextOf(m, "t") == "blob-end") endBytes = IntOf(m, "bytes");
  }
  EXPECT_EQ(seqs, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(sizes, (std::vector<int64_t>{1048576, 1048576, 524288}));
  EXPECT_EQ(endBytes, 2621440);

  // Against a real server that cannot dial back: the hook reads the stream.
  std::mutex mu;
  std::condition_variable told;
  std::string taken;
  std::string inlineErr;
  Node n("push-inline-dst", false, [&](Server& s) {
    // Must not be reached with port 0; if it were, this error would fail the push below.
    s.OnPull = [](const std::string&, const std::string&, int64_t) { return b::Failf("should stream"); };
    s.OnPullInline = [&](const std::string&, const NextPart& next) -> b::Status {
      std::string all;
      for (;;) {
        // Has three outcomes: an error when the stream broke or the pusher gave up, a piece of
        // data, or an empty optional at the regular end. The outer result has to be checked before
        // the inner optional.
        auto part = next();
        if (!part) {
          std::lock_guard lk(mu);
          inlineErr = part.error().Message();
          told.notify_all();
          return b::Fail(part.error());
        }
        if (!*part) break;
        all.append((*part)->begin(), (*part)->end());
      }
      std::lock_guard lk(mu);
      taken = std::move(all);
      return {};
    };
  });
  ASSERT_TRUE(PushWith("127.0.0.1", n.Port(), "lib", me.Identity(), *me.peer, "h", 0, std::nullopt, kRoundLimit, opt));
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(taken == data);
  }
  EXPECT_TRUE(n.log.Has("cannot dial 127.0.0.1:0 back, taking h\u2026 inline"));

  // An empty blob is one "blob-end" with 0 bytes.
  writeFile(dir + "/empty", 0);
  ASSERT_TRUE(PushWith("127.0.0.1", n.Port(), "lib", me.Identity(), *me.peer, "h", 0, std::nullopt, kRoundLimit,
                       PushOptions{dir + "/empty", nullptr}));
  {
    std::lock_guard lk(mu);
    // The previous push left 2621440 bytes here, so an empty string shows that the hook ran again
    // and stored an empty stream.
    EXPECT_TRUE(taken.empty());
  }

  // Without bytes to stream the pusher aborts and the server's reader says why.
  auto r = PushWith("127.0.0.1", n.Port(), "lib", me.Identity(), *me.peer, "h", 0, std::nullopt, kRoundLimit, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "peer cannot dial back and this push carries no bytes");
  std::unique_lock lk(mu);
  // The pusher can return before the server's hook has seen the abort, so the test waits for the
  // recorded text. The predicate covers a notification that came before the wait.
  ASSERT_TRUE(told.wait_for(lk, kEventWait, [&] { return !inlineErr.empty(); }));
  EXPECT_EQ(inlineErr, "pusher: pusher has no bytes to stream");
}

}  // namespace
}  // namespace quorl::sync
