// The cost of one partial run over a one-row member (the typing and the
// copy in one run of the program, the footer counts read here, the
// self-rate file) beside a single runDuckTimed("SELECT 1"), which a child
// started ahead serves, the two taking turns, best of 30 each; and beside a
// real start of the program, measured in the same run. Goal: at most 4
// program starts' worth.
//
// The program is QUORL_DUCKDB when set, else the one this build made.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_util.h"
#include "engine/lake/duck.h"
#include "engine/partial/partial.h"
#include "engine/repo/repo.h"

namespace lake = quorl::lake;
namespace partial = quorl::partial;
namespace repo = quorl::repo;

int main() {
  const char* env = std::getenv("QUORL_DUCKDB");
  const std::string program = env && *env ? env : QUORL_DUCKDB_PROGRAM;
  ::setenv("QUORL_DUCKDB", program.c_str(), 1);
  bench::MachineLine();

  char tmpl[] = "/tmp/bench-partial-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  struct Cleanup {
    std::string d;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  } cleanup{dir};

  auto store = repo::Repo::Init(dir + "/lib", "lib", "bench");
  if (!store) return 1;
  const std::string src = dir + "/one.parquet";
  if (!lake::runDuckTimed(program, {"COPY (SELECT 1 AS x) TO '" + src + "' (FORMAT parquet);"}, "SELECT 1", false,
                          quorl::base::Duration(0)))
    return 1;
  auto hash = (*store)->AddFile(src, {}, {});
  if (!hash) return 1;
  const std::vector<partial::ViewSpec> views{{"t", {*hash}, {}, "", {}}};
  const std::string out = (*store)->Root + "/tmp/out.parquet";

  const int n = 30;
  bool ok = true;
  auto one = [&] {
    if (!lake::runDuckTimed(program, {}, "SELECT 1", true, quorl::base::Duration(0))) ok = false;
  };
  auto run = [&] {
    if (!partial::RunPartialToFile(**store, views, "SELECT sum(x) AS s FROM t", out, 0)) ok = false;
  };
  // The two take turns, the first of each pair changing every round, so
  // that the machine's load falls on both alike; the best of each is kept.
  double start = 1e300, part = 1e300;
  for (int i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      start = std::min(start, bench::Time(one));
      part = std::min(part, bench::Time(run));
    } else {
      part = std::min(part, bench::Time(run));
      start = std::min(start, bench::Time(one));
    }
  }
  if (!ok) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  // Against a child started ahead: what this code can still improve.
  bench::Line("partial run (one-row member, sandboxed)", part * 1000, "ms", "runDuckTimed(SELECT 1) on a spare",
              start * 1000, part / start, "<= 4");
  // Against a real start of the program, what a run costs with nothing
  // prepared: a reference for the reader, not a bound (the run's own
  // starts are served by spares).
  const double real = bench::ProgramStartSeconds(program);
  if (real <= 0) {
    std::fprintf(stderr, "a real start of %s failed\n", program.c_str());
    return 1;
  }
  bench::Line("partial run (one-row member, sandboxed)", part * 1000, "ms", "a real start of the program", real * 1000,
              part / real, "none");
  return 0;
}
