// The peer adapter: the store's side of the sync layer's contract, what
// storage trouble does to a sync round, this node's own blob list (cached so
// a busy sync server does not scan the catalogue for every session) and the
// blob lists that peers report.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

namespace quorl::repo {

namespace b = quorl::base;
using namespace std::chrono_literals;

std::atomic<b::Duration> BlobListFullEvery{std::chrono::seconds(30)};

std::FILE* Direct() { return stderr; }

namespace {

// The own blob list is served from memory this long after any scan.
constexpr auto kBlobListReuse = 2s;

// One line on standard error, in one write so that lines of concurrent
// sessions do not interleave.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool syncBusy(const b::Error& err) { return err && IsBusy(err); }

void syncFatal(const b::Error& err) {
  // No clean-up runs; the line goes where the console sees it even when
  // standard error was redirected.
  const std::string line = "repo: " + err.Message() + "\n";
  std::FILE* out = Direct();
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  std::_Exit(1);
}

std::pair<int64_t, int64_t> settleIngest(const IngestResult& res, size_t offered) {
  if (!res.Err) return {res.Added, res.Rejected};
  if (!syncBusy(res.Err)) syncFatal(res.Err);
  say(b::Sprintf("repo: sync round skipped, storage busy (%d op(s) not ingested, peer will re-offer): %v\n",
                 int64_t(offered), res.Err));
  return {0, 0};
}

std::vector<ops::Op> settleOpsSince(b::Result<std::vector<ops::Op>> got) {
  if (got) return std::move(*got);
  if (!syncBusy(got.error())) syncFatal(got.error());
  say(b::Sprintf("repo: sync round skipped, storage busy (sending nothing): %v\n", got.error()));
  return {};
}

void settleEachOpOf(const b::Status& got, int64_t taken) {
  if (got) return;
  if (!syncBusy(got.error())) syncFatal(got.error());
  if (taken == 0)
    say(b::Sprintf("repo: sync round skipped, storage busy (sending nothing): %v\n", got.error()));
  else
    say(b::Sprintf("repo: storage busy after %d op(s), sending only those: %v\n", taken, got.error()));
}

int64_t settleCountOpsOf(b::Result<int64_t> got) {
  if (got) return *got;
  if (!syncBusy(got.error())) syncFatal(got.error());
  say(b::Sprintf("repo: storage busy, counting no more ops: %v\n", got.error()));
  return 0;
}

VersionVector settleVector(Repo& r, b::Result<VersionVector> got) {
  Repo::State& state = StateOf(r);
  if (got) {
    std::lock_guard lk(state.lastVecMu);
    state.lastVec = *got;
    return std::move(*got);
  }
  if (!syncBusy(got.error())) syncFatal(got.error());
  VersionVector last;
  {
    std::lock_guard lk(state.lastVecMu);
    if (state.lastVec) last = *state.lastVec;
  }
  say(b::Sprintf("repo: sync round skipped, storage busy (vector: %d node(s) from cache): %v\n", int64_t(last.size()),
                 got.error()));
  return last;
}

namespace {

// SHA-256 of each hash followed by one zero byte, in the order given. Fed
// in blocks gathered on the stack: a list of 10,000 hashes is 650 KB to
// hash, and worth neither a joined copy nor an update call per hash.
template <class Sorted>
std::string digestInOrder(const Sorted& hashes) {
  // Fetched once: EVP_sha256() looks the algorithm up again every time.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), fetched ? fetched : EVP_sha256(), nullptr) == 1;
  char block[16384];
  size_t used = 0;
  const auto flush = [&] {
    if (ok && used > 0) ok = EVP_DigestUpdate(ctx.get(), block, used) == 1;
    used = 0;
  };
  const auto add = [&](std::string_view part) {
    while (!part.empty()) {
      const size_t n = std::min(part.size(), sizeof block - used);
      std::memcpy(block + used, part.data(), n);
      used += n;
      part.remove_prefix(n);
      if (used == sizeof block) flush();
    }
  };
  for (const auto& h : hashes) {
    add(h);
    add(std::string_view("\0", 1));
  }
  flush();
  b::Hash32 out{};
  unsigned int len = 0;
  if (ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1) return b::HexEncode(out);
  // No context to be had: the joined text, hashed in one go.
  std::string fed;
  for (const auto& h : hashes) {
    fed += h;
    fed += '\0';
  }
  return b::Sha256Hex(fed);
}

}  // namespace

std::string SortedBlobDigest(const std::vector<std::string>& sorted) { return digestInOrder(sorted); }
std::string SortedBlobDigest(const std::set<std::string, std::less<>>& sorted) { return digestInOrder(sorted); }

std::string BlobDigest(std::vector<std::string> hashes) {
  std::sort(hashes.begin(), hashes.end());
  return SortedBlobDigest(hashes);
}

// ------------------------------------------------------ Peer: sync calls

std::pair<int64_t, int64_t> Peer::Ingest(const std::vector<ops::Op>& list) const {
  return settleIngest(R->IngestOps(list), list.size());
}

std::pair<int64_t, int64_t> Peer::IngestBeforeFetch(const std::vector<ops::Op>& list) const {
  return settleIngest(R->IngestOps(list, Durability::Deferred), list.size());
}

std::vector<ops::Op> Peer::OpsSince(const VersionVector& theirs) const { return settleOpsSince(R->OpsSince(theirs)); }

void Peer::EachOpOf(const std::string& node, int64_t after, size_t most,
                    const std::function<bool(const ops::Op&)>& take) const {
  int64_t taken = 0;
  auto got = R->EachOpOf(node, after, most, [&](const ops::Op& op) {
    if (!take(op)) return false;
    ++taken;
    return true;
  });
  settleEachOpOf(got, taken);
}

int64_t Peer::CountOpsOf(const std::string& node, int64_t after) const {
  return settleCountOpsOf(R->CountOpsOf(node, after));
}

VersionVector Peer::Vector() const { return settleVector(*R, R->Vector()); }

// ---------------------------------------------- Peer: snapshots and shape

b::Result<std::map<std::string, int64_t>> Peer::Shape() const {
  auto s = R->Shape();
  if (!s) return b::Fail(s.error());
  return std::map<std::string, int64_t>{{"files", s->Files},   {"bytes", s->Bytes},
                                        {"ops", s->Ops},       {"catalog_bytes", s->CatalogBytes},
                                        {"tables", s->Tables}, {"collections", s->Collections}};
}

b::Result<b::Bytes> Peer::Snapshot() const { return R->Snapshot(); }
b::Result<int64_t> Peer::ApplySnapshot(std::span<const uint8_t> gz) const { return R->ApplySnapshot(gz); }
bool Peer::NeedsSnapshot() const { return R->NeedsSnapshot(); }
std::string Peer::PeerBlobDigest(std::string_view nodeID) const { return R->PeerBlobDigest(nodeID); }

// ------------------------------------------------------- own blob list

namespace {

// One hash of blobFed and its zero byte.
constexpr size_t kFedWidth = 65;

void rejoinFed(Repo::State& state) {
  state.blobFed.clear();
  state.blobFedWhole = true;
  state.blobFed.reserve(state.blobSet.size() * kFedWidth);
  for (const auto& h : state.blobSet) {
    if (h.size() != kFedWidth - 1) {
      state.blobFedWhole = false;
      std::string().swap(state.blobFed);
      return;
    }
    state.blobFed.append(h).push_back('\0');
  }
}

// Puts a hash new to blobSet in its place in blobFed.
void joinFed(Repo::State& state, std::string_view hash) {
  if (!state.blobFedWhole) return;
  if (hash.size() != kFedWidth - 1) {
    state.blobFedWhole = false;
    std::string().swap(state.blobFed);
    return;
  }
  // Hashes of one length compare as their bytes do, as the set orders them.
  size_t lo = 0, hi = state.blobFed.size() / kFedWidth;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (std::memcmp(state.blobFed.data() + mid * kFedWidth, hash.data(), hash.size()) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  char rec[kFedWidth];
  std::memcpy(rec, hash.data(), hash.size());
  rec[kFedWidth - 1] = '\0';
  state.blobFed.insert(lo * kFedWidth, rec, kFedWidth);
}

void mergeBlobScan(Repo& r, bool full, b::Result<BlobScan> scan) {
  Repo::State& state = StateOf(r);
  if (!scan) {
    if (!syncBusy(scan.error())) syncFatal(scan.error());
    // The times stay as they were, so the next call tries again.
    say(b::Sprintf("repo: blob list skipped, storage busy: %v\n", scan.error()));
    return;
  }
  std::lock_guard lk(state.blobListMu);
  const auto now = std::chrono::steady_clock::now();
  if (full) {
    state.blobSet = std::set<std::string, std::less<>>(scan->Held.begin(), scan->Held.end());
    state.blobList = std::move(scan->Held);
    state.blobFullAt = now;
    state.blobDigest.clear();
    rejoinFed(state);
  } else {
    if (!state.blobList) state.blobList.emplace();
    bool added = false;
    for (auto& h : scan->Held) {
      if (state.blobSet.contains(h)) continue;
      state.blobSet.insert(h);
      joinFed(state, h);
      state.blobList->push_back(std::move(h));
      added = true;
    }
    if (added) state.blobDigest.clear();
  }
  state.blobRowid = std::max(state.blobRowid, scan->Mark);
  state.blobListAt = now;
}

// Brings the cached own list up to date as LocalBlobHashes says, without
// copying it out.
void refreshBlobList(Repo& r) {
  Repo::State& state = StateOf(r);
  bool full;
  int64_t mark;
  {
    std::lock_guard lk(state.blobListMu);
    const auto now = std::chrono::steady_clock::now();
    if (state.blobList && now - state.blobListAt < kBlobListReuse) return;
    full = !state.blobList || now - state.blobFullAt >= BlobListFullEvery.load();
    mark = state.blobRowid;
  }

  // The scan runs outside the lock; concurrent scans merge safely (a full
  // scan replaces, an incremental one only adds, the mark only grows).
  const auto uploaded = state.tierUploadedSet();
  BlobScan scan{{}, mark};
  auto onRow = [&](const Row& row) -> b::Status {
    scan.Mark = std::max(scan.Mark, row.Int(0));
    std::string hash = row.Text(1);
    if (r.HasBlobLocal(hash) || (uploaded && uploaded->contains(hash))) scan.Held.push_back(std::move(hash));
    return {};
  };
  b::Status st = full ? r.DB->Each("SELECT rowid, hash FROM files WHERE deleted = 0 ORDER BY rowid", {}, onRow)
                      : r.DB->Each("SELECT rowid, hash FROM files WHERE deleted = 0 AND rowid > ? ORDER BY rowid",
                                   {mark}, onRow);
  if (!st)
    mergeBlobScan(r, full, b::Fail(st.error()));
  else
    mergeBlobScan(r, full, std::move(scan));
}

}  // namespace

std::vector<std::string> Peer::LocalBlobHashes() const {
  refreshBlobList(*R);
  Repo::State& state = StateOf(*R);
  std::lock_guard lk(state.blobListMu);
  return state.blobList ? *state.blobList : std::vector<std::string>{};
}

std::vector<std::string> settleBlobScan(Repo& r, bool full, b::Result<BlobScan> scan) {
  mergeBlobScan(r, full, std::move(scan));
  Repo::State& state = StateOf(r);
  std::lock_guard lk(state.blobListMu);
  return state.blobList ? *state.blobList : std::vector<std::string>{};
}

std::string Peer::LocalBlobDigest() const {
  Repo::State& state = StateOf(*R);
  refreshBlobList(*R);
  std::lock_guard lk(state.blobListMu);
  // The set holds the list's hashes (a files row's hash is its key, so
  // the list has no hash twice) already in byte order.
  if (state.blobDigest.empty())
    state.blobDigest = state.blobFedWhole ? b::Sha256Hex(state.blobFed) : SortedBlobDigest(state.blobSet);
  return state.blobDigest;
}

void Repo::State::noteLocalBlob(std::string_view hash) {
  std::lock_guard lk(blobListMu);
  // Before the first scan there is no list: that scan will find the blob.
  if (!blobList || blobSet.contains(hash)) return;
  blobList->emplace_back(hash);
  blobSet.emplace(hash);
  joinFed(*this, hash);
  blobDigest.clear();
}

// ------------------------------------------------------ peers' blob lists

std::string Repo::PeerBlobDigest(std::string_view nodeID) {
  std::lock_guard lk(s_->peerBlobMu);
  auto it = s_->peerBlobDigest.find(nodeID);
  return it == s_->peerBlobDigest.end() ? std::string() : it->second;
}

namespace {
// The most rows of a peer's blob list one round may change without waiting
// its turn behind local saves.
constexpr size_t kFewPeerBlobRows = 64;
}  // namespace

b::Status Repo::StorePeerBlobs(std::string_view nodeID, const std::vector<std::string>& hashes) {
  if (nodeID.empty()) return {};
  std::vector<std::string> sorted(hashes);
  std::sort(sorted.begin(), sorted.end());
  std::string digest = SortedBlobDigest(sorted);
  {
    std::lock_guard lk(s_->peerBlobMu);
    auto it = s_->peerBlobDigest.find(nodeID);
    if (it != s_->peerBlobDigest.end() && it->second == digest) return {};
  }

  // The catalogue's rows, not the list last stored: others add holder rows
  // too, and this list is the one to hold.
  std::vector<std::string> current;
  auto st = DB->Each("SELECT hash FROM peer_blobs WHERE node_id = ? ORDER BY hash", {nodeID},
                     [&](const Row& r) -> b::Status {
                       current.push_back(r.Text(0));
                       return {};
                     });
  if (!st) return b::Fail(st.error());
  std::vector<std::string> add, del;
  {
    // SQLite's binary order of the key is the byte order the list was
    // sorted in; each side without its repeats.
    std::vector<std::string> wanted;
    std::unique_copy(sorted.begin(), sorted.end(), std::back_inserter(wanted));
    current.erase(std::unique(current.begin(), current.end()), current.end());
    std::set_difference(wanted.begin(), wanted.end(), current.begin(), current.end(), std::back_inserter(add));
    std::set_difference(current.begin(), current.end(), wanted.begin(), wanted.end(), std::back_inserter(del));
  }

  // The list in memory changes under the write lock whether or not rows
  // do, so that a round's additions never land in a list being replaced.
  // A few rows (a save's new blob) take the write lock as they come: paced
  // like bulk work, they waited out the pacing interval after every local
  // save, and the round that carried the save with them. A long list is
  // bulk work and follows the pacing.
  const size_t rows = add.size() + del.size();
  std::unique_lock<std::mutex> wl =
      rows <= kFewPeerBlobRows ? std::unique_lock(s_->writeMu) : s_->lockWriteLow();
  if (rows > 0) {
    // Every round brings the list again (a restart forgets the digest that
    // lets a peer skip it): a power loss that takes back this commit costs
    // one more list, and the round does not wait on the disk for it.
    auto tx = DB->Begin(Durability::Deferred);
    if (!tx) return b::Fail(tx.error());
    const int64_t now = b::NowMillis();
    for (const auto& h : del) {
      auto r = (*tx)->Exec("DELETE FROM peer_blobs WHERE node_id = ? AND hash = ?", {nodeID, h});
      if (!r) return b::Fail(r.error());
    }
    for (const auto& h : add) {
      auto r = (*tx)->Exec("INSERT OR REPLACE INTO peer_blobs (node_id, hash, ts) VALUES (?, ?, ?)", {nodeID, h, now});
      if (!r) return b::Fail(r.error());
    }
    if (auto c = (*tx)->Commit(); !c) return c;
  }
  s_->peerBlobLists.insert_or_assign(std::string(nodeID), std::move(sorted));
  std::lock_guard lk(s_->peerBlobMu);  // lock order: the write lock, then this
  s_->peerBlobDigest.insert_or_assign(std::string(nodeID), std::move(digest));
  return {};
}

b::Status Repo::AddPeerBlobs(std::string_view nodeID, const std::vector<std::string>& hashes) {
  if (nodeID.empty() || hashes.empty()) return {};
  std::unique_lock<std::mutex> wl =
      hashes.size() <= kFewPeerBlobRows ? std::unique_lock(s_->writeMu) : s_->lockWriteLow();
  const auto it = s_->peerBlobLists.find(nodeID);
  std::vector<std::string>* list = it == s_->peerBlobLists.end() ? nullptr : &it->second;
  std::vector<std::string> fresh(hashes);
  std::sort(fresh.begin(), fresh.end());
  fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
  if (list)
    std::erase_if(fresh, [&](const std::string& h) { return std::binary_search(list->begin(), list->end(), h); });
  if (fresh.empty()) return {};

  // A row another writer recorded already keeps its time, as a row that
  // stays in a stored list does.
  auto tx = DB->Begin(Durability::Deferred);
  if (!tx) return b::Fail(tx.error());
  const int64_t now = b::NowMillis();
  for (const auto& h : fresh) {
    auto r = (*tx)->Exec("INSERT OR IGNORE INTO peer_blobs (node_id, hash, ts) VALUES (?, ?, ?)", {nodeID, h, now});
    if (!r) return b::Fail(r.error());
  }
  if (auto c = (*tx)->Commit(); !c) return c;
  if (!list) return {};
  const auto had = static_cast<std::ptrdiff_t>(list->size());
  list->insert(list->end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  std::inplace_merge(list->begin(), list->begin() + had, list->end());
  std::string digest = SortedBlobDigest(*list);
  std::lock_guard lk(s_->peerBlobMu);  // lock order: the write lock, then this
  s_->peerBlobDigest.insert_or_assign(std::string(nodeID), std::move(digest));
  return {};
}

}  // namespace quorl::repo
