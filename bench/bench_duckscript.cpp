// One statement of 20,000 lines through the project's duckdb program
// (runDuckTimed, which starts a fresh program each run), beside the same
// script run in this process through the DuckDB library (database opened,
// statement parsed and run, database closed). The program gathers its
// statement line by line; the figure shows that costs nothing beyond the
// program's start. Goal: within 1.2x of the library. Processor seconds per
// run are printed beside the times (the program's from its child-process
// accounting), since on a busy machine the wall time of a run is mostly
// waiting.
//
// The program is QUORL_DUCKDB when set, else the one this build made.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_util.h"
#include "capi.h"
#include "engine/lake/duck.h"

namespace lake = quorl::lake;

namespace {

// SELECT over a VALUES list written one row a line: 20,000 lines in all.
std::string longStatement() {
  std::string q = "SELECT count(*) AS n, sum(v) AS s FROM (VALUES\n";
  for (int i = 0; i < 19998; ++i) q += "(" + std::to_string(i) + (i < 19997 ? "),\n" : ")\n");
  return q + ") t(v)";
}

bool runInLibrary(const std::string& script) {
  duckdb_config cfg = nullptr;
  duckdb_create_config(&cfg);
  duckdb_set_config(cfg, "autoinstall_known_extensions", "false");
  duckdb_set_config(cfg, "autoload_known_extensions", "false");
  duckdb_database db = nullptr;
  char* err = nullptr;
  bool ok = duckdb_open_ext(":memory:", &db, cfg, &err) == DuckDBSuccess;
  duckdb_destroy_config(&cfg);
  duckdb_connection con = nullptr;
  if (ok) ok = duckdb_connect(db, &con) == DuckDBSuccess;
  duckdb_extracted_statements ext = nullptr;
  duckdb_prepared_statement st = nullptr;
  duckdb_result res{};
  if (ok)
    ok = duckdb_extract_statements(con, script.c_str(), &ext) == 1 &&
         duckdb_prepare_extracted_statement(con, ext, 0, &st) == DuckDBSuccess &&
         duckdb_execute_prepared(st, &res) == DuckDBSuccess;
  if (ok) {
    char* n = duckdb_value_varchar(&res, 0, 0);
    ok = n && std::string(n) == "19998";
    duckdb_free(n);
  }
  duckdb_destroy_result(&res);
  duckdb_destroy_prepare(&st);
  duckdb_destroy_extracted(&ext);
  duckdb_disconnect(&con);
  duckdb_close(&db);
  return ok;
}

double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

}  // namespace

int main() {
  const char* env = std::getenv("QUORL_DUCKDB");
  const std::string program = env && *env ? env : QUORL_DUCKDB_PROGRAM;
  const std::string query = longStatement();
  const int n = 5;

  bool ok = true;
  const double childCpu0 = cpuSeconds(RUSAGE_CHILDREN);
  const double viaProgram = bench::Best(n, [&] {
    auto out = lake::runDuckTimed(program, {}, query, true, quorl::base::Duration::zero());
    if (!out || out->find("19998") == std::string::npos) {
      std::fprintf(stderr, "program run failed: %s\n", out ? out->c_str() : out.error().Message().c_str());
      ok = false;
    }
  });
  const double programCpu = (cpuSeconds(RUSAGE_CHILDREN) - childCpu0) / n;
  const double selfCpu0 = cpuSeconds(RUSAGE_SELF);
  const double viaLibrary = bench::Best(n, [&] { ok = runInLibrary(query + ";") && ok; });
  const double libraryCpu = (cpuSeconds(RUSAGE_SELF) - selfCpu0) / n;
  if (!ok) return 1;
  std::printf(
      "20,000-line statement: program %.3f s | library in process %.3f s | ratio %.2f (goal <= 1.2) | "
      "processor time per run: program %.3f s, library %.3f s (ratio %.2f)\n",
      viaProgram, viaLibrary, viaProgram / viaLibrary, programCpu, libraryCpu, programCpu / libraryCpu);
  bench::Record("20,000-line statement", bench::Text("program %.3f s", viaProgram),
                bench::Text("library in process %.3f s", viaLibrary), viaProgram / viaLibrary, "<= 1.2");
  return 0;
}
