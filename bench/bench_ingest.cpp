// Ingest throughput of the library store beside Ed25519 verification of
// the same ops, on one core and on every core: every ingested op is
// verified once, and the store checks the signatures of a batch on all
// cores while it writes (goal: at least half of every core's rate).
//
// Builds 100,000 signed ops of three authors (file adds in txns, meta and
// tag writes), ingests them into a fresh store in sync-sized batches, and
// prints the rate beside the verification rate. Set BENCH_INGEST_OPS to
// change the count.
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "engine/repo/repo.h"

namespace repo = quorl::repo;

namespace {

double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

}  // namespace

int main(int, char** argv) {
  const int64_t total = bench::b::EnvInt("BENCH_INGEST_OPS", 100000);
  const size_t batch = 2000;  // about one sync batch of small ops

  std::vector<bench::ops::Op> list;
  std::printf("signed %lld ops in %.2f s\n", static_cast<long long>(total),
              bench::Time([&] { list = bench::SignedOps(total); }));

  bench::Scratch scratch("ingest");
  if (!scratch.ok()) return 1;
  auto r = repo::Repo::Init(scratch.dir, "bench", "bench");
  if (!r) {
    std::fprintf(stderr, "init: %s\n", r.error().Message().c_str());
    return 1;
  }

  const double before = bench::VerifySeconds(list, list.size());
  int64_t added = 0;
  bench::b::Error err;
  bench::Busy busy;
  const double storeCpu0 = threadCpuSeconds();
  const double ingestSecs = bench::Time([&] {
    for (size_t at = 0; at < list.size() && !err; at += batch) {
      std::vector<bench::ops::Op> part(list.begin() + static_cast<std::ptrdiff_t>(at),
                                       list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), at + batch)));
      repo::IngestResult res = (*r)->IngestOps(part);
      err = res.Err;
      added += res.Added;
    }
  });
  const std::string used = busy.Text();
  const double storeCpu = threadCpuSeconds() - storeCpu0;
  const double after = bench::VerifySeconds(list, list.size());
  const double parallel = bench::ParallelVerifySeconds(list, list.size());
  if (err || before < 0 || after < 0 || parallel < 0 || added != total) {
    std::fprintf(stderr, "ingest: %s (%lld of %lld added)\n", err ? err.Message().c_str() : "ops failed to verify",
                 static_cast<long long>(added), static_cast<long long>(total));
    return 1;
  }
  const double n = static_cast<double>(total);
  const double verifyRate = n / std::min(before, after), ingestRate = n / ingestSecs;
  bench::Line("ingest of " + std::to_string(total) + " ops in batches of " + std::to_string(batch) + " (" +
                  std::to_string(bench::Cores()) + " cores)",
              ingestRate, "ops/s", "single-core ed25519 verification", verifyRate, ingestRate / verifyRate, ">= 2");
  // What the machine gave to verification on all cores in the same run: on
  // a machine busy with other work this, not the core count, caps the ingest.
  const double parallelRate = n / parallel;
  // The goal's verdict beside how well verification itself scaled here.
  const std::string goal = bench::GoalText(ingestRate / parallelRate, ">= 0.5") +
                           bench::b::Sprintf("; all cores give %.2fx one core now", parallelRate / verifyRate);
  bench::Line("ingest of " + std::to_string(total) + " ops", ingestRate, "ops/s",
              "ed25519 verification on every core, same run", parallelRate, ingestRate / parallelRate,
              goal.c_str());
  std::printf("  the ingest %s\n", used.c_str());
  // The calling thread stores every op: its time per op, and how much of
  // it was spent on a processor rather than waiting (for the disk, or for
  // checks), bounds the rate.
  std::printf("  the storing thread: %.1f us per op, %.1f us of it on a processor\n", 1e6 * ingestSecs / n,
              1e6 * storeCpu / n);
  std::fflush(stdout);
  return bench::AgainOnFourCores(argv);
}
