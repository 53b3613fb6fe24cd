// The SQL gateway over a 1,000,000-row table beside the same query run
// directly by the DuckDB program over the member file. The gateway adds the
// table listing, the view binding, the sandbox and DuckDB's check that the
// text is one query; it starts the program once. The two alternate, nine
// runs of each after one that warms the spares, and the best of each side
// is kept. A last line breaks the difference down: one start of the
// program alone, and the listing and binding. BENCH_GATEWAY_ROWS changes
// the size.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_util.h"
#include "engine/lake/catalog.h"
#include "engine/lake/duck.h"
#include "engine/lake/tables.h"
#include "engine/repo/repo.h"

namespace lake = quorl::lake;
namespace repo = quorl::repo;
namespace b = quorl::base;

int main() {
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
  // The two alternate, so that a busy machine's spells weigh on both sides
  // alike; the first of each only warms the spares of its shape.
  runDirect();
  runGateway();
  double gateway = 1e300, bound = 1e300;
  for (int i = 0; i < 9; ++i) {
    bound = std::min(bound, bench::Time(runDirect));
    gateway = std::min(gateway, bench::Time(runGateway));
  }
  // Where the difference goes: a start of the program, and the listing and
  // binding of the tables.
  const double start = bench::Best(5, [&] { check(bool(lake::runDuckTimed(program, {}, "SELECT 1", true, {})), "start"); });
  const double bind = bench::Best(5, [&] {
    auto ts = lake::LocalTables(r);
    check(bool(ts), "listing");
    if (ts) (void)lake::ViewStmtsPartial(r, {{"big.table", ts->front().Manifest.Members, "", ""}});
  });
  if (!ok) return 1;
  std::printf("program start alone: %.3f s on a spare, %.3f s started afresh; listing and binding: %.3f s\n", start,
              bench::ProgramStartSeconds(program), bind);
  bench::Line(b::Sprintf("gateway JSON over %d rows", rows), gateway, "s", "duckdb program directly",
              bound, gateway / bound, "<= 1.3");
  return 0;
}
