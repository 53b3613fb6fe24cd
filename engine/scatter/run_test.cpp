// One query across nodes: the scheduler and its waves over real stores, the
// project's duckdb program and loopback peers on 127.0.0.1 (port 0) that
// serve partials; answers compared with DuckDB's own over the same files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "engine/base/env_test_util.h"
#include "engine/lake/catalog.h"
#include "engine/lake/duck.h"
#include "engine/lake/lake_test_util.h"
#include "engine/partial/partial_test_util.h"
#include "engine/scatter/duck_test_util.h"
#include "engine/scatter/scatter.h"
#include "engine/stream/stream.h"

namespace quorl::scatter {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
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

struct Files {
  std::vector<std::string> members;
  std::string regions;
};

const Files& files() {
  static const Files* f = [] {
    auto* f = new Files;
    const std::string dir = TempDir("scatter-run-files");
    std::vector<std::string> stmts;
    for (size_t i = 0; i < std::size(kRanges); ++i) {
      f->members.push_back(dir + "/m" + std::to_string(i) + ".parquet");
      stmts.push_back("COPY (" + MemberRows(kRanges[i].first, kRanges[i].second) + ") TO '" + f->members.back() +
                      "' (FORMAT parquet);");
    }
    f->regions = dir + "/regions.parquet";
    stmts.push_back("COPY (" + std::string(kRegionRows) + ") TO '" + f->regions + "' (FORMAT parquet);");
    lake::testing::Duck(stmts);
    return f;
  }();
  return *f;
}

std::string add(repo::Repo& r, const std::string& path) {
  auto h = r.AddFile(path, {}, {});
  EXPECT_TRUE(h) << h.error().Message();
  return h.value_or("");
}

// The year statistics of member i.
std::map<std::string, std::vector<double>> yearStats(size_t i) {
  const auto [lo, hi] = kRanges[i];
  if (lo >= 70) return {{"year", {2019, 2019}}};
  if (hi > 70) return {{"year", {2019, 2024}}};
  return {{"year", {2020, 2024}}};
}

// Commits `sales` over the given members of kRanges (hashes in order) with
// their statistics, and `regions`.
void commitTables(repo::Repo& r, const std::vector<std::string>& sales, const std::string& regions) {
  auto s = Entry("sales.table", sales);
  s.Stats.emplace();
  for (size_t i = 0; i < sales.size(); ++i) (*s.Stats)[sales[i]] = yearStats(i);
  Commit(r, {s, Entry("regions.table", {regions})});
}

// A coordinating node and what its runs told.
struct Coord {
  Store st = Store::New("coord");
  Lines log;
  std::vector<std::vector<QueryPart>> parts;
  ScatterEnv env() {
    return ScatterEnv{st.R, "lib", st.Identity(), log.Log(), [this](const std::vector<QueryPart>& p) {
                        parts.push_back(p);
                      }};
  }
};

// A node holding every member itself.
struct Local : Coord {
  std::vector<std::string> sales;
  std::string regions;
  Local() {
    for (const auto& m : files().members) sales.push_back(add(*st.R, m));
    regions = add(*st.R, files().regions);
    commitTables(*st.R, sales, regions);
  }
};

// The run folders this process holds under its private temporary folder.
std::vector<std::string> runFolders() {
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

// DuckDB's answers to the queries run directly over every member.
std::vector<std::string> directAnswers(const std::vector<std::string>& queries) {
  const std::string dir = TempDir("direct");
  std::string list;
  for (const auto& m : files().members) list += (list.empty() ? "'" : ", '") + m + "'";
  std::vector<std::string> stmts = {
      ".output /dev/null",
      "CREATE VIEW sales AS SELECT * FROM read_parquet([" + list + "], union_by_name=true);",
      "CREATE VIEW regions AS SELECT * FROM read_parquet('" + files().regions + "');"};
  for (size_t i = 0; i < queries.size(); ++i) {
    stmts.push_back(".output " + dir + "/q" + std::to_string(i) + ".json");
    stmts.push_back(queries[i] + ";");
    stmts.push_back(".output /dev/null");
  }
  auto out = lake::runDuckTimed(lake::DuckdbBinary(), stmts, "SELECT 1", true, b::Duration::zero());
  EXPECT_TRUE(out) << out.error().Message();
  std::vector<std::string> answers;
  for (size_t i = 0; i < queries.size(); ++i) {
    std::ifstream in(dir + "/q" + std::to_string(i) + ".json");
    std::stringstream ss;
    ss << in.rdbuf();
    answers.push_back(ss.str());
  }
  return answers;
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
  for (const auto& c : cases) {
    ScopedEnv ttl("QUORL_REFRESH_TTL", c.value), wait("QUORL_REFRESH_WAIT", c.value);
    EXPECT_EQ(refreshTTL().count(), c.ttl) << c.name;
    EXPECT_EQ(refreshWait().count(), c.wait) << c.name;
  }
}

TEST(Scheduler, AWaveRunsAtMostItsConcurrencyAtOnce) {
  struct Case {
    const char* value;
    int64_t peak;
  } cases[] = {{nullptr, 64}, {"2", 2}, {"0", 64}, {"abc", 64}};
  for (const auto& c : cases) {
    ScopedEnv conc("QUORL_SCATTER_CONCURRENCY", c.value);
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
  Local node;
  std::vector<std::string> queries;
  for (const auto& c : cases) queries.push_back(c.query);
  const auto want = directAnswers(queries);
  ScatterOpts opts;
  opts.Json = true;
  opts.SkipSync = true;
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
  EXPECT_EQ(node.parts[3][0].Members, 6);
  EXPECT_EQ(node.parts[3][0].InRows, 90);
  EXPECT_EQ(node.parts[6][0].Members, 7);
  EXPECT_TRUE(node.log.Has("pruned: sales 4/6 member(s) excluded by stats")) << node.log.All();
  EXPECT_THAT(runFolders(), ::testing::IsEmpty());
}

// ------------------------------------------------- planning and assignment

TEST(Scheduler, ExplainRunsNothingAndAssignsEveryMember) {
  Local node;
  ScopedEnv noDuck("QUORL_DUCKDB", "/nonexistent/duckdb");
  ScatterOpts opts;
  opts.Explain = true;
  opts.SkipSync = true;
  auto text = ScatterRun(node.env(), "SELECT region, count(*) FROM sales GROUP BY region", opts);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_THAT(*text, HasSubstr("plan (aggregate): scatter=sales\npartial: "));
  EXPECT_THAT(*text, HasSubstr("\n  local: 6 scatter member(s)\n"));
  EXPECT_TRUE(node.parts.empty());

  // No member at all: an empty first wave, an empty answer, still no DuckDB.
  opts.Explain = false;
  opts.Json = true;
  opts.MembersByView = {{"sales", {}}};
  auto none = ScatterRun(node.env(), "SELECT region, count(*) FROM sales GROUP BY region", opts);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, "[]");
  ASSERT_EQ(node.parts.size(), 1u);
  EXPECT_TRUE(node.parts[0].empty());
  EXPECT_THAT(runFolders(), ::testing::IsEmpty());
}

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
  const std::string ghost = b::Sha256Hex("held by nobody");
  struct Case {
    const char* name;
    std::string query;
    std::string merge;
    std::map<std::string, std::vector<std::string>> members;
    bool requirePeer = false;
    std::string err;  // empty: succeeds
  } cases[] = {
      {"planner refusal", "SELECT region, id FROM sales GROUP BY region", "", {}, false,
       "cannot plan: non-aggregate \"id\" is not in GROUP BY — provide --merge"},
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
    if (c.err.empty()) {
      ASSERT_TRUE(text) << c.name << ": " << text.error().Message();
      EXPECT_THAT(*text, HasSubstr("plan (legacy): scatter=sales\n")) << c.name;
    } else {
      ASSERT_FALSE(text) << c.name;
      EXPECT_THAT(text.error().Message(), HasSubstr(c.err)) << c.name;
    }
  }
  Store empty = Store::New("empty");
  auto none = ScatterRun(ScatterEnv{empty.R, "lib", empty.Identity(), {}, {}}, "SELECT 1 FROM t", ScatterOpts{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no local tables");
}

// An encrypted table's members go to a peer only when it holds the key and
// is reached over the secure wire.
TEST(Scheduler, EncryptedWorkStaysOffPeersWithoutTheSecureWire) {
  ScopedEnv noDuck("QUORL_DUCKDB", "/nonexistent/duckdb");
  Store coord = Store::New("coord");
  ASSERT_TRUE(coord.R->MintEncryptionKey());
  const std::string e1 = lake::testing::AddBlob(*coord.R, "e1.parquet", "one");
  const std::string e2 = lake::testing::AddBlob(*coord.R, "e2.parquet", "two");
  const std::string e3 = b::Sha256Hex("only the peer");
  auto secret = Entry("secret.table", {e1, e2, e3});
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
  ASSERT_TRUE(coord.R->StorePeerBlobs(peer.ID(), {e1, e2, e3}));

  ScatterOpts opts;
  opts.Explain = true;
  opts.SkipSync = true;
  opts.MembersByView = {{"secret", {e1, e2}}};
  const ScatterEnv env{coord.R, "lib", coord.Identity(), {}, {}};
  {
    auto text = ScatterRun(env, "SELECT count(*) FROM secret", opts);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_THAT(*text, HasSubstr("  local: 1 scatter member(s)\n  laptop: 1 scatter member(s)\n"));
  }
  ScopedEnv plain("QUORL_WIRE_TLS", "0");
  auto text = ScatterRun(env, "SELECT count(*) FROM secret", opts);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_THAT(*text, HasSubstr("  local: 2 scatter member(s)\n"));
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("laptop")));
  opts.MembersByView.clear();
  auto lost = ScatterRun(env, "SELECT count(*) FROM secret", opts);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "member " + e3.substr(0, 10) +
                                        " of \"secret.table\" has no reachable participant holding it AND the "
                                        "library key (encrypted table)");
}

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

// ------------------------------------------------------------- failures

TEST(Failures, EndTheRunAndLeaveNoRunFolder) {
  Local node;
  const std::string ghost = b::Sha256Hex("on a peer that is gone");
  int port = 0;
  {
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
  Local node;
  sync::testing::Node plain("plain", false);
  repo::PeerInfo p;
  p.NodeID = plain.st.ID();
  p.Host = "127.0.0.1";
  p.Port = plain.Port();
  p.Name = "plain";
  ASSERT_TRUE(node.st.R->RememberPeer(p));
  const std::string ghost = b::Sha256Hex("only on the plain peer");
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
  EXPECT_EQ(node.parts[0][1].Name, "plain");
  EXPECT_EQ(node.parts[0][1].Err, "peer does not serve SQL (serve --sql)");

  opts.MembersByView = {{"sales", {node.sales[0], ghost}}};
  auto lost = ScatterRun(node.env(), query, opts);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "member " + ghost.substr(0, 10) +
                                        " of \"sales\" was lost with plain — no surviving holder (plain failed: peer "
                                        "does not serve SQL (serve --sql))");
  EXPECT_THAT(runFolders(), ::testing::IsEmpty());
}

// A serving peer that drops out while its partial runs: the connection
// breaks, and its members run on the survivor in the next wave.
TEST(Failures, APeerStoppedMidQueryIsRescattered) {
  Local node;
  struct Stopping {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, let = false;
    std::unique_ptr<sync::testing::Node> n;
    Stopping() {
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
  repo::PeerInfo p;
  p.NodeID = peer.n->st.ID();
  p.Host = "127.0.0.1";
  p.Port = peer.n->Port();
  p.Name = "stopping";
  ASSERT_TRUE(node.st.R->RememberPeer(p));
  ASSERT_TRUE(node.st.R->StorePeerBlobs(p.NodeID, node.sales));

  const std::string query = "SELECT region, sum(qty) AS q FROM sales GROUP BY region";
  const auto want = directAnswers({query});
  ScatterOpts opts;
  opts.Json = true;
  opts.SkipSync = true;
  b::Result<std::string> got;
  b::Task run([&] { got = ScatterRun(node.env(), query, opts); });
  {
    std::unique_lock lk(peer.mu);
    peer.cv.wait(lk, [&] { return peer.started; });
  }
  // The peer goes away: its server closes every connection, then waits for
  // the partial that is still running.
  b::Task stop([&] { peer.n.reset(); });
  run.Join();
  {
    std::lock_guard lk(peer.mu);
    peer.let = true;
    peer.cv.notify_all();
  }
  stop.Join();
  ASSERT_TRUE(got) << got.error().Message() << "\n" << node.log.All();
  EXPECT_EQ(Differs(RowsOf(*got), RowsOf(want[0]), Unordered), "");
  EXPECT_TRUE(node.log.Has("re-scatter: stopping failed (")) << node.log.All();
  ASSERT_EQ(node.parts.size(), 1u);
  EXPECT_EQ(node.parts[0][0].Name, "local");
  EXPECT_EQ(node.parts[0][0].Members, 6);
  EXPECT_THAT(runFolders(), ::testing::IsEmpty());
}

// -------------------------------------------------------- three nodes

TEST(ThreeNodes, PeersRunTheMembersOnlyTheyHold) {
  Coord coord;
  Executor a, bb;
  const Files& f = files();
  // Members 0 and 1 on the coordinator, 2 and 3 on nodea, 4 and 5 on nodeb.
  std::vector<std::string> sales;
  for (size_t i = 0; i < f.members.size(); ++i) {
    repo::Repo& holder = i < 2 ? *coord.st.R : i < 4 ? *a.store() : *bb.store();
    sales.push_back(add(holder, f.members[i]));
  }
  const std::string regions = add(*coord.st.R, f.regions);
  for (Executor* e : {&a, &bb}) add(*e->store(), f.regions);
  commitTables(*coord.st.R, sales, regions);
  int n = 0;
  for (Executor* e : {&a, &bb}) {
    repo::PeerInfo p;
    p.NodeID = e->n.st.ID();
    p.Host = "127.0.0.1";
    p.Port = e->Port();
    p.Name = n++ == 0 ? "nodea" : "nodeb";
    ASSERT_TRUE(coord.st.R->RememberPeer(p));
  }
  for (size_t i = 2; i < sales.size(); ++i) ASSERT_FALSE(coord.st.R->HasBlob(sales[i]));

  // Possession is learnt from the peers themselves, waiting for them.
  ScopedEnv wait("QUORL_REFRESH_WAIT", "0");
  ScatterOpts opts;
  opts.Json = true;
  const std::string grouped = "SELECT region, count(*) AS n, sum(qty) AS q, avg(price) AS p FROM sales GROUP BY region";
  const std::string joined =
      "SELECT r.rname, sum(s.qty) AS q, count(*) AS n FROM sales s JOIN regions r ON s.rid = r.rid GROUP BY r.rname";
  const auto want = directAnswers({grouped, joined});

  auto got = ScatterRun(coord.env(), grouped, opts);
  ASSERT_TRUE(got) << got.error().Message() << "\n" << coord.log.All();
  EXPECT_EQ(Differs(RowsOf(*got), RowsOf(want[0]), Unordered), "");
  ASSERT_EQ(coord.parts.size(), 1u);
  std::map<std::string, int64_t> members;
  for (const auto& p : coord.parts[0]) {
    members[p.Name] = p.Members;
    EXPECT_EQ(p.Err, "") << p.Name;
    EXPECT_EQ(p.InRows, 30) << p.Name;
  }
  EXPECT_EQ(members, (std::map<std::string, int64_t>{{"local", 2}, {"nodea", 2}, {"nodeb", 2}}));
  EXPECT_TRUE(coord.log.Has("sync nodea: ")) << coord.log.All();
  EXPECT_TRUE(coord.log.Has("gather: nodeb -> ")) << coord.log.All();

  {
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
    task = b::Task([this] {
      while (auto c = ln->Accept()) {
        std::lock_guard lk(mu);
        held.push_back(*c);
        cv.notify_all();
      }
    });
  }
  void awaitOne() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !held.empty(); });
  }
  void release() {
    std::lock_guard lk(mu);
    for (auto& c : held) (void)c->Close();
    held.clear();
  }
  ~Stall() {
    (void)ln->Close();
    task.Join();
    release();
  }
};

TEST(Refresh, OutlivesTheRunButNeitherItsLogNorTheStore) {
  auto node = std::make_unique<Local>();
  ScopedEnv noDuck("QUORL_DUCKDB", "/nonexistent/duckdb");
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
  auto text = ScatterRun(node->env(), "SELECT count(*) FROM sales", opts);
  ASSERT_TRUE(text) << text.error().Message();
  stall.awaitOne();  // the refresh is still talking to the peer

  std::atomic<bool> closed{false};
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
  EXPECT_FALSE(node->log.Has("sync stalled")) << node->log.All();
}

}  // namespace
}  // namespace quorl::scatter
