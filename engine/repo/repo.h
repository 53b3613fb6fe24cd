// The library store: one library on one node. A store directory (.quorl)
// with its configuration and node keys, a SQLite catalogue derived from a
// signed per-node operation log merged last-writer-wins, and the write lock
// through which the store's own writers take turns.
//
// The SQL access layer below is our own thin wrapper over Debian's libsqlite3
// (no packaged C++ layer gives a bounded pool, immediate transactions and one
// query interface for a handle and a transaction alike).
//
// Files of this component, one concern each: sql.cpp (SQL layer), store.cpp
// (open, close, write lock), config.cpp (config.json), schema.cpp (catalogue
// schema and upgrades), oplog.cpp (append, ingest, vector, replay), apply.cpp
// (effects of each op type and the merge rule), seams.cpp (calls into parts
// of the store built separately).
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
#include <vector>

#include "engine/base/base.h"
#include "engine/ops/ops.h"

namespace quorl::s3lite {
class Client;
}

namespace quorl::repo {

// ============================================================ SQL layer

// Detail carried by every storage error: SQLite's primary and extended
// result codes. The error text always names the code ("... (SQLITE_BUSY)").
struct SQLiteCode {
  int code = 0;
  int extended = 0;
};

// The error of QueryRow when the query yields no row.
extern const base::Error ErrNoRows;  // "sql: no rows in result set"

// A busy catalogue: the error's text names SQLITE_BUSY.
bool IsBusy(const base::Error& err);
// The name of an SQLite result code, extended codes included ("SQLITE_BUSY").
std::string CodeName(int code);

// One bound parameter. Text and blob arguments made from lvalues are views:
// they must outlive the call they are passed to.
class Arg {
 public:
  enum class Kind : uint8_t { Null, Int, Float, Text, Blob };
  Arg(std::nullptr_t) {}
  template <class T>
    requires std::is_integral_v<T>
  Arg(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  Arg(double v) : kind_(Kind::Float), f_(v) {}
  Arg(const char* s) : kind_(Kind::Text), view_(s) {}
  Arg(std::string_view s) : kind_(Kind::Text), view_(s) {}
  Arg(const std::string& s) : kind_(Kind::Text), view_(s) {}
  Arg(std::string&& s) : kind_(Kind::Text), owned_(std::move(s)), owns_(true) {}
  Arg(std::span<const uint8_t> b) : kind_(Kind::Blob), view_(base::AsText(b)) {}
  Arg(const base::Bytes& b) : Arg(std::span<const uint8_t>(b)) {}
  template <class T>
  Arg(const std::optional<T>& v) {
    if (v) *this = Arg(*v);
  }
  Arg(const Arg& o) { *this = o; }
  Arg& operator=(const Arg& o) {
    kind_ = o.kind_, i_ = o.i_, f_ = o.f_, owns_ = o.owns_, owned_ = o.owned_;
    view_ = o.owns_ ? std::string_view() : o.view_;
    return *this;
  }

  Kind kind() const { return kind_; }
  int64_t Int() const { return i_; }
  double Float() const { return f_; }
  std::string_view Text() const { return owns_ ? std::string_view(owned_) : view_; }

 private:
  Kind kind_ = Kind::Null;
  int64_t i_ = 0;
  double f_ = 0;
  std::string_view view_;
  std::string owned_;
  bool owns_ = false;
};

// One column value read from a row.
struct Value {
  Arg::Kind kind = Arg::Kind::Null;
  int64_t i = 0;
  double f = 0;
  std::string s;  // text or blob bytes
};

// One result row. Readers convert leniently: NULL reads as 0 or empty.
class Row {
 public:
  std::vector<Value> cols;
  size_t size() const { return cols.size(); }
  bool IsNull(size_t i) const { return i >= cols.size() || cols[i].kind == Arg::Kind::Null; }
  int64_t Int(size_t i) const;
  double Float(size_t i) const;
  std::string Text(size_t i) const;
  base::Bytes Blob(size_t i) const;
  std::optional<int64_t> NullableInt(size_t i) const;
  std::optional<std::string> NullableText(size_t i) const;
};

struct ExecResult {
  int64_t Changes = 0;       // rows changed by the statement
  int64_t LastInsertID = 0;  // rowid of the last insert on the connection
};

// The query interface shared by the catalogue handle and an open
// transaction, so that one routine can write inside a caller's transaction
// or on its own.
class Dbq {
 public:
  using RowFn = std::function<base::Status(const Row&)>;
  virtual ~Dbq() = default;

  virtual base::Result<ExecResult> Exec(std::string_view sql, std::span<const Arg> args) = 0;
  // Calls `fn` for each row; an error from `fn` stops and is returned.
  virtual base::Status Each(std::string_view sql, std::span<const Arg> args, const RowFn& fn) = 0;

  base::Result<ExecResult> Exec(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return Exec(sql, std::span<const Arg>(args.begin(), args.size()));
  }
  base::Status Each(std::string_view sql, std::initializer_list<Arg> args, const RowFn& fn) {
    return Each(sql, std::span<const Arg>(args.begin(), args.size()), fn);
  }
  base::Result<std::vector<Row>> Query(std::string_view sql, std::span<const Arg> args);
  base::Result<std::vector<Row>> Query(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return Query(sql, std::span<const Arg>(args.begin(), args.size()));
  }
  // The first row; ErrNoRows when there is none.
  base::Result<Row> QueryRow(std::string_view sql, std::span<const Arg> args);
  base::Result<Row> QueryRow(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return QueryRow(sql, std::span<const Arg>(args.begin(), args.size()));
  }
};

struct Conn;
class Pool;

// An immediate transaction on one connection of the pool. Rolled back when
// destroyed without Commit.
class Tx : public Dbq {
 public:
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  using Dbq::Each;
  using Dbq::Exec;
  base::Result<ExecResult> Exec(std::string_view sql, std::span<const Arg> args) override;
  base::Status Each(std::string_view sql, std::span<const Arg> args, const RowFn& fn) override;
  base::Status Commit();
  base::Status Rollback();

 private:
  friend class Database;
  Tx(std::shared_ptr<Pool> pool, Conn* conn);
  void release();
  std::shared_ptr<Pool> pool_;
  Conn* conn_;
};

// What a write-ahead log keeps of its file once checkpointed.
inline constexpr int64_t kWalKeepBytes = int64_t(4) << 20;

// How a transaction's commit reaches the disk (Database::Begin).
enum class Durability { Synced, Deferred };

// A SQLite database reached through a pool of connections, each in WAL mode
// with a busy time-out; transactions begin IMMEDIATE.
class Database : public Dbq {
 public:
  struct Options {
    int MaxConns = 4;
    int BusyTimeoutMs = 30000;
    // "OFF", "NORMAL" or "FULL"; empty keeps SQLite's default.
    std::string Synchronous;
    // Pages the write-ahead log may hold before a commit checkpoints it
    // (0: SQLite's default of 1000). The log is cut back to kWalKeepBytes
    // after a checkpoint.
    int64_t CheckpointPages = 0;
  };
  static base::Result<std::unique_ptr<Database>> Open(const std::string& path, const Options& opts);
  ~Database() override;

  using Dbq::Each;
  using Dbq::Exec;
  base::Result<ExecResult> Exec(std::string_view sql, std::span<const Arg> args) override;
  base::Status Each(std::string_view sql, std::span<const Arg> args, const RowFn& fn) override;
  // Runs several ';'-separated statements without parameters.
  base::Status ExecScript(std::string_view sql);
  // Begins an immediate transaction (takes SQLite's write lock at once).
  // Synced: its commit is on the disk when Commit returns (as the
  // connection's synchronous setting has it). Deferred: its commit survives
  // the process ending at once, but reaches the disk only with a later
  // synced commit or checkpoint, so a power loss may take it back (whole,
  // never in part); a writer of many transactions defers all but its last.
  // Fails as acquiring a connection or BEGIN fails.
  base::Result<std::unique_ptr<Tx>> Begin(Durability d = Durability::Synced);
  // Closes every connection; connections still lent out close on return.
  base::Status Close();

 private:
  explicit Database(std::shared_ptr<Pool> p) : pool_(std::move(p)) {}
  std::shared_ptr<Pool> pool_;
};

// ============================================================ the store

inline constexpr int kSchemaVersion = 4;
inline constexpr int64_t kAppliedOpsVersion = 3;
inline constexpr int kMaxConns = 4;
inline constexpr int kBusyTimeoutMs = 30000;
inline constexpr int64_t kCheckpointPages = 8192;
// A schema upgrade waits this long for a busy database.
inline constexpr std::chrono::seconds kUpgradeWait{900};
// Valid ops per ingest transaction, and hashes per full-text refresh chunk.
// Rows keyed by random hashes land on scattered pages, and a commit writes
// every page it dirtied to the log: the more ops one commit carries, the
// more of them share a page. The chunk's signatures are all checked before
// its transaction begins, so the write lock is held for the store's work
// alone.
inline constexpr size_t kIngestChunk = 2048;
// The fewest valid ops an ingest transaction of a large enough batch carries.
inline constexpr size_t kIngestChunkMin = 256;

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

// ------------------------------------- known peers, peer adapter, snapshots
// (peers.cpp: known peers and dial addresses; adapter.cpp: the peer adapter
// and blob lists; snapshot.cpp: snapshot image and shape; gzip.cpp: the
// bounded gzip codec; tier_uploaded.cpp: the blob tier's uploaded set)

// One known peer. The defaults are the "not announced" values, which
// RememberPeer stores as NULL and KnownPeers reads back from NULL.
struct PeerInfo {
  std::string NodeID;
  std::string Host;        // host to dial
  std::string Name;        // the peer's node name
  int64_t Port = 0;        // sync port to dial
  int64_t XferPort = 0;    // hello "xp"; not announced: 0 or less
  int64_t WireTls = -1;    // hello "tls", 0 or 1; not announced: below 0
  int64_t KeyHolder = -1;  // hello "kh", 0 or 1; not announced: below 0
  std::string Version;     // hello "ver"; not announced: empty
  int64_t DhtPort = 0;     // hello "dht"; not announced: 0 or less
  std::string QuicHost;    // hello "qhost"; not announced: empty
  int64_t QuicPort = 0;    // hello "qport"; not announced: 0 or less
  int64_t QuicPub = 0;     // hello "qpub"; not announced: 0 or less
  std::string Res;         // hello "res"; not announced: empty
  int64_t LastSeen = 0;    // Unix ms; set by the store, ignored on input
  int64_t QuicN = 1;       // hello "qn"; not announced: 1 or less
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

struct IngestResult {
  int64_t Added = 0;     // ops newly stored and applied
  int64_t Rejected = 0;  // ops that failed Valid
  base::Error Err;       // a storage error ends the ingest; counts so far stand
};

// The op types a txn may hold.
const std::set<std::string, std::less<>>& TxnAllowed();
// QUORL_TXN_BATCH non-empty, read once at program start.
bool TxnBatch();

// ------------------------------------------------ files, blobs and catalogue reads
// (blobs.cpp: the blob directory; files.cpp: import and add; catalog.cpp:
// catalogue reads and qualified names; tier.cpp: the blob tier)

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
// MIME type by the file name's last dot-separated piece.
std::string guessMime(std::string_view name);

// Process-wide optional admission test of an import (store root, size in
// bytes); an error refuses it. Unset by default; set it before imports run.
using BlobAdmissionFn = std::function<base::Status(const std::string& root, int64_t size)>;
extern BlobAdmissionFn BlobAdmission;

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

// Database-qualified names of tables and collections ("sales.orders.table").
// The database "main" is the default and is left out of normalised names.
inline constexpr std::string_view TypeSuffixes[] = {".table", ".collection"};
// (name without its type suffix, the suffix or empty)
std::pair<std::string, std::string> SplitSuffix(std::string_view stored);
std::string JoinName(std::string_view db, std::string_view name);
// (database, name); the database is "main" when none is written.
std::pair<std::string, std::string> SplitName(std::string_view qualified);
std::string DatabaseOf(std::string_view qualified);
std::string NormalizeName(std::string_view qualified);

// ------------------------------------ catalogue queries and full-text index
// (query.cpp: meta values read as JSON, meta queries, relations, versions,
// holders and renames; fts.cpp: the full-text index and search)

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

// ------------------------------ table commits, query log and store roots
// (tables.cpp: table manifests and their commits; txn_batch.cpp: the batched
// application of txn ops; querylog.cpp: the query log and store roots)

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

// An open connection to the attached tier.
struct TierConn {
  std::shared_ptr<const s3lite::Client> Client;  // none: no tier, or no client could be opened
  std::string Prefix;
  std::string Root;  // the location the client was opened for
  explicit operator bool() const { return Client != nullptr; }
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

class Repo {
 public:
  // ---- store directory (open, close, configuration)

  // Creates the store of library directory `dir` and returns it opened.
  static base::Result<std::shared_ptr<Repo>> Init(const std::string& dir, const std::string& library,
                                                 const std::string& nodeName, base::Log log = {});
  // Opens the store holding `dir` (it or its nearest ancestor with a store).
  static base::Result<std::shared_ptr<Repo>> Open(const std::string& dir, base::Log log = {});

  ~Repo();
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  // Runs the close hooks in order, then closes the catalogue.
  base::Status Close();
  void OnClose(std::function<void()> fn);

  std::string EncryptionKey() const;
  std::vector<std::string> EncryptionKeyHistory() const;
  base::Result<std::string> MintEncryptionKey();
  // An absent history is written as null.
  base::Status SetEncryptionKey(const std::string& key, const std::optional<std::vector<std::string>>& history);
  // Sets one key of config.json and rewrites the file whole.
  base::Status saveConfigField(const std::string& key, const nlohmann::json& val);
  // The text value of one raw key; empty when absent or not a JSON string.
  std::string rawString(std::string_view key) const;

  // The write lock: high priority for local appends, low for ingest and
  // other bulk work. Released by destroying (or unlocking) the guard.
  std::unique_lock<std::mutex> lockWriteHigh();
  std::unique_lock<std::mutex> lockWriteLow();

  // ---- op log

  // Appends one local op: `body` must be a JSON object; its compact text with
  // keys in byte order is what gets signed.
  base::Result<ops::Op> AppendOp(std::string_view opType, const nlohmann::json& body);
  // AppendOp for a caller that already holds appendMu.
  base::Result<ops::Op> appendOpLocked(std::string_view opType, const nlohmann::json& body);
  // One txn of file_rm sub-ops, in the given order; nothing for none.
  base::Status TombstoneFiles(const std::vector<std::string>& hashes);
  base::Result<int64_t> NextSeq(std::string_view nodeID);
  IngestResult IngestOps(const std::vector<ops::Op>& list);
  // Node id -> highest seq held, raised to the vector floor; a fresh copy.
  base::Result<VersionVector> Vector();
  // Every held op the vector `theirs` lacks: authors in byte order, seq order.
  base::Result<std::vector<ops::Op>> OpsSince(const VersionVector& theirs);
  // The ops of OpsSince(theirs), in the same order, handed to `take` one by
  // one straight from the log until it returns false (that op counts as not
  // taken). Returns how many ops `theirs` lacks in all; the ones after the
  // stop are counted from the index, never read. A storage error is
  // returned unchanged; ops already handed over stay handed over.
  base::Result<int64_t> EachOpSince(const VersionVector& theirs, const std::function<bool(const ops::Op&)>& take);
  base::Result<std::vector<ops::Op>> LocalOpsSince(int64_t since);
  base::Result<std::vector<ops::Op>> OpsAfterRow(int64_t after);
  // Highest row number of the op log (0 when empty or on error).
  int64_t OpsHigh();
  // This node's highest seq (0 when none or on error).
  int64_t LocalOpsHigh();
  base::Status NotePeerBlob(std::string_view nodeID, std::string_view hash);
  // Rebuilds the derived catalogue from the log.
  base::Status ReplayOps();
  // Forgets the cached vector (after a vector floor was written).
  void dropVecCache();

  // ---- known peers and dial addresses (peers.cpp); local to this node,
  // never replicated. Each statement runs on its own, outside the write lock.

  // Records a peer that said hello: its address, name, last-seen time and
  // the fields it announced (the others keep their stored values). The
  // host and port of a known peer change only through MarkAddrOK.
  base::Status RememberPeer(const PeerInfo& p);
  // Removes the peer's row; true when there was one. Its addresses and blob
  // holdings stay.
  base::Result<bool> ForgetPeer(std::string_view nodeID);
  // Most recently seen first; every peer when limit <= 0.
  base::Result<std::vector<PeerInfo>> KnownPeers(int64_t limit);
  // Records an address unless it is already known; nothing for an empty
  // node id or host or a port <= 0.
  base::Status AddPeerAddr(std::string_view nodeID, std::string_view host, int64_t port,
                           std::string_view source);
  // Dial results; failures to record them are ignored.
  void MarkAddrOK(std::string_view nodeID, std::string_view host, int64_t port);
  void MarkAddrFail(std::string_view nodeID, std::string_view host, int64_t port);
  // The peer's addresses in dialling order; empty on a query error.
  std::vector<PeerAddr> PeerAddrs(std::string_view nodeID);

  // ---- blob lists of peers (adapter.cpp)

  // Makes peer_blobs hold exactly `hashes` for the node; skips the catalogue
  // when the list's digest equals the one last stored for it.
  base::Status StorePeerBlobs(std::string_view nodeID, const std::vector<std::string>& hashes);
  // Digest of the list last stored for the node since this store opened.
  std::string PeerBlobDigest(std::string_view nodeID);
  // Hashes recorded as uploaded to an attached blob tier; none without a
  // tier or when the read fails (tier_uploaded.cpp).
  std::optional<std::set<std::string>> tierUploadedSet();

  // ---- snapshot and shape (snapshot.cpp)

  base::Result<repo::Shape> Shape();
  // The gzip image of this node's catalogue and version vector.
  base::Result<base::Bytes> Snapshot();
  // True when the library has neither ops nor a vector floor.
  bool NeedsSnapshot();
  // Starts an empty library from a gzip image; the number of live files in
  // it. A library with a history refuses.
  base::Result<int64_t> ApplySnapshot(std::span<const uint8_t> gz);
  // Writes an image's rows through q. Live files get their full-text rows
  // refreshed at once, or, with `touch`, are added to it for the caller.
  base::Status installSnapshot(Dbq& q, const repo::Snapshot& s, Touched* touch = nullptr);
  // The image kept by ApplySnapshot, read through q (the catalogue when null).
  base::Result<std::optional<repo::Snapshot>> storedSnapshot(Dbq* q = nullptr);

  // ---- application of ops (apply.cpp)

  base::Status applyOp(Dbq& q, const ops::Op& op);
  base::Status applyOpInto(Dbq& q, const ops::Op& op, Touched& touch);
  base::Status applyParsed(Dbq& q, std::string_view opType, const nlohmann::json& b, int64_t ts,
                           std::string_view node, Touched& touch);
  // Whether an op stamped (ts, node) may write the row `where` selects.
  // `table` and `where` are fixed texts of this component, never input.
  base::Result<bool> wins(Dbq& q, std::string_view table, std::string_view where, std::span<const Arg> args,
                          int64_t ts, std::string_view node);
  base::Status applyTxnOneByOne(Dbq& q, const nlohmann::json& subOps, int64_t ts, std::string_view node,
                                Touched& touch);
  base::Status refreshTouched(Dbq& q, const Touched& touch);

  // ---- seams into parts of the store built separately (seams.cpp)

  // Installs the snapshot this library started from, when one is stored.
  base::Status installStoredSnapshot(Dbq& q, Touched& touch);
  // The multi-row application of an eligible txn (QUORL_TXN_BATCH; txn_batch.cpp).
  base::Status applyTxnBatched(Dbq& q, const nlohmann::json& subOps, int64_t ts, std::string_view node,
                               Touched& touch);

  // ---- files and blobs (blobs.cpp, files.cpp)

  // Imports a file as a blob and appends one "txn" recording it, linked to
  // the version it replaces when opts.Update names one.
  base::Result<AddResult> AddFileFull(const std::string& src, const AddOpts& opts);
  // AddFileFull under the source's base name, replacing nothing.
  base::Result<std::string> AddFile(const std::string& src, const std::vector<std::string>& tags,
                                    const std::map<std::string, std::string>& meta);
  // Hashes a file and imports it as a blob; fills `body` with the file_add
  // body. Appends no op.
  base::Result<ImportedFile> ImportFile(const std::string& src, const std::string& name, nlohmann::json& body);
  // Copies a file into the blob directory under `hash` (not re-hashed).
  base::Status ImportBlob(std::string_view hash, const std::string& src);
  // ImportBlob in two steps, for a caller that works out the hash while the
  // copy runs: CopyIntoStore copies the file, synced, to a temporary file in
  // the blob directory, held open and locked by the StagedCopy it returns;
  // PlaceCopy moves it to the blob's path under `hash`, or removes it when
  // the blob is already held or on failure. A copy never placed is removed
  // when it is dropped.
  base::Result<StagedCopy> CopyIntoStore(const std::string& src);
  base::Status PlaceCopy(std::string_view hash, StagedCopy copy);
  // Moves a finished, verified download into the blob directory.
  base::Status AdoptBlob(std::string_view hash, const std::string& download);
  // Root/blobs/<2 hex>/<62 hex>; empty for a text that is not a blob hash.
  std::string BlobPath(std::string_view hash) const;
  // BlobPath + ".part"; empty likewise.
  std::string PartPath(std::string_view hash) const;
  bool HasBlobLocal(std::string_view hash) const;
  // Held locally, or recorded as uploaded to the blob tier.
  bool HasBlob(std::string_view hash);
  base::Result<base::Bytes> ReadBlob(std::string_view hash);
  // The blob path after trying to bring the blob back from the tier; the
  // path even when that failed (reported once per hash).
  std::string BlobPathEnsured(std::string_view hash);
  // The catalogue row, tombstones included.
  base::Result<FileRec> FileRecord(std::string_view hash);

  // ---- leftovers in the blob directory (housekeeping.cpp)

  // Removes blob files that no catalogue record names (tombstones count as
  // naming) and that were last written more than `grace` ago, and unfinished
  // copies no import is writing; the number of blobs removed. Never removes
  // a blob an import in progress placed or found. A catalogue error ends the
  // sweep with that error. Safe to call while the store is in use.
  base::Result<int64_t> RemoveOrphanBlobs(base::Duration grace = kOrphanGrace);
  // Removes the unfinished copies of imports that no longer run (done at
  // open); the number removed.
  int64_t removeTempBlobs();
  // Held while a blob is placed, found in place, or swept.
  std::mutex blobMu;
  // Whether the blob at `path` is in place; one that is has its grace
  // period restarted.
  bool keepPlaced(const std::string& path);
  // The stored merkle piece layer; ErrNoRows when there is none.
  base::Result<base::Bytes> PieceLayer(std::string_view hash);

  // ---- own blob list (adapter.cpp) and blob tier (tier.cpp), as the
  // blob directory reaches them

  // A synced copy of src named `near` + ".<random>.tmp", after the admission
  // check and with near's folder made.
  base::Result<StagedCopy> copyIn(const std::string& src, const std::string& near);
  base::Status placeCopy(std::string_view hash, StagedCopy copy);
  // Adds a blob that just arrived on local disk to the cached own blob list.
  void noteLocalBlob(std::string_view hash);
  // The local path of a blob, brought back from the blob tier when absent;
  // an error wrapping ErrNoBlob when nobody has it.
  base::Result<std::string> EnsureBlob(const base::Context& ctx, std::string_view hash);
  // The tier records the blob as uploaded.
  bool tierHas(std::string_view hash);
  // Queues a newly stored blob for upload to the tier.
  void tierEnqueue(std::string_view hash);
  std::mutex tierMu;
  std::set<std::string> tierSaid;  // hashes whose tier failure was reported

  // ---- blob tier (tier.cpp)

  // (location, attached): the attached tier's location, if any.
  std::pair<std::string, bool> BlobTierRoot();
  // Attaches the tier at an s3:// location (trailing "/" removed), replacing
  // any earlier one and forgetting every upload record.
  base::Status AttachBlobTier(std::string_view location);
  base::Status DetachBlobTier();
  // The same answer as HasBlob: held locally or uploaded.
  bool HoldsBlob(std::string_view hash);
  // The cached client of the attached tier, opened on first use.
  TierConn tierConn();
  // Whether the file's content is the blob `hash` names.
  base::Status verifyBlobFile(const std::string& path, std::string_view hash);
  // Starts the upload worker with a byte budget for the blob directory
  // (0 or less: never evict); none when no tier is attached.
  base::Result<std::shared_ptr<BlobTier>> StartBlobTier(int64_t budget, base::Log log = {});
  // Adds to the running worker's counters.
  void tierNote(std::string_view label, int64_t fetched, int64_t evicted);
  // Fails when no tier is attached.
  base::Result<repo::BlobTierStatus> BlobTierStatus();
  // Empty when the bucket answers, else why not.
  std::string TierProbe();
  // Counts the bucket's blob objects that `live` rejects and, with `apply`,
  // deletes them. On an error, the report as far as it got.
  std::pair<PruneReport, base::Error> PruneBlobTier(const std::function<bool(const std::string&)>& live,
                                                    bool apply);

  // Under tierMu: the cached connection, the registered worker, and one
  // lock per blob being fetched (so one download serves every waiter).
  TierConn tierCached;
  std::shared_ptr<BlobTier> tier;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> tierFetching;

  // ---- catalogue reads (catalog.cpp); none takes the write lock

  // Live tags, ascending; empty on any error.
  std::vector<std::string> GetTags(std::string_view hash);
  // Live meta entries; empty on a query error.
  std::map<std::string, std::string> GetMeta(std::string_view hash);
  // No live "prev-version" relation targets the file (true on a query error).
  bool IsHead(std::string_view hash);
  // A full hash, a unique hash prefix of 6+ digits, or a name (its newest head).
  base::Result<std::string> ResolveRef(std::string_view ref);
  // Live files (heads only unless allVersions), by name, newest first.
  base::Result<std::vector<FileRec>> ListFiles(bool allVersions);
  // Every file row: live ones first, then tombstones.
  base::Result<std::vector<FileRec>> ListFilesAny();
  base::Result<std::vector<FileRec>> ListFilesNamed(std::string_view name);
  // Names of live collections, without ".collection", once each.
  base::Result<std::vector<std::string>> CollectionNames();
  base::Result<ListingIndex> Listing();

  // ---- catalogue queries (query.cpp) and the full-text index (fts.cpp).
  // Reads use the shared handle without a store lock; those without an
  // error result answer empty (or 0) on storage errors.

  // Live meta entries, each read through tryParseJSON.
  std::map<std::string, MetaValue> GetMetaTyped(std::string_view hash);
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
  // The other nodes that hold a blob, newest holding first; never this node.
  std::vector<Holder> BlobHolders(std::string_view hash);
  // hash -> other nodes that hold it; hashes nobody else holds are absent.
  std::map<std::string, std::vector<std::string>> HolderNodesOf(const std::vector<std::string>& hashes);
  // Live files carrying the live tag, by name.
  base::Result<std::vector<FileRec>> FilesByTag(std::string_view tag);
  // Appends one "file_add" under the new name; nothing when it is unchanged.
  base::Status RenameFile(std::string_view hash, std::string_view name);
  // Pieces stored so far of an unfinished download.
  int64_t PartialPieceCount(std::string_view hash);
  // Live files matching every word of `query` (the last one as a prefix),
  // best bm25 rank first; only files carrying `tag` when it is not empty,
  // heads only unless allVersions; at most `limit` (50 when <= 0).
  base::Result<std::vector<FileRec>> Search(std::string_view query, std::string_view tag, bool allVersions,
                                            int64_t limit);
  // Rebuilds one file's full-text row on the catalogue handle.
  base::Status RefreshFts(std::string_view hash);
  // The indexed text of a blob: at most kFtsContentCap bytes of a text type
  // held on local disk, control characters blanked; empty otherwise.
  std::string extractContent(std::string_view hash, std::string_view mime, int64_t length);
  // Rebuilds one file's full-text row through q: inside q's transaction,
  // or, on the catalogue handle itself, in a transaction of its own, so that
  // concurrent refreshes of one file never leave it two rows.
  base::Status refreshFtsQ(Dbq& q, std::string_view hash);

  // ---- table commits (tables.cpp)

  // Commits every changed entry as a new manifest version, all in one txn
  // op; entries whose manifest equals their head come back Unchanged. Any
  // failure appends nothing and returns no results.
  base::Result<std::vector<TableResult>> CommitTables(const std::vector<TableEntry>& entries);

  // ---- query log and store roots (querylog.cpp); this node's own records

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
  // Appends a "store-share" op publishing the root, or withdrawing it.
  base::Status PublishStoreShare(const std::string& root, const std::string& byName, bool shared);
  // Roots published by nodes other than selfID, newest first.
  base::Result<std::vector<SharedStore>> SharedStores(const std::string& selfID);

  // ---- fields

  std::string Root;  // the .quorl directory
  repo::Config Config;
  std::unique_ptr<Database> DB;
  base::Log Log;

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

 private:
  Repo() = default;
  static base::Result<std::shared_ptr<Repo>> openRoot(const std::string& root, base::Log log);
  base::Status writeConfigLocked();
  base::Result<ops::Op> appendInTx(std::string_view opType, const std::string& bodyText,
                                   std::span<const uint8_t> seed);

  mutable std::mutex configMu;  // Config.Raw and config.json writes
  std::mutex closeMu;
  std::vector<std::function<void()>> closeHooks;
  bool closed = false;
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
struct Peer {
  std::shared_ptr<Repo> R;

  // (added, rejected)
  std::pair<int64_t, int64_t> Ingest(const std::vector<ops::Op>& list) const;
  std::vector<ops::Op> OpsSince(const VersionVector& theirs) const;
  // EachOpSince of the store; on a busy catalogue the ops already taken
  // stand and their count is returned as the whole.
  int64_t EachOpSince(const VersionVector& theirs, const std::function<bool(const ops::Op&)>& take) const;
  // On a busy catalogue, the last vector read without error (or none).
  VersionVector Vector() const;

  // Keys "files", "bytes", "ops", "catalog_bytes", "tables", "collections".
  base::Result<std::map<std::string, int64_t>> Shape() const;
  base::Result<base::Bytes> Snapshot() const;
  base::Result<int64_t> ApplySnapshot(std::span<const uint8_t> gz) const;
  bool NeedsSnapshot() const;
  std::string PeerBlobDigest(std::string_view nodeID) const;

  // Hashes of live files whose blobs this node can serve: from memory for
  // 2 s after a scan, else rescanned by row id (in full every
  // BlobListFullEvery).
  std::vector<std::string> LocalBlobHashes() const;
  // BlobDigest of that list, computed once per change of the list.
  std::string LocalBlobDigest() const;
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
