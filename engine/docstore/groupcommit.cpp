// Group commit per collection, member batching per collection, and the
// per-store coalescer that joins the versions of several tables into one
// CommitTables call.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "engine/base/threads.h"
#include "engine/docstore/internal.h"
#include "engine/lake/settings.h"

namespace quorl::docstore {

namespace b = quorl::base;
using Clock = std::chrono::steady_clock;
using Res = b::Result<repo::TableResult>;

// The commit passes below and mergeCollectionHeads reach the store through this hook, so a
// replacement sees both. It is read and assigned without a lock, so it may be replaced only while
// no commit is running.
CommitTablesFn CommitTablesHook = [](repo::Repo& r, const std::vector<repo::TableEntry>& entries) {
  return r.CommitTables(entries);
};

namespace {

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

using groupKey = std::pair<const repo::Repo*, std::string>;

// --------------------------------------------------------------- coalescer

struct commitReq {
  repo::Repo* r;
  repo::TableEntry entry;
  std::promise<Res> done;
};

// One worker thread per store drains pending in passes, one CommitTables call per pass. The mutex
// guards the flags and the queue and is released while the worker sleeps or commits, so callers
// can keep adding requests meanwhile.
struct coalescer {
  std::mutex mu;
  std::condition_variable cv;
  bool kick = false;  // one pending signal at most
  std::deque<std::shared_ptr<commitReq>> pending;
  // True when the last pass took more than one table. The next pass then waits out the window even
  // for a single request, whereas a lone request after a quiet pass is committed without delay.
  bool company = false;
  bool stopping = false;  // its store is closing: takes no more requests
  std::thread worker;

  // The flag, not the notification, carries the signal: one raised while the worker is busy
  // committing is still seen at its next wait.
  void signal() {
    // Called with mu held.
    kick = true;
    cv.notify_one();
  }

  // Ends once its store closes and what was asked before is committed.
  void run() {
    b::NameThread("docstore commit coalescer");
    for (;;) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return kick || stopping; });
      // Stopping alone does not end the loop. Requests accepted before the close still have to be
      // committed, since their callers are blocked on the futures.
      if (!kick && pending.empty()) return;
      kick = false;
      // A closing store skips the window, so the close does not have to wait for it.
      const bool gather = (pending.size() > 1 || company) && !stopping;
      lk.unlock();
      if (gather) std::this_thread::sleep_for(lake::Start().coalesceWindow);
      lk.lock();
      std::vector<std::shared_ptr<commitReq>> batch;
      std::set<std::string> names;
      std::deque<std::shared_ptr<commitReq>> rest;
      // A call carries at most one entry per table name; a second one waits for a later pass, in
      // its old order. Pending A, B, A gives the batch A, B and leaves A. With coalesceMax 16, 17
      // different tables give passes of 16 and 1.
      for (auto& q : pending) {
        if (int64_t(batch.size()) < lake::Start().coalesceMax && !names.contains(q->entry.Name)) {
          names.insert(q->entry.Name);
          batch.push_back(std::move(q));
        } else {
          rest.push_back(std::move(q));
        }
      }
      pending = std::move(rest);
      company = batch.size() > 1;
      // The callers of the leftover requests have already signalled and now only wait, so the
      // worker has to wake itself for them.
      if (!pending.empty()) signal();
      lk.unlock();
      // A request that arrives during the window sets kick again but is taken by the same pass, so
      // the next pass can find nothing to do.
      if (batch.empty()) continue;
      commitAll(batch);
    }
  }

  // Needs a non-empty batch, whose requests share one store. Results are matched to requests by
  // position, and each promise is set once, on either the joint or the single path.
  static void commitAll(std::vector<std::shared_ptr<commitReq>>& batch) {
    repo::Repo& r = *batch[0]->r;
    std::vector<repo::TableEntry> entries;
    for (const auto& q : batch) entries.push_back(q->entry);
    auto res = CommitTablesHook(r, entries);
    if (res && res->size() == batch.size()) {
      for (size_t i = 0; i < batch.size(); ++i) batch[i]->done.set_value((*res)[i]);
      return;
    }
    // The joint call failed: every table gets its own outcome.
    for (auto& q : batch) {
      // One refused table must not fail its neighbours. Three tables with one refused cost four
      // calls: the joint one and one each. A lone failing entry is therefore tried twice.
      auto one = CommitTablesHook(r, {q->entry});
      if (!one) {
        q->done.set_value(b::Fail(one.error()));
      } else if (one->size() != 1) {
        q->done.set_value(b::Failf("commit of %s returned %d results", q->entry.Name, int64_t(one->size())));
      } else {
        q->done.set_value((*one)[0]);
      }
    }
  }
};

std::mutex coMu;
// Allocated once and not freed, so the map is still there for a store that closes during static
// destruction.
std::map<const repo::Repo*, std::shared_ptr<coalescer>>& coals() {
  static auto* m = new std::map<const repo::Repo*, std::shared_ptr<coalescer>>;
  return *m;
}

// A store's coalescer lives, with its thread, until the store closes: the
// close commits what is still asked and joins the thread while the
// catalogue is open, and a later store at the same address gets its own.
std::shared_ptr<coalescer> coalescerFor(repo::Repo& r) {
  std::lock_guard lk(coMu);
  auto& c = coals()[&r];
  if (!c) {
    c = std::make_shared<coalescer>();
    // The callback locks coMu, which is held here, so it has to run later than this call. Its copy
    // of the pointer keeps the coalescer alive until the thread is joined, even after the map
    // entry is gone.
    const bool open = r.OnClose([&r, c = c] {
      {
        std::lock_guard lk2(coMu);
        // The comparison makes sure that only this coalescer is removed, not one registered since
        // for the same address.
        if (auto it = coals().find(&r); it != coals().end() && it->second == c) coals().erase(it);
      }
      {
        std::lock_guard lk2(c->mu);
        // Set under the mutex that coalescedCommit holds while it checks and queues: a request is
        // either queued before this and committed, or refused.
        c->stopping = true;
      }
      c->cv.notify_one();
      c->worker.join();
    });
    // The store is already closed. The caller gets an unregistered coalescer without a thread that
    // is already stopping, so coalescedCommit fails at once instead of waiting for a worker that
    // does not exist.
    if (!open) {
      auto closed = std::move(c);
      coals().erase(&r);
      closed->stopping = true;  // nobody else holds it yet
      return closed;
    }
    // Started with coMu still held. The close callback takes coMu first, so it cannot reach the
    // join before worker is assigned.
    c->worker = std::thread([c = c.get()] { c->run(); });
  }
  return c;
}

// ------------------------------------------------------------ group commit

struct groupWaiter {
  MemberWrite w;
  std::promise<Res> done;
};

// The mutex guards leading, queue and inflight. The pause lock is held shared by a commit attempt
// and exclusively by pauseCommits. The leading flag admits one leader, which is why head needs no
// lock of its own.
struct groupCommitState {
  std::mutex mu;
  bool leading = false;
  std::deque<std::shared_ptr<groupWaiter>> queue;
  std::shared_mutex pause;
  DeltaHead head;  // used by the one leader at a time
  int64_t inflight = 0;  // members of the batch being committed

  // A running leader counts as one, whatever its batch holds. With 5 members being committed and 3
  // queued this gives 4, while groupArrived gives 8.
  int64_t backlog() {
    std::lock_guard lk(mu);
    return int64_t(queue.size()) + (leading ? 1 : 0);
  }
};

std::mutex groupMu;
std::map<groupKey, std::shared_ptr<groupCommitState>>& groupCommitters() {
  static auto* m = new std::map<groupKey, std::shared_ptr<groupCommitState>>;
  return *m;
}

std::shared_ptr<groupCommitState> groupCommitter(repo::Repo& r, std::string_view name) {
  std::lock_guard lk(groupMu);
  auto& g = groupCommitters()[{&r, CollectionName(name)}];
  if (!g) g = std::make_shared<groupCommitState>();
  return g;
}

// Rebuilds the manifest in memory from the entry just committed, so the cached head can hold it
// without reading the new version back.
lake::Manifest manifestFrom(const repo::TableEntry& e) {
  lake::Manifest m;
  m.QuorlTable = 1;
  m.Name = e.Name;
  if (e.Members) m.Members = *e.Members;
  if (e.Stats)
    for (const auto& [k, v] : *e.Stats) m.Stats[k] = lake::NumStats(v.begin(), v.end());
  if (e.StrStats)
    for (const auto& [k, v] : *e.StrStats) m.StrStats[k] = lake::StrStats(v.begin(), v.end());
  m.Schema = e.Schema;
  m.Compacted = e.Compacted;
  m.Indexes = e.Indexes;
  m.TextIndex = e.TextIndex;
  return m;
}

// Puts the whole batch into one new version and returns one result for it. A moved head makes it
// rebuild and try again, up to kCommitAttempts times; other errors end it at once.
Res commitBatch(repo::Repo& r, std::string_view name, groupCommitState& g,
                const std::vector<std::shared_ptr<groupWaiter>>& batch) {
  std::vector<MemberWrite> writes;
  for (const auto& w : batch) writes.push_back(w->w);
  for (int attempt = 0; attempt < kCommitAttempts; ++attempt) {
    const auto t0 = Clock::now();
    // Taken anew for each attempt, so pauseCommits can get in between two attempts. It covers
    // build and commit together, so the paused function does not run between them.
    std::shared_lock pl(g.pause);
    auto e = buildDeltaEntry(r, name, writes, &g.head);
    if (!e) return b::Fail(e.error());
    const double build = msSince(t0);
    const auto t1 = Clock::now();
    auto res = coalescedCommit(r, *e);
    if (!res) {
      // The cached head may be what made the commit fail, so the next attempt must not build on
      // it.
      g.head = {};
    } else {
      CollMembers cm{e->Members.value_or(std::vector<std::string>{}), res->Hash};
      g.head = {res->Hash, Clock::now(), std::move(cm), g.head.Raw, manifestFrom(*e)};
    }
    // Released before the fold hook runs: a fold that paused this collection from this thread
    // would otherwise wait for a lock the thread itself holds.
    pl.unlock();
    const int64_t members = e->Members ? int64_t(e->Members->size()) : 0;
    if (lake::Start().putPhases)
      std::fprintf(stderr, "group-commit %s: %lld member(s) build=%.2f commit=%.2f ms members=%lld\n",
                   std::string(name).c_str(), (long long)writes.size(), build, msSince(t1), (long long)members);
    if (res) {
      if (MaybeAutoFold) MaybeAutoFold(r, name, members, res->ManifestBytes);
      return res;
    }
    if (!b::Is(res.error(), repo::ErrStaleBase)) return res;
  }
  return b::Fail(repo::ErrStaleBase);
}

// --------------------------------------------------------- member batching

struct batchWaiter {
  std::vector<DeltaRow> rows;
  std::promise<Res> done;
};

struct memberBatcher {
  std::mutex mu;
  std::deque<std::shared_ptr<batchWaiter>> queue;
  int64_t active = 0;
};

std::mutex batchMu;
std::map<groupKey, std::shared_ptr<memberBatcher>>& memberBatchers() {
  static auto* m = new std::map<groupKey, std::shared_ptr<memberBatcher>>;
  return *m;
}

std::shared_ptr<memberBatcher> memberBatcherFor(repo::Repo& r, std::string_view name) {
  std::lock_guard lk(batchMu);
  auto& m = memberBatchers()[{&r, CollectionName(name)}];
  if (!m) m = std::make_shared<memberBatcher>();
  return m;
}

// Joins the rows in queue order into one member. The rows are moved out of the waiters, so a batch
// can be written only once. A failure to write or commit is the outcome for the whole batch.
Res writeAndCommit(repo::Repo& r, std::string_view name, std::vector<std::shared_ptr<batchWaiter>>& batch) {
  std::vector<DeltaRow> joined;
  if (batch.size() == 1) {
    joined = std::move(batch[0]->rows);
  } else {
    for (auto& w : batch)
      for (auto& row : w->rows) joined.push_back(std::move(row));
  }
  auto mw = writeDeltaMember(r, name, joined);
  if (!mw) return b::Fail(mw.error());
  return groupCommit(r, name, *mw);
}

}  // namespace

int64_t groupBacklog(repo::Repo& r, std::string_view name) { return groupCommitter(r, name)->backlog(); }

// A batch moves from queue to inflight under one hold of the mutex, so a member on its way to the
// commit is not missed here.
int64_t groupArrived(repo::Repo& r, std::string_view name) {
  auto g = groupCommitter(r, name);
  std::lock_guard lk(g->mu);
  return int64_t(g->queue.size()) + g->inflight;
}

int64_t coalescerPending(repo::Repo& r) {
  auto c = coalescerFor(r);
  std::lock_guard lk(c->mu);
  return int64_t(c->pending.size());
}

Res coalescedCommit(repo::Repo& r, const repo::TableEntry& e) {
  auto c = coalescerFor(r);
  auto req = std::make_shared<commitReq>(commitReq{&r, e, std::promise<Res>()});
  auto fut = req->done.get_future();
  {
    std::lock_guard lk(c->mu);
    if (c->stopping) return b::Failf("commit of %s: the store is closed", e.Name);
    c->pending.push_back(req);
    c->signal();
  }
  return fut.get();
}

// The first caller to find no leader becomes it and commits for everyone until the queue is empty;
// the others only wait on their futures. A leader may thus keep serving later members after its
// own result is ready.
Res groupCommit(repo::Repo& r, std::string_view name, const MemberWrite& w) {
  auto g = groupCommitter(r, name);
  auto me = std::make_shared<groupWaiter>(groupWaiter{w, std::promise<Res>()});
  auto fut = me->done.get_future();
  std::unique_lock lk(g->mu);
  g->queue.push_back(me);
  if (!g->leading) {
    g->leading = true;
    for (;;) {
      lk.unlock();
      if (auto linger = lake::Start().groupLinger; linger.count() > 0) std::this_thread::sleep_for(linger);
      lk.lock();
      // The mutex stays held from this check until leading is cleared. A member queued later
      // therefore finds no leader, and its caller takes over.
      if (g->queue.empty()) break;
      std::vector<std::shared_ptr<groupWaiter>> batch(g->queue.begin(), g->queue.end());
      g->queue.clear();
      g->inflight = int64_t(batch.size());
      lk.unlock();
      Res res = commitBatch(r, name, *g, batch);
      for (auto& bw : batch) bw->done.set_value(res);
      lk.lock();
      g->inflight = 0;
    }
    g->leading = false;
  }
  lk.unlock();
  return fut.get();
}

// Waits for the attempt in progress, then holds off further ones for this collection while fn
// runs. Writers can still queue. If fn itself waited for a commit to this collection, neither
// would ever finish.
void pauseCommits(repo::Repo& r, std::string_view name, const std::function<void()>& fn) {
  auto g = groupCommitter(r, name);
  std::unique_lock pl(g->pause);
  fn();
}

Res batchedPut(repo::Repo& r, std::string_view name, std::vector<DeltaRow> rows) {
  auto me = std::make_shared<batchWaiter>(batchWaiter{std::move(rows), std::promise<Res>()});
  auto fut = me->done.get_future();
  auto g = groupCommitter(r, name);
  auto mb = memberBatcherFor(r, name);
  const auto& st = lake::Start();
  std::unique_lock lk(mb->mu);
  mb->queue.push_back(me);
  // With no writer active the caller must become one, or its rows would stay queued. Further
  // writers join only below memberWriters and while the commit backlog is short; otherwise the
  // rows wait to be batched by an active writer. The backlog check locks the group's mutex inside
  // this one, so the opposite order must not be used.
  if (mb->active < st.memberWriters && (mb->active == 0 || g->backlog() < st.memberBacklog)) {
    ++mb->active;
    for (;;) {
      std::vector<std::shared_ptr<batchWaiter>> batch;
      int64_t n = 0;
      while (!mb->queue.empty()) {
        int64_t next = int64_t(mb->queue.front()->rows.size());
        // Puts are not split: one above the limit goes alone. If the limit were 100000, two puts
        // of 60000 rows would become two members, as 120000 is too many.
        if (!batch.empty() && n + next > st.memberMaxRows) break;
        n += next;
        batch.push_back(mb->queue.front());
        mb->queue.pop_front();
      }
      if (batch.empty()) break;
      lk.unlock();
      Res res = writeAndCommit(r, name, batch);
      for (auto& bw : batch) bw->done.set_value(res);
      lk.lock();
    }
    --mb->active;
  }
  lk.unlock();
  return fut.get();
}

}  // namespace quorl::docstore
