// Jobs over an analysed dataset store (stores.h): how well its columns
// prune, re-clustering it by value ranges, copying it file by file,
// extracting the rows of a key roster and refreshing such an extract,
// deleting a dataset, and the object-store request costs of a store query.
//
// Flow of a cluster job (the caller's): Boundaries picks the quantiles of
// the column, RunCluster rewrites the source into hive folders
// "quorl_part=N" under the destination, the caller re-analyses the
// destination (AnalyzeStore), compares row totals, fills the derivation
// fields and writes the manifest; ClusterResult::Verdict words the change.
// A copy is one call (RunCopyStore), which analyses and writes the copy's
// manifest itself. An extract (RunExtract) and a refresh (PlanRefresh,
// RunRefresh) leave the analysis and the derivation fields to the caller as
// well. DeleteStore removes a dataset on disk, or hands an object-store
// prefix to the provider's own command-line tool.
//
// Every name and path put into SQL is quoted (quoteLiteral, quoteIdent,
// pathList); a statement that would carry a line beginning "." (a program
// command) is refused. Deletion takes its target from the caller's root,
// never from fields inside the manifest, which comes from the store and so
// from outside.
//
// Files: storecluster.cpp (prune report, manifest report, boundaries,
// clustering, copying), storeextract.cpp (keys, extract, refresh),
// storedelete.cpp (deletion, the provider tools), storecost.cpp (request
// costs).
//
// Threads: every function runs on its caller's task and may be called from
// several threads at once; each waits for its own child processes. Nothing
// is shared between calls. The callbacks of RunCopyStore run on the
// caller's task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"
#include "engine/lake/stores.h"

namespace quorl::lake {

// ============================================================ prune report

// How well one column prunes: the members with a recorded range for it, and
// the average member range as a fraction of the column's whole range.
struct ColumnPrune {
  std::string Column;
  int64_t Members = 0;
  double Spread = 0;   // in [0, 1]
  std::string Kind;    // "numeric" or "string"

  // Files a point query on the column would read among `total` members:
  // Spread × total, at least 1.
  double Reads(int64_t total) const;
  // "excellent" (reads ≤ 2 % of total), "useful" (≤ 25 %), "weak" (≤ 75 %),
  // else "none — ranges span the table".
  std::string Verdict(int64_t total) const;
  bool operator==(const ColumnPrune&) const = default;
};

// A text bound as a number for range arithmetic: its first 8 bytes as an
// unsigned big-endian integer (zero-padded on the right).
double strKey(std::string_view s);
// The columns of a manifest's statistics, best (smallest Spread) first, ties
// by name. A column seen with numeric ranges keeps the kind "numeric".
std::vector<ColumnPrune> PruneReport(const NumStatsBy& num, const StrStatsBy& str);
// The multi-line report of the rows for `total` members under `label`
// (the no-stats text when there are no rows; the clustering advice when the
// best column spans more than 75 % of the members).
std::string PruneReportText(std::string_view label, int64_t total, const std::vector<ColumnPrune>& rows);

// ============================================================== clustering

// What a cluster job asks for.
struct ClusterOpts {
  std::string Src;    // source root
  std::string Dst;    // destination root
  std::string Table;  // the dataset's name
  std::string By;     // the cluster column
  int64_t Parts = 0;  // parts asked for
};

// The outcome of a cluster job, filled by the caller.
struct ClusterResult {
  std::vector<std::string> Bounds;
  int64_t SrcRows = 0, DstRows = 0;
  std::vector<ColumnPrune> Before, After;  // prune reports of source and destination
  int64_t SrcN = 0, DstN = 0;              // member counts

  // "%s: a point query read %.0f%% of files before (%.0f of %d), %.0f%%
  // after (%.0f of %d)"; "no ranges recorded for %s after the rewrite — it
  // cannot prune" when the destination has no row for the column. A column
  // missing before counts as 100 % of 0 files.
  std::string Verdict(std::string_view column) const;
};

// "" for a row total up to 10,000,000; else " USING SAMPLE %.4f%%" with
// 10^9 ÷ total percent (at least 0.01), about ten million rows.
std::string sampleClause(int64_t rowTotal);
// The boundaries of `parts` equal parts of the column over the files: the
// discrete quantiles at i ÷ parts (i = 1 … parts − 1) in the column's text
// form, consecutive equal ones dropped, so there may be fewer than asked.
// None (no error) for fewer than 2 parts, or when DuckDB gives no list.
// Errors: "choosing boundaries on %s: %w", "no rows to cluster", the
// refusal of a statement carrying a program command.
base::Result<std::vector<std::string>> Boundaries(const std::string& program, const std::string& root,
                                                  const std::string& column, int64_t parts,
                                                  const std::vector<std::string>& paths, int64_t rowTotal);
// The part number of a row: how many boundaries the column's value is at or
// above, compared in the column's own type (each boundary is a text literal
// that DuckDB casts to the column's type); 0 for a null.
std::string bucketExpr(std::string_view column, const std::vector<std::string>& bounds);
// The rewrite: every column (a "quorl_part" column read from the source's
// own folders replaced) plus the part, sorted by the column, written with
// PARTITION_BY quorl_part into hive folders under opts.Dst.
std::string ClusterSQL(const ClusterOpts& opts, const std::vector<std::string>& paths,
                       const std::vector<std::string>& bounds);
// Runs ClusterSQL after the source's and the destination's preambles, with
// no time limit; the program's output. Errors: "clustering needs DuckDB",
// the inside-the-source refusal of RunCopyStore, a statement carrying a
// program command, "rewriting: %w".
base::Result<std::string> RunCluster(const std::string& program, const ClusterOpts& opts,
                                     const std::vector<std::string>& paths, const std::vector<std::string>& bounds);

// ================================================================= copying

// One file of a copy.
struct CopyPlan {
  std::string From;  // the source member's path
  std::string To;    // dst "/" the path relative to the source root (or its file name)
  bool operator==(const CopyPlan&) const = default;
};

// What a copy did. Err is the failure, if any; Files counts the files that
// landed even then.
struct CopyResult {
  int64_t Files = 0;
  int64_t SrcRows = 0, DstRows = 0, DstBytes = 0;
  base::Error Err;
};

// Told after each copied file: (files done, files total).
using CopyProgress = std::function<void(int64_t done, int64_t total)>;
// Asked before the start and before each file; true stops the copy.
using CopyStop = std::function<bool()>;

// The copy of every member of `m` into dst at the same place relative to
// the manifest's root; a member outside that root lands under its file
// name alone.
std::vector<CopyPlan> PlanCopy(const StoreManifest& m, std::string_view dst);
// "COPY (SELECT * FROM read_parquet('<from>', hive_partitioning=false)) TO
// '<to>' (FORMAT parquet, COMPRESSION zstd)": the file as it is, without
// columns taken from its folder names.
std::string CopyStoreSQL(std::string_view from, std::string_view to);
// Copies the dataset file by file (one DuckDB run each, no time limit),
// analyses the copy under the dataset's name, writes its manifest and
// compares row totals. Errors (in Err): "copying a store needs the DuckDB
// CLI — install it or set QUORL_DUCKDB", "%s is inside the source %s — the
// next analyze of the source would sweep the copy in and double-count its
// rows", a member path that would land outside dst, "cancelled after …",
// "creating %s: %w", "copying %s: %w", "analyzing the copy: %w", the
// manifest write's error, and, with the copy's manifest written, "ROW COUNT
// CHANGED: %d in, %d out — the copy is wrong, not slow". Either callback
// may be empty.
CopyResult RunCopyStore(const std::string& program, const StoreManifest& m, const std::string& dst,
                        const CopyProgress& progress, const CopyStop& stop);

// ===================================================== extract and refresh

// What an extract or refresh works on.
struct ExtractOpts {
  std::string Src;       // source root
  std::string Dst;       // destination root
  std::string Table;     // the dataset's name: the output file's name
  std::string By;        // the key column
  std::string KeysPath;  // the keys file
};

struct ExtractResult {
  int64_t RowsMatched = -1;  // source rows whose key is asked for; -1 unverified
  int64_t KeysAsked = 0;     // distinct keys in the keys file
  int64_t KeysMatched = 0;   // distinct keys in the written file
};

// The source's members at the cut against its members now, by path.
struct RefreshPlan {
  std::vector<std::string> New, Changed, Missing;
  // The refusal when Changed (first) or Missing is non-empty; "" when the
  // refresh may proceed.
  std::string Refusal() const;
};

// The distinct keys of a keys file as SQL, by the path's exact suffix:
// ".parquet" (a column named like the key), ".csv" (a header naming it),
// anything else one bare value per line read as text.
std::string keysSource(std::string_view keysPath, std::string_view column);
// "<dst>/<table>.parquet" (dst without trailing "/"). Refuses a table name
// that ValidDatasetName refuses (so none holding "/", "\" or "..").
base::Result<std::string> ExtractPath(const ExtractOpts& opts);
// The extract statement: the source files' rows whose key is in the keys
// file, sorted by the key, to ExtractPath as zstd Parquet. Errors: those of
// ExtractPath.
base::Result<std::string> ExtractSQL(const ExtractOpts& opts, const std::vector<std::string>& paths);
// Writes the extract, then (when `verify`) counts the matching source rows
// independently, then the keys asked and matched (silently 0 when that
// count fails). Errors: "extracting needs DuckDB", the refusals of
// ExtractPath and of a destination inside the source, "reading keys from
// %s: no usable %q column. …: %w", "extracting: %w", "verifying: %w".
base::Result<ExtractResult> RunExtract(const std::string& program, const ExtractOpts& opts,
                                       const std::vector<std::string>& paths, bool verify);
// The MD5 (32 lower-case hex digits) of the distinct keys as text, sorted,
// joined by ","; "" when there are none. DuckDB's failure unchanged.
base::Result<std::string> KeysDigest(const std::string& program, const std::string& root,
                                     const std::string& keysPath, const std::string& column);
// New (in now, not recorded), Changed (recorded with other Rows or Bytes;
// the modification time is not compared), Missing (recorded, gone), each in
// member order.
RefreshPlan PlanRefresh(const StoreManifest& extract, const StoreManifest& now);
// "<dst>/<table>.refresh-<unixNanos>.parquet" (dst without trailing "/"):
// the file a refresh appends. The table name is checked as in ExtractPath.
base::Result<std::string> RefreshPath(const ExtractOpts& opts, int64_t unixNanos);
// The extract statement over the new files, to `outPath`.
std::string RefreshSQL(const ExtractOpts& opts, const std::vector<std::string>& newPaths, std::string_view outPath);
// Appends the new files' matching rows as `outPath`; the appended row count
// (0 when it cannot be read). Errors: "refreshing needs DuckDB",
// "refreshing: %w", "verifying the refresh: %w".
base::Result<int64_t> RunRefresh(const std::string& program, const ExtractOpts& opts,
                                 const std::vector<std::string>& newPaths, const std::string& outPath);

// ================================================================ deletion

struct DeleteReport {
  std::string Root;   // the manifest's root
  int64_t Files = 0;  // its member count
  int64_t Bytes = 0;  // their recorded bytes
  bool Removed = false;
  std::string How;    // "filesystem", "aws cli", "az cli" or "gcloud/gsutil"
  base::Error Err;    // the failure; Root, Files, Bytes and How are set even then
};

// Deletes the dataset of `m` found under `root` (the caller's root, which
// decides what is deleted), or with apply false reports what would go.
// Refused, deleting nothing, when the manifest's root is not `root`, when a
// member is not a Parquet file inside the root (outside "_quorl"), when the
// root is not usable (ValidStoreRoot) or is "/", or when an object-store
// root is a bucket's or container's top, holds "." or ".." elements, or
// wildcard characters. A path: each member file (one already gone is
// fine; "removing %s: %w" stops at the first other failure), then
// "<root>/_quorl" and the directories left empty. An object store: the
// whole prefix through "az storage blob delete-batch", "gcloud storage rm"
// or "gsutil -m rm", or "aws s3 rm" (QUORL_S3_ENDPOINT as --endpoint-url),
// each found on PATH and run from an argument vector; a missing tool is
// "deleting %s needs the … CLI: DuckDB cannot delete objects and quorl holds
// no credentials of its own", on a dry run too.
DeleteReport DeleteStore(std::string_view root, const StoreManifest& m, bool apply);
// Removes every empty directory under `root` (deepest first), then `root`
// itself when empty; directories that still hold something stay.
void pruneEmptyDirs(const std::string& root);

// An Azure address: account (from the host, may be empty), container and
// prefix.
struct AzureAddress {
  std::string Account, Container, Prefix;
  bool operator==(const AzureAddress&) const = default;
};
AzureAddress parseAzureURI(std::string_view root);
// The address's account, else QUORL_AZURE_ACCOUNT trimmed (maybe empty).
std::string azureAccount(std::string_view fromAddress);
// The Google Cloud Storage tool: gcloud (leading "storage"), else gsutil
// (leading "-m"); found false when neither is on PATH.
struct GCSTool {
  std::string Name;
  std::vector<std::string> Lead;
  bool Found = false;
};
GCSTool gcsCLI();
// The path of an executable regular file `name` on PATH; "" when none.
std::string findOnPath(std::string_view name);

// ========================================================== request costs

// Object-store requests of one query, by method, and the bytes moved.
struct CostReport {
  int64_t Gets = 0, Heads = 0, Puts = 0, Other = 0;
  int64_t Bytes = 0;
  int64_t Requests() const { return Gets + Heads + Puts + Other; }
  // "object store: %d request(s) (%s), %s transferred (%d bytes)", or the
  // no-requests sentence when Requests() is 0.
  std::string String() const;
};

// Run after the store's preamble and before the views: DuckDB logs its HTTP
// requests in memory.
std::vector<std::string> CostSetupStmts();
// Run after the query: the log summed per method ("verb,reqs,bytes" lines,
// no header) into the file at `costPath`. Refuses nothing: give it a path
// from NewCostFile.
std::vector<std::string> CostReportStmts(std::string_view costPath);
// A fresh empty file "quorl-uicost-*.csv" (mode 0600) in the system's
// temporary folder; the caller removes it when its request ends.
base::Result<std::string> NewCostFile();
// The cost file summed by method (upper-cased: GET, HEAD, PUT, anything else
// Other); unreadable files and short or malformed lines count nothing.
// Never fails.
CostReport ParseCostReport(const std::string& path);

}  // namespace quorl::lake
