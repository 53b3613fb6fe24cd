// Deciding texts and rows, escalation over an in-process transport, and
// batch questions, over real stores. The loopback road between engine
// nodes is node_escalation_test's.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/decisions/decisions.h"
#include "engine/decisions/decisions_test_util.h"
#include "engine/decisions/internal.h"
#include "engine/docstore/docs_test_util.h"
#include "engine/embed/embed.h"
#include "engine/json/json.h"
#include "engine/sync/sync_test_util.h"

namespace quorl::decisions {
namespace {

namespace b = quorl::base;
using docstore::testing::Eventually;
using docstore::testing::Store;
using nlohmann::json;
using sync::testing::Lines;
using testing::choice;
using testing::FakeEmbedder;
using testing::storeHead;
using testing::putDocs;
using namespace std::chrono_literals;

// ------------------------------------------------------------ fixtures

// Escalation's transport in process: sends are kept (an id sent before is
// not sent again, as the hub's outbox does), replies are handed in by the
// test; "bravo" and "charlie" resolve to node ids.
struct FakeChannels final : Channels {
  struct Sent {
    std::string channel, to, body, id;
  };
  // Guards sent and inbox, which the test thread shares with the code under test. Tests read the
  // messages through Sends() and WaitSends(), which take the lock for them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Sent> sent;
  // Grows at the end and is not trimmed, so a position in it can serve as the mark that Wait takes
  // and returns.
  std::vector<Reply> inbox;
  // Two distinct ids let a test answer either as the node that was asked or as some other node on
  // the channel.
  static inline const std::string kBravo = std::string(64, 'b'), kCharlie = std::string(64, 'c');

  b::Status Send(std::string_view channel, std::string_view to, std::string_view body,
                 std::string_view id) override {
    std::lock_guard lock(mu);
    // A repeated id returns success without adding an entry, so the tests count distinct messages
    // rather than calls. A new attempt at the same question shows up here only if it carries a new
    // id.
    for (const auto& s : sent)
      if (s.id == id) return b::Ok();
    sent.push_back({std::string(channel), std::string(to), std::string(body), std::string(id)});
    cv.notify_all();
    return b::Ok();
  }
  // The mark is the number of replies already seen. With three replies in the inbox and after = 1,
  // the call returns those at index 1 and 2 and a mark of 3. A negative mark returns at once with
  // no replies and the current end, so a reader can start from now.
  b::Result<Waited> Wait(const b::Context& ctx, std::string_view, int64_t after, b::Duration wait) override {
    std::unique_lock lock(mu);
    if (after < 0) return Waited{{}, static_cast<int64_t>(inbox.size())};
    const auto end = std::chrono::steady_clock::now() + wait;
    // The wait is cut into 10ms slices because cancelling ctx does not notify cv; the loop has to
    // look at ctx.Done() itself. When the time runs out the result has no replies and the mark is
    // unchanged.
    while (static_cast<int64_t>(inbox.size()) <= after && !ctx.Done() && std::chrono::steady_clock::now() < end)
      cv.wait_for(lock, 10ms);
    Waited out;
    for (size_t i = static_cast<size_t>(after); i < inbox.size(); ++i) out.Replies.push_back(inbox[i]);
    // The maximum keeps the mark from moving backwards when the caller's mark lies beyond the
    // inbox: after = 5 with two replies stays 5.
    out.Mark = std::max<int64_t>(after, static_cast<int64_t>(inbox.size()));
    return out;
  }
  b::Result<std::string> Resolve(std::string_view to) override {
    if (to == "bravo") return kBravo;
    if (to == "charlie") return kCharlie;
    // AFailedSendIsRecordedAsAnError compares this message word for word, so the two must change
    // together.
    return b::Failf("no peer called %q in this node's peer table", to);
  }

  // The sender is given as a node id, not as a peer name, and inReplyTo is the id of the message
  // being answered, including its attempt suffix if it has one.
  void reply(std::string inReplyTo, std::string from, std::string body) {
    std::lock_guard lock(mu);
    inbox.push_back({std::move(inReplyTo), std::move(from), std::move(body)});
    cv.notify_all();
  }
  std::vector<Sent> Sends() {
    std::lock_guard lock(mu);
    return sent;
  }
  // True once at least n distinct messages are out. The 60s limit turns a message that never comes
  // into a failed assertion instead of a hanging test.
  bool WaitSends(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return sent.size() >= n; });
  }
};

// A library with escalation through FakeChannels; the fake embedder both
// decides and embeds the answers stored as examples.
struct Escalating {
  // Members are initialised in the order they are declared: r is copied from st, and e is made by
  // fake, so both sources have to stay above what is taken from them.
  Store st = Store::New("escalating");
  std::shared_ptr<repo::Repo> r = st.R;
  FakeEmbedder fake;
  Embedder e = fake.bge();
  std::shared_ptr<FakeChannels> ch = std::make_shared<FakeChannels>();
  Lines log;
  b::Context ctx;
  b::Context::CancelFn cancel;

  Escalating() {
    std::tie(ctx, cancel) = b::Context::WithCancel(b::Context::Background());
    // Runs in the constructor body, when the store, the transport and the log already exist.
    UseChannels(ctx, r, ch, log.Log());
  }
  ~Escalating() {
    // Cancelling comes first so that a Wait running on this context leaves its loop within a slice
    // instead of sitting out its full time. Both calls run before the members are destroyed, while
    // the log and the transport are still there to be used.
    cancel();
    EndChannels(*r);
  }
  // Stores a decision that asks "bravo" on channel "esc" and names no model. Its head, stored with
  // the default arguments, abstains and says "ham". With waitMs 0 a call returns the head's value
  // while the question is still out; a positive value lets the call wait for the reply.
  Spec decision(const std::string& name, int64_t waitMs = 0) {
    Spec s = choice(name);
    s.Escalate = decisions::Escalate{"esc", "bravo", "", waitMs};
    storeHead(*r, s);
    return s;
  }
  // A failure is reported with EXPECT and an empty Result is returned, because gtest's ASSERT
  // macros cannot be used in a function that returns a value. The calling test therefore carries
  // on.
  Result decide(const std::string& name, const std::string& text) {
    auto res = Decide(r, name, text, &e);
    EXPECT_TRUE(res) << res.error().Message();
    return res ? *res : Result{};
  }
  // The record once its status is no longer `from`.
  Escalation settledFrom(const std::string& name, const std::string& id, const std::string& from = "sent") {
    // A record that does not exist yet counts as not settled. The status is compared with `from`
    // only, so before a retry has put the record back to "sent" this would return the previous
    // outcome at once; the tests call it after decide() for that reason. On a timeout the last
    // record read is returned, or an empty one.
    std::optional<Escalation> rec;
    EXPECT_TRUE(Eventually([&] {
      rec = readEscalation(*r, name, id);
      return rec && rec->Status != from;
    })) << id << " stays " << from;
    return rec ? *rec : Escalation{};
  }
  std::optional<json> example(const std::string& name, const std::string& id) {
    auto t = docstore::DocGet(*r, ExamplesColl(name), id);
    // A failed read and a missing document both come back as nullopt, so a test that expects no
    // example does not tell them apart.
    if (!t || t->empty()) return std::nullopt;
    return json::parse(*t);
  }
};

// Gives yes/no decisions and those with text answers one form to compare. std::get throws if the
// variant holds neither a bool nor a string.
std::string value(const Result& r) {
  if (const bool* v = std::get_if<bool>(&r.Value)) return *v ? "true" : "false";
  return std::get<std::string>(r.Value);
}

// ------------------------------------------------------------ reading replies

TEST(DecisionsEscalation, ParseAnswer) {
  Spec c = choice("c");
  Spec n;
  n.ID = "n";
  n.Type = "noul";
  Spec s;
  s.ID = "s";
  s.Type = "score";
  s.Levels = {"low", "mid", "high"};
  Spec multi = choice("m");
  // An option of two words with a capital: a match has to ignore case, yet return the option as
  // the spec spells it.
  multi.Options = {"Spam mail", "ham"};
  struct Case {
    const Spec* spec;
    const char* reply;
    const char* want;  // nullptr: no answer
  };
  // An answer may be the whole reply, with punctuation or markup around it, or a single option
  // named inside a sentence. Two different options in one reply give no answer, as in "spam or
  // ham", and an option has to stand as a word of its own, so "spammy" is not "spam". Yes/no
  // decisions read yes, n, true and the like into the texts "true" and "false".
  const Case cases[] = {
      {&c, "Spam.", "spam"},
      {&c, "  **HAM**  ", "ham"},
      {&c, R"({"answer":"spam"})", "spam"},
      {&c, R"(  {"answer": "[Ham]"} )", "ham"},
      {&c, "I think it is spam, clearly", "spam"},
      {&c, "spam or ham, hard to say", nullptr},
      {&c, "neither", nullptr},
      {&c, "spammy", nullptr},
      {&c, "", nullptr},
      {&n, "Yes, definitely", "true"},
      {&n, "n", "false"},
      {&n, "`TRUE`", "true"},
      {&n, "no.", "false"},
      {&n, "Well, yes and no", nullptr},
      {&n, R"({"answer": true})", "true"},
      {&n, "The answer: false", "false"},
      {&s, "Mid", "mid"},
      {&s, "somewhere between low and high", nullptr},
      {&multi, "it is spam mail for sure", "Spam mail"},
      {&multi, "it is spam mail.", nullptr},
      {&multi, "\"spam mail\"", "Spam mail"},
      {&c, "SPAM — ÉVIDEMMENT", "spam"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reply);
    auto got = parseAnswer(*k.spec, k.reply);
    if (!k.want) {
      // The streamed *got is evaluated only when the expectation fails, which is when got holds a
      // value, so it does not read an empty optional.
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, k.want);
    }
  }
  // Lowercasing reaches beyond ASCII: É becomes é, while ß is lowercase already and stays.
  EXPECT_EQ(lowerText("ÉVIDEMMENT Straße"), "évidemment straße");
}

TEST(DecisionsEscalation, ReplyBodies) {
  struct Case {
    const char* body;
    const char* text;
    const char* error;
    double cost;
  };
  // A bare JSON string is the answer itself; an object gives it under "answer" or "text". A
  // non-empty "error" wins over an answer beside it, and an empty one is ignored. A cost that is
  // not a number counts as 0. An object with none of the known keys is kept whole as the text, and
  // its cost is then not read: 2 in the body, 0 in the result.
  const Case cases[] = {
      {R"("Spam.")", "Spam.", "", 0},
      {R"({"answer":"ham","total_cost_usd":0.0031})", "ham", "", 0.0031},
      {R"({"answer":true})", "true", "", 0},
      {R"({"text":"spam","total_cost_usd":"a lot"})", "spam", "", 0},
      {R"({"error":"rate limited","answer":"spam"})", "", "rate limited", 0},
      {R"({"error":"","answer":"ham"})", "ham", "", 0},
      {R"({"other":1,"total_cost_usd":2})", R"({"other":1,"total_cost_usd":2})", "", 0},
      {"[1,2]", "[1,2]", "", 0},
      {"null", "null", "", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    const ReplyRead got = replyText(k.body);
    EXPECT_EQ(got.Text, k.text);
    EXPECT_EQ(got.Error, k.error);
    // Exact comparison of doubles works here because both sides come from the same decimal
    // literal, with no arithmetic in between.
    EXPECT_EQ(got.Cost, k.cost);
  }
}

TEST(DecisionsEscalation, QuestionBodyAndReplyIds) {
  Spec c = choice("spam-filter");
  c.Instructions = "Is this mail spam?";
  c.Escalate = Escalate{"esc", "bravo", "big-model", 0};
  const std::string text = "win \"cash\" now\nline two";
  // The whole wording is pinned, so any change to the prompt has to be made here too. The text
  // goes in as it is, quotes and line breaks included.
  EXPECT_EQ(prompt(c, text),
            "You are labelling data for a classifier. Answer the question about the text.\n\n"
            "Question: Is this mail spam?\n\n"
            "Text:\n\"\"\"\nwin \"cash\" now\nline two\n\"\"\"\n\n"
            "Answer with exactly one of: spam, ham.\n"
            "Reply with the answer only, nothing else.");
  // The body carries the question twice: as fields under "decide" for a node that can read them,
  // and as the finished prompt under "text". Comparing parsed JSON leaves key order and escaping
  // out of the test.
  const json body = json::parse(questionBody(c, text));
  EXPECT_EQ(body["decide"], json::parse(R"({"decision":"spam-filter","type":"choice","answers":["spam","ham"],)"
                                        R"("state":"win \"cash\" now\nline two"})"));
  EXPECT_EQ(body["model"], "big-model");
  EXPECT_EQ(body["text"], prompt(c, text));

  Spec n;
  n.ID = "n";
  n.Type = "noul";
  // With no instructions, the question falls back to the decision's id.
  EXPECT_NE(prompt(n, "x").find("Question: Decision n\n\n"), std::string::npos);
  EXPECT_TRUE(prompt(n, "x").ends_with("\"\"\"\n\nAnswer yes or no.\nReply with the answer only, nothing else."));
  // The key is left out, not sent empty, when the decision names no model.
  EXPECT_FALSE(json::parse(questionBody(n, "x")).contains("model"));
  Spec s;
  s.ID = "s";
  s.Type = "score";
  s.Levels = {"1", "2", "3"};
  EXPECT_NE(prompt(s, "x").find("Answer with one level, from lowest to highest: 1, 2, 3.\n"), std::string::npos);

  const std::string digest = embed::TextDigest("t");
  // The id is made from the decision and the text alone, so asking the same text again leads to
  // the same record.
  EXPECT_EQ(escalationID("my-dec", "t"), "esc-my-dec-" + digest);
  // The first attempt uses the record's id unchanged; later ones add their number, so attempt 3
  // ends in ".3".
  EXPECT_EQ(attemptID("esc-a-" + digest, 1), "esc-a-" + digest);
  EXPECT_EQ(attemptID("esc-a-" + digest, 3), "esc-a-" + digest + ".3");
  struct IdCase {
    std::string in, id, name;  // id empty: not an escalation's
  };
  // The way back from a message id to the record: the attempt suffix is dropped and the decision's
  // name is what lies between "esc-" and the digest. The name may hold hyphens itself, as "my-dec"
  // does. An empty or missing name, another prefix and an empty id are refused.
  for (const IdCase& k : {IdCase{"esc-my-dec-" + digest, "esc-my-dec-" + digest, "my-dec"},
                          IdCase{"esc-my-dec-" + digest + ".4", "esc-my-dec-" + digest, "my-dec"},
                          IdCase{"esc--" + digest, "", ""}, IdCase{"esc-" + digest, "", ""},
                          IdCase{"msg-a-" + digest, "", ""}, IdCase{"", "", ""}}) {
    SCOPED_TRACE(k.in);
    auto got = answeredID(k.in);
    if (k.id.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->first, k.id);
      EXPECT_EQ(got->second, k.name);
    }
  }
}

// ------------------------------------------------------------ escalation in process

TEST(DecisionsEscalation, NothingHappensUnlessAnAbstainedAnswerOfAnEscalatingDecisionHasText) {
  Escalating x;
  const Spec sure = [&] {
    Spec s = choice("sure");
    s.Escalate = Escalate{"esc", "bravo", "", 0};
    // Stored with 1 and true, this head is sure of the second option, "ham", so there is no
    // abstained answer to pass on.
    storeHead(*x.r, s, 1, true);
    return s;
  }();
  Spec quiet = choice("quiet");
  storeHead(*x.r, quiet);
  x.decision("doubtful");
  struct Case {
    const char* name;
    const char* text;
  };
  // One case for each missing condition: a head that does not abstain, a decision without an
  // Escalate setting, and a text of blanks only. The head's value is returned in all three, with
  // neither an id nor an error.
  for (const Case& k : {Case{"sure", "some text"}, Case{"quiet", "some text"}, Case{"doubtful", " \n\t"}}) {
    SCOPED_TRACE(k.name);
    const Result res = x.decide(k.name, k.text);
    EXPECT_EQ(value(res), "ham");
    EXPECT_TRUE(res.Escalation.empty());
    EXPECT_TRUE(res.EscalationError.empty());
    EXPECT_FALSE(readEscalation(*x.r, k.name, escalationID(k.name, k.text)));
  }
  EXPECT_TRUE(x.ch->Sends().empty());
}

TEST(DecisionsEscalation, WithoutChannelsTheHeadAnswersAndSaysWhy) {
  // Uses a plain store instead of Escalating, so UseChannels is not called for this library.
  auto st = Store::New("nochannels");
  FakeEmbedder fake;
  const Embedder e = fake.bge();
  Spec s = choice("doubtful");
  s.Escalate = Escalate{"esc", "bravo", "", 2000};
  storeHead(*st.R, s);
  auto res = Decide(st.R, "doubtful", "is this spam", &e);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(value(*res), "ham");
  EXPECT_TRUE(res->Abstained);
  EXPECT_EQ(res->EscalationError, kNoChannels);
  EXPECT_TRUE(res->Escalation.empty());
  // The refusal leaves no record behind; the reason is found only in the result.
  EXPECT_FALSE(readEscalation(*st.R, "doubtful", escalationID("doubtful", "is this spam")));

  // The batch form: the head's value and no escalation id.
  SystemOneRequest req;
  req.State = "is this spam";
  // The fields are type, instructions, options, levels and decision. Naming the decision makes the
  // instructions and answers unnecessary.
  req.Questions["q"] = {"choice", "", {}, {}, "doubtful"};
  auto one = SystemOne(st.R, req, &e);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(std::get<std::string>(*one->Answers["q"].Value), "ham");
  EXPECT_TRUE(one->Answers["q"].Escalation.empty());
}

TEST(DecisionsEscalation, AnAnswerSettlesTheRecordAndTeaches) {
  Escalating x;
  x.decision("doubtful");
  const std::string text = "cheap pills for you";
  const std::string id = escalationID("doubtful", text);
  const std::string digest = embed::TextDigest(text);

  Result first = x.decide("doubtful", text);
  EXPECT_EQ(value(first), "ham");
  EXPECT_EQ(first.Escalation, id);
  // The same text again while it waits: one record, one message.
  Result again = x.decide("doubtful", text);
  EXPECT_EQ(again.Escalation, id);
  ASSERT_EQ(x.ch->Sends().size(), 1u);
  const auto sent = x.ch->Sends()[0];
  EXPECT_EQ(sent.id, id);
  // The message is addressed to the node id that Resolve returned, not to the peer name in the
  // spec.
  EXPECT_EQ(sent.to, FakeChannels::kBravo);
  EXPECT_EQ(sent.channel, "esc");
  auto rec = readEscalation(*x.r, "doubtful", id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, "sent");
  EXPECT_EQ(rec->HeadValue, "ham");
  EXPECT_GT(rec->HeadP, 0.5);

  // Another node the channel admits answers first: nothing changes.
  x.ch->reply(id, FakeChannels::kCharlie, R"("ham")");
  // An ignored reply changes nothing in the store, so the log line is the one sign that it has
  // been handled. Without this wait the two checks below could pass before the reply was even
  // read.
  ASSERT_TRUE(x.log.WaitFor("reply to " + id + " from " + b::ShortID(FakeChannels::kCharlie) + " ignored", 60s))
      << x.log.All();
  EXPECT_EQ(readEscalation(*x.r, "doubtful", id)->Status, "sent");
  EXPECT_FALSE(x.example("doubtful", "llm-" + digest));

  // The reply is normalised before it is kept: "Spam." ends up as the option "spam", both in the
  // record and in the example.
  x.ch->reply(id, FakeChannels::kBravo, R"({"answer":"Spam.","total_cost_usd":0.02})");
  rec = x.settledFrom("doubtful", id);
  EXPECT_EQ(rec->Status, "answered");
  EXPECT_EQ(rec->Answer, "spam");
  EXPECT_EQ(rec->CostUSD, 0.02);
  EXPECT_GT(rec->AnsweredAt, 0);
  // Read without polling, so this relies on the example being stored by the time the record says
  // "answered".
  auto ex = x.example("doubtful", "llm-" + digest);
  ASSERT_TRUE(ex);
  EXPECT_EQ((*ex)["label"], "spam");
  EXPECT_EQ((*ex)["source"], "llm");
  EXPECT_EQ((*ex)["escalation"], id);
  EXPECT_EQ((*ex)["text"], text);

  // The recorded answer now replaces the head's, with no new message. The head's own value stays
  // visible in HeadValue, and Abstained still describes the head.
  const Result answered = x.decide("doubtful", text);
  EXPECT_EQ(value(answered), "spam");
  EXPECT_EQ(answered.AnsweredBy, "llm");
  ASSERT_TRUE(answered.HeadValue);
  EXPECT_EQ(std::get<std::string>(*answered.HeadValue), "ham");
  EXPECT_TRUE(answered.Abstained);
  EXPECT_EQ(x.ch->Sends().size(), 1u);
  // Later replies to an answered record change nothing.
  x.ch->reply(id, FakeChannels::kBravo, R"("ham")");
  x.ch->reply("esc-nosuch-" + digest, FakeChannels::kBravo, R"("ham")");
  x.ch->reply("unrelated", FakeChannels::kBravo, R"("ham")");
  const std::string other = "second text";
  x.decide("doubtful", other);  // a marker: settled after the three above
  // Replies are read in inbox order, so once this one has settled its record the three before it
  // have been dealt with, and the last check really shows that they had no effect.
  x.ch->reply(escalationID("doubtful", other), FakeChannels::kBravo, R"("ham")");
  EXPECT_EQ(x.settledFrom("doubtful", escalationID("doubtful", other)).Answer, "ham");
  EXPECT_EQ(readEscalation(*x.r, "doubtful", id)->Answer, "spam");
}

// A record that ended "error" or "unparsed" is asked again under a new
// message id each time, and a good answer then settles it.
TEST(DecisionsEscalation, ErrorsAndUnparsableRepliesAreAskedAgainUnderFreshIds) {
  Escalating x;
  x.decision("doubtful");
  const std::string text = "maybe a prize";
  const std::string id = escalationID("doubtful", text);
  x.decide("doubtful", text);
  ASSERT_TRUE(x.ch->WaitSends(1));
  x.ch->reply(id, FakeChannels::kBravo, R"({"error":"rate limited"})");
  auto rec = x.settledFrom("doubtful", id);
  EXPECT_EQ(rec.Status, "error");
  // For a failed question the Reply field holds the error text.
  EXPECT_EQ(rec.Reply, "rate limited");

  x.decide("doubtful", text);
  ASSERT_TRUE(x.ch->WaitSends(2));
  // The fresh id matters because the transport drops an id it has already sent. The record itself
  // stays under the id without a suffix.
  EXPECT_EQ(x.ch->Sends()[1].id, id + ".2");
  // An unparsable reply, longer than is kept, whose cut falls inside a
  // character: kept up to the last whole character, then "…".
  const std::string longReply = std::string(1999, 'x') + "é and more";
  x.ch->reply(id + ".2", FakeChannels::kBravo, json(longReply).dump());
  rec = x.settledFrom("doubtful", id);
  EXPECT_EQ(rec.Status, "unparsed");
  EXPECT_EQ(rec.Reply, std::string(1999, 'x') + "…");

  x.decide("doubtful", text);
  ASSERT_TRUE(x.ch->WaitSends(3));
  EXPECT_EQ(x.ch->Sends()[2].id, id + ".3");
  x.ch->reply(id + ".3", FakeChannels::kBravo, R"("ham")");
  rec = x.settledFrom("doubtful", id, "sent");
  EXPECT_EQ(rec.Status, "answered");
  EXPECT_EQ(rec.Answer, "ham");
  // Counts every time the question was asked, the two that failed included.
  EXPECT_EQ(rec.Attempts, 3);
}

// Two calls deciding the same text while its question is out: one message,
// and both return the answer once it comes.
TEST(DecisionsEscalation, CallersWaitingOnOneQuestionAllGetTheAnswer) {
  Escalating x;
  // The long wait makes both calls block for the reply instead of returning the head's value at
  // once.
  x.decision("waiting", 60000);
  const std::string text = "is this a prize";
  const std::string id = escalationID("waiting", text);
  // Each is written by one thread and read only after both joins, so no lock is needed.
  Result first, second;
  std::thread one([&] { first = x.decide("waiting", text); });
  ASSERT_TRUE(x.ch->WaitSends(1));
  std::thread two([&] { second = x.decide("waiting", text); });
  // The second call may start before or after this reply is handled. It then either waits for the
  // answer or finds it recorded, and the checks below hold both ways.
  x.ch->reply(id, FakeChannels::kBravo, R"("spam")");
  one.join();
  two.join();
  for (const Result* r : {&first, &second}) {
    EXPECT_EQ(value(*r), "spam");
    EXPECT_EQ(r->AnsweredBy, "llm");
    EXPECT_EQ(r->Escalation, id);
  }
  EXPECT_EQ(x.ch->Sends().size(), 1u);
}

// Batch answers are escalated like single ones, in the order of the
// question ids.
TEST(DecisionsEscalation, BatchQuestionsAreEscalatedInIdOrder) {
  Escalating x;
  x.decision("first");
  x.decision("second");
  SystemOneRequest req;
  req.State = "a doubtful text";
  // The ids run against the other orders on purpose: "b" is added first, and its decision "first"
  // also sorts before "second". Only sorting by question id puts the message for "second" ahead.
  req.Questions["b"] = {"choice", "", {}, {}, "first"};
  req.Questions["a"] = {"choice", "", {}, {}, "second"};
  auto res = SystemOne(x.r, req, &x.e);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Answers["a"].Escalation, escalationID("second", req.State));
  EXPECT_EQ(res->Answers["b"].Escalation, escalationID("first", req.State));
  EXPECT_TRUE(res->Answers["a"].Abstained);
  const auto sent = x.ch->Sends();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, escalationID("second", req.State));
  EXPECT_EQ(sent[1].id, escalationID("first", req.State));
}

// Every answer reaches the decision log as escalation left it: a text as
// its state, a row by its id.
TEST(DecisionsEscalation, AnswersAreLoggedAfterEscalation) {
  Escalating x;
  Spec s = choice("logged");
  s.Log = "all";
  s.Source = Source{"mail", "body"};
  s.Escalate = Escalate{"esc", "bravo", "", 0};
  storeHead(*x.r, s);
  putDocs(*x.r, "mail", {{{"_id", "m1"}, {"body", "a row to decide"}}});
  const Result text = x.decide("logged", "a text to decide");
  auto row = DecideRow(x.r, "logged", "m1", &x.e);
  ASSERT_TRUE(row) << row.error().Message();
  // Needed before the log collection is read, so that both entries are in it.
  Flush();
  auto docs = docstore::DocFind(*x.r, LogColl("logged"), json::object(), 0);
  ASSERT_TRUE(docs) << docs.error().Message();
  ASSERT_EQ(docs->size(), 2u);
  std::map<std::string, json> byWhat;
  for (const auto& d : *docs) {
    const json j = json::parse(d);
    // Sorted by kind, so the test does not depend on the order in which the entries come back. Two
    // entries of one kind would leave the other slot null and fail the checks below.
    byWhat[j.contains("row") ? "row" : "state"] = j;
  }
  EXPECT_EQ(byWhat["state"]["state"], "a text to decide");
  EXPECT_EQ(byWhat["state"]["escalation"], text.Escalation);
  EXPECT_EQ(byWhat["row"]["row"], "m1");
  // The question is identified by the text in the row's source field, not by the row's id.
  EXPECT_EQ(byWhat["row"]["escalation"], escalationID("logged", "a row to decide"));
  EXPECT_EQ(x.ch->Sends().size(), 2u);
}

TEST(DecisionsEscalation, AFailedSendIsRecordedAsAnError) {
  Escalating x;
  Spec s = choice("nowhere");
  // FakeChannels resolves only "bravo" and "charlie", so this one fails before anything can be
  // sent. The caller still gets the head's value, with the reason beside it.
  s.Escalate = Escalate{"esc", "delta", "", 0};
  storeHead(*x.r, s);
  const Result res = x.decide("nowhere", "where does this go");
  EXPECT_EQ(value(res), "ham");
  EXPECT_EQ(res.EscalationError, "no peer called \"delta\" in this node's peer table");
  auto rec = readEscalation(*x.r, "nowhere", escalationID("nowhere", "where does this go"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, "error");
  // The caller and the record get the same reason.
  EXPECT_EQ(rec->Reply, res.EscalationError);
  EXPECT_TRUE(x.ch->Sends().empty());
}

// ------------------------------------------------------------ deciding rows

TEST(DecisionsDecide, RowsUseTheirStoredVectorOnlyForTheirCurrentText) {
  auto st = Store::New("rows");
  FakeEmbedder fake;
  const Embedder e = fake.bge();
  Spec s = choice("rows");
  s.Source = Source{"mail", "body"};
  storeHead(*st.R, s, 0, true);
  Spec bare = choice("bare");
  storeHead(*st.R, bare);

  json current = {{"_id", "current"}, {"body", "hello there"}};
  setVector(current, e, "hello there", FakeEmbedder::vectorFor("hello there"));
  json stale = {{"_id", "stale"}, {"body", "new words"}};
  // The vector is stored together with the text it was made from. That text differs from the row's
  // present body, which is what makes this vector stale.
  setVector(stale, e, "old words", FakeEmbedder::vectorFor("old words"));
  putDocs(*st.R, "mail", {current, stale, {{"_id", "number"}, {"body", 42}}, {{"_id", "none"}}});

  auto res = DecideRow(st.R, "rows", "current", &e);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->Stored);
  EXPECT_TRUE(res->Build.empty());
  // No embedder call shows that the stored vector was used; Build is empty for the same reason.
  EXPECT_EQ(fake.calls, 0);
  EXPECT_EQ(value(*res), "spam");

  res = DecideRow(st.R, "rows", "stale", &e);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_FALSE(res->Stored);
  EXPECT_EQ(res->Build, "fake");
  // The counter runs on through the test: 0 after the first row, 1 now that the stale row has been
  // embedded afresh.
  EXPECT_EQ(fake.calls, 1);

  struct Case {
    const char* name;
    const char* row;
    std::string want;
  };
  // A field that holds a number and a field that is absent give the same error. A missing row, a
  // decision without a source and an unknown decision each have their own.
  for (const Case& k :
       {Case{"rows", "number", R"(row "number" has no text in "body")"},
        Case{"rows", "none", R"(row "none" has no text in "body")"},
        Case{"rows", "absent", R"(no row "absent" in mail)"},
        Case{"bare", "current", R"(decision "bare" has no source collection to find row "current" in)"},
        Case{"nosuch", "current", R"(no decision named "nosuch" in this library (orvantis decide create makes one))"}}) {
    SCOPED_TRACE(k.row);
    auto got = DecideRow(st.R, k.name, k.row, &e);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), k.want);
  }
  auto unknown = Decide(st.R, "nosuch", "text", &e);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), R"(no decision named "nosuch" in this library (orvantis decide create makes one))");
  // The row "current" holds a vector for these same words, but deciding a bare text does not look
  // for it and embeds the text again.
  auto text = Decide(st.R, "rows", "hello there", &e);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->Build, "fake");
  EXPECT_FALSE(text->Stored);
}

// ------------------------------------------------------------ batch questions

TEST(DecisionsSystemOne, MatchingByTypeInstructionsAndAnswers) {
  Spec mood;
  mood.ID = "mood";
  mood.Type = "choice";
  // The doubled blank and the tab are deliberate: the first case below writes the same question
  // with other spacing and capitals and still has to match.
  mood.Instructions = "How does the  writer\tfeel?";
  mood.Options = {"happy", "sad"};
  Spec urgent;
  urgent.ID = "urgent";
  urgent.Type = "noul";
  urgent.Instructions = "Is it urgent?";
  Spec grade;
  grade.ID = "grade";
  grade.Type = "score";
  grade.Instructions = "How good?";
  grade.Levels = {"bad", "ok", "good"};
  const std::vector<Spec> all = {grade, mood, urgent};
  struct Case {
    const char* name;
    SystemOneQuestion q;
    std::string want;  // a decision's name, or the error
  };
  const std::string noChoice =
      "no trained decision asks this choice question; create one with these instructions and answers, or name it "
      "in \"decision\"";
  // Without a name, the type, the instructions and the answers must agree, answers in the same
  // order; a yes/no question ignores any options given. With a name, instructions and answers are
  // not compared, but a type that is given must be the decision's own.
  const Case cases[] = {
      {"case and blanks", {"choice", "  how DOES the writer feel? ", {"happy", "sad"}, {}, ""}, "mood"},
      {"options reordered", {"choice", "How does the writer feel?", {"sad", "happy"}, {}, ""}, noChoice},
      {"other words", {"choice", "How does the reader feel?", {"happy", "sad"}, {}, ""}, noChoice},
      {"noul ignores options", {"noul", "is it URGENT?", {"x", "y", "z"}, {}, ""}, "urgent"},
      {"score levels", {"score", "how good?", {}, {"bad", "ok", "good"}, ""}, "grade"},
      {"type differs", {"score", "Is it urgent?", {}, {"false", "true"}, ""},
       "no trained decision asks this score question; create one with these instructions and answers, or name it "
       "in \"decision\""},
      {"named", {"", "", {}, {}, "mood"}, "mood"},
      {"named, same type", {"choice", "anything", {}, {}, "mood"}, "mood"},
      {"named, other type", {"noul", "", {}, {}, "mood"}, R"(decision "mood" is a choice, the question a noul)"},
      {"named, unknown", {"noul", "", {}, {}, "nosuch"}, R"(no decision named "nosuch" in this library)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = match(all, k.q);
    // Putting the id or the error text in one string lets a single column cover matches and
    // refusals.
    EXPECT_EQ(got ? got->ID : got.error().Message(), k.want);
  }
}

TEST(DecisionsSystemOne, OneEmbeddingPerEmbedderAndAnErrorPerUnansweredQuestion) {
  auto st = Store::New("systemone");
  FakeEmbedder fake;
  const Embedder e = fake.bge();
  Spec spam = choice("spam");
  spam.Instructions = "Is this spam or ham?";
  storeHead(*st.R, spam, 0, true);
  Spec urgent;
  urgent.ID = "urgent";
  urgent.Type = "noul";
  urgent.Instructions = "Is it urgent?";
  storeHead(*st.R, urgent, 1, true);
  Spec grade;
  grade.ID = "grade";
  grade.Type = "score";
  grade.Levels = {"low", "mid", "high"};
  storeHead(*st.R, grade, 2, true);
  Spec untrained = choice("untrained");
  // Put stores the spec without a head, so this decision can be found but cannot answer.
  ASSERT_TRUE(Put(*st.R, untrained));

  auto req = ParseSystemOne(R"({"state":"win a free prize","model":"any","questions":{
      "c":{"type":"score","decision":"grade"},
      "b":{"type":"noul","instructions":"is it   urgent?"},
      "a":{"type":"choice","instructions":"IS THIS SPAM OR HAM?","options":["spam","ham"]},
      "d":{"decision":"nosuch"},
      "e":{"decision":"untrained"}}})");
  ASSERT_TRUE(req) << req.error().Message();
  auto res = SystemOne(st.R, *req, &e);
  ASSERT_TRUE(res) << res.error().Message();
  // Three questions are answered from one embedding of the state, because their heads share an
  // embedder.
  EXPECT_EQ(fake.calls, 1);
  EXPECT_EQ(res->Usage.Embeddings, 1);
  EXPECT_EQ(res->Usage.Answered, 3);
  EXPECT_EQ(res->Usage.Questions, 5);
  EXPECT_GT(res->Usage.Micros, 0);
  json out = json::parse(res->Marshal());
  EXPECT_EQ(out["model"], "orvantis-decide");
  EXPECT_EQ(out["answers"]["a"]["value"], "spam");
  EXPECT_EQ(out["answers"]["a"]["decision"], "spam");
  EXPECT_EQ(out["answers"]["b"]["value"], true);
  EXPECT_EQ(out["answers"]["c"]["value"], "high");
  // The levels count from 1, so a head that is sure of "high", the third of three, has an expected
  // level of 3.
  EXPECT_NEAR(out["answers"]["c"]["expected"].get<double>(), 3, 1e-6);
  EXPECT_FALSE(out["answers"]["a"].contains("abstained"));
  // No decision was found here, so the error stands alone; the untrained one below was found and
  // is named beside its error.
  EXPECT_EQ(out["answers"]["d"], json::parse(R"({"error":"no decision named \"nosuch\" in this library"})"));
  EXPECT_EQ(out["answers"]["e"]["decision"], "untrained");
  EXPECT_NE(out["answers"]["e"]["error"].get<std::string>().find("has no trained head yet"), std::string::npos);
  EXPECT_EQ(out["usage"]["embeddings"], 1);
  EXPECT_EQ(out["usage"]["answered"], 3);

  struct Bad {
    const char* body;
    const char* want;
  };
  // An empty state and missing questions pass the parser and are refused by SystemOne. A field of
  // the wrong type, further down, is refused by the parser already, with the path to the field.
  for (const Bad& k : {Bad{R"({"state":"  \n","questions":{"a":{"decision":"spam"}}})", "state is empty"},
                       Bad{R"({"state":"text","questions":{}})", "no questions"},
                       Bad{R"({"state":"text"})", "no questions"}}) {
    SCOPED_TRACE(k.body);
    auto r = ParseSystemOne(k.body);
    ASSERT_TRUE(r) << r.error().Message();
    auto got = SystemOne(st.R, *r, &e);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), k.want);
  }
  auto wrong = ParseSystemOne(R"({"state":"t","questions":{"a":{"options":"spam"}}})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "questions.a.options: want a list of texts");

  // A failed embedding fails the whole call.
  Embedder broken = e;
  // Only this copy is changed; e keeps its working Batch. Unlike an unknown or untrained decision,
  // which costs one question its answer, this error is returned for the call as it is, with
  // nothing added.
  broken.Batch = [](const std::vector<std::string>&) -> b::Result<std::vector<Vector>> {
    return b::Failf("embedder down");
  };
  auto down = SystemOne(st.R, *req, &broken);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "embedder down");
}

}  // namespace
}  // namespace quorl::decisions
