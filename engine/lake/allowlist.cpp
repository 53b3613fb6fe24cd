// What a person's query may call and read, decided from DuckDB's own parse
// of it (json_serialize_sql, through the program's ".parse-tree"), against
// lists of what may run: a spelling we did not foresee is refused, because
// nothing runs that is not on a list.
//
// - Scalar and aggregate functions (and DuckDB's own scalar macros) come
//   from DuckDB's catalogue, duckdb_functions(), asked once per program:
//   those without side effects, and the volatile generators that have none
//   outside the query (random, uuid). Not the ones that read the engine's
//   own settings or variables, nor macros that read the catalogue.
// - Table functions: a short list of generators that read nothing
//   (range, generate_series, unnest, repeat, the JSON walkers); a store
//   query may also read Parquet files, which its sandbox keeps to its root.
//   Every other table function reads or writes files, logs, settings or
//   the catalogue, or runs other SQL.
// - Tables: the names the run defines (the store's datasets), or a plain
//   identifier, which binds only to a view the run made (the library's
//   tables) or fails as an unknown table; never a quoted path or URL (a
//   replacement scan would read it), never one of DuckDB's own catalogue
//   views, never another database.
#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/lake/tables.h"

namespace quorl::lake {

namespace b = quorl::base;

namespace {

std::string lowerOf(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What DuckDB's catalogue says may run, for one program.
struct Catalogue {
  std::set<std::string> functions;  // scalar, aggregate and macro names allowed
  std::set<std::string> views;      // DuckDB's own catalogue views, lower case
};

// Generators DuckDB marks volatile that touch nothing outside the query.
const std::set<std::string> kVolatilePure = {"random", "uuid", "gen_random_uuid", "uuidv4", "uuidv7"};
// Scalars that read the engine's own configuration rather than data.
const std::set<std::string> kReadsSettings = {"current_setting", "getvariable"};

const std::set<std::string> kPureTableFunctions = {"range", "generate_series", "unnest", "repeat",
                                                   "repeat_row", "json_each", "json_tree"};
const std::set<std::string> kStoreTableFunctions = {"read_parquet", "parquet_scan"};

// The catalogue query: one row per allowed function name and per internal
// view. Runs no person's text.
constexpr const char* kCatalogueQuery =
    "SELECT DISTINCT 'f' AS k, lower(function_name) AS n FROM duckdb_functions() "
    "WHERE function_type IN ('scalar', 'aggregate', 'macro') AND NOT coalesce(has_side_effects, false) "
    "AND NOT coalesce(macro_definition ILIKE '%select%', false) "
    "UNION ALL SELECT DISTINCT 'v', lower(view_name) FROM duckdb_views() WHERE internal";

std::mutex catalogueMu;
std::map<std::string, std::shared_ptr<const Catalogue>> catalogues;  // by program

b::Result<std::shared_ptr<const Catalogue>> catalogueOf(const std::string& program) {
  {
    std::lock_guard lk(catalogueMu);
    if (auto it = catalogues.find(program); it != catalogues.end()) return it->second;
  }
  auto rows = duckJSON(program, {}, kCatalogueQuery);
  if (!rows) return b::Fail(b::Errorf("reading DuckDB's function list: %w", rows.error()));
  auto cat = std::make_shared<Catalogue>();
  for (const auto& row : *rows) {
    if (!row.is_object() || !row.contains("k") || !row.contains("n") || !row["n"].is_string()) continue;
    const std::string n = row["n"].get<std::string>();
    if (row["k"] == "f") {
      if (!kReadsSettings.contains(n)) cat->functions.insert(n);
    } else {
      cat->views.insert(n);
    }
  }
  if (cat->functions.empty()) return b::Fail(b::Errorf("reading DuckDB's function list: no functions listed"));
  for (const auto& n : kVolatilePure) cat->functions.insert(n);
  std::lock_guard lk(catalogueMu);
  return catalogues.emplace(program, std::move(cat)).first->second;
}

// A name that binds only through the catalogue: no path, URL or glob can be
// spelled with these bytes, so no replacement scan reads it as a file.
bool plainIdentifier(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || c == '_' || c >= 0x80;
  });
}

std::string strOf(const json::Value& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Walk {
  const Catalogue& cat;
  QueryRoute route;
  std::set<std::string> known;  // lower case
  std::set<std::string> named;  // every table name read, lower case, also as schema.name

  b::Status table(const json::Value& ref, const char* nameKey, const char* schemaKey, const char* catalogKey) {
    const std::string name = strOf(ref, nameKey);
    if (name.empty()) return b::Ok();
    const std::string catalog = strOf(ref, catalogKey), schema = strOf(ref, schemaKey);
    if (!catalog.empty() && lowerOf(catalog) != "memory")
      return b::Fail(b::Errorf("the database %s is not allowed here", catalog));
    const std::string lname = lowerOf(name);
    named.insert(lname);
    if (!schema.empty()) named.insert(lowerOf(schema) + "." + lname);
    if (known.contains(lname)) return b::Ok();
    if (!plainIdentifier(name) || (!schema.empty() && !plainIdentifier(schema)) || cat.views.contains(lname))
      return b::Fail(b::Errorf("%s is not allowed here", name));
    return b::Ok();
  }

  b::Status scalar(const json::Value& fn) {
    const std::string name = strOf(fn, "function_name");
    if (!cat.functions.contains(lowerOf(name))) return b::Fail(b::Errorf("%s is not allowed here", name));
    return b::Ok();
  }

  b::Status tableFunction(const json::Value& fn) {
    const std::string name = strOf(fn, "function_name"), lname = lowerOf(name);
    if (kPureTableFunctions.contains(lname)) return b::Ok();
    if (route == QueryRoute::Store && kStoreTableFunctions.contains(lname)) return b::Ok();
    return b::Fail(b::Errorf("%s is not allowed here", name));
  }

  // Every node of the tree; `asTable` marks the function node of a table
  // function reference, whose name is a table function's.
  b::Status node(const json::Value& v, bool asTable = false) {
    if (v.is_array()) {
      for (const auto& e : v)
        if (auto st = node(e); !st) return st;
      return b::Ok();
    }
    if (!v.is_object()) return b::Ok();
    const std::string cls = strOf(v, "class"), type = strOf(v, "type");
    if (cls == "FUNCTION") {
      if (auto st = asTable ? tableFunction(v) : scalar(v); !st) return st;
    } else if (cls == "WINDOW") {
      // The ranking and offset functions are DuckDB's own window kinds; an
      // aggregate over a window must be an allowed aggregate.
      if (type == "WINDOW_AGGREGATE")
        if (auto st = scalar(v); !st) return st;
    } else if (cls.empty() && type == "BASE_TABLE") {
      if (auto st = table(v, "table_name", "schema_name", "catalog_name"); !st) return st;
    } else if (cls.empty() && type == "SHOW_REF") {
      if (auto st = table(v, "table_name", "schema_name", "catalog_name"); !st) return st;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      const bool fnOfRef = cls.empty() && type == "TABLE_FUNCTION" && it.key() == "function";
      if (auto st = node(it.value(), fnOfRef); !st) return st;
    }
    return b::Ok();
  }
};

// The names of a tree's common table expressions, anywhere in it.
void cteNames(const json::Value& v, std::set<std::string>& into) {
  if (v.is_array()) {
    for (const auto& e : v) cteNames(e, into);
    return;
  }
  if (!v.is_object()) return;
  if (auto m = v.find("cte_map"); m != v.end() && m->is_object())
    if (auto list = m->find("map"); list != m->end() && list->is_array())
      for (const auto& e : *list)
        if (e.is_object() && e.contains("key") && e["key"].is_string()) {
          // A CTE shadows nothing dangerous only under a plain name.
          const std::string k = e["key"].get<std::string>();
          if (plainIdentifier(k)) into.insert(lowerOf(k));
        }
  for (const auto& [k, child] : v.items()) cteNames(child, into);
}

}  // namespace

b::Status AllowQueryTree(std::string_view tree, QueryRoute route, const std::vector<std::string>& tables,
                         std::vector<std::string>* named) {
  const std::string program = DuckdbBinary();
  if (program.empty()) return b::Fail(b::Errorf("DuckDB not found \u2014 install the duckdb CLI or set QUORL_DUCKDB"));
  auto cat = catalogueOf(program);
  if (!cat) return b::Fail(cat.error());
  auto v = json::Parse(tree);
  if (!v) return b::Fail(b::Errorf("the query cannot be read: %w", v.error()));
  if (!v->is_object() || !v->contains("statements") || !(*v)["statements"].is_array() ||
      (*v)["statements"].size() != 1)
    return b::Fail(b::Errorf("the query cannot be read: not one statement"));
  Walk w{**cat, route, {}, {}};
  std::set<std::string> names;
  for (const auto& t : tables) names.insert(lowerOf(t));
  cteNames(*v, names);
  // A name that is also one of DuckDB's own views would reach that view
  // wherever the run's own name is out of scope.
  for (const auto& n : names)
    if (!w.cat.views.contains(n)) w.known.insert(n);
  if (auto st = w.node((*v)["statements"]); !st) return st;
  if (named) named->assign(w.named.begin(), w.named.end());
  return b::Ok();
}

b::Status AllowQuery(std::string_view query, QueryRoute route, const std::vector<std::string>& tables) {
  auto tree = ParseQueryTree(query);
  if (!tree) return b::Fail(tree.error());
  return AllowQueryTree(*tree, route, tables);
}

}  // namespace quorl::lake
