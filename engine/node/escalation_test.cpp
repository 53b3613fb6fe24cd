// Escalation between engine nodes on 127.0.0.1: alpha's decision abstains
// and asks bravo over a channel; bravo is a test answerer that reads the
// question and replies with canned bodies (no language model). Charlie is
// admitted on the channel too but was not asked.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "engine/channels/channels.h"
#include "engine/channels/channels_test_util.h"
#include "engine/decisions/decisions.h"
#include "engine/decisions/decisions_test_util.h"
#include "engine/decisions/internal.h"
#include "engine/embed/embed.h"
#include "engine/node/node.h"
#include "engine/node/node_test_util.h"
#include "engine/repo/repo_test_util.h"

namespace quorl::node {
namespace {

namespace b = quorl::base;
namespace ch = quorl::channels;
namespace d = quorl::decisions;
using nlohmann::json;
using node::testing::eventually;
using node::testing::Knows;
using node::testing::Plain;
using repo::testing::TempDir;
using sync::testing::Lines;
using namespace std::chrono_literals;

// The embedder of every decision here, for deciding, for the answers
// stored as examples and for the warm-up; never destroyed, so a warm-up
// that outlives a test still finds it.
d::testing::FakeEmbedder& fake() {
  static auto* f = new d::testing::FakeEmbedder;
  return *f;
}

struct UseFake {
  UseFake() {
    d::arrivalEmbedder = [](std::string_view name) { return fake().as(d::embedderNamed(name)); };
  }
  ~UseFake() { d::arrivalEmbedder = d::embedderNamed; }
};

// Reads the questions that reach a node and replies to them.
struct Answerer {
  Node* n;
  std::string to;  // the asking node's id
  int64_t cursor = 0;
  std::deque<ch::Message> got;

  // The next question; an empty message when none came within 60 s.
  ch::Message Next() {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (got.empty() && std::chrono::steady_clock::now() < end) {
      auto w = n->Channels()->Wait(b::Context::Background(), "esc", cursor, 5s);
      EXPECT_TRUE(w) << w.error().Message();
      if (!w) break;
      got.insert(got.end(), w->Msgs.begin(), w->Msgs.end());
      cursor = w->Cursor;
    }
    if (got.empty()) return {};
    ch::Message m = got.front();
    got.pop_front();
    return m;
  }
  void Reply(const std::string& inReplyTo, const std::string& body) {
    auto m = n->Channels()->Send("esc", to, body, "", inReplyTo, "", {});
    EXPECT_TRUE(m) << m.error().Message();
  }
};

// Alpha holds the decisions and asks bravo on "esc", where bravo and
// charlie may send to it; both answer only alpha.
struct Three {
  UseFake useFake;
  Lines alog, blog, clog;
  std::string adir = TempDir("alpha");
  std::unique_ptr<Node> a, bo, c;
  d::Embedder e = fake().bge();

  Three() {
    a = start(adir, "alpha", alog);
    bo = start(TempDir("bravo"), "bravo", blog);
    c = start(TempDir("charlie"), "charlie", clog);
    for (Node* peer : {bo.get(), c.get()}) {
      Knows(*a, *peer);
      Knows(*peer, *a);
      EXPECT_TRUE(peer->Channels()->Open("esc", {"alpha"}, {}));
    }
    EXPECT_TRUE(a->Channels()->Open("esc", {"bravo", "charlie"}, {"bravo"}));
  }
  static std::unique_ptr<Node> start(const std::string& dir, const std::string& name, Lines& log) {
    auto n = Node::Start(Plain(dir, name, log.Log()));
    EXPECT_TRUE(n) << n.error().Message();
    return n ? std::move(*n) : nullptr;
  }
  std::string AID() const { return a->Repo()->Config.NodeID; }
  Answerer Bravo() { return {bo.get(), AID(), 0, {}}; }
  Answerer Charlie() { return {c.get(), AID(), 0, {}}; }

  // A choice between spam and ham whose head says ham and abstains.
  void Decision(const std::string& name, int64_t waitMs = 0) {
    d::Spec s = d::testing::choice(name);
    s.Escalate = d::Escalate{"esc", "bravo", "small-model", waitMs};
    d::testing::storeHead(*a->Repo(), s);
  }
  d::Result Decide(const std::string& name, const std::string& text) {
    auto res = d::Decide(a->Repo(), name, text, &e);
    EXPECT_TRUE(res) << res.error().Message();
    return res ? *res : d::Result{};
  }
  // The record once its status is no longer `from`.
  d::Escalation SettledFrom(const std::string& name, const std::string& id, const std::string& from = "sent") {
    std::optional<d::Escalation> rec;
    EXPECT_TRUE(eventually([&] {
      rec = d::readEscalation(*a->Repo(), name, id);
      return rec && rec->Status != from;
    })) << id << " stays " << from << "\n" << alog.All();
    return rec ? *rec : d::Escalation{};
  }
};

std::string value(const d::Result& r) {
  if (const bool* v = std::get_if<bool>(&r.Value)) return *v ? "true" : "false";
  return std::get<std::string>(r.Value);
}

TEST(NodeEscalation, AnswersSettleOnlyFromTheNodeAskedAndTeachTheDecision) {
  Three t;
  t.Decision("spam");
  Answerer bravo = t.Bravo();
  const std::string text = "cheap watches, click here";
  const std::string id = d::escalationID("spam", text);
  const std::string digest = embed::TextDigest(text);

  const d::Result first = t.Decide("spam", text);
  EXPECT_EQ(value(first), "ham");
  EXPECT_EQ(first.Escalation, id);
  const ch::Message q = bravo.Next();
  ASSERT_EQ(q.ID, id);
  EXPECT_EQ(q.From, t.AID());
  const json body = json::parse(q.Body);
  EXPECT_EQ(body["decide"]["answers"], json::parse(R"(["spam","ham"])"));
  EXPECT_EQ(body["decide"]["state"], text);
  EXPECT_EQ(body["model"], "small-model");
  EXPECT_NE(body["text"].get<std::string>().find("Answer with exactly one of: spam, ham."), std::string::npos);

  // Charlie may send on the channel, but was not asked.
  t.Charlie().Reply(id, R"("ham")");
  ASSERT_TRUE(t.alog.WaitFor("reply to " + id + " from " + b::ShortID(t.c->Repo()->Config.NodeID) + " ignored", 60s))
      << t.alog.All();
  EXPECT_EQ(d::readEscalation(*t.a->Repo(), "spam", id)->Status, "sent");

  bravo.Reply(id, R"("Spam.")");
  const d::Escalation rec = t.SettledFrom("spam", id);
  EXPECT_EQ(rec.Status, "answered");
  EXPECT_EQ(rec.Answer, "spam");
  EXPECT_EQ(rec.To, t.bo->Repo()->Config.NodeID);
  auto ex = docstore::DocGet(*t.a->Repo(), d::ExamplesColl("spam"), "llm-" + digest);
  ASSERT_TRUE(ex && !ex->empty());
  EXPECT_EQ(json::parse(*ex)["label"], "spam");
  EXPECT_EQ(json::parse(*ex)["source"], "llm");

  const d::Result again = t.Decide("spam", text);
  EXPECT_EQ(value(again), "spam");
  EXPECT_EQ(again.AnsweredBy, "llm");
  ASSERT_TRUE(again.HeadValue);
  EXPECT_EQ(std::get<std::string>(*again.HeadValue), "ham");

  // An error, then an unparsable reply, then an answer with its cost: each
  // new question under its own message id.
  const std::string hard = "a prize, or a meeting?";
  const std::string hid = d::escalationID("spam", hard);
  t.Decide("spam", hard);
  ASSERT_EQ(bravo.Next().ID, hid);
  bravo.Reply(hid, R"({"error":"the model is overloaded"})");
  d::Escalation h = t.SettledFrom("spam", hid);
  EXPECT_EQ(h.Status, "error");
  EXPECT_EQ(h.Reply, "the model is overloaded");

  t.Decide("spam", hard);
  ASSERT_EQ(bravo.Next().ID, hid + ".2");
  bravo.Reply(hid + ".2", R"("spam or ham, who knows")");
  h = t.SettledFrom("spam", hid);
  EXPECT_EQ(h.Status, "unparsed");
  EXPECT_EQ(h.Reply, "spam or ham, who knows");

  t.Decide("spam", hard);
  ASSERT_EQ(bravo.Next().ID, hid + ".3");
  bravo.Reply(hid + ".3", R"({"answer":"ham","total_cost_usd":0.0125})");
  h = t.SettledFrom("spam", hid);
  EXPECT_EQ(h.Status, "answered");
  EXPECT_EQ(h.Answer, "ham");
  EXPECT_EQ(h.CostUSD, 0.0125);
}

TEST(NodeEscalation, ADecidingCallWaitsForTheAnswerAtMostWaitMs) {
  Three t;
  t.Decision("patient", 30000);
  t.Decision("hasty", 2000);
  Answerer bravo = t.Bravo();

  // Answered a second after the question came: within the wait.
  std::thread answering([&] {
    const ch::Message q = bravo.Next();
    std::this_thread::sleep_for(1s);
    bravo.Reply(q.ID, R"("spam")");
  });
  const auto t0 = std::chrono::steady_clock::now();
  const d::Result patient = t.Decide("patient", "limited offer");
  const auto took = std::chrono::steady_clock::now() - t0;
  answering.join();
  EXPECT_EQ(value(patient), "spam");
  EXPECT_EQ(patient.AnsweredBy, "llm");
  EXPECT_GE(took, 1s);

  // Answered only once the call has given up: the head's answer, and the
  // record settles later.
  const d::Result hasty = t.Decide("hasty", "limited offer");
  EXPECT_EQ(value(hasty), "ham");
  EXPECT_TRUE(hasty.AnsweredBy.empty());
  EXPECT_EQ(hasty.Escalation, d::escalationID("hasty", "limited offer"));
  const ch::Message q = bravo.Next();
  ASSERT_EQ(q.ID, hasty.Escalation);
  bravo.Reply(q.ID, R"("spam")");
  EXPECT_EQ(t.SettledFrom("hasty", q.ID).Answer, "spam");
}

// A reply that reached alpha's inbox while alpha's node was down is
// settled after its restart: the channel is read from its start.
TEST(NodeEscalation, AReplyThatArrivedWhileTheNodeWasDownSettlesAfterItsRestart) {
  Three t;
  t.Decision("spam");
  Answerer bravo = t.Bravo();
  const std::string text = "your parcel is waiting";
  const std::string id = t.Decide("spam", text).Escalation;
  ASSERT_EQ(bravo.Next().ID, id);
  ASSERT_TRUE(t.a->Stop());
  t.a.reset();

  bravo.Reply(id, R"("spam")");
  // Alpha's hub alone, without a node: the reply lands in its inbox as
  // delivery would put it there.
  {
    auto r = repo::Repo::Open(t.adir);
    ASSERT_TRUE(r) << r.error().Message();
    auto hub = ch::Hub::New(*r);
    const std::string aid = (*r)->Config.NodeID;
    auto queued = t.bo->Channels()->Queued("esc");
    ASSERT_EQ(queued[aid].size(), 1u);
    auto kept = hub->Accept(t.bo->Repo()->Config.NodeID, "esc", queued[aid]);
    ASSERT_TRUE(kept) << kept.error().Message();
    ASSERT_EQ(kept->size(), 1u);
    hub->Stop();
    ASSERT_TRUE((*r)->Close());
  }

  t.a = Three::start(t.adir, "alpha", t.alog);
  ASSERT_TRUE(t.a);
  const d::Escalation rec = t.SettledFrom("spam", id);
  EXPECT_EQ(rec.Status, "answered");
  EXPECT_EQ(rec.Answer, "spam");
}

}  // namespace
}  // namespace quorl::node
