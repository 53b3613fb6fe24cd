// Extracts of a dataset by a roster of keys, their digests, and refreshes
// that append the matching rows of source files added since the cut.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/lake/storejobs.h"
#include "engine/lake/storeinternal.h"

namespace quorl::lake {

namespace {

using storeinternal::dropTrailingSlashes;

// An extract reads from one root and writes to another in a single statement, so the session needs
// the load statements of both, the first root's before the second's.
std::vector<std::string> bothPreambles(const std::string& a, const std::string& b) {
  std::vector<std::string> out = StoreLoadStmts(a);
  const auto more = StoreLoadStmts(b);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// A row's value as a count, when the result is exactly one row holding a
// number under `key`.
std::optional<int64_t> onlyCount(const std::vector<nlohmann::json>& rows, const char* key) {
  // Any other shape gives nullopt instead of 0, so callers can tell a missing count from a real
  // zero.
  if (rows.size() != 1 || !rows[0].is_object()) return std::nullopt;
  auto v = rows[0].find(key);
  if (v == rows[0].end() || !v->is_number()) return std::nullopt;
  // The number may arrive as a JSON float; it is then cut to a whole number.
  return v->is_number_float() ? int64_t(v->get<double>()) : v->get<int64_t>();
}

// The three lines of an extract or refresh statement.
std::string extractStmt(const ExtractOpts& opts, const std::vector<std::string>& paths, std::string_view out) {
  // The semi join keeps each matching source row once and adds no columns from the roster.
  // union_by_name lets files with differing columns be read together, with NULL where a column is
  // absent. The column is quoted as an identifier and the output path as a string literal; the two
  // are not interchangeable.
  const std::string col = quoteIdent(opts.By);
  return base::Sprintf(
      "COPY (SELECT t.* FROM read_parquet([%s], union_by_name=true) t\n"
      "\t\t SEMI JOIN (%s) f USING (%s) ORDER BY t.%s)\n"
      "\t\t TO %s (FORMAT parquet, COMPRESSION zstd)",
      pathList(paths), keysSource(opts.KeysPath, opts.By), col, col, quoteLiteral(out));
}

// Counts the source rows whose key is asked for.
std::string matchCountSQL(const ExtractOpts& opts, const std::vector<std::string>& paths) {
  // Must keep the same source list, roster and join as extractStmt, or the count no longer
  // describes the rows that statement writes.
  return base::Sprintf(
      "SELECT count(*) AS n FROM read_parquet([%s], union_by_name=true) t SEMI JOIN (%s) f USING (%s)",
      pathList(paths), keysSource(opts.KeysPath, opts.By), quoteIdent(opts.By));
}

}  // namespace

// Builds the roster query by file suffix, matched case-sensitively: "k.csv" is read with its
// header, while "k.CSV" and "k.txt" are read as bare values, one VARCHAR per line. DISTINCT drops
// repeated keys, so counts over this query are counts of different keys.
std::string keysSource(std::string_view keysPath, std::string_view column) {
  const std::string col = quoteIdent(column);
  const std::string path = quoteLiteral(keysPath);
  if (keysPath.ends_with(".parquet")) return base::Sprintf("SELECT DISTINCT %s FROM read_parquet(%s)", col, path);
  if (keysPath.ends_with(".csv")) return base::Sprintf("SELECT DISTINCT %s FROM read_csv(%s)", col, path);
  // The column name is quoted as a literal here because it is a key of the columns struct, not a
  // reference to a column.
  return base::Sprintf("SELECT DISTINCT %s FROM read_csv(%s, header=false, columns={%s: 'VARCHAR'})", col, path,
                       quoteLiteral(column));
}

base::Result<std::string> ExtractPath(const ExtractOpts& opts) {
  // The name becomes a file name beside the data: nothing that leaves the
  // destination or cannot name a manifest later.
  if (auto st = ValidDatasetName(opts.Table); !st) return base::Fail(st.error());
  // Dst "/data/cut/" with table "trips" gives "/data/cut/trips.parquet", with or without the
  // trailing slash.
  return std::string(dropTrailingSlashes(opts.Dst)) + "/" + opts.Table + ".parquet";
}

base::Result<std::string> ExtractSQL(const ExtractOpts& opts, const std::vector<std::string>& paths) {
  auto out = ExtractPath(opts);
  if (!out) return base::Fail(out.error());
  return extractStmt(opts, paths, *out);
}

base::Result<ExtractResult> RunExtract(const std::string& program, const ExtractOpts& opts,
                                       const std::vector<std::string>& paths, bool verify) {
  if (program.empty()) return base::Failf("extracting needs DuckDB");
  auto outPath = ExtractPath(opts);
  if (!outPath) return base::Fail(outPath.error());
  if (InsideRoot(opts.Dst, opts.Src))
    return base::Failf(
        "%s is inside the source %s — the next analyze of the source would sweep the copy in and double-count its "
        "rows",
        opts.Dst, opts.Src);
  const std::string keys = keysSource(opts.KeysPath, opts.By);
  const auto srcPre = StoreLoadStmts(opts.Src);
  // Reads the roster alone before the copy, so a bad key file or column name is reported as such
  // and not as a failed extract, and no output has been started yet.
  if (auto probe = duckJSON(program, srcPre, "SELECT count(*) AS n FROM (" + keys + ")"); !probe)
    return base::Failf(
        "reading keys from %s: no usable %q column. A .csv needs a header naming it, a .parquet needs it as a "
        "column, and any other suffix is read as one bare value per line with no header: %w",
        opts.KeysPath, opts.By, probe.error());
  if (auto w = duckJSON(program, bothPreambles(opts.Src, opts.Dst), extractStmt(opts, paths, *outPath)); !w)
    return base::Failf("extracting: %w", w.error());

  ExtractResult res;
  if (verify) {
    // Counts the matches in the source again rather than in the written file. Without verify
    // RowsMatched keeps its initial value.
    auto rows = duckJSON(program, srcPre, matchCountSQL(opts, paths));
    if (!rows) return base::Failf("verifying: %w", rows.error());
    if (auto n = onlyCount(*rows, "n")) res.RowsMatched = *n;
  }
  // Compares the distinct keys asked for with those present in the written file: a roster of 5
  // keys of which 3 have rows gives 5 and 3. The extract already exists by now, so a failure here
  // does not fail the call.
  auto counts = duckJSON(program, StoreLoadStmts(opts.Dst),
                         base::Sprintf("SELECT (SELECT count(*) FROM (%s)) AS asked, (SELECT count(DISTINCT %s) FROM "
                                       "read_parquet(%s)) AS matched",
                                       keys, quoteIdent(opts.By), quoteLiteral(*outPath)));
  if (counts) {
    auto asked = onlyCount(*counts, "asked");
    auto matched = onlyCount(*counts, "matched");
    // Both numbers are set or neither is, so a report never pairs a real count with an unset one.
    if (asked && matched) {
      res.KeysAsked = *asked;
      res.KeysMatched = *matched;
    }
  }
  return res;
}

// The digest depends on the set of keys, not on how the file lists them: "b", "a", "b" is hashed
// as "a,b". Casting to VARCHAR gives the aggregate text whatever type the column was read as.
base::Result<std::string> KeysDigest(const std::string& program, const std::string& root,
                                     const std::string& keysPath, const std::string& column) {
  auto rows = duckJSON(program, StoreLoadStmts(root),
                       base::Sprintf("SELECT md5(string_agg(k, ',' ORDER BY k)) AS d FROM (SELECT DISTINCT %s::VARCHAR "
                                     "AS k FROM (%s))",
                                     quoteIdent(column), keysSource(keysPath, column)));
  if (!rows) return base::Fail(rows.error());
  // A roster without keys aggregates to NULL, which is not a string, and so gives an empty digest
  // rather than an error.
  if (!rows->empty() && rows->front().is_object())
    if (auto d = rows->front().find("d"); d != rows->front().end() && d->is_string()) return d->get<std::string>();
  return std::string();
}

// Matches files by path and judges change by row count and byte size alone. With a and b at the
// cut, and now a larger b plus c, New holds c, Changed holds b and Missing holds a.
RefreshPlan PlanRefresh(const StoreManifest& extract, const StoreManifest& now) {
  RefreshPlan plan;
  std::unordered_map<std::string, const StoreMember*> cut;
  // The map points into extract.SourceMembers, which must stay unmodified while it is in use. If a
  // path is listed twice, emplace keeps the first entry.
  for (const auto& m : extract.SourceMembers) cut.emplace(m.Path, &m);
  std::unordered_map<std::string, bool> present;
  for (const auto& m : now.Members) {
    present[m.Path] = true;
    auto it = cut.find(m.Path);
    if (it == cut.end())
      plan.New.push_back(m.Path);
    else if (it->second->Rows != m.Rows || it->second->Bytes != m.Bytes)
      plan.Changed.push_back(m.Path);
  }
  for (const auto& m : extract.SourceMembers)
    if (!present.count(m.Path)) plan.Missing.push_back(m.Path);
  return plan;
}

// An empty string means the refresh may go ahead. Changed files are reported before missing ones,
// and New never causes a refusal.
std::string RefreshPlan::Refusal() const {
  if (!Changed.empty())
    return base::Sprintf(
        "%d source file(s) changed since the cut, starting with %s. A refresh only appends rows from NEW files, so "
        "rewritten rows would be carried at their old values. Re-run the full extract.",
        Changed.size(), Changed.front());
  if (!Missing.empty())
    return base::Sprintf(
        "%d source file(s) are gone since the cut, starting with %s. Their rows are still in the extract and a "
        "refresh cannot remove them. Re-run the full extract.",
        Missing.size(), Missing.front());
  return "";
}

// The extract's own statement over the new files alone. COPY writes a whole file, so outPath
// should be a fresh name such as RefreshPath gives, not the existing extract.
std::string RefreshSQL(const ExtractOpts& opts, const std::vector<std::string>& newPaths, std::string_view outPath) {
  return extractStmt(opts, newPaths, outPath);
}

base::Result<int64_t> RunRefresh(const std::string& program, const ExtractOpts& opts,
                                 const std::vector<std::string>& newPaths, const std::string& outPath) {
  if (program.empty()) return base::Failf("refreshing needs DuckDB");
  if (auto w = duckJSON(program, bothPreambles(opts.Src, opts.Dst), RefreshSQL(opts, newPaths, outPath)); !w)
    return base::Failf("refreshing: %w", w.error());
  auto rows = duckJSON(program, StoreLoadStmts(opts.Src), matchCountSQL(opts, newPaths));
  if (!rows) return base::Failf("verifying the refresh: %w", rows.error());
  // Returns the number of matching rows in the new source files, counted after the write; a result
  // without a usable count gives 0.
  return onlyCount(*rows, "n").value_or(0);
}

// The time in the name keeps a refresh apart from the extract and from earlier refreshes beside
// it: table "trips" at 42 gives "trips.refresh-42.parquet".
base::Result<std::string> RefreshPath(const ExtractOpts& opts, int64_t unixNanos) {
  if (auto st = ValidDatasetName(opts.Table); !st) return base::Fail(st.error());
  return base::Sprintf("%s/%s.refresh-%d.parquet", dropTrailingSlashes(opts.Dst), opts.Table, unixNanos);
}

}  // namespace quorl::lake
