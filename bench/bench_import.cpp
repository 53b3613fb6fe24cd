// Import throughput of the library store beside its ceiling: an add reads
// the file, hashes every byte once (OpenSSL SHA-256 in 16 KiB blocks, plus
// the small merkle tree above them) and leaves a synced copy in the store;
// so it can go no faster than the slowest of SHA-256 over the file on
// every core, the disk's sequential write of the file made durable, the
// best of dd, fio, xfs_io and bare loops issuing the store's copies their
// own ways doing it, each loop then naming its copy as the store names a
// blob before its op (renamed into a blob folder, that folder synced)
// (bench::DiskWriteSeconds), and the file's read as `cat` to
// /dev/null does it, each measured by itself outside the store's code;
// SHA-256 at the priority the store hashes at, each timed just before
// and just after each import. The figure is a fraction of that lowest
// ceiling: above 1, the ceiling was not one. (The two halves at once as
// bare loops, the store's copy pattern on a processor it keeps beside
// SHA-256 on the others, are no ceiling of the import: at load 100 the
// import beat them in 5 of 6 rounds, by up to 1.39.)
//
// Writes a 512 MiB file of random bytes into a scratch directory (each
// round writes the file five times, the import and the four ways of the
// disk's ceiling, so a gigabyte made this the longest of the benchmarks),
// reads it once to warm the page cache, then runs BENCH_IMPORT_ROUNDS rounds
// (default 20: the shared disk's rate swings by half from one second to the
// next, and now and then a copy, the bound's or the import's, runs three or
// four times its usual time; with 10 the median round of the same code
// moved by a tenth from run to run), each timing SHA-256 and the read
// once and AddFile into a fresh store between two of the disk's writes,
// the faster of which is the round's, each on a settled disk with nothing
// of another's left, and each with the source whole in the page cache.
// The figure is the median
// round's import against that round's bound; every round's, and the best
// import against the best of each bound, are printed beside.
// Set BENCH_IMPORT_MB to change the size.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "engine/repo/repo.h"

namespace repo = quorl::repo;

int main(int, char** argv) {
  bench::MachineLine();
  const int64_t mb = bench::b::EnvInt("BENCH_IMPORT_MB", 512);
  const double mib = static_cast<double>(mb);
  bench::Scratch scratch("import");
  if (!scratch.ok()) return 1;
  const std::string src = scratch.dir + "/source.bin";
  if (auto st = bench::WriteRandomFile(src, mb << 20); !st) {
    std::fprintf(stderr, "writing the source: %s\n", st.error().Message().c_str());
    return 1;
  }
  bench::Sha256Seconds(src);  // warm the page cache

  // Each round adds the file into a store of its own, made untimed, and
  // removed once the import is timed. Before the import, in the same round
  // and on the same settled disk, the store copies the file in alone
  // (ImportBlob under a made-up hash: the copy, its sync and its placing,
  // no hashing), removed again before the import: were the copy alone
  // faster than every program writing the same bytes, the difference would
  // be in how the copy is issued, not in the hashing beside it.
  // The copy does no hashing, so fewer cores do not change it: the run on
  // four cores leaves it to the run on every core.
  const bool copyTimed = !(std::getenv("BENCH_PINNED") && bench::UsableCores() <= 4);
  const std::string lib = scratch.dir + "/lib";
  std::shared_ptr<repo::Repo> r;
  bench::b::Error failed;
  std::vector<double> copyAlone;
  auto fresh = [&](int) {
    auto made = repo::Repo::Init(lib, "bench", "bench");
    if (!made) {
      failed = made.error();
      return false;
    }
    r = std::move(*made);
    if (!copyTimed) return true;
    const std::string hash(64, 'c');
    bench::WarmFile(src);
    bench::SettleDisk(lib);
    bench::b::Status st;
    const double s = bench::Time([&] { st = r->ImportBlob(hash, src); });
    if (!st) {
      failed = st.error();
      return false;
    }
    copyAlone.push_back(s);
    std::error_code ec;
    std::filesystem::remove(r->BlobPath(hash), ec);
    return !ec;
  };
  auto clear = [&] {
    const bool closed = bool(r->Close());
    r.reset();
    std::error_code ec;
    std::filesystem::remove_all(lib, ec);
    return closed && !ec;
  };
  const int rounds = int(std::max<int64_t>(1, bench::b::EnvInt("BENCH_IMPORT_ROUNDS", 20)));
  const bench::Bounded t = bench::TimeAgainstBound(src, scratch.dir, rounds, fresh,
                                                   [&](int) {
                                                     auto hash = r->AddFile(src, {}, {});
                                                     if (!hash) failed = hash.error();
                                                     return bool(hash);
                                                   },
                                                   clear,
                                                   bench::BoundWays{
                                                       // The store's copies (blobs.cpp copyAll), each into a
                                                       // folder of its own, then one fsync, then renamed
                                                       // into a blob folder and that folder synced, as
                                                       // placeCopy names a blob before its op: an add's, the
                                                       // source's whole pages written with O_DIRECT from a
                                                       // mapping of it, up to 1 GiB a call, the rest copied in
                                                       // the kernel; and ImportBlob's, 4 MiB copied in the
                                                       // kernel at a time, each handed to the disk as it is
                                                       // written.
                                                       .own = {{.name = "the store's direct copy pattern",
                                                                .inKernel = true,
                                                                .writeBytes = int64_t(1) << 30,
                                                                .handEvery = int64_t(4) << 20,
                                                                .fromThread = false,
                                                                .folder = "pattern/blobs",
                                                                .directFromMapping = true,
                                                                .nameIn = "ab"},
                                                               {.name = "the store's buffered copy pattern",
                                                                .inKernel = true,
                                                                .writeBytes = int64_t(4) << 20,
                                                                .handEvery = int64_t(4) << 20,
                                                                .fromThread = false,
                                                                .folder = "pattern/blobs",
                                                                .nameIn = "ab"}},
                                                       // The store hashes ten below the caller's priority
                                                       // (merkle.cpp), beside its copy.
                                                       .shaBeneath = 10});
  if (!t.ok()) {
    std::fprintf(stderr, "add: %s\n", failed ? failed.Message().c_str() : "a bound could not be measured");
    return 1;
  }
  // The goal holds each import against the bound of its own round (the
  // median round); the best import against the best of each bound, taken
  // in other seconds, is printed beside.
  const bench::Bounded::Round m = t.Median();
  const double rate = mib / m.secs, bound = mib / m.bound();
  bench::Line("import (AddFile: hash, copy, sync, one op) of " + std::to_string(mb) + " MiB, median round", rate, "MiB/s",
              std::string("the lowest ceiling of that round, ") + m.which(), bound, m.ratio(), ">= 0.9");
  int above = 0;
  for (const auto& x : t.each) above += x.ratio() > 1.005;
  // A figure above its ceiling says the ceiling was not one in that round:
  // the median is a fraction of a ceiling only where none is.
  if (above == 0)
    std::printf("  the ceiling held in every round: the figure is a fraction of the lowest reading\n");
  else
    std::printf("  the ceiling did not hold in %d of %zu rounds: there the figure is no fraction of a ceiling\n", above,
                t.each.size());
  // The store's copy alone against the disk's best write of the same round.
  std::string copies;
  int copiesAbove = 0;
  for (size_t k = 0; k < t.each.size() && k < copyAlone.size(); ++k) {
    const double ratio = t.each[k].disk / copyAlone[k];
    copiesAbove += ratio > 1.005;
    copies += (copies.empty() ? "" : " ") + bench::Text("%.2f", ratio);
  }
  if (copyTimed)
    std::printf("  ImportBlob's buffered copy alone (no hashing) against the disk's best write of its round: %s; %d of %zu above 1\n",
                copies.c_str(), copiesAbove, t.each.size());
  else
    std::printf("  the store's copy alone (no hashing): timed in the run on every core\n");
  std::printf("  the fastest way of the disk's write, by how often it was: %s\n", bench::DiskWayWinsText().c_str());
  std::printf("  SHA-256 on every core at the store's hashing priority (nice +10) %.0f MiB/s, at the caller's %.0f MiB/s\n",
              mib / t.sha, mib / t.shaAtCaller);
  std::printf("  the source was in the page cache at least %.2f before a ceiling's way was warmed\n",
              bench::LowestSourceShare());
  std::printf("  (each round's import as a fraction of that round's lowest ceiling: %s; %d of %zu rounds above 1, "
              "where the ceiling was not one; the disk's slower write around each round over its faster: %s; best import %.0f MiB/s against the best ceilings, OpenSSL SHA-256 on %d "
              "cores %.0f MiB/s, the disk's durable write (dd, fio, xfs_io) %.0f MiB/s, cat's read %.0f MiB/s: %.2f; the best import kept "
              "%.2f of %d cores busy; load average %s)\n",
              bench::EachRound(t).c_str(), above, t.each.size(), bench::EachSwing(t).c_str(), mib / t.secs, bench::UsableCores(), mib / t.sha,
              mib / t.disk, mib / t.read, t.bound() / t.secs, bench::CoreShare(t.cpu, t.secs) * bench::UsableCores(),
              bench::UsableCores(), bench::LoadAverage().c_str());
  return bench::AgainOnFourCores(argv, 0);
}
