// The shard functions, and the subscription registry feeding real sockets
// on 127.0.0.1 (directly, and through a server's granted "sub" session).
#include <stdlib.h>

#include "engine/json/json.h"
#include "engine/sync/internal.h"
#include "engine/sync/sync_test_util.h"

namespace quorl::sync {
namespace {

using namespace testing;

// ============================================================= shards

TEST(SubsShards, HashVectors) {
  EXPECT_EQ(ShardHash(""), 2166136261u);
  EXPECT_EQ(ShardHash(""), 0x811c9dc5u);
  EXPECT_EQ(ShardHash("a"), 0xe40c292cu);
  EXPECT_EQ(ShardHash("abc"), 0x1a47e90bu);
}

TEST(SubsShards, ShardOfDoc) {
  struct Case {
    std::string doc, key;
    int64_t n, want;
  };
  const Case cases[] = {
      {R"({"_id":"abc"})", "", 1, 0},
      {R"({"_id":"abc"})", "", 0, 0},
      {R"({"x":1})", "", 4, 0},
      {R"({"_id":"abc"})", "", 4, 3},
      {R"({"_id":7})", "", 4, 0},
      {R"({"user":"a"})", "user", 2, 0},
      {R"({"user":"abc"})", "user", 2, 1},
      {R"({"user":"abc"})", "other", 2, 0},
      {"not json", "", 4, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ShardOfDoc(c.doc, c.key, c.n), c.want) << c.doc << " " << c.key;
}

TEST(SubsShards, KeyText) {
  struct Case {
    std::string raw, want;
  };
  const Case cases[] = {
      {"", ""},           {"null", ""},      {R"("abc")", "abc"},   {"42", "42"},  {"42.0", "42"},
      {"true", "true"},   {"1.5", "1.5"},    {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"(["<&>"])", R"(["\u003c\u0026\u003e"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyText(c.raw), c.want) << c.raw;
}

// ======================================================== the registry

// A stream whose writes wait at a gate the test holds: the subscriber's
// writer can be stopped part way, so its queue fills for certain.
class GateConn final : public stream::Conn {
 public:
  explicit GateConn(stream::ConnPtr c) : c_(std::move(c)) {}
  b::Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  b::Result<size_t> Write(std::span<const uint8_t> buf) override {
    {
      std::unique_lock lk(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_ || closed_; });
      --waiting_;
    }
    return c_->Write(buf);
  }
  b::Status Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return c_->Close();
  }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  b::Status SetDeadline(stream::Time t) override { return c_->SetDeadline(t); }
  b::Status SetReadDeadline(stream::Time t) override { return c_->SetReadDeadline(t); }
  b::Status SetWriteDeadline(stream::Time t) override { return c_->SetWriteDeadline(t); }

  void Hold() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits until a write is held at the gate.
  bool AwaitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return waiting_ > 0; });
  }

 private:
  stream::ConnPtr c_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true, closed_ = false;
  int waiting_ = 0;
};

// One subscriber served by `subs` on a task, over a real socket pair; the
// test reads its feed on `peer`.
struct Feed {
  std::shared_ptr<GateConn> gate;
  std::unique_ptr<wire::Conn> serverSide;
  stream::ConnPtr client;
  std::unique_ptr<wire::Conn> peer;
  b::Task task;

  Feed(Subs& subs, const std::string& node, std::vector<std::string> colls, int64_t shard = 0, int64_t shards = 1,
       std::string key = "") {
    auto ln = stream::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln);
    auto c = stream::DialTCP("127.0.0.1", (*ln)->Port(), 5s);
    EXPECT_TRUE(c);
    auto s = (*ln)->Accept();
    EXPECT_TRUE(s);
    client = *c;
    (void)client->SetDeadline(stream::After(20s));
    peer = std::make_unique<wire::Conn>(client);
    gate = std::make_shared<GateConn>(*s);
    serverSide = std::make_unique<wire::Conn>(gate);
    task = b::Task([&subs, this, node, colls, shard, shards, key] {
      subs.AdoptLane(node, *serverSide, gate, 5, colls, shard, shards, key);
    });
  }
  ~Feed() {
    (void)client->Close();
    task.Join();
  }
  // The next "pub" message.
  bencode::Dict Next() {
    auto e = peer->ReadExt();
    EXPECT_TRUE(e) << e.error().Message();
    if (!e) return {};
    EXPECT_EQ(e->ID, 5);
    return e->Dict;
  }
};

bool waitFor(const std::function<bool()>& cond) { return WaitUntil(cond); }

size_t count(const std::string& all, std::string_view part) {
  size_t n = 0;
  for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
  return n;
}

Frame frameOf(const std::string& coll, const std::string& commit, std::vector<std::string> docs) {
  return Frame{coll, commit, std::move(docs)};
}

std::vector<std::string> docsN(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(b::Sprintf(R"({"_id":"d%d"})", i));
  return out;
}

TEST(Subs, PublishToNobodyBuildsNothing) {
  Subs subs;
  auto p = subs.Publish(frameOf("c", "x", docsN(3)));
  EXPECT_EQ(p.Sent, 0);
  EXPECT_EQ(p.Dropped, 0);
  EXPECT_EQ(subs.Count(), 0);
  EXPECT_FALSE(subs.Wants("c"));
}

TEST(Subs, ThreeDroppedFramesAreReportedOnceAsGap) {
  for (int64_t depth : {0, -1}) {  // both mean the default of 512
    Lines log;
    Subs subs;
    subs.Log = log.Log();
    subs.QueueDepth = depth;
    Feed f(subs, "nodeslowsubscriber", {"c"});
    ASSERT_TRUE(waitFor([&] { return subs.Wants("c"); }));

    // The writer takes the first message and is held writing it; then the
    // queue takes exactly 512 and the next three are dropped.
    f.gate->Hold();
    EXPECT_EQ(subs.Publish(frameOf("c", "first", docsN(1))).Sent, 1);
    ASSERT_TRUE(f.gate->AwaitHeld());
    for (int i = 0; i < 512; ++i) ASSERT_EQ(subs.Publish(frameOf("c", "q", docsN(1))).Sent, 1) << i;
    for (int i = 0; i < 3; ++i) {
      auto p = subs.Publish(frameOf("c", "lost", docsN(1)));
      EXPECT_EQ(p.Sent, 0);
      EXPECT_EQ(p.Dropped, 1);
    }
    EXPECT_EQ(count(log.All(), "subs: nodeslowsu\u2026 queue full (512 frames) on c \u2014 dropping; it will heal by scan"),
              1u)
        << log.All();

    f.gate->Open();
    for (int i = 0; i < 513; ++i) {
      auto m = f.Next();
      ASSERT_EQ(m.count("gap"), 0u) << i;
      ASSERT_NE(TextOf(m, "commit"), "lost");
    }
    subs.Publish(frameOf("c", "healed", docsN(1)));
    auto m = f.Next();
    EXPECT_EQ(TextOf(m, "commit"), "healed");
    EXPECT_EQ(IntOf(m, "gap"), 3);
    subs.Publish(frameOf("c", "after", docsN(1)));
    m = f.Next();
    EXPECT_EQ(TextOf(m, "commit"), "after");
    EXPECT_EQ(m.count("gap"), 0u);

    (void)f.client->Close();
    EXPECT_TRUE(log.WaitFor("subs: nodeslowsu\u2026 gone (3 frame(s) dropped over its life)")) << log.All();
  }
}

TEST(Subs, CommitsAreCutIntoMessagesOfAtMost1000Docs) {
  Subs subs;
  Feed f(subs, "nodebulk", {"c", "d"});
  ASSERT_TRUE(waitFor([&] { return subs.Count() == 1; }));

  EXPECT_EQ(subs.Publish(frameOf("c", "big", docsN(2500))).Sent, 3);
  int64_t seen = 0;
  for (int64_t want : {1000, 1000, 500}) {
    auto m = f.Next();
    EXPECT_EQ(TextOf(m, "t"), "pub");
    EXPECT_EQ(TextOf(m, "coll"), "c");
    EXPECT_EQ(TextOf(m, "commit"), "big");
    EXPECT_EQ(IntOf(m, "n"), want);
    EXPECT_EQ(IntOf(m, "total"), 2500);
    auto docs = json::Parse(TextOf(m, "docs"));
    ASSERT_TRUE(docs && docs->is_array());
    ASSERT_EQ(static_cast<int64_t>(docs->size()), want);
    EXPECT_EQ((*docs)[0]["_id"], b::Sprintf("d%d", seen));  // commit order
    seen += want;
  }

  // No document still makes one message; no document list at all is null.
  subs.Publish(frameOf("d", "empty", {}));
  auto m = f.Next();
  EXPECT_EQ(IntOf(m, "n", -1), 0);
  EXPECT_EQ(IntOf(m, "total", -1), 0);
  EXPECT_EQ(TextOf(m, "docs"), "[]");
  subs.Publish(Frame{"d", "none", std::nullopt});
  m = f.Next();
  EXPECT_EQ(TextOf(m, "docs"), "null");
}

TEST(Subs, LanesSplitDocumentsByKey) {
  const std::vector<std::string> docs = {R"({"user":"a","i":1})", R"({"user":"abc","i":2})",
                                         R"({"user":"a","i":3})"};
  struct Case {
    int64_t shard, shards;
    std::string key;
    std::vector<int> want;  // the "i" values delivered
  };
  const Case cases[] = {
      {0, 2, "user", {1, 3}},
      {1, 2, "user", {2}},
      {2, 2, "user", {1, 2, 3}},  // out of range: the whole collection
      {0, 0, "user", {1, 2, 3}},
  };
  for (const auto& c : cases) {
    Subs subs;
    Feed f(subs, "nodelane", {"c"}, c.shard, c.shards, c.key);
    ASSERT_TRUE(waitFor([&] { return subs.Count() == 1; }));
    subs.Publish(frameOf("c", "x", docs));
    auto m = f.Next();
    auto got = json::Parse(TextOf(m, "docs"));
    ASSERT_TRUE(got);
    std::vector<int> is;
    for (const auto& d : *got) is.push_back(d["i"].get<int>());
    EXPECT_EQ(is, c.want) << c.shard << "/" << c.shards;
    EXPECT_EQ(IntOf(m, "total"), static_cast<int64_t>(c.want.size()));
  }
}

TEST(Subs, WithdrawnGrantClosesTheSubscriber) {
  Lines log;
  Subs subs;
  subs.Log = log.Log();
  std::atomic<bool> granted{true};
  subs.Grant = [&](const std::string&, const std::string&) { return granted.load(); };
  Feed f(subs, "nodewithdrawn", {"c"});
  ASSERT_TRUE(waitFor([&] { return subs.Count() == 1; }));
  EXPECT_EQ(subs.Publish(frameOf("c", "one", docsN(1))).Sent, 1);
  EXPECT_EQ(TextOf(f.Next(), "commit"), "one");

  granted = false;
  auto p = subs.Publish(frameOf("c", "two", docsN(1)));
  EXPECT_EQ(p.Sent, 0);
  EXPECT_EQ(p.Dropped, 0);
  EXPECT_TRUE(log.Has("subs: nodewithdr\u2026 no longer granted c \u2014 closing"));
  EXPECT_TRUE(waitFor([&] { return subs.Count() == 0; }));
  EXPECT_FALSE(f.peer->ReadExt());  // the feed is closed
}

// ================================================= through the server

TEST(Subs, GrantedSessionStaysOpenAsAFeed) {
  // A one-second idle limit: the feed must outlive it while quiet.
  ::setenv("QUORL_SYNC_TIMEOUT", "1", 1);
  auto subs = std::make_shared<Subs>();
  Store me = Store::New("subcli");
  subs->Grant = [id = me.ID()](const std::string& node, const std::string& coll) {
    return node == id && coll != "secret";
  };
  Node n("subsrv", true, [&](Server& s) { s.Subs = subs; });
  subs->Log = n.log.Log();

  Raw r = Raw::Dial(n.Port(), 20s);
  r.Secure(me, n.st.ID());
  r.Open();
  r.AwaitExt();
  ASSERT_TRUE(r.Send({{"t", "sub"}, {"colls", bencode::List{"c", "secret"}}}));
  auto ok = r.Next("sub-ok");
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_TRUE(waitFor([&] { return subs->Count() == 1; }));
  EXPECT_TRUE(subs->Wants("c"));
  EXPECT_FALSE(subs->Wants("secret"));
  ::unsetenv("QUORL_SYNC_TIMEOUT");

  std::this_thread::sleep_for(2500ms);  // quiet for longer than the idle limit
  ASSERT_EQ(subs->Count(), 1);
  EXPECT_EQ(subs->Publish(frameOf("c", "late", docsN(2))).Sent, 1);
  auto m = r.Next("pub");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(TextOf(*m, "commit"), "late");
  EXPECT_EQ(IntOf(*m, "n"), 2);

  (void)r.c->Close();
  EXPECT_TRUE(waitFor([&] { return subs->Count() == 0; }));
  EXPECT_TRUE(n.log.WaitFor("gone (0 frame(s) dropped over its life)")) << n.log.All();
}

}  // namespace
}  // namespace quorl::sync
