// The decisions service over real stores: specifications, head files and
// the head cache, examples and their stored vectors, training, deciding and
// evaluation. Embedders are a deterministic fake under the real labels.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "engine/decisions/decisions.h"
#include "engine/decisions/decisions_test_util.h"
#include "engine/decisions/internal.h"
#include "engine/docstore/docs_test_util.h"
#include "engine/embed/embed.h"
#include "engine/embed/standin/standin.h"
#include "engine/json/json.h"

namespace quorl::decisions {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using docstore::testing::ScopedEnv;
using docstore::testing::Store;
using testing::FakeEmbedder;
using testing::noul;
using testing::putDocs;
using testing::spamExamples;
using nlohmann::json;

// ------------------------------------------------------------ fixtures

// Counts the document writes of one collection (every write passes the
// arrival hook with its rows) while it lives.
struct WriteCounter {
  // Guards sizes, which the hook appends to and Sizes() reads, so a write arriving on another
  // thread cannot race with the test.
  std::mutex mu;
  // Rows per write, in order of arrival: 1200 documents written in blocks of 500 show up as 500,
  // 500, 200.
  std::vector<size_t> sizes;
  // The hook is one shared variable and the lambda captures this, so the counter must stay where
  // it was built, and two of them must not overlap: the second would take over the hook, and
  // whichever ended first would clear it.
  explicit WriteCounter(std::string coll) {
    docstore::ArrivalEmbed = [this, coll](repo::Repo&, std::string_view name, std::vector<docstore::DeltaRow> rows) {
      // Both names go through CollectionName, so the comparison does not depend on which form of
      // the name the store passes to the hook.
      if (docstore::CollectionName(name) == docstore::CollectionName(coll)) {
        std::lock_guard lock(mu);
        sizes.push_back(rows.size());
      }
      // The rows go back unchanged: while the counter lives it stands in for the arrival embedder,
      // so the only vectors stored are those the code under test writes itself.
      return rows;
    };
  }
  // Clearing the hook is needed because it holds a pointer to this object. It is set to null, not
  // to whatever hook was there before.
  ~WriteCounter() { docstore::ArrivalEmbed = nullptr; }
  // Hands out a copy made under the lock, so the caller can compare it while further writes
  // arrive.
  std::vector<size_t> Sizes() {
    std::lock_guard lock(mu);
    return sizes;
  }
};

// Entries of `dir` whose names begin with "orvantis-head-".
int headFolders(const std::string& dir) {
  // Looks at direct entries only. The directory must exist, since this form of directory_iterator
  // throws otherwise.
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("orvantis-head-")) ++n;
  return n;
}

// A hand-made head over 2-number vectors.
std::shared_ptr<const Head> handHead(std::string type, std::vector<std::string> labels, std::vector<Vector> w,
                                     Vector bias) {
  // A label's score is its row of w times the vector, plus its entry in bias, so labels, w and
  // bias need the same length and each row two numbers. The fixed embedder name "m" is what
  // answers from this head report.
  auto h = std::make_shared<Head>();
  h->Decision = "d";
  h->Type = std::move(type);
  h->Kind = "logistic";
  h->Embedder = "m";
  h->Labels = std::move(labels);
  h->Dims = 2;
  h->W = std::move(w);
  h->B = std::move(bias);
  return h;
}

// ------------------------------------------------------------ specifications

TEST(DecisionsSpec, ValidateTable) {
  // The starting point of most cases: a specification that is valid as it stands, so a refusal can
  // only come from the one edit a case makes.
  auto base = [] { return noul("spam"); };
  // Builds n distinct answers, o0, o1 and so on, so that only their number can be at fault and not
  // the check for repeated answers.
  auto choice = [](size_t n) {
    Spec s = noul("team");
    s.Type = "choice";
    for (size_t i = 0; i < n; ++i) s.Options.push_back("o" + std::to_string(i));
    return s;
  };
  // Levels are the texts "1" to n, distinct for the same reason as the options above.
  auto score = [](size_t n) {
    Spec s = noul("stars");
    s.Type = "score";
    for (size_t i = 0; i < n; ++i) s.Levels.push_back(std::to_string(i + 1));
    return s;
  };
  // Each call edits a fresh copy, so no case sees the changes of another.
  auto with = [&](auto edit) {
    Spec s = base();
    edit(s);
    return s;
  };
  struct Case {
    std::string name;
    Spec spec;
    std::string want;  // empty: valid
  };
  // The shared tail of the name refusals; the refused name is quoted in front of it, even when it
  // is empty.
  const std::string nameMsg = "lower-case letters, digits, - and _, up to 64";
  // Limits are tested from both sides: names at 64 and 65 characters, choices at 1, 2, 255 and 256
  // options, scores at 1, 2, 10 and 11 levels. For abstain_below, 0 passes and 1 does not. NaN has
  // a case of its own because it compares false with both bounds, so a check written as "below 0
  // or at least 1" would let it through.
  const std::vector<Case> cases = {
      {"plain noul", base(), ""},
      {"single letter", with([](Spec& s) { s.ID = "a"; }), ""},
      {"digits, underscore and hyphen", with([](Spec& s) { s.ID = "x9_-"; }), ""},
      {"64 characters", with([](Spec& s) { s.ID = std::string(64, 'a'); }), ""},
      {"65 characters", with([](Spec& s) { s.ID = std::string(65, 'a'); }),
       "decision name \"" + std::string(65, 'a') + "\": " + nameMsg},
      {"empty name", with([](Spec& s) { s.ID = ""; }), "decision name \"\": " + nameMsg},
      {"leading hyphen", with([](Spec& s) { s.ID = "-a"; }), "decision name \"-a\": " + nameMsg},
      {"upper case", with([](Spec& s) { s.ID = "Spam"; }), "decision name \"Spam\": " + nameMsg},
      {"dot", with([](Spec& s) { s.ID = "a.b"; }), "decision name \"a.b\": " + nameMsg},
      {"path", with([](Spec& s) { s.ID = "../x"; }), "decision name \"../x\": " + nameMsg},
      {"noul with an option", with([](Spec& s) { s.Options = {"yes"}; }),
       "a noul decision answers true or false; it takes no options or levels"},
      {"noul with levels", with([](Spec& s) { s.Levels = {"1", "2"}; }),
       "a noul decision answers true or false; it takes no options or levels"},
      {"choice of 1", choice(1), "a choice needs 2–255 options, got 1"},
      {"choice of 2", choice(2), ""},
      {"choice of 255", choice(255), ""},
      {"choice of 256", choice(256), "a choice needs 2–255 options, got 256"},
      {"score of 1", score(1), "a score needs 2–10 levels, got 1"},
      {"score of 2", score(2), ""},
      {"score of 10", score(10), ""},
      {"score of 11", score(11), "a score needs 2–10 levels, got 11"},
      {"unknown type", with([](Spec& s) { s.Type = "maybe"; }), "decision type \"maybe\": noul, choice or score"},
      {"empty answer", with([](Spec& s) { s.Type = "choice", s.Options = {"yes", ""}; }),
       "answer \"\" is empty or listed twice"},
      {"repeated answer", with([](Spec& s) { s.Type = "choice", s.Options = {"a", "a"}; }),
       "answer \"a\" is empty or listed twice"},
      {"head kind", with([](Spec& s) { s.Head = "forest"; }), "head \"forest\": logistic or prototype"},
      {"head prototype", with([](Spec& s) { s.Head = "prototype"; }), ""},
      {"embedder", with([](Spec& s) { s.Embedder = "gpt"; }),
       "embedder \"gpt\": bge-small (the default), potion-32m or node"},
      {"embedder potion", with([](Spec& s) { s.Embedder = "potion-32m"; }), ""},
      {"source without field", with([](Spec& s) { s.Source = decisions::Source{"mail", ""}; }),
       "a source needs a collection and a text field"},
      {"source on specifications",
       with([](Spec& s) { s.Source = decisions::Source{"_quorl_decisions", "text"}; }),
       "source \"_quorl_decisions\": a decision reads data, not its own collections"},
      {"source on another decision's examples",
       with([](Spec& s) { s.Source = decisions::Source{"decisions.other.examples", "text"}; }),
       "source \"decisions.other.examples\": a decision reads data, not its own collections"},
      {"source with the node embedder",
       with([](Spec& s) { s.Source = decisions::Source{"mail", "body"}, s.Embedder = "node"; }),
       "a source is embedded on arrival, which the node embedder does not do (use bge-small or potion-32m)"},
      {"source with bge-small", with([](Spec& s) { s.Source = decisions::Source{"mail", "body"}; }), ""},
      {"log", with([](Spec& s) { s.Log = "some"; }), "log \"some\": all, abstained, or none"},
      {"log abstained", with([](Spec& s) { s.Log = "abstained"; }), ""},
      {"escalate without to", with([](Spec& s) { s.Escalate = decisions::Escalate{"desk", "", "", 0}; }),
       "escalate needs a channel and the node to send to"},
      {"escalate negative wait", with([](Spec& s) { s.Escalate = decisions::Escalate{"desk", "n1", "", -1}; }),
       "escalate needs a channel and the node to send to"},
      {"escalate whole", with([](Spec& s) { s.Escalate = decisions::Escalate{"desk", "n1", "m", 5000}; }), ""},
      {"target precision -0.1", with([](Spec& s) { s.TargetPrecision = -0.1; }),
       "target_precision -0.1: between 0 and 1"},
      {"target precision 1", with([](Spec& s) { s.TargetPrecision = 1; }), "target_precision 1: between 0 and 1"},
      {"abstain_below 0", with([](Spec& s) { s.AbstainBelow = 0; }), ""},
      {"abstain_below 0.99", with([](Spec& s) { s.AbstainBelow = 0.99; }), ""},
      {"abstain_below 1", with([](Spec& s) { s.AbstainBelow = 1; }), "abstain_below 1: between 0 and 1"},
      {"abstain_below NaN", with([](Spec& s) { s.AbstainBelow = std::nan(""); }),
       "abstain_below NaN: between 0 and 1"},
  };
  // The text after << is evaluated only when an expectation fails, so st.error() is not touched
  // for a specification that passed.
  for (const auto& c : cases) {
    auto st = c.spec.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      // ASSERT rather than EXPECT: the next line reads the error, which a successful result does
      // not have.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

// Starts from the smallest specification to see the defaults, then fills in most fields and takes
// the stored text through ParseSpec and back.
TEST(DecisionsSpec, LabelsThresholdAndStoredForm) {
  Spec s = noul("spam");
  EXPECT_EQ(s.Labels(), (std::vector<std::string>{"false", "true"}));
  // With abstain_below unset the threshold is 0.7. Zero therefore means "use the default", not
  // "never abstain".
  EXPECT_EQ(s.Abstain(), 0.7);
  EXPECT_EQ(s.embedderName(), "bge-small");
  // Fields left at their defaults are not written; the default embedder and threshold are filled
  // in on reading and do not appear in the stored text.
  EXPECT_EQ(s.Marshal().value(), R"({"_id":"spam","type":"noul"})");

  s.Type = "score";
  s.Levels = {"low", "mid", "high"};
  s.AbstainBelow = 0.5;
  s.Embedder = "potion-32m";
  s.Source = decisions::Source{"mail", "body"};
  s.Escalate = decisions::Escalate{"desk", "n1", "", 2500};
  s.Instructions = "rate <it> & go";
  EXPECT_EQ(s.Labels(), s.Levels);
  EXPECT_EQ(s.Abstain(), 0.5);
  const std::string text = s.Marshal().value();
  // The whole text is compared, so the order of keys counts too. The empty third part of the
  // escalation leaves no key behind.
  EXPECT_EQ(text,
            R"({"_id":"spam","type":"score","instructions":"rate \u003cit\u003e \u0026 go","levels":["low","mid","high"],)"
            R"("abstain_below":0.5,"embedder":"potion-32m","source":{"collection":"mail","field":"body"},)"
            R"("escalate":{"channel":"desk","to":"n1","wait_ms":2500}})");
  // Comparing the text written again, rather than single fields, catches a field that ParseSpec
  // drops or changes.
  auto back = ParseSpec(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Marshal().value(), text);

  // The document store keeps numbers as doubles and adds keys of its own.
  auto stored = ParseSpec(R"({"_id":"x","type":"noul","_ts":5,"escalate":{"channel":"c","to":"t","wait_ms":2500.0},"log":null})");
  // The unknown key _ts is passed over, 2500.0 becomes the whole number 2500, and a null log reads
  // as one that was never set.
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->Escalate->WaitMs, 2500);
  EXPECT_TRUE(stored->Log.empty());
  // Options have to be a list: a lone text is refused, not taken as a list of one.
  EXPECT_FALSE(ParseSpec(R"({"_id":"x","type":"noul","options":"a"})"));
  // A wait of 2500.0 is accepted above because it is whole; with 1.5 there is no whole number of
  // milliseconds to keep, and the parse fails.
  EXPECT_FALSE(ParseSpec(R"({"_id":"x","escalate":{"wait_ms":1.5}})"));
}

// ------------------------------------------------------------ stored vectors

TEST(DecisionsVectors, StoredVectorTable) {
  // Two ways of trusting a stored vector are compared: an embedder with a field checks the digest
  // of the text it was made from, while the node embedder checks only the model name.
  FakeEmbedder fake;
  const Embedder bge = fake.bge();
  Embedder node;
  // Field stays empty, and that is what makes storedVector read "embedding" and "embedding_model"
  // instead of an _emb_ key.
  node.Model = "nomic-test";
  const std::string text = "hello world";
  const std::string digest = embed::TextDigest(text);
  // 0.1 is not a single-precision value: the field embedder reads it rounded.
  const double f01 = static_cast<double>(0.1f);
  struct Case {
    std::string name;
    const Embedder* e;
    std::string doc;
    // No value means the stored vector cannot be used and the text has to be embedded again; a
    // damaged vector is treated the same way as a missing one.
    std::optional<Vector> want;
  };
  // One thing differs per case. For the field embedder a vector may be a list or base64 text of
  // single-precision floats, must not be empty, and counts only when the _of key holds the digest
  // of the present text. The node's list keeps double precision, so its 0.1 comes back as 0.1 and
  // not as f01.
  const std::vector<Case> cases = {
      {"current list", &bge, R"({"_emb_bge_small":[0.5,0.1],"_emb_bge_small_of":")" + digest + R"("})",
       Vector{0.5, f01}},
      {"stale digest", &bge, R"({"_emb_bge_small":[0.5],"_emb_bge_small_of":"0000000000000000"})", std::nullopt},
      {"digest not a string", &bge, R"({"_emb_bge_small":[0.5],"_emb_bge_small_of":5})", std::nullopt},
      {"no digest", &bge, R"({"_emb_bge_small":[0.5]})", std::nullopt},
      {"empty list", &bge, R"({"_emb_bge_small":[],"_emb_bge_small_of":")" + digest + R"("})", std::nullopt},
      {"list with a text", &bge, R"({"_emb_bge_small":[0.5,"x"],"_emb_bge_small_of":")" + digest + R"("})",
       std::nullopt},
      {"base64 of two floats", &bge, R"({"_emb_bge_small":"AACAPwAAAEA=","_emb_bge_small_of":")" + digest + R"("})",
       Vector{1, 2}},
      {"bad base64", &bge, R"({"_emb_bge_small":"***","_emb_bge_small_of":")" + digest + R"("})", std::nullopt},
      {"an object", &bge, R"({"_emb_bge_small":{},"_emb_bge_small_of":")" + digest + R"("})", std::nullopt},
      {"node: same model, full precision", &node, R"({"embedding":[0.5,0.1],"embedding_model":"nomic-test"})",
       Vector{0.5, 0.1}},
      {"node: other model", &node, R"({"embedding":[0.5],"embedding_model":"other"})", std::nullopt},
      {"node: no model", &node, R"({"embedding":[0.5]})", std::nullopt},
      {"node ignores _emb_ keys", &node,
       R"({"_emb_bge_small":[0.5],"_emb_bge_small_of":")" + digest + R"("})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(storedVector(json::parse(c.doc), *c.e, text), c.want) << c.name;

  // What setVector stores reads back once written, and the node embedder
  // writes no _emb_ key.
  for (const Embedder* e : std::vector<const Embedder*>{&bge, &node}) {
    json made = {{"_id", "a"}};
    // The numbers are already single-precision values, so the rounding done for the field embedder
    // changes nothing and one expected vector serves both.
    const Vector v = {0.25, static_cast<double>(-1e-05f), static_cast<double>(0.3f)};
    setVector(made, *e, text, v);
    // Goes through written JSON, as the store would, so the check covers the text form of the
    // numbers and not just the object in memory.
    const json doc = json::parse(quorl::json::Write(made).value());
    EXPECT_EQ(storedVector(doc, *e, text), v) << e->Model;
    // Asking with a different text separates the two rules: the digest kept for bge-small no
    // longer matches, while the node's vector still counts because only its model is compared.
    EXPECT_EQ(storedVector(doc, *e, "another text").has_value(), e->Field.empty()) << e->Model;
    bool embKey = false;
    for (const auto& [k, _] : doc.items()) embKey = embKey || k.starts_with("_emb_");
    EXPECT_EQ(embKey, !e->Field.empty()) << e->Model;
  }
}

TEST(DecisionsVectors, EmbedderLabels) {
  // Labels are compared exactly because a head carries the label of its embedder and is refused
  // under another one; changing a label would ask for a retraining of the heads made with it.
  EXPECT_EQ(BgeSmall().Model, "bge-small-en-v1.5 Q8_0 @ec38e8da");
  EXPECT_EQ(BgeSmall().Field, "_emb_bge_small");
  EXPECT_EQ(Static().Model, "potion-base-32M @1e5a03f8");
  EXPECT_EQ(Static().Field, "_emb_potion_32m");
  EXPECT_EQ(Static().Build, std::string("staticembed in-process ") + embed::PlatformLabel());
  EXPECT_EQ(NodeEmbedder().Field, "");
  EXPECT_EQ(NodeEmbedder().Build, "node embedder");
  EXPECT_EQ(NodeEmbedder().Model, embed::embedderModel());
  // bge-small's runner is labelled by its folder's bundle, the folder
  // named now (its label is kept a moment for one folder only).
  for (const char* label : {"bundle one", "bundle two"}) {
    // A new folder on each pass, so a build label remembered from the first pass would show up as
    // a wrong answer in the second.
    const std::string dir = repo::testing::TempDir("bundle");
    std::filesystem::create_directories(dir + "/bin");
    // The stream is a temporary, closed at the end of this statement, so the label is on disk
    // before it is read. The newline written here must not appear in the build label.
    std::ofstream(dir + "/bin/.bundle") << label << "\n";
    ScopedEnv env("QUORL_EMBED_DIR", dir.c_str());
    EXPECT_EQ(BgeSmall().Build, std::string(label) + " " + embed::PlatformLabel() + " cpu");
    EXPECT_EQ(BgeSmall().Build, embed::EmbedBuild());
  }
  EXPECT_EQ(embedderNamed("potion-32m").Model, Static().Model);
  // An unknown name falls back to bge-small without an error here; it is Spec::Validate that
  // refuses such names.
  EXPECT_EQ(embedderNamed("anything").Model, BgeSmall().Model);
  EXPECT_EQ(EmbedderFor(noul("x")).Model, BgeSmall().Model);

  // One text at a time when there is no batch; a batch of the wrong size is refused.
  Embedder one;
  one.Model = "one";
  // Tracks single-text calls over both uses of the embedder below.
  int seen = 0;
  one.Embed = [&](std::string_view t) -> b::Result<Vector> {
    ++seen;
    if (t == "bad") return b::Failf("cannot embed %q", t);
    return Vector{double(t.size())};
  };
  EXPECT_EQ(one.all({"a", "bb"}).value(), (std::vector<Vector>{{1}, {2}}));
  auto bad = one.all({"a", "bad", "c"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "cannot embed \"bad\"");
  // Two calls for the first list and two for the second: all() stops at "bad", so "c" is never
  // embedded.
  EXPECT_EQ(seen, 4);
  Embedder shortBatch;
  shortBatch.Model = "short";
  // Returns one vector whatever it is given. Texts and vectors are matched by position, so a short
  // batch must fail as a whole rather than leave texts paired with the wrong vectors.
  shortBatch.Batch = [](const std::vector<std::string>&) -> b::Result<std::vector<Vector>> {
    return std::vector<Vector>{{1}};
  };
  auto wrong = shortBatch.all({"a", "b"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "the embedder short returned 1 vectors for 2 texts");
}

// ------------------------------------------------------------ deciding

TEST(DecisionsDecide, VectorTable) {
  // The start time from which decideVector works out the microseconds in its result.
  const auto t0 = std::chrono::steady_clock::now();
  // Equal scores: the lower index wins with P 0.5.
  const auto even = handHead("noul", {"false", "true"}, {{0, 0}, {0, 0}}, {0, 0});
  // "true" with P = 1 / (1 + e^-2).
  const auto leans = handHead("noul", {"false", "true"}, {{0, 0}, {1, 0}}, {0, 0});
  // Only the second number of the vector matters, and only for "high": {0, 0} gives each level
  // 1/3, while {0, 5} gives "high" e^5 / (e^5 + 2), about 0.987.
  const auto three = handHead("score", {"low", "mid", "high"}, {{0, 0}, {0, 0}, {0, 1}}, {0, 0, 0});
  struct Case {
    std::string name;
    std::string type;
    // Zero leaves the default of 0.7 in force, so the first two cases pass it with a P of about
    // 0.881.
    double abstainBelow;
    std::shared_ptr<const Head> head;
    Vector v;
    Answer want;
    bool abstained;
  };
  // Answering needs P at or above the threshold: with P exactly 0.5 a threshold of 0.5 answers,
  // and the next larger double abstains. In the choice case the three labels tie at 1/3, which
  // clears 0.3, and the first label wins.
  const std::vector<Case> cases = {
      {"noul answers a boolean", "noul", 0, leans, {2, 0}, true, false},
      {"noul false", "noul", 0, leans, {-2, 0}, false, false},
      {"P equal to the threshold answers", "noul", 0.5, even, {3, 4}, false, false},
      {"P just below the threshold abstains", "noul", std::nextafter(0.5, 1), even, {3, 4}, false, true},
      {"default threshold 0.7", "noul", 0, even, {0, 0}, false, true},
      {"choice answers the label", "choice", 0.3, three, {0, 0}, std::string("low"), false},
      {"score answers the label", "score", 0.1, three, {0, 5}, std::string("high"), false},
  };
  for (const auto& c : cases) {
    Spec s = noul("d");
    // The type comes from the specification and not from the head: the choice case runs on a head
    // marked "score" and still gets a plain label without an expected value.
    s.Type = c.type;
    s.AbstainBelow = c.abstainBelow;
    auto res = decideVector(s, StoredHead{c.head, "h1"}, c.v, t0);
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    // The value is checked for abstaining cases as well: the best answer is still reported, and
    // Abstained says that it is too unsure to use.
    EXPECT_EQ(res->Value, c.want) << c.name;
    EXPECT_EQ(res->Abstained, c.abstained) << c.name;
    EXPECT_EQ(res->Head, "h1") << c.name;
    EXPECT_EQ(res->Embedder, "m") << c.name;
    EXPECT_EQ(res->Probabilities.size(), c.head->Labels.size()) << c.name;
    // An expected value exists only for scores, whose levels have an order to average over.
    EXPECT_EQ(res->Expected.has_value(), c.type == "score") << c.name;
    EXPECT_GE(res->Micros, 0) << c.name;
  }

  // Abstain_below is left unset here, so P of 1/3 falls under 0.7 and the JSON below says
  // abstained.
  Spec s = noul("d");
  s.Type = "score";
  auto res = decideVector(s, StoredHead{three, "h1"}, Vector{0, 0}, t0);
  ASSERT_TRUE(res);
  // Levels count from 1 in their listed order, whatever their texts: (1 + 2 + 3) / 3 = 2.
  EXPECT_DOUBLE_EQ(*res->Expected, 2.0);  // three equal levels
  // The measured time differs from run to run, so it is replaced by a fixed number before the text
  // is compared.
  res->Micros = 12.5;
  // Probabilities are written in order of label name (high, low, mid), not in the order of the
  // levels.
  EXPECT_EQ(res->Marshal(),
            R"({"decision":"d","value":"low","p":0.3333333333333333,"probabilities":{"high":0.3333333333333333,)"
            R"("low":0.3333333333333333,"mid":0.3333333333333333},"expected":2,"abstained":true,"head":"h1",)"
            R"("embedder":"m","micros":12.5})");
  // Three numbers against a head of two dimensions: this must be an error, because scoring would
  // otherwise run on vectors the head was not trained for.
  auto wrongDims = decideVector(s, StoredHead{three, "h1"}, Vector{1, 2, 3}, t0);
  ASSERT_FALSE(wrongDims);
  EXPECT_NE(wrongDims.error().Message().find("not this embedder's"), std::string::npos);
}

// ------------------------------------------------------------ storage

TEST(DecisionsStore, ListOnALibraryWithoutDecisionsNeedsNoDuckDB) {
  auto st = Store::New("nodecisions");
  // Points at a program that does not exist, so a query that needed DuckDB would fail; both List
  // and Get have to answer without one while there are no decisions.
  ScopedEnv noDuck("QUORL_DUCKDB", "/nonexistent/duckdb");
  auto list = List(*st.R);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(list->empty());
  auto got = Get(*st.R, "spam");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no decision named \"spam\" in this library (orvantis decide create makes one)");
}

TEST(DecisionsStore, PutListGetAndAHandEditedSpec) {
  auto st = Store::New("specs");
  Spec team = noul("team");
  team.Type = "choice";
  team.Options = {"red", "blue"};
  ASSERT_TRUE(Put(*st.R, team));
  ASSERT_TRUE(Put(*st.R, noul("spam")));
  // The name breaks the lower-case rule. Put validates before it stores, so this one must not turn
  // up in the list later.
  Spec bad = noul("Bad");
  auto refused = Put(*st.R, bad);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("decision name"), std::string::npos);
  // A later put of the same name replaces it.
  Spec spam = noul("spam");
  // Differs from the first "spam" in this field only, which is how the list below shows that the
  // later put won.
  spam.AbstainBelow = 0.9;
  ASSERT_TRUE(Put(*st.R, spam));
  // Edited by hand into one that no longer validates.
  putDocs(*st.R, std::string(SpecsColl), {json::parse(R"({"_id":"broken","type":"maybe"})")});

  auto list = List(*st.R);
  ASSERT_TRUE(list) << list.error().Message();
  // Two, not three: "broken" is left out without failing the whole list, and "spam" appears once
  // although it was put twice.
  ASSERT_EQ(list->size(), 2u);
  // Sorted by name: "team" was stored first and still comes second.
  EXPECT_EQ((*list)[0].ID, "spam");
  EXPECT_EQ((*list)[0].AbstainBelow, 0.9);
  EXPECT_EQ((*list)[1].ID, "team");
  EXPECT_EQ((*list)[1].Options, team.Options);

  auto got = Get(*st.R, "team");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Marshal().value(), team.Marshal().value());
  // Asked for by name, the broken specification is not hidden: Get returns the reason it fails
  // validation.
  auto broken = Get(*st.R, "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "decision type \"maybe\": noul, choice or score");
}

TEST(DecisionsStore, HeadsNewestChampionAndCache) {
  auto st = Store::New("heads");
  repo::Repo& r = *st.R;
  FakeEmbedder fake;
  const Embedder e = fake.bge();
  ASSERT_TRUE(Put(r, noul("spam")));
  auto none = LoadHead(r, noul("spam"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "decision \"spam\" has no trained head yet (orvantis decide train spam)");

  putDocs(r, ExamplesColl("spam"), spamExamples(120));
  Options quick;
  // Few steps keep the two trainings short; the test looks at how heads are stored and loaded, not
  // at how well they decide.
  quick.Steps = 40;
  auto first = Train(r, "spam", &e, quick);
  ASSERT_TRUE(first) << first.error().Message();
  putDocs(r, ExamplesColl("spam"), spamExamples(20, 120));
  auto second = Train(r, "spam", &e, quick);
  ASSERT_TRUE(second) << second.error().Message();
  // The extra examples change what the head is trained on. The rest of the test relies on the two
  // files having different hashes.
  ASSERT_NE(first->Hash, second->Hash);

  // Two versions of one file, the newer replacing the older, with metadata.
  auto files = r.ListFilesNamed("spam.decision-head");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  // IsHead speaks of the newest version of a file in the library, not of trained heads: the second
  // training's file took that place and the first one stays as an older version.
  EXPECT_TRUE(r.IsHead(second->Hash));
  EXPECT_FALSE(r.IsHead(first->Hash));
  EXPECT_EQ(r.GetMeta(second->Hash).at("decision"), "spam");
  EXPECT_EQ(r.GetMeta(second->Hash).at("kind"), "logistic");
  EXPECT_EQ(r.GetMeta(second->Hash).at("embedder"), e.Model);

  // Read before the first load, so the difference shows how many head files the following loads
  // really parsed.
  const int64_t parses = headParses.load();
  auto newest = LoadHead(r, noul("spam"));
  ASSERT_TRUE(newest) << newest.error().Message();
  EXPECT_EQ(newest->Hash, second->Hash);
  EXPECT_EQ(newest->Head->Train.Digest, second->Head.Train.Digest);
  auto again = LoadHead(r, noul("spam"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Head, newest->Head);  // the cached head itself
  // One parse for two loads: the first reads the file, the second takes the same object from the
  // cache.
  EXPECT_EQ(headParses.load(), parses + 1);

  Spec champion = noul("spam");
  // A champion pins the decision to one head by its hash, so the older version is used although a
  // newer one exists.
  champion.Champion = first->Hash;
  auto older = LoadHead(r, champion);
  ASSERT_TRUE(older) << older.error().Message();
  EXPECT_EQ(older->Hash, first->Hash);
  EXPECT_EQ(older->Head->Train.Digest, first->Head.Train.Digest);

  // Champions that are not head hashes never become paths; unknown ones are not here.
  std::string upper = first->Hash;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can have.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    // What the message shows of the champion: at most its first 12 characters, and shorter ones in
    // full.
    std::string champion, shown;
  };
  // The second case swaps the first six characters of a real hash for "../../", which keeps the
  // length right, so a check of length alone would not catch it. The upper-case case shows that
  // hashes are not matched regardless of case. The last one has the form of a hash but names no
  // stored head.
  const std::vector<Case> cases = {
      {"../../x", "../../x"},
      {"../../" + first->Hash.substr(6), "../../" + first->Hash.substr(6, 6)},
      {upper, upper.substr(0, 12)},
      {"ab12c", "ab12c"},
      {std::string(64, 'e'), "eeeeeeeeeeee"},
  };
  const int64_t before = headParses.load();
  for (const auto& c : cases) {
    Spec s = noul("spam");
    s.Champion = c.champion;
    auto got = LoadHead(r, s);
    ASSERT_FALSE(got) << c.champion;
    // Only the beginning is compared; what follows the colon is the underlying reason, which
    // differs between the cases.
    EXPECT_TRUE(got.error().Message().starts_with("the head " + c.shown +
                                                  " of \"spam\" is not on this node and no peer handed it over: "))
        << got.error().Message();
  }
  // No refused champion got as far as having a file parsed as a head.
  EXPECT_EQ(headParses.load(), before);

  // A file under the head's name that is not a head of this format.
  const std::string dir = repo::testing::TempDir("foreign");
  const std::string path = dir + "/other.decision-head";
  std::ofstream(path) << R"({"format": 2, "labels": ["a", "b"]})";
  repo::AddOpts opts;
  opts.Name = "other.decision-head";
  // Heads are found by file name, so adding the file under "other.decision-head" is enough for
  // LoadHead to pick it up for the decision "other".
  ASSERT_TRUE(r.AddFileFull(path, opts));
  auto foreign = LoadHead(r, noul("other"));
  ASSERT_FALSE(foreign);
  // The format number decides before the rest is read as a head, and the message names both the
  // number found and the one this build reads.
  EXPECT_EQ(foreign.error().Message(), "head file format 2; this build reads format 1");
}

TEST(DecisionsStore, SaveHeadLeavesNoFolderBehind) {
  auto st = Store::New("savehead");
  const std::string tmp = repo::testing::TempDir("tmpdir");
  // Temporary folders now go into a directory of this test alone, so the folders of other tests or
  // programs cannot disturb the count.
  ScopedEnv env("TMPDIR", tmp.c_str());
  auto good = handHead("noul", {"false", "true"}, {{0, 1}, {1, 0}}, {0, 0});
  auto saved = saveHead(*st.R, "d", *good);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(headFolders(tmp), 0);
  auto blob = st.R->ReadBlob(*saved);
  ASSERT_TRUE(blob);
  // The hash returned by saveHead leads to exactly the bytes of Marshal, with nothing added on the
  // way into the library.
  EXPECT_EQ(b::AsText(*blob), good->Marshal().value());

  Head broken = *good;
  // JSON has no way to write NaN, so this head cannot be saved. The failing path has to remove its
  // folder just as the successful one does.
  broken.W[0][0] = std::nan("");
  auto failed = saveHead(*st.R, "d", broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(headFolders(tmp), 0);
  auto files = st.R->ListFilesNamed("d.decision-head");
  ASSERT_TRUE(files);
  // One file, from the good head: the failed save filed nothing under the name.
  EXPECT_EQ(files->size(), 1u);
}

// ------------------------------------------------------------ examples and the service

TEST(DecisionsService, ExamplesEmbeddedOnceAndWrittenBackInBatches) {
  auto st = Store::New("examples");
  repo::Repo& r = *st.R;
  // The specification is not stored; Examples works from the one it is given and only needs the
  // examples collection.
  const Spec spec = noul("bulk");
  std::vector<json> docs;
  for (int i = 0; i < 1200; ++i)
    docs.push_back({{"_id", b::Sprintf("e%04d", i)}, {"label", i % 3 == 0}, {"text", "text number " + std::to_string(i)}});
  // Stored before a counter exists, so this write is not among the sizes checked below.
  putDocs(r, ExamplesColl("bulk"), std::move(docs));

  FakeEmbedder fake;
  const Embedder e = fake.bge();
  {
    WriteCounter writes(ExamplesColl("bulk"));
    auto got = Examples(r, spec, e);
    ASSERT_TRUE(got) << got.error().Message();
    // Embedded tells how many vectors had to be made in this call, which here is all of them;
    // Examples holds the stored and the new ones together.
    EXPECT_EQ(got->Embedded, 1200);
    EXPECT_EQ(got->Examples.size(), 1200u);
    // All 1200 texts go to the embedder in one call; the blocks of 500 concern only the writing
    // back.
    EXPECT_EQ(fake.calls.load(), 1);
    EXPECT_EQ(writes.Sizes(), (std::vector<size_t>{500, 500, 200}));
    for (const auto& ex : got->Examples) {
      ASSERT_EQ(ex.Vector.size(), FakeEmbedder::kDims) << ex.ID;
      // Rebuilds the label from the id: "e0003" gives 3, which divides by 3, so "true". std::stoi
      // reads base 10, so the leading zeros do no harm. Boolean labels come back as the texts
      // "true" and "false".
      EXPECT_EQ(ex.Label, std::stoi(ex.ID.substr(1)) % 3 == 0 ? "true" : "false") << ex.ID;
    }
  }
  // Stored and current: nothing to embed the second time, same vectors.
  WriteCounter writes(ExamplesColl("bulk"));
  auto again = Examples(r, spec, e);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Embedded, 0);
  EXPECT_EQ(fake.calls.load(), 1);
  // No write at all, not even an empty one: vectors found current are not stored again.
  EXPECT_TRUE(writes.Sizes().empty());
  ASSERT_EQ(again->Examples.size(), 1200u);
  // Checks each vector against the text its id stands for, which would expose vectors written back
  // to the wrong document. Exact equality needs numbers that survive single precision, since the
  // stored field is read in it.
  for (const auto& ex : again->Examples)
    EXPECT_EQ(ex.Vector, FakeEmbedder::vectorFor("text number " + std::to_string(std::stoi(ex.ID.substr(1)))))
        << ex.ID;
}

TEST(DecisionsService, ExampleLabelsAndRefusals) {
  auto st = Store::New("labels");
  repo::Repo& r = *st.R;
  FakeEmbedder fake;
  const Embedder e = fake.bge();
  putDocs(r, ExamplesColl("l"),
          {json::parse(R"({"_id":"b","label":true,"text":"x"})"), json::parse(R"({"_id":"n","label":3,"text":"x"})"),
           json::parse(R"({"_id":"m","label":1000000,"text":"x"})"), json::parse(R"({"_id":"f","label":0.5,"text":"x"})"),
           json::parse(R"({"_id":"s","label":"spam","text":"x","source":"llm"})")});
  auto got = Examples(r, noul("l"), e);
  ASSERT_TRUE(got) << got.error().Message();
  std::map<std::string, std::string> labels;
  // Puts label and source into one text, such as "spam/llm", so that a single map comparison
  // covers both and also catches missing or extra examples.
  for (const auto& ex : got->Examples) labels[ex.ID] = ex.Label + (ex.Source.empty() ? "" : "/" + ex.Source);
  // Labels of any JSON scalar type become text. Numbers take their short form, so 3 stays "3"
  // while 1000000 turns into "1e+06".
  EXPECT_EQ(labels, (std::map<std::string, std::string>{
                        {"b", "true"}, {"n", "3"}, {"m", "1e+06"}, {"f", "0.5"}, {"s", "spam/llm"}}));

  struct Case {
    std::string name, doc, want;
  };
  const std::vector<Case> cases = {
      {"no label", R"({"_id":"x1","text":"t"})", "example \"x1\" has no label"},
      {"null label", R"({"_id":"x2","label":null,"text":"t"})", "example \"x2\" has no label"},
      {"list label", R"({"_id":"x3","label":[1],"text":"t"})", "example \"x3\" has no label"},
      {"neither text nor vector", R"({"_id":"x4","label":"a"})",
       "example \"x4\" has neither a text nor a vector from " + e.Model},
  };
  for (const auto& c : cases) {
    // The case's position, from the distance between its address and the first one's, gives each
    // case a collection of its own (r0, r1, ...), so a bad example cannot fail the cases after it.
    const std::string name = "r" + std::to_string(&c - &cases[0]);
    putDocs(r, ExamplesColl(name), {json::parse(c.doc)});
    auto res = Examples(r, noul(name), e);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Message(), c.want) << c.name;
  }

  // An embedder that fails stores nothing.
  Embedder failing = e;
  failing.Batch = [](const std::vector<std::string>&) -> b::Result<std::vector<Vector>> {
    return b::Failf("the decision embedder (bge-small) is not installed");
  };
  putDocs(r, ExamplesColl("f"), {json::parse(R"({"_id":"a","label":"x","text":"t"})")});
  // Created after the example is stored, so a size recorded here could only come from Examples
  // itself.
  WriteCounter writes(ExamplesColl("f"));
  auto failed = Examples(r, noul("f"), failing);
  ASSERT_FALSE(failed);
  // The embedder's own message is kept, with the number of texts it was asked for put in front.
  EXPECT_EQ(failed.error().Message(), "embedding 1 example(s): the decision embedder (bge-small) is not installed");
  EXPECT_TRUE(writes.Sizes().empty());
}

TEST(DecisionsService, TrainDecideEvaluate) {
  auto st = Store::New("road");
  repo::Repo& r = *st.R;
  FakeEmbedder fake;
  const Embedder e = fake.bge();
  ASSERT_TRUE(Put(r, noul("spam")));

  // Nothing to learn from yet: nothing is stored.
  auto empty = Train(r, "spam", &e);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Message().starts_with("no examples in the training buckets (0 examples in all"))
      << empty.error().Message();
  EXPECT_TRUE(r.ListFilesNamed("spam.decision-head")->empty());

  putDocs(r, ExamplesColl("spam"), spamExamples(200));
  Options steps;
  steps.Steps = 100;
  auto trained = Train(r, "spam", &e, steps);
  ASSERT_TRUE(trained) << trained.error().Message();
  EXPECT_EQ(trained->Embedded, 200);
  EXPECT_EQ(trained->Head.Embedder, e.Model);
  EXPECT_EQ(trained->Head.Kind, "logistic");

  auto spec = Get(r, "spam");
  ASSERT_TRUE(spec);
  // Loads the head as LoadHead does and also compares its embedder label with the one given, which
  // is the check that fails further down.
  auto head = headFor(r, *spec, e);
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->Hash, trained->Hash);
  // The vector comes straight from the fake's function and not through the embedder, so these two
  // decisions leave its call count alone.
  auto yes = decideVector(*spec, *head, FakeEmbedder::vectorFor("free cash prize offer now win"),
                          std::chrono::steady_clock::now());
  ASSERT_TRUE(yes) << yes.error().Message();
  EXPECT_EQ(yes->Value, Answer(true));
  auto no = decideVector(*spec, *head, FakeEmbedder::vectorFor("project team meeting notes agenda"),
                         std::chrono::steady_clock::now());
  ASSERT_TRUE(no);
  EXPECT_EQ(no->Value, Answer(false));

  auto eval = Eval(r, "spam", &e);
  ASSERT_TRUE(eval) << eval.error().Message();
  // Evaluation needs examples of its own to measure on, so at least some of the 200 must have
  // fallen outside the training buckets.
  EXPECT_GT(eval->Metrics.N, 0);
  EXPECT_EQ(eval->Metrics.AbstainAt, 0.7);
  EXPECT_EQ(eval->Head, trained->Hash);
  EXPECT_EQ(fake.calls.load(), 1);  // the training stored every vector
  auto rows = docstore::DocFind(r, EvalsColl("spam"), json(), 0);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  const json row = json::parse((*rows)[0]);
  // The id is the first 16 hex digits of the head's hash, an @ and the time of the evaluation in
  // UTC to the second, so evaluations of one head at different times are kept side by side.
  EXPECT_TRUE(std::regex_match(row["_id"].get<std::string>(),
                               std::regex("[0-9a-f]{16}@\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")))
      << row["_id"];
  EXPECT_EQ(row["_id"], trained->Hash.substr(0, 16) + "@" + eval->At);
  EXPECT_EQ(row["n"], eval->Metrics.N);
  EXPECT_EQ(row["decision"], "spam");
  EXPECT_EQ(row["kind"], "logistic");

  // Switched to another embedder: every use of the head asks for a retraining.
  Spec switched = *spec;
  // Only the specification changes. The stored head keeps the label of the embedder it was trained
  // with, and that mismatch is what the refusals below report.
  switched.Embedder = "potion-32m";
  ASSERT_TRUE(Put(r, switched));
  const std::string retrain = "decision \"spam\"'s head reads vectors from " + e.Model +
                              ", not potion-base-32M @1e5a03f8 — retrain it (orvantis decide train spam)";
  // Without an embedder passed in, Eval takes the one named by the stored specification, now
  // potion-32m.
  auto refused = Eval(r, "spam", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), retrain);
  auto refusedHead = headFor(r, switched, Static());
  ASSERT_FALSE(refusedHead);
  EXPECT_EQ(refusedHead.error().Message(), retrain);
  // Still the single row from before: a refused evaluation records nothing.
  EXPECT_EQ(docstore::DocFind(r, EvalsColl("spam"), json(), 0)->size(), 1u);
}

// The static embedder in process answers the same in a block as in a
// batch, from a tiny model of two tokens and one of no use, and fails alike
// when none is installed.
TEST(DecisionsVectors, StaticEmbedderInABlockAsInABatch) {
  const std::string dir = repo::testing::TempDir("static");
  ScopedEnv embedDir("QUORL_EMBED_DIR", dir.c_str());
  // Built before any model file exists and used again once they do, so a failed first attempt must
  // not be remembered as final.
  const Embedder e = Static();
  const std::vector<std::string> texts = {"hello world", "world", "nothing known"};
  // The views point into texts, which therefore has to stay unchanged for as long as they are
  // used.
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  embed::Vectors got;
  auto batch = e.all(texts);
  ASSERT_FALSE(batch);
  auto block = e.block(views, got);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().Message(), batch.error().Message());

  // Adds the model to the folder the embedder already looks in, from here on as a vocabulary and a
  // matrix with one row per token.
  const std::string model = dir + "/potion-base-32M";
  std::filesystem::create_directories(model);
  ASSERT_TRUE(b::WriteFileAtomic(model + "/vocab.txt", "[UNK]\nhello\nworld\n"));
  const std::string header =
      R"({"embeddings":{"dtype":"F32","shape":[3,2],"data_offsets":[0,24]}})";
  // A safetensors file starts with the length of its JSON header as 8 little-endian bytes. The
  // header here has 66 characters, so the first byte is 66 and the other seven are zero.
  std::string file(8, '\0');
  for (int i = 0; i < 8; ++i) file[size_t(i)] = char(uint64_t(header.size()) >> (8 * i));
  file += header;
  // Three rows of two floats, in vocabulary order: [UNK] is (0, 0), hello (1.5, -2), world (0.25,
  // 4). Six floats of 4 bytes make the 24 that data_offsets announces.
  for (const float f : {0.0f, 0.0f, 1.5f, -2.0f, 0.25f, 4.0f})
    file.append(reinterpret_cast<const char*>(&f), sizeof f);
  ASSERT_TRUE(b::WriteFileAtomic(model + "/model.safetensors", file));
  batch = e.all(texts);
  ASSERT_TRUE(batch) << batch.error().Message();
  ASSERT_TRUE(e.block(views, got));
  ASSERT_EQ(got.size(), texts.size());
  // The block holds its numbers in its own form, so each entry is copied into a Vector before the
  // exact comparison with the batch. The third text has no known token and must agree as well.
  for (size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(Vector(got[i].begin(), got[i].end()), (*batch)[i]) << texts[i];
  // Keeps the comparison above from passing on vectors that are all alike, for instance if the
  // model's rows were never read.
  EXPECT_NE((*batch)[0], (*batch)[1]);
}

// The node embedder for real: the stand-in as this node's external
// embedding server, one text per request, vectors kept under "embedding".
TEST(DecisionsService, NodeEmbedderEndToEnd) {
  embed::standin::StandIn server(embed::standin::Behaviour{});
  // Port 0 lets the system pick a free one, so the test does not collide with a server already
  // running; the number returned goes into the address below.
  const int port = server.Start("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  ScopedEnv external("QUORL_EMBEDDER", ("http://127.0.0.1:" + std::to_string(port)).c_str());
  ScopedEnv model("QUORL_EMBED_MODEL", nullptr);

  auto st = Store::New("nodeembed");
  repo::Repo& r = *st.R;
  Spec spec = noul("urgent");
  spec.Embedder = "node";
  // The prototype head is chosen here because the other trainings in these tests use the logistic
  // one.
  spec.Head = "prototype";
  ASSERT_TRUE(Put(r, spec));
  putDocs(r, ExamplesColl("urgent"), spamExamples(60));
  // Passing no embedder makes Train choose it from the specification, so the whole way from the
  // name "node" to the external server is used.
  auto trained = Train(r, "urgent", nullptr);
  ASSERT_TRUE(trained) << trained.error().Message();
  EXPECT_EQ(trained->Embedded, 60);
  EXPECT_EQ(trained->Head.Embedder, "nomic-embed-text");
  EXPECT_EQ(trained->Head.Kind, "prototype");
  // Sixty requests for sixty examples: the node embedder has no batch, so each text is sent on its
  // own.
  EXPECT_EQ(server.Bodies("/api/embed").size(), 60u);

  auto stored = docstore::DocFind(r, ExamplesColl("urgent"), json(), 0);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 60u);
  for (const auto& text : *stored) {
    const json doc = json::parse(text);
    EXPECT_EQ(doc["embedding_model"], "nomic-embed-text") << text;
    EXPECT_EQ(doc["embedding"].size(), 384u);
    // The node's vectors live only under "embedding" and "embedding_model"; an _emb_ key would
    // belong to one of the field embedders.
    for (const auto& [k, _] : doc.items()) EXPECT_FALSE(k.starts_with("_emb_")) << k;
  }
  // Evaluates with the vectors training wrote back, recognised by their model name, so the
  // server's request count stays where it was.
  auto eval = Eval(r, "urgent", nullptr);
  ASSERT_TRUE(eval) << eval.error().Message();
  EXPECT_EQ(eval->Embedder, "nomic-embed-text");
  EXPECT_EQ(server.Bodies("/api/embed").size(), 60u);  // nothing embedded twice
  server.Stop();
}

}  // namespace
}  // namespace quorl::decisions
