// The vault screens with 1,000, 10,000 and 100,000 logins (BENCH_LOGINS, a
// comma-separated list, picks others), headless, the program's own way:
// the logins saved through the application node into a library on disk
// (ext4 here, under the temporary folder), the App starting that node
// itself. Measured at each size: the time from a click on Unlock to the
// first frame that draws the list, the first on the device (no table copy
// yet: every record opened; also over three starts with the copy removed,
// each held to the argon2id alone on either side of it, goal under 3 x),
// the first after the program started again
// (with the copy the last lock left) and later ones, beside argon2id alone (the floor of any unlock), and where that
// time goes (the vault's unlock: argon2id with the records read beside it,
// then opening them; one listing; the first list frame; and, in the same
// unlocks, the window's side: from the click to the frame that takes the
// unlock's outcome, that frame and the frames after it to the list); the
// frame time of the list itself, beside an empty screen; the list's frame
// while the search text changes (typed letter by letter, deleted again,
// changed in the middle; a new text at each frame that shows the last
// one's result, and how many frames that takes), with frames drawn back to back and
// at the window's 60 a second; and the processor time the idle list takes while
// the node's sync loop runs with no peers. Goals: unlock-to-list under 3 x
// argon2id for the first unlock after start and under 1.5 x later (each
// unlock over the mean of the argon2id alone timed just before and just
// after it, on a task of its own as the unlock's is: the median and the
// slowest of those pairs, of three starts and of seven later unlocks); a list
// frame under 1 ms; a frame while typing under 4 ms at the 95th
// percentile; idle under 10 ms of processor time a second. Also the list's
// worst frame after a save, with a search text set and with the box empty
// (each a new table, whose result is read over frames), beside the same 4 ms
// frame budget, and where the slowest later unlock spent its time; and the
// list's frames while a sync's refresh takes in another device's change of
// a few logins (renamed) and of many (added: past a sixteenth of the vault,
// so that the table is built again), the refresh on its own task beside
// them, until the new result is shown. BENCH_SCREENS_ONLY=after measures
// only the frames after saves and syncs (one unlock to reach the list);
// BENCH_SCREENS_ONLY=unlock only the unlocks, the first after a start too.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "bench/bench_appnode.h"
#include "bench/bench_util.h"
#include "cmd/brindlock/app.h"

namespace k = brindlock::kit;
namespace s = brindlock::shell;
namespace v = brindlock::vault;
namespace b = quorl::base;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPassword = "correct horse battery";

class MemClipboard final : public k::Clipboard {
 public:
  std::string Get() override { return text; }
  void Set(std::string_view t) override { text = std::string(t); }
  std::string text;
};

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The folder of this run's own made libraries under `root`, named for the
// process that started the run (the run on four cores is its child).
std::filesystem::path ownMade(const std::filesystem::path& root) {
  const char* run = std::getenv("BENCH_SCREENS_RUN");
  return root / (std::string("bench_screens-made.") + (run && *run ? run : std::to_string(::getpid())));
}

// Where the library of `logins` logins is made once for every run that
// copies it.
std::filesystem::path madeLibrary(const std::filesystem::path& root, int logins) {
  const char* kept = std::getenv("BENCH_LIBRARIES");
  return (kept && *kept ? std::filesystem::path(kept) : ownMade(root)) / std::to_string(logins);
}

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

// Every thread of this process at one moment, by id: its name and, from
// the scheduler's own count, the time it ran and the time it waited for a
// processor while runnable (nanoseconds); beside them the process's page
// faults and processor time, which still count threads that have ended
// (argon2id's lanes are threads started and joined within one derivation).
struct Threads {
  struct One {
    std::string name;
    double ran = 0, waited = 0;  // ms
  };
  std::map<std::string, One> by;  // by thread id
  double cpu = 0;                 // ms, the whole process
  long faults = 0;

  static Threads Now() {
    Threads t;
    std::error_code ec;
    for (const auto& d : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      One o;
      std::ifstream(d.path() / "comm") >> o.name;
      uint64_t ran = 0, waited = 0;
      if (!(std::ifstream(d.path() / "schedstat") >> ran >> waited)) continue;
      o.ran = double(ran) / 1e6;
      o.waited = double(waited) / 1e6;
      t.by[d.path().filename().string()] = o;
    }
    t.cpu = bench::CpuSeconds() * 1000;
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    t.faults = ru.ru_minflt + ru.ru_majflt;
    return t;
  }
  // What ran between `before` and this, by thread name: "name ran/waited"
  // (ms) for each name that ran at least 0.5 ms, then the threads that ended
  // meanwhile, and the faults.
  std::string Since(const Threads& before) const {
    std::map<std::string, std::pair<double, double>> named;
    double living = 0;
    for (const auto& [id, o] : by) {
      auto was = before.by.find(id);
      const double ran = o.ran - (was == before.by.end() ? 0 : was->second.ran);
      const double waited = o.waited - (was == before.by.end() ? 0 : was->second.waited);
      living += ran;
      named[o.name].first += ran;
      named[o.name].second += waited;
    }
    std::string out;
    for (const auto& [name, rw] : named)
      if (rw.first >= 0.5) out += bench::Text("%s%s %.1f/%.1f", out.empty() ? "" : ", ", name.c_str(), rw.first, rw.second);
    // The process's time less the living threads' is what threads that
    // ended meanwhile ran.
    out += bench::Text("; threads that ended meanwhile %.1f ms; %ld page faults", cpu - before.cpu - living,
                       faults - before.faults);
    return out;
  }
};

// The list's frames from a change of the table to the frame that shows its
// new result, drawn at the window's pace.
struct AfterChange {
  double worst = 0, median = 0, p95 = 0;
  size_t frames = 0, worstAt = 0;  // worstAt: the worst frame's place after its change, from 1
  // The worst frame's own processor time (us) and how often the scheduler
  // took the processor from it: a frame that waited, not one that worked.
  double worstCpu = 0;
  long worstPreempted = 0;
  // The worst frame's wait for a processor (us) and its sleeps of its own.
  double worstQueued = 0;
  long worstSlept = 0;
  double refreshMs = 0;            // the slowest change's refresh, where it runs beside the frames
};

void runAt(const int kLogins) {
  const char* only = std::getenv("BENCH_SCREENS_ONLY");
  const bool onlyAfter = only && std::string_view(only) == "after";
  const bool onlyUnlock = only && std::string_view(only) == "unlock";
  std::printf("\n== %d logins%s\n", kLogins, onlyAfter ? " (only the frames after saves and syncs)" : "");
  std::fflush(stdout);
  // Saving a login through the node syncs its file: a hundred thousand of
  // them take the disk a quarter of an hour, and ten thousand two to four
  // minutes on a busy disk, so every library is made in memory (tmpfs)
  // where there is one and copied to where it is measured: the same files,
  // on disk up to ten thousand logins, the largest in memory, the blobs of
  // each run hard links of one copy there (bench::CopyLibraryLinkingBlobs).
  // Reading it back at unlock is served from the page cache either way.
  const bool shm = std::filesystem::is_directory("/dev/shm");
  const bool inMemory = kLogins > 10000 && shm;
  const std::filesystem::path root = inMemory ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
  const std::filesystem::path makeRoot = shm ? std::filesystem::path("/dev/shm") : root;
  std::string dir = (root / ("bench_screens." + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  {
    const auto t0 = std::chrono::steady_clock::now();
    // Each size's library is made once and copied for every later run,
    // which then spends its time on what it measures (a hundred thousand
    // logins take minutes to save): into BENCH_LIBRARIES=<folder>, kept
    // for later programs, or else into a folder of this run's own, beside
    // the library and removed at its end, which the run on four cores
    // copies from too.
    const std::filesystem::path made = madeLibrary(makeRoot, kLogins);
    const bool before = std::filesystem::exists(made / "done");
    if (!before) {
      std::filesystem::remove_all(made);
      std::filesystem::create_directories(made);
      bench::MakeVaultLibrary(brindlock::node::Dir(made.string()), kLogins, kPassword);
      std::ofstream(made / "done") << "made\n";
    }
    // A run's library shares its blobs with one copy of the made library
    // on the file system it is measured on, made once for every run (the
    // run on four cores links from it too) and removed at the end.
    std::filesystem::path from = made;
    if (!inMemory && makeRoot != root) {
      from = ownMade(root) / (std::to_string(kLogins) + ".here");
      if (!std::filesystem::exists(from / "done")) {
        std::filesystem::remove_all(from);
        std::filesystem::create_directories(from);
        std::filesystem::copy(brindlock::node::Dir(made.string()), brindlock::node::Dir(from.string()),
                              std::filesystem::copy_options::recursive);
        std::ofstream(from / "done") << "copied\n";
      }
    }
    bench::CopyLibraryLinkingBlobs(brindlock::node::Dir(from.string()), brindlock::node::Dir(dir));
    std::printf("the library of %d logins made through the node in %.1f s, %s (%s)%s\n", kLogins,
                bench::Seconds(std::chrono::steady_clock::now() - t0), inMemory ? "in memory" : "on disk",
                root.c_str(), before ? ", copied from one made before" : shm ? ", made in memory and copied" : "");
    std::fflush(stdout);
  }

  // argon2id alone, with the parameters every header is written with; timed
  // just before each unlock below, so both see the same machine.
  std::vector<double> kdf;
  // What every thread ran in each of them, and in each unlock below.
  std::vector<std::string> kdfThreads, unlockThreads;
  std::shared_ptr<v::Vault> vault;
  auto timeKDF = [&] {
    // Alone: nothing the vault hands its keeper (a copy to write, a table
    // to free) runs beside it.
    if (vault) vault->WaitCopied();
    const Threads th = Threads::Now();
    // On a task of its own, as the window's unlock runs it (its lanes'
    // threads started from a worker, not from the window's thread).
    double took = 0;
    b::Task([&] {
      auto t0 = std::chrono::steady_clock::now();
      if (!v::DefaultKDF().Derive(kPassword)) std::abort();
      took = ms(std::chrono::steady_clock::now() - t0);
    }).Join();
    kdf.push_back(took);
    kdfThreads.push_back(Threads::Now().Since(th));
  };

  MemClipboard clip;
  k::HeadlessOptions ho;
  ho.clipboard = &clip;
  k::Headless h(ho);
  s::Options o;
  o.dataDir = dir;
  o.clipboard = &clip;
  o.log = [](std::string_view) {};
  o.port = brindlock::node::AnyPort;
  const s::Options started = o;
  auto app = std::make_unique<s::App>(h.Invalidator(), std::move(o));
  auto frame = [&](k::Frame& f) { app->frame(f); };
  // The App opens the node on the library, as at the program's start.
  auto untilLocked = [&] {
    h.Step(frame);
    while (app->screen != s::scrLocked) {
      if (!h.WaitInvalidated(120s)) std::abort();
      h.Step(frame);
    }
  };
  untilLocked();
  vault = app->v;
  std::vector<double> firstListFrame;  // the frame that first drew the list, per unlock
  // Per unlock: from the click to the frame that took the unlock's outcome
  // (its task's end and the window's wake), that frame, and from it to the
  // frame that drew the list.
  std::vector<double> toHandBack, handFrame, afterHand, moreFrames;
  // Per unlock: where the vault's own unlock spent its time.
  std::vector<v::Vault::UnlockTimes> phases;
  auto unlockToList = [&] {
    app->unlockPw.SetText(kPassword);
    h.Step(frame);
    const k::Laid* btn = h.Find("Unlock", "button");
    if (!btn) std::abort();
    k::Point at = btn->rect.Centre();
    const Threads th = Threads::Now();
    auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = bench::CpuSeconds();
    h.Click(at);
    h.Settle(frame);
    double lastFrame = 0;
    std::optional<std::chrono::steady_clock::time_point> handedAt, handDone;
    int framesBetween = 0;
    while (!(app->screen == s::scrList && h.Find("Login 0", "list-row"))) {
      if (!h.WaitInvalidated(60s)) std::abort();
      const auto f0 = std::chrono::steady_clock::now();
      const bool before = app->screen == s::scrList;
      h.Step(frame);
      const auto f1 = std::chrono::steady_clock::now();
      lastFrame = ms(f1 - f0);
      // The frame that took the unlock's outcome from its task.
      if (!before && app->screen == s::scrList) {
        handedAt = f0;
        handDone = f1;
      } else if (handDone) {
        ++framesBetween;
      }
    }
    firstListFrame.push_back(lastFrame);
    const auto seen = std::chrono::steady_clock::now();
    if (handedAt) {
      toHandBack.push_back(ms(*handedAt - t0));
      handFrame.push_back(ms(*handDone - *handedAt));
      afterHand.push_back(ms(seen - *handDone));
      moreFrames.push_back(framesBetween);
    }
    const double took = ms(seen - t0);
    phases.push_back(app->v->LastUnlockTimes());
    unlockThreads.push_back(Threads::Now().Since(th));
    return std::make_pair(took, bench::CoreShare(bench::CpuSeconds() - cpu0, took / 1000));
  };
  timeKDF();
  const double firstUnlock = unlockToList().first;
  const double firstKDF = kdf.back();
  app->lock();

  // The vault's own share: its unlock (argon2id, then reading and opening
  // every record) and one listing.
  std::vector<double> vaultUnlock, listing;
  for (int i = 0; i < (onlyAfter ? 0 : 3); ++i) {
    timeKDF();
    auto t0 = std::chrono::steady_clock::now();
    if (!vault->Unlock(kPassword)) std::abort();
    auto t1 = std::chrono::steady_clock::now();
    auto all = vault->Listing();  // what the list screen takes
    auto t2 = std::chrono::steady_clock::now();
    vaultUnlock.push_back(ms(t1 - t0));
    listing.push_back(ms(t2 - t1));
    all.reset();
    vault->Lock();
  }


  // Unlock to list, a few times over (lock in between).
  std::vector<double> unlock, unlockShare;
  if (onlyAfter) {
    timeKDF();
    app->lock();
    (void)unlockToList();
  }
  for (int round = 0; round < (onlyAfter ? 0 : 7); ++round) {
    // The lock screen shows before anyone types a password, and what it
    // reads ahead for the unlock is read before argon2id alone is timed,
    // as it is at the start.
    app->lock();
    h.Step(frame);
    timeKDF();
    auto [took, busy] = unlockToList();
    unlock.push_back(took);
    unlockShare.push_back(busy);
  }
  // Each later unlock is held to the argon2id alone timed on either side of
  // it (the one before the next unlock is the one after this): one run on
  // a loaded machine swings by a third from the next, which a single run
  // beside each unlock would count as the unlock's.
  timeKDF();
  std::vector<double> around(7);
  for (size_t i = 0; i < 7; ++i) around[i] = (kdf[kdf.size() - 8 + i] + kdf[kdf.size() - 7 + i]) / 2;
  // The slowest later unlock beside its argon2id, and where its time went.
  std::string slowest;
  if (toHandBack.size() >= 7 && phases.size() >= 7) {
    size_t worst = 0;
    const size_t hand = toHandBack.size() - 7, ph = phases.size() - 7;
    for (size_t i = 1; i < 7; ++i)
      if (unlock[i] / around[i] > unlock[worst] / around[worst]) worst = i;
    const v::Vault::UnlockTimes& t = phases[ph + worst];
    slowest = bench::Text("the slowest later unlock %.1f ms, argon2id alone %.1f ms on either side of it, ratio %.2f: click to "
                          "the frame that takes the outcome %.1f ms, that frame %.1f ms, then %.1f ms to the list;",
                          unlock[worst], around[worst], unlock[worst] / around[worst],
                          toHandBack[hand + worst], handFrame[hand + worst], afterHand[hand + worst]);
    slowest += bench::Text(" the vault's unlock in it: headers %.1f ms, a copy being written %.1f ms, argon2id %.1f ms, "
                           "the reading beside it %.1f ms (listing the versions %.1f ms)",
                           ms(t.headers), ms(t.copyWait), ms(t.kdf), ms(t.reading), ms(t.listing));
    slowest += bench::Text(" and %.1f ms waited for after the key, the table opened%s %.1f ms, installed %.1f ms",
                           ms(t.waited), t.fromCopy ? " from the copy" : "", ms(t.open), ms(t.install));
    // By thread, ran/waited for a processor (ms): the unlock, and the
    // argon2id alone just before it.
    slowest += bench::Text("; by thread, ran/waited ms: in it %s; in the argon2id alone before it %s",
                           unlockThreads[unlockThreads.size() - 7 + worst].c_str(),
                           kdfThreads[kdfThreads.size() - 8 + worst].c_str());
  }
  // Every later unlock beside the argon2id timed just before it: the goal
  // holds for each, not only for their median.
  double worstLater = 0;
  std::string eachLater;
  // Each unlock over its own neighbours, whose median is the figure: the
  // median of the unlocks over the median of every argon2id of the run
  // (the first unlock's, the vault's own) holds an unlock to runs timed
  // seconds apart from it, which a swinging load makes another machine.
  std::vector<double> laterPairs;
  for (size_t i = 0; i < 7 && phases.size() >= 7; ++i) {
    const double alone = around[i], r = unlock[i] / alone;
    worstLater = std::max(worstLater, r);
    laterPairs.push_back(r);
    eachLater += bench::Text("%s%.2f (argon2id in it %.2f; over the run before it alone %.2f)", i ? ", " : "", r,
                             ms(phases[phases.size() - 7 + i].kdf) / alone, unlock[i] / kdf[kdf.size() - 8 + i]);
  }
  double laterHand[4] = {};
  {
    int i = 0;
    for (auto* xs : {&toHandBack, &handFrame, &afterHand, &moreFrames})
      laterHand[i++] = xs->size() >= 7 ? median(std::vector<double>(xs->end() - 7, xs->end())) : 0;
  }
  // The program closed and started again: the first unlock after the
  // start, with the table copy the last session's lock left, and where
  // its time went. Three starts, each unlock held to the argon2id on either
  // side of it; the slowest pair says where its time went.
  constexpr int kStarts = 3;
  double restartUnlock = 0, restartKDF = 0;
  std::vector<double> restartPairs;
  std::string restartSpent;
  auto restartOnce = [&] {
    app->shutdown();
    app.reset();
    app = std::make_unique<s::App>(h.Invalidator(), s::Options(started));
    untilLocked();
    vault = app->v;
    timeKDF();
    const double took = unlockToList().first;
    // Held to argon2id alone on either side of it, as the later unlocks
    // are: the node's first pass after its start (every file listed)
    // lands beside one run or the other.
    const double before = kdf.back();
    timeKDF();
    const double around = (before + kdf.back()) / 2;
    restartPairs.push_back(took / around);
    // The first start's pair is the figure this bench gave before it
    // took three.
    if (restartPairs.size() > 1 && took / around <= restartUnlock / restartKDF) return;
    restartUnlock = took;
    restartKDF = around;
    const v::Vault::UnlockTimes& t = phases.back();
    // In pieces: a text is at most 255 bytes.
    restartSpent = bench::Text("the first unlock after start %.1f ms, argon2id alone %.1f ms before it and %.1f ms after: "
                               "click to the frame that takes the outcome %.1f ms, that frame %.1f ms, then %.1f ms to "
                               "the list;",
                               restartUnlock, before, kdf.back(), toHandBack.back(), handFrame.back(), afterHand.back());
    restartSpent += bench::Text(" the vault's unlock in it: headers %.1f ms, a copy being written %.1f ms, argon2id %.1f "
                                "ms, the reading beside it %.1f ms (listing the versions %.1f ms)",
                                ms(t.headers), ms(t.copyWait), ms(t.kdf), ms(t.reading), ms(t.listing));
    restartSpent += bench::Text(" and %.1f ms waited for after the key, the table opened%s %.1f ms, installed %.1f ms",
                                ms(t.waited), t.fromCopy ? " from the copy" : "", ms(t.open), ms(t.install));
    restartSpent += "; by thread, ran/waited ms: in it " + unlockThreads.back() + "; in the argon2id alone before it " +
                    kdfThreads[kdfThreads.size() - 2] + "; after it " + kdfThreads.back();
  };
  auto restart = [&] {
    restartPairs.clear();
    for (int i = 0; i < kStarts; ++i) restartOnce();
  };
  // The median and the slowest of a run's pairs, and each of them.
  auto pairsText = [](const std::vector<double>& pairs) {
    std::string each;
    for (double r : pairs) each += bench::Text("%s%.2f", each.empty() ? "" : ", ", r);
    return bench::Text("median %.2f, the slowest %.2f (%s)", median(pairs),
                       *std::max_element(pairs.begin(), pairs.end()), each.c_str());
  };
  auto printUnlocks = [&] {
    double a = median(kdf), u = median(unlock);
    std::printf("unlock to list (%d logins, the node's library %s), the first on this device, no table copy yet "
                "(every record opened): %.1f ms, argon2id alone %.1f ms, ratio %.2f (once per device; no goal)\n",
                kLogins, inMemory ? "in memory" : "on disk", firstUnlock, firstKDF, firstUnlock / firstKDF);
    const double firstPairs = median(restartPairs), laterMedian = median(laterPairs);
    std::printf("unlock to list (%d logins, the node's library %s), the first after start, each of %d starts over the "
                "argon2id alone on either side of it: %s (goal: under 3.00, %s); the first start's alone, as before: "
                "%.2f\n",
                kLogins, inMemory ? "in memory" : "on disk", kStarts, pairsText(restartPairs).c_str(),
                firstPairs < 3 ? "met" : "missed", restartPairs.front());
    std::printf("  the slowest of them %.1f ms, argon2id alone %.1f ms on either side of it\n", restartUnlock,
                restartKDF);
    std::printf("unlock to list (%d logins, the node's library %s), later, each over the argon2id alone on either "
                "side of it: %s (goal: under 1.50, %s); as before, the median unlock %.1f ms over the median "
                "argon2id of the whole run %.1f ms: %.2f\n",
                kLogins, inMemory ? "in memory" : "on disk", pairsText(laterPairs).c_str(),
                laterMedian < 1.5 ? "met" : "missed", u, a, u / a);
    std::printf("unlock to list (%d logins), each later unlock over the mean of the argon2id alone timed just before and "
                "just after it: %s; "
                "the slowest %.2f (goal: under 1.50, %s)\n",
                kLogins, eachLater.c_str(), worstLater, worstLater < 1.5 ? "met" : "missed");
  };
  // A device with no table copy yet (new, or its copy gone): the program
  // started on the library with the copy removed, every record read beside
  // argon2id and opened after it. Three starts, each held to the argon2id
  // alone on either side of it (the one after waits for the copy that
  // unlock asked for to be written); the slowest says where its time went.
  std::vector<double> noCopyPairs;
  std::string noCopySpent;
  auto noCopyOnce = [&] {
    app->shutdown();
    app.reset();
    for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator(); ++it)
      if (it->path().filename() == "." + std::string(v::kTableName)) {
        std::filesystem::remove(it->path());
        break;
      }
    app = std::make_unique<s::App>(h.Invalidator(), s::Options(started));
    untilLocked();
    vault = app->v;
    timeKDF();
    const double before = kdf.back();
    const double took = unlockToList().first;
    const v::Vault::UnlockTimes t = phases.back();
    const std::string threads = unlockThreads.back();
    app->lock();
    timeKDF();
    const double around = (before + kdf.back()) / 2;
    noCopyPairs.push_back(took / around);
    if (noCopyPairs.size() > 1 && took / around <= *std::max_element(noCopyPairs.begin(), noCopyPairs.end() - 1)) return;
    noCopySpent = bench::Text("the slowest unlock with no copy %.1f ms, argon2id alone %.1f ms before it and %.1f ms after: "
                              "click to the frame that takes the outcome %.1f ms, that frame %.1f ms, then %.1f ms to "
                              "the list;",
                              took, before, kdf.back(), toHandBack.back(), handFrame.back(), afterHand.back());
    noCopySpent += bench::Text(" the vault's unlock in it: headers %.1f ms, argon2id %.1f ms, the reading beside it %.1f "
                               "ms (listing the versions %.1f ms)",
                               ms(t.headers), ms(t.kdf), ms(t.reading), ms(t.listing));
    noCopySpent += bench::Text(" and %.1f ms waited for after the key, the records opened %.1f ms, installed %.1f ms",
                               ms(t.waited), ms(t.open), ms(t.install));
    noCopySpent += "; by thread, ran/waited ms: " + threads;
  };
  auto printNoCopy = [&] {
    std::printf("unlock to list (%d logins, the node's library %s), with no table copy on the device, each of %d starts "
                "over the argon2id alone on either side of it: %s (goal: under 3.00, %s); the first on this device "
                "above, over the argon2id before it alone, as before: %.2f\n  %s\n",
                kLogins, inMemory ? "in memory" : "on disk", kStarts, pairsText(noCopyPairs).c_str(),
                median(noCopyPairs) < 3 ? "met" : "missed", firstUnlock / firstKDF, noCopySpent.c_str());
  };
  if (onlyUnlock) {
    restart();
    for (int i = 0; i < kStarts; ++i) noCopyOnce();
    printUnlocks();
    printNoCopy();
    std::printf("  of which the vault's unlock %.1f ms (argon2id %.1f ms, the records read beside it, then opened), "
                "one listing of its logins %.1f ms and the first list frame %.1f ms; %.2f of %d cores busy\n",
                median(vaultUnlock), median(kdf), median(listing), median(firstListFrame), median(unlockShare),
                bench::UsableCores());
    std::printf("  the window's side of a later unlock: click to the frame that takes the outcome %.1f ms, that "
                "frame %.1f ms, then %.1f ms and %.0f frame(s) more to the list\n",
                laterHand[0], laterHand[1], laterHand[2], laterHand[3]);
    std::printf("  %s\n  %s\n  (load average %s)\n", slowest.c_str(), restartSpent.c_str(), bench::LoadAverage().c_str());
    app->shutdown();
    app.reset();
    std::filesystem::remove_all(dir);
    return;
  }

  app->lastInput = k::Clock::now() + 1h;  // no idle lock while measuring
  app->page.first = kLogins / 2;
  // Frames at the window's pace (one every 16.7 ms: frames back to back on
  // a loaded machine are cut into by the scheduler's slices) from a change
  // of the table until its new result is shown and no refresh runs, each
  // frame's time in `each` (us) and the worst of them in `worst`.
  auto pacedUntilShown = [&](std::vector<double>& each, std::vector<double>& worst, size_t& mostFrames,
                             size_t& worstAt, double& worstOfAll, AfterChange& out) {
    double most = 0;
    size_t frames = 0;
    auto next = std::chrono::steady_clock::now();
    do {
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
      const bench::ThreadUse u0 = bench::ThisThreadUse();
      auto t0 = std::chrono::steady_clock::now();
      h.Step(frame);
      each.push_back(ms(std::chrono::steady_clock::now() - t0) * 1000);
      const bench::ThreadUse u1 = bench::ThisThreadUse();
      most = std::max(most, each.back());
      ++frames;
      if (each.back() > worstOfAll) {
        worstOfAll = each.back();
        worstAt = frames;
        out.worstCpu = (u1.cpu - u0.cpu) * 1e6;
        out.worstPreempted = u1.preempted - u0.preempted;
        out.worstQueued = (u1.queued - u0.queued) * 1e6;
        out.worstSlept = u1.slept - u0.slept;
      }
    } while (app->listSearching() || app->syncRefreshing);
    worst.push_back(most);
    mostFrames = std::max(mostFrames, frames);
  };
  // A login saved (as the entry screen's worker saves it, here between two
  // frames) while the list shows a search text's result, and while it
  // shows every login: each is a new table, whose result the list reads
  // over the next frames. The worst frame from the save to the frame that
  // shows the new result, and how many frames that took.
  auto afterSaves = [&](const std::string& text) {
    app->search.SetText(text);
    do h.Step(frame);
    while (app->listSearching());
    std::vector<double> worst, each;
    size_t mostFrames = 0, worstAt = 0;
    double worstOfAll = -1;
    AfterChange out;
    for (int i = 0; i < 9; ++i) {
      // A login shown, its title changed (or changed back); never the
      // first login, which the unlocks after this wait for.
      if (app->shown.size() < 2) std::abort();
      auto e = vault->Get(app->shown[1 + size_t(i) * 7 % (app->shown.size() - 1)]->ID);
      if (!e) std::abort();
      e->Title = e->Title.starts_with("Login x ") ? "Login " + e->Title.substr(8) : "Login x " + e->Title.substr(6);
      if (!vault->Save(*e)) std::abort();
      pacedUntilShown(each, worst, mostFrames, worstAt, worstOfAll, out);
    }
    std::sort(each.begin(), each.end());
    out.worst = *std::max_element(worst.begin(), worst.end());
    out.median = median(worst);
    out.p95 = each[each.size() * 95 / 100];
    out.frames = mostFrames;
    out.worstAt = worstAt;
    return out;
  };
  const AfterChange savedSearching = afterSaves("login 4"), savedAll = afterSaves("");
  app->search.SetText("");

  // Another device's change, as a sync pass brings it: its versions put
  // into the library through the node (the device's own writes here, so
  // the records are named as changed, as a sync's are not: the refresh
  // then takes few into the table standing, and many past a sixteenth of
  // the vault make it build the table again, as a sync's do), then the
  // pass's report, whose refresh runs on its own task beside the frames.
  const v::Secret vaultKey = vault->Key();
  int added = 0;
  auto afterSyncs = [&](const std::string& text, bool many, int rounds) {
    app->search.SetText(text);
    do h.Step(frame);
    while (app->listSearching());
    std::vector<double> worst, each;
    size_t mostFrames = 0, worstAt = 0;
    double worstOfAll = -1, slowestRefresh = 0;
    AfterChange out;
    for (int i = 0; i < rounds; ++i) {
      if (many) {
        for (int n = 0; n < kLogins / 16 + 1; ++n) {
          auto [name, sealed] = bench::SealedLogin(vaultKey, kLogins + added++);
          if (!app->node->Put(name, sealed, {})) std::abort();
        }
      } else {
        // Five logins shown renamed (or renamed back), never the first.
        for (int n = 0; n < 5; ++n) {
          if (app->shown.size() < 7) std::abort();
          auto e = vault->Get(app->shown[1 + size_t(i * 5 + n) % (app->shown.size() - 1)]->ID);
          if (!e) std::abort();
          e->Title = e->Title.starts_with("Login y ") ? "Login " + e->Title.substr(8) : "Login y " + e->Title.substr(6);
          e->Device = "phone";
          e->Modified = b::NowMillis();
          const std::string name = v::EntryName(e->ID);
          std::vector<std::string> replaces;
          auto heads = app->node->Backend()->Heads(name);
          if (!heads) std::abort();
          for (const v::Blob& bl : *heads)
            if (bl.Name == name) replaces.push_back(bl.Hash);
          std::string json = v::MarshalEntry(*e);
          auto sealed = v::Seal(vaultKey.span(), v::EntryAAD(name), b::AsBytes(json));
          v::Wipe(json);
          v::WipeEntry(*e);
          if (!sealed || !app->node->Put(name, *sealed, replaces)) std::abort();
        }
      }
      const auto r0 = std::chrono::steady_clock::now();
      app->synced();
      pacedUntilShown(each, worst, mostFrames, worstAt, worstOfAll, out);
      slowestRefresh = std::max(slowestRefresh, ms(std::chrono::steady_clock::now() - r0));
    }
    std::sort(each.begin(), each.end());
    out.worst = *std::max_element(worst.begin(), worst.end());
    out.median = median(worst);
    out.p95 = each[each.size() * 95 / 100];
    out.frames = mostFrames;
    out.worstAt = worstAt;
    out.refreshMs = slowestRefresh;
    return out;
  };
  const AfterChange syncFewSearching = afterSyncs("login 4", false, 6), syncFewAll = afterSyncs("", false, 6);
  const AfterChange syncManySearching = afterSyncs("login 4", true, 2), syncManyAll = afterSyncs("", true, 2);
  app->search.SetText("");
  auto printAfter = [&] {
    auto line = [&](const char* what, const AfterChange& c) {
      std::printf("list frames %s (one every 16.7 ms): the worst frame %.1f us (frame %zu after the change; its "
                  "own processor time %.1f us, taken from it %ld times, runnable without a processor %.1f us, "
                  "asleep of its own accord %ld times), the "
                  "median of each change's worst %.1f us, %.1f us at the 95th percentile of every frame, the new "
                  "result shown after %zu frames at most%s (goal: under 4000 us, %s)\n",
                  what, c.worst, c.worstAt, c.worstCpu, c.worstPreempted, c.worstQueued, c.worstSlept, c.median, c.p95, c.frames,
                  c.refreshMs > 0 ? bench::Text(", the slowest change shown %.1f ms after the pass's report",
                                                c.refreshMs).c_str()
                                  : "",
                  c.worst < 4000 ? "met" : "missed");
    };
    line("after a save while the search box holds a text (a new table, its result read over frames)", savedSearching);
    line("after a save while the search box is empty (every login listed again)", savedAll);
    line(bench::Text("after a sync that renamed 5 logins, the search box holding a text (%d logins)", kLogins).c_str(),
         syncFewSearching);
    line(bench::Text("after a sync that renamed 5 logins, the search box empty (%d logins)", kLogins).c_str(), syncFewAll);
    line(bench::Text("after a sync that added %d logins, the search box holding a text", kLogins / 16 + 1).c_str(),
         syncManySearching);
    line(bench::Text("after a sync that added %d logins, the search box empty", kLogins / 16 + 1).c_str(), syncManyAll);
    std::printf("  (%d usable cores, load average %s)\n", bench::UsableCores(), bench::LoadAverage().c_str());
    for (auto [what, c] : {std::pair{"list frame after a save with a search text set, the worst", &savedSearching},
                           std::pair{"list frame after a save with the search box empty, the worst", &savedAll},
                           std::pair{"list frame after a sync of 5 logins with a search text set, the worst", &syncFewSearching},
                           std::pair{"list frame after a sync of 5 logins with the search box empty, the worst", &syncFewAll},
                           std::pair{"list frame after a sync of many logins with a search text set, the worst", &syncManySearching},
                           std::pair{"list frame after a sync of many logins with the search box empty, the worst", &syncManyAll}})
      bench::Record(what, bench::Text("%.1f us", c->worst), "a ceiling of 4000 us", c->worst / 4000, "< 1");
  };
  if (onlyAfter) {
    printAfter();
    app->shutdown();
    app.reset();
    std::filesystem::remove_all(dir);
    return;
  }

  // The list's frame, scrolled into the middle, beside an empty screen.
  app->page.first = kLogins / 2;
  auto perFrame = [&](int frames) {
    for (int i = 0; i < 50; ++i) h.Step(frame);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) h.Step(frame);
    return ms(std::chrono::steady_clock::now() - t0) * 1000 / frames;
  };
  const size_t visited0 = app->listRowsVisited;
  double list = perFrame(2000);
  const size_t steadyVisits = app->listRowsVisited - visited0;
  size_t shown = app->shown.size();
  // The same list while the search text changes every frame: a title typed
  // letter by letter (each text holds the last), deleted letter by letter,
  // and a letter changed in the middle; then the same with a text that only
  // changes case, which compares as the same text.
  std::vector<std::string> texts;
  const std::string word = "login 4321";
  for (size_t i = 1; i <= word.size(); ++i) texts.push_back(word.substr(0, i));
  for (size_t i = word.size(); i-- > 0;) texts.push_back(word.substr(0, i));
  for (const char* t : {"site12", "site13", "sote13", "site1", "user77@", "usr77@", "user77@example", ""})
    texts.push_back(t);
  // A text is set once the last one's result is shown: a search the list
  // cannot take from an earlier result is read over a few frames, each of
  // which counts as a typing frame, as does the frame that shows it.
  size_t at = 0, textsSet = 0, framesDrawn = 0, mostFrames = 0, framesThisText = 0;
  std::vector<double> typedFrames;
  auto typing = [&](k::Frame& f) {
    if (!app->listSearching()) {
      app->search.SetText(texts[at++ % texts.size()]);
      ++textsSet;
      framesThisText = 0;
    }
    app->frame(f);
    ++framesDrawn;
    mostFrames = std::max(mostFrames, ++framesThisText);
  };
  const double typeCpu0 = bench::CpuSeconds();
  const auto typeT0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20 * int(texts.size()); ++i) {
    auto t0 = std::chrono::steady_clock::now();
    h.Step(typing);
    typedFrames.push_back(ms(std::chrono::steady_clock::now() - t0) * 1000);
  }
  const double typeShare = bench::CoreShare(bench::CpuSeconds() - typeCpu0,
                                            bench::Seconds(std::chrono::steady_clock::now() - typeT0));
  double typedMean = 0;
  for (double x : typedFrames) typedMean += x;
  typedMean /= double(typedFrames.size());
  std::sort(typedFrames.begin(), typedFrames.end());
  const double typedP95 = typedFrames[typedFrames.size() * 95 / 100];
  // The same texts, one a frame at the window's 60 frames a second: a
  // person types a few letters a second, and the window sleeps between
  // frames. Frames drawn back to back above keep the thread busy without
  // a pause, so on a loaded machine the scheduler cuts into about one
  // frame in every slice it gives them.
  const double framesPerText = double(framesDrawn) / double(textsSet);
  const size_t mostFramesBackToBack = mostFrames;
  textsSet = framesDrawn = mostFrames = 0;
  std::vector<double> pacedFrames;
  {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 10 * int(texts.size()); ++i) {
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
      auto t0 = std::chrono::steady_clock::now();
      h.Step(typing);
      pacedFrames.push_back(ms(std::chrono::steady_clock::now() - t0) * 1000);
    }
  }
  const double pacedFramesPerText = double(framesDrawn) / double(textsSet);
  std::sort(pacedFrames.begin(), pacedFrames.end());
  const double pacedP95 = pacedFrames[pacedFrames.size() * 95 / 100];
  int n = 0;
  auto casing = [&](k::Frame& f) {
    app->search.SetText((++n % 2) ? "login" : "LOGIN");
    app->frame(f);
  };
  double cased;
  {
    for (int i = 0; i < 20; ++i) h.Step(casing);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) h.Step(casing);
    cased = ms(std::chrono::steady_clock::now() - t0) * 1000 / 200;
  }
  // Idle on the list: no input, frames only when something asks for one
  // (the node's report after each pass of its loop, the timed redraws),
  // over three passes of the loop.
  double idleMsPerS;
  {
    h.Step(frame);
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = bench::CpuSeconds();
    const auto end = t0 + 16s;
    while (std::chrono::steady_clock::now() < end) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (auto at = h.RedrawAtAsked())
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*at - k::Clock::now()));
      const bool woken = h.WaitInvalidated(std::max(wait, 0ms));
      const auto due = h.RedrawAtAsked();
      if (woken || h.RedrawAsked() || (due && *due <= k::Clock::now())) h.Step(frame);
    }
    idleMsPerS = (bench::CpuSeconds() - cpu0) * 1000 / bench::Seconds(std::chrono::steady_clock::now() - t0);
  }

  for (int i = 0; i < kStarts; ++i) noCopyOnce();
  restart();

  app->lock();
  // What the lock leaves mapped for the next unlock's table.
  const double keptMiB = double(v::KeptTableBytes()) / double(1 << 20);
  app->screen = s::scrWelcome;
  double empty = perFrame(2000);

  double a = median(kdf), u = median(unlock);
  printUnlocks();
  printNoCopy();
  std::printf("idle on the list (%d logins, no peers, the node's loop every 5 s): %.2f ms of processor time a "
              "second (goal: under 10, %s)\n",
              kLogins, idleMsPerS, idleMsPerS < 10 ? "met" : "missed");
  std::printf("  of which the vault's unlock %.1f ms (argon2id %.1f ms, the records read beside it, then opened), "
              "one listing of its logins %.1f ms and the first list frame %.1f ms; %.2f of %d cores busy\n",
              median(vaultUnlock), a, median(listing), median(firstListFrame), median(unlockShare), bench::UsableCores());
  std::printf("  kept mapped for the next table after a lock: %.1f MiB\n", keptMiB);
  std::printf("  the window's side of a later unlock: click to the frame that takes the outcome %.1f ms, that "
              "frame %.1f ms, then %.1f ms and %.0f frame(s) more to the list\n",
              laterHand[0], laterHand[1], laterHand[2], laterHand[3]);
  std::printf("  %s\n  %s\n", slowest.c_str(), restartSpent.c_str());
  std::printf("list frame (%zu logins, headless): %.1f us/frame, welcome screen %.1f us/frame, ratio %.2f "
              "(goal: list under 1000 us, %s)\n",
              shown, list, empty, list / empty, list < 1000 ? "met" : "missed");
  std::printf("  logins the list's filtering stepped over in those 2,050 frames with nothing changed: %zu\n",
              steadyVisits);
  std::printf("list frame while the search text changes every frame: %.1f us/frame on average, %.1f us at the 95th "
              "percentile, beside the list frame %.1f us (goal: under 4000 us, %s); %.2f of %d cores busy; the text "
              "changing only its case: %.1f us/frame\n",
              typedMean, typedP95, list, typedP95 < 4000 ? "met" : "missed", typeShare, bench::UsableCores(), cased);
  std::printf("  a text's result shown after %.2f frames on average, %zu at most (the first frame after the "
              "text counted)\n",
              framesPerText, mostFramesBackToBack);
  std::printf("list frame while the search text changes, one frame every 16.7 ms as the window draws: %.1f us at "
              "the 95th percentile, %.1f us the slowest (goal: under 4000 us, %s); a text's result shown after "
              "%.2f frames on average, %zu at most (%.0f ms)\n",
              pacedP95, pacedFrames.back(), pacedP95 < 4000 ? "met" : "missed", pacedFramesPerText, mostFrames,
              double(mostFrames) * 16.667);
  printAfter();
  std::printf("  (load average %s)\n", bench::LoadAverage().c_str());
  const std::string logins = std::to_string(kLogins) + " logins";
  bench::Record("unlock to list (" + logins + "), the first after start, median of " + std::to_string(kStarts) +
                    " starts",
                bench::Text("%.2f x", median(restartPairs)), "the argon2id alone timed on either side of each",
                median(restartPairs), "< 3");
  bench::Record("unlock to list (" + logins + "), the slowest first after start", bench::Text("%.1f ms", restartUnlock),
                bench::Text("argon2id alone %.1f ms on either side of it", restartKDF), restartUnlock / restartKDF,
                "< 3");
  bench::Record("unlock to list (" + logins + "), with no table copy on the device, median of " +
                    std::to_string(kStarts) + " starts",
                bench::Text("%.2f x", median(noCopyPairs)), "the argon2id alone timed on either side of each",
                median(noCopyPairs), "< 3");
  bench::Record("unlock to list (" + logins + "), later, median of each over its neighbours",
                bench::Text("%.2f x", median(laterPairs)), "the argon2id alone timed on either side of each",
                median(laterPairs), "< 1.5");
  bench::Record("unlock to list (" + logins + "), later, median over the run's median argon2id",
                bench::Text("%.1f ms", u), bench::Text("argon2id alone %.1f ms", a), u / a, "< 1.5");
  bench::Record("unlock to list (" + logins + "), the slowest later one", bench::Text("%.2f x", worstLater),
                "the argon2id alone timed on either side of it", worstLater, "< 1.5");
  bench::Record("idle on the list (" + logins + "), processor time a second", bench::Text("%.2f ms", idleMsPerS),
                "a ceiling of 10 ms", idleMsPerS / 10, "< 1");
  bench::Record("list frame (" + logins + ", headless)", bench::Text("%.1f us", list), "a ceiling of 1000 us", list / 1000,
                "< 1");
  bench::Record("list frame while the search text changes, 95th percentile", bench::Text("%.1f us", typedP95),
                "a ceiling of 4000 us", typedP95 / 4000, "< 1");
  bench::Record("list frame while the search text changes at 60 frames a second, 95th percentile",
                bench::Text("%.1f us", pacedP95), "a ceiling of 4000 us", pacedP95 / 4000, "< 1");
  app->shutdown();
  app.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int, char** argv) {
  bench::MachineLine();
  std::vector<int> sizes = {1000, 10000, 100000};
  if (const char* env = std::getenv("BENCH_LOGINS"); env && *env) {
    sizes.clear();
    std::stringstream in(env);
    for (std::string item; std::getline(in, item, ',');)
      if (int n = std::atoi(item.c_str()); n > 0) sizes.push_back(n);
  }
  // BENCH_LEAVE_LIBRARY=<data folder>: only make the library of the first
  // size there and leave it, for a run of the real window over it.
  if (const char* dir = std::getenv("BENCH_LEAVE_LIBRARY"); dir && *dir) {
    std::filesystem::create_directories(dir);
    bench::MakeVaultLibrary(brindlock::node::Dir(dir), sizes.front(), kPassword);
    std::printf("the library of %d logins is in %s, its master password \"%s\"\n", sizes.front(), dir, kPassword);
    return 0;
  }
  const bool owner = !std::getenv("BENCH_SCREENS_RUN");
  if (owner) ::setenv("BENCH_SCREENS_RUN", std::to_string(::getpid()).c_str(), 1);
  for (int n : sizes) runAt(n);
  const int rc = bench::AgainOnFourCores(argv, 0);
  if (owner) {
    std::error_code ec;
    for (const auto& root : {std::filesystem::path("/dev/shm"), std::filesystem::temp_directory_path()})
      std::filesystem::remove_all(ownMade(root), ec);
  }
  return rc;
}
