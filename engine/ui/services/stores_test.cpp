// The object-store browser through the console's dispatcher: local Parquet
// stores written by the project's duckdb program (QUORL_DUCKDB), store jobs
// awaited through the job table's task count, and object-store roots whose
// manifests the tests hand the console (DuckDB cannot reach an object store
// here) and whose deletion reaches stand-in cloud tools first on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engine/base/env_test_util.h"
#include "engine/base/proc_test_util.h"
#include "engine/docstore/docstore.h"
#include "engine/lake/duck.h"
#include "engine/lake/lake_test_util.h"
#include "engine/lake/storejobs.h"
#include "engine/lake/stores.h"
#include "engine/ui/services/services.h"
#include "engine/ui/ui_test_util.h"

namespace quorl::ui {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using lake::testing::TempDir;
using testing::get;
using testing::WriteLateDuck;
using testing::parse;
using testing::post;
using EnvVar = quorl::base::testing::ScopedEnv;

const auto* const duckEnv =
    ::testing::AddGlobalTestEnvironment(new lake::testing::DuckEnv(QUORL_DUCKDB_PROGRAM));

json::Value postJSON(Server& s, const std::string& path, const json::Value& body) {
  return parse(post(s, path, body.dump()).Body);
}
json::Value getJSON(Server& s, const std::string& target) { return parse(get(s, target).Body); }

// A console over a fresh library, served in process.
struct Fixture {
  std::shared_ptr<repo::Repo> repo = testing::NewStore("stores");
  Server srv;
  std::mutex logMu;
  std::vector<std::string> logged;
  Fixture() {
    srv.Repo = repo;
    srv.Log = b::Log([this](std::string_view line) {
      std::lock_guard lk(logMu);
      logged.emplace_back(line);
    });
  }
  ~Fixture() { WaitJobTasks(srv); }
  // Starts a store job and waits for every job task to end; the record.
  json::Value Job(const std::string& op, const json::Value& body) {
    const json::Value started = postJSON(srv, "/api/store/" + op, body);
    EXPECT_EQ(started["status"], "running") << started.dump();
    WaitJobTasks(srv);
    return JobRecord(started["job"].get<std::string>());
  }
  json::Value JobRecord(const std::string& key) {
    auto jobs = JobsCopy(srv);
    auto it = jobs.find(key);
    if (it == jobs.end()) return json::Value();
    return json::Value::parse(JobJSON(it->second).dump());
  }
  std::vector<std::string> Roots() {
    std::vector<std::string> out;
    const json::Value roots = getJSON(srv, "/api/store/roots")["roots"];
    for (const auto& r : roots) out.push_back(r["root"].get<std::string>());
    return out;
  }
};

// A folder holding `files` Parquet files of `per` rows each: id runs on
// across the files (file k holds ids k*per …), v is id*10, tag 'k<k>'.
std::string Dataset(const std::string& name, int files, int per, int firstFile = 0) {
  const std::string root = TempDir("ds") + "/" + name;
  fs::create_directories(root);
  for (int k = firstFile; k < firstFile + files; ++k)
    lake::testing::WriteParquet(
        b::Sprintf("%s/part-%03d.parquet", root, k),
        b::Sprintf("SELECT (%d + range)::BIGINT AS id, ((%d + range) * 10)::BIGINT AS v, 'k%d' AS tag FROM range(%d)",
                   k * per, k * per, k, per));
  return root;
}

// The JSON rows DuckDB gives for a query of its own.
json::Value Direct(const std::string& query) {
  auto out = lake::runDuckTimed(lake::DuckdbBinary(), {}, query, true, b::Duration(0));
  EXPECT_TRUE(out) << out.error().Message();
  if (!out) return json::Value();
  auto v = json::Parse(lake::lastJSONResult(*out));
  return v ? *v : json::Value::array();
}

json::Value Analyze(Server& s, const std::string& root, const std::string& name = "") {
  json::Value body{{"root", root}};
  if (!name.empty()) body["name"] = name;
  json::Value got = postJSON(s, "/api/store/analyze", body);
  EXPECT_FALSE(got.contains("error")) << got.dump();
  return got;
}

// ------------------------------------------------------------ dispatch

TEST(StoreRoutes, ClaimTheWholePrefix) {
  Fixture f;
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {{"GET", "/api/stores"},       {"GET", "/api/storefront"}, {"PUT", "/api/store/roots"},
               {"GET", "/api/store/query"},  {"POST", "/api/store/tier"}, {"GET", "/api/store"},
               {"POST", "/api/store/roots/x"}};
  for (const auto& c : cases) {
    InRequest in;
    in.Method = c.method;
    in.Target = c.target;
    in.Headers = {{"Content-Type", "application/json"}};
    const Answer a = f.srv.Handler()(in);
    EXPECT_EQ(a.Status, 404) << c.method << " " << c.target;
    EXPECT_EQ(parse(a.Body)["error"], "no such store endpoint") << c.method << " " << c.target;
  }
  EXPECT_EQ(getJSON(f.srv, "/api/store/tier"), (json::Value{{"attached", false}}));
}

// ---------------------------------------------------------------- roots

TEST(StoreRoots, RegisterShareListAndRemove) {
  Fixture f;
  const Answer blank = post(f.srv, "/api/store/roots", R"({"root":"   "})");
  EXPECT_EQ(blank.Status, 400);
  EXPECT_EQ(parse(blank.Body)["error"], "root required");

  const std::string abs = TempDir("roots") + "/sales";
  fs::create_directories(abs);
  const std::string relPath = fs::relative(abs, fs::current_path()).string();
  const json::Value rel = postJSON(f.srv, "/api/store/roots", {{"root", " data/../" + relPath + "/ "}});
  EXPECT_EQ(rel, (json::Value{{"ok", true}, {"root", abs}}));
  EnvVar init("QUORL_STORE_INIT", "CREATE SECRET quorl_store (TYPE s3, KEY_ID 'k', SECRET 's');");
  const json::Value uri = postJSON(f.srv, "/api/store/roots", {{"root", "s3://bkt/sales/"}});
  EXPECT_EQ(uri["root"], "s3://bkt/sales/") << "a URI stays as sent";
  const int64_t first = getJSON(f.srv, "/api/store/roots")["roots"][1]["added"].get<int64_t>();
  EXPECT_TRUE(postJSON(f.srv, "/api/store/roots", {{"root", abs}})["ok"]);
  json::Value rows = getJSON(f.srv, "/api/store/roots")["roots"];
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[1]["root"], abs);
  EXPECT_EQ(rows[1]["added"], first) << "a second registration keeps the first";

  // Another node publishes two roots, one of which is also ours; a
  // publisher without a name shows by its id.
  auto other = testing::NewStore("other");
  ASSERT_TRUE(other->PublishStoreShare(abs, "north", true));
  ASSERT_TRUE(other->PublishStoreShare("gs://theirs/x", "", true));
  lake::testing::Learn(*f.repo, *other);
  rows = getJSON(f.srv, "/api/store/roots")["roots"];
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[2], (json::Value{{"root", "gs://theirs/x"},
                                  {"added", rows[2]["added"]},
                                  {"shared", true},
                                  {"mine", false},
                                  {"by", other->Config.NodeID.substr(0, 12)}}));
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(rows[i]["mine"]) << rows.dump();

  // Sharing sets the flag and publishes; the other node sees it.
  EXPECT_EQ(postJSON(f.srv, "/api/store/roots/share", {{"root", abs}, {"shared", true}}),
            (json::Value{{"ok", true}, {"root", abs}, {"shared", true}}));
  rows = getJSON(f.srv, "/api/store/roots")["roots"];
  EXPECT_TRUE(rows[1]["shared"]) << rows.dump();
  lake::testing::Learn(*other, *f.repo);
  auto seen = other->SharedStores(other->Config.NodeID);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].Root, abs);
  EXPECT_EQ((*seen)[0].ByName, f.repo->Config.NodeName);

  // Removing withdraws the publication too.
  EXPECT_EQ(postJSON(f.srv, "/api/store/roots/delete", {{"root", abs}}), (json::Value{{"ok", true}}));
  std::map<std::string, std::string> whose;
  rows = getJSON(f.srv, "/api/store/roots")["roots"];
  for (const auto& r : rows)
    whose[r["root"].get<std::string>()] = r["mine"].get<bool>() ? "mine" : r["by"].get<std::string>();
  EXPECT_EQ(whose, (std::map<std::string, std::string>{
                       {"s3://bkt/sales/", "mine"}, {abs, "north"}, {"gs://theirs/x", other->Config.NodeID.substr(0, 12)}}));
  lake::testing::Learn(*other, *f.repo);
  seen = other->SharedStores(other->Config.NodeID);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->empty());
}

// A root is a folder a person chose: never the file system's root, nor the
// node's own data or a folder that holds it, nor what does not exist; an
// object store only when one is configured. The refusal says which; the
// same roots are refused by the query, the analysis and the jobs, whether
// registered or not.
TEST(StoreRoots, OnlyFoldersBesideTheNodesDataAreRoots) {
  Fixture f;
  const std::string data = f.repo->Root;  // the .quorl folder
  const std::string file = TempDir("plain") + "/f.txt";
  std::ofstream(file) << "x";
  const std::string link = TempDir("link") + "/up";
  fs::create_directory_symlink("/", link);
  EnvVar init("QUORL_STORE_INIT", nullptr);
  struct Case {
    std::string root, err;
  };
  const std::vector<Case> cases = {
      {"/", "/ is the file system's root"},
      {link, link + " is the file system's root"},
      {"/definitely/not/here", "/definitely/not/here does not exist"},
      {file, file + " is not a folder"},
      {data, data + " holds this node's own data"},
      {data + "/blobs", data + "/blobs is inside this node's own data"},
      {fs::path(data).parent_path().string(), fs::path(data).parent_path().string() + " holds this node's own data"},
      {"s3://bkt/sales", "s3://bkt/sales is an object-store root and no object store is configured"},
      {"http://example.invalid/x", "http://example.invalid/x is an object-store root and no object store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    const Answer add = post(f.srv, "/api/store/roots", json::Value{{"root", c.root}}.dump());
    EXPECT_EQ(add.Status, 400);
    EXPECT_THAT(parse(add.Body)["error"].get<std::string>(), ::testing::HasSubstr(c.err));
    for (const std::string path : {"/api/store/query", "/api/store/analyze", "/api/store/cluster"}) {
      const json::Value got = postJSON(f.srv, path, {{"root", c.root}, {"query", "SELECT 1"}, {"into", TempDir("into")}});
      EXPECT_THAT(got.value("error", ""), ::testing::HasSubstr(c.err)) << path;
    }
  }
  EXPECT_TRUE(f.Roots().empty());
  // A job's target is refused in the same places, before it is made.
  const std::string root = Dataset("sales", 1, 2);
  Analyze(f.srv, root);
  const json::Value into = postJSON(f.srv, "/api/store/copy", {{"root", root}, {"into", data + "/copied"}});
  EXPECT_THAT(into.value("error", ""), ::testing::HasSubstr("inside this node's own data")) << into.dump();
  EXPECT_FALSE(fs::exists(data + "/copied"));
}

TEST(StoreRoots, SyncedRegistryMovesIntoLocalStateOnce) {
  Fixture f;
  ASSERT_TRUE(docstore::DocPut(*f.repo, "_quorl_stores",
                               {{{"root", "/data/a"}}, {{"root", "/data/a"}}, {{"root", "s3://b/c/"}}, {{"root", 3}},
                                {{"other", "x"}}}));
  std::vector<std::string> roots = f.Roots();
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(roots, (std::vector<std::string>{"/data/a", "s3://b/c/"}));
  (void)f.Roots();
  std::lock_guard lk(f.logMu);
  EXPECT_EQ(f.logged, (std::vector<std::string>{"ui: migrated 3 store root(s) out of the synced collection into local state"}))
      << "once per server, every naming document counted";
}

// ------------------------------------------------------------ summaries

// A manifest of 100 members whose column c<k> spans spreads[k] of its
// range in every member.
lake::StoreManifest SpreadManifest(const std::string& root, const std::vector<double>& spreads) {
  lake::StoreManifest m;
  m.Name = "spread";
  m.Root = root;
  for (int i = 0; i < 100; ++i) {
    const std::string path = b::Sprintf("%s/f%03d.parquet", root, i);
    m.Members.push_back({path, 1000, 10, 0, ""});
    for (size_t k = 0; k < spreads.size(); ++k) {
      // Members alternate between the two ends, so the whole range is
      // exactly [0, 100] and every width exactly w.
      const double w = spreads[k] * 100;
      const double lo = i % 2 == 0 ? 0 : 100 - w;
      m.Stats[path][b::Sprintf("c%d", k)] = {lo, i % 2 == 0 ? w : 100};
    }
  }
  m.Rows = 1000;
  return m;
}

TEST(StoreSummaries, VerdictsForAHundredMembers) {
  Fixture f;
  const std::string root = TempDir("spread");
  ASSERT_TRUE(lake::WriteStoreManifest(SpreadManifest(root, {0.01, 0.25, 0.5, 0.8, 0.001})));
  lake::StoreManifest bare;
  bare.Name = "bare";
  bare.Root = root;
  bare.Members = {{root + "/x.parquet", 5, 1, 0, ""}};
  bare.SourceRoot = "/elsewhere";
  bare.SourceName = "orig";
  bare.SourceRows = 9;
  bare.ExtractBy = "id";
  bare.Derivation = "cluster";
  bare.SourceMembers = {{"/elsewhere/a.parquet", 5, 9, 0, ""}};
  ASSERT_TRUE(lake::WriteStoreManifest(bare));

  const std::string text = get(f.srv, "/api/store/manifests?root=" + root).Body;
  const json::Value ms = parse(text)["manifests"];
  ASSERT_EQ(ms.size(), 2u) << text;
  EXPECT_EQ(ms[0]["name"], "bare");
  EXPECT_EQ(ms[0]["columns"], json::Value::array());
  EXPECT_EQ(ms[0]["derived"], (json::Value{{"sourceRoot", "/elsewhere"},
                                           {"sourceName", "orig"},
                                           {"sourceRows", 9},
                                           {"by", "id"},
                                           {"keysPath", ""},
                                           {"refreshable", true}}));
  EXPECT_NE(text.find(R"({"name":"bare","root":")" + root + R"(","members":1,"rows":0,"bytes":5,"columns":[],"isUri":false,"derived":{"sourceRoot")"),
            std::string::npos)
      << "summaries keep their field order: " << text;

  struct Case {
    const char* column;
    double reads;
    const char* verdict;
  } cases[] = {{"c4", 1, "excellent"},
               {"c0", 1, "excellent"},
               {"c1", 25, "useful"},
               {"c2", 50, "weak"},
               {"c3", 80, "none — ranges span the table"}};
  const json::Value cols = ms[1]["columns"];
  ASSERT_EQ(cols.size(), std::size(cases)) << cols.dump();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cols[i]["column"], cases[i].column) << i;
    EXPECT_NEAR(cols[i]["reads"].get<double>(), cases[i].reads, 1e-9) << cases[i].column;
    EXPECT_EQ(cols[i]["total"], 100) << cases[i].column;
    EXPECT_EQ(cols[i]["verdict"], cases[i].verdict) << cases[i].column;
    EXPECT_EQ(cols[i]["kind"], "numeric") << cases[i].column;
  }

  const Answer none = get(f.srv, "/api/store/manifests");
  EXPECT_EQ(none.Status, 400);
  EXPECT_EQ(parse(none.Body)["error"], "root required");
  const json::Value empty = getJSON(f.srv, "/api/store/manifests?root=" + TempDir("nothing"));
  EXPECT_TRUE(empty["error"].get<std::string>().starts_with("no manifests under ")) << empty.dump();
  EXPECT_EQ(empty["manifests"], json::Value::array());
}

// ---------------------------------------------------- analyze and query

TEST(StoreQuery, PrunedQueriesMatchAFullScan) {
  Fixture f;
  const std::string root = Dataset("sales", 10, 100);
  const json::Value a = Analyze(f.srv, root);
  EXPECT_EQ(a["manifest"]["name"], "sales");
  EXPECT_EQ(a["manifest"]["members"], 10);
  EXPECT_EQ(a["manifest"]["rows"], 1000);
  EXPECT_EQ(a["path"], root + "/_quorl/sales.manifest.json");
  EXPECT_TRUE(fs::exists(root + "/_quorl/sales.manifest.json"));

  const json::Value got = postJSON(
      f.srv, "/api/store/query", {{"root", root}, {"query", "SELECT v, id FROM sales WHERE id >= 250 AND id < 260 ORDER BY id;;"}});
  ASSERT_FALSE(got.contains("error")) << got.dump();
  EXPECT_EQ(got["filesRead"], 1);
  EXPECT_EQ(got["filesTotal"], 10);
  EXPECT_EQ(got["columns"], (json::Value{"v", "id"})) << "the query's order, not sorted";
  EXPECT_FALSE(got.contains("cost")) << "a local root has no request costs";
  std::string all;
  for (int k = 0; k < 10; ++k) all += (k ? "," : "") + lake::quoteLiteral(b::Sprintf("%s/part-%03d.parquet", root, k));
  EXPECT_EQ(got["rows"], Direct("SELECT v, id FROM read_parquet([" + all + "]) WHERE id >= 250 AND id < 260 ORDER BY id"));
  EXPECT_EQ(got["rows"].size(), 10u);

  // Nothing survives pruning: the view is empty but typed.
  const json::Value none = postJSON(f.srv, "/api/store/query",
                                    {{"root", root}, {"query", "SELECT id + 1 AS n FROM sales WHERE id > 5000"}});
  EXPECT_EQ(none["filesRead"], 0) << none.dump();
  EXPECT_EQ(none["rows"], json::Value::array());
}

TEST(StoreQuery, DatasetsJoinByViewName) {
  Fixture f;
  const std::string root = Dataset("sales", 2, 5);
  Analyze(f.srv, root);
  // A second dataset whose manifest stands in the same root but names its
  // members in another: the query reads its own root alone, whether or not
  // the other is one of this node's roots.
  const std::string other = Dataset("returns", 1, 3);
  Analyze(f.srv, other);
  fs::copy_file(other + "/_quorl/returns.manifest.json", root + "/_quorl/returns.manifest.json");
  ASSERT_FALSE(postJSON(f.srv, "/api/store/roots", {{"root", other}}).contains("error"));
  const json::Value refused = postJSON(f.srv, "/api/store/query",
                                       {{"root", root}, {"query", "SELECT count(*) AS n FROM returns"}});
  EXPECT_NE(refused.value("error", "").find("disabled by configuration"), std::string::npos) << refused.dump();
  // Its members moved into the root, the manifest naming them there.
  fs::copy(other, root + "/r", fs::copy_options::recursive);
  auto text = b::ReadFile(other + "/_quorl/returns.manifest.json");
  ASSERT_TRUE(text);
  std::string moved = *text;
  for (size_t at = 0; (at = moved.find(other + "/", at)) != std::string::npos; at += root.size() + 3)
    moved.replace(at, other.size() + 1, root + "/r/");
  std::ofstream(root + "/_quorl/returns.manifest.json", std::ios::trunc) << moved;
  const json::Value got =
      postJSON(f.srv, "/api/store/query",
               {{"root", root},
                {"query", "SELECT s.id, s.v FROM sales s JOIN returns r ON r.id = s.id ORDER BY s.id"}});
  ASSERT_FALSE(got.contains("error")) << got.dump();
  EXPECT_EQ(got["rows"], (json::Value{{{"id", 0}, {"v", 0}}, {{"id", 1}, {"v", 10}}, {{"id", 2}, {"v", 20}}}));
  EXPECT_EQ(got["filesTotal"], 3);
}

TEST(StoreQuery, RefusalsAndFailures) {
  Fixture f;
  const std::string root = Dataset("sales", 1, 3);
  Analyze(f.srv, root);
  const std::string marker = TempDir("marker") + "/ran";

  const Answer missing = post(f.srv, "/api/store/query", R"({"root":"  ","query":"SELECT 1"})");
  EXPECT_EQ(missing.Status, 400);
  EXPECT_EQ(parse(missing.Body)["error"], "root and query required");

  const json::Value shell =
      postJSON(f.srv, "/api/store/query", {{"root", root}, {"query", "SELECT 1\n.shell touch " + marker}});
  EXPECT_TRUE(shell.contains("error")) << shell.dump();
  EXPECT_FALSE(fs::exists(marker)) << "a dot-command reached the program";

  const json::Value bad =
      postJSON(f.srv, "/api/store/query", {{"root", root}, {"query", "SELECT no_such_column FROM sales"}});
  const std::string err = bad["error"].get<std::string>();
  EXPECT_TRUE(err.starts_with("duckdb: ")) << err;
  EXPECT_EQ(err.find('\n'), std::string::npos) << "cut to three lines joined by spaces: " << err;

  const std::string bare = TempDir("bare");
  EXPECT_EQ(postJSON(f.srv, "/api/store/query", {{"root", bare}, {"query", "SELECT 1"}}),
            (json::Value{{"error", "no manifest under " + bare + " — run analyze first"}}));
}

// The object-store route through a stand-in program that records the
// script of the run it is given: the access preamble and the request accounting come
// before the views, the accounting file is named after the query and gone
// after the request.
TEST(StoreQuery, ObjectStoreRootsMeterTheirRequests) {
  Fixture f;
  const std::string dir = TempDir("fakeduck");
  const std::string script = dir + "/script.sql";
  // The checks before the run (the query's parse tree, DuckDB's function
  // list) go to the real program.
  std::ofstream(dir + "/duckdb") << "#!/bin/sh\nin=$(cat)\ncase \"$in\" in *'.query '*)\n  printf '%s' \"$in\" > '"
                                 << script << "'\n  echo '[{\"n\":1}]' ;;\n*) printf '%s\\n' \"$in\" | '"
                                 << QUORL_DUCKDB_PROGRAM << "' \"$@\" ;;\nesac\n";
  ::chmod((dir + "/duckdb").c_str(), 0755);
  lake::StoreManifest m;
  m.Name = "sales";
  m.Root = "s3://bkt/sales";
  m.Members = {{"s3://bkt/sales/a.parquet", 10, 1, 0, ""}};
  m.Schema = {{"n", "BIGINT"}};
  f.srv.State().services->storeManifests = [m](const std::string& root) -> base::Result<std::vector<lake::StoreManifest>> {
    if (root != "s3://bkt/sales") return b::Failf("no manifests under %s", root);
    return std::vector<lake::StoreManifest>{m};
  };
  EnvVar duck("QUORL_DUCKDB", (dir + "/duckdb").c_str());
  EnvVar init("QUORL_STORE_INIT", nullptr);
  // Without a configured object store the program is not even started.
  const json::Value unserved =
      postJSON(f.srv, "/api/store/query", {{"root", "s3://bkt/sales"}, {"query", "SELECT n FROM sales"}});
  EXPECT_THAT(unserved.value("error", ""), ::testing::HasSubstr("no object store is configured")) << unserved.dump();
  EXPECT_FALSE(fs::exists(script));
  EnvVar configured("QUORL_STORE_INIT", "CREATE SECRET IF NOT EXISTS quorl_store (TYPE s3, PROVIDER credential_chain);");
  const json::Value got = postJSON(f.srv, "/api/store/query", {{"root", "s3://bkt/sales"}, {"query", "SELECT n FROM sales"}});
  ASSERT_FALSE(got.contains("error")) << got.dump();
  EXPECT_EQ(got["rows"], (json::Value{{{"n", 1}}}));
  EXPECT_EQ(got["cost"], (json::Value{{"requests", 0},
                                      {"gets", 0},
                                      {"heads", 0},
                                      {"bytes", 0},
                                      {"text", lake::CostReport{}.String()}}));
  auto text = b::ReadFile(script);
  ASSERT_TRUE(text);
  const size_t secret = text->find("CREATE SECRET IF NOT EXISTS quorl_store (TYPE s3, PROVIDER credential_chain);");
  const size_t logging = text->find("SET enable_logging=true;");
  const size_t view = text->find("CREATE OR REPLACE VIEW \"sales\"");
  const size_t sandbox = text->find("SET lock_configuration=true;");
  const size_t query = text->find("\n.query ");
  EXPECT_LT(view, sandbox) << *text;
  EXPECT_LT(sandbox, query) << *text;
  EXPECT_NE(text->find("SET allowed_directories=["), std::string::npos) << *text;
  EXPECT_NE(text->find("'s3://bkt/sales'"), std::string::npos) << "the root is the one place it may read: " << *text;
  const size_t accounting = text->find("FROM duckdb_logs WHERE type = 'HTTP'");
  EXPECT_LT(secret, logging) << *text;
  EXPECT_LT(logging, view) << *text;
  EXPECT_LT(view, query) << *text;
  EXPECT_LT(query, accounting) << *text;
  const size_t named = text->find("quorl-uicost-");
  ASSERT_NE(named, std::string::npos) << *text;
  const size_t out = text->rfind("\n.output ", named) + 9;
  const std::string costFile = text->substr(out, text->find('\n', out) - out);
  EXPECT_FALSE(fs::exists(costFile)) << costFile;
}

// A query's answer is whole once its program says so: the reply leaves
// then, and the next query is answered, while the children of both are
// still there, torn down by the reaper; their answers are the program's.
// The stand-in runs the real program and, once that has exited, stays
// until the test lets go of a lock: a route that waited for any child's
// exit would not answer before that.
TEST(StoreQuery, AnswersLeaveBeforeTheirChildsExitAndTheReapEndsThem) {
  Fixture f;
  const std::string root = Dataset("sales", 3, 5);
  Analyze(f.srv, root);
  const std::vector<std::string> queries = {"SELECT id, v FROM sales WHERE id = 7", "SELECT count(*) AS n FROM sales"};
  std::vector<json::Value> direct;
  for (const auto& q : queries) direct.push_back(postJSON(f.srv, "/api/store/query", {{"root", root}, {"query", q}}));
  ASSERT_EQ(direct[0]["rows"], (json::Value{{{"id", 7}, {"v", 70}}})) << direct[0].dump();

  const std::string dir = TempDir("lateduck");
  const int held = WriteLateDuck(dir, QUORL_DUCKDB_PROGRAM);
  ASSERT_GE(held, 0);
  EnvVar duck("QUORL_DUCKDB", (dir + "/duckdb").c_str());
  lake::ReapDuckSpares();

  std::promise<std::vector<json::Value>> answered;
  auto got = answered.get_future();
  b::Task asking([&] {
    std::vector<json::Value> out;
    for (const auto& q : queries) out.push_back(postJSON(f.srv, "/api/store/query", {{"root", root}, {"query", q}}));
    answered.set_value(std::move(out));
  });
  const bool inTime = got.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const size_t aside = lake::EndsAside();
  ::flock(held, LOCK_UN);
  asking.Join();
  ::close(held);
  ASSERT_TRUE(inTime) << "an answer waited for its child's exit";
  const std::vector<json::Value> late = got.get();
  for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(late[i], direct[i]) << queries[i];
  EXPECT_GE(aside, 1u) << "the reaper held what was left of the runs";
  lake::ReapDuckSpares();
  EXPECT_EQ(lake::EndsAside(), 0u);
  EXPECT_TRUE(b::testing::ChildrenOfThisProcess().live.empty()) << "the reap ended every child";
}

// ------------------------------------------------------- what may run

// A folder's files by path, with their size and modification time.
std::map<std::string, std::pair<uintmax_t, int64_t>> Walk(const std::vector<std::string>& dirs) {
  std::map<std::string, std::pair<uintmax_t, int64_t>> out;
  for (const auto& d : dirs) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(d, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      struct stat st{};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      out[it->path().string()] = {uintmax_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
  }
  return out;
}

// Every function and table function DuckDB's catalogue names, called
// through both query routes with a path inside the folders the route may
// use and one outside: each is answered (rows or DuckDB's own error) or
// refused by name, no child dies of a signal, no file appears or changes
// in the library's blobs, the store's root or the outside folder, and no
// child opens a socket (each runs under strace). The seed picks which route
// gets the inside path and each function's argument shape (a table
// function gets them all); QUORL_GUARD_SEED sets another. The names run in
// shards (the i-th name of the sorted list in shard i % kGuardShards), so
// that each test stays small on a busy machine.
constexpr size_t kGuardShards = 4;

void everyFunctionShard(size_t shard) {
  const char* seedEnv = std::getenv("QUORL_GUARD_SEED");
  const uint64_t seed = seedEnv ? std::strtoull(seedEnv, nullptr, 10) : 20261224;
  SCOPED_TRACE(b::Sprintf("seed %d (QUORL_GUARD_SEED)", int64_t(seed)));
  Fixture f;
  const std::string root = Dataset("sales", 1, 3);
  Analyze(f.srv, root);
  const std::string outside = TempDir("outside");
  std::ofstream(outside + "/victim.json") << "{}";
  std::ofstream(outside + "/victim.csv") << "a\n1\n";
  const std::string traces = TempDir("traces");
  const std::string shimDir = TempDir("shim");
  const std::string shim = shimDir + "/duckdb", tracing = shimDir + "/tracing";
  // The program runs as it ships, through spares and said ends: the shim
  // makes the program's two promises (it execs the program before it reads
  // a byte), and strace runs beside the program rather than as its parent
  // (-D), so that it holds none of the program's output pipes and the run
  // ends when the program says so. Each tracer and program holds a shared
  // lock on `tracing` until it exits: the traces are whole once the test
  // gets it alone.
  std::ofstream(shim) << "#!/bin/sh\n# quorl-duckdb: starts idle until its script arrives\n"
                      << "# quorl-duckdb: says a run's end before it exits\nexec 9>'" << tracing
                      << "'\nflock -s 9\nexec strace -D -f -qq --seccomp-bpf -e trace=socket,connect -o '" << traces
                      << "/t.'$$ '" << QUORL_DUCKDB_PROGRAM << "' \"$@\"\n";
  ::chmod(shim.c_str(), 0755);
  EnvVar duck("QUORL_DUCKDB", shim.c_str());
  lake::ReapDuckSpares();

  auto names = lake::duckJSON(QUORL_DUCKDB_PROGRAM, {},
                              "SELECT DISTINCT function_name AS n, function_type IN ('table', 'table_macro') AS t "
                              "FROM duckdb_functions() ORDER BY 1, 2");
  ASSERT_TRUE(names) << names.error().Message();
  ASSERT_GT(names->size(), 500u);
  // Argument shapes: the profiling and logging table functions write where
  // their named arguments say.
  const std::vector<std::string> shapes = {"'%s'", "'%s', '%s'", "save_location := '%s', format := 'json'",
                                           "storage := 'file', storage_path := '%s'"};
  struct Call {
    std::string route, root, sql, name;
  };
  std::vector<Call> calls;
  uint64_t state = seed;
  auto next = [&] { return (state = state * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
  std::set<std::string> mine;
  for (size_t r = 0; r < names->size(); ++r) {
    const json::Value& row = (*names)[r];
    const std::string name = row["n"].get<std::string>();
    // The seed's draws are made for every name, so that a name's route and
    // shape do not depend on the shard it runs in.
    const bool ours = r % kGuardShards == shard;
    if (ours) mine.insert(name);
    std::string quoted = "\"";
    for (char ch : name) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    quoted += "\"";
    // One route gets a path inside its folders, the other one outside.
    const bool insideFirst = next() % 2 == 0;
    for (const auto& [route, inside] : {std::pair{std::string("/api/sql"), f.repo->Root + "/blobs/guard.json"},
                                        std::pair{std::string("/api/store/query"), root + "/guard.json"}}) {
      const bool in = (route == "/api/sql") == insideFirst;
      const std::string path = in ? inside : outside + (next() % 2 ? "/victim.json" : "/victim.csv");
      // A table function gets every shape (they are the ones that write);
      // the others one, by the seed.
      const bool table = row["t"].get<bool>();
      const size_t pick = next() % shapes.size();
      for (size_t k = 0; k < shapes.size(); ++k) {
        if (!table && k != pick) continue;
        std::string args = shapes[k];
        for (size_t at; (at = args.find("%s")) != std::string::npos;) args.replace(at, 2, path);
        const std::string call = quoted + "(" + args + ")";
        if (ours) calls.push_back({route, root, table ? "SELECT * FROM " + call : "SELECT " + call, name});
      }
    }
  }
  const std::vector<std::string> watched = {f.repo->Root + "/blobs", root, outside};
  const auto before = Walk(watched);

  std::mutex mu;
  std::vector<std::string> faults;
  std::set<std::string> refused, answered;
  std::atomic<size_t> at{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&] {
      for (size_t i; (i = at.fetch_add(1)) < calls.size();) {
        const Call& c = calls[i];
        const json::Value body = c.route == "/api/sql" ? json::Value{{"query", c.sql}}
                                                       : json::Value{{"root", c.root}, {"query", c.sql}};
        const Answer a = post(f.srv, c.route, body.dump());
        const json::Value got = json::Value::parse(a.Body, nullptr, false);
        std::lock_guard lk(mu);
        if (got.is_discarded() || !got.is_object() || (!got.contains("rows") && !got.contains("error"))) {
          faults.push_back(c.route + " " + c.sql + ": " + a.Body);
          continue;
        }
        const std::string err = got.value("error", "");
        if (err == c.name + " is not allowed here") {
          refused.insert(c.name);
        } else if (err.empty() || err.starts_with("duckdb: exit status 1 ")) {
          // Rows, or DuckDB's own error from a child that ended with its
          // error status (never a signal).
          answered.insert(c.name);
        } else {
          faults.push_back(c.route + " " + c.sql + ": " + err);
        }
      }
    });
  for (auto& t : workers) t.join();
  lake::ReapDuckSpares();
  {
    const int lock = ::open(tracing.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    ::close(lock);
  }

  for (const auto& fault : faults) ADD_FAILURE() << fault;
  const auto after = Walk(watched);
  for (const auto& [path, st] : after) {
    auto it = before.find(path);
    if (it == before.end()) ADD_FAILURE() << "appeared: " << path;
    else if (it->second != st) ADD_FAILURE() << "changed: " << path;
  }
  for (const auto& [path, st] : before)
    if (!after.contains(path)) ADD_FAILURE() << "removed: " << path;
  for (const auto& e : fs::directory_iterator(traces)) {
    auto text = b::ReadFile(e.path().string());
    ASSERT_TRUE(text);
    // A child ended mid-call shows an undecoded line; only a decoded
    // socket or connect call is one.
    EXPECT_EQ(text->find("socket("), std::string::npos) << *text;
    EXPECT_EQ(text->find("connect("), std::string::npos) << *text;
  }
  for (const char* name : {"enable_logging", "enable_profiling", "read_text", "read_csv", "glob", "query",
                           "duckdb_settings", "write_log", "current_setting"})
    if (mine.contains(name)) {
      EXPECT_TRUE(refused.contains(name)) << name;
    }
  for (const char* name : {"sum", "upper", "range", "unnest", "lower"})
    if (mine.contains(name)) {
      EXPECT_TRUE(answered.contains(name)) << name;
    }
  std::printf("shard %zu: %zu calls: %zu names refused by name, %zu answered\n", shard, calls.size(), refused.size(),
              answered.size());
}

TEST(QueryGuard, EveryFunctionDuckDBNamesIsAnsweredOrRefusedByName0) { everyFunctionShard(0); }
TEST(QueryGuard, EveryFunctionDuckDBNamesIsAnsweredOrRefusedByName1) { everyFunctionShard(1); }
TEST(QueryGuard, EveryFunctionDuckDBNamesIsAnsweredOrRefusedByName2) { everyFunctionShard(2); }
TEST(QueryGuard, EveryFunctionDuckDBNamesIsAnsweredOrRefusedByName3) { everyFunctionShard(3); }

// ------------------------------------------------------- check and rm

TEST(StoreCheck, StaleMembersAndMovedSources) {
  Fixture f;
  const std::string src = Dataset("src", 2, 100);
  Analyze(f.srv, src);
  const std::string into = TempDir("ex") + "/out";
  const json::Value job =
      f.Job("extract", {{"root", src}, {"into", into}, {"by", "id"}, {"keys", "1\n2\n150\n"}});
  ASSERT_EQ(job["status"], "done") << job.dump();

  json::Value chk = postJSON(f.srv, "/api/store/check", {{"root", into}, {"name", "src"}});
  EXPECT_EQ(chk, (json::Value{{"members", 1}, {"stale", nullptr}, {"sourceChanged", false}}));

  // The source gains a file and is analysed again.
  lake::testing::WriteParquet(src + "/part-009.parquet", "SELECT 900::BIGINT AS id, 0::BIGINT AS v, 'k9' AS tag");
  Analyze(f.srv, src);
  chk = postJSON(f.srv, "/api/store/check", {{"root", into}, {"name", "src"}});
  EXPECT_EQ(chk, (json::Value{{"members", 1}, {"stale", nullptr}, {"sourceChanged", true}, {"cutAt", 200}, {"sourceNow", 201}}));

  // A member of the extract itself changes: stale, the source not looked at.
  fs::remove(src + "/_quorl/src.manifest.json");
  const std::string member = into + "/src.parquet";
  std::ofstream(member, std::ios::app) << "x";
  chk = postJSON(f.srv, "/api/store/check", {{"root", into}, {"name", "src"}});
  EXPECT_EQ(chk, (json::Value{{"members", 1}, {"stale", {member}}, {"sourceChanged", false}}));

  // A whole member again: now the missing source manifest shows.
  fs::remove(member);
  lake::testing::WriteParquet(member, "SELECT 1::BIGINT AS id");
  Analyze(f.srv, into, "src");
  auto m = lake::ReadStoreManifest(into + "/_quorl/src.manifest.json");
  ASSERT_TRUE(m);
  m->SourceRoot = src;
  m->SourceName = "src";
  m->SourceRows = 200;
  ASSERT_TRUE(lake::WriteStoreManifest(*m));
  chk = postJSON(f.srv, "/api/store/check", {{"root", into}, {"name", "src"}});
  EXPECT_EQ(chk["sourceUnreadable"], src) << chk.dump();

  EXPECT_EQ(postJSON(f.srv, "/api/store/check", {{"root", into}, {"name", "nope"}}),
            (json::Value{{"error", "no manifest for \"nope\" under " + into}}));
}

TEST(StoreRm, DryRunThenDeleteAndUnregister) {
  Fixture f;
  const std::string root = Dataset("gone", 3, 10);
  Analyze(f.srv, root);
  ASSERT_TRUE(postJSON(f.srv, "/api/store/roots", {{"root", root}})["ok"]);

  const json::Value dry = postJSON(f.srv, "/api/store/rm", {{"root", root}});
  EXPECT_EQ(dry["removed"], false) << dry.dump();
  EXPECT_EQ(dry["files"], 3);
  EXPECT_EQ(dry["how"], "filesystem");
  EXPECT_EQ(dry["root"], root);
  EXPECT_TRUE(fs::exists(root + "/part-000.parquet"));
  EXPECT_EQ(f.Roots(), (std::vector<std::string>{root}));

  const json::Value gone = postJSON(f.srv, "/api/store/rm", {{"root", root}, {"name", "gone"}, {"go", true}});
  EXPECT_EQ(gone["removed"], true) << gone.dump();
  EXPECT_FALSE(fs::exists(root + "/part-000.parquet"));
  EXPECT_FALSE(fs::exists(root + "/_quorl"));
  EXPECT_TRUE(f.Roots().empty());

  EXPECT_EQ(postJSON(f.srv, "/api/store/rm", {{"root", root}, {"name", "gone"}})["error"],
            "no manifests under " + root + "/_quorl — run `orvantis analyze " + root + "` first");
}

TEST(StoreRm, AHandEditedManifestDeletesNothingOutside) {
  Fixture f;
  const std::string root = Dataset("mine", 1, 5);
  const std::string outside = Dataset("theirs", 1, 5);
  Analyze(f.srv, root);
  auto m = lake::ReadStoreManifest(root + "/_quorl/mine.manifest.json");
  ASSERT_TRUE(m);
  m->Members.push_back({outside + "/part-000.parquet", 100, 5, 0, ""});
  ASSERT_TRUE(lake::WriteStoreManifest(*m));
  const json::Value got = postJSON(f.srv, "/api/store/rm", {{"root", root}, {"go", true}});
  EXPECT_TRUE(got.contains("error")) << got.dump();
  EXPECT_TRUE(fs::exists(outside + "/part-000.parquet"));
  EXPECT_TRUE(fs::exists(root + "/part-000.parquet"));
}

TEST(StoreRm, ObjectStoreRootsGoThroughTheProvidersTool) {
  Fixture f;
  const std::string bin = TempDir("fakebin");
  const std::string argv = TempDir("fakelog") + "/argv";
  for (const char* tool : {"aws", "az", "gcloud"}) {
    const std::string p = bin + "/" + tool;
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"${0##*/}\" \"$@\" >> '" << argv << "'\n";
    ::chmod(p.c_str(), 0755);
  }
  f.srv.State().services->storeManifests = [](const std::string& root) -> base::Result<std::vector<lake::StoreManifest>> {
    lake::StoreManifest m;
    m.Name = "ds";
    m.Root = root;
    m.Members = {{root + "/a.parquet", 10, 1, 0, ""}, {root + "/b.parquet", 20, 1, 0, ""}};
    return std::vector<lake::StoreManifest>{m};
  };
  EnvVar path("PATH", bin.c_str());
  EnvVar endpoint("QUORL_S3_ENDPOINT", nullptr);
  EnvVar init("QUORL_STORE_INIT", "CREATE SECRET quorl_store (TYPE s3, KEY_ID 'k', SECRET 's');");
  ASSERT_TRUE(postJSON(f.srv, "/api/store/roots", {{"root", "s3://bkt/ds"}})["ok"]);

  const json::Value dry = postJSON(f.srv, "/api/store/rm", {{"root", "s3://bkt/ds"}});
  EXPECT_EQ(dry, (json::Value{{"root", "s3://bkt/ds"}, {"files", 2}, {"bytes", 30}, {"removed", false}, {"how", "aws cli"}}));
  EXPECT_FALSE(fs::exists(argv)) << "a dry run runs no tool";

  const json::Value gone = postJSON(f.srv, "/api/store/rm", {{"root", "s3://bkt/ds"}, {"go", true}});
  EXPECT_EQ(gone["removed"], true) << gone.dump();
  auto calls = b::ReadFile(argv);
  ASSERT_TRUE(calls);
  EXPECT_EQ(*calls, "aws\ns3\nrm\ns3://bkt/ds\n--recursive\n");
  EXPECT_TRUE(f.Roots().empty());

  // The other providers' tools, each from its own argument vector.
  EnvVar account("QUORL_AZURE_ACCOUNT", nullptr);
  struct Case {
    const char* root;
    const char* how;
    const char* argv;
  } cases[] = {
      {"gs://bkt/ds", "gcloud/gsutil", "gcloud\nstorage\nrm\n--recursive\ngs://bkt/ds\n"},
      {"az://cont/ds", "az cli", "az\nstorage\nblob\ndelete-batch\n--source\ncont\n--pattern\nds/*\n"},
  };
  for (const auto& c : cases) {
    fs::remove(argv);
    const json::Value got = postJSON(f.srv, "/api/store/rm", {{"root", c.root}, {"go", true}});
    EXPECT_EQ(got["how"], c.how) << got.dump();
    EXPECT_EQ(got["removed"], true) << got.dump();
    EXPECT_EQ(b::ReadFile(argv).value_or(""), c.argv) << c.root;
  }
}

// ----------------------------------------------------------------- jobs

TEST(StoreJobs, ClusterRecordsItsSourceAndPrunes) {
  Fixture f;
  // Every file spans every id: nothing prunes before the rewrite.
  const std::string src = TempDir("cl") + "/sales";
  fs::create_directories(src);
  for (int k = 0; k < 4; ++k)
    lake::testing::WriteParquet(b::Sprintf("%s/f%d.parquet", src, k),
                                b::Sprintf("SELECT (range * 4 + %d)::BIGINT AS id, 'x' AS s FROM range(50)", k));
  Analyze(f.srv, src);
  const std::string into = TempDir("cl") + "/clustered";
  const json::Value job = f.Job("cluster", {{"root", src}, {"into", into}, {"by", "id"}, {"parts", 4}});
  ASSERT_EQ(job["status"], "done") << job.dump();
  // Each source file spans 196 of the 199 ids: 98 % of files read before.
  EXPECT_EQ(job["note"], "id: a point query read 98% of files before (4 of 4), 25% after (1 of 4)") << job.dump();
  EXPECT_EQ(job["done"], job["total"]);

  auto m = lake::ReadStoreManifest(into + "/_quorl/sales.manifest.json");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Derivation, "cluster");
  EXPECT_EQ(m->SourceRoot, src);
  EXPECT_EQ(m->SourceName, "sales");
  EXPECT_EQ(m->SourceRows, 200);
  EXPECT_EQ(m->ExtractBy, "id");
  EXPECT_EQ(m->SourceMembers.size(), 4u);
  EXPECT_TRUE(f.Roots().empty()) << "a cluster does not register its destination";

  const json::Value q = postJSON(f.srv, "/api/store/query", {{"root", into}, {"query", "SELECT s FROM sales WHERE id = 77"}});
  EXPECT_EQ(q["filesRead"], 1) << q.dump();
  EXPECT_EQ(q["rows"].size(), 1u);
  const json::Value before = postJSON(f.srv, "/api/store/query", {{"root", src}, {"query", "SELECT s FROM sales WHERE id = 77"}});
  EXPECT_EQ(before["filesRead"], 4) << before.dump();

  // A refresh of a clustered copy is refused.
  const json::Value refresh = f.Job("refresh", {{"root", into}});
  EXPECT_EQ(refresh["error"], into + " is a clustered copy, not an extract. Appending would leave the new rows outside "
                                     "the arrangement that makes it prune — re-run cluster");
}

TEST(StoreJobs, StartRefusals) {
  Fixture f;
  const std::string src = Dataset("sales", 1, 5);
  Analyze(f.srv, src);
  const std::string inside =
      " is inside the source " + src + " — the next analyze of the source would sweep the copy in and double-count its rows";
  struct Case {
    const char* name;
    std::string op;
    json::Value body;
    std::string error;
  } cases[] = {
      {"cluster without into", "cluster", {{"root", src}, {"by", "id"}}, "into is required"},
      {"copy without into", "copy", {{"root", src}}, "into is required"},
      {"cluster into the source", "cluster", {{"root", src}, {"into", src}, {"by", "id"}}, src + inside},
      {"extract into the source with a slash", "extract", {{"root", src}, {"into", src + "/"}, {"by", "id"}, {"keys", "1"}}, src + inside},
      {"copy into a folder inside", "copy", {{"root", src}, {"into", src + "/sub"}}, src + "/sub" + inside},
      {"cluster without by", "cluster", {{"root", src}, {"into", TempDir("o")}}, "by is required"},
      {"extract of blank keys", "extract", {{"root", src}, {"into", TempDir("o")}, {"by", "id"}, {"keys", " \n \n"}},
       "no keys given: paste a roster, or set keysPath to a file the node can read"},
      {"unknown dataset", "cluster", {{"root", src}, {"into", TempDir("o")}, {"by", "id"}, {"name", "nope"}},
       "no manifest named \"nope\" under " + src + " — run analyze first"},
      {"refresh of a plain dataset", "refresh", {{"root", src}}, src + " is not an extract: it records no source to refresh from"},
  };
  for (const auto& c : cases) {
    const json::Value job = f.Job(c.op, c.body);
    EXPECT_EQ(job["status"], "error") << c.name;
    EXPECT_EQ(job["error"], c.error) << c.name;
  }
  {
    std::lock_guard lk(f.logMu);
    EXPECT_EQ(f.logged.back(), "ui: store refresh failed: " + src + " is not an extract: it records no source to refresh from");
  }

  // Without the program no job is made.
  EnvVar duck("QUORL_DUCKDB", nullptr);
  EnvVar path("PATH", TempDir("nopath").c_str());
  EXPECT_EQ(postJSON(f.srv, "/api/store/cluster", {{"root", src}}),
            (json::Value{{"error", "this needs the DuckDB CLI — install it or set QUORL_DUCKDB"}}));
  EXPECT_EQ(postJSON(f.srv, "/api/store/analyze", {{"root", src}}),
            (json::Value{{"error", "analyzing a store needs the DuckDB CLI — install it or set QUORL_DUCKDB"}}));
}

TEST(StoreJobs, ExtractRostersAndTheirTails) {
  Fixture f;
  const std::string src = Dataset("people", 2, 50);
  Analyze(f.srv, src);
  const std::string into = TempDir("ex") + "/out";
  json::Value job = f.Job("extract", {{"root", src}, {"into", into}, {"by", "id"}, {"keys", " 3\n\n70\n999\n"}});
  ASSERT_EQ(job["status"], "done") << job.dump();
  EXPECT_EQ(job["note"], "2 row(s), from 2 of 3 key(s) — 1 matched no rows");
  const std::string roster = f.repo->Root + "/keys/people-id.txt";
  auto text = b::ReadFile(roster);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "3\n70\n999\n");
  auto m = lake::ReadStoreManifest(into + "/_quorl/people.manifest.json");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Derivation, "extract");
  EXPECT_EQ(m->KeysPath, roster);
  EXPECT_EQ(m->KeysDigest.size(), 32u);
  EXPECT_EQ(m->SourceRows, 100);

  // A roster file wins over pasted keys; unverified runs say so.
  const std::string file = TempDir("roster") + "/keys.csv";
  std::ofstream(file) << "id\n5\n6\n";
  job = f.Job("extract", {{"root", src}, {"into", into}, {"by", "id"}, {"keys", "1"}, {"keysPath", file}, {"verify", false}});
  ASSERT_EQ(job["status"], "done") << job.dump();
  EXPECT_EQ(job["note"], "2 row(s), from 2 of 2 key(s) (NOT VERIFIED: nothing independently counted the source side)");

  job = f.Job("extract", {{"root", src}, {"into", into}, {"by", "id"}, {"keysPath", file + ".gone"}});
  EXPECT_TRUE(job["error"].get<std::string>().starts_with("keys file " + file + ".gone: ")) << job.dump();
}

TEST(StoreJobs, RefreshAppendsOnlyNewFiles) {
  Fixture f;
  const std::string src = Dataset("events", 2, 100);
  Analyze(f.srv, src);
  const std::string into = TempDir("rf") + "/out";
  ASSERT_EQ(f.Job("extract", {{"root", src}, {"into", into}, {"by", "tag"}, {"keys", "k1\nk2\n"}})["status"], "done");

  // Nothing new yet.
  json::Value job = f.Job("refresh", {{"root", into}});
  EXPECT_EQ(job["note"], "already current — no new files in " + src + " since the cut") << job.dump();

  // A new source file whose rows match the roster.
  lake::testing::WriteParquet(src + "/part-002.parquet",
                              "SELECT (200 + range)::BIGINT AS id, 0::BIGINT AS v, 'k2' AS tag FROM range(30)");
  job = f.Job("refresh", {{"root", into}});
  ASSERT_EQ(job["status"], "done") << job.dump();
  EXPECT_EQ(job["note"], "1 new file(s): 100 + 30 = 130 row(s)");
  auto m = lake::ReadStoreManifest(into + "/_quorl/events.manifest.json");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Rows, 130);
  EXPECT_EQ(m->SourceRows, 230);
  EXPECT_EQ(m->SourceMembers.size(), 3u);
  EXPECT_EQ(m->Derivation, "extract");

  job = f.Job("refresh", {{"root", into}});
  EXPECT_EQ(job["note"], "already current — no new files in " + src + " since the cut") << job.dump();

  // The roster changes under the extract: refused.
  std::ofstream(m->KeysPath) << "k1\n";
  job = f.Job("refresh", {{"root", into}});
  EXPECT_EQ(job["error"], m->KeysPath + " no longer resolves to the key set this extract was cut with — a refresh only "
                                        "adds rows from new source files, so a key added to the roster would come back "
                                        "missing its history. Re-run the full extract")
      << job.dump();
}

TEST(StoreJobs, CopyCancelledBetweenFilesAndRepeatedStarts) {
  Fixture f;
  const std::string src = Dataset("logs", 3, 10);
  Analyze(f.srv, src);
  const std::string into = TempDir("cp") + "/copy";
  const json::Value body{{"root", src}, {"into", into}};
  const std::string key = "store:copy:" + src + ":" + into;

  // After the first file: a second start finds the running job, then the
  // job is cancelled.
  json::Value again, cancel, running;
  f.srv.State().services->copyProgress = [&](int64_t done, int64_t total) {
    if (done != 1) return;
    running = f.JobRecord(key);
    again = postJSON(f.srv, "/api/store/copy", body);
    cancel = postJSON(f.srv, "/api/store/cancel", {{"job", key}});
    EXPECT_EQ(total, 3);
  };
  const json::Value job = f.Job("copy", body);
  EXPECT_EQ(running["cancellable"], true) << running.dump();
  EXPECT_EQ(running["done"], 1);
  EXPECT_EQ(running["total"], 3);
  EXPECT_EQ(again, (json::Value{{"job", key}, {"status", "running"}}));
  EXPECT_EQ(cancel, (json::Value{{"ok", true}, {"cancellable", true}}));
  EXPECT_EQ(job["status"], "error") << job.dump();
  EXPECT_EQ(job["error"], "cancelled after 1 of 3 file(s) — the copy is partial and re-running it overwrites what landed");
  EXPECT_TRUE(fs::exists(into + "/part-000.parquet"));
  EXPECT_FALSE(fs::exists(into + "/part-001.parquet"));
  EXPECT_TRUE(f.Roots().empty()) << "a cancelled copy registers nothing";
  EXPECT_EQ(JobsCopy(f.srv).size(), 1u) << "the repeated start made no job";

  // The same start again runs to the end and registers the copy.
  f.srv.State().services->copyProgress = nullptr;
  const json::Value whole = f.Job("copy", body);
  ASSERT_EQ(whole["status"], "done") << whole.dump();
  EXPECT_EQ(whole["note"], "3 file(s), 30 row(s) — bytes re-encoded, layout preserved");
  EXPECT_EQ(whole["done"], 3);
  EXPECT_EQ(f.Roots(), (std::vector<std::string>{into}));

  // A finished job: cancel answers ok and sets nothing; unknown keys fail.
  EXPECT_EQ(postJSON(f.srv, "/api/store/cancel", {{"job", key}}), (json::Value{{"ok", true}, {"cancellable", true}}));
  EXPECT_FALSE(f.JobRecord(key).contains("cancel")) << f.JobRecord(key).dump();
  EXPECT_EQ(postJSON(f.srv, "/api/store/cancel", {{"job", "nope"}}), (json::Value{{"error", "no such job"}}));
}

// ---------------------------------------------------------------- graph

lake::StoreManifest Hand(const std::string& root, const std::string& name, int64_t rows) {
  lake::StoreManifest m;
  m.Name = name;
  m.Root = root;
  m.Rows = rows;
  m.Members = {{root + "/" + name + ".parquet", 7, rows, 0, ""}};
  return m;
}

TEST(StoreGraph, NodesEdgesBehindAndMissing) {
  Fixture f;
  EXPECT_EQ(getJSON(f.srv, "/api/store/graph"), (json::Value{{"nodes", json::Value::array()}, {"edges", json::Value::array()}}));

  const std::string base = TempDir("g");
  const std::string src = base + "/src", ex = base + "/ex", cl = base + "/cl";
  ASSERT_TRUE(lake::WriteStoreManifest(Hand(src, "people", 230)));
  lake::StoreManifest extract = Hand(ex, "people", 12);
  extract.Derivation = "extract";
  extract.SourceRoot = src;
  extract.SourceName = "people";
  extract.SourceRows = 200;
  extract.ExtractBy = "id";
  ASSERT_TRUE(lake::WriteStoreManifest(extract));
  lake::StoreManifest plain = Hand(ex, "loose", 3);
  plain.SourceRoot = cl;
  ASSERT_TRUE(lake::WriteStoreManifest(plain));
  // Only the extracts' root is registered in the synced collection.
  ASSERT_TRUE(docstore::DocPut(*f.repo, "_quorl_stores", {{{"root", ex}}}));

  json::Value g = getJSON(f.srv, "/api/store/graph");
  json::Value nodes = g["nodes"], edges = g["edges"];
  ASSERT_EQ(nodes.size(), 4u) << g.dump();
  EXPECT_EQ(nodes[0]["key"], cl + "/loose");
  EXPECT_EQ(nodes[0]["missing"], true);
  EXPECT_EQ(nodes[0]["rows"], 0);
  EXPECT_EQ(nodes[1]["key"], ex + "/loose");
  EXPECT_EQ(nodes[2], (json::Value{{"key", ex + "/people"}, {"root", ex}, {"name", "people"}, {"rows", 12}, {"members", 1},
                                   {"bytes", 7}, {"isUri", false}, {"registered", true}, {"missing", false}}));
  EXPECT_EQ(nodes[3]["key"], src + "/people");
  EXPECT_EQ(nodes[3]["registered"], false) << "its root is not in the collection";
  ASSERT_EQ(edges.size(), 2u) << g.dump();
  EXPECT_EQ(edges[0], (json::Value{{"from", cl + "/loose"}, {"to", ex + "/loose"}, {"kind", "derived"}, {"by", ""},
                                   {"cutAt", 0}, {"nowAt", 0}, {"behind", false}}));
  EXPECT_EQ(edges[1], (json::Value{{"from", src + "/people"}, {"to", ex + "/people"}, {"kind", "extract"}, {"by", "id"},
                                   {"cutAt", 200}, {"nowAt", 230}, {"behind", true}}));
  EXPECT_NE(get(f.srv, "/api/store/graph").Body.find(R"({"edges":[{"from":")"), std::string::npos);

  // The source is registered too, then its manifest goes.
  ASSERT_TRUE(docstore::DocPut(*f.repo, "_quorl_stores", {{{"root", src}}}));
  g = getJSON(f.srv, "/api/store/graph");
  EXPECT_EQ(g["nodes"][3]["registered"], true) << g.dump();
  fs::remove(src + "/_quorl/people.manifest.json");
  g = getJSON(f.srv, "/api/store/graph");
  ASSERT_EQ(g["nodes"].size(), 4u) << g.dump();
  EXPECT_EQ(g["nodes"][3]["missing"], true);
  EXPECT_EQ(g["nodes"][3]["registered"], true);
  EXPECT_EQ(g["nodes"][3]["rows"], 0);
  EXPECT_EQ(g["edges"][1]["nowAt"], 0);
  EXPECT_EQ(g["edges"][1]["behind"], false);
}

}  // namespace
}  // namespace quorl::ui
