// The hot-document cache: per store, the documents last written or read by
// id, valid while the collection's member set keeps its signature. One
// worker thread per store applies fills and evictions in queue order and
// ends after an idle spell; lookups read the map directly.
//
// A lookup must know the collection's current signature, which takes the
// catalogue's head of the name (a read transaction, with SQLite's locks)
// and, beside it, the manifest's eligibility: four catalogue reads, three
// orders of magnitude more than the map lookup they guard. So a lookup
// keeps the signature it worked out with the count of catalogue commits
// this process had made before it read (repo::CatalogueCommits) and uses
// it again while that count stands: any commit of this process (a put, an
// update, a version synced from a peer) moves the count and the next
// lookup reads the catalogue afresh. Another process's commits to the same
// store are not counted; a kept signature is therefore read again once it
// is kHotSigFresh old, which bounds how long such a commit can go unseen.
#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "engine/base/threads.h"
#include "engine/docstore/internal.h"
#include "engine/repo/sql.h"

namespace quorl::docstore {

namespace b = quorl::base;
using nlohmann::json;

std::atomic<int64_t> hotIdleMs{5000};

namespace {

struct hotEntry {
  std::string sig;
  std::map<std::string, std::string, std::less<>> docs;
};

struct hotJob {
  std::string name;  // collection file name
  std::string sig;
  std::vector<HotPair> pairs;
  std::vector<std::string> evict;
  std::shared_ptr<std::promise<void>> done;  // set only in a flush marker
};

// A signature worked out for lookups, and when: the catalogue commits of
// this process before it was read, and the time it was read.
struct keptSig {
  uint64_t commits = 0;
  std::chrono::steady_clock::time_point at{};
  std::string sig;  // empty: not cacheable now
};

struct hotWorker {
  std::mutex qmu;
  std::condition_variable hasJob, hasRoom;
  std::deque<hotJob> q;
  bool closed = false;  // ended: takes no more jobs

  std::shared_mutex memMu;
  std::map<std::string, hotEntry, std::less<>> mem;

  // Signatures kept for lookups, by collection file name.
  std::mutex sigMu;
  std::map<std::string, keptSig, std::less<>> sigs;

  // False when the worker has ended; the job is then not queued.
  bool push(hotJob job) {
    std::unique_lock lk(qmu);
    hasRoom.wait(lk, [&] { return closed || q.size() < kHotQueueMax; });
    if (closed) return false;
    q.push_back(std::move(job));
    hasJob.notify_one();
    return true;
  }

  void apply(hotJob& job) {
    if (job.done) {
      job.done->set_value();
      return;
    }
    std::unique_lock lk(memMu);
    auto& e = mem[job.name];
    if (e.sig != job.sig) e = hotEntry{job.sig, {}};
    for (auto& p : job.pairs) {
      auto it = e.docs.find(p.ID);
      if (it != e.docs.end())
        it->second = std::move(p.Doc);
      else if (e.docs.size() < kHotDocsMax)
        e.docs.emplace(std::move(p.ID), std::move(p.Doc));
    }
    for (const auto& id : job.evict) e.docs.erase(id);
  }
};

std::mutex& hotMu() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<const repo::Repo*, std::shared_ptr<hotWorker>>& hotWorkers() {
  static auto* m = new std::map<const repo::Repo*, std::shared_ptr<hotWorker>>;
  return *m;
}

void runWorker(const repo::Repo* key, std::shared_ptr<hotWorker> w) {
  std::unique_lock lk(w->qmu);
  for (;;) {
    if (w->hasJob.wait_for(lk, std::chrono::milliseconds(hotIdleMs.load()),
                           [&] { return !w->q.empty() || w->closed; })) {
      if (w->q.empty()) return;  // its store closed
      hotJob job = std::move(w->q.front());
      w->q.pop_front();
      w->hasRoom.notify_one();
      lk.unlock();
      w->apply(job);
      lk.lock();
      continue;
    }
    // Idle: end unless a job slipped in. The registry lock comes first, so
    // no lookup hands out this worker once it is closed.
    lk.unlock();
    std::lock_guard reg(hotMu());
    lk.lock();
    if (!w->q.empty()) continue;
    w->closed = true;
    w->hasRoom.notify_all();
    auto it = hotWorkers().find(key);
    if (it != hotWorkers().end() && it->second == w) hotWorkers().erase(it);
    return;
  }
}

std::shared_ptr<hotWorker> hotWorkerFor(repo::Repo& r) {
  std::lock_guard lk(hotMu());
  auto& w = hotWorkers()[&r];
  if (w) return w;
  w = std::make_shared<hotWorker>();
  std::weak_ptr<hotWorker> weak = w;
  r.OnClose([&r, weak] {
    HotFlush(r);
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk2(hotMu());
      auto it = hotWorkers().find(&r);
      if (it != hotWorkers().end() && it->second == self) hotWorkers().erase(it);
    }
    // Nobody can reach the worker any more: let its thread end now rather
    // than after its idle spell.
    std::lock_guard lk3(self->qmu);
    if (self->q.empty()) {
      self->closed = true;
      self->hasJob.notify_all();
      self->hasRoom.notify_all();
    }
  });
  // A worker ends after its idle spell or with its store; its thread's end
  // is joined with the process's.
  b::ProcessThreads().Go([&r, w] { runWorker(&r, w); });
  return w;
}

void enqueue(repo::Repo& r, hotJob job) {
  // A worker that ended between the lookup and the push refuses the job;
  // the next lookup starts a fresh one.
  for (;;)
    if (hotWorkerFor(r)->push(job)) return;
}

std::string sigOf(std::vector<std::string> members) {
  if (members.empty()) return "";
  std::sort(members.begin(), members.end());
  std::string joined;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) joined += '\n';
    joined += members[i];
  }
  return b::Sha256Hex(joined);
}

}  // namespace

bool hotWorkerRunning(repo::Repo& r) {
  std::lock_guard lk(hotMu());
  return hotWorkers().contains(&r);
}

std::string collectionSig(repo::Repo& r, std::string_view name) {
  const std::string file = CollectionName(name);
  const std::string before = headOf(r, file);
  auto members = cachedCollectionMembers(r, file);
  if (headOf(r, file) != before) return "";
  return sigOf(std::move(members));
}

std::string collectionSigAt(repo::Repo& r, std::string_view name, std::string_view committed) {
  const std::string file = CollectionName(name);
  if (committed.empty() || headOf(r, file) != committed) return "";
  auto members = cachedCollectionMembers(r, file);
  if (headOf(r, file) != committed) return "";
  return sigOf(std::move(members));
}

bool hotEligible(repo::Repo& r, std::string_view name) {
  auto raw = latestManifestRaw(r, name);
  for (const char* k : {"merge", "counters", "encrypted"})
    if (!rawValue(raw, k).is_null()) return false;
  return true;
}

std::string hotGet(repo::Repo& r, std::string_view name, std::string_view id) {
  const std::string file = CollectionName(name);
  auto w = hotWorkerFor(r);
  // Taken before the catalogue is read: a commit that lands meanwhile moves
  // the count, and the next lookup reads again.
  const uint64_t commits = repo::CatalogueCommits();
  const auto now = std::chrono::steady_clock::now();
  std::string sig;
  bool kept = false;
  {
    std::lock_guard lk(w->sigMu);
    if (auto it = w->sigs.find(file);
        it != w->sigs.end() && it->second.commits == commits && now - it->second.at < kHotSigFresh) {
      sig = it->second.sig;
      kept = true;
    }
  }
  if (!kept) {
    sig = hotEligible(r, file) ? collectionSig(r, file) : std::string();
    std::lock_guard lk(w->sigMu);
    w->sigs[file] = keptSig{commits, now, sig};
  }
  if (sig.empty()) return "";
  std::shared_lock lk(w->memMu);
  auto e = w->mem.find(file);
  if (e == w->mem.end() || e->second.sig != sig) return "";
  auto d = e->second.docs.find(id);
  return d == e->second.docs.end() ? std::string() : d->second;
}

void hotFill(repo::Repo& r, std::string_view name, std::string_view sig, std::vector<HotPair> pairs) {
  if (pairs.empty() || sig.empty() || !hotEligible(r, name)) return;
  enqueue(r, {CollectionName(name), std::string(sig), std::move(pairs), {}, nullptr});
}

void hotEvict(repo::Repo& r, std::string_view name, std::vector<std::string> ids) {
  if (ids.empty()) return;
  enqueue(r, {CollectionName(name), collectionSig(r, name), {}, std::move(ids), nullptr});
}

void HotFlush(repo::Repo& r) {
  std::shared_ptr<hotWorker> w;
  {
    std::lock_guard lk(hotMu());
    auto it = hotWorkers().find(&r);
    if (it == hotWorkers().end()) return;
    w = it->second;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  // A worker that has ended applied everything queued before it ended.
  if (!w->push({"", "", {}, {}, done})) return;
  fut.wait();
}

}  // namespace quorl::docstore
