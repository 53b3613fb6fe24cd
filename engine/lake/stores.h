// Dataset stores: Parquet datasets that stay where they lie (a local
// directory, or a prefix of an S3-compatible, Google Cloud Storage or Azure
// object store), described by a store manifest written into the store
// itself at "<root>/_quorl/<name>.manifest.json" with a ".stamp" beside it
// (the SHA-256 of the manifest's JSON text). Also the footer statistics and
// schemas of Parquet members that table manifests record.
//
// Flow: AnalyzeStore lists a root's Parquet files, reads their sizes, row
// counts, partition values, per-column ranges (StatsForPathsIn) and the
// schema from the footers through the DuckDB program, 400 files per run,
// and WriteStoreManifest writes the result and its stamp. LoadStoreManifests
// reads a root's manifests back; StaleIn tells which members changed since.
// A store query (PlanStoreQuery, RunStoreQuery) makes each dataset a view
// over only the members whose recorded ranges can satisfy the query's WHERE
// condition; MirrorCoverage compares a dataset's rows with the library table
// of the same name.
//
// Everything that reaches an object store goes through the DuckDB program
// after the root's access preamble (StoreLoadStmts); the engine holds no
// object-store credential. Every name and path put into SQL is quoted:
// texts between single quotes with "'" doubled, identifiers between double
// quotes with '"' doubled. A dataset name becomes a file name, so names
// holding "/", "\", "..", quotes or other punctuation are refused
// (ValidDatasetName).
//
// Files: memberstats.cpp (footer statistics, schemas), storeio.cpp (roots,
// preamble, quoting, manifest format, reading, writing, staleness),
// analyze.cpp (listing, per-file metadata, analysis), storequery.cpp (WHERE,
// pruning, views, the query run), mirrorcoverage.cpp (coverage and its
// cache). Jobs over an analysed store (prune report, clustering, copying,
// extract and refresh, deletion, request costs) are in storejobs.h.
//
// Threads: every function runs on its caller's task and may be called from
// several threads at once; each waits for its own DuckDB children. The only
// shared state is the mirror-coverage cache, behind its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"
#include "engine/lake/duck.h"
#include "engine/lake/sqlhelp.h"
#include "engine/repo/repo.h"

namespace quorl::lake {

// ======================================================== member statistics

// Text bounds longer than this many bytes are not recorded.
inline constexpr size_t StrStatMax = 128;
// Files per footer query.
inline constexpr size_t statsChunk = 400;

// member key (blob hash or file path) -> column -> [min, max].
using NumStatsBy = std::map<std::string, NumStats>;
using StrStatsBy = std::map<std::string, StrStats>;

// Numeric and text ranges of a set of members; either is none when the
// call gives none (see each function).
struct MemberStats {
  std::optional<NumStatsBy> Num;
  std::optional<StrStatsBy> Str;
};

// The ranges of the members among `hashes` held on local disk, keyed by
// hash (a blob only in the tier is left out, not brought back). Each map
// is none when it would be empty. Never fails.
MemberStats AllStatsForMembers(repo::Repo& r, const std::vector<std::string>& hashes);
// The ranges of Parquet files keyed by path, one DuckDB run per 400 files
// after the root's preamble (empty root: none). Numeric columns (and
// timestamps, as epoch seconds) give numbers; a text column whose bounds are
// not numbers gives texts of at most StrStatMax bytes. Both maps exist
// (maybe empty) unless `program` or `paths` is empty, when both are none. A
// batch that DuckDB cannot read adds nothing; never fails.
MemberStats StatsForPathsIn(const std::string& program, const std::string& root,
                            const std::vector<std::string>& paths);
// What the run that writes a Parquet file learns of it before it ends: its
// rows, its columns as DESCRIBE gives them, and its footer statistics as
// StatsForPathsIn gives them for the file's path.
struct ParquetFacts {
  int64_t Rows = 0;
  std::vector<repo::SchemaCol> Schema;
  NumStats Num;
  StrStats Str;
};
// Runs `stmts` (which write the Parquet file at `path`), then reads the
// file's facts, in one start of the program. Errors: the runner's (of any
// statement), "unexpected DuckDB output: %s".
base::Result<ParquetFacts> writeAndDescribe(const std::string& program, const std::vector<std::string>& stmts,
                                            const std::string& path);
// The common schema of the held members (the first one described gives it;
// those that cannot be described are skipped). Fails only with a mismatch:
// "member %s has column \"%s\" missing from %s", "member %s column \"%s\" is
// %s but %s has %s — CAST to align", "member %s is missing column \"%s\""
// (members as their first 10 hash characters). No DuckDB: empty, no error.
base::Result<std::vector<repo::SchemaCol>> SchemaForMembers(repo::Repo& r, const std::vector<std::string>& hashes);

// ============================================================ store roots

// An object-store address: "://" after the first character, and not a
// "file://" root.
bool IsURI(std::string_view root);
// "az://", "azure://", "abfss://", "abfs://" roots.
bool IsAzureURI(std::string_view root);
// "gs://" roots.
bool IsGCSURI(std::string_view root);
// With trailing "/" removed from both: equal, or dst begins with src "/".
bool InsideRoot(std::string_view dst, std::string_view src);
// A URI without one trailing "/"; a path cleaned lexically.
std::string StoreDatasetRoot(std::string_view root);
// Trimmed, non-empty, and a URI or an absolute path.
bool ValidStoreRoot(std::string_view root);

// "azure" for Azure roots, "gcs" for "gs://" roots, else "s3".
std::string storeSecretType(std::string_view root);
// "INSTALL azure; LOAD azure;" for Azure roots, else the same with httpfs.
std::string storeExtStmts(std::string_view root);
// The access preamble: none for a path; for a URI ".output /dev/null", the
// extension statement, QUORL_STORE_INIT (trimmed) when set or else
// "CREATE SECRET IF NOT EXISTS quorl_store (TYPE <type>, PROVIDER
// credential_chain);", and ".output".
std::vector<std::string> StoreLoadStmts(std::string_view root);

// SQL text literal: '…' with "'" doubled.
std::string quoteLiteral(std::string_view s);
// SQL identifier: "…" with '"' doubled.
std::string quoteIdent(std::string_view s);
// The paths as text literals joined by "," without spaces.
std::string pathList(const std::vector<std::string>& paths);

// The error for a dataset name that cannot name a manifest file or a view
// plainly: empty, holding "..", or any character but ASCII letters, digits,
// "_", "-", ".", inner spaces and non-ASCII (UTF-8) bytes. None when usable.
base::Status ValidDatasetName(std::string_view name);

// ========================================================= store manifests

// One Parquet file of a dataset.
struct StoreMember {
  std::string Path;   // "path": local path as listed, or the full URI
  int64_t Bytes = 0;  // "bytes": file size, or summed compressed column chunks
  int64_t Rows = 0;   // "rows" (omitted when 0)
  int64_t MTime = 0;  // "mtime": Unix seconds (omitted when 0; 0 for URIs)
  std::string Part;   // "part": the file's "quorl_partition" value (omitted when empty)
  bool operator==(const StoreMember&) const = default;
};

// The manifest of one dataset. Keys are written in this order; the ones
// marked (omitted) are left out when empty or zero.
struct StoreManifest {
  int64_t QuorlStore = 1;             // "quorlStore"
  std::string Name;                   // "name"
  std::string Root;                   // "root": as the analysis received it
  int64_t Created = 0;                // "created": Unix seconds
  std::vector<StoreMember> Members;   // "members": never omitted
  NumStatsBy Stats;                   // "stats" (omitted)
  StrStatsBy StrStats;                // "strStats" (omitted)
  std::vector<repo::SchemaCol> Schema;  // "schema" (omitted)
  int64_t Rows = 0;                   // "rows" (omitted)
  std::string Derivation;             // "derivation" (omitted): "cluster" or "extract"
  std::string SourceRoot;             // "sourceRoot" (omitted)
  std::string SourceName;             // "sourceName" (omitted)
  int64_t SourceRows = 0;             // "sourceRows" (omitted)
  std::string ExtractBy;              // "extractBy" (omitted)
  std::vector<StoreMember> SourceMembers;  // "sourceMembers" (omitted)
  std::string KeysPath;               // "keysPath" (omitted)
  std::string KeysDigest;             // "keysDigest" (omitted)

  // Member paths that changed since the analysis, in member order:
  // StaleIn with the program DuckdbBinary finds.
  std::vector<std::string> Stale() const;
  // Local root: a member is stale when it cannot be stat'ed, its size
  // differs, or MTime is set and differs. URI root (needs a program, else
  // nothing is stale): gone from a fresh non-empty listing, or its row count
  // or footer size differs from a recorded non-zero one. Never fails.
  std::vector<std::string> StaleIn(const std::string& program) const;
  // The dataset in a few lines: files, bytes, rows, root, average file
  // size, then the prune report of its columns (storejobs.h).
  std::string Report() const;
};

// The manifest's JSON text: two-space indentation, keys as above, map keys
// in byte order, shortest round-trip numbers, no final line break. Fails
// only on a value JSON cannot hold (NaN, infinities).
base::Result<std::string> EncodeStoreManifest(const StoreManifest& m);
// A manifest from JSON text; JSON and type errors are returned as they are.
base::Result<StoreManifest> DecodeStoreManifest(std::string_view text);
// The stamp of a manifest's JSON text: 64 lower-case hex digits of its
// SHA-256.
std::string manifestStamp(std::string_view jsonText);

// "<root>/_quorl/<name>.manifest.json" (one trailing "/" of a URI dropped).
std::string StoreManifestPath(std::string_view root, std::string_view name);
// The manifest path followed by ".stamp".
std::string StoreStampPath(std::string_view root, std::string_view name);

// Builds a dataset's manifest (does not write it). Errors: "analyze needs
// DuckDB (install the duckdb CLI or set QUORL_DUCKDB)", the name's refusal,
// a listing error, "no parquet files under %s". Metadata that cannot be
// read is recorded as zero or absent.
base::Result<StoreManifest> AnalyzeStore(const std::string& program, const std::string& root,
                                         const std::string& name);
// Writes the manifest and then its stamp; the manifest's path. A local
// manifest replaces the old one in one rename (crash-safe); a URI one is
// one object write through DuckDB ("writing %s: %w"). A stamp failure is
// "writing %s's stamp: %w" and leaves the manifest written.
base::Result<std::string> WriteStoreManifest(const StoreManifest& m);
// One manifest. A URI needs DuckDB ("reading a manifest from a store URI
// needs DuckDB"; "reading %s: %v" when the read fails).
base::Result<StoreManifest> ReadStoreManifest(const std::string& path);
// Every readable manifest of a root, sorted by name; unreadable ones are
// skipped. Fails when there is none (the messages name the remedy).
base::Result<std::vector<StoreManifest>> LoadStoreManifests(const std::string& root);

// ============================================================ store queries

// The members of one dataset that a query must read.
struct StoreScan {
  std::string Name;
  std::vector<std::string> Paths;  // kept, in member order
  int64_t Total = 0;               // all members
  int64_t Rows = 0, TotalRows = 0;
  int64_t Bytes = 0, TotalBytes = 0;
};

// The query's first top-level WHERE condition (trailing ";" removed), ""
// when there is none.
std::string WhereOf(std::string_view query);
// The members whose recorded ranges can satisfy every condition of the
// WHERE text; all of them when it gives no condition (one holding "or"
// anywhere never does). Never fails.
StoreScan PlanStoreScan(const StoreManifest& m, std::string_view where);
// "CREATE OR REPLACE VIEW <name> AS SELECT * FROM read_parquet([<paths>],
// union_by_name=true);", or without the union when `oneSchema` (the
// members share one schema: MembersShareSchema); with no path a view with
// no rows typed from the schema, or "… AS SELECT NULL WHERE false;"
// without one. The name is quoted as an identifier.
std::string StoreViewStmt(std::string_view name, const std::vector<std::string>& paths,
                          const std::vector<repo::SchemaCol>& schema, bool oneSchema = false);
// Whether the Parquet files at `paths`, members of the local root `root`,
// all have the first one's schema (its columns in its order, of its
// types), so that a plain read of them gives what a union by name gives:
// true for one file or none; false for an object store's root, a path
// outside the root or not a regular file, a file the program cannot read,
// and files that differ. Each file's schema is kept while the file's state
// is unchanged (as the manifests are); files not seen so are read in one
// run of `program` that may read nothing but the root.
bool MembersShareSchema(const std::string& program, const std::string& root, const std::vector<std::string>& paths);

// Runs the statements, then the sandbox (files only under `roots` and the
// run's own scratch folder, nothing else outside, settings locked), then a
// person's `query` (exactly one query by DuckDB's parser, else "only one
// query runs here: …"; run as it is, a `limit` above 0 cutting its answer
// to that many rows), then the post statements, through the DuckDB program
// under QueryTimeout(), its standard output going to `out` (a JSON array of
// rows when `json`). Before anything runs, the query must pass AllowQuery
// for a store (tables.h), `tables` being the datasets' view names: what it
// calls and reads is refused by name otherwise. Errors: "a store query
// needs DuckDB (install the duckdb CLI or set QUORL_DUCKDB)", the refusal,
// the runner's "duckdb: " errors. Once `cancel` is done the run stops as
// runDuckStream's does.
base::Status RunStoreQuery(const std::vector<std::string>& stmts, std::string_view query, bool json,
                           const Writer& out, const std::vector<std::string>& post,
                           const std::vector<std::string>& roots = {}, int64_t limit = 0,
                           const std::vector<std::string>& tables = {},
                           const base::Context& cancel = base::Context::Background());

// Whether `root` (normalised) may be read and written for a person: a
// local root must be an existing folder (symbolic links followed) that is
// neither the file system's root nor `dataDir` (the node's own data), nor
// above it or inside it; an object-store root only when an object store is
// configured (QUORL_STORE_INIT), since reaching it otherwise would only make
// DuckDB install an extension from the network. With `toBeMade`, a local
// folder that does not exist yet passes when it would lie in a usable place
// (a job's target). None when usable; else an error saying why, in words a
// person can act on.
base::Status CheckStoreRoot(std::string_view root, std::string_view dataDir, bool toBeMade = false);

// A query over every dataset of a root, ready to run.
struct StoreQuery {
  std::vector<std::string> Stmts;  // the root's preamble, then one view per dataset
  std::string Query;               // the query, trailing ";" removed; RunStoreQuery with limit 500
  std::vector<StoreScan> Scans;    // one per dataset, by name
  int64_t FilesRead = 0;           // kept members over all datasets
  int64_t FilesTotal = 0;          // all members over all datasets
};
// Plans a user's query over the datasets of `root`: the manifests, each
// dataset's pruned view, the query. Fails when the manifests cannot be
// loaded, or a manifest's paths would put a line beginning "." into a view
// statement.
base::Result<StoreQuery> PlanStoreQuery(const std::string& root, std::string_view query);

// ========================================================== mirror coverage

// A dataset compared with the library table of the same name.
struct Coverage {
  std::string Table;         // "table": the dataset's (and table's) name
  int64_t TableRows = 0;     // "tableRows": rows in held table members
  int64_t TableMembers = 0;  // "tableMembers": distinct members of the table
  int64_t Unheld = 0;        // "unheld": members whose content is not held here
  int64_t DatasetRows = 0;   // "datasetRows": the manifest's rows
  double Percent = 0;        // "percent": DatasetRows / TableRows * 100 (0 without rows)
  int64_t Stripes = 0;       // "stripes" (omitted when 0): a union's stripe tables
};
// The coverage of the manifest's dataset; none when the store or manifest is
// absent, the name is empty, or the table cannot be resolved or read.
// Row counts are cached per table and version (its head, or its stripes'
// heads) for the process. Never fails.
std::optional<Coverage> MirrorCoverage(repo::Repo* r, const StoreManifest* m);
// The coverage as compact JSON, keys in the order above.
std::string CoverageJSON(const Coverage& c);

}  // namespace quorl::lake
