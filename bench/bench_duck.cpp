// The cost of one DuckDB run: runDuckTimed("SELECT 1") through the project's
// duckdb program, beside the runner starting /bin/true (the cost of a child
// process and its pipes alone) and beside the same query in this process
// through the DuckDB library (database opened and closed each time). And
// the program's own start: started afresh, SELECT 1 on its standard input,
// until it ends, beside a bare C program over the same library doing the
// same (bench/duck_bare.c), the two started in alternated pairs in the same
// run; the fastest quarter and the median of each. Goal: the program's
// start within 1.2x the bare program's (what the front end adds to the
// library's own start).
//
// The program is QUORL_DUCKDB when set, else the one this build made.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "capi.h"
#include "bench/bench_util.h"
#include "engine/lake/duck.h"

namespace b = quorl::base;
namespace lake = quorl::lake;

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double msPerRun(int n, F&& fn) {
  fn();  // warm the page cache
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
}

}  // namespace

int main() {
  const char* env = std::getenv("QUORL_DUCKDB");
  const std::string program = env && *env ? env : QUORL_DUCKDB_PROGRAM;
  const int n = 40;

  bool ok = true;
  const double duck = msPerRun(n, [&] {
    auto out = lake::runDuckTimed(program, {}, "SELECT 1", true, b::Duration::zero());
    if (!out) {
      std::fprintf(stderr, "%s\n", out.error().Message().c_str());
      ok = false;
    }
  });
  const double spawn = msPerRun(n, [&] { (void)lake::runDuckTimed("/bin/true", {}, "SELECT 1", false, b::Duration::zero()); });
  const double inproc = msPerRun(n, [&] {
    duckdb_config cfg = nullptr;
    duckdb_create_config(&cfg);
    duckdb_set_config(cfg, "autoinstall_known_extensions", "false");
    duckdb_set_config(cfg, "autoload_known_extensions", "false");
    duckdb_database db = nullptr;
    char* err = nullptr;
    if (duckdb_open_ext(":memory:", &db, cfg, &err) != DuckDBSuccess) ok = false;
    duckdb_destroy_config(&cfg);
    duckdb_connection con = nullptr;
    duckdb_connect(db, &con);
    duckdb_extracted_statements ext = nullptr;
    duckdb_prepared_statement st = nullptr;
    duckdb_result res{};
    if (duckdb_extract_statements(con, "SELECT 1", &ext) != 1 ||
        duckdb_prepare_extracted_statement(con, ext, 0, &st) != DuckDBSuccess ||
        duckdb_execute_prepared(st, &res) != DuckDBSuccess)
      ok = false;
    duckdb_destroy_result(&res);
    duckdb_destroy_prepare(&st);
    duckdb_destroy_extracted(&ext);
    duckdb_disconnect(&con);
    duckdb_close(&db);
  });
  if (!ok) return 1;
  std::printf("runDuckTimed(SELECT 1): %.2f ms/run | /bin/true spawn %.2f ms (x%.1f) | in-process %.2f ms (x%.1f)\n",
              duck, spawn, duck / spawn, inproc, duck / inproc);

  const std::string bare = QUORL_DUCK_BARE_PROGRAM;
  auto startOf = [&](const std::string& prog) {
    if (bench::ProgramStartSeconds(prog, 1) < 0) {
      std::fprintf(stderr, "%s did not run SELECT 1\n", prog.c_str());
      std::exit(1);
    }
  };
  const auto [ours, theirs] = bench::AlternatedPairs(20, [&] { startOf(program); }, [&] { startOf(bare); });
  const double q = bench::FastestQuarter(ours) * 1e3, qb = bench::FastestQuarter(theirs) * 1e3;
  const double m = bench::MedianOf(ours) * 1e3, mb = bench::MedianOf(theirs) * 1e3;
  std::printf("program start, SELECT 1: fastest quarter %.2f ms, median %.2f ms | a bare C program over the same "
              "library: %.2f ms, %.2f ms | load average %s\n",
              q, m, qb, mb, bench::LoadAverage().c_str());
  bench::Line("DuckDB program start (SELECT 1), fastest quarter", q, "ms",
              "a bare C program over the same library, started in turn with it", qb, q / qb, "<= 1.2");
  return 0;
}
