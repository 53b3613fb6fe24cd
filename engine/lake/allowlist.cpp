// What a person's query may call: the list of functions the program
// checks a query against (AllowListLine), read once per program from
// DuckDB's own catalogue, and the verdicts the program prints. The walk of
// the parse tree itself is the program's (tools/duckdb ".allowed"), so
// that a run's check and the run are one request to it.
//
// - Scalar and aggregate functions (and DuckDB's own scalar macros): those
//   duckdb_functions() marks free of side effects, and the volatile
//   generators that have none outside the query (random, uuid). Not the
//   ones that read the engine's own settings or variables, nor macros that
//   read the catalogue.
// - DuckDB's own catalogue views, which no query reads by name.
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/lake/duckinternal.h"
#include "engine/lake/tables.h"

namespace quorl::lake {

namespace b = quorl::base;

namespace {

// What DuckDB's catalogue says may run, for one program, as the program's
// own line of it.
struct Catalogue {
  std::string line;  // AllowListLine
};

// Generators DuckDB marks volatile that touch nothing outside the query.
const std::set<std::string> kVolatilePure = {"random", "uuid", "gen_random_uuid", "uuidv4", "uuidv7"};
// Scalars that read the engine's own configuration rather than data.
const std::set<std::string> kReadsSettings = {"current_setting", "getvariable"};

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
  std::set<std::string> functions(kVolatilePure.begin(), kVolatilePure.end()), views;
  for (const auto& row : *rows) {
    if (!row.is_object() || !row.contains("k") || !row.contains("n") || !row["n"].is_string()) continue;
    const std::string n = row["n"].get<std::string>();
    if (row["k"] == "f") {
      if (!kReadsSettings.contains(n)) functions.insert(n);
    } else {
      views.insert(n);
    }
  }
  if (functions.size() == kVolatilePure.size())
    return b::Fail(b::Errorf("reading DuckDB's function list: no functions listed"));
  auto cat = std::make_shared<Catalogue>();
  cat->line = AllowListLine({functions.begin(), functions.end()}, {views.begin(), views.end()});
  std::lock_guard lk(catalogueMu);
  return catalogues.emplace(program, std::move(cat)).first->second;
}

}  // namespace

std::optional<std::string> duckinternal::allowListIfRead(const std::string& program) {
  std::lock_guard lk(catalogueMu);
  if (auto it = catalogues.find(program); it != catalogues.end()) return it->second->line;
  return std::nullopt;
}

b::Result<std::string> AllowListFor(const std::string& program) {
  auto cat = catalogueOf(program);
  if (!cat) return b::Fail(cat.error());
  return (*cat)->line;
}

b::Result<QueryVerdict> ReadVerdict(std::string_view line) {
  auto v = json::Parse(line);
  if (!v || !v->is_object()) return b::Fail(b::Errorf("unexpected DuckDB output: no verdict on the query"));
  if (auto r = v->find("refused"); r != v->end() && r->is_string()) return b::Fail(b::Errorf("%s", r->get<std::string>()));
  auto reads = v->find("reads"), waits = v->find("waits");
  if (reads == v->end() || !reads->is_array() || waits == v->end() || !waits->is_boolean())
    return b::Fail(b::Errorf("unexpected DuckDB output: no verdict on the query"));
  QueryVerdict out;
  out.Waits = waits->get<bool>();
  for (const auto& t : *reads)
    if (t.is_string()) out.Reads.push_back(t.get<std::string>());
  return out;
}

b::Status AllowQuery(std::string_view query, QueryRoute route, const std::vector<std::string>& tables) {
  const std::string program = DuckdbBinary();
  if (program.empty()) return b::Fail(b::Errorf("DuckDB not found \u2014 install the duckdb CLI or set QUORL_DUCKDB"));
  auto list = AllowListFor(program);
  if (!list) return b::Fail(list.error());
  std::string text(query);
  while (!text.empty() && (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == ';')) text.pop_back();
  size_t lead = 0;
  while (lead < text.size() && std::isspace(static_cast<unsigned char>(text[lead]))) ++lead;
  auto out = runDuckTimed(program, {*list, AllowedLine(route == QueryRoute::Store, tables, text.substr(lead))}, "",
                          false, QueryTimeout());
  if (!out) return b::Fail(out.error());
  // The verdict is the one line that starts as the program writes it;
  // anything else the run printed (notes on standard error) is not it.
  if (auto line = duckinternal::lineStarting(*out, "{\"re")) {
    auto v = ReadVerdict(*line);
    if (!v) return b::Fail(v.error());
    return b::Ok();
  }
  return b::Fail(b::Errorf("unexpected DuckDB output: no verdict on the query"));
}

b::Status DecideInRun(Sandboxed& run, const ScratchDir& scratch, const std::string& program, const std::string& text,
                      QueryRoute route, const std::vector<std::string>& tables, const std::string& lead, const std::string& prefix,
                      std::function<std::string(const std::string& scratch)> suffixOf,
                      std::function<b::Result<std::string>(const std::optional<std::set<std::string>>&)> views) {
  if (program == ":inproc:") {
    if (auto st = AllowQuery(text, route, tables); !st) return st;
    auto made = views(std::nullopt);
    if (!made) return b::Fail(made.error());
    run.last = [=, made = *made](const std::string& dir) { return made + lead + QueryLine(prefix, text, suffixOf(dir)); };
    return b::Ok();
  }
  auto list = AllowListFor(program);
  if (!list) return b::Fail(list.error());
  const bool store = route == QueryRoute::Store;
  run.allowList = *list;
  run.last = [=](const std::string& dir) {
    // The line ends: the child reads it before the input does.
    return lead + AllowedQueryLine(store, tables, prefix, text, suffixOf(dir)) + "\n";
  };
  run.onProbe = [=, &scratch, views = std::move(views)](std::string_view line) -> b::Result<std::string> {
    auto verdict = ReadVerdict(line);
    if (!verdict) return b::Fail(verdict.error());
    if (!verdict->Waits) return std::string();
    auto made = views(std::set<std::string>(verdict->Reads.begin(), verdict->Reads.end()));
    if (!made) return b::Fail(made.error());
    return *made + QueryLine(prefix, text, suffixOf(scratch.Path)) + "\n";
  };
  return b::Ok();
}

}  // namespace quorl::lake
