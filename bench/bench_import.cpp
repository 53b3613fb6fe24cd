// Import throughput of the library store beside its true bound: an add
// hashes every byte once (OpenSSL SHA-256 in 16 KiB blocks, plus the small
// merkle tree above them) and leaves a synced copy in the store, the copy
// overlapping the hashing; so it can go no faster than the slower of
// SHA-256 over the file and the disk written the way the store writes.
//
// Writes a 1 GiB file of random bytes into a scratch directory, reads it
// once to warm the page cache, then times both bounds, AddFile into a fresh
// store and both bounds again. Set BENCH_IMPORT_MB to change the size.
#include <cstdio>
#include <string>

#include "bench/bench_util.h"
#include "engine/repo/repo.h"

namespace repo = quorl::repo;

int main(int, char** argv) {
  bench::MachineLine();
  const int64_t mb = bench::b::EnvInt("BENCH_IMPORT_MB", 1024);
  const double mib = static_cast<double>(mb);
  bench::Scratch scratch("import");
  if (!scratch.ok()) return 1;
  const std::string src = scratch.dir + "/source.bin";
  if (auto st = bench::WriteRandomFile(src, mb << 20); !st) {
    std::fprintf(stderr, "writing the source: %s\n", st.error().Message().c_str());
    return 1;
  }
  bench::Sha256Seconds(src);  // warm the page cache

  auto r = repo::Repo::Init(scratch.dir + "/lib", "bench", "bench");
  if (!r) {
    std::fprintf(stderr, "init: %s\n", r.error().Message().c_str());
    return 1;
  }
  bench::b::Result<std::string> hash;
  const bench::Bounded t = bench::TimeAgainstBound(src, scratch.dir, mb << 20, bench::kImportWrite, [&] {
    hash = (*r)->AddFile(src, {}, {});
    return bool(hash);
  });
  if (!t.ok()) {
    std::fprintf(stderr, "add: %s\n", hash ? "a bound could not be measured" : hash.error().Message().c_str());
    return 1;
  }
  const double rate = mib / t.secs, bound = mib / t.bound();
  bench::Line("import (AddFile: hash, copy, sync, one op) of " + std::to_string(mb) + " MiB", rate, "MiB/s",
              std::string("the true bound, ") + (t.sha >= t.disk ? "SHA-256" : "the disk"), bound, rate / bound,
              rate / bound >= 0.9 ? ">= 0.9, met" : ">= 0.9, missed");
  std::printf("  (bounds: OpenSSL SHA-256 %.0f MiB/s, the store's write pattern here %.0f MiB/s; the import kept "
              "%.2f of %d cores busy; load average %s)\n",
              mib / t.sha, mib / t.disk, bench::CoreShare(t.cpu, t.secs) * bench::UsableCores(), bench::UsableCores(),
              bench::LoadAverage().c_str());
  (*r)->Close();
  return bench::AgainOnFourCores(argv, 0);
}
