// Vault costs: unlocking with the master password (one argon2id run at the
// default 64 MiB, 3 passes, 4 lanes) beside Debian's reference argon2 program
// on the same parameters, rebuilding the entry table from 10,000 sealed
// entry versions, and, last, unlocking a vault of 10,000 logins kept in the
// application node's library on disk and listing them, beside argon2id
// alone (goals: under 3 x for the first unlock after the node's start,
// under 1.5 x for the later ones), and saving one login in it, beside the
// node's write of one file alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_appnode.h"
#include "bench/bench_util.h"
#include "internal/vault/vault.h"

namespace {

namespace b = quorl::base;
namespace v = brindlock::vault;

constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::string_view kSalt = "benchsaltbenchsalt";  // the program takes the salt as text

void BM_UnlockWithPassword(benchmark::State& state) {
  auto mem = std::make_shared<v::MemoryBackend>();
  v::Vault vault(mem, "bench");
  if (!vault.Create(kPassword)) {
    state.SkipWithError("create failed");
    return;
  }
  for (auto _ : state) {
    vault.Lock();
    auto st = vault.Unlock(kPassword);
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
}
BENCHMARK(BM_UnlockWithPassword)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_DeriveDefault(benchmark::State& state) {
  v::KDF kdf = v::DefaultKDF();
  kdf.Salt.assign(kSalt.begin(), kSalt.end());
  for (auto _ : state) {
    auto key = kdf.Derive(kPassword);
    if (!key) state.SkipWithError(key.error().Message().c_str());
  }
}
BENCHMARK(BM_DeriveDefault)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The reference program, one process per run (its start-up is a few ms).
void BM_Argon2Program(benchmark::State& state) {
  if (access("/usr/bin/argon2", X_OK) != 0) {
    state.SkipWithError("the argon2 program is not installed (apt-get install argon2)");
    return;
  }
  char path[] = "/tmp/bench-vault-pw-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, kPassword.data(), kPassword.size()) != ssize_t(kPassword.size())) {
    state.SkipWithError("cannot write the password file");
    return;
  }
  close(fd);
  const std::string cmd =
      "/usr/bin/argon2 " + std::string(kSalt) + " -id -t 3 -k 65536 -p 4 -l 32 -r < " + path;
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    char buf[128];
    while (p && fread(buf, 1, sizeof buf, p) > 0) {
    }
    if (!p || pclose(p) != 0) state.SkipWithError("the argon2 program failed");
  }
  unlink(path);
}
BENCHMARK(BM_Argon2Program)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// 10,000 sealed logins, each its own record, as a large vault holds them.
struct Filled {
  std::shared_ptr<v::MemoryBackend> mem = std::make_shared<v::MemoryBackend>();
  v::Secret key{v::kKeySize};
  Filled() {
    b::RandomFill(key.span());
    auto header = v::Rewrap(key.span(), kPassword, "bench").value();
    std::string text = v::MarshalHeader(header);
    (void)mem->Put(v::kHeaderName, b::AsBytes(text), {});
    for (int i = 0; i < 10000; ++i) {
      auto [name, sealed] = bench::SealedLogin(key, i);
      (void)mem->Put(name, sealed, {});
    }
  }
};

void BM_Refresh10k(benchmark::State& state) {
  static Filled f;
  v::Vault vault(f.mem, "bench");
  if (!vault.UnlockWithKey(f.key.span())) {
    state.SkipWithError("unlock failed");
    return;
  }
  for (auto _ : state) {
    auto st = vault.Refresh();
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  state.counters["entries"] = double(vault.Entries().size());
  state.counters["opened/s"] = benchmark::Counter(10000, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Refresh10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Unlock to list through the application node's store, as the program
// reads it: 10,000 logins saved through the node into a library on disk
// (page cache warm), the node started on it; the password's unlock
// (argon2id, then listing and opening every record from the store) and the
// list screen's listing, beside argon2id alone timed just before and just
// after each (the ratio of each to the mean of its two). The
// first unlock after the node's start (goal: under 3 x) and the later ones
// (lock, unlock again; goal: under 1.5 x), medians of a few rounds. Then
// a save in that vault beside the node's write alone.
// The library is made once for the run (saving 10,000 logins through the
// node syncs each, minutes of a busy disk) in memory (tmpfs) where there is
// one, and copied to the disk once, where each use, the run on four cores
// included, takes its blobs as hard links (bench::CopyLibraryLinkingBlobs),
// from folders named for the process that started the run, which removes
// them.
std::filesystem::path madeFolder() {
  const char* run = std::getenv("BENCH_VAULT_RUN");
  const std::filesystem::path root = std::filesystem::is_directory("/dev/shm")
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::path(b::EnvString("TMPDIR", "/tmp"));
  return root / (std::string("bench_vault-made.") + (run && *run ? run : std::to_string(::getpid())));
}

// Where the library is copied to the disk once for every run, under the
// same name.
std::filesystem::path onDiskFolder() {
  const char* run = std::getenv("BENCH_VAULT_RUN");
  return std::filesystem::path(b::EnvString("TMPDIR", "/tmp")) /
         (std::string("bench_vault-here.") + (run && *run ? run : std::to_string(::getpid())));
}

void unlockToList() {
  bench::Scratch scratch("vault");
  const std::string dir = scratch.dir + "/library";
  const std::filesystem::path made = madeFolder();
  if (!std::filesystem::exists(made / "done")) {
    std::filesystem::remove_all(made);
    std::filesystem::create_directories(made);
    bench::MakeVaultLibrary((made / "library").string(), 10000, kPassword);
    std::ofstream(made / "done") << "made\n";
  }
  // Each run's library shares its blobs with one copy of the made library
  // on the disk, made once for every run (the run on four cores links from
  // it too) and removed at the end.
  const std::filesystem::path here = onDiskFolder();
  if (!std::filesystem::exists(here / "done")) {
    std::filesystem::remove_all(here);
    std::filesystem::create_directories(here);
    std::filesystem::copy(made / "library", here / "library", std::filesystem::copy_options::recursive);
    std::ofstream(here / "done") << "copied\n";
  }
  bench::CopyLibraryLinkingBlobs(here / "library", dir);
  // Each unlock stands between two runs of argon2id alone on the same
  // thread, and is held to their mean: under a load that swings, a run
  // timed a few seconds away from the unlock is another machine. `kdf`
  // keeps the run just before each unlock, which is all the figure of
  // the median unlock over the median argon2id took before.
  std::vector<double> kdf, first, warm, share, firstPairs, warmPairs;
  double before = 0;
  auto alone = [] { return bench::Time([] { (void)v::DefaultKDF().Derive(kPassword); }); };
  auto timed = [&](v::Vault& vault, std::vector<double>& into, std::vector<double>& pairs) {
    kdf.push_back(before);
    const double cpu0 = bench::CpuSeconds();
    size_t listed = 0;
    into.push_back(bench::Time([&] {
      if (!vault.Unlock(kPassword)) return;
      // The listing the list screen takes and draws from.
      listed = vault.Listing()->size();
    }));
    share.push_back(bench::CoreShare(bench::CpuSeconds() - cpu0, into.back()));
    if (listed != 10000) {
      std::fprintf(stderr, "unlock listed %zu logins, not 10000\n", listed);
      std::exit(1);
    }
    vault.Lock();
    const double after = alone();
    pairs.push_back(into.back() / ((before + after) / 2));
    before = after;
  };
  for (int round = 0; round < 3; ++round) {
    auto n = bench::StartAppNode(dir);
    auto vault = v::New(n->Backend(), n->DeviceName());
    before = alone();
    timed(*vault, first, firstPairs);
    for (int again = 0; again < 2; ++again) timed(*vault, warm, warmPairs);
    n->Stop();
  }
  auto median = [](std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
  };
  auto pairsText = [&](const std::vector<double>& pairs) {
    std::string each;
    for (double r : pairs) each += bench::Text("%s%.2f", each.empty() ? "" : ", ", r);
    return bench::Text("median %.2f, the slowest %.2f (%s)", median(pairs),
                       *std::max_element(pairs.begin(), pairs.end()), each.c_str());
  };

  // A save of one login in the unlocked vault of 10,000 (seal, the node's
  // write, the table taking it in) beside the node's write of one sealed
  // login alone: a save that read the library again would add the whole
  // vault's listing and opening.
  std::vector<double> saves, puts;
  {
    auto n = bench::StartAppNode(dir);
    auto vault = v::New(n->Backend(), n->DeviceName());
    if (!vault->Unlock(kPassword)) std::exit(1);
    const v::Secret key = vault->Key();
    for (int i = 0; i < 9; ++i) {
      auto [name, sealed] = bench::SealedLogin(key, 20000 + i);
      puts.push_back(bench::Time([&] { (void)n->Put(name, sealed, {}); }));
      v::Entry e{.Title = "saved " + std::to_string(i), .Username = "someone", .Password = "pw"};
      saves.push_back(bench::Time([&] {
        if (!vault->Save(e)) std::exit(1);
      }));
    }
    vault->Lock();
    n->Stop();
  }

  const double a = median(kdf), f0 = median(first), w = median(warm);
  const double fp = median(firstPairs), wp = median(warmPairs);
  std::printf("unlock to list (10000 logins, the node's store on disk): first after start %.1f ms, each over the "
              "argon2id alone on either side of it: %s (goal: under 3.00, %s); as before, over the median argon2id "
              "alone just before each %.1f ms: %.2f\n",
              f0 * 1000, pairsText(firstPairs).c_str(), fp < 3 ? "met" : "missed", a * 1000, f0 / a);
  std::printf("  again on the same node %.1f ms, each over its neighbours: %s (goal: under 1.50, %s); as before: "
              "%.2f; %.2f of %d cores busy; load average %s\n",
              w * 1000, pairsText(warmPairs).c_str(), wp < 1.5 ? "met" : "missed", w / a, median(share),
              bench::UsableCores(), bench::LoadAverage().c_str());
  std::printf("a save of one login among 10000: %.2f ms, ratio %.2f to the node's write of one sealed login alone "
              "%.2f ms; load average %s\n",
              median(saves) * 1000, median(saves) / median(puts), median(puts) * 1000, bench::LoadAverage().c_str());
  bench::Record("unlock to list (10000 logins), the first after start, median of each over its neighbours",
                bench::Text("%.2f x", fp), "the argon2id alone timed on either side of each", fp, "< 3");
  bench::Record("unlock to list (10000 logins), again on the same node, median of each over its neighbours",
                bench::Text("%.2f x", wp), "the argon2id alone timed on either side of each", wp, "< 1.5");
  bench::Record("unlock to list (10000 logins), the first after start", bench::Text("%.1f ms", f0 * 1000),
                bench::Text("argon2id alone %.1f ms", a * 1000), f0 / a, "< 3");
  bench::Record("unlock to list (10000 logins), again on the same node", bench::Text("%.1f ms", w * 1000),
                bench::Text("argon2id alone %.1f ms", a * 1000), w / a, "< 1.5");
  bench::Record("a save of one login among 10000", bench::Text("%.2f ms", median(saves) * 1000),
                bench::Text("the node's write of one sealed login alone %.2f ms", median(puts) * 1000),
                median(saves) / median(puts), "none");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> again(argv, argv + argc + 1);  // Initialize takes its flags out of argv
  bench::MachineLine();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const bool owner = !std::getenv("BENCH_VAULT_RUN");
  if (owner) ::setenv("BENCH_VAULT_RUN", std::to_string(::getpid()).c_str(), 1);
  unlockToList();
  const int rc = bench::AgainOnFourCores(again.data(), 0);
  if (owner) {
    std::error_code ec;
    std::filesystem::remove_all(madeFolder(), ec);
    std::filesystem::remove_all(onDiskFolder(), ec);
  }
  return rc;
}
