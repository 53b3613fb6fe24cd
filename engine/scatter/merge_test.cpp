// The merge stage's pieces: records folded by node, the slice rule, the
// group-ceiling lines, JSON arrays joined from slice files, and a split
// merge run by the project's duckdb program against the unsplit one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/base/env_test_util.h"
#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/lake/lake_test_util.h"
#include "engine/partial/hostile_test_util.h"
#include "engine/repo/repo_test_util.h"
#include "engine/scatter/scatter.h"
#include "engine/sync/sync_test_util.h"

namespace quorl::scatter {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using b::testing::ScopedEnv;
using repo::testing::TempDir;

::testing::Environment* const duckEnv =
    ::testing::AddGlobalTestEnvironment(new lake::testing::DuckEnv(QUORL_DUCKDB_PROGRAM));

// Records with one name fold into one: Members, Secs and InRows add up (2 + 3 = 5, 1.5 + 2.0 =
// 3.5, 10 + 5 = 15), while Err and Basis keep the first text that is not empty. An empty input
// folds to an empty list.
TEST(MergeParts, FoldsByNameKeepingTheFirstTexts) {
  EXPECT_TRUE(mergeParts({}).empty());
  const auto got = mergeParts({{"A", 2, 1.5, "", 10, "weight"},
                               {"B", 1, 0.5, "E1", 4, ""},
                               {"A", 3, 2.0, "E2", 5, "250ms/m fit"}});
  // A fatal check, because the lines below index got[0] and got[1].
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "A");
  EXPECT_EQ(got[0].Members, 5);
  EXPECT_DOUBLE_EQ(got[0].Secs, 3.5);
  // A's first record has an empty Err, which does not count as a text, so the second record's "E2"
  // is taken; Basis already had "weight" and ignores the later one.
  EXPECT_EQ(got[0].Err, "E2");
  EXPECT_EQ(got[0].InRows, 15);
  EXPECT_EQ(got[0].Basis, "weight");
  EXPECT_EQ(got[1].Name, "B");
  EXPECT_EQ(got[1].Err, "E1");
  EXPECT_EQ(got[1].Members, 1);
}

// Without a forced value, the expected count is the smallest of rows / 1,500,000, half the
// processors and the number of files, and 1 below 4,000,000 rows. With 4,000,000 rows, 4
// processors and 3 files that is min(2, 2, 3) = 2; with 10,000,000 rows, 16 processors and 8 files
// it is min(6, 8, 8) = 6. ORDER BY, LIMIT, a text answer, no merge keys, no plan or a single file
// each give 1.
TEST(MergeSplit, TheSliceRule) {
  Plan keyed;
  keyed.MergeKeyCols = {"\"k0\""};
  Plan keyless;
  const std::string merge = "SELECT \"k0\", sum(\"a0\") FROM partials GROUP BY 1";
  struct Case {
    const char* what;
    const Plan* p;
    std::string sql;
    size_t files;
    bool json;
    int procs;
    int64_t rows;
    const char* split;  // QUORL_MERGE_SPLIT, nullptr unset
    // The expected slice count; 1 means the merge runs unsplit.
    int64_t k;
  } cases[] = {
      {"4,000,000 rows, 4 processors, 3 files", &keyed, merge, 3, true, 4, 4000000, nullptr, 2},
      {"one row fewer", &keyed, merge, 3, true, 4, 3999999, nullptr, 1},
      {"3 processors: half is 1", &keyed, merge, 3, true, 3, 40000000, nullptr, 1},
      {"2 processors", &keyed, merge, 3, true, 2, 40000000, nullptr, 1},
      {"10,000,000 rows: 6 slices", &keyed, merge, 8, true, 16, 10000000, nullptr, 6},
      {"bounded by the files", &keyed, merge, 3, true, 16, 10000000, nullptr, 3},
      {"ORDER BY in any case and spacing", &keyed, merge + " order\n  By 1", 8, true, 16, 100000000, nullptr, 1},
      {"LIMIT", &keyed, merge + " LIMIT 5", 8, true, 16, 100000000, nullptr, 1},
      {"a column named limit_rows is no LIMIT", &keyed, "SELECT limit_rows FROM partials", 8, true, 16, 10000000,
       nullptr, 6},
      {"text answer", &keyed, merge, 8, false, 16, 100000000, nullptr, 1},
      {"no merge keys", &keyless, merge, 8, true, 16, 100000000, nullptr, 1},
      {"no plan", nullptr, merge, 8, true, 16, 100000000, nullptr, 1},
      {"one file", &keyed, merge, 1, true, 16, 100000000, nullptr, 1},
      {"forced to 8 with 2 files, even ordered", &keyed, merge + " ORDER BY 1", 2, true, 2, 0, "8", 8},
      {"forced 1", &keyed, merge, 8, true, 16, 100000000, "1", 1},
      {"forced 0", &keyed, merge, 8, true, 16, 100000000, "0", 1},
      {"forced abc", &keyed, merge, 8, true, 16, 100000000, "abc", 1},
      {"forced has no effect on text", &keyed, merge, 8, false, 16, 100000000, "8", 1},
  };
  for (const auto& c : cases) {
    // Scoped to one pass of the loop, so a forced value from one case does not reach the next.
    ScopedEnv split("QUORL_MERGE_SPLIT", c.split);
    int asked = 0;
    // The row count is passed as a callback rather than a number, so the rule can decide without
    // asking for it; the counter records how often it did.
    const int64_t k = mergeSplitKFor(c.p, c.sql, c.files, c.json, c.procs, [&] {
      ++asked;
      return c.rows;
    });
    EXPECT_EQ(k, c.k) << c.what;
    // Zero calls is allowed, for cases settled before rows matter; a second call would repeat the
    // caller's counting.
    EXPECT_LE(asked, 1) << c.what;
  }
  // The thresholds move the rule.
  ScopedEnv min("QUORL_MERGE_SPLIT_MIN_ROWS", " 10 ");
  // With both thresholds lowered, 20 rows pass the minimum of 10 and give 20 / 5 = 4 slices, under
  // the bounds of 8 files and 16 / 2 processors. The spaces around the 10 must be tolerated: under
  // the default minimum, 20 rows would give 1.
  ScopedEnv per("QUORL_MERGE_SPLIT_ROWS_PER", "5");
  EXPECT_EQ(mergeSplitKFor(&keyed, merge, 8, true, 16, [] { return int64_t(20); }), 4);
  // Zero cannot be a divisor, so it is refused and the default of 1,500,000 rows per slice comes
  // back.
  ScopedEnv badPer("QUORL_MERGE_SPLIT_ROWS_PER", "0");
  EXPECT_EQ(mergeSplitRowsPer(), 1500000);
}

// The arguments are the ceiling, the partials that hit it, the number of partials and the rows the
// merge saw. A partial at the ceiling decides first; then 1500 merge rows against 1000 still warn,
// and 800 are reported as exact. A ceiling of 0 means none is set, so the line is empty even with
// 5 hits passed in.
TEST(MergeSplit, GroupCeilingLines) {
  EXPECT_EQ(groupsCeilingLine(1000, 1, 3, 2500),
            "TRUNCATED: 1 of 3 partial(s) hit the 1000-group ceiling (QUORL_NUM_GROUPS_LIMIT) and the merge returns "
            "at most that many — groups were dropped at both stages. Unset it for an exact result.");
  EXPECT_EQ(groupsCeilingLine(1000, 0, 3, 1500),
            "TRUNCATED: every partial fitted, but the merge saw 1500 row(s) and returns at most 1000 — this answer "
            "is incomplete unless the merge happened to reduce below the ceiling. Unset QUORL_NUM_GROUPS_LIMIT for "
            "an exact result.");
  EXPECT_EQ(groupsCeilingLine(1000, 0, 3, 800),
            "groups: 800 merge row(s) under the 1000-group ceiling — this answer is exact");
  EXPECT_EQ(groupsCeilingLine(0, 5, 3, 800), "");
}

// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// the path is returned. Binary mode keeps newlines as given, which the byte-for-byte comparisons
// rely on.
std::string write(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Each file gives up its outer brackets and whatever follows the closing one, and the bodies are
// joined by a comma and a newline inside one new pair. Files without rows add no separator,
// wherever they stand in the list, and no files at all still make "[]".
TEST(MergeSplit, SliceArraysJoinWithoutAStraySeparator) {
  const std::string dir = TempDir("slices");
  const std::string empty = write(dir, "e.json", "[]\n"), blank = write(dir, "blank.json", "");
  const std::string one = write(dir, "one.json", "[{\"k\":1}]\n");
  const std::string two = write(dir, "two.json", "[\n{\"k\":2},\n{\"k\":3}\n]\n");
  // The opening bracket is absent here: 70 spaces come before the row. Such a file adds nothing to
  // the join, just like the blank one.
  const std::string noBracket = write(dir, "nob.json", std::string(70, ' ') + "{\"k\":9}]");
  // The 100,000 spaces inside the array must come through unchanged, so a long body is copied
  // whole.
  const std::string big = write(dir, "big.json", "[" + std::string(100000, ' ') + "{\"k\":4}]");
  struct Case {
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {{}, "[]"},
      {{empty, empty, empty}, "[]"},
      {{empty, one, empty}, "[{\"k\":1}]"},
      {{one, two}, "[{\"k\":1},\n\n{\"k\":2},\n{\"k\":3}\n]"},
      {{blank, noBracket, one}, "[{\"k\":1}]"},
      {{big}, "[" + std::string(100000, ' ') + "{\"k\":4}]"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(streamJSONArrays(c.paths, [&](std::string_view s) -> b::Status {
      out += s;
      return {};
    }));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  // The sink has already received the first file when the second fails to open, so the output ends
  // without a separator or a closing bracket. A caller must go by the status, not by the text.
  auto st = streamJSONArrays({one, dir + "/missing.json"}, [&](std::string_view s) -> b::Status {
    out += s;
    return {};
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(out, "[{\"k\":1}");  // what was written stays written
}

// Partial files of k0 (50 keys) and a0, with the given row counts.
std::vector<std::string> partialFiles(const std::string& dir, std::vector<int> rows) {
  std::vector<std::string> files;
  std::vector<std::string> stmts;
  // The running start keeps the a0 ranges apart: counts of 600, 500 and 400 give 0–599, 600–1099
  // and 1100–1499. The keys still repeat across files, so a merge has groups to combine.
  int from = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string f = dir + "/partial-" + std::to_string(i) + ".parquet";
    // The doubled percent sign is Sprintf's escape; DuckDB receives range % 50.
    stmts.push_back(b::Sprintf("COPY (SELECT (range %% 50)::BIGINT AS \"k0\", range::BIGINT AS \"a0\" FROM "
                               "range(%d, %d)) TO '%s' (FORMAT parquet);",
                               from, from + rows[i], f));
    from += rows[i];
    files.push_back(f);
  }
  lake::testing::Duck(stmts);
  return files;
}

// Lists the merge's working folders now present, so a test can compare the list before and after a
// run and see that none was left behind.
std::vector<std::string> mergeDirs() {
  std::vector<std::string> out;
  auto dir = lake::PrivateTempDir();
  std::error_code ec;
  if (dir)
    for (const auto& e : fs::directory_iterator(*dir, ec))
      if (e.path().filename().string().starts_with("quorl-merge-")) out.push_back(e.path().string());
  return out;
}

TEST(MergeSplit, ASplitMergeAnswersAsTheWholeAndFailsByItsLowestSlice) {
  const std::string dir = TempDir("split");
  const std::string bin = lake::DuckdbBinary();
  const auto files = partialFiles(dir, {1000, 1000, 1000});
  std::string list;
  // Builds a quoted, comma-separated list: the first path gets only an opening quote, later ones a
  // comma as well.
  for (const auto& f : files) list += (list.empty() ? "'" : ",'") + f + "'";
  const std::string partialsSQL = "SELECT * FROM read_parquet([" + list + "], union_by_name=true)";
  const std::string merge = "SELECT \"k0\" AS k, sum(\"a0\") AS s FROM partials GROUP BY 1";
  // Taken before the first run, so folders that were there already do not count against this test.
  const auto before = mergeDirs();

  std::string split;
  ASSERT_TRUE(runSplitMergeTo(bin, {}, {dir}, partialsSQL, merge, {"\"k0\""}, 4, std::chrono::seconds(60),
                              [&](std::string_view s) -> b::Status {
                                split += s;
                                return {};
                              }));
  // Compared as sets of rows: slices come back in slice order.
  std::string whole;
  ASSERT_TRUE(lake::runDuckStream(bin, {"CREATE TABLE partials AS " + partialsSQL + ";"}, merge + " ORDER BY k",
                                  true, std::chrono::seconds(60),
                                  [&](std::string_view s) -> b::Status {
                                    whole += s;
                                    return {};
                                  },
                                  {}));
  // Both answers go through the same read and the same ORDER BY, so neither slice order nor JSON
  // layout can make them differ.
  auto sorted = lake::duckJSON(bin, {}, "SELECT k, s FROM read_json_auto('" + write(dir, "s.json", split) +
                                            "') ORDER BY k");
  auto direct = lake::duckJSON(bin, {}, "SELECT k, s FROM read_json_auto('" + write(dir, "w.json", whole) +
                                            "') ORDER BY k");
  ASSERT_TRUE(sorted && direct);
  // 3000 rows over 50 keys make 50 groups; a key spread over two slices would show up as an extra
  // row.
  EXPECT_EQ(sorted->size(), 50u);
  EXPECT_EQ(*sorted, *direct);

  // Slices 2 and 4 (remainders 1 and 3) fail; the error names the lowest.
  const std::string failing =
      "SELECT \"k0\", CASE WHEN hash(\"k0\") % 4 IN (1, 3) THEN error('boom in ' || (hash(\"k0\") % 4)::VARCHAR) "
      "END AS x FROM partials";
  std::string out;
  auto st = runSplitMergeTo(bin, {}, {dir}, partialsSQL, failing, {"\"k0\""}, 4, std::chrono::seconds(60),
                            [&](std::string_view s) -> b::Status {
                              out += s;
                              return {};
                            });
  ASSERT_FALSE(st);
  // Slices are numbered from 1 and hash remainders from 0, so slice 2 of 4 holds remainder 1 and
  // its error text reads "boom in 1". Slice 4 fails too but is not the one named.
  EXPECT_TRUE(st.error().Message().starts_with("merge slice 2/4: ")) << st.error().Message();
  EXPECT_NE(st.error().Message().find("boom in 1"), std::string::npos) << st.error().Message();
  // Slice 1 does not fail, yet nothing of it reaches the sink: output starts only once the slices
  // have succeeded.
  EXPECT_EQ(out, "");
  // Covers both runs above, the one that succeeded and the one that failed.
  EXPECT_EQ(mergeDirs(), before);
}

TEST(MergeStage, AnswersFromTheFilesAndReleasesOnEveryWayOut) {
  const std::string dir = TempDir("stage");
  const auto files = partialFiles(dir, {600, 500, 400});
  sync::testing::Lines log;
  ScatterEnv env{nullptr, "lib", {}, log.Log(), {}};
  int released = 0;
  Plan plan;
  plan.MergeKeyCols = {"\"k0\""};
  // Takes the partials by value, so setting Release leaves the caller's copy alone and the same
  // partials can run again. The pair is the error message, empty on success, and the text the sink
  // received.
  auto run = [&](Partials p, bool json) {
    p.Release = [&] { ++released; };
    std::string out;
    auto st = mergePartialsTo(env, p, json, [&](std::string_view s) -> b::Status {
      out += s;
      return {};
    });
    return std::make_pair(st ? std::string() : st.error().Message(), out);
  };
  // The rows of a JSON answer, ordered by their first key: slices come
  // back in slice order.
  auto sortedRows = [&](const std::string& jsonText) {
    auto v = json::Parse(jsonText);
    // A fatal assertion cannot be used in a lambda that returns a value, so this one is non-fatal
    // and the check is repeated before the rows are read.
    EXPECT_TRUE(v && v->is_array()) << jsonText.substr(0, 200);
    std::vector<nlohmann::json> rows;
    if (v && v->is_array())
      for (const auto& r : *v) rows.push_back(r);
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.dump() < b.dump(); });
    return rows;
  };
  {
    // Explain: the text alone, with no DuckDB to start.
    ScopedEnv none("QUORL_DUCKDB", "/nonexistent/duckdb");
    Partials ex;
    ex.Explain = "plan: …\n";
    std::string out;
    ASSERT_TRUE(mergePartialsTo(env, ex, true, [&](std::string_view s) -> b::Status {
      out += s;
      return {};
    }));
    EXPECT_EQ(out, "plan: …\n");
    // With no files the answer is an empty array, or empty text, and no DuckDB is started, since
    // the program path set above does not exist.
    EXPECT_EQ(run(Partials{}, true), std::make_pair(std::string(), std::string("[]")));
    EXPECT_EQ(run(Partials{}, false), std::make_pair(std::string(), std::string()));
    // The explain call did not go through run, so the two empty merges account for both releases.
    EXPECT_EQ(released, 2);
  }

  Partials p;
  p.Files = files;
  p.MergeSQL = "SELECT \"k0\" AS k, sum(\"a0\") AS s, count(*) AS n FROM partials GROUP BY 1";
  p.Plan = plan;
  // 1500 rows are far below the default minimum for splitting, so this is the unsplit answer that
  // the sliced one is held against.
  const auto [err1, whole] = run(p, true);
  ASSERT_EQ(err1, "");
  const auto wholeRows = sortedRows(whole);
  ASSERT_EQ(wholeRows.size(), 50u);
  EXPECT_EQ(wholeRows[0]["n"], 30);  // 1500 rows over 50 keys
  {
    // Forcing the count skips the row minimum, so these small files take the split path, with more
    // slices than files.
    ScopedEnv split("QUORL_MERGE_SPLIT", "4");
    const auto [err2, sliced] = run(p, true);
    ASSERT_EQ(err2, "");
    EXPECT_EQ(sortedRows(sliced), wholeRows);
    EXPECT_TRUE(log.Has("merge: 4 slices of the key space, ")) << log.All();
  }

  // Concatenation, and a failing merge that still releases.
  Partials cat;
  // No merge SQL and no plan: the files' rows come back as they are, 600 + 500 + 400 = 1500.
  cat.Files = files;
  const auto [err3, all] = run(cat, true);
  ASSERT_EQ(err3, "");
  EXPECT_EQ(sortedRows(all).size(), 1500u);
  Partials bad = p;
  // DuckDB rejects the unknown column, which makes the merge itself fail after it has been set up.
  bad.MergeSQL = "SELECT nope FROM partials";
  EXPECT_NE(run(bad, true).first, "");
  // Two empty merges, then the whole, sliced, concatenated and failing ones: one release for each
  // run.
  EXPECT_EQ(released, 6);

  // The ceiling report from the files' footers (its other texts: GroupCeilingLines).
  struct Case {
    int64_t cap;
    std::string line;
  } cases[] = {
      {600, "TRUNCATED: 1 of 3 partial(s) hit the 600-group ceiling"},
  };
  for (const auto& c : cases) {
    sync::testing::Lines lines;
    // The run lambda holds env by reference, so the new log takes effect in it.
    env.Log = lines.Log();
    Partials q = cat;
    // The copied partials carry no plan, so one must be put in place before its ceiling can be
    // set.
    q.Plan = Plan{};
    q.Plan->GroupsCap = c.cap;
    ASSERT_EQ(run(q, false).first, "");
    EXPECT_TRUE(lines.Has(c.line)) << lines.All();
    EXPECT_EQ(lines.Size(), 1u);
  }
}

// The merge carries text of the person's query, split or whole: it reads
// only the partials' folder, writes nothing, and runs one query.
TEST(MergeStage, APersonsTextStaysInTheSandbox) {
  const std::string dir = TempDir("hostile");
  const auto files = partialFiles(dir, {100, 100});
  const std::string outside = TempDir("outside");
  ASSERT_TRUE(b::WriteFileAtomic(outside + "/secret.txt", "the secret"));
  sync::testing::Lines log;
  ScatterEnv env{nullptr, "lib", {}, log.Log(), {}};
  Plan plan;
  plan.MergeKeyCols = {"\"k0\""};
  // Taken before any text runs, to compare with the folder's names at the end.
  const auto partialsHeld = partial::testing::FolderNames(dir);
  // One slice and two take different paths through the merge, so each text is tried on both.
  for (const char* split : {"1", "2"}) {
    ScopedEnv slices("QUORL_MERGE_SPLIT", split);
    for (const auto& c : partial::testing::HostileTexts(outside, dir)) {
      SCOPED_TRACE(std::string(c.name) + ", slices " + split);
      Partials p;
      p.Files = files;
      p.Plan = plan;
      p.MergeSQL = c.sql;
      std::string out;
      auto st = mergePartialsTo(env, p, true, [&](std::string_view chunk) -> b::Status {
        out += chunk;
        return {};
      });
      if (st) {
        // A text that runs is the failure here; the loop moves on because a successful status has
        // no error to read.
        ADD_FAILURE() << "ran: " << c.sql << "\n" << out;
        continue;
      }
      // The refusal must be the expected one, so that a text failing for an unrelated reason does
      // not pass.
      EXPECT_NE(st.error().Message().find(c.err), std::string::npos) << st.error().Message();
    }
  }
  EXPECT_THAT(partial::testing::FolderNames(outside), ::testing::ElementsAre("secret.txt"));
  EXPECT_EQ(partial::testing::FolderNames(dir), partialsHeld);
}

// The answer's names are DuckDB's for the query as written, learnt over
// empty tables of the views' schemas; without a schema the merge keeps the
// planner's own.
TEST(MergeStage, AnswerNamesAreDuckDBsOwn) {
  // The expected names follow the schema's spelling: REGION comes back as "region" and r.rname as
  // "Rname". Expressions take DuckDB's own form, so count(*) is "count_star()" and SUM( qty ) is
  // "sum(qty)".
  std::vector<TableInfo> tables(2);
  tables[0].View = "sales";
  tables[0].Bytes = 10;
  tables[0].Schema = {{"region", "VARCHAR"}, {"qty", "INTEGER"}, {"rid", "INTEGER"}};
  tables[1].View = "regions";
  tables[1].Schema = {{"rid", "INTEGER"}, {"Rname", "VARCHAR"}};
  struct Case {
    const char* query;
    std::vector<std::string> names;
  } cases[] = {
      {"SELECT s.region, count(*), sum(qty) AS q FROM sales s GROUP BY s.region", {"region", "count_star()", "q"}},
      {"SELECT REGION, SUM( qty ) FROM SALES GROUP BY 1", {"region", "sum(qty)"}},
      {"SELECT r.rname, avg(s.qty) + 1 FROM sales s JOIN regions r ON s.rid = r.rid GROUP BY ALL",
       {"Rname", "(avg(s.qty) + 1)"}},
      {"SELECT * FROM (SELECT region, count(*) FROM sales GROUP BY region) x", {"region", "count_star()"}},
  };
  for (const auto& c : cases) {
    auto plan = PlanQuery(c.query, tables);
    ASSERT_TRUE(plan) << c.query << ": " << plan.error().Message();
    EXPECT_EQ(answerNames(*plan, tables), c.names) << c.query;
  }
  auto plan = PlanQuery("SELECT region, count(*) FROM sales GROUP BY region", tables);
  ASSERT_TRUE(plan);
  // The planner's own names here are "region" and "count(*)"; the second differs from DuckDB's, so
  // the merge is wrapped and its columns renamed by position.
  EXPECT_EQ(namedMerge(plan->Merge, {"region", "count_star()"}, plan->OutNames),
            "SELECT * FROM (" + plan->Merge + ") AS \"answer\"(\"region\", \"count_star()\")");
  // Two equal names cannot be told apart by a reference, so the columns first get the distinct
  // names "#0" and "#1" and the outer SELECT gives them their final ones.
  EXPECT_EQ(namedMerge(plan->Merge, {"region", "region"}, plan->OutNames),
            "SELECT \"#0\" AS \"region\", \"#1\" AS \"region\" FROM (" + plan->Merge +
                ") AS \"answer\"(\"#0\", \"#1\")");
  // When the names already agree, the merge is returned without a wrapper.
  EXPECT_EQ(namedMerge(plan->Merge, plan->OutNames, plan->OutNames), plan->Merge);
  // One view without a schema is enough to leave the names unknown, which the empty list reports.
  tables[0].Schema.clear();
  EXPECT_TRUE(answerNames(*plan, tables).empty());
}

}  // namespace
}  // namespace quorl::scatter
