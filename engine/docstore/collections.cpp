// Collection names, member resolution over every live manifest version, the
// version and head manifest caches, pruning, and the manifest list readers.
#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

#include "engine/docstore/internal.h"
#include "engine/lake/catalog.h"
#include "engine/json/json.h"

namespace quorl::docstore {

namespace b = quorl::base;
using nlohmann::json;

std::string CollectionName(std::string_view name) {
  std::string n(name);
  if (!n.ends_with(".collection")) n += ".collection";
  return repo::NormalizeName(n);
}

std::string_view ReservedOwner(std::string_view coll) {
  static const std::pair<std::string_view, std::string_view> owned[] = {
      {"_quorl_decisions", "decisions"}, {"_kafka_offsets", "ingest"},     {kPolicyCollection, "policies"},
      {"_quorl_filters", "console"},     {"_quorl_notebooks", "console"},  {"_quorl_stores", "console"},
      {"pipelines.cursors", "pipelines"}, {"pipelines", "pipespec"},    {"_quorl_libraries", "console"}};
  const std::string file = CollectionName(coll);
  for (const auto& [name, owner] : owned)
    if (coll == name || file == CollectionName(name)) return owner;
  constexpr std::string_view cursors = "pipelines.cursors.";
  if (coll.starts_with(cursors) || file.starts_with(cursors)) return "pipelines";
  return {};
}

// ------------------------------------------------------------------ caches

namespace {

std::mutex& manVerMu() {
  static auto* m = new std::mutex;
  return *m;
}
std::unordered_map<std::string, cachedVersion>& manVerCache() {
  static auto* m = new std::unordered_map<std::string, cachedVersion>;
  return *m;
}

struct rawManifestEntry {
  std::string head;
  b::SteadyTime at{};
  std::optional<RawManifest> raw;
  std::vector<std::string> members;
};
std::mutex& rawManMu() {
  static auto* m = new std::mutex;
  return *m;
}
// Keyed by the store's address and the collection file name.
std::map<std::pair<const repo::Repo*, std::string>, rawManifestEntry>& rawManCache() {
  static auto* m = new std::map<std::pair<const repo::Repo*, std::string>, rawManifestEntry>;
  return *m;
}

std::optional<rawManifestEntry> freshRawEntry(repo::Repo& r, const std::string& file, const std::string& head) {
  std::lock_guard lk(rawManMu());
  auto it = rawManCache().find({&r, file});
  if (it == rawManCache().end()) return std::nullopt;
  if (it->second.head != head || std::chrono::steady_clock::now() - it->second.at >= kHeadCacheFresh)
    return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<cachedVersion> manifestVersionCached(std::string_view hash) {
  std::lock_guard lk(manVerMu());
  auto it = manVerCache().find(std::string(hash));
  if (it == manVerCache().end()) return std::nullopt;
  return it->second;
}

void cacheManifestVersion(const std::string& hash, cachedVersion v) {
  std::lock_guard lk(manVerMu());
  if (manVerCache().size() >= kVersionCacheMax) manVerCache().clear();
  manVerCache()[hash] = std::move(v);
}

std::string headOf(repo::Repo& r, std::string_view name) {
  auto h = r.ResolveRef(name);
  return h ? *h : std::string();
}

// -------------------------------------------------------------- resolution

namespace {

struct version {
  std::string hash;
  int64_t ts = 0;
  std::vector<std::string> members;
  bool compacted = false;
};

// Reads (or fetches, then reads) one version; false when it is given up.
bool considerVersion(repo::Repo& r, const repo::FileRec& f, bool firstPass, bool& sawCompacted,
                     std::vector<version>& out) {
  if (!r.HasBlob(f.Hash)) {
    if (f.Length > lake::kListingCap || sawCompacted) return false;
    if (firstPass && !r.IsHead(f.Hash)) return false;
    if (lake::missedManifest(f.Hash)) return false;
    if (!lake::fetchManifestFn || !lake::fetchManifestFn(r, f.Hash)) return false;
    lake::clearManifestMiss(f.Hash);
  }
  if (auto c = manifestVersionCached(f.Hash)) {
    if (c->skip) return false;
    if (c->compacted) sawCompacted = true;
    out.push_back({f.Hash, f.Ts, c->members, c->compacted});
    return true;
  }
  auto blob = r.ReadBlob(f.Hash);
  if (!blob) return false;
  json obj = quorl::json::ParseOrDiscarded(b::AsText(*blob));
  if (obj.is_discarded() || !obj.is_object()) return false;
  auto m = obj.find("members");
  if (obj.contains("quorlStripe") || m == obj.end() || !m->is_array()) {
    cacheManifestVersion(f.Hash, {.members = {}, .compacted = false, .skip = true});
    return false;
  }
  cachedVersion c;
  for (const auto& e : *m)
    if (e.is_string()) c.members.push_back(e.get<std::string>());
  auto comp = obj.find("compacted");
  c.compacted = comp != obj.end() && comp->is_boolean() && comp->get<bool>();
  if (c.compacted) sawCompacted = true;
  out.push_back({f.Hash, f.Ts, c.members, c.compacted});
  cacheManifestVersion(f.Hash, std::move(c));
  return true;
}

}  // namespace

b::Result<std::optional<CollMembers>> collectionMembers(repo::Repo& r, std::string_view name, bool localOnly) {
  auto list = r.ListFilesNamed(CollectionName(name));
  if (!list) return b::Fail(list.error());
  std::vector<version> vs;
  bool sawCompacted = false;
  for (const auto& f : *list) considerVersion(r, f, true, sawCompacted, vs);
  if (vs.empty())
    for (const auto& f : *list) considerVersion(r, f, false, sawCompacted, vs);
  if (vs.empty()) return std::optional<CollMembers>();

  int64_t compactTs = -1;
  for (const auto& v : vs)
    if (v.compacted) compactTs = std::max(compactTs, v.ts);
  CollMembers cm;
  std::set<std::string> seen;
  int64_t latestTs = 0;
  bool haveLatest = false;
  for (const auto& v : vs) {
    if (v.ts < compactTs) continue;
    if (!haveLatest || v.ts > latestTs) {
      cm.LatestHash = v.hash;
      latestTs = v.ts;
      haveLatest = true;
    }
    for (const auto& m : v.members) {
      if (seen.contains(m)) continue;
      if (localOnly && !r.HasBlob(m)) continue;
      seen.insert(m);
      cm.Members.push_back(m);
    }
  }
  return std::optional<CollMembers>(std::move(cm));
}

std::vector<std::string> unreadHeads(repo::Repo& r, std::string_view name) {
  std::vector<std::string> out;
  auto list = r.ListFilesNamed(CollectionName(name));
  if (!list) return out;
  for (const auto& f : *list)
    if (!r.HasBlob(f.Hash) && r.IsHead(f.Hash)) out.push_back(f.Hash);
  return out;
}

const b::Error ErrMembersNotLocal = b::Error::New("members not held here");

b::Status everyMemberLocal(repo::Repo& r, std::string_view coll, const std::vector<std::string>& members) {
  std::vector<std::string> missing;
  for (const auto& h : unreadHeads(r, coll)) missing.push_back("manifest " + h);
  for (const auto& m : members)
    if (!r.HasBlob(m)) missing.push_back(m);
  if (missing.empty()) return b::Ok();
  const std::string& first = missing[0];
  return b::Fail(b::Error::Wrap(b::Sprintf("collection needs every member local — fetch %d missing (%s…)",
                                           static_cast<int64_t>(missing.size()),
                                           first.substr(0, first.starts_with("manifest ") ? 19 : 10)),
                                ErrMembersNotLocal));
}

std::optional<RawManifest> latestManifestRaw(repo::Repo& r, std::string_view name) {
  const std::string file = CollectionName(name);
  const std::string head = headOf(r, file);
  if (!head.empty())
    if (auto e = freshRawEntry(r, file, head)) return e->raw;
  auto cm = collectionMembers(r, file, false);
  if (!cm || !*cm) return std::nullopt;
  auto blob = r.ReadBlob((*cm)->LatestHash);
  if (!blob) return std::nullopt;
  auto raw = lake::RawManifest(b::AsText(*blob));
  if (!raw) return std::nullopt;
  if (!head.empty()) {
    std::lock_guard lk(rawManMu());
    rawManCache()[{&r, file}] = {head, std::chrono::steady_clock::now(), raw, (*cm)->Members};
  }
  return raw;
}

std::vector<std::string> cachedCollectionMembers(repo::Repo& r, std::string_view name) {
  const std::string file = CollectionName(name);
  const std::string head = headOf(r, file);
  if (!head.empty())
    if (auto e = freshRawEntry(r, file, head)) return e->members;
  auto cm = collectionMembers(r, file, false);
  if (!cm || !*cm) return {};
  return (*cm)->Members;
}

// ----------------------------------------------------------------- readers

json rawValue(const std::optional<RawManifest>& raw, std::string_view key) {
  if (!raw) return nullptr;
  auto it = raw->find(std::string(key));
  if (it == raw->end()) return nullptr;
  json v = quorl::json::ParseOrDiscarded(it->second);
  return v.is_discarded() ? json(nullptr) : v;
}

std::vector<std::string> rawTextList(const std::optional<RawManifest>& raw, std::string_view key) {
  std::vector<std::string> out;
  json v = rawValue(raw, key);
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

bool truthy(const json& v) { return !v.is_null() && !(v.is_boolean() && !v.get<bool>()); }

std::vector<std::string> collectionIndexes(repo::Repo& r, std::string_view name) {
  return rawTextList(latestManifestRaw(r, name), "indexes");
}
std::vector<std::string> collectionIxText(repo::Repo& r, std::string_view name) {
  return rawTextList(latestManifestRaw(r, name), "ixText");
}
std::vector<std::string> collectionIxArr(repo::Repo& r, std::string_view name) {
  return rawTextList(latestManifestRaw(r, name), "ixArr");
}
std::vector<std::string> collectionTextIndex(repo::Repo& r, std::string_view name) {
  return rawTextList(latestManifestRaw(r, name), "textIndex");
}

bool collectionSingleCompacted(repo::Repo& r, std::string_view name) {
  auto cm = collectionMembers(r, name, false);
  if (!cm || !*cm || (*cm)->Members.size() != 1) return false;
  json c = rawValue(latestManifestRaw(r, name), "compacted");
  return c.is_boolean() && c.get<bool>();
}

std::string clusterOrderExpr(repo::Repo& r, std::string_view name, std::string_view field) {
  std::string path = "'$.";
  for (char c : field) {
    path += c;
    if (c == '\'') path += '\'';
  }
  path += "'";
  auto idx = collectionIndexes(r, name);
  if (std::find(idx.begin(), idx.end(), field) != idx.end())
    return "TRY_CAST(json_extract_string(doc, " + path + ") AS DOUBLE) NULLS LAST";
  return "json_extract_string(doc, " + path + ") NULLS LAST";
}

std::string compactRowGroupSQL(int64_t rows) {
  int64_t g = 2048;
  if (rows > 0) {
    int64_t per = rows / 1024;
    g = (per + 2047) / 2048 * 2048;
    if (g < 2048) g = 2048;
  }
  return ", ROW_GROUP_SIZE " + std::to_string(g);
}

// ------------------------------------------------------------------ pruning

b::Result<int64_t> PruneCollectionAncestors(repo::Repo& r, std::string_view name) {
  const std::string file = CollectionName(name);
  auto list = r.ListFilesNamed(file);
  if (!list) return b::Fail(list.error());
  if (list->size() < 2) return int64_t(0);
  const std::string head = headOf(r, file);
  if (head.empty()) return int64_t(0);
  auto headMan = currentTable(r, file);
  if (!headMan) return int64_t(0);
  std::set<std::string> headSet(headMan->Members.begin(), headMan->Members.end());

  std::map<std::string, cachedVersion> learned;
  for (const auto& f : *list) {
    if (auto c = manifestVersionCached(f.Hash)) {
      if (!c->skip) learned[f.Hash] = *c;
      continue;
    }
    auto blob = r.ReadBlob(f.Hash);
    if (!blob) continue;
    auto m = lake::ParseManifest(b::AsText(*blob));
    if (!m) continue;
    cachedVersion c{m->Members, m->Compacted, false};
    learned[f.Hash] = c;
    cacheManifestVersion(f.Hash, std::move(c));
  }
  // Only the head's own ancestry is superseded: a version on another
  // branch (a concurrent write from another node, however old its clock)
  // stays until a heal merges it.
  const auto ancestors = versionAncestors(r, file, head);
  std::string fold;
  int64_t foldTs = -1;
  for (const auto& f : *list) {
    auto it = learned.find(f.Hash);
    if ((f.Hash == head || ancestors.contains(f.Hash)) && it != learned.end() && it->second.compacted &&
        f.Ts > foldTs) {
      fold = f.Hash;
      foldTs = f.Ts;
    }
  }
  const auto beforeFold = fold.empty() ? std::set<std::string>{} : versionAncestors(r, file, fold);
  std::vector<std::string> dead;
  std::set<std::string> deadSet;
  for (const auto& f : *list) {
    auto it = learned.find(f.Hash);
    if (f.Hash == head || !ancestors.contains(f.Hash) || it == learned.end() || deadSet.contains(f.Hash)) continue;
    bool covered = std::all_of(it->second.members.begin(), it->second.members.end(),
                               [&](const std::string& m) { return headSet.contains(m); });
    if (beforeFold.contains(f.Hash) || covered) {
      dead.push_back(f.Hash);
      deadSet.insert(f.Hash);
    }
  }
  if (dead.empty()) return int64_t(0);
  if (auto st = r.TombstoneFiles(dead); !st) return b::Fail(st.error());
  std::set<std::string> live;
  for (const auto& [h, v] : learned)
    if (!deadSet.contains(h)) live.insert(v.members.begin(), v.members.end());
  std::vector<std::string> orphans;
  std::set<std::string> seen;
  for (const auto& h : dead)
    for (const auto& m : learned[h].members)
      if (!live.contains(m) && seen.insert(m).second) orphans.push_back(m);
  if (!orphans.empty())
    if (auto st = r.TombstoneFiles(orphans); !st)
      return b::Fail(b::Error::Wrap(b::Sprintf("%d dead manifest version(s) removed; members: %v",
                                               int64_t(dead.size()), st.error()),
                                    st.error()));
  return int64_t(dead.size());
}

}  // namespace quorl::docstore
