// Planning a distributed query beside DuckDB's own reading of the same SQL:
// PlanQuery over 20 representative queries, beside DuckDB's parser alone
// splitting each into its statement through the DuckDB library in this
// process (duckdb_extract_statements: the text read into a parse tree, no
// binding, no plan), the least any reading of the query costs there. Goal:
// planning within 3x of that parse (the plan reads the query once and
// writes two texts of about its size, the partial and the merge; a planner
// that read it again and again would miss it). EXPLAIN of each over empty views with the same
// schema (parse, bind and plan) is printed beside.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "capi.h"
#include "engine/scatter/scatter.h"

namespace scatter = quorl::scatter;

namespace {

const char* const kQueries[] = {
    "SELECT * FROM sales WHERE year >= 2021",
    "SELECT * FROM sales ORDER BY id DESC LIMIT 7",
    "SELECT id, price * qty AS total FROM sales WHERE price IS NOT NULL",
    "SELECT id, city FROM sales ORDER BY price * 2 DESC, id LIMIT 6",
    "SELECT DISTINCT region, year FROM sales WHERE year > 2020 ORDER BY region, year LIMIT 5",
    "SELECT region FROM sales GROUP BY region",
    "SELECT region, count(*) AS n, sum(qty), avg(price), min(price), max(city) FROM sales GROUP BY region",
    "SELECT year, stddev(price), stddev_pop(price), variance(qty), var_pop(qty) FROM sales GROUP BY year",
    "SELECT count(*), sum(price) FILTER (WHERE qty > 2), count(*) FILTER (WHERE region = 'north') FROM sales",
    "SELECT count(DISTINCT u) FROM sales",
    "SELECT region, count(DISTINCT city) AS cities FROM sales WHERE year >= 2020 GROUP BY region ORDER BY cities "
    "DESC, region",
    "SELECT region, sum(qty) AS q FROM sales GROUP BY region HAVING sum(qty) > 20",
    "SELECT region, avg(price) AS p, count(*) FROM sales WHERE year >= 2024 GROUP BY region HAVING count(*) > 10 "
    "ORDER BY p DESC LIMIT 5",
    "SELECT sum(qty) FROM sales GROUP BY city",
    "SELECT city, sum(qty) FROM sales GROUP BY 1 ORDER BY 2 DESC, 1",
    "SELECT r.rname, sum(s.qty) AS q, count(*) FROM sales s JOIN regions r ON s.rid = r.rid GROUP BY r.rname",
    "SELECT s.id, r.zone FROM sales s LEFT JOIN regions r ON s.rid = r.rid WHERE s.year >= 2022",
    "SELECT k, n FROM (SELECT region AS k, count(*) AS n FROM sales GROUP BY region) x WHERE n > 10",
    "SELECT count(*) AS n, avg(qty) + 1 AS a1, sum(price) / count(price) AS mean FROM sales WHERE year >= 2020",
    "SELECT upper(region) AS R, count(*) FROM sales GROUP BY upper(region) ORDER BY R",
};
constexpr int kQueryCount = int(std::size(kQueries));

}  // namespace

int main() {
  std::vector<scatter::TableInfo> tables(2);
  tables[0].View = "sales";
  tables[0].Name = "sales.table";
  tables[0].Bytes = 1000;
  tables[0].Schema = {{"id", "INTEGER"}, {"region", "VARCHAR"}, {"city", "VARCHAR"}, {"year", "INTEGER"},
                      {"price", "DOUBLE"}, {"qty", "INTEGER"}, {"rid", "INTEGER"}, {"u", "VARCHAR"}};
  tables[1].View = "regions";
  tables[1].Name = "regions.table";
  tables[1].Bytes = 10;
  tables[1].Schema = {{"rid", "INTEGER"}, {"rname", "VARCHAR"}, {"zone", "VARCHAR"}};

  for (const char* q : kQueries)
    if (auto p = scatter::PlanQuery(q, tables); !p) {
      std::fprintf(stderr, "%s: %s\n", q, p.error().Message().c_str());
      return 1;
    }

  duckdb_config cfg = nullptr;
  duckdb_create_config(&cfg);
  duckdb_set_config(cfg, "autoinstall_known_extensions", "false");
  duckdb_set_config(cfg, "autoload_known_extensions", "false");
  duckdb_database db = nullptr;
  char* err = nullptr;
  if (duckdb_open_ext(":memory:", &db, cfg, &err) != DuckDBSuccess) {
    std::fprintf(stderr, "duckdb: %s\n", err ? err : "cannot open");
    return 1;
  }
  duckdb_destroy_config(&cfg);
  duckdb_connection con = nullptr;
  duckdb_connect(db, &con);
  // One statement parsed, planned and run, as the library's shell does it.
  auto run = [&](const std::string& sql) {
    duckdb_extracted_statements ext = nullptr;
    duckdb_prepared_statement st = nullptr;
    duckdb_result res{};
    const bool ok = duckdb_extract_statements(con, sql.c_str(), &ext) == 1 &&
                    duckdb_prepare_extracted_statement(con, ext, 0, &st) == DuckDBSuccess &&
                    duckdb_execute_prepared(st, &res) == DuckDBSuccess;
    if (!ok) std::fprintf(stderr, "duckdb refused: %s\n", sql.c_str());
    duckdb_destroy_result(&res);
    duckdb_destroy_prepare(&st);
    duckdb_destroy_extracted(&ext);
    return ok;
  };
  for (const scatter::TableInfo& t : tables) {
    std::string cols;
    for (const auto& c : t.Schema) cols += (cols.empty() ? "" : ", ") + c.Name + " " + c.Type;
    if (!run("CREATE TABLE " + t.View + "_empty (" + cols + ")") ||
        !run("CREATE VIEW " + t.View + " AS SELECT * FROM " + t.View + "_empty"))
      return 1;
  }

  const int rounds = 200;
  // EXPLAIN is printed beside, not judged, and costs a hundred parses a
  // query: a tenth of the rounds gives its figure in a second or two rather
  // than half a minute.
  const int explainRounds = rounds / 10;
  bool ok = true;
  auto explainAll = [&] {
    for (int r = 0; r < explainRounds; ++r)
      for (const char* q : kQueries) ok = run(std::string("EXPLAIN ") + q) && ok;
  };
  auto parseAll = [&] {
    for (int r = 0; r < rounds; ++r)
      for (const char* q : kQueries) {
        duckdb_extracted_statements ext = nullptr;
        ok = duckdb_extract_statements(con, q, &ext) == 1 && ok;
        duckdb_destroy_extracted(&ext);
      }
  };
  size_t sink = 0;
  auto planAll = [&] {
    for (int r = 0; r < rounds; ++r)
      for (const char* q : kQueries) sink += scatter::PlanQuery(q, tables)->Partial.size();
  };
  // The bound is taken on both sides of the figure and the better kept.
  const double explainA = bench::Best(3, explainAll), parseA = bench::Best(5, parseAll);
  const double plan = bench::Best(5, planAll);
  const double parse = std::min(parseA, bench::Best(5, parseAll));
  const double explain = std::min(explainA, bench::Best(3, explainAll));
  duckdb_disconnect(&con);
  duckdb_close(&db);
  if (!ok || sink == 0) return 1;

  const double per = double(rounds) * kQueryCount;
  bench::Line("PlanQuery, 20 queries", plan / per * 1e9, "ns/query", "DuckDB's parser alone on the same SQL, in process",
              parse / per * 1e9, plan / parse, "<= 3");
  const double explainPer = double(explainRounds) * kQueryCount;
  std::printf("  (DuckDB EXPLAIN of each in process: %.0f ns/query, planning %.2f of it; load average %s)\n",
              explain / explainPer * 1e9, plan / per / (explain / explainPer), bench::LoadAverage().c_str());
  return 0;
}
