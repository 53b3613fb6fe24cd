// Footer statistics and schemas of Parquet members. Only footers are read
// (parquet_metadata, DESCRIBE), never row data; statistics cost one DuckDB
// run per statsChunk files.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/lake/stores.h"

namespace quorl::lake {

namespace {

namespace b = quorl::base;

// The local blob file of a hash, built directly so that a tiered blob is not
// brought back just to read its footer.
std::string localBlobPath(repo::Repo& r, std::string_view hash) { return r.BlobPath(hash); }

// One footer query over a batch of paths: per file and column the folded
// numeric bounds (numbers, or timestamps as epoch seconds) and the text
// bounds.
std::string statsQuery(const std::vector<std::string>& batch, size_t from, size_t to) {
  std::vector<std::string> part(batch.begin() + from, batch.begin() + to);
  return "SELECT file_name AS f, path_in_schema AS col,\n"
         "  min(coalesce(TRY_CAST(stats_min_value AS DOUBLE),\n"
         "               epoch(TRY_CAST(stats_min_value AS TIMESTAMP)))) AS mn,\n"
         "  max(coalesce(TRY_CAST(stats_max_value AS DOUBLE),\n"
         "               epoch(TRY_CAST(stats_max_value AS TIMESTAMP)))) AS mx,\n"
         "  min(stats_min_value) AS smn, max(stats_max_value) AS smx\n"
         "FROM parquet_metadata([" +
         pathList(part) +
         "])\n"
         "WHERE type IN ('INT32','INT64','FLOAT','DOUBLE','BYTE_ARRAY') AND stats_min_value IS NOT NULL\n"
         "GROUP BY 1, 2";
}

// One row of statsQuery into `out` (both maps present): numeric bounds when
// both are numbers, else text bounds of at most StrStatMax bytes.
void addStatsRow(MemberStats& out, const nlohmann::json& row) {
  auto f = row.find("f");
  auto col = row.find("col");
  if (f == row.end() || col == row.end() || !f->is_string() || !col->is_string()) return;
  const std::string file = f->get<std::string>();
  const std::string c = col->get<std::string>();
  auto mn = row.find("mn"), mx = row.find("mx");
  if (mn != row.end() && mx != row.end() && mn->is_number() && mx->is_number()) {
    (*out.Num)[file][c] = {mn->get<double>(), mx->get<double>()};
    return;
  }
  auto smn = row.find("smn"), smx = row.find("smx");
  if (smn != row.end() && smx != row.end() && smn->is_string() && smx->is_string()) {
    const auto& lo = smn->get_ref<const std::string&>();
    const auto& hi = smx->get_ref<const std::string&>();
    if (lo.size() <= StrStatMax && hi.size() <= StrStatMax) (*out.Str)[file][c] = {lo, hi};
  }
}

// A column list as DESCRIBE gives it (column_name, column_type per row);
// none when a row lacks either.
std::optional<std::vector<repo::SchemaCol>> describedColumns(const nlohmann::json& rows) {
  std::vector<repo::SchemaCol> cols;
  for (const auto& row : rows) {
    if (!row.is_object()) return std::nullopt;
    auto n = row.find("column_name"), t = row.find("column_type");
    if (n == row.end() || t == row.end() || !n->is_string() || !t->is_string()) return std::nullopt;
    cols.push_back({n->get<std::string>(), t->get<std::string>()});
  }
  return cols;
}

}  // namespace

MemberStats StatsForPathsIn(const std::string& program, const std::string& root,
                            const std::vector<std::string>& paths) {
  MemberStats out;
  if (program.empty() || paths.empty()) return out;
  out.Num.emplace();
  out.Str.emplace();
  const std::vector<std::string> pre = StoreLoadStmts(root);
  for (size_t from = 0; from < paths.size(); from += statsChunk) {
    const size_t to = std::min(paths.size(), from + statsChunk);
    auto rows = duckJSON(program, pre, statsQuery(paths, from, to));
    if (!rows) continue;
    bool objects = true;
    for (const auto& row : *rows) objects = objects && row.is_object();
    if (!objects) continue;
    for (const auto& row : *rows) addStatsRow(out, row);
  }
  return out;
}

MemberStats AllStatsForMembers(repo::Repo& r, const std::vector<std::string>& hashes) {
  std::vector<std::string> paths;
  std::unordered_map<std::string, std::string> hashOf;
  for (const auto& h : hashes) {
    // A blob held only in the tier has no local file: listed, it would make
    // DuckDB refuse the whole batch and cost the other members their ranges.
    if (!r.HasBlobLocal(h)) continue;
    std::string p = localBlobPath(r, h);
    if (p.empty() || hashOf.count(p)) continue;
    hashOf[p] = h;
    paths.push_back(std::move(p));
  }
  MemberStats byPath = StatsForPathsIn(DuckdbBinary(), "", paths);
  MemberStats out;
  if (byPath.Num) {
    NumStatsBy m;
    for (auto& [p, cols] : *byPath.Num)
      if (auto it = hashOf.find(p); it != hashOf.end()) m[it->second] = std::move(cols);
    if (!m.empty()) out.Num = std::move(m);
  }
  if (byPath.Str) {
    StrStatsBy m;
    for (auto& [p, cols] : *byPath.Str)
      if (auto it = hashOf.find(p); it != hashOf.end()) m[it->second] = std::move(cols);
    if (!m.empty()) out.Str = std::move(m);
  }
  return out;
}

base::Result<std::vector<repo::SchemaCol>> SchemaForMembers(repo::Repo& r, const std::vector<std::string>& hashes) {
  std::vector<repo::SchemaCol> first;
  std::string firstName;
  const std::string program = DuckdbBinary();
  if (program.empty()) return first;
  bool have = false;
  for (const auto& h : hashes) {
    if (!r.HasBlob(h)) continue;
    const std::string path = r.BlobPathEnsured(h);
    auto rows = duckJSON(program, {}, "DESCRIBE SELECT * FROM read_parquet(" + quoteLiteral(path) + ")");
    if (!rows) continue;
    auto described = describedColumns(nlohmann::json(std::move(*rows)));
    if (!described) continue;
    std::vector<repo::SchemaCol> cols = std::move(*described);
    const std::string name = h.substr(0, 10);
    if (!have) {
      first = std::move(cols);
      firstName = name;
      have = true;
      continue;
    }
    std::map<std::string, std::string> firstTypes, theirs;
    for (const auto& c : first) firstTypes[c.Name] = c.Type;
    for (const auto& c : cols) {
      auto it = firstTypes.find(c.Name);
      if (it == firstTypes.end())
        return base::Failf("member %s has column \"%s\" missing from %s", name, c.Name, firstName);
      if (it->second != c.Type)
        return base::Failf("member %s column \"%s\" is %s but %s has %s — CAST to align", name, c.Name, c.Type,
                           firstName, it->second);
      theirs[c.Name] = c.Type;
    }
    for (const auto& c : first)
      if (!theirs.count(c.Name)) return base::Failf("member %s is missing column \"%s\"", name, c.Name);
  }
  return first;
}

b::Result<ParquetFacts> writeAndDescribe(const std::string& program, const std::vector<std::string>& stmts,
                                         const std::string& path) {
  const std::string lit = quoteLiteral(path);
  // Rows of one shape, told apart by k: the count (k 0), DESCRIBE's
  // columns numbered in their order (k 1), and the footer statistics per
  // row group and column (k 2), folded per column here as statsQuery folds
  // them. Plain rows: the aggregates and lists a single row needed cost
  // the program more than the reading.
  const std::string query =
      "SELECT 0 AS k, (SELECT count(*) FROM read_parquet(" + lit + ")) AS n, NULL::VARCHAR AS f, "
      "NULL::VARCHAR AS a, NULL::VARCHAR AS b, NULL::DOUBLE AS mn, NULL::DOUBLE AS mx, NULL::VARCHAR AS smn, "
      "NULL::VARCHAR AS smx\n"
      "UNION ALL SELECT 1, row_number() OVER (), NULL, column_name, column_type, NULL, NULL, NULL, NULL "
      "FROM (DESCRIBE SELECT * FROM read_parquet(" + lit + "))\n"
      "UNION ALL SELECT 2, NULL, file_name, path_in_schema, NULL,\n"
      "  coalesce(TRY_CAST(stats_min_value AS DOUBLE), epoch(TRY_CAST(stats_min_value AS TIMESTAMP))),\n"
      "  coalesce(TRY_CAST(stats_max_value AS DOUBLE), epoch(TRY_CAST(stats_max_value AS TIMESTAMP))),\n"
      "  stats_min_value, stats_max_value\n"
      "FROM parquet_metadata([" + lit + "])\n"
      "WHERE type IN ('INT32','INT64','FLOAT','DOUBLE','BYTE_ARRAY') AND stats_min_value IS NOT NULL";
  auto rows = duckJSON(program, stmts, query);
  if (!rows) return b::Fail(rows.error());
  auto bad = [](std::string_view what) { return b::Failf("unexpected DuckDB output: %s", what); };
  auto text = [](const nlohmann::json& row, const char* key) -> const std::string* {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  auto number = [](const nlohmann::json& row, const char* key) -> std::optional<double> {
    auto it = row.find(key);
    if (it == row.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  std::optional<int64_t> count;
  int counts = 0;
  std::vector<std::pair<int64_t, repo::SchemaCol>> cols;
  // Per column of this file: the least and greatest bounds over its row
  // groups, as min() and max() give them (nulls left out, texts compared
  // byte by byte).
  struct Fold {
    std::optional<double> mn, mx;
    std::optional<std::string> smn, smx;
  };
  std::map<std::string, Fold> folds;
  for (const auto& row : *rows) {
    auto k = row.find("k");
    if (k == row.end() || !k->is_number_integer()) return bad("a row of no kind");
    auto n = row.find("n");
    switch (k->get<int64_t>()) {
      case 0:
        ++counts;
        if (n == row.end() || !n->is_number_integer()) return bad("no row count");
        count = n->get<int64_t>();
        break;
      case 1: {
        const std::string *name = text(row, "a"), *type = text(row, "b");
        if (!name || !type || n == row.end() || !n->is_number_integer()) return bad("a column without name or type");
        cols.push_back({n->get<int64_t>(), {*name, *type}});
        break;
      }
      case 2: {
        const std::string *f = text(row, "f"), *col = text(row, "a");
        if (!f || !col || *f != path) break;
        Fold& fold = folds[*col];
        if (auto v = number(row, "mn")) fold.mn = fold.mn ? std::min(*fold.mn, *v) : *v;
        if (auto v = number(row, "mx")) fold.mx = fold.mx ? std::max(*fold.mx, *v) : *v;
        if (const std::string* v = text(row, "smn"); v && (!fold.smn || *v < *fold.smn)) fold.smn = *v;
        if (const std::string* v = text(row, "smx"); v && (!fold.smx || *v > *fold.smx)) fold.smx = *v;
        break;
      }
      default:
        return bad("a row of no kind");
    }
  }
  if (counts != 1 || !count) return bad("not one row of facts");
  ParquetFacts out;
  out.Rows = *count;
  std::stable_sort(cols.begin(), cols.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (auto& [_, c] : cols) out.Schema.push_back(std::move(c));
  // Each folded column as statsQuery's row of it, taken the same way.
  MemberStats byPath;
  byPath.Num.emplace();
  byPath.Str.emplace();
  for (const auto& [col, fold] : folds) {
    nlohmann::json row{{"f", path}, {"col", col}};
    row["mn"] = fold.mn ? nlohmann::json(*fold.mn) : nlohmann::json(nullptr);
    row["mx"] = fold.mx ? nlohmann::json(*fold.mx) : nlohmann::json(nullptr);
    row["smn"] = fold.smn ? nlohmann::json(*fold.smn) : nlohmann::json(nullptr);
    row["smx"] = fold.smx ? nlohmann::json(*fold.smx) : nlohmann::json(nullptr);
    addStatsRow(byPath, row);
  }
  if (auto it = byPath.Num->find(path); it != byPath.Num->end()) out.Num = std::move(it->second);
  if (auto it = byPath.Str->find(path); it != byPath.Str->end()) out.Str = std::move(it->second);
  return out;
}

}  // namespace quorl::lake
