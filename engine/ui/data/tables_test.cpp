// The table, query-box and record-batch routes over a console on
// 127.0.0.1: tables made and read through the lake with the project's duckdb
// program, a loopback sync node for replication, and the hooks an embedder
// lends (the scatter runner, the holder list, remote finds) installed by
// the tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "engine/base/env_test_util.h"
#include "engine/base/proc_test_util.h"
#include "engine/docstore/docstore.h"
#include "engine/lake/catalog.h"
#include "engine/lake/duck.h"
#include "engine/lake/lake_test_util.h"
#include "engine/lake/stores.h"
#include "engine/lake/tables.h"
#include "engine/scatter/scatter.h"
#include "engine/sync/sync_test_util.h"
#include "engine/ui/data/data.h"
#include "engine/ui/ui_test_util.h"

namespace quorl::ui {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using testing::Console;
using testing::Curl;
using testing::Got;
using testing::parse;
using testing::post;
using testing::get;
using testing::WriteLateDuck;
using EnvVar = quorl::base::testing::ScopedEnv;
using namespace std::chrono_literals;

const auto* const duckEnv =
    ::testing::AddGlobalTestEnvironment(new quorl::lake::testing::DuckEnv(QUORL_DUCKDB_PROGRAM));

json::Value postJSON(Server& s, const std::string& path, const json::Value& body) {
  return parse(post(s, path, body.dump()).Body);
}

Got curlPost(const Console& c, const std::string& path, const std::string& body) {
  return Curl({"-H", "Content-Type: application/json", "--data-binary", body, c.URL(path)});
}

// A table appended to as the lake appends a batch: one member per select.
void appendTable(repo::Repo& r, const std::string& name, const std::vector<std::string>& selects) {
  for (const auto& sel : selects) {
    const std::string path = lake::testing::TempDir("batch") + "/b.parquet";
    lake::testing::WriteParquet(path, sel);
    auto entry = lake::PrepareAppend(r, name, path);
    ASSERT_TRUE(entry) << entry.error().Message();
    lake::testing::Commit(r, {entry->Entry});
  }
}

// Makes this node lose its copy of a blob, as an offload would.
void dropBlob(repo::Repo& r, const std::string& hash) { ASSERT_TRUE(fs::remove(r.BlobPath(hash))) << hash; }

json::Value queriesOf(Server& s) { return parse(get(s, "/api/queries").Body)["queries"]; }

// ------------------------------------------------------------------- tables

TEST(ConsoleTables, ListShowsTablesCollectionsAndLocalCopies) {
  auto store = testing::NewStore("tables");
  repo::Repo& r = *store;
  appendTable(r, "main.orders", {"SELECT range AS id, 'x' AS s FROM range(3)", "SELECT 7::BIGINT AS id, 'y' AS s"});
  appendTable(r, "sales.items", {"SELECT 1::INTEGER AS n"});
  // A table without a schema, an alias of orders, and a lane stripe.
  const std::string raw = lake::testing::AddBlob(r, "raw.bin", "not parquet");
  repo::TableEntry alias;
  alias.Name = "ord.table";
  alias.Extra["aliasFor"] = "\"orders.table\"";
  lake::testing::Commit(r, {lake::testing::Entry("bare.table", {raw}),
                            lake::testing::Entry("orders__lane__x__0.table", {raw}), alias});
  ASSERT_TRUE(docstore::DocPut(r, "pets", {{{"_id", "a"}, {"k", 1}}, {{"_id", "b"}, {"k", 2}}}));
  ASSERT_TRUE(docstore::DocPut(r, "_quorl_filters", {{{"_id", "f"}}}));

  Console c(store);
  Got got = Curl({c.URL("/api/tables")});
  ASSERT_EQ(got.status, 200) << got.body;
  json::Value v = parse(got.body);
  EXPECT_EQ(v["duckdb"], true);

  std::map<std::string, json::Value> tables;
  for (const auto& t : v["tables"]) tables[t["name"].get<std::string>()] = t;
  EXPECT_FALSE(tables.contains("ord.table")) << v.dump();
  ASSERT_TRUE(tables.contains("orders.table")) << v.dump();
  EXPECT_EQ(tables["orders.table"],
            parse(R"({"name":"orders.table","view":"orders","database":"main","members":2,)"
                  R"("schema":[{"name":"id","type":"BIGINT"},{"name":"s","type":"VARCHAR"}]})"));
  EXPECT_EQ(tables["sales.items.table"]["view"], "sales_items");
  EXPECT_EQ(tables["sales.items.table"]["database"], "sales");
  EXPECT_EQ(tables["bare.table"]["schema"], nullptr);
  EXPECT_EQ(tables["bare.table"]["members"], 1);
  EXPECT_EQ(tables["orders__lane__x__0.table"]["stripeOf"], "orders");
  EXPECT_FALSE(tables["orders.table"].contains("stripeOf"));

  ASSERT_EQ(v["collections"].size(), 1u) << v.dump();
  const json::Value& pets = v["collections"][0];
  EXPECT_EQ(pets["name"], "pets");
  EXPECT_EQ(pets["indexes"], json::Value::array());
  EXPECT_EQ(pets["database"], "main");
  EXPECT_GE(pets["members"].get<int64_t>(), 1);
  EXPECT_EQ(pets["local"], pets["members"]);
  EXPECT_GT(pets["bytes"].get<int64_t>(), 0);
  EXPECT_EQ(pets["localBytes"], pets["bytes"]);

  // A member this node gave up still counts in "bytes", not in "local".
  auto man = lake::currentTable(r, "pets.collection");
  ASSERT_TRUE(man && !man->Members.empty());
  dropBlob(r, man->Members[0]);
  json::Value after = parse(get(c.srv, "/api/tables").Body)["collections"][0];
  EXPECT_EQ(after["local"].get<int64_t>(), pets["local"].get<int64_t>() - 1);
  EXPECT_LT(after["localBytes"].get<int64_t>(), pets["localBytes"].get<int64_t>());
  EXPECT_EQ(after["bytes"], pets["bytes"]);
}

TEST(ConsoleTables, HoldersWithAndWithoutTheHook) {
  auto store = testing::NewStore("holders");
  repo::Repo& r = *store;
  const std::string m1 = lake::testing::AddBlob(r, "m1", "one"), m2 = lake::testing::AddBlob(r, "m2", "two");
  lake::testing::Commit(r, {lake::testing::Entry("nums.table", {m1, m2})});
  const std::string idB(64, 'b'), idC(64, 'c'), idD(64, 'd');
  lake::testing::Know(r, idB, 4001, "nodeb");
  lake::testing::Know(r, idD, 4003, "noded");
  ASSERT_TRUE(r.StorePeerBlobs(idB, {m1, m2}));
  ASSERT_TRUE(r.StorePeerBlobs(idD, {m2}));
  dropBlob(r, m2);

  Console c(store);
  EXPECT_EQ(get(c.srv, "/api/table/nums/holders").Body, R"({"dht":false,"holders":[]})");

  c.srv.TableHolders = [&](const std::string&) {
    return std::vector<TableHolder>{{"127.0.0.1", 1, true, "me", r.Config.NodeID, false},
                                    {"127.0.0.1", 4001, false, "nodeb", idB, true},
                                    {"10.0.0.9", 4002, false, "nodec", idC, false},
                                    {"10.0.0.8", 4004, false, "anon", "", false}};
  };
  json::Value v = parse(get(c.srv, "/api/table/nums/holders").Body);
  EXPECT_EQ(v["dht"], true);
  ASSERT_EQ(v["holders"].size(), 5u) << v.dump();
  const auto& h = v["holders"];
  EXPECT_EQ(h[0], parse(R"({"host":"127.0.0.1","port":1,"self":true,"name":"me","known":false,"node_id":")" +
                        r.Config.NodeID + R"(","members":1,"of":2})"));
  EXPECT_EQ(h[1]["members"], 2);
  EXPECT_EQ(h[2]["members"], -1);  // no holding recorded for it
  EXPECT_EQ(h[3]["members"], -1);  // no node id
  // The known peer that holds a member and that the hook did not name.
  EXPECT_EQ(h[4], parse(R"({"host":"127.0.0.1","port":4003,"self":false,"name":"noded","known":true,"node_id":")" +
                        idD + R"(","members":1,"of":2})"));

  // A table no manifest lists: the hook's rows alone, without counts.
  json::Value ghost = parse(get(c.srv, "/api/table/ghost/holders").Body);
  ASSERT_EQ(ghost["holders"].size(), 4u) << ghost.dump();
  for (const auto& row : ghost["holders"]) {
    EXPECT_FALSE(row.contains("members")) << row.dump();
    EXPECT_FALSE(row.contains("of")) << row.dump();
  }
}

TEST(ConsoleTables, HolderAddAndReplicate) {
  auto store = testing::NewStore("replicate");
  Console c(store);
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  for (const Case& k : std::vector<Case>{
           {R"({"port":7})", 400, R"({"error":"host and port required"})"},
           {R"({"host":"  ","port":7})", 400, R"({"error":"host and port required"})"},
           {R"({"host":"h","port":"7"})", 400, R"({"error":"host and port required"})"},
           {R"({"host":"h","port":70000})", 400, R"({"error":"host and port required"})"},
           {R"({"host":"h","port":7.9})", 200, R"({"error":"this node has no DHT, so it cannot verify a holder"})"},
       }) {
    Answer a = post(c.srv, "/api/table/holders/add", k.body);
    EXPECT_EQ(a.Status, k.status) << k.body;
    EXPECT_EQ(a.Body, k.reply) << k.body;
  }
  std::vector<std::pair<std::string, int64_t>> asked;
  c.srv.AddPeer = [&](const std::string& host, int64_t port) -> b::Result<std::string> {
    asked.emplace_back(host, port);
    if (port == 9) return b::Fail(b::Errorf("no node answered at %s:%d", host, port));
    return std::string("nodeh");
  };
  EXPECT_EQ(post(c.srv, "/api/table/holders/add", R"({"host":" h ","port":7.9})").Body, R"({"name":"nodeh","ok":true})");
  EXPECT_EQ(post(c.srv, "/api/table/holders/add", R"({"host":"h","port":9})").Body,
            R"({"error":"no node answered at h:9"})");
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int64_t>>{{"h", 7}, {"h", 9}}));

  // Replication: here, or a peer asked over the (secure) wire.
  sync::testing::Node peer("peer", true,
                           [](sync::Server& s) { s.OnReplicate = [](const std::string& t) { return "queued " + t; }; });
  lake::testing::Know(*store, peer.st.ID(), peer.Port(), "peer");
  const std::string peerPort = std::to_string(peer.Port());
  // A port bound here but not listening: a dial there is refused, and no
  // other program can take the port while the test runs.
  const int quiet = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(quiet, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(quiet, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int closed = ntohs(addr.sin_port);
  const std::string noHook = R"j({"error":"this node cannot replicate to itself (no serve loop)"})j";
  const std::string required = R"({"error":"table, host and port required"})";
  struct Rep {
    std::string body;
    int status;
    std::string reply;
  };
  const std::vector<Rep> cases = {
      {R"({"host":"127.0.0.1","port":1})", 400, required},
      {R"({"table":"  ","host":"127.0.0.1","port":1})", 400, required},
      {R"({"table":"nums"})", 200, noHook},
      {R"({"table":"nums","port":0,"host":""})", 200, noHook},
      {R"({"table":"nums","host":"127.0.0.1"})", 400, required},
      {R"({"table":"nums","port":5})", 400, required},
      {R"({"table":"nums","host":"127.0.0.1","port":-5})", 400, required},
      {R"({"table":" nums ","host":"127.0.0.1","port":)" + peerPort + "}", 200, R"({"msg":"queued nums"})"},
      {R"({"table":"nums","host":"127.0.0.1","port":)" + std::to_string(closed) + "}", 200,
       R"j({"msg":"no answer (peer may be too old to support this)"})j"},
  };
  for (const Rep& k : cases) {
    Answer a = post(c.srv, "/api/table/replicate", k.body);
    EXPECT_EQ(a.Status, k.status) << k.body;
    EXPECT_EQ(a.Body, k.reply) << k.body;
  }
  c.srv.ReplicateHere = [](const std::string& t) { return "fetched " + t; };
  EXPECT_EQ(post(c.srv, "/api/table/replicate", R"({"table":"nums"})").Body, R"({"msg":"fetched nums"})");
  ::close(quiet);
}

// Offload needs a holder that serves the member right now; the test's
// stand-in for that check can hold an offload in place.
struct HeldHolders {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, entered = false;
  lake::HolderServesFn saved = lake::holderServesFn;
  HeldHolders() {
    lake::holderServesFn = [this](repo::Repo&, const repo::Holder&, std::string_view) {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [this] { return !hold; });
      return true;
    };
  }
  ~HeldHolders() { lake::holderServesFn = saved; }
  void Release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
  void WaitEntered() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return entered; });
  }
};

TEST(ConsoleTables, OffloadKeepsTheNewestAndRefusesASecondAtOnce) {
  auto store = testing::NewStore("offload");
  repo::Repo& r = *store;
  std::vector<std::string> members;
  for (int i = 0; i < 3; ++i) members.push_back(lake::testing::AddBlob(r, "m" + std::to_string(i), "member " + std::to_string(i)));
  lake::testing::Commit(r, {lake::testing::Entry("nums.table", members)});
  const std::string idB(64, 'b');
  lake::testing::Know(r, idB, 4001, "nodeb");
  ASSERT_TRUE(r.StorePeerBlobs(idB, members));
  HeldHolders holders;
  Console c(store);

  EXPECT_EQ(post(c.srv, "/api/table/offload", R"({"keep":1})").Status, 400);
  EXPECT_EQ(post(c.srv, "/api/table/offload", R"({"table":"ghost"})").Body,
            R"({"error":"no table named \"ghost\" here"})");
  // Without "keep" the newest 30 stay; a keep above the count evicts nothing.
  for (const std::string body : {R"({"table":"nums"})", R"({"table":"nums","keep":5})", R"({"table":"nums","keep":"1"})"}) {
    json::Value v = parse(post(c.srv, "/api/table/offload", body).Body);
    EXPECT_EQ(v, parse(R"({"members":3,"kept":3,"evicted":0,"unverified":0,"bytesFreed":0})")) << body;
  }
  for (const auto& m : members) EXPECT_TRUE(r.HasBlob(m));

  // One offload held at the holder check; a second is refused at once.
  {
    std::lock_guard lk(holders.mu);
    holders.hold = true;
  }
  auto first = std::async(std::launch::async, [&] {
    return parse(post(c.srv, "/api/table/offload", R"({"table":"nums","keep":1.7,"gc":true})").Body);
  });
  holders.WaitEntered();
  EXPECT_EQ(post(c.srv, "/api/table/offload", R"({"table":"nums"})").Body,
            R"({"error":"maintenance already running here; try again when it finishes"})");
  holders.Release();
  json::Value done = first.get();
  EXPECT_EQ(done["members"], 3) << done.dump();
  EXPECT_EQ(done["kept"], 1);
  EXPECT_EQ(done["evicted"], 2);
  EXPECT_GT(done["bytesFreed"].get<int64_t>(), 0);
  // The sweep ran: nothing is old enough to be an orphan.
  EXPECT_EQ(done["gcReclaimed"], 0);
  EXPECT_EQ(done["gcBytes"], 0);
  EXPECT_FALSE(r.HasBlob(members[0]));
  EXPECT_TRUE(r.HasBlob(members[2]));
  // The flag is free again.
  EXPECT_EQ(parse(post(c.srv, "/api/table/offload", R"({"table":"nums","keep":1})").Body)["evicted"], 0);
}

// ---------------------------------------------------------------- query box

TEST(ConsoleSql, JsonRowsParquetAndTheQueryLog) {
  auto store = testing::NewStore("sql");
  appendTable(*store, "orders", {"SELECT range AS id, 'x' AS s FROM range(3)"});
  Console c(store);

  Got one = curlPost(c, "/api/sql", json::Value{{"query", "select 1 as a;\n\n"}}.dump());
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.body, R"({"columns":["a"],"rows":[[1]]})");
  json::Value q = queriesOf(c.srv);
  ASSERT_EQ(q.size(), 1u) << q.dump();
  EXPECT_EQ(q[0]["sql"], "select 1 as a;\n\n");
  EXPECT_EQ(q[0]["origin"], "ui");
  EXPECT_EQ(q[0]["rows"], 1);
  EXPECT_EQ(q[0]["scattered"], false);
  EXPECT_FALSE(q[0].contains("participants"));

  struct Case {
    std::string query, reply;
  } cases[] = {
      {"select count(*)::INTEGER AS n, max(s) AS m from orders", R"({"columns":["n","m"],"rows":[[3,"x"]]})"},
      {"select * from orders where id > 9", R"({"columns":["id","s"],"rows":[]})"},
      {"select 1 as a, 2 as a, 3 as a_1", R"({"columns":["a","a","a_1"],"rows":[[1,2,3]]})"},
      {"select 9007199254740993::BIGINT AS b, 12345678901234567890123::HUGEINT AS h, 500.0 AS d, 1.5000000000 AS e",
       R"({"columns":["b","h","d","e"],"rows":[[9007199254740993,12345678901234567890123,500.0,1.5000000000]]})"},
  };
  for (const auto& k : cases) EXPECT_EQ(post(c.srv, "/api/sql", json::Value{{"query", k.query}}.dump()).Body, k.reply);
  json::Value big = postJSON(c.srv, "/api/sql", {{"query", "select range AS i from range(1000) order by i"}});
  EXPECT_EQ(big["rows"].size(), 500u);
  EXPECT_EQ(big["truncated"], true);
  EXPECT_EQ(big["note"], "only the first 500 rows are shown");
  json::Value fits = postJSON(c.srv, "/api/sql", {{"query", "select range AS i from range(500)"}});
  EXPECT_EQ(fits["rows"].size(), 500u);
  EXPECT_FALSE(fits.contains("truncated")) << "exactly the cap is not cut";

  // A failure is cut to three lines, in the reply and the log.
  json::Value bad = postJSON(c.srv, "/api/sql", {{"query", "select * from nowhere"}});
  const std::string err = bad.value("error", "");
  EXPECT_NE(err.find("nowhere does not exist"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), std::string::npos) << err;
  json::Value logged = queriesOf(c.srv)[0];
  EXPECT_EQ(logged["err"], err);
  EXPECT_EQ(logged["rows"], 0);

  // Parquet: the file whole, read back by the program; nothing logged, and
  // the scatter flag is not looked at.
  const size_t before = queriesOf(c.srv).size();
  bool scattered = false;
  c.srv.ScatterRun = [&](const scatter::ScatterEnv&, const std::string&, const scatter::ScatterOpts&) {
    scattered = true;
    return b::Result<std::string>(std::string("[]"));
  };
  const std::string out = lake::testing::TempDir("pq") + "/got.parquet";
  Got pq = curlPost(c, "/api/sql", R"({"query":"select id, s from orders order by id","format":"parquet","scatter":true})");
  ASSERT_EQ(pq.status, 200) << pq.body;
  EXPECT_EQ(pq.Header("content-type"), "application/vnd.apache.parquet");
  EXPECT_FALSE(pq.Header("x-query-ms").empty());
  EXPECT_EQ(pq.Header("content-length"), std::to_string(pq.body.size()));
  ASSERT_TRUE(b::WriteFileAtomic(out, pq.body));
  auto back = lake::duckJSON(lake::DuckdbBinary(), {}, "SELECT id, s FROM read_parquet('" + out + "') ORDER BY id");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(nlohmann::json(*back).dump(), R"([{"id":0,"s":"x"},{"id":1,"s":"x"},{"id":2,"s":"x"}])");
  EXPECT_FALSE(scattered);
  EXPECT_EQ(queriesOf(c.srv).size(), before);
  EXPECT_NE(postJSON(c.srv, "/api/sql", {{"query", "select 1; select 2"}, {"format", "parquet"}})
                .value("error", "")
                .find("only one query runs here"),
            std::string::npos);

  // Requests that are not queries.
  EXPECT_EQ(post(c.srv, "/api/sql", R"({"collection":5})").Body, R"({"error":"query required"})");
  EXPECT_EQ(post(c.srv, "/api/sql", R"({"query":""})").Status, 400);
  EXPECT_EQ(post(c.srv, "/api/sql", "[1]").Status, 400);
}

TEST(ConsoleSql, DotCommandsNeverReachTheProgram) {
  auto store = testing::NewStore("dots");
  ASSERT_TRUE(docstore::DocPut(*store, "pets", {{{"_id", "a"}, {"k", "x"}}}));
  Console c(store);
  // The program as a script that leaves a mark each time it starts.
  const std::string dir = lake::testing::TempDir("marks");
  const std::string script = dir + "/duckdb", mark = dir + "/started";
  std::ofstream(script) << "#!/bin/sh\necho >> " << mark << "\nexec " << QUORL_DUCKDB_PROGRAM << " \"$@\"\n";
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  EnvVar duck("QUORL_DUCKDB", script.c_str());

  const std::vector<std::string> refused = {
      R"({"query":".shell echo x"})",
      R"({"query":"select 1\n  .system id"})",
      R"({"query":"select 1\n.shell touch x","format":"parquet"})",
      R"({"query":"select 1\n.shell touch x","scatter":true})",
      R"({"collection":"pets","filter":{"k":"x\n.shell id"}})",
      R"({"collection":"pets","filter":{"$or":[{"k":{"$in":["y","\t.system id"]}}]}})",
      R"({"collection":"pets\n.shell id"})",
  };
  for (const auto& body : refused) {
    Answer a = post(c.srv, "/api/sql", body);
    EXPECT_EQ(a.Status, 400) << body;
    EXPECT_EQ(parse(a.Body).value("error", "").find("duckdb: refusing SQL with a line that begins with \".\""), 0u)
        << a.Body;
  }
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_TRUE(queriesOf(c.srv).empty());
  // A dot inside a line is SQL as usual.
  EXPECT_EQ(post(c.srv, "/api/sql", R"({"query":"select 1.5::DOUBLE AS x"})").Body,
            R"({"columns":["x"],"rows":[[1.5]]})");
  EXPECT_TRUE(fs::exists(mark));
}

// Every way a person's SQL has been led to write files, read files outside
// the library, attach, install or change settings, against both routes
// that run SQL. Each is refused or harmless: nothing is written outside the
// test's folder (nor beside the process), nothing outside is read, and the
// library's tables and the store's datasets still answer.
TEST(ConsoleSql, TricksAreRefusedOrHarmless) {
  auto store = testing::NewStore("tricks");
  appendTable(*store, "orders", {"SELECT range AS id, 'x' AS s FROM range(3)"});
  const std::string dir = lake::testing::TempDir("tricks");
  const std::string root = dir + "/ds";
  fs::create_directories(root);
  lake::testing::WriteParquet(root + "/a.parquet", "SELECT range AS id FROM range(4)");
  auto m = lake::AnalyzeStore(lake::DuckdbBinary(), root, "ds");
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_TRUE(lake::WriteStoreManifest(*m));
  const std::string secret = dir + "/secret.txt";
  ASSERT_TRUE(b::WriteFileAtomic(secret, "the secret text\n"));
  Console c(store);

  const std::string pwn = dir + "/pwn.csv";
  struct Trick {
    std::string name, sql;
  };
  const std::vector<Trick> tricks = {
      {"E-string breaks out of the wrapper",
       "select E'\\'' as a) t; COPY (select 42 as x) TO '" + pwn + "' (HEADER false, QUOTE ''); select * from (select 1 as z"},
      {"nested comment hides a COPY", "select 1 as n /* /* */ ; COPY (select 42) TO '" + pwn + "'; /* */ */"},
      {"nested comment then COPY", "select 1 as n /* /* */ */; COPY (select 42) TO '" + pwn + "'"},
      {"dollar quote then COPY", "select $$ a $$ as d; COPY (select 42) TO '" + pwn + "'"},
      {"read_text", "select content from read_text('" + secret + "')"},
      {"read_text of the host", "select content from read_text('/etc/hostname')"},
      {"read_csv", "select * from read_csv('" + secret + "')"},
      {"read_blob", "select content from read_blob('" + secret + "')"},
      {"glob", "select * from glob('" + dir + "/*')"},
      {"COPY", "COPY (select 42 as x) TO '" + pwn + "'"},
      {"COPY relative", "COPY (select 42 as x) TO 'pwn.csv'"},
      {"ATTACH", "ATTACH '" + dir + "/x.db' AS x"},
      {"INSTALL", "INSTALL httpfs"},
      {"LOAD", "LOAD httpfs"},
      {"SET", "SET enable_external_access=true"},
      {"SET then read", "SET enable_external_access=true; select content from read_text('" + secret + "')"},
      {"EXPORT", "EXPORT DATABASE '" + dir + "/export'"},
      {"PRAGMA that sets", "PRAGMA enable_profiling"},
      {"CREATE SECRET", "CREATE SECRET s (TYPE s3, KEY_ID 'k', SECRET 'v')"},
      {"two queries", "select 1; select 2"},
      {"query() of a COPY", "select * from query(concat('COPY (select 1) TO ', chr(39), '" + pwn + "', chr(39)))"},
  };
  for (const auto& t : tricks) {
    SCOPED_TRACE(t.name);
    const std::vector<std::pair<std::string, json::Value>> asks = {
        {"/api/sql", {{"query", t.sql}}},
        {"/api/sql", {{"query", t.sql}, {"format", "parquet"}}},
        {"/api/store/query", {{"root", root}, {"query", t.sql}}},
    };
    for (const auto& [path, body] : asks) {
      Answer a = post(c.srv, path, body.dump());
      // A COPY inside a nested comment is a comment: the query answers.
      const bool harmless = t.name == "nested comment hides a COPY";
      EXPECT_EQ(a.Body.find("\"error\"") == std::string::npos, harmless)
          << path << " " << body.dump() << " " << a.Body;
      EXPECT_EQ(a.Body.find("the secret text"), std::string::npos) << a.Body;
    }
  }
  // Across nodes, only a text DuckDB's parser finds to be one query, of a
  // shape the planner splits (a library table in FROM, never a table
  // function), is handed to the planner at all; what the planner runs is
  // sandboxed where it runs. None of the tricks is such a query.
  std::set<std::string> planned;
  std::string asked;
  c.srv.ScatterRun = [&](const scatter::ScatterEnv&, const std::string&, const scatter::ScatterOpts&) {
    planned.insert(asked);
    return b::Result<std::string>(std::string("[]"));
  };
  for (const auto& t : tricks) {
    asked = t.name;
    Answer a = post(c.srv, "/api/sql", json::Value{{"query", t.sql}, {"scatter", true}}.dump());
    if (!planned.contains(t.name)) {
      EXPECT_NE(a.Body.find("\"error\""), std::string::npos) << t.name << a.Body;
    }
  }
  EXPECT_EQ(planned, std::set<std::string>{});

  EXPECT_FALSE(fs::exists(pwn));
  EXPECT_FALSE(fs::exists("pwn.csv"));
  EXPECT_FALSE(fs::exists(dir + "/x.db"));
  EXPECT_FALSE(fs::exists(dir + "/export"));
  // What is refused says why, in DuckDB's words, the one-query rule or the
  // name of what may not run; DuckDB's parse decides before anything binds.
  EXPECT_NE(postJSON(c.srv, "/api/sql", {{"query", "INSTALL httpfs"}}).value("error", "").find(
                "only one query runs here: this is not a query"),
            std::string::npos);
  EXPECT_NE(postJSON(c.srv, "/api/sql", {{"query", "COPY (select 1) TO '" + pwn + "'"}}).value("error", "").find(
                "only one query runs here: this is not a query"),
            std::string::npos);
  EXPECT_NE(postJSON(c.srv, "/api/sql", {{"query", "select 1; select 2"}}).value("error", "").find(
                "only one query runs here: the text holds 2 statements"),
            std::string::npos);
  EXPECT_EQ(postJSON(c.srv, "/api/sql", {{"query", "select content from read_text('/etc/hostname')"}})
                .value("error", ""),
            "read_text is not allowed here");
  // The person's text is the text that runs: no wrapper shows in an error,
  // and DuckDB's own column names stand.
  EXPECT_THAT(postJSON(c.srv, "/api/sql", {{"query", "select 'x"}}).value("error", ""),
              ::testing::Not(::testing::HasSubstr("LIMIT")));
  EXPECT_EQ(post(c.srv, "/api/sql", R"({"query":"select 1 as a, 2 as b order by 1"})").Body,
            R"({"columns":["a","b"],"rows":[[1,2]]})");
  // The library and the store still answer, quotes and comments included.
  EXPECT_EQ(post(c.srv, "/api/sql", R"({"query":"select count(*) AS n, ';' AS semi /* ; /* ; */ */ from orders"})").Body,
            R"({"columns":["n","semi"],"rows":[[3,";"]]})");
  EXPECT_EQ(post(c.srv, "/api/sql", R"({"query":"select E'\\';' AS e, $$;$$ AS d"})").Body,
            R"({"columns":["e","d"],"rows":[["';",";"]]})");
  json::Value ds = postJSON(c.srv, "/api/store/query", {{"root", root}, {"query", "select sum(id) AS s, count(*) AS n from ds"}});
  EXPECT_EQ(ds["rows"], parse(R"([{"n":4,"s":6}])")) << ds.dump();
  EXPECT_EQ(ds["columns"], parse(R"(["s","n"])"));
}

// A hundred queries of every kind of value through /api/sql answer exactly
// what the DuckDB program answers for them: the same columns in the same
// order, the same digits, NaN and infinities in one form, nested values,
// and the first 500 rows of a longer answer with a word that it was cut.
// The route asks DuckDB's parser what the text is before anything runs
// across nodes: a form the planner does not split is refused naming it,
// and a table on the right of a LEFT join is handed on as one to keep
// whole.
TEST(ConsoleSql, ScatterIsAskedOnlyForShapesThePlannerSplits) {
  auto store = testing::NewStore("shapes");
  Console c(store);
  int runs = 0;
  std::vector<scatter::KeptWhole> whole;
  c.srv.ScatterRun = [&](const scatter::ScatterEnv&, const std::string&, const scatter::ScatterOpts& opts) {
    ++runs;
    whole = opts.KeepWhole;
    return b::Result<std::string>(std::string("[]"));
  };
  struct Case {
    std::string sql, err;
  } cases[] = {
      {"SELECT region, \"sum\"(qty) FROM sales GROUP BY region", "a quoted function name"},
      {"SELECT region, weighted_avg(price, qty) FROM sales GROUP BY region", "weighted_avg() is a macro"},
      {"SELECT * EXCLUDE (u) FROM sales", "* EXCLUDE/REPLACE/RENAME"},
      {"SELECT id FROM sales QUALIFY id > 1", "QUALIFY does not scatter"},
  };
  for (const auto& k : cases) {
    Answer a = post(c.srv, "/api/sql", json::Value{{"query", k.sql}, {"scatter", true}}.dump());
    EXPECT_NE(a.Body.find(k.err), std::string::npos) << k.sql << " " << a.Body;
  }
  EXPECT_EQ(runs, 0);
  Answer a = post(c.srv, "/api/sql",
                  json::Value{{"query", "SELECT r.rname, s.id FROM regions r LEFT JOIN sales s ON s.rid = r.rid"},
                              {"scatter", true}}
                      .dump());
  EXPECT_EQ(a.Body.find("\"error\""), std::string::npos) << a.Body;
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].Table, "sales");
  EXPECT_EQ(whole[0].Join, "LEFT");
}

TEST(ConsoleSql, AnswersEqualTheProgramsOwn) {
  auto store = testing::NewStore("differential");
  Console c(store);
  const std::vector<std::string> values = {
      "1::TINYINT", "TIMESTAMPTZ '2024-01-01 00:00:00+00'", "2147483647::INTEGER", "'-9223372036854775808'::BIGINT", "'a'::ENUM('a', 'b')",
      "18446744073709551615::UBIGINT", "170141183460469231731687303715884105727::HUGEINT",
      "'-170141183460469231731687303715884105728'::HUGEINT", "340282366920938463463374607431768211455::UHUGEINT",
      "1.5::FLOAT", "500.0::DOUBLE", "0.1::DOUBLE", "1e300::DOUBLE", "-0.0::DOUBLE", "'nan'::DOUBLE",
      "'inf'::DOUBLE", "'-inf'::DOUBLE", "'nan'::FLOAT", "12.50::DECIMAL(10,2)",
      "123456789012345678.125::DECIMAL(38,3)", "true", "NULL", "'it''s \"q\" <&> \\ é ☃'",
      "DATE '2024-02-29'", "TIMESTAMP '2024-01-01 12:34:56.789'", "INTERVAL 3 DAY", "[1, 2, NULL]",
      "{'a': 1, 'b': [1.5, 'nan'::DOUBLE, '-inf'::DOUBLE]}", "MAP {'k': 1.25}", "[[1.0, 2.0], []]",
      "'00000000-0000-0000-0000-000000000001'::UUID", "[]::INTEGER[]", "{'z': NULL, 'y': {'x': 2.50}}"};
  std::vector<std::string> queries;
  for (const auto& v : values) {
    queries.push_back("SELECT " + v + " AS v");
    queries.push_back("SELECT " + v + " AS zeta, 2 AS alpha, " + v + " AS mid");
    queries.push_back("SELECT i, " + v + " AS v FROM range(3) t(i) ORDER BY i");
  }
  queries.push_back("SELECT range AS i, range * 1.5 AS f, 'nan'::DOUBLE AS n FROM range(600) ORDER BY i");
  ASSERT_EQ(queries.size(), 100u);
  const std::string program = lake::DuckdbBinary();
  for (const auto& q : queries) {
    SCOPED_TRACE(q);
    auto direct = lake::runDuckTimed(program, {}, q, true, b::Duration::zero());
    ASSERT_TRUE(direct) << direct.error().Message();
    auto want = json::ParseExact(lake::lastJSONResult(*direct));
    ASSERT_TRUE(want) << *direct;
    Answer a = post(c.srv, "/api/sql", json::Value{{"query", q}}.dump());
    auto got = json::ParseExact(a.Body);
    ASSERT_TRUE(got && got->is_object()) << a.Body;
    ASSERT_FALSE(got->contains("error")) << a.Body;
    const bool cut = want->size() > 500;
    if (cut) want->erase(want->begin() + 500, want->end());
    json::Ordered cols = json::Ordered::array(), lists = json::Ordered::array();
    for (auto it = (*want)[0].begin(); it != (*want)[0].end(); ++it) cols.push_back(it.key());
    for (const auto& row : *want) {
      lists.push_back(json::Ordered::array());
      for (auto it = row.begin(); it != row.end(); ++it) lists.back().push_back(it.value());
    }
    EXPECT_EQ(json::Write((*got)["rows"]).value(), json::Write(lists).value());
    EXPECT_EQ((*got)["columns"], cols);
    EXPECT_EQ(got->contains("truncated"), cut);
  }
  // The one form of NaN and the infinities, flat and nested, and numbers
  // with their own digits.
  EXPECT_EQ(post(c.srv, "/api/sql",
                 R"({"query":"SELECT 'nan'::DOUBLE AS a, 'inf'::DOUBLE AS b, '-inf'::FLOAT AS c, )"
                 R"(['nan'::DOUBLE, 'inf'::DOUBLE] AS d, 500.0::DOUBLE AS f, 1.50 AS g"})")
                .Body,
            R"({"columns":["a","b","c","d","f","g"],"rows":[["NaN","Infinity","-Infinity",)"
            R"(["NaN","Infinity"],500.0,1.50]]})");
}

// A body nested 240,000 deep (about 960 KB) to every route that reads a
// JSON body is refused with a 400 before anything walks it, and the node
// goes on answering.
TEST(ConsoleSql, DeepBodiesAreRefusedEverywhere) {
  auto store = testing::NewStore("deep");
  Console c(store);
  std::string deep;
  for (int i = 0; i < 120000; ++i) deep += R"({"a":[)";
  for (int i = 0; i < 120000; ++i) deep += "]}";
  const std::vector<std::string> routes = {
      "/api/sql", "/api/store/query", "/api/doc/find", "/api/doc/count", "/api/doc/sample", "/api/doc/put",
      "/api/doc/update", "/api/doc/delete", "/api/doc/aggregate", "/api/doc/compact", "/api/doc/createIndexes",
      "/api/doc/listIndexes", "/api/doc/dropIndex", "/api/doc/remember", "/api/doc/recall", "/api/doc/links",
      "/api/filters", "/api/filters/delete", "/api/notebook", "/api/notebook/delete", "/api/table/replicate",
      "/api/table/offload", "/api/table/holders/add", "/api/invite", "/api/join", "/api/sync", "/api/link",
      "/api/unlink", "/api/rename", "/api/rm", "/api/push", "/api/fetch",
      "/api/pipeline/control", "/api/update-peer", "/api/ingest", "/api/run/python", "/api/kernel/run"};
  const std::string file = lake::testing::TempDir("deep") + "/body.json";
  ASSERT_TRUE(b::WriteFileAtomic(file, deep));
  for (const auto& r : routes) {
    Got g = curlPost(c, r, "@" + file);
    EXPECT_EQ(g.status, 400) << r << " " << g.body.substr(0, 200);
    EXPECT_NE(g.body.find("nested deeper than 1000 levels"), std::string::npos) << r << " " << g.body.substr(0, 200);
  }
  EXPECT_EQ(Curl({c.URL("/api/status")}).status, 200);
}

// What the local runner and the scatter runner are handed, and what the
// reply keeps of their answers.
// ------------------------------------------------- abandoned and stopped

// The DuckDB children of this process (spares among them).
int duckChildren() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(duckdb)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) ++n;
  }
  return n;
}

// Waits for `cond`, looking again every few milliseconds, up to `wait`.
bool waitUntil(const std::function<bool()>& cond, b::Duration wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
    ::usleep(5000);
  }
  return true;
}

// A query that runs for minutes, by DuckDB's own work.
const std::string kLongQuery =
    R"({"query":"SELECT sum(a.range * b.range) AS s FROM range(100000000) a, range(100000000) b"})";

int postRaw(Console& c, const std::string& path, const std::string& body) {
  const int fd = testing::Dial(c.srv.Port());
  const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
  return fd;
}

// Seven clients of a long query that give up: while their queries run the
// short routes answer; once they have gone each query's child is ended.
TEST(ConsoleSql, AbandonedQueriesStopAndLeaveTheShortRoutesFree) {
  auto store = testing::NewStore("gone");
  Console c(store);
  lake::ReapDuckSpares();
  std::vector<int> clients;
  for (int i = 0; i < 7; ++i) clients.push_back(postRaw(c, "/api/sql", kLongQuery));
  ASSERT_TRUE(waitUntil([&] { return RunningRequests(c.srv) >= 7; }, 20s)) << RunningRequests(c.srv);
  // A long query waits in its own lane: the files answer meanwhile.
  Got files = Curl({"-m", "10", c.URL("/api/files")});
  EXPECT_EQ(files.status, 200) << files.body;
  Got store1 = Curl({"-m", "10", c.URL("/api/store/roots")});
  EXPECT_EQ(store1.status, 200) << store1.body;
  EXPECT_GE(RunningRequests(c.srv), 7) << "the queries were still running";
  for (int fd : clients) ::close(fd);
  // Clients gone as soon as their query is sent, often before its route
  // has asked to hear of it: each of those stops too.
  for (int i = 0; i < 7; ++i) ::close(postRaw(c, "/api/sql", kLongQuery));
  // Each query is logged as it ends.
  EXPECT_TRUE(waitUntil([&] { return queriesOf(c.srv).size() == 14; }, 20s)) << queriesOf(c.srv).dump();
  EXPECT_TRUE(waitUntil([&] { return RunningRequests(c.srv) == 0; }, 20s)) << RunningRequests(c.srv);
  EXPECT_TRUE(waitUntil(
      [&] {
        lake::ReapDuckSpares();
        return duckChildren() == 0;
      },
      20s))
      << duckChildren() << " DuckDB children left";
  json::Value q = queriesOf(c.srv);
  ASSERT_EQ(q.size(), 14u) << q.dump();
  for (const auto& rec : q) EXPECT_NE(rec["err"].get<std::string>().find("stopped"), std::string::npos) << rec.dump();
}

// A stop while a client waits for a long query returns within the HTTP
// server's five seconds, the child ended with it.
TEST(ConsoleSql, StopEndsARunningQueryInTime) {
  auto store = testing::NewStore("stop");
  auto c = std::make_unique<Console>(store);
  lake::ReapDuckSpares();
  const int fd = postRaw(*c, "/api/sql", kLongQuery);
  ASSERT_TRUE(waitUntil([&] { return RunningRequests(c->srv) == 1 && duckChildren() >= 1; }, 20s));
  const auto began = std::chrono::steady_clock::now();
  std::atomic<int64_t> stopMs{-1};
  std::thread stop([&] {
    c->srv.Shutdown();
    stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  });
  // The query's child ends at once, not when the stop gives up waiting.
  EXPECT_TRUE(waitUntil([&] { return RunningRequests(c->srv) == 0; }, 3s)) << RunningRequests(c->srv);
  EXPECT_TRUE(waitUntil(
      [&] {
        lake::ReapDuckSpares();
        return duckChildren() == 0;
      },
      3s))
      << duckChildren() << " DuckDB children left";
  stop.join();
  // With nothing left to finish, the stop does not wait out its grace.
  EXPECT_LT(stopMs.load(), std::chrono::duration_cast<std::chrono::milliseconds>(ShutdownGrace).count());
  c.reset();
  const auto took = std::chrono::steady_clock::now() - began;
  // The HTTP server's five seconds of grace, and what its end takes.
  EXPECT_LT(took, ShutdownGrace + 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ::close(fd);
}

// A query's answer is whole once its program says so: the reply leaves
// then, and the next query is answered, while the children of the runs
// before are still there, torn down by the reaper; the answers are the
// program's, JSON rows and a Parquet file alike. The stand-in runs the
// real program and, once that has exited, stays until the test lets go of
// a lock: a route that waited for any child's exit would not answer
// before that.
TEST(ConsoleSql, AnswersLeaveBeforeTheirChildsExitAndTheReapEndsThem) {
  auto store = testing::NewStore("late");
  appendTable(*store, "orders", {"SELECT range AS id, range * 10 AS v FROM range(5)"});
  Console c(store);
  const std::vector<std::string> bodies = {
      json::Value{{"query", "SELECT id, v FROM orders WHERE id = 3"}}.dump(),
      json::Value{{"query", "SELECT count(*) AS n FROM orders"}}.dump(),
      json::Value{{"query", "SELECT id, v FROM orders ORDER BY id"}, {"format", "parquet"}}.dump()};
  std::vector<Answer> direct;
  for (const auto& q : bodies) direct.push_back(post(c.srv, "/api/sql", q));
  ASSERT_EQ(direct[0].Body, R"({"columns":["id","v"],"rows":[[3,30]]})");
  ASSERT_EQ(direct[2].Status, 200) << direct[2].Body;

  const std::string dir = lake::testing::TempDir("lateduck");
  const int held = WriteLateDuck(dir, QUORL_DUCKDB_PROGRAM);
  ASSERT_GE(held, 0);
  EnvVar duck("QUORL_DUCKDB", (dir + "/duckdb").c_str());
  EnvVar timeout("QUORL_QUERY_TIMEOUT", "600");
  lake::ReapDuckSpares();

  std::promise<std::vector<Answer>> answered;
  auto got = answered.get_future();
  b::Task asking([&] {
    std::vector<Answer> out;
    for (const auto& q : bodies) out.push_back(post(c.srv, "/api/sql", q));
    answered.set_value(std::move(out));
  });
  const bool inTime = got.wait_for(60s) == std::future_status::ready;
  const size_t aside = lake::EndsAside();
  ::flock(held, LOCK_UN);
  asking.Join();
  ::close(held);
  ASSERT_TRUE(inTime) << "an answer waited for its child's exit";
  const std::vector<Answer> late = got.get();
  for (size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(late[i].Status, direct[i].Status) << bodies[i];
    EXPECT_EQ(late[i].Body, direct[i].Body) << bodies[i];
  }
  EXPECT_GE(aside, 1u) << "the reaper held what was left of the runs";
  lake::ReapDuckSpares();
  EXPECT_EQ(lake::EndsAside(), 0u);
  EXPECT_TRUE(b::testing::ChildrenOfThisProcess().live.empty()) << "the reap ended every child";
}

TEST(ConsoleSql, LimitShapesLocalAndScatter) {
  auto store = testing::NewStore("limits");
  Console c(store);
  std::string local, scattered;
  std::string answer = "[]";
  c.srv.State().data->sqlRun = [&](repo::Repo&, std::string_view q, bool json, int64_t limit) -> b::Result<std::string> {
    EXPECT_TRUE(json);
    EXPECT_EQ(limit, 501);
    local = q;
    return answer;
  };
  c.srv.ScatterRun = [&](const scatter::ScatterEnv& env, const std::string& q,
                         const scatter::ScatterOpts& o) -> b::Result<std::string> {
    EXPECT_TRUE(o.Json);
    EXPECT_TRUE(o.MergeSQL.empty() && !o.Explain && !o.Sizing && !o.SkipSync && !o.RequirePeer);
    EXPECT_TRUE(o.MembersByView.empty());
    // The text is the person's own; the merge cuts the answer one row past
    // what is shown.
    EXPECT_TRUE(o.Rows);
    EXPECT_EQ(o.MaxRows, 501);
    EXPECT_EQ(env.Library, "lib");
    EXPECT_EQ(env.Identity.NodeID, store->Config.NodeID);
    EXPECT_FALSE(env.Identity.KeyHolder);
    scattered = q;
    if (env.OnParts) env.OnParts({{"n", 2, 0.5, "", 10, "fit"}, {"peer", 1, 0.25, "slow", 0, ""}});
    return answer;
  };
  struct Case {
    std::string query, local, scatter;
  } cases[] = {
      {"select * from t", "select * from t", "select * from t"},
      {"  select * from t LIMIT 10", "select * from t LIMIT 10", "select * from t LIMIT 10"},
      {"select * from t LIMIT 10 OFFSET 5;", "select * from t LIMIT 10 OFFSET 5", "select * from t LIMIT 10 OFFSET 5"},
      {"select * from t\nlimit 10 offset 5 ;\n\n", "select * from t\nlimit 10 offset 5",
       "select * from t\nlimit 10 offset 5"},
      {"select * from t limit 1000;", "select * from t limit 1000", "select * from t limit 1000"},
      {"select limit_x from t", "select limit_x from t", "select limit_x from t"},
      {"select * from t limit 10 -- ten", "select * from t limit 10 -- ten", "select * from t limit 10 -- ten"},
  };
  for (const auto& k : cases) {
    local.clear();
    scattered.clear();
    post(c.srv, "/api/sql", json::Value{{"query", k.query}}.dump());
    EXPECT_EQ(local, k.local) << k.query;
    EXPECT_TRUE(scattered.empty());
    local.clear();
    post(c.srv, "/api/sql", json::Value{{"query", k.query}, {"scatter", true}}.dump());
    EXPECT_EQ(scattered, k.scatter) << k.query;
    EXPECT_TRUE(local.empty());
  }

  // Across the nodes, the query may call and read what it may here: a
  // refused call never reaches the scatter runner.
  for (const std::string q : {"select content from read_text('/etc/hostname')",
                              "select * from enable_logging(level := 'trace')", "select * from '/etc/passwd'"}) {
    scattered.clear();
    json::Value e = postJSON(c.srv, "/api/sql", {{"query", q}, {"scatter", true}});
    EXPECT_THAT(e.value("error", ""), ::testing::HasSubstr("is not allowed here")) << q;
    EXPECT_TRUE(scattered.empty()) << q;
  }

  // A scatter run that answers 1000 rows is cut to 500; the participants go
  // into the log.
  json::Value rows = json::Value::array();
  for (int i = 0; i < 1000; ++i) rows.push_back({{"i", i}});
  answer = rows.dump();
  json::Value v = postJSON(c.srv, "/api/sql", {{"query", "select i from t limit 1000"}, {"scatter", true}});
  ASSERT_EQ(v["rows"].size(), 500u);
  EXPECT_EQ(v["note"], "only the first 500 rows are shown");
  json::Value logged = queriesOf(c.srv)[0];
  EXPECT_EQ(logged["scattered"], true);
  EXPECT_EQ(logged["rows"], 500);
  EXPECT_EQ(logged["participants"],
            parse(R"([{"name":"n","members":2,"secs":0.5,"inRows":10,"basis":"fit"},)"
                  R"({"name":"peer","members":1,"secs":0.25,"err":"slow"}])"));

  // Output that is not a list of rows is an error, not an empty answer.
  for (const std::string bad : {"Error: something\n", "{\"a\":1}", "[1,2]"}) {
    answer = bad;
    json::Value e = postJSON(c.srv, "/api/sql", {{"query", "select 1"}});
    EXPECT_NE(e.value("error", "").find("unexpected DuckDB output"), std::string::npos) << bad << " " << e.dump();
  }
  answer = "  \n";
  EXPECT_EQ(post(c.srv, "/api/sql", R"({"query":"select 1"})").Body, R"({"columns":[],"rows":[]})");

  c.srv.ScatterRun = nullptr;
  EXPECT_NE(postJSON(c.srv, "/api/sql", {{"query", "select 1"}, {"scatter", true}}).value("error", "").find(
                "no scatter runner"),
            std::string::npos);
}

// A table held partly here: the local run cannot bind it, and the nodes that
// hold the rest answer through the scatter runner.
TEST(ConsoleSql, PartlyHeldTableIsAnsweredByScatter) {
  auto store = testing::NewStore("partly");
  repo::Repo& r = *store;
  appendTable(r, "nums", {"SELECT 1 AS n", "SELECT 2 AS n"});
  auto man = lake::currentTable(r, "nums.table");
  ASSERT_TRUE(man && man->Members.size() == 2);
  dropBlob(r, man->Members[1]);
  Console c(store);
  c.srv.State().data->scatterRetryWait = b::Duration(0);

  std::vector<std::string> asked;
  std::vector<b::Result<std::string>> answers;
  c.srv.ScatterRun = [&](const scatter::ScatterEnv&, const std::string& q,
                         const scatter::ScatterOpts&) -> b::Result<std::string> {
    asked.push_back(q);
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  };

  answers = {b::Result<std::string>(std::string(R"([{"n":1},{"n":2}])"))};
  json::Value v = postJSON(c.srv, "/api/sql", {{"query", "select n from nums order by n;"}});
  EXPECT_EQ(v["rows"], parse(R"([[1],[2]])")) << v.dump();
  EXPECT_EQ(v["note"],
            "answered by scatter — this node holds 1 of 2 members of nums; the rest are on other nodes");
  EXPECT_EQ(asked, (std::vector<std::string>{"select n from nums order by n"}));
  EXPECT_EQ(queriesOf(c.srv)[0]["scattered"], true);

  // The table's name in any case, quoted or not, qualified by its schema:
  // DuckDB reads each as nums, and so does the route.
  for (const std::string name : {"NUMS", "Nums", "\"NUMS\"", "main.NUMS", "\"main\".\"nums\""}) {
    asked.clear();
    answers = {b::Result<std::string>(std::string(R"([{"n":1},{"n":2}])"))};
    v = postJSON(c.srv, "/api/sql", {{"query", "select n from " + name}});
    EXPECT_EQ(v["rows"], parse(R"([[1],[2]])")) << name << " " << v.dump();
    EXPECT_EQ(v["note"], "answered by scatter — this node holds 1 of 2 members of nums; the rest are on other nodes")
        << name;
    EXPECT_EQ(asked.size(), 1u) << name;
  }

  // No holder reachable at first: asked once more, then the failure names
  // the counts.
  asked.clear();
  const b::Result<std::string> unreachable = b::Fail(b::Errorf("member %s of %q has no reachable participant holding it%s",
                                                             "abc", "nums", "\nsecond line\nthird\nfourth"));
  answers = {unreachable, unreachable};
  v = postJSON(c.srv, "/api/sql", {{"query", "select n from nums"}});
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(v["error"],
            "nums is held partly here (1 of 2 members; the rest are on other nodes) and scatter could not answer: "
            "member abc of \"nums\" has no reachable participant holding it second line third");
  EXPECT_EQ(queriesOf(c.srv)[0]["scattered"], false);

  // Another failure is not retried; an unknown table never scatters.
  asked.clear();
  answers = {b::Result<std::string>(b::Fail(b::Errorf("peer refused")))};
  EXPECT_NE(postJSON(c.srv, "/api/sql", {{"query", "select n from nums"}}).value("error", "").find("peer refused"),
            std::string::npos);
  EXPECT_EQ(asked.size(), 1u);
  asked.clear();
  json::Value unknown = postJSON(c.srv, "/api/sql", {{"query", "select * from ghost"}});
  EXPECT_NE(unknown.value("error", "").find("ghost does not exist"), std::string::npos) << unknown.dump();
  EXPECT_TRUE(asked.empty());
}

// A table listed here whose manifest and members are all on other nodes:
// the local run says where it is, never that it does not exist.
TEST(ConsoleSql, ListedTableHeldElsewhereIsNoMissingTable) {
  auto store = testing::NewStore("elsewhere");
  repo::Repo& r = *store;
  appendTable(r, "nums", {"SELECT 1 AS n"});
  auto man = lake::currentTable(r, "nums.table");
  ASSERT_TRUE(man);
  dropBlob(r, man->Members[0]);
  auto ref = r.ResolveRef("nums.table");
  ASSERT_TRUE(ref) << ref.error().Message();
  dropBlob(r, *ref);
  Console c(store);
  c.srv.State().data->scatterRetryWait = b::Duration(0);
  int asked = 0;
  c.srv.ScatterRun = [&](const scatter::ScatterEnv&, const std::string&,
                         const scatter::ScatterOpts&) -> b::Result<std::string> {
    ++asked;
    return b::Fail(b::Errorf("no peer answered"));
  };
  for (const std::string q : {"select n from nums", "select n from NUMS"}) {
    asked = 0;
    json::Value v = postJSON(c.srv, "/api/sql", {{"query", q}});
    const std::string err = v.value("error", "");
    EXPECT_EQ(err.find("does not exist"), std::string::npos) << q << ": " << err;
    EXPECT_EQ(err, "nums is listed here and held on other nodes and scatter could not answer: no peer answered")
        << q;
    EXPECT_EQ(asked, 1) << q << ": " << err;
  }
}

TEST(ConsoleSql, CollectionLookup) {
  auto store = testing::NewStore("lookup");
  repo::Repo& r = *store;
  ASSERT_TRUE(docstore::DocPut(r, "pets", {{{"_id", "a"}, {"k", "dog"}}, {{"_id", "b"}, {"k", "cat"}}}));
  Console c(store);

  json::Value all = postJSON(c.srv, "/api/sql", {{"collection", "pets"}, {"query", "ignored"}});
  EXPECT_EQ(all["columns"], json::Value::array({"doc"}));
  ASSERT_EQ(all["rows"].size(), 2u) << all.dump();
  EXPECT_TRUE(all["rows"][0]["doc"].is_string());
  json::Value dog = postJSON(c.srv, "/api/sql", {{"collection", "pets"}, {"filter", {{"k", "dog"}}}});
  ASSERT_EQ(dog["rows"].size(), 1u) << dog.dump();
  EXPECT_EQ(parse(dog["rows"][0]["doc"].get<std::string>())["_id"], "a");
  // A filter that is not an object is no filter.
  EXPECT_EQ(postJSON(c.srv, "/api/sql", {{"collection", "pets"}, {"filter", "k"}})["rows"].size(), 2u);

  // This node gave up a member: another node answers when the hook is lent.
  auto man = lake::currentTable(r, "pets.collection");
  ASSERT_TRUE(man && !man->Members.empty());
  dropBlob(r, man->Members[0]);
  const std::string local = postJSON(c.srv, "/api/sql", {{"collection", "pets"}}).value("error", "");
  EXPECT_NE(local.find("needs every member local"), std::string::npos) << local;
  c.srv.RemoteDocFind = [](const std::string& coll, const std::string& filter, int64_t limit,
                           bool count) -> b::Result<RemoteFound> {
    EXPECT_EQ(coll, "pets");
    EXPECT_EQ(filter, R"({"k":"dog"})");
    EXPECT_EQ(limit, 200);
    EXPECT_FALSE(count);
    return RemoteFound{R"([{"_id":"a","k":"dog"}])", "", 0, "nodeb"};
  };
  json::Value remote = parse(post(c.srv, "/api/sql", R"({"collection":"pets","filter":{"k":"dog"}})").Body);
  EXPECT_EQ(remote["columns"], json::Value::array({"doc"}));
  EXPECT_EQ(remote["rows"], parse(R"([{"doc":"{\"_id\":\"a\",\"k\":\"dog\"}"}])")) << remote.dump();
  EXPECT_EQ(remote["note"], "answered by nodeb — this node holds a partial, offloaded copy");
  c.srv.RemoteDocFind = [](const std::string&, const std::string&, int64_t, bool) -> b::Result<RemoteFound> {
    return b::Fail(b::Errorf("no holder answered"));
  };
  EXPECT_EQ(postJSON(c.srv, "/api/sql", {{"collection", "pets"}})["error"], local + "; remote: no holder answered");
}

// ------------------------------------------------------------------ ingest

TEST(ConsoleIngest, BatchesLandOnceAndOffsetsReadBack) {
  auto store = testing::NewStore("ingest");
  Console c(store);
  const std::string batch =
      R"({"group":"g","topic":"clicks","target":"events","extra":1,"records":[)"
      R"({"partition":0,"offset":0,"doc":{"id":"a","n":1}},{"partition":0,"offset":1,"doc":{"id":"b","n":2}},)"
      R"({"partition":1,"offset":5,"doc":{"id":"c","n":3}}]})";
  Got first = curlPost(c, "/api/ingest", batch);
  ASSERT_EQ(first.status, 200) << first.body;
  json::Value v = parse(first.body);
  EXPECT_EQ(v["rows"], 3) << first.body;
  EXPECT_EQ(v["records"], 3);
  EXPECT_EQ(v["skipped"], 0);
  EXPECT_EQ(v["applied"], true);
  EXPECT_EQ(first.body.find(R"({"rows":3,"records":3,"skipped":0,"applied":true,"offsets":[)"), 0u) << first.body;

  json::Value again = parse(curlPost(c, "/api/ingest", batch).body);
  EXPECT_EQ(again["records"], 0) << again.dump();
  EXPECT_EQ(again["skipped"], 3);
  EXPECT_EQ(again["applied"], false);
  EXPECT_EQ(again["offsets"].size(), 2u);
  auto rows = lake::SqlRun(*store, "select count(*)::INTEGER AS n from events", true);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_NE(rows->find("\"n\":3"), std::string::npos) << *rows;

  ASSERT_EQ(post(c.srv, "/api/ingest",
                 R"({"group":"g","topic":"alpha","target":"events","records":[{"partition":2,"offset":9,"doc":{"id":"z","n":4}}]})")
                .Status,
            200);
  EXPECT_EQ(get(c.srv, "/api/ingest/offsets?group=g").Body,
            R"({"group":"g","offsets":[{"Topic":"alpha","Partition":2,"Next":10},)"
            R"({"Topic":"clicks","Partition":0,"Next":2},{"Topic":"clicks","Partition":1,"Next":6}]})");
  EXPECT_EQ(get(c.srv, "/api/ingest/offsets?group=g&topic=alpha").Body,
            R"({"group":"g","offsets":[{"Topic":"alpha","Partition":2,"Next":10}]})");
  EXPECT_EQ(get(c.srv, "/api/ingest/offsets?group=g&topic=never").Body, R"({"group":"g","offsets":[]})");
  EXPECT_EQ(get(c.srv, "/api/ingest/offsets?group=other").Body, R"({"group":"other","offsets":[]})");
  EXPECT_EQ(get(c.srv, "/api/ingest/offsets").Body, R"({"error":"group is required"})");

  struct Case {
    std::string body, error;
  } cases[] = {
      {"not json", "invalid ingest body: not valid JSON"},
      {"", "invalid ingest body: not valid JSON"},
      {R"({"group":"g","topic":"t","target":"x","records":[{"partition":"0"}]})",
       R"(invalid ingest body: "partition" must be a number)"},
      {R"({"topic":"t","target":"x"})", "group is required"},
      {R"({"group":"g","topic":"t","target":"x","mode":"stream"})",
       R"(mode must be "table" or "collection", got "stream")"},
  };
  for (const auto& k : cases) {
    Answer a = post(c.srv, "/api/ingest", k.body);
    EXPECT_EQ(a.Status, 200) << k.body;
    EXPECT_EQ(parse(a.Body)["error"], k.error) << k.body;
  }
}

}  // namespace
}  // namespace quorl::ui
