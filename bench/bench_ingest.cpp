// Ingest throughput of the library store beside Ed25519 verification of
// the same ops, on one core and on every core: every ingested op is
// verified once, and the store checks the signatures of a batch on all
// cores while it writes (goal: at least half of every core's rate).
//
// Builds 100,000 signed ops of three authors (file adds in txns, meta and
// tag writes), ingests them into a fresh store in the batches a sync round
// cuts (8 MiB of op JSON each, about 15,000 of these ops), and prints the
// rate beside the verification rate. Set BENCH_INGEST_OPS to change the
// count.
#include <time.h>

#include <algorithm>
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

// Seconds this thread has waited, runnable, for a processor (the
// scheduler's own count; 0 where the kernel keeps none).
double threadRunWaitSeconds() {
  std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
  if (!f) return 0;
  unsigned long long run = 0, wait = 0;
  const int got = std::fscanf(f, "%llu %llu", &run, &wait);
  std::fclose(f);
  return got == 2 ? 1e-9 * double(wait) : 0;
}

}  // namespace

int main(int, char** argv) {
  const int64_t total = bench::b::EnvInt("BENCH_INGEST_OPS", 100000);
  std::vector<bench::ops::Op> list;
  std::printf("signed %lld ops in %.2f s\n", static_cast<long long>(total),
              bench::Time([&] { list = bench::SignedOps(total); }));
  const std::vector<size_t> cuts = bench::SyncBatchCuts(list);
  const size_t batch = cuts.size() > 1 ? cuts[1] : list.size();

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
  const double storeCpu0 = threadCpuSeconds(), storeWait0 = threadRunWaitSeconds();
  const double ingestSecs = bench::Time([&] {
    for (size_t k = 0; k + 1 < cuts.size() && !err; ++k) {
      std::vector<bench::ops::Op> part(list.begin() + static_cast<std::ptrdiff_t>(cuts[k]),
                                       list.begin() + static_cast<std::ptrdiff_t>(cuts[k + 1]));
      repo::IngestResult res = (*r)->IngestOps(part);
      err = res.Err;
      added += res.Added;
    }
  });
  const std::string used = busy.Text();
  const double storeCpu = threadCpuSeconds() - storeCpu0, storeWait = threadRunWaitSeconds() - storeWait0;
  const double after = bench::VerifySeconds(list, list.size());
  const double parallel = bench::ParallelVerifySeconds(list, list.size());
  if (err || before < 0 || after < 0 || parallel < 0 || added != total) {
    std::fprintf(stderr, "ingest: %s (%lld of %lld added)\n", err ? err.Message().c_str() : "ops failed to verify",
                 static_cast<long long>(added), static_cast<long long>(total));
    return 1;
  }
  const double n = static_cast<double>(total);
  const double verifyRate = n / std::min(before, after), ingestRate = n / ingestSecs;
  bench::Line("ingest of " + std::to_string(total) + " ops in sync batches of " + std::to_string(batch) + " (" +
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
  // The calling thread stores every op: its time per op, how much of it
  // was spent on a processor, how much waiting for one (a busy machine's
  // share), and the rest, asleep: the commits' writes and syncs (it spins,
  // never sleeps, for a batch's checks). Whichever is largest bounds the
  // rate.
  const double asleep = std::max(0.0, ingestSecs - storeCpu - storeWait);
  std::printf("  the storing thread: %.1f us per op, %.1f us of it on a processor, %.1f us waiting for one, "
              "%.1f us asleep (the disk)\n",
              1e6 * ingestSecs / n, 1e6 * storeCpu / n, 1e6 * storeWait / n, 1e6 * asleep / n);
  std::fflush(stdout);

  // The rare path beside the common one, on the log just built: an add
  // that meets a removed file's tombstone has the description the
  // tombstone keeps chosen again, in one scan of the log; the add of a new
  // file, one op per call as well, does not.
  {
    const bench::Author remover = bench::MakeAuthor(), adder = bench::MakeAuthor();
    const int64_t after0 = 1700000000000 + total;  // later than every op of the log
    auto addBody = [](const std::string& h) {
      return R"({"ops":[{"body":{"hash":")" + h +
             R"(","length":4096,"mime":"text/plain","name":"late.txt","piece_length":1048576},"type":"file_add"}]})";
    };
    std::vector<double> meeting, fresh;
    for (int64_t k = 0; k < 7 && !err; ++k) {
      const std::string removed = bench::HashOf(k), added = bench::HashOf(total + k);
      const int64_t ts = after0 + 10 * k;
      repo::IngestResult res =
          (*r)->IngestOps({bench::Sign(remover, k + 1, ts + 5, "file_rm", R"({"hash":")" + removed + R"("})")});
      err = res.Err;
      if (err) break;
      // Older than the removal: it meets the tombstone and loses.
      meeting.push_back(bench::Time([&] {
        res = (*r)->IngestOps({bench::Sign(adder, 2 * k + 1, ts, "txn", addBody(removed))});
      }));
      err = res.Err;
      if (err) break;
      fresh.push_back(bench::Time([&] {
        res = (*r)->IngestOps({bench::Sign(adder, 2 * k + 2, ts + 1, "txn", addBody(added))});
      }));
      err = res.Err;
    }
    if (err) {
      std::fprintf(stderr, "late adds: %s\n", err.Message().c_str());
      return 1;
    }
    const double m = 1e3 * bench::MedianOf(meeting), f = 1e3 * bench::MedianOf(fresh);
    std::printf("an add meeting a removed file's tombstone, %lld ops in the log: %.2f ms (median of 7) | "
                "an add of a new file, same run: %.2f ms | ratio %.2f (no goal: the rare path)\n",
                static_cast<long long>(total), m, f, m / f);
    std::fflush(stdout);
  }
  return bench::AgainOnFourCores(argv);
}
