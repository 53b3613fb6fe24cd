// The op log: local appends, ingest of ops from other nodes, the version
// vector and the ops a peer lacks, and the replay of the whole log.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "engine/base/processors.h"
#include "engine/base/threads.h"
#include "engine/json/json.h"
#include "engine/keys/keys.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

namespace quorl::repo {

namespace b = quorl::base;

namespace {

constexpr const char* kOpColumns = "SELECT node_id, seq, ts, type, body, COALESCE(sig, ''), COALESCE(pubkey, '') FROM ops";

ops::Op opFromRow(const Row& r) {
  ops::Op op;
  op.NodeID = r.Text(0);
  op.Seq = r.Int(1);
  op.TS = r.Int(2);
  op.Type = r.Text(3);
  op.Body = r.Text(4);
  op.Sig = r.Text(5);
  op.Pubkey = r.Text(6);
  return op;
}

b::Result<std::vector<ops::Op>> readOps(Dbq& q, const std::string& sql, std::span<const Arg> args) {
  std::vector<ops::Op> out;
  auto st = q.Each(sql, args, [&](const Row& r) -> b::Status {
    out.push_back(opFromRow(r));
    return {};
  });
  if (!st) return b::Fail(st.error());
  return out;
}

// An op row known to be new, written with others by an ingest (Batched).
constexpr Deferrable kOpWrite{"INSERT OR IGNORE INTO ops (node_id, seq, ts, type, body, sig, pubkey) VALUES ",
                              "(?, ?, ?, ?, ?, ?, ?)", "", "ops"};

b::Status insertOp(Dbq& q, const ops::Op& op, bool* inserted) {
  auto r = q.Exec(
      "INSERT OR IGNORE INTO ops (node_id, seq, ts, type, body, sig, pubkey) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {op.NodeID, op.Seq, op.TS, op.Type, op.Body, op.Sig, op.Pubkey});
  if (!r) return b::Fail(r.error());
  if (inserted) *inserted = r->Changes > 0;
  return {};
}

}  // namespace

// ---------------------------------------------------------------- append

b::Result<ops::Op> Repo::AppendOp(std::string_view opType, const nlohmann::json& body) {
  std::lock_guard lk(s_->appendMu);
  return s_->appendOpLocked(opType, body);
}

b::Result<ops::Op> Repo::State::appendOpLocked(std::string_view opType, const nlohmann::json& body) {
  if (!body.is_object()) return b::Failf("op %s: body must be a JSON object", opType);
  auto text = json::Write(body);
  if (!text) return b::Fail(text.error());
  auto seed = b::HexDecode(store.Config.PrivateKey);
  if (!seed) return b::Failf("decoding private key: %w", seed.error());
  // Refused here, before anything is locked or signed.
  if (seed->size() != keys::kSeedSize)
    return b::Failf("private key decodes to %d bytes, want %d", int64_t(seed->size()), int64_t(keys::kSeedSize));
  auto wl = lockWriteHigh();
  auto op = appendInTx(opType, *text, *seed);
  std::fill(seed->begin(), seed->end(), 0);
  return op;
}

b::Result<ops::Op> Repo::State::appendInTx(std::string_view opType, const std::string& bodyText,
                                           std::span<const uint8_t> seed) {
  auto tx = store.DB->Begin();
  if (!tx) return b::Fail(tx.error());
  Dbq& q = **tx;
  // This node's ops carry strictly rising stamps, so the newest seq carries
  // the highest ts; both come from the primary key without a scan.
  auto high = q.QueryRow("SELECT seq, ts FROM ops WHERE node_id = ? ORDER BY seq DESC LIMIT 1", {store.Config.NodeID});
  if (!high && !b::Is(high.error(), ErrNoRows)) return b::Fail(high.error());
  ops::Op op;
  op.NodeID = store.Config.NodeID;
  op.Seq = high ? high->Int(0) + 1 : 1;
  op.TS = b::NowMillis();
  if (high && high->Int(1) >= op.TS) op.TS = high->Int(1) + 1;
  op.Type = std::string(opType);
  op.Body = bodyText;
  op.Pubkey = store.Config.PublicKey;
  auto sig = keys::SignOp(seed, keys::OpPayload(op.NodeID, op.Seq, op.TS, op.Type, op.Body));
  if (!sig) return b::Fail(sig.error());
  op.Sig = b::HexEncode(*sig);
  if (auto st = insertOp(q, op, nullptr); !st) return b::Fail(st.error());
  if (auto st = applyOp(q, op); !st) return b::Fail(st.error());
  if (auto st = (*tx)->Commit(); !st) return b::Fail(st.error());
  return op;
}

b::Status Repo::TombstoneFiles(const std::vector<std::string>& hashes) {
  if (hashes.empty()) return {};
  json::Value list = json::Value::array();
  for (const auto& h : hashes) list.push_back({{"type", "file_rm"}, {"body", {{"hash", h}}}});
  auto op = AppendOp("txn", json::Value{{"ops", std::move(list)}});
  if (!op) return b::Fail(op.error());
  return {};
}

b::Result<int64_t> Repo::NextSeq(std::string_view nodeID) {
  auto r = DB->QueryRow("SELECT COALESCE(MAX(seq), 0) + 1 FROM ops WHERE node_id = ?", {nodeID});
  if (!r) return b::Fail(r.error());
  return r->Int(0);
}

// ---------------------------------------------------------------- ingest

namespace {

// One step of a spin wait: tells the processor so, where it can be told.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Checks the signatures of a batch, decodes the bodies of the valid ops
// and makes the checks of their file descriptions that read no catalogue
// (checkFileAddsHeld), on the threads of the checking pool while the caller stores the ops
// already checked. The list is cut into slices; the pool's threads take
// them in order, and the caller needs them in that order. When the slice it
// needs next is untaken, the caller checks that one slice itself. The
// storing thread is the one that bounds the ingest, so it checks nothing
// else that a pool thread may still do: while a pool thread finishes the
// slice it needs it waits for about one op's check, and a slice held for
// longer (a busy machine has stopped that thread) it goes on checking on
// its own, one op at a time and only the op it needs next, each as it
// comes: checking has no effect besides its answer, so a batch never waits
// for a thread the machine does not run, and the storing thread never
// spends its processor on a later slice a pool thread would have checked.
class Verifier {
 public:
  // Small: the caller waits for the first slice of each batch.
  static constexpr size_t kSlice = 4;

  // Ops marked in `stored` are held as sent and are never asked about.
  Verifier(const Repo::State& store, const std::vector<ops::Op>& list, const std::vector<char>& stored)
      : store_(store),
        list_(list),
        stored_(stored),
        ok_(list.size()),
        bodies_(list.size()),
        held_(list.size()),
        slices_((list.size() + kSlice - 1) / kSlice),
        state_(slices_) {}

  // More than one slice: worth handing to the pool.
  bool Shared() const { return slices_ > 1; }

  // Whether list[i] carries a valid signature, waiting for its slice. Only
  // the storing thread asks, in list order.
  bool Ok(size_t i) {
    const size_t s = i / kSlice, k = i - s * kSlice;
    if (spare(i)) return spareOk_[k] != 0;
    auto done = [&] { return state_[s].load(std::memory_order_acquire) == kDone; };
    if (done()) return ok_[i] != 0;
    if (claim(s)) {
      check(s);
      return ok_[i] != 0;
    }
    // A pool thread holds it. While the pool's untaken slices come right
    // after this one (the pool checks no faster than this thread stores:
    // few processors, or a busy machine), the next of them is work this
    // thread needs soon and no other does yet. Once one op of the slice
    // went without it, the rest go so too: that thread is not running.
    if (s != spareSlice_)
      for (auto until = std::chrono::steady_clock::now() + kPatience; !done();) {
        if (next_.load(std::memory_order_relaxed) <= s + kNear && checkNext()) {
          until = std::chrono::steady_clock::now() + kPatience;
          continue;
        }
        if (std::chrono::steady_clock::now() >= until) break;
        for (int n = 0; n < 64 && !done(); ++n) cpuRelax();
      }
    if (done()) return ok_[i] != 0;
    checkSpare(i);
    return spareOk_[k] != 0;
  }

  // The body of list[i], once Ok(i) has answered true: none when it is not
  // a JSON object (such an op is stored and forwarded without effect).
  const std::optional<nlohmann::json>& Body(size_t i) const {
    return spare(i) ? spareBodies_[i % kSlice] : bodies_[i];
  }

  // What the checks of list[i]'s file descriptions that read no catalogue
  // found, once Body(i) has a body.
  const FileAddHeld& Held(size_t i) const { return spare(i) ? spareHeld_[i % kSlice] : held_[i]; }

  // Checks the next untaken slice from the pool; false when none is left
  // or the batch is finished.
  bool CheckOne() {
    busy_.fetch_add(1);
    const bool more = !finished_.load() && checkNext();
    if (busy_.fetch_sub(1) == 1 && finished_.load()) {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    }
    return more;
  }

  // No slice is taken after this, and the slices being checked are done
  // when it returns: from then on the list may go, though a pool thread may
  // still hold this object.
  void Finish() {
    finished_.store(true);
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return busy_.load() == 0; });
  }

 private:
  static constexpr uint8_t kFree = 0, kTaken = 1, kDone = 2;

  // How long the storing thread waits for a slice a pool thread holds
  // before it checks the op it needs itself: about one op's check (0.1 ms
  // on an idle machine; a whole slice takes a pool thread 0.4 ms).
  static constexpr std::chrono::microseconds kPatience{150};
  // How close behind the slice it waits for the pool's first untaken one
  // must be for the storing thread to check it: 64 ops, about 1.5 ms of
  // storing.
  static constexpr size_t kNear = 16;

  // Whether list[i]'s answers are the storing thread's own.
  bool spare(size_t i) const { return i / kSlice == spareSlice_ && spareHas_[i % kSlice]; }

  // Checks list[i] alone into the storing thread's own answers, leaving the
  // pool thread that holds its slice to finish into the shared ones.
  void checkSpare(size_t i) {
    const size_t s = i / kSlice, k = i % kSlice;
    if (s != spareSlice_) {
      spareSlice_ = s;
      spareHas_.fill(0);
    }
    spareBodies_[k].reset();
    spareHeld_[k] = {};
    spareOk_[k] = ops::Valid(list_[i]);
    if (spareOk_[k])
      if (auto body = json::Parse(list_[i].Body); body && body->is_object()) {
        spareHeld_[k] = store_.checkFileAddsHeld(list_[i].Type, *body);
        spareBodies_[k] = std::move(*body);
      }
    spareHas_[k] = 1;
  }

  // Checks the next slice no thread has taken; false when none is left.
  bool checkNext() {
    for (;;) {
      const size_t s = next_.fetch_add(1);
      if (s >= slices_) return false;
      if (claim(s)) {
        check(s);
        return true;
      }
    }
  }

  bool claim(size_t s) {
    uint8_t want = kFree;
    return state_[s].compare_exchange_strong(want, kTaken);
  }

  void check(size_t s) {
    const size_t end = std::min(list_.size(), (s + 1) * kSlice);
    for (size_t i = s * kSlice; i < end; ++i) {
      if (stored_[i]) continue;
      ok_[i] = ops::Valid(list_[i]);
      if (!ok_[i]) continue;
      if (auto body = json::Parse(list_[i].Body); body && body->is_object()) {
        held_[i] = store_.checkFileAddsHeld(list_[i].Type, *body);
        bodies_[i] = std::move(*body);
      }
    }
    state_[s].store(kDone, std::memory_order_release);
  }

  const Repo::State& store_;
  const std::vector<ops::Op>& list_;
  const std::vector<char>& stored_;
  std::vector<char> ok_;
  std::vector<std::optional<nlohmann::json>> bodies_;
  std::vector<FileAddHeld> held_;
  const size_t slices_;
  std::vector<std::atomic<uint8_t>> state_;
  // The slice whose ops the storing thread checked again itself, which of
  // them, and their answers.
  size_t spareSlice_ = SIZE_MAX;
  std::array<char, kSlice> spareHas_{};
  std::array<char, kSlice> spareOk_{};
  std::array<std::optional<nlohmann::json>, kSlice> spareBodies_;
  std::array<FileAddHeld, kSlice> spareHeld_;
  std::atomic<size_t> next_{0};
  std::atomic<int> busy_{0};  // pool threads inside CheckOne
  std::atomic<bool> finished_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Which ops of a batch the store holds as sent: a row under the op's
// (author, seq) with the same stamp, type, body, signature and key, each
// byte for byte. Such an op's signature was checked before its row was
// written (every row comes from a checked ingest or this node's own
// append), so checking it again proves nothing, and a sync that sends what
// a node holds cost a signature check per op. An op that differs from the
// row in any byte is checked as any other: a forgery under a held (author,
// seq) is still refused. Only an author's ops up to its newest held seq
// are looked up, so a batch of new ops costs one query per author.
b::Result<std::vector<char>> storedAsSent(Dbq& db, const std::vector<ops::Op>& list) {
  std::vector<char> out(list.size());
  std::unordered_map<std::string_view, int64_t> newest;
  for (size_t i = 0; i < list.size(); ++i) {
    const ops::Op& op = list[i];
    auto high = newest.find(op.NodeID);
    if (high == newest.end()) {
      auto r = db.QueryRow("SELECT COALESCE(MAX(seq), 0) FROM ops WHERE node_id = ?", {op.NodeID});
      if (!r) return b::Fail(r.error());
      high = newest.emplace(op.NodeID, r->Int(0)).first;
    }
    if (op.Seq > high->second || op.Sig.empty()) continue;
    auto row = db.QueryRow("SELECT ts, type, body, sig, pubkey FROM ops WHERE node_id = ? AND seq = ?",
                           {op.NodeID, op.Seq});
    if (!row) {
      if (b::Is(row.error(), ErrNoRows)) continue;
      return b::Fail(row.error());
    }
    out[i] = !row->IsNull(3) && !row->IsNull(4) && row->Int(0) == op.TS && row->Text(1) == op.Type &&
             row->Text(2) == op.Body && row->Text(3) == op.Sig && row->Text(4) == op.Pubkey;
  }
  return out;
}

// The threads that check batches, shared by every open store of the
// process: one fewer than the processors this process may run on, since a
// storing thread runs beside them. Starting threads per batch cost each
// batch their start-up and left its first slices to the caller. They take
// the oldest batch with slices left.
//
// The pool lives while some store that has ingested holds it, and the last
// store to let go stops and joins its threads. A process-lifetime pool of
// detached threads was still in a check (holding OpenSSL's per-thread
// state) when main returned, which a leak check at exit counts; a joined
// thread has freed its per-thread state by the time the join returns.
//
// The checks run at the store's own priority: the threads are started on
// the thread that opens the store, and a thread's nice value is inherited
// at its start and may afterwards only be raised, never lowered. Started
// by the first ingest instead, they kept that caller's priority for the
// pool's life, and the first ingest may be a stranger's session served at
// nice +10. Run beneath the storing thread, they lost their share of a
// busy machine to every other process: in turns at load 66-100 on 15 cores
// the ingest kept 0.7-0.8 cores busy against 1.3-1.5 beside them, the
// storing thread checked most slices itself (57 us of processor time per
// op against 25), and ingest ran at 0.32-0.38 of verification on every
// core against 0.42-0.62. Stores opened at different priorities each hold
// the pool of their own.
class CheckPool {
 public:
  // The running pool of the calling thread's priority, started on this
  // thread when no store holds one; none on one processor (the storing
  // thread would spin while a pool thread on the same processor held its
  // slice).
  static std::shared_ptr<CheckPool> Acquire() {
    if (b::Processors() < 2) return nullptr;
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (errno != 0) return nullptr;
    static auto* mu = new std::mutex;
    static auto* running = new std::map<int, std::weak_ptr<CheckPool>>;
    std::lock_guard lk(*mu);
    std::erase_if(*running, [](const auto& e) { return e.second.expired(); });
    auto& slot = (*running)[nice];
    if (auto p = slot.lock()) return p;
    auto p = std::shared_ptr<CheckPool>(new CheckPool);
    slot = p;
    return p;
  }

  ~CheckPool() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // Frees a finished batch's checks on a pool thread: its decoded bodies
  // were made there, and freeing them is no work for a storing thread.
  void Retire(std::shared_ptr<Verifier> v) {
    if (threads_.empty()) return;
    {
      std::lock_guard lk(mu_);
      retired_.push_back(std::move(v));
    }
    cv_.notify_one();
  }

  void Add(std::shared_ptr<Verifier> v) {
    if (!v->Shared() || threads_.empty()) return;
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(v));
    }
    cv_.notify_all();
  }

 private:
  CheckPool() {
    const int want = b::Processors() - 1;
    for (int t = 0; t < want; ++t) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        break;  // the storing threads check whatever is left
      }
    }
    // Named before the pool is handed out, so the thread dump shows every
    // one of them from the first batch.
    std::unique_lock lk(mu_);
    started_cv_.wait(lk, [&] { return started_ == threads_.size(); });
  }

  void loop() {
    b::NameThread("repo op-check worker");
    {
      std::lock_guard lk(mu_);
      ++started_;
    }
    started_cv_.notify_one();
    for (;;) {
      std::shared_ptr<Verifier> v;
      std::vector<std::shared_ptr<Verifier>> gone;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || !queue_.empty() || !retired_.empty(); });
        gone.swap(retired_);
        if (!queue_.empty()) v = queue_.front();
        else if (stopping_ && gone.empty()) return;
      }
      gone.clear();
      if (!v) continue;
      while (v->CheckOne()) {
      }
      std::lock_guard lk(mu_);
      if (!queue_.empty() && queue_.front() == v) queue_.pop_front();
    }
  }

  std::vector<std::thread> threads_;  // written only before the first batch
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // under mu_
  size_t started_ = 0;     // under mu_: threads that have named themselves
  std::condition_variable started_cv_;
  std::deque<std::shared_ptr<Verifier>> queue_;
  std::vector<std::shared_ptr<Verifier>> retired_;
};

// The checks of a batch, begun on the pool; the verifier finishes when this
// goes, so the list it reads outlives every use.
// Without a pool the storing thread checks every slice itself.
struct Checking {
  CheckPool* pool;
  std::shared_ptr<Verifier> v;
  Checking(CheckPool* p, const Repo::State& store, const std::vector<ops::Op>& list, const std::vector<char>& stored)
      : pool(p), v(std::make_shared<Verifier>(store, list, stored)) {
    if (pool) pool->Add(v);
  }
  ~Checking() {
    v->Finish();
    if (pool) pool->Retire(std::move(v));
  }
  Checking(const Checking&) = delete;
  Checking& operator=(const Checking&) = delete;
};

}  // namespace

std::shared_ptr<void> AcquireCheckPool() { return CheckPool::Acquire(); }

// Signatures are checked, bodies decoded and blob sizes looked at in
// parallel; everything that touches the catalogue stays on this thread, in list order, so the result is
// the one of storing the ops one by one.
//
// One transaction carries up to kIngestChunk valid ops and the full-text
// rows of the files they touched, refreshed once each just before it
// commits: the index never lags a committed op, and a catalogue page that
// many of the ops touch (keys are hashes, so they land all over the
// indexes) is written to the log once per transaction. A batch of up to
// kIngestChunk ops (a sync round's) costs one commit and one sync. Every
// kIngestChunkMin valid ops the transaction looks up: when a local append
// waits for the write lock it commits early and takes the lock again,
// behind the append.
// The transaction's writes go through Batched: op rows and the catalogue
// rows nothing reads back are written 32 to a statement (about half the
// storing thread's time was SQLite starting statements), each before any
// statement that reads its table, so every check and refresh sees them.
// Every commit is synced unless deferred is asked, so whatever the counts
// report as added is on the disk. A deferred ingest may be taken back by a
// power loss before the store's next synced commit: only ops another node
// holds may be ingested so, which a later sync brings again (the log keeps
// its order, so what is lost is the newest, never a gap in an author's run).
IngestResult Repo::IngestOps(const std::vector<ops::Op>& list) { return IngestOps(list, Durability::Synced); }

IngestResult Repo::IngestOps(const std::vector<ops::Op>& list, Durability d) {
  std::lock_guard lk(s_->ingestMu);
  IngestResult res;
  auto stored = storedAsSent(*DB, list);
  if (!stored) {
    res.Err = stored.error();
    return res;
  }
  Checking checking(static_cast<CheckPool*>(s_->checkPool.get()), *s_, list, *stored);
  Verifier& verify = *checking.v;
  size_t checked = 0;  // ops whose verdict has been counted
  auto valid = [&](size_t i) {
    const bool ok = verify.Ok(i);
    if (i >= checked) {
      checked = i + 1;
      if (!ok) ++res.Rejected;
    }
    return ok;
  };
  // The first valid op at or after i that the store does not hold as sent,
  // or the end of the list.
  auto nextValid = [&](size_t i) {
    while (i < list.size() && ((*stored)[i] || !valid(i))) ++i;
    return i;
  };

  Touched touch;  // files the open transaction changed
  std::unique_lock<std::mutex> wl;
  std::unique_ptr<Tx> tx;
  std::optional<Batched> q;  // the writes of the open transaction, through tx
  // Each author's highest seq stored, as the open transaction has it: an op
  // above it is not held, so its row needs no test of its own before it is
  // applied and is written with others.
  std::unordered_map<std::string_view, int64_t> newest;
  int64_t added = 0;    // by the open transaction
  size_t carried = 0;   // valid ops the open transaction has stored
  // Whether the catalogue, as the open transaction has it, may hold a piece
  // layer. A store of small files (saved records: one piece, no layer)
  // holds none, and then no file description needs a lookup of its own.
  bool layers = true;
  auto begin = [&]() -> b::Status {
    wl = s_->lockWriteLow();
    auto t = DB->Begin(d);
    if (!t) return b::Fail(t.error());
    tx = std::move(*t);
    q.emplace(*tx);
    newest.clear();
    carried = 0;
    auto any = q->QueryRow("SELECT EXISTS (SELECT 1 FROM piece_layers)");
    if (!any) return b::Fail(any.error());
    layers = any->Int(0) != 0;
    return {};
  };
  auto commit = [&]() -> b::Status {
    b::Status st = s_->describeTombstones(*q);
    if (st) st = s_->refreshTouched(*q, touch);
    touch.clear();
    if (st) st = q->Flush();
    q.reset();
    if (st) st = tx->Commit();
    tx.reset();
    wl.unlock();
    if (!st) return st;
    res.Added += added;
    added = 0;
    return {};
  };

  // Nothing valid: no empty transaction.
  for (size_t i = nextValid(0); i < list.size(); i = nextValid(i + 1)) {
    if (!tx) {
      if (auto st = begin(); !st) {
        res.Err = st.error();
        return res;
      }
    }
    const ops::Op& op = list[i];
    if (const auto& body = verify.Body(i)) {
      // Signed by its author, and still not what the content hash says.
      if (auto bad = s_->checkFileAddLayers(*q, op.Type, *body, verify.Held(i), !layers); !bad) {
        Log("repo: refusing op %d of %s: %v", op.Seq, b::ShortID(op.NodeID), bad.error());
        ++res.Rejected;
        continue;
      }
    }
    b::Status st;
    auto high = newest.find(op.NodeID);
    if (high == newest.end()) {
      auto r = q->QueryRow("SELECT COALESCE(MAX(seq), 0) FROM ops WHERE node_id = ?", {op.NodeID});
      if (!r) {
        res.Err = r.error();
        return res;
      }
      high = newest.emplace(op.NodeID, r->Int(0)).first;
    }
    bool inserted = false;
    if (op.Seq > high->second) {
      high->second = op.Seq;
      st = q->Defer(kOpWrite, {op.NodeID, op.Seq, op.TS, op.Type, op.Body, op.Sig, op.Pubkey});
      inserted = bool(st);
    } else {
      st = insertOp(*q, op, &inserted);
    }
    if (st && inserted) {
      if (const auto& body = verify.Body(i)) {
        st = s_->applyParsed(*q, op.Type, *body, op.TS, op.NodeID, touch);
        layers = layers || verify.Held(i).Layer;
      }
      ++added;
    }
    if (st && ++carried % kIngestChunkMin == 0 && (carried >= kIngestChunk || s_->writersWaiting.load() > 0))
      st = commit();
    if (!st) {
      res.Err = st.error();
      return res;  // the open transaction rolls back
    }
  }
  if (tx)
    if (auto st = commit(); !st) res.Err = st.error();
  return res;
}

// ------------------------------------------------------ vector and reads

b::Result<VersionVector> Repo::Vector() {
  const int64_t high = OpsHigh();
  uint64_t gen;
  {
    std::lock_guard lk(s_->vecMu);
    if (s_->vecCache && s_->vecHigh == high) return *s_->vecCache;
    gen = s_->vecGen;
  }
  VersionVector v;
  // One index seek per author: step from each node id to the next larger.
  auto st = DB->Each(
      "WITH RECURSIVE n(id) AS (SELECT MIN(node_id) FROM ops UNION ALL "
      "SELECT (SELECT MIN(node_id) FROM ops WHERE node_id > n.id) FROM n WHERE n.id IS NOT NULL) "
      "SELECT id, (SELECT MAX(seq) FROM ops WHERE node_id = n.id) FROM n WHERE id IS NOT NULL",
      {}, [&](const Row& r) -> b::Status {
        v[r.Text(0)] = r.Int(1);
        return {};
      });
  if (!st) return b::Fail(st.error());
  st = DB->Each("SELECT node_id, seq FROM vector_floor", {}, [&](const Row& r) -> b::Status {
    int64_t& e = v[r.Text(0)];
    if (r.Int(1) > e) e = r.Int(1);
    return {};
  });
  if (!st) return b::Fail(st.error());
  {
    std::lock_guard lk(s_->vecMu);
    if (gen == s_->vecGen) {
      s_->vecCache = v;
      s_->vecHigh = high;
    }
  }
  return v;
}

void Repo::State::dropVecCache() {
  std::lock_guard lk(vecMu);
  vecCache.reset();
  ++vecGen;
}

b::Result<std::vector<ops::Op>> Repo::OpsSince(const VersionVector& theirs) {
  auto v = Vector();
  if (!v) return b::Fail(v.error());
  std::vector<ops::Op> out;
  const std::string sql = std::string(kOpColumns) + " WHERE node_id = ? AND seq > ? ORDER BY seq";
  for (const auto& [node, high] : *v) {
    auto it = theirs.find(node);
    int64_t have = it == theirs.end() ? 0 : it->second;
    if (high <= have) continue;
    const Arg args[] = {node, have};
    auto st = DB->Each(sql, args, [&](const Row& r) -> b::Status {
      out.push_back(opFromRow(r));
      return {};
    });
    if (!st) return b::Fail(st.error());
  }
  return out;
}

namespace {
// Ends a walk of the op log early; never leaves this file.
const b::Error errEnough = b::Error::New("enough ops");
}  // namespace

b::Status Repo::EachOpOf(std::string_view node, int64_t after, size_t most,
                        const std::function<bool(const ops::Op&)>& take) {
  if (most == 0) return {};
  // SQLite's LIMIT is signed; past its range there is no limit.
  const int64_t limit = most > size_t(INT64_MAX) ? -1 : int64_t(most);
  const Arg args[] = {node, after, limit};
  auto st = DB->Each(std::string(kOpColumns) + " WHERE node_id = ? AND seq > ? ORDER BY seq LIMIT ?", args,
                     [&](const Row& r) -> b::Status {
                       if (take(opFromRow(r))) return {};
                       return b::Fail(errEnough);
                     });
  if (!st && !b::Is(st.error(), errEnough)) return b::Fail(st.error());
  return {};
}

b::Result<int64_t> Repo::CountOpsOf(std::string_view node, int64_t after) {
  // From the primary key alone: no op is read.
  auto n = DB->QueryRow("SELECT COUNT(*) FROM ops WHERE node_id = ? AND seq > ?", {node, after});
  if (!n) return b::Fail(n.error());
  return n->Int(0);
}

b::Result<std::vector<ops::Op>> Repo::LocalOpsSince(int64_t since) {
  const Arg args[] = {Config.NodeID, since};
  return readOps(*DB, std::string(kOpColumns) + " WHERE node_id = ? AND seq > ? ORDER BY seq", args);
}

b::Result<std::vector<ops::Op>> Repo::OpsAfterRow(int64_t after) {
  const Arg args[] = {after};
  return readOps(*DB, std::string(kOpColumns) + " WHERE rowid > ? ORDER BY rowid", args);
}

int64_t Repo::OpsHigh() {
  auto r = DB->QueryRow("SELECT COALESCE(MAX(rowid), 0) FROM ops");
  return r ? r->Int(0) : 0;
}

int64_t Repo::LocalOpsHigh() {
  auto r = DB->QueryRow("SELECT COALESCE(MAX(seq), 0) FROM ops WHERE node_id = ?", {Config.NodeID});
  return r ? r->Int(0) : 0;
}

b::Status Repo::NotePeerBlob(std::string_view nodeID, std::string_view hash) {
  if (nodeID.empty() || hash.empty()) return {};
  auto r = DB->Exec("INSERT OR REPLACE INTO peer_blobs (node_id, hash, ts) VALUES (?, ?, ?)",
                    {nodeID, hash, b::NowMillis()});
  if (!r) return b::Fail(r.error());
  return {};
}

// ---------------------------------------------------------------- replay

b::Status Repo::ReplayOps() {
  auto all = OpsSince({});
  if (!all) return b::Fail(all.error());
  // One transaction: the rebuild is all or nothing, and far faster than a
  // commit per statement. A crash before the end leaves appliedOpsVersion
  // unchanged, so the next open replays again.
  auto tx = DB->Begin();
  if (!tx) return b::Fail(tx.error());
  // The set of tombstones is read again from the rebuilt rows as they come,
  // and, should the rebuild be abandoned, from the rows it leaves.
  s_->forgetTombstones();
  struct Forget {
    Repo::State& s;
    bool done = false;
    ~Forget() {
      if (!done) s.forgetTombstones();
    }
  } forget{*s_};
  // The row map is emptied with the full-text table it points into, so no
  // refresh deletes a full-text row by a stale row id.
  for (const char* t : {"files", "meta", "tags", "relations", "fts", "fts_map"}) {
    auto r = (*tx)->Exec(std::string("DELETE FROM ") + t);
    if (!r) return b::Fail(r.error());
  }
  Touched touch;
  if (auto st = s_->installStoredSnapshot(**tx, touch); !st) return st;
  for (const auto& op : *all)
    if (auto st = s_->applyOpInto(**tx, op, touch); !st) return st;
  if (auto st = s_->describeTombstones(**tx); !st) return st;
  if (auto st = s_->refreshTouched(**tx, touch); !st) return st;
  if (auto st = (*tx)->Commit(); !st) return st;
  forget.done = true;
  return {};
}

}  // namespace quorl::repo
