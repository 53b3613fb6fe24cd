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
#include <cstdint>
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

// A SQLite database reached through a pool of connections, each in WAL mode
// with a busy time-out; transactions begin IMMEDIATE.
class Database : public Dbq {
 public:
  struct Options {
    int MaxConns = 4;
    int BusyTimeoutMs = 30000;
    // "OFF", "NORMAL" or "FULL"; empty keeps SQLite's default.
    std::string Synchronous;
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
  base::Result<std::unique_ptr<Tx>> Begin();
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
// A schema upgrade waits this long for a busy database.
inline constexpr std::chrono::seconds kUpgradeWait{900};
// Valid ops per ingest transaction, and hashes per full-text refresh chunk.
inline constexpr size_t kIngestChunk = 256;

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

struct IngestResult {
  int64_t Added = 0;     // ops newly stored and applied
  int64_t Rejected = 0;  // ops that failed Valid
  base::Error Err;       // a storage error ends the ingest; counts so far stand
};

// The op types a txn may hold.
const std::set<std::string, std::less<>>& TxnAllowed();
// QUORL_TXN_BATCH non-empty, read once at program start.
bool TxnBatch();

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

  // Rebuilds one file's full-text row through q.
  base::Status refreshFtsQ(Dbq& q, std::string_view hash);
  // Installs the snapshot this library started from, when one is stored.
  base::Status installStoredSnapshot(Dbq& q, Touched& touch);
  // The multi-row application of an eligible txn (QUORL_TXN_BATCH).
  base::Status applyTxnBatched(Dbq& q, const nlohmann::json& subOps, int64_t ts, std::string_view node,
                               Touched& touch);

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
