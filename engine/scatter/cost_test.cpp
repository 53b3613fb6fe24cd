// The participant cost model and the executor knobs: which holder takes a
// contested member, how the choice is explained, and how each knob reads
// its variable.
#include <gtest/gtest.h>

#include "engine/base/env_test_util.h"
#include "engine/scatter/scatter.h"

namespace scatter = quorl::scatter;
using quorl::base::testing::ScopedEnv;

namespace {

// Checks the cost model on hand-computed jobs and the environment settings on literal values.
// Participants are built by feeding jobs through observe, or by moving the resulting sums into the
// remembered fields, so the fixtures follow the same path as real figures. Most tests are tables
// of cases whose label is printed on failure. ScopedEnv pins each variable a test depends on, so
// that the caller's environment does not decide the result.
struct Job {
  int64_t members;
  double seconds;
};

scatter::participant observed(std::vector<Job> jobs, int64_t load = 0, double weight = 1) {
  scatter::participant p;
  p.load = load;
  p.weight = weight;
  // Jobs go through the real observe, so one with no members or no time leaves the participant
  // unchanged.
  for (const auto& j : jobs) scatter::observe(p, j.members, j.seconds);
  return p;
}

// The same figures as remembered sums of `runs` earlier queries.
scatter::participant remembered(std::vector<Job> jobs, int64_t runs) {
  // Only the sums move to the history side; load and weight keep the participant's own defaults.
  const scatter::participant o = observed(jobs);
  scatter::participant p;
  p.histMembers = o.obsMembers;
  p.histSeconds = o.obsSeconds;
  p.histN = o.obsN;
  p.histSm = o.obsSm;
  p.histSs = o.obsSs;
  p.histSmm = o.obsSmm;
  p.histSms = o.obsSms;
  p.histLm = o.obsLm;
  p.histLs = o.obsLs;
  p.histRuns = runs;
  return p;
}

TEST(CostModel, BasisTextsNameTheModelOrItsAbsence) {
  ScopedEnv longSecs("QUORL_RATE_MIN_SECS", nullptr);  // 0.5 s
  // The pair (1, 0.65) and (3, 1.15) gives a slope of 0.5 / 2 = 0.25 and a fixed part of 0.4. For
  // (1, 0.1) and (4, 2.0) the slope is 1.9 / 3, about 0.63, above the long job's 2.0 / 4 = 0.5, so
  // the ratio is used. A lone 0.1 s job is under the long limit and leaves neither.
  struct Case {
    const char* what;
    scatter::participant p;
    std::string basis;
  } cases[] = {
      {"nothing known", observed({}), "weight"},
      {"fixed 0.4 s and 0.25 s a member", observed({{1, 0.65}, {3, 1.15}}), "250ms/m+0.4s fit"},
      {"no fixed cost", observed({{2, 0.5}, {4, 1.0}}), "250ms/m fit"},
      {"one long job: the ratio, no fixed part", observed({{2, 1.0}}), "500ms/m ratio"},
      {"a fit steeper than the long ratio gives way to it", observed({{1, 0.1}, {4, 2.0}}),
       "500ms/m ratio"},
      {"short jobs without a fit", observed({{1, 0.1}}), "weight"},
      {"one remembered query is not enough", remembered({{1, 0.65}, {3, 1.15}}, 1), "weight"},
      {"two remembered queries are", remembered({{1, 0.65}, {3, 1.15}}, 2), "250ms/m+0.4s fit"},
      {"jobs of 0 members or 0 s are ignored", observed({{0, 3}, {3, 0}, {-1, 2}}), "weight"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scatter::costBasis(c.p), c.basis) << c.what;
    // The text and the model must agree: "weight" appears exactly when costModel has nothing to
    // offer.
    EXPECT_EQ(scatter::costModel(c.p).ok, c.basis != "weight") << c.what;
  }

  const auto p = observed({{1, 0.65}, {3, 1.15}}, 2);
  // Asserted, not expected, because the next line dereferences the optional.
  ASSERT_TRUE(scatter::predictedSecs(p, 1));
  EXPECT_NEAR(*scatter::predictedSecs(p, 1), 0.4 + 0.25 * 3, 1e-9);
  EXPECT_FALSE(scatter::predictedSecs(observed({}), 1));
}

TEST(CostModel, RateAndEtaFallBackFromRateToWeight) {
  auto withRate = observed({{4, 2.0}}, 2);  // 2 members a second
  EXPECT_DOUBLE_EQ(scatter::rate(withRate), 2.0);
  // Load 2 plus 2 new members is 4 members, at 2 a second.
  EXPECT_DOUBLE_EQ(scatter::etaFor(withRate, 2), 2.0);
  auto weighted = observed({}, 3, 2);
  EXPECT_DOUBLE_EQ(scatter::rate(weighted), 0);
  // With no rate the weight divides the work: (3 + 1) / 2.
  EXPECT_DOUBLE_EQ(scatter::etaFor(weighted, 1), 2.0);
  auto unweighted = observed({}, 3, 0);
  // A weight of 0 leaves the bare member count, 3 + 1, as the estimate.
  EXPECT_DOUBLE_EQ(scatter::etaFor(unweighted, 1), 4.0);
}

TEST(CostModel, TheNextMemberGoesToTheCheaperHolderAndTiesStay) {
  // Several rows are the same pair with the sides swapped, or two equal participants, which pins
  // down that only a strictly cheaper candidate takes the member.
  struct Case {
    const char* what;
    scatter::participant candidate, current;
    bool takes;
  } cases[] = {
      {"equal loads and weights: the earlier holder keeps it", observed({}, 2, 1), observed({}, 2, 1), false},
      {"weights 2 and 1, loads 3 and 2: 1.5 < 2", observed({}, 3, 2), observed({}, 2, 1), true},
      {"the reverse order keeps it with the weight-2 holder", observed({}, 2, 1), observed({}, 3, 2), false},
      {"a weight of 0 counts as 1", observed({}, 1, 0), observed({}, 2, 1), true},
      {"lower load wins without models", observed({}, 1, 1), observed({}, 2, 1), true},
      // A model on one side only: weighted load decides, so the model's
      // speed does not matter.
      {"a model against no model: weighted load", observed({{1, 0.1}, {2, 0.2}}, 5, 1), observed({}, 1, 1), false},
      // Both modelled: 0.4 + 0.25 × 6 = 1.9 against 2.0 + 1.0 × 1 = 3.
      {"both modelled: the lower prediction", observed({{1, 0.65}, {3, 1.15}}, 5, 1),
       observed({{1, 3.0}, {2, 4.0}}, 0, 1), true},
      {"equal predictions keep the member", observed({{1, 0.65}, {3, 1.15}}, 1, 1),
       observed({{1, 0.65}, {3, 1.15}}, 1, 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(scatter::takesNextMember(c.candidate, c.current), c.takes) << c.what;
}

TEST(Weights, NamesAreTrimmedAndCaseFreeAndBadPairsDropped) {
  {
    ScopedEnv w("QUORL_SCATTER_WEIGHTS", "  Alpha=2 , beta=0,  gamma , delta = -1, eps=x, Zeta = 0.5 ,zeta=3");
    ScopedEnv one("QUORL_SCATTER_WEIGHT", nullptr);
    // beta and delta are not positive, gamma has no equals sign and eps is no number, so all four
    // drop out. Zeta and zeta fold to one name, and the last value, 3, stands.
    const std::map<std::string, double> want{{"alpha", 2}, {"zeta", 3}};
    EXPECT_EQ(scatter::weightsByName(), want);
    struct Case {
      const char* name;
      bool self;
      double weight;
    } cases[] = {{"alpha", false, 2}, {" ALPHA ", false, 2}, {"beta", false, 1}, {"gamma", false, 1},
                 {"zeta", false, 3},  {"nobody", true, 1}};
    // A dropped pair acts as if it had never been written: beta and gamma weigh 1.
    for (const auto& c : cases) EXPECT_EQ(scatter::weightFor(c.name, c.self), c.weight) << c.name;
  }
  {
    // The local node: its own name, then "local", then the single weight.
    ScopedEnv w("QUORL_SCATTER_WEIGHTS", "mybox=4,local=3");
    ScopedEnv one("QUORL_SCATTER_WEIGHT", " 5 ");
    EXPECT_EQ(scatter::weightFor("MyBox", true), 4);
    EXPECT_EQ(scatter::weightFor("other", true), 3);
    // Neither "local" nor the single weight applies to another node.
    EXPECT_EQ(scatter::weightFor("other", false), 1);
  }
  // With no list set, only the single weight is left; anything but a positive number falls back to
  // 1.
  for (const char* v : {" 5 ", "0", "-2", "five"}) {
    ScopedEnv w("QUORL_SCATTER_WEIGHTS", nullptr);
    ScopedEnv one("QUORL_SCATTER_WEIGHT", v);
    EXPECT_EQ(scatter::weightFor("box", true), std::string(v) == " 5 " ? 5 : 1) << v;
    EXPECT_EQ(scatter::weightFor("box", false), 1) << v;
  }
}

TEST(Knobs, EachReadsItsVariableOnEveryCall) {
  struct Case {
    const char* value;  // nullptr: unset
    int64_t concurrency;  // partialConcurrency(100)
    int64_t wideThreads;
    int64_t mergeMin;
  } cases[] = {
      {nullptr, 64, 2, 256000000}, {"8", 8, 8, 8},        {" 8", 64, 8, 8}, {"0", 64, 0, 0},
      {"", 64, 2, 256000000},      {"junk", 64, 0, 256000000}, {"-3", 64, 0, 256000000},
      {"200", 100, 200, 200},     {"8x", 64, 0, 256000000},
  };
  // The same text goes to all three variables to show where their rules differ. " 8" is refused by
  // the concurrency, which does not trim, and read as 8 by the others. "junk" gives 0 threads but
  // leaves the other two at their defaults. "200" is capped by the 100 partials asked for.
  for (const auto& c : cases) {
    ScopedEnv a("QUORL_SCATTER_CONCURRENCY", c.value);
    ScopedEnv w("QUORL_WIDEKEY_THREADS", c.value);
    ScopedEnv m("QUORL_WIDEKEY_MERGE_MIN_ROWS", c.value);
    const std::string v = c.value ? c.value : "(unset)";
    EXPECT_EQ(scatter::partialConcurrency(100), c.concurrency) << v;
    EXPECT_EQ(scatter::wideKeyThreads(), c.wideThreads) << v;
    EXPECT_EQ(scatter::mergeHintMinRowsEnv(), c.mergeMin) << v;
  }
  ScopedEnv a("QUORL_SCATTER_CONCURRENCY", "2");
  // The result never falls below 1, even with no partials to run.
  EXPECT_EQ(scatter::partialConcurrency(0), 1);
  EXPECT_EQ(scatter::partialConcurrency(-5), 1);
  EXPECT_EQ(scatter::partialConcurrency(1), 1);
  EXPECT_EQ(scatter::partialConcurrency(3), 2);
}

TEST(Knobs, ThreadsFollowWideKeysAndTheMergeRowFloor) {
  ScopedEnv w("QUORL_WIDEKEY_THREADS", "3");
  // Cleared because a thread cap makes mergeThreads return 0, as the end of the inner block shows.
  ScopedEnv cap("QUORL_DUCKDB_THREADS", nullptr);
  scatter::TableInfo t;
  t.View = "t";
  // The expected results below treat the unbounded VARCHAR as a wide key and VARCHAR(4) as a
  // narrow one.
  t.Schema = {{"note", "VARCHAR"}, {"code", "VARCHAR(4)"}};
  scatter::Plan wide, narrow;
  wide.ScatterView = narrow.ScatterView = "t";
  wide.GroupKeys = {"note"};
  narrow.GroupKeys = {"code"};
  EXPECT_EQ(scatter::partialThreads(&wide, {t}), 3);
  EXPECT_EQ(scatter::partialThreads(&narrow, {t}), 0);
  EXPECT_EQ(scatter::partialThreads(nullptr, {t}), 0);

  // Files that cannot be read count 0 rows: only a floor of 0 lets them by.
  const std::vector<std::string> files{"/nonexistent/partial-0.parquet"};
  {
    ScopedEnv m("QUORL_WIDEKEY_MERGE_MIN_ROWS", "0");
    EXPECT_EQ(scatter::mergeThreads(true, files), 3);
    EXPECT_EQ(scatter::mergeThreads(false, files), 0);
    EXPECT_EQ(scatter::mergeThreads(true, {}), 0);
    // The files and the floor are unchanged from the passing call above, so the cap alone turns 3
    // into 0.
    ScopedEnv set("QUORL_DUCKDB_THREADS", "4");
    EXPECT_EQ(scatter::mergeThreads(true, files), 0);
  }
  ScopedEnv m("QUORL_WIDEKEY_MERGE_MIN_ROWS", nullptr);
  // The default floor is far above the 0 rows counted, so the hint is withheld.
  EXPECT_EQ(scatter::mergeThreads(true, files), 0);
}

}  // namespace
