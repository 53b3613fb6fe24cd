// Working with a library's tables on this node: bringing their member blobs
// here (on demand and for followed tables), freeing disk (offloading old
// members other nodes hold, collecting blobs nothing names), and answering
// ad-hoc SQL over every table the node can bind as a DuckDB view.
//
// Files: members.cpp (member lists, fetches, follow list, warming),
// housekeep.cpp (offload, blob collection, the holder probe), gateway.cpp
// (the SQL gateway), prepare.cpp (appending a Parquet file as a member).
//
// Threads: every function runs on its caller's task and may be called from
// any thread. The follow lists of all stores share one process-wide lock.
// The hooks below are set once at start, before any call, and only read
// afterwards. Fetches block on the network, one member at a time, each
// bounded by the fleet fetch's memberFetchTimeout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"
#include "engine/lake/duck.h"
#include "engine/repo/repo.h"

namespace quorl::lake {

// ====================================================== member replication

// What a replication always leaves free on the store's volume (512 MiB).
inline constexpr int64_t diskReserveBytes = 536870912;

// The outcome of a member fetch loop: members fetched, members that were not
// held when the call began, and the first failure ("member <10 hex>: …").
struct FetchResult {
  int64_t Fetched = 0;
  int64_t Missing = 0;
  base::Error Err;
};

// Told after each attempted member of ReplicateTableWithin.
struct ReplicateProgress {
  std::string Hash;
  int64_t Index = 0;    // 1 for the first attempt, counting every attempt
  int64_t Missing = 0;  // members missing when the call began
  base::Error Err;      // this attempt's failure, if any
};

// Fetches one member blob into the store. Default: fetchMemberFromFleet.
using ReplicateFetchFn = std::function<base::Status(repo::Repo&, std::string_view hash)>;
extern ReplicateFetchFn replicateFetchFn;
// Free bytes of the volume holding `path`; negative skips the free-space
// test. Default: diskFree.
using DiskFreeFn = std::function<int64_t(const std::string& path)>;
extern DiskFreeFn diskFreeFn;
// Reads a member file once; (bytes read, error). Default: warmBlob.
using WarmBlobFn = std::function<base::Result<int64_t>(const std::string& path)>;
extern WarmBlobFn warmBlobFn;
// The member list of a collection as the document store assembles it
// (every member of its manifest versions from the newest compacted one on,
// once each); none when the name is no collection. Unset until the document
// store installs it: MembersOf then reads a collection like a table, from
// its current manifest.
using CollectionMembersFn =
    std::function<std::optional<std::vector<std::string>>(repo::Repo&, std::string_view name)>;
extern CollectionMembersFn collectionMembersFn;

// Free bytes of the volume holding `path` (statvfs, blocks available to an
// unprivileged user); -1 when it cannot be read.
int64_t diskFree(const std::string& path);
// Reads the file to its end into nothing, so the file cache holds it; the
// bytes read and the read error (0 and the error when it does not open).
base::Result<int64_t> warmBlob(const std::string& path);

// The members of the first listed table named `name`, `name` + ".table" or
// TableName(name), manifests fetched from peers when `fetchManifests`, with
// those of every other head of that name (a fork lists one entry per head),
// each once in listing order; empty on a listing error or when none matches.
std::vector<std::string> membersOfTable(repo::Repo& r, std::string_view name, bool fetchManifests);
// A collection's members when collectionMembersFn knows the name as one,
// else membersOfTable with manifest fetching.
std::vector<std::string> MembersOf(repo::Repo& r, std::string_view name);
// Fetches each hash the store does not hold (HasBlob), in order, with
// replicateFetchFn; a failure does not stop the loop. No cancellation and
// no free-space test.
FetchResult FetchMembers(repo::Repo& r, const std::vector<std::string>& hashes);
// FetchMembers over MembersOf(name).
FetchResult FetchMissingMembers(repo::Repo& r, std::string_view name);
// Fetches the unheld members of the table `name` (or name + ".table" /
// ".collection"), in manifest order, after checking that their catalogued
// lengths fit beside diskReserveBytes. Errors: the listing's, "no table named
// %q", "won't fit here: <need> of missing members, <free> free (<reserve>
// reserve kept)" (nothing fetched), the context's error when it ends between
// members (the first member failure wins over it). `onProgress` may be empty.
FetchResult ReplicateTableWithin(const base::Context& ctx, repo::Repo& r, std::string_view name,
                                 const std::function<void(ReplicateProgress)>& onProgress);

// ========================================================== followed tables

// The follow list lives in <Root>/follow.json: {"tables": [names]}.
// Adds `name` (moved to the end when present) or removes exactly that text,
// and rewrites the file whole under a temporary name, so a crash leaves the
// old list or the new one. An unreadable file counts as an empty list.
base::Status SetFollow(repo::Repo& r, std::string_view name, bool on);
// The stored names, in order; empty when the file is missing or unreadable.
std::vector<std::string> Followed(repo::Repo& r);
// Whether a followed entry names the same table: both normalised (database
// "main" dropped) and stripped of one ".table" or ".collection".
bool IsFollowed(repo::Repo& r, std::string_view name);
// One pass over the follow list: replicate each table and warm it when new
// members arrived; stops between tables when the context ends. Logs
// "follow %s: %d of %d fetched, stopped: %v", "follow %s: %d new member(s)
// fetched", "follow %s: warmed %d member(s), %s". The members fetched.
int64_t FollowTickWithin(const base::Context& ctx, repo::Repo& r, const base::Log& logf);
// The follow loop's period when the node's setting is 0.
inline constexpr base::Duration kFollowEvery = std::chrono::seconds(60);

struct WarmResult {
  int64_t Members = 0;
  int64_t Bytes = 0;
};
// Reads every member of the table held in the local blob directory once
// with warmBlobFn (failures skipped). Errors: the listing's, "no table
// named %q".
base::Result<WarmResult> WarmTable(repo::Repo& r, std::string_view name);

// ============================================================ housekeeping

// A holder recorded at most this long ago (6 h) may take over a member.
inline constexpr int64_t holderFreshMs = 21600000;
// An unreferenced blob file modified within this hour is never collected.
inline constexpr base::Duration GCMinAge = std::chrono::hours(1);

struct OffloadReport {
  int64_t Members = 0;     // members the manifest lists
  int64_t Kept = 0;        // newest members left alone (keep)
  int64_t Evicted = 0;     // local copies deleted
  int64_t Unverified = 0;  // held here, but no fresh holder confirmed it
  int64_t BytesFreed = 0;
};

// Whether the holder serves a full copy of the blob right now, asked over
// the wire. Default: holderServes.
using HolderServesFn = std::function<bool(repo::Repo&, const repo::Holder&, std::string_view hash)>;
extern HolderServesFn holderServesFn;
// Dials the holder's addresses (pinned to its node id on the secure wire
// when it takes it) and asks for the blob: true when one answers the
// blob's handshake and offers every piece. Each address is bounded by
// xfer::ConnectTimeout.
bool holderServes(repo::Repo& r, const repo::Holder& h, std::string_view hash);

// Deletes this node's copies of the table's older members (all but the
// newest `keep`; negative counts as 0) for which a holder recorded within
// holderFreshMs confirms, over the wire, that it serves the blob. Members
// stay in the table; catalogue and holder records are not changed. Errors:
// the listing's, "no table named %q here", "evict <10 hex>: …" (stops at
// once, report so far).
std::pair<OffloadReport, base::Error> Offload(repo::Repo& r, std::string_view name, int64_t keep);
// The same at the given Unix milliseconds.
std::pair<OffloadReport, base::Error> offloadAt(repo::Repo& r, std::string_view name, int64_t keep, int64_t nowMs);

struct GCReport {
  int64_t OnDisk = 0;     // files under the blob directory
  int64_t Live = 0;       // of those, referenced
  int64_t Orphans = 0;    // unreferenced and old enough
  int64_t Bytes = 0;      // size of the orphans
  int64_t Removed = 0;    // orphans deleted
  int64_t Protected = 0;  // member hashes only manifests reference
  int64_t Young = 0;      // unreferenced, modified after the cutoff
  std::vector<std::string> SampleNames;  // first 12 characters of up to five orphans, sorted
};

struct LiveSet {
  std::set<std::string> Hashes;
  int64_t Protected = 0;
};
// Every live catalogue file of every version, and the members of each that
// is a held manifest (at most kListingCap bytes, or typed
// "application/json"). Fails when the catalogue cannot be listed.
base::Result<LiveSet> liveHashes(repo::Repo& r);
// Walks <Root>/blobs in lexical order and counts what no live file or
// manifest names; with `apply` deletes those last modified at or before
// now - GCMinAge. The report comes back with the error too: zeros when the
// live set failed, else the counts reached when "removing <12>: …" stopped it.
std::pair<GCReport, base::Error> GCBlobs(repo::Repo& r, bool apply);
// The same with the cutoff given.
std::pair<GCReport, base::Error> gcBlobsBefore(repo::Repo& r, bool apply, std::filesystem::file_time_type cutoff);

// ================================================================= appends

// A guarded entry that adds one member, and the rows of that member.
struct ParquetFacts;  // stores.h

struct AppendEntry {
  repo::TableEntry Entry;
  int64_t Rows = 0;
};

// None when the batch has as many columns as the table and each batch column
// is a table column of the same type text (order does not matter); else the
// first difference: "batch has %d column(s), table has %d — schema drift;
// …", "batch has column %q which the table does not", "batch column %q is
// %s but the table has %s". Pure.
base::Status schemaCompatible(const std::vector<repo::SchemaCol>& table, const std::vector<repo::SchemaCol>& batch);

// Turns one Parquet file into the entry that appends it to the table
// TableName(target), guarded on the table's current head: the current
// members then the new one, the table's schema (the batch's for a new or
// schemaless table), statistics with the new member's added, the table's
// indexes and text index. The file is imported as a blob and a catalogue
// file under its base name; nothing is committed, and the imported file
// stays in the catalogue, member of no table, when the caller does not
// commit. The file itself is left where it is. Errors: "append needs DuckDB
// (install the duckdb CLI or set QUORL_DUCKDB)"; "batch is not readable as
// parquet: %v"; "%s's current manifest %.10s is not held here and no peer
// offered it; refusing to append over it" (after asking fetchManifestFn);
// "%s is encrypted; an unencrypted batch cannot be appended to it"; the
// schemaCompatible messages; the store's and SchemaForMembers' errors.
// Any thread.
base::Result<AppendEntry> PrepareAppend(repo::Repo& r, std::string_view target, const std::string& parquetPath);
// PrepareAppend of a file whose facts the run that wrote it gave: no
// DuckDB start. The same entry and errors but the first two, except that
// the file is left for the commit to place (PreBlobs) and its catalogue
// record is a sub-operation of the entry (PreSubs), so both land with the
// commit or not at all: the file must stay until the entry is committed
// or dropped.
base::Result<AppendEntry> PrepareAppendWith(repo::Repo& r, std::string_view target, const std::string& parquetPath,
                                            const ParquetFacts& facts);
// The same entry over a member already imported (a rebuild on a new head
// after a stale base); the same errors but the first two. It carries no
// PreSubs or PreBlobs: a member whose file and record were to land with the
// refused commit needs that commit's copied over.
base::Result<repo::TableEntry> appendMember(repo::Repo& r, std::string_view target, std::string_view member);

// ============================================================== SQL gateway

// Rewrites a query before anything else (the decisions service's
// expansion); unset by default. Its error is returned unchanged.
using SQLExpandFn = std::function<base::Result<std::string>(repo::Repo&, std::string_view sql)>;
extern SQLExpandFn SQLExpand;

// Runs one person's query over every bindable table of the library, under
// QueryTimeout(), writing the program's own output (its JSON when `json`,
// its text otherwise) to `out`. The text must be exactly one query by
// DuckDB's parser (else "only one query runs here: …"), and it runs as it
// is: a `limit` above 0 cuts the answer to that many rows. The run is
// sandboxed: it reads only the library's blobs and a folder of its own
// (where DuckDB spills; passed to a later run only when left empty, else
// removed), reaches nothing outside, changes no setting.
// Unheld members of followed tables are fetched first; tables still unheld
// are named on standard error and the query runs without them. Errors: the
// hook's, "DuckDB not found — …", the listing's, the runner's "duckdb: …"
// (which carry the program's refusal or DuckDB's own error).
// Once `cancel` is done (the person has gone, the node stops) the run's
// child is ended and the run fails with "duckdb: the query was stopped: …".
// A query that fails on a listed table not wholly held here fails with
// "%q is listed here but …", carrying an UnheldTable (base::As) that names it.
struct UnheldTable {
  std::string Name;  // the table's name in SQL
};
base::Status SqlRunTo(repo::Repo& r, std::string_view query, bool json, const Writer& out, int64_t limit = 0,
                      const base::Context& cancel = base::Context::Background());
// SqlRunTo into a text.
base::Result<std::string> SqlRun(repo::Repo& r, std::string_view query, bool json, int64_t limit = 0,
                                 const base::Context& cancel = base::Context::Background());
// SqlRun's answer as one JSON object, {"columns":[…],"rows":[[…],…]}: the
// columns' names exactly as DuckDB gives them (a repeated name repeated,
// an empty answer's names too) and each row a list of values in their
// order, numbers with the digits DuckDB printed. A `limit` above 0 makes
// DuckDB produce no more than that many rows.
base::Result<std::string> SqlRunRows(repo::Repo& r, std::string_view query, int64_t limit = 0,
                                     const base::Context& cancel = base::Context::Background());
// Whether a person's text is exactly one query by DuckDB's own parser,
// without binding it: for text that runs elsewhere (a query across nodes).
// One start of the program. Errors: "DuckDB not found — …", the runner's
// "duckdb: …" carrying "only one query runs here: …" or DuckDB's parse
// error.
base::Status CheckOneQuery(std::string_view query);
// CheckOneQuery, answering the query's parse tree as DuckDB serialises it
// (json_serialize_sql: {"error":false,"statements":[{"node":…}]}), unbound:
// what the query reads and calls, by DuckDB's own reading of the text.
base::Result<std::string> ParseQueryTree(std::string_view query);
// Which route a person's query runs for: the library's tables (the SQL
// route and its Parquet export), or one store root's datasets.
enum class QueryRoute { Library, Store };
// The program's allow-list line (AllowListLine) for `program`: the
// functions a person's query may call (those DuckDB's catalogue marks free
// of side effects, and the random generators; not current_setting or
// getvariable) and DuckDB's own catalogue views. Read from DuckDB once per
// program; safe from several threads. Errors: "reading DuckDB's function
// list: %w".
base::Result<std::string> AllowListFor(const std::string& program);
// What the program's verdict on a query says (AllowedLine): the tables it
// reads, and whether the run waits for the rest of its script.
struct QueryVerdict {
  std::vector<std::string> Reads;
  bool Waits = false;
};
// The verdict line read. Errors: the refusal as the program gave it
// ("enable_logging is not allowed here"), "unexpected DuckDB output: no
// verdict on the query".
base::Result<QueryVerdict> ReadVerdict(std::string_view line);
// Whether the query may run by the program's verdict (AllowedLine): every
// function it calls one of the allowed ones, every table function one the
// route needs (generators; for a store, its Parquet files), every table a
// plain name or one of `tables` (the names the run defines); the first
// other is refused by name. One start of the program (two the first
// time). Errors: "DuckDB not found — …", AllowListFor's, the runner's
// "duckdb: …" (a text that is not one query), the refusal.
base::Status AllowQuery(std::string_view query, QueryRoute route, const std::vector<std::string>& tables = {});
// Makes `run` (whose scratch folder `scratch` will receive) decide a
// person's query before anything is listed, fetched or bound for it, in
// the run's own child and in the same request as its run: the script ends
// with `lead` (the output's mode and cut) and the program's check of
// `text` (AllowedQueryLine, `tables` the names the run defines), which runs
// it at once between `prefix` and the suffix `suffixOf` makes of the
// scratch folder's path when it reads nothing else. A query that reads
// other tables waits: `views`, given the names the verdict lists, makes
// what they need, sent with the query's own line. A refusal, or a failure
// of `views`, is the run's error. For the in-process adapter (":inproc:"),
// which has no child, AllowQuery decides first and `views` is asked with
// no names (the query might read any table). Errors: AllowListFor's,
// AllowQuery's, `views`'.
base::Status DecideInRun(Sandboxed& run, const ScratchDir& scratch, const std::string& program,
                         const std::string& text, QueryRoute route, const std::vector<std::string>& tables,
                         const std::string& lead, const std::string& prefix,
                         std::function<std::string(const std::string& scratch)> suffixOf,
                         std::function<base::Result<std::string>(const std::optional<std::set<std::string>>&)> views);
// AllowQuery for the library's route, over the text as the gateway takes
// it (the expansion hook applied): for a person's query that runs elsewhere
// (across the nodes), so that the same list decides there. Errors: the
// hook's, then AllowQuery's.
base::Status AllowLibraryQuery(repo::Repo& r, std::string_view query);
// The query's result as one Parquet file written to `out`, in the same
// sandbox (the file is written in the scratch folder). Unheld tables are
// neither fetched nor reported.
base::Status SqlRunParquetTo(repo::Repo& r, std::string_view query, const Writer& out,
                             const base::Context& cancel = base::Context::Background());

}  // namespace quorl::lake
