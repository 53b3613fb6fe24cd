// Collections read on a second node right after its first sync, through
// the consoles of two engine nodes on 127.0.0.1: the second joins the first
// by a link, both sync through their consoles, and every read there is the
// first of its collection, whose members only the writer holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "engine/invite/invite.h"
#include "engine/json/json.h"
#include "engine/lake/lake_test_util.h"
#include "engine/node/node.h"
#include "engine/node/node_test_util.h"
#include "engine/repo/repo_test_util.h"
#include "engine/stun/stun.h"
#include "engine/sync/sync.h"

namespace quorl::node {
namespace {

namespace b = quorl::base;
using repo::testing::TempDir;

const auto* const duckEnv =
    ::testing::AddGlobalTestEnvironment(new quorl::lake::testing::DuckEnv(QUORL_DUCKDB_PROGRAM));

struct Reply {
  int status = 0;
  std::string body;
};

// A POST of a JSON body to the node's console, by curl over its socket.
Reply post(Node& n, const std::string& path, const std::string& body) {
  const std::string file = TempDir("body") + "/b.json";
  std::ofstream(file) << body;
  const std::string cmd = "curl -s --noproxy '*' -H 'Content-Type: application/json' --data-binary @'" + file +
                          "' -w '\\n%{http_code}' " + n.Addr() + path;
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t k; (k = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, k);
    ::pclose(f);
  }
  Reply r;
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.body = out.substr(0, nl);
  r.status = std::atoi(out.c_str() + nl + 1);
  return r;
}

json::Value parsed(const Reply& r) {
  auto v = json::Parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : json::Value();
}

// The writer and a reader that joined it by a link, both serving their
// console. Joins ask no STUN server and take any free UDP port; the sync
// layer's process-wide settings are put back afterwards.
class NodeDocs : public ::testing::Test {
 protected:
  void SetUp() override {
    invite::JoinSettings s;
    s.ListenPort = 0;
    invite::SetJoinSettings(s);
    stun::SetDefaultServers({});

    Config wc = testing::Plain(TempDir("writer"), "writer", {});
    wc.API = Auto;
    auto w = Node::Start(wc);
    ASSERT_TRUE(w) << w.error().Message();
    writer = std::move(*w);
    auto link = writer->Invite("127.0.0.1:" + std::to_string(writer->Port()));
    ASSERT_TRUE(link) << link.error().Message();

    Config rc = testing::Plain(TempDir("reader") + "/lib", "reader", {});
    rc.Library.clear();
    rc.Join = *link;
    rc.API = Auto;
    auto r = Node::Start(rc);
    ASSERT_TRUE(r) << r.error().Message();
    reader = std::move(*r);
  }
  void TearDown() override {
    if (reader) {
      EXPECT_TRUE(reader->Stop());
    }
    if (writer) {
      EXPECT_TRUE(writer->Stop());
    }
    invite::SetJoinSettings(savedJoin);
    stun::SetDefaultServers(savedStun);
    sync::SetSettings(savedSync);
    sync::SetTransport(savedTransport);
  }

  // Puts documents {_id: <coll><i>, n: i} for i in [0, count), `perPut` a
  // put (each put one member), through the writer's console.
  void write(const std::string& coll, int count, int perPut) {
    for (int at = 0; at < count; at += perPut) {
      json::Value docs = json::Value::array();
      for (int i = at; i < std::min(count, at + perPut); ++i)
        docs.push_back(json::Value{{"_id", coll + std::to_string(i)}, {"n", i}});
      Reply put = post(*writer, "/api/doc/put", json::Value{{"collection", coll}, {"documents", docs}}.dump());
      ASSERT_EQ(put.status, 200) << put.body;
    }
  }

  // Each console syncs the other.
  void syncBoth() {
    for (Node* n : {reader.get(), writer.get(), reader.get()}) {
      Reply s = post(*n, "/api/sync", "{}");
      ASSERT_EQ(s.status, 200) << s.body;
      ASSERT_EQ(s.body.find("error"), std::string::npos) << s.body;
    }
  }

  std::unique_ptr<Node> writer, reader;
  const invite::JoinSettings savedJoin = invite::CurrentJoinSettings();
  const std::vector<std::string> savedStun = stun::DefaultServers();
  const sync::Settings savedSync = sync::CurrentSettings();
  const sync::Transport savedTransport = sync::CurrentTransport();
};

// Each collection is read first by another route, so every route is the
// one that finds the members missing; each answers as the writer would.
TEST_F(NodeDocs, ReadsRightAfterTheFirstSyncFetchWhatTheyNeed) {
  const std::vector<std::string> colls = {"forcount", "forfind", "fordelete", "forsql", "forupdate"};
  for (const auto& c : colls) write(c, 40, 4);  // ten members each
  syncBoth();
  for (const auto& c : colls) {
    // A sample reads only what is held here, and fetches nothing.
    Reply held = post(*reader, "/api/doc/sample", json::Value{{"collection", c}, {"limit", 1}}.dump());
    EXPECT_EQ(held.body, R"({"error":"no members held locally"})") << c;
  }

  Reply count = post(*reader, "/api/doc/count", R"({"collection":"forcount","filter":{"n":{"$gte":30}}})");
  EXPECT_EQ(count.status, 200) << count.body;
  EXPECT_EQ(count.body, R"({"count":10})");

  Reply find = post(*reader, "/api/doc/find", R"({"collection":"forfind","filter":{"n":{"$in":[7,33]}}})");
  EXPECT_EQ(find.status, 200) << find.body;
  json::Value docs = parsed(find)["documents"];
  ASSERT_TRUE(docs.is_array()) << find.body;
  std::vector<std::string> ids;
  for (const auto& d : docs) ids.push_back(d.value("_id", ""));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"forfind33", "forfind7"})) << find.body;

  Reply del = post(*reader, "/api/doc/delete", R"({"collection":"fordelete","filter":{"n":{"$lt":15}}})");
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, R"({"deleted":15})");
  EXPECT_EQ(post(*reader, "/api/doc/count", R"({"collection":"fordelete"})").body, R"({"count":25})");

  Reply sql = post(*reader, "/api/sql", R"({"query":"SELECT count(*) AS n, sum(json_extract(doc, '$.n')::INT) AS s FROM forsql"})");
  EXPECT_EQ(sql.status, 200) << sql.body;
  EXPECT_NE(sql.body.find(R"("columns":["n","s"],"rows":[[40,780]])"), std::string::npos) << sql.body;

  Reply up = post(*reader, "/api/doc/update",
                  R"({"collection":"forupdate","filter":{"n":{"$gte":38}},"update":{"$set":{"seen":true}},"multi":true})");
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(parsed(up).value("matched", int64_t(-1)), 2) << up.body;

  // The delete, made on the reader, reaches the writer by the next sync.
  syncBoth();
  EXPECT_EQ(post(*writer, "/api/doc/count", R"({"collection":"fordelete"})").body, R"({"count":25})");
}

// A collection whose members only a node that has gone away holds: each
// read answers 409 and names where they are held; SQL says why it cannot
// read it and never that it does not exist.
TEST_F(NodeDocs, ACollectionHeldOnlyElsewhereSaysWhere) {
  write("away", 6, 3);
  syncBoth();
  ASSERT_TRUE(writer->Stop());
  writer.reset();
  // What the reader lacks is the head manifest itself (fetched when a read
  // asks for it, and the writer is gone), and so the members it lists.
  const std::string local = "collection needs every member local — fetch 1 missing (manifest ";
  const std::string where = "; held on writer; fetching them here failed: ";
  for (const char* route : {"/api/doc/find", "/api/doc/count", "/api/doc/delete"}) {
    Reply r = post(*reader, route, R"({"collection":"away","filter":{"n":1}})");
    EXPECT_EQ(r.status, 409) << route << ": " << r.body;
    const std::string err = parsed(r).value("error", "");
    EXPECT_TRUE(err.starts_with(local)) << route << ": " << err;
    EXPECT_NE(err.find(where), std::string::npos) << route << ": " << err;
    EXPECT_TRUE(err.ends_with("— \"replicate here\" on the data page, or a sync with that node, brings them"))
        << route << ": " << err;
  }
  Reply sql = post(*reader, "/api/sql", R"({"query":"SELECT count(*) AS n FROM away"})");
  EXPECT_EQ(sql.body.find("does not exist"), std::string::npos) << sql.body;
  EXPECT_NE(sql.body.find(R"(\"away\" is listed here but not all of its members are held on this node)"),
            std::string::npos)
      << sql.body;
}

}  // namespace
}  // namespace quorl::node
