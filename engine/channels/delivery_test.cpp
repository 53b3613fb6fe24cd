// The serving side of delivery, called as the sync server calls it, with
// the node id the secure wire proved: what a peer can and cannot make this
// hub store, settle or remember.
#include "engine/channels/channels_test_util.h"

namespace ch = quorl::channels;
namespace b = quorl::base;
using ch::testing::Docs;
using ch::testing::Node;
using ch::testing::Wire;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Pair {
  Node a{"alpha"}, bo{"bravo"};
  Pair() {
    a.Knows(bo);
    bo.Knows(a);
    EXPECT_TRUE(a.H().Open("mail", {"bravo"}, {}));
    EXPECT_TRUE(bo.H().Open("mail", {"alpha"}, {}));
  }
  ch::Message Send(const std::string& body, std::vector<ch::Attachment> att = {}) {
    auto m = a.H().Send("mail", "bravo", body, "", "", "", std::move(att));
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : ch::Message{};
  }
};

json Outboxed(Node& n, const std::string& id) {
  n.H().Flush();
  auto t = quorl::docstore::DocGet(n.R(), n.H().Outbox("mail"), id);
  EXPECT_TRUE(t && !t->empty()) << id;
  return t && !t->empty() ? json::parse(*t) : json();
}

TEST(ChannelServe, APutIsTakenOnlyAsFromTheProvenSender) {
  Pair p;
  Node c("charlie");
  p.bo.Knows(c);
  const auto good = p.Send("1");
  const auto bad = p.Send("2", {ch::testing::Bytes("a.txt", 10)});
  auto batch = Wire(p.a, p.bo, "mail");
  ASSERT_EQ(batch.size(), 2u);
  batch[1].Attachments[0].Data = b::Base64Encode(b::AsBytes(std::string(10, 'y')));  // not its digest
  const std::string text = ch::EncodeMessages(batch);

  struct Case {
    std::string name, asker, channel, msgs;
    std::string text, err;  // err: a prefix
    std::vector<std::string> refused;
  };
  const std::vector<Case> cases = {
      {"not a batch", p.a.ID(), "mail", "{\"_id\":1}", "", "messages are not a JSON array: ", {}},
      {"closed channel", p.a.ID(), "news", text, "", "channel \"news\" is not open on bravo", {}},
      // Charlie may not send here; alpha's mail through charlie is not
      // alpha's either way.
      {"another node", c.ID(), "mail", text, "", "channel \"mail\" on bravo does not accept messages from ", {}},
      {"the sender", p.a.ID(), "mail", text, "[\"" + good.ID + "\"]", "", {bad.ID}},
      {"again", p.a.ID(), "mail", text, "[\"" + good.ID + "\"]", "", {bad.ID}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const ch::Served got = p.bo.H().ServePut(k.asker, k.channel, k.msgs);
    EXPECT_EQ(got.Text, k.text);
    EXPECT_EQ(got.Err.rfind(k.err, 0), 0u) << got.Err;
    std::vector<std::string> refused;
    if (!got.Refused.empty()) {
      const json report = json::parse(got.Refused);
      for (const auto& [id, why] : report.items()) refused.push_back(id);
    }
    EXPECT_EQ(refused, k.refused) << got.Refused;
  }
  EXPECT_EQ(Docs(p.bo, p.bo.H().Inbox("mail")).size(), 1u);

  // The same batch claimed by charlie on a channel open to any: charlie
  // cannot make alpha's messages its own, and is told so.
  ASSERT_TRUE(p.bo.H().Open("mail", {"any"}, {}));
  const ch::Served forged = p.bo.H().ServePut(c.ID(), "mail", text);
  EXPECT_EQ(forged.Text, "null");
  EXPECT_EQ(json::parse(forged.Refused).size(), 2u) << forged.Refused;
  EXPECT_EQ(Docs(p.bo, p.bo.H().Inbox("mail")).size(), 1u);
}

TEST(ChannelServe, RefusalsSettleOnlyTheAskersPendingMailAsFailed) {
  Pair p;
  Node c("charlie");
  p.a.Knows(c);
  ASSERT_TRUE(p.a.H().Open("mail", {"bravo", "charlie"}, {}));
  ch::HubTesting::HoldUntilFlushed(p.a.H());
  const auto m1 = p.Send("1");
  const auto m2 = p.Send("2");
  auto toC = p.a.H().Send("mail", "charlie", "3", "", "", "", {});
  ASSERT_TRUE(toC);
  const std::string why = "message x: attachment \"a\": the bytes hash to 1, not the 2 it names";
  const json report = {{m1.ID, why}, {toC->ID, why}, {"nothing", why}};

  // Charlie cannot fail bravo's mail, nor bravo charlie's; a channel the
  // asker may not use and a broken report change nothing.
  p.a.H().ServeRefused(c.ID(), "mail", json{{m1.ID, why}}.dump());
  p.a.H().ServeRefused(p.bo.ID(), "news", report.dump());
  p.a.H().ServeRefused(p.bo.ID(), "mail", "[not json");
  p.a.H().ServeRefused(p.bo.ID(), "mail", report.dump());
  EXPECT_EQ(p.a.H().pendingFor("mail", p.bo.ID(), 0).size(), 1u);
  EXPECT_EQ(p.a.H().pendingFor("mail", c.ID(), 0).size(), 1u);

  // Then bravo collects after m2: m2 is delivered, m1 stays failed.
  auto held = p.a.H().ServeWait(p.bo.ID(), "mail", m2.Seq, 0);
  EXPECT_EQ(held.Text, "[]");
  EXPECT_EQ(held.Err, "");
  const json f = Outboxed(p.a, m1.ID);
  EXPECT_EQ(f.value("status", ""), "failed");
  EXPECT_EQ(f.value("error", ""), why);
  EXPECT_EQ(Outboxed(p.a, m2.ID).value("status", ""), "delivered");
  EXPECT_EQ(Outboxed(p.a, toC->ID).value("status", ""), "queued");

  auto shut = p.a.H().ServeWait(p.bo.ID(), "news", 0, 0);
  EXPECT_EQ(shut.Err, "channel \"news\" is not open on alpha");
}

TEST(ChannelServe, ABatchTooLongForTheWireIsCutAndALoneOneFails) {
  Pair p;
  ch::HubTesting::HoldUntilFlushed(p.a.H());
  for (int i = 0; i < 5; ++i) p.Send("\"" + std::string(200, 'x') + "\"");
  auto batch = p.a.H().pendingFor("mail", p.bo.ID(), 0);
  ASSERT_EQ(batch.size(), 5u);
  // A limit that two messages fit and three do not: five are cut to two.
  const size_t one = ch::EncodeMessages({batch[0]}).size();
  const size_t limit = 2 * one + one / 2;
  const std::string text = ch::encodeFitting(p.a.H(), "mail", batch, limit);
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_LE(text.size(), limit);
  EXPECT_EQ(p.a.H().pendingFor("mail", p.bo.ID(), 0).size(), 5u);

  // One message alone over it: failed with the reason, no more offered.
  std::vector<ch::Message> alone = {batch[0]};
  EXPECT_EQ(ch::encodeFitting(p.a.H(), "mail", alone, one - 1), "");
  EXPECT_TRUE(alone.empty());
  EXPECT_EQ(p.a.H().pendingFor("mail", p.bo.ID(), 0).size(), 4u);
  const json f = Outboxed(p.a, batch[0].ID);
  EXPECT_EQ(f.value("status", ""), "failed");
  EXPECT_NE(f.value("error", "").find("more than a peer reads"), std::string::npos) << f.dump();
}

}  // namespace
