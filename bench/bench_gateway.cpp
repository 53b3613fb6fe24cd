// The SQL gateway over a 1,000,000-row table beside the same query run
// directly by the DuckDB program over the member file. The gateway adds the
// table's line (the program binds the file once, in the query, as the
// direct run does), the sandbox and DuckDB's check that the text is one query
// (the table listing and the run's folder are kept between queries over an
// unchanged library); it starts the program once. Both sides are served by
// a spare (a program started ahead); a line gives one start of the program
// on a spare and one started afresh, and what a fresh listing and binding
// and a scratch folder made and removed would cost each query.
//
// Fairness on a shared machine: the two alternate in pairs whose order
// flips (direct, gateway, gateway, direct, ...), 25 of each after one
// that warms the spares; before each run the spares this process started
// have finished starting, so that no run shares the processors with the
// start of a spare meant for the next. Each side's figure is the mean of
// its fastest quarter of runs: the single best is one run that met an idle
// moment of the machine, which the other side may never meet; the bests
// and the medians are printed beside. It then runs again on 4 cores.
// BENCH_GATEWAY_ROWS changes the size, BENCH_GATEWAY_RUNS the runs of each
// side.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "bench/bench_util.h"
#include "engine/lake/catalog.h"
#include "engine/lake/duck.h"
#include "engine/lake/tables.h"
#include "engine/repo/repo.h"

namespace lake = quorl::lake;
namespace repo = quorl::repo;
namespace b = quorl::base;

int main(int, char** argv) {
  const int64_t rows = b::EnvInt("BENCH_GATEWAY_ROWS", 1000000);
  if (const char* env = std::getenv("QUORL_DUCKDB"); !env || !*env) ::setenv("QUORL_DUCKDB", QUORL_DUCKDB_PROGRAM, 1);
  const std::string program = lake::DuckdbBinary();
  bench::Scratch scratch("gateway");
  if (!scratch.ok()) return 1;
  auto opened = repo::Repo::Init(scratch.dir + "/lib", "bench", "bench");
  if (!opened) {
    std::fprintf(stderr, "init: %s\n", opened.error().Message().c_str());
    return 1;
  }
  repo::Repo& r = **opened;
  const std::string src = scratch.dir + "/big.parquet";
  auto made = lake::runDuckTimed(
      program, {}, b::Sprintf("COPY (SELECT range AS id, range %% 100 AS k, (range * 7919) %% 1000003 AS v "
                              "FROM range(%d)) TO '%s' (FORMAT parquet)", rows, src),
      false, b::Duration::zero());
  if (!made) {
    std::fprintf(stderr, "parquet: %s\n", made.error().Message().c_str());
    return 1;
  }
  auto h = r.AddFile(src, {}, {});
  if (!h) {
    std::fprintf(stderr, "add: %s\n", h.error().Message().c_str());
    return 1;
  }
  repo::TableEntry e;
  e.Name = "big.table";
  e.Members = {*h};
  if (auto c = r.CommitTables({e}); !c) {
    std::fprintf(stderr, "commit: %s\n", c.error().Message().c_str());
    return 1;
  }

  const std::string shape = "SELECT k, count(*) AS n, sum(v) AS s, avg(id) AS a FROM %s GROUP BY k ORDER BY k";
  const std::string viaGateway = b::Sprintf(shape, "big");
  const std::string direct = b::Sprintf(shape, "read_parquet('" + r.BlobPath(*h) + "')");
  bool ok = true;
  auto check = [&](bool good, const std::string& what) {
    if (!good && ok) std::fprintf(stderr, "%s failed\n", what.c_str());
    ok = ok && good;
  };
  auto runDirect = [&] { check(bool(lake::runDuckTimed(program, {}, direct, true, lake::QueryTimeout())), "direct"); };
  auto runGateway = [&] { check(bool(lake::SqlRun(r, viaGateway, true)), "gateway"); };
  // The first of each only warms the spares of its shape.
  runDirect();
  runGateway();
  const int runs = int(std::max<int64_t>(1, b::EnvInt("BENCH_GATEWAY_RUNS", 25)));
  const auto [directs, gateways] = bench::AlternatedPairs(runs, runDirect, runGateway);
  const double gateway = bench::FastestQuarter(gateways), bound = bench::FastestQuarter(directs);
  // Where the difference goes: a start of the program; and what the gateway
  // no longer pays per query: a fresh listing and binding of the tables, a
  // folder made and removed.
  const double start = bench::Best(5, [&] { check(bool(lake::runDuckTimed(program, {}, "SELECT 1", true, {})), "start"); });
  const double bind = bench::Best(20, [&] {
    auto ts = lake::LocalTables(r);
    check(bool(ts), "listing");
    check(bool(r.ListFiles(false)), "heads");
    if (ts) (void)lake::TableStmtsPartial(r, {{"big.table", ts->front().Manifest.Members, "", ""}});
  });
  const double folder = bench::Best(20, [&] {
    lake::ScratchDir d;
    check(bool(lake::MakeScratchDir(d)), "scratch");
  });
  if (!ok) return 1;
  std::printf("%d cores, load %s; program start alone: %.3f s on a spare, %.3f s started afresh; listing and "
              "binding: %.3f ms, a scratch folder made and removed: %.3f ms; best: gateway %.3f s, direct %.3f s "
              "(%.2f); medians: gateway %.3f s, direct %.3f s (%.2f)\n",
              bench::Cores(), bench::Load().c_str(), start, bench::ProgramStartSeconds(program), bind * 1e3,
              folder * 1e3,
              *std::min_element(gateways.begin(), gateways.end()), *std::min_element(directs.begin(), directs.end()),
              *std::min_element(gateways.begin(), gateways.end()) / *std::min_element(directs.begin(), directs.end()),
              bench::MedianOf(gateways), bench::MedianOf(directs), bench::MedianOf(gateways) / bench::MedianOf(directs));
  const double afresh = bench::ProgramStartSeconds(program, 5, direct + ";\n");
  check(afresh > 0, "the query by a real start of the program");
  if (!ok) return 1;
  bench::Line(b::Sprintf("gateway JSON over %d rows (fastest quarter of %d)", rows, runs), gateway, "s",
              "duckdb program directly, on a running spare", bound, gateway / bound, "<= 1.3");
  bench::Line(b::Sprintf("gateway JSON over %d rows (fastest quarter of %d)", rows, runs), gateway, "s",
              "the same query by a real start of the duckdb program (best of 5)", afresh, gateway / afresh,
              "for reference: what the spare saves");
  return bench::AgainOnFourCores(argv);
}
