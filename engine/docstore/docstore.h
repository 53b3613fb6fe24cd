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
// signature is unchanged; a lookup reuses the signature it worked out while
// this process commits nothing, for at most 50 ms (another process's
// commits to the store are not counted).
//
// Documents: a put gives each document an id, applies the counter and
// field-merge policies, writes canonical text (members in byte order, <>&
// escaped, numbers as doubles) through appendDelta and fills the hot cache;
// a raw put writes JSON texts as they came. A find compiles the filter
// first (an unreadable one is refused on an empty or missing collection as
// on a full one), resolves the members, requires every one to be held and
// runs one DuckDB script: a view over the member files, then the newest
// live row of each id some version of which matches (counter totals merged
// in on counter collections; the index columns kept when every member
// carries them, so the filter reads them). Deletes append
// tombstones; updates read the matches, compute every new version in
// memory and write them in one put or one appendDelta.
//
// Files: collections.cpp (names, resolution, caches, pruning, manifest list
// readers), member.cpp (member files, table entries, appendDelta, trail
// pruning), groupcommit.cpp (group commit, member batching, coalescer),
// hotcache.cpp (hot documents), put.cpp (puts, raw puts, prepared
// batches), read.cpp (the read script, find, get, count, delete, sample,
// listing, the update's read), update.cpp (DocUpdate). internal.h holds
// what they share.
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
#include <optional>
#include <set>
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
// The heads of the collection whose manifest version is not held here
// (another node's write whose manifest no peer handed over, one over the
// listing cap): versions whose documents no read can see. Meant after
// collectionMembers, which tries to fetch them. Empty when the versions
// cannot be listed.
std::vector<std::string> unreadHeads(repo::Repo& r, std::string_view name);
// A read that must see every document refuses when a member or a head's
// manifest is not held here: "collection needs every member local — fetch
// %d missing (%s…)", the unread heads' manifests named first ("manifest
// <hash>"), wrapping ErrMembersNotLocal; none when all are here.
base::Status everyMemberLocal(repo::Repo& r, std::string_view coll, const std::vector<std::string>& members);
// What every refusal of everyMemberLocal wraps, so a caller that can fetch
// the members (or ask a node that holds them) knows the read may succeed.
extern const base::Error ErrMembersNotLocal;
// The newest counting manifest version as raw keys; none when there is
// none or it cannot be read. Answers from a cache entry while the head is
// unchanged and the entry is younger than 250 ms. Never fails.
std::optional<RawManifest> latestManifestRaw(repo::Repo& r, std::string_view name);
// The member list from a fresh head cache entry, else resolved; empty on
// any failure.
std::vector<std::string> cachedCollectionMembers(repo::Repo& r, std::string_view name);
// Tombstones the manifest versions that the head supersedes (ancestors of
// the head along the prev-version chain that are either ancestors of the
// newest compacted version on that chain or name only members the head
// names), then the members only they named. Versions on other branches of
// a fork are never touched.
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
// on "users" applies to "users.collection" and "main.users" alike. The
// policy documents are read whole and cached for the process while the
// policy collection's head is unchanged.
//
// Index definitions are the "indexes" policy (collections without it
// derive theirs from legacy manifest keys); they decide which typed index
// columns the members are to carry, and a full compaction records what they
// carry in the manifest key "materialized".
//
// Files: policies.cpp (policy store, getters, setters, declarations, the
// primary and unique rules), indexes.cpp (definitions, listing, create,
// drop, type sampling). Every function may be called from any thread;
// getters never fail (what cannot be read counts as absent).

// The collection whose documents are the policies of every collection.
inline constexpr std::string_view kPolicyCollection = "collections.policy";

// The component that owns a reserved collection and alone writes it,
// through its own validation ("decisions" for "_quorl_decisions", "ingest"
// for "_kafka_offsets", "policies" for collections.policy, "console" for
// its saved filters, notebooks, store registry and "_quorl_libraries",
// "pipespec" for the pipeline specs in "pipelines", "pipelines" for
// "pipelines.cursors" and "pipelines.cursors.<x>"); empty for every other
// collection. Names are compared as given and as collection file names.
// Generic writes (the console's document routes, ingest) hand a reserved
// collection's documents to its owner's checks or refuse them: a document
// put there by hand would skip those checks and break every later use.
// Pure.
std::string_view ReservedOwner(std::string_view coll);

// Refuses a write to the collection when its "primary" policy names another
// node: "collection %q has a primary: writes go to node %q%s. Write via that
// node's CLI or HTTP API, or demote there with `quorl doc primary
// <collection> --off`." (label: the primary's name, else the first 12
// characters of its id; where: " (host:port)" of the newest known peer with
// that id, else nothing). None when the write may proceed.
base::Status assertWritable(repo::Repo& r, std::string_view coll);
// The policy as a list of texts: from its document (a cleared or
// undecodable value gives the empty list), else the text elements of the
// manifest key's list.
std::vector<std::string> policyStrings(repo::Repo& r, std::string_view coll, std::string_view key);
// The policy as a text: from its document (empty unless a text), else the
// manifest key when a text.
std::string policyString(repo::Repo& r, std::string_view coll, std::string_view key);
// Writes the policy document of `key` with `valueJSON` (JSON text, written
// as given, member order kept), or clears it when none. Refused by the
// primary rule of the collection and of the policy collection; errors of
// the put and "policy value is not JSON: %v".
base::Status setPolicy(repo::Repo& r, std::string_view coll, std::string_view key,
                       const std::optional<std::string>& valueJSON);
// Commits a new version of the collection's manifest: the head's keys with
// the patch applied (key -> JSON text; "null" removes the key), every member
// kept, guarded on the head and rebuilt on a stale base. Refused by the
// collection's primary rule; "unknown collection %q" without a manifest;
// resolution and commit errors.
base::Result<repo::TableResult> declareCollectionMeta(repo::Repo& r, std::string_view coll,
                                                      const std::map<std::string, std::string>& patch);
// declareCollectionMeta, then setPolicy of every key of the patch ("null"
// clears); the first error. The manifest version stays when a policy write
// fails.
base::Status declareCollectionPolicy(repo::Repo& r, std::string_view coll,
                                     const std::map<std::string, std::string>& patch);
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
// Searches the current documents of the given members for a value of
// `field` held twice (values compared as text): "cannot add unique index on
// %q: value %s already appears %s times"; "bad duckdb output: %v"; the key
// lookup's and DuckDB's errors.
base::Status uniqueDuplicates(repo::Repo& r, std::string_view coll, const std::vector<std::string>& members,
                              std::string_view field);

// One index of a collection. Exchanged as a JSON object with the members
// "name", "key", "unique", "partialFilterExpression", "expireAfterSeconds",
// "sparse", "weights", "type" in that order, the optional ones left out
// when false, empty or absent.
struct IndexSpec {
  std::string Name;  // empty on input: the default name
  // The key object as JSON text, its members (field path -> 1, -1, "text"
  // or "2dsphere") in the caller's order.
  std::string Key;
  bool Unique = false;
  // The partial filter's JSON text: limits the unique rule to the documents
  // it matches. None when not given; an empty object given counts as given.
  std::optional<std::string> Partial;
  std::optional<double> Expire;  // expireAfterSeconds: an expiring index (recorded as the "ttl" policy)
  bool Sparse = false;           // recorded and listed only
  std::string Weights;           // JSON object text of a text index's weights; empty for none
  std::string Type;              // "number", "string", "array", or empty until sampled
  bool operator==(const IndexSpec&) const = default;
};
// The JSON text of an index definition (as stored, listed and hashed): compact,
// the key's white space removed and its member order kept, the filter's and
// weights' members in byte order, <, > and & escaped.
std::string indexSpecJSON(const IndexSpec& s);
// Index definitions from JSON text: one object or a list of objects. Errors
// name the member of the wrong type ("index definition: %q must be %s").
base::Result<std::vector<IndexSpec>> ParseIndexSpecs(std::string_view text);

// One member of a key: the field path and its kind ("-1" for a negative
// number, "1" for any other number, a text as itself, "" otherwise).
struct KeyPart {
  std::string Field;
  std::string Kind;
  bool operator==(const KeyPart&) const = default;
};
// The key's members in order (a repeated field twice); empty when the key
// is not a JSON object.
std::vector<KeyPart> keyParts(std::string_view key);
// The key text of the parts: {"status":1,"loc":"2dsphere"}.
std::string keyOf(const std::vector<KeyPart>& parts);
// "<field>_<kind>" of every part joined by "_": a_1_b_-1.
std::string defaultIndexName(std::string_view key);
// The list with the index definition (named by default when unnamed) in place
// of the first index definition of the same name, else appended.
std::vector<IndexSpec> upsertSpec(std::vector<IndexSpec> specs, IndexSpec s);

// Typed index columns, wanted by index definitions or carried by members.
struct MemberCols {
  std::vector<std::string> Num;     // ix_<field>, DOUBLE
  std::vector<std::string> Text;    // ixt_<field>, VARCHAR
  std::vector<std::string> Arr;     // ixa_<field>, JSON[]
  std::vector<std::string> Search;  // folded into ixs_text
  std::string Geo;                  // geolat / geolng
  bool empty() const { return Num.empty() && Text.empty() && Arr.empty() && Search.empty() && Geo.empty(); }
  bool operator==(const MemberCols&) const = default;
};
// The manifest key "materialized": the hash of the index definitions the
// members were rewritten for and the columns they carry.
struct MaterializedRec {
  std::string From;
  MemberCols Cols;
};
// The columns the index definitions want: untyped and "string" scalar fields as
// text, "number" numeric, "array" array; a text index's fields (its weights'
// names sorted, when it has weights) as search; the first 2dsphere field.
// Expiring index definitions, "_id" and "_fts…" fields want nothing.
MemberCols wantedOf(const std::vector<IndexSpec>& specs);
// SHA-256 (hex) of the index definitions sorted by name, one JSON text a line;
// "" for none. Independent of index definition order, key white space and
// filter member order.
std::string specsHash(const std::vector<IndexSpec>& specs);
// The record's JSON text: {"from": ..., "num": [...], ...} (empty lists and
// geo left out).
std::string materializedJSON(const MaterializedRec& m);
// The head manifest's "materialized" record; none when absent, null or not
// decodable.
std::optional<MaterializedRec> materializedOf(const std::optional<RawManifest>& raw);
// Whether members carrying the record hold every wanted column (a numeric
// column serves a wanted text one; search lists compare as multisets).
bool carries(const std::optional<MaterializedRec>& rec, const MemberCols& want);

// The collection's index definitions: the "indexes" policy document (cleared:
// none), else legacyIndexSpecs.
std::vector<IndexSpec> collectionIndexSpecs(repo::Repo& r, std::string_view coll);
// Index definitions derived from the manifest's "indexes", "ixText", "ixArr"
// and "textIndex" lists and the "geoIndex", "unique" and "ttl" policies.
std::vector<IndexSpec> legacyIndexSpecs(repo::Repo& r, std::string_view coll);

// The answer of DocIndexes.
struct IndexListing {
  std::vector<IndexSpec> Specs;
  bool Materialized = false;  // the members carry every wanted column
  bool Pending = false;       // wanted columns the members lack
  int64_t Members = 0;
  int64_t Bytes = 0;                     // total length of the member files
  std::vector<std::string> NotEnforced;  // "<name>: compound unique is recorded, not enforced"
};
// {"indexes": [...] or null, "materialized", "pendingRewrite", "members",
// "bytes", "notEnforced" (left out when empty)}.
std::string indexListingJSON(const IndexListing& l);
// The collection's index definitions and how far its members carry them. A
// collection declared before its first document lists its index definitions as
// pending. Errors: "unknown collection %q"; member resolution's.
base::Result<IndexListing> DocIndexes(repo::Repo& r, std::string_view coll);
// Validates and records the index definitions (a text index replaces another
// text index; a single-field unique index first searches the held documents for
// duplicates unless it has a partial filter, then joins the "unique" policy; an
// expiring one writes the "ttl" policy) and returns every index definition of
// the collection. The first invalid index definition fails the call with its
// message; "indexes" and "unique" are written only when all pass.
base::Result<std::vector<IndexSpec>> DocCreateIndexes(repo::Repo& r, std::string_view coll,
                                                      std::vector<IndexSpec> specs);
// Drops the index definition of that name (the last when several share it),
// takes its field out of "unique" unless another single-field unique index
// still names it, clears "ttl" for an expiring one, and returns the rest.
// Errors: "no index named %q on %s"; the policy writes'.
base::Result<std::vector<IndexSpec>> DocDropIndex(repo::Repo& r, std::string_view coll, std::string_view name);
// Samples (at most 20000 rows of the given members) the value type of every
// untyped scalar index field and stores the types found in the "indexes"
// policy: "array" when any value is a list, "number" when every non-null value
// is a number, else "string". Returns every index definition. Errors: "sampling
// key types: %v", "bad duckdb output: %v", the key lookup's and the policy
// write's.
base::Result<std::vector<IndexSpec>> resolveKeyTypes(repo::Repo& r, std::string_view coll,
                                                     const std::vector<std::string>& members);

// ============================================================ delta members

// The write-path trace on standard error (a line per member write and per
// automatic fold round): on when QUORL_PIPE_TRACE was non-empty at program
// start, then switched only here, never through the environment. Safe from
// any thread; read at each traced event.
void SetPipeTrace(bool on);
bool PipeTraceOn();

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
// Handed the rows the hook returned once the write has stored them (on the
// thread that wrote them, whether or not the write succeeded), so that the
// hook may keep their texts' buffers for its next rows instead of having
// them freed and asking the allocator for them again.
using ArrivalDoneFn = std::function<void(std::vector<DeltaRow>&)>;
extern ArrivalDoneFn ArrivalDone;
// The collection's policy text of `key` ("cluster"); by default
// policyString (the policy document, else the newest manifest's key).
using PolicyStringFn = std::function<std::string(repo::Repo&, std::string_view name, std::string_view key)>;
extern PolicyStringFn PolicyString;
// Called after each successful commit with the entry's member count and the
// manifest's size; maybeAutoFold by default.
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

// ---- the member rewrite that every fold uses

// A member list read between two equal reads of the head.
struct StableRead {
  std::optional<CollMembers> CM;  // none when the collection does not exist
  std::string Head;               // the head both reads saw
};
// Up to 22 attempts (collectionMembers over every member, held or not);
// "collection %q too busy to read a stable member list" when the head moved
// each time; the resolution's error unchanged. The Paused form expects the
// caller to hold pauseCommits; stableCollectionRead takes it itself.
base::Result<StableRead> stableCollectionReadPaused(repo::Repo& r, std::string_view name);
base::Result<StableRead> stableCollectionRead(repo::Repo& r, std::string_view name);

// Manifest keys to set on a rewrite's version; a key mapped to none (or to
// null) is removed. "indexes" and "ixText" set the entry's typed lists.
using ManifestPatch = std::map<std::string, std::optional<nlohmann::json>>;
// Copies the rows that `src` selects (over the view of the folded members:
// `foldMembers`, or every member when none) into one new member and commits
// a compacted, guarded version listing `keepMembers`, the new member, then
// the members that landed meanwhile. The pause is held only around the
// stable read and each of up to 8 retries of a stale base. Errors: "unknown
// collection %q"; "schema mismatch: %v"; "fold lost the collection
// mid-retry: %v"; "fold of %q lost to a concurrent rewrite — retry later"
// (a member it read was folded away elsewhere); the last stale-base error;
// key, copy, import and commit errors unchanged. Nothing is committed on an
// error (a member imported before a failed commit stays an unlisted file).
// Must not be called while holding the collection's pause.
base::Result<repo::TableResult> rewriteCollectionSubset(repo::Repo& r, std::string_view name, std::string_view src,
                                                        std::string_view baseName, std::string_view copyOpts,
                                                        const ManifestPatch& patch,
                                                        const std::optional<std::vector<std::string>>& foldMembers,
                                                        const std::vector<std::string>& keepMembers);
// Every member folded, none kept; "base" names the new member.
base::Result<repo::TableResult> rewriteCollection(repo::Repo& r, std::string_view name, std::string_view src,
                                                  std::string_view baseName, std::string_view copyOpts,
                                                  const ManifestPatch& patch);

// ---- folds

struct CompactSource {
  std::string Src;       // the SELECT of the full fold's member
  std::string RowGroup;  // ", ROW_GROUP_SIZE <n>"
};
// The full fold's source: newest live version of each document (merged
// per field on a field-merge collection; with counter totals and "~ts" in
// _cd on a counter collection), the wanted index and geo columns, ordered
// by latitude or the cluster field.
CompactSource compactSrc(repo::Repo& r, std::string_view name, const MemberCols& want);
// The full fold's manifest patch: typed index lists, "materialized" (when
// anything is wanted or `from` is set), "ixArr", "ixsText", "geoIndex"
// (removed when empty), then `more`.
ManifestPatch rewritePatch(const MemberCols& want, std::string_view from, const ManifestPatch& more);
// Stored rows (versions and tombstones) of the held members; 0 on any failure.
int64_t collectionRowCount(repo::Repo& r, std::string_view name);

struct CompactResult {
  std::string Hash;     // the new manifest version; empty when nothing was folded
  int64_t Members = 0;  // members the collection had (full fold) or members folded
};
// Full fold: every held member into one base member with the columns the
// index definitions want (value types sampled first), recorded as
// "materialized"; the "geoIndex" policy follows the wanted geo field.
// "unknown collection %q"; errors of the sampling, the rewrite and the
// policy write.
base::Result<CompactResult> DocCompact(repo::Repo& r, std::string_view name);
// Folds the members whose file size s has lo <= s < hi when there are at
// least max(minCount, 2); the full fold instead for field-merge, counter and
// geo collections and when nothing would be kept. Members folded (0 when no
// fold was due). "member %.10s is not held here; a partial holder must not
// fold" when a member's file is not on local disk.
base::Result<int64_t> docCompactTier(repo::Repo& r, std::string_view name, int64_t lo, int64_t hi, int64_t minCount);
// Every member under 256 MiB (or not on local disk) folded, larger ones
// kept; the full fold when nothing is kept or for field-merge, counter and
// geo collections; an empty hash when fewer than 2 would fold.
base::Result<CompactResult> DocCompactCapped(repo::Repo& r, std::string_view name);
// After a commit: starts the collection's one automatic fold task (at most
// 8 rounds of young or segment folds) when the version lists
// QUORL_COLL_FOLD_MEMBERS (64) members or more or its manifest is 256 KiB or
// more; returns at once. Fold errors go to standard error as "auto-fold %s:
// %v"; QUORL_PIPE_TRACE adds a line per round.
void maybeAutoFold(repo::Repo& r, std::string_view name, int64_t members, int64_t manifestBytes);
// Whether the collection's last commit wrote a large manifest not yet used
// by a young fold check; the mark is taken out.
bool forced(repo::Repo& r, std::string_view name);

// ---- fork healing and maintenance

// The live versions of a catalogue name that are heads, in query order.
base::Result<std::vector<std::string>> liveHeadHashes(repo::Repo& r, std::string_view file);
// Heals a forked collection into one head: a guarded version on the
// current head listing every head's members (the current head's first),
// then the other heads tombstoned. A head whose manifest neither this node
// nor a reachable peer can give is left alone and the heal postponed (its
// author may be offline; a tombstone would drop its writes everywhere).
// 1 when it changed the heads, else 0. Errors: "forked head %s unreadable:
// %w", "forked head %s is not a manifest", "schema across forked heads:
// %v", "committing merged head: %w", "tombstoning %d losing head(s): %w".
base::Result<int64_t> mergeCollectionHeads(repo::Repo& r, std::string_view name);
// Wrapped by the heal's error when a forked head is unreachable for now.
extern const base::Error ErrHealPostponed;

struct MaintenanceResult {
  int64_t Folded = 0;  // members the capped fold folded
  int64_t Pruned = 0;  // superseded members tombstoned
};
// The maintenance pass: heal, fetch missing members (3 rounds), capped
// fold, heal again, then tombstone the members and versions that the head
// supersedes among those this pass read. Versions that arrive meanwhile
// (and their members) are left alone, and nothing is tombstoned while the
// collection stays forked. Errors: "merging forked heads: %w", the fold's,
// "no head manifest after compacting %q", "tombstoning %d superseded
// member(s): %w", "pruning manifest trail: %w" (the counts so far given in
// the result alongside).
base::Result<MaintenanceResult> CompactCollectionPrune(repo::Repo& r, std::string_view name);
// Tombstones the live versions of `stored` other than its head, oldest
// first, at most `max` (all when 0), and only those among `only` when it is
// given. "no head manifest for %q"; query or tombstone errors. The count.
base::Result<int64_t> pruneTableHistory(repo::Repo& r, std::string_view stored, int64_t max,
                                        const std::optional<std::set<std::string>>& only = std::nullopt);
struct HeldCount {
  int64_t Held = 0;
  int64_t Total = 0;
};
// Members of a table's current manifest (a union resolved over its
// stripes) and how many of them this node holds; 0 and 0 for no table.
HeldCount MembersHeld(repo::Repo& r, std::string_view table);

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
// before the DuckDB program is looked for, after the filter is compiled.
// Errors: the filter's compile error (before any member is looked at);
// everyMemberLocal's (ErrMembersNotLocal); the DuckDB runner's error.
// Thread-safe.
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
// and returns their count (0 writes nothing). Every member must be held
// (the find's error otherwise): a document left in an unheld member would
// outlive the delete.
base::Result<int64_t> DocDelete(repo::Repo& r, std::string_view coll, const nlohmann::json& filter);

// Ids in input order and the batch's commit time (Unix ms).
struct PutResult {
  std::vector<std::string> IDs;
  int64_t Ts = 0;
};
// Puts whole documents (JSON objects; the caller's values are not changed):
// ids given ("_id" as text, numbers in their shortest decimal form) or made
// (24 hex digits), primary and unique policies checked, counter and
// field-merge policies applied, one write with one time stamp, the hot
// cache filled. Errors, with nothing written: the policies' refusals,
// "a document must be a JSON object, not %s", "counter field %q needs a
// finite numeric value", the encoder's, the member write's or the commit's.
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
// Errors, with nothing written: the primary refusal; "counter field %q is
// additive-only — use $inc (declared with doc counter)"; "$inc on counter
// %q needs a finite number"; the read's (unheld members included); the
// first operator error (docquery::ApplyUpdate); the write's.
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
