// The library store: one library on one node. A store directory (.quorl)
// with its configuration and node keys, a SQLite catalogue derived from a
// signed per-node operation log merged last-writer-wins, and the write lock
// through which the store's own writers take turns.
//
// Data flows in two ways: a local change is appended to the op log
// (AppendOp, AddFile, CommitTables), signed with the node key and applied to
// the catalogue in the same transaction; a peer's ops arrive through the
// sync layer (Peer::Ingest) and are checked and applied the same way. The
// catalogue is derived state: ReplayOps rebuilds it from the log.
//
// This header is the store's surface: the records its calls take and return,
// Repo and Peer. Its mechanism is in internal.h (records, codecs and workers
// the store's files share, and Repo::State: the store's locks and caches and
// the calls its files make of each other, such as the write lock and op
// application), so that a change there rebuilds the store alone. sql.h is
// the SQL layer over libsqlite3 (sql.cpp) behind Repo::DB; the catalogue's
// tables are the store's own, and no file outside engine/repo (tests aside)
// queries them: what other components need of the catalogue is a call
// below. Files, one concern each: store.cpp (open, close, write lock),
// config.cpp (config.json), schema.cpp (catalogue schema and upgrades),
// oplog.cpp (append, ingest, vector, replay), apply.cpp (effects of each op
// type and the merge rule), peers.cpp (known peers and dial addresses),
// adapter.cpp (the sync layer's Peer and the blob lists), snapshot.cpp and
// gzip.cpp (snapshot images), blobs.cpp and files.cpp (the blob directory,
// import and add), housekeeping.cpp (leftover blobs), catalog.cpp and
// query.cpp (catalogue reads), fts.cpp (full-text index), tables.cpp (table
// manifests and their commits), txn_batch.cpp (batched txn ops),
// querylog.cpp (query log and store roots), tier.cpp and tier_uploaded.cpp
// (the blob tier).
//
// Threads: one open store is shared by every task of a node; every call
// below may be made from several threads at once unless it says otherwise.
// Errors are values (base::Result/Status); sentinels are compared with Is.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <initializer_list>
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
#include "engine/ops/ops.h"

namespace quorl::repo {

// The catalogue's SQL layer (sql.h), behind Repo::DB.
class Arg;
class Database;
enum class Durability;
class Dbq;
// The blob tier's upload worker (internal.h); StartBlobTier hands out a
// share of it.
class BlobTier;

// The decoded config.json. Raw holds every key of the file as compact JSON
// text, named or not; all writes pass through it.
struct Config {
  std::string NodeID;      // "nodeId"
  std::string PublicKey;   // "publicKey", hex
  std::string PrivateKey;  // "privateKey", hex of the 32-byte seed (a secret)
  std::string NodeName;    // "nodeName"
  std::string Library;     // "library"
  int64_t AppliedOpsVersion = 0;  // "appliedOpsVersion"
  std::map<std::string, std::string> Raw;
};

using Touched = std::set<std::string>;
using VersionVector = std::map<std::string, int64_t>;

// ------------------------------------------------------------ known peers

// One known peer. The defaults are the "not announced" values, which
// RememberPeer stores as NULL and KnownPeers reads back from NULL.
struct PeerInfo {
  std::string NodeID{};
  std::string Host{};      // host to dial
  std::string Name{};      // the peer's node name
  int64_t Port = 0;        // sync port to dial
  int64_t XferPort = 0;    // hello "xp"; not announced: 0 or less
  int64_t WireTls = -1;    // hello "tls", 0 or 1; not announced: below 0
  int64_t KeyHolder = -1;  // hello "kh", 0 or 1; not announced: below 0
  std::string Version{};   // hello "ver"; not announced: empty
  int64_t DhtPort = 0;     // hello "dht"; not announced: 0 or less
  std::string QuicHost{};  // hello "qhost"; not announced: empty
  int64_t QuicPort = 0;    // hello "qport"; not announced: 0 or less
  int64_t QuicPub = 0;     // hello "qpub"; not announced: 0 or less
  std::string Res{};       // hello "res"; not announced: empty
  int64_t LastSeen = 0;    // Unix ms; set by the store, ignored on input
  int64_t QuicN = 1;       // hello "qn"; not announced: 1 or less
};

// A known peer with its marks as stored, for a listing that shows them as
// they are: each is empty where the row holds none (never announced).
struct StoredPeer : PeerInfo {
  std::optional<int64_t> XferPortMark{};
  std::optional<int64_t> WireTlsMark{};
  std::optional<int64_t> KeyHolderMark{};
};

// One dial address of a peer and its dial history.
struct PeerAddr {
  std::string NodeID;
  std::string Host;
  int64_t Port = 0;
  std::string LearnedFrom;  // "hello", "dial" or the caller's source text
  int64_t LastOk = 0;       // Unix ms of the last successful dial; 0 for never
  int64_t LastFail = 0;     // Unix ms of the last failed dial; 0 for never
  int64_t Fails = 0;        // failed dials since the last success
};

struct IngestResult {
  int64_t Added = 0;     // ops newly stored and applied
  int64_t Rejected = 0;  // ops that failed Valid
  base::Error Err;       // a storage error ends the ingest; counts so far stand
};

// ------------------------------------------------------------ files and blobs

// One catalogue file row. FileRecord fills every field; list reads leave
// Deleted false.
struct FileRec {
  std::string Hash;
  std::string Name;
  std::string Mime;
  int64_t Length = 0;
  int64_t PieceLength = 0;
  int64_t Ts = 0;  // Unix ms of the op that last wrote the row; 0 when none
  bool Deleted = false;
};

// Limits on a file record's shape. Records come from other nodes' ops, and
// their length and piece length size buffers and work lists on every node
// that fetches the file.
// A piece is held in memory whole.
inline constexpr int64_t kMaxPieceLength = int64_t{64} << 20;
// A piece layer of more pieces (32 MiB of roots) cannot travel in one message.
inline constexpr int64_t kMaxPieces = int64_t{1} << 20;
inline constexpr int64_t kMaxFileLength = kMaxPieces * kMaxPieceLength;  // 64 TiB
// The pieces of `length` bytes cut at `pieceLength`, rounded up, without
// overflow for any length; 0 for a piece length of 0 or less.
int64_t PieceCount(int64_t length, int64_t pieceLength);
// Whether a record with this length and piece length stays within the
// limits above; the error names the limit it passes. A piece length of 0
// (not given) is left to the fetch, which refuses it.
base::Status CheckFileShape(int64_t length, int64_t pieceLength);

// Options of AddFileFull.
// (Members carry `{}` so that designated initializers may leave any out.)
struct AddOpts {
  std::string Name{};    // empty: the source file's base name
  std::string Update{};  // reference to the file this one replaces; empty for none
  std::vector<std::string> Tags{};
  std::map<std::string, std::string> Meta{};
};

struct AddResult {
  std::string Hash;
  std::string Name;
  std::string Prev;  // resolved hash of the replaced file; empty without Update
  int64_t Length = 0;
};

// What ImportFile stored.
struct ImportedFile {
  std::string Hash;
  int64_t Length = 0;
};

// How long a blob no record names is kept before housekeeping removes it:
// far longer than any import takes from placing a blob to recording it.
inline constexpr base::Duration kOrphanGrace = std::chrono::hours(24);

// A blob that is neither on local disk nor in a blob tier.
extern const base::Error ErrNoBlob;  // "blob is not held locally and no blob tier has it"
// Wrapped by every refusal of a text that is not a blob hash.
extern const base::Error ErrBadBlobHash;  // "not a blob hash"
// True for exactly 64 lower-case hexadecimal digits: the only texts that
// ever become blob paths.
bool ValidBlobHash(std::string_view hash);

// Another node that holds a blob. Name, Host, Port and LastSeen come from
// known_peers and stay empty or 0 for a node that is not a known peer.
struct Holder {
  std::string NodeID;
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  int64_t Ts = 0;  // Unix ms: when this node recorded the holding
  int64_t LastSeen = 0;
};

// Database-qualified names of tables and collections ("sales.orders.table").
// The database "main" is the default and is left out of normalised names.
inline constexpr std::string_view TypeSuffixes[] = {".table", ".collection"};
// (database, name); the database is "main" when none is written.
std::pair<std::string, std::string> SplitName(std::string_view qualified);
// The qualified name with a "main" database left out, its type suffix kept.
std::string NormalizeName(std::string_view qualified);
// The database of a qualified name: "main" when none is written.
std::string DatabaseOf(std::string_view qualified);

// ------------------------------------------------------------ table commits

// One column of a table's schema.
struct SchemaCol {
  std::string Name;  // "name"
  std::string Type;  // "type"
};

// One table or collection to commit as a new version. JSON-valued fields are
// carried as JSON texts and written verbatim (only their white space is laid
// out again).
struct TableEntry {
  // The manifest's file name; by convention ending in ".table" or ".collection".
  std::string Name;
  // Member blob hashes of this version, in order; none is written as null.
  std::optional<std::vector<std::string>> Members;
  bool Guard = false;  // commit only on top of Base
  std::string Base;    // the head the caller built on; empty: the name has no version yet
  // member hash -> column -> statistics (the member's minimum and maximum)
  std::optional<std::map<std::string, std::map<std::string, std::vector<double>>>> Stats;
  std::optional<std::map<std::string, std::map<std::string, std::vector<std::string>>>> StrStats;
  std::vector<SchemaCol> Schema;
  bool Compacted = false;  // produced by compaction
  std::vector<std::string> Indexes;
  std::vector<std::string> IxText;
  std::vector<std::string> TextIndex;
  // The encryption marker; none: not encrypted. Any value but false marks
  // the entry encrypted, and an encrypted manifest carries no statistics.
  std::optional<std::string> Encrypted;
  // Further manifest keys; never replace a key the entry writes itself.
  std::map<std::string, std::string> Extra;
  // Sub-operation objects ({"type": ..., "body": {...}}) committed in the
  // same op ahead of this manifest's own.
  std::vector<std::string> PreSubs;
  // Files (blob hash, path) the commit copies into the blob store beside
  // the manifests, before the op that records them (a PreSubs file_add);
  // each must stay until the entry is committed or dropped.
  std::vector<std::pair<std::string, std::string>> PreBlobs;
};

struct TableResult {
  std::string Name;
  std::string Hash;  // the manifest's blob hash
  std::string Prev;  // the head this version superseded; empty when none, and when unchanged
  bool Unchanged = false;
  int64_t ManifestBytes = 0;  // 0 when unchanged
};

// A guarded commit whose name's head moved away from the base it was built
// on. Callers rebuild against the new head and commit again.
extern const base::Error ErrStaleBase;  // "stale base"

// The manifest of an entry ("quorlTable" 1): keys in byte order, each member
// on its own line indented one space a level, <, > and & escaped.
base::Result<std::string> TableManifest(const TableEntry& e);

// ------------------------------------------------------------ catalogue reads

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

// ------------------------------------------------------------ snapshot images
// A new node can start from a peer's image of its catalogue instead of
// replaying every op (Repo::Snapshot, Repo::ApplySnapshot).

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

// ------------------------------------------------------------ query log and store roots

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

// QUORL_QUERYLOG_KEEP: newest rows kept (2000; 0 turns logging off); read
// at every call.
int64_t QueryLogKeep();

// ------------------------------------------------------------ blob tier
// An optional object-store bucket behind the local blob directory: every
// blob held here is uploaded, local copies of uploaded blobs may be evicted
// to stay under a byte budget, and a blob not held locally is fetched back
// and verified against its hash before use. The client is opened with
// QUORL_S3_ENDPOINT and QUORL_S3_REGION, read when a connection is first
// needed after an attach.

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

class Repo {
 public:
  // ---- the store: open, close, configuration. Init and Open hand out a
  // store the caller shares with the store's own tasks; Close ends it, and
  // no other call may run after it.

  // Creates the store of library directory `dir` (a new node key and
  // config.json under dir/.quorl) and returns it opened; the caller and the
  // store's own tasks share ownership. Fails when a store already exists
  // there, or as writing the directory or opening the catalogue fails.
  static base::Result<std::shared_ptr<Repo>> Init(const std::string& dir, const std::string& library,
                                                 const std::string& nodeName, base::Log log = {});
  // Opens the store holding `dir` (it or its nearest ancestor with a store),
  // upgrading an older catalogue schema. "not inside a quorl repository"
  // when there is none; storage errors as they come.
  static base::Result<std::shared_ptr<Repo>> Open(const std::string& dir, base::Log log = {});
  // Closes the store (as Close does).
  ~Repo();
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;
  // Runs the close hooks in order, then closes the catalogue; the error of
  // that close. Further calls do nothing and succeed. No other call may run
  // after it.
  base::Status Close();
  // Registers a hook Close runs (once, on the closing thread) while the
  // catalogue is still open; one a hook registers while the store closes
  // runs too, after those before it. False, and the hook dropped, once
  // the store has closed.
  bool OnClose(std::function<void()> fn);
  // The library's encryption key; empty when none was minted or set.
  std::string EncryptionKey() const;
  // Keys used before the current one, oldest first; empty when none.
  std::vector<std::string> EncryptionKeyHistory() const;
  // The key, minted (24 random bytes, base64) and written to config.json
  // when there is none yet; two callers at once get one key. Fails as the
  // write fails.
  base::Result<std::string> MintEncryptionKey();
  // Writes key and history to config.json; an absent history is written as
  // null. Fails as the write fails, leaving the file as it was.
  base::Status SetEncryptionKey(const std::string& key, const std::optional<std::vector<std::string>>& history);

  // ---- writes. Every change to the replicated library is a signed op,
  // appended under the store's write lock (local appends ahead of ingest
  // and index work) and applied in the same transaction; ApplySnapshot
  // alone installs a peer's image into an empty library instead. A call
  // that fails appends nothing, except IngestOps, which keeps the ops it
  // stored before the failure and counts them.

  // Appends one local op signed with the node key and applies it: `body`
  // must be a JSON object; its compact text with keys in byte order is what
  // gets signed. Returns the stored op; on failure nothing is stored.
  base::Result<ops::Op> AppendOp(std::string_view opType, const nlohmann::json& body);
  // One txn of file_rm sub-ops, in the given order; nothing for none. Fails
  // as AppendOp fails.
  base::Status TombstoneFiles(const std::vector<std::string>& hashes);
  // Checks each op (signature, author, body) and stores and applies the
  // valid ones not yet held; the counts, and the storage error that ended
  // the ingest early, if any.
  IngestResult IngestOps(const std::vector<ops::Op>& list);
  // The same with the commits' durability (sql.h): deferred, they do not
  // wait for the disk, and the store's next synced commit carries them there.
  IngestResult IngestOps(const std::vector<ops::Op>& list, Durability d);
  // Imports a file as a blob and appends one "txn" recording it, linked to
  // the version it replaces when opts.Update names one. Fails (nothing
  // appended) when the source cannot be read, the admission test refuses
  // it, opts.Update resolves to no file, or storage fails.
  base::Result<AddResult> AddFileFull(const std::string& src, const AddOpts& opts);
  // AddFileFull for content in memory, stored under opts.Name (which it
  // needs): the same blob, op and failures, without a source file.
  base::Result<AddResult> AddContentFull(std::span<const uint8_t> content, const AddOpts& opts);
  // AddFileFull under the source's base name, replacing nothing; the hash.
  base::Result<std::string> AddFile(const std::string& src, const std::vector<std::string>& tags,
                                    const std::map<std::string, std::string>& meta);
  // Appends one "file_add" under the new name; nothing when it is unchanged.
  base::Status RenameFile(std::string_view hash, std::string_view name);
  // Commits every changed entry as a new manifest version, all in one txn
  // op; entries whose manifest equals their head come back Unchanged. Any
  // failure appends nothing and returns no results; a guarded entry whose
  // head moved fails with ErrStaleBase.
  base::Result<std::vector<TableResult>> CommitTables(const std::vector<TableEntry>& entries);
  // Starts an empty library from a gzip image; the number of live files in
  // it. A library with a history refuses.
  base::Result<int64_t> ApplySnapshot(std::span<const uint8_t> gz);
  // Appends a "store-share" op publishing the root, or withdrawing it.
  base::Status PublishStoreShare(const std::string& root, const std::string& byName, bool shared);

  // ---- reads of the op log and the catalogue. None takes the write lock.
  // Calls with an error result return storage errors as they come; those
  // without one answer empty (or 0, or the value they name) on a storage
  // error.

  // The next sequence number of `nodeID`'s ops held here (1 when none);
  // storage errors as they come.
  base::Result<int64_t> NextSeq(std::string_view nodeID);
  // Node id -> highest seq held, raised to the vector floor; a fresh copy.
  base::Result<VersionVector> Vector();
  // Every held op the vector `theirs` lacks: authors in byte order, seq order.
  base::Result<std::vector<ops::Op>> OpsSince(const VersionVector& theirs);
  // Highest row number of the op log (0 when empty or on error).
  int64_t OpsHigh();
  // This node's highest seq (0 when none or on error).
  int64_t LocalOpsHigh();
  // The ops of author `node` with a seq above `after`, in seq order, at
  // most `most` of them, handed to `take` one by one straight from the log
  // until it returns false (that op counts as not taken). A storage error
  // is returned unchanged; ops already handed over stay handed over.
  base::Status EachOpOf(std::string_view node, int64_t after, size_t most,
                        const std::function<bool(const ops::Op&)>& take);
  // How many ops of `node` with a seq above `after` are held, counted from
  // the index; storage errors as they come.
  base::Result<int64_t> CountOpsOf(std::string_view node, int64_t after);
  // This node's own ops with a seq above `since`, in seq order.
  base::Result<std::vector<ops::Op>> LocalOpsSince(int64_t since);
  // Every held op whose row number is above `after`, in row order.
  base::Result<std::vector<ops::Op>> OpsAfterRow(int64_t after);
  // No live "prev-version" relation targets the file (true on a query error).
  bool IsHead(std::string_view hash);
  // A full hash, a unique hash prefix of 6+ digits, or a name (its newest
  // head). "no file matching ..." or "ambiguous hash prefix ..." otherwise.
  base::Result<std::string> ResolveRef(std::string_view ref);
  // Live files (heads only unless allVersions), by name, newest first.
  base::Result<std::vector<FileRec>> ListFiles(bool allVersions);
  // Every file row: live ones first, then tombstones.
  base::Result<std::vector<FileRec>> ListFilesAny();
  // Live files of that name, every version, newest first.
  base::Result<std::vector<FileRec>> ListFilesNamed(std::string_view name);
  // Live tags, ascending; empty on any error.
  std::vector<std::string> GetTags(std::string_view hash);
  // Live meta entries; empty on a query error.
  std::map<std::string, std::string> GetMeta(std::string_view hash);
  // Live meta entries, each read as JSON where it looks like JSON.
  std::map<std::string, MetaValue> GetMetaTyped(std::string_view hash);
  // Names of live collections, without ".collection", once each.
  base::Result<std::vector<std::string>> CollectionNames();
  // Tags, meta, holders, heads and partial downloads of every file, read in
  // one pass for a listing screen.
  base::Result<ListingIndex> Listing();
  // Live files whose meta value at `keyPath` (key, then "."-separated
  // members) passes `op` against rawValue (read as JSON when it looks like
  // it); heads only unless allVersions. No order.
  base::Result<std::vector<FileRec>> QueryMeta(std::string_view keyPath, std::string_view op,
                                               std::string_view rawValue, bool allVersions);
  // (outgoing, incoming) live relations, "prev-version" links left out.
  std::pair<std::vector<Relation>, std::vector<Relation>> RelationsOf(std::string_view hash);
  // The edges around a file, breadth first up to `depth` levels (1 when
  // depth <= 0); an edge between two expanded files appears from each side.
  std::vector<RelEdge> Related(std::string_view hash, int64_t depth);
  // The version chain through a file: its heads first, then older versions
  // level by level.
  std::vector<VersionRec> Versions(std::string_view hash);
  // Every live relation, "prev-version" links included.
  base::Result<std::vector<Relation>> LiveRelations();
  // The live "prev-version" relations leaving a file named `name`
  // (tombstoned versions too): from the newer version to the one it replaced.
  base::Result<std::vector<Relation>> PrevVersionLinks(std::string_view name);
  // Hashes of the live files named `name`, every version, oldest first.
  base::Result<std::vector<std::string>> VersionHashes(std::string_view name);
  // Every hash with a meta entry under `key`, tombstoned entries too, once
  // each.
  base::Result<std::vector<std::string>> HashesWithMeta(std::string_view key);
  // Every file row whose row number is above `after`, tombstones too
  // (Deleted set), handed to `take` with its row number in row order until
  // it fails; that error, or a storage error, is returned.
  base::Status EachFileRow(int64_t after, const std::function<base::Status(int64_t row, const FileRec&)>& take);
  // Live files carrying the live tag, by name.
  base::Result<std::vector<FileRec>> FilesByTag(std::string_view tag);
  // Live files matching every word of `query` (the last one as a prefix),
  // best bm25 rank first; only files carrying `tag` when it is not empty,
  // heads only unless allVersions; at most `limit` (50 when <= 0).
  base::Result<std::vector<FileRec>> Search(std::string_view query, std::string_view tag, bool allVersions,
                                            int64_t limit);
  // The catalogue row, tombstones included; "unknown file <hash>" when
  // there is none.
  base::Result<FileRec> FileRecord(std::string_view hash);
  // The stored merkle piece layer; ErrNoRows when there is none.
  base::Result<base::Bytes> PieceLayer(std::string_view hash);
  // Pieces stored so far of an unfinished download.
  int64_t PartialPieceCount(std::string_view hash);
  // Their indexes, in no order.
  base::Result<std::vector<int64_t>> PartialPieces(std::string_view hash);
  // The library's six-number summary; storage errors as they come.
  base::Result<repo::Shape> Shape();
  // The gzip image of this node's catalogue and version vector.
  base::Result<base::Bytes> Snapshot();
  // True when the library has neither ops nor a vector floor.
  bool NeedsSnapshot();
  // Roots published by nodes other than selfID, newest first.
  base::Result<std::vector<SharedStore>> SharedStores(const std::string& selfID);

  // ---- peers: known peers, their dial addresses and the blobs they hold.
  // Local to this node, never replicated; each statement runs on its own,
  // outside the write lock.

  // Records a peer that said hello: its address, name, last-seen time and
  // the fields it announced (the others keep their stored values). The
  // host and port of a known peer change only through MarkAddrOK. Storage
  // errors as they come. Rows of peers never synced with (never dialled
  // with success, no op of theirs held) are kept to kUnsyncedPeers: first
  // those this node served (NoteServed), the earliest served first, then
  // the most recently seen of the others.
  base::Status RememberPeer(const PeerInfo& p);
  static constexpr int64_t kUnsyncedPeers = 256;
  // Marks a known peer as one this node served (it pulled the log): its
  // hello address is recorded as learned from "served", so that a flood of
  // strangers who only say hello never pushes its row out, nor later ones
  // served after it. Nothing for a node without a row; storage errors as
  // they come. Safe from any thread.
  base::Status NoteServed(std::string_view nodeID);
  // Records a peer this node was told of but has not heard from, unless it
  // is known already: its host and port, the secure wire taken, and no
  // last-seen time, so that it ranks after every peer heard from and is
  // never shown as seen. Its first hello or dial fills in the rest.
  base::Status AddToldPeer(std::string_view nodeID, std::string_view host, int64_t port);
  // Removes the peer's row; true when there was one. Its addresses and blob
  // holdings stay.
  base::Result<bool> ForgetPeer(std::string_view nodeID);
  // Most recently seen first; every peer when limit <= 0.
  base::Result<std::vector<PeerInfo>> KnownPeers(int64_t limit);
  // Whether `nodeID` has a known-peer row: one indexed lookup, where
  // KnownPeers reads every row (a check made for each connection must not
  // cost more as strangers' rows grow). Storage errors as they come. Safe
  // from any thread.
  base::Result<bool> KnowsPeer(std::string_view nodeID);
  // Every peer, most recently seen first, handed to `take` one by one until
  // it fails (KnownPeers without the list); that error, or a storage error.
  base::Status EachKnownPeer(const std::function<base::Status(const StoredPeer&)>& take);
  // Records an address unless it is already known; nothing for an empty
  // node id or host or a port <= 0.
  base::Status AddPeerAddr(std::string_view nodeID, std::string_view host, int64_t port,
                           std::string_view source);
  // Keeps, of the node's addresses learned from `source` that no dial has
  // reached, the `keep` recorded last, and forgets the others: what others
  // tell of a node stays bounded, and an address that answered stays.
  // Storage errors as they come.
  base::Status TrimAddrs(std::string_view nodeID, std::string_view source, int64_t keep);
  // Dial results; failures to record them are ignored. A success records
  // the address if no row holds it and makes it the peer's record. A
  // failure counts against the row that holds the address, and records a
  // new row only for the peer's own record (its known-peer host and port):
  // an address others told that was trimmed while it was being dialled
  // stays gone.
  void MarkAddrOK(std::string_view nodeID, std::string_view host, int64_t port);
  void MarkAddrFail(std::string_view nodeID, std::string_view host, int64_t port);
  // The peer's addresses in dialling order; empty on a query error.
  std::vector<PeerAddr> PeerAddrs(std::string_view nodeID);
  // Makes peer_blobs hold exactly `hashes` for the node; skips the catalogue
  // when the list's digest equals the one last stored for it.
  base::Status StorePeerBlobs(std::string_view nodeID, const std::vector<std::string>& hashes);
  // Adds `hashes` to the list last stored for the node (blobs a round
  // handed it): writes only the rows of those the list lacks, and the
  // list's digest becomes that of the list with them, as the node's own
  // now is. With no list stored since this store opened, only the rows are
  // written (the node's next full list sets the digest). A storage error
  // is returned and leaves the rows and the digest as they were. Safe from
  // any thread.
  base::Status AddPeerBlobs(std::string_view nodeID, const std::vector<std::string>& hashes);
  // Records that the node holds one blob; nothing for an empty node id or
  // hash.
  base::Status NotePeerBlob(std::string_view nodeID, std::string_view hash);
  // Digest of the list last stored for the node since this store opened;
  // empty when none.
  std::string PeerBlobDigest(std::string_view nodeID);
  // Every recorded holding, this node's too if recorded, handed to `take`
  // as (node id, hash) in no order; a storage error ends it and is returned.
  base::Status EachPeerBlob(const std::function<void(const std::string& nodeID, const std::string& hash)>& take);
  // Unix ms of the newest holding recorded for the node; 0 when none or on
  // a storage error.
  int64_t NewestPeerBlob(std::string_view nodeID);
  // The other nodes that hold a blob, newest holding first; never this node.
  std::vector<Holder> BlobHolders(std::string_view hash);
  // hash -> other nodes that hold it; hashes nobody else holds are absent.
  std::map<std::string, std::vector<std::string>> HolderNodesOf(const std::vector<std::string>& hashes);

  // ---- blobs: content-addressed files under Root/blobs, named by their
  // merkle root, and the optional object-store bucket behind them (the blob
  // tier, BlobTierStatus above). Placing a blob records nothing in the
  // catalogue: a file_add op (writes) names it. Failures name their cause
  // with ErrBadBlobHash (a text that is no blob hash) or ErrNoBlob (nobody
  // has the blob), as each call says.

  // Hashes a file and imports it as a blob; fills `body` with the file_add
  // body. Appends no op.
  base::Result<ImportedFile> ImportFile(const std::string& src, const std::string& name, nlohmann::json& body);
  // ImportFile's hash and body without the copy: for a file that a commit
  // is to place (TableEntry::PreBlobs).
  base::Result<ImportedFile> DescribeFile(const std::string& src, const std::string& name, nlohmann::json& body);
  // Copies a file into the blob directory under `hash` (not re-hashed);
  // nothing when the blob is already held. ErrBadBlobHash for a text that
  // is not a blob hash.
  base::Status ImportBlob(std::string_view hash, const std::string& src);
  // Moves a finished, verified download into the blob directory (`download`
  // is gone afterwards); ErrBadBlobHash likewise.
  base::Status AdoptBlob(std::string_view hash, const std::string& download);
  // Root/blobs/<2 hex>/<62 hex>; empty for a text that is not a blob hash.
  std::string BlobPath(std::string_view hash) const;
  // BlobPath + ".part"; empty likewise.
  std::string PartPath(std::string_view hash) const;
  // Whether the blob's file is in the blob directory.
  bool HasBlobLocal(std::string_view hash) const;
  // Held locally, or recorded as uploaded to the blob tier.
  bool HasBlob(std::string_view hash);
  // Every hash recorded as uploaded to the blob tier: the tier's half of
  // HasBlob for a listing that asks it of many blobs at once.
  base::Result<std::unordered_set<std::string>> TierUploadedHashes();
  // Records pieces written of an unfinished download (PartialPieces), in
  // one transaction of that durability: all of them or, on an error, none.
  base::Status NotePartialPieces(std::string_view hash, std::span<const int64_t> pieces, Durability d);
  // The blob's bytes, brought back from the blob tier when not held
  // locally; an error wrapping ErrNoBlob when nobody has it, or
  // ErrBadBlobHash.
  base::Result<base::Bytes> ReadBlob(std::string_view hash);
  // The blob's bytes from the blob directory only, opened once (no tier,
  // no check before the open): an error wrapping ErrNoBlob when its file
  // is not there, ErrBadBlobHash, or the read's error. Any thread.
  base::Result<base::Bytes> ReadBlobHere(std::string_view hash) const;
  // The blob path after trying to bring the blob back from the tier; the
  // path even when that failed (reported once per hash).
  std::string BlobPathEnsured(std::string_view hash);
  // The local path of a blob, brought back from the blob tier when absent;
  // an error wrapping ErrNoBlob when nobody has it, or ErrBadBlobHash.
  base::Result<std::string> EnsureBlob(const base::Context& ctx, std::string_view hash);
  // Held while a blob is placed, found in place, or swept: a caller that
  // removes blob files takes it too.
  std::mutex blobMu;
  // (location, attached): the attached tier's location, if any.
  std::pair<std::string, bool> BlobTierRoot();
  // Attaches the tier at an s3:// location (trailing "/" removed), replacing
  // any earlier one and forgetting every upload record.
  base::Status AttachBlobTier(std::string_view location);
  base::Status DetachBlobTier();
  // The same answer as HasBlob: held locally or uploaded.
  bool HoldsBlob(std::string_view hash);
  // Starts the upload worker with a byte budget for the blob directory
  // (0 or less: never evict); none when no tier is attached. The worker
  // runs until it is closed or the store closes.
  base::Result<std::shared_ptr<BlobTier>> StartBlobTier(int64_t budget, base::Log log = {});
  // Fails when no tier is attached.
  base::Result<repo::BlobTierStatus> BlobTierStatus();
  // Empty when the bucket answers, else why not.
  std::string TierProbe();

  // ---- housekeeping: what keeps the store's derived parts true and its
  // directory tidy, and this node's own records (query log, store roots),
  // never replicated.

  // Removes blob files that no catalogue record names (tombstones count as
  // naming) and that were last written more than `grace` ago, and unfinished
  // copies no import is writing; the number of blobs removed. Never removes
  // a blob an import in progress placed or found. A catalogue error ends the
  // sweep with that error. Safe to call while the store is in use.
  base::Result<int64_t> RemoveOrphanBlobs(base::Duration grace = kOrphanGrace);
  // Counts the bucket's blob objects that `live` rejects and, with `apply`,
  // deletes them. On an error, the report as far as it got.
  std::pair<PruneReport, base::Error> PruneBlobTier(const std::function<bool(const std::string&)>& live,
                                                    bool apply);
  // Rebuilds the derived catalogue from the log; storage errors as they
  // come, leaving the catalogue as it was.
  base::Status ReplayOps();
  // Rebuilds one file's full-text row on the catalogue handle.
  base::Status RefreshFts(std::string_view hash);
  // Records a query; never fails the caller.
  void LogQuery(const QueryRecord& rec);
  // Newest first; a limit outside 1..5000 gives 200.
  base::Result<std::vector<QueryRecord>> Queries(int limit);
  // A listed root keeps its row unchanged.
  base::Status AddStoreRoot(const std::string& root);
  // A root that is not listed changes nothing.
  base::Status SetStoreShared(const std::string& root, bool shared);
  base::Status RemoveStoreRoot(const std::string& root);
  // Most recently added first.
  base::Result<std::vector<StoreRoot>> StoreRoots();
  // ---- fields: set by Open, never replaced while the store is open

  std::string Root;  // the .quorl directory
  repo::Config Config;  // the decoded config.json; Raw changes under the store's lock only
  std::unique_ptr<Database> DB;  // the catalogue (sql.h); owned by the store
  base::Log Log;

  // The store's own mechanism (the write lock, op application, snapshots
  // kept, the blob tier's worker, its locks and caches): defined in
  // internal.h for the store's files and tests, so that it changes without
  // rebuilding callers. Incomplete anywhere else.
  struct State;

 private:
  Repo();
  // The store's files reach the state through this one call (internal.h).
  friend State& StateOf(Repo& r);
  std::unique_ptr<State> s_;
};

// The store's side of the sync layer's contract (adapter.cpp): a value that
// wraps one open store, passed around by copy; all state lives in the store.
// Offers the sync layer's Peer operations (Ingest, OpsSince, Vector) and the
// optional ones (Shape and Snapshot; ApplySnapshot and NeedsSnapshot;
// PeerBlobDigest), plus the own blob list that the sync server serves.
//
// Storage trouble on the sync path: a busy catalogue (SQLITE_BUSY) degrades
// the exchange (one "repo: sync round skipped, storage busy ..." line on
// standard error, nothing sent or ingested, the peer re-offers next time);
// any other storage error in Ingest, OpsSince, Vector or LocalBlobHashes
// ends the process with status 1 after a "repo: <error>" line on Direct(),
// since a catalogue failing that way cannot be trusted to merge further.
// Every call may run from many sync sessions at once.
struct Peer {
  std::shared_ptr<Repo> R;

  // IngestOps: (added, rejected).
  std::pair<int64_t, int64_t> Ingest(const std::vector<ops::Op>& list) const;
  // The same, not waiting for the disk: for ops a fetch follows at once,
  // whose adoption's synced commit carries them there.
  std::pair<int64_t, int64_t> IngestBeforeFetch(const std::vector<ops::Op>& list) const;
  // Repo::OpsSince; empty on a busy catalogue.
  std::vector<ops::Op> OpsSince(const VersionVector& theirs) const;
  // EachOpOf and CountOpsOf of the store, read one author at a time as a
  // batch is cut: on a busy catalogue the ops already handed over stand and
  // the author counts as having no more (0 left).
  void EachOpOf(const std::string& node, int64_t after, size_t most,
                const std::function<bool(const ops::Op&)>& take) const;
  int64_t CountOpsOf(const std::string& node, int64_t after) const;
  // On a busy catalogue, the last vector read without error (or none).
  VersionVector Vector() const;

  // Keys "files", "bytes", "ops", "catalog_bytes", "tables", "collections";
  // storage errors as they come.
  base::Result<std::map<std::string, int64_t>> Shape() const;
  // The gzip image of this node's catalogue and version vector.
  base::Result<base::Bytes> Snapshot() const;
  // Starts an empty library from a gzip image (read with a 1 GiB bound);
  // the number of live files in it. A library with a history refuses.
  base::Result<int64_t> ApplySnapshot(std::span<const uint8_t> gz) const;
  // True when the library has neither ops nor a vector floor.
  bool NeedsSnapshot() const;
  // Digest of the blob list last stored for the node; empty when none.
  std::string PeerBlobDigest(std::string_view nodeID) const;

  // Hashes of live files whose blobs this node can serve: from memory for
  // 2 s after a scan, else rescanned by row id (in full every
  // BlobListFullEvery).
  std::vector<std::string> LocalBlobHashes() const;
  // BlobDigest of that list, computed once per change of the list.
  std::string LocalBlobDigest() const;
};

}  // namespace quorl::repo
