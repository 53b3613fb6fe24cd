// Mail between engine nodes on 127.0.0.1: pushed and collected over the
// secure wire, across a restart, with a refusing peer and a corrupted
// attachment; nodes without channels; the order of a node's stop.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/base/threads.h"
#include "engine/channels/channels.h"
#include "engine/channels/channels_test_util.h"
#include "engine/channels/internal.h"
#include "engine/decisions/decisions.h"
#include "engine/node/internal.h"
#include "engine/node/node.h"
#include "engine/node/node_test_util.h"
#include "engine/repo/repo_test_util.h"
#include "engine/sync/requests.h"

namespace quorl::node {
namespace {

namespace b = quorl::base;
namespace ch = quorl::channels;
using nlohmann::json;
using repo::testing::TempDir;
using sync::testing::Lines;
using namespace std::chrono_literals;

using node::testing::eventually;
using node::testing::Knows;
using node::testing::Plain;

// Two engine nodes of one library, each knowing the other; alpha sends to
// bravo on "mail".
struct Pair {
  Lines alog, blog;
  std::string adir = TempDir("alpha"), bdir = TempDir("bravo");
  std::unique_ptr<Node> a, bo;

  // On stores of its own, or on the two open stores given (which the
  // nodes then leave open).
  explicit Pair(bool bravoCollects = false, std::shared_ptr<repo::Repo> ra = {},
                std::shared_ptr<repo::Repo> rb = {}) {
    a = start(adir, "alpha", alog, ra);
    bo = start(bdir, "bravo", blog, rb);
    link(bravoCollects);
    EXPECT_TRUE(A().Open("mail", {"bravo"}, {}));
  }
  static std::unique_ptr<Node> start(const std::string& dir, const std::string& name, Lines& log,
                                     std::shared_ptr<repo::Repo> r = {}) {
    Config cfg = Plain(dir, name, log.Log());
    cfg.Repo = std::move(r);
    auto n = Node::Start(cfg);
    EXPECT_TRUE(n) << n.error().Message();
    return n ? std::move(*n) : nullptr;
  }
  void link(bool bravoCollects) {
    Knows(*a, *bo);
    Knows(*bo, *a);
    std::vector<std::string> collect;
    if (bravoCollects) collect.push_back("alpha");
    EXPECT_TRUE(B().Open("mail", {"alpha"}, collect));
  }
  ch::Hub& A() { return *a->Channels(); }
  ch::Hub& B() { return *bo->Channels(); }
  std::string BID() const { return bo->Repo()->Config.NodeID; }

  ch::Message Send(const std::string& body, std::vector<ch::Attachment> att = {}) {
    auto m = A().Send("mail", "bravo", body, "", "", "", std::move(att));
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : ch::Message{};
  }
  // Bravo's inbox from its first message on, once `n` are there.
  std::vector<ch::Message> Arrived(size_t n) {
    std::vector<ch::Message> got;
    int64_t cursor = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      auto w = B().Wait(b::Context::Background(), "mail", cursor, 5s);
      EXPECT_TRUE(w) << w.error().Message();
      if (!w) break;
      got.insert(got.end(), w->Msgs.begin(), w->Msgs.end());
      cursor = w->Cursor;
    }
    return got;
  }
  // Alpha's outbox document of `id` once its status is no longer "queued".
  json Settled(const std::string& id) {
    json doc;
    EXPECT_TRUE(eventually([&] {
      A().Flush();
      auto t = docstore::DocGet(*a->Repo(), A().Outbox("mail"), id);
      if (!t || t->empty()) return false;
      doc = json::parse(*t);
      return doc.value("status", "") != "queued";
    })) << id << " stays queued";
    return doc;
  }
};

TEST(NodeChannels, MailIsPushedOrCollectedAndSettledDelivered) {
  struct Case {
    const char* name;
    bool collects, noPush;
  };
  for (const Case& c : {Case{"pushed", false, false}, Case{"collected, pushes off", true, true}}) {
    SCOPED_TRACE(c.name);
    Pair p(c.collects);
    ch::HubTesting::NoPush(p.A(), c.noPush);
    const auto m = p.Send(R"({"hello":"bravo"})");
    const auto got = p.Arrived(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ID, m.ID);
    EXPECT_EQ(got[0].From, p.a->Repo()->Config.NodeID);
    EXPECT_EQ(got[0].Body, R"({"hello":"bravo"})");
    const json doc = p.Settled(m.ID);
    EXPECT_EQ(doc.value("status", ""), "delivered") << doc.dump();
    EXPECT_TRUE(doc.contains("delivered_ts")) << doc.dump();
    if (c.collects) {
      EXPECT_EQ(ch::HubTesting::Pulled(p.B(), "mail", p.a->Repo()->Config.NodeID), m.Seq);
    }
  }
}

TEST(NodeChannels, MailSentWhileTheAddresseeIsDownArrivesOnceAfterItsRestart) {
  Pair p(true);
  ASSERT_TRUE(p.bo->Stop());
  p.bo.reset();
  const auto m = p.Send(R"("while you were out")");
  p.bo = Pair::start(p.bdir, "bravo", p.blog);
  ASSERT_TRUE(p.bo);
  // Its new port, and the channel it kept in channels.json.
  Knows(*p.a, *p.bo);
  EXPECT_EQ(p.B().Channels().count("mail"), 1u);
  const auto got = p.Arrived(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, m.ID);
  EXPECT_EQ(p.Settled(m.ID).value("status", ""), "delivered");
  // Pushed and collected alike: one document in bravo's inbox, once the
  // inbox is written behind its journal.
  ch::HubTesting::Drain(p.B());
  EXPECT_EQ(ch::testing::Docs(*p.bo->Repo(), p.B().Inbox("mail")).size(), 1u);
  EXPECT_FALSE(p.B().Wait(b::Context::Background(), "mail", got[0].RSeq, 0s)->Msgs.size());
}

// Alpha, a bare store with its hub, and bravo, an engine node, know each
// other: bravo at its address over the secure wire.
void KnowEachOther(sync::testing::Store& alpha, Node& bravo) {
  repo::PeerInfo pb{};
  pb.NodeID = bravo.Repo()->Config.NodeID;
  pb.Name = "bravo";
  pb.Host = "127.0.0.1";
  pb.Port = bravo.Port();
  pb.WireTls = 1;
  ASSERT_TRUE(alpha.R->RememberPeer(pb));
  repo::PeerInfo pa{};
  pa.NodeID = alpha.ID();
  pa.Name = "alpha";
  ASSERT_TRUE(bravo.Repo()->RememberPeer(pa));
}

// A push to a node where the channel is not open: refused, logged once,
// tried again after 1, 2, 4 … 64 s on the push task's own clock, over the
// session the refusals left open; delivered once the channel opens.
TEST(NodeChannels, ARefusedPushBacksOffAndIsLoggedOnce) {
  Lines alog, blog;
  auto bo = Pair::start(TempDir("bravo"), "bravo", blog);
  ASSERT_TRUE(bo);
  // Alpha: a store and a hub without a running delivery; the pass is
  // driven here.
  auto as = sync::testing::Store::New("alpha");
  auto hub = ch::Hub::New(as.R, alog.Log());
  KnowEachOther(as, *bo);
  ASSERT_TRUE(hub->Open("mail", {"bravo"}, {}));
  auto m = hub->Send("mail", "bravo", "1", "", "", "", {});
  ASSERT_TRUE(m) << m.error().Message();

  ch::Dialer d{as.R->Config.Library, as.Identity(), [&](const std::string& peer) -> std::optional<sync::SecCfg> {
                 return as.Sec(peer);
               }};
  ch::Pusher push(*hub, d);
  auto clock = std::chrono::steady_clock::now();
  push.now = [&] { return clock; };
  const std::string bid = bo->Repo()->Config.NodeID;
  std::vector<int64_t> waits;
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(push.pass(b::Context::Background()));
    ASSERT_TRUE(push.backoff.contains(bid));
    EXPECT_TRUE(push.sessions.contains(bid)) << "a refusal keeps the session";
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(push.backoff[bid].next - clock).count());
    // Not yet due: not tried.
    clock = push.backoff[bid].next - 1ms;
    push.pass(b::Context::Background());
    clock += 1ms;
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 64, 64}));
  const std::string refusal =
      b::Sprintf("channel mail: 1 message(s) for %s wait: channel \"mail\" is not open on bravo", bid.substr(0, 12));
  size_t logged = 0;
  const std::string all = alog.All();
  for (size_t at = all.find(" wait: "); at != std::string::npos; at = all.find(" wait: ", at + 1)) ++logged;
  EXPECT_EQ(logged, 1u) << alog.All();
  EXPECT_TRUE(alog.Has(refusal)) << alog.All();

  ASSERT_TRUE(bo->Channels()->Open("mail", {"alpha"}, {}));
  EXPECT_FALSE(push.pass(b::Context::Background()));
  EXPECT_FALSE(push.backoff.contains(bid));
  EXPECT_TRUE(alog.Has(b::Sprintf("channel mail: %s is reachable again", bid.substr(0, 12)))) << alog.All();
  EXPECT_TRUE(hub->Queued("mail").empty());
}

// A Send writes a small batch on the push session itself when no other push
// is under way, and the push task reads the answer; the push task keeps
// whatever that cannot take: mail with attachments, a peer backed off, a
// push already under way, a session that fails. Each message arrives once,
// in order.
TEST(NodeChannels, ASendWritesItsOwnPushWhenNoneIsUnderWay) {
  Lines alog, blog;
  std::string bdir = TempDir("bravo");
  auto bo = Pair::start(bdir, "bravo", blog);
  ASSERT_TRUE(bo);
  auto as = sync::testing::Store::New("alpha");
  auto hub = ch::Hub::New(as.R, alog.Log());
  auto knowBravo = [&] {
    KnowEachOther(as, *bo);
    ASSERT_TRUE(bo->Channels()->Open("mail", {"alpha"}, {}));
  };
  knowBravo();
  ASSERT_TRUE(hub->Open("mail", {"bravo"}, {}));
  const std::string bid = bo->Repo()->Config.NodeID;
  ch::Dialer d{as.R->Config.Library, as.Identity(), [&](const std::string& peer) -> std::optional<sync::SecCfg> {
                 return as.Sec(peer);
               }};
  const b::Context ctx = b::Context::Background();
  ch::Pusher push(*hub, d);
  push.ctx = &ctx;
  ch::HubTesting::Running(*hub, &push);
  struct Unregister {
    ch::Hub& h;
    ~Unregister() { ch::HubTesting::Running(h, nullptr); }
  } unregister{*hub};

  std::vector<std::string> sent;
  auto send = [&](std::vector<ch::Attachment> att = {}) {
    auto m = hub->Send("mail", "bravo", std::to_string(sent.size()), "", "", "", std::move(att));
    EXPECT_TRUE(m) << m.error().Message();
    sent.push_back(m ? m->ID : "");
    return m ? m->ID : "";
  };
  int64_t cursor = 0;
  // Bravo's next arrivals, once there are as many as `ids`.
  auto arrive = [&](const std::vector<std::string>& ids) {
    std::vector<std::string> got;
    while (got.size() < ids.size()) {
      auto w = bo->Channels()->Wait(ctx, "mail", cursor, 30s);
      ASSERT_TRUE(w) << w.error().Message();
      ASSERT_FALSE(w->Msgs.empty()) << "nothing arrived";
      for (const auto& m : w->Msgs) got.push_back(m.ID);
      cursor = w->Cursor;
    }
    EXPECT_EQ(got, ids);
  };
  auto arrives = [&](const std::string& id) { arrive({id}); };
  auto delivered = [&](const std::vector<std::string>& ids) {
    arrive(ids);
    EXPECT_TRUE(hub->Queued("mail").empty());
  };

  // No session yet: dialling is the push task's.
  const std::string first = send();
  EXPECT_FALSE(push.asked);
  EXPECT_FALSE(push.pass(ctx));
  delivered({first});

  // On the open session: written by Send, in bravo's inbox with no pass,
  // settled once the answer is read.
  const std::string own = send();
  ASSERT_TRUE(push.asked);
  EXPECT_EQ(push.asked->ids, std::set<std::string>{own});
  arrives(own);
  push.answer(ctx);
  EXPECT_FALSE(push.asked);
  EXPECT_TRUE(hub->Queued("mail").empty());

  // The last answer not read by the push task yet: once it is arriving,
  // the next Send reads it and writes its own push.
  const std::string earlier = send();
  ASSERT_TRUE(push.asked);
  arrives(earlier);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!push.sessions.at(bid).AnswerArriving() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  const std::string later = send();
  ASSERT_TRUE(push.asked);
  EXPECT_EQ(push.asked->ids, std::set<std::string>{later});
  arrives(later);
  EXPECT_EQ(hub->Queued("mail")[bid].size(), 1u) << "the earlier one settled";
  push.answer(ctx);
  EXPECT_TRUE(hub->Queued("mail").empty());

  // A push under way whose answer is still on its way: the next message
  // waits for the push task.
  push.asked = ch::Pusher::Asked{bid, "mail", {}, 0};
  const std::string next = send();
  EXPECT_EQ(push.asked->ids, std::set<std::string>{});
  push.asked.reset();
  push.pass(ctx);
  delivered({next});

  // An attachment, and a peer backed off: the push task's.
  const std::string attached = send({ch::testing::Bytes("a.bin", 100)});
  EXPECT_FALSE(push.asked);
  push.pass(ctx);
  delivered({attached});
  push.backoff[bid] = ch::Pusher::Backoff{push.now() + 1h, 1s};
  const std::string waiting = send();
  EXPECT_FALSE(push.asked);
  push.backoff.clear();
  push.pass(ctx);
  delivered({waiting});

  // A session that fails on the write, or on the answer (bravo restarted
  // meanwhile on a new port): the next pass dials afresh.
  push.sessions.at(bid).Aborter()();
  const std::string broken = send();
  EXPECT_FALSE(push.asked);
  EXPECT_FALSE(push.sessions.contains(bid));
  push.pass(ctx);
  delivered({broken});
  ASSERT_TRUE(bo->Stop());
  bo.reset();
  bo = Pair::start(bdir, "bravo", blog);
  ASSERT_TRUE(bo);
  knowBravo();
  const std::string restarted = send();
  if (push.asked) push.answer(ctx);
  EXPECT_FALSE(push.sessions.contains(bid));
  push.pass(ctx);
  cursor = 0;
  auto w = bo->Channels()->Wait(ctx, "mail", 0, 30s);
  ASSERT_TRUE(w);
  std::vector<std::string> inbox;
  for (const auto& m : w->Msgs) inbox.push_back(m.ID);
  EXPECT_EQ(inbox, sent) << "each message once, in the order sent";
  EXPECT_TRUE(hub->Queued("mail").empty());
}

// Bytes that no longer match their digest are refused by the receiver for
// good: the sender settles that message "failed" with the receiver's reason
// (never "delivered"), and the mail after it still goes.
TEST(NodeChannels, ACorruptedAttachmentFailsOnTheSenderAndLaterMailStillGoes) {
  for (const bool collected : {true, false}) {
    SCOPED_TRACE(collected ? "collected" : "pushed");
    // Nothing leaves alpha before its file is corrupted: no pushes, and
    // bravo starts collecting only afterwards.
    Pair p(false);
    ch::HubTesting::NoPush(p.A(), true);
    const auto bad = p.Send(R"("see attached")", {ch::testing::Bytes("a.txt", 64, 'a')});
    ASSERT_EQ(bad.Attachments.size(), 1u);
    const std::string path = p.A().FilePath(bad.Attachments[0]);
    std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(64, 'z');
    const auto good = p.Send(R"("after it")");
    if (collected) { ASSERT_TRUE(p.B().Open("mail", {"alpha"}, {"alpha"})); }
    ch::HubTesting::NoPush(p.A(), collected);

    const json failed = p.Settled(bad.ID);
    EXPECT_EQ(failed.value("status", ""), "failed") << failed.dump();
    const std::string why = failed.value("error", "");
    EXPECT_NE(why.find("message " + bad.ID.substr(0, 12) + ": attachment \"a.txt\": the bytes hash to "),
              std::string::npos)
        << why;
    EXPECT_EQ(p.Settled(good.ID).value("status", ""), "delivered");
    const auto got = p.Arrived(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ID, good.ID);
  }
}

TEST(NodeChannels, NodesWithoutChannelsHaveNoHubAndTheirServerSaysSo) {
  struct Case {
    const char* name;
    bool noChannels, wireOff, noKeys;
    const char* line;
  };
  for (const Case& c : {Case{"NoChannels", true, false, false, nullptr},
                        Case{"QUORL_WIRE_TLS=0", false, true, false, nullptr},
                        Case{"no keys", false, false, true, "channels need this library's keys; they are off"}}) {
    SCOPED_TRACE(c.name);
    Lines log;
    auto made = repo::Repo::Init(TempDir("off"), "lib", "off");
    ASSERT_TRUE(made) << made.error().Message();
    std::shared_ptr<repo::Repo> r = *made;
    if (c.noKeys) r->Config.PrivateKey.clear();
    Config cfg = Plain("", "off", log.Log());
    cfg.Repo = r;
    cfg.NoChannels = c.noChannels;
    if (c.wireOff) ::setenv("QUORL_WIRE_TLS", "0", 1);
    auto n = Node::Start(cfg);
    if (c.wireOff) ::unsetenv("QUORL_WIRE_TLS");
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ((*n)->Channels(), nullptr);
    if (c.line) {
      EXPECT_TRUE(log.Has(c.line)) << log.All();
    }
    if (!c.noKeys) {
      auto me = sync::testing::Store::New("asker");
      auto s = sync::OpenSecureSession("127.0.0.1", static_cast<int>((*n)->Port()), "lib", me.Identity(),
                                       me.Sec(r->Config.NodeID), 10s);
      ASSERT_TRUE(s) << s.error().Message();
      auto put = s->ChanPut("mail", "[]", 10s);
      ASSERT_FALSE(put);
      ASSERT_NE(b::As<sync::ChanRefused>(put.error()), nullptr) << put.error().Message();
      EXPECT_EQ(put.error().Message(), "this node does not serve channels");
      s->Close();
    }
    EXPECT_TRUE((*n)->Stop());
    (void)r->Close();
  }
}

// A plain connection (no secure wire, so no proven node) asking a node
// with channels: refused before the hub sees it.
TEST(NodeChannels, AConnectionThatProvedNoNodeIsRefused) {
  Lines log;
  auto n = Pair::start(TempDir("plainsrv"), "plainsrv", log);
  ASSERT_TRUE(n);
  ASSERT_NE(n->Channels(), nullptr);
  auto r = sync::testing::Raw::Dial(static_cast<int>(n->Port()), 20s);
  r.Open();
  r.AwaitExt();
  ASSERT_TRUE(r.Send(sync::testing::HelloOf(std::string(64, 'e'))));
  ASSERT_TRUE(r.Send({{"t", "chan-put"}, {"channel", "mail"}, {"msgs", "[]"}}));
  auto ans = r.Next("chan-put-result");
  ASSERT_TRUE(ans) << ans.error().Message();
  EXPECT_EQ(sync::TextOf(*ans, "err"), "channels need the secure wire: this connection proved no node id");
  (void)r.c->Close();
}

// Two kinds of thread are not counted, as neither is the node's. The
// process's parallel-for workers: that pool lives as long as the process
// and grows to the most helpers any call has asked for, so a run whose
// group commit happened to carry two tables' blobs leaves one worker more
// than a run whose commits carried one each. The memory guards of DuckDB
// children: a store's resident readers (and each one's guard) live as long
// as the store, which the test holds, and a store keeps as many idle as
// its reads happened to overlap, up to two.
size_t threadCount() {
  size_t n = 0;
  for (const auto& t : quorl::base::Threads()) n += t.Name != "parallel-for" && t.Name != "duckdb guard";
  return n;
}

// The threads now running that were not running in `before`, by name: what
// a failure of the count below says.
std::string newThreads(const std::vector<quorl::base::ThreadInfo>& before) {
  std::string out;
  for (const auto& t : quorl::base::Threads()) {
    bool old = false;
    for (const auto& o : before) old = old || o.Tid == t.Tid;
    if (!old) out += " " + std::to_string(t.Tid) + ":" + t.Name + "[" + t.State + "]";
  }
  return out;
}

TEST(NodeChannels, StopFlushesDecisionsThenStatusesThenClosesTheServerAndLeavesNoThread) {
  // Two stores the nodes run without owning them: the threads of a store
  // (the document store keeps one per store for the process) and of the
  // process (context timer, decision log) are made by a first run.
  std::shared_ptr<repo::Repo> ra = repo::Repo::Init(TempDir("alpha"), "lib", "alpha").value();
  std::shared_ptr<repo::Repo> rb = repo::Repo::Init(TempDir("bravo"), "lib", "bravo").value();
  {
    Pair warm(true, ra, rb);
    warm.Send("1");
    ASSERT_EQ(warm.Arrived(1).size(), 1u);
  }
  ASSERT_TRUE(eventually([base = threadCount()] { return threadCount() <= base; }));
  const size_t before = threadCount();
  const auto beforeList = quorl::base::Threads();
  std::vector<std::string> steps;
  {
    Pair p(true, ra, rb);
    p.Send("2");
    ASSERT_EQ(p.Arrived(2).size(), 2u);
    internal::stopTrace = [&](std::string_view step) { steps.emplace_back(step); };
    ASSERT_TRUE(p.a->Stop());
    internal::stopTrace = nullptr;
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"delivery ended", "escalations ended", "decision log written",
                                             "statuses written",
                                             "server closed", "hub stopped"}));
  EXPECT_TRUE(eventually([&] { return threadCount() <= before; }))
      << threadCount() << " threads, " << before << " before; new:" << newThreads(beforeList);
  EXPECT_TRUE(ra->Close());
  EXPECT_TRUE(rb->Close());
}

}  // namespace
}  // namespace quorl::node
