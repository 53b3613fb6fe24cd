// Footer statistics and schemas of Parquet members. Only footers are read
// (parquet_metadata, DESCRIBE), never row data; statistics cost one DuckDB
// run per statsChunk files.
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
  // One row: the count, then DESCRIBE's rows and the footer statistics as
  // JSON texts (the program gives nested values no text of their own). The
  // row number keeps DESCRIBE's column order through the list.
  const std::string query =
      "SELECT (SELECT count(*) FROM read_parquet(" + lit + ")) AS n,\n"
      "  (SELECT to_json(list({'column_name': column_name, 'column_type': column_type} ORDER BY i)) FROM "
      "(SELECT *, row_number() OVER () AS i FROM (DESCRIBE SELECT * FROM read_parquet(" + lit + ")))) AS cols,\n"
      "  (SELECT to_json(list(s)) FROM (" + statsQuery({path}, 0, 1) + ") AS s) AS stats";
  auto rows = duckJSON(program, stmts, query);
  if (!rows) return b::Fail(rows.error());
  auto bad = [](std::string_view what) { return b::Failf("unexpected DuckDB output: %s", what); };
  if (rows->size() != 1) return bad("not one row of facts");
  const nlohmann::json& row = (*rows)[0];
  ParquetFacts out;
  auto n = row.find("n");
  if (n == row.end() || !n->is_number_integer()) return bad("no row count");
  out.Rows = n->get<int64_t>();
  auto text = [&](const char* key) -> std::optional<nlohmann::json> {
    auto it = row.find(key);
    if (it == row.end()) return std::nullopt;
    if (it->is_null()) return nlohmann::json::array();  // an empty list
    if (!it->is_string()) return std::nullopt;
    auto v = nlohmann::json::parse(it->get_ref<const std::string&>(), nullptr, false);
    if (v.is_discarded() || !v.is_array()) return std::nullopt;
    return v;
  };
  auto cols = text("cols");
  if (!cols) return bad("no columns");
  auto described = describedColumns(*cols);
  if (!described) return bad("a column without name or type");
  out.Schema = std::move(*described);
  auto stats = text("stats");
  if (!stats) return bad("no statistics");
  MemberStats byPath;
  byPath.Num.emplace();
  byPath.Str.emplace();
  for (const auto& s : *stats)
    if (s.is_object()) addStatsRow(byPath, s);
  if (auto it = byPath.Num->find(path); it != byPath.Num->end()) out.Num = std::move(it->second);
  if (auto it = byPath.Str->find(path); it != byPath.Str->end()) out.Str = std::move(it->second);
  return out;
}

}  // namespace quorl::lake
