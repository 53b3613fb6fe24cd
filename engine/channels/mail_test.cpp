// Mail on real stores: sending, accepting pushed batches, holding mail for
// a collecting peer, waiting on the inbox, the status recorder, and what
// survives a restart.
#include <sys/resource.h>

#include <filesystem>
#include <future>

#include "engine/base/env_test_util.h"
#include "engine/channels/channels_test_util.h"

namespace ch = quorl::channels;
namespace ds = quorl::docstore;
namespace b = quorl::base;
using ch::testing::Docs;
using ch::testing::Node;
using ch::testing::Wire;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Alpha sends to bravo on "mail"; each knows the other.
struct Pair {
  Node a{"alpha"}, bo{"bravo"};
  Pair() {
    a.Knows(bo);
    bo.Knows(a);
    EXPECT_TRUE(a.H().Open("mail", {"bravo"}, {}));
    EXPECT_TRUE(bo.H().Open("mail", {"alpha"}, {}));
  }
  ch::Message Send(const std::string& body, const std::string& id = "", std::vector<ch::Attachment> att = {}) {
    auto m = a.H().Send("mail", "bravo", body, "", "", id, std::move(att));
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : ch::Message{};
  }
};

std::vector<int64_t> Seqs(const std::vector<ch::Message>& ms) {
  std::vector<int64_t> out;
  for (const auto& m : ms) out.push_back(m.Seq);
  return out;
}

json Outboxed(Node& n, const std::string& id) {
  ch::HubTesting::Drain(n.H());
  auto t = ds::DocGet(n.R(), n.H().Outbox("mail"), id);
  EXPECT_TRUE(t && !t->empty()) << id;
  return t && !t->empty() ? json::parse(*t) : json();
}

TEST(ChannelSend, RefusalsIdsAndGaps) {
  Pair p;
  auto shut = p.a.H().Send("news", "bravo", "1", "", "", "", {});
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error().Message(), "channel \"news\" is not open on this node: orvantis channel open news --from <node|any>");
  for (const std::string& self : {std::string("alpha"), p.a.ID()}) {
    auto m = p.a.H().Send("mail", self, "1", "", "", "", {});
    ASSERT_FALSE(m) << self;
    EXPECT_EQ(m.error().Message(), "that is this node: a message goes to another node");
  }
  auto junk = p.a.H().Send("mail", "bravo", "{nope", "", "", "", {});
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Message().rfind("message body is not JSON: ", 0), 0u);

  // An address no peer has yet: the message waits for it.
  const std::string stranger(64, '7');
  auto far = p.a.H().Send("mail", stranger, R"({"hi":1})", "t1", "", "", {});
  ASSERT_TRUE(far) << far.error().Message();
  EXPECT_EQ(far->Seq, 1);
  EXPECT_EQ(far->To, stranger);

  // One caller-chosen id twice: one document, one queue entry, one number.
  const auto first = p.Send(R"("first")", "esc-1");
  const auto second = p.Send(R"("second")", "esc-1");
  EXPECT_EQ(first.Seq, 2);
  EXPECT_EQ(second.Seq, 2);
  EXPECT_EQ(second.Body, "\"first\"");
  EXPECT_EQ(Docs(p.a, p.a.H().Outbox("mail")).size(), 2u);
  EXPECT_EQ(Seqs(p.a.H().Queued("mail")[p.bo.ID()]), (std::vector<int64_t>{2}));

  // A failed outbox write uses up its number.
  const std::string out = p.a.H().Outbox("mail");
  ch::testing::SetPrimary(p.a.R(), out, std::string(64, '9'));
  auto refused = p.a.H().Send("mail", "bravo", "3", "", "", "", {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("has a primary"), std::string::npos);
  ch::testing::SetPrimary(p.a.R(), out, "");
  EXPECT_EQ(p.Send("4").Seq, 4);
  EXPECT_EQ(Seqs(p.a.H().Queued("mail")[p.bo.ID()]), (std::vector<int64_t>{2, 4}));

  const json doc = Outboxed(p.a, first.ID);
  EXPECT_EQ(doc["status"], "queued");
  EXPECT_EQ(doc["from_name"], "alpha");
  EXPECT_FALSE(doc.contains("rseq"));
}

TEST(ChannelAccept, SkipsAcknowledgesAndRefuses) {
  Pair p;
  Node c("charlie");
  p.bo.Knows(c);
  const auto m1 = p.Send(R"({"n":1})");
  const auto m2 = p.Send(R"({"n":2})");
  auto batch = Wire(p.a, p.bo, "mail");
  ASSERT_EQ(batch.size(), 2u);

  // Messages bravo must not take: for another node, claiming another
  // sender, for another channel. Skipped, not acknowledged, no error.
  auto wrongTo = batch[0], wrongFrom = batch[0], wrongChannel = batch[0];
  wrongTo.To = c.ID();
  wrongFrom.From = c.ID();
  wrongChannel.Channel = "news";
  auto none = p.bo.H().Accept(p.a.ID(), "mail", {wrongTo, wrongFrom, wrongChannel});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  auto acked = p.bo.H().Accept(p.a.ID(), "mail", batch);
  ASSERT_TRUE(acked) << acked.error().Message();
  EXPECT_EQ(*acked, (std::vector<std::string>{m1.ID, m2.ID}));
  // The same batch again: acknowledged, not stored again.
  auto again = p.bo.H().Accept(p.a.ID(), "mail", batch);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *acked);
  const auto inbox = Docs(p.bo, p.bo.H().Inbox("mail"));
  ASSERT_EQ(inbox.size(), 2u);
  for (const auto& d : inbox) {
    EXPECT_FALSE(d.contains("status"));
    EXPECT_GE(d["rseq"].get<double>(), 1);
  }

  // Refusals that store nothing.
  auto shut = p.bo.H().Accept(p.a.ID(), "news", batch);
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error().Message(), "channel \"news\" is not open on bravo");
  auto stranger = p.bo.H().Accept(c.ID(), "mail", batch);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().Message(),
            "channel \"mail\" on bravo does not accept messages from " + c.ID().substr(0, 12));

  // One good and one bad attachment: the good one is taken, no error; the
  // bad one alone is refused with its text.
  const auto m3 = p.Send(R"("three")", "", {ch::testing::Bytes("ok.txt", 10)});
  const auto m4 = p.Send(R"("four")", "", {ch::testing::Bytes("ok2.txt", 11)});
  auto two = Wire(p.a, p.bo, "mail");
  ASSERT_EQ(two.size(), 4u);
  two[3].Attachments[0].Data = "%%%junk";
  auto partly = p.bo.H().Accept(p.a.ID(), "mail", {two[2], two[3]});
  ASSERT_TRUE(partly) << partly.error().Message();
  EXPECT_EQ(*partly, std::vector<std::string>{m3.ID});
  auto alone = p.bo.H().Accept(p.a.ID(), "mail", {two[3]});
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().Message().rfind("message " + m4.ID.substr(0, 12) + ": attachment \"ok2.txt\": data is not base64", 0),
            0u)
      << alone.error().Message();
  auto big = two[3];
  big.Attachments[0] = ch::testing::Bytes("big.bin", 17 << 20);
  auto tooBig = p.bo.H().Accept(p.a.ID(), "mail", {big});
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Message(), "message " + m4.ID.substr(0, 12) +
                                          ": a message's attachments may total 16 MiB; put anything larger in the "
                                          "library and send its hash");
  EXPECT_EQ(Docs(p.bo, p.bo.H().Inbox("mail")).size(), 3u);
  EXPECT_EQ(ch::testing::FilesIn(p.bo.R().Root + "/channel-files"), 1u);

  // A failed inbox write acknowledges nothing; the next batch is numbered
  // on from what the inbox holds.
  const std::string in = p.bo.H().Inbox("mail");
  ch::testing::SetPrimary(p.bo.R(), in, std::string(64, '9'));
  two[3].Attachments[0] = ch::testing::Bytes("ok2.txt", 11);
  auto blocked = p.bo.H().Accept(p.a.ID(), "mail", {two[3]});
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().Message().find("has a primary"), std::string::npos);
  ch::testing::SetPrimary(p.bo.R(), in, "");
  auto after = p.bo.H().Accept(p.a.ID(), "mail", {two[3]});
  ASSERT_TRUE(after) << after.error().Message();
  auto got = p.bo.H().Wait(b::Context::Background(), "mail", 3, 0s);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Msgs.size(), 1u);
  EXPECT_EQ(got->Msgs[0].ID, m4.ID);
  EXPECT_EQ(got->Msgs[0].RSeq, 4);
  EXPECT_EQ(got->Msgs[0].Attachments[0].Path, p.bo.H().FilePath(got->Msgs[0].Attachments[0]));
}

TEST(ChannelAccept, TwoSendersOfOneIdKeepBoth) {
  Node a("alpha"), bo("bravo"), c("charlie");
  for (Node* n : {&a, &c}) {
    n->Knows(bo);
    ASSERT_TRUE(n->H().Open("mail", {"any"}, {}));
  }
  ASSERT_TRUE(bo.H().Open("mail", {"any"}, {}));
  auto fromA = a.H().Send("mail", bo.ID(), R"("from alpha")", "", "", "same-id", {});
  auto fromC = c.H().Send("mail", bo.ID(), R"("from charlie")", "", "", "same-id", {});
  ASSERT_TRUE(fromA && fromC);
  for (Node* n : {&a, &c}) {
    auto acked = bo.H().Accept(n->ID(), "mail", Wire(*n, bo, "mail"));
    ASSERT_TRUE(acked) << acked.error().Message();
    EXPECT_EQ(*acked, std::vector<std::string>{"same-id"});
  }
  // Charlie's repeat is a duplicate of its own message, not alpha's.
  auto repeat = bo.H().Accept(c.ID(), "mail", Wire(c, bo, "mail"));
  ASSERT_TRUE(repeat);
  EXPECT_EQ(*repeat, std::vector<std::string>{"same-id"});
  auto got = bo.H().Wait(b::Context::Background(), "mail", 0, 0s);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Msgs.size(), 2u);
  EXPECT_EQ(got->Msgs[0].ID, "same-id");
  EXPECT_EQ(got->Msgs[0].Body, "\"from alpha\"");
  EXPECT_EQ(got->Msgs[1].ID, "same-id@" + c.ID().substr(0, 12));
  EXPECT_EQ(got->Msgs[1].Body, "\"from charlie\"");
  EXPECT_EQ(Docs(bo, bo.H().Inbox("mail")).size(), 2u);
}

TEST(ChannelHeld, SettlesUpToAfterAndRefuses) {
  Pair p;
  Node c("charlie");
  for (int i = 1; i <= 7; ++i) p.Send(std::to_string(i));
  auto all = p.a.H().Held(b::Context::Background(), p.bo.ID(), "mail", 0, 0s);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(Seqs(*all), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
  auto rest = p.a.H().Held(b::Context::Background(), p.bo.ID(), "mail", 5, 0s);
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(Seqs(*rest), (std::vector<int64_t>{6, 7}));
  EXPECT_EQ(Seqs(p.a.H().Queued("mail")[p.bo.ID()]), (std::vector<int64_t>{6, 7}));
  EXPECT_TRUE(p.a.H().collects(p.bo.ID()));

  // Refused askers are still recorded as collecting.
  auto shut = p.a.H().Held(b::Context::Background(), c.ID(), "news", 0, 0s);
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error().Message(), "channel \"news\" is not open on alpha");
  EXPECT_FALSE(p.a.H().collects(std::string(64, '1')));
  auto stranger = p.a.H().Held(b::Context::Background(), c.ID(), "mail", 0, 0s);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().Message(), "channel \"mail\" on alpha is not open to " + c.ID().substr(0, 12));
  EXPECT_TRUE(p.a.H().collects(c.ID()));

  // The settled ones reach the outbox as delivered, with one time.
  p.a.H().Flush();
  const json d1 = Outboxed(p.a, (*all)[0].ID), d5 = Outboxed(p.a, (*all)[4].ID), d6 = Outboxed(p.a, (*all)[5].ID);
  EXPECT_EQ(d1["status"], "delivered");
  EXPECT_EQ(d5["status"], "delivered");
  EXPECT_EQ(d1["delivered_ts"], d5["delivered_ts"]);
  EXPECT_EQ(d6["status"], "queued");

  // A collector that has everything waits for the next message.
  auto waiting = std::async(std::launch::async, [&] {
    return p.a.H().Held(b::Context::Background(), p.bo.ID(), "mail", 7, 10min);
  });
  const auto eight = p.Send("8");
  auto woke = waiting.get();
  ASSERT_TRUE(woke) << woke.error().Message();
  ASSERT_EQ(woke->size(), 1u);
  EXPECT_EQ((*woke)[0].ID, eight.ID);
}

TEST(ChannelWait, CursorRingAndInbox) {
  Pair p;
  auto at = p.bo.H().Wait(b::Context::Background(), "mail", -1, 10min);
  ASSERT_TRUE(at) << at.error().Message();
  EXPECT_TRUE(at->Msgs.empty());
  EXPECT_EQ(at->Cursor, 0);
  auto shut = p.bo.H().Wait(b::Context::Background(), "news", 0, 0s);
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error().Message(), "channel \"news\" is not open on this node");
  // No inbox yet: the wait runs out with the cursor it was given.
  auto empty = p.bo.H().Wait(b::Context::Background(), "mail", 4, 1ms);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->Msgs.empty());
  EXPECT_EQ(empty->Cursor, 4);
  // A cancelled reader returns at once.
  auto [ctx, cancel] = b::Context::WithCancel(b::Context::Background());
  auto reader = std::async(std::launch::async, [&] { return p.bo.H().Wait(ctx, "mail", 0, 10min); });
  cancel();
  auto gone = reader.get();
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->Msgs.empty());

  // 513 messages in one batch: the ring keeps the last 512.
  std::vector<ch::Message> batch;
  for (int i = 1; i <= 513; ++i) {
    ch::Message m;
    m.ID = b::Sprintf("m%03d", i);
    m.Channel = "mail";
    m.From = p.a.ID();
    m.To = p.bo.ID();
    m.Seq = i;
    m.TS = i;
    batch.push_back(m);
  }
  auto waiting = std::async(std::launch::async, [&] { return p.bo.H().Wait(b::Context::Background(), "mail", 0, 10min); });
  auto acked = p.bo.H().Accept(p.a.ID(), "mail", batch);
  ASSERT_TRUE(acked) << acked.error().Message();
  EXPECT_EQ(acked->size(), 513u);
  auto woke = waiting.get();
  ASSERT_TRUE(woke) << woke.error().Message();
  ASSERT_FALSE(woke->Msgs.empty());
  EXPECT_EQ(ch::HubTesting::RingFrom(p.bo.H(), "mail"), 1);
  EXPECT_TRUE(ch::HubTesting::Recent(p.bo.H(), "mail", 1).second);
  EXPECT_FALSE(ch::HubTesting::Recent(p.bo.H(), "mail", 0).second);
  auto newer = ch::HubTesting::Recent(p.bo.H(), "mail", 213);
  ASSERT_EQ(newer.first.size(), 200u);
  EXPECT_EQ(newer.first.front().RSeq, 214);

  // Older than the ring: from the inbox, 200 at most, in receive order.
  auto old = p.bo.H().Wait(b::Context::Background(), "mail", 0, 0s);
  ASSERT_TRUE(old) << old.error().Message();
  ASSERT_EQ(old->Msgs.size(), 200u);
  for (size_t i = 0; i < old->Msgs.size(); ++i) EXPECT_EQ(old->Msgs[i].RSeq, int64_t(i) + 1);
  EXPECT_EQ(old->Cursor, 200);
  auto tail = p.bo.H().Wait(b::Context::Background(), "mail", 500, 0s);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->Msgs.size(), 13u);
  EXPECT_EQ(tail->Cursor, 513);
  auto cur = p.bo.H().Wait(b::Context::Background(), "mail", -1, 0s);
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->Cursor, 513);
}

TEST(ChannelLoad, BatchLimitAndGoneFiles) {
  quorl::sync::testing::Lines lines;
  Node a("alpha", lines.Log()), bo("bravo");
  a.Knows(bo);
  ASSERT_TRUE(a.H().Open("mail", {"any"}, {}));
  const int64_t MiB = 1 << 20;
  std::vector<ch::Message> sent;
  for (char f : {'a', 'b', 'c'}) {
    auto m = a.H().Send("mail", "bravo", "null", "", "", "", {ch::testing::Bytes(std::string(1, f) + ".bin", 9 * MiB, f)});
    ASSERT_TRUE(m) << m.error().Message();
    sent.push_back(*m);
  }
  auto plain = a.H().Send("mail", "bravo", "1", "", "", "", {});
  ASSERT_TRUE(plain);
  // 9 + 9 MiB exceeds a batch: one such message per batch.
  auto first = a.H().load("mail", a.H().pendingFor("mail", bo.ID(), 0));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Attachments[0].Data.size(), size_t(12 * MiB));
  EXPECT_TRUE(a.H().Queued("mail")[bo.ID()][0].Attachments[0].Data.empty());

  // The second message's file is gone: logged, left out, failed.
  std::filesystem::remove(a.H().FilePath(sent[1].Attachments[0]));
  auto next = a.H().load("mail", a.H().pendingFor("mail", bo.ID(), 1));
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].ID, sent[2].ID);
  EXPECT_EQ(next[1].ID, plain->ID);
  EXPECT_TRUE(lines.Has("channel mail: message " + sent[1].ID.substr(0, 12) +
                        " cannot be delivered, its attachment \"b.bin\" is gone from this node: "));
  EXPECT_EQ(Seqs(a.H().Queued("mail")[bo.ID()]), (std::vector<int64_t>{1, 3, 4}));
  a.H().Flush();
  const json failed = Outboxed(a, sent[1].ID);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "an attachment's bytes are gone from the sending node");
}

TEST(ChannelRecorder, FlushWritesOneTimePerBatch) {
  Pair p;
  ch::HubTesting::HoldUntilFlushed(p.a.H());
  const auto m1 = p.Send("1"), m2 = p.Send("2"), m3 = p.Send("3");
  // Several flushes at once with nothing queued all return.
  {
    auto f1 = std::async(std::launch::async, [&] { p.a.H().Flush(); });
    auto f2 = std::async(std::launch::async, [&] { p.a.H().Flush(); });
    f1.get();
    f2.get();
  }
  p.a.H().Delivered("mail", {m1.ID});
  const int64_t between = b::NowMillis();
  while (b::NowMillis() == between) std::this_thread::yield();
  p.a.H().Delivered("mail", {m2.ID, "not-pending"});
  p.a.H().Delivered("mail", {});
  p.a.H().Flush();
  const json d1 = Outboxed(p.a, m1.ID), d2 = Outboxed(p.a, m2.ID);
  EXPECT_EQ(d1["status"], "delivered");
  EXPECT_EQ(d2["status"], "delivered");
  EXPECT_EQ(d1["delivered_ts"], d2["delivered_ts"]);
  EXPECT_GT(d1["delivered_ts"].get<double>(), double(between));
  EXPECT_EQ(Outboxed(p.a, m3.ID)["status"], "queued");
  EXPECT_EQ(ds::DocCount(p.a.R(), p.a.H().Outbox("mail"), json{{"status", "queued"}}).value_or(-1), 1);
}

TEST(ChannelRestart, ChannelsAndPendingMailSurvive) {
  Pair p;
  const auto m1 = p.Send("1"), m2 = p.Send("2"), m3 = p.Send("3");
  p.a.H().Delivered("mail", {m1.ID});
  const std::string dir = std::filesystem::path(p.a.R().Root).parent_path().string();
  // Closing the store stops its hub, which first writes what it settled.
  p.a.hub.reset();
  ASSERT_TRUE(p.a.st.R->Close());
  p.a.st.R.reset();
  auto reopened = quorl::repo::Repo::Open(dir);
  ASSERT_TRUE(reopened) << reopened.error().Message();
  auto hub = ch::Hub::New(*reopened);
  EXPECT_EQ(hub->Channels().at("mail").From, std::vector<std::string>{p.bo.ID()});
  EXPECT_EQ(Seqs(hub->Queued("mail")[p.bo.ID()]), (std::vector<int64_t>{2, 3}));
  auto next = hub->Send("mail", "bravo", "4", "", "", "", {});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->Seq, 4);
  hub.reset();
  ASSERT_TRUE((*reopened)->Close());
}

TEST(ChannelRestart, StoreCloseStopsTheHub) {
  Pair p;
  const auto m1 = p.Send("1");
  p.a.H().Delivered("mail", {m1.ID});
  auto waiting = std::async(std::launch::async, [&] {
    return p.a.H().Held(b::Context::Background(), p.bo.ID(), "mail", 1, 10min);
  });
  // The store's close writes the settled status and ends every wait.
  const std::string outbox = p.a.H().Outbox("mail");
  const std::string dir = std::filesystem::path(p.a.R().Root).parent_path().string();
  ASSERT_TRUE(p.a.st.R->Close());
  auto held = waiting.get();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->empty());
  p.a.hub.reset();
  p.a.st.R.reset();
  auto reopened = quorl::repo::Repo::Open(dir);
  ASSERT_TRUE(reopened);
  auto doc = ds::DocGet(**reopened, outbox, m1.ID);
  ASSERT_TRUE(doc && !doc->empty());
  EXPECT_EQ(json::parse(*doc)["status"], "delivered");
  ASSERT_TRUE((*reopened)->Close());
}

TEST(ChannelPending, MoreThanOneLoadDrainsWithoutRestart) {
  Pair p;
  for (int i = 1; i <= 5; ++i) p.Send(std::to_string(i));
  // A fresh hub that loads at most 3 pending messages at a time, once the
  // first has written its journal into the outbox.
  ch::HubTesting::Drain(p.a.H());
  auto hub = ch::Hub::New(p.a.st.R);
  ch::HubTesting::SetPendingLimit(*hub, 3);
  EXPECT_EQ(Seqs(hub->Queued("mail")[p.bo.ID()]), (std::vector<int64_t>{1, 2, 3}));
  // A message sent meanwhile waits its turn behind the unloaded ones.
  auto six = hub->Send("mail", "bravo", "6", "", "", "", {});
  ASSERT_TRUE(six);
  EXPECT_EQ(six->Seq, 6);
  auto first = hub->Held(b::Context::Background(), p.bo.ID(), "mail", 0, 0s);
  ASSERT_TRUE(first);
  EXPECT_EQ(Seqs(*first), (std::vector<int64_t>{1, 2, 3}));
  auto second = hub->Held(b::Context::Background(), p.bo.ID(), "mail", 3, 0s);
  ASSERT_TRUE(second);
  EXPECT_EQ(Seqs(*second), (std::vector<int64_t>{4, 5, 6}));
  auto done = hub->Held(b::Context::Background(), p.bo.ID(), "mail", 6, 0s);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->empty());
}

}  // namespace

namespace {

using EnvGuard = quorl::base::testing::ScopedEnv;

// Mail on a channel open to anyone, from a sender of its own each time, as
// fresh identities would send it: one peer could fill the disk.
TEST(ChannelAccept, AChannelOpenToAnyoneRefusesMailPastItsQuota) {
  EnvGuard quota("QUORL_CHANNEL_ANYONE_QUOTA_MB", "1");
  Node bo("bravo");
  ASSERT_TRUE(bo.H().Open("open", {"any"}, {}));
  // Few large messages: each accepted one is a document put, and those
  // are what takes the time on a busy machine.
  const std::string body = json(std::string(300 << 10, 'x')).dump();
  auto from = [&](int i) {
    ch::Message m;
    m.ID = "m" + std::to_string(i);
    m.Channel = "open";
    m.From = b::Sha256Hex("sender" + std::to_string(i));
    m.To = bo.ID();
    m.Body = body;
    m.Seq = 1;
    m.TS = 1700000000000;
    return m;
  };
  int taken = 0;
  std::string refusal;
  for (int i = 0; i < 30 && refusal.empty(); ++i) {
    auto got = bo.H().Accept(from(i).From, "open", {from(i)});
    if (got) ++taken;
    else refusal = got.error().Message();
  }
  EXPECT_EQ(taken, 3);  // 1 MiB of 300 KiB messages
  EXPECT_NE(refusal.find("channel \"open\" on bravo is full"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("QUORL_CHANNEL_ANYONE_QUOTA_MB"), std::string::npos) << refusal;
  EXPECT_EQ(Docs(bo, bo.H().Inbox("open")).size(), size_t(taken));

  // What the inbox holds counts after a restart too.
  auto again = ch::Hub::New(bo.st.R);
  auto late = again->Accept(from(99).From, "open", {from(99)});
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().Message().find("is full"), std::string::npos) << late.error().Message();
}

// The quota counted a message as its body and 256 bytes: 200 messages of a
// 256 KiB thread (or id, sender name, reply-to) each were all stored under a
// quota of a few MiB. Every field counts now, and none may be longer than
// an id or a name this system makes.
TEST(ChannelAccept, TheQuotaCountsEveryFieldAndEachFieldIsBounded) {
  EnvGuard quota("QUORL_CHANNEL_ANYONE_QUOTA_MB", "1");
  Node bo("bravo");
  ASSERT_TRUE(bo.H().Open("open", {"any"}, {}));
  auto from = [&](int i, const std::function<void(ch::Message&)>& shape) {
    ch::Message m;
    m.ID = "m" + std::to_string(i);
    m.Channel = "open";
    m.From = b::Sha256Hex("sender" + std::to_string(i));
    m.To = bo.ID();
    m.Body = "1";
    m.Seq = 1;
    m.TS = 1700000000000;
    shape(m);
    return m;
  };
  const std::string huge(256 << 10, 't');
  struct Case {
    const char* name;
    std::function<void(ch::Message&)> shape;
  } overlong[] = {
      {"thread", [&](ch::Message& m) { m.Thread = huge; }},
      {"_id", [&](ch::Message& m) { m.ID = huge; }},
      {"from_name", [&](ch::Message& m) { m.FromName = huge; }},
      {"in_reply_to", [&](ch::Message& m) { m.InReplyTo = huge; }},
  };
  for (const auto& c : overlong) {
    const ch::Message m = from(1, c.shape);
    auto got = bo.H().Accept(m.From, "open", {m});
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Message().find(b::Sprintf("its %q is 262144 bytes, more than 1024", c.name)),
              std::string::npos)
        << got.error().Message();
  }
  EXPECT_TRUE(Docs(bo, bo.H().Inbox("open")).empty());

  // Fields at their longest and a one-byte body: the quota fills with what
  // the inbox stores, not with bodies.
  const std::string longest(1024, 'f');
  std::string refusal;
  for (int batch = 0; batch < 40 && refusal.empty(); ++batch) {
    std::vector<ch::Message> msgs;
    for (int k = 0; k < 64; ++k) {
      const int i = batch * 64 + k;
      msgs.push_back(from(0, [&](ch::Message& x) {
        x.ID = longest.substr(0, 1000) + std::to_string(i);
        x.Thread = x.InReplyTo = x.FromName = longest;
        x.Seq = i + 1;
      }));
    }
    auto got = bo.H().Accept(msgs.front().From, "open", msgs);
    if (!got) refusal = got.error().Message();
    else if (got->size() < msgs.size()) refusal = "full";
  }
  const ch::Message late = from(0, [&](ch::Message& x) {
    x.ID = "late";
    x.Thread = x.InReplyTo = x.FromName = longest;
    x.Seq = 100000;
  });
  auto last = bo.H().Accept(late.From, "open", {late});
  ASSERT_FALSE(last);
  refusal = last.error().Message();
  EXPECT_NE(refusal.find("channel \"open\" on bravo is full"), std::string::npos) << refusal;
  int64_t stored = 0;
  for (const auto& d : Docs(bo, bo.H().Inbox("open"))) stored += int64_t(d.dump().size());
  EXPECT_LE(stored, int64_t(1) << 20);
  EXPECT_GT(stored, int64_t(3) << 18);  // most of the quota was used
}

// Names a peer or a caller supplies would name collections and files.
TEST(ChannelNames, EveryNameSuppliedIsChecked) {
  Pair p;
  const std::string bad = "../../x";
  auto put = p.bo.H().Accept(p.a.ID(), bad, {});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Message(), "channel name \"../../x\": lower-case letters, digits, - and _, at most 48");
  auto held = p.bo.H().Held(b::Context::Background(), p.a.ID(), bad, 0, 0ms);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().Message(), put.error().Message());
  const ch::Served served = p.bo.H().ServePut(p.a.ID(), bad, "[]");
  EXPECT_EQ(served.Err, put.error().Message());
  EXPECT_TRUE(p.bo.H().Queued(bad).empty());
  EXPECT_TRUE(p.bo.H().pendingFor(bad, p.a.ID(), 0).empty());
  EXPECT_TRUE(p.bo.H().load(bad, {}).empty());
  p.bo.H().setPulled(bad, p.a.ID(), 5);
  EXPECT_EQ(p.bo.H().pulled(bad, p.a.ID()), 0);
  // Nothing was made under such a name.
  for (const auto& e : std::filesystem::recursive_directory_iterator(p.bo.st.R->Root))
    EXPECT_EQ(e.path().string().find(".."), std::string::npos) << e.path();
}

}  // namespace

// The files a message brings are named beside its record, not before it:
// bytes named twice in one message, by their data or by their digest
// alone, or in two messages of one batch, are kept once.
TEST(ChannelFiles, BytesNamedTwiceBeforeTheirFileHasItsNameAreKeptOnce) {
  Pair p;
  const std::string bytes(300 << 10, 'q');
  const std::string sum = b::Sha256Hex(bytes);
  const auto filesOf = [](Node& n) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(n.R().Root + "/channel-files", ec), end; !ec && it != end;
         it.increment(ec))
      out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto withData = [&](const std::string& name) {
    ch::Attachment a;
    a.Name = name;
    a.Data = b::Base64Encode(b::AsBytes(bytes));
    return a;
  };

  // The bytes, then the same bytes by their digest alone, in one message.
  ch::Attachment byDigest;
  byDigest.Name = "b.bin";
  byDigest.SHA256 = sum;
  const auto m = p.Send("1", "", {withData("a.bin"), byDigest});
  ASSERT_EQ(m.Attachments.size(), 2u);
  for (const auto& a : m.Attachments) {
    EXPECT_EQ(a.SHA256, sum) << a.Name;
    EXPECT_EQ(a.Size, int64_t(bytes.size())) << a.Name;
  }
  EXPECT_EQ(filesOf(p.a), std::vector<std::string>{sum});

  // Two messages of one batch with the same bytes: one file on the other
  // side, with those bytes.
  p.Send("2", "", {withData("c.bin")});
  auto batch = Wire(p.a, p.bo, "mail");
  ASSERT_EQ(batch.size(), 2u);
  auto acked = p.bo.H().Accept(p.a.ID(), "mail", batch);
  ASSERT_TRUE(acked) << acked.error().Message();
  EXPECT_EQ(acked->size(), 2u);
  EXPECT_EQ(filesOf(p.bo), std::vector<std::string>{sum});
  auto kept = b::ReadFile(p.bo.R().Root + "/channel-files/" + sum);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_TRUE(*kept == bytes);
}

// A file that could not take its name after its message's record was
// synced (an I/O error, not a crash) fails the call, and what follows
// never stands on the missing file: the receiver keeps the bytes of the
// sender's retry before acknowledging it, and the sender answers a repeat
// of the id by sending the message anew and never delivers the one that
// failed.
TEST(ChannelFiles, AFileThatDidNotTakeItsNameIsKeptByTheRetryOrTheMessageFails) {
  Pair p;
  const auto attachment = [](char fill) {
    ch::Attachment a;
    a.Name = "r.bin";
    a.Data = b::Base64Encode(b::AsBytes(std::string(200 << 10, fill)));
    return a;
  };
  const auto holds = [](ch::Hub& h, const ch::Attachment& a, char fill) {
    auto kept = b::ReadFile(h.FilePath(a));
    return kept && *kept == std::string(200 << 10, fill);
  };

  // The receiver.
  const auto m = p.Send("1", "", {attachment('r')});
  ASSERT_EQ(m.Attachments.size(), 1u);
  const auto batch = Wire(p.a, p.bo, "mail");
  ASSERT_EQ(batch.size(), 1u);
  ch::HubTesting::FailNames(p.bo.H(), 1);
  EXPECT_FALSE(p.bo.H().Accept(p.a.ID(), "mail", batch));
  EXPECT_FALSE(std::filesystem::exists(p.bo.H().FilePath(m.Attachments[0])));
  for (int retry = 0; retry < 2; ++retry) {
    auto acked = p.bo.H().Accept(p.a.ID(), "mail", batch);
    ASSERT_TRUE(acked) << retry << ": " << acked.error().Message();
    EXPECT_EQ(*acked, std::vector<std::string>{m.ID});
    EXPECT_TRUE(holds(p.bo.H(), m.Attachments[0], 'r')) << retry;
  }
  EXPECT_EQ(Docs(p.bo.R(), p.bo.H().Inbox("mail")).size(), 1u);
  p.a.H().Delivered("mail", {m.ID});

  // The sender, asked again under the same id: sent anew, with its file.
  ch::HubTesting::FailNames(p.a.H(), 1);
  EXPECT_FALSE(p.a.H().Send("mail", "bravo", "2", "", "", "again", {attachment('s')}));
  const auto again = p.Send("2", "again", {attachment('s')});
  ASSERT_EQ(again.Attachments.size(), 1u);
  EXPECT_TRUE(holds(p.a.H(), again.Attachments[0], 's'));
  const auto sent = Wire(p.a, p.bo, "mail");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Seq, again.Seq);
  p.a.H().Delivered("mail", {again.ID});

  // Not asked again: failed once the outbox is read after a restart.
  ch::HubTesting::FailNames(p.a.H(), 1);
  EXPECT_FALSE(p.a.H().Send("mail", "bravo", "3", "", "", "lost", {attachment('t')}));
  const std::string dir = std::filesystem::path(p.a.R().Root).parent_path().string();
  p.a.hub.reset();
  ASSERT_TRUE(p.a.st.R->Close());
  p.a.st.R.reset();
  auto reopened = quorl::repo::Repo::Open(dir);
  ASSERT_TRUE(reopened) << reopened.error().Message();
  auto hub = ch::Hub::New(*reopened);
  EXPECT_TRUE(hub->load("mail", hub->pendingFor("mail", p.bo.ID(), 0)).empty());
  hub->Flush();
  ch::HubTesting::Drain(*hub);
  auto lost = ds::DocGet(**reopened, hub->Outbox("mail"), "lost");
  ASSERT_TRUE(lost && !lost->empty());
  EXPECT_EQ(json::parse(*lost)["status"], "failed");
  hub.reset();
  ASSERT_TRUE((*reopened)->Close());
}

// Files waiting for their names hold no descriptor: a message, or a pushed
// batch, may bring more new attachments than the process may have files
// open. Here a message of 200 and a batch of two such messages, with room
// for only a few dozen more open files than the test holds.
TEST(ChannelFiles, AttachmentsWaitingForTheirNamesHoldNoOpenFile) {
  Pair p;
  constexpr int kFiles = 200;
  const auto attachments = [](char tag) {
    std::vector<ch::Attachment> out;
    for (int i = 0; i < kFiles; ++i) {
      ch::Attachment a;
      a.Name = std::string(1, tag) + std::to_string(i) + ".bin";
      a.Data = b::Base64Encode(b::AsBytes(std::string(1, tag) + "-" + std::to_string(i)));
      out.push_back(std::move(a));
    }
    return out;
  };
  const auto filesIn = [](Node& n) {
    size_t count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(n.R().Root + "/channel-files", ec), end; !ec && it != end;
         it.increment(ec))
      count += it->path().filename().string().size() == 64;
    return count;
  };
  size_t open = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) open += e.path().filename() != "";
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit tight = was;
  tight.rlim_cur = std::min<rlim_t>(was.rlim_cur, rlim_t(open + 48));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  struct Restore {
    rlimit lim;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &lim); }
  } restore{was};

  p.Send("1", "", attachments('a'));
  p.Send("2", "", attachments('b'));
  EXPECT_EQ(filesIn(p.a), size_t(2 * kFiles));
  auto batch = Wire(p.a, p.bo, "mail");
  ASSERT_EQ(batch.size(), 2u);
  auto acked = p.bo.H().Accept(p.a.ID(), "mail", batch);
  ASSERT_TRUE(acked) << acked.error().Message();
  EXPECT_EQ(acked->size(), 2u);
  EXPECT_EQ(filesIn(p.bo), size_t(2 * kFiles));
}
