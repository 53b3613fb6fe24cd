// The reverse channel hub against real servers on 127.0.0.1: channels
// opened by hand-driven peers over the secure wire, and the requests sent
// back over them.
#include <fstream>

#include "engine/merkle/merkle.h"
#include "engine/sync/internal.h"
#include "engine/sync/sync_test_util.h"

namespace quorl::sync::testing {
namespace {

// A hub behind a secure server.
struct HubNode {
  // Declared before n because the lambda given to n's constructor reads hub; members are
  // initialised in declaration order, so hub is set whenever that lambda runs.
  std::shared_ptr<ReverseHub> hub = std::make_shared<ReverseHub>();
  Node n;
  explicit HubNode(const std::string& name)
      : n(name, true, [this](Server& s) {
          hub->Log = n.log.Log();
          s.Reverse = hub;
        }) {}
  // The server stores a channel some time after the dialling end has written its open message, so
  // tests poll here before they send requests. With want false it waits for the channel to go.
  bool WaitHas(const std::string& id, bool want = true) {
    return WaitUntil([&] { return hub->Has(id) == want; });
  }
};

// The dialling end, by hand: opens a channel as `me` and answers every
// request with `answer` (which may stream parts through send).
struct Opener {
  Raw r;
  b::Task serving;
  std::mutex wmu;

  // `claim` is the node id written in the open message and `me` the identity proved on the secure
  // wire; they are separate so that a test can make them disagree. The constructor returns once
  // the message is written, not once the hub has accepted it.
  Opener(int port, const Store& me, bool secure, const std::string& claim) {
    r = Raw::Dial(port);
    if (secure) r.Secure(me);
    r.Open();
    r.AwaitExt();
    EXPECT_TRUE(r.w->WriteExt(1, {{"t", "reverse-open"}, {"node", claim}, {"name", "n"}}));
    (void)r.c->SetDeadline(stream::Time{});
  }
  using Answer = std::function<std::vector<bencode::Dict>(const bencode::Dict&)>;
  // Answers on a task of its own until a read or write fails. After this call that task is the
  // reader of the wire, so a test that wants to read requests by hand must do so before Serve.
  void Serve(Answer answer) {
    serving = b::Task([this, answer] {
      for (;;) {
        auto e = r.w->ReadExt();
        if (!e) return;
        const int64_t id = IntOf(e->Dict, "id");
        if (id == 0) continue;
        for (auto m : answer(e->Dict)) {
          // Every part of a streamed answer carries the id of the request it answers, which ties
          // the parts together on a channel shared by several requests.
          m.insert_or_assign("id", id);
          std::lock_guard lk(wmu);
          if (!r.w->WriteExt(1, m)) return;
        }
      }
    });
  }
  ~Opener() {
    (void)r.c->Close();
    // Closing the connection first makes the blocked ReadExt fail and the loop return; joining
    // before the close would wait for a read that may never end.
    serving.Join();
  }
};

TEST(ReverseHub, RequestsTravelOverAProvenChannel) {
  HubNode h("hub");
  Store me = Store::New("far");
  const std::string blob(40000, 'x');
  // A blob's address is the hex form of the merkle root over its block hashes, not a plain SHA-256
  // of its bytes.
  const auto root = merkle::PlainRoot(merkle::BlockHashes(b::AsBytes(blob)));
  const std::string hash = b::HexEncode(root);

  Opener o(h.n.Port(), me, true, me.ID());
  o.Serve([&](const bencode::Dict& m) -> std::vector<bencode::Dict> {
    const std::string t = TextOf(m, "t");
    // One empty message, not an empty list: Serve adds the id and sends it, and that alone answers
    // a ping. An empty list would send nothing and leave the caller to time out.
    if (t == "ping") return {{}};
    // The seconds come as the integer 2 for shape "int" and as the text "1.5" otherwise, so both
    // encodings are checked below.
    if (t == "estimate") return {{{"take", 3}, {"secs", TextOf(m, "shape") == "int" ? bencode::Value(2) : "1.5"}}};
    // The 7 is there to be skipped: BlobsReverse must return only the text entries, "aa" and "bb".
    if (t == "blobs") return {{{"blobs", bencode::List{"aa", 7, "bb"}}}};
    if (t == "blob") {
      if (TextOf(m, "hash") != hash)  // a blob whose bytes do not match the asked address
        return {{{"t", "blob-part"}, {"data", "forged"}}, {{"t", "blob-result"}, {"ok", 1}}};
      // Two parts of 30000 and 10000 bytes, so the fetch has to join them in order to reach 40000
      // bytes and the right root.
      return {{{"t", "blob-part"}, {"data", blob.substr(0, 30000)}},
              {{"t", "blob-part"}, {"data", blob.substr(30000)}},
              {{"t", "blob-result"}, {"ok", 1}}};
    }
    return {{{"error", "unknown " + t}}};
  });
  ASSERT_TRUE(h.WaitHas(me.ID())) << h.n.log.All();
  EXPECT_TRUE(h.n.log.WaitFor("reverse channel open from"));  // written just after the channel is stored

  EXPECT_TRUE(h.hub->PingReverse(me.ID(), 5s));
  auto est = h.hub->EstimateReverse(me.ID(), "lib", "text", 10, 100, 5s);
  ASSERT_TRUE(est) << est.error().Message();
  EXPECT_EQ(est->Take, 3);
  EXPECT_DOUBLE_EQ(est->Seconds, 1.5);
  est = h.hub->EstimateReverse(me.ID(), "lib", "int", 10, 100, 5s);
  ASSERT_TRUE(est);
  EXPECT_DOUBLE_EQ(est->Seconds, 2.0);
  auto blobs = h.hub->BlobsReverse(me.ID(), 5s);
  ASSERT_TRUE(blobs);
  EXPECT_EQ(*blobs, (std::vector<std::string>{"aa", "bb"}));
  // Do hands back the peer's answer as it came: an "error" entry in it is still a successful
  // result, and the caller has to look for it.
  auto bad = h.hub->Do(me.ID(), {{"t", "nope"}}, 5s);
  ASSERT_TRUE(bad);
  EXPECT_EQ(TextOf(*bad, "error"), "unknown nope");

  namespace fs = std::filesystem;
  const std::string dir = TempDir("hubfetch");
  fs::permissions(dir, fs::perms::owner_all);  // a private directory stays private
  // "sub" does not exist yet, so the fetch has to create it. It must come out as 0755 while the
  // existing parent keeps its own mode.
  const std::string dest = dir + "/sub/blob";
  auto n = h.hub->FetchReverse(me.ID(), hash, dest, 5s);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 40000);
  std::ifstream in(dest, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), blob);
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir + "/sub").permissions(), fs::perms(0755));
  // This time the private directory is the direct parent of the destination, the case in which a
  // fetch could most easily change its mode.
  ASSERT_TRUE(h.hub->FetchReverse(me.ID(), hash, dir + "/again", 5s));
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);

  // A well-formed address that differs from the blob's, so the answerer sends the 6 bytes of
  // "forged". They must fail the root check and leave neither the destination nor its ".incoming"
  // file behind.
  const std::string other = b::Sha256Hex("other");
  auto forged = h.hub->FetchReverse(me.ID(), other, dir + "/forged", 5s);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().Message(), "verification failed: 6 byte(s) arrived and the root does not match");
  EXPECT_FALSE(std::filesystem::exists(dir + "/forged"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/forged.incoming"));

  auto shortHash = h.hub->FetchReverse(me.ID(), hash.substr(1), dir + "/x", 5s);
  ASSERT_FALSE(shortHash);
  EXPECT_EQ(shortHash.error().Message(), "not a content address: \"" + hash.substr(1) + "\"");

  auto none = h.hub->PingReverse("nobody-at-all", 1s);
  ASSERT_FALSE(none);
  // Messages show the first 10 characters of a node id, so "nobody-at-all" appears as
  // "nobody-at-".
  EXPECT_EQ(none.error().Message(), "no reverse channel from nobody-at-");
}

TEST(ReverseHub, QueryAnswers) {
  HubNode h("hubq");
  Store me = Store::New("farq");
  Opener o(h.n.Port(), me, true, me.ID());
  o.Serve([](const bencode::Dict& m) -> std::vector<bencode::Dict> {
    const std::string sql = TextOf(m, "sql");
    if (sql == "fail")
      return {{{"t", "query-part"}, {"data", "half"}},
              {{"t", "query-result"}, {"ok", 0}, {"error", "boom"}, {"retry", 1}}};
    // This answer succeeds but has no "members" count. The hub must reject it for views that carry
    // paths and accept it for views that carry only hashes.
    if (sql == "nomembers")
      return {{{"t", "query-part"}, {"data", "abc"}}, {{"t", "query-result"}, {"ok", 1}, {"inRows", 9}}};
    return {{{"t", "query-progress"}},
            {{"t", "query-part"}, {"data", "abc"}},
            {{"t", "query-part"}, {"data", "de"}},
            {{"t", "query-result"}, {"ok", 1}, {"inRows", 9}, {"members", 2}}};
  });
  ASSERT_TRUE(h.WaitHas(me.ID()));
  const std::string dir = TempDir("hubquery");
  const std::string spill = dir + "/spill";
  const std::vector<ViewSpec> withPaths{{"v", {"h1"}, {"/p"}, {}}};
  const std::vector<ViewSpec> hashesOnly{{"v", {"h1"}, {}, {}}};

  auto ok = h.hub->QueryReverse(me.ID(), "good", withPaths, spill, 5s, 2);
  ASSERT_TRUE(ok) << ok.error().Message();
  // Only the data of the parts counts: "abc" and "de" make 5 bytes, and the progress message adds
  // none.
  EXPECT_EQ(ok->Bytes, 5);
  EXPECT_EQ(ok->InRows, 9);

  auto old = h.hub->QueryReverse(me.ID(), "nomembers", withPaths, spill, 5s, 0);
  ASSERT_FALSE(old);
  ASSERT_NE(b::As<QueryError>(old.error()), nullptr);
  EXPECT_FALSE(b::As<QueryError>(old.error())->Retryable);
  EXPECT_TRUE(h.hub->QueryReverse(me.ID(), "nomembers", hashesOnly, spill, 5s, 0));

  // Four bytes of "half" arrive before the failure. The spill path is the one the earlier queries
  // were given, so neither a partial answer nor an older one may remain there.
  auto failed = h.hub->QueryReverse(me.ID(), "fail", hashesOnly, spill, 5s, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "boom");
  EXPECT_TRUE(b::As<QueryError>(failed.error())->Retryable);
  EXPECT_FALSE(std::filesystem::exists(spill));
}

TEST(ReverseHub, SecondOpenReplacesTheFirstAndFailsItsWaiters) {
  HubNode h("hubr");
  Store me = Store::New("farr");
  // Held by pointer so that the test can end this channel at a chosen moment, after the second one
  // has replaced it.
  auto first = std::make_unique<Opener>(h.n.Port(), me, true, me.ID());
  // The first channel never answers.
  ASSERT_TRUE(h.WaitHas(me.ID()));
  b::Result<bencode::Dict> waited;
  // The 20s limit is far longer than the replacement should take; the message checked below shows
  // that the request ended because its channel closed, not because it timed out. `waited` is
  // written on this task and read only after the join.
  b::Task waiter([&] { waited = h.hub->Do(me.ID(), {{"t", "ping"}}, 20s); });
  ASSERT_TRUE(h.n.log.WaitFor("reverse channel open from"));

  // Let the request reach the first channel before the second arrives.
  auto req = first->r.Next("ping");
  ASSERT_TRUE(req) << req.error().Message();

  Opener second(h.n.Port(), me, true, me.ID());
  second.Serve([](const bencode::Dict&) -> std::vector<bencode::Dict> { return {{}}; });
  waiter.Join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "reverse channel from " + me.ID().substr(0, 10) + " closed mid-request");

  // The first channel's reader ends later; the second channel stays.
  first.reset();
  // Waits for the old channel's end to be logged before pinging: that late clean-up must remove
  // only its own channel and not the newer one stored under the same node id.
  ASSERT_TRUE(h.n.log.WaitFor("closed"));
  EXPECT_TRUE(h.hub->PingReverse(me.ID(), 5s));
  EXPECT_EQ(h.hub->Peers(), std::vector<std::string>{me.ID()});
}

TEST(ReverseHub, OpenWithoutAProvenIdIsRefused) {
  HubNode h("hubm");
  Store me = Store::New("farm");
  Store victim = Store::New("victim");

  // The real node's channel is open and answering.
  Opener real(h.n.Port(), victim, true, victim.ID());
  real.Serve([](const bencode::Dict&) -> std::vector<bencode::Dict> { return {{}}; });
  ASSERT_TRUE(h.WaitHas(victim.ID()));

  struct Case {
    const char* name;
    bool secure;
  };
  // Both cases name the victim's id. The first proves no id at all, while the second proves the id
  // of `me`, which does not match the claim.
  for (const Case& c : {Case{"plain wire claiming the victim", false}, Case{"secure wire naming another id", true}}) {
    SCOPED_TRACE(c.name);
    Opener forged(h.n.Port(), me, c.secure, victim.ID());
    (void)forged.r.c->SetDeadline(stream::After(10s));
    bool closed = false;
    for (;;) {
      auto e = forged.r.w->ReadExt();
      if (!e) {
        // Any read error except a time-out means the hub ended the connection; a time-out means it
        // was left open, and the test fails.
        closed = !b::Is(e.error(), stream::ErrTimeout);
        break;
      }
    }
    EXPECT_TRUE(closed);
    // The victim's channel is neither replaced nor shut.
    EXPECT_TRUE(h.hub->PingReverse(victim.ID(), 5s));
    EXPECT_FALSE(h.hub->Has(me.ID()));
  }
  EXPECT_TRUE(h.n.log.Has("it proved no node id on the secure wire"));
  EXPECT_TRUE(h.n.log.Has("its secure wire proved"));
}

TEST(ReverseHub, LateReplyAfterTimeOutIsDropped) {
  HubNode h("hubt");
  Store me = Store::New("fart");
  Opener o(h.n.Port(), me, true, me.ID());
  ASSERT_TRUE(h.WaitHas(me.ID()));
  auto slow = h.hub->Do(me.ID(), {{"t", "ping"}}, 200ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Message(), "reverse request to " + me.ID().substr(0, 10) + " timed out");
  // The request was written before the hub gave up on it, so it is still waiting on the wire.
  // Reading it now yields the id that the late reply has to carry.
  auto req = o.r.Next("ping");
  ASSERT_TRUE(req);
  ASSERT_TRUE(o.r.w->WriteExt(1, {{"id", IntOf(*req, "id")}}));  // late
  // Started only after the reading by hand is over. The ping then shows that a time-out and a
  // stray reply leave the channel usable.
  o.Serve([](const bencode::Dict&) -> std::vector<bencode::Dict> { return {{}}; });
  EXPECT_TRUE(h.hub->PingReverse(me.ID(), 5s));
}

}  // namespace
}  // namespace quorl::sync::testing

namespace quorl::sync::testing {
namespace {

// The keeper's pauses, recorded instead of waited out.
struct Pauses {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<b::Duration> seen;
  // The returned hook records the pause and comes back at once: true lets the keeper start its
  // next life, false tells it that it was stopped. It holds a pointer to this object, which must
  // outlive the keeper.
  std::function<bool(b::Duration, const b::Context&)> Hook() {
    return [this](b::Duration d, const b::Context& stop) {
      std::lock_guard lk(mu);
      seen.push_back(d);
      cv.notify_all();
      return !stop.Done();
    };
  }
  bool WaitCount(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return seen.size() >= n; });
  }
};

TEST(Keeper, BackOffDoublesToSixtyFourSecondsAndNeverResets) {
  // A port that refuses: every life ends at the dial.
  auto ln = stream::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  // The port is taken from a listener that is then closed, so dials to it are refused rather than
  // left hanging.
  const int port = stream::SplitHostPort((*ln)->Addr())->second;
  (*ln)->Close();
  Pauses p;
  Lines log;
  {
    // The inner block destroys the keeper before `seen` is read without its lock below.
    ReverseKeeper k;
    k.Library = "lib";
    k.Handler = [](const bencode::Dict&, const ReverseSend&) -> b::Result<std::optional<bencode::Dict>> {
      return std::nullopt;
    };
    k.Log = log.Log();
    k.Pause = p.Hook();
    k.Want("127.0.0.1", port, false);
    ASSERT_TRUE(p.WaitCount(8));
  }
  std::vector<b::Duration> want{2s, 4s, 8s, 16s, 32s, 64s, 64s, 64s};
  // The hook does not really wait, so more than eight pauses may have been recorded by now; only
  // the first eight are compared.
  EXPECT_EQ(std::vector<b::Duration>(p.seen.begin(), p.seen.begin() + 8), want);
  EXPECT_TRUE(log.Has("(retry in 1m4s)"));
}

TEST(Keeper, TargetsPinningAndCap) {
  Lines log;  // outlives the keeper's tasks
  ReverseKeeper k;
  k.Log = log.Log();
  k.Max = 2;
  k.Handler = [](const bencode::Dict&, const ReverseSend&) -> b::Result<std::optional<bencode::Dict>> {
    return std::nullopt;
  };
  // Nothing listens on these; the pause hook stops each task after one life.
  k.Pause = [](b::Duration, const b::Context& stop) { return stop.Sleep(1h); };
  // The last argument is the peer's answer: 1 asks for a channel, 0 says none is needed, and -1
  // stands for no answer and changes nothing.
  k.Apply("fe80::1", 27930, 1);
  k.Apply("10.0.0.1", 1, -1);  // no answer: nothing
  k.Want("10.0.0.2", 9, true);
  k.Apply("10.0.0.3", 9, 1);  // over the cap
  k.Want("10.0.0.4", 9, true);  // pinned: never refused
  // The list is in text order, which puts the bracketed IPv6 address after those starting with a
  // digit.
  EXPECT_EQ(k.Targets(), (std::vector<std::string>{"10.0.0.2:9 (pinned)", "10.0.0.4:9 (pinned)", "[fe80::1]:27930"}));
  EXPECT_TRUE(log.Has("reverse: at the 2-channel cap, not opening one to 10.0.0.3:9"));
  k.Apply("10.0.0.2", 9, 0);  // pinned stays
  k.Apply("fe80::1", 27930, 0);
  EXPECT_EQ(k.Targets(), (std::vector<std::string>{"10.0.0.2:9 (pinned)", "10.0.0.4:9 (pinned)"}));
  EXPECT_TRUE(log.Has("reverse: dropped the channel to [fe80::1]:27930 (it can dial us now)"));
}

// The process's virtual size in MiB: a thread that ended but was never
// joined keeps its stack mapped.
int64_t vmSizeMiB() {
  std::ifstream in("/proc/self/status");
  // For a line such as "VmSize: 204800 kB", substr(7) drops the label, stoll skips the blanks and
  // stops at the unit, and 204800 / 1024 gives 200.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmSize:")) return std::stoll(line.substr(7)) / 1024;
  return -1;
}

TEST(Keeper, ATargetComingAndGoingDoesNotPileUpThreadStacks) {
  ReverseKeeper k;
  k.Handler = [](const bencode::Dict&, const ReverseSend&) -> b::Result<std::optional<bencode::Dict>> {
    return std::nullopt;
  };
  k.Pause = [](b::Duration, const b::Context& stop) { return stop.Sleep(1h); };
  auto ln = stream::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const int port = (*ln)->Port();
  (void)(*ln)->Close();
  const int64_t before = vmSizeMiB();
  // With the usual 8 MiB thread stack on Linux, 60 threads left unjoined would keep about 480 MiB
  // mapped, well over the 200 allowed below.
  for (int i = 0; i < 60; ++i) {
    k.Apply("127.0.0.1", port, 1);
    k.Apply("127.0.0.1", port, 0);
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);
  k.Apply("127.0.0.1", port, 1);  // joins what has ended by now
  const int64_t grown = vmSizeMiB() - before;
  EXPECT_LT(grown, 200) << "MiB";
}

TEST(Keeper, ChannelOverTheSecureWireServesTheHub) {
  HubNode h("hubk");
  Store me = Store::New("keep");
  const std::string blob(20000, 'k');
  const std::string hash = b::HexEncode(merkle::PlainRoot(merkle::BlockHashes(b::AsBytes(blob))));
  // Declared after h, me, blob and hash, so it is destroyed before them; its Secure and Handler
  // callbacks hold references to them and may run until then.
  ReverseKeeper k;
  k.Library = "lib";
  k.ID = me.Identity();
  k.Secure = [&](const std::string&, int) -> std::optional<SecCfg> { return me.Sec(h.n.st.ID()); };
  // The handler can end a request in three ways: a returned dict is the final answer, a failure
  // reaches the hub as an "error" entry, and nullopt sends no reply. Parts go out through `send`
  // before the final answer.
  k.Handler = [&](const bencode::Dict& m, const ReverseSend& send) -> b::Result<std::optional<bencode::Dict>> {
    const std::string t = TextOf(m, "t");
    if (t == "ping") return bencode::Dict{};
    if (t == "blob") {
      if (auto st = send({{"t", "blob-part"}, {"data", blob}}); !st) return b::Fail(st.error());
      return bencode::Dict{{"t", "blob-result"}, {"ok", 1}};
    }
    if (t == "bad") return b::Failf("no such thing");
    return std::nullopt;  // the hub's own handshake and hello
  };
  k.Want("127.0.0.1", h.n.Port(), true);
  ASSERT_TRUE(h.WaitHas(me.ID())) << h.n.log.All();
  EXPECT_TRUE(h.hub->PingReverse(me.ID(), 5s));
  auto r = h.hub->Do(me.ID(), {{"t", "bad"}}, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(TextOf(*r, "error"), "no such thing");
  const std::string dest = TempDir("keepfetch") + "/blob";
  auto n = h.hub->FetchReverse(me.ID(), hash, dest, 5s);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 20000);
}

}  // namespace
}  // namespace quorl::sync::testing
