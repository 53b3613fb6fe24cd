// One query across nodes: the scheduler and its waves over real stores, the
// project's duckdb program and loopback peers on 127.0.0.1 (port 0) that
// serve partials; answers compared with DuckDB's own over the same files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "engine/base/env_test_util.h"
#include "engine/json/json.h"
#include "engine/lake/catalog.h"
#include "engine/lake/duck.h"
#include "engine/lake/lake_test_util.h"
#include "engine/lake/tables.h"
#include "engine/partial/hostile_test_util.h"
#include "engine/partial/partial_test_util.h"
#include "engine/scatter/duck_test_util.h"
#include "engine/scatter/scatter.h"
#include "engine/stream/stream.h"
#include "engine/xfer/xfer.h"

namespace quorl::scatter {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using b::testing::ScopedEnv;
using lake::testing::Commit;
using lake::testing::Entry;
using partial::testing::Executor;
using sync::testing::Lines;
using sync::testing::Store;
using sync::testing::TempDir;
using namespace scatter::testing;

::testing::Environment* const duckEnv =
    ::testing::AddGlobalTestEnvironment(new lake::testing::DuckEnv(QUORL_DUCKDB_PROGRAM));

// Six members of `sales` (rows 70 and on are from 2019) and `regions`,
// written once per test program.
constexpr std::pair<int, int> kRanges[] = {{0, 15}, {15, 30}, {30, 45}, {45, 60}, {60, 75}, {75, 90}};

// Paths of the parquet files behind the tables: members[i] holds the rows of kRanges[i], and
// regions holds the small joined table. The order is a contract, because yearStats and the tests
// that spread members over nodes pick a member by its index.
struct Files {
  std::vector<std::string> members;
  std::string regions;
};

// Builds the files on the first call and hands out the same reference afterwards. The static
// pointer is initialised once even when threads race for it, and the object is not deleted, so
// references taken from it stay valid to the end of the process.
const Files& files() {
  static const Files* f = [] {
    auto* f = new Files;
    const std::string dir = TempDir("scatter-run-files");
    std::vector<std::string> stmts;
    // Each turn appends one COPY statement. With i = 1 the range is {15, 30}, so m1.parquet
    // receives MemberRows(15, 30); neighbouring ranges share an end point and together run from 0
    // to 90.
    for (size_t i = 0; i < std::size(kRanges); ++i) {
      f->members.push_back(dir + "/m" + std::to_string(i) + ".parquet");
      stmts.push_back("COPY (" + MemberRows(kRanges[i].first, kRanges[i].second) + ") TO '" + f->members.back() +
                      "' (FORMAT parquet);");
    }
    f->regions = dir + "/regions.parquet";
    stmts.push_back("COPY (" + std::string(kRegionRows) + ") TO '" + f->regions + "' (FORMAT parquet);");
    // The six member statements and the one for regions go to DuckDB in a single call, before any
    // store is given the paths, so add() finds finished files.
    lake::testing::Duck(stmts);
    return f;
  }();
  return *f;
}

// Puts one file into a store and returns the hash that names it there. A failure is recorded
// against the running test but does not stop it: the caller then gets an empty string in place of
// a hash.
std::string add(repo::Repo& r, const std::string& path) {
  auto h = r.AddFile(path, {}, {});
  EXPECT_TRUE(h) << h.error().Message();
  return h.value_or("");
}

// The year statistics of member i.
std::map<std::string, std::vector<double>> yearStats(size_t i) {
  // The pair is the smallest and largest year in the member. The order of the tests matters, since
  // {75, 90} also ends past 70: it must give 2019 to 2019 first. {60, 75} straddles row 70 and
  // gives 2019 to 2024, and the four earlier ranges give 2020 to 2024. So a filter year < 2020
  // leaves members 4 and 5.
  const auto [lo, hi] = kRanges[i];
  if (lo >= 70) return {{"year", {2019, 2019}}};
  if (hi > 70) return {{"year", {2019, 2024}}};
  return {{"year", {2020, 2024}}};
}

// Commits `sales` over the given members of kRanges (hashes in order) with
// their statistics, and `regions`.
void commitTables(repo::Repo& r, const std::vector<std::string>& sales, const std::string& regions,
                  std::vector<repo::SchemaCol> schema = {}, std::vector<repo::SchemaCol> regionsSchema = {}) {
  // sales[i] has to be member i of kRanges, as its statistics come from yearStats(i). Only sales
  // gets statistics; regions is committed without any. Empty schema arguments leave the recorded
  // schemas empty, which some tests need in order to see how the column names are found without
  // them.
  auto s = Entry("sales.table", sales);
  s.Schema = std::move(schema);
  s.Stats.emplace();
  for (size_t i = 0; i < sales.size(); ++i) (*s.Stats)[sales[i]] = yearStats(i);
  auto rg = Entry("regions.table", {regions});
  rg.Schema = std::move(regionsSchema);
  Commit(r, {s, rg});
}

// Records each executor as a known peer of the coordinator, by name.
void rememberPeers(repo::Repo& coord, const std::vector<std::pair<Executor*, std::string>>& peers) {
  // The recorded address is that of a running executor, so the executors have to outlive every run
  // that may dial them. A failed ASSERT leaves just this helper, and the calling test carries on
  // with fewer peers.
  for (const auto& [e, name] : peers) {
    repo::PeerInfo p;
    p.NodeID = e->n.st.ID();
    p.Host = "127.0.0.1";
    p.Port = e->Port();
    p.Name = name;
    ASSERT_TRUE(coord.RememberPeer(p));
  }
}

// A coordinating node and what its runs told.
struct Coord {
  // Log and parts pile up over all runs made through one object. Tests therefore index parts by
  // the order of the runs, and a check on the log sees lines of earlier runs too.
  Store st = Store::New("coord");
  Lines log;
  std::vector<std::vector<QueryPart>> parts;
  // The callback holds a pointer to this object, so the object must neither move nor end while a
  // returned ScatterEnv is in use. A run that reports its parts adds one entry to the list;
  // several tests read an empty list as proof that nothing ran or that the run failed.
  ScatterEnv env() {
    return ScatterEnv{st.R, "lib", st.Identity(), log.Log(), [this](const std::vector<QueryPart>& p) {
                        parts.push_back(p);
                      }};
  }
};

// A node holding every member itself, or members 3 to 5 held `elsewhere`
// instead.
struct Local : Coord {
  // Hashes in the order of kRanges, so sales[i] names the file files().members[i] whichever store
  // it was put in.
  std::vector<std::string> sales;
  std::string regions;
  // With `elsewhere` set, members 3 to 5 are stored there alone, yet the catalogue of this node
  // still lists all six. The table is then whole by name while half of its data has to come from
  // the other store.
  explicit Local(std::vector<repo::SchemaCol> schema = {}, repo::Repo* elsewhere = nullptr) {
    for (size_t i = 0; i < files().members.size(); ++i)
      sales.push_back(add(elsewhere && i >= 3 ? *elsewhere : *st.R, files().members[i]));
    regions = add(*st.R, files().regions);
    commitTables(*st.R, sales, regions, std::move(schema));
  }
};

// The run folders this process holds under its private temporary folder.
std::vector<std::string> runFolders() {
  // Lists folders by the two name prefixes used for scatter and merge work. Tests expect an empty
  // list after a run, whether it answered or failed, so a folder left behind shows up by name. A
  // directory that cannot be opened ends the loop at once and gives an empty list.
  std::vector<std::string> out;
  auto dir = lake::PrivateTempDir();
  EXPECT_TRUE(dir);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(*dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("quorl-scatter-") || name.starts_with("quorl-merge-")) out.push_back(name);
  }
  return out;
}

// Declared early because the one-node tests use it, while its body stands beside the three-node
// helpers further down. Beyond what Differs checks, it also compares the column names.
std::string compare(const std::string& got, const std::string& want, Compare how);

// DuckDB's answers to the queries run directly over every member.
std::vector<std::string> directAnswers(const std::vector<std::string>& queries) {
  // Returns one text per query at the query's own index. A query that DuckDB itself refuses gives
  // a text starting with "error: ", which the callers test for before they read rows from it.
  return DirectAnswers(files().members, files().regions, queries, TempDir("direct"));
}

// ------------------------------------------------------------------ knobs

TEST(Scheduler, RefreshKnobsCountMilliseconds) {
  struct Case {
    const char* name;
    const char* value;
    int64_t ttl, wait;
  } cases[] = {
      {"unset", nullptr, 10000, 1500},  {"zero", "0", 0, 0},        {"250", "250", 250, 250},
      {"negative", "-5", 10000, 1500},  {"00", "00", 0, 1500},      {"fraction", "1.5", 10000, 1500},
      {"untrimmed", " 250", 10000, 1500}, {"word", "soon", 10000, 1500},
  };
  // One value goes into both variables, so each row of the table shows how the two readers treat
  // the same text. They part on "00": the time to live becomes 0 while the wait falls back to
  // 1500. Negative numbers, fractions, padded numbers and words give both defaults, 10000 and
  // 1500.
  for (const auto& c : cases) {
    ScopedEnv ttl("QUORL_REFRESH_TTL", c.value), wait("QUORL_REFRESH_WAIT", c.value);
    EXPECT_EQ(refreshTTL().count(), c.ttl) << c.name;
    EXPECT_EQ(refreshWait().count(), c.wait) << c.name;
  }
}

// Measures the width of a wave by making jobs wait for one another. A wave narrower than expected
// would leave them waiting for good, and a wider one raises the peak above the expected figure.
// There are 100 jobs, more than the default width of 64, so that the limit and not the supply of
// jobs sets the peak.
TEST(Scheduler, AWaveRunsAtMostItsConcurrencyAtOnce) {
  struct Case {
    const char* value;
    int64_t peak;
  } cases[] = {{nullptr, 64}, {"2", 2}, {"0", 64}, {"abc", 64}};
  for (const auto& c : cases) {
    ScopedEnv conc("QUORL_SCATTER_CONCURRENCY", c.value);
    // This value serves only as the level at which waiting jobs may leave. The expected peak
    // stands in the table on its own, so an error in partialConcurrency cannot hide by moving both
    // sides of the comparison.
    const int64_t limit = partialConcurrency(100);
    std::mutex mu;
    std::condition_variable cv;
    int64_t inFlight = 0, started = 0, peak = 0, done = 0;
    // Each job holds its slot until the wave is as full as it may get: the
    // limit reached, or every job started.
    runWave(100, [&](int64_t) {
      std::unique_lock lk(mu);
      ++inFlight, ++started;
      peak = std::max(peak, inFlight);
      cv.notify_all();
      // With a limit of 2, two jobs fill the wave and one of them leaves; the other then waits
      // again if it had not yet seen the full level, until a third job takes the free slot. The
      // last jobs can no longer fill the wave, so they need the second condition, started == 100,
      // to get out.
      cv.wait(lk, [&] { return inFlight >= limit || started == 100; });
      --inFlight, ++done;
      cv.notify_all();
    });
    EXPECT_EQ(done, 100) << (c.value ? c.value : "unset");
    EXPECT_EQ(peak, c.peak) << (c.value ? c.value : "unset");
  }
}

// ----------------------------------------------------------- one node

TEST(OneNode, AnswersEqualDuckDBsOwn) {
  struct Case {
    const char* query;
    Compare compare = Unordered;
  } cases[] = {
      {"SELECT * FROM sales WHERE year >= 2021"},
      {"SELECT id, price * qty total FROM sales WHERE price > 10 ORDER BY total DESC, id LIMIT 5", Ordered},
      {"SELECT DISTINCT region, year FROM sales WHERE year > 2020 ORDER BY region, year LIMIT 5", Ordered},
      {"SELECT region, count(*) AS n, sum(qty), avg(price), min(price), max(city) FROM sales GROUP BY region"},
      {"SELECT year, stddev(price), var_pop(qty) FROM sales GROUP BY year"},
      {"SELECT region, count(DISTINCT city) AS cities FROM sales WHERE year >= 2020 GROUP BY region ORDER BY cities "
       "DESC, region",
       Ordered},
      {"SELECT r.rname, sum(s.qty) AS q, count(*) FROM sales s JOIN regions r ON s.rid = r.rid GROUP BY r.rname"},
      {"SELECT k, n FROM (SELECT region AS k, count(*) AS n FROM sales GROUP BY region) x WHERE n > 10"},
      {"SELECT year, count(*) FROM sales WHERE year < 2020 GROUP BY year"},
  };
  // No schema is passed, so the manifest records no columns for sales and the partials have to be
  // typed without that help.
  Local node;
  std::vector<std::string> queries;
  for (const auto& c : cases) queries.push_back(c.query);
  const auto want = directAnswers(queries);
  ScatterOpts opts;
  opts.Json = true;
  opts.SkipSync = true;
  // Differs adds to this count as it compares, so the bound after the loop shows that real rows
  // were looked at. Without it, a change that made both sides empty would still pass.
  size_t compared = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto got = ScatterRun(node.env(), cases[i].query, opts);
    ASSERT_TRUE(got) << cases[i].query << ": " << got.error().Message();
    EXPECT_EQ(Differs(RowsOf(*got), RowsOf(want[i]), cases[i].compare, &compared), "") << cases[i].query;
  }
  EXPECT_GT(compared, 40u);
  // Every run reported this node alone, with all six members (and the
  // broadcast member of the join).
  ASSERT_EQ(node.parts.size(), std::size(cases));
  for (const auto& p : node.parts) {
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].Name, "local");
  }
  // Index 3 is the grouping by region without a filter, so nothing is pruned: 6 members of 15 rows
  // give 90. Index 6 is the join, where the one member of regions is counted beside the six of
  // sales, giving 7. New queries belong after these two, or the indexes must move with them.
  EXPECT_EQ(node.parts[3][0].Members, 6);
  EXPECT_EQ(node.parts[3][0].InRows, 90);
  EXPECT_EQ(node.parts[6][0].Members, 7);
  // The line comes from the filter year < 2020: members 0 to 3 start at 2020 by their statistics
  // and are excluded, which is 4 of 6, and members 4 and 5 remain.
  EXPECT_TRUE(node.log.Has("pruned: sales 4/6 member(s) excluded by stats")) << node.log.All();
  EXPECT_THAT(runFolders(), ::testing::IsEmpty());
}

// A table committed without a recorded schema: the answer's column names
// are still DuckDB's (the members' own columns are asked of DuckDB), not
// the planner's spelling of the select list.
TEST(OneNode, NamesAreDuckDBsWhenTheManifestHasNoSchema) {
  // The names are written in other letter cases than the stored columns, and some items have no
  // alias at all. The comparison goes through compare rather than Differs alone, since here the
  // names are the point and not just the values.
  const char* queries[] = {
      "SELECT Region, count(*), sum(qty) FROM sales GROUP BY Region",
      "SELECT \"REGION\", CAST(qty AS BIGINT), Price FROM sales WHERE id < 10",
      "SELECT count(*), avg(Price) FROM sales",
      "SELECT YEAR, COUNT(*) FILTER (WHERE qty > 2) FROM sales GROUP BY YEAR",
  };
  Local node;  // no schema in the manifest
  const auto want = directAnswers(std::vector<std::string>(std::begin(queries), std::end(queries)));
  ScatterOpts opts;
  opts.Json = true;
  opts.SkipSync = true;
  for (size_t i = 0; i < std::size(queries); ++i) {
    SCOPED_TRACE(queries[i]);
    auto got = ScatterRun(node.env(), queries[i], opts);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(compare(*got, want[i], Unordered), "") << *got << "\nwant: " << want[i];
  }
}

// Asked for columns and rows of lists, a repeated name is answered as
// DuckDB answers the query on this node alone: twice, each column with its
// own values (a row object would have to rename one).
TEST(OneNode, ARepeatedNameIsAnsweredTwiceAsRows) {
  // The second query also has a column called a_1 beside its two columns named a, so renaming the
  // second a to a_1 would collide with a name the query already uses.
  const char* queries[] = {
      "SELECT region AS a, year AS a FROM sales WHERE id < 4 ORDER BY id",
      "SELECT region AS a, count(*) AS a, sum(qty) AS a_1 FROM sales GROUP BY region",
      "SELECT count(*) AS n, max(price) AS n FROM sales",
      "SELECT count(*), count(*), sum(qty) FROM sales",
      "SELECT region, sum(qty), sum(qty) FROM sales GROUP BY region",
  };
  Local node;
  ScatterOpts opts;
  opts.Json = true;
  // In this form the answer is one object whose "rows" entry is an array of lists, so values are
  // tied to columns by position and a name may occur twice without loss.
  opts.Rows = true;
  opts.SkipSync = true;
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    auto got = ScatterRun(node.env(), q, opts);
    ASSERT_TRUE(got) << got.error().Message();
    // The reference answer is taken from the same store through the unscattered call, so both
    // sides have the same shape and can be compared as whole JSON values, columns included.
    auto want = lake::SqlRunRows(*node.st.R, q, 0);
    ASSERT_TRUE(want) << want.error().Message();
    auto g = json::Parse(*got), w = json::Parse(*want);
    ASSERT_TRUE(g && w) << *got << "\nwant: " << *want;
    ASSERT_TRUE(g->is_object() && (*g)["rows"].is_array()) << *got;
    // Rows in one order: a grouped answer has none of its own.
    for (auto* v : {&*g, &*w}) {
      // Both sides are sorted by the text of each row. Equal rows have equal text, so the order
      // among them does not matter to the comparison that follows.
      auto& rows = (*v)["rows"];
      std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.dump() < y.dump(); });
    }
    EXPECT_EQ(*g, *w) << *got << "\nwant: " << *want;
  }
}

// A person's scattered query reads only the library, on this node's share,
// a peer's and the merge: what a query names beyond its tables is refused
// by DuckDB's sandbox, and a second statement never runs.
TEST(Sandbox, AScatteredQueryReadsOnlyTheLibrary) {
  // The first two cases plan well and are refused by DuckDB when their SQL runs, one in the
  // partial and one in the merge; the last two are stopped by the planner. In E'\'' the backslash
  // escapes the middle quote, so the string ends before the semicolon and the COPY is a statement
  // of its own. Read without the escape rule, the text up to the file name would look like one
  // long string.
  const std::string outside = TempDir("outside");
  const std::string pwn = outside + "/pwn.csv";
  struct Case {
    const char* name;
    std::string query;
    std::string err;
  } cases[] = {
      {"a file in the scattered filter",
       "SELECT region, count(*) AS n FROM sales WHERE city IN (SELECT content FROM read_text('/etc/passwd')) "
       "GROUP BY region",
       "local partial failed: typing the partial: duckdb: exit status 1\nPermission Error: Cannot access file "
       "\"/etc/passwd\""},
      {"a file in the merge's filter",
       "SELECT region, count(*) AS n FROM sales GROUP BY region HAVING count(*) > (SELECT count(*) FROM "
       "read_csv('/etc/passwd'))",
       "duckdb: exit status 1\nPermission Error: Cannot access file \"/etc/passwd\""},
      {"a file as a broadcast table", "SELECT count(*) AS n FROM sales, read_csv('/etc/passwd') p", "cannot plan: "},
      {"a COPY behind an E-string", "SELECT E'\\'' AS a FROM sales; COPY (SELECT 42 AS x) TO '" + pwn + "'",
       "cannot plan: "},
  };
  const std::string grouped = "SELECT region, count(*) AS n, sum(qty) AS q FROM sales GROUP BY region";
  const auto want = directAnswers({grouped});
  ScatterOpts opts;
  opts.Json = true;
  opts.SkipSync = true;
  {
    Local node;
    for (const auto& c : cases) {
      // An answer is noted as a failure and the loop goes on, so one leaking case does not hide
      // the others. Each expected error is matched from its start, which also pins the stage that
      // refused the query.
      auto got = ScatterRun(node.env(), c.query, opts);
      if (got) {
        ADD_FAILURE() << c.name << " answered: " << got->substr(0, 300);
        continue;
      }
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.err)) << c.name;
    }
    // An ordinary query on the same node after the refusals: they must not leave the node unable
    // to answer.
    auto got = ScatterRun(node.env(), grouped, opts);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Differs(RowsOf(*got), RowsOf(want[0]), Unordered), "");
  }
  // The last case would write its CSV file into this folder, so an empty folder shows that the
  // second statement did not run.
  EXPECT_THAT(partial::testing::FolderNames(outside), ::testing::IsEmpty());
}

// Queries whose partials run but whose merge DuckDB refuses: the person
// reads DuckDB's error about the query as written, as the direct run gives
// it (without the quote of the statement it adds), whether or not the
// node knows the tables' columns to bind the query as written itself.
TEST(OneNode, AMergeTimeErrorSpeaksOfTheQueryAsWritten) {
  const std::vector<std::string> queries = {
      // Refused while the merge runs: the values are the person's data.
      "SELECT max(city)::INTEGER AS x FROM sales",
      "SELECT region, CAST(max(qty) * 100 AS TINYINT) AS s FROM sales GROUP BY region",
      "SELECT (count(*) * 2)::TINYINT AS n, avg(price) FROM sales WHERE id < 200",
      // Refused when the merge binds.
      "SELECT abs(max(city)) AS x FROM sales",
      "SELECT region, max(city) + 1 AS x FROM sales GROUP BY region HAVING count(*) > 0",
      // The same beneath a row-wise outer query, which the merge runs as
      // written over the inner merge.
      "SELECT x FROM (SELECT max(city)::INTEGER AS x FROM sales) t",
      "SELECT * FROM (SELECT region, CAST(max(qty) * 100 AS TINYINT) AS s FROM sales GROUP BY region) t WHERE s > 0",
      "SELECT n FROM (SELECT (count(*) * 2)::TINYINT AS n, avg(price) AS p FROM sales WHERE id < 200) t",
      "SELECT x FROM (SELECT abs(max(city)) AS x FROM sales) t",
      "SELECT * FROM (SELECT region, max(city) + 1 AS x FROM sales GROUP BY region HAVING count(*) > 0) t",
      "SELECT * FROM (SELECT region, count(*) AS n FROM sales WHERE region = 'north' GROUP BY region "
      "HAVING region::INTEGER > 0) t",
      "SELECT n FROM (SELECT count(*) AS n FROM sales HAVING max(city)::INTEGER > 0) t",
      // A name the outer query uses is the person's, even where the inner
      // merge has one of its own so named.
      "SELECT k0::INTEGER AS r FROM (SELECT region AS k0, count(*) AS n FROM sales WHERE region = 'north' "
      "GROUP BY region) t",
  };
  const auto want = directAnswers(queries);
  // Turns a direct error into the text a scattered run should give: it drops the "error: " prefix,
  // cuts the quoted statement that begins with a blank line and LINE, and trims white space from
  // the end. A message without that quote is kept whole.
  auto asWritten = [](const std::string& direct) {
    EXPECT_TRUE(direct.starts_with("error: ")) << direct;
    std::string text = direct.substr(std::string_view("error: ").size());
    if (const size_t at = text.find("\n\nLINE "); at != std::string::npos) text.resize(at);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
  };
  ScatterOpts opts;
  opts.Json = true;
  opts.SkipSync = true;
  // The list runs twice, on a node without recorded columns and on one with them, because the
  // error text must not depend on which of the two ways the query is bound.
  for (const bool knowsColumns : {false, true}) {
    Local node(knowsColumns ? SalesSchema() : std::vector<repo::SchemaCol>{});
    for (size_t i = 0; i < queries.size(); ++i) {
      auto got = ScatterRun(node.env(), queries[i], opts);
      ASSERT_FALSE(got) << queries[i];
      const std::string msg = got.error().Message();
      EXPECT_EQ(msg, asWritten(want[i])) << queries[i] << (knowsColumns ? " (columns known)" : "");
      // Words of the merge's own SQL must not reach the person. A word that stands in the query
      // itself is exempt, as k0 is in the last query, where it is the person's own column name.
      for (const char* internal : {"partials", "a0", "a1", "k0", "LINE", "answer"})
        if (!queries[i].contains(internal)) { EXPECT_THAT(msg, Not(HasSubstr(internal))) << queries[i]; }
    }
  }
}

// The merged answer's column types are the direct query's: an integer
// sum is HUGEINT on both sides, though a partial stores it as
// DECIMAL(38,0). DuckDB's typeof() beneath a row-wise outer query shows the
// type the merge computed; a cast error names it.
TEST(OneNode, AnIntegerSumIsHugeintAsInTheDirectAnswer) {
  // typeof() sits in an outer query, so it reports the type that came out of the merge. The last
  // query differs from the rest: its direct answer is expected to be an error about the cast, and
  // that text must agree too.
  const std::vector<std::string> queries = {
      "SELECT typeof(s) AS t, s FROM (SELECT sum(qty) AS s FROM sales) x",
      "SELECT region, typeof(s) AS t, typeof(i) AS ti FROM (SELECT region, sum(qty) AS s, sum(id) AS i FROM sales "
      "GROUP BY region) x",
      "SELECT typeof(s * 2) AS t, s * 2 AS d FROM (SELECT sum(qty) FILTER (WHERE qty > 1) AS s FROM sales) x",
      "SELECT typeof(h) AS t FROM (SELECT max(qty::HUGEINT) AS h, min(id) AS m FROM sales) x",
      "SELECT typeof(s) AS t, typeof(c) AS tc FROM (SELECT sum(price) AS s, count(*) AS c FROM sales) x",
      "SELECT typeof(a) AS t FROM (SELECT region, avg(qty) AS a FROM sales GROUP BY region) x",
      "SELECT sum(qty)::TINYINT AS s FROM sales",
  };
  const auto want = directAnswers(queries);
  ScatterOpts opts;
  opts.Json = true;
  opts.SkipSync = true;
  Local node(SalesSchema());
  for (size_t i = 0; i < queries.size(); ++i) {
    auto got = ScatterRun(node.env(), queries[i], opts);
    if (want[i].starts_with("error: ")) {
      ASSERT_FALSE(got) << queries[i];
      std::string direct = want[i].substr(std::string_view("error: ").size());
      // When the text has no LINE part, find returns npos, the largest value, and min then picks
      // the full size, so nothing is cut.
      direct.resize(std::min(direct.size(), direct.find("\n\nLINE ")));
      while (!direct.empty() && std::isspace(static_cast<unsigned char>(direct.back()))) direct.pop_back();
      EXPECT_EQ(got.error().Message(), direct) << queries[i];
      continue;
    }
    ASSERT_TRUE(got) << queries[i] << ": " << got.error().Message();
    EXPECT_EQ(Differs(RowsOf(*got), RowsOf(want[i]), Unordered), "") << queries[i];
  }
}

// ------------------------------------------------- planning and assignment

TEST(Scheduler, ExplainRunsNothingAndAssignsEveryMember) {
  Local node;
  // The program path leads nowhere, so any attempt to start DuckDB fails. A successful explanation
  // thus shows that planning and assignment need no DuckDB here.
  ScopedEnv noDuck("QUORL_DUCKDB", "/nonexistent/duckdb");
  ScatterOpts opts;
  opts.Explain = true;
  opts.SkipSync = true;
  auto text = ScatterRun(node.env(), "SELECT region, count(*) FROM sales GROUP BY region", opts);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_THAT(*text, HasSubstr("plan (aggregate): scatter=sales\npartial: "));
  EXPECT_THAT(*text, HasSubstr("\n  local: 6 scatter member(s)\n"));
  // Explaining does not call the parts callback, which keeps the indexes in node.parts free for
  // real runs: the empty run below is the first entry.
  EXPECT_TRUE(node.parts.empty());

  // No member at all: an empty first wave, an empty answer, still no DuckDB.
  opts.Explain = false;
  opts.Json = true;
  // This map replaces the member list taken from the catalogue. An empty list is different from no
  // entry: it means that sales has no member, so there is nothing to assign and the answer is an
  // empty JSON array. The run still reports its parts once, with no executor in them.
  opts.MembersByView = {{"sales", {}}};
  auto none = ScatterRun(node.env(), "SELECT region, count(*) FROM sales GROUP BY region", opts);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, "[]");
  ASSERT_EQ(node.parts.size(), 1u);
  EXPECT_TRUE(node.parts[0].empty());
  EXPECT_THAT(runFolders(), ::testing::IsEmpty());
}

// Reads the effect of pruning off the explained assignment, with no partial run. The statistics
// leave two members for year < 2020 and none for year > 3000; in the second case one member is
// kept all the same, so that an aggregate still has an executor to produce its row. A term that
// cannot be tied to a column of sales must leave all six.
TEST(Scheduler, PrunesOnlyOnTermsOfTheScatterTable) {
  Local node;
  ScopedEnv noDuck("QUORL_DUCKDB", "/nonexistent/duckdb");
  struct Case {
    const char* name;
    const char* query;
    int64_t members;  // left to run
  } cases[] = {
      {"plain term", "SELECT count(*) FROM sales WHERE year < 2020", 2},
      {"qualified by the table", "SELECT count(*) FROM sales WHERE sales.year < 2020", 2},
      {"every member refuted keeps the first", "SELECT count(*) FROM sales WHERE year > 3000", 1},
      {"OR anywhere", "SELECT count(*) FROM sales WHERE year < 2020 OR qty = 1", 6},
      {"unqualified in a join", "SELECT count(*) FROM sales s JOIN regions r ON s.rid = r.rid WHERE year < 2020", 2},
      // The reader drops qualifiers: r.year is not a column of sales.
      {"the broadcast table's term",
       "SELECT count(*) FROM sales s JOIN regions r ON s.rid = r.rid WHERE r.year < 2020", 6},
      {"an alias is not known to be the table",
       "SELECT count(*) FROM sales s JOIN regions r ON s.rid = r.rid WHERE s.year < 2020", 6},
      // A derived table may give a name to another column.
      {"over a derived table", "SELECT count(*) FROM (SELECT qty * 1000 AS year FROM sales) x WHERE year < 2020", 6},
  };
  ScatterOpts opts;
  opts.Explain = true;
  opts.SkipSync = true;
  for (const auto& c : cases) {
    auto text = ScatterRun(node.env(), c.query, opts);
    ASSERT_TRUE(text) << c.name << ": " << text.error().Message();
    EXPECT_THAT(*text, HasSubstr(b::Sprintf("  local: %d scatter member(s)", c.members))) << c.name << "\n" << *text;
  }
}

TEST(Scheduler, RefusalsSayWhy) {
  Local node;
  ScopedEnv noDuck("QUORL_DUCKDB", "/nonexistent/duckdb");
  // The hash of a text that was never stored as a file, so it names a member that no store has.
  const std::string ghost = b::Sha256Hex("held by nobody");
  struct Case {
    const char* name;
    std::string query;
    std::string merge;
    // Overrides the member list of a view by its name. It can also bring in a view the catalogue
    // does not have, as the notes case does.
    std::map<std::string, std::vector<std::string>> members;
    bool requirePeer = false;
    std::string err;  // empty: succeeds
  } cases[] = {
      {"planner refusal", "SELECT region, id FROM sales GROUP BY region", "", {}, false,
       "cannot plan: non-aggregate \"id\" is not in GROUP BY — provide --merge"},
      {"a refusal naming the way out says it once", "SELECT DISTINCT region FROM sales ORDER BY id", "", {}, false,
       "cannot plan: ORDER BY references something not in the select list — use --merge"},
      {"caller's merge over two unplanned tables", "SELECT * FROM sales, regions", "SELECT * FROM partials", {},
       false,
       "cannot plan: cannot parse FROM \"sales, regions\" (only a table, or a row-wise subquery over one, "
       "scatters) (the query names regions, sales) — joins would be wrong"},
      {"caller's merge over one unplanned table", "SELECT * FROM sales, generate_series(1, 2)",
       "SELECT * FROM partials", {}, false, ""},
      // With no known size the scatter table is the one with bytes; the
      // other, broadcast, cannot reach any executor.
      {"broadcast member nobody holds", "SELECT count(*) FROM sales s JOIN regions r ON s.rid = r.rid", "",
       {{"sales", {ghost}}}, false,
       "member " + node.regions.substr(0, 10) + " of \"regions.table\" has no reachable participant holding it — an "
       "executor also needs the broadcast table(s) sales, which could not be sent (see the broadcast: lines above)"},
      {"pseudo-table of a collection", "SELECT count(*) FROM notes", "", {{"notes", {ghost}}}, false,
       "member " + ghost.substr(0, 10) + " of \"notes.collection\" has no reachable participant holding it"},
      {"a peer required", "SELECT count(*) FROM sales", "", {}, true, "no peer would run any of this query"},
  };
  for (const auto& c : cases) {
    ScatterOpts opts;
    opts.Explain = true;
    opts.SkipSync = true;
    opts.MergeSQL = c.merge;
    opts.MembersByView = c.members;
    opts.RequirePeer = c.requirePeer;
    auto text = ScatterRun(node.env(), c.query, opts);
    // The single case without an error needs the caller's own merge over a query the planner could
    // not split. It names one table, so it goes ahead under the legacy plan.
    if (c.err.empty()) {
      ASSERT_TRUE(text) << c.name << ": " << text.error().Message();
      EXPECT_THAT(*text, HasSubstr("plan (legacy): scatter=sales\n")) << c.name;
    } else {
      ASSERT_FALSE(text) << c.name;
      EXPECT_THAT(text.error().Message(), HasSubstr(c.err)) << c.name;
    }
  }
  // A store with nothing committed is refused before the query is looked at in any detail: the
  // message speaks of missing tables, not of t.
  Store empty = Store::New("empty");
  auto none = ScatterRun(ScatterEnv{empty.R, "lib", empty.Identity(), {}, {}}, "SELECT 1 FROM t", ScatterOpts{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no local tables");
}

// An encrypted table's members go to a peer only when it holds the key and
// is reached over the secure wire.
TEST(Scheduler, EncryptedWorkStaysOffPeersWithoutTheSecureWire) {
  // Two members are on both nodes and one on the peer alone. Every run only explains, so the peer
  // needs no server: its record and its list of hashes in the coordinator's store are all the
  // scheduler looks at.
  ScopedEnv noDuck("QUORL_DUCKDB", "/nonexistent/duckdb");
  Store coord = Store::New("coord");
  ASSERT_TRUE(coord.R->MintEncryptionKey());
  const std::string e1 = lake::testing::AddBlob(*coord.R, "e1.parquet", "one");
  const std::string e2 = lake::testing::AddBlob(*coord.R, "e2.parquet", "two");
  const std::string e3 = b::Sha256Hex("only the peer");
  auto secret = Entry("secret.table", {e1, e2, e3});
  // Marks the table as encrypted, which brings in the two conditions on the peer's record: WireTls
  // and KeyHolder, both set to 1 below.
  secret.Encrypted = "true";
  Commit(*coord.R, {secret});
  Store peer = Store::New("peer");
  repo::PeerInfo p;
  p.NodeID = peer.ID();
  p.Host = "127.0.0.1";
  p.Port = 9;  // never dialled: the runs only explain
  p.Name = "laptop";
  p.WireTls = 1;
  p.KeyHolder = 1;
  ASSERT_TRUE(coord.R->RememberPeer(p));
  // Records a claim only. The peer's store stays empty, which does no harm as long as nothing is
  // run.
  ASSERT_TRUE(coord.R->StorePeerBlobs(peer.ID(), {e1, e2, e3}));

  ScatterOpts opts;
  opts.Explain = true;
  opts.SkipSync = true;
  // Leaves out e3 at first, so that each member has a local holder and the work can be shared one
  // to one or, without the wire, stay wholly on this node.
  opts.MembersByView = {{"secret", {e1, e2}}};
  const ScatterEnv env{coord.R, "lib", coord.Identity(), {}, {}};
  {
    auto text = ScatterRun(env, "SELECT count(*) FROM secret", opts);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_THAT(*text, HasSubstr("  local: 1 scatter member(s)\n  laptop: 1 scatter member(s)\n"));
  }
  // With the secure wire switched off in the environment, the same peer record no longer
  // qualifies, so its member moves to this node and the count goes from 1 to 2.
  ScopedEnv plain("QUORL_WIRE_TLS", "0");
  auto text = ScatterRun(env, "SELECT count(*) FROM secret", opts);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_THAT(*text, HasSubstr("  local: 2 scatter member(s)\n"));
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("laptop")));
  // Without the override the member list comes from the catalogue and includes e3. Its sole holder
  // is the peer that was just ruled out, so the run has to fail rather than leave a member out of
  // the count.
  opts.MembersByView.clear();
  auto lost = ScatterRun(env, "SELECT count(*) FROM secret", opts);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "member " + e3.substr(0, 10) +
                                        " of \"secret.table\" has no reachable participant holding it AND the "
                                        "library key (encrypted table)");
}

// All three records claim both members, so only the record itself can rule a peer out: one has
// port 0 and one carries the coordinator's own node id. Were the last to take part, this node
// would be given work twice under two names.
TEST(Scheduler, OnlyLivePeersTakePart) {
  Store coord = Store::New("coord");
  const std::string m1 = lake::testing::AddBlob(*coord.R, "m1.parquet", "one");
  const std::string m2 = lake::testing::AddBlob(*coord.R, "m2.parquet", "two");
  Commit(*coord.R, {Entry("t.table", {m1, m2})});
  struct Rec {
    std::string id, name;
    int64_t port;
  } recs[] = {
      {Store::New("laptop").ID(), "laptop", 9},
      {Store::New("portless").ID(), "portless", 0},
      {coord.ID(), "itself", 9},
  };
  for (const auto& r : recs) {
    repo::PeerInfo p;
    p.NodeID = r.id;
    p.Host = "127.0.0.1";
    p.Port = r.port;
    p.Name = r.name;
    ASSERT_TRUE(coord.R->RememberPeer(p));
    ASSERT_TRUE(coord.R->StorePeerBlobs(r.id, {m1, m2}));
  }
  ScatterOpts opts;
  opts.Explain = true;
  opts.SkipSync = true;
  auto text = ScatterRun(ScatterEnv{coord.R, "lib", coord.Identity(), {}, {}}, "SELECT count(*) FROM t", opts);
  ASSERT_TRUE(text) << text.error().Message();
  // Equal cost: this node first, then the peer.
  EXPECT_THAT(*text, HasSubstr("\n  local: 1 scatter member(s)\n  laptop: 1 scatter member(s)\n"));
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("portless")));
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("itself")));
}

// ----------------------------------------------------------------- sizing

// Two members of ten equally filled BIGINT columns (one named "Amount").
struct Wide {
  // The ten columns hold the same values, so their sizes in a file come out equal and the share of
  // columns read can be worked out by hand: two of ten is 0.2.
  Store st = Store::New("wide");
  std::vector<std::string> members;
  Wide() {
    const std::string dir = TempDir("scatter-sizing");
    // The quotes keep the capital letter in the file. The tests then ask for amount in lower case
    // and expect the stored spelling back.
    std::string cols = "i AS \"Amount\"";
    for (int c = 1; c < 10; ++c) cols += b::Sprintf(", i AS c%d", c);
    // File w0 holds 0 to 999 and w1 holds 1000 to 1999, so each member has 1000 rows and either
    // one can stand for the other when a single footer is read.
    std::vector<std::string> stmts;
    for (int m = 0; m < 2; ++m)
      stmts.push_back(b::Sprintf("COPY (SELECT %s FROM range(%d, %d) r(i)) TO '%s/w%d.parquet' (FORMAT parquet);", cols,
                                 m * 1000, m * 1000 + 1000, dir, m));
    lake::testing::Duck(stmts);
    for (int m = 0; m < 2; ++m) members.push_back(add(*st.R, b::Sprintf("%s/w%d.parquet", dir, m)));
  }
  // The size and the schema are set by hand and do not describe the files: 5000 bytes make the
  // arithmetic easy, and Amount is declared VARCHAR(40) though the file holds integers. A test can
  // so tell facts taken from the manifest from those taken from a footer.
  TableInfo table(std::vector<std::string> hashes) const {
    TableInfo t;
    t.View = "wide";
    t.Name = "wide.table";
    t.Members = std::move(hashes);
    t.Bytes = 5000;
    t.Schema = {{"Amount", "VARCHAR(40)"}, {"c1", "BIGINT"}};
    return t;
  }
};

TEST(SizingFacts, MeasuredFromTheFooterOfALocalMember) {
  Wide w;
  const std::string ghost = b::Sha256Hex("held by a peer only");
  Plan p;
  p.ScatterView = "wide";
  p.Mode = "aggregate";
  // c2 only inside a literal, c3 only inside double quotes: neither is read.
  p.Partial = "SELECT amount, sum(c1) FROM wide WHERE \"c3\" IS NOT NULL OR 'c2' = '' GROUP BY amount";
  p.GroupKeys = {"amount"};
  // The first hash is held by nobody here, so the sample must pass over it to the local member.
  // One footer of 1000 rows stands for both members, giving 2000 rows. Reading Amount and c1 out
  // of ten equal columns gives 0.2, and 0.2 of 5000 bytes gives 1000.
  const auto f = CollectSizingFacts(*w.st.R, {w.table({ghost, w.members[0]})}, p, 3);
  ASSERT_EQ(f.Sampled, 1) << f.JSON();
  EXPECT_EQ(f.Rows, 2000);
  EXPECT_EQ(f.Members, 2);
  EXPECT_EQ(f.Executors, 3);
  EXPECT_EQ(f.ColumnBytes.size(), 10u);
  EXPECT_EQ(f.Columns, (std::vector<std::string>{"Amount", "c1"}));
  EXPECT_DOUBLE_EQ(f.ReadFraction, 0.2);
  EXPECT_EQ(f.ReadBytes, 1000);
  // The 40 comes from VARCHAR(40) in the schema, which shows that the key's width is taken from
  // the manifest and not from the integer column in the file.
  EXPECT_EQ(f.GroupKeyChars, 40);
  EXPECT_TRUE(f.Notes.empty());
  EXPECT_THAT(formatSizing(f), HasSubstr("  reads           1000 B of it (20.0%), columns: Amount, c1\n"));
  EXPECT_THAT(f.EstimatorCommand(), HasSubstr("--group-key varchar --key-chars 40 \\\n"));

  struct Case {
    const char* name;
    std::vector<std::string> groupKeys, distinct;
    std::string key, type, kind;
  } cases[] = {
      {"integer key", {"c1"}, {}, "c1", "BIGINT", "integer"},
      {"key not in the schema", {"c7"}, {}, "c7", "", "varchar"},
      {"first distinct column without keys", {}, {"c1", "Amount"}, "c1", "BIGINT", "integer"},
      {"no key", {}, {}, "", "", "none"},
  };
  // The order of choice for the key: group keys first, then the first distinct column, then none.
  // A column the schema does not list, such as c7, has an empty type and is passed to the
  // estimator as varchar.
  for (const auto& c : cases) {
    Plan q = p;
    q.GroupKeys = c.groupKeys;
    q.DistinctCols = c.distinct;
    const auto g = CollectSizingFacts(*w.st.R, {w.table({w.members[1]})}, q, 1);
    EXPECT_EQ(g.GroupKey, c.key) << c.name;
    EXPECT_EQ(g.GroupKeyType, c.type) << c.name;
    EXPECT_THAT(g.EstimatorCommand(), HasSubstr("--group-key " + c.kind)) << c.name;
  }

  // Held only by peers: nothing measured, a note, no group key.
  const auto remote = CollectSizingFacts(*w.st.R, {w.table({ghost})}, p, 1);
  // With no local footer the measured figures stay at 0 and a note tells the reader to supply
  // them. The stored size is still known from the manifest: 5000 / 1024 is about 4.88, printed as
  // 4.9 KB.
  EXPECT_EQ(remote.Sampled, 0);
  EXPECT_EQ(remote.Rows, 0);
  EXPECT_EQ(remote.GroupKey, "");
  EXPECT_EQ(remote.Notes, (std::vector<std::string>{
                              "no member of this table is held locally, so row count and per-column sizes could not be "
                              "read; supply --rows and --read-fraction by hand"}));
  EXPECT_THAT(formatSizing(remote), HasSubstr("  stored          4.9 KB\n  note            no member"));
  EXPECT_THAT(remote.EstimatorCommand(), HasSubstr("--group-key none"));

  // A caller's merge carries no partial: nothing counts as read.
  Plan custom = p;
  // An empty partial means that the columns read are unknown. The read fraction is then left out
  // of both the report and the command, so that nobody takes its 0 for a measurement.
  custom.Mode = "custom";
  custom.Partial.clear();
  const auto c = CollectSizingFacts(*w.st.R, {w.table({w.members[0]})}, custom, 1);
  EXPECT_EQ(c.ReadFraction, 0);
  EXPECT_THAT(formatSizing(c), ::testing::Not(HasSubstr("reads")));
  EXPECT_THAT(c.EstimatorCommand(), ::testing::Not(HasSubstr("--read-fraction")));
}

// The sizing report is added after the assignment. Every member of sales has 15 rows, so one
// footer times six gives the 90 that the full count gives.
TEST(SizingFacts, ExplainAppendsTheReportWhenPlanned) {
  Local node;
  ScatterOpts opts;
  opts.Explain = true;
  opts.Sizing = true;
  opts.SkipSync = true;
  const char* q = "SELECT region, count(*) FROM sales GROUP BY region";
  auto text = ScatterRun(node.env(), q, opts);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_THAT(*text, HasSubstr("\n  local: 6 scatter member(s)\n"));
  EXPECT_THAT(*text, HasSubstr("\nsizing inputs (measured from parquet footers, not estimated):\n"
                               "  rows            90 across 6 member(s)\n"));
  EXPECT_THAT(*text, HasSubstr("  group key       region ("));
  EXPECT_TRUE(node.parts.empty());
  EXPECT_THAT(runFolders(), ::testing::IsEmpty());

  // Without the program the text still comes, the footer's failure noted.
  {
    ScopedEnv noDuck("QUORL_DUCKDB", "/nonexistent/duckdb");
    // A footer that cannot be read is not an error of the run: the plan is printed as before, the
    // reason becomes a note, and the rows line is left out rather than printed as zero.
    auto noted = ScatterRun(node.env(), q, opts);
    ASSERT_TRUE(noted) << noted.error().Message();
    EXPECT_THAT(*noted, HasSubstr("\n  note            could not read a parquet footer: duckdb: "));
    EXPECT_THAT(*noted, ::testing::Not(HasSubstr("  rows ")));
  }

  // An unplanned caller's merge: legacy, and never a sizing block.
  opts.MergeSQL = "SELECT * FROM partials";
  auto legacy = ScatterRun(node.env(), "SELECT * FROM sales, generate_series(1, 2)", opts);
  ASSERT_TRUE(legacy) << legacy.error().Message();
  EXPECT_THAT(*legacy, HasSubstr("plan (legacy): scatter=sales\n"));
  EXPECT_THAT(*legacy, ::testing::Not(HasSubstr("sizing")));
}

// ------------------------------------------------------------- failures

TEST(Failures, EndTheRunAndLeaveNoRunFolder) {
  // Four ways for a run to fail, two on this node and two on peers. After each the run folder must
  // be gone. The difference between the peers matters: one that cannot be reached loses its
  // members to other holders, while one that answers with an error of its own ends the run.
  Local node;
  const std::string ghost = b::Sha256Hex("on a peer that is gone");
  int port = 0;
  {
    // Opens a port to learn a free number and closes it again at once. Dialling it afterwards
    // finds no listener, which is how the vanished peer is imitated.
    auto ln = stream::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln);
    port = (*ln)->Port();
    (void)(*ln)->Close();
  }
  Store gone = Store::New("gone");
  repo::PeerInfo p;
  p.NodeID = gone.ID();
  p.Host = "127.0.0.1";
  p.Port = port;
  p.Name = "gone";
  ASSERT_TRUE(node.st.R->RememberPeer(p));
  ASSERT_TRUE(node.st.R->StorePeerBlobs(gone.ID(), {ghost}));
  // A serving peer recorded as holding a member it does not have.
  Executor served;
  // This peer really serves, but the hash was never stored on it. The coordinator believes the
  // record, so the error has to come from the peer when it looks for the member.
  const std::string missing = b::Sha256Hex("claimed, not held");
  p.NodeID = served.n.st.ID();
  p.Port = served.Port();
  p.Name = "served";
  ASSERT_TRUE(node.st.R->RememberPeer(p));
  ASSERT_TRUE(node.st.R->StorePeerBlobs(served.n.st.ID(), {missing}));

  struct Case {
    const char* name;
    const char* fails;  // what the local runner answers; null: the real one
    std::map<std::string, std::vector<std::string>> members;
    std::string err;
  } cases[] = {
      {"local failure", "boom", {}, "local partial failed: boom"},
      {"local time-out", "duckdb: timed out after 1s", {}, "local partial failed: duckdb: timed out after 1s"},
      {"peer unreachable, sole holder", nullptr, {{"sales", {node.sales[0], ghost}}},
       "member " + ghost.substr(0, 10) + " of \"sales\" was lost with gone — no surviving holder (gone failed: "},
      // A peer's own failure is not retried elsewhere.
      {"peer fails the partial", nullptr, {{"sales", {node.sales[0], missing}}},
       "served: view \"sales\": member " + missing.substr(0, 10)},
  };
  for (const auto& c : cases) {
    // The replacement runner is a setting shared by the whole process. It is installed only for
    // the local cases; the peer cases keep the real one, so that their local half works.
    if (c.fails)
      SetLocalPartialRunner([msg = std::string(c.fails)](repo::Repo&, const std::vector<partial::ViewSpec>&,
                                                           std::string_view, const std::string& out, int64_t)
                                -> b::Result<partial::PartialResult> {
        std::ofstream(out) << "half a file";  // a failed job's output is never gathered
        return b::Failf("%s", msg);
      });
    ScatterOpts opts;
    opts.Json = true;
    opts.SkipSync = true;
    opts.MembersByView = c.members;
    auto got = ScatterRun(node.env(), "SELECT count(*) FROM sales", opts);
    // The reset comes before the first ASSERT, since a failing ASSERT returns at once and would
    // leave the failing runner in place for later tests.
    SetLocalPartialRunner(nullptr);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.err)) << c.name;
    EXPECT_THAT(runFolders(), ::testing::IsEmpty()) << c.name;
  }
  EXPECT_TRUE(node.parts.empty());  // no failed run reports its parts
}

// A peer without the serving hooks refuses every partial as retryable, as
// the engine node does: what it was given runs on the survivors.
TEST(Failures, APeerServingNoSQLLosesItsMembersToSurvivors) {
  // The peer is recorded as holding everything, so half of the six members are assigned to it. Its
  // refusal is retryable, and this node holds those three as well, so it can take them over and
  // end with all six.
  Local node;
  sync::testing::Node plain("plain", false);
  repo::PeerInfo p;
  p.NodeID = plain.st.ID();
  p.Host = "127.0.0.1";
  p.Port = plain.Port();
  p.Name = "plain";
  ASSERT_TRUE(node.st.R->RememberPeer(p));
  const std::string ghost = b::Sha256Hex("only on the plain peer");
  // The claim covers regions and a hash that exists nowhere else as well. The ghost does no harm
  // in the first run, as it is not a member of the committed table, and becomes the lost member in
  // the second.
  std::vector<std::string> claimed = node.sales;
  claimed.push_back(node.regions);
  claimed.push_back(ghost);
  ASSERT_TRUE(node.st.R->StorePeerBlobs(plain.st.ID(), claimed));

  const std::string query = "SELECT region, count(*) AS n, sum(qty) AS q FROM sales GROUP BY region";
  const auto want = directAnswers({query});
  ScatterOpts opts;
  opts.Json = true;
  opts.SkipSync = true;
  auto got = ScatterRun(node.env(), query, opts);
  ASSERT_TRUE(got) << got.error().Message() << "\n" << node.log.All();
  EXPECT_EQ(Differs(RowsOf(*got), RowsOf(want[0]), Unordered), "");
  EXPECT_TRUE(node.log.Has("re-scatter: plain failed (peer does not serve SQL (serve --sql)) — reassigning 3 "
                           "member(s)"))
      << node.log.All();
  ASSERT_EQ(node.parts.size(), 1u);
  ASSERT_EQ(node.parts[0].size(), 2u);
  EXPECT_EQ(node.parts[0][0].Name, "local");
  EXPECT_EQ(node.parts[0][0].Members, 6);  // three assigned, three taken over
  EXPECT_EQ(node.parts[0][0].Err, "");
  // The executor that gave up stays in the report beside the one that did the work, with its
  // reason in Err, so a reader of the parts can see why the local count is higher than its first
  // share.
  EXPECT_EQ(node.parts[0][1].Name, "plain");
  EXPECT_EQ(node.parts[0][1].Err, "peer does not serve SQL (serve --sql)");

  // Now one of two members has no other claimed holder. Moving it is impossible, so the run ends
  // with an error naming the member, the peer and the peer's reason.
  opts.MembersByView = {{"sales", {node.sales[0], ghost}}};
  auto lost = ScatterRun(node.env(), query, opts);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "member " + ghost.substr(0, 10) +
                                        " of \"sales\" was lost with plain — no surviving holder (plain failed: peer "
                                        "does not serve SQL (serve --sql))");
  EXPECT_THAT(runFolders(), ::testing::IsEmpty());
}

// Three nodes holding every member, one of them stopped while its partial
// runs: the connection breaks, and its members go to the two survivors by
// load in the next wave.
TEST(Failures, APeerStoppedMidQueryIsRescattered) {
  // Three threads of control take part: the run, the stopping of the peer, and this test, which
  // sets their order. The peer's hook takes the job and blocks; the peer is then stopped, the run
  // recovers and ends, and only after that is the hook let go.
  Local node;
  Executor stays;
  struct Stopping {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, let = false;
    std::unique_ptr<sync::testing::Node> n;
    Stopping() {
      // The hook uses the mutex, the condition and the flags of this object, so the node is
      // created in the constructor's body, when they already exist.
      n = std::make_unique<sync::testing::Node>("stopping", false, [this](sync::Server& srv) {
        // It takes the partial and never finishes it.
        srv.OnQuery = [this](const std::string&, const std::vector<sync::ViewSpec>&, int64_t) {
          std::unique_lock lk(mu);
          started = true;
          cv.notify_all();
          cv.wait(lk, [&] { return let; });
          return sync::QueryOutcome{{}, 0, true, b::Errorf("stopped")};
        };
      });
    }
  } peer;
  // The surviving peer gets real copies of all members, while the stopping peer is merely recorded
  // as a holder below, because its hook answers before any file would be opened.
  for (const auto& m : files().members) add(*stays.store(), m);
  struct Rec {
    std::string id, name;
    int port;
  } recs[] = {{stays.n.st.ID(), "stays", stays.Port()}, {peer.n->st.ID(), "stopping", peer.n->Port()}};
  for (const auto& r : recs) {
    repo::PeerInfo p;
    p.NodeID = r.id;
    p.Host = "127.0.0.1";
    p.Port = r.port;
    p.Name = r.name;
    ASSERT_TRUE(node.st.R->RememberPeer(p));
    ASSERT_TRUE(node.st.R->StorePeerBlobs(p.NodeID, node.sales));
  }

  const std::string query = "SELECT region, sum(qty) AS q FROM sales GROUP BY region";
  const auto want = directAnswers({query});
  ScatterOpts opts;
  opts.Json = true;
  opts.SkipSync = true;
  b::Result<std::string> got;
  // The run goes into a task of its own, as this thread must wait for the partial to start and
  // then pull the peer away underneath it.
  b::Task run([&] { got = ScatterRun(node.env(), query, opts); });
  {
    std::unique_lock lk(peer.mu);
    // Waiting for the flag ensures that the connection breaks in the middle of a partial. Stopping
    // the peer earlier would test a failed dial instead.
    peer.cv.wait(lk, [&] { return peer.started; });
  }
  // The peer goes away: its server closes every connection, then waits for
  // the partial that is still running.
  b::Task stop([&] { peer.n.reset(); });
  // The run is joined while the hook is still blocked. The recovery is therefore caused by the
  // broken connection and cannot come from the hook's own error. Letting the hook go first would
  // blur the two.
  run.Join();
  {
    std::lock_guard lk(peer.mu);
    // Now the hook returns, which lets the peer's shutdown finish. Without this step the stop task
    // joined below would wait for ever.
    peer.let = true;
    peer.cv.notify_all();
  }
  stop.Join();
  ASSERT_TRUE(got) << got.error().Message() << "\n" << node.log.All();
  EXPECT_EQ(Differs(RowsOf(*got), RowsOf(want[0]), Unordered), "");
  EXPECT_TRUE(node.log.Has("re-scatter: stopping failed (")) << node.log.All();
  EXPECT_TRUE(node.log.Has(") — reassigning 2 member(s)")) << node.log.All();
  ASSERT_EQ(node.parts.size(), 1u);
  std::map<std::string, int64_t> members;
  for (const auto& p : node.parts[0]) members[p.Name] = p.Members;
  // Two each at first; the first survivor, this node, takes one and the
  // other survivor, then less loaded, the next.
  EXPECT_EQ(members, (std::map<std::string, int64_t>{{"local", 3}, {"stays", 3}, {"stopping", 2}}));
  EXPECT_THAT(runFolders(), ::testing::IsEmpty());
  EXPECT_EQ(stays.spilled(), 0u);
}

// -------------------------------------------------------- three nodes

TEST(ThreeNodes, PeersRunTheMembersOnlyTheyHold) {
  // Each pair of members exists on one node alone, so a right answer needs all three to work.
  // Nothing is recorded about who holds what: the runs leave SkipSync off and have to learn it
  // from the peers first.
  Coord coord;
  Executor a, bb;
  const Files& f = files();
  // Members 0 and 1 on the coordinator, 2 and 3 on nodea, 4 and 5 on nodeb.
  std::vector<std::string> sales;
  for (size_t i = 0; i < f.members.size(); ++i) {
    // The chain of conditions gives i = 0, 1 to the coordinator, 2, 3 to the first peer and 4, 5
    // to the second. The hash is kept whichever store took the file, since the catalogue lists all
    // six.
    repo::Repo& holder = i < 2 ? *coord.st.R : i < 4 ? *a.store() : *bb.store();
    sales.push_back(add(holder, f.members[i]));
  }
  const std::string regions = add(*coord.st.R, f.regions);
  for (Executor* e : {&a, &bb}) add(*e->store(), f.regions);
  commitTables(*coord.st.R, sales, regions);
  rememberPeers(*coord.st.R, {{&a, "nodea"}, {&bb, "nodeb"}});
  // Guards the set-up: if the coordinator held one of these members, the test could pass without a
  // peer doing anything.
  for (size_t i = 2; i < sales.size(); ++i) ASSERT_FALSE(coord.st.R->HasBlob(sales[i]));

  // Possession is learnt from the peers themselves, waiting for them.
  ScopedEnv wait("QUORL_REFRESH_WAIT", "0");
  ScatterOpts opts;
  opts.Json = true;
  const std::string grouped = "SELECT region, count(*) AS n, sum(qty) AS q, avg(price) AS p FROM sales GROUP BY region";
  const std::string joined =
      "SELECT r.rname, sum(s.qty) AS q, count(*) AS n FROM sales s JOIN regions r ON s.rid = r.rid GROUP BY r.rname";
  const auto want = directAnswers({grouped, joined});

  // Explained first: loads and sizing, and no partial anywhere.
  {
    // Even an explained run learns possession first, as the assignment depends on it. It may read
    // footers for the sizing figures, but it must not leave parts, run folders or spill files.
    ScatterOpts ex;
    ex.Explain = true;
    ex.Sizing = true;
    auto text = ScatterRun(coord.env(), grouped, ex);
    ASSERT_TRUE(text) << text.error().Message() << "\n" << coord.log.All();
    for (const char* line : {"\n  local: 2 scatter member(s)\n", "\n  nodea: 2 scatter member(s)\n",
                             "\n  nodeb: 2 scatter member(s)\n"})
      EXPECT_THAT(*text, HasSubstr(line));
    EXPECT_THAT(*text, HasSubstr("\n  rows            90 across 6 member(s)\n"));
    EXPECT_TRUE(coord.parts.empty());
    EXPECT_THAT(runFolders(), ::testing::IsEmpty());
    EXPECT_EQ(a.spilled() + bb.spilled(), 0u);
  }

  auto got = ScatterRun(coord.env(), grouped, opts);
  ASSERT_TRUE(got) << got.error().Message() << "\n" << coord.log.All();
  EXPECT_EQ(Differs(RowsOf(*got), RowsOf(want[0]), Unordered), "");
  ASSERT_EQ(coord.parts.size(), 1u);
  std::map<std::string, int64_t> members;
  for (const auto& p : coord.parts[0]) {
    members[p.Name] = p.Members;
    EXPECT_EQ(p.Err, "") << p.Name;
    // Two members of 15 rows on each node make 30 input rows, so the figure shows that no node
    // read more than its own share.
    EXPECT_EQ(p.InRows, 30) << p.Name;
  }
  EXPECT_EQ(members, (std::map<std::string, int64_t>{{"local", 2}, {"nodea", 2}, {"nodeb", 2}}));
  EXPECT_TRUE(coord.log.Has("sync nodea: ")) << coord.log.All();
  EXPECT_TRUE(coord.log.Has("gather: nodeb -> ")) << coord.log.All();

  {
    // Asks for the merge to be done in four slices of the key space. The slices together must give
    // the same groups as a single merge, so the answer is checked against the same reference.
    ScopedEnv split("QUORL_MERGE_SPLIT", "4");
    auto sliced = ScatterRun(coord.env(), grouped, opts);
    ASSERT_TRUE(sliced) << sliced.error().Message();
    EXPECT_EQ(Differs(RowsOf(*sliced), RowsOf(want[0]), Unordered), "");
    EXPECT_TRUE(coord.log.Has("merge: 4 slices of the key space")) << coord.log.All();
  }
  // The peers hold the broadcast table already: nothing is shipped.
  auto join = ScatterRun(coord.env(), joined, opts);
  ASSERT_TRUE(join) << join.error().Message() << "\n" << coord.log.All();
  EXPECT_EQ(Differs(RowsOf(*join), RowsOf(want[1]), Unordered), "");
  EXPECT_FALSE(coord.log.Has("broadcast:")) << coord.log.All();
  EXPECT_THAT(runFolders(), ::testing::IsEmpty());
  EXPECT_EQ(a.spilled(), 0u);
  EXPECT_EQ(bb.spilled(), 0u);
}

// ------------------------------------------- differential, three nodes
// Scattered answers against DuckDB's direct answer over the same files: a
// generated set of queries over the grammar the planner splits, equal in
// values, column names and, where the query orders them totally, row
// order; and every aggregate function the DuckDB program lists, each
// answered equal or refused, none wrong.

struct Query {
  // A query and the strictest comparison that is fair to it. The default is unordered; Ordered may
  // be set only where the text fixes the place of each row, otherwise two right answers could
  // differ.
  std::string sql;
  Compare compare = Unordered;
};

// Queries drawn from the grammar the planner splits: filters, every
// aggregate it splits (with FILTER, inside expressions, beside keys), GROUP
// BY by expression, position or ALL, HAVING, ORDER BY with directions and
// null orderings, LIMIT/OFFSET under a total order, DISTINCT, COUNT
// (DISTINCT), broadcast joins, a derived aggregate, NULLs and dates.
class Generator {
 public:
  // The same seed gives the same run of queries on one standard library, which the shards rely on.
  // The distribution and the shuffle are not fixed by the C++ standard in the way the engine is,
  // so another library may draw a different set.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Draws a kind of query by weight: of seven equal chances, two go to plain grouping and one each
  // to grouping over a join, projection, DISTINCT, counting distinct values and a derived table.
  Query next() {
    switch (pick(7)) {
      case 0:
      case 1:
        return grouped(false);
      case 2:
        return grouped(true);
      case 3:
        return projection();
      case 4:
        return distinct();
      case 5:
        return countDistinct();
      default:
        return nested();
    }
  }

 private:
  std::mt19937 rng_;
  // A value from 0 to n - 1. n must be at least 1, because 0 - 1 wraps to the largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool coin() { return pick(2) == 0; }
  template <typename T>
  const T& one(const std::vector<T>& v) {
    return v[pick(v.size())];
  }
  // k distinct entries of v, in a random order.
  template <typename T>
  std::vector<T> some(std::vector<T> v, size_t k) {
    // The list arrives by value, so shuffling it leaves the caller's static table as it was.
    // Asking for more entries than there are returns them all.
    std::shuffle(v.begin(), v.end(), rng_);
    v.resize(std::min(k, v.size()));
    return v;
  }

  // One time in three there is no filter. The two lists are apart because a joined query needs its
  // columns qualified by s. or r., while the plain query has no such names.
  std::string where(bool joined) {
    static const std::vector<std::string> plain = {
        "year >= 2021", "price IS NOT NULL", "region = 'north'", "qty > 2 AND year < 2024", "d >= DATE '2020-01-15'",
        "region IS NULL", "price > 10 OR qty = 1", "city IN ('c1', 'c3')", "year < 2000", "d IS NULL",
        "id BETWEEN 10 AND 60", "region <> 'west' AND price < 12"};
    static const std::vector<std::string> join = {"s.year >= 2021", "r.zone IS NOT NULL", "s.price > 5",
                                                  "r.rname <> 'beta'", "s.d < DATE '2020-02-01'"};
    if (pick(3) == 0) return "";
    return " WHERE " + one(joined ? join : plain);
  }
  std::string dir() {
    static const std::vector<std::string> d = {"", " ASC", " DESC", " NULLS FIRST", " DESC NULLS LAST",
                                               " ASC NULLS FIRST", " DESC NULLS FIRST"};
    return one(d);
  }
  // Callers add this only behind an order that is total; otherwise the rows kept would depend on
  // how the query was run. The sizes are chosen to cut early, to skip some rows and, with 100 over
  // at most 90 rows, to cut nothing.
  std::string limit() {
    switch (pick(4)) {
      case 0:
        return " LIMIT 3";
      case 1:
        return " LIMIT 5 OFFSET 2";
      case 2:
        return " LIMIT 100";
      default:
        return "";
    }
  }

  struct Key {
    std::string expr, alias;
  };
  // The flag decides whether the aggregate may be an ORDER BY term. A floating result such as
  // sum(price) can differ in its last digits between a merged and a direct run, which could swap
  // two nearly equal rows.
  struct Agg {
    std::string expr;
    bool exact;  // integer-valued: a safe ORDER BY term
  };

  // Builds a grouped query from parts: up to two keys, one to three aggregates, a filter, one of
  // three ways to write GROUP BY, at times HAVING, and an order. The comparison returned with it
  // follows from those choices, so a change to the order terms has to be matched there.
  Query grouped(bool joined) {
    static const std::vector<Key> keys = {{"region", ""}, {"city", ""},    {"year", ""},
                                          {"qty", ""},    {"d", ""},       {"Region", ""},
                                          {"year % 2", "odd"}, {"date_trunc('month', d)", "m"}, {"upper(city)", "c"}};
    static const std::vector<Key> joinKeys = {{"r.rname", ""}, {"r.zone", ""}, {"s.region", ""}, {"s.year", ""}};
    static const std::vector<Agg> aggs = {
        {"count(*)", true},          {"count(price)", true},          {"sum(qty)", true},
        {"sum(price)", false},       {"avg(price)", false},           {"min(price)", false},
        {"max(city)", false},        {"min(d)", false},               {"max(d)", false},
        {"stddev(price)", false},    {"var_pop(qty)", false},         {"variance(price)", false},
        {"stddev_pop(qty)", false},  {"var_samp(qty)", false},        {"bool_and(qty > 1)", false},
        {"bool_or(price > 15)", false}, {"bit_or(qty)", true},        {"bit_and(qty)", true},
        {"bit_xor(id)", true},       {"count_if(price > 5)", true},   {"product(qty)", false},
        {"fsum(price)", false},      {"favg(price)", false},          {"mean(qty)", false},
        {"kahan_sum(price)", false}, {"sum(qty) FILTER (WHERE year > 2021)", true},
        {"count(*) FILTER (WHERE region = 'north')", true}, {"avg(price) + 1", false},
        {"sum(qty) * 2", true},      {"max(id) - min(id)", true},     {"COUNT(*)", true}};
    static const std::vector<Agg> joinAggs = {{"count(*)", true},    {"sum(s.qty)", true},
                                              {"avg(s.price)", false}, {"max(s.city)", false},
                                              {"min(r.rid)", true},  {"bool_or(s.qty = 4)", false}};
    const std::vector<Key> ks = some(joined ? joinKeys : keys, pick(3));
    std::vector<Agg> as = some(joined ? joinAggs : aggs, 1 + pick(3));
    // "region" and "Region" are one key.
    std::set<std::string> seen;
    std::vector<Key> kept;
    for (const Key& k : ks) {
      // Keys are compared in lower case and the first spelling is kept. Since keys may be dropped
      // here, everything below works from kept and not from ks.
      std::string low = k.expr;
      for (char& c : low) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (seen.insert(low).second) kept.push_back(k);
    }
    std::vector<std::string> items, names;
    for (const Key& k : kept) {
      items.push_back(k.alias.empty() ? k.expr : k.expr + " AS " + k.alias);
      names.push_back(k.alias.empty() ? k.expr : k.alias);
    }
    std::vector<std::string> exactAliases;
    for (size_t i = 0; i < as.size(); ++i) {
      // About half of the aggregates get an alias v0, v1 and so on; the others leave their column
      // name to be worked out by the engine. Only an aliased one can be named in ORDER BY, hence
      // the two conditions for exactAliases.
      const bool named = coin();
      const std::string alias = "v" + std::to_string(i);
      items.push_back(named ? as[i].expr + " AS " + alias : as[i].expr);
      if (named && as[i].exact) exactAliases.push_back(alias);
    }
    std::string q = "SELECT " + join(items) + (joined ? " FROM sales s " + one(std::vector<std::string>{
                                                                                 "JOIN", "LEFT JOIN", "INNER JOIN"}) +
                                                            " regions r ON s.rid = r.rid"
                                                      : " FROM sales") +
                    where(joined);
    // Without keys the query has no GROUP BY and gives a single row, so HAVING and ORDER BY are
    // skipped as well.
    if (!kept.empty()) {
      switch (pick(3)) {
        case 0: {
          std::vector<std::string> g;
          for (const Key& k : kept) g.push_back(k.expr);
          q += " GROUP BY " + join(g);
          break;
        }
        case 1: {
          std::vector<std::string> g;
          // Positions count from 1, and the keys were put first in the select list, so key i
          // stands at position i + 1. The ordering by number further down depends on the same
          // layout.
          for (size_t i = 0; i < kept.size(); ++i) g.push_back(std::to_string(i + 1));
          q += " GROUP BY " + join(g);
          break;
        }
        default:
          q += " GROUP BY ALL";
      }
      if (pick(3) == 0)
        q += one(std::vector<std::string>{" HAVING count(*) > 2", " HAVING sum(qty) >= 10", " HAVING avg(price) > 5",
                                          " HAVING count(*) > 1 AND max(id) > 20"});
      // The HAVING texts are written for the plain query. Over a join their columns need the s.
      // qualifier, so the fixed text is replaced in place; 8, 7 and 10 are the lengths of
      // sum(qty), max(id) and avg(price).
      if (joined && q.find("HAVING") != std::string::npos && q.find("sum(qty)") != std::string::npos) {
        q.replace(q.find("sum(qty)"), 8, "sum(s.qty)");
      }
      if (joined && q.find("max(id)") != std::string::npos) q.replace(q.find("max(id)"), 7, "max(s.id)");
      if (joined && q.find("avg(price)") != std::string::npos) q.replace(q.find("avg(price)"), 10, "avg(s.price)");
    }
    // A total order: an exact aggregate first at times, then every key.
    if (!kept.empty() && coin()) {
      std::vector<std::string> terms;
      if (!exactAliases.empty() && coin()) terms.push_back(one(exactAliases) + dir());
      // This form replaces the terms collected so far. Take the key region with count(*) and
      // avg(price): the average is not exact, so the query is compared unordered and gets no
      // LIMIT. With count(*) alone it may have both the order and the LIMIT.
      if (pick(4) == 0) {
        q += " ORDER BY ALL" + one(std::vector<std::string>{"", " DESC", " NULLS FIRST"});
        // ORDER BY ALL orders by every item, keys and aggregates alike: only
        // exact when every aggregate is integer-valued.
        bool exact = true;
        for (const Agg& a : as) exact = exact && a.exact;
        if (!exact) return Query{q, Unordered};
        return Query{q + limit(), Ordered};
      }
      for (size_t i = 0; i < kept.size(); ++i)
        terms.push_back((coin() ? names[i] : std::to_string(i + 1)) + dir());
      // Groups differ in at least one key, so an order that names each kept key leaves no ties,
      // whatever term comes before them. That is what allows both the LIMIT and the ordered
      // comparison.
      q += " ORDER BY " + join(terms) + limit();
      return Query{q, Ordered};
    }
    // The result has one row here, so LIMIT 1 changes nothing in the answer and merely puts the
    // clause through the planner.
    if (kept.empty() && coin()) q += " LIMIT 1";
    return Query{q, Unordered};
  }

  // Puts the id of the sales row first in every query, since it tells the rows apart. In the
  // joined form ordering by s.id is total only while a sales row meets at most one row of regions;
  // a second region with the same rid would break the ordered comparison.
  Query projection() {
    static const std::vector<std::string> cols = {"region", "city", "price", "qty", "d", "u", "price * qty AS total",
                                                  "upper(city)", "year + 1 AS ny", "Price", "coalesce(region, '-')"};
    if (coin()) {
      std::vector<std::string> items = some(std::vector<std::string>{"s.id", "r.rname", "s.price", "r.zone", "s.d"},
                                            1 + pick(3));
      items.insert(items.begin(), "s.id AS sid");
      std::string q = "SELECT " + join(items) + " FROM sales s " + one(std::vector<std::string>{"JOIN", "LEFT JOIN"}) +
                      " regions r ON s.rid = r.rid" + where(true);
      if (coin()) return Query{q + " ORDER BY s.id" + one(std::vector<std::string>{"", " DESC"}) + limit(), Ordered};
      return Query{q, Unordered};
    }
    std::vector<std::string> items = some(cols, 1 + pick(3));
    items.insert(items.begin(), "id");
    std::string q = "SELECT " + join(items) + " FROM sales" + where(false);
    switch (pick(3)) {
      case 0:
        return Query{q + " ORDER BY id" + one(std::vector<std::string>{"", " DESC"}) + limit(), Ordered};
      case 1:
        // Prices may repeat or be null, so id follows as the last term and settles the ties.
        return Query{q + " ORDER BY price" + dir() + ", id" + limit(), Ordered};
      default:
        return Query{q, Unordered};
    }
  }

  Query distinct() {
    std::vector<std::string> cols = some(std::vector<std::string>{"region", "city", "year", "qty", "d"}, 1 + pick(2));
    std::string q = "SELECT DISTINCT " + join(cols) + " FROM sales" + where(false);
    // After DISTINCT no two rows are equal in all columns, so ordering by all of them is total and
    // the LIMIT is allowed.
    if (coin()) return Query{q + " ORDER BY ALL" + dir() + limit(), Ordered};
    return Query{q, Unordered};
  }

  // Counts distinct values over the whole table or within one key. The key is unique per row in
  // the grouped form, so ordering by it alone is enough for a LIMIT.
  Query countDistinct() {
    const std::string col = one(std::vector<std::string>{"u", "city", "d", "region"});
    const std::string alias = coin() ? " AS n" : "";
    if (coin()) return Query{"SELECT count(DISTINCT " + col + ")" + alias + " FROM sales" + where(false), Unordered};
    const std::string key = one(std::vector<std::string>{"region", "year", "qty"});
    std::string q = "SELECT " + key + ", count(DISTINCT " + col + ")" + alias + " FROM sales" + where(false) +
                    " GROUP BY " + key;
    if (coin()) return Query{q + " ORDER BY " + key + dir() + limit(), Ordered};
    return Query{q, Unordered};
  }

  // Wraps a grouped query in a row-wise outer one. In the first form the aggregate has no alias,
  // so the name that SELECT * passes on is the engine's own, and compare checks it. Both forms
  // order by the group key, which no two rows share.
  Query nested() {
    const std::string key = one(std::vector<std::string>{"region", "city", "year"});
    const std::string agg = one(std::vector<std::string>{"count(*)", "sum(qty)", "max(id)", "bit_or(qty)"});
    if (pick(3) == 0) {
      // The outer query's columns are the inner query's own names.
      std::string q = "SELECT * FROM (SELECT " + key + ", " + agg + " FROM sales" + where(false) + " GROUP BY " + key +
                      ") x";
      if (coin()) return Query{q + " ORDER BY 1" + dir() + limit(), Ordered};
      return Query{q, Unordered};
    }
    std::string q = "SELECT k, n FROM (SELECT " + key + " AS k, " + agg + " AS n FROM sales" + where(false) +
                    " GROUP BY " + key + ") x";
    if (coin()) q += " WHERE n > 3";
    if (coin()) return Query{q + " ORDER BY k" + dir() + limit(), Ordered};
    return Query{q, Unordered};
  }

  static std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
    return out;
  }
};

// A coordinator holding members 0 to 2, a peer "nodea" holding 2 to 4 and
// a peer "nodeb" holding 4 and 5: members 2 and 4 have two holders. Every
// node holds `regions`.
struct Circle {
  // The overlap is deliberate: with two holders for members 2 and 4 the assignment has a choice,
  // and a member run by both would show up as rows counted twice.
  Store coord = Store::New("coord");
  Executor a, bb;
  Lines log;
  std::vector<std::string> sales;

  Circle() {
    const Files& f = files();
    // Member 2 passes through the first two stores and member 4 through the last two. The later
    // call overwrites h, which is harmless because the same file has the same hash in every store.
    for (size_t i = 0; i < f.members.size(); ++i) {
      std::string h;
      if (i <= 2) h = add(*coord.R, f.members[i]);
      if (i >= 2 && i <= 4) h = add(*a.store(), f.members[i]);
      if (i >= 4) h = add(*bb.store(), f.members[i]);
      sales.push_back(h);
    }
    const std::string regions = add(*coord.R, f.regions);
    add(*a.store(), f.regions);
    add(*bb.store(), f.regions);
    // Unlike most one-node tests, this coordinator knows the columns of both tables.
    commitTables(*coord.R, sales, regions, SalesSchema(), RegionsSchema());
    rememberPeers(*coord.R, {{&a, "nodea"}, {&bb, "nodeb"}});
  }
  ScatterEnv env() { return ScatterEnv{coord.R, "lib", coord.Identity(), log.Log(), nullptr}; }
  // One run that learns what each peer holds; the options of later runs,
  // which skip it and answer in JSON.
  ScatterOpts learn() {
    ScatterOpts opts;
    opts.Json = true;
    auto got = ScatterRun(env(), "SELECT count(*) FROM sales", opts);
    EXPECT_TRUE(got) << got.error().Message() << "\n" << log.All();
    if (got) { EXPECT_EQ(RowsOf(*got), std::vector<Json>{Json::array({90})}); }
    opts.SkipSync = true;
    return opts;
  }
};

// The scattered answer beside the direct one: empty when they agree in
// values, names and (for Ordered) order.
std::string compare(const std::string& got, const std::string& want, Compare how) {
  // The checks go from the coarsest to the finest: a reference that failed, then values and order,
  // then names. Only the first difference is reported, so a wrong name is not mentioned while the
  // values still differ.
  if (want.starts_with("error: ")) return "the direct query failed: " + want;
  if (auto d = Differs(RowsOf(got), RowsOf(want), how); !d.empty()) return d;
  const auto gn = NamesOf(got), wn = NamesOf(want);
  if (gn != wn) return "names " + Json(gn).dump() + " against " + Json(wn).dump();
  return {};
}

// The generated set: 322 queries, the first two of not-a-number and the
// infinities (which come back in the form a direct answer has).
std::vector<Query> generatedQueries() {
  // The seed is fixed because every shard builds the full list on its own. If two shards drew
  // different lists, some queries would be run twice and others not at all.
  Generator gen(20261219);
  std::vector<Query> queries = {
      {"SELECT region, max(price) / 0 AS i, min(-price) / 0 AS m, sum(price) * 0 / 0 AS n FROM sales GROUP BY region "
       "ORDER BY region NULLS FIRST",
       Ordered},
      {"SELECT id, price / 0 AS q FROM sales WHERE id < 12 ORDER BY id", Ordered}};
  std::set<std::string> seen;
  // Texts that come up again are dropped, and the loop goes on until the two hand-written queries
  // and 320 generated ones are there. Raising the number past what the grammar can produce would
  // keep it from ending.
  while (queries.size() < 322) {
    Query q = gen.next();
    if (seen.insert(q.sql).second) queries.push_back(std::move(q));
  }
  return queries;
}

// The generated set runs in this many tests, each on three nodes of its
// own, so that they run side by side and each stays small on a busy machine.
constexpr size_t kShards = 8;

// One shard of the generated set (queries i with i % kShards == shard).
void runShard(size_t shard) {
  // Runs one slice of the list on three nodes of its own. The wait knob is set before learn(), so
  // that the first run hears from both peers before it assigns work; later runs then have the
  // whole picture.
  ScopedEnv wait("QUORL_REFRESH_WAIT", "0");
  Circle c;
  std::vector<Query> queries;
  const std::vector<Query> all = generatedQueries();
  // Takes every eighth query, starting at the shard's number. As 322 is 8 x 40 + 2, shards 0 and 1
  // have 41 queries and the others 40.
  for (size_t i = shard; i < all.size(); i += kShards) queries.push_back(all[i]);
  std::vector<std::string> sqls;
  for (const auto& q : queries) sqls.push_back(q.sql);
  const auto want = directAnswers(sqls);

  const ScatterOpts opts = c.learn();
  size_t answered = 0, ordered = 0, compared = 0;
  for (size_t i = 0; i < queries.size(); ++i) {
    auto got = ScatterRun(c.env(), queries[i].sql, opts);
    // The generator stays within what the planner splits, so a refusal counts as a failure here.
    // The wider grammar further down treats it as a proper outcome.
    if (!got) {
      ADD_FAILURE() << queries[i].sql << "\nrefused or failed: " << got.error().Message();
      continue;
    }
    const std::string diff = compare(*got, want[i], queries[i].compare);
    EXPECT_EQ(diff, "") << queries[i].sql << "\ngot:  " << *got << "\nwant: " << want[i];
    if (diff.empty()) {
      ++answered;
      compared += RowsOf(*got).size();
      if (queries[i].compare == Ordered) ++ordered;
    }
  }
  // Every query of the shard is answered: 322 over them all.
  EXPECT_EQ(answered, queries.size());
  // Lower bounds against a slice that checks little: some queries must have been compared in
  // order, and at least 150 rows in all.
  EXPECT_GE(ordered, 5u);
  EXPECT_GE(compared, 150u);
  // Every node ran partials.
  EXPECT_TRUE(c.log.Has("gather: nodea -> ")) << c.log.All();
  EXPECT_TRUE(c.log.Has("gather: nodeb -> ")) << c.log.All();
}

// There must be one test for each number from 0 to kShards - 1. If the constant changes, tests
// have to be added or removed with it, or part of the list is not run. The two hand-written
// queries fall to shards 0 and 1.
TEST(ThreeNodes, GeneratedQueriesEqualDuckDBsDirectAnswer0) { runShard(0); }
TEST(ThreeNodes, GeneratedQueriesEqualDuckDBsDirectAnswer1) { runShard(1); }
TEST(ThreeNodes, GeneratedQueriesEqualDuckDBsDirectAnswer2) { runShard(2); }
TEST(ThreeNodes, GeneratedQueriesEqualDuckDBsDirectAnswer3) { runShard(3); }
TEST(ThreeNodes, GeneratedQueriesEqualDuckDBsDirectAnswer4) { runShard(4); }
TEST(ThreeNodes, GeneratedQueriesEqualDuckDBsDirectAnswer5) { runShard(5); }
TEST(ThreeNodes, GeneratedQueriesEqualDuckDBsDirectAnswer6) { runShard(6); }
TEST(ThreeNodes, GeneratedQueriesEqualDuckDBsDirectAnswer7) { runShard(7); }

// Arguments tried for an aggregate of n parameters, in order; the first
// list DuckDB binds directly is the one compared.
std::vector<std::string> argsFor(size_t n) {
  // Functions with three or more parameters share the last case. If DuckDB binds none of the lists
  // for a function, it drops out of the comparison without counting as answered or refused.
  switch (n) {
    case 0:
      return {""};
    case 1:
      return {"qty", "price", "qty > 2", "city", "d"};
    case 2:
      return {"qty, price", "price, 0.5", "city, ','", "id, qty", "city, id"};
    default:
      return {"id, qty, 2", "price, 0.5, 10"};
  }
}

TEST(ThreeNodes, EveryAggregateDuckDBListsIsEqualOrRefused) {
  ScopedEnv wait("QUORL_REFRESH_WAIT", "0");
  // Asks the DuckDB program itself for its aggregates, so the list follows the program in use. For
  // a name with several overloads the smallest number of parameters is taken, and a missing
  // parameter list counts as none.
  auto listed = lake::duckJSON(lake::DuckdbBinary(), {},
                               "SELECT function_name AS f, min(coalesce(len(parameters), 0)) AS n FROM "
                               "duckdb_functions() WHERE function_type = 'aggregate' GROUP BY ALL ORDER BY 1");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_GT(listed->size(), 60u);

  Circle c;
  struct Candidate {
    std::string fn, sql;
  };
  std::vector<Candidate> tries;
  for (const auto& row : *listed) {
    const std::string fn = row["f"].get<std::string>();
    // The planner must know every aggregate DuckDB knows.
    EXPECT_TRUE(isAggregateName(fn)) << fn << " is an aggregate DuckDB lists that the planner does not know";
    for (const std::string& args : argsFor(row["n"].get<size_t>()))
      tries.push_back({fn, "SELECT region, " + fn + "(" + args + ") AS v FROM sales GROUP BY region"});
  }
  std::vector<std::string> sqls;
  for (const auto& t : tries) sqls.push_back(t.sql);
  const auto want = directAnswers(sqls);

  const ScatterOpts opts = c.learn();
  std::set<std::string> done, equal, refused;
  for (size_t i = 0; i < tries.size(); ++i) {
    // A function is settled by its first candidate that DuckDB answers directly; later candidates
    // of the same name are skipped, and so are candidates that fail directly. The order given by
    // argsFor therefore decides which call is compared.
    if (done.count(tries[i].fn) || want[i].starts_with("error: ")) continue;
    done.insert(tries[i].fn);
    auto got = ScatterRun(c.env(), tries[i].sql, opts);
    // A refusal is acceptable only with the planner's reason that the aggregate does not
    // decompose. Any other error, such as a failing partial, is reported as a failure.
    if (!got) {
      // A refusal names what does not split, never internal SQL.
      EXPECT_NE(got.error().Message().find("does not decompose"), std::string::npos)
          << tries[i].sql << ": " << got.error().Message();
      EXPECT_EQ(got.error().Message().find("partials"), std::string::npos) << got.error().Message();
      refused.insert(tries[i].fn);
      continue;
    }
    EXPECT_EQ(compare(*got, want[i], Unordered), "") << tries[i].sql << "\ngot:  " << *got << "\nwant: " << want[i];
    equal.insert(tries[i].fn);
  }
  // The aggregates that split were answered, the others refused.
  for (const char* fn : {"count", "sum", "avg", "min", "max", "bool_and", "bool_or", "bit_and", "bit_or", "bit_xor",
                         "count_if", "product", "fsum", "favg", "sumkahan", "mean", "stddev", "var_pop"})
    EXPECT_TRUE(equal.count(fn)) << fn;
  for (const char* fn : {"median", "arg_max", "max_by", "string_agg", "list", "quantile_cont", "any_value", "mode"})
    EXPECT_TRUE(refused.count(fn)) << fn;
  // Shows that more than 60 functions got as far as a comparison, so a change that made most
  // direct queries fail would not pass unseen.
  EXPECT_GT(done.size(), 60u);
}

// ------------------------------------------- the route's shape check
// What the SQL route runs: DuckDB's parse of the text checked against the
// shapes the planner splits, the tables it keeps whole handed on, then the
// run.
b::Result<std::string> routeRun(Circle& c, const std::string& sql, ScatterOpts opts) {
  // The shape check comes first and its refusal is returned as it stands, before any node is asked
  // to work. The options are a copy, because the tables to keep whole belong to this one query.
  auto shape = ShapeOfQuery(sql);
  if (!shape) return b::Fail(shape.error());
  opts.KeepWhole = shape->Whole;
  return ScatterRun(c.env(), sql, opts);
}

// Whether a refusal quotes the planner's own SQL (the table partials, or a
// column it names "a0", "k1", "a2_s", …) instead of what the person wrote.
bool speaksPartialSQL(const std::string& message) {
  // Matches the word partials anywhere, or a short name in double quotes: one of the letters a, k,
  // g, d, o, then digits, then at most one suffix. So "k1" and "a2_s" match, while an unquoted a0
  // or a quoted "v" does not. The expression is compiled once and shared by later calls.
  static const re2::RE2 made(R"re(partials|"[akgdo]\d+(_[scmq])?")re");
  return re2::RE2::PartialMatch(message, made);
}

// Forms the text planner did not see, each once answered wrong across three
// nodes: every one is now refused naming what was written, or answered as
// DuckDB answers it.
TEST(ThreeNodes, FormsThePlannerDoesNotSeeAreRefusedOrRight) {
  ScopedEnv wait("QUORL_REFRESH_WAIT", "0");
  struct Case {
    std::string sql;
    std::string refusal;  // empty: the answer must equal DuckDB's
  };
  const std::vector<Case> cases = {
      // Aggregate macros: one row per node.
      {"SELECT region, weighted_avg(price, qty) AS v FROM sales GROUP BY region", "weighted_avg() is a macro"},
      {"SELECT region, wavg(price, qty) AS v FROM sales GROUP BY region", "wavg() is a macro"},
      {"SELECT region, json_group_array(city) AS v FROM sales GROUP BY region", "json_group_array() is a macro"},
      {"SELECT region, json_group_object(city, qty) AS v FROM sales GROUP BY region",
       "json_group_object() is a macro"},
      {"SELECT json_group_structure(to_json(city)) AS v FROM sales", "json_group_structure() is a macro"},
      // Names the planner does not read as a call.
      {"SELECT region, \"sum\"(qty) AS v FROM sales GROUP BY region", "a quoted function name (\"sum\"(…))"},
      {"SELECT region, \"median\"(price) AS v FROM sales GROUP BY region", "a quoted function name (\"median\"(…))"},
      {"SELECT region, qty.sum() AS v FROM sales GROUP BY region", "qty.sum() does not scatter"},
      {"SELECT region, main.sum(qty) AS v FROM sales GROUP BY region", "main.sum() does not scatter"},
      {"SELECT region, SUM (qty) AS v FROM sales GROUP BY region", ""},
      // Clauses each node would apply to its own rows.
      {"SELECT id, region FROM sales WINDOW w AS (PARTITION BY region ORDER BY id) QUALIFY row_number() OVER w = 1",
       "QUALIFY does not scatter"},
      {"SELECT id FROM sales ORDER BY id OFFSET 80", "OFFSET without LIMIT"},
      {"SELECT id FROM sales ORDER BY id OFFSET 80 LIMIT 5", "OFFSET before LIMIT"},
      {"SELECT id FROM sales ORDER BY id LIMIT 5 OFFSET 80", ""},
      {"SELECT id FROM sales ORDER BY id FETCH FIRST 5 ROWS ONLY", "FETCH … does not scatter"},
      {"SELECT region, count_star() AS n, COUNT (*) AS m FROM sales GROUP BY region", ""},
      {"SELECT count(*) AS n FROM sales USING SAMPLE 10", "USING SAMPLE"},
      {"SELECT count(*) AS n FROM sales TABLESAMPLE 10%", "USING SAMPLE"},
      {"SELECT id FROM sales LIMIT 10%", "LIMIT … % does not scatter"},
      {"SELECT DISTINCT upper(city) AS c FROM sales ORDER BY c COLLATE nocase", "COLLATE does not scatter"},
      {"SELECT DISTINCT ON (region) region, id FROM sales ORDER BY region, id", "DISTINCT ON"},
      {"SELECT count(*) AS n FROM sales GROUP BY ()", "GROUP BY ()"},
      {"SELECT region, city, count(*) AS n FROM sales GROUP BY ROLLUP (region, city)", "GROUPING SETS, ROLLUP"},
      // The scatter table where its unmatched or filtered rows repeat per node.
      {"SELECT r.rname, s.id FROM regions r LEFT JOIN sales s ON s.rid = r.rid AND s.id > 100",
       "sales on the right of a LEFT JOIN"},
      {"SELECT r.rname FROM regions r SEMI JOIN sales s ON s.rid = r.rid", "SEMI JOIN does not scatter"},
      {"SELECT r.rname FROM regions r ANTI JOIN sales s ON s.rid = r.rid AND s.qty > 3", "ANTI JOIN does not scatter"},
      {"SELECT s.id FROM sales s SEMI JOIN regions r ON s.rid = r.rid", "SEMI JOIN does not scatter"},
      {"SELECT s.id, r.rname FROM sales s LEFT JOIN regions r ON s.rid = r.rid AND r.zone = 'z1'", ""},
      // Stars that stand for columns.
      {"SELECT * EXCLUDE (u) FROM sales", "* EXCLUDE/REPLACE/RENAME"},
      {"SELECT region, max(COLUMNS('price|qty')) FROM sales GROUP BY region", "COLUMNS(…) does not scatter"},
      {"SELECT region, sum(COLUMNS('price|qty')) FROM sales GROUP BY region", "COLUMNS(…) does not scatter"},
      // One name twice would be one column in the merge.
      {"SELECT region, sum(qty) AS v, max(qty) AS v FROM sales GROUP BY region", "\"v\" stands twice"},
      {"SELECT region, sum(qty), sum(qty) FROM sales GROUP BY region", "sum(…) stands twice"},
      // Variances over a large mean and small spread, and over BIGINTs
      // whose squares overflow DECIMAL(38).
      {"SELECT region, stddev_pop(price + 1e6) AS s, var_pop(price + 1e6) AS v FROM sales GROUP BY region", ""},
      {"SELECT region, stddev_samp(qty + 1e7) AS s, var_samp(price * 1000 + 1e8) AS v FROM sales GROUP BY region",
       ""},
      {"SELECT var_pop(id::BIGINT * 80000000000000) AS v, stddev(id::BIGINT * 80000000000000) AS s FROM sales", ""},
      {"SELECT region, variance(price) FILTER (WHERE qty > 2) AS v FROM sales GROUP BY region HAVING "
       "variance(price) >= 0 ORDER BY region NULLS FIRST",
       ""},
      // A subquery each node would answer over its own rows, or over a
      // table it was not given.
      {"SELECT id FROM sales WHERE rid IN (SELECT rid FROM regions WHERE zone = 'z1')", "a subquery inside"},
      {"SELECT id FROM sales WHERE price > (SELECT avg(price) FROM sales)", "a subquery inside"},
      // A ";" inside a string or a quoted name is no second statement.
      {"SELECT count(*) AS \"n;m\" FROM sales WHERE city <> 'a;b'", ""},
      {"SELECT count(*) AS n FROM sales; SELECT 1", "the text holds 2 statements"},
      // What else the planner does not read.
      {"WITH x AS (SELECT * FROM sales) SELECT count(*) AS n FROM x", "a WITH clause"},
      {"SELECT region, count(*) AS n FROM sales GROUP BY region UNION ALL SELECT 'x', 1", "UNION/INTERSECT/EXCEPT"},
      {"SELECT s.id FROM sales s, regions r WHERE s.rid = r.rid", "CROSS JOIN does not scatter"},
      {"SELECT s.id FROM sales s JOIN regions r USING (rid)", "JOIN … USING"},
      {"SELECT id FROM sales WHERE random() < 0.5", "random() does not scatter"},
      {"SELECT id, alias(price) AS a FROM sales", "alias() does not scatter"},
      {"SELECT id, getvariable('quorl_partial') AS a FROM sales", "getvariable() does not scatter"},
      {"SELECT id, current_setting('threads') AS a FROM sales", "current_setting() does not scatter"},
      {"SELECT id FROM sales WHERE d < current_date", "current_date does not scatter"},
      {"SELECT id FROM sales WHERE d < now()", "now() does not scatter"},
      {"SELECT count(*) AS n FROM sales WHERE city <> $$a'b$$", "dollar-quoted"},
      {"SELECT count(*) AS n FROM sales WHERE city <> E'a\\'b'", "escape string"},
      {"SELECT count(*) AS n FROM read_parquet('/etc/hostname')", "read_parquet() in FROM"},
      {"SELECT region, list_transform([qty], x -> x + 1) AS l FROM sales", "a lambda"},
      {"SELECT region, median(price) AS m FROM sales GROUP BY region", "MEDIAN() does not decompose"},
      {"SELECT region, sum(qty ORDER BY id) AS m FROM sales GROUP BY region", "ORDER BY inside sum()"},
      {"SELECT region, sum(DISTINCT qty) AS m FROM sales GROUP BY region", "SUM(DISTINCT …) does not decompose"},
      // An aggregate only in ORDER BY or HAVING is built by the partials.
      {"SELECT region FROM sales GROUP BY region ORDER BY count(*) DESC, region NULLS FIRST", ""},
      {"SELECT region, city FROM sales GROUP BY region, city HAVING sum(qty) > 6 AND count(*) > 2", ""},
      // Table names as DuckDB reads them: in any case, quoted or not.
      {"SELECT count(*) AS n FROM SALES", ""},
      {"SELECT count(*) AS n FROM \"Sales\" WHERE QTY > 1", ""},
      {"SELECT S.region, count(*) AS n FROM MAIN.SALES S GROUP BY S.region", ""},
      {"SELECT s.id, R.rname FROM Sales s JOIN REGIONS R ON s.rid = R.rid WHERE s.id < 6", ""},
      // A column named as a function is a column.
      {"SELECT id, now FROM (SELECT id, d AS now FROM sales) s WHERE now > DATE '2020-01-20'", ""},
      {"SELECT id, d AS now FROM sales ORDER BY now NULLS FIRST, id LIMIT 7", ""},
      // Intervals to the microsecond, in partials and in their merge.
      {"SELECT id, d::TIMESTAMP - TIMESTAMP '2020-01-01 00:00:00.000001' AS g FROM sales WHERE id < 9", ""},
      {"SELECT region, max(d::TIMESTAMP - TIMESTAMP '2020-01-01 00:00:00.000001') AS g, min(to_microseconds(id::BIGINT) "
       "- to_months(qty) + to_days(rid)) AS h FROM sales GROUP BY region",
       ""},
      {"SELECT to_days(qty) + to_microseconds(7) AS k, count(*) AS n FROM sales GROUP BY to_days(qty) + "
       "to_microseconds(7)",
       ""},
      // DuckDB binds a variance over what it binds the person's call over.
      {"SELECT variance(city) AS v FROM sales WHERE u IS NULL", "No function matches"},
      {"SELECT d, var_pop(d) AS v FROM sales WHERE price IN (1, 2, 3) GROUP BY d", "No function matches"},
  };
  std::vector<std::string> sqls;
  for (const auto& c : cases) sqls.push_back(c.sql);
  // Direct answers are fetched for the refused forms too. They are not compared, but they are
  // printed when such a form is answered after all, next to the answer that came out.
  const auto want = directAnswers(sqls);

  Circle c;
  const ScatterOpts opts = c.learn();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].sql);
    auto got = routeRun(c, cases[i].sql, opts);
    if (cases[i].refusal.empty()) {
      if (!got) {
        ADD_FAILURE() << got.error().Message();
        continue;
      }
      // The words ORDER BY anywhere in the text make the comparison ordered. That suits the
      // answered cases here, whose orders are total; a new one with ORDER BY inside a call or a
      // window, or with possible ties, would need another rule.
      EXPECT_EQ(compare(*got, want[i], cases[i].sql.find("ORDER BY") != std::string::npos ? Ordered : Unordered), "")
          << "got:  " << *got << "\nwant: " << want[i];
      continue;
    }
    if (got) {
      ADD_FAILURE() << "answered " << *got << "\nDuckDB: " << want[i];
      continue;
    }
    EXPECT_THAT(got.error().Message(), HasSubstr(cases[i].refusal));
    // A fitting reason is not enough: the whole message must also be free of the planner's own
    // names.
    EXPECT_FALSE(speaksPartialSQL(got.error().Message())) << got.error().Message();
  }
}

// ------------------------------------- generated, through the shape check
// A wider grammar than the planner's own: random clauses, functions DuckDB
// lists, quoting, joins in every position and names, among them forms the
// planner does not split. Through the route's shape check, every query is
// answered as DuckDB answers it or refused with a reason in the person's
// words.

// Functions of one argument DuckDB lists, by the kind of column they take.
struct Listed {
  // Function names sorted by where the grammar can use them. The grammar picks by index, so the
  // order inside each list is part of what a seed stands for.
  std::vector<std::string> text, number, aggregates;
};

// Reads the functions of one parameter from DuckDB's own list, leaving out those marked volatile,
// whose value may change from call to call and could not be compared. The fixed order of the rows
// matters: with the same seed and the same DuckDB program each shard must build the same queries.
Listed listedFunctions() {
  Listed out;
  auto rows = lake::duckJSON(
      lake::DuckdbBinary(), {},
      "SELECT function_name AS f, function_type AS t, parameter_types[1] AS p FROM duckdb_functions() "
      "WHERE len(parameters) = 1 AND function_type IN ('scalar', 'aggregate', 'macro') AND "
      "(stability IS NULL OR stability <> 'VOLATILE') AND function_name SIMILAR TO '[a-z_]+' AND "
      "parameter_types[1] IN ('VARCHAR', 'DOUBLE', 'INTEGER', 'BIGINT', 'ANY', 'T', NULL) "
      "GROUP BY ALL ORDER BY ALL");
  EXPECT_TRUE(rows) << rows.error().Message();
  if (!rows) return out;
  std::set<std::string> seen;
  for (const auto& r : *rows) {
    const std::string f = r["f"].get<std::string>(), t = r["t"].get<std::string>();
    const std::string p = r["p"].is_string() ? r["p"].get<std::string>() : "ANY";
    // One entry for each name, kind and parameter type. A scalar function with both a VARCHAR and
    // a DOUBLE form thus lands in both lists, while overloads of the same type add nothing.
    if (!seen.insert(f + "/" + t + "/" + p).second) continue;
    // Macros go with the aggregates, so that the grammar also writes them where an aggregate
    // stands.
    if (t == "aggregate" || t == "macro") {
      out.aggregates.push_back(f);
    } else if (p == "VARCHAR") {
      out.text.push_back(f);
    } else {
      out.number.push_back(f);
    }
  }
  return out;
}

class Grammar {
 public:
  // Keeps a reference to the lists, so they must outlive the grammar. Two objects with the same
  // seed and equal lists produce the same queries, which is how the shards agree without sharing
  // data.
  Grammar(uint32_t seed, const Listed& fns) : rng_(seed), fns_(fns) {}

  Query next() {
    // The FROM clause is drawn before anything else, because each column written later needs to
    // know which tables can be read and under what qualifier. Half of the draws are grouped
    // queries, and the rest are split evenly between plain rows, DISTINCT and stars.
    from_ = pickFrom();
    switch (pick(6)) {
      case 0:
      case 1:
      case 2:
        return grouped();
      case 3:
        return projection(false);
      case 4:
        return projection(true);
      default:
        return star();
    }
  }

 private:
  std::mt19937 rng_;
  const Listed& fns_;
  struct From {
    std::string text;
    std::string s, r;  // qualifiers of sales and regions columns; "-" when the table is not readable
  } from_;

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // True one time in `in`, which must be at least 1.
  bool chance(size_t in) { return pick(in) == 0; }
  template <typename T>
  const T& one(const std::vector<T>& v) {
    return v[pick(v.size())];
  }
  static std::string join(const std::vector<std::string>& v, const char* sep = ", ") {
    std::string out;
    for (const auto& x : v) out += (out.empty() ? "" : sep) + x;
    return out;
  }

  // A table's name as a person may write it; DuckDB reads every one alike.
  std::string spelt(std::string name) {
    // For sales this gives SALES, Sales, "sales" in quotes or, half of the time, the plain name.
    switch (pick(6)) {
      case 0:
        for (char& ch : name) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        return name;
      case 1:
        name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
        return name;
      case 2:
        return "\"" + name + "\"";
      default:
        return name;
    }
  }

  // Chooses the tables and how the rest of the query may speak of them. The list goes past what
  // the planner splits on purpose: comma joins, USING, full and right joins, and sales on the
  // right-hand side.
  From pickFrom() {
    switch (pick(12)) {
      case 0:
        return {spelt("sales"), "", "-"};
      case 1:
        return {"\"sales\" AS s", "s.", "-"};
      case 2:
        return {"main.sales s", "s.", "-"};
      case 3:
        return {"(SELECT * FROM sales WHERE qty > 1) s", "s.", "-"};
      case 4:
        return {"sales s, regions r", "s.", "r."};
      case 5:
        return {"sales s JOIN regions r USING (rid)", "s.", "r."};
      case 6:
      case 7: {
        const std::string kind = one(std::vector<std::string>{"JOIN", "INNER JOIN", "LEFT JOIN", "LEFT OUTER JOIN",
                                                              "SEMI JOIN", "ANTI JOIN", "RIGHT JOIN", "FULL JOIN"});
        // SEMI and ANTI joins pass on columns of their left table only. The right table is
        // therefore marked unreadable, so that most queries over such a join can still be bound.
        const bool rightGone = kind == "SEMI JOIN" || kind == "ANTI JOIN";
        const std::string left = spelt("sales");
        const std::string right = spelt("regions");
        return {left + " s " + kind + " " + right + " r ON s.rid = r.rid" + (chance(3) ? " AND r.zone = 'z1'" : ""),
                "s.",
                rightGone ? "-" : "r."};
      }
      case 8: {
        const std::string kind = one(std::vector<std::string>{"JOIN", "LEFT JOIN", "SEMI JOIN", "ANTI JOIN"});
        // Here regions stands on the left, so after a SEMI or ANTI join it is sales whose columns
        // are gone.
        const bool rightGone = kind == "SEMI JOIN" || kind == "ANTI JOIN";
        return {"regions r " + kind + " sales s ON s.rid = r.rid" + (chance(2) ? " AND s.qty > 2" : ""),
                rightGone ? "-" : "s.", "r."};
      }
      default:
        return {"sales", "", "-"};
    }
  }

  // A column of sales (or, with a join, of regions), spelt as a person
  // might: quoted, in another case, qualified.
  struct Col {
    std::string text;
    bool number;
  };
  // Picks a column that can be read under the current FROM and writes it in some spelling. Asking
  // for a number is a wish: if sales cannot be read, a text column of regions is returned all the
  // same, with its number flag false, and the callers go by that flag.
  Col col(bool numeric = false) {
    static const std::vector<Col> salesCols = {{"id", true},    {"region", false}, {"city", false},
                                               {"year", true},  {"price", true},   {"qty", true},
                                               {"u", false},    {"d", false},      {"rid", true}};
    static const std::vector<Col> regionCols = {{"rname", false}, {"zone", false}};
    Col c;
    std::string q;
    if (from_.r != "-" && !numeric && chance(4)) {
      c = one(regionCols);
      q = from_.r;
    } else {
      // Draws again until the column is numeric, if that was asked. The table has several numeric
      // columns, so the loop ends.
      do c = one(salesCols);
      while (numeric && !c.number);
      q = from_.s == "-" ? from_.r : from_.s;
      if (from_.s == "-") c = one(regionCols), c.number = false;
    }
    if (c.text == "rid" && !q.empty()) q = from_.s == "-" ? from_.r : from_.s;
    std::string name = c.text;
    // Only the column name is respelt, not the qualifier: region may become s."region", s.REGION
    // or s.Region. Five times in eight it stays as it is.
    switch (pick(8)) {
      case 0:
        name = "\"" + name + "\"";
        break;
      case 1:
        for (char& ch : name) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        break;
      case 2:
        name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
        break;
      default:
        break;
    }
    c.text = q + name;
    return c;
  }

  // One value per row, built around a random column. The column's kind picks the listed function
  // and the constants, for instance coalesce with 0 for a number and '-' for text, so that most
  // expressions bind.
  std::string scalar() {
    Col c = col();
    switch (pick(9)) {
      case 0:
        if (!c.number && !fns_.text.empty()) return one(fns_.text) + "(" + c.text + ")";
        if (c.number && !fns_.number.empty()) return one(fns_.number) + "(" + c.text + ")";
        return c.text;
      case 1:
        return c.number ? c.text + " * 2 + 1" : "upper(" + c.text + ")";
      case 2:
        return "coalesce(" + c.text + (c.number ? ", 0)" : ", '-')");
      case 3:
        return "CASE WHEN " + col(true).text + " > 3 THEN 'hi' ELSE 'lo' END";
      case 4:
        return c.text + "::VARCHAR";
      case 5:
        return chance(3) ? c.text + " COLLATE nocase" : c.text;
      default:
        return c.text;
    }
  }

  std::string aggregate(bool* exact) {
    static const std::vector<std::string> split = {"count", "sum", "avg", "min", "max", "stddev", "var_pop",
                                                   "stddev_pop", "var_samp", "bool_or", "bit_xor", "count_if",
                                                   "product", "fsum", "mean", "variance"};
    // One call in three takes a function from DuckDB's list, where many do not split; the others
    // come from the fixed list of names.
    std::string fn = chance(3) && !fns_.aggregates.empty() ? one(fns_.aggregates) : one(split);
    *exact = fn == "count" || fn == "bit_xor";
    if (fn == "count" && chance(3)) return "count(*)";
    // Most functions get a numeric column, since sum or avg over text would merely fail in DuckDB.
    // One time in five the rule is dropped, so that such failures occur as well.
    const Col c = col(fn != "min" && fn != "max" && fn != "count" && !chance(5));
    std::string arg = c.text;
    // These two need a condition, so the column is turned into one: a number is compared with 2,
    // anything else is tested for NULL.
    if (fn == "count_if" || fn == "bool_or") arg = c.text + (c.number ? " > 2" : " IS NULL");
    if (fn == "bit_xor") arg = col(true).text + "::INTEGER";
    std::string call;
    // Four of the fourteen draws write the call in an unusual way: with DISTINCT, with the
    // function name in quotes, with an order inside, or as a method on its argument. For qty and
    // sum the last gives qty.sum().
    switch (pick(14)) {
      case 0:
        call = fn + "(DISTINCT " + arg + ")";
        break;
      case 1:
        call = "\"" + fn + "\"(" + arg + ")";
        *exact = false;
        break;
      case 2:
        call = fn + "(" + arg + " ORDER BY " + col().text + ")";
        break;
      case 3:
        call = arg + "." + fn + "()";
        break;
      default:
        call = fn + "(" + arg + ")";
    }
    if (chance(5)) call += " FILTER (WHERE " + col(true).text + " > 2)";
    return call;
  }

  // Half of the queries have no filter. The subquery and random() join the choice only now and
  // then, as forms expected to be refused. Since random() stays below 1, random() < 2 holds for
  // every row, so the filter would not make an answer vary.
  std::string where() {
    if (chance(2)) return "";
    const Col c = col(true);
    std::vector<std::string> forms = {c.text + " > 3", c.text + " IS NOT NULL", col().text + " IS NULL",
                                      c.text + " BETWEEN 2 AND 40", c.text + " IN (1, 2, 3)",
                                      "NOT (" + c.text + " < 2)", c.text + " > 1 OR " + col().text + " IS NULL"};
    if (chance(8)) forms.push_back(c.text + " > (SELECT avg(qty) FROM sales)");
    if (chance(8)) forms.push_back("random() < 2");
    return " WHERE " + one(forms);
  }

  // The alias, if there is one, with its leading space. "V 0" needs its quotes because of the
  // blank, and the bare v has no number, so two items of one query can end up with the same name.
  std::string name(size_t i) {
    switch (pick(6)) {
      case 0:
        return " AS v" + std::to_string(i);
      case 1:
        return " AS \"V " + std::to_string(i) + "\"";
      case 2:
        return " v" + std::to_string(i);
      case 3:
        return chance(3) ? " AS v" : "";
      default:
        return "";
    }
  }

  // Appends the closing clauses. `total` comes in as whether the row order is fixed, and LIMIT is
  // added only then, as the rows kept would otherwise be arbitrary. An OFFSET on an unordered
  // query clears the flag, so the caller compares without order.
  std::string tail(bool* total, bool limitOk) {
    std::string t;
    if (chance(12)) t += " QUALIFY true";
    if (chance(14)) t += " USING SAMPLE 50%";
    if (limitOk && *total) {
      switch (pick(6)) {
        case 0:
          t += " LIMIT 4";
          break;
        case 1:
          t += " LIMIT 3 OFFSET 2";
          break;
        case 2:
          t += " OFFSET 5";
          break;
        default:
          break;
      }
    } else if (chance(10)) {
      t += " OFFSET 5";
      *total = false;
    }
    return t;
  }

  // Writes the keys first in the select list, so GROUP BY and ORDER BY can use positions 1 to nk,
  // followed by one to three aggregates. Keys are plain columns or, one time in three,
  // expressions.
  Query grouped() {
    std::vector<std::string> keys;
    const size_t nk = pick(3);
    for (size_t i = 0; i < nk; ++i) keys.push_back(chance(3) ? scalar() : col().text);
    std::vector<std::string> items;
    for (size_t i = 0; i < keys.size(); ++i) items.push_back(keys[i]);
    const size_t na = 1 + pick(3);
    bool allExact = true;
    for (size_t i = 0; i < na; ++i) {
      bool exact = false;
      std::string a = aggregate(&exact);
      allExact = allExact && exact;
      // Puts the aggregate inside arithmetic, so the merge has to finish the aggregate before it
      // can apply the factor.
      if (chance(6)) a = "(" + a + ") * 2";
      items.push_back(a + name(i));
    }
    std::string q = "SELECT " + join(items) + " FROM " + from_.text + where();
    if (!keys.empty()) {
      switch (pick(4)) {
        case 0: {
          std::vector<std::string> pos;
          for (size_t i = 0; i < keys.size(); ++i) pos.push_back(std::to_string(i + 1));
          q += " GROUP BY " + join(pos);
          break;
        }
        case 1:
          q += " GROUP BY ALL";
          break;
        case 2:
          q += chance(4) ? " GROUP BY ROLLUP (" + join(keys) + ")" : " GROUP BY " + join(keys);
          break;
        default:
          q += " GROUP BY " + join(keys);
      }
    } else if (chance(10)) {
      q += " GROUP BY ()";
    }
    if (chance(4)) q += one(std::vector<std::string>{" HAVING count(*) > 1", " HAVING sum(qty) > 3",
                                                     " HAVING max(price) IS NOT NULL", " HAVING avg(qty) > 1"});
    // A query without keys gives at most one row, which is in order by itself. With keys the flag
    // becomes true only once all of them are in ORDER BY; ordering by count(*) alone leaves ties
    // and does not set it.
    bool total = keys.empty();
    if (!keys.empty() && chance(2)) {
      std::vector<std::string> terms;
      for (size_t i = 0; i < keys.size(); ++i)
        terms.push_back(std::to_string(i + 1) + one(std::vector<std::string>{"", " DESC", " NULLS FIRST", " DESC NULLS LAST"}));
      q += " ORDER BY " + join(terms);
      total = true;
    } else if (chance(8)) {
      q += " ORDER BY count(*)";
    }
    // Keys of one group are unique, so ordering by them all is total; but
    // a key written twice or a COLLATE makes it not so.
    q += tail(&total, true);
    (void)allExact;
    // The text is searched as well, because total is also true for a query without keys. The words
    // may then come from an order inside an aggregate, which does no harm with a single row.
    return Query{q, total && q.find("ORDER BY") != std::string::npos ? Ordered : Unordered};
  }

  // Plain rows or DISTINCT rows, from the same items. Plain rows get the id of sales in front when
  // sales can be read, so that there is something to order them by.
  Query projection(bool distinct) {
    std::vector<std::string> items;
    const size_t n = 1 + pick(3);
    for (size_t i = 0; i < n; ++i) items.push_back(scalar() + name(i));
    std::string head = distinct ? (chance(6) ? "SELECT DISTINCT ON (" + col().text + ") " : "SELECT DISTINCT ") : "SELECT ";
    bool total = false;
    std::string q;
    if (!distinct && from_.s != "-") {
      // The id of a sales row is unique, and the joins keep it so.
      items.insert(items.begin(), from_.s + "id");
      q = head + join(items) + " FROM " + from_.text + where();
      if (chance(2)) {
        q += " ORDER BY " + from_.s + "id" + one(std::vector<std::string>{"", " DESC"});
        // An inner or left join that starts from regions, or a comma join, is not counted as
        // ordered by the id, so it is compared as a set of rows and gets no LIMIT.
        total = from_.text.find("regions r JOIN") == std::string::npos &&
                from_.text.find("regions r LEFT") == std::string::npos && from_.text.find(',') == std::string::npos;
      }
    } else {
      q = head + join(items) + " FROM " + from_.text + where();
      // DISTINCT removes equal rows, so an order over all the columns is taken as total.
      if (distinct && chance(3)) {
        q += " ORDER BY ALL";
        total = true;
      }
    }
    q += tail(&total, true);
    return Query{q, total ? Ordered : Unordered};
  }

  // Stars in four forms: with EXCLUDE, through COLUMNS, under DISTINCT and, twice as often, plain.
  // These queries are not given an order, so no LIMIT is allowed and the answer is compared
  // unordered.
  Query star() {
    std::string q;
    switch (pick(5)) {
      case 0:
        q = "SELECT * EXCLUDE (u) FROM " + from_.text;
        break;
      case 1:
        q = "SELECT max(COLUMNS('price|qty')) FROM " + from_.text;
        break;
      case 2:
        q = "SELECT DISTINCT * FROM " + from_.text;
        break;
      default:
        q = "SELECT * FROM " + from_.text;
    }
    q += where();
    bool total = false;
    q += tail(&total, false);
    return Query{q, Unordered};
  }
};

// The seed of the generated run: SCATTER_GRAMMAR_SEED when set, else fixed.
uint32_t grammarSeed() {
  // An empty variable counts as unset. The text is read as a decimal number and cut to 32 bits; a
  // text without digits gives 0, which is used as a seed like any other.
  if (const char* s = std::getenv("SCATTER_GRAMMAR_SEED"); s && *s) return uint32_t(std::strtoul(s, nullptr, 10));
  return 20261224;
}

// The generated queries run in this many tests, each on three nodes of its
// own (queries i with i % kGrammarShards == shard), so that they run side by
// side and each stays small on a busy machine.
constexpr size_t kGrammarShards = 20;

// Runs one slice of the generated queries in four stages: build the full list and take the slice,
// check each shape, get DuckDB's answers for those that pass, then run them on three nodes and
// sort the outcomes. Equal answers, refusals in plain words and failures on both sides are
// accepted; all else is a fault.
void runGrammarShard(size_t shard) {
  ScopedEnv wait("QUORL_REFRESH_WAIT", "0");
  const uint32_t seed = grammarSeed();
  SCOPED_TRACE(b::Sprintf("seed %d (rerun with SCATTER_GRAMMAR_SEED=%d)", int64_t(seed), int64_t(seed)));
  // SCATTER_GRAMMAR_QUERIES runs more of them, outside CI's time.
  size_t wanted = 3000;
  if (const char* n = std::getenv("SCATTER_GRAMMAR_QUERIES"); n && *n) wanted = std::strtoul(n, nullptr, 10);
  const Listed fns = listedFunctions();
  ASSERT_GT(fns.aggregates.size(), 50u);
  Grammar gen(seed, fns);
  std::vector<Query> all;
  std::set<std::string> seen;
  // Every shard builds all the queries and keeps its own part, so the seed, the count and the
  // function list must be the same in each. With 3000 queries and 20 shards this leaves 150 for
  // each.
  while (all.size() < wanted) {
    Query q = gen.next();
    if (seen.insert(q.sql).second) all.push_back(std::move(q));
  }
  std::vector<Query> queries;
  for (size_t i = shard; i < all.size(); i += kGrammarShards) queries.push_back(all[i]);

  // The shape of each, as the route checks it, eight at a time.
  std::vector<std::optional<std::string>> refusal(queries.size());
  std::vector<std::vector<KeptWhole>> whole(queries.size());
  {
    // The counter hands each index to one task, so no two tasks write the same element of refusal
    // or whole and no lock is needed. The tasks are declared after the counter and so destroyed
    // before it; the code below the block relies on their work being done by then.
    std::atomic<size_t> nextQ{0};
    std::vector<b::Task> tasks;
    for (int t = 0; t < 8; ++t)
      tasks.emplace_back([&] {
        for (size_t i; (i = nextQ++) < queries.size();) {
          auto shape = ShapeOfQuery(queries[i].sql);
          if (!shape)
            refusal[i] = shape.error().Message();
          else
            whole[i] = shape->Whole;
        }
      });
  }
  // Holds indexes into queries, not the queries themselves, so that results found by position in
  // this list can be put back at the right place.
  std::vector<size_t> passed;
  for (size_t i = 0; i < queries.size(); ++i)
    if (!refusal[i]) passed.push_back(i);

  // DuckDB's own answers to those that pass, in batches (a failing query
  // sends its batch one by one).
  std::vector<std::string> want(queries.size());
  // Batches of 25. The answer k of a batch belongs to passed[at + k]: in the second batch, k = 3
  // is passed[28]. Queries that did not pass keep an empty text in want, which is not read.
  for (size_t at = 0; at < passed.size(); at += 25) {
    std::vector<std::string> batch;
    for (size_t k = at; k < std::min(passed.size(), at + 25); ++k) batch.push_back(queries[passed[k]].sql);
    const auto got = directAnswers(batch);
    for (size_t k = 0; k < got.size(); ++k) want[passed[at + k]] = got[k];
  }

  Circle c;
  const ScatterOpts learnt = c.learn();
  std::mutex mu;
  // Refusals start with the queries stopped by the shape check; those the planner refuses later
  // are added below. From here on mu guards the counters and the list of faults, as four tasks
  // write to them.
  size_t equal = 0, refused = queries.size() - passed.size(), bothFailed = 0, rows = 0;
  std::vector<std::string> faults;
  {
    std::atomic<size_t> nextQ{0};
    std::vector<b::Task> tasks;
    for (int t = 0; t < 4; ++t)
      tasks.emplace_back([&] {
        for (size_t k; (k = nextQ++) < passed.size();) {
          const size_t i = passed[k];
          // A copy for each query, because the tables to keep whole differ and other tasks are
          // reading the shared options at the same moment.
          ScatterOpts opts = learnt;
          opts.KeepWhole = whole[i];
          auto got = ScatterRun(c.env(), queries[i].sql, opts);
          // Taken after the run, so the runs overlap and just the sorting of results is done one
          // at a time.
          std::lock_guard lk(mu);
          const bool directFailed = want[i].starts_with("error: ");
          // A run that fails is judged by its words first: the planner's own names make it a fault
          // even where DuckDB fails too. Otherwise it counts as failing on both sides or as a
          // refusal, depending on the direct answer.
          if (!got) {
            if (speaksPartialSQL(got.error().Message()))
              faults.push_back(queries[i].sql + "\n  refused in the planner's words: " + got.error().Message());
            else if (directFailed)
              ++bothFailed;
            else
              ++refused;
            continue;
          }
          // An answer where DuckDB gives an error is a fault in its own right, as there is nothing
          // it could be equal to.
          if (directFailed) {
            faults.push_back(queries[i].sql + "\n  answered where DuckDB fails: " + want[i]);
            continue;
          }
          const std::string diff = compare(*got, want[i], queries[i].compare);
          if (!diff.empty()) {
            faults.push_back(queries[i].sql + "\n  " + diff);
            continue;
          }
          ++equal;
          rows += RowsOf(*got).size();
        }
      });
  }
  for (size_t i = 0; i < queries.size(); ++i)
    if (refusal[i] && speaksPartialSQL(*refusal[i]))
      faults.push_back(queries[i].sql + "\n  refused in the planner's words: " + *refusal[i]);
  // Faults are gathered first and reported here, after the tasks, so each appears with its query
  // in one piece.
  for (const auto& f : faults) ADD_FAILURE() << f;
  std::printf("generated (seed %u, shard %zu): %zu queries: %zu equal (%zu rows), %zu refused, %zu failed as DuckDB "
              "fails\n",
              seed, shard, queries.size(), equal, rows, refused, bothFailed);
  // The grammar reaches both sides.
  EXPECT_GT(equal, queries.size() / 10);
  EXPECT_GT(refused, queries.size() / 10);
  EXPECT_TRUE(c.log.Has("gather: nodea -> ")) << c.log.All();
  EXPECT_TRUE(c.log.Has("gather: nodeb -> ")) << c.log.All();
}

// As with the smaller set, the tests must cover each number from 0 to kGrammarShards - 1 once. A
// shard without a test would leave 150 queries unrun with no sign of it.
TEST(ThreeNodes, AGeneratedGrammarIsAnsweredAsDuckDBOrRefusedInThePersonsWords0) { runGrammarShard(0); }
TEST(ThreeNodes, AGeneratedGrammarIsAnsweredAsDuckDBOrRefusedInThePersonsWords1) { runGrammarShard(1); }
TEST(ThreeNodes, AGeneratedGrammarIsAnsweredAsDuckDBOrRefusedInThePersonsWords2) { runGrammarShard(2); }
TEST(ThreeNodes, AGeneratedGrammarIsAnsweredAsDuckDBOrRefusedInThePersonsWords3) { runGrammarShard(3); }
TEST(ThreeNodes, AGeneratedGrammarIsAnsweredAsDuckDBOrRefusedInThePersonsWords4) { runGrammarShard(4); }
TEST(ThreeNodes, AGeneratedGrammarIsAnsweredAsDuckDBOrRefusedInThePersonsWords5) { runGrammarShard(5); }
TEST(ThreeNodes, AGeneratedGrammarIsAnsweredAsDuckDBOrRefusedInThePersonsWords6) { runGrammarShard(6); }
TEST(ThreeNodes, AGeneratedGrammarIsAnsweredAsDuckDBOrRefusedInThePersonsWords7) { runGrammarShard(7); }
TEST(ThreeNodes, AGeneratedGrammarIsAnsweredAsDuckDBOrRefusedInThePersonsWords8) { runGrammarShard(8); }
TEST(ThreeNodes, AGeneratedGrammarIsAnsweredAsDuckDBOrRefusedInThePersonsWords9) { runGrammarShard(9); }
TEST(ThreeNodes, AGeneratedGrammarIsAnsweredAsDuckDBOrRefusedInThePersonsWords10) { runGrammarShard(10); }
TEST(ThreeNodes, AGeneratedGrammarIsAnsweredAsDuckDBOrRefusedInThePersonsWords11) { runGrammarShard(11); }
TEST(ThreeNodes, AGeneratedGrammarIsAnsweredAsDuckDBOrRefusedInThePersonsWords12) { runGrammarShard(12); }
TEST(ThreeNodes, AGeneratedGrammarIsAnsweredAsDuckDBOrRefusedInThePersonsWords13) { runGrammarShard(13); }
TEST(ThreeNodes, AGeneratedGrammarIsAnsweredAsDuckDBOrRefusedInThePersonsWords14) { runGrammarShard(14); }
TEST(ThreeNodes, AGeneratedGrammarIsAnsweredAsDuckDBOrRefusedInThePersonsWords15) { runGrammarShard(15); }
TEST(ThreeNodes, AGeneratedGrammarIsAnsweredAsDuckDBOrRefusedInThePersonsWords16) { runGrammarShard(16); }
TEST(ThreeNodes, AGeneratedGrammarIsAnsweredAsDuckDBOrRefusedInThePersonsWords17) { runGrammarShard(17); }
TEST(ThreeNodes, AGeneratedGrammarIsAnsweredAsDuckDBOrRefusedInThePersonsWords18) { runGrammarShard(18); }
TEST(ThreeNodes, AGeneratedGrammarIsAnsweredAsDuckDBOrRefusedInThePersonsWords19) { runGrammarShard(19); }

// ------------------------------------------------------ possession refresh

// A peer that takes connections and answers nothing until told.
struct Stall {
  std::unique_ptr<stream::Listener> ln;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<stream::ConnPtr> held;
  b::Task task;
  Stall() {
    auto l = stream::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    ln = std::move(*l);
    // The task accepts connections for as long as the listener is open and keeps each one without
    // reading from it, so the other side goes on waiting for its reply. It ends when Accept stops
    // returning a connection.
    task = b::Task([this] {
      while (auto c = ln->Accept()) {
        std::lock_guard lk(mu);
        held.push_back(*c);
        cv.notify_all();
      }
    });
  }
  // Returns once at least one connection is held, or at once if that has already happened.
  void awaitOne() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !held.empty(); });
  }
  // Closes what is held, which ends the wait on the other side with a broken connection instead of
  // an answer. Connections accepted afterwards are held again.
  void release() {
    std::lock_guard lk(mu);
    for (auto& c : held) (void)c->Close();
    held.clear();
  }
  ~Stall() {
    (void)ln->Close();
    // The order matters: closing the listener ends the accept loop, the join makes sure nothing
    // more is added, and only then are the remaining connections closed.
    task.Join();
    release();
  }
};

TEST(Refresh, OutlivesTheRunButNeitherItsLogNorTheStore) {
  auto node = std::make_unique<Local>();
  ScopedEnv noDuck("QUORL_DUCKDB", "/nonexistent/duckdb");
  // The run waits 20 milliseconds for the peers and then goes on with what it knows. The peer here
  // never replies, so the run returns while the refresh is still under way.
  ScopedEnv wait("QUORL_REFRESH_WAIT", "20");
  Stall stall;
  Store other = Store::New("stalled");
  repo::PeerInfo p;
  p.NodeID = other.ID();
  p.Host = "127.0.0.1";
  p.Port = stall.ln->Port();
  p.Name = "stalled";
  ASSERT_TRUE(node->st.R->RememberPeer(p));

  ScatterOpts opts;
  opts.Explain = true;
  // SkipSync is left off, since the refresh is the subject. The explanation succeeds without the
  // silent peer, because this node holds all members itself.
  auto text = ScatterRun(node->env(), "SELECT count(*) FROM sales", opts);
  ASSERT_TRUE(text) << text.error().Message();
  stall.awaitOne();  // the refresh is still talking to the peer

  std::atomic<bool> closed{false};
  // Closing runs in a task of its own because it is expected to block, and this thread has to
  // release the peer that it is waiting for.
  b::Task closing([&] {
    (void)node->st.R->Close();
    closed = true;
  });
  // The close cannot end while the refresh task holds the store; once the
  // peer hangs up, the task ends and the close completes.
  EXPECT_FALSE(closed.load());
  stall.release();
  closing.Join();
  EXPECT_TRUE(closed.load());
  // The refresh ended after the run had returned. Its outcome must not be written to the log of
  // that run, which the caller may have given up by then.
  EXPECT_FALSE(node->log.Has("sync stalled")) << node->log.All();
}

// ------------------------------------------------------- memory recovery

TEST(MemoryRecovery, FiguresAndKnobs) {
  struct Failure {
    const char* name;
    b::Error err;
    bool oom;
  } failures[] = {
      {"DuckDB's own", b::Errorf("Out of Memory Error: could not allocate block of size 256.0 KiB"), true},
      {"any letter case", b::Errorf("INTERNAL Error: Failed To Allocate 4 GiB"), true},
      {"the guard's text from a peer",
       b::Errorf("duckdb: killed after passing 1.0 GB of private memory on this node (peak 1.1 GB)"), true},
      {"the guard's kill, whatever the text", b::Error::Wrap("partial ended", lake::ErrDuckKilled), true},
      {"a time-out", b::Error::Wrap("duckdb: timed out after 1s", lake::ErrDuckTimedOut), false},
      {"another failure", b::Errorf("boom"), false},
      {"no error", b::Error(), false},
  };
  // A failure counts as one of memory by its wording, in any letter case, or by the kill error
  // wrapped inside it, whatever the text says. The wording matters for peers, whose errors arrive
  // as text. A time-out is a wrapped DuckDB error too, but must not count.
  for (const auto& c : failures) EXPECT_EQ(isMemoryFailure(c.err), c.oom) << c.name;

  struct Caps {
    const char* name;
    std::vector<int64_t> loads;
    const char* factor;
    int64_t base, cap;
  } caps[] = {
      {"loads 5 and 6", {5, 6, 0}, nullptr, 6, 18},
      {"rounded up", {1, 2}, nullptr, 2, 6},
      {"nobody busy", {0, 0}, nullptr, 0, 1},
      {"factor 1 still leaves room", {4}, "1", 4, 5},
      {"factor trimmed", {2, 2}, " 2.5 ", 2, 5},
      {"factor below 1", {5, 6}, "0.5", 6, 18},
      {"factor not a number", {5, 6}, "lots", 6, 18},
  };
  // The default factor is 3, so loads 5 and 6 with an idle node give a base of 6 and a cap of 18.
  // With factor 1 the product 4 would leave no room, so the cap is 5; with no load at all it is 1.
  // A factor below 1 or one that is no number falls back to 3.
  for (const auto& c : caps) {
    ScopedEnv f("QUORL_ABSORB_FACTOR", c.factor);
    const recoveryCaps got = recoveryCapsFor(c.loads, absorbFactor());
    EXPECT_EQ(got.baseLoad, c.base) << c.name;
    EXPECT_EQ(got.absorbCap, c.cap) << c.name;
  }

  struct Share {
    int64_t failed;
    const char* max;
    int64_t cap;
  } shares[] = {{7, nullptr, 4}, {1, nullptr, 1}, {0, nullptr, 1}, {8, nullptr, 4},
                {7, " 2 ", 2}, {7, "0", 4},       {7, "two", 4},   {7, "-3", 4}};
  // By default one peer may take half of the failed members, rounded up and at least one: 7 gives
  // 4, 8 gives 4, and 0 gives 1. A positive limit from the environment is used after trimming;
  // zero, a negative number or a word is ignored.
  for (const auto& c : shares) {
    ScopedEnv m("QUORL_PEER_SHARE_MAX", c.max);
    EXPECT_EQ(shareCapFor(c.failed), c.cap) << c.failed << " " << (c.max ? c.max : "unset");
  }
  EXPECT_EQ(evacBudgetFor(3), 24);

  for (const char* name : {"QUORL_SPLIT_ON_OOM", "QUORL_NEGOTIATE", "QUORL_FETCH_ON_DEMAND", "QUORL_SPLIT_HANDOFF"}) {
    auto on = [&] {
      return std::string(name) == "QUORL_SPLIT_ON_OOM"      ? splitOnOOM()
             : std::string(name) == "QUORL_NEGOTIATE"       ? negotiateBids()
             : std::string(name) == "QUORL_FETCH_ON_DEMAND" ? fetchOnDemand()
                                                            : splitHandoff();
    };
    // Only the exact text "0" turns a switch off. An empty value, "false" and even a 0 with a
    // blank before it leave it on.
    for (const char* v : {static_cast<const char*>(nullptr), "1", "", " 0", "false"}) {
      ScopedEnv e(name, v);
      EXPECT_TRUE(on()) << name << "=" << (v ? v : "unset");
    }
    ScopedEnv off(name, "0");
    EXPECT_FALSE(on()) << name;
  }
}

TEST(MemoryRecovery, SplitJobViewsKeepsBroadcastViewsWhole) {
  const std::set<std::string> broadcast = {"regions"};
  const partial::ViewSpec regions{"regions", {"r1"}, {}, "", {}};
  const partial::ViewSpec sales{"sales", {"a", "b", "c", "d", "e"}, {"/x.parquet"}, "k", {{"a", "h:1"}}};
  // Five members are cut at 5 / 2, so the first half gets a and b and the second c, d and e. The
  // key goes with both halves, while Paths and From are emptied, as they described the undivided
  // job. The broadcast view is repeated in full, since each half joins against all of it.
  auto [a, bb] = splitJobViews({sales, regions}, broadcast);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(bb.size(), 2u);
  EXPECT_EQ(a[0].Hashes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(bb[0].Hashes, (std::vector<std::string>{"c", "d", "e"}));
  for (const auto* half : {&a, &bb}) {
    EXPECT_EQ((*half)[0].Key, "k");
    EXPECT_TRUE((*half)[0].Paths.empty());
    EXPECT_TRUE((*half)[0].From.empty());
    EXPECT_EQ((*half)[1].View, "regions");
    EXPECT_EQ((*half)[1].Hashes, regions.Hashes);
  }
  // The halves follow the views in order: the cut may fall between them.
  const partial::ViewSpec t{"t", {"1", "2"}, {}, "", {}}, u{"u", {"3", "4", "5"}, {}, "", {}};
  // Two and three members make five, and the cut after two falls exactly between the views. Each
  // half then has one view, and no view with an empty list is left in either.
  auto [c, d] = splitJobViews({t, u}, broadcast);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].View, "t");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Hashes, (std::vector<std::string>{"3", "4", "5"}));
  // One member, broadcast members not counted: nothing to split.
  auto [e, f] = splitJobViews({partial::ViewSpec{"sales", {"a"}, {}, "", {}}, regions}, broadcast);
  // Two empty results are the sign that a job cannot be made smaller. The caller has to treat that
  // as a failure and not run two empty jobs.
  EXPECT_TRUE(e.empty());
  EXPECT_TRUE(f.empty());
}

// Carries the wording by which a memory failure is recognised, so a scripted failure sets off the
// same recovery as a real one.
constexpr const char* kOOM = "Out of Memory Error: failed to allocate data of size 32.0 KiB (95.4 MiB/95.3 MiB used)";

// Counts the members that can be divided among jobs. The view regions goes along whole with every
// job, so it would blur the job sizes that the tests compare.
int64_t scatterMembers(const std::vector<partial::ViewSpec>& views) {
  int64_t n = 0;
  for (const auto& v : views)
    if (v.View != "regions") n += int64_t(v.Hashes.size());
  return n;
}

// This node's partials, run for real unless a job of at least `oomAtLeast`
// members is to run out of memory (at most `failures` times, when set).
struct FakeLocal {
  struct Call {
    int64_t members = 0, threads = 0;
    std::map<std::string, std::string> from;
    bool failed = false;
    // Orders calls by size and threads alone, because jobs run side by side and their order of
    // arrival is not fixed. Tests can then compare the sorted list with a written one.
    bool operator<(const Call& o) const { return std::tie(members, threads) < std::tie(o.members, o.threads); }
  };
  std::mutex mu;
  std::vector<Call> calls;
  int64_t failed = 0;
  // Replaces the process-wide runner for as long as this object lives. With oomAtLeast at 0 no job
  // fails; with failures at 0 there is no limit to the number of failing jobs. The replacement
  // points to this object, so it must outlive every run that uses it.
  FakeLocal(int64_t oomAtLeast, int64_t failures) {
    SetLocalPartialRunner([this, oomAtLeast, failures](repo::Repo& store, const std::vector<partial::ViewSpec>& views,
                                                       std::string_view sql, const std::string& out,
                                                       int64_t threads) -> b::Result<partial::PartialResult> {
      Call c{scatterMembers(views), threads, {}, false};
      for (const auto& v : views) c.from.insert(v.From.begin(), v.From.end());
      {
        // Several jobs may enter at once. The decision to fail and the count of failures are taken
        // under one lock, so a limit of one failure cannot be passed by two jobs.
        std::lock_guard lk(mu);
        c.failed = oomAtLeast > 0 && c.members >= oomAtLeast && (failures == 0 || failed < failures);
        if (c.failed) ++failed;
        calls.push_back(c);
      }
      if (c.failed) {
        // Leaves a broken output file behind, as an interrupted job might. If the recovery ever
        // gathered it, the final answer would be wrong or the merge would fail.
        std::ofstream(out) << "half a file";
        return b::Failf("%s", kOOM);
      }
      return partial::RunPartialToFile(store, views, sql, out, threads);
    });
  }
  // Puts the real runner back. Declared after the node in the tests, this object goes first, so
  // the runner is restored before the stores close.
  ~FakeLocal() { SetLocalPartialRunner(nullptr); }
  std::vector<Call> sorted() {
    std::lock_guard lk(mu);
    auto out = calls;
    std::stable_sort(out.begin(), out.end());
    return out;
  }
};

// A peer on the secure wire serving partials and bids as a test scripts
// them: its partials of at least `oomAtLeast` members run out of memory;
// its bids take `take` (none: the peer has no estimator, as a node that
// serves no SQL); with `stall` a bid never answers until the peer goes away.
// It seeds its blobs to the nodes that prove their id.
struct ScriptedPeer {
  int64_t oomAtLeast = 0;
  bool retryable = false;
  // Without a value no estimate hook is installed at all, which differs from 0: a peer with 0 is
  // asked and declines.
  std::optional<int64_t> take;
  bool stall = false;
  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  std::vector<int64_t> asked;  // n of each bid
  std::vector<int64_t> ran;    // members of each partial
  std::shared_ptr<xfer::SeedResolver> seeds;
  sync::testing::Node n;  // last: its hooks use everything above

  ScriptedPeer(int64_t oom, std::optional<int64_t> bidTake, bool stalls = false)
      : oomAtLeast(oom), take(bidTake), stall(stalls), n("scripted", true, [this](sync::Server& srv) {
      // The resolver is looked up on each request, since it is created in the constructor's body,
      // when the node and its store exist, and not yet at the time the hook is installed.
      srv.ResolveFile = [this](const sync::InfoHash& ih) { return seeds->Resolve(ih); };
      srv.SeedAllowed = [](const std::string&) { return false; };
      srv.SeedAllowedID = [](const std::string&) { return true; };
      // Installs the real handler, which is then kept in `real` and wrapped. The wrapper has to
      // come second; the other way round the real handler would replace the script.
      partial::ServePartial(srv, n.st.R);
      auto real = srv.OnQuery;
      srv.OnQuery = [this, real](const std::string& sql, const std::vector<sync::ViewSpec>& views, int64_t threads) {
        int64_t members = 0;
        for (const auto& v : views)
          if (v.View != "regions") members += int64_t(v.Hashes.size());
        {
          std::lock_guard lk(mu);
          ran.push_back(members);
        }
        // The failure is returned before any member is looked up, so a test can claim members for
        // this peer that its store does not have. The retryable flag tells the coordinator whether
        // other holders may be tried.
        if (oomAtLeast > 0 && members >= oomAtLeast) return sync::QueryOutcome{{}, 0, retryable, b::Errorf("%s", kOOM)};
        return real(sql, views, threads);
      };
      if (take)
        srv.OnEstimate = [this](const std::string&, int64_t k, int64_t) {
          std::unique_lock lk(mu);
          asked.push_back(k);
          // Waits on the condition, which frees the mutex meanwhile, so other hooks are not held
          // up by a stalled bid.
          if (stall) cv.wait(lk, [&] { return closing; });
          return sync::EstimateAnswer{*take, 0.5};
        };
    }) {
    seeds = xfer::NewSeedResolver(n.st.R);
  }
  // Runs before the members are destroyed. It wakes a bid that is still stalled, so the node,
  // which is taken down next, has no hook left waiting on this object.
  ~ScriptedPeer() {
    {
      std::lock_guard lk(mu);
      closing = true;
      cv.notify_all();
    }
  }
  std::shared_ptr<repo::Repo> store() { return n.st.R; }
  std::vector<int64_t> bids() {
    std::lock_guard lk(mu);
    return asked;
  }
};

// The files left in a store's spill folder.
size_t spillFiles(const repo::Repo& r) {
  // A folder that does not exist counts as zero files. After a run the count should be zero on all
  // nodes, failed jobs included.
  size_t k = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(r.Root + "/tmp", ec); !ec && it != fs::directory_iterator(); ++it) ++k;
  return k;
}

// The coordinator `node` knows `peer` as "peer", holding `held` of its
// members (the peer keeps its own copies of them).
void holdsOnPeer(Local& node, ScriptedPeer& peer, const std::vector<size_t>& held) {
  // Stores real copies on the peer and then records exactly those hashes as held. The secure wire
  // is marked in the record. Since this is a helper, a failed ASSERT ends it but not the calling
  // test.
  std::vector<std::string> hashes;
  for (size_t i : held) hashes.push_back(add(*peer.store(), files().members[i]));
  repo::PeerInfo p;
  p.NodeID = peer.n.st.ID();
  p.Host = "127.0.0.1";
  p.Port = peer.n.Port();
  p.Name = "peer";
  p.WireTls = 1;
  ASSERT_TRUE(node.st.R->RememberPeer(p));
  ASSERT_TRUE(node.st.R->StorePeerBlobs(p.NodeID, hashes));
}

// Who ran what after a recovery, and what was logged, in the recovery's
// order: the same job at fewer threads, then its members moved away, then
// its halves. Every answer is DuckDB's own.
TEST(MemoryRecovery, RetryThenEvacuationThenSplit) {
  using Call = FakeLocal::Call;
  const std::string query = "SELECT region, count(*) AS n, sum(qty) AS q FROM sales GROUP BY region";
  const std::string want = directAnswers({query})[0];
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    // The smallest job that runs out of memory on this node. The query groups all six members, so
    // 6 fails the whole share of a lone node, 3 fails its half beside a peer, and 0 lets
    // everything pass.
    int64_t localOOM = 6, localFailures = 0;
    bool wideKey = false;
    // The peer, when there is one: the members it holds, and its script.
    std::vector<size_t> peerHolds;
    // A peer that shares the work gets half of the members at first, which is why the local list
    // then begins with a job of 3 instead of 6.
    bool withPeer = false;
    int64_t peerOOM = 0;
    std::optional<int64_t> take;
    bool stall = false;
    // A traced example, with jobs of two or more failing: 6 is cut into 3 and 3, each 3 into 1 and
    // 2, and each 2 into 1 and 1. That makes one call of 6, two of 3, two of 2 and six of 1,
    // eleven in all. The second figure is the thread count passed to the runner: 0 in a first
    // attempt, 2 under the learned cap.
    std::vector<std::pair<int64_t, int64_t>> localCalls;  // (members, threads), sorted
    std::vector<std::string> logged;
    std::vector<std::string> absent;
    // The members offered in each bid. With three failed members a peer may take two per bid, half
    // of three rounded up, so although it would take 5 it is asked for 3 and then for the 1 that
    // is left. With a share of one the bids are 3, 2 and 1.
    std::vector<int64_t> bidsAsked;
    std::map<std::string, int64_t> parts;  // members per executor
  } cases[] = {
      {"first failure retried at 2 threads",
       {},
       6, 1, false, {}, false, 0, std::nullopt, false,
       {{6, 0}, {6, 2}},
       {"learned: local ran out of memory — retrying the whole query at 2 thread(s)"},
       {"split:", "evacuate:"}, {}, {{"local", 6}}},
      {"a second failure, with nobody to take the work, is split",
       {},
       6, 0, false, {}, false, 0, std::nullopt, false,
       {{3, 2}, {3, 2}, {6, 0}, {6, 2}},
       {"learned: local ran out of memory", "split: local ran out of memory — retrying its share as two halves\n"},
       {"evacuate:"}, {}, {{"local", 6}}},
      {"already at the learned cap: straight on, at that cap",
       {},
       6, 0, true, {}, false, 0, std::nullopt, false,
       {{3, 2}, {3, 2}, {6, 2}},
       {"split: local ran out of memory — retrying its share as two halves\n"},
       {"learned:", "evacuate:"}, {}, {{"local", 6}}},
      {"halves split again until they fit",
       {{"QUORL_WIDEKEY_THREADS", "0"}},
       2, 0, false, {}, false, 0, std::nullopt, false,
       {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {2, 0}, {2, 0}, {3, 0}, {3, 0}, {6, 0}},
       {"split: local ran out of memory"},
       {"learned:"}, {}, {{"local", 6}}},
      {"a peer's bids take the members, two at a time",
       {{"QUORL_WIDEKEY_THREADS", "0"}},
       3, 0, false, {0, 1, 2, 3, 4, 5}, true, 0, 5, false,
       {{3, 0}},
       {"evacuate: local (0.00/s) ran out of memory — moved 3 member(s) to peer@?, 0 stayed (bids 2 ok / 0 "
        "declined)\n"},
       {"split:"}, {3, 1}, {{"peer", 6}}},
      {"a share cap of 1: one member per bid",
       {{"QUORL_WIDEKEY_THREADS", "0"}, {"QUORL_PEER_SHARE_MAX", "1"}},
       3, 0, false, {0, 1, 2, 3, 4, 5}, true, 0, 5, false,
       {{3, 0}},
       {"moved 3 member(s) to peer@?, 0 stayed (bids 3 ok / 0 declined)"},
       {"split:"}, {3, 2, 1}, {{"peer", 6}}},
      {"bids of 0 are declined; the members are handed off",
       {{"QUORL_WIDEKEY_THREADS", "0"}},
       3, 0, false, {0, 1, 2, 3, 4, 5}, true, 0, 0, false,
       {{3, 0}},
       {"moved 3 member(s) to peer@?, 0 stayed (bids 0 ok / 6 declined)"},
       {"split:"}, {3, 1, 2, 1, 1, 1}, {{"peer", 6}}},
      {"a peer without an estimator declines every bid",
       {{"QUORL_WIDEKEY_THREADS", "0"}},
       3, 0, false, {0, 1, 2, 3, 4, 5}, true, 0, std::nullopt, false,
       {{3, 0}},
       {"moved 3 member(s) to peer@?, 0 stayed (bids 0 ok / 6 declined)"},
       {"split:"}, {}, {{"peer", 6}}},
      {"a bid that times out is declined",
       {{"QUORL_WIDEKEY_THREADS", "0"}, {"QUORL_BID_TIMEOUT_MS", "50"}},
       3, 0, false, {0, 1, 2, 3, 4, 5}, true, 0, 5, true,
       {{3, 0}},
       {"moved 3 member(s) to peer@?, 0 stayed (bids 0 ok / 6 declined)"},
       {"split:"}, {}, {{"peer", 6}}},
      {"QUORL_NEGOTIATE=0: hand-off only, no bid asked",
       {{"QUORL_WIDEKEY_THREADS", "0"}, {"QUORL_NEGOTIATE", "0"}},
       3, 0, false, {0, 1, 2, 3, 4, 5}, true, 0, 5, false,
       {{3, 0}},
       {"moved 3 member(s) to peer@?, 0 stayed (bids 0 ok / 6 declined)"},
       {"split:"}, {}, {{"peer", 6}}},
      // This node runs 0, 2 and 4; the peer lacks 0, so 0 stays and, with
      // it, 2 and 4 that the peer could have taken one by one. The split
      // then hands the half of 2 and 4 over whole.
      {"hand-off stops at the first member nobody else holds",
       {{"QUORL_WIDEKEY_THREADS", "0"}, {"QUORL_NEGOTIATE", "0"}},
       3, 0, false, {1, 2, 3, 4, 5}, true, 0, 5, false,
       {{1, 0}, {3, 0}},
       {"split: local ran out of memory — retrying its share as two halves -> local, peer\n"},
       {"evacuate:"}, {}, {{"local", 1}, {"peer", 5}}},
      {"QUORL_SPLIT_HANDOFF=0: halves stay where they failed",
       {{"QUORL_WIDEKEY_THREADS", "0"}, {"QUORL_NEGOTIATE", "0"}, {"QUORL_SPLIT_HANDOFF", "0"}},
       3, 0, false, {0, 1, 2, 3, 4, 5}, true, 0, 5, false,
       {{1, 0}, {2, 0}, {3, 0}},
       {"split: local ran out of memory — retrying its share as two halves\n"},
       {"evacuate:"}, {}, {{"local", 3}, {"peer", 3}}},
      // The peer holds 3, 4 and 5 alone and runs out of memory; this node
      // bids for them one at a time and pulls each from the peer.
      {"members pulled on demand from the peer that failed",
       {{"QUORL_WIDEKEY_THREADS", "0"}},
       0, 0, false, {3, 4, 5}, true, 3, 0, false,
       {{3, 0}, {3, 0}},
       {"evacuate: peer (0.00/s) ran out of memory — moved 3 member(s), 3 pulled to local@",
        "/s, 0 stayed (bids 3 ok / 0 declined)\n"},
       {"split:"}, {}, {{"local", 6}}},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // The settings are held by pointer so that they last to the end of this case; they are undone
    // before the next one starts.
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    std::unique_ptr<ScriptedPeer> peer;
    if (c.withPeer) peer = std::make_unique<ScriptedPeer>(c.peerOOM, c.take, c.stall);
    std::vector<repo::SchemaCol> schema;
    // A recorded text column as the group key makes the run start at the lower thread count. The
    // retry at fewer threads has then nothing left to try and is passed over.
    if (c.wideKey) schema.push_back({"region", "VARCHAR"});
    // A failing peer holds its members alone.
    auto node = std::make_unique<Local>(schema, c.peerOOM > 0 ? peer->store().get() : nullptr);
    if (peer) holdsOnPeer(*node, *peer, c.peerHolds);
    // What this node lacks it knows of from the peer's catalogue.
    if (c.peerOOM > 0) lake::testing::Learn(*node->st.R, *peer->store());
    // Installed after the set-up and before the run. From here on every local partial of this case
    // is counted and may be made to fail.
    FakeLocal fake(c.localOOM, c.localFailures);
    ScatterOpts opts;
    opts.Json = true;
    opts.SkipSync = true;
    auto got = ScatterRun(node->env(), query, opts);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message() << "\n" << node->log.All();
    // The answer is checked in each case, so a recovery that lost a member or ran one twice is
    // caught even if the log and the calls look right.
    EXPECT_EQ(Differs(RowsOf(*got), RowsOf(want), Unordered), "") << c.name;
    const std::string all = node->log.All();
    for (const auto& line : c.logged) EXPECT_THAT(all, HasSubstr(line)) << c.name;
    for (const auto& line : c.absent) EXPECT_THAT(all, ::testing::Not(HasSubstr(line))) << c.name;
    std::vector<std::pair<int64_t, int64_t>> calls;
    for (const Call& call : fake.sorted()) calls.emplace_back(call.members, call.threads);
    EXPECT_EQ(calls, c.localCalls) << c.name << "\n" << all;
    if (c.peerOOM > 0) {
      // The second job named where to pull each of its members from.
      const std::string at = b::Sprintf("127.0.0.1:%d", peer->n.Port());
      // Members 3 to 5 are with the peer alone, so the job that moved here has to carry the peer's
      // address for each of them. All three in one map show that the single bids ended up in one
      // job.
      std::map<std::string, std::string> want;
      for (size_t i = 3; i < 6; ++i) want[node->sales[i]] = at;
      const auto sorted = fake.sorted();
      EXPECT_TRUE(std::any_of(sorted.begin(), sorted.end(), [&](const Call& call) { return call.from == want; }))
          << c.name;
    }
    // With a stalled peer the bids that arrive depend on timing, so they are not compared; the
    // declined count in the log covers that case.
    if (peer && !c.stall) { EXPECT_EQ(peer->bids(), c.bidsAsked) << c.name; }
    ASSERT_EQ(node->parts.size(), 1u) << c.name;
    std::map<std::string, int64_t> parts;
    for (const auto& p : node->parts[0]) {
      // Moved members count for the executor that ran them in the end, so the figures add up to
      // six in each case.
      parts[p.Name] = p.Members;
      EXPECT_EQ(p.Err, "") << c.name << ": " << p.Name;
    }
    EXPECT_EQ(parts, c.parts) << c.name;
    EXPECT_THAT(runFolders(), ::testing::IsEmpty()) << c.name;
    EXPECT_EQ(spillFiles(*node->st.R), 0u) << c.name;
    if (peer) { EXPECT_EQ(spillFiles(*peer->store()), 0u) << c.name; }
  }
}


// Memory failures that nothing can turn into new jobs fail the run as any
// other failure of their executor would.
TEST(MemoryRecovery, WhatCannotBeSplitFailsTheRun) {
  const std::string query = "SELECT region, count(*) AS n FROM sales GROUP BY region";
  const std::string ghost = b::Sha256Hex("on the scripted peer only");
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    int64_t localOOM = 0;
    bool peerOnly = false;  // the one member is the peer's alone
    bool retryable = false;
    std::string err;  // the start of the message
    // A job that fails at first is tried once more at fewer threads, which makes two calls. With
    // recovery switched off there is just the first. The counts for the peer follow the same rule,
    // hence {1, 1}.
    size_t localCalls = 0;
    std::vector<int64_t> peerRan;
  } cases[] = {
      {"a single member on this node", {}, 1, false, false, std::string("local partial failed: ") + kOOM, 2, {}},
      {"recovery switched off", {{"QUORL_SPLIT_ON_OOM", "0"}}, 1, false, false,
       std::string("local partial failed: ") + kOOM, 1, {}},
      {"a single member on a peer, not retryable", {{"QUORL_FETCH_ON_DEMAND", "0"}}, 0, true, false,
       std::string("peer: ") + kOOM, 0, {1, 1}},
      {"a single member on a peer, retryable", {{"QUORL_FETCH_ON_DEMAND", "0"}}, 0, true, true,
       "member " + ghost.substr(0, 10) + " of \"sales\" was lost with peer — no surviving holder (peer failed: " +
           kOOM + ")",
       0, {1, 1}},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    Local node;
    // This peer runs out of memory with a single member and bids nothing, so it is no help to this
    // node and fails whatever it is given itself.
    ScriptedPeer peer(1, 0);
    // Changes how the same failure ends. Not retryable, it is reported as the peer's own error;
    // retryable, the run looks for another holder, finds none and names the lost member.
    peer.retryable = c.retryable;
    repo::PeerInfo p;
    p.NodeID = peer.n.st.ID();
    p.Host = "127.0.0.1";
    p.Port = peer.n.Port();
    p.Name = "peer";
    ASSERT_TRUE(node.st.R->RememberPeer(p));
    ASSERT_TRUE(node.st.R->StorePeerBlobs(p.NodeID, {ghost}));
    FakeLocal fake(c.localOOM, 0);
    ScatterOpts opts;
    opts.Json = true;
    opts.SkipSync = true;
    // One member only, so splitting gives nothing. The hash that belongs to the peer is not in its
    // store either; the scripted failure comes before the peer would look for it.
    opts.MembersByView = {{"sales", {c.peerOnly ? ghost : node.sales[0]}}};
    auto got = ScatterRun(node.env(), query, opts);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.err)) << c.name << "\n" << node.log.All();
    EXPECT_EQ(fake.sorted().size(), c.localCalls) << c.name;
    {
      std::lock_guard lk(peer.mu);
      EXPECT_EQ(peer.ran, c.peerRan) << c.name;
    }
    EXPECT_FALSE(node.log.Has("split:")) << c.name;
    EXPECT_TRUE(node.parts.empty()) << c.name;
    EXPECT_THAT(runFolders(), ::testing::IsEmpty()) << c.name;
  }
}


// Four million distinct keys grouped by one DuckDB run given too little
// memory: the partial runs out, and its halves, and its quarters fit. The
// memory and threads come from the environment, never from this machine.
TEST(MemoryRecovery, ARealMemoryFailureIsSplitUntilItFits) {
  // Uses the real runner and real memory limits, unlike the scripted cases. The four files have no
  // key in common, so grouping does not shrink the data and each partial needs memory in step with
  // its number of members.
  Coord node;
  const std::string dir = TempDir("scatter-oom");
  std::vector<std::string> stmts, paths, members;
  for (int q = 0; q < 4; ++q) {
    paths.push_back(b::Sprintf("%s/k%d.parquet", dir, q));
    // The doubled percent sign comes out as a single one after formatting, so the column is i
    // modulo 7. File q holds the million numbers that start at q x 1000000.
    stmts.push_back(b::Sprintf("COPY (SELECT 'key-' || i::VARCHAR || '-padding-padding' AS s, (i %% 7)::INTEGER AS v "
                               "FROM range(%d, %d) r(i)) TO '%s' (FORMAT parquet);",
                               q * 1000000, (q + 1) * 1000000, paths.back()));
  }
  lake::testing::Duck(stmts);
  for (const auto& path : paths) members.push_back(add(*node.st.R, path));
  Commit(*node.st.R, {Entry("keys.table", members)});
  // The grouping is complete in the merge; a sample of its groups answers.
  const std::string query =
      "SELECT s, n, t FROM (SELECT s, count(*) AS n, sum(v) AS t FROM keys GROUP BY s) x WHERE hash(s) % 997 = 0";
  ScatterOpts opts;
  opts.Json = true;
  opts.SkipSync = true;
  // One thread keeps the memory need of a partial the same on any machine. The limit on private
  // memory is set to 0 below, so that the failure comes from DuckDB's own limit.
  ScopedEnv threads("QUORL_DUCKDB_THREADS", "1");
  ScopedEnv guard("QUORL_DUCKDB_RSS_MAX", "0");
  // The unconstrained answer, from one DuckDB run over the four files.
  std::string list;
  for (const auto& path : paths) list += (list.empty() ? "'" : ", '") + path + "'";
  // Runs before the memory limit is set, so the reference is not under it. A zero duration is
  // passed as the time limit.
  auto free = lake::runDuckTimed(lake::DuckdbBinary(),
                                 {"CREATE VIEW keys AS SELECT * FROM read_parquet([" + list + "]);"}, query, true,
                                 b::Duration::zero());
  ASSERT_TRUE(free) << free.error().Message();

  b::Result<Partials> parts;
  {
    // The limit covers only the partials. This is why the run is done in two steps: the merge has
    // to group all four million keys and is called after the setting has gone out of scope.
    ScopedEnv mem("QUORL_DUCKDB_MEMORY", "95MB");
    parts = ScatterPartials(node.env(), query, opts);
  }
  ASSERT_TRUE(parts) << parts.error().Message() << "\n" << node.log.All();
  std::string got;
  // The merge hands its answer over in pieces, which are put together here; returning an empty
  // status tells it to go on.
  auto st = mergePartialsTo(node.env(), *parts, true, [&got](std::string_view chunk) -> b::Status {
    got.append(chunk);
    return {};
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(node.log.Has("split: local ran out of memory — retrying its share as two halves")) << node.log.All();
  const auto want = RowsOf(*free);
  // About one key in 997 passes the filter, so roughly 4000 of the four million are expected. The
  // bound of 3000 shows that the comparison covers a real sample.
  EXPECT_GT(want.size(), 3000u);
  EXPECT_EQ(Differs(RowsOf(got), want, Unordered), "");
  ASSERT_EQ(node.parts.size(), 1u);
  ASSERT_EQ(node.parts[0].size(), 1u);
  // The halves and quarters count towards the one executor that ran them, so the report shows its
  // four members once and not each attempt.
  EXPECT_EQ(node.parts[0][0].Members, 4);
  EXPECT_THAT(runFolders(), ::testing::IsEmpty());
  std::error_code ec;
  // The store's own temporary folder has to be empty, failed attempts included. If it is not, the
  // message lists the paths found, which tells which job left them.
  EXPECT_TRUE(fs::is_empty(node.st.R->Root + "/tmp", ec)) << ec.message() << [&] {
    std::string names;
    for (const auto& e : fs::recursive_directory_iterator(node.st.R->Root + "/tmp", ec)) names += " " + e.path().string();
    return names;
  }();
}

}  // namespace
}  // namespace quorl::scatter
