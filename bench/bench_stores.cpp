// Analysing a local dataset store of 400 Parquet members (listing, footer
// sizes, row counts, key-value metadata, schema: four DuckDB runs) beside
// the same four footer queries over the same files, each in a run of its
// own of the same program, the least an analysis that asks them can cost
// (goal: within 1.2x of it; what the analysis adds is the walk of the
// folders, the reading of the answers and the assembling of the members).
// DuckDB's parquet_metadata in one query is printed beside. Each figure is
// the best of three runs; the bound is taken before and after the figure
// and the better kept.
// BENCH_STORES_MEMBERS changes the member count.
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/lake/stores.h"

namespace lake = quorl::lake;
namespace b = quorl::base;

int main() {
  const char* env = ::getenv("QUORL_DUCKDB");
  const std::string program = env && *env ? env : QUORL_DUCKDB_PROGRAM;
  ::setenv("QUORL_DUCKDB", program.c_str(), 1);
  const int64_t n = b::EnvInt("BENCH_STORES_MEMBERS", 400);
  bench::Scratch scratch("stores");
  if (!scratch.ok()) return 1;
  const std::string root = scratch.dir + "/ds";

  std::vector<std::string> stmts{"SET threads=1;"};
  std::vector<std::string> paths;
  for (int64_t i = 0; i < n; ++i) {
    paths.push_back(b::Sprintf("%s/p%03d/m%04d.parquet", root, i % 20, i));
    std::filesystem::create_directories(std::filesystem::path(paths.back()).parent_path());
    stmts.push_back(b::Sprintf(
        "COPY (SELECT %d * 1000 + r AS id, 'region-' || (r %% 7) AS region, r * 0.5 AS price "
        "FROM range(1000) t(r)) TO %s (FORMAT parquet);",
        i, lake::quoteLiteral(paths.back())));
  }
  if (auto out = lake::runDuckTimed(program, stmts, "SELECT 1", false, b::Duration::zero()); !out) {
    std::fprintf(stderr, "writing members: %s\n", out.error().Message().c_str());
    return 1;
  }

  const std::string peerQuery =
      "SELECT count(*) AS n FROM parquet_metadata([" + lake::pathList(paths) + "])";
  auto peer = [&] {
    auto rows = lake::duckJSON(program, {}, peerQuery);
    if (!rows) std::fprintf(stderr, "peer: %s\n", rows.error().Message().c_str());
  };
  const std::string list = lake::pathList(paths);
  const std::vector<std::string> footerQueries = {
      "SELECT file_name AS f, sum(total_compressed_size) AS b FROM parquet_metadata([" + list + "]) GROUP BY 1",
      "SELECT file_name AS f, sum(num_rows) AS n FROM parquet_file_metadata([" + list + "]) GROUP BY 1",
      "SELECT file_name AS f, value::VARCHAR AS v FROM parquet_kv_metadata([" + list +
          "]) WHERE key::VARCHAR = 'quorl_partition'",
      "DESCRIBE SELECT * FROM read_parquet(" + lake::quoteLiteral(paths.front()) + ")"};
  auto fourRuns = [&] {
    for (const auto& q : footerQueries)
      if (auto rows = lake::duckJSON(program, {}, q); !rows)
        std::fprintf(stderr, "peer: %s\n", rows.error().Message().c_str());
  };
  int64_t members = 0;
  auto analyse = [&] {
    auto m = lake::AnalyzeStore(program, root, "ds");
    if (!m) std::fprintf(stderr, "analyse: %s\n", m.error().Message().c_str());
    members = m ? int64_t(m->Members.size()) : 0;
  };

  const double oneBefore = bench::Best(3, peer), peerBefore = bench::Best(3, fourRuns);
  const double figure = bench::Best(3, analyse);
  const double peerAfter = bench::Best(3, fourRuns), oneAfter = bench::Best(3, peer);
  const double bound = std::min(peerBefore, peerAfter), one = std::min(oneBefore, oneAfter);
  bench::Line(b::Sprintf("analyse store of %d members", members), figure, "s",
              "the same four footer queries, a run of the program each", bound, figure / bound, "<= 1.2");
  std::printf("  (parquet_metadata over the same files in one query: %.3f s, the analysis %.2fx it; load average %s)\n",
              one, figure / one, bench::LoadAverage().c_str());
  return members == n ? 0 : 1;
}
