// Document puts with 32 concurrent writers to one collection beside the
// same puts made one after another by a single writer, in the same run and
// on the same kind of store: the concurrent writers share manifest versions
// through group commit, so their throughput should beat the lone writer's.
// Each put is one small document (one member file, built without DuckDB).
// BENCH_DOCSTORE_PUTS (per writer, default 40) changes the shape. The
// automatic fold runs as it would in use, with the project's DuckDB program.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "engine/docstore/docstore.h"
#include "engine/repo/repo.h"

namespace docstore = quorl::docstore;
namespace repo = quorl::repo;
namespace b = quorl::base;

namespace {

docstore::DeltaRow doc(int writer, int i) {
  const std::string id = "w" + std::to_string(writer) + "-" + std::to_string(i);
  return {id, b::NowMillis(), false, R"({"_id":")" + id + R"(","n":)" + std::to_string(i) + "}", "", ""};
}

// Puts per second of `writers` threads making `each` puts; the number of
// manifest versions they made through `versions`.
double putRate(const std::string& dir, int writers, int each, size_t* versions) {
  auto opened = repo::Repo::Init(dir, "bench", "bench");
  if (!opened) {
    std::fprintf(stderr, "init: %s\n", opened.error().Message().c_str());
    std::exit(1);
  }
  auto r = *opened;
  std::atomic<int> failed{0};
  const double secs = bench::Time([&] {
    std::vector<std::thread> ts;
    for (int w = 0; w < writers; ++w)
      ts.emplace_back([&, w] {
        for (int i = 0; i < each; ++i)
          if (!docstore::appendDelta(*r, "docs", {doc(w, i)})) failed++;
      });
    for (auto& t : ts) t.join();
  });
  if (failed) {
    std::fprintf(stderr, "%d put(s) failed\n", failed.load());
    std::exit(1);
  }
  // Versions pruned on every 32nd commit are gone from the listing; count
  // them from the op log's commits instead.
  *versions = size_t(r->LocalOpsHigh());
  (void)r->Close();
  return double(writers) * each / secs;
}

}  // namespace

int main() {
  const int each = int(b::EnvInt("BENCH_DOCSTORE_PUTS", 40));
  // The puts set off the automatic fold, which runs the DuckDB program: the
  // project's own, unless one is named.
  if (b::EnvString("QUORL_DUCKDB").empty()) ::setenv("QUORL_DUCKDB", QUORL_DUCKDB_PROGRAM, 1);
  bench::Scratch scratch("docstore");
  if (scratch.dir.empty()) return 1;
  size_t serialOps = 0, groupOps = 0;
  const double serial = putRate(scratch.dir + "/serial", 1, 32 * each / 4, &serialOps);
  const double group = putRate(scratch.dir + "/group", 32, each, &groupOps);
  bench::Line("puts/s, 32 concurrent writers (" + std::to_string(32 * each) + " puts, " + std::to_string(groupOps) +
                  " ops)",
              group, "puts/s", "one writer (" + std::to_string(serialOps) + " ops)", serial, group / serial, ">= 1");
  std::printf("  (%d cores; load %s)\n", bench::Cores(), bench::Load().c_str());
  return 0;
}
