/*
 * Checks the query log's settings, trimming, text cut and JSON, then the list of store roots and
 * the shares nodes publish. Each test that needs a store opens its own, drives it through Repo's
 * calls and reads the result back through the listing calls. Direct SQL on the store's DB stands
 * in where those calls would be slow or could not fix a value, such as thousands of rows or a
 * known time. Settings are read from the environment at every call, so a scoped variable takes
 * effect at once on a store already open.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "engine/json/json.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_test_util.h"

namespace quorl::repo {
namespace {

namespace b = quorl::base;
using namespace testing;

std::shared_ptr<Repo> newStore() { return Repo::Init(TempDir(), "lib", "node").value(); }

// Sets an environment variable for one scope.
struct Env {
  // Only the pointer is kept, so the name must outlive the scope; the callers pass literals.
  const char* name;
  Env(const char* n, const char* v) : name(n) { ::setenv(n, v, 1); }
  // Removes the variable instead of restoring an earlier value, so code after the scope sees the
  // default.
  ~Env() { ::unsetenv(name); }
};

// A start time of 0 makes LogQuery stamp the current time.
QueryRecord query(std::string sql, int64_t started = 0) {
  QueryRecord q;
  q.SQL = std::move(sql);
  q.Started = started;
  return q;
}

int64_t rows(Repo& r) { return r.DB->QueryRow("SELECT COUNT(*) FROM query_log")->Int(0); }

TEST(QueryLog, SettingsFallBackToTheirDefaults) {
  // Zero separates the two settings: it is a valid keep count that turns logging off, but no valid
  // text length, so that one falls back to 4000. A negative number is refused by both.
  struct {
    const char* value;
    int64_t chars, keep;
  } cases[] = {
      {"", 4000, 2000},   {"abc", 4000, 2000}, {"0", 4000, 0},      {"-3", 4000, 2000},
      {" 12 ", 12, 12},   {"7", 7, 7},         {"1.5", 4000, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Env a("QUORL_QUERYLOG_SQL_CHARS", c.value), k("QUORL_QUERYLOG_KEEP", c.value);
    EXPECT_EQ(queryLogSQLChars(), c.chars);
    EXPECT_EQ(QueryLogKeep(), c.keep);
  }
}

TEST(QueryLog, KeepsTheNewestRowsUpToTheLimit) {
  auto r = newStore();
  {
    Env keep("QUORL_QUERYLOG_KEEP", "5");
    // Each call trims by id after its insert. After the twelfth, ids up to 12 - 5 = 7 are deleted,
    // which leaves q8 to q12.
    for (int i = 1; i <= 12; ++i) r->LogQuery(query("q" + std::to_string(i), i));
    EXPECT_EQ(rows(*r), 5);
    auto list = r->Queries(100).value();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list.front().SQL, "q12");
    EXPECT_EQ(list.back().SQL, "q8");
    EXPECT_GT(list.front().ID, list.back().ID);
  }
  {
    // Off: nothing more is logged, and what was logged stays listed.
    Env keep("QUORL_QUERYLOG_KEEP", "0");
    r->LogQuery(query("ignored"));
    // A limit of 0 is out of range and becomes 200, so all five rows come back.
    EXPECT_EQ(r->Queries(0).value().size(), 5u);
  }
  // The default keeps 2000: one more than that drops exactly the oldest.
  ASSERT_TRUE(r->DB->Exec("DELETE FROM query_log"));
  // Inserting by SQL skips LogQuery's trim and fills the log to exactly its default limit in one
  // statement.
  ASSERT_TRUE(r->DB->Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO query_log (started, sql) SELECT i, 'q' || i FROM n"));
  // The trim runs only now, on 2001 rows with consecutive ids. Highest id minus 2000 is the id of
  // the first row, so the smallest start time left is 2.
  r->LogQuery(query("q2001", 2001));
  EXPECT_EQ(rows(*r), 2000);
  EXPECT_EQ(r->DB->QueryRow("SELECT MIN(started) FROM query_log")->Int(0), 2);
}

TEST(QueryLog, CutsLongQueryTexts) {
  auto r = newStore();
  Env chars("QUORL_QUERYLOG_SQL_CHARS", "10");
  // Ten bytes equal the limit and stay whole, since only a longer text is cut. The eleven-byte
  // text below keeps ten bytes and gains the ellipsis, which comes on top of the limit.
  r->LogQuery(query("0123456789"));
  r->LogQuery(query("0123456789A"));
  auto list = r->Queries(10).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].SQL, "0123456789\u2026");
  EXPECT_EQ(list[1].SQL, "0123456789");
}

TEST(QueryLog, RecordsRoundTripAndServeTheirJSON) {
  auto r = newStore();
  const int64_t before = b::NowMillis();
  QueryRecord plainIn = query("SELECT 1");
  // The insert never passes an id, so this value must not come back.
  plainIn.ID = 99;
  plainIn.Secs = 0.25;
  plainIn.Rows = 1;
  plainIn.Origin = "ui";
  r->LogQuery(plainIn);
  QueryRecord distIn = query("SELECT * FROM t", 1234);
  distIn.Secs = 2;
  distIn.Rows = 40;
  distIn.Scattered = true;
  distIn.Participants.resize(2);
  distIn.Participants[0] = QueryPart{"a", 3, 1.5, "", 20, "cost"};
  // The zero row count and empty basis must be missing from this participant's JSON below.
  distIn.Participants[1] = QueryPart{"b", 1, 0.5, "gone", 0, ""};
  distIn.Err = "partial";
  distIn.Origin = "pgwire";
  r->LogQuery(distIn);
  auto list = r->Queries(-1).value();
  ASSERT_EQ(list.size(), 2u);

  const QueryRecord& plain = list[1];
  EXPECT_NE(plain.ID, 99);
  EXPECT_GE(plain.Started, before);
  EXPECT_TRUE(plain.Participants.empty());
  // No participants are stored as empty text, not as an empty JSON array, and Queries then skips
  // decoding.
  EXPECT_EQ(r->DB->QueryRow("SELECT participants FROM query_log WHERE id = ?", {plain.ID})->Text(0), "");
  json::Value pj = plain;
  // The time and id differ between runs, so both are pinned before the exact text is compared.
  pj["started"] = 0;
  pj["id"] = 0;
  EXPECT_EQ(json::Write(pj).value(),
            R"({"id":0,"origin":"ui","rows":1,"scattered":false,"secs":0.25,"sql":"SELECT 1","started":0})");

  const QueryRecord& dist = list[0];
  EXPECT_EQ(dist.Started, 1234);
  EXPECT_TRUE(dist.Scattered);
  EXPECT_EQ(dist.Err, "partial");
  ASSERT_EQ(dist.Participants.size(), 2u);
  EXPECT_EQ(dist.Participants[0].InRows, 20);
  EXPECT_EQ(dist.Participants[0].Basis, "cost");
  EXPECT_EQ(dist.Participants[1].Err, "gone");
  json::Value dj = dist;
  dj["id"] = 0;
  EXPECT_EQ(json::Write(dj).value(),
            R"({"err":"partial","id":0,"origin":"pgwire","participants":[)"
            R"({"basis":"cost","inRows":20,"members":3,"name":"a","secs":1.5},)"
            R"({"err":"gone","members":1,"name":"b","secs":0.5}],)"
            R"("rows":40,"scattered":true,"secs":2,"sql":"SELECT * FROM t","started":1234})");
}

TEST(QueryLog, LimitsOutsideTheRangeGiveTwoHundred) {
  auto r = newStore();
  // The log needs more than 200 rows, or the fallback limit could not be told from a full listing.
  ASSERT_TRUE(r->DB->Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
      "INSERT INTO query_log (started, sql) SELECT i, 'q' || i FROM n"));
  // A limit above 5000 is not clamped to 5000 but replaced by 200, just like one below 1.
  for (int limit : {0, -1, 6000}) EXPECT_EQ(r->Queries(limit).value().size(), 200u) << limit;
  EXPECT_EQ(r->Queries(5000).value().size(), 300u);
  EXPECT_EQ(r->Queries(7).value().size(), 7u);
}

TEST(StoreRoots, AddShareRemoveAndList) {
  auto r = newStore();
  ASSERT_TRUE(r->AddStoreRoot("/data/a"));
  // Ages the only row before the second root is added, so the newest-first order does not depend
  // on two calls falling in different milliseconds.
  ASSERT_TRUE(r->DB->Exec("UPDATE store_roots SET added = 100"));
  ASSERT_TRUE(r->AddStoreRoot("s3://bucket/b"));
  ASSERT_TRUE(r->SetStoreShared("/data/a", true));
  // Adding again keeps the first time and the flag.
  ASSERT_TRUE(r->AddStoreRoot("/data/a"));
  // The update matches no row, which still counts as success and must not create one.
  ASSERT_TRUE(r->SetStoreShared("/not/listed", true));
  auto list = r->StoreRoots().value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Root, "s3://bucket/b");
  EXPECT_FALSE(list[0].Shared);
  EXPECT_EQ(list[1].Root, "/data/a");
  EXPECT_EQ(list[1].Added, 100);
  EXPECT_TRUE(list[1].Shared);
  EXPECT_EQ(json::Write(json::Value(list[1])).value(), R"({"added":100,"root":"/data/a","shared":true})");

  ASSERT_TRUE(r->RemoveStoreRoot("/data/a"));
  // Removing a root that is already gone succeeds too.
  ASSERT_TRUE(r->RemoveStoreRoot("/data/a"));
  EXPECT_EQ(r->StoreRoots().value().size(), 1u);
}

TEST(StoreRoots, SharesOfOtherNodesAreListedAndWithdrawn) {
  Author other(7), third(8);
  auto r = newStore();
  ASSERT_TRUE(r->PublishStoreShare("//nas/share", "mine", true));
  // Two nodes offer the same root and keep a row each. The op with an empty root ends up in no
  // listed row, yet does not fail the ingest. Sorted by time, the three listed shares are 300, 200
  // and 100.
  auto res = r->IngestOps({
      other.Make(1, 100, "store-share", R"({"by":"Other","root":"//nas/share"})"),
      third.Make(1, 200, "store-share", R"({"by":"Third","root":"//nas/share"})"),
      third.Make(2, 300, "store-share", R"({"by":"Third","root":"s3://x"})"),
      other.Make(2, 400, "store-share", R"({"by":"Other","root":""})"),
  });
  ASSERT_FALSE(res.Err) << res.Err.Message();
  auto list = r->SharedStores(r->Config.NodeID).value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Root, "s3://x");
  EXPECT_EQ(list[0].ByName, "Third");
  EXPECT_EQ(list[0].Ts, 300);
  EXPECT_EQ(list[2].ByNode, other.id);
  EXPECT_EQ(json::Write(json::Value(list[0])).value(),
            b::Sprintf(R"({"byName":"Third","byNode":"%s","root":"s3://x","ts":300})", third.id));

  // One node withdrawing a root leaves the other's offer of it.
  res = r->IngestOps({third.Make(3, 500, "store-share", R"({"by":"Third","deleted":true,"root":"//nas/share"})")});
  ASSERT_FALSE(res.Err);
  list = r->SharedStores(r->Config.NodeID).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].ByNode, other.id);

  // The own publication is in the catalogue but never listed to itself;
  // withdrawing a root never published appends the op and removes nothing.
  EXPECT_EQ(r->DB->QueryRow("SELECT COUNT(*) FROM shared_stores WHERE by_node = ?", {r->Config.NodeID})->Int(0), 1);
  ASSERT_TRUE(r->PublishStoreShare("/never/shared", "mine", false));
  // The publication at the start of the test holds sequence number 1, so asking for later ops
  // returns just the withdrawal.
  auto own = r->LocalOpsSince(1).value();
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].Type, "store-share");
  EXPECT_EQ(own[0].Body, R"({"by":"mine","deleted":true,"root":"/never/shared"})");
  EXPECT_EQ(r->SharedStores(r->Config.NodeID).value().size(), 2u);
  // An id that matches no publisher filters nothing out, so this node's own share joins the other
  // two.
  EXPECT_EQ(r->SharedStores("").value().size(), 3u);
}

}  // namespace
}  // namespace quorl::repo
