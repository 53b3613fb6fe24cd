// Peers served on 127.0.0.1: loopback sync servers with the executor
// installed answer "query" and "estimate" requests from the real clients.
// A hostile asker reads and writes nothing outside the store, and a fetch
// source that is no known peer is never dialled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/lake/lake_test_util.h"
#include "engine/lake/stores.h"
#include "engine/partial/hostile_test_util.h"
#include "engine/partial/internal.h"
#include "engine/partial/partial.h"
#include "engine/partial/partial_test_util.h"
#include "engine/stream/stream.h"
#include "engine/sync/requests.h"
#include "engine/sync/sync_test_util.h"
#include "engine/xfer/xfer.h"

namespace quorl::partial {
namespace {

namespace b = quorl::base;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using lake::testing::AddParquet;
using sync::testing::Node;
using testing::Executor;
using sync::testing::TempDir;

::testing::Environment* const duckEnv =
    ::testing::AddGlobalTestEnvironment(new lake::testing::DuckEnv(QUORL_DUCKDB_PROGRAM));

// Goes through the real client over loopback, so a request crosses the wire and reaches the
// executor's installed hook. On success the answer lies in the file at spill, on the asker's side.
b::Result<sync::QueryPeerResult> ask(Executor& e, const std::string& sql, const std::vector<sync::ViewSpec>& views,
                                     const std::string& spill) {
  return sync::QueryPeer("127.0.0.1", e.Port(), "lib", sql, views, spill, 60s, 0, std::nullopt);
}

std::vector<json::Value> rowsOf(const std::string& path) {
  // The path is quoted as a SQL literal because it is spliced into the statement. A failed read is
  // recorded as a non-fatal failure and yields an empty list.
  auto rows = lake::duckJSON(lake::DuckdbBinary(), {}, "SELECT * FROM read_parquet(" + lake::quoteLiteral(path) + ")");
  EXPECT_TRUE(rows) << rows.error().Message();
  return rows.value_or(std::vector<json::Value>{});
}

// A listener on 127.0.0.1 that counts the connections it accepts.
struct Counter {
  std::unique_ptr<stream::Listener> ln;
  // Atomic because the accepting task increments it while the test's thread reads it.
  std::atomic<int> accepted{0};
  b::Task task;
  Counter() {
    // Port 0 lets the system pick a free port, so callers have to ask ln->Port() for the real one.
    auto l = stream::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    ln = std::move(*l);
    task = b::Task([this] {
      // The loop runs until Accept fails, which is how closing the listener ends the task.
      while (auto c = ln->Accept()) {
        ++accepted;
        (void)(*c)->Close();
      }
    });
  }
  // Closing has to come before joining: the task sits in Accept, and Join would wait for it
  // forever. The join in turn keeps the task from using this object's members after they are gone.
  ~Counter() {
    (void)ln->Close();
    task.Join();
  }
  // Connects once itself and waits until that connection is counted: any
  // connection made before it has been counted by then.
  int settled() {
    auto c = stream::DialTCP("127.0.0.1", ln->Port(), 5s);
    EXPECT_TRUE(c);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int want = 1;
    while (accepted.load() < want && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return accepted.load() - 1;
  }
};

TEST(Serve, APeerRunsAPartialAndBidsFromItsSample) {
  Executor e;
  const std::string m1 = AddParquet(*e.store(), "m1.parquet", "SELECT range AS x FROM range(10)");
  const std::string m2 = AddParquet(*e.store(), "m2.parquet", "SELECT range AS x FROM range(10, 20)");
  const std::string sql = "SELECT sum(x) AS s FROM t";
  // The estimate is looked up by shapeKey of the text, so the same sql string has to be used for
  // the bids and for the query between them.
  auto bid = sync::EstimatePeer("127.0.0.1", e.Port(), "lib", shapeKey(sql), 3, 1000000, 5s, std::nullopt);
  ASSERT_TRUE(bid) << bid.error().Message();
  EXPECT_EQ(bid->Take, 1);  // nothing learned yet: one member, no estimate
  EXPECT_DOUBLE_EQ(bid->Seconds, -1);

  const std::string spill = TempDir("coord") + "/partial-0.parquet";
  auto q = ask(e, sql, {{"t", {m1, m2}, {}, {}}}, spill);
  ASSERT_TRUE(q) << q.error().Message();
  // InRows counts the rows read from the members, not the rows of the result: 10 + 10 here,
  // although the sum is a single row.
  EXPECT_EQ(q->InRows, 20);
  EXPECT_EQ(q->Bytes, int64_t(std::filesystem::file_size(spill)));
  // 0 to 9 add up to 45 and 10 to 19 to 145, hence 190 only if both members were read.
  EXPECT_EQ(rowsOf(spill)[0]["s"].dump(), "190");
  EXPECT_EQ(e.spilled(), 0u);  // the result file went with the answer

  // The same question as before the run. Now the query has left a sample for this shape, so the
  // bid covers all three members offered and carries a positive time; the budget is large enough
  // not to cut it down.
  bid = sync::EstimatePeer("127.0.0.1", e.Port(), "lib", shapeKey(sql), 3, 1000000, 5s, std::nullopt);
  ASSERT_TRUE(bid) << bid.error().Message();
  EXPECT_EQ(bid->Take, 3);
  EXPECT_GT(bid->Seconds, 0);
}

// What one request makes this node read is bounded by what it names once:
// a member listed again and again is read once, a view named twice or a
// crowd of views without a file is refused.
TEST(Serve, ARequestIsBoundedByWhatItNamesOnce) {
  Executor e;
  const std::string m1 = AddParquet(*e.store(), "m1.parquet", "SELECT range AS x FROM range(10)");
  const std::string m2 = AddParquet(*e.store(), "m2.parquet", "SELECT range AS x FROM range(10, 20)");
  const std::string sql = "SELECT sum(x) AS s, count(*) AS n FROM t";
  // 20002 entries naming two members. The last m1 comes after m2, so dropping only neighbouring
  // repeats would not be enough: m1 would be read twice and InRows would be 30.
  std::vector<std::string> repeated(20000, m1);
  repeated.push_back(m2);
  repeated.push_back(m1);
  std::vector<sync::ViewSpec> crowd;
  crowd.push_back({"t", {m1}, {}, {}});
  // Nine views without a file, one above kEmptyViewsAllowed. The view t has a member and does not
  // count, so the request is refused at e8.
  for (int i = 0; i < 9; ++i) crowd.push_back({"e" + std::to_string(i), {}, {}, {}});
  struct Case {
    const char* name;
    std::vector<sync::ViewSpec> views;
    // An empty err marks a case that must succeed, and only then is sum compared.
    std::string sum, err;
  } cases[] = {
      {"a member repeated twenty thousand times", {{"t", repeated, {}, {}}}, "190", ""},
      {"a view named twice", {{"t", {m1}, {}, {}}, {"t", {m2}, {}, {}}}, "", "view \"t\" is named twice"},
      {"views without a file beyond the few a request needs", crowd, "", "too many views without a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string spill = TempDir("coord") + "/partial.parquet";
    auto q = ask(e, sql, c.views, spill);
    if (!c.err.empty()) {
      ASSERT_FALSE(q);
      EXPECT_THAT(q.error().Message(), HasSubstr(c.err));
      continue;
    }
    ASSERT_TRUE(q) << q.error().Message();
    EXPECT_EQ(q->InRows, 20);
    const auto rows = rowsOf(spill);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["s"].dump(), c.sum);
    // Reading every listed copy would give 20001 * 10 + 10 = 200020 rows instead of 20.
    EXPECT_EQ(rows[0]["n"].dump(), "20");
  }
  EXPECT_EQ(e.spilled(), 0u);
}

// Every case in the table passes the limits in boundedViews, so the refusals have to come from the
// later checks on names and hashes or from DuckDB itself.
TEST(Serve, HostileAskersTouchNothingOutsideTheStore) {
  Executor e;
  const std::string m1 = AddParquet(*e.store(), "m1.parquet", "SELECT 1 AS x");
  const std::string outside = TempDir("outside");
  const std::string secret = outside + "/secret.csv";
  ASSERT_TRUE(b::WriteFileAtomic(secret, "a,b\n1,2\n"));
  // Drops the outer quotes but keeps the escaping inside, so the folder can be placed within a
  // longer quoted path in the cases below.
  const std::string lit = lake::quoteLiteral(outside).substr(1, lake::quoteLiteral(outside).size() - 2);
  struct Case {
    const char* name;
    std::string sql;
    std::vector<sync::ViewSpec> views;
    std::string err;
  } cases[] = {
      {"read a file", "SELECT * FROM read_csv('/etc/passwd')", {}, "Permission Error"},
      {"read a file beside the store", "SELECT * FROM read_csv(" + lake::quoteLiteral(secret) + ")", {},
       "Permission Error"},
      {"a path into the views", "SELECT * FROM t", {{"t", {}, {secret}, {}}}, "Permission Error"},
      {"a view name that closes its quote",
       "SELECT 1 AS x",
       {{"x\" AS SELECT 1; COPY (SELECT 1) TO '" + lit + "/v.csv'; CREATE VIEW \"y", {m1}, {}, {}}},
       "only ASCII letters, digits and _"},
      {"a member hash that walks out", "SELECT * FROM t", {{"t", {"../../../../etc/passwd"}, {}, {}}},
       "is not a blob hash"},
      {"a second statement", "SELECT 1; COPY (SELECT 1) TO '" + lit + "/s.csv'", {}, "only one query runs here"},
      {"out of the copy's parentheses", "SELECT 1) TO '" + lit + "/c.parquet' (FORMAT parquet); --", {},
       "Parser Error"},
      {"unbalanced copy target", "SELECT 1) TO '" + lit + "/d.parquet' (FORMAT parquet", {}, "duckdb: "},
      {"attach", "SELECT * FROM (SELECT 1) WHERE (SELECT count(*) FROM glob('/etc/*')) > 0", {},
       "Permission Error"},
  };
  // Copied into a vector because the shared hostile texts are appended to the fixed table.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  const std::string blobs = e.store()->Root + "/blobs";
  // Taken after m1 is stored and before any request runs, so the comparison at the end shows any
  // blob added or removed by a request.
  const auto held = testing::FolderNames(blobs);
  // These texts get a view over a member the node really holds, so t exists and a refusal is not
  // merely due to a missing table.
  for (auto& h : testing::HostileTexts(outside, blobs)) all.push_back({h.name, h.sql, {{"t", {m1}, {}, {}}}, h.err});
  ASSERT_TRUE(b::WriteFileAtomic(outside + "/secret.txt", "the secret"));
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    const std::string spill = TempDir("coord") + "/partial.parquet";
    auto q = ask(e, c.sql, c.views, spill);
    if (q) {
      // Non-fatal, so one text that runs does not hide the results of the remaining cases.
      ADD_FAILURE() << "ran: " << c.sql;
      continue;
    }
    EXPECT_THAT(q.error().Message(), HasSubstr(c.err));
    EXPECT_FALSE(std::filesystem::exists(spill));
  }
  std::vector<std::string> left;
  for (const auto& f : std::filesystem::directory_iterator(outside)) left.push_back(f.path().filename());
  // Directory iteration has no fixed order, while ElementsAre compares position by position. A
  // file written by one of the COPY texts would appear here as an extra name.
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ::testing::ElementsAre("secret.csv", "secret.txt"));
  EXPECT_EQ(testing::FolderNames(blobs), held);
  EXPECT_EQ(e.spilled(), 0u);
}

TEST(Serve, MembersAreFetchedOnlyFromKnownPeers) {
  Executor e;
  // The holder seeds its blobs; the executor knows its catalogue.
  Node holder{"holder", false, nullptr};
  auto resolver = xfer::NewSeedResolver(holder.st.R);
  holder.srv.ResolveFile = [resolver](const sync::InfoHash& ih) { return resolver->Resolve(ih); };
  const std::string m = AddParquet(*holder.st.R, "far.parquet", "SELECT 7 AS x");
  lake::testing::Learn(*e.store(), *holder.st.R);
  // Knowing the catalogue does not bring the bytes: the member has to be missing here, or the
  // queries below would succeed without fetching.
  ASSERT_FALSE(e.store()->HasBlob(m));

  // A live listener rather than a dead port, so that a dial would connect and be counted instead
  // of failing unnoticed.
  Counter stranger;
  const std::string unknown = b::Sprintf("127.0.0.1:%d", stranger.ln->Port());
  // The last field of the view pairs a member with the address to fetch it from, which the asker
  // chooses freely.
  auto q = ask(e, "SELECT sum(x) AS s FROM t", {{"t", {m}, {}, {{m, unknown}}}}, TempDir("coord") + "/p.parquet");
  ASSERT_FALSE(q);
  EXPECT_THAT(q.error().Message(),
              HasSubstr(b::Sprintf("fetching member %s… from %s: no known peer at %s — not dialled", m.substr(0, 10),
                                   unknown, unknown)));
  EXPECT_EQ(stranger.settled(), 0);

  const std::string known = b::Sprintf("127.0.0.1:%d", holder.Port());
  repo::PeerInfo p;
  p.NodeID = holder.st.ID();
  p.Host = "127.0.0.1";
  p.Port = holder.Port();
  // Remembering the holder is what turns its address into a known peer; the request that follows
  // has the same query and member and differs only in the source.
  ASSERT_TRUE(e.store()->RememberPeer(p));
  const std::string spill = TempDir("coord") + "/p.parquet";
  q = ask(e, "SELECT sum(x) AS s FROM t", {{"t", {m}, {}, {{m, known}}}}, spill);
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(rowsOf(spill)[0]["s"].dump(), "7");
  // The fetched member stays in the executor's own store after the answer has been sent.
  EXPECT_TRUE(e.store()->HasBlobLocal(m));
}

}  // namespace
}  // namespace quorl::partial
