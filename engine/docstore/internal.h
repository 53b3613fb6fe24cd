// Mechanism shared by the document store's files and its tests.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/docstore/docstore.h"

namespace quorl::docstore {

inline constexpr size_t kVersionCacheMax = 16384;
inline constexpr auto kHeadCacheFresh = std::chrono::milliseconds(250);
inline constexpr int kCommitAttempts = 21;
inline constexpr int64_t kPruneEvery = 32;
inline constexpr size_t kHotDocsMax = 20000;
inline constexpr size_t kHotQueueMax = 256;

// What is remembered of one manifest blob.
struct cachedVersion {
  std::vector<std::string> members;
  bool compacted = false;
  bool skip = false;  // not a collection manifest
};
std::optional<cachedVersion> manifestVersionCached(std::string_view hash);
void cacheManifestVersion(const std::string& hash, cachedVersion v);

// The head's parsed manifest; none on any failure.
std::optional<lake::Manifest> currentTable(repo::Repo& r, std::string_view name);
// The current head of a name; empty on failure.
std::string headOf(repo::Repo& r, std::string_view name);

// Text entries of a raw list key; empty when absent or not a list.
std::vector<std::string> rawTextList(const std::optional<RawManifest>& raw, std::string_view key);
// The value of a raw key as JSON; null when absent or unreadable.
nlohmann::json rawValue(const std::optional<RawManifest>& raw, std::string_view key);
// Present and neither null nor false.
bool truthy(const nlohmann::json& v);

// None when every batch column exists in the table with the same type and
// the counts agree; otherwise the message of the first difference.
base::Status schemaCompatible(const std::vector<repo::SchemaCol>& table, const std::vector<repo::SchemaCol>& batch);

// The idle time after which a hot worker ends (5 s; tests shorten it
// before any worker starts), and whether a worker runs for the store.
extern std::atomic<int64_t> hotIdleMs;
bool hotWorkerRunning(repo::Repo& r);

// Decides, under the collection name as given, whether this commit is a
// 32nd and then prunes (tests count prunes through the result).
bool pruneTrailEvery(repo::Repo& r, std::string_view name, int64_t n);

// The collection's group-commit backlog (queued members, plus one while a
// leader commits), and the requests waiting in the store's coalescer.
int64_t groupBacklog(repo::Repo& r, std::string_view name);
int64_t coalescerPending(repo::Repo& r);
// Members handed to the collection's committer and not yet answered.
int64_t groupArrived(repo::Repo& r, std::string_view name);

// SQL quoting: an identifier in double quotes, a text literal in single
// quotes, the quote character doubled inside.
std::string quoteSQLIdent(std::string_view name);
std::string quoteSQLText(std::string_view s);

}  // namespace quorl::docstore
