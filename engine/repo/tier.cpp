// The blob tier: an optional S3 bucket behind the local blob directory.
//
// Once a tier is attached, one worker task uploads every blob held here
// (queued as blobs land, and by periodic backfills), records each upload in
// blob_tier_objects, and may evict local copies of uploaded blobs to keep
// the blob directory under a byte budget. A blob that is not held locally is
// fetched back on demand and checked against its hash before it may take
// its place in the blob directory.
//
// An upload record is what makes eviction safe, so it is written only after
// the bucket confirmed the object, and only while the tier it went to is
// still the attached one: a record left over from another bucket would let
// eviction delete the only copy of a blob.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "engine/json/json.h"
#include "engine/merkle/merkle.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"
#include "engine/s3lite/s3lite.h"

namespace quorl::repo {

namespace b = quorl::base;
using namespace std::chrono_literals;

std::atomic<b::Duration> TierEvictEvery{120s};
std::atomic<b::Duration> TierBackfillEvery{300s};

using namespace detail;

namespace {

constexpr b::Duration kUploadLimit = 30min;
constexpr b::Duration kProbeLimit = 20s;
constexpr b::Duration kPruneLimit = 1h;
// Freshly written data stays local for at least this long.
constexpr int64_t kEvictGraceMs = 10 * 60 * 1000;
constexpr size_t kCopyChunk = size_t(1) << 20;

constexpr std::string_view kLiveNotUploaded =
    "FROM files f WHERE f.deleted = 0 AND NOT EXISTS "
    "(SELECT 1 FROM blob_tier_objects o WHERE o.hash = f.hash AND o.uploaded > 0)";

std::string shortHash(std::string_view hash) { return std::string(hash.substr(0, 10)); }


const char* plural(int64_t n) { return n == 1 ? "y" : "ies"; }

// Size and count of the regular files under a directory; unreadable entries
// are skipped.
std::pair<int64_t, int64_t> dirUsage(const std::string& dir) {
  namespace fs = std::filesystem;
  int64_t bytes = 0, count = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!it->is_regular_file(sec) || sec) continue;
    auto size = it->file_size(sec);
    if (sec) continue;
    bytes += static_cast<int64_t>(size);
    ++count;
  }
  return {bytes, count};
}

int64_t count1(Dbq& q, std::string_view sql) {
  auto row = q.QueryRow(sql);
  return row ? row->Int(0) : 0;
}

// Copies a response body into a descriptor.
b::Status drain(s3lite::BodyStream& body, int fd) {
  std::vector<uint8_t> buf(kCopyChunk);
  for (;;) {
    auto n = body.Read(buf);
    if (!n) return b::Fail(n.error());
    if (*n == 0) return {};
    if (auto st = b::WriteAllFD(fd, b::AsText(std::span<const uint8_t>(buf.data(), *n))); !st) return st;
  }
}

}  // namespace

std::string tierKey(std::string_view prefix, std::string_view hash) {
  std::string key(prefix);
  if (!key.empty()) key += '/';
  key += "blobs/";
  key += hash;
  return key;
}

std::string humanBytes(int64_t n) {
  constexpr int64_t kMB = int64_t(1) << 20, kGB = int64_t(1) << 30;
  if (n <= 0) return "unbounded";
  if (n >= kGB) return b::Sprintf("%.1f GB", static_cast<double>(n) / kGB);
  if (n < kMB) return b::Sprintf("%d bytes", n);
  return b::Sprintf("%.1f MB", static_cast<double>(n) / kMB);
}

void to_json(nlohmann::json& j, const BlobTierStatus& s) {
  j = {{"root", s.Root},
       {"objects", s.Objects},
       {"pending", s.Pending},
       {"localBytes", s.LocalBytes},
       {"localBlobs", s.LocalBlobs},
       {"evicted", s.Evicted},
       {"budget", s.Budget},
       {"uploadedThisRun", s.Uploaded},
       {"evictedThisRun", s.EvictedRun},
       {"fetchedThisRun", s.FetchedRun}};
  if (!s.LastFailure.empty()) j["lastFailure"] = s.LastFailure;
}

// ------------------------------------------------------- attach and detach

std::pair<std::string, bool> Repo::BlobTierRoot() {
  auto row = DB->QueryRow("SELECT root FROM blob_tier WHERE id = 1");
  if (!row) return {"", false};
  std::string root = row->Text(0);
  bool attached = !root.empty();
  return {std::move(root), attached};
}

b::Status Repo::AttachBlobTier(std::string_view location) {
  if (auto parsed = s3lite::ParseURI(location); !parsed) return b::Fail(parsed.error());
  std::string root(location);
  while (!root.empty() && root.back() == '/') root.pop_back();
  // One transaction: the new location must never meet upload records of the
  // old one, even across a crash, or eviction would trust them.
  auto tx = DB->Begin();
  if (!tx) return b::Fail(tx.error());
  if (auto r = (*tx)->Exec("INSERT OR REPLACE INTO blob_tier (id, root, added) VALUES (1, ?, ?)", {root, b::NowMillis()});
      !r)
    return b::Fail(r.error());
  if (auto r = (*tx)->Exec("DELETE FROM blob_tier_objects"); !r) return b::Fail(r.error());
  if (auto st = (*tx)->Commit(); !st) return st;
  std::lock_guard lk(s_->tierMu);
  s_->tierCached = {};
  return {};
}

b::Status Repo::DetachBlobTier() {
  auto tx = DB->Begin();
  if (!tx) return b::Fail(tx.error());
  if (auto r = (*tx)->Exec("DELETE FROM blob_tier WHERE id = 1"); !r) return b::Fail(r.error());
  if (auto r = (*tx)->Exec("DELETE FROM blob_tier_objects"); !r) return b::Fail(r.error());
  if (auto st = (*tx)->Commit(); !st) return st;
  std::lock_guard lk(s_->tierMu);
  s_->tierCached = {};
  return {};
}

bool Repo::HoldsBlob(std::string_view hash) { return HasBlob(hash); }

b::Result<std::unordered_set<std::string>> Repo::TierUploadedHashes() {
  std::unordered_set<std::string> out;
  auto st = DB->Each("SELECT hash FROM blob_tier_objects WHERE uploaded > 0", {}, [&](const Row& r) -> b::Status {
    out.insert(r.Text(0));
    return {};
  });
  if (!st) return b::Fail(st.error());
  return out;
}

bool Repo::State::tierHas(std::string_view hash) {
  auto row = store.DB->QueryRow("SELECT 1 FROM blob_tier_objects WHERE hash = ? AND uploaded > 0", {hash});
  return static_cast<bool>(row);
}

TierConn Repo::State::tierConn() {
  std::lock_guard lk(tierMu);
  if (tierCached) return tierCached;
  auto [root, attached] = store.BlobTierRoot();
  if (!attached) return {};
  auto opened = s3lite::Open(root, s3lite::EnvOptions());
  if (!opened) return {};
  tierCached.Client = std::make_shared<const s3lite::Client>(std::move(opened->first));
  tierCached.Prefix = std::move(opened->second);
  tierCached.Root = std::move(root);
  return tierCached;
}

// ------------------------------------------------------- fetch on demand

b::Status Repo::State::verifyBlobFile(const std::string& path, std::string_view hash) {
  auto blocks = merkle::HashBlocksFile(path);
  if (!blocks) return b::Fail(blocks.error());
  int64_t pieceLength = 0;
  if (auto rec = store.FileRecord(hash); rec && rec->PieceLength > 0) pieceLength = rec->PieceLength;
  else pieceLength = merkle::ChoosePieceLength(blocks->Length);
  auto tree = merkle::FileTree(blocks->Blocks, blocks->Length, pieceLength);
  if (!tree) return b::Fail(tree.error());
  auto want = b::HexDecode(hash);
  if (!want) return b::Failf("blob name %q is not hex", hash);
  if (*want == tree->PiecesRoot) return {};
  // Content that fits in one piece may also be named by the root of its
  // block hashes alone.
  if (pieceLength >= blocks->Length) {
    merkle::Hash root = merkle::MerkleRoot(blocks->Blocks, merkle::ZeroHash);
    if (std::equal(want->begin(), want->end(), root.begin(), root.end())) return {};
  }
  return b::Failf("pieces root mismatch");
}

b::Result<std::string> Repo::EnsureBlob(const b::Context& ctx, std::string_view hash) {
  const std::string path = BlobPath(hash);
  if (path.empty()) return b::Failf("%w: %q is not 64 lower-case hexadecimal digits", ErrBadBlobHash, hash);
  if (exists(path)) return path;
  const std::string name = shortHash(hash);
  TierConn conn = s_->tierConn();
  if (!conn) return b::Failf("%w: %s", ErrNoBlob, name);

  std::shared_ptr<std::mutex> fetchLock;
  {
    std::lock_guard lk(s_->tierMu);
    auto& slot = s_->tierFetching[std::string(hash)];
    if (!slot) slot = std::make_shared<std::mutex>();
    fetchLock = slot;
  }
  std::lock_guard fetching(*fetchLock);
  if (exists(path)) return path;  // another fetch brought it meanwhile

  auto got = conn.Client->Get(ctx, tierKey(conn.Prefix, hash));
  if (!got) {
    if (s3lite::NotFound(got.error())) return b::Failf("%w: %s is not in the tier", ErrNoBlob, name);
    return b::Failf("fetching %s from the blob tier: %w", name, got.error());
  }
  const std::string dir = dirOf(path);
  const bool newDir = !exists(dir);
  if (auto st = mkdirAll(dir, 0755); !st) return b::Fail(st.error());
  const std::string part = PartPath(hash);
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return b::Fail(b::SysError("open", part, errno));
  b::Status copied = drain(*got->Body, fd);
  got->Body->Close();
  // The blob path is trusted once the file is there: its bytes must be on
  // disk before the rename, or a crash could leave garbage under the name.
  if (copied && ::fsync(fd) != 0) copied = b::Fail(b::SysError("sync", part, errno));
  if (::close(fd) != 0 && copied) copied = b::Fail(b::SysError("close", part, errno));
  if (!copied) {
    ::unlink(part.c_str());
    return b::Failf("fetching %s from the blob tier: %w", name, copied.error());
  }
  if (auto bad = s_->verifyBlobFile(part, hash); !bad) {
    ::unlink(part.c_str());
    return b::Failf("the blob tier's copy of %s is wrong (%v); refusing it", name, bad.error());
  }
  if (::rename(part.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(part.c_str());
    return b::Fail(b::SysError("rename", path, e));
  }
  // Best effort: the blob tier still holds it, and nothing is recorded here
  // that needs the name.
  (void)syncDir(dir);
  if (newDir) (void)syncDir(dirOf(dir));
  s_->tierNote("fetch", 1, 0);
  return path;
}

// ------------------------------------------------------- the worker

BlobTier::BlobTier(Repo* repo, int64_t budgetBytes, b::Log log)
    : r(repo), logf(std::move(log)), budget(budgetBytes) {
  std::tie(stopCtx, stop) = b::Context::WithCancel(b::Context::Background());
}

BlobTier::~BlobTier() {
  // Nobody holds the worker any more, so nobody registers it either: just
  // make sure its task is gone.
  {
    std::lock_guard lk(qMu);
    stopping = true;
  }
  if (stop) stop();
  qCv.notify_all();
  task.Join();
}

b::Result<std::shared_ptr<BlobTier>> Repo::StartBlobTier(int64_t budget, b::Log log) {
  auto [root, attached] = BlobTierRoot();
  if (!attached) return std::shared_ptr<BlobTier>();
  if (!s_->tierConn()) return b::Failf("blob tier %s: cannot open a client", root);
  std::shared_ptr<BlobTier> t(new BlobTier(this, budget, std::move(log)));
  {
    std::lock_guard lk(s_->tierMu);
    s_->tier = t;
  }
  // The worker works on this store: it must be gone before the store is.
  OnClose([weak = std::weak_ptr<BlobTier>(t)] {
    if (auto t = weak.lock()) t->Close();
  });
  t->task = b::Task([w = t.get()] { w->run(); });
  t->logf("blob tier: %s (budget %s)", root, humanBytes(budget));
  return t;
}

void BlobTier::Close() {
  std::shared_ptr<BlobTier> unregistered;
  std::call_once(closeOnce, [&] {
    {
      std::lock_guard lk(qMu);
      stopping = true;
    }
    stop();
    qCv.notify_all();
    task.Join();
    std::lock_guard lk(StateOf(*r).tierMu);
    if (StateOf(*r).tier.get() == this) unregistered = std::move(StateOf(*r).tier);
  });
  // `unregistered` may hold the last reference: nothing of this worker is
  // touched after it goes.
}

void BlobTier::Enqueue(std::string_view hash) {
  {
    std::lock_guard lk(qMu);
    if (stopping || queue.size() >= kQueueCap) return;  // the next backfill finds it
    queue.emplace_back(hash);
  }
  qCv.notify_one();
}

void Repo::State::tierEnqueue(std::string_view hash) {
  std::shared_ptr<BlobTier> t;
  {
    std::lock_guard lk(tierMu);
    t = tier;
  }
  if (t) t->Enqueue(hash);
}

void Repo::State::tierNote(std::string_view, int64_t fetchedN, int64_t evictedN) {
  std::shared_ptr<BlobTier> t;
  {
    std::lock_guard lk(tierMu);
    t = tier;
  }
  if (!t) return;
  std::lock_guard lk(t->mu);
  t->fetched += fetchedN;
  t->evicted += evictedN;
}

void BlobTier::run() {
  Backfill();
  auto now = std::chrono::steady_clock::now();
  auto nextEvict = now + TierEvictEvery.load();
  auto nextBackfill = now + TierBackfillEvery.load();
  for (;;) {
    std::string hash;
    {
      std::unique_lock lk(qMu);
      qCv.wait_until(lk, std::min(nextEvict, nextBackfill), [&] { return stopping || !queue.empty(); });
      if (stopping) break;
      if (!queue.empty()) {
        hash = std::move(queue.front());
        queue.pop_front();
      }
    }
    if (!hash.empty()) upload(hash);
    now = std::chrono::steady_clock::now();
    if (now >= nextEvict) {
      nextEvict = now + TierEvictEvery.load();
      if (budget >= 1) {
        auto ev = Evict(budget, false);
        if (!ev) logf("blob tier: evict: %v", ev.error());
        else if (ev->Count >= 1)
          logf("blob tier: evicted %d local cop%s (%s) to stay under %s", ev->Count, plural(ev->Count),
               humanBytes(ev->Bytes), humanBytes(budget));
      }
    }
    if (now >= nextBackfill) {
      nextBackfill = now + TierBackfillEvery.load();
      Backfill();
    }
  }
}

int64_t BlobTier::Backfill() {
  std::vector<std::string> hashes;
  auto st = r->DB->Each("SELECT f.hash " + std::string(kLiveNotUploaded) + " ORDER BY f.rowid", {},
                        [&](const Row& row) -> b::Status {
                          hashes.push_back(row.Text(0));
                          return {};
                        });
  if (!st) logf("blob tier: backfill: %v", st.error());
  int64_t n = 0;
  for (const auto& hash : hashes) {
    if (stopCtx.Done()) break;
    if (r->HasBlobLocal(hash) && upload(hash)) ++n;
  }
  if (n > 0) logf("blob tier: backfilled %d blob(s)", n);
  return n;
}

bool BlobTier::upload(std::string_view hash) {
  if (StateOf(*r).tierHas(hash)) return true;
  const std::string path = r->BlobPath(hash);
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  const int64_t size = st.st_size;
  TierConn conn = StateOf(*r).tierConn();
  if (!conn) return false;

  auto [ctx, cancel] = b::Context::WithTimeout(stopCtx, kUploadLimit);
  const std::string key = tierKey(conn.Prefix, hash);
  // Blobs are named by their content: an object of the same size under the
  // name is taken as this blob, already uploaded (by an earlier attach, or
  // by another node sharing the bucket).
  if (auto head = conn.Client->Head(ctx, key); head && head->Exists && head->Size == size) {
    cancel();
    record(hash, size, conn.Root);
    return true;
  }
  auto put = conn.Client->PutFile(ctx, key, path, {}, "application/octet-stream");
  cancel();
  if (put) {
    record(hash, size, conn.Root);
    std::lock_guard lk(mu);
    if (auto it = failed.find(hash); it != failed.end()) failed.erase(it);
    ++uploaded;
    return true;
  }
  // Cut short by Close: not a failure of this blob, and a later run retries it.
  if (stopCtx.Done()) return false;
  std::string text = put.error().Message();
  bool changed;
  {
    std::lock_guard lk(mu);
    auto& seen = failed[std::string(hash)];
    changed = seen != text;
    seen = std::move(text);
  }
  if (changed) logf("blob tier: upload %s…: %v (will retry)", shortHash(hash), put.error());
  return false;
}

void BlobTier::record(std::string_view hash, int64_t size, std::string_view root) {
  // One statement, so an attach or detach between the upload and this write
  // cannot leave a record that points at a bucket the blob is not in.
  (void)r->DB->Exec(
      "INSERT OR REPLACE INTO blob_tier_objects (hash, size, uploaded) "
      "SELECT ?, ?, ? WHERE EXISTS (SELECT 1 FROM blob_tier WHERE id = 1 AND root = ?)",
      {hash, size, b::NowMillis(), root});
}

// ------------------------------------------------------- eviction

int64_t BlobTier::localBytes() const { return dirUsage(r->Root + "/blobs").first; }

b::Result<BlobTier::Evicted> BlobTier::Evict(int64_t budgetBytes, bool dryRun) {
  struct Candidate {
    std::string hash;
    std::string path;
    int64_t ts = 0;
    int64_t size = 0;
  };
  std::vector<Candidate> cands;
  auto st = r->DB->Each(
      "SELECT f.hash, COALESCE(f.ts, 0) FROM files f JOIN blob_tier_objects o ON o.hash = f.hash "
      "WHERE f.deleted = 0 AND o.uploaded > 0",
      {}, [&](const Row& row) -> b::Status {
        Candidate c{row.Text(0), r->BlobPath(row.Text(0)), row.Int(1), 0};
        struct stat sb;
        if (c.path.empty() || ::stat(c.path.c_str(), &sb) != 0) return {};
        c.size = sb.st_size;
        cands.push_back(std::move(c));
        return {};
      });
  if (!st) return b::Fail(st.error());

  const int64_t total = localBytes();
  if (budgetBytes >= total) return Evicted{};
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& x, const Candidate& y) { return x.ts < y.ts; });
  const int64_t cutoff = b::NowMillis() - kEvictGraceMs;
  Evicted out;
  for (const auto& c : cands) {
    if (budgetBytes >= total - out.Bytes) break;
    if (c.ts > cutoff) continue;
    if (dryRun) {
      ++out.Count;
      out.Bytes += c.size;
      continue;
    }
    // The tier may have been re-attached or detached since the candidates
    // were read: only a blob still recorded as uploaded may lose its copy.
    if (!StateOf(*r).tierHas(c.hash)) continue;
    if (::unlink(c.path.c_str()) == 0) {
      ++out.Count;
      out.Bytes += c.size;
    }
  }
  if (!dryRun) {
    std::lock_guard lk(mu);
    evicted += out.Count;
  }
  return out;
}

// ------------------------------------------------------- status, probe, prune

b::Result<repo::BlobTierStatus> Repo::BlobTierStatus() {
  auto [root, attached] = BlobTierRoot();
  if (!attached) return b::Failf("no blob tier attached");
  repo::BlobTierStatus s;
  s.Root = root;
  s.Objects = count1(*DB, "SELECT COUNT(*) FROM blob_tier_objects WHERE uploaded > 0");
  s.Pending = count1(*DB, "SELECT COUNT(*) " + std::string(kLiveNotUploaded));
  std::tie(s.LocalBytes, s.LocalBlobs) = dirUsage(Root + "/blobs");
  (void)DB->Each("SELECT hash FROM blob_tier_objects WHERE uploaded > 0", {}, [&](const Row& row) -> b::Status {
    if (!HasBlobLocal(row.Text(0))) ++s.Evicted;
    return {};
  });
  std::shared_ptr<BlobTier> t;
  {
    std::lock_guard lk(s_->tierMu);
    t = s_->tier;
  }
  if (t) {
    std::lock_guard lk(t->mu);
    s.Budget = t->budget;
    s.Uploaded = t->uploaded;
    s.EvictedRun = t->evicted;
    s.FetchedRun = t->fetched;
    if (!t->failed.empty()) s.LastFailure = t->failed.begin()->second;
  }
  return s;
}

std::string Repo::TierProbe() {
  TierConn conn = s_->tierConn();
  if (!conn) return "no tier attached";
  auto [ctx, cancel] = b::Context::WithTimeout(b::Context::Background(), kProbeLimit);
  // A missing probe object is an answer too: the bucket and credentials work.
  auto head = conn.Client->Head(ctx, tierKey(conn.Prefix, "probe"));
  cancel();
  return head ? std::string() : head.error().Message();
}

std::pair<PruneReport, b::Error> Repo::PruneBlobTier(const std::function<bool(const std::string&)>& live,
                                                     bool apply) {
  PruneReport rep;
  TierConn conn = s_->tierConn();
  if (!conn) return {rep, b::Errorf("no blob tier attached")};
  auto [ctx, cancel] = b::Context::WithTimeout(b::Context::Background(), kPruneLimit);
  const std::string base = conn.Prefix.empty() ? "blobs/" : conn.Prefix + "/blobs/";

  struct Object {
    std::string key, hash;
    int64_t size;
  };
  std::vector<Object> objects;
  auto listed = conn.Client->List(ctx, base, [&](const std::string& key, int64_t size) -> b::Status {
    if (!key.starts_with(base)) return {};
    std::string_view rest = std::string_view(key).substr(base.size());
    if (rest.size() != 64 || rest.find('/') != std::string_view::npos) return {};
    objects.push_back({key, std::string(rest), size});
    return {};
  });
  if (!listed) {
    cancel();
    return {PruneReport{}, b::Errorf("listing the tier: %w", listed.error())};
  }

  b::Error err;
  for (const auto& o : objects) {
    ++rep.Objects;
    if (live(o.hash)) {
      ++rep.Live;
      continue;
    }
    ++rep.Orphans;
    rep.Bytes += o.size;
    if (rep.SampleNames.size() < 5) rep.SampleNames.push_back(o.hash.substr(0, 12));
    if (!apply) continue;
    if (auto del = conn.Client->Delete(ctx, o.key); !del) {
      err = b::Errorf("deleting %s…: %w", shortHash(o.hash), del.error());
      break;
    }
    (void)DB->Exec("DELETE FROM blob_tier_objects WHERE hash = ?", {o.hash});
    ++rep.Removed;
  }
  cancel();
  std::sort(rep.SampleNames.begin(), rep.SampleNames.end());
  return {std::move(rep), std::move(err)};
}

}  // namespace quorl::repo
