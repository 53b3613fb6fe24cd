// The object-store browser: the roots this node knows (its own, and those
// other nodes published), the blob tier's card, dataset summaries with how
// well each column prunes, analysis, checks, deletion, queries over a root
// in place, and the lineage graph of derived datasets. The jobs that pass
// over a store's data are in storejobs.cpp.
//
// Roots and manifests come from outside: a manifest is read from the store
// itself, so deletion takes its target from the caller's root (DeleteStore
// refuses members outside it), and user SQL is refused before any program
// starts when it is not exactly one statement or carries a dot-command.
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>

#include "engine/docstore/docstore.h"
#include "engine/lake/duck.h"
#include "engine/lake/storejobs.h"
#include "engine/lake/stores.h"
#include "engine/ui/services/services.h"

namespace quorl::ui {

namespace b = quorl::base;
namespace fs = std::filesystem;

namespace {

// Has no trailing slash: storeRoute matches it as a bare prefix, and storeJobRoute skips one
// character more to reach the operation.
constexpr std::string_view kPrefix = "/api/store";
constexpr std::string_view kLegacyRoots = "_quorl_stores";

// ------------------------------------------------------------- summaries

json::Ordered lineageJSON(const lake::StoreManifest& m) {
  json::Ordered o = json::Ordered::object();
  o["sourceRoot"] = m.SourceRoot;
  o["sourceName"] = m.SourceName;
  o["sourceRows"] = m.SourceRows;
  o["by"] = m.ExtractBy;
  o["keysPath"] = m.KeysPath;
  o["refreshable"] = !m.SourceMembers.empty();
  return o;
}

// The card of one dataset, used for listings and for the reply to an analysis. The mirror part is
// optional: storeManifestsRoute passes a coverage, storeAnalyzeRoute none.
json::Ordered summaryJSON(const lake::StoreManifest& m, const std::optional<lake::Coverage>& mirror = std::nullopt) {
  const int64_t n = int64_t(m.Members.size());
  int64_t bytes = 0;
  for (const auto& mem : m.Members) bytes += mem.Bytes;
  json::Ordered cols = json::Ordered::array();
  // One entry per column in the prune report. Reads and verdict are both worked out against the
  // member count, which is sent along as the total.
  for (const lake::ColumnPrune& p : lake::PruneReport(m.Stats, m.StrStats)) {
    json::Ordered col = json::Ordered::object();
    col["column"] = p.Column;
    col["kind"] = p.Kind;
    col["reads"] = p.Reads(n);
    col["total"] = n;
    col["verdict"] = p.Verdict(n);
    cols.push_back(std::move(col));
  }
  json::Ordered o = json::Ordered::object();
  o["name"] = m.Name;
  o["root"] = m.Root;
  o["members"] = n;
  o["rows"] = m.Rows;
  o["bytes"] = bytes;
  o["columns"] = std::move(cols);
  o["isUri"] = lake::IsURI(m.Root);
  // Present only when the manifest records a source root, so a missing "derived" marks a dataset
  // that was not made from another.
  if (!m.SourceRoot.empty()) o["derived"] = lineageJSON(m);
  if (mirror) {
    // The coverage arrives as JSON text and is parsed again so that it nests as an object instead
    // of a quoted string. If it does not parse, the key is left out and the rest of the summary
    // stands.
    auto cov = json::ParseOrdered(lake::CoverageJSON(*mirror));
    if (cov) o["mirror"] = std::move(*cov);
  }
  return o;
}

void sendOrdered(Call& c, int status, const json::Ordered& o) { c.JSON(status, o); }

// --------------------------------------------------------------- roots

void storeTierRoute(Call& c) {
  auto st = c.Srv.Repo->BlobTierStatus();
  // A node without a blob tier is no error: the reply is a plain 200 with "attached" false and
  // none of the counters.
  if (!st) return c.JSON(200, json::Value{{"attached", false}});
  c.JSON(200, json::Value{{"attached", true},
                          {"root", st->Root},
                          {"objects", st->Objects},
                          {"pending", st->Pending},
                          {"localBlobs", st->LocalBlobs},
                          {"localBytes", st->LocalBytes},
                          {"evicted", st->Evicted},
                          {"budget", st->Budget},
                          {"uploadedThisRun", st->Uploaded},
                          {"evictedThisRun", st->EvictedRun},
                          {"fetchedThisRun", st->FetchedRun},
                          {"lastFailure", st->LastFailure}});
}

// Lists this node's own roots first, then those other nodes have published. Each row says through
// "mine" which kind it is, and only the published ones carry "by".
void storeRootsRoute(Call& c) {
  repo::Repo& r = *c.Srv.Repo;
  json::Value rows = json::Value::array();
  auto mine = r.StoreRoots();
  // A list that cannot be read is answered as an empty one, without the published roots.
  if (!mine) return c.JSON(200, json::Value{{"roots", rows}});
  std::set<std::string> local;
  for (const auto& root : *mine) {
    local.insert(root.Root);
    rows.push_back({{"root", root.Root}, {"added", root.Added}, {"shared", root.Shared}, {"mine", true}});
  }
  // When the published roots cannot be read, this node's own are still answered.
  if (auto shared = r.SharedStores(r.Config.NodeID)) {
    for (const auto& sh : *shared) {
      // A root known both ways is listed once, as this node's own, with the local date and shared
      // flag.
      if (local.contains(sh.Root)) continue;
      // Without a name, the first 12 characters of the node's id stand for it: "0123456789abcdef"
      // shows as "0123456789ab". A shorter id is shown whole.
      const std::string by = sh.ByName.empty() ? sh.ByNode.substr(0, 12) : sh.ByName;
      rows.push_back({{"root", sh.Root}, {"added", sh.Ts}, {"shared", true}, {"mine", false}, {"by", by}});
    }
  }
  c.JSON(200, json::Value{{"roots", rows}});
}

void storeRootAddRoute(Call& c) {
  const json::Value body = c.JSONBody();
  const std::string root = NormalizeStoreRoot(StrField(body, "root"));
  if (root.empty()) return c.Error(400, "root required");
  // A missing or refused root is the request's fault and answers 400; a failure to store it,
  // below, answers 200 with the error text.
  if (auto st = lake::CheckStoreRoot(root, c.Srv.Repo->Root); !st) return c.Error(400, st.error().Message());
  if (auto st = c.Srv.Repo->AddStoreRoot(root); !st) return c.Error(200, st.error().Message());
  c.JSON(200, json::Value{{"ok", true}, {"root", root}});
}

void storeRootShareRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  const std::string root = NormalizeStoreRoot(StrField(body, "root"));
  const bool shared = BoolField(body, "shared");
  repo::Repo& r = *c.Srv.Repo;
  // The local flag is set first and the change published second, so nothing is published for a
  // root whose flag could not be set.
  if (auto st = r.SetStoreShared(root, shared); !st) return c.Error(200, st.error().Message());
  if (auto st = r.PublishStoreShare(root, r.Config.NodeName, shared); !st) return c.Error(200, st.error().Message());
  c.JSON(200, json::Value{{"ok", true}, {"root", root}, {"shared", shared}});
}

// Takes a root off this node's list and withdraws its publication; a
// withdrawal that cannot be appended leaves the root gone here all the same.
void unregister(repo::Repo& r, const std::string& root) {
  (void)r.PublishStoreShare(root, r.Config.NodeName, false);
}

// Makes the node forget a root. No file or manifest under it is touched here; storeRmRoute is the
// route that deletes data.
void storeRootDeleteRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  const std::string root = NormalizeStoreRoot(StrField(body, "root"));
  repo::Repo& r = *c.Srv.Repo;
  // The publication is withdrawn only after the root has left the local list, so a failed removal
  // changes nothing for other nodes.
  if (auto st = r.RemoveStoreRoot(root); !st) return c.Error(200, st.error().Message());
  unregister(r, root);
  c.JSON(200, json::Value{{"ok", true}});
}

// The roots of the synced legacy registry, in document order, as stored.
std::vector<std::string> legacyRoots(Server& s) {
  std::vector<std::string> roots;
  auto docs = docstore::DocFind(*s.Repo, kLegacyRoots, nlohmann::json(), 0);
  // A collection that cannot be read counts as empty, so neither the migration nor the graph fails
  // over it.
  if (!docs) return roots;
  for (const auto& text : *docs) {
    auto v = json::Parse(text);
    // A document that does not parse or is not an object is passed over, and so is one without a
    // root; the others still count.
    if (!v || !v->is_object()) continue;
    const std::string root = StrField(*v, "root");
    if (!root.empty()) roots.push_back(root);
  }
  return roots;
}

// Adds each legacy root to the local list and leaves the documents where they are. It runs once
// per server, through migrateOnce in storeRoute.
void migrateStoreRoots(Server& s) {
  int64_t moved = 0;
  for (const auto& root : legacyRoots(s))
    if (s.Repo->AddStoreRoot(root)) ++moved;
  if (moved > 0) s.Log("ui: migrated %d store root(s) out of the synced collection into local state", moved);
}

// ----------------------------------------------------------- manifests

void storeManifestsRoute(Call& c) {
  const std::string root = NormalizeStoreRoot(c.Query("root"));
  if (root.empty()) return c.Error(400, "root required");
  auto ms = StoreManifestsUnder(c.Srv, root);
  // The reply keeps an empty "manifests" array beside the error, so the page can read the same key
  // in both cases.
  if (!ms) return c.JSON(200, json::Value{{"error", ms.error().Message()}, {"manifests", json::Value::array()}});
  json::Ordered list = json::Ordered::array();
  for (const auto& m : *ms) list.push_back(summaryJSON(m, lake::MirrorCoverage(c.Srv.Repo.get(), &m)));
  json::Ordered o = json::Ordered::object();
  o["manifests"] = std::move(list);
  sendOrdered(c, 200, o);
}

// The last element of a root once its trailing "/" are gone.
std::string lastElement(std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  const size_t slash = root.rfind('/');
  return std::string(slash == std::string_view::npos ? root : root.substr(slash + 1));
}

// Analyses a root and writes its manifest within the request itself, not as a job, so the reply
// comes only when both are done.
void storeAnalyzeRoute(Call& c) {
  const json::Value body = c.JSONBody();
  const std::string root = NormalizeStoreRoot(StrField(body, "root"));
  if (root.empty()) return c.Error(400, "root required");
  if (auto st = lake::CheckStoreRoot(root, c.Srv.Repo->Root); !st) return c.Error(200, st.error().Message());
  std::string name = TrimSpace(StrField(body, "name"));
  // An unnamed dataset is called after its folder: /data/sales becomes "sales".
  if (name.empty()) name = lastElement(root);
  const std::string program = lake::DuckdbBinary();
  if (program.empty())
    return c.Error(200, "analyzing a store needs the DuckDB CLI — install it or set QUORL_DUCKDB");
  // A steady clock, so a change of the system time cannot distort the figure; it covers both the
  // analysis and the writing of the manifest.
  const auto start = std::chrono::steady_clock::now();
  auto m = lake::AnalyzeStore(program, root, name);
  if (!m) return c.Error(200, m.error().Message());
  auto path = lake::WriteStoreManifest(*m);
  if (!path) return c.Error(200, path.error().Message());
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  json::Ordered o = json::Ordered::object();
  o["manifest"] = summaryJSON(*m);
  o["ms"] = ms;
  o["path"] = *path;
  sendOrdered(c, 200, o);
}

// Tells whether a dataset's files still fit its manifest and, for a derived one, whether the
// source has moved on. It only reads, and changes no manifest.
void storeCheckRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  const std::string root = NormalizeStoreRoot(StrField(body, "root"));
  const std::string name = TrimSpace(StrField(body, "name"));
  // Reads exactly the named manifest; unlike PickManifest, there is no falling back to the first
  // dataset.
  auto m = lake::ReadStoreManifest(lake::StoreManifestPath(root, name));
  if (!m) return c.Error(200, b::Sprintf("no manifest for %q under %s", name, root));
  const std::vector<std::string> stale = m->StaleIn(lake::DuckdbBinary());
  // With no stale member, "stale" is null and not an empty array.
  json::Value out{{"members", int64_t(m->Members.size())},
                  {"stale", stale.empty() ? json::Value() : json::Value(stale)},
                  {"sourceChanged", false}};
  // The source is looked at only when the dataset's own files are in order. The comparison uses
  // the row count in the source's stored manifest, so new source files show up once the source has
  // been analysed again.
  if (stale.empty() && !m->SourceRoot.empty()) {
    auto src = lake::ReadStoreManifest(lake::StoreManifestPath(m->SourceRoot, m->SourceName));
    // An unreadable source is reported under a key of its own, and "sourceChanged" stays false
    // because nothing could be compared.
    if (!src) {
      out["sourceUnreadable"] = m->SourceRoot;
    } else if (src->Rows != m->SourceRows) {
      // A dataset cut at 1000 rows whose source now records 1040 answers cutAt 1000 and sourceNow
      // 1040.
      out["sourceChanged"] = true;
      out["cutAt"] = m->SourceRows;
      out["sourceNow"] = src->Rows;
    }
  }
  c.JSON(200, out);
}

// Only raises a flag: the job stops when it next looks, as runCopy does through its stop callback.
// The reply therefore does not mean that the job has ended.
void storeCancelRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  const std::string key = StrField(body, "job");
  Impl& st = c.Srv.State();
  bool cancellable = false;
  {
    std::lock_guard lk(st.mu);
    auto it = st.jobs.find(key);
    if (it == st.jobs.end()) return c.Error(200, "no such job");
    // A job that has already ended is not flagged, yet still answers ok.
    if (it->second->Status == "running") it->second->Cancel = true;
    // Copied out under the lock, so that the final reply is sent after the lock is released.
    cancellable = it->second->Cancellable;
  }
  c.JSON(200, json::Value{{"ok", true}, {"cancellable", cancellable}});
}

void storeRmRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  const std::string root = NormalizeStoreRoot(StrField(body, "root"));
  const std::string name = TrimSpace(StrField(body, "name"));
  const bool go = BoolField(body, "go");
  auto m = PickManifest(c.Srv, root, name);
  if (!m) return c.Error(200, m.error().Message());
  // The go flag is handed on to DeleteStore, and the report it returns decides what happens next.
  const lake::DeleteReport rep = lake::DeleteStore(root, *m, go);
  if (rep.Err) return c.Error(200, rep.Err.Message());
  // The root leaves this node's list, and its publication is withdrawn, only when the report says
  // the data was removed; otherwise it stays listed.
  if (rep.Removed) {
    (void)c.Srv.Repo->RemoveStoreRoot(root);
    unregister(*c.Srv.Repo, root);
  }
  c.JSON(200, json::Value{
                  {"root", rep.Root}, {"files", rep.Files}, {"bytes", rep.Bytes}, {"removed", rep.Removed}, {"how", rep.How}});
}

// --------------------------------------------------------------- query

// The failure's first three lines joined by single spaces.
std::string firstLines(std::string_view text) {
  // Four lines "a", "b", "c", "d" give "a b c"; a text without a newline is returned whole after
  // the first pass.
  std::string out;
  for (int i = 0; i < 3; ++i) {
    const size_t nl = text.find('\n');
    if (i > 0) out += ' ';
    out += text.substr(0, nl);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Rows a store query answers; one more is asked for, to tell a cut answer.
constexpr int64_t kStoreRowCap = 500;

// Answers one query over the datasets of a root. It builds the load statements, cost tracking for
// object stores and one view per dataset, runs the query after them, and turns the collected
// output into rows, columns and file counts.
void storeQueryRoute(Call& c) {
  // The answer is whole once the program says so: its child's teardown,
  // which on a busy machine takes longer than a point query, is left to
  // the reaper, so that neither this reply nor the connection's next
  // request waits for it.
  lake::EndRunsAside endsAside;
  const json::Value body = c.JSONBody();
  const std::string root = NormalizeStoreRoot(StrField(body, "root"));
  const std::string query = TrimSpace(StrField(body, "query"));
  if (root.empty() || query.empty()) return c.Error(400, "root and query required");
  if (auto st = lake::CheckStoreRoot(root, c.Srv.Repo->Root); !st) return c.Error(200, st.error().Message());
  auto ms = StoreManifestsUnder(c.Srv, root);
  // A failed load and a root without manifests get the same answer, since either way there is no
  // dataset to query.
  if (!ms || ms->empty()) return c.Error(200, "no manifest under " + root + " — run analyze first");

  // Order matters: these statements come first, then the cost setup, then the views, which may
  // need what was loaded before them.
  std::vector<std::string> stmts = lake::StoreLoadStmts(root);
  std::vector<std::string> post;
  std::string costPath;
  if (lake::IsURI(root)) {
    // Cost is an extra: when no cost file can be made, costPath stays empty, the query still runs
    // and the reply has no "cost".
    if (auto f = lake::NewCostFile()) {
      costPath = *f;
      for (auto& s : lake::CostSetupStmts()) stmts.push_back(std::move(s));
      post = lake::CostReportStmts(costPath);
    }
  }
  // Removes the cost file on every way out, including the early error returns below. It holds a
  // reference, so it must be declared after costPath to be destroyed before it.
  struct Remove {
    const std::string& path;
    ~Remove() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } removeCost{costPath};

  // The query's condition is used to plan which member files each view has to cover.
  const std::string where = lake::WhereOf(query);
  const std::string program = lake::DuckdbBinary();
  int64_t filesRead = 0, filesTotal = 0;
  for (const auto& m : *ms) {
    // Each view is built over the planned files alone. If 3 of a dataset's 40 members are planned,
    // filesRead grows by 3 and filesTotal by 40.
    const lake::StoreScan scan = lake::PlanStoreScan(m, where);
    std::string view =
        lake::StoreViewStmt(m.Name, scan.Paths, m.Schema, lake::MembersShareSchema(program, root, scan.Paths));
    // The manifest came from the store: its paths must not start a line
    // with a program command either.
    if (auto st = lake::RefuseDotCommands(view); !st)
      return c.Error(200, firstLines(b::Sprintf("dataset %q cannot be queried: %v", m.Name, st.error())));
    stmts.push_back(std::move(view));
    filesRead += int64_t(scan.Paths.size());
    filesTotal += int64_t(m.Members.size());
  }
  // The query reads this root alone (and its run's scratch folder): a
  // manifest that names members elsewhere cannot widen it.
  const std::vector<std::string> roots{root};
  std::vector<std::string> views;
  for (const auto& m : *ms) views.push_back(m.Name);
  std::string output;
  // Output is gathered chunk by chunk and parsed only after the run has succeeded, so a failed
  // query answers an error and no partial rows.
  auto st = lake::RunStoreQuery(
      stmts, query, true,
      [&](std::string_view chunk) {
        output.append(chunk);
        return b::Ok();
      },
      post, roots, kStoreRowCap + 1, views, c.ClientCtx());
  if (!st) return c.Error(200, firstLines(st.error().Message()));

  // The rows as DuckDB gave them: columns in the query's order, numbers
  // with their own digits.
  json::Ordered rows = json::Ordered::array();
  // No output at all is a query without rows, not a failure.
  if (!TrimSpace(output).empty()) {
    auto v = json::ParseExact(output);
    // Anything but an array of objects is answered as no rows. The check also covers the code
    // below, which takes the column names from the first row's keys.
    if (v && v->is_array() && std::all_of(v->begin(), v->end(), [](const json::Ordered& r) { return r.is_object(); }))
      rows = std::move(*v);
  }
  // The run is asked for 501 rows at most: 501 back means there were more and 500 are kept, while
  // exactly 500 is a complete answer.
  const bool cut = static_cast<int64_t>(rows.size()) > kStoreRowCap;
  if (cut) rows.erase(rows.begin() + kStoreRowCap, rows.end());
  // Stays null without rows, because the names are known only from the first row.
  json::Ordered cols = nullptr;
  if (!rows.empty()) {
    cols = json::Ordered::array();
    for (auto it = rows.front().begin(); it != rows.front().end(); ++it) cols.push_back(it.key());
  }
  // Keys in byte order, as every object reply.
  json::Ordered out = json::Ordered::object();
  // The object keeps the order of insertion, so the sorting is done by the order of these lines: a
  // new key has to be added at its alphabetical place.
  out["columns"] = std::move(cols);
  if (!costPath.empty()) {
    // Must be read here, before removeCost deletes the file when the route returns.
    const lake::CostReport cost = lake::ParseCostReport(costPath);
    out["cost"] = {{"bytes", cost.Bytes},
                   {"gets", cost.Gets},
                   {"heads", cost.Heads},
                   {"requests", cost.Requests()},
                   {"text", cost.String()}};
  }
  out["filesRead"] = filesRead;
  out["filesTotal"] = filesTotal;
  if (cut) out["note"] = b::Sprintf("only the first %d rows are shown", kStoreRowCap);
  out["rows"] = std::move(rows);
  if (cut) out["truncated"] = true;
  c.JSON(200, out);
}

// --------------------------------------------------------------- graph

struct GraphNode {
  // Key is the root, a slash and the dataset's name; the two ends of a GraphEdge hold the same
  // form.
  std::string Key, Root, Name;
  int64_t Rows = 0, Members = 0, Bytes = 0;
  // Missing marks a source whose manifest could not be read; its row, member and byte counts stay
  // 0.
  bool IsURI = false, Registered = false, Missing = false;
};

// CutAt is the source's row count when the dataset was derived, NowAt the count its manifest gives
// now. NowAt stays 0 when that manifest cannot be read.
struct GraphEdge {
  std::string From, To, Kind, By;
  int64_t CutAt = 0, NowAt = 0;
  bool Behind = false;
};

// Leaves Registered and Missing false; storeGraph sets them, as they depend on how the dataset was
// reached.
GraphNode nodeOf(const lake::StoreManifest& m) {
  GraphNode n;
  n.Key = m.Root + "/" + m.Name;
  n.Root = m.Root;
  n.Name = m.Name;
  n.Rows = m.Rows;
  n.Members = int64_t(m.Members.size());
  for (const auto& mem : m.Members) n.Bytes += mem.Bytes;
  n.IsURI = lake::IsURI(m.Root);
  return n;
}

// Builds the graph from the walked roots: each dataset becomes a node, and each derived one adds
// an edge from its direct source. A source outside the walked roots gets a node too, but its own
// source is not followed.
json::Ordered storeGraph(Server& s) {
  const std::vector<std::string> walked = legacyRoots(s);
  const std::set<std::string> registered(walked.begin(), walked.end());
  std::map<std::string, GraphNode> nodes;
  std::vector<GraphEdge> edges;
  // Source manifests read within this graph, failures included.
  std::map<std::string, base::Result<lake::StoreManifest>> sources;

  for (const auto& root : walked) {
    auto ms = StoreManifestsUnder(s, root);
    // A root whose manifests cannot be loaded is left out, and the rest of the graph is still
    // drawn.
    if (!ms) continue;
    for (const auto& m : *ms) {
      GraphNode self = nodeOf(m);
      // The dataset may already be a node, as the source of one met earlier; try_emplace then
      // keeps that node, and only the flag is raised.
      nodes.try_emplace(self.Key, self).first->second.Registered = true;
      if (m.SourceRoot.empty()) continue;

      GraphEdge e;
      // A manifest that records no source name is taken to share its name with the source.
      const std::string srcName = m.SourceName.empty() ? m.Name : m.SourceName;
      e.From = m.SourceRoot + "/" + srcName;
      e.To = self.Key;
      e.Kind = m.Derivation.empty() ? "derived" : m.Derivation;
      e.By = m.ExtractBy;
      e.CutAt = m.SourceRows;
      // Several datasets may come from one source. Its manifest is read once per graph, and a
      // failed read is remembered as well, so it is not tried again.
      auto found = sources.find(e.From);
      if (found == sources.end())
        found = sources.emplace(e.From, lake::ReadStoreManifest(lake::StoreManifestPath(m.SourceRoot, srcName))).first;
      const bool srcRegistered = registered.contains(m.SourceRoot);
      if (found->second) {
        const lake::StoreManifest& src = *found->second;
        GraphNode sn = nodeOf(src);
        auto sit = nodes.try_emplace(sn.Key, sn).first;
        // The flag is only ever raised: a node found registered by another path must not lose it
        // here.
        if (srcRegistered) sit->second.Registered = true;
        e.NowAt = src.Rows;
        // A cut count of 0 means none was recorded and is never called behind. Cut at 1000 with
        // 1040 now is behind, and so is a source that has shrunk to 900.
        e.Behind = e.CutAt != 0 && e.CutAt != e.NowAt;
      } else if (!nodes.contains(e.From)) {
        GraphNode miss;
        miss.Key = e.From;
        miss.Root = m.SourceRoot;
        miss.Name = srcName;
        miss.IsURI = lake::IsURI(m.SourceRoot);
        miss.Registered = srcRegistered;
        miss.Missing = true;
        nodes.emplace(miss.Key, miss);
      }
      edges.push_back(std::move(e));
    }
  }
  // Edges to the same dataset keep the order they were found in. The nodes come sorted by key from
  // the map, so unchanged stores give the same reply each time.
  std::stable_sort(edges.begin(), edges.end(), [](const GraphEdge& a, const GraphEdge& b) { return a.To < b.To; });

  json::Ordered ns = json::Ordered::array();
  for (const auto& [_, n] : nodes) {
    json::Ordered o = json::Ordered::object();
    o["key"] = n.Key;
    o["root"] = n.Root;
    o["name"] = n.Name;
    o["rows"] = n.Rows;
    o["members"] = n.Members;
    o["bytes"] = n.Bytes;
    o["isUri"] = n.IsURI;
    o["registered"] = n.Registered;
    o["missing"] = n.Missing;
    ns.push_back(std::move(o));
  }
  json::Ordered es = json::Ordered::array();
  for (const auto& e : edges) {
    json::Ordered o = json::Ordered::object();
    o["from"] = e.From;
    o["to"] = e.To;
    o["kind"] = e.Kind;
    o["by"] = e.By;
    o["cutAt"] = e.CutAt;
    o["nowAt"] = e.NowAt;
    o["behind"] = e.Behind;
    es.push_back(std::move(o));
  }
  json::Ordered out = json::Ordered::object();
  out["edges"] = std::move(es);
  out["nodes"] = std::move(ns);
  return out;
}

void storeGraphRoute(Call& c) { sendOrdered(c, 200, storeGraph(c.Srv)); }

// The job paths: the operation is what follows "/api/store/".
void storeJobRoute(Call& c) {
  const json::Value body = c.JSONBody();
  // "/api/store/cluster" gives "cluster". The offset is within the path because storeRoute calls
  // this for full job paths only.
  StartStoreJob(c, c.Path.substr(kPrefix.size() + 1), body);
}

}  // namespace

// ------------------------------------------------------------ shared

std::string NormalizeStoreRoot(std::string_view root) {
  std::string t = TrimSpace(root);
  // An empty root must stay empty: made absolute it could turn into the working directory, and the
  // callers' "root required" checks would never fire.
  if (t.empty() || lake::IsURI(t)) return t;
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(t), ec);
  if (ec) return t;
  // With /srv as working directory, "data/x/../y/" becomes "/srv/data/y". Roots are compared as
  // strings and used in job keys, so one folder written in two ways should come out the same. The
  // loop below stops at one character to keep "/" itself.
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

base::Result<std::vector<lake::StoreManifest>> StoreManifestsUnder(Server& s, const std::string& root) {
  if (const auto& load = s.State().services->storeManifests) return load(root);
  return lake::LoadStoreManifests(root);
}

base::Result<lake::StoreManifest> PickManifest(Server& s, const std::string& root, const std::string& name) {
  auto ms = StoreManifestsUnder(s, root);
  if (!ms) return b::Fail(ms.error());
  // An empty name with no manifests at all falls through to the error at the end.
  if (name.empty() && !ms->empty()) return ms->front();
  for (const auto& m : *ms)
    if (m.Name == name) return m;
  return b::Failf("no manifest named %q under %s — run analyze first", name, root);
}

bool storeRoute(Call& c) {
  // A bare prefix test, so "/api/stores" is claimed as well and ends in the 404 below.
  if (!c.Path.starts_with(kPrefix)) return false;
  ServicesState& st = *c.Srv.State().services;
  // Runs before any handler, so that the root list already holds the moved roots. Requests
  // arriving meanwhile wait here until the migration is done.
  std::call_once(st.migrateOnce, [&] { migrateStoreRoots(c.Srv); });

  using Fn = void (*)(Call&);
  static const std::map<std::string, Fn, std::less<>> gets = {
      {"/api/store/tier", storeTierRoute},
      {"/api/store/roots", storeRootsRoute},
      {"/api/store/graph", storeGraphRoute},
      {"/api/store/manifests", storeManifestsRoute},
  };
  // The four job paths share one handler, which reads the operation from the path; a path added
  // for a new job also needs its branch in runStoreJob.
  static const std::map<std::string, Fn, std::less<>> posts = {
      {"/api/store/roots", storeRootAddRoute},     {"/api/store/roots/share", storeRootShareRoute},
      {"/api/store/roots/delete", storeRootDeleteRoute}, {"/api/store/analyze", storeAnalyzeRoute},
      {"/api/store/check", storeCheckRoute},        {"/api/store/query", storeQueryRoute},
      {"/api/store/cancel", storeCancelRoute},      {"/api/store/rm", storeRmRoute},
      {"/api/store/cluster", storeJobRoute},        {"/api/store/extract", storeJobRoute},
      {"/api/store/refresh", storeJobRoute},        {"/api/store/copy", storeJobRoute},
  };
  // A method other than GET and POST has no table and gets the same 404 as an unknown path, as
  // does a known path sent with the wrong one of the two.
  const auto* table = c.GET() ? &gets : c.POST() ? &posts : nullptr;
  if (table) {
    if (auto it = table->find(c.Path); it != table->end()) {
      it->second(c);
      return true;
    }
  }
  c.Error(404, "no such store endpoint");
  return true;
}

}  // namespace quorl::ui
