// Champion optimisation: the sign test, the verdict and its reasons, the
// threshold for a target precision, and whole runs over a real store with
// the fake embedder: candidates, evaluation rows, promotion and the head in
// force afterwards.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "engine/decisions/decisions_test_util.h"
#include "engine/decisions/internal.h"
#include "engine/docstore/docs_test_util.h"
#include "engine/json/json.h"

namespace quorl::decisions {
namespace {

namespace b = quorl::base;
using docstore::testing::Store;
using nlohmann::json;
using testing::FakeEmbedder;
using testing::noul;
using testing::putDocs;
using testing::spamExamples;

// The label decides the words of the text, so the two classes are easy to separate, and the id at
// the end keeps each text distinct. The source key is written only when one is given.
json example(const std::string& id, bool spam, const char* source = nullptr) {
  json doc = {{"_id", id},
              {"label", spam},
              {"text", spam ? "win cash prize now free offer " + id : "meeting agenda project notes team " + id}};
  if (source) doc["source"] = source;
  return doc;
}

// Ids "<prefix><n>" in the given share, `count` of them, from n = 0 up.
std::vector<std::string> idsIn(const std::string& prefix, int share, int count) {
  std::vector<std::string> out;
  // The loop has no upper bound on n: it runs until enough ids have hashed into the wanted share,
  // so the share must be one that ids can fall into.
  for (int n = 0; static_cast<int>(out.size()) < count; ++n) {
    std::string id = prefix + std::to_string(n);
    const int bucket = Bucket(id);
    // Shares 0 and 1 are single buckets. Share 2 stands for every bucket from 2 up, which is the
    // training part.
    if (share == 2 ? bucket >= 2 : bucket == share) out.push_back(std::move(id));
  }
  return out;
}

std::vector<json> rowsOf(repo::Repo& r, const std::string& coll) {
  auto docs = docstore::DocFind(r, coll, json(), 0);
  // A failed read marks the test as failed but does not stop it; the caller then gets an empty
  // list.
  EXPECT_TRUE(docs) << docs.error().Message();
  std::vector<json> out;
  if (docs)
    for (const auto& d : *docs) out.push_back(json::parse(d));
  return out;
}

TEST(DecisionsOptimize, SignTest) {
  struct Case {
    int64_t chosen, champion;
    double want;
  };
  // The wanted value is the chance of at least this many wins in fair coin tosses: for 10 and 2 it
  // is (66 + 12 + 1) / 2^12 = 79/4096. When the chosen head is not ahead, as in 5 and 5 or 2 and
  // 3, it is 1 and not the tail sum.
  const std::vector<Case> cases = {
      {6, 0, 1.0 / 64}, {10, 2, 79.0 / 4096}, {5, 5, 1}, {3, 2, 0.5}, {1, 0, 0.5}, {0, 0, 1}, {2, 3, 1},
      {200, 0, std::ldexp(1.0, -200)},
  };
  // The tolerance scales with the wanted value. A fixed one would let a result of 0 pass for
  // 2^-200.
  for (const auto& c : cases)
    EXPECT_NEAR(signTest(c.chosen, c.champion), c.want, c.want * 1e-12) << c.chosen << "/" << c.champion;
  EXPECT_LE(signTest(1, 0), 1.0);
}

TEST(DecisionsOptimize, VerdictAndReasons) {
  // Builds just the fields that the verdict reads. The accuracies stay at 0.8 and 0.7 in each
  // case, so the differing outcomes come from the counts, the presence of a champion and the
  // promote flag.
  auto run = [](bool champion, int64_t held, int64_t chosenOnly, int64_t championOnly, bool promote) {
    OptimizeResult res;
    res.HeldOut = held;
    res.ChosenOnly = chosenOnly;
    res.ChampionOnly = championOnly;
    if (champion) {
      res.Champion = Candidate{};
      res.Champion->Held.Accuracy = 0.7;
      res.P = signTest(chosenOnly, championOnly);
    }
    return verdict(res, 0.8, "bge", promote);
  };
  struct Case {
    std::string name;
    Verdict got;
    bool promoted;
    std::string reason;
  };
  // The cases pin the order of the checks. Without a champion, 3 held-out items are enough; with
  // one, 29 are refused even at 20 to 0, and 30 are accepted. After that the chosen head needs
  // more items right alone than the champion: 3 to 2 promotes although p is 0.5, so p is reported
  // and is no bar.
  const std::vector<Case> cases = {
      {"no champion", run(false, 3, 0, 0, true), true, "no champion reads bge vectors"},
      {"no champion, no flag", run(false, 3, 0, 0, false), false,
       "would promote: no champion reads bge vectors (run with --promote)"},
      {"29 held out", run(true, 29, 20, 0, true), false, "too few held-out items to tell (29 < 30): add examples"},
      {"5 and 5", run(true, 30, 5, 5, true), false,
       "the champion is not beaten: held-out accuracy 0.8000 against its 0.7000 (5 items right only for the chosen, "
       "5 only for the champion)"},
      {"6 and 0", run(true, 30, 6, 0, true), true,
       "0.8000 > 0.7000 held-out accuracy: 6 items right only for it, 0 only for the champion (sign test p = 0.0156)"},
      {"10 and 2", run(true, 31, 10, 2, true), true,
       "0.8000 > 0.7000 held-out accuracy: 10 items right only for it, 2 only for the champion (sign test p = "
       "0.0193)"},
      {"3 and 2", run(true, 30, 3, 2, true), true,
       "0.8000 > 0.7000 held-out accuracy: 3 items right only for it, 2 only for the champion (sign test p = 0.5)"},
      {"3 and 2, no flag", run(true, 30, 3, 2, false), false,
       "would promote: 0.8000 > 0.7000 held-out accuracy: 3 items right only for it, 2 only for the champion (sign "
       "test p = 0.5) (run with --promote)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.Promoted, c.promoted) << c.name;
    EXPECT_EQ(c.got.Reason, c.reason) << c.name;
  }
}

TEST(DecisionsOptimize, ThresholdForATargetPrecision) {
  // One number in, P(true) = 1 / (1 + e^-x).
  Head h;
  h.Type = "noul";
  h.Labels = {"false", "true"};
  h.Dims = 1;
  // The scores are 0 for "false" and x for "true", so the softmax reduces to the formula above.
  h.W = {{0}, {1}};
  h.B = {0, 0};
  // The inverse of that formula: it gives the input for which the head answers "true" with
  // probability p. For p = 0.66 that is ln(0.66 / 0.34), about 0.663.
  auto at = [](double p) { return std::log(p / (1 - p)); };
  std::vector<Example> cal;
  auto add = [&](int n, double p, const char* label) {
    for (int i = 0; i < n; ++i) cal.push_back({"c" + std::to_string(cal.size()), {at(p)}, label, ""});
  };
  add(2, 0.61, "false");  // answered true, wrong
  add(9, 0.66, "true");
  add(1, 0.66, "false");
  // 9 of 12 from 0.3 to 0.6; 9 of 10 (90 %) first at 0.65.
  EXPECT_EQ(thresholdFor(h, cal, 0.9, 0.7), 0.65);
  // With all 12 examples answered, 9 are right, exactly 0.75. The target counts as met on
  // equality, and the lowest threshold that meets it is returned.
  EXPECT_EQ(thresholdFor(h, cal, 0.75, 0.7), 0.3);
  // The right and wrong answers at 0.66 pass or drop out together, so no threshold gets above 9 of
  // 10.
  EXPECT_EQ(thresholdFor(h, cal, 0.95, 0.7), 0.7);  // never reached: the fallback
  cal.push_back({"bad", {1, 2}, "true", ""});        // cannot be decided: left out
  // Had the undecidable example counted as a wrong answer, 9 of 11 would miss the target and the
  // result would be the fallback 0.7.
  EXPECT_EQ(thresholdFor(h, cal, 0.9, 0.7), 0.65);
}

TEST(DecisionsOptimize, TooFewSharesFail) {
  auto st = Store::New("opt-shares");
  ASSERT_TRUE(Put(*st.R, noul("tiny")));
  std::vector<json> docs;
  // All 12 ids fall in the training share, which leaves the other two empty. Labels alternate by
  // position, so both classes are present and the failure is about the shares alone.
  for (const auto& id : idsIn("t", 2, 12)) docs.push_back(example(id, docs.size() % 2 == 0));
  putDocs(*st.R, ExamplesColl("tiny"), docs);
  FakeEmbedder fake;
  const Embedder e = fake.bge();
  auto res = Optimize(*st.R, "tiny", &e, true);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "tiny: 0 calibration and 0 held-out examples — optimize needs both (a fifth of the examples each, by id)");
}

TEST(DecisionsOptimize, CandidatesRecordsAndPromotion) {
  auto st = Store::New("opt-road");
  repo::Repo& r = *st.R;
  FakeEmbedder fake;
  const Embedder e = fake.bge();
  ASSERT_TRUE(Put(r, noul("spam")));
  putDocs(r, ExamplesColl("spam"), spamExamples(200));

  auto dry = Optimize(r, "spam", &e, false);
  ASSERT_TRUE(dry) << dry.error().Message();
  // One training set, "all", times three ways to train. The "human" set joins only once the
  // examples include an answer from an escalation.
  ASSERT_EQ(dry->Candidates.size(), 3u);
  EXPECT_EQ(dry->Candidates[0].Name, "prototype all");
  EXPECT_EQ(dry->Candidates[1].Name, "logistic-400 all");
  EXPECT_EQ(dry->Candidates[2].Name, "logistic-1000 all");
  size_t best = 0;
  for (size_t i = 0; i < 3; ++i)
    if (dry->Candidates[i].CalRight > dry->Candidates[best].CalRight) best = i;
  EXPECT_EQ(dry->Chosen, dry->Candidates[best].Name);  // the first trained among equals
  EXPECT_FALSE(dry->Promoted);
  EXPECT_EQ(dry->Reason, "would promote: no champion reads " + e.Model + " vectors (run with --promote)");
  EXPECT_FALSE(dry->Champion);
  EXPECT_TRUE(std::regex_match(dry->Run, std::regex("\\d{8}T\\d{6}Z"))) << dry->Run;
  // A run without the flag must leave the spec without a champion and store no head file.
  EXPECT_TRUE(Get(r, "spam")->Champion.empty());
  EXPECT_TRUE(r.ListFilesNamed("spam.decision-head")->empty());
  const json marshalled = json::parse(dry->Marshal());
  EXPECT_EQ(marshalled["candidates"][0]["name"], "prototype all");
  EXPECT_FALSE(marshalled["candidates"][0].contains("steps"));
  EXPECT_EQ(marshalled["candidates"][1]["steps"], 400);
  EXPECT_FALSE(marshalled.contains("champion"));
  EXPECT_FALSE(marshalled.contains("head"));

  // Evaluation rows are written even when nothing is promoted, one for each candidate.
  auto evals = rowsOf(r, EvalsColl("spam"));
  ASSERT_EQ(evals.size(), 3u);
  for (const auto& row : evals) {
    EXPECT_EQ(row["_id"], "opt-" + dry->Run + "-" + row["candidate"].get<std::string>());
    EXPECT_EQ(row["role"], row["candidate"] == dry->Chosen ? "chosen" : "candidate");
    EXPECT_EQ(row["promoted"], false);
    EXPECT_EQ(row["optimize"], dry->Run);
    EXPECT_TRUE(row.contains("answered_accuracy"));
  }

  auto promoted = Optimize(r, "spam", &e, true);
  ASSERT_TRUE(promoted) << promoted.error().Message();
  EXPECT_TRUE(promoted->Promoted);
  // The head is named by a 64-character hash. The same string must come back from the spec and
  // from loading the head.
  ASSERT_EQ(promoted->Head.size(), 64u);
  Spec spec = Get(r, "spam").value();
  EXPECT_EQ(spec.Champion, promoted->Head);
  EXPECT_EQ(spec.AbstainBelow, 0.7);
  EXPECT_EQ(LoadHead(r, spec)->Hash, promoted->Head);

  // An answer stored from an escalation: the "human" set trains too, and
  // the champion is now comparable; the same data does not beat it.
  putDocs(r, ExamplesColl("spam"), {example("llm1", true, "llm")});
  auto again = Optimize(r, "spam", &e, true);
  ASSERT_TRUE(again) << again.error().Message();
  // The "llm" example makes "all" and "human" differ, so the three ways to train run on two sets
  // each.
  ASSERT_EQ(again->Candidates.size(), 6u);
  EXPECT_EQ(again->Candidates[5].Name, "logistic-1000 human");
  ASSERT_TRUE(again->Champion);
  EXPECT_EQ(again->Champion->Name, "champion " + promoted->Head.substr(0, 12));
  EXPECT_GE(again->HeldOut, 30);
  // A retrained candidate may win or lose here, so the test fixes no outcome. If it loses, the
  // reason must be the comparison and the old champion must stay in the spec.
  if (!again->Promoted) {
    EXPECT_TRUE(again->Reason.starts_with("the champion is not beaten")) << again->Reason;
    EXPECT_EQ(Get(r, "spam")->Champion, promoted->Head);
  }
  // The first two runs had no champion to evaluate, so the single champion row comes from the
  // third.
  int champions = 0;
  for (const auto& row : rowsOf(r, EvalsColl("spam"))) champions += row["role"] == "champion";
  EXPECT_EQ(champions, 1);
}

// A champion that answers "false" to everything, against held-out shares of
// 29 and then 30 items.
TEST(DecisionsOptimize, ABadChampionIsBeatenOnlyWithThirtyHeldOut) {
  auto st = Store::New("opt-beat");
  repo::Repo& r = *st.R;
  FakeEmbedder fake;
  const Embedder e = fake.bge();
  Spec spec = noul("spam");
  spec.TargetPrecision = 0.5;
  ASSERT_TRUE(Put(r, spec));
  std::vector<json> docs;
  // The counter runs on through all three loops, so labels alternate within each share: 15 and 15
  // held out, 10 and 10 for calibration, 40 and 40 for training.
  int n = 0;
  for (const auto& id : idsIn("h", BucketHeldOut, 30)) docs.push_back(example(id, n++ % 2 == 0));
  // Copied before it is removed. It has n = 29, so it is not spam, and 15 spam and 14 other items
  // stay held out.
  const json thirtieth = docs.back();
  docs.pop_back();
  for (const auto& id : idsIn("c", BucketCalibration, 20)) docs.push_back(example(id, n++ % 2 == 0));
  for (const auto& id : idsIn("t", 2, 80)) docs.push_back(example(id, n++ % 2 == 0));
  putDocs(r, ExamplesColl("spam"), docs);

  Head bad;
  bad.Decision = "spam";
  bad.Type = "noul";
  bad.Kind = "prototype";
  bad.Embedder = e.Model;
  bad.Labels = {"false", "true"};
  bad.Dims = FakeEmbedder::kDims;
  // Zero weights make the scores 1 and 0 for any vector, so the answer is "false" with probability
  // e / (e + 1), about 0.73.
  bad.W = {Vector(FakeEmbedder::kDims, 0), Vector(FakeEmbedder::kDims, 0)};
  bad.B = {1, 0};
  auto badHash = saveHead(r, "spam", bad);
  ASSERT_TRUE(badHash) << badHash.error().Message();
  // The head must be saved first, since its hash is what the spec names as champion.
  spec.Champion = *badHash;
  ASSERT_TRUE(Put(r, spec));

  auto short29 = Optimize(r, "spam", &e, true);
  ASSERT_TRUE(short29) << short29.error().Message();
  EXPECT_EQ(short29->HeldOut, 29);
  // The chosen head is already ahead here, so only the size of the held-out share can stop the
  // promotion.
  EXPECT_GT(short29->ChosenOnly, short29->ChampionOnly);
  EXPECT_FALSE(short29->Promoted);
  EXPECT_EQ(short29->Reason, "too few held-out items to tell (29 < 30): add examples");
  EXPECT_EQ(Get(r, "spam")->Champion, *badHash);

  // The item is one the champion gets right, so its arrival lifts the count to 30 without adding
  // to the champion's mistakes.
  putDocs(r, ExamplesColl("spam"), {thirtieth});
  auto full = Optimize(r, "spam", &e, true);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->HeldOut, 30);
  EXPECT_TRUE(full->Promoted) << full->Reason;
  EXPECT_TRUE(full->Reason.find("held-out accuracy: ") != std::string::npos) << full->Reason;
  // The champion misses the 15 spam items. A chosen head with all 30 right would win 15 to 0,
  // giving p = 2^-15.
  EXPECT_LT(full->P, 0.05);

  // The new head and its threshold answer at once.
  Spec now = Get(r, "spam").value();
  EXPECT_EQ(now.Champion, full->Head);
  // Points into the candidates of the run above, so it is valid only while that result lives and
  // its list is unchanged.
  const Candidate* chosen = nullptr;
  for (const auto& c : full->Candidates)
    if (c.Name == full->Chosen) chosen = &c;
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(now.AbstainBelow, chosen->Abstain);
  auto head = headFor(r, now, e);
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->Hash, full->Head);
  auto answer = decideVector(now, *head, FakeEmbedder::vectorFor("win cash prize now free offer x"),
                             std::chrono::steady_clock::now());
  ASSERT_TRUE(answer);
  // The value is the boolean true and not the text "true", because decideVector converts the label
  // for this type of decision.
  EXPECT_EQ(answer->Value, Answer(true));
}

}  // namespace
}  // namespace quorl::decisions
