// Counter totals and the member rewrite that every fold uses.
#include <string>
#include <string_view>
#include <vector>

#include "engine/docstore/internal.h"

namespace quorl::docstore {

namespace {

std::string doubled(std::string_view s, char q) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    out += c;
    if (c == q) out += c;
  }
  return out;
}

// '$."<key>"' as a SQL literal. DuckDB's quoted path keys take a backslash
// before a double quote or a backslash (a doubled double quote is refused),
// then the literal doubles its single quotes.
std::string jsonPathLit(std::string_view key) {
  std::string k;
  for (char c : key) {
    if (c == '"' || c == '\\') k += '\\';
    k += c;
  }
  return "'$.\"" + doubled(k, '\'') + "\"'";
}

}  // namespace

std::string quoteSQLIdent(std::string_view name) { return "\"" + doubled(name, '"') + "\""; }

std::string quoteSQLText(std::string_view s) { return "'" + doubled(s, '\'') + "'"; }

CounterSQL counterSql(std::string_view view, const std::vector<std::string>& counterFields) {
  const std::string v = quoteSQLIdent(view);
  const std::string t = "TRY_CAST(json_extract(r._cd::JSON, " + jsonPathLit("~ts") + ") AS BIGINT)";
  std::string sums, patch;
  for (size_t i = 0; i < counterFields.size(); ++i) {
    const std::string& f = counterFields[i];
    if (i) {
      sums += ", ";
      patch += ", ";
    }
    sums += "SUM(TRY_CAST(json_extract(r._cd::JSON, " + jsonPathLit(f) + ") AS DOUBLE)) AS __c" + std::to_string(i);
    patch += quoteSQLText(f) + ", COALESCE(c.__c" + std::to_string(i) + ", 0)";
  }
  CounterSQL out;
  out.Ctes = "__cdel AS (SELECT _id, max(_ts) AS dts FROM " + v + " WHERE _deleted GROUP BY _id),\n" +
             "    __cbase AS (SELECT r._id, max(" + t + ") AS bts FROM " + v +
             " r LEFT JOIN __cdel d ON r._id = d._id\n" +
             "      WHERE " + t + " IS NOT NULL AND (d.dts IS NULL OR r._ts > d.dts) GROUP BY r._id),\n" +
             "    __cnt AS (SELECT r._id, " + sums + " FROM " + v + " r\n" +
             "      LEFT JOIN __cdel d ON r._id = d._id\n" +
             "      LEFT JOIN __cbase b ON r._id = b._id\n" +
             "      WHERE NOT r._deleted AND (d.dts IS NULL OR r._ts > d.dts)\n" +
             "        AND (b.bts IS NULL OR " + t + " = b.bts OR (" + t + " IS NULL AND r._ts > b.bts))\n" +
             "      GROUP BY r._id)";
  out.Patch = "json_object(" + patch + ")";
  return out;
}

}  // namespace quorl::docstore
