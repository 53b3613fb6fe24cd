// Which queries may scatter, read from DuckDB's own parse tree.
//
// The planner splits a query from its text; whatever DuckDB reads in a
// form the planner does not see would be planned as something else. So
// before planning, the tree is walked with an allow-list: every statement,
// table reference, clause and expression must be of a kind listed here,
// with the fields listed here; an unknown kind, or an expression in a field
// this walk does not know, refuses the query. Refusals name what the person
// wrote.
#include <mutex>

#include "engine/json/json.h"
#include "engine/lake/tables.h"
#include "engine/scatter/internal.h"
#include "engine/scatter/scatter.h"

namespace b = quorl::base;

namespace quorl::scatter {

namespace {

using json::Value;

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = c >= 'a' && c <= 'z' ? char(c - 32) : c;
  return out;
}

const std::string& str(const Value& o, const char* key) {
  static const std::string none;
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get_ref<const std::string&>() : none;
}

bool present(const Value& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return false;
  if (it->is_array() || it->is_object()) return !it->empty();
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return true;
}

// Whether a value holds an expression or a query anywhere inside it.
bool holdsNode(const Value& v) {
  if (v.is_object()) {
    if (v.contains("class") || v.contains("node") || v.contains("select_list")) return true;
    for (const auto& [k, x] : v.items())
      if (holdsNode(x)) return true;
  } else if (v.is_array()) {
    for (const auto& x : v)
      if (holdsNode(x)) return true;
  }
  return false;
}

// Where an aggregate may stand: the select list, HAVING and ORDER BY of an
// aggregating query; never inside another aggregate, WHERE, GROUP BY or a
// join condition (DuckDB refuses those itself, which is the answer).
struct Walker {
  std::string_view text;
  const FunctionCatalog& functions;
  const std::set<std::string, std::less<>>& extraScalars;
  ScatterShape shape;
  // The base tables the FROM clauses reach, in the order walked, so that
  // the tables of a join's right side are known.
  std::vector<std::string> tables;

  // The text at a node's location, for messages and spelling; empty when
  // DuckDB gives no location.
  std::string_view at(const Value& e) const {
    auto it = e.find("query_location");
    if (it == e.end() || !it->is_number_unsigned()) return {};
    const uint64_t loc = it->get<uint64_t>();
    if (loc >= text.size()) return {};
    return text.substr(loc);
  }
  std::string quoteAt(const Value& e) const {
    std::string_view s = at(e);
    if (s.size() > 40) {
      // Never half a character.
      size_t cut = 40;
      while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
      s = s.substr(0, cut);
    }
    return std::string(s);
  }

  // Fields of an expression that this walk reads; any other field that
  // holds a node refuses the query.
  b::Status onlyFields(const Value& e, std::initializer_list<const char*> known) const {
    for (const auto& [k, v] : e.items()) {
      bool ok = false;
      for (const char* n : known) ok = ok || k == n;
      if (!ok && holdsNode(v))
        return b::Failf("%s does not scatter — the planner does not read this form", describe(e));
    }
    return {};
  }

  std::string describe(const Value& e) const {
    const std::string q = quoteAt(e);
    if (!q.empty()) return b::Sprintf("%q", q);
    return lowered(str(e, "class"));
  }

  b::Status expr(const Value& e, bool aggOk) {
    if (!e.is_object()) return b::Failf("unexpected DuckDB parse tree: an expression that is no object");
    const std::string& cls = str(e, "class");
    if (cls == "COLUMN_REF") {
      if (auto st = onlyFields(e, {}); !st) return st;
      const auto& names = e.value("column_names", Value::array());
      if (names.size() > 2)
        return b::Failf("%s does not scatter — name a column, or a table's alias and a column", describe(e));
      // current_date, current_timestamp, … are functions written as names,
      // where no column has that name. Only DuckDB's few such names are: a
      // column named now is a column (and, where there is none, DuckDB's own
      // refusal is the answer).
      if (names.size() == 1 && names[0].is_string()) {
        static const std::set<std::string, std::less<>> clocks = {"current_date", "current_time", "current_timestamp",
                                                                  "localtime", "localtimestamp"};
        static const std::set<std::string, std::less<>> others = {"current_role", "current_user", "session_user",
                                                                  "user", "current_catalog", "current_schema"};
        const std::string low = lowered(names[0].get<std::string>());
        auto f = functions.find(low);
        const bool perRun = f != functions.end() && (f->second.PerRun || f->second.Volatile);
        if (clocks.count(low) || (others.count(low) && perRun))
          return b::Failf(
              "%s does not scatter — each node would answer it for its own run; write the value as a literal",
              names[0].get<std::string>());
      }
      return {};
    }
    if (cls == "CONSTANT") return onlyFields(e, {});
    if (cls == "COMPARISON") {
      if (auto st = onlyFields(e, {"left", "right"}); !st) return st;
      if (auto st = expr(e["left"], aggOk); !st) return st;
      return expr(e["right"], aggOk);
    }
    if (cls == "CONJUNCTION" || cls == "OPERATOR") {
      if (auto st = onlyFields(e, {"children"}); !st) return st;
      for (const auto& c : e.value("children", Value::array()))
        if (auto st = expr(c, aggOk); !st) return st;
      return {};
    }
    if (cls == "CASE") {
      if (auto st = onlyFields(e, {"case_checks", "else_expr"}); !st) return st;
      for (const auto& c : e.value("case_checks", Value::array())) {
        for (const auto& [k, v] : c.items())
          if (k != "when_expr" && k != "then_expr" && holdsNode(v))
            return b::Failf("%s does not scatter — the planner does not read this form", describe(e));
        if (auto st = expr(c["when_expr"], aggOk); !st) return st;
        if (auto st = expr(c["then_expr"], aggOk); !st) return st;
      }
      if (present(e, "else_expr")) return expr(e["else_expr"], aggOk);
      return {};
    }
    if (cls == "CAST") {
      if (auto st = onlyFields(e, {"child"}); !st) return st;
      return expr(e["child"], aggOk);
    }
    if (cls == "BETWEEN") {
      if (auto st = onlyFields(e, {"input", "lower", "upper"}); !st) return st;
      for (const char* k : {"input", "lower", "upper"})
        if (auto st = expr(e[k], aggOk); !st) return st;
      return {};
    }
    if (cls == "FUNCTION") return function(e, aggOk);
    if (cls == "COLLATE")
      return b::Failf("COLLATE does not scatter — the merge would compare the values in binary order");
    if (cls == "STAR") {
      if (e.value("columns", false)) return b::Failf("COLUMNS(…) does not scatter — name the columns");
      return b::Failf("%s does not scatter — a star stands alone as the whole select list; name the columns",
                      describe(e));
    }
    if (cls == "SUBQUERY")
      return b::Failf(
          "a subquery inside an expression does not scatter — each node would answer it over its own rows; resolve "
          "it first and pass its result in as literals");
    if (cls == "WINDOW") return b::Failf("window functions do not decompose");
    if (cls == "LAMBDA" || cls == "LAMBDA_REF") return b::Failf("a lambda (->) does not scatter");
    if (cls == "PARAMETER") return b::Failf("a query parameter (%s) does not scatter", describe(e));
    if (cls == "POSITIONAL_REFERENCE") return b::Failf("a positional reference (%s) does not scatter", describe(e));
    return b::Failf("%s does not scatter — the planner does not read this form", describe(e));
  }

  b::Status function(const Value& e, bool aggOk) {
    if (auto st = onlyFields(e, {"children", "filter", "order_bys"}); !st) return st;
    const std::string& name = str(e, "function_name");
    const bool op = e.value("is_operator", false);
    const std::string& schema = str(e, "schema");
    const std::string& catalog = str(e, "catalog");
    const std::string low = lowered(name);
    auto it = functions.find(low);
    const bool extra = extraScalars.count(low) > 0;
    const bool aggregate = !op && !extra && it != functions.end() && it->second.Aggregate;
    // DuckDB qualifies some built-ins itself ([x] is main.list_value);
    // anything else before a "." is a method call or another schema's
    // function, which the planner reads as neither.
    const bool builtinSchema =
        (schema.empty() || schema == "main" || schema == "pg_catalog") && (catalog.empty() || catalog == "system");
    if (!schema.empty() && (aggregate || !builtinSchema)) {
      const std::string prefix = catalog.empty() ? schema : catalog + "." + schema;
      return b::Failf("%s.%s() does not scatter — call the function by its bare name, as %s(…)", prefix, name, name);
    }
    if (!catalog.empty() && !builtinSchema) return b::Failf("%s.%s() does not scatter", catalog, name);
    if (e.value("export_state", false)) return b::Failf("EXPORT_STATE does not scatter");
    if (!op && !extra) {
      if (it == functions.end()) return b::Failf("%s() is not a function DuckDB knows", name);
      if (it->second.Macro && !it->second.Aggregate && !it->second.Scalar)
        return b::Failf("%s() is a macro and does not scatter — write out what it stands for", name);
      if (it->second.Volatile) return b::Failf("%s() does not scatter — each node would draw its own values", name);
      if (it->second.PerRun)
        return b::Failf(
            "%s() does not scatter — each node would answer it for its own run; write the value as a literal", name);
      // DuckDB lists these as consistent, but they read the statement that
      // runs: on a node that is the partial (its aliases, its variables,
      // its settings), never the query as written.
      if (low == "alias" || low == "getvariable" || low == "current_setting")
        return b::Failf("%s() does not scatter — on each node it would read that node's own partial query", name);
    }
    const auto& children = e.value("children", Value::array());
    const bool hasOrder = e.contains("order_bys") && !e["order_bys"].value("orders", Value::array()).empty();
    if (!aggregate) {
      if (present(e, "filter")) return b::Failf("FILTER on %s(), which is no aggregate, does not scatter", name);
      if (hasOrder) return b::Failf("ORDER BY inside %s() does not scatter", name);
      if (e.value("distinct", false)) return b::Failf("DISTINCT inside %s() does not scatter", name);
      for (const auto& c : children)
        if (auto st = expr(c, aggOk); !st) return st;
      return {};
    }
    // The planner finds an aggregate by its bare name followed by "(": one
    // written any other way (quoted, as a method call) it would not see.
    std::string_view spelled = at(e);
    // The name, then optional white space and "(": count(*) is DuckDB's
    // count_star, written either way.
    const auto spelledAs = [&](const std::string& want) {
      if (spelled.size() < want.size() || lowered(spelled.substr(0, want.size())) != want) return false;
      size_t k = want.size();
      while (k < spelled.size() && isWS(spelled[k])) ++k;
      return k < spelled.size() && spelled[k] == '(';
    };
    const bool bare = spelledAs(low) || (low == "count_star" && spelledAs("count"));
    if (!bare) {
      if (!spelled.empty() && spelled.front() == '"')
        return b::Failf("a quoted function name (\"%s\"(…)) does not scatter — write %s(…)", name, low);
      return b::Failf("%s written as %q does not scatter — write %s(…)", name, quoteAt(e), low);
    }
    if (!isSplitAggregate(low))
      return b::Failf("%s() does not decompose — it would return one row per node", upperASCII(low));
    if (!aggOk) return b::Failf("nested aggregate in %s", quoteAt(e));
    if (hasOrder) return b::Failf("ORDER BY inside %s() does not scatter", low);
    if (e.value("distinct", false) && low != "count")
      return b::Failf("%s(DISTINCT …) does not decompose", upperASCII(low));
    for (const auto& c : children)
      if (auto st = expr(c, false); !st) return st;
    if (present(e, "filter"))
      if (auto st = expr(e["filter"], false); !st) return st;
    return {};
  }

  b::Status tableRef(const Value& t, int depth) {
    const std::string& type = str(t, "type");
    if (present(t, "sample")) return b::Failf("USING SAMPLE does not scatter — each node would sample its own rows");
    if (type == "BASE_TABLE") {
      if (present(t, "at_clause")) return b::Failf("AT (…) on a table does not scatter");
      if (present(t, "column_name_alias"))
        return b::Failf("column aliases on a table (%s) do not scatter — rename the columns in the select list",
                        str(t, "table_name"));
      tables.push_back(str(t, "table_name"));
      return {};
    }
    if (type == "SUBQUERY") {
      if (present(t, "column_name_alias"))
        return b::Failf("column aliases on a subquery do not scatter — rename the columns inside it");
      if (!t.contains("subquery") || !t["subquery"].contains("node"))
        return b::Failf("unexpected DuckDB parse tree: a subquery without its query");
      return queryNode(t["subquery"]["node"], depth + 1);
    }
    if (type == "JOIN") {
      const std::string& ref = str(t, "ref_type");
      const std::string& kind = str(t, "join_type");
      if (ref == "CROSS") return b::Failf("CROSS JOIN does not scatter — only INNER/LEFT joins onto the scatter table");
      if (ref == "NATURAL") return b::Failf("NATURAL JOIN does not scatter — join with ON");
      if (ref == "POSITIONAL" || ref == "ASOF" || ref == "DEPENDENT")
        return b::Failf("%s JOIN does not scatter — only INNER/LEFT joins onto the scatter table", ref);
      if (ref != "REGULAR") return b::Failf("a %s join does not scatter", lowered(ref));
      if (present(t, "using_columns")) return b::Failf("JOIN … USING does not scatter — write the condition with ON");
      if (kind != "INNER" && kind != "LEFT")
        return b::Failf("%s JOIN does not scatter — only INNER/LEFT joins onto the scatter table", kind);
      if (!present(t, "condition")) return b::Failf("a join without ON does not scatter");
      if (present(t, "duplicate_eliminated_columns")) return b::Failf("this join does not scatter");
      if (auto st = tableRef(t["left"], depth); !st) return st;
      const size_t before = tables.size();
      if (auto st = tableRef(t["right"], depth); !st) return st;
      if (auto st = expr(t["condition"], false); !st) return st;
      // A LEFT join keeps every row of its left side: the tables on its
      // right must be broadcast, never split, or a row without a match
      // would come once from every node.
      if (kind == "LEFT")
        for (size_t i = before; i < tables.size(); ++i) shape.Whole.push_back({tables[i], kind});
      return {};
    }
    if (type == "TABLE_FUNCTION") {
      std::string fn = t.contains("function") ? str(t["function"], "function_name") : std::string();
      return b::Failf("%s() in FROM does not scatter — only the library's tables do",
                      fn.empty() ? "a table function" : fn);
    }
    if (type == "EXPRESSION_LIST") return b::Failf("VALUES in FROM does not scatter");
    if (type == "EMPTY") return b::Failf("no FROM clause");
    if (type == "PIVOT") return b::Failf("PIVOT does not scatter");
    return b::Failf("a %s in FROM does not scatter", lowered(type));
  }

  b::Status queryNode(const Value& n, int depth) {
    if (depth > kMaxDerivedDepth) return b::Failf("subqueries nest too deep to scatter");
    const std::string& type = str(n, "type");
    if (type == "SET_OPERATION_NODE") return b::Failf("UNION/INTERSECT/EXCEPT do not scatter");
    if (type == "RECURSIVE_CTE_NODE" || type == "CTE_NODE")
      return b::Failf("a WITH clause does not scatter — write the subquery in FROM");
    if (type != "SELECT_NODE") return b::Failf("only SELECT queries scatter");
    if (n.contains("cte_map") && !n["cte_map"].value("map", Value::array()).empty())
      return b::Failf("a WITH clause does not scatter — write the subquery in FROM");
    for (const auto& [k, v] : n.items()) {
      static const std::set<std::string, std::less<>> known = {"type",
                                                               "modifiers",
                                                               "cte_map",
                                                               "select_list",
                                                               "from_table",
                                                               "where_clause",
                                                               "group_expressions",
                                                               "group_sets",
                                                               "aggregate_handling",
                                                               "having",
                                                               "sample",
                                                               "qualify"};
      if (!known.count(k) && holdsNode(v)) return b::Failf("a %s clause does not scatter", lowered(k));
    }
    if (present(n, "qualify")) return b::Failf("QUALIFY does not scatter — each node would filter its own rows");
    if (present(n, "sample")) return b::Failf("USING SAMPLE does not scatter — each node would sample its own rows");

    const auto& items = n.value("select_list", Value::array());
    const auto& groups = n.value("group_expressions", Value::array());
    const auto& sets = n.value("group_sets", Value::array());
    if (!sets.empty()) {
      if (sets.size() > 1) return b::Failf("GROUPING SETS, ROLLUP and CUBE do not scatter");
      if (sets[0].empty()) return b::Failf("GROUP BY () does not scatter — leave the GROUP BY out");
      if (sets[0].size() != groups.size()) return b::Failf("GROUPING SETS, ROLLUP and CUBE do not scatter");
    }
    const std::string& handling = str(n, "aggregate_handling");
    if (handling != "STANDARD_HANDLING" && handling != "FORCE_AGGREGATES")
      return b::Failf("this GROUP BY does not scatter");

    if (!n.contains("from_table")) return b::Failf("no FROM clause");
    if (auto st = tableRef(n["from_table"], depth); !st) return st;

    // A star stands only as the whole select list.
    const bool star = items.size() == 1 && str(items[0], "class") == "STAR";
    if (star) {
      const Value& s = items[0];
      if (s.value("columns", false)) return b::Failf("COLUMNS(…) does not scatter — name the columns");
      for (const char* k : {"exclude_list", "replace_list", "rename_list", "qualified_exclude_list", "expr"})
        if (present(s, k)) return b::Failf("* EXCLUDE/REPLACE/RENAME does not scatter — name the columns");
      if (!str(s, "relation_name").empty())
        return b::Failf("%s.* does not scatter — name the columns", str(s, "relation_name"));
      // Two tables may share a column name, which a star over their join
      // gives twice and a partial file holds once.
      if (str(n["from_table"], "type") == "JOIN")
        return b::Failf("SELECT * over a join does not scatter — name the columns");
      if (auto st = onlyFields(s, {}); !st) return st;
    } else {
      std::set<std::string> names;
      for (const auto& it : items) {
        if (auto st = expr(it, true); !st) return st;
        // DuckDB names an unaliased column by its last part and anything
        // else by its text; two columns of one name would be one in the
        // merge.
        std::string name = str(it, "alias");
        if (name.empty() && str(it, "class") == "COLUMN_REF" && !it["column_names"].empty())
          name = it["column_names"].back().get<std::string>();
        if (name.empty()) {
          Value bare = it;
          stripLocations(bare);
          name = "\x01" + bare.dump();
        }
        if (!names.insert(lowered(name)).second) {
          if (name.front() != '\x01')
            return b::Failf("the column name %q stands twice in the select list — give each column its own name", name);
          const std::string what = str(it, "class") == "FUNCTION" ? str(it, "function_name") + "(…)" : describe(it);
          return b::Failf("the column %s stands twice in the select list — give each column its own name", what);
        }
      }
    }
    if (present(n, "where_clause"))
      if (auto st = expr(n["where_clause"], false); !st) return st;
    for (const auto& g : groups)
      if (auto st = expr(g, false); !st) return st;
    if (present(n, "having"))
      if (auto st = expr(n["having"], true); !st) return st;

    for (const auto& m : n.value("modifiers", Value::array())) {
      const std::string& mt = str(m, "type");
      if (mt == "ORDER_MODIFIER") {
        const auto& orders = m.value("orders", Value::array());
        for (const auto& o : orders) {
          const Value& x = o["expression"];
          // ORDER BY ALL is a star of every column.
          if (str(x, "class") == "STAR" && x.value("columns", false) && orders.size() == 1 && !present(x, "expr") &&
              !present(x, "exclude_list") && !present(x, "replace_list") && !present(x, "rename_list"))
            continue;
          if (auto st = expr(x, true); !st) return st;
        }
      } else if (mt == "LIMIT_MODIFIER") {
        if (!present(m, "limit"))
          return b::Failf("OFFSET without LIMIT does not scatter — each node would skip its own rows; add a LIMIT");
        for (const char* k : {"limit", "offset"})
          if (present(m, k) && str(m[k], "class") != "CONSTANT")
            return b::Failf("LIMIT and OFFSET scatter only as numbers");
        // The planner reads a limit only as the word LIMIT, and an OFFSET
        // only after it.
        const auto wordBefore = [&](const Value& x) {
          const uint64_t loc = x.value("query_location", uint64_t(0));
          std::string_view head = text.substr(0, std::min<uint64_t>(loc, text.size()));
          while (!head.empty() && isWS(head.back())) head.remove_suffix(1);
          size_t b0 = head.size();
          while (b0 > 0 && std::isalpha(static_cast<unsigned char>(head[b0 - 1]))) --b0;
          return lowered(head.substr(b0));
        };
        if (wordBefore(m["limit"]) != "limit") return b::Failf("FETCH … does not scatter — write LIMIT n");
        if (present(m, "offset") && wordBefore(m["offset"]) != "offset")
          return b::Failf("this OFFSET does not scatter — write LIMIT n OFFSET m");
        // The planner reads an OFFSET only after its LIMIT.
        if (present(m, "offset") &&
            m["offset"].value("query_location", uint64_t(0)) < m["limit"].value("query_location", uint64_t(0)))
          return b::Failf("OFFSET before LIMIT does not scatter — write LIMIT … OFFSET …");
      } else if (mt == "DISTINCT_MODIFIER") {
        if (present(m, "distinct_on_targets")) return b::Failf("DISTINCT ON does not scatter");
      } else if (mt == "LIMIT_PERCENT_MODIFIER") {
        return b::Failf("LIMIT … %% does not scatter — each node would keep its own share");
      } else {
        return b::Failf("a %s does not scatter", lowered(mt));
      }
    }
    return {};
  }

  static void stripLocations(Value& v) {
    if (v.is_object()) {
      v.erase("query_location");
      for (auto& [k, x] : v.items()) stripLocations(x);
    } else if (v.is_array()) {
      for (auto& x : v) stripLocations(x);
    }
  }
};

}  // namespace

FunctionCatalog FunctionCatalogOf(const std::vector<nlohmann::json>& rows) {
  FunctionCatalog out;
  for (const auto& r : rows) {
    if (!r.is_object()) continue;
    const std::string name = lowered(str(r, "function_name"));
    if (name.empty()) continue;
    const std::string& type = str(r, "function_type");
    FunctionKind& k = out[name];
    if (type == "scalar") k.Scalar = true;
    if (type == "aggregate") k.Aggregate = true;
    if (type == "macro" || type == "table_macro") k.Macro = true;
    if (str(r, "stability") == "VOLATILE") k.Volatile = true;
    if (str(r, "stability") == "CONSISTENT_WITHIN_QUERY") k.PerRun = true;
  }
  return out;
}

b::Result<FunctionCatalog> DuckDBFunctions() {
  static std::mutex mu;
  static std::optional<FunctionCatalog> cached;
  std::lock_guard lk(mu);
  if (cached) return *cached;
  const std::string program = lake::DuckdbBinary();
  if (program.empty()) return b::Failf("DuckDB not found");
  auto rows = lake::duckJSON(program, {},
                             "SELECT function_name, function_type, stability FROM duckdb_functions() GROUP BY ALL");
  if (!rows) return b::Fail(b::Errorf("listing DuckDB's functions: %w", rows.error()));
  cached = FunctionCatalogOf(*rows);
  return *cached;
}

b::Result<ScatterShape> CheckScatterShape(std::string_view query, std::string_view tree,
                                          const FunctionCatalog& functions,
                                          const std::set<std::string, std::less<>>& extraScalars) {
  // DuckDB was given the query without its surrounding blanks and trailing
  // ";": its locations count from there.
  size_t a = 0, e = query.size();
  while (a < e && isWS(query[a])) ++a;
  while (e > a && (isWS(query[e - 1]) || query[e - 1] == ';')) --e;
  const std::string_view text = query.substr(a, e - a);
  // Strings the planner's scanners do not read as strings (dollar quotes,
  // escape strings) would put a keyword, a quote or a call where DuckDB
  // sees none. Comments the planner removes itself.
  {
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (quote) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '\'' || c == '"') {
        if (c == '\'' && i > 0 && (text[i - 1] == 'e' || text[i - 1] == 'E') &&
            (i == 1 || !(std::isalnum(static_cast<unsigned char>(text[i - 2])) || text[i - 2] == '_')))
          return b::Failf("an escape string (E'…') does not scatter — write a plain '…' literal");
        quote = c;
        continue;
      }
      if (c == '$' && i + 1 < text.size() &&
          (text[i + 1] == '$' || std::isalpha(static_cast<unsigned char>(text[i + 1]))) &&
          (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
        // $1 is a parameter (the tree refuses it); $$…$$ and $tag$…$tag$ are
        // strings the scanners do not see.
        return b::Failf("a dollar-quoted string does not scatter — write a plain '…' literal");
      }
    }
  }
  auto v = json::Parse(tree);
  if (!v) return b::Fail(b::Errorf("unexpected DuckDB parse tree: %w", v.error()));
  if (!v->is_object() || v->value("error", true) || !(*v).contains("statements") || !(*v)["statements"].is_array())
    return b::Failf("unexpected DuckDB parse tree: no statements");
  const auto& stmts = (*v)["statements"];
  if (stmts.size() != 1) return b::Failf("multiple statements");
  const Value& st = stmts[0];
  if (!st.is_object() || !st.contains("node")) return b::Failf("only SELECT queries scatter");
  if (present(st, "named_param_map")) return b::Failf("a query parameter does not scatter");
  Walker w{text, functions, extraScalars, {}, {}};
  if (auto s = w.queryNode(st["node"], 0); !s) return b::Fail(s.error());
  return std::move(w.shape);
}

b::Result<ScatterShape> ShapeOfQuery(std::string_view query) {
  auto tree = lake::ParseQueryTree(query);
  if (!tree) return b::Fail(tree.error());
  auto functions = DuckDBFunctions();
  if (!functions) return b::Fail(functions.error());
  std::set<std::string, std::less<>> extra;
  // decide() is the decisions' own row-wise call, expanded before DuckDB
  // runs a partial.
  if (lake::SQLExpand) extra.insert("decide");
  return CheckScatterShape(query, *tree, *functions, extra);
}

b::Status CheckKeptWhole(const std::vector<KeptWhole>& whole, std::string_view scatterView) {
  for (const auto& k : whole)
    if (norm(lake::ViewNameOf(k.Table)) == norm(scatterView))
      return b::Failf(
          "%s on the right of a %s JOIN does not scatter — its rows would be matched on every node apart; put %s on "
          "the left",
          k.Table, k.Join, k.Table);
  return {};
}

}  // namespace quorl::scatter
