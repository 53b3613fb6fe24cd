// Mechanism shared by the document store's files and its tests.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/docstore/docstore.h"
#include "engine/lake/tables.h"

namespace quorl::docstore {

inline constexpr size_t kVersionCacheMax = 16384;
inline constexpr auto kHeadCacheFresh = std::chrono::milliseconds(250);
inline constexpr int kCommitAttempts = 21;
inline constexpr int64_t kPruneEvery = 32;
inline constexpr size_t kHotDocsMax = 20000;
inline constexpr size_t kHotQueueMax = 256;
// How long a hot-cache lookup uses a collection signature it worked out
// while this process commits nothing: the longest a commit of another
// process to the same store goes unseen by a cached get.
inline constexpr auto kHotSigFresh = std::chrono::milliseconds(50);

// What is remembered of one manifest blob.
struct cachedVersion {
  std::vector<std::string> members;
  bool compacted = false;
  bool skip = false;  // not a collection manifest
};
std::optional<cachedVersion> manifestVersionCached(std::string_view hash);
void cacheManifestVersion(const std::string& hash, cachedVersion v);

// The head's parsed manifest; none on any failure.
using lake::currentTable;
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
using lake::schemaCompatible;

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

// ----------------------------------------------------------- documents

// appendDelta that also hands back the (id, document) pairs as the arrival
// hook left them, for the hot-document cache; `arrived` may be null.
base::Result<repo::TableResult> appendDeltaSeen(repo::Repo& r, std::string_view name, std::vector<DeltaRow> rows,
                                                std::vector<HotPair>* arrived);

// Whether lists and objects nest more than `limit` levels (a scalar is
// level 0), in the value or in a JSON text; neither walk recurses.
bool nestsDeeper(const nlohmann::json& v, int limit);
bool textNestsDeeper(std::string_view text, int limit);
// "document nests deeper than 100 levels" for a document deeper than a
// filter may reach (docquery::kMaxFilterDepth); every write checks it
// before any recursive walk of the document.
base::Status checkDocDepth(const nlohmann::json& doc);

// The canonical document text of a decoded value: compact, members in byte
// order, <>& escaped, every number as the 64-bit float it reads as.
base::Result<std::string> docText(const nlohmann::json& v);

// One raw JSON object text as a stored document: the compacted text (with
// a made "_id" first when it had none) and its id; none when the raw path
// cannot take it. `buf` is reused between calls.
struct RawDoc {
  std::string_view Doc;  // points into buf
  std::string ID;
};
std::optional<RawDoc> rawDocLine(std::string& buf, std::string_view text);
// The JSON text without white space between tokens (strings untouched),
// into `out`.
void compactInto(std::string& out, std::string_view text);

// A decoded document's id: "_id" through jsString when present and not
// null, else 24 new hex digits.
std::string docIDOf(const nlohmann::json& doc);
// The kind of failure a DuckDB message names: the first run of capitalised
// words ending in " Error" before a colon ("Invalid Input Error"), or "".
std::string DuckFailureKind(std::string_view text);

// What one current document looks like to an update.
struct metaRow {
  nlohmann::json doc;
  nlohmann::json fv;  // object, empty when the row has none
  int64_t ts = 0;
};
// The newest live version of each matching document with its field times,
// over the held members; limit 0 for none.
base::Result<std::vector<metaRow>> currentRowsWithMeta(repo::Repo& r, std::string_view name,
                                                       const nlohmann::json& filter, int64_t limit);

// Folds.
inline constexpr int kStableReadAttempts = 22;
inline constexpr int kRewriteRetries = 8;
inline constexpr int kAutoFoldRounds = 8;
inline constexpr int64_t kFoldTier1Bytes = 33554432;
inline constexpr int64_t kFoldTier1MinBytes = 25165824;
inline constexpr int64_t kFoldTier2Count = 32;
inline constexpr int64_t kAutoFoldManifestBytes = 262144;
inline constexpr int64_t kCollFoldMaxBytes = 268435456;
inline constexpr int64_t kCollFoldAfterDefault = 64;
// QUORL_COLL_FOLD_MEMBERS when a decimal integer above 0, else 64.
int64_t collFoldAfter();
// The size of a member's file on local disk; -1 when it is not there. Tests
// replace it to stand for large files.
using MemberSizeFn = std::function<int64_t(repo::Repo&, std::string_view hash)>;
extern MemberSizeFn memberFileSize;
// Whether the collection's automatic fold task runs; waits until no task of
// the store runs.
bool autoFoldRunning(repo::Repo& r, std::string_view name);
void waitAutoFolds(repo::Repo& r);

// The strict ancestors of a version of `file` along live prev-version
// relations; empty when they cannot be read.
std::set<std::string> versionAncestors(repo::Repo& r, std::string_view file, const std::string& hash);

// SQL quoting: an identifier in double quotes, a text literal in single
// quotes, the quote character doubled inside.
std::string quoteSQLIdent(std::string_view name);
std::string quoteSQLText(std::string_view s);

// ----------------------------------------------------------- policies

// One policy document: "_id" "<coll>|<key>", "coll", "key", "value" (any
// JSON; null when cleared), "cleared".
struct PolicyDoc {
  std::string ID;
  std::string Coll;
  std::string Key;
  std::string Value;  // the value's compact JSON text, member order kept
  bool Cleared = false;
};
// Policy documents by "<collection file name>|<key>" (the collection part
// of each "_id" normalised by CollectionName).
using PolicyTable = std::unordered_map<std::string, PolicyDoc>;

// The "_id" of a collection's policy: the file name, "|", the key.
std::string policyID(std::string_view coll, std::string_view key);
// The head manifest hash of the policy collection; empty when none.
std::string policyHeadOf(repo::Repo& r);
// Every policy document, from the cache while the policy collection's head
// is unchanged; none when there is no policy collection or it cannot be read
// (the cache then stays as it was). Never capped.
std::shared_ptr<const PolicyTable> loadPolicies(repo::Repo& r);
// Whether a policy document exists for the collection and key, and its
// value's JSON text (none when cleared). Never one for the policy
// collection itself or "subscribers.grants".
struct PolicyLookup {
  bool found = false;
  std::optional<std::string> value;
};
PolicyLookup policyValue(repo::Repo& r, std::string_view coll, std::string_view key);
// The policy's value decoded with member order kept: the document's (none
// when cleared or null), else the manifest key's when present and not null.
std::optional<nlohmann::ordered_json> policyObject(repo::Repo& r, std::string_view coll, std::string_view key);

// A collection's primary: the only node that may write it.
struct PrimarySpec {
  std::string Node;  // node id
  std::string Name;  // node name, for messages
};
// The "primary" policy; none when it does not decode or names no node.
std::optional<PrimarySpec> collectionPrimarySpec(repo::Repo& r, std::string_view coll);

}  // namespace quorl::docstore
