// The op log: local appends, ingest of ops from other nodes, the version
// vector and the ops a peer lacks, and the replay of the whole log.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/base/processors.h"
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
  std::lock_guard lk(appendMu);
  return appendOpLocked(opType, body);
}

b::Result<ops::Op> Repo::appendOpLocked(std::string_view opType, const nlohmann::json& body) {
  if (!body.is_object()) return b::Failf("op %s: body must be a JSON object", opType);
  auto text = json::Write(body);
  if (!text) return b::Fail(text.error());
  auto seed = b::HexDecode(Config.PrivateKey);
  if (!seed) return b::Failf("decoding private key: %w", seed.error());
  // Refused here, before anything is locked or signed.
  if (seed->size() != keys::kSeedSize)
    return b::Failf("private key decodes to %d bytes, want %d", int64_t(seed->size()), int64_t(keys::kSeedSize));
  auto wl = lockWriteHigh();
  auto op = appendInTx(opType, *text, *seed);
  std::fill(seed->begin(), seed->end(), 0);
  return op;
}

b::Result<ops::Op> Repo::appendInTx(std::string_view opType, const std::string& bodyText,
                                    std::span<const uint8_t> seed) {
  auto tx = DB->Begin();
  if (!tx) return b::Fail(tx.error());
  Dbq& q = **tx;
  // This node's ops carry strictly rising stamps, so the newest seq carries
  // the highest ts; both come from the primary key without a scan.
  auto high = q.QueryRow("SELECT seq, ts FROM ops WHERE node_id = ? ORDER BY seq DESC LIMIT 1", {Config.NodeID});
  if (!high && !b::Is(high.error(), ErrNoRows)) return b::Fail(high.error());
  ops::Op op;
  op.NodeID = Config.NodeID;
  op.Seq = high ? high->Int(0) + 1 : 1;
  op.TS = b::NowMillis();
  if (high && high->Int(1) >= op.TS) op.TS = high->Int(1) + 1;
  op.Type = std::string(opType);
  op.Body = bodyText;
  op.Pubkey = Config.PublicKey;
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

// Checks the signatures of a batch, and decodes the bodies of the valid
// ops, on a few threads while the caller stores the ops already checked. The list is cut into slices handed out in order;
// the caller needs them in that order, and while the one it needs next is
// not done it checks untaken slices itself, so that a batch never waits for
// threads a busy machine has not scheduled yet. When the checking threads
// keep ahead, the caller never waits and spends its time on the store.
class Verifier {
 public:
  static constexpr size_t kSlice = 32;

  explicit Verifier(const std::vector<ops::Op>& list)
      : list_(list),
        ok_(list.size()),
        bodies_(list.size()),
        slices_((list.size() + kSlice - 1) / kSlice),
        done_(slices_) {
    const size_t cores = size_t(b::Processors());
    // One thread less than the cores: the caller's core stores the ops.
    const size_t helpers = std::min<size_t>(cores - 1, slices_ > 0 ? slices_ - 1 : 0);
    for (size_t k = 0; k < helpers; ++k)
      workers_.emplace_back([this] {
        while (checkOne()) {
        }
      });
  }
  ~Verifier() {
    stop_ = true;
    for (auto& w : workers_) w.Join();
  }

  // Whether list[i] carries a valid signature, waiting for its slice.
  bool Ok(size_t i) {
    const size_t s = i / kSlice;
    while (!done_[s].load(std::memory_order_acquire)) {
      // Slices are taken in order and every one before s is taken, so the
      // first one taken here is s itself when no thread has it yet. Rather
      // than sleep while a thread the machine has not scheduled holds s,
      // this thread checks the next untaken slice: it only waits when all
      // of them are taken.
      if (checkOne()) continue;
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return done_[s].load(std::memory_order_acquire); });
    }
    return ok_[i] != 0;
  }

  // The body of list[i], once Ok(i) has answered true: none when it is not
  // a JSON object (such an op is stored and forwarded without effect).
  const std::optional<nlohmann::json>& Body(size_t i) const { return bodies_[i]; }

 private:
  // Checks the next untaken slice; false when none is left.
  bool checkOne() {
    if (stop_) return false;
    const size_t s = next_.fetch_add(1);
    if (s >= slices_) return false;
    check(s);
    return true;
  }

  void check(size_t s) {
    const size_t end = std::min(list_.size(), (s + 1) * kSlice);
    for (size_t i = s * kSlice; i < end; ++i) {
      ok_[i] = ops::Valid(list_[i]);
      if (!ok_[i]) continue;
      if (auto body = json::Parse(list_[i].Body); body && body->is_object()) bodies_[i] = std::move(*body);
    }
    {
      std::lock_guard lk(mu_);
      done_[s].store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }

  const std::vector<ops::Op>& list_;
  std::vector<char> ok_;
  std::vector<std::optional<nlohmann::json>> bodies_;
  const size_t slices_;
  std::vector<std::atomic<bool>> done_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<b::Task> workers_;  // last: joined before the state above goes
};

}  // namespace

// Signatures are checked, and bodies decoded, in parallel; everything that
// touches the store stays on this thread, in list order, so the result is
// the one of storing the ops one by one.
//
// One transaction carries the batch and its full-text refresh while the
// checking threads keep ahead of it: a catalogue page that many of the
// batch's ops touch (keys are hashes, so they land all over the indexes) is
// written to the log once rather than once per chunk, and the batch costs
// one sync. Every kIngestChunkMin valid ops the transaction looks up: when
// a local append waits for the write lock, or the transaction has carried
// kIngestChunk ops, it commits and takes the lock again, behind the append. Every commit is synced, so whatever the counts report
// as added is on the disk.
IngestResult Repo::IngestOps(const std::vector<ops::Op>& list) {
  std::lock_guard lk(ingestMu);
  IngestResult res;
  Verifier verify(list);
  size_t checked = 0;  // ops whose verdict has been counted
  auto valid = [&](size_t i) {
    const bool ok = verify.Ok(i);
    if (i >= checked) {
      checked = i + 1;
      if (!ok) ++res.Rejected;
    }
    return ok;
  };
  // The first valid op at or after i, or the end of the list.
  auto nextValid = [&](size_t i) {
    while (i < list.size() && !valid(i)) ++i;
    return i;
  };

  Touched touch;
  std::unique_lock<std::mutex> wl;
  std::unique_ptr<Tx> tx;
  int64_t added = 0;    // by the open transaction
  size_t carried = 0;   // valid ops the open transaction has stored
  auto begin = [&]() -> b::Status {
    wl = lockWriteLow();
    auto t = DB->Begin(Durability::Synced);
    if (!t) return b::Fail(t.error());
    tx = std::move(*t);
    carried = 0;
    return {};
  };
  auto commit = [&]() -> b::Status {
    auto st = tx->Commit();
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
    bool inserted = false;
    b::Status st = insertOp(*tx, list[i], &inserted);
    if (st && inserted) {
      if (const auto& body = verify.Body(i))
        st = applyParsed(*tx, list[i].Type, *body, list[i].TS, list[i].NodeID, touch);
      ++added;
    }
    if (st && ++carried % kIngestChunkMin == 0 && (carried >= kIngestChunk || writersWaiting.load() > 0))
      st = commit();
    if (!st) {
      res.Err = st.error();
      return res;  // the open transaction rolls back
    }
  }

  // Each touched file's full-text row once, with the same turns.
  for (const auto& h : touch) {
    b::Status st = tx ? b::Status() : begin();
    if (st) st = refreshFtsQ(*tx, h);
    if (st && ++carried % kIngestChunkMin == 0 && (carried >= kIngestChunk || writersWaiting.load() > 0))
      st = commit();
    if (!st) {
      res.Err = st.error();
      return res;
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
    std::lock_guard lk(vecMu);
    if (vecCache && vecHigh == high) return *vecCache;
    gen = vecGen;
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
    std::lock_guard lk(vecMu);
    if (gen == vecGen) {
      vecCache = v;
      vecHigh = high;
    }
  }
  return v;
}

void Repo::dropVecCache() {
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

b::Result<int64_t> Repo::EachOpSince(const VersionVector& theirs, const std::function<bool(const ops::Op&)>& take) {
  auto v = Vector();
  if (!v) return b::Fail(v.error());
  const std::string sql = std::string(kOpColumns) + " WHERE node_id = ? AND seq > ? ORDER BY seq";
  int64_t missing = 0;
  bool taking = true;
  for (const auto& [node, high] : *v) {
    auto it = theirs.find(node);
    int64_t after = it == theirs.end() ? 0 : it->second;
    if (high <= after) continue;
    if (taking) {
      const Arg args[] = {node, after};
      auto st = DB->Each(sql, args, [&](const Row& r) -> b::Status {
        const ops::Op op = opFromRow(r);
        ++missing;
        after = op.Seq;
        if (take(op)) return {};
        taking = false;
        return b::Fail(errEnough);
      });
      if (!st && !b::Is(st.error(), errEnough)) return b::Fail(st.error());
      if (taking) continue;
    }
    // The rest is only counted, from the primary key alone.
    auto n = DB->QueryRow("SELECT COUNT(*) FROM ops WHERE node_id = ? AND seq > ?", {node, after});
    if (!n) return b::Fail(n.error());
    missing += n->Int(0);
  }
  return missing;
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
  // The row map is emptied with the full-text table it points into, so no
  // refresh deletes a full-text row by a stale row id.
  for (const char* t : {"files", "meta", "tags", "relations", "fts", "fts_map"}) {
    auto r = (*tx)->Exec(std::string("DELETE FROM ") + t);
    if (!r) return b::Fail(r.error());
  }
  Touched touch;
  if (auto st = installStoredSnapshot(**tx, touch); !st) return st;
  for (const auto& op : *all)
    if (auto st = applyOpInto(**tx, op, touch); !st) return st;
  if (auto st = refreshTouched(**tx, touch); !st) return st;
  return (*tx)->Commit();
}

}  // namespace quorl::repo
