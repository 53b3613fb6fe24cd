// Partial runs through the project's duckdb program over real stores: the
// Parquet result read back, widening, keyed tables, hostile store paths,
// failures with their samples, footer counts and the slot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <thread>

#include "engine/base/env_test_util.h"
#include "engine/base/processors.h"
#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/lake/lake_test_util.h"
#include "engine/lake/stores.h"
#include "engine/lake/tables.h"
#include "engine/partial/hostile_test_util.h"
#include "engine/partial/internal.h"
#include "engine/partial/partial.h"

namespace quorl::partial {
namespace {

namespace b = quorl::base;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using lake::testing::AddParquet;
using lake::testing::TempDir;

::testing::Environment* const duckEnv =
    ::testing::AddGlobalTestEnvironment(new lake::testing::DuckEnv(QUORL_DUCKDB_PROGRAM));

// Failures are recorded with EXPECT because gtest's ASSERT macros return from the function without
// a value, which a helper that returns something cannot do.
std::shared_ptr<repo::Repo> newStore(const std::string& dir) {
  auto r = repo::Repo::Init(dir, "lib", "n1");
  EXPECT_TRUE(r) << r.error().Message();
  return *r;
}

// The rows of a Parquet file, and its column types by name.
std::vector<json::Value> rowsOf(const std::string& path) {
  // The path goes in as a quoted literal, so files whose names hold a single quote can be read
  // back too. A failed query is recorded and gives an empty list.
  auto rows = lake::duckJSON(lake::DuckdbBinary(), {}, "SELECT * FROM read_parquet(" + lake::quoteLiteral(path) + ")");
  EXPECT_TRUE(rows) << rows.error().Message();
  return rows ? *rows : std::vector<json::Value>{};
}
// DESCRIBE answers one row for each column, which becomes one map entry. If the query fails the
// map stays empty, and a caller's lookup then gives an empty type name that matches no expected
// one.
std::map<std::string, std::string> typesOf(const std::string& path) {
  auto rows = lake::duckJSON(lake::DuckdbBinary(), {},
                             "DESCRIBE SELECT * FROM read_parquet(" + lake::quoteLiteral(path) + ")");
  std::map<std::string, std::string> out;
  for (const auto& r : rows.value_or(std::vector<json::Value>{}))
    out[r["column_name"].get<std::string>()] = r["column_type"].get<std::string>();
  return out;
}

// A store with two unencrypted members of one BIGINT column: m1 holds 0 to 9 and m2 holds 10 to
// 19, so both together give 20 rows and a sum of 190. The output path lies in a temporary folder
// outside the store, which a run can write only because the output's folder is let into its
// sandbox.
struct Fixture {
  std::shared_ptr<repo::Repo> r;
  std::string m1, m2;
  std::string out;
  explicit Fixture(const std::string& dir) : r(newStore(dir)) {
    m1 = AddParquet(*r, "m1.parquet", "SELECT range AS x FROM range(10)");
    m2 = AddParquet(*r, "m2.parquet", "SELECT range AS x FROM range(10, 20)");
    out = TempDir("out") + "/partial.parquet";
  }
  // One view over both members, with no extra paths, key or sources. As no source is named, a
  // member the store lacks would fail the run instead of being fetched.
  std::vector<ViewSpec> views() const { return {{"t", {m1, m2}, {}, "", {}}}; }
};

TEST(Run, SumOverTwoMembersReadBackWithItsSample) {
  Fixture f(TempDir("lib"));
  // The blanks and the two semicolons at the ends must go before the text can be wrapped as a
  // subquery; trimSQL strips them in any mix, so ";; " disappears whole.
  const std::string sql = "  SELECT sum(x) AS s, count(*) AS n FROM t ;; ";
  auto res = RunPartialToFile(*f.r, f.views(), sql, f.out, 0);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Bytes, int64_t(std::filesystem::file_size(f.out)));
  // Rows read, not rows written: the inputs' footers hold 10 and 10, while the output has a single
  // row.
  EXPECT_EQ(res->InRows, 20);
  auto rows = rowsOf(f.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["n"], 20);
  EXPECT_EQ(typesOf(f.out)["s"], "DECIMAL(38,0)");  // sum of BIGINT is a HUGEINT
  EXPECT_EQ(rows[0]["s"].dump(), "190");
  const auto self = loadSelf(f.r->Root);
  // The sample is filed under the shape of the text before trimming, so the same untrimmed text
  // finds it here.
  ASSERT_TRUE(self.count(shapeKey(sql)));
  EXPECT_EQ(self.at(shapeKey(sql)).Members, 2);
  // Groups is the row count of the output's footer, and an aggregate without GROUP BY writes one
  // row.
  EXPECT_EQ(self.at(shapeKey(sql)).Groups, 1);
  // Only the run's own spill folder is removed at the end; the tmp folder that holds it stays for
  // later runs.
  EXPECT_TRUE(std::filesystem::is_directory(f.r->Root + "/tmp"));
  EXPECT_EQ(partialsInFlight(), 0);
}

// Covers the typing statement's column list: two HUGEINT columns are replaced by casts and the
// INTEGER column passes through untouched. The name with a double quote in it checks that the
// quote is doubled again when the cast is built; otherwise the identifier would end early and the
// statement would not parse.
TEST(Run, HugeintColumnsArriveAsDecimals) {
  Fixture f(TempDir("lib"));
  // The literal has 38 digits, the most that DECIMAL(38,0) can hold, so the cast is tried at its
  // full width.
  auto res = RunPartialToFile(
      *f.r, f.views(), "SELECT sum(x)::HUGEINT AS h, 12345678901234567890123456789012345678::HUGEINT AS \"we\"\"ird\", "
                       "2 AS plain FROM t",
      f.r->Root + "/tmp/h.parquet", 0);
  ASSERT_TRUE(res) << res.error().Message();
  auto types = typesOf(f.r->Root + "/tmp/h.parquet");
  EXPECT_EQ(types["h"], "DECIMAL(38,0)");
  EXPECT_EQ(types["we\"ird"], "DECIMAL(38,0)");
  EXPECT_EQ(types["plain"], "INTEGER");
  // Read back as text, because a JSON number held as a double keeps only about 17 significant
  // digits and could not show that all 38 survived.
  auto exact = lake::duckJSON(lake::DuckdbBinary(), {},
                              "SELECT \"we\"\"ird\"::VARCHAR AS v FROM read_parquet(" +
                                  lake::quoteLiteral(f.r->Root + "/tmp/h.parquet") + ")");
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)[0]["v"], "12345678901234567890123456789012345678");

}

// Three encrypted views use two different keys, so the run registers two names: keyA becomes
// quorl_k0, keyB becomes quorl_k1, and the third view reuses quorl_k0. The fourth view has no key
// and is read without an encryption setting in the same script.
TEST(Run, KeyedTablesShareKeyNamesAndCountNoRows) {
  auto r = newStore(TempDir("lib"));
  const std::string keyA = "0123456789abcdef", keyB = "fedcba9876543210";
  const std::string a = AddParquet(*r, "a.parquet", "SELECT 1 AS x", keyA);
  const std::string bb = AddParquet(*r, "b.parquet", "SELECT 20 AS x", keyB);
  const std::string c = AddParquet(*r, "c.parquet", "SELECT 300 AS x", keyA);
  const std::string plain = AddParquet(*r, "p.parquet", "SELECT 4000 AS x");
  std::vector<ViewSpec> views{{"ta", {a}, {}, keyA, {}},
                              {"tb", {bb}, {}, keyB, {}},
                              {"tc", {c}, {}, keyA, {}},
                              {"tp", {plain}, {}, "", {}}};
  const std::string out = r->Root + "/tmp/k.parquet";
  auto res = RunPartialToFile(*r, views,
                              "SELECT (SELECT sum(x) FROM ta) + (SELECT sum(x) FROM tb) + (SELECT sum(x) FROM tc) + "
                              "(SELECT sum(x) FROM tp) AS s",
                              out, 0);
  ASSERT_TRUE(res) << res.error().Message();
  // One keyed view is enough to turn off input counting for the whole run, so the plain member's
  // row is not counted either.
  EXPECT_EQ(res->InRows, 0);
  // Each member supplies one decimal digit, 1 + 20 + 300 + 4000, so a view bound to the wrong file
  // or key would show in its own place of 4321.
  EXPECT_EQ(rowsOf(out)[0]["s"].dump(), "4321");
}

// The quote in the root reaches the spill folder, the sandbox's folder list and the member paths,
// so a single place that pasted a path without escaping it would break the script.
TEST(Run, StoreRootWithAQuoteAndAnEmptyView) {
  const std::string dir = TempDir("lib") + "/it's here";
  std::filesystem::create_directories(dir);
  Fixture f(dir);
  std::vector<ViewSpec> views = f.views();
  // With neither hashes nor paths the view becomes a SELECT that yields no rows, since
  // read_parquet needs at least one file. A query can still name it and count 0.
  views.push_back({"e", {}, {}, "", {}});
  // One output lies in the store's root and one in its tmp folder, beside the run's spill folder;
  // both file names hold a quote of their own, for the COPY target.
  for (const std::string& out : {dir + "/out's.parquet", f.r->Root + "/tmp/o'k.parquet"}) {
    SCOPED_TRACE(out);
    auto res = RunPartialToFile(*f.r, views, "SELECT (SELECT sum(x) FROM t) AS s, (SELECT count(*) FROM e) AS n", out, 0);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(rowsOf(out)[0]["n"], 0);
  }
}

// This node's own share of a scattered query carries the person's text as
// much as a peer's does: it runs in the same sandbox, writing only its
// output's folder and the store's spill folder.
TEST(Run, APersonsTextStaysInTheSandbox) {
  Fixture f(TempDir("lib"));
  const std::string outside = TempDir("outside");
  ASSERT_TRUE(b::WriteFileAtomic(outside + "/secret.txt", "the secret"));
  const std::string blobs = f.r->Root + "/blobs";
  // The names are taken before the texts run, so that a blob added, removed or renamed by one of
  // them shows in the comparison afterwards.
  const auto held = testing::FolderNames(blobs);
  const std::string runDir = TempDir("run");
  for (const auto& c : testing::HostileTexts(outside, blobs)) {
    SCOPED_TRACE(c.name);
    auto res = RunPartialToFile(*f.r, f.views(), c.sql, runDir + "/partial.parquet", 0);
    // A text that runs is a failure of the test, but the loop goes on so the other texts are tried
    // too. The continue also keeps error() from being read on a result that holds a value.
    if (res) {
      ADD_FAILURE() << "ran: " << c.sql;
      continue;
    }
    EXPECT_THAT(res.error().Message(), HasSubstr(c.err));
  }
  EXPECT_THAT(testing::FolderNames(outside), ::testing::ElementsAre("secret.txt"));
  EXPECT_EQ(testing::FolderNames(blobs), held);
  // The run folder is one the sandbox lets a run write, so this checks something else: a refused
  // text leaves no partial output behind.
  EXPECT_THAT(testing::FolderNames(runDir), ::testing::IsEmpty());
  // The library's own tables still answer.
  auto res = RunPartialToFile(*f.r, f.views(), "SELECT sum(x) AS s FROM t", runDir + "/partial.parquet", 0);
  // The control for the loop above: with the same store, views and output folder an ordinary sum
  // succeeds, so the refusals were caused by the texts and not by a broken setup.
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(rowsOf(runDir + "/partial.parquet")[0]["s"].dump(), "190");
}

// Walks the failure points in the order a run meets them. Bad names and hashes and members that
// cannot be had return before a slot is taken, so they leave no sample. Typing and copy failures
// come after the exit guard is set up, which records the time spent whatever the outcome.
TEST(Run, FailuresAndTheirSamples) {
  Fixture f(TempDir("lib"));
  // Sixty-four hex digits pass the hash check, so this case gets as far as looking for the blob;
  // "../../etc/passwd" is stopped earlier, at its first dot.
  const std::string missing(64, 'a');
  struct Case {
    const char* name;
    std::vector<ViewSpec> views;
    std::string sql, out;
    std::string err;  // the whole message, or its start when it ends in "…"
    bool sample;
  } cases[] = {
      {"member not held", {{"t", {f.m1, missing}, {}, "", {}}}, "SELECT 1 FROM t", f.out,
       "view \"t\": member aaaaaaaaaa… not local and no source given — quorl fetch it first", false},
      {"short hash shown whole", {{"t", {"abc"}, {}, "", {}}}, "SELECT 1 FROM t", f.out,
       "view \"t\": member abc… not local and no source given — quorl fetch it first", false},
      {"view name", {{"t\"; COPY", {f.m1}, {}, "", {}}}, "SELECT 1", f.out,
       "view name \"t\\\"; COPY\": only ASCII letters, digits and _", false},
      {"hash", {{"t", {"../../etc/passwd"}, {}, "", {}}}, "SELECT 1", f.out,
       "view \"t\": member \"../../etc/passwd\" is not a blob hash", false},
      {"typing", f.views(), "SELECT nope FROM t", f.out, "typing the partial: duckdb: …", true},
      {"copy", f.views(), "SELECT x FROM t", TempDir("gone") + "/no/such/dir/o.parquet", "duckdb: …", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Samples outlive a run in the store, and some cases share the same SQL and so the same shape.
    // Each case starts without them, so the count below speaks for this run alone.
    std::filesystem::remove(f.r->Root + "/selfrate.json");
    auto res = RunPartialToFile(*f.r, c.views, c.sql, c.out, 0);
    ASSERT_FALSE(res);
    if (c.err.ends_with("…")) {
      // The "…" at the end takes three bytes in UTF-8, hence the 3 cut off before the start is
      // compared.
      EXPECT_THAT(res.error().Message(), StartsWith(c.err.substr(0, c.err.size() - 3)));
    } else {
      EXPECT_EQ(res.error().Message(), c.err);
    }
    const auto self = loadSelf(f.r->Root);
    EXPECT_EQ(self.count(shapeKey(c.sql)), c.sample ? 1u : 0u);
    if (c.sample) {
      // A failed run never gets to reading its output's footer, so the group count is still 0 when
      // the guard writes the sample, while the elapsed time is real.
      EXPECT_EQ(self.at(shapeKey(c.sql)).Groups, 0);
      EXPECT_GT(self.at(shapeKey(c.sql)).Seconds, 0);
    }
    EXPECT_EQ(partialsInFlight(), 0);
  }
}

// Typing and copying are one start of the program; each keeps its own
// failure: a failure before the copy began is the typing's, one in the copy
// (its output's folder missing, a value that fails at run time) the
// copy's, also when the failing text looks like the mark between the two.
TEST(Run, OneStartKeepsTheTypingAndTheCopyFailuresApart) {
  // The failing cast is the telling case: DESCRIBE only binds the query and finds a valid INTEGER
  // column, the mark is printed, and the error comes when the copy converts the text 'n0'. An
  // unknown column already fails to bind, before the mark.
  Fixture f(TempDir("lib"));
  const std::string typing = "typing the partial: duckdb: exit status 1\n";
  const std::string copy = "duckdb: exit status 1\n";
  struct Case {
    const char* name;
    std::string sql;
    bool missingFolder;
    std::string start, holds;
  } cases[] = {
      {"unknown column", "SELECT nope FROM t", false, typing, "nope"},
      {"mark-like text", "SELECT 'quorl-typed-' || nope AS q FROM t", false, typing, "nope"},
      {"no such output folder", "SELECT x FROM t", true, copy, "o.parquet"},
      {"value fails at run time", "SELECT CAST('n' || x AS INTEGER) AS y FROM t", false, copy, "Conversion Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The missing folder lies under the store's tmp. The run creates tmp itself but not the
    // output's folder, so the COPY cannot open its file.
    const std::string out = f.r->Root + (c.missingFolder ? "/tmp/no/such/dir/o.parquet" : "/tmp/o.parquet");
    auto res = RunPartialToFile(*f.r, f.views(), c.sql, out, 0);
    ASSERT_FALSE(res);
    const std::string msg = res.error().Message();
    EXPECT_THAT(msg, StartsWith(c.start));
    if (c.start == copy) { EXPECT_THAT(msg, Not(StartsWith("typing"))); }
    EXPECT_THAT(msg, HasSubstr(c.holds));
    EXPECT_EQ(partialsInFlight(), 0);
  }
}

// Checks the sorting of failures on made-up errors, without starting DuckDB. A timeout or a kill
// is returned unchanged even though the mark is absent, as either can strike at any point of the
// script and says nothing about the query's types.
TEST(Run, FailureWithoutTheMarkIsTheTypings) {
  const std::string mark = "quorl-typed-0123456789abcdef01234567";
  const b::Error typed = b::Error::New("duckdb: exit status 1\n[{\"quorl_typed\":\"" + mark + "\"}]\nError");
  // Holds the mark's fixed beginning but not its random part, as an error quoting the query's own
  // text might. Searching for the whole mark keeps this on the typing side.
  const b::Error early = b::Error::New("duckdb: exit status 1\nBinder Error: quorl-typed-");
  const b::Error timedOut = lake::timeoutErr(std::chrono::seconds(1));
  const b::Error killed = b::Error::Wrap("duckdb: killed after passing 1 MB", lake::ErrDuckKilled);
  struct Case {
    const char* name;
    b::Error err;
    std::string want;
  } cases[] = {
      {"mark printed: the copy's", typed, typed.Message()},
      {"no mark: the typing's", early, "typing the partial: " + early.Message()},
      {"timed out: the run's", timedOut, timedOut.Message()},
      {"killed: the run's", killed, killed.Message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const b::Error got = internal::typingOrCopyFailure(c.err, mark);
    EXPECT_EQ(got.Message(), c.want);
    // The prefix is added by wrapping, so the original error must still be found inside the new
    // one.
    EXPECT_TRUE(b::Is(got, c.err));
  }
}

// The hook runs before anything else in a run: its refusal is passed on as it is, and its
// rewritten text is what gets typed, run and sampled. The second half takes the program away and
// checks what still works without it.
TEST(Run, ExpansionHookAndMissingProgram) {
  Fixture f(TempDir("lib"));
  const b::Error refused = b::Error::New("refused by the hook");
  lake::SQLExpand = [&](repo::Repo&, std::string_view sql) -> b::Result<std::string> {
    if (sql.find("decide(") != std::string_view::npos) return b::Fail(refused);
    return std::string("SELECT count(*) AS n FROM t");
  };
  auto res = RunPartialToFile(*f.r, f.views(), "SELECT decide('x') FROM t", f.out, 0);
  ASSERT_FALSE(res);
  EXPECT_TRUE(b::Is(res.error(), refused));
  res = RunPartialToFile(*f.r, f.views(), "SELECT 'rewritten'", f.out, 0);
  ASSERT_TRUE(res) << res.error().Message();
  // The text asked for would give the string 'rewritten'; the count of 20 shows that the hook's
  // query ran in its place.
  EXPECT_EQ(rowsOf(f.out)[0]["n"], 20);
  EXPECT_TRUE(loadSelf(f.r->Root).count(shapeKey("SELECT count(*) AS n FROM t")));  // the shape of what ran
  // The hook is global to the process and captures a local of this test by reference, so it must
  // be gone before the test ends.
  lake::SQLExpand = nullptr;

  // Both values are copied into strings first, since a pointer from getenv may no longer be valid
  // after setenv.
  const std::string program = std::getenv("QUORL_DUCKDB");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("QUORL_DUCKDB", "", 1);
  ::setenv("PATH", TempDir("empty").c_str(), 1);
  // The run stops at the program check and does not touch its output, so f.out still holds the
  // one-row result of the run before, which the next line counts.
  res = RunPartialToFile(*f.r, f.views(), "SELECT 1", f.out, 0);
  EXPECT_EQ(mergeRows({f.out}), 1) << "a plain footer is read without the program";
  EXPECT_EQ(mergeRows({f.r->Root + "/config.json"}), 0) << "and what is not one needs it";
  ::setenv("QUORL_DUCKDB", program.c_str(), 1);
  ::setenv("PATH", path.c_str(), 1);
  // Asserted only once the environment is back: a failed ASSERT leaves the test at once, and later
  // tests would then find no program.
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "peer has no DuckDB");
}

// A member of more row groups than this machine has processors, 2048 rows
// each; its blob hash.
std::string wideMember(repo::Repo& r) {
  // One more row group than there are processors, so the cap by row groups can never be what
  // limits the threads. With 8 processors that is 9 groups, or 18432 rows.
  const int64_t groups = b::Processors() + 1;
  const std::string path = TempDir("pq") + "/wide.parquet";
  lake::testing::Duck({b::Sprintf("COPY (SELECT range AS x FROM range(%d)) TO %s (FORMAT parquet, ROW_GROUP_SIZE 2048);",
                                  groups * 2048, lake::quoteLiteral(path))});
  const auto t = footerTotals({path});
  // At least this many, not exactly, since DuckDB decides how the rows are split. The -1 in the
  // message stands for a footer that could not be read.
  EXPECT_TRUE(t && t->RowGroups >= groups) << (t ? t->RowGroups : -1) << " row groups";
  auto h = r.AddFile(path, {}, {});
  EXPECT_TRUE(h) << h.error().Message();
  return h ? *h : std::string();
}

// The threads a partial over `views` ran on.
int64_t threadsOf(repo::Repo& r, const std::vector<ViewSpec>& views, int64_t asked) {
  const std::string out = r.Root + "/tmp/threads.parquet";
  // The query reads the setting from inside the copy, so the number written to the output is the
  // one in force while the partial ran. The views need not be named in the query: their footers
  // alone decide the cap.
  auto res = RunPartialToFile(r, views, "SELECT current_setting('threads') AS t", out, asked);
  EXPECT_TRUE(res) << res.error().Message();
  const auto rows = rowsOf(out);
  return rows.empty() ? -1 : rows[0]["t"].get<int64_t>();
}

TEST(Run, APartialRunsOnNoMoreThreadsThanItsInputsHaveRowGroups) {
  Fixture f(TempDir("lib"));
  const std::string wide = wideMember(*f.r);
  const std::string keyed = AddParquet(*f.r, "k.parquet", "SELECT 1 AS x", "0123456789abcdef");
  // A file beside the output, where the sandbox lets the run read.
  std::filesystem::create_directories(f.r->Root + "/tmp");
  const std::string local = f.r->Root + "/tmp/local.parquet";
  lake::testing::WriteParquet(local, "SELECT 5 AS x");
  struct Case {
    const char* what;
    std::vector<ViewSpec> views;
    // The expected count for a machine with processors to spare; the check lowers it to the
    // processors there are. The three single-group files give 3 on 8 processors but 2 on 2. An
    // empty view has no row groups, and the lower bound of the clamp makes that 1.
    int64_t want;
  } cases[] = {
      {"one member of one row group", {{"t", {f.m1}, {}, "", {}}}, 1},
      {"two members of one each", f.views(), 2},
      {"two views, and a local file beside a member", {{"t", {f.m1}, {local}, "", {}}, {"u", {f.m2}, {}, "", {}}}, 3},
      {"an empty view only", {{"t", {}, {}, "", {}}}, 1},
      {"more row groups than processors", {{"t", {wide}, {}, "", {}}}, b::Processors()},
      // Its footer is not readable here: the share stands.
      {"a member of an encrypted table", {{"t", {keyed}, {}, "0123456789abcdef", {}}}, b::Processors()},
  };
  for (const Case& c : cases) EXPECT_EQ(threadsOf(*f.r, c.views, 0), std::min<int64_t>(c.want, b::Processors())) << c.what;
}

// A partial over inputs whose schemas were seen takes the statement typed
// then; inputs of another schema are typed anew, whatever was kept.
TEST(Run, AKeptTypingServesOnlyInputsOfTheSameSchemas) {
  // The order of the runs matters, because kept statements live as long as the process. The SQL is
  // the same each time, so only the schemas in the key can tell the runs apart. The integers'
  // statement casts s to DECIMAL(38,0); used on the doubles, it would change their type.
  Fixture f(TempDir("lib"));
  // The values are 0, 0.5, 1 and 1.5, which add up to 3.0.
  const std::string halves = AddParquet(*f.r, "d.parquet", "SELECT range::DOUBLE / 2 AS x FROM range(4)");
  const std::string wide = AddParquet(*f.r, "w.parquet", "SELECT range::BIGINT AS x, 'a' AS y FROM range(3)");
  // The fourth run reuses the statement typed for m1 on m2 and must give 145, the sum of 10 to 19:
  // what is kept is the statement, with the view's name in it, and not a file or a result. The
  // last has the same type for x, but its extra column makes another schema.
  const struct {
    const char* what;
    std::string member;
    const char* type;
    const char* sum;
  } runs[] = {
      {"integers", f.m1, "DECIMAL(38,0)", "45"},
      {"doubles after integers", halves, "DOUBLE", "3.0"},
      {"integers again", f.m1, "DECIMAL(38,0)", "45"},
      {"another file of the first schema", f.m2, "DECIMAL(38,0)", "145"},
      {"integers beside another column", wide, "DECIMAL(38,0)", "3"},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.what);
    auto res = RunPartialToFile(*f.r, {{"t", {r.member}, {}, "", {}}}, "SELECT sum(x) AS s FROM t", f.out, 0);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(typesOf(f.out)["s"], r.type);
    EXPECT_EQ(rowsOf(f.out)[0]["s"].dump(), r.sum);
  }
}

TEST(Run, AThreadRequestOnlyBindsAPartialThatWouldNotFit) {
  Fixture f(TempDir("lib"));
  // A member of many row groups, so that their number does not lower the threads and hide what the
  // request does.
  const std::vector<ViewSpec> views{{"t", {wideMember(*f.r)}, {}, "", {}}};
  auto threadsUsed = [&] { return threadsOf(*f.r, views, 1); };
  // A few thousand rows fit in memory at every thread count: the request
  // is not applied, and with one slot the partial takes every usable
  // processor.
  EXPECT_EQ(threadsUsed(), b::Processors());
  // The node-wide setting wins over any request.
  ::setenv("QUORL_DUCKDB_THREADS", "3", 1);
  // With the setting present the run adds no thread statement of its own, so neither the share,
  // the request nor the row groups change the 3.
  EXPECT_EQ(threadsUsed(), 3);
  ::unsetenv("QUORL_DUCKDB_THREADS");
}

TEST(Threads, ProcessorsAreSharedEquallyByTheSlots) {
  // The share is rounded up, so the slots together may use a little more than the machine has: 8
  // cores over 3 slots give 3 each, 9 in all. It never drops below 1, and 0 slots count as one.
  struct Case {
    int64_t cores, slots, want;
  } cases[] = {
      {8, 1, 8}, {8, 2, 4}, {8, 3, 3}, {8, 8, 1}, {8, 20, 1}, {4, 3, 2}, {15, 3, 5}, {1, 1, 1}, {0, 1, 1}, {8, 0, 8},
  };
  for (const Case& c : cases)
    EXPECT_EQ(partialThreadShare(c.cores, c.slots), c.want) << c.cores << " cores, " << c.slots << " slots";

  // A process that runs three partials at once gives each a third of its
  // processors, set ahead of a sandbox's locked configuration; a thread
  // request above the share changes nothing.
  Fixture f(TempDir("lib"));
  const b::testing::ScopedEnv slots("QUORL_PARTIAL_SLOTS", "3");
  // A request is considered only when it is below the share. On 8 processors the share is 3, so
  // asking for 64 leaves it at 3.
  EXPECT_EQ(threadsOf(*f.r, {{"t", {wideMember(*f.r)}, {}, "", {}}}, 64), partialThreadShare(b::Processors(), 3));
}

TEST(Footers, RowCountsAndFit) {
  const std::string dir = TempDir("pq");
  lake::testing::WriteParquet(dir + "/ten.parquet", "SELECT range FROM range(10)");
  lake::testing::WriteParquet(dir + "/three.parquet", "SELECT range FROM range(3)");
  const std::vector<std::string> files{dir + "/ten.parquet", dir + "/three.parquet"};
  EXPECT_EQ(mergeRows(files), 13);
  // Only the ten-row file reaches 5. With a cap of 3 the three-row file counts as well, since a
  // partial that holds exactly the cap is at the cap.
  EXPECT_EQ(partialsAtCap(files, 5), 1);
  EXPECT_EQ(partialsAtCap(files, 3), 2);
  EXPECT_EQ(partialsAtCap(files, 0), 0);
  EXPECT_EQ(partialsAtCap({}, 5), 0);
  EXPECT_EQ(mergeRows({}), 0);
  ASSERT_TRUE(b::WriteFileAtomic(dir + "/junk", "not parquet"));
  // The reading in this process gives no answer, DuckDB then fails on the file too, and a failed
  // count is reported as 0.
  EXPECT_EQ(mergeRows({dir + "/junk"}), 0);

  Fixture f(TempDir("lib"));
  EXPECT_TRUE(partialFitsAtFullThreads(*f.r, "s", f.views()));  // 20 rows fit anywhere
  // The hash is well formed but no such blob is held, so there are no footers to count. Zero known
  // rows mean the size is unknown, which is treated as not fitting.
  EXPECT_FALSE(partialFitsAtFullThreads(*f.r, "s", {{"t", {std::string(64, 'b')}, {}, "", {}}}));  // nothing held
}

// The merge reads the partials' row counts in this process: every file
// DuckDB writes counts as DuckDB counts it, and what this reading cannot
// take is left to DuckDB rather than guessed.
TEST(Footers, InProcessCountsAgreeWithDuckDBOrStandAside) {
  const std::string dir = TempDir("pqin");
  struct Written {
    const char* name;
    std::string copy;  // COPY … TO the file
    int64_t rows;
  };
  auto to = [&](const char* name) { return "'" + dir + "/" + name + "'"; };
  const std::vector<Written> files = {
      {"empty", "COPY (SELECT 1 AS x WHERE false) TO " + to("empty") + " (FORMAT parquet)", 0},
      {"ten", "COPY (SELECT range FROM range(10)) TO " + to("ten") + " (FORMAT parquet)", 10},
      {"groups", "COPY (SELECT range FROM range(250000)) TO " + to("groups") + " (FORMAT parquet, ROW_GROUP_SIZE 100000)",
       250000},
      // A schema of every shape the metadata skips over: nested types,
      // logical types, booleans and doubles in statistics.
      {"nested",
       "COPY (SELECT i, [i, i + 1] AS l, {'a': i, 'b': 'x' || i} AS st, MAP {'k': i} AS m, i % 2 = 0 AS flag, "
       "i / 3.0 AS d, 12.5::DECIMAL(10,2) AS dec, TIMESTAMP '2024-01-01' + INTERVAL (i) SECOND AS ts, "
       "uuid() AS u, NULL::VARCHAR AS nothing FROM range(1000) t(i)) TO " + to("nested") + " (FORMAT parquet)",
       1000},
  };
  std::vector<std::string> all;
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    lake::testing::Duck({f.copy + ";"});
    const std::string path = dir + "/" + f.name;
    all.push_back(path);
    EXPECT_EQ(footerRowsInProcess({path}), std::optional<int64_t>(f.rows));
    EXPECT_EQ(mergeRows({path}), f.rows);
    // parquet_metadata lists one row for each column of each row group, so the group ids are
    // counted once each; a plain count would grow with the number of columns.
    auto groups = lake::duckJSON(lake::DuckdbBinary(), {},
                                 "SELECT count(DISTINCT row_group_id) AS n FROM parquet_metadata(" +
                                     lake::quoteLiteral(path) + ")");
    ASSERT_TRUE(groups && !groups->empty());
    const auto t = footerTotals({path});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->RowGroups, (*groups)[0]["n"].get<int64_t>());
  }
  EXPECT_EQ(footerRowsInProcess(all), std::optional<int64_t>(mergeRows(all)));
  // No files is a known total of 0, unlike an absent result, which tells mergeRows to ask DuckDB.
  EXPECT_EQ(footerRowsInProcess({}), std::optional<int64_t>(0));

  // What is not plain Parquet, alone or among good files.
  const std::string ten = dir + "/ten";
  const auto read = b::ReadFile(ten);
  ASSERT_TRUE(read);
  const std::string tenBytes = *read;
  lake::testing::WriteParquet(dir + "/keyed", "SELECT range FROM range(5)", "0123456789abcdef");
  // Builds a file that is nothing but a footer, with no data pages. The length is written low byte
  // first, as Parquet lays it out, so each case can put chosen metadata inside an otherwise
  // well-formed frame.
  auto footer = [](const std::string& meta) {  // magic, metadata, its length, magic
    const uint32_t n = uint32_t(meta.size());
    return "PAR1" + meta + std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)} + "PAR1";
  };
  // The first cases damage the file as a whole, the later ones keep the frame and damage the
  // metadata inside it. Each must end in no answer, without a crash or a made-up count.
  const struct {
    const char* name;
    std::string bytes;  // empty: not written
  } bad[] = {
      {"missing", ""},
      {"junk", "not parquet at all"},
      {"cut short", tenBytes.substr(0, tenBytes.size() - 1)},
      {"length past the start", tenBytes.substr(0, tenBytes.size() - 8) + std::string("\xff\xff\x00\x00", 4) + "PAR1"},
      {"no row count", footer(std::string("\x15\x02\x00", 3))},                     // version only
      {"nested without end", footer(std::string(200, '\x1c'))},                     // structs in structs
      {"row count cut short", footer(std::string("\x15\x02\x19\x0c\x16\xff", 6))},  // empty schema, varint unfinished
      {"unknown type", footer(std::string("\x1d\x00", 2))},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/bad-" + c.name;
    if (!c.bytes.empty()) { ASSERT_TRUE(b::WriteFileAtomic(path, c.bytes)); }
    EXPECT_EQ(footerRowsInProcess({path}), std::nullopt);
    // One unreadable file voids the total. Returning the 10 rows of the good file would pass for a
    // full count, and mergeRows would not turn to DuckDB.
    EXPECT_EQ(footerRowsInProcess({ten, path}), std::nullopt);
  }
  EXPECT_EQ(footerRowsInProcess({dir + "/keyed"}), std::nullopt) << "an encrypted footer";
  // A footer of a version, an empty schema and a row count reads.
  ASSERT_TRUE(b::WriteFileAtomic(dir + "/bare", footer(std::string("\x15\x02\x19\x0c\x16\xc8\x01\x00", 8))));
  EXPECT_EQ(footerRowsInProcess({dir + "/bare"}), std::optional<int64_t>(100));
  ASSERT_TRUE(footerTotals({dir + "/bare", ten}));
  // The row count is still usable, but a single file without row groups makes their total unknown
  // for the whole list. RunPartialToFile caps its threads only when this total is 0 or more.
  EXPECT_EQ(footerTotals({dir + "/bare", ten})->RowGroups, -1) << "a footer that names no row groups";
  // A file listed twice is counted twice, one row group each time.
  EXPECT_EQ(footerTotals({ten, ten})->RowGroups, 2);
  // Counts whose sum no integer holds are not a count.
  ASSERT_TRUE(b::WriteFileAtomic(dir + "/huge", footer(std::string("\x15\x02\x19\x0c\x16\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01\x00", 16))));
  EXPECT_EQ(footerRowsInProcess({dir + "/huge"}), std::optional<int64_t>(std::numeric_limits<int64_t>::max()));
  // The largest int64 plus 100 would overflow; the sum is given up instead of wrapping to a
  // negative count.
  EXPECT_EQ(footerRowsInProcess({dir + "/huge", dir + "/bare"}), std::nullopt);
}

TEST(Slots, TwoRunsWithOneSlotRunOneAfterTheOther) {
  // The test needs exactly one slot. With a second one free, the run below would start at once and
  // never be seen waiting.
  ASSERT_EQ(partialSlots(), 1);
  Fixture f(TempDir("lib"));
  const std::string sql = "SELECT sum(x) AS s FROM t";
  PartialSlot held = acquirePartialSlot();
  b::Result<PartialResult> res;
  // The run prepares its script and then blocks on the slot held here, before it counts as in
  // flight or starts DuckDB. Its result is read only after the join.
  std::thread second([&] { res = RunPartialToFile(*f.r, f.views(), sql, f.out, 0); });
  // Wait for the run to queue for the slot: it has run nothing yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (internal::slotWaiters() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(internal::slotWaiters(), 1);
  EXPECT_EQ(partialsInFlight(), 0);
  EXPECT_FALSE(std::filesystem::exists(f.out));
  // Time passes while the first holder works; the second's clock must not count it.
  auto busy = lake::runDuckTimed(lake::DuckdbBinary(), {}, "SELECT 1", false, b::Duration(0));
  ASSERT_TRUE(busy);
  // Taken just before the release, so the span up to the join covers everything the second run
  // does once it holds the slot.
  const auto released = std::chrono::steady_clock::now();
  held.Release();
  second.join();
  const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
  ASSERT_TRUE(res) << res.error().Message();
  const auto self = loadSelf(f.r->Root).at(shapeKey(sql));
  // The run starts its clock after it gets the slot. Had it started before, the time of the DuckDB
  // call above would be in the sample and could push it past this span, making the shape look
  // slower than it is.
  EXPECT_LE(self.Seconds, since);
  // Both holders have given their slot back: this thread explicitly, the run through its exit
  // guard.
  EXPECT_EQ(internal::slotsHeld(), 0);
}

}  // namespace
}  // namespace quorl::partial
