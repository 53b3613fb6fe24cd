// Test helpers of distributed SQL checked against DuckDB itself: the rows of
// the scatter table's members (NULLs included; rows 70 and on are from
// 2019), the broadcast table, and answers compared as DuckDB's JSON arrays,
// numbers to 1e-9 relative, in order or as multisets.
#pragma once

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/base/base.h"
#include "engine/lake/duck.h"
#include "engine/repo/repo.h"

namespace quorl::scatter::testing {

using Json = nlohmann::ordered_json;

// The rows of range(lo, hi) as the member table `sales`.
inline std::string MemberRows(int lo, int hi) {
  return base::Sprintf(
      "SELECT i::INTEGER AS id, "
      "CASE i %% 5 WHEN 0 THEN NULL WHEN 1 THEN 'north' WHEN 2 THEN 'south' WHEN 3 THEN 'east' ELSE 'west' END "
      "AS region, 'c' || (i %% 7) AS city, CASE WHEN i >= 70 THEN 2019 ELSE 2020 + i %% 5 END::INTEGER AS year, "
      "CASE WHEN i %% 9 = 0 THEN NULL ELSE ((i %% 13) * 1.5 + 0.25)::DOUBLE END AS price, "
      "(i %% 4 + 1)::INTEGER AS qty, (i %% 4 + 1)::INTEGER AS rid, 'u' || (i %% 11) AS u, "
      "CASE WHEN i %% 8 = 0 THEN NULL ELSE DATE '2020-01-01' + (i %% 37)::INTEGER END AS d "
      "FROM range(%d, %d) r(i)",
      lo, hi);
}

// The columns of `sales` and `regions` as a manifest records them.
inline std::vector<repo::SchemaCol> SalesSchema() {
  return {{"id", "INTEGER"}, {"region", "VARCHAR"}, {"city", "VARCHAR"}, {"year", "INTEGER"}, {"price", "DOUBLE"},
          {"qty", "INTEGER"}, {"rid", "INTEGER"},   {"u", "VARCHAR"},    {"d", "DATE"}};
}
inline std::vector<repo::SchemaCol> RegionsSchema() {
  return {{"rid", "INTEGER"}, {"rname", "VARCHAR"}, {"zone", "VARCHAR"}};
}

// The broadcast table `regions`.
inline constexpr const char* kRegionRows =
    "SELECT * FROM (VALUES (1, 'alpha', 'z1'), (2, 'beta', 'z2'), (3, 'gamma', NULL)) v(rid, rname, zone)";

enum Compare { Unordered, Ordered, CountOnly };

// The column names of an answer's first row, in order; none without rows.
inline std::vector<std::string> NamesOf(const std::string& text) {
  std::vector<std::string> names;
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return names;
  const Json rows = Json::parse(text);
  if (rows.empty()) return names;
  for (const auto& [k, v] : rows.front().items()) names.push_back(k);
  return names;
}

// Each row's values in column order; none for an empty or blank text.
inline std::vector<Json> RowsOf(const std::string& text) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return {};
  std::vector<Json> rows;
  for (const Json& row : Json::parse(text)) {
    Json values = Json::array();
    for (const auto& [k, v] : row.items()) values.push_back(v);
    rows.push_back(std::move(values));
  }
  return rows;
}

inline bool SameValue(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.get<double>(), y = b.get<double>();
    return std::fabs(x - y) <= 1e-9 * std::max(std::fabs(x), std::fabs(y)) + 1e-9;
  }
  return a == b;
}

inline bool SameRow(const Json& a, const Json& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!SameValue(a[i], b[i])) return false;
  return true;
}

// A sort key that is blind to the last bits of a float.
inline std::string SortKey(const Json& row) {
  std::string key;
  for (const Json& v : row) key += (v.is_number() ? base::Sprintf("%.6g", v.get<double>()) : v.dump()) + "\x1f";
  return key;
}

// Empty when the answers agree under `how`, else what differs. The number
// of rows compared is added to *compared.
inline std::string Differs(std::vector<Json> got, std::vector<Json> want, Compare how, size_t* compared = nullptr) {
  if (got.size() != want.size())
    return base::Sprintf("%d row(s) against %d\ngot: %s\nwant: %s", int64_t(got.size()), int64_t(want.size()),
                         Json(got).dump(), Json(want).dump());
  if (how == CountOnly) return {};
  if (how == Unordered) {
    auto bySortKey = [](const Json& a, const Json& b) { return SortKey(a) < SortKey(b); };
    std::sort(got.begin(), got.end(), bySortKey);
    std::sort(want.begin(), want.end(), bySortKey);
  }
  for (size_t i = 0; i < got.size(); ++i)
    if (!SameRow(got[i], want[i]))
      return base::Sprintf("row %d: %s against %s", int64_t(i), got[i].dump(), want[i].dump());
  if (compared) *compared += got.size();
  return {};
}

// DuckDB's answers to the queries run directly over the members as `sales`
// and `regions`, each as its JSON text, or "error: " and the failure; the
// answers are written under `dir`.
inline std::vector<std::string> DirectAnswers(const std::vector<std::string>& members, const std::string& regions,
                                              const std::vector<std::string>& queries, const std::string& dir) {
  std::string list;
  for (const auto& m : members) list += (list.empty() ? "'" : ", '") + m + "'";
  const std::vector<std::string> head = {
      "CREATE VIEW sales AS SELECT * FROM read_parquet([" + list + "], union_by_name=true);",
      "CREATE VIEW regions AS SELECT * FROM read_parquet('" + regions + "');"};
  std::vector<std::string> stmts = head;
  stmts.insert(stmts.begin(), ".output /dev/null");
  for (size_t i = 0; i < queries.size(); ++i) {
    stmts.push_back(".output " + dir + "/q" + std::to_string(i) + ".json");
    stmts.push_back(queries[i] + ";");
    stmts.push_back(".output /dev/null");
  }
  auto out = lake::runDuckTimed(lake::DuckdbBinary(), stmts, "SELECT 1", true, base::Duration::zero());
  std::vector<std::string> answers;
  for (size_t i = 0; i < queries.size(); ++i) {
    if (!out) {  // the failing query is looked for one by one
      auto one = lake::runDuckTimed(lake::DuckdbBinary(), head, queries[i], true, base::Duration::zero());
      answers.push_back(one ? *one : "error: " + one.error().Message());
      continue;
    }
    std::ifstream in(dir + "/q" + std::to_string(i) + ".json");
    std::stringstream ss;
    ss << in.rdbuf();
    answers.push_back(ss.str());
  }
  return answers;
}

}  // namespace quorl::scatter::testing
