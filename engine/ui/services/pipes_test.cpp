// The pipeline, model, placement, history and decision routes over real
// stores: pipelines saved through the pipeline store, collections read
// by the project's duckdb program (QUORL_DUCKDB), model bundles written by
// Python's zipfile, manifests committed on several stores and learned by
// one, and the stand-in embedding server as the node's embedder.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "engine/base/env_test_util.h"
#include "engine/decisions/decisions.h"
#include "engine/docstore/docstore.h"
#include "engine/embed/standin/standin.h"
#include "engine/lake/lake_test_util.h"
#include "engine/pipespec/pipespec.h"
#include "engine/ui/ui_test_util.h"

namespace quorl::ui {
namespace {

namespace b = quorl::base;
namespace ps = quorl::pipespec;
namespace dc = quorl::decisions;
using testing::get;
using testing::parse;
using testing::post;
using EnvVar = quorl::base::testing::ScopedEnv;

// Registered during static initialisation, so it is in place before the test runner starts.
// Googletest takes ownership of the environment object, which is why nothing here deletes it.
const auto* const duckEnv =
    ::testing::AddGlobalTestEnvironment(new quorl::lake::testing::DuckEnv(QUORL_DUCKDB_PROGRAM));

// A console over a fresh store, answering in process.
struct Box {
  // R() dereferences this server's repo pointer, so the constructor must fill it before a test
  // uses the box.
  Server srv;
  explicit Box(const std::string& name) { srv.Repo = testing::NewStore(name); }
  repo::Repo& R() { return *srv.Repo; }
  // Serialises the body, so what goes out is well-formed JSON. Tests that need an empty body or
  // trailing text call post directly with a raw string.
  Answer Post(const std::string& path, const json::Value& body) { return post(srv, path, body.dump()); }
};

// source → target, streaming, with the source's attributes as given.
ps::Spec workload(const std::string& name, std::map<std::string, std::string> src, bool realtime = true) {
  // The source is Nodes[0] and the target Nodes[1]. Tests that want another target overwrite
  // Nodes[1].Attrs, so this order matters. Without that, workload("etl", ...) writes to the
  // collection "etl_out".
  ps::Spec s{.Version = 1, .Name = name, .Realtime = realtime};
  s.Nodes.push_back(ps::Node{.ID = "s", .Type = "source", .Attrs = std::move(src)});
  s.Nodes.push_back(ps::Node{.ID = "t", .Type = "target", .Attrs = {{"collection", name + "_out"}}});
  s.Links.push_back({"s", "t", ""});
  return s;
}

// The assertion inside returns from this helper only, not from the calling test. After a refused
// save the test is marked failed but carries on, so later mismatches may just follow from this
// one.
void save(repo::Repo& r, ps::Spec s) {
  auto res = ps::Save(r, s);
  ASSERT_FALSE(res.Err) << res.Err.Message() << (res.Errors.empty() ? "" : ": " + res.Errors.front());
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. When the load
// fails or holds no spec, the caller gets a default Spec, so its own checks fail instead of
// reading an empty optional.
ps::Spec stored(repo::Repo& r, const std::string& name) {
  auto got = ps::LoadTS(r, name);
  EXPECT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got && got->Spec) << name;
  return got && got->Spec ? *got->Spec : ps::Spec{};
}

// ---------------------------------------------------------------- pipelines

TEST(Pipelines, ListRowsSortedWithLanes) {
  Box box("pipes-list");
  // An empty store must list as an empty array, not null.
  EXPECT_EQ(get(box.srv, "/api/pipelines").Body, "[]");

  // Only the budget's window is set here, so the "normal" priority expected in the row further
  // down is the default and not a stored value.
  ps::Spec plain = workload("plain", {{"collection", "orders"}}, false);
  plain.Budget = ps::Budget{.Window = "30s"};
  save(box.R(), plain);
  save(box.R(), workload("fanned", {{"collection", "events"}, {"shards", "2"}}));
  save(box.R(), workload("scaled", {{"collection", "events"}, {"shards", R"({"min":2,"max":4,"auto":true})"}}));
  // Stored by an older node: a shard setting this one cannot read.
  auto broken = ps::Encode(workload("broken", {{"collection", "events"}, {"shards", "nine"}}));
  // This document goes in through DocPutTS rather than save(), so the bad shard setting reaches
  // the list route without passing through ps::Save.
  ASSERT_TRUE(broken);
  ASSERT_TRUE(docstore::DocPutTS(box.R(), "pipelines",
                                 {json::Value{{"_id", "broken"},
                                              {"kind", "pipeline-spec"},
                                              {"spec", json::Value::parse(*broken)},
                                              {"ts", 5}}}));

  const Answer a = get(box.srv, "/api/pipelines");
  ASSERT_EQ(a.Status, 200) << a.Body;
  const json::Value rows = parse(a.Body);
  ASSERT_EQ(rows.size(), 4u) << a.Body;
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r["name"]);
  // The specs went in as plain, fanned, scaled, broken, so this order shows sorting by name. The
  // fixed row indexes used below depend on it.
  EXPECT_EQ(names, (std::vector<std::string>{"broken", "fanned", "plain", "scaled"}));

  const json::Value& p = rows[2];
  EXPECT_EQ(p["priority"], "normal");
  EXPECT_EQ(p["window"], "30s");
  EXPECT_EQ(p["realtime"], false);
  EXPECT_GT(p["ts"].get<int64_t>(), 0);
  EXPECT_EQ(p["nodes"].size(), 2u);
  EXPECT_EQ(p["links"], json::Value::parse(R"([{"from":"s","to":"t"}])"));
  // Without a shards attribute the key is left out altogether, rather than reported as 0 or 1.
  EXPECT_FALSE(p.contains("shards"));

  // An unreadable shard setting costs the row its shards value and adds shardsError. The row
  // itself stays, and the other pipelines are still listed.
  EXPECT_TRUE(rows[0].contains("shardsError")) << rows[0].dump();
  EXPECT_FALSE(rows[0].contains("shards"));
  EXPECT_EQ(rows[1]["shards"], 2);
  // A lane is named pipeline#collection#index/count with the index counted from zero, so two
  // shards of events give 0/2 and 1/2.
  EXPECT_EQ(rows[1]["lanes"], json::Value::parse(R"(["fanned#events#0/2","fanned#events#1/2"])"));
  EXPECT_FALSE(rows[1].contains("auto"));
  // An auto setting is reported with its bounds: min 2 and max 4 in the attribute become shardsMin
  // and shardsMax.
  EXPECT_EQ(rows[3]["auto"], true);
  EXPECT_EQ(rows[3]["shardsMin"], 2);
  EXPECT_EQ(rows[3]["shardsMax"], 4);
}

// The cases run in order against one stored spec, and later ones rely on what earlier ones saved.
// The "pin" reply says "paused" only because the "pause" case ran first, so reordering or removing
// a case changes the replies expected after it.
TEST(Pipelines, ControlActionsAndLanes) {
  Box box("pipes-control");
  save(box.R(), workload("etl", {{"collection", "orders"}, {"shards", "2"}}));
  const std::string self = box.R().Config.NodeName;
  // The second of etl's two lanes, as the index is zero-based.
  const std::string lane = "etl#orders#1/2";

  // An empty reply means the body is not compared, and a null check skips the look at the store.
  // When set, check runs after refused requests too, which is how the refused batch mode is shown
  // to have left Realtime true.
  struct Case {
    const char* name;
    json::Value body;
    int status;
    std::string reply;  // the whole reply, or the error text
    std::function<void(const ps::Spec&)> check;
  };
  const std::vector<Case> cases = {
      {"unknown pipeline", {{"name", " nope "}, {"action", "pause"}}, 404, "no pipeline named nope", nullptr},
      {"pause",
       {{"name", "etl"}, {"action", "pause"}},
       200,
       R"({"action":"pause","name":"etl","ok":true,"pin":"","realtime":true,"state":"paused"})",
       [&](const ps::Spec& s) {
         EXPECT_EQ(s.StateBy, self);
         EXPECT_GT(s.StateAt, 0);
       }},
      {"mode in another case", {{"name", "etl"}, {"action", "mode"}, {"value", "Batch"}}, 400,
       "mode must be stream or batch", nullptr},
      {"mode batch refused by validation", {{"name", "etl"}, {"action", "mode"}, {"value", "batch"}}, 400,
       "spec has structural errors \u2014 not saved: source shards: lanes stream; set the pipeline to realtime",
       [](const ps::Spec& s) { EXPECT_TRUE(s.Realtime); }},
      {"priority", {{"name", "etl"}, {"action", "priority"}, {"value", "high"}}, 200, "",
       [](const ps::Spec& s) { ASSERT_TRUE(s.Budget); EXPECT_EQ(s.Budget->Priority, "high"); }},
      {"priority refused", {{"name", "etl"}, {"action", "priority"}, {"value", "urgent"}}, 400,
       "priority must be low, normal or high", nullptr},
      {"pin-strict without a lane", {{"name", "etl"}, {"action", "pin-strict"}, {"value", "true"}}, 400,
       "action must be pause, start, run-now, priority, mode or pin", nullptr},
      {"run-now", {{"name", "etl"}, {"action", "run-now"}}, 200, "",
       [](const ps::Spec& s) { EXPECT_GT(s.RunAt, 0); }},
      {"pin", {{"name", "etl"}, {"action", "pin"}, {"value", "node-b"}}, 200,
       R"({"action":"pin","name":"etl","ok":true,"pin":"node-b","realtime":true,"state":"paused"})",
       [](const ps::Spec& s) { EXPECT_FALSE(s.PinStrict); }},
      {"lane of another pipeline", {{"name", "etl"}, {"lane", "other#orders#0/2"}, {"action", "pause"}}, 400,
       "other#orders#0/2 is not a lane of etl", nullptr},
      {"run-now on a lane", {{"name", "etl"}, {"lane", lane}, {"action", "run-now"}}, 400,
       "a lane takes pause, start, pin or pin-strict", nullptr},
      {"lane pin-strict", {{"name", "etl"}, {"lane", lane}, {"action", "pin-strict"}, {"value", "1"}}, 200,
       R"({"action":"pin-strict","lane":"etl#orders#1/2","lanes":{"etl#orders#1/2":{"pinStrict":true}},"name":"etl","ok":true})",
       nullptr},
      {"lane pin", {{"name", "etl"}, {"lane", lane}, {"action", "pin"}, {"value", "node-c"}}, 200,
       R"({"action":"pin","lane":"etl#orders#1/2","lanes":{"etl#orders#1/2":{"pin":"node-c","pinStrict":true}},"name":"etl","ok":true})",
       nullptr},
      {"lane pin emptied", {{"name", "etl"}, {"lane", lane}, {"action", "pin"}, {"value", ""}}, 200,
       R"({"action":"pin","lane":"etl#orders#1/2","lanes":null,"name":"etl","ok":true})",
       [](const ps::Spec& s) { EXPECT_TRUE(s.Lanes.empty()); }},
      {"lane pause leaves the pipeline's state", {{"name", "etl"}, {"lane", lane}, {"action", "start"}}, 200, "",
       [&](const ps::Spec& s) {
         // Starting one lane writes to that lane's entry only. The pipeline keeps the "paused" it
         // got from the second case, while the lane reads "running".
         EXPECT_EQ(s.State, "paused");
         EXPECT_EQ(s.Lanes.at(lane).State, "running");
         EXPECT_EQ(s.Lanes.at(lane).StateBy, self);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = box.Post("/api/pipeline/control", c.body);
    EXPECT_EQ(a.Status, c.status) << a.Body;
    // Successful replies are compared byte for byte, so key order and the absence of spaces count.
    // Refusals are parsed first, and just their error text is compared.
    if (c.status == 200 && !c.reply.empty()) { EXPECT_EQ(a.Body, c.reply); }
    if (c.status != 200 && !c.reply.empty()) { EXPECT_EQ(parse(a.Body).value("error", ""), c.reply); }
    // The spec is read again from the store instead of trusting the reply, so a check sees what
    // was really saved.
    if (c.check) c.check(stored(box.R(), "etl"));
  }
  const json::Value row = parse(get(box.srv, "/api/pipelines").Body)[0];
  EXPECT_EQ(row["priority"], "high");
  // The start time is not known in advance, so it is taken from the stored spec and spliced into
  // the expected JSON. No pin or pinStrict appears, because emptying the lane's pin earlier
  // removed its whole entry, strict flag included.
  EXPECT_EQ(row["lanePlan"], json::Value::parse(R"({"etl#orders#1/2":{"state":"running","stateAt":)" +
                                                std::to_string(stored(box.R(), "etl").Lanes.at(lane).StateAt) +
                                                R"(,"stateBy":")" + self + R"("}})"));
}

// Sixteen requests each change a different part of one stored spec at the same time. If two of
// them read the same version and both wrote it back, one change would vanish, and the checks at
// the end would find a missing pin, priority, state or run time.
TEST(Pipelines, ConcurrentSteeringAllLands) {
  Box box("pipes-race");
  save(box.R(), workload("w", {{"collection", "c"}, {"shards", "12"}}));
  std::vector<json::Value> bodies;
  for (int i = 0; i < 12; ++i)
    bodies.push_back({{"name", "w"},
                      {"lane", "w#c#" + std::to_string(i) + "/12"},
                      {"action", "pin"},
                      {"value", "node-" + std::to_string(i)}});
  // Four changes to the pipeline itself compete with the twelve lane pins, so whole-spec fields
  // and lane entries are written together.
  bodies.push_back({{"name", "w"}, {"action", "pin"}, {"value", "home"}});
  bodies.push_back({{"name", "w"}, {"action", "priority"}, {"value", "low"}});
  bodies.push_back({{"name", "w"}, {"action", "pause"}});
  bodies.push_back({{"name", "w"}, {"action", "run-now"}});
  ASSERT_EQ(bodies.size(), 16u);

  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them. That is why no lock is needed.
  std::vector<int> statuses(bodies.size());
  {
    std::vector<std::thread> ts;
    // The index is captured by value because the loop variable moves on while the threads run. The
    // rest is captured by reference, which holds because the threads are joined before this block
    // ends.
    for (size_t i = 0; i < bodies.size(); ++i)
      ts.emplace_back([&, i] { statuses[i] = box.Post("/api/pipeline/control", bodies[i]).Status; });
    for (auto& t : ts) t.join();
  }
  for (size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 200) << bodies[i].dump();

  const ps::Spec s = stored(box.R(), "w");
  // Must hold before the lookups below, since at() throws for a lane that is missing.
  ASSERT_EQ(s.Lanes.size(), 12u);
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(s.Lanes.at("w#c#" + std::to_string(i) + "/12").Pin, "node-" + std::to_string(i));
  EXPECT_EQ(s.Pin, "home");
  ASSERT_TRUE(s.Budget);
  EXPECT_EQ(s.Budget->Priority, "low");
  EXPECT_EQ(s.State, "paused");
  EXPECT_GT(s.RunAt, 0);
}

// ------------------------------------------------------------ models

// Writes a zip archive with the given entries through Python's zipfile.
std::string zipWith(const std::string& name, const std::string& bundleJSON) {
  // The script and the archive share one temporary directory, and the archive takes the given file
  // name. The bundle JSON travels as a command-line argument and becomes the single entry,
  // bundle.json.
  const std::string dir = repo::testing::TempDir("bundle");
  const std::string script = dir + "/make.py";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // script before python3 is started to read it.
  std::ofstream(script) << "import sys, zipfile\n"
                           "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                           "    z.writestr('bundle.json', sys.argv[2])\n";
  const std::string path = dir + "/" + name;
  // Both paths and the JSON are quoted because the shell would otherwise act on the quotes, braces
  // and spaces in them.
  const std::string cmd =
      "/usr/bin/python3 " + testing::shellQuote(script) + " " + testing::shellQuote(path) + " " +
      testing::shellQuote(bundleJSON);
  // A nonzero result marks the test failed but does not stop it. The path is returned even if no
  // archive was written.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return path;
}

// Stores the file under the given name, whatever it is called on disk: a.zip becomes churn.model.
// Returns the content hash, or an empty string after recording the failure.
std::string addFile(repo::Repo& r, const std::string& path, const std::string& name) {
  auto h = r.AddFileFull(path, repo::AddOpts{.Name = name});
  EXPECT_TRUE(h) << h.error().Message();
  return h ? h->Hash : std::string();
}

// Sets up one readable bundle, one file that is no archive, one model known only by its ops, and
// one file without the .model ending. The listing should give the first three, sorted by name with
// the ending removed.
TEST(Models, HeldUnheldAndUnreadable) {
  Box box("models");
  auto other = testing::NewStore("models-peer");
  const std::string held = addFile(
      box.R(), zipWith("a.zip", R"({"format":1,"name":"churn","inputs":["age"],"outputs":[{"name":"p","type":"float"}]})"),
      "churn.model");
  const std::string bad = box.R().Root + "/../junk.bin";
  std::ofstream(bad) << "not a zip";
  addFile(box.R(), bad, "broken.model");
  const std::string notes = box.R().Root + "/../notes.txt";
  std::ofstream(notes) << "plain notes";
  addFile(box.R(), notes, "notes.txt");
  // Known through the other store's op log; its blob stays there.
  const std::string away = addFile(*other, zipWith("b.zip", R"({"inputs":["x"]})"), "away.model");
  auto ops = other->OpsSince({});
  ASSERT_TRUE(ops);
  (void)box.R().IngestOps(*ops);

  struct Env {
    const char* value;
    bool allowed;
  };
  // Only "1" turns models on; "true" does not, and neither does an unset variable, which the null
  // pointer stands for. The model list is checked in full each round, because the switch should
  // change the allowed flag and nothing else in it.
  for (const Env& e : {Env{"1", true}, Env{"true", false}, Env{nullptr, false}}) {
    EnvVar env("QUORL_PIPELINE_MODELS", e.value);
    const json::Value v = parse(get(box.srv, "/api/models").Body);
    EXPECT_EQ(v["allowed"], e.allowed) << (e.value ? e.value : "unset");
    EXPECT_TRUE(v["advertised"].is_array());
    const json::Value& m = v["models"];
    // Four files were added across the two stores, but notes.txt lacks the .model ending and is
    // left out.
    ASSERT_EQ(m.size(), 3u) << v.dump();
    EXPECT_EQ(m[0]["name"], "away");
    EXPECT_EQ(m[0]["hash"], away);
    EXPECT_EQ(m[0]["local"], false);
    // A model whose blob is elsewhere has neither meta nor error: not holding it is a normal
    // state, distinct from holding something unreadable.
    EXPECT_FALSE(m[0].contains("meta"));
    EXPECT_FALSE(m[0].contains("error"));
    EXPECT_EQ(m[1]["name"], "broken");
    EXPECT_EQ(m[1]["local"], true);
    // Just the start of the message is compared, so the detail after it may vary.
    EXPECT_TRUE(m[1]["error"].get<std::string>().starts_with("not a model bundle")) << m[1].dump();
    EXPECT_EQ(m[2]["name"], "churn");
    EXPECT_EQ(m[2]["hash"], held);
    EXPECT_EQ(m[2]["meta"]["name"], "churn");
    EXPECT_EQ(m[2]["meta"]["inputs"], json::Value::parse(R"(["age"])"));
    EXPECT_EQ(m[2]["meta"]["outputs"], json::Value::parse(R"([{"name":"p","type":"float"}])"));
  }
}

// ------------------------------------------------------------ placement

TEST(Placement, SelfAndPeers) {
  Box box("placement");
  json::Value v = parse(get(box.srv, "/api/pipeline/placement").Body);
  EXPECT_EQ(v["self"]["node_id"], box.R().Config.NodeID);
  EXPECT_EQ(v["self"]["name"], box.R().Config.NodeName);
  EXPECT_GT(v["self"]["res"]["cores"].get<int64_t>(), 0);
  EXPECT_FALSE(v["self"].contains("daemon"));  // no serving process here
  // With no peers known the field is null, not an empty array.
  EXPECT_TRUE(v["peers"].is_null());
  EXPECT_GT(v["now"].get<int64_t>(), 0);

  // The resource text "c=8;l=1.50" should come back as 8 cores and a load1 of 1.5. The second peer
  // gives none, and its res key must then be absent rather than filled with zeros.
  ASSERT_TRUE(box.R().RememberPeer(
      {.NodeID = std::string(64, 'a'), .Host = "127.0.0.1", .Name = "told", .Port = 1, .Version = "1.2.3",
       .Res = "c=8;l=1.50"}));
  ASSERT_TRUE(box.R().RememberPeer({.NodeID = std::string(64, 'b'), .Host = "127.0.0.1", .Name = "mute", .Port = 2}));
  v = parse(get(box.srv, "/api/pipeline/placement").Body);
  ASSERT_EQ(v["peers"].size(), 2u) << v.dump();
  // Peers are told apart by name, so the test does not depend on their order.
  for (const auto& p : v["peers"]) {
    if (p["name"] == "told") {
      EXPECT_EQ(p["res"]["cores"], 8);
      EXPECT_EQ(p["res"]["load1"], 1.5);
      EXPECT_EQ(p["version"], "1.2.3");
    } else {
      EXPECT_FALSE(p.contains("res")) << p.dump();
    }
    EXPECT_GT(p["last_seen"].get<int64_t>(), 0);
  }
}

// ------------------------------------------------------------ history

// One version of `file` committed on a store of its own: a head of its own
// once another store learns it.
struct Writer {
  // Shared ownership keeps the store alive after commitOn returns, since learn still has to read
  // its ops and blobs.
  std::shared_ptr<repo::Repo> r;
  std::string manifest, member;
};
Writer commitOn(const std::string& file, const std::string& member) {
  Writer w{testing::NewStore("history-writer"), "", ""};
  w.member = lake::testing::AddBlob(*w.r, member + ".parquet", member);
  // Each head gets a catalogue time of its own.
  const int64_t before = b::NowMillis();
  while (b::NowMillis() == before) std::this_thread::yield();
  const auto hashes = lake::testing::Commit(*w.r, {lake::testing::Entry(file, {w.member})});
  EXPECT_EQ(hashes.size(), 1u);
  if (!hashes.empty()) w.manifest = hashes[0];
  return w;
}
// `into` learns the writer's ops and holds its manifest (and, when asked,
// its member).
std::string learn(repo::Repo& into, const Writer& w, bool memberToo = false) {
  // Learning brings over the ops; the blobs are imported separately below. That split lets a test
  // hold a manifest while its member is absent, which the local count then shows.
  lake::testing::Learn(into, *w.r);
  EXPECT_TRUE(into.ImportBlob(w.manifest, w.r->BlobPathEnsured(w.manifest)));
  if (memberToo) { EXPECT_TRUE(into.ImportBlob(w.member, w.r->BlobPathEnsured(w.member))); }
  return w.manifest;
}

json::Value historyOf(Box& box, const std::string& name) {
  const Answer a = get(box.srv, "/api/pipeline/history");
  EXPECT_EQ(a.Status, 200) << a.Body;
  // The matching entry is returned by value, because the parsed document lives no longer than this
  // loop. If the name is missing, the test is marked failed and an empty object comes back.
  for (const auto& p : parse(a.Body))
    if (p["name"] == name) return p;
  ADD_FAILURE() << name << " not in " << a.Body;
  return json::Value::object();
}

TEST(History, TargetsHeadsAndWarnings) {
  Box box("history");
  EXPECT_EQ(get(box.srv, "/api/pipeline/history").Body, "[]");
  // The spaces around the name are deliberate: the history must report the source as "orders".
  ps::Spec s = workload("derive", {{"collection", " orders "}}, false);
  s.Nodes[1].Attrs = {{"collection", "facts"}};
  s.Nodes.push_back(ps::Node{.ID = "t2", .Type = "target", .Attrs = {{"collection", "rollup"}, {"kind", "table"}}});
  // A target whose collection is only blanks is dropped, so this pipeline with three target nodes
  // must show two targets.
  s.Nodes.push_back(ps::Node{.ID = "t3", .Type = "target", .Attrs = {{"collection", "  "}}});
  s.Links.push_back({"s", "t2", ""});
  s.Pin = "node-a";
  save(box.R(), s);
  save(box.R(), ps::Spec{.Version = 1, .Name = "bare", .Nodes = {ps::Node{.ID = "f", .Type = "filter"}}});
  ps::Spec solo = workload("solo", {{"collection", "orders"}}, false);
  solo.Nodes[1].Attrs = {{"collection", "single"}};
  save(box.R(), solo);
  // The same spec saved again under a new name, differing only in its pin. That makes the pin the
  // sole cause of the different warnings compared at the end.
  solo.Name = "solo-pinned";
  solo.Pin = "node-a";
  save(box.R(), solo);

  const json::Value bare = historyOf(box, "bare");
  // The two empty cases differ: with no source node sources is null, while targets is an empty
  // array.
  EXPECT_TRUE(bare["sources"].is_null());
  EXPECT_EQ(bare["targets"], json::Value::array());
  EXPECT_EQ(bare["warn"], "");

  // No head yet: a collection target without a pin is warned about.
  EXPECT_TRUE(historyOf(box, "solo")["warn"].get<std::string>().starts_with("collection target, not pinned"));

  // Three writers of "facts", learned out of their order; one "rollup"
  // head from a collection file; one head of "single"; an alias of facts.
  const Writer w1 = commitOn("facts.collection", "m1"), w2 = commitOn("facts.collection", "m2"),
               w3 = commitOn("facts.collection", "m3");
  // Commit order is w1, w2, w3, as declarators are initialised left to right, but they are learned
  // as w1, w3, w2. The history must still list third, second, first, so the order has to come from
  // commit time and not from arrival.
  const std::string first = learn(box.R(), w1, true);
  const std::string third = learn(box.R(), w3);
  const std::string second = learn(box.R(), w2);
  // The temporary Writer lives until the end of this full statement, so its store is still open
  // while learn copies from it.
  learn(box.R(), commitOn("rollup.collection", "r1"));
  const std::string single = learn(box.R(), commitOn("single.collection", "s1"));
  ASSERT_EQ(first.size(), 64u);
  {
    auto writer = testing::NewStore("history-alias");
    repo::TableEntry alias;
    alias.Name = "facts.table";
    // The value of an extra field is itself JSON text, hence the inner quotes around the string.
    alias.Extra = {{"aliasFor", R"("facts.collection")"}};
    auto res = writer->CommitTables({alias});
    EXPECT_TRUE(res && !res->empty()) << (res ? "" : res.error().Message());
    if (res && !res->empty()) {
      lake::testing::Learn(box.R(), *writer);
      (void)box.R().ImportBlob((*res)[0].Hash, writer->BlobPathEnsured((*res)[0].Hash));
    }
  }

  const json::Value d = historyOf(box, "derive");
  EXPECT_EQ(d["sources"], json::Value::parse(R"(["orders"])"));
  EXPECT_EQ(d["pin"], "node-a");
  ASSERT_EQ(d["targets"].size(), 2u) << d.dump();
  const json::Value& facts = d["targets"][0];
  EXPECT_EQ(facts["name"], "facts");
  EXPECT_EQ(facts["kind"], "collection");
  EXPECT_EQ(facts["forked"], true);
  // The alias facts.table must not count as a fourth head.
  ASSERT_EQ(facts["heads"].size(), 3u) << facts.dump();
  // Heads are shown by the first 10 characters of their 64-character hash.
  EXPECT_EQ(facts["heads"][0]["hash"], third.substr(0, 10));
  EXPECT_EQ(facts["heads"][1]["hash"], second.substr(0, 10));
  EXPECT_EQ(facts["heads"][2]["hash"], first.substr(0, 10));
  EXPECT_GT(facts["heads"][0]["at"].get<int64_t>(), facts["heads"][1]["at"].get<int64_t>());
  EXPECT_GT(facts["heads"][1]["at"].get<int64_t>(), facts["heads"][2]["at"].get<int64_t>());
  EXPECT_EQ(facts["heads"][2]["members"], 1);
  // The first writer's member blob was imported along with its manifest, so 1 of 1 members is
  // local. The newest head has just its manifest here, so its local count is 0.
  EXPECT_EQ(facts["heads"][2]["local"], 1);
  EXPECT_EQ(facts["heads"][0]["local"], 0);
  // Named a table, written as a collection.
  EXPECT_EQ(d["targets"][1]["kind"], "collection");
  EXPECT_EQ(d["targets"][1]["forked"], false);
  // Forked wins over the pin.
  EXPECT_TRUE(d["warn"].get<std::string>().starts_with("forked: this collection has more than one head")) << d.dump();

  const json::Value solo1 = historyOf(box, "solo");
  ASSERT_EQ(solo1["targets"][0]["heads"].size(), 1u);
  EXPECT_EQ(solo1["targets"][0]["heads"][0]["hash"], single.substr(0, 10));
  EXPECT_TRUE(solo1["warn"].get<std::string>().starts_with("collection target, not pinned"));
  // It has the same single head as solo, yet the pin alone silences the warning.
  EXPECT_EQ(historyOf(box, "solo-pinned")["warn"], "");
}

// ------------------------------------------------------------ decisions

TEST(Decisions, ListTrainDecideAndSystemOne) {
  embed::standin::StandIn server(embed::standin::Behaviour{});
  // Port 0 lets the system choose a free port, and the number returned goes into the embedder
  // address below.
  const int port = server.Start("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  // Declared before the box, so the setting is in place when the box is built and is still there
  // when the box is destroyed, as locals go in reverse order. The server, declared earlier still,
  // outlives both.
  EnvVar external("QUORL_EMBEDDER", ("http://127.0.0.1:" + std::to_string(port)).c_str());
  EnvVar model("QUORL_EMBED_MODEL", nullptr);
  Box box("decide");

  EXPECT_EQ(get(box.srv, "/api/decisions").Body, R"({"decisions":[]})");
  // The decide route answers POST only, so a GET gets the same reply as an unknown path.
  const Answer notHere = get(box.srv, "/api/decide");
  EXPECT_EQ(notHere.Status, 404);
  EXPECT_EQ(parse(notHere.Body)["error"], "no such endpoint");
  EXPECT_EQ(parse(box.Post("/api/decide", {{"decision", "nope"}, {"state", "x"}}).Body)["error"],
            "no decision named \"nope\" in this library (orvantis decide create makes one)");

  dc::Spec spec;
  spec.ID = "urgent";
  spec.Type = "noul";
  spec.Embedder = "node";
  spec.Head = "logistic";
  ASSERT_TRUE(dc::Put(box.R(), spec));
  std::vector<json::Value> examples;
  // Labels alternate, giving 30 of each. The remainders yield only 7 urgent and 5 lunch texts, so
  // the 60 rows hold 12 distinct texts, yet the training reply must count all 60 as embedded.
  for (int i = 0; i < 60; ++i) {
    const bool urgent = i % 2 == 0;
    examples.push_back({{"_id", "ex" + std::to_string(i)},
                        {"label", urgent},
                        {"text", urgent ? "server down now fix it " + std::to_string(i % 7)
                                        : "lunch menu for friday " + std::to_string(i % 5)}});
  }
  ASSERT_TRUE(docstore::DocPutTS(box.R(), dc::ExamplesColl("urgent"), examples));

  // The fractional step count tests conversion: 250.7 must be cut to 250, not rounded to 251, as
  // the trained head confirms below.
  const Answer trained = box.Post("/api/decide/train", {{"decision", "urgent"}, {"steps", 250.7}});
  ASSERT_EQ(trained.Status, 200);
  const json::Value t = parse(trained.Body);
  // A 200 status alone does not show that training worked, so the body is checked for an error as
  // well.
  ASSERT_FALSE(t.contains("error")) << trained.Body;
  EXPECT_EQ(t["decision"], "urgent");
  EXPECT_EQ(t["kind"], "logistic");
  EXPECT_EQ(t["embedded"], 60);
  EXPECT_GT(t["examples"].get<int64_t>(), 0);
  const std::string hash = t["head"];
  // The reply's head is a blob hash, so the trained head can be read back from the store and
  // parsed. The list and decide routes must name this same hash.
  auto bytes = box.R().ReadBlob(hash);
  ASSERT_TRUE(bytes);
  auto head = dc::ParseHead(std::string(bytes->begin(), bytes->end()));
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->Train.Steps, 250);

  const json::Value listed = parse(get(box.srv, "/api/decisions").Body);
  ASSERT_EQ(listed["decisions"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["decisions"][0]["spec"]["_id"], "urgent");
  EXPECT_EQ(listed["decisions"][0]["heads"], 1);
  EXPECT_EQ(listed["decisions"][0]["head"], hash);

  const json::Value decided = parse(box.Post("/api/decide", {{"decision", "urgent"}, {"state", "server down now"}}).Body);
  EXPECT_EQ(decided["decision"], "urgent") << decided.dump();
  EXPECT_EQ(decided["head"], hash);
  // A row id wins over the text: this decision has no rows to read.
  EXPECT_EQ(parse(box.Post("/api/decide", {{"decision", "urgent"}, {"state", "server down"}, {"id", "r1"}}).Body)["error"],
            "decision \"urgent\" has no source collection to find row \"r1\" in");

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // the whole text, or its start when it ends in "…"
  };
  for (const Case& c : std::vector<Case>{
           {"empty", "", 400, "request body: …"},
           {"blank state", R"({"state":"  \t","questions":{"q":{"type":"noul","decision":"urgent"}}})", 400,
            "state is empty"},
           {"no questions", R"({"state":"server down"})", 400, "no questions"},
           {"empty questions", R"({"state":"server down","questions":{}})", 400, "no questions"},
       }) {
    const Answer a = post(box.srv, "/v1/systemone", c.body);
    EXPECT_EQ(a.Status, c.status) << c.name << ": " << a.Body;
    const std::string err = parse(a.Body).value("error", "");
    // The closing ellipsis is three bytes in UTF-8, so cutting three leaves the prefix: "request
    // body: …" becomes "request body: ".
    if (c.error.ends_with("…"))
      EXPECT_TRUE(err.starts_with(c.error.substr(0, c.error.size() - 3))) << c.name << ": " << err;
    else
      EXPECT_EQ(err, c.error) << c.name;
  }
  // Text after the closing brace is tolerated: the first JSON value is read and answered as usual.
  const Answer one = post(box.srv, "/v1/systemone",
                          R"({"state":"server down now","questions":{"q":{"type":"noul","decision":"urgent"}}} trailing)");
  ASSERT_EQ(one.Status, 200) << one.Body;
  const json::Value r = parse(one.Body);
  EXPECT_EQ(r["model"], "orvantis-decide");
  EXPECT_EQ(r["usage"]["questions"], 1);
  EXPECT_EQ(r["answers"]["q"]["decision"], "urgent") << one.Body;
  EXPECT_FALSE(r["answers"]["q"].contains("error")) << one.Body;
  EXPECT_EQ(get(box.srv, "/v1/systemone").Status, 404);
  dc::Flush();
}

}  // namespace
}  // namespace quorl::ui
