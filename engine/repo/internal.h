// What the store's own source files (and its tests) share and no caller
// outside the store uses: the records, codecs and workers below, the
// helpers in detail, and Repo::State, the store's mechanism: its locks and
// caches and the calls its files make of each other. Not part of the
// store's surface (repo.h); a change here rebuilds the store alone.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/base/base.h"
#include "engine/json/json.h"
#include "engine/repo/repo.h"
#include "engine/repo/sql.h"

namespace quorl::s3lite {
class Client;
}

namespace quorl::repo {

// ======================================== the store's own records and workers
// Records, codecs and workers that only the store's own files (and its
// tests) use.

inline constexpr int kSchemaVersion = 6;
// The newest version of a name that no other version supersedes: walked
// newest first on files (name, ts) and stopped at the first, so a name's
// head costs the same however long its history.
inline constexpr std::string_view kHeadOfName =
    "SELECT f.hash FROM files f WHERE f.name = ? AND f.deleted = 0 AND NOT EXISTS ("
    "SELECT 1 FROM relations r WHERE r.to_hash = f.hash AND r.type = ? AND r.deleted = 0) "
    "ORDER BY f.ts DESC LIMIT 1";
inline constexpr int64_t kAppliedOpsVersion = 3;
inline constexpr int kMaxConns = 4;
// The catalogue's file in the store's root; SQLite keeps its log beside it
// with "-wal" appended.
inline constexpr std::string_view kCatalogueFile = "/db.sqlite";
inline constexpr int kBusyTimeoutMs = 30000;
inline constexpr int64_t kCheckpointPages = 8192;
// The catalogue's log is written ahead this far (Database::Options::LogAhead):
// about twenty small commits grow the file once between them.
inline constexpr int64_t kLogAheadBytes = int64_t(1) << 20;
// A schema upgrade waits this long for a busy database.
inline constexpr std::chrono::seconds kUpgradeWait{900};
// The most valid ops one ingest transaction carries: a whole sync round's
// batch (8 MiB of ops, some 16,000 small ones). Rows keyed by random hashes
// land on scattered pages, and a commit writes every page it dirtied to the
// log: once a catalogue has more index pages than a commit's ops touch,
// each commit rewrites nearly every one of them, so commits of a few
// thousand ops made a round's log writes grow with the catalogue instead of
// with the round. A local append waiting for the lock still ends the
// transaction early (kIngestChunkMin).
inline constexpr size_t kIngestChunk = 16384;
// Valid ops an ingest transaction stores between looks at other writers
// waiting for the lock.
inline constexpr size_t kIngestChunkMin = 256;

// Sorts addresses into dialling order, stably: ever connected first, most
// recent success first, never failed before failed, oldest failure first,
// then private networks before shared-address space before the rest.
void RankAddrs(std::vector<PeerAddr>& addrs);
// 0 for a private-network address literal, 1 for 100.64.0.0/10, 2 otherwise.
int addrClass(std::string_view host);
// Whether a file name belongs to the engine's own table files.
bool EngineFileName(std::string_view name);

// The order-independent digest of a list of blob hashes: the hashes sorted
// byte-wise, each fed to SHA-256 followed by one zero byte, as 64 lower-case
// hex digits. The empty list gives the SHA-256 of no input.
std::string BlobDigest(std::vector<std::string> hashes);

// The output stream for a message that must reach the console even when
// standard error is redirected into an in-memory log: the standard error
// saved before such a redirect. Nothing in this program saves one, so it is
// always the process's standard error. Never null.
std::FILE* Direct();

// Period of the full rescans of the own blob list.
extern std::atomic<base::Duration> BlobListFullEvery;  // 30 s

// The op types a txn may hold.
const std::set<std::string, std::less<>>& TxnAllowed();
// QUORL_TXN_BATCH non-empty, read once at program start.
bool TxnBatch();

// MIME type by the file name's last dot-separated piece.
std::string guessMime(std::string_view name);

// Process-wide optional admission test of an import (store root, size in
// bytes); an error refuses it. Unset by default; set it before imports run.
using BlobAdmissionFn = std::function<base::Status(const std::string& root, int64_t size)>;
extern BlobAdmissionFn BlobAdmission;

// Qualified-name helpers beside repo.h's SplitName, NormalizeName and
// DatabaseOf.
// (name without its type suffix, the suffix or empty)
std::pair<std::string, std::string> SplitSuffix(std::string_view stored);
std::string JoinName(std::string_view db, std::string_view name);


// A text read as JSON when it looks like JSON (trimmed, it begins with [ {
// " - or a digit, or is exactly true, false or null) and decodes; otherwise
// the text itself.
MetaValue tryParseJSON(std::string_view s);
// The text form of a value: "null", "true"/"false", a number in plain
// decimal digits (shortest round trip), a text as is, and objects and lists
// as JSON with keys in ascending order.
std::string jsToString(const MetaValue& v);
// Whether `v` passes `op` against `want`; the ops are = != > >= < <= has
// contains. A missing value passes only "has", and is never an error.
base::Result<bool> metaCompare(const MetaValue& v, std::string_view op, const MetaValue& want);
// The words a meta entry contributes to the full-text index: "key value"
// for plain values, "key.member value" through objects, one piece per list
// element.
std::string flattenMetaForFts(std::string_view key, std::string_view raw);

// At most this many leading bytes of a text blob reach the full-text index.
inline constexpr int64_t kFtsContentCap = 262144;

// QUORL_COMMIT_PHASES non-empty, read once at program start.
bool CommitPhases();

// QUORL_QUERYLOG_SQL_CHARS: the longest query text kept, in bytes (4000);
// read at every call.
int64_t queryLogSQLChars();
// ------------------------------------------------------------ blob tier
// (tier.cpp; the tier's records are in repo.h)

// An open connection to the attached blob tier; the store keeps one cached.
struct TierConn {
  std::shared_ptr<const s3lite::Client> Client;  // none: no tier, or no client could be opened
  std::string Prefix;
  std::string Root;  // the location the client was opened for
  explicit operator bool() const { return Client != nullptr; }
};

// (tier.cpp) An optional object-store bucket behind the local blob
// directory: every blob held here is uploaded, local copies of uploaded
// blobs may be evicted to stay under a byte budget, and a blob not held
// locally is fetched back and verified against its hash before use. The
// client is opened with QUORL_S3_ENDPOINT and QUORL_S3_REGION, read when a
// connection is first needed after an attach.



// The object key of a blob: prefix + "/blobs/" + hash, or "blobs/" + hash.
std::string tierKey(std::string_view prefix, std::string_view hash);
// "unbounded" for 0 or less, else bytes, MB or GB with one decimal.
std::string humanBytes(int64_t n);

// How often the worker evicts (when it has a budget) and backfills.
extern std::atomic<base::Duration> TierEvictEvery;     // 120 s
extern std::atomic<base::Duration> TierBackfillEvery;  // 300 s

// The upload worker: one task that backfills, uploads queued blobs and
// evicts local copies of uploaded blobs to stay under its budget. Made by
// Repo::StartBlobTier; runs until Close, or until the store closes.
class BlobTier {
 public:
  static constexpr size_t kQueueCap = 4096;

  ~BlobTier();
  BlobTier(const BlobTier&) = delete;
  BlobTier& operator=(const BlobTier&) = delete;

  // Stops the worker and waits for it. An upload in flight is abandoned;
  // the blob goes again with a later backfill. Further calls do nothing.
  void Close();
  // Offers a blob for upload without waiting; dropped when the queue is full.
  void Enqueue(std::string_view hash);
  // Uploads the blob of every live file held here that is not recorded as
  // uploaded, oldest record first; the number now in the bucket.
  int64_t Backfill();
  // Whether the blob is now in the bucket (uploaded, or found there).
  bool upload(std::string_view hash);
  // Records the blob as uploaded to the tier at `root`; nothing when that is
  // no longer the attached tier. Failures are ignored.
  void record(std::string_view hash, int64_t size, std::string_view root);

  struct Evicted {
    int64_t Count = 0;
    int64_t Bytes = 0;
  };
  // Deletes local copies of uploaded blobs, oldest file record first, until
  // the blob directory fits the budget; never a record younger than 10
  // minutes. A dry run deletes nothing and reports the same.
  base::Result<Evicted> Evict(int64_t budget, bool dryRun);
  // Size of every regular file under the blob directory.
  int64_t localBytes() const;
  int64_t Budget() const { return budget; }

 private:
  friend class Repo;
  friend struct Repo::State;
  BlobTier(Repo* r, int64_t budget, base::Log logf);
  void run();

  Repo* const r;
  const base::Log logf;
  std::mutex qMu;  // the queue and `stopping`
  std::condition_variable qCv;
  std::deque<std::string> queue;
  bool stopping = false;
  base::Context stopCtx;  // ends with Close: cuts an upload in flight short
  base::Context::CancelFn stop;
  base::Task task;
  std::once_flag closeOnce;
  const int64_t budget;  // bytes allowed in the blob directory; 0 or less: unbounded

  std::mutex mu;  // guards the rest
  std::map<std::string, std::string, std::less<>> failed;  // hash -> text of its last upload failure
  int64_t uploaded = 0, evicted = 0, fetched = 0;          // this run
};

// A file copied into the store's blob directory and synced, not yet under its
// blob's name. It stays open and locked until Repo::State::placeCopy names it, so a
// store opened meanwhile (by any process) leaves it alone as unfinished
// work; dropped unplaced, it is removed. Move-only.
class StagedCopy {
 public:
  StagedCopy() = default;
  StagedCopy(StagedCopy&& o) noexcept;
  StagedCopy& operator=(StagedCopy&& o) noexcept;
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;
  ~StagedCopy();
  const std::string& Path() const { return path_; }

 private:
  friend struct Repo::State;
  StagedCopy(std::string path, int fd);
  void drop();
  std::string path_;
  int fd_ = -1;
};

// The adapter's handling of each storage result on the sync path, exposed
// for the store's own tests: a WAL reader is not held up by writers, so a
// busy read is hard to bring about on purpose.
bool syncBusy(const base::Error& err);
// Prints "repo: <error>" on Direct() and ends the process with status 1.
[[noreturn]] void syncFatal(const base::Error& err);
std::pair<int64_t, int64_t> settleIngest(const IngestResult& res, size_t offered);
std::vector<ops::Op> settleOpsSince(base::Result<std::vector<ops::Op>> got);
void settleEachOpOf(const base::Status& got, int64_t taken);
int64_t settleCountOpsOf(base::Result<int64_t> got);
VersionVector settleVector(Repo& r, base::Result<VersionVector> got);
// One scan of the files table for the own blob list: the held hashes in
// row order and the highest row id seen.
struct BlobScan {
  std::vector<std::string> Held;
  int64_t Mark = 0;
};
std::vector<std::string> settleBlobScan(Repo& r, bool full, base::Result<BlobScan> scan);
// BlobDigest of hashes already in byte order: no copy, no sort.
std::string SortedBlobDigest(const std::vector<std::string>& sorted);
std::string SortedBlobDigest(const std::set<std::string, std::less<>>& sorted);

// Internal steps of opening, exposed for the store's own tests.
base::Result<std::unique_ptr<Database>> openDB(const std::string& root);
// The threads that check ingested batches (oplog.cpp), at the calling
// thread's priority, shared by the stores opened at that priority; none on
// one processor. A store takes them as it opens.
std::shared_ptr<void> AcquireCheckPool();
// Synchronous setting named by QUORL_COMMIT_SYNC ("OFF", "NORMAL", "FULL" or empty).
std::string commitSyncPragma();
base::Status upgradeSchema(Database& db, int64_t have);
base::Status runSchemaUpgrade(Database& db, int64_t have);
base::Status addColumns(Database& db);
base::Result<bool> hasColumn(Dbq& q, std::string_view table, std::string_view column);
// The schema script (CREATE ... IF NOT EXISTS for every table and index).
std::string_view SchemaScript();

// Decodes standard base64 as far as it is valid (the bytes before a fault).
base::Bytes LenientBase64(std::string_view s);


}  // namespace quorl::repo

namespace quorl::repo::detail {

// Op body fields as every apply path reads them: absent or mistyped text as
// empty, numbers as 0 (a JSON number cut toward zero).
std::string text(const json::Value& bd, const char* key);
// The same, as a view into bd (valid while bd is unchanged).
std::string_view textView(const json::Value& bd, const char* key);
int64_t number(const json::Value& bd, const char* key);
// A meta value: text unchanged, other JSON as compact canonical JSON, absent
// or null as no value.
base::Result<std::optional<std::string>> metaValue(const json::Value& bd);

// File rows of a query whose columns are hash, name, length, piece length,
// mime and time stamp, in that order; fileFromRow reads one.
base::Result<std::vector<FileRec>> readFiles(Dbq& q, const std::string& sql, std::span<const Arg> args);
FileRec fileFromRow(const Row& r);

// The columns of a holder row (node id, name, host, port, ts, last seen)
// over peer_blobs pb joined with known_peers kp, and their reader from
// column `at` on.
inline constexpr std::string_view kHolderColumns =
    "pb.node_id, COALESCE(kp.name, ''), COALESCE(kp.host, ''), COALESCE(kp.port, 0), "
    "COALESCE(pb.ts, 0), COALESCE(kp.last_seen, 0) FROM peer_blobs pb "
    "LEFT JOIN known_peers kp ON kp.node_id = pb.node_id";
Holder readHolder(const Row& r, size_t at);

bool exists(const std::string& path);
std::string dirOf(const std::string& path);
base::Status mkdirAll(const std::string& path, mode_t mode);
// Makes a rename in `dir` survive a crash. A file system that cannot sync
// a folder at all (EINVAL, EOPNOTSUPP) passes; a sync that fails, or a
// folder that cannot be opened, is an error: the name may not be on the
// disk, and nothing may be recorded that needs it.
base::Status syncDir(const std::string& dir);
// The store's fsync of a blob's content or folder. Tests put a failing one
// in its place to show what a disk's failed sync leaves; nothing else sets
// it.
using SyncFn = int (*)(int fd);
extern std::atomic<SyncFn> syncFD;
// Makes the fan-out folder `dir` of a blob about to be placed, when it is
// missing, with its name durable: all 256 of the blob directory's at once,
// so that later saves never wait on the disk for a folder of their own.
base::Status blobFolder(const std::string& dir);

// The write lock's pacing, process-wide: while a local append took the
// lock within `activeWindowNs`, low-priority writers start `intervalNs`
// apart; one that finds a local append waiting gives way to it for up to
// `yieldNs`, and counts each such wait in `yields`. The store's tests widen
// the windows so that a busy machine cannot move what they check.
struct WritePacing {
  std::atomic<int64_t> activeWindowNs{100'000'000};
  std::atomic<int64_t> intervalNs{20'000'000};
  std::atomic<int64_t> yieldNs{25'000'000};
  std::atomic<int64_t> yields{0};
};
WritePacing& writePacing();

}  // namespace quorl::repo::detail

namespace quorl::repo {

// What the checks of an op's file descriptions that read no catalogue
// found (Repo::State::checkFileAddsHeld): OK, or the first refusal and the
// place of the description it refused among the op's descriptions.
struct FileAddHeld {
  base::Status Status;
  size_t At = SIZE_MAX;
  bool Layer = false;  // a description it looked at carries a piece layer
};

// ======================================== the store's own state
// Repo's locks and caches and the calls the store's files make of each
// other, behind Repo::s_ so that they change without rebuilding the store's
// callers. Reached through StateOf.
struct Repo::State {
  explicit State(Repo& owner) : store(owner) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Repo& store;  // the store this is the state of

  // ---- configuration (config.cpp)

  // Sets one key of config.json and rewrites the file whole.
  base::Status saveConfigField(const std::string& key, const nlohmann::json& val);
  // Writes config.json from Config.Raw; the caller holds configMu.
  base::Status writeConfigLocked();
  // The text value of one raw config key; empty when absent or not a JSON
  // string.
  std::string rawString(std::string_view key);

  // ---- write lock and op log (store.cpp, oplog.cpp)

  // The write lock: high priority for local appends, low for ingest and
  // other bulk work. Released by destroying (or unlocking) the guard.
  std::unique_lock<std::mutex> lockWriteHigh();
  std::unique_lock<std::mutex> lockWriteLow();
  // AppendOp for a caller that already holds appendMu.
  base::Result<ops::Op> appendOpLocked(std::string_view opType, const nlohmann::json& body);
  // Signs, stores and applies one op inside a transaction of its own; the
  // caller holds appendMu and the write lock.
  base::Result<ops::Op> appendInTx(std::string_view opType, const std::string& bodyText,
                                   std::span<const uint8_t> seed);
  // Forgets the cached vector (after a vector floor was written).
  void dropVecCache();

  // ---- known peers (peers.cpp)

  // Drops the rows of never-synced peers past kUnsyncedPeers (RememberPeer).
  void dropUnsyncedPeers();

  // ---- own blob list (adapter.cpp, tier_uploaded.cpp)

  // Adds a blob that just arrived on local disk to the cached own blob list.
  void noteLocalBlob(std::string_view hash);
  // Hashes recorded as uploaded to an attached blob tier; none without a
  // tier or when the read fails.
  std::optional<std::set<std::string>> tierUploadedSet();

  // ---- snapshots kept (snapshot.cpp)

  // Writes an image's rows through q. Live files get their full-text rows
  // refreshed at once, or, with `touch`, are added to it for the caller.
  base::Status installSnapshot(Dbq& q, const repo::Snapshot& s, Touched* touch = nullptr);
  // The image kept by ApplySnapshot, read through q (the catalogue when null).
  base::Result<std::optional<repo::Snapshot>> storedSnapshot(Dbq* q = nullptr);
  // Installs the snapshot this library started from, when one is stored.
  base::Status installStoredSnapshot(Dbq& q, Touched& touch);

  // ---- application of ops (apply.cpp, txn_batch.cpp)

  base::Status applyOp(Dbq& q, const ops::Op& op);
  base::Status applyOpInto(Dbq& q, const ops::Op& op, Touched& touch);
  base::Status applyParsed(Dbq& q, std::string_view opType, const nlohmann::json& b, int64_t ts,
                           std::string_view node, Touched& touch);
  // Why a peer's op may not be stored: a file description (a file_add, or
  // one inside a txn) whose length or piece length is not a number, is out
  // of range as sent, or contradicts what the content hash names here (the
  // size of the blob this node holds, the piece layer it knows). OK when
  // nothing contradicts it.
  base::Status checkFileAdds(Dbq& q, std::string_view opType, const nlohmann::json& b);
  // checkFileAdds in two halves. The first reads no catalogue, so it runs
  // on the checking threads beside the signature: the numbers as sent, and
  // the size of a blob held here (a content hash names one size for good).
  FileAddHeld checkFileAddsHeld(std::string_view opType, const nlohmann::json& b) const;
  // The second, on the writer: the piece layers this node knows, for the
  // descriptions before the one the first half refused; then the first
  // half's answer. Together they answer as checkFileAdds does. `noLayers`:
  // the caller knows the catalogue holds no piece layer at all, so none is
  // looked up.
  base::Status checkFileAddLayers(Dbq& q, std::string_view opType, const nlohmann::json& b,
                                  const FileAddHeld& held, bool noLayers = false);
  // Whether an op stamped (ts, node) may write the row `where` selects.
  // `table` and `where` are fixed texts of this component, never input.
  base::Result<bool> wins(Dbq& q, std::string_view table, std::string_view where, std::span<const Arg> args,
                          int64_t ts, std::string_view node);
  base::Status applyTxnOneByOne(Dbq& q, const nlohmann::json& subOps, int64_t ts, std::string_view node,
                                Touched& touch);
  // The multi-row application of an eligible txn (QUORL_TXN_BATCH).
  base::Status applyTxnBatched(Dbq& q, const nlohmann::json& subOps, int64_t ts, std::string_view node,
                               Touched& touch);

  // ---- removed files' descriptions (apply.cpp)
  // A tombstone keeps the description (name, length, piece length, mime) of
  // the newest add of its hash by the merge rule, whatever order the adds
  // and removals came in. The common add costs one look in `tombstoned`;
  // an add that meets a tombstone there is written by fileAddNearTombstone.

  // Whether the row of `hash` may be a tombstone, reading the set of them
  // through q the first time it is needed.
  base::Result<bool> mayBeTombstone(Dbq& q, std::string_view hash);
  // Records a hash whose row a removal (or an installed image) may have
  // made a tombstone.
  void noteTombstone(std::string_view hash);
  // A file_add whose hash may hold a tombstone: written under the merge
  // rule, and when the row stays a tombstone its description is chosen
  // again by describeTombstones.
  base::Status fileAddNearTombstone(Dbq& q, std::string_view hash, std::string_view name, int64_t length,
                                    int64_t pieceLength, std::string_view mime, int64_t ts, std::string_view node);
  // Gives every tombstone an add met since the last call the description of
  // the newest add of its hash in the log, in one scan of the log. Called
  // before the full-text rows of what was applied are refreshed.
  base::Status describeTombstones(Dbq& q);
  // Forgets the set of tombstones, to be read again when next needed (after
  // the catalogue was rebuilt, or a rebuild was abandoned).
  void forgetTombstones();

  // ---- the blob directory (blobs.cpp, housekeeping.cpp)

  // ImportBlob in two steps, for a caller that works out the hash while the
  // copy runs: copyIntoStore copies the file, synced, to a temporary file in
  // the blob directory, held open and locked by the StagedCopy it returns;
  // placeCopy moves it to the blob's path under `hash`, or removes it when
  // the blob is already held or on failure. A copy never placed is removed
  // when it is dropped.
  base::Result<StagedCopy> copyIntoStore(const std::string& src);
  base::Status placeCopy(std::string_view hash, StagedCopy copy);
  // A synced copy of src named `near` + ".<random>.tmp", after the admission
  // check and with near's folder made; with `direct`, a long source is
  // written to the disk from its own pages, and the copy's are not kept in
  // the page cache.
  base::Result<StagedCopy> copyIn(const std::string& src, const std::string& near, bool direct);
  // An add's txn: opts.Update resolved, `import` storing the blob and
  // filling its file_add body, then the op appended (AddFileFull).
  base::Result<AddResult> addRecorded(const std::string& name, const AddOpts& opts,
                                      const std::function<base::Result<ImportedFile>(nlohmann::json&)>& import);
  // copyIntoStore for bytes in memory.
  base::Result<StagedCopy> stageBytes(std::span<const uint8_t> content);
  // A new, empty, locked file named `near` + ".<random>.tmp", near's folder
  // made; and its contents made durable.
  base::Result<StagedCopy> openStaged(const std::string& near);
  base::Status syncStaged(const StagedCopy& copy);
  // Removes the unfinished copies of imports that no longer run (done at
  // open); the number removed.
  int64_t removeTempBlobs();
  // Whether the blob at `path` is in place; one that is has its grace
  // period restarted.
  bool keepPlaced(const std::string& path);

  // ---- blob tier (tier.cpp)

  // The tier records the blob as uploaded.
  bool tierHas(std::string_view hash);
  // Queues a newly stored blob for upload to the tier.
  void tierEnqueue(std::string_view hash);
  // The cached client of the attached tier, opened on first use.
  TierConn tierConn();
  // Whether the file's content is the blob `hash` names.
  base::Status verifyBlobFile(const std::string& path, std::string_view hash);
  // Adds to the running worker's counters.
  void tierNote(std::string_view label, int64_t fetched, int64_t evicted);

  // ---- full-text index (fts.cpp)

  // The indexed text of a blob: at most kFtsContentCap bytes of a text type
  // held on local disk, control characters blanked; empty otherwise.
  // mayHold false: the caller knows the blob's folder is absent.
  std::string extractContent(std::string_view hash, std::string_view mime, int64_t length, bool mayHold = true);
  // Rebuilds one file's full-text row through q: inside q's transaction,
  // or, on the catalogue handle itself, in a transaction of its own, so that
  // concurrent refreshes of one file never leave it two rows.
  base::Status refreshFtsQ(Dbq& q, std::string_view hash, bool mayHold = true);
  // After a blob is placed: its file's row rebuilt where its content is
  // part of it (a text file), in a transaction of its own.
  base::Status refreshFtsPlaced(std::string_view hash);
  base::Status refreshTouched(Dbq& q, const Touched& touch);

  // ---- data

  // Under the write lock, or before the store is shared: the hashes whose
  // row may be a tombstone. Every removal this store applies adds its hash
  // and none is taken out until the set is read again, so a hash missing
  // here is no tombstone; none until first needed.
  struct HashOf {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::optional<std::unordered_set<std::string, HashOf, std::equal_to<>>> tombstoned;
  // Under the write lock: tombstones an add met, to be described again.
  std::set<std::string, std::less<>> describeAgain;

  std::mutex ingestMu;  // one ingest at a time
  // Under ingestMu: the op-check threads (oplog.cpp), held from the open
  // until the store closes, when the last store to hold them joins them;
  // none on one processor.
  std::shared_ptr<void> checkPool;
  std::mutex appendMu;  // one local append at a time; taken before writeMu

  std::mutex vecMu;
  std::optional<VersionVector> vecCache;
  int64_t vecHigh = 0;
  uint64_t vecGen = 0;  // bumped by dropVecCache, so a vector computed before a drop is not cached

  std::mutex writeMu;
  std::atomic<int32_t> writersWaiting{0};
  std::atomic<int64_t> lastAppend{0};   // steady-clock ns of the last high-priority take
  std::atomic<int64_t> nextLowSlot{0};  // steady-clock ns

  // The peer adapter's state (adapter.cpp), each group under its own mutex.
  std::mutex lastVecMu;
  std::optional<VersionVector> lastVec;  // the last vector read without error
  std::mutex blobListMu;
  std::optional<std::vector<std::string>> blobList;  // own blob list, in order of discovery
  std::set<std::string, std::less<>> blobSet;
  int64_t blobRowid = 0;  // highest files rowid any scan has seen; only grows
  std::chrono::steady_clock::time_point blobListAt{};  // end of the last scan
  std::chrono::steady_clock::time_point blobFullAt{};  // end of the last full scan
  std::string blobDigest;  // digest of blobList; empty: compute again
  // blobSet's hashes joined in byte order, each with its zero byte: the
  // digest's own input, kept whole so that a digest is one pass over
  // contiguous bytes and not a walk of the set. Kept while every hash is
  // 64 characters (a blob hash); once one is not, blobFedWhole is false
  // until the next full scan and the digest walks the set.
  std::string blobFed;
  bool blobFedWhole = true;
  std::mutex peerBlobMu;
  std::map<std::string, std::string, std::less<>> peerBlobDigest;  // in memory only
  // Under writeMu: each peer's list as last stored since open, in byte
  // order (a hash the peer listed twice kept twice), whose digest
  // peerBlobDigest holds; the blobs a round carried are merged in.
  std::map<std::string, std::vector<std::string>, std::less<>> peerBlobLists;

  std::mutex configMu;  // Config.Raw and config.json writes
  std::mutex closeMu;
  std::vector<std::function<void()>> closeHooks;
  bool closed = false;
  bool hooksRun = false;  // Close has run every hook: no more are taken

  std::mutex tierMu;
  std::set<std::string> tierSaid;  // hashes whose tier failure was reported
  // Under tierMu: the cached connection, the registered worker, and one
  // lock per blob being fetched (so one download serves every waiter).
  TierConn tierCached;
  std::shared_ptr<BlobTier> tier;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> tierFetching;
};

// The store's state, for the store's own files and tests (store.cpp).
Repo::State& StateOf(Repo& r);

}  // namespace quorl::repo
