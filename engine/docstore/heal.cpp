// Fork healing and the maintenance pass: forked heads merged into one,
// missing members fetched, the capped fold, then the members and versions
// that the head supersedes tombstoned.
//
// Nothing is tombstoned on the strength of a clock: a version goes only
// when it is an ancestor of the head (the prev-version chain), and a member
// only when no surviving version lists it. A tombstone replicates, so a
// version tombstoned here is gone on every node.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <set>

#include "engine/docstore/internal.h"
#include "engine/lake/stores.h"
#include "engine/lake/tables.h"

namespace quorl::docstore {

namespace b = quorl::base;
using nlohmann::json;

const b::Error ErrHealPostponed = b::Error::New("heal postponed: a forked head is held by no reachable peer");

namespace {

b::Result<std::vector<std::string>> liveVersions(repo::Repo& r, std::string_view file) {
  return r.VersionHashes(file);
}

// The members a version's manifest lists; none when it is not held here or
// not a manifest.
std::optional<std::vector<std::string>> versionMembers(repo::Repo& r, const std::string& hash) {
  if (!r.HasBlob(hash)) return std::nullopt;
  auto blob = r.ReadBlob(hash);
  if (!blob) return std::nullopt;
  auto m = lake::ParseManifest(b::AsText(*blob));
  if (!m) return std::nullopt;
  return m->Members;
}

}  // namespace

std::set<std::string> versionAncestors(repo::Repo& r, std::string_view file, const std::string& hash) {
  std::map<std::string, std::vector<std::string>> prev;
  if (auto links = r.PrevVersionLinks(file))
    for (const auto& l : *links) prev[l.FromHash].push_back(l.ToHash);
  std::set<std::string> out;
  std::vector<std::string> todo{hash};
  while (!todo.empty()) {
    std::string h = std::move(todo.back());
    todo.pop_back();
    for (const auto& p : prev[h])
      if (out.insert(p).second) todo.push_back(p);
  }
  return out;
}

b::Result<std::vector<std::string>> liveHeadHashes(repo::Repo& r, std::string_view file) {
  auto all = liveVersions(r, file);
  if (!all) return b::Fail(all.error());
  std::vector<std::string> out;
  for (const auto& h : *all)
    if (r.IsHead(h)) out.push_back(h);
  return out;
}

b::Result<int64_t> mergeCollectionHeads(repo::Repo& r, std::string_view name) {
  const std::string file = CollectionName(name);
  auto heads = liveHeadHashes(r, file);
  if (!heads) return b::Fail(heads.error());
  if (heads->size() < 2) return int64_t(0);

  std::vector<std::string> unreachable;
  for (const auto& h : *heads)
    if (!r.HasBlob(h) && !(lake::fetchManifestFn && lake::fetchManifestFn(r, h))) unreachable.push_back(h);
  if (unreachable.size() == heads->size())
    return b::Failf("no forked head of %s is held by this node or any peer", name);
  if (!unreachable.empty()) {
    // Its author may only be offline: dropping the head would drop that
    // node's writes on every node once the tombstone replicates.
    for (const auto& h : unreachable)
      std::fprintf(stderr, "%s",
                   b::Sprintf("fork-heal %s: forked head %.10s is held by no reachable peer; heal postponed\n", name, h)
                       .c_str());
    return b::Failf("%d of %d forked head(s) of %s unreachable: %w", int64_t(unreachable.size()),
                    int64_t(heads->size()), name, ErrHealPostponed);
  }

  auto base = r.ResolveRef(file);
  if (!base) return b::Fail(base.error());
  std::vector<std::string> ordered{*base}, losers;
  for (const auto& h : *heads)
    if (h != *base) {
      ordered.push_back(h);
      losers.push_back(h);
    }
  std::vector<std::string> members;
  std::set<std::string> seen;
  for (const auto& h : ordered) {
    auto blob = r.ReadBlob(h);
    if (!blob) return b::Failf("forked head %.10s unreadable: %w", h, blob.error());
    auto m = lake::ParseManifest(b::AsText(*blob));
    if (!m) return b::Failf("forked head %.10s is not a manifest", h);
    for (const auto& x : m->Members)
      if (seen.insert(x).second) members.push_back(x);
  }

  const auto raw = latestManifestRaw(r, file);
  repo::TableEntry e;
  e.Name = file;
  e.Members = members;
  e.Indexes = collectionIndexes(r, file);
  e.IxText = collectionIxText(r, file);
  e.TextIndex = collectionTextIndex(r, file);
  if (raw) e.Extra = lake::extrasFrom(*raw);
  e.Guard = true;
  e.Base = *base;
  e.Compacted = false;
  if (json enc = rawValue(raw, "encrypted"); truthy(enc)) {
    e.Encrypted = enc.dump();
  } else {
    auto schema = lake::SchemaForMembers(r, members);
    if (!schema) return b::Failf("schema across forked heads: %v", schema.error());
    e.Schema = *schema;
    auto st = lake::AllStatsForMembers(r, members);
    if (st.Num) {
      e.Stats.emplace();
      for (const auto& [m, cols] : *st.Num) (*e.Stats)[m] = {cols.begin(), cols.end()};
    }
    if (st.Str) {
      e.StrStats.emplace();
      for (const auto& [m, cols] : *st.Str) (*e.StrStats)[m] = {cols.begin(), cols.end()};
    }
  }
  if (auto res = CommitTablesHook(r, {e}); !res) return b::Failf("committing merged head: %w", res.error());
  if (auto st = r.TombstoneFiles(losers); !st)
    return b::Failf("tombstoning %d losing head(s): %w", int64_t(losers.size()), st.error());
  return int64_t(1);
}

b::Result<int64_t> pruneTableHistory(repo::Repo& r, std::string_view stored, int64_t max,
                                     const std::optional<std::set<std::string>>& only) {
  auto head = r.ResolveRef(stored);
  if (!head || head->empty()) return b::Failf("no head manifest for %q", stored);
  auto versions = r.VersionHashes(stored);
  if (!versions) return b::Fail(versions.error());
  std::vector<std::string> old;
  for (auto& h : *versions)
    if (h != *head && (!only || only->contains(h))) old.push_back(std::move(h));
  if (max > 0 && static_cast<int64_t>(old.size()) > max) old.resize(max);
  if (old.empty()) return int64_t(0);
  if (auto st = r.TombstoneFiles(old); !st) return b::Fail(st.error());
  return static_cast<int64_t>(old.size());
}

b::Result<MaintenanceResult> CompactCollectionPrune(repo::Repo& r, std::string_view name) {
  const std::string file = CollectionName(name);
  if (auto h = mergeCollectionHeads(r, name); !h) return b::Failf("merging forked heads: %w", h.error());
  for (int i = 0; i < 3; ++i) {
    auto f = lake::FetchMissingMembers(r, file);
    if (f.Missing == 0 || f.Err) break;
  }
  // The versions this pass reads; only they (and their members) may go.
  auto vs = liveVersions(r, file);
  if (!vs) return b::Fail(vs.error());
  std::map<std::string, std::vector<std::string>> read;
  for (const auto& v : *vs)
    if (auto ms = versionMembers(r, v)) read[v] = std::move(*ms);

  MaintenanceResult out;
  auto folded = DocCompactCapped(r, name);
  if (!folded) return b::Fail(folded.error());
  out.Folded = folded->Members;
  if (!folded->Hash.empty())
    if (auto ms = versionMembers(r, folded->Hash)) read[folded->Hash] = std::move(*ms);

  // A fork that formed during the fold is healed first; one that cannot be
  // healed now keeps everything.
  if (auto h = mergeCollectionHeads(r, name); !h) return b::Failf("merging forked heads: %w", h.error());
  auto head = currentTable(r, file);
  if (!head) return b::Failf("no head manifest after compacting %q", name);
  const std::string headHash = headOf(r, file);
  const auto ancestors = versionAncestors(r, file, headHash);

  std::set<std::string> goVersions;
  for (const auto& [v, _] : read)
    if (v != headHash && ancestors.contains(v)) goVersions.insert(v);
  // Members still listed by a version that stays (the head, or one that
  // arrived during the pass) stay.
  std::set<std::string> kept(head->Members.begin(), head->Members.end());
  auto now = liveVersions(r, file);
  if (!now) return b::Fail(now.error());
  for (const auto& v : *now) {
    if (goVersions.contains(v)) continue;
    if (auto it = read.find(v); it != read.end()) {
      kept.insert(it->second.begin(), it->second.end());
    } else if (auto ms = versionMembers(r, v)) {
      kept.insert(ms->begin(), ms->end());
    } else {
      // A version that cannot be read here may list any member.
      return out;
    }
  }
  std::vector<std::string> dead;
  std::set<std::string> seen;
  for (const auto& [v, ms] : read)
    if (goVersions.contains(v))
      for (const auto& m : ms)
        if (!kept.contains(m) && seen.insert(m).second) dead.push_back(m);
  if (!dead.empty())
    if (auto st = r.TombstoneFiles(dead); !st)
      return b::Failf("tombstoning %d superseded member(s): %w", int64_t(dead.size()), st.error());
  out.Pruned = static_cast<int64_t>(dead.size());
  if (auto p = pruneTableHistory(r, file, 0, goVersions); !p) return b::Failf("pruning manifest trail: %w", p.error());
  return out;
}

HeldCount MembersHeld(repo::Repo& r, std::string_view table) {
  auto man = currentTable(r, lake::TableName(table));
  if (!man) return {};
  if (!man->UnionOf.empty()) man = lake::resolveUnionWith(r, *man, [](repo::Repo& rr) { return lake::LocalTables(rr); });
  HeldCount out;
  out.Total = static_cast<int64_t>(man->Members.size());
  for (const auto& m : man->Members)
    if (r.HasBlob(m)) ++out.Held;
  return out;
}

}  // namespace quorl::docstore
