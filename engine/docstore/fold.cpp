// Folds: the member rewrite (stable member reads, copy, guarded commit with
// retries under the pause), the full, tier and capped folds, and the
// automatic fold that commits call.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "engine/base/threads.h"
#include "engine/docquery/docquery.h"
#include "engine/docstore/internal.h"
#include "engine/lake/duck.h"
#include "engine/lake/stores.h"
#include "engine/json/json.h"

namespace quorl::docstore {

namespace b = quorl::base;
using nlohmann::json;

// ------------------------------------------------------------ size seam

namespace {
int64_t fileSizeOnDisk(repo::Repo& r, std::string_view hash) {
  if (!repo::ValidBlobHash(hash) || !r.HasBlobLocal(hash)) return -1;
  std::error_code ec;
  auto n = std::filesystem::file_size(r.BlobPath(hash), ec);
  return ec ? -1 : static_cast<int64_t>(n);
}
}  // namespace

MemberSizeFn memberFileSize = fileSizeOnDisk;

int64_t collFoldAfter() {
  const char* v = std::getenv("QUORL_COLL_FOLD_MEMBERS");
  if (!v || !*v) return kCollFoldAfterDefault;
  int64_t n = 0;
  for (const char* p = v; *p; ++p) {
    if (*p < '0' || *p > '9' || n > (int64_t(1) << 40)) return kCollFoldAfterDefault;
    n = n * 10 + (*p - '0');
  }
  return n > 0 ? n : kCollFoldAfterDefault;
}

// ------------------------------------------------------ stable member read

b::Result<StableRead> stableCollectionReadPaused(repo::Repo& r, std::string_view name) {
  const std::string file = CollectionName(name);
  for (int i = 0; i < kStableReadAttempts; ++i) {
    const std::string before = headOf(r, file);
    auto cm = collectionMembers(r, file, false);
    if (!cm) return b::Fail(cm.error());
    const std::string after = headOf(r, file);
    if (before == after) return StableRead{std::move(*cm), after};
  }
  return b::Failf("collection %q too busy to read a stable member list", name);
}

b::Result<StableRead> stableCollectionRead(repo::Repo& r, std::string_view name) {
  std::optional<b::Result<StableRead>> out;
  pauseCommits(r, name, [&] { out = stableCollectionReadPaused(r, name); });
  return std::move(*out);
}

// ------------------------------------------------------------ the rewrite

namespace {

void applyPatch(repo::TableEntry& e, const ManifestPatch& patch) {
  auto textList = [](const std::optional<json>& v) {
    std::vector<std::string> out;
    if (v && v->is_array())
      for (const auto& x : *v)
        if (x.is_string()) out.push_back(x.get<std::string>());
    return out;
  };
  for (const auto& [k, v] : patch) {
    if (k == "ixText") {
      e.IxText = textList(v);
      e.Extra.erase("ixText");
    } else if (k == "indexes") {
      e.Indexes = textList(v);
      e.Extra.erase("indexes");
    } else if (!v || v->is_null()) {
      e.Extra.erase(k);
    } else {
      try {
        e.Extra[k] = v->dump();
      } catch (const json::exception&) {
      }
    }
  }
}

void setStats(repo::TableEntry& e, const lake::MemberStats& st) {
  if (st.Num) {
    if (!e.Stats) e.Stats.emplace();
    for (const auto& [m, cols] : *st.Num) (*e.Stats)[m] = {cols.begin(), cols.end()};
  }
  if (st.Str) {
    if (!e.StrStats) e.StrStats.emplace();
    for (const auto& [m, cols] : *st.Str) (*e.StrStats)[m] = {cols.begin(), cols.end()};
  }
}

struct tmpFile {
  std::string path;
  ~tmpFile() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

}  // namespace

b::Result<repo::TableResult> rewriteCollectionSubset(repo::Repo& r, std::string_view name, std::string_view src,
                                                     std::string_view baseName, std::string_view copyOpts,
                                                     const ManifestPatch& patch,
                                                     const std::optional<std::vector<std::string>>& foldMembers,
                                                     const std::vector<std::string>& keepMembers) {
  auto sr = stableCollectionRead(r, name);
  if (!sr) return b::Fail(sr.error());
  if (!sr->CM) return b::Failf("unknown collection %q", name);
  const std::vector<std::string> viewMembers = foldMembers ? *foldMembers : sr->CM->Members;
  std::set<std::string> consumed(viewMembers.begin(), viewMembers.end());
  consumed.insert(keepMembers.begin(), keepMembers.end());

  const auto man = latestManifestRaw(r, name);
  const std::string file = CollectionName(name);
  const std::string view = lake::ViewNameOf(file);
  auto key = lake::collKey(r, name);
  if (!key) return b::Fail(key.error());

  tmpFile out;
  auto path = lake::TmpParquet(baseName);
  if (!path) return b::Fail(path.error());
  out.path = *path;
  const std::string copy = b::Sprintf("COPY (%s) TO '%s' (FORMAT parquet%s%s)", src, out.path, copyOpts,
                                      key->empty() ? "" : ", ENCRYPTION_CONFIG {footer_key: 'xqtti_v6'}");
  if (auto ran = runWithViewsKeyedStmts(r, view, viewMembers, *key, {}, copy, false); !ran) return b::Fail(ran.error());
  auto added = r.AddFileFull(out.path, {});
  if (!added) return b::Fail(added.error());
  const std::string addedHash = added->Hash;

  repo::TableEntry e;
  e.Name = file;
  std::vector<std::string> members = keepMembers;
  members.push_back(addedHash);
  e.Members = members;
  e.Guard = true;
  e.Base = sr->Head;
  e.Compacted = true;
  e.Indexes = rawTextList(man, "indexes");
  e.TextIndex = rawTextList(man, "textIndex");
  if (man) e.Extra = lake::extrasFrom(*man);
  applyPatch(e, patch);
  if (!foldMembers && keepMembers.empty()) {
    e.Extra["base"] = json(addedHash).dump();
  } else {
    const json base = rawValue(man, "base");
    const std::string bh = base.is_string() ? base.get<std::string>() : std::string();
    auto in = [&](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), bh) != v.end(); };
    const bool keep = !bh.empty() && in(keepMembers) && !(foldMembers && in(*foldMembers));
    if (!keep) e.Extra.erase("base");
  }
  const json enc = rawValue(man, "encrypted");
  const bool encrypted = truthy(enc);
  if (encrypted) {
    e.Encrypted = enc.dump();
  } else {
    auto schema = lake::SchemaForMembers(r, members);
    if (!schema) return b::Failf("schema mismatch: %v", schema.error());
    e.Schema = *schema;
    setStats(e, lake::AllStatsForMembers(r, members));
  }

  auto res = CommitTablesHook(r, {e});
  for (int retry = 0; retry < kRewriteRetries && !res && b::Is(res.error(), repo::ErrStaleBase); ++retry) {
    std::optional<b::Error> gaveUp;
    pauseCommits(r, name, [&] {
      auto cur = stableCollectionReadPaused(r, name);
      if (!cur || !cur->CM) {
        gaveUp = b::Errorf("fold lost the collection mid-retry: %v",
                           cur ? b::Error::New("collection is gone") : cur.error());
        return;
      }
      e.Base = cur->Head;
      std::vector<std::string> appended;
      std::set<std::string> listed;
      for (const auto& m : cur->CM->Members) {
        listed.insert(m);
        if (!consumed.contains(m) && m != addedHash) appended.push_back(m);
      }
      for (const auto& m : consumed)
        if (!listed.contains(m)) {
          gaveUp = b::Errorf("fold of %q lost to a concurrent rewrite — retry later", name);
          return;
        }
      std::vector<std::string> ms = keepMembers;
      ms.push_back(addedHash);
      ms.insert(ms.end(), appended.begin(), appended.end());
      e.Members = ms;
      if (!encrypted) {
        const auto curMan = currentTable(r, file);
        if (curMan && !curMan->Schema.empty())
          if (auto st = schemaCompatible(curMan->Schema, e.Schema); !st) {
            gaveUp = b::Errorf("schema mismatch: %v", st.error());
            return;
          }
        if (!e.Stats) e.Stats.emplace();
        if (!e.StrStats) e.StrStats.emplace();
        std::vector<std::string> measure;
        for (const auto& m : appended) {
          bool had = false;
          if (curMan) {
            if (auto it = curMan->Stats.find(m); it != curMan->Stats.end()) {
              (*e.Stats)[m] = {it->second.begin(), it->second.end()};
              had = true;
            }
            if (auto it = curMan->StrStats.find(m); it != curMan->StrStats.end()) {
              (*e.StrStats)[m] = {it->second.begin(), it->second.end()};
              had = true;
            }
          }
          if (!had) measure.push_back(m);
        }
        if (!measure.empty()) setStats(e, lake::AllStatsForMembers(r, measure));
      }
      res = CommitTablesHook(r, {e});
    });
    if (gaveUp) return b::Fail(*gaveUp);
  }
  if (!res) return b::Fail(res.error());
  return (*res)[0];
}

b::Result<repo::TableResult> rewriteCollection(repo::Repo& r, std::string_view name, std::string_view src,
                                               std::string_view baseName, std::string_view copyOpts,
                                               const ManifestPatch& patch) {
  return rewriteCollectionSubset(r, name, src, baseName, copyOpts, patch, std::nullopt, {});
}

// ------------------------------------------------------------------ folds

namespace {

bool isMerge(repo::Repo& r, std::string_view name) { return policyString(r, name, "merge") == "field"; }
std::vector<std::string> countersOf(repo::Repo& r, std::string_view name) { return policyStrings(r, name, "counters"); }

// The path of member k (a column of the query) for DuckDB's json_extract:
// its backslashes and double quotes escaped with a backslash.
const char* const kMemberPath = R"('$."' || replace(replace(k, '\', '\\'), '"', '\"') || '"')";

std::string mergeCtes(const std::string& v) {
  const std::string k = kMemberPath;
  return "WITH __rows AS (SELECT doc, _fv, _id, _ts, _deleted FROM " + v + "),\n" +
         "    __del AS (SELECT _id, max(_ts) AS dts FROM __rows WHERE _deleted GROUP BY _id),\n" +
         "    __exp AS (\n" +
         "      SELECT r._id, k,\n" +
         "             json_extract(r.doc::JSON, " + k + ") AS val,\n" +
         "             COALESCE(TRY_CAST(json_extract(r._fv::JSON, " + k + ") AS BIGINT), r._ts) AS fts\n" +
         "      FROM __rows r, UNNEST(json_keys(r.doc::JSON)) AS t(k)\n" +
         "      WHERE NOT r._deleted\n" +
         "    ),\n" +
         "    __win AS (SELECT _id, k, val, fts FROM (SELECT *, row_number() OVER (PARTITION BY _id, k ORDER BY fts "
         "DESC) AS rn FROM __exp) WHERE rn = 1),\n" +
         "    __live AS (SELECT w._id, w.k, w.val, w.fts FROM __win w LEFT JOIN __del d ON w._id = d._id WHERE d.dts "
         "IS NULL OR w.fts > d.dts),\n" +
         "    __merged AS (SELECT _id, json_group_object(k, val) AS doc, json_group_object(k, fts) AS _fv, max(fts) "
         "AS mts FROM __live GROUP BY _id)";
}

const char* const kLatestLines =
    "WITH __latest AS (\n"
    "    SELECT doc, _id, _ts, _deleted, row_number() OVER (PARTITION BY _id ORDER BY _ts DESC) AS __rn FROM ";

// The fold-time stamp that carries counter totals across a fold.
std::string foldStamp(const CounterSQL& c) {
  return "json_merge_patch(" + c.Patch + "::JSON, '" + json{{"~ts", b::NowMillis()}}.dump() + "')::VARCHAR";
}

// The tier and capped folds' source: the newest version of each document
// among the folded members, tombstones kept, with the index columns the
// head manifest lists (the search column included, so every member of the
// collection keeps the same columns).
std::string partialSrc(repo::Repo& r, std::string_view name) {
  const std::string v = quoteSQLIdent(lake::ViewNameOf(CollectionName(name)));
  const auto raw = latestManifestRaw(r, name);
  const std::string cols = ixColsSQL(collectionIndexes(r, name)) + ixtColsSQL(collectionIxText(r, name)) +
                           ixaColsSQL(collectionIxArr(r, name)) + ixsTextSQL(rawTextList(raw, "ixsText"));
  return b::Sprintf("%s SELECT _id, _ts, _deleted, doc%s FROM __latest WHERE __rn = 1",
                    std::string(kLatestLines) + v + "\n  )", cols);
}

bool fullFoldOnly(repo::Repo& r, std::string_view name) {
  return isMerge(r, name) || !countersOf(r, name).empty() || !policyString(r, name, "geoIndex").empty();
}

}  // namespace

int64_t collectionRowCount(repo::Repo& r, std::string_view name) {
  auto cm = collectionMembers(r, name, true);
  if (!cm || !*cm || (*cm)->Members.empty()) return 0;
  const std::string view = lake::ViewNameOf(CollectionName(name));
  auto key = lake::collKey(r, name);
  if (!key) return 0;
  auto out = runWithViewsKeyedStmts(r, view, (*cm)->Members, *key, {},
                                    "SELECT count(*) AS n FROM " + quoteSQLIdent(view), true);
  if (!out) return 0;
  json rows = quorl::json::ParseOrDiscarded(*out);
  if (!rows.is_array() || rows.size() != 1 || !rows[0].is_object() || !rows[0].contains("n") ||
      !rows[0]["n"].is_number())
    return 0;
  return rows[0]["n"].get<int64_t>();
}

CompactSource compactSrc(repo::Repo& r, std::string_view name, const MemberCols& want) {
  const std::string v = quoteSQLIdent(lake::ViewNameOf(CollectionName(name)));
  std::string geo, order;
  if (!want.Geo.empty()) {
    geo = ", " + docquery::coordExpr(want.Geo, 1) + " AS geolat, " + docquery::coordExpr(want.Geo, 0) + " AS geolng";
    order = " ORDER BY geolat NULLS LAST";
  } else if (const std::string cl = policyString(r, name, "cluster"); !cl.empty()) {
    order = " ORDER BY " + clusterOrderExpr(r, name, cl);
  }
  CompactSource out;
  out.RowGroup = compactRowGroupSQL(collectionRowCount(r, name));
  const std::string ix = ixColsSQL(want.Num) + ixtColsSQL(want.Text) + ixaColsSQL(want.Arr) + ixsTextSQL(want.Search);
  const bool merge = isMerge(r, name);
  const auto counters = countersOf(r, name);
  if (merge && !counters.empty()) {
    const CounterSQL c = counterSql(lake::ViewNameOf(CollectionName(name)), counters);
    out.Src = mergeCtes(v) + ", " + c.Ctes + "\n" +
              "      SELECT m._id, m.mts AS _ts, false AS _deleted, m.doc::VARCHAR AS doc, m._fv::VARCHAR AS _fv, " +
              foldStamp(c) + " AS _cd" + ix + geo + "\n" + "      FROM __merged m LEFT JOIN __cnt c ON m._id = c._id" +
              order;
  } else if (merge) {
    out.Src = mergeCtes(v) + " SELECT _id, mts AS _ts, false AS _deleted, doc::VARCHAR AS doc, _fv::VARCHAR AS _fv" +
              ix + geo + " FROM __merged" + order;
  } else if (!counters.empty()) {
    // Each live document's newest doc, its totals and the fold time in
    // _cd: the totals stay summable, and increments dated up to the fold
    // time that arrive later are already in them.
    const CounterSQL c = counterSql(lake::ViewNameOf(CollectionName(name)), counters);
    out.Src = "WITH " + c.Ctes + ",\n" +
              "      __latest AS (SELECT doc, _id, _ts, _deleted, row_number() OVER (PARTITION BY _id ORDER BY _ts "
              "DESC) AS __rn FROM " + v + ")\n" +
              "      SELECT l._id, l._ts, false AS _deleted, l.doc, " + foldStamp(c) + " AS _cd" + ix + geo + "\n" +
              "      FROM __latest l LEFT JOIN __cnt c ON l._id = c._id WHERE l.__rn = 1 AND NOT l._deleted" + order;
  } else {
    out.Src = b::Sprintf("%s SELECT _id, _ts, false AS _deleted, doc%s%s FROM __latest WHERE __rn = 1 AND NOT _deleted%s",
                         std::string(kLatestLines) + v + "\n  )", ix, geo, order);
  }
  return out;
}

ManifestPatch rewritePatch(const MemberCols& want, std::string_view from, const ManifestPatch& more) {
  ManifestPatch p;
  p["materialized"] = std::nullopt;
  p["ixArr"] = std::nullopt;
  p["ixsText"] = std::nullopt;
  p["geoIndex"] = std::nullopt;
  p["indexes"] = json(want.Num);
  p["ixText"] = json(want.Text);
  if (!want.Num.empty() || !want.Text.empty() || !want.Arr.empty() || !want.Search.empty() || !want.Geo.empty() ||
      !from.empty())
    p["materialized"] = quorl::json::ParseOrDiscarded(materializedJSON(MaterializedRec{std::string(from), want}));
  if (!want.Arr.empty()) p["ixArr"] = json(want.Arr);
  if (!want.Search.empty()) p["ixsText"] = json(want.Search);
  if (!want.Geo.empty()) p["geoIndex"] = json(want.Geo);
  for (const auto& [k, v] : more) p[k] = v;
  return p;
}

b::Result<CompactResult> DocCompact(repo::Repo& r, std::string_view name) {
  auto cm = collectionMembers(r, name, true);
  if (!cm) return b::Fail(cm.error());
  if (!*cm) return b::Failf("unknown collection %q", name);
  auto specs = resolveKeyTypes(r, name, (*cm)->Members);
  if (!specs) return b::Fail(specs.error());
  const MemberCols want = wantedOf(*specs);
  const CompactSource src = compactSrc(r, name, want);
  auto res = rewriteCollection(r, name, src.Src, "compact", src.RowGroup, rewritePatch(want, specsHash(*specs), {}));
  if (!res) return b::Fail(res.error());
  if (policyString(r, name, "geoIndex") != want.Geo) {
    std::optional<std::string> v;
    if (!want.Geo.empty()) v = json(want.Geo).dump();
    if (auto st = setPolicy(r, name, "geoIndex", v); !st) return b::Fail(st.error());
  }
  return CompactResult{res->Hash, static_cast<int64_t>((*cm)->Members.size())};
}

b::Result<int64_t> docCompactTier(repo::Repo& r, std::string_view name, int64_t lo, int64_t hi, int64_t minCount) {
  if (fullFoldOnly(r, name)) {
    auto c = DocCompact(r, name);
    if (!c) return b::Fail(c.error());
    return c->Members;
  }
  auto cm = collectionMembers(r, name, false);
  if (!cm) return b::Fail(cm.error());
  if (!*cm) return int64_t(0);
  std::vector<std::string> fold, keep;
  for (const auto& m : (*cm)->Members) {
    const int64_t s = memberFileSize(r, m);
    if (s < 0) return b::Failf("member %.10s is not held here; a partial holder must not fold", m);
    (s >= lo && s < hi ? fold : keep).push_back(m);
  }
  if (static_cast<int64_t>(fold.size()) < minCount || fold.size() < 2) return int64_t(0);
  if (keep.empty()) {
    auto c = DocCompact(r, name);
    if (!c) return b::Fail(c.error());
    return c->Members;
  }
  auto res = rewriteCollectionSubset(r, name, partialSrc(r, name), "compact", "", {}, fold, keep);
  if (!res) return b::Fail(res.error());
  return static_cast<int64_t>(fold.size());
}

b::Result<CompactResult> DocCompactCapped(repo::Repo& r, std::string_view name) {
  if (fullFoldOnly(r, name)) return DocCompact(r, name);
  auto cm = collectionMembers(r, name, false);
  if (!cm || !*cm) return DocCompact(r, name);
  std::vector<std::string> fold, keep;
  for (const auto& m : (*cm)->Members) {
    const int64_t s = memberFileSize(r, m);
    (s >= kCollFoldMaxBytes ? keep : fold).push_back(m);
  }
  if (keep.empty()) return DocCompact(r, name);
  if (fold.size() < 2) return CompactResult{};
  auto res = rewriteCollectionSubset(r, name, partialSrc(r, name), "compact", "", {}, fold, keep);
  if (!res) return b::Fail(res.error());
  return CompactResult{res->Hash, static_cast<int64_t>(fold.size())};
}

// ------------------------------------------------------------ automatic fold

namespace {

using foldKey = std::pair<repo::Repo*, std::string>;

struct autoFoldState {
  std::mutex mu;
  std::condition_variable cv;
  std::set<foldKey> running;
  std::set<foldKey> forcedMarks;
  std::set<repo::Repo*> watched;  // stores whose close waits for their tasks
  std::set<repo::Repo*> closing;  // their tasks start no further round
};

autoFoldState& afs() {
  static auto* s = new autoFoldState;
  return *s;
}

void autoFoldTask(repo::Repo& r, const std::string& name) {
  const int64_t after = collFoldAfter();
  for (int round = 0; round < kAutoFoldRounds; ++round) {
    {
      auto& s = afs();
      std::lock_guard lk(s.mu);
      if (s.closing.contains(&r)) return;
    }
    // A fold reads one branch's view of the collection; a fork is healed
    // first, and while it cannot be healed nothing is folded.
    if (auto heads = liveHeadHashes(r, CollectionName(name)); heads && heads->size() > 1)
      if (auto h = mergeCollectionHeads(r, name); !h) {
        std::fprintf(stderr, "%s", b::Sprintf("auto-fold %s: %v\n", name, h.error()).c_str());
        return;
      }
    auto cm = collectionMembers(r, name, false);
    if (!cm || !*cm) return;
    int64_t young = 0, youngBytes = 0, segments = 0;
    for (const auto& m : (*cm)->Members) {
      const int64_t s = memberFileSize(r, m);
      if (s < 0) return;
      if (s < kFoldTier1Bytes) {
        ++young;
        youngBytes += s;
      } else if (s < kCollFoldMaxBytes) {
        ++segments;
      }
    }
    const auto start = std::chrono::steady_clock::now();
    const bool youngDue =
        young >= after && (youngBytes >= kFoldTier1MinBytes || young >= 8 * after || forced(r, name));
    b::Result<int64_t> n = int64_t(0);
    if (youngDue)
      n = docCompactTier(r, name, 0, kFoldTier1Bytes, after);
    else if (segments >= kFoldTier2Count)
      n = docCompactTier(r, name, kFoldTier1Bytes, kCollFoldMaxBytes, kFoldTier2Count);
    else
      return;
    if (!n) {
      std::fprintf(stderr, "%s", b::Sprintf("auto-fold %s: %v\n", name, n.error()).c_str());
      return;
    }
    if (PipeTraceOn())
      std::fprintf(stderr, "%s",
                   b::Sprintf("auto-fold %s: %d members folded in %s (young %d, segments %d)\n", name, *n,
                              b::FormatDuration(std::chrono::round<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start)),
                              young, segments)
                       .c_str());
    if (*n == 0) return;
  }
}

}  // namespace

bool forced(repo::Repo& r, std::string_view name) {
  auto& s = afs();
  std::lock_guard lk(s.mu);
  return s.forcedMarks.erase({&r, CollectionName(name)}) > 0;
}

void maybeAutoFold(repo::Repo& r, std::string_view name, int64_t members, int64_t manifestBytes) {
  foldKey key{&r, CollectionName(name)};
  auto& s = afs();
  bool watch = false;
  {
    std::lock_guard lk(s.mu);
    if (manifestBytes >= kAutoFoldManifestBytes)
      s.forcedMarks.insert(key);
    else if (members < collFoldAfter())
      return;
    if (!s.running.insert(key).second) return;
    watch = s.watched.insert(&r).second;
  }
  if (watch)
    // The task holds the store by reference: closing it waits for the
    // task's current round to end.
    r.OnClose([&r] {
      auto& st = afs();
      {
        std::lock_guard lk(st.mu);
        st.closing.insert(&r);
      }
      waitAutoFolds(r);
      std::lock_guard lk(st.mu);
      st.closing.erase(&r);
      st.watched.erase(&r);
    });
  // The store's close waits for the task; the thread's own end is joined
  // with the process's.
  b::ProcessThreads().Go([&r, n = std::string(name), key] {
    autoFoldTask(r, n);
    auto& st = afs();
    std::lock_guard lk(st.mu);
    st.running.erase(key);
    st.cv.notify_all();
  });
}

bool autoFoldRunning(repo::Repo& r, std::string_view name) {
  auto& s = afs();
  std::lock_guard lk(s.mu);
  return s.running.contains({&r, CollectionName(name)});
}

void waitAutoFolds(repo::Repo& r) {
  auto& s = afs();
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] {
    for (const auto& k : s.running)
      if (k.first == &r) return false;
    return true;
  });
}


}  // namespace quorl::docstore
