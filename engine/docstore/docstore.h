// Document collections: lake tables whose manifest is the library file
// "<name>.collection" and whose members are Parquet delta members, one per
// write, each row one version of one document.
//
// Flow of a write: appendDelta passes the rows through the arrival hook,
// writes one member (writeDeltaMember: the built-in Parquet writer for a
// plain collection, the DuckDB program when the manifest asks for index,
// geo, order, field-time or counter columns or encryption), and hands it to
// the collection's group committer. The committer joins the members written
// meanwhile into one guarded manifest version (buildDeltaEntry over the
// resolved member list), sends it to the store's coalescer, which commits
// the versions of several tables in one CommitTables call, and rebuilds and
// retries on a stale base. Every 32nd commit of a collection prunes its
// superseded manifest versions. With QUORL_MEMBER_BATCH on, a member batcher
// first joins the rows of concurrent writes into one member.
//
// Flow of a read: collectionMembers resolves the member list from every
// live manifest version since the newest compacted one (forks are unioned),
// fetching unheld manifests from peers within the listing cap and the miss
// window. The hot-document cache answers reads by id while the member set's
// signature is unchanged.
//
// Files: collections.cpp (names, resolution, caches, pruning, manifest list
// readers), member.cpp (member files, table entries, appendDelta, trail
// pruning), groupcommit.cpp (group commit, member batching, coalescer),
// hotcache.cpp (hot documents). internal.h holds what they share.
//
// Threads: every function may be called from any thread. Process-wide state:
// the manifest version cache (16,384 entries), the head manifest cache
// (250 ms), the committer, batcher and coalescer registries (never shrunk;
// one coalescer thread per store for the life of the process), the commit
// counters of trail pruning, and one hot-document worker per store that
// ends after 5 s without jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/base/base.h"
#include "engine/docquery/docquery.h"
#include "engine/lake/catalog.h"
#include "engine/repo/repo.h"

namespace quorl::docstore {

// A manifest as its top-level keys, each with its value as compact JSON
// text (lake::RawManifest).
using RawManifest = std::map<std::string, std::string>;

// =============================================================== collections

// The library file name of a collection: ".collection" appended unless
// present, then normalised ("main.users" -> "users.collection"). Pure.
std::string CollectionName(std::string_view name);

// The resolved member list of a collection.
struct CollMembers {
  std::vector<std::string> Members;  // member blob hashes, each once, in resolution order
  std::string LatestHash;            // newest manifest version that counted
};

// The members of every manifest version since the newest compacted one, in
// version order (newest first) and manifest order, each once; with
// `localOnly` only those whose blob is held. Unheld manifests are fetched
// through lake::fetchManifestFn (heads first; non-heads only when no version
// was readable), never when over lake::kListingCap, after a compacted
// version was seen, or within the miss window of a failed fetch. None when
// no version can be read; an error only when the versions cannot be listed.
base::Result<std::optional<CollMembers>> collectionMembers(repo::Repo& r, std::string_view name, bool localOnly);
// The newest counting manifest version as raw keys; none when there is
// none or it cannot be read. Answers from a cache entry while the head is
// unchanged and the entry is younger than 250 ms. Never fails.
std::optional<RawManifest> latestManifestRaw(repo::Repo& r, std::string_view name);
// The member list from a fresh head cache entry, else resolved; empty on
// any failure.
std::vector<std::string> cachedCollectionMembers(repo::Repo& r, std::string_view name);
// Tombstones the manifest versions that the head supersedes (older, and
// either older than the newest compacted version at or before the head, or
// naming only members the head names), then the members only they named.
// Returns how many versions were removed; the store's listing or tombstone
// error (with the count when only the member tombstones failed).
base::Result<int64_t> PruneCollectionAncestors(repo::Repo& r, std::string_view name);

// The text entries of the newest manifest's "indexes", "ixText", "ixArr",
// "ixsText" and "textIndex" lists; empty when absent or not a list.
std::vector<std::string> collectionIndexes(repo::Repo& r, std::string_view name);
std::vector<std::string> collectionIxText(repo::Repo& r, std::string_view name);
std::vector<std::string> collectionIxArr(repo::Repo& r, std::string_view name);
std::vector<std::string> collectionTextIndex(repo::Repo& r, std::string_view name);
// Exactly one member, and the newest manifest says "compacted": true.
bool collectionSingleCompacted(repo::Repo& r, std::string_view name);
// The ORDER BY expression of a cluster field: numeric when the field is one
// of "indexes", else its text; nulls last.
std::string clusterOrderExpr(repo::Repo& r, std::string_view name, std::string_view field);
// ", ROW_GROUP_SIZE <g>": the row count / 1024 rounded up to a multiple of
// 2048, at least 2048. Pure.
std::string compactRowGroupSQL(int64_t rows);

// ==================================================== policies and indexes
//
// A collection policy is one named setting of a collection ("primary",
// "unique", "merge", "counters", "cluster", "geoIndex", "indexes", "ttl"),
// stored as a document of the collection "collections.policy" with "_id"
// "<collection file name>|<key>", so it replicates like any document. A
// collection without such a document falls back to the head manifest key of
// the same name; a cleared document means "absent" and does not fall back.
// Policies are keyed by the collection's file name (CollectionName): one set
// on "users" applies to "users.collection" and "main.users" alike.
// Files: policies.cpp.

// Refuses a write to the collection when its "primary" policy names another
// node: "collection %q has a primary: writes go to node %q%s. Write via that
// node's CLI or HTTP API, or demote there with `quorl doc primary
// <collection> --off`." (label: the primary's name, else the first 12
// characters of its id; where: " (host:port)" of the newest known peer with
// that id, else nothing). None when the write may proceed.
base::Status assertWritable(repo::Repo& r, std::string_view coll);
// The policy as a list of texts: from its document (a cleared or
// undecodable value gives the empty list), else the text elements of the
// manifest key's list. Never fails.
std::vector<std::string> policyStrings(repo::Repo& r, std::string_view coll, std::string_view key);
// The policy as a text: from its document (empty unless a text), else the
// manifest key when a text. Never fails.
std::string policyString(repo::Repo& r, std::string_view coll, std::string_view key);
// The unique rule over a batch of documents as the caller gave them (before
// ids are assigned), for each field in order: a document whose value is
// absent, null, an object or a list is exempt, as is one outside the
// field's partial filter; two documents of different ids (a document
// without "_id" differs from every other) sharing a value are refused with
// "unique constraint on %q: value %s appears twice in this batch"; a stored
// document of another id holding the value with "unique constraint on %q:
// value %s already exists (_id %s)". 5 and "5" are different values. The
// stored-document find's error (members not held locally) is returned
// unchanged.
base::Status enforceUnique(repo::Repo& r, std::string_view coll, const std::vector<nlohmann::json>& docs,
                           const std::vector<std::string>& fields);

// ============================================================ delta members

// One document version.
struct DeltaRow {
  std::string ID;      // "_id"
  int64_t Ts = 0;      // "_ts": Unix ms, shared by the rows of one write
  bool Deleted = false;  // "_deleted": a tombstone
  std::string Doc;     // "doc": one JSON object's text holding "_id"
  std::string Fv;      // "_fv": field times of a field-merge collection; empty for none
  std::string Cd;      // "_cd": counter deltas of a counter collection; empty for none
};

// One written member.
struct MemberWrite {
  std::string Added;  // blob hash
  // The "file_add" sub-operation (compact JSON) that records the member in
  // the commit's transaction; empty when it was recorded on its own.
  std::string MemberSub;
  std::vector<repo::SchemaCol> Schema;
  std::map<std::string, std::vector<double>> Num;       // column -> [min, max]
  std::map<std::string, std::vector<std::string>> Str;  // column -> [min, max]
};

// The committer's cache of what building the next entry reads; fresh while
// the collection's head is `Head` and it is younger than 250 ms.
struct DeltaHead {
  std::string Head;
  base::SteadyTime At{};
  CollMembers CM;
  std::optional<RawManifest> Raw;
  std::optional<lake::Manifest> Man;
};

// Writes the rows as one member file of the collection and adds the blob to
// the store (with QUORL_FOLD_MEMBER_ADD on, without an op of its own).
// Rows of a field-merge collection without `Fv` get "{}", likewise `Cd` of
// a counter collection (the caller's rows change). Errors: "collection name
// is empty"; "this collection (indexes, encryption, merge, counters or a
// geo/cluster order) needs DuckDB to write (install the duckdb CLI or set
// QUORL_DUCKDB)"; ErrUndeclaredColumn when a row carries field times or
// counter deltas the manifest has no column for; two index fields sharing a
// column name; the key, writer, DuckDB or import error. The temporary
// folder is removed whatever the outcome.
base::Result<MemberWrite> writeDeltaMember(repo::Repo& r, std::string_view name, std::vector<DeltaRow>& rows);
// Rows carrying "_fv" or "_cd" values that the collection's manifest has no
// column for: never dropped.
extern const base::Error ErrUndeclaredColumn;

// The guarded entry that adds the written members to the collection: the
// resolved members then the added ones, the manifest's list keys and extra
// keys carried, schema checked ("schema mismatch: %v"), statistics of the
// members kept. `head` (may be null) is used when fresh and refilled.
base::Result<repo::TableEntry> buildDeltaEntry(repo::Repo& r, std::string_view name,
                                               const std::vector<MemberWrite>& writes, DeltaHead* head);
// The one entry of every change: arrival hook, member, group commit (or the
// member batcher), trail pruning. Returns the result of the commit that
// carried these rows; its error unchanged.
base::Result<repo::TableResult> appendDelta(repo::Repo& r, std::string_view name, std::vector<DeltaRow> rows);
// Arrival hook, member and entry, nothing committed.
base::Result<repo::TableEntry> prepareDelta(repo::Repo& r, std::string_view name, std::vector<DeltaRow> rows);

// The select-list fragments of the index columns (each column led by ", ").
// Fields are read with the filter compiler's quoted paths (docquery::jpath,
// extractFrom), so a column holds exactly what a filter on the field reads
// from `doc`, whatever characters the field name holds.
std::string ixColsSQL(const std::vector<std::string>& fields);
std::string ixtColsSQL(const std::vector<std::string>& fields);
std::string ixaColsSQL(const std::vector<std::string>& fields);
std::string ixsTextSQL(const std::vector<std::string>& fields);

// Hooks, set once at program start before any write.
// Adds embedding vectors to arriving rows; same rows, same order.
using ArrivalFn = std::function<std::vector<DeltaRow>(repo::Repo&, std::string_view name, std::vector<DeltaRow>)>;
extern ArrivalFn ArrivalEmbed;
// The collection's policy text of `key` ("cluster"); by default
// policyString (the policy document, else the newest manifest's key).
using PolicyStringFn = std::function<std::string(repo::Repo&, std::string_view name, std::string_view key)>;
extern PolicyStringFn PolicyString;
// Called after each successful commit with the entry's member count and the
// manifest's size; does nothing by default (the automatic fold sets it).
using AutoFoldFn = std::function<void(repo::Repo&, std::string_view name, int64_t members, int64_t manifestBytes)>;
extern AutoFoldFn MaybeAutoFold;

// ============================================================ group commit

// Commits one written member through the collection's group committer:
// members written while a commit runs share the next version; each caller
// gets the result of the version carrying its member. Stale bases are
// rebuilt and retried, 21 attempts in all, then ErrStaleBase is returned.
base::Result<repo::TableResult> groupCommit(repo::Repo& r, std::string_view name, const MemberWrite& w);
// Runs fn while no commit of the collection builds or commits; fn must not
// commit through the same collection's group committer.
void pauseCommits(repo::Repo& r, std::string_view name, const std::function<void()>& fn);
// Commits one entry through the store's coalescer (one CommitTables call for
// the entries of several tables gathered within QUORL_COALESCE_WINDOW_MS).
base::Result<repo::TableResult> coalescedCommit(repo::Repo& r, const repo::TableEntry& e);
// Writes and commits the rows through the collection's member batcher.
base::Result<repo::TableResult> batchedPut(repo::Repo& r, std::string_view name, std::vector<DeltaRow> rows);

// The store call the coalescer makes; r.CommitTables unless replaced (tests
// inject failures). Set before any commit runs.
using CommitTablesFn =
    std::function<base::Result<std::vector<repo::TableResult>>(repo::Repo&, const std::vector<repo::TableEntry>&)>;
extern CommitTablesFn CommitTablesHook;

// =============================================== counters, folds and healing

// The counter totals of a counter collection's view: `Ctes` is the run of
// named subqueries (no leading WITH, ending in __cnt: per _id, the sum of
// each counter's increments since the last delete, from the newest fold row
// on); `Patch` the json_object expression that sets every counter of a
// document (joined to __cnt as "c") to its total, 0 when nothing counts.
// Names are quoted and escaped; the result is SQL text. Pure.
struct CounterSQL { std::string Ctes; std::string Patch; };  // the named subqueries ending in __cnt; the patch expression
CounterSQL counterSql(std::string_view view, const std::vector<std::string>& counterFields);

// ========================================================== hot documents

// The signature of the collection's member set (SHA-256 of the sorted
// member hashes joined by line feeds, hex), taken between two equal reads of
// the head; empty when the collection has no members or its head moved
// meanwhile. Take it before the write or query whose documents are filled.
std::string collectionSig(repo::Repo& r, std::string_view name);
// The signature of the member set as of the commit `committed`: empty
// unless that manifest is still the collection's head.
std::string collectionSigAt(repo::Repo& r, std::string_view name, std::string_view committed);
// No "merge", "counters" or "encrypted" value other than null.
bool hotEligible(repo::Repo& r, std::string_view name);

struct HotPair {
  std::string ID;
  std::string Doc;
};
// The cached document under the current signature; empty on a miss.
std::string hotGet(repo::Repo& r, std::string_view name, std::string_view id);
// Queues the documents under `sig` (taken before the write or query that
// produced them; nothing for an empty one or an ineligible collection).
// Waits only while the store's queue (256 jobs) is full.
void hotFill(repo::Repo& r, std::string_view name, std::string_view sig, std::vector<HotPair> pairs);
// Queues the removal of the ids.
void hotEvict(repo::Repo& r, std::string_view name, std::vector<std::string> ids);
// Returns once every job queued before it has been applied; at once when the
// store has no worker or its worker has ended.
void HotFlush(repo::Repo& r);

// =============================================================== documents

// Sort key of a find: a dotted field path, or "_id" / "_ts".
struct SortKey {
  std::string Field;
  bool Desc = false;
};
// Find options: sort keys in order, rows skipped, at most Limit rows (0: no
// limit).
struct FindOpts {
  std::vector<SortKey> Sort;
  int64_t Skip = 0;
  int64_t Limit = 0;
};
// Found documents as JSON texts; Dists only when asked and the rows are
// ordered by a $near or $similar distance (one per document, same order).
struct FoundDocs {
  std::vector<std::string> Docs;
  std::vector<double> Dists;
};

// The one find behind every read: the newest live version of each document
// matching `filter` (null or {} matches all), ordered, skipped and limited.
// A collection with no readable version answers no documents and no error
// before the DuckDB program is looked for. Errors: the filter's compile
// error; "collection %s has %d unheld member(s); fetch them first"; the
// DuckDB runner's error. Thread-safe.
base::Result<FoundDocs> docFindCore(repo::Repo& r, std::string_view coll, const nlohmann::json& filter,
                                    const FindOpts& o, bool withDist);
// docFindCore with only a limit (0: none), without distances.
base::Result<std::vector<std::string>> DocFind(repo::Repo& r, std::string_view coll, const nlohmann::json& filter,
                                               int64_t limit);
// docFindCore with options, without distances.
base::Result<std::vector<std::string>> DocFindOpts(repo::Repo& r, std::string_view coll,
                                                   const nlohmann::json& filter, const FindOpts& o);
// docFindCore with a limit and distances.
base::Result<FoundDocs> DocFindScored(repo::Repo& r, std::string_view coll, const nlohmann::json& filter,
                                      int64_t limit);
// The newest live version of the document with this id; "" when none.
// Answers from the hot-document cache when it can and fills it on a miss.
base::Result<std::string> DocGet(repo::Repo& r, std::string_view coll, std::string_view id);
// How many live documents match.
base::Result<int64_t> DocCount(repo::Repo& r, std::string_view coll, const nlohmann::json& filter);
// Writes a tombstone for every live document that matches, in one write,
// and returns their count (0 writes nothing).
base::Result<int64_t> DocDelete(repo::Repo& r, std::string_view coll, const nlohmann::json& filter);

// Ids in input order and the batch's commit time (Unix ms).
struct PutResult {
  std::vector<std::string> IDs;
  int64_t Ts = 0;
};
// Puts whole documents (JSON objects; the caller's values are not changed):
// ids given or made (24 hex digits), primary and unique policies checked,
// counter and field-merge policies applied, one write with one time stamp.
base::Result<PutResult> DocPutTS(repo::Repo& r, std::string_view coll, std::vector<nlohmann::json> docs);
base::Result<std::vector<std::string>> DocPut(repo::Repo& r, std::string_view coll, std::vector<nlohmann::json> docs);
// Puts JSON object texts as they came (white space removed, member order
// kept), or answers ErrRawFallback with nothing written when the collection
// or a text needs the decoded form.
base::Result<PutResult> DocPutRawTS(repo::Repo& r, std::string_view coll, const std::vector<std::string>& texts);
extern const base::Error ErrRawFallback;  // "raw put: needs the map path"

// A written member and its entry, not committed, and the ids in input order.
struct PreparedDocs {
  repo::TableEntry Entry;
  std::vector<std::string> IDs;
};
// Builds the member and entry of a batch without committing and without
// policies; tsMs 0 takes the current time.
base::Result<PreparedDocs> PrepareDocs(repo::Repo& r, std::string_view coll, std::vector<nlohmann::json> docs,
                                       int64_t tsMs);

struct UpdateResult {
  int64_t Matched = 0;
  int64_t Modified = 0;
  std::string UpsertedID;
};
// Applies update operators (or a replacement) to the first match, or every
// match with `multi`; upserts when nothing matches and `upsert` is set.
// Unchanged documents are not written; the changed ones go in one write.
base::Result<UpdateResult> DocUpdate(repo::Repo& r, std::string_view coll, const nlohmann::json& filter,
                                     const nlohmann::json& update, bool multi, bool upsert);

// A sample of what this node holds: the newest version of each document
// among the held members, and how many members are held of how many.
struct SampleDocs {
  std::vector<std::string> Docs;
  int64_t Local = 0;
  int64_t Total = 0;
};
// Fills `out` (Local and Total also on failure). Errors: "no members held
// locally"; the runner's error. A collection without a version: nothing.
base::Status DocSampleLocal(repo::Repo& r, std::string_view coll, int64_t limit, SampleDocs& out);

// One listed collection.
struct CollInfo {
  std::string Name;  // without ".collection"
  std::string Hash;  // head manifest
  int64_t Members = 0;
  std::vector<std::string> Indexes;
};
// Every collection of the catalogue this node can read, in listing order
// (unheld manifests fetched from peers). Fails only when the catalogue
// cannot be listed.
base::Result<std::vector<CollInfo>> ListCollections(repo::Repo& r);

// " ORDER BY <term>, ..." of the sort keys: index columns of `ctx` by name,
// other fields numerically first, then by text. Pure.
std::string sortSQL(const std::vector<SortKey>& keys, const docquery::FilterCtx& ctx);

// ---- shared read machinery
// Runs `query` over views named `view` (and the statements `extra` first)
// of the members, their keys registered under `key`; the JSON result text
// when jsonOut, else the program's plain output.
base::Result<std::string> runWithViewsKeyedStmts(repo::Repo& r, std::string_view view,
                                                 const std::vector<std::string>& members, std::string_view key,
                                                 const std::vector<std::string>& extra, std::string_view query,
                                                 bool jsonOut);
// Whether reads of these members must take the newest row per id.
bool deltaAware(repo::Repo& r, std::string_view coll, const std::vector<std::string>& members);
// The named subquery "__latest" (or "__dl" form) over `view`.
std::string latestCTEFor(repo::Repo& r, std::string_view coll, std::string_view view,
                         const std::vector<std::string>& members);
// The filter context of a collection: its index columns when `columns`.
docquery::FilterCtx filterCtxFor(repo::Repo& r, std::string_view coll, bool columns);
// The "doc" values of a JSON result text.
base::Result<std::vector<std::string>> parseDocRows(std::string_view out);
// The "doc" and "__dist" values of a JSON result text.
base::Result<FoundDocs> parseScoredRows(std::string_view out);

}  // namespace quorl::docstore
