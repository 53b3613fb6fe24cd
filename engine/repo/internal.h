// What the store's own source files (and its tests) share and no caller
// outside the store uses: the records, codecs and workers below, and the
// helpers in detail. Not part of the store's surface (repo.h).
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
#include <utility>
#include <vector>

#include "engine/base/base.h"
#include "engine/json/json.h"
#include "engine/repo/repo.h"
#include "engine/repo/sql.h"

namespace quorl::repo {

// ======================================== the store's own records and workers
// Records, codecs and workers that only the store's own files (and its
// tests) use; repo.h forward-declares the ones its class members name.

inline constexpr int kSchemaVersion = 4;
inline constexpr int64_t kAppliedOpsVersion = 3;
inline constexpr int kMaxConns = 4;
// The catalogue's file in the store's root; SQLite keeps its log beside it
// with "-wal" appended.
inline constexpr std::string_view kCatalogueFile = "/db.sqlite";
inline constexpr int kBusyTimeoutMs = 30000;
inline constexpr int64_t kCheckpointPages = 8192;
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

// The six-number summary of a library.
struct Shape {
  int64_t Files = 0;         // "files": live files
  int64_t Bytes = 0;         // "bytes": their total length
  int64_t Ops = 0;           // "ops"
  int64_t CatalogBytes = 0;  // "catalog_bytes": total length of the op bodies
  int64_t Tables = 0;        // "tables"
  int64_t Collections = 0;   // "collections"
};

// Rows of a snapshot image: catalogue rows with their merge stamps,
// tombstones included.
struct snapFile {
  std::string Hash, Name, Mime, Origin;
  int64_t Length = 0, PieceLength = 0, TS = 0, Deleted = 0;
};
struct snapMeta {
  std::string Hash, Key, Origin;
  std::optional<std::string> Value;  // none: a stored NULL
  int64_t Deleted = 0, TS = 0;
};
struct snapTag {
  std::string Hash, Tag, Origin;
  int64_t Deleted = 0, TS = 0;
};
struct snapRel {
  std::string From, To, Type, Origin;
  int64_t Deleted = 0, TS = 0;
};
struct snapLayer {
  std::string Hash;
  std::string Layer;  // standard base64 of the stored layer
};
struct snapHolder {
  std::string NodeID, Hash;
  int64_t TS = 0;
};

// A decoded snapshot image: the producer's version vector and its derived
// catalogue.
struct Snapshot {
  VersionVector Vector;
  std::vector<snapFile> Files;
  std::vector<snapMeta> Meta;
  std::vector<snapTag> Tags;
  std::vector<snapRel> Relations;
  std::vector<snapLayer> PieceLayers;
  std::vector<snapHolder> Holders;
};

// The most a reader decompresses from a snapshot image: 1 GiB.
inline constexpr size_t kSnapshotLimit = size_t(1) << 30;

// One gzip member of `data` at the given zlib level (1 is the fastest).
base::Result<base::Bytes> Gzip(std::span<const uint8_t> data, int level);
// Decompresses gzip data (one member or several in a row). Output beyond
// `limit` bytes, a damaged stream or trailing bytes that are not a gzip
// member are refused with an error; nothing is ever read without limit.
base::Result<std::string> Gunzip(std::span<const uint8_t> data, size_t limit);

// The canonical JSON image of a snapshot, and its decoding.
base::Result<std::string> EncodeSnapshot(const Snapshot& s);
base::Result<Snapshot> DecodeSnapshot(std::string_view text);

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

// Per-file answers for a whole listing screen, read in one pass. A default
// (or failed) index answers empty everywhere and every file is a head.
struct ListingIndex {
  std::map<std::string, std::vector<std::string>> tags;
  std::map<std::string, std::map<std::string, std::string>> meta;
  std::map<std::string, std::vector<Holder>> holders;  // newest holding first
  std::set<std::string> superseded;                    // targets of live "prev-version" relations
  std::map<std::string, int64_t> partial;              // pieces of an unfinished download

  std::vector<std::string> Tags(const std::string& hash) const;
  std::map<std::string, std::string> Meta(const std::string& hash) const;
  std::vector<Holder> Holders(const std::string& hash) const;
  bool IsHead(const std::string& hash) const { return !superseded.contains(hash); }
  int64_t PartialPieces(const std::string& hash) const;
};

// Qualified-name helpers beside repo.h's SplitName and NormalizeName.
// (name without its type suffix, the suffix or empty)
std::pair<std::string, std::string> SplitSuffix(std::string_view stored);
std::string JoinName(std::string_view db, std::string_view name);
std::string DatabaseOf(std::string_view qualified);


// A meta value read as JSON. Stored meta values are texts; one that looks
// like JSON and decodes is read as its value, anything else stays the text
// itself, untrimmed.
struct MetaValue {
  enum class Kind : uint8_t { Absent, Bool, Number, Text, List, Object };
  Kind kind = Kind::Absent;  // JSON null, or a path that leads nowhere
  bool boolean = false;
  double number = 0;  // every JSON number, as a 64-bit float
  std::string text;
  std::vector<MetaValue> list;
  std::vector<std::pair<std::string, MetaValue>> object;  // keys ascending, each once

  // Out of line: clang cannot destroy a list of pairs holding the type it
  // is still completing.
  MetaValue() = default;
  MetaValue(const MetaValue&) = default;
  MetaValue(MetaValue&&) = default;
  MetaValue& operator=(const MetaValue&) = default;
  MetaValue& operator=(MetaValue&&) = default;
  ~MetaValue();
};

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

struct Relation {
  std::string FromHash;
  std::string ToHash;
  std::string Type;
};

// An edge found by Related.
struct RelEdge {
  std::string From;
  std::string To;
  std::string Type;
  std::string Dir;    // "out": leaves the file being expanded; "in": arrives there
  int64_t Depth = 0;  // 1 for the edges of the start file
};

// One version of a file, tombstones included.
struct VersionRec : FileRec {
  bool Head = false;  // no live "prev-version" relation targets it
};

// At most this many leading bytes of a text blob reach the full-text index.
inline constexpr int64_t kFtsContentCap = 262144;

// QUORL_COMMIT_PHASES non-empty, read once at program start.
bool CommitPhases();

// One participant of a distributed query.
struct QueryPart {
  std::string Name;    // "name"
  int64_t Members = 0;  // "members": members it was assigned
  double Secs = 0;     // "secs"
  std::string Err;     // "err", left out when empty
  int64_t InRows = 0;  // "inRows", left out when 0
  std::string Basis;   // "basis", left out when empty
};

// One query that ran on this node.
struct QueryRecord {
  int64_t ID = 0;       // "id"; ignored when logging
  int64_t Started = 0;  // "started", Unix ms; 0 when logging: now
  double Secs = 0;      // "secs": wall time
  std::string SQL;      // "sql", cut to queryLogSQLChars bytes
  int64_t Rows = 0;     // "rows"
  bool Scattered = false;              // "scattered": ran distributed over peers
  std::vector<QueryPart> Participants;  // "participants", left out when empty
  std::string Err;                     // "err", left out when empty
  std::string Origin;                  // "origin": "ui", "pgwire", "cli", "flight"
};

// An external dataset store this node was pointed at.
struct StoreRoot {
  std::string Root;   // "root"
  int64_t Added = 0;  // "added", Unix ms
  bool Shared = false;  // "shared"
};

// A store root another node published.
struct SharedStore {
  std::string Root;    // "root"
  std::string ByNode;  // "byNode": the publisher's node id
  std::string ByName;  // "byName": its display name
  int64_t Ts = 0;      // "ts", Unix ms
};

// The JSON forms the console serves.
void to_json(nlohmann::json& j, const QueryPart& p);
void to_json(nlohmann::json& j, const QueryRecord& r);
void to_json(nlohmann::json& j, const StoreRoot& s);
void to_json(nlohmann::json& j, const SharedStore& s);

// QUORL_QUERYLOG_SQL_CHARS: the longest query text kept, in bytes (4000);
// read at every call.
int64_t queryLogSQLChars();
// QUORL_QUERYLOG_KEEP: newest rows kept (2000; 0 turns logging off); read
// at every call.
int64_t QueryLogKeep();

// ------------------------------------------------------------ blob tier
// (tier.cpp) An optional object-store bucket behind the local blob
// directory: every blob held here is uploaded, local copies of uploaded
// blobs may be evicted to stay under a byte budget, and a blob not held
// locally is fetched back and verified against its hash before use. The
// client is opened with QUORL_S3_ENDPOINT and QUORL_S3_REGION, read when a
// connection is first needed after an attach.

class Repo;

// Everything the tier knows, as the console shows it.
struct BlobTierStatus {
  std::string Root;        // "root"
  int64_t Objects = 0;     // "objects": blobs recorded as uploaded
  int64_t Pending = 0;     // "pending": live files whose blob is not recorded as uploaded
  int64_t LocalBytes = 0;  // "localBytes": regular files under the blob directory,
  int64_t LocalBlobs = 0;  // "localBlobs": partial and temporary files included
  int64_t Evicted = 0;     // "evicted": uploaded blobs not held locally
  // From the running worker; 0 or empty without one.
  int64_t Budget = 0;       // "budget"
  int64_t Uploaded = 0;     // "uploadedThisRun"
  int64_t EvictedRun = 0;   // "evictedThisRun"
  int64_t FetchedRun = 0;   // "fetchedThisRun"
  std::string LastFailure;  // "lastFailure", left out when empty
};
void to_json(nlohmann::json& j, const BlobTierStatus& s);

// What a pruning pass found (and removed) among the bucket's blob objects.
struct PruneReport {
  int64_t Objects = 0;  // blob objects listed
  int64_t Live = 0;
  int64_t Orphans = 0;
  int64_t Bytes = 0;    // size of the orphans
  int64_t Removed = 0;  // orphans deleted
  std::vector<std::string> SampleNames;  // first 12 hex digits of up to 5 orphans, sorted
};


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
// blob's name. It stays open and locked until Repo::PlaceCopy names it, so a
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
  friend class Repo;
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
int64_t settleEachOpSince(base::Result<int64_t> got, int64_t taken);
VersionVector settleVector(Repo& r, base::Result<VersionVector> got);
// One scan of the files table for the own blob list: the held hashes in
// row order and the highest row id seen.
struct BlobScan {
  std::vector<std::string> Held;
  int64_t Mark = 0;
};
std::vector<std::string> settleBlobScan(Repo& r, bool full, base::Result<BlobScan> scan);

// Internal steps of opening, exposed for the store's own tests.
base::Result<std::unique_ptr<Database>> openDB(const std::string& root);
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
int64_t number(const json::Value& bd, const char* key);
// A meta value: text unchanged, other JSON as compact canonical JSON, absent
// or null as no value.
base::Result<std::optional<std::string>> metaValue(const json::Value& bd);

// File rows of a query whose columns are hash, name, length, piece length,
// mime and time stamp, in that order.
base::Result<std::vector<FileRec>> readFiles(Dbq& q, const std::string& sql, std::span<const Arg> args);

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
// Makes a rename in `dir` survive a crash (best effort).
void syncDir(const std::string& dir);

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

// ======================================== the store's own state
// Repo's locks and caches, behind Repo::s_ so that they change without
// rebuilding the store's callers.
struct Repo::State {
  std::mutex ingestMu;  // one ingest at a time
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
  std::mutex peerBlobMu;
  std::map<std::string, std::string, std::less<>> peerBlobDigest;  // in memory only

  std::mutex configMu;  // Config.Raw and config.json writes
  std::mutex closeMu;
  std::vector<std::function<void()>> closeHooks;
  bool closed = false;

  std::mutex tierMu;
  std::set<std::string> tierSaid;  // hashes whose tier failure was reported
  // Under tierMu: the cached connection, the registered worker, and one
  // lock per blob being fetched (so one download serves every waiter).
  TierConn tierCached;
  std::shared_ptr<BlobTier> tier;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> tierFetching;
};

}  // namespace quorl::repo
