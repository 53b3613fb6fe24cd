// Peer and network routes, and the newest trusted release, through the
// console of in-process nodes on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "engine/node/node.h"
#include "engine/peersync/peersync.h"
#include "engine/repo/rows_test_util.h"
#include "engine/ui/internal.h"
#include "engine/ui/ui_test_util.h"
#include "engine/update/update.h"
#include "engine/xfer/xfer.h"

namespace quorl::ui {
namespace {

namespace b = quorl::base;
using namespace std::chrono_literals;
using testing::closedPort;

struct Node {
  std::unique_ptr<node::Node> n;
  explicit Node(const std::string& name, std::function<void(ui::Server&)> tuneAPI = {}) {
    node::Config cfg;
    cfg.Dir = repo::testing::TempDir(name);
    cfg.Library = "lib";
    cfg.Name = name;
    cfg.TuneAPI = std::move(tuneAPI);
    cfg.SyncEvery = b::Duration(-1);
    cfg.FollowEvery = b::Duration(-1);
    cfg.NoChannels = true;
    auto started = node::Node::Start(cfg);
    EXPECT_TRUE(started) << started.error().Message();
    if (started) n = std::move(*started);
  }
  repo::Repo& R() { return *n->Repo(); }
  int Port() { return static_cast<int>(n->Port()); }
  // The reply's status and body text.
  std::pair<int, std::string> Call(const std::string& method, const std::string& path, const std::string& body = "") {
    InRequest in{method, path};
    if (!body.empty()) in.Headers.push_back({"Content-Type", "application/json"});
    in.Body = body;
    Answer a = n->API()(in);
    return {a.Status, a.Body};
  }
  json::Value Get(const std::string& path) { return json::Parse(Call("GET", path).second).value(); }
};

TEST(PeerRoutes, RowsAndRefusalsOnALoneNode) {
  Node a("a");
  ASSERT_TRUE(a.n);
  // Three peers as the table stores them: QUIC only through a public
  // mapping, no QUIC and no marks at all, and one with both candidates.
  using repo::testing::PlantKnownPeer;
  ASSERT_TRUE(PlantKnownPeer(a.R(), {"p1", "10.0.0.1", 4001, "one", 3000, 4101, 1, 0, "v1.0.0", "203.0.113.9", 0, 50000, 2}));
  ASSERT_TRUE(PlantKnownPeer(a.R(), {"p2", nullptr, nullptr, nullptr, 2000, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr}));
  ASSERT_TRUE(PlantKnownPeer(a.R(), {"p3", "::1", 4003, "three", 1000, nullptr, 0, 1, "v2.0.0", "example.net", 4403, 4404, 3}));
  auto [status, text] = a.Call("GET", "/api/peers");
  ASSERT_EQ(status, 200);
  // A row's keys in byte order.
  EXPECT_TRUE(text.starts_with(
      R"([{"host":"10.0.0.1","key_holder":1,"last_seen":3000,"latest":"","name":"one","node_id":"p1","port":4001,)"
      R"("quic":["203.0.113.9:50000"],"quic_ports":2,"stale":false,"version":"v1.0.0","wire_tls":0,"xfer_port":4101},)"))
      << text;
  json::Value rows = json::Parse(text).value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], (json::Value{{"node_id", "p2"}, {"host", ""}, {"port", 0}, {"name", ""}, {"last_seen", 2000},
                                  {"quic", json::Value::array()}, {"quic_ports", 1}, {"stale", false},
                                  {"latest", ""}, {"xfer_port", nullptr}, {"key_holder", nullptr},
                                  {"wire_tls", nullptr}, {"version", ""}}));
  EXPECT_EQ(rows[2]["quic"], (json::Value{"::1:4403", "example.net:4404"}));

  EXPECT_EQ(a.Call("POST", "/api/update-self"),
            std::make_pair(200, std::string(R"({"msg":"auto-update is not wired on this node"})")));
  EXPECT_EQ(a.Call("GET", "/api/reverse"),
            std::make_pair(200, std::string(R"({"channels":[],"keeping":null,"verdicts":[]})")));

  const int closed = closedPort();
  const std::string refused = R"({"error":"host and port required"})";
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"host":"127.0.0.1","port":"4001"})", 400, refused},
      {R"({"port":4001})", 400, refused},
      {R"({"host":"127.0.0.1","port":0})", 400, refused},
      {R"({"host":"127.0.0.1","port":70000})", 400, refused},
      {"{", 400, ""},  // the body reader's own message
      {b::Sprintf(R"({"host":"127.0.0.1","port":%d,"wire_tls":true})", closed), 200,
       R"x({"msg":"no answer (peer may be too old to support this)"})x"},
  };
  for (const auto& c : cases) {
    auto [st, body] = a.Call("POST", "/api/update-peer", c.body);
    EXPECT_EQ(st, c.status) << c.body;
    if (!c.reply.empty()) { EXPECT_EQ(body, c.reply) << c.body; }
  }
  // The failed dial is counted under "update-now".
  const std::string peer = b::Sprintf("127.0.0.1:%d", closed);
  bool seen = false;
  const json::Value unreachable = a.Get("/api/unreachable");
  for (const auto& f : unreachable["failures"])
    if (f["op"] == "update-now" && f["peer"] == peer) seen = f["count"] == 1 && !f["error"].get<std::string>().empty();
  EXPECT_TRUE(seen);

  json::Value reach = a.Get("/api/reachability");
  for (const char* key : {"self", "latest", "self_stale", "peers", "transport", "channels", "keeping", "verdicts",
                          "failures"})
    EXPECT_TRUE(reach.contains(key)) << key;
  EXPECT_EQ(reach["latest"], "");
  EXPECT_EQ(reach["self_stale"], false);
  EXPECT_EQ(reach["peers"].size(), 3u);
  EXPECT_TRUE(reach["self"].contains("quic_port"));
  EXPECT_TRUE(reach["transport"]["tcp"].is_number());

  // Known peers whose ports are 4001 and 4003 on hosts that do not answer
  // would be dialled; without them the sync answers an empty list.
  ASSERT_TRUE(repo::testing::ForgetKnownPeers(a.R()));
  EXPECT_EQ(a.Call("POST", "/api/sync", "{}"), std::make_pair(200, std::string(R"({"synced":[]})")));
}

// A node that holds nothing yet takes its first catalog only from a node
// whose id it knows; an address typed in is not one, and the console says
// what to do instead of only why not.
TEST(PeerRoutes, AnEmptyNodesFirstSyncSaysWhatToDo) {
  Node a("a"), fresh("fresh");
  ASSERT_TRUE(a.n && fresh.n);
  auto [st, text] = fresh.Call("POST", "/api/sync", b::Sprintf(R"({"host":"127.0.0.1","port":%d})", a.Port()));
  EXPECT_EQ(st, 200);
  const json::Value synced = json::Parse(text).value()["synced"];
  ASSERT_EQ(synced.size(), 1u) << text;
  EXPECT_EQ(synced[0]["error"],
            "a snapshot is taken only over the secure wire from a pinned node id — this node's library is still "
            "empty, and it takes its first catalog only from a node whose id it knows: join through an invite link "
            "from that node (Join), then sync")
      << text;
}

// The rows are written as text straight from the table: each must read
// byte for byte as the JSON writer would have written the same row.
TEST(PeerRoutes, RowTextMatchesTheJSONWriter) {
  Server s;
  s.Repo = testing::NewStore("peer-rows");
  ASSERT_TRUE(s.Repo);
  std::string everyByte;
  for (int c = 0; c < 256; ++c) everyByte += static_cast<char>(c);
  struct Case {
    const char* name;
    std::string text;
    bool blob = false;
  } cases[] = {
      {"plain", "10.0.0.1"},
      {"empty", ""},
      {"quote and backslash", R"(a"b\c)"},
      {"control bytes", "tab\tnl\n\x01\x1f"},
      {"html", "<b>&amp;</b>"},
      {"nul inside", std::string("nul\0byte", 8)},
      {"valid multi-byte", "\xc3\xa9\xe6\x97\xa5"},
      {"line separator", "a\xe2\x80\xa8" "b"},
      {"invalid byte", "bad\xff"},
      {"cut sequence before the colon", "cut\xe2\x82"},
      {"stored as a blob", "blob\xfe<", true},
      {"four-byte sequence", "\xf0\x9f\x94\x91"},
      {"overlong slash", "\xc0\xaf"},
      {"surrogate half", "\xed\xa0\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"every byte value", everyByte},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(repo::testing::ForgetKnownPeers(*s.Repo));
    const b::Bytes bytes(c.text.begin(), c.text.end());
    const repo::Arg text = c.blob ? repo::Arg(bytes) : repo::Arg(c.text);
    ASSERT_TRUE(repo::testing::PlantKnownPeer(
        *s.Repo, {text, text, 4001, text, 5, nullptr, -3, 1, text, text, 4403, 4404, nullptr}))
        << c.name;
    json::Ordered row = json::Ordered::object();
    row["host"] = c.text;
    row["key_holder"] = -3;
    row["last_seen"] = 5;
    row["latest"] = "";
    row["name"] = c.text;
    row["node_id"] = c.text;
    row["port"] = 4001;
    row["quic"] = json::Ordered::array({c.text + ":4403"});
    if (!c.text.empty()) row["quic"].push_back(c.text + ":4404");  // a public mapping needs its host
    row["quic_ports"] = 1;
    row["stale"] = false;
    row["version"] = c.text;
    row["wire_tls"] = 1;
    row["xfer_port"] = nullptr;
    const Answer a = testing::get(s, "/api/peers");
    EXPECT_EQ(a.Status, 200) << c.name;
    EXPECT_EQ(a.Body, "[" + json::Write(row).value() + "]") << c.name;
  }
}

// A release manifest signed by the trusted key, as a file of the library.
std::string addManifest(repo::Repo& r, const std::string& version, uint8_t seed) {
  update::Manifest m;
  m.Version = version;
  m.Released = 1;
  m.Artifacts["linux-amd64"] = {std::string(64, 'a'), std::string(64, 'b'), 10};
  EXPECT_TRUE(m.Sign(b::Bytes(update::kSeedSize, seed)));
  const std::string path = repo::testing::TempDir("m") + "/quorl-release-" + version + ".json";
  std::ofstream(path) << m.Marshal().value();
  auto added = r.AddFileFull(path, {.Tags = {"quorl-release"}});
  EXPECT_TRUE(added) << added.error().Message();
  return added ? added->Hash : "";
}

TEST(PeerRoutes, ReleaseSyncedToAnotherNode) {
  // Both nodes announce v1.0.0 to each other.
  const sync::Settings saved = sync::CurrentSettings();
  sync::Settings set = saved;
  set.EngineVersion = "v1.0.0";
  sync::SetSettings(set);

  update::Manifest probe;
  ASSERT_TRUE(probe.Sign(b::Bytes(update::kSeedSize, 7)));
  const std::vector<std::string> trusted = {probe.Signer};

  std::atomic<int> fetches{0};
  std::atomic<bool> fetchFails{true};
  std::atomic<int> aPort{0};
  std::atomic<int64_t> skew{0};  // seconds added to B's console clock
  Node a("a", [&](ui::Server& s) { s.TrustedKeys = trusted; });
  ASSERT_TRUE(a.n);
  aPort = a.Port();
  std::weak_ptr<repo::Repo> bStore;
  Node bn("b", [&](ui::Server& s) {
    s.TrustedKeys = trusted;
    bStore = s.Repo;
    s.Clock = [&skew] { return std::chrono::steady_clock::now() + std::chrono::seconds(skew.load()); };
    s.FetchManifest = [&](const std::string& hash) -> b::Result<std::string> {
      ++fetches;
      if (fetchFails) return b::Failf("no holder answered");
      auto r = bStore.lock();
      if (auto st = xfer::FetchBlob(*r, "", hash, {xfer::Endpoint{"127.0.0.1", aPort.load(), std::nullopt}}, {}, 0);
          !st)
        return b::Fail(st.error());
      return r->BlobPathEnsured(hash);
    };
  });
  ASSERT_TRUE(bn.n);
  addManifest(bn.R(), "v0.1.0", 9);  // B has a history of its own (an empty node only takes snapshots)

  addManifest(a.R(), "v9.9.9", 7);
  addManifest(a.R(), "v10.0.0", 8);  // a key B does not trust

  // B syncs with A's address: one record, no name, in field order.
  auto [st, text] = bn.Call("POST", "/api/sync", b::Sprintf(R"({"host":" 127.0.0.1 ","port":%d})", a.Port()));
  ASSERT_EQ(st, 200);
  json::Ordered synced = json::ParseOrdered(text).value()["synced"];
  ASSERT_EQ(synced.size(), 1u) << text;
  std::vector<std::string> keys;
  for (auto& [k, v] : synced[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "sent", "received"})) << text;
  EXPECT_GE(synced[0]["received"].get<int64_t>(), 2);

  // Neither of A's manifests is on B and their fetches fail: no latest yet,
  // and each failure is remembered (a manifest is read before its signer
  // is known, so the untrusted one is asked for too).
  EXPECT_EQ(bn.Get("/api/reachability")["latest"], "");
  EXPECT_EQ(fetches, 2);
  fetchFails = false;
  EXPECT_EQ(bn.Get("/api/peers")[0]["latest"], "");  // cached
  skew = 61;  // past the release cache, within the miss memory
  EXPECT_EQ(bn.Get("/api/reachability")["latest"], "");
  EXPECT_EQ(fetches, 2);
  skew = 400;  // past the miss memory
  json::Value reach = bn.Get("/api/reachability");
  EXPECT_EQ(fetches, 4);
  EXPECT_EQ(reach["latest"], "v9.9.9");
  EXPECT_EQ(reach["self_stale"], true);
  json::Value rows = bn.Get("/api/peers");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "a");
  EXPECT_EQ(rows[0]["version"], "v1.0.0");
  EXPECT_EQ(rows[0]["latest"], "v9.9.9");
  EXPECT_EQ(rows[0]["stale"], true);
  // A holds the blob itself: no fetch, the same answer.
  EXPECT_EQ(a.Get("/api/reachability")["latest"], "v9.9.9");

  // A host without a port: every known peer, named.
  auto [st2, text2] = bn.Call("POST", "/api/sync", R"({"host":"127.0.0.1"})");
  ASSERT_EQ(st2, 200);
  json::Value all = json::Parse(text2).value()["synced"];
  ASSERT_EQ(all.size(), 1u) << text2;
  EXPECT_EQ(all[0]["name"], "a");
  EXPECT_EQ(all[0]["port"], a.Port());
  EXPECT_FALSE(all[0].contains("error")) << text2;

  // B has no update hook: its sync server says so.
  EXPECT_EQ(a.Call("POST", "/api/update-peer", b::Sprintf(R"({"host":"127.0.0.1","port":%d})", bn.Port())),
            std::make_pair(200, std::string(R"({"msg":"this node does not support update-now"})")));
  sync::SetSettings(saved);
}

}  // namespace
}  // namespace quorl::ui
