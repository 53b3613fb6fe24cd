// One query across engine nodes on 127.0.0.1: an engine node serves no SQL
// and answers no bids, so a coordinator runs what it holds itself and loses
// what only such a peer holds. Members are written by the project's duckdb
// program (QUORL_DUCKDB).
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/base/env_test_util.h"
#include "engine/base/proc_test_util.h"
#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/node/node.h"
#include "engine/node/node_test_util.h"
#include "engine/partial/partial.h"
#include "engine/repo/repo_test_util.h"
#include "engine/scatter/duck_test_util.h"
#include "engine/scatter/scatter.h"
#include "engine/sync/requests.h"
#include "engine/sync/sync_test_util.h"
#include "engine/ui/ui.h"
#include "engine/xfer/xfer.h"

namespace quorl::node {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using b::testing::ScopedEnv;
using repo::testing::TempDir;
using sync::testing::Lines;

std::string add(repo::Repo& r, const std::string& path) {
  auto h = r.AddFile(path, {}, {});
  EXPECT_TRUE(h) << h.error().Message();
  return h.value_or("");
}

std::vector<std::string> runFolders() {
  std::vector<std::string> out;
  auto dir = lake::PrivateTempDir();
  EXPECT_TRUE(dir);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(*dir, ec))
    if (e.path().filename().string().starts_with("quorl-scatter-")) out.push_back(e.path().filename().string());
  return out;
}

TEST(EngineNodeScatter, APeerServingNoSQLLeavesTheWorkToItsHolders) {
  ScopedEnv duck("QUORL_DUCKDB", QUORL_DUCKDB_PROGRAM);
  ScopedEnv wait("QUORL_REFRESH_WAIT", "0");
  const std::string dir = TempDir("members");
  std::vector<std::string> paths, stmts;
  for (int i = 0; i < 5; ++i) {
    paths.push_back(b::Sprintf("%s/m%d.parquet", dir, i));
    stmts.push_back(b::Sprintf("COPY (%s) TO '%s' (FORMAT parquet);", scatter::testing::MemberRows(i * 20, i * 20 + 20),
                               paths.back()));
  }
  auto made = lake::runDuckTimed(lake::DuckdbBinary(), stmts, "SELECT 1", false, b::Duration(0));
  ASSERT_TRUE(made) << made.error().Message();

  Lines alog;
  auto a = Node::Start(testing::Plain(TempDir("a"), "a", {}));
  ASSERT_TRUE(a) << a.error().Message();
  auto bn = Node::Start(testing::Plain(TempDir("b"), "b", {}));
  ASSERT_TRUE(bn) << bn.error().Message();
  repo::Repo& ar = *(*a)->Repo();
  repo::Repo& br = *(*bn)->Repo();
  // Members 0 to 3 on both nodes, member 4 on b alone.
  std::vector<std::string> members;
  for (int i = 0; i < 5; ++i) {
    members.push_back(add(br, paths[size_t(i)]));
    if (i < 4) add(ar, paths[size_t(i)]);
  }
  ASSERT_TRUE(ar.CommitTables({[&] {
    repo::TableEntry e;
    e.Name = "sales.table";
    e.Members = members;
    return e;
  }()}));
  testing::Knows(**a, **bn);

  const scatter::ScatterEnv env{(*a)->Repo(), "lib", {ar.Config.NodeID, ar.Config.NodeName, "", false, ""},
                                alog.Log(), nullptr};
  const std::string query = "SELECT region, count(*) AS n, sum(qty) AS q FROM sales GROUP BY region";
  scatter::ScatterOpts opts;
  opts.Json = true;
  opts.MembersByView = {{"sales", {members.begin(), members.begin() + 4}}};
  std::vector<scatter::QueryPart> parts;
  auto withParts = env;
  withParts.OnParts = [&parts](const std::vector<scatter::QueryPart>& p) { parts = p; };
  auto got = scatter::ScatterRun(withParts, query, opts);
  ASSERT_TRUE(got) << got.error().Message() << "\n" << alog.All();

  // The same over the four files, straight from DuckDB.
  std::string list;
  for (int i = 0; i < 4; ++i) list += (i ? ", '" : "'") + paths[size_t(i)] + "'";
  auto want = lake::runDuckTimed(lake::DuckdbBinary(),
                                 {"CREATE VIEW sales AS SELECT * FROM read_parquet([" + list + "]);"}, query, true,
                                 b::Duration(0));
  ASSERT_TRUE(want) << want.error().Message();
  EXPECT_EQ(scatter::testing::Differs(scatter::testing::RowsOf(*got), scatter::testing::RowsOf(*want),
                                      scatter::testing::Unordered),
            "");
  EXPECT_TRUE(alog.Has("sync b: ")) << alog.All();  // possession learnt from b itself
  EXPECT_TRUE(alog.Has("re-scatter: b failed (peer does not serve SQL (serve --sql)) — reassigning 2 member(s)"))
      << alog.All();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Name, "local");
  EXPECT_EQ(parts[0].Members, 4);
  EXPECT_EQ(parts[1].Name, "b");
  EXPECT_EQ(parts[1].Err, "peer does not serve SQL (serve --sql)");

  // A member that only b holds has nobody left to run it.
  opts.MembersByView = {{"sales", {members[0], members[4]}}};
  auto lost = scatter::ScatterRun(env, query, opts);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "member " + members[4].substr(0, 10) +
                                        " of \"sales\" was lost with b — no surviving holder (b failed: peer does "
                                        "not serve SQL (serve --sql))");

  // Nor does b bid: every estimate is answered with nothing taken.
  repo::PeerInfo p;
  p.NodeID = br.Config.NodeID;
  p.Host = "127.0.0.1";
  p.Port = (*bn)->Port();
  p.WireTls = 1;
  auto bid = sync::EstimatePeer("127.0.0.1", int((*bn)->Port()), "lib", partial::shapeKey(query), 3, 1000,
                                partial::bidTimeout(), xfer::SecFor(ar, p));
  ASSERT_TRUE(bid) << bid.error().Message();
  EXPECT_EQ(bid->Take, 0);
  EXPECT_EQ(bid->Seconds, -1);
  EXPECT_TRUE(runFolders().empty());
  // The runs left DuckDB children started ahead for runs to come; the
  // stops end and reap them, and nothing else of the runs lives on.
  EXPECT_FALSE(b::testing::ChildrenOfThisProcess().live.empty());
  EXPECT_TRUE((*a)->Stop());
  EXPECT_TRUE((*bn)->Stop());
  const auto left = b::testing::ChildrenOfThisProcess();
  EXPECT_TRUE(left.live.empty()) << left.live.size() << " child process(es) outlived the nodes";
  EXPECT_TRUE(left.zombies.empty()) << left.zombies.size() << " child process(es) left unreaped";
}


// The query box across nodes runs the person's own text: its answer is cut
// by the merge, never by text added to the statement, and an empty answer
// names its columns.
TEST(EngineNodeScatter, TheQueryBoxRunsThePersonsOwnTextAcrossNodes) {
  ScopedEnv duck("QUORL_DUCKDB", QUORL_DUCKDB_PROGRAM);
  ScopedEnv wait("QUORL_REFRESH_WAIT", "0");
  const std::string dir = TempDir("box");
  std::vector<std::string> paths, stmts;
  for (int i = 0; i < 5; ++i) {
    paths.push_back(b::Sprintf("%s/m%d.parquet", dir, i));
    stmts.push_back(b::Sprintf("COPY (%s) TO '%s' (FORMAT parquet);",
                               scatter::testing::MemberRows(i * 120, i * 120 + 120), paths.back()));
  }
  auto made = lake::runDuckTimed(lake::DuckdbBinary(), stmts, "SELECT 1", false, b::Duration(0));
  ASSERT_TRUE(made) << made.error().Message();
  auto a = Node::Start(testing::Plain(TempDir("a"), "a", {}));
  ASSERT_TRUE(a) << a.error().Message();
  auto bn = Node::Start(testing::Plain(TempDir("b"), "b", {}));
  ASSERT_TRUE(bn) << bn.error().Message();
  repo::Repo& ar = *(*a)->Repo();
  repo::Repo& br = *(*bn)->Repo();
  std::vector<std::string> members;
  for (int i = 0; i < 5; ++i) {
    members.push_back(add(ar, paths[size_t(i)]));
    if (i < 2) add(br, paths[size_t(i)]);
  }
  ASSERT_TRUE(ar.CommitTables({[&] {
    repo::TableEntry e;
    e.Name = "sales.table";
    e.Members = members;
    return e;
  }()}));
  testing::Knows(**a, **bn);

  ui::InRequest in;
  in.Method = "POST";
  in.Target = "/api/sql";
  in.Headers = {{"Content-Type", "application/json"}};
  struct Case {
    const char* name;
    std::string query;
    std::string columns;  // the answer's names, as JSON; empty: a failure
    size_t rows;
    bool cut;
  } cases[] = {
      // " LIMIT 501" after the comment would follow the query's own LIMIT.
      {"its own limit, then a comment", "select id from sales order by id limit 2 /* the first two */", R"(["id"])", 2,
       false},
      {"an empty answer", "select region, qty from sales where qty < 0", R"(["region","qty"])", 0, false},
      {"more rows than are shown", "select id, qty from sales", R"(["id","qty"])", 500, true},
      {"exactly as many as are shown", "select id from sales where id < 500", R"(["id"])", 500, false},
      {"an unclosed quote", "select 'x", "", 0, false},
  };
  for (const auto& c : cases) {
    in.Body = json::Value{{"query", c.query}, {"scatter", true}}.dump();
    const std::string body = (*a)->API()(in).Body;
    auto got = json::Parse(body);
    ASSERT_TRUE(got && got->is_object()) << c.name << ": " << body;
    if (c.columns.empty()) {
      const std::string err = got->value("error", "");
      EXPECT_NE(err.find("unterminated quoted string at or near \"'x\""), std::string::npos) << c.name << ": " << body;
      EXPECT_EQ(err.find("LIMIT"), std::string::npos) << c.name << ": " << body;
      continue;
    }
    ASSERT_FALSE(got->contains("error")) << c.name << ": " << body;
    EXPECT_EQ((*got)["columns"].dump(), c.columns) << c.name;
    EXPECT_EQ((*got)["rows"].size(), c.rows) << c.name;
    EXPECT_EQ(got->value("truncated", false), c.cut) << c.name;
    if (c.cut) {
      EXPECT_NE(got->value("note", "").find("only the first 500 rows are shown"), std::string::npos) << body;
    }
  }
  EXPECT_TRUE((*a)->Stop());
  EXPECT_TRUE((*bn)->Stop());
}

// A run given no member of its table at all has no partial to read its
// columns from: its empty answer still names them as DuckDB names the
// query's, from the table's members held here or its declared schema.
TEST(EngineNodeScatter, ARunOverNoMemberNamesItsColumns) {
  ScopedEnv duck("QUORL_DUCKDB", QUORL_DUCKDB_PROGRAM);
  ScopedEnv wait("QUORL_REFRESH_WAIT", "0");
  const std::string dir = TempDir("none");
  std::vector<std::string> paths, stmts;
  for (int i = 0; i < 2; ++i) {
    paths.push_back(b::Sprintf("%s/m%d.parquet", dir, i));
    stmts.push_back(b::Sprintf("COPY (%s) TO '%s' (FORMAT parquet);", scatter::testing::MemberRows(i * 10, i * 10 + 10),
                               paths.back()));
  }
  auto made = lake::runDuckTimed(lake::DuckdbBinary(), stmts, "SELECT 1", false, b::Duration(0));
  ASSERT_TRUE(made) << made.error().Message();
  auto a = Node::Start(testing::Plain(TempDir("a"), "a", {}));
  ASSERT_TRUE(a) << a.error().Message();
  auto bn = Node::Start(testing::Plain(TempDir("b"), "b", {}));
  ASSERT_TRUE(bn) << bn.error().Message();
  repo::Repo& ar = *(*a)->Repo();
  repo::Repo& br = *(*bn)->Repo();
  std::vector<std::string> members;
  for (const auto& p : paths) {
    members.push_back(add(ar, p));
    add(br, p);
  }
  // One table whose manifest records no columns (they are read from the
  // members held here), one that declares them and is held nowhere here.
  ASSERT_TRUE(ar.CommitTables({[&] {
    repo::TableEntry e;
    e.Name = "sales.table";
    e.Members = members;
    return e;
  }()}));
  ASSERT_TRUE(ar.CommitTables({[&] {
    repo::TableEntry e;
    e.Name = "notes.table";
    e.Members = std::vector<std::string>{std::string(64, 'e')};
    e.Schema = {{"id", "BIGINT"}, {"Note", "VARCHAR"}};
    return e;
  }()}));
  testing::Knows(**a, **bn);
  Lines alog;
  const scatter::ScatterEnv env{(*a)->Repo(), "lib", {ar.Config.NodeID, ar.Config.NodeName, "", false, ""},
                                alog.Log(), nullptr};
  struct Case {
    const char* view;
    std::string query, columns;
  } cases[] = {
      {"sales", "select region, qty from sales", R"j(["region","qty"])j"},
      {"sales", "select * from sales where qty > 2",
       R"j(["id","region","city","year","price","qty","rid","u","d"])j"},
      {"sales", "select region, count(*) as n, sum(qty) from sales group by region", R"j(["region","n","sum(qty)"])j"},
      {"sales", "select count(*), count(*) from sales", R"j(["count_star()","count_star()"])j"},
      {"sales", "select 1 as a, 2 as a from sales", R"j(["a","a"])j"},
      {"notes", "select note, id * 2 from notes order by id", R"j(["Note","(id * 2)"])j"},
  };
  for (const auto& c : cases) {
    scatter::ScatterOpts opts;
    opts.Json = true;
    opts.Rows = true;
    opts.MaxRows = 501;
    opts.MembersByView = {{c.view, {}}};
    auto got = scatter::ScatterRun(env, c.query, opts);
    ASSERT_TRUE(got) << c.query << ": " << got.error().Message() << "\n" << alog.All();
    auto v = json::Parse(*got);
    ASSERT_TRUE(v && v->is_object()) << c.query << ": " << *got;
    EXPECT_EQ((*v)["columns"].dump(), c.columns) << c.query;
    EXPECT_EQ((*v)["rows"].dump(), "[]") << c.query;
  }
  EXPECT_TRUE(runFolders().empty());
  EXPECT_TRUE((*a)->Stop());
  EXPECT_TRUE((*bn)->Stop());
}

}  // namespace
}  // namespace quorl::node
