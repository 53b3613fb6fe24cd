// The catalogue's SQL layer: our own thin wrapper over Debian's libsqlite3
// (no packaged C++ layer gives a bounded pool, immediate transactions and one
// query interface for a handle and a transaction alike). The store reaches
// its catalogue through it (Repo::DB), and tests that set up or look at a
// catalogue; other components use its types (Durability, the commit
// counter, IsBusy) but ask the store (repo.h) for what the tables hold.
// Implemented in sql.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/base/base.h"

namespace quorl::repo {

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

// A write that may wait to be made together with others of its shape: an
// INSERT of one row's VALUES tuple between a head and a tail, whose caller
// reads nothing back (no change count, no row id), and which reads no table
// but `table`. Its text is head + row + tail. A writer knows a shape by the
// object's address: define each once, with static storage.
struct Deferrable {
  std::string_view head;   // "INSERT INTO tags (...) VALUES "
  std::string_view row;    // "(?, ?, ?)"
  std::string_view tail;   // " ON CONFLICT ..." or empty
  std::string_view table;  // the one table it writes and reads
  std::string Text() const;
};

// The query interface shared by the catalogue handle and an open
// transaction, so that one routine can write inside a caller's transaction
// or on its own.
class Dbq {
 public:
  using RowFn = std::function<base::Status(const Row&)>;
  virtual ~Dbq() = default;

  // Makes a Deferrable write, at once here; a Batched writer may hold it
  // (see there). An error of a held write is returned by a later call.
  virtual base::Status Defer(const Deferrable& w, std::span<const Arg> args);
  base::Status Defer(const Deferrable& w, std::initializer_list<Arg> args) {
    return Defer(w, std::span<const Arg>(args.begin(), args.size()));
  }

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

// Writes through `q` that gathers Deferrable writes of one shape into
// multi-row statements: one statement costs SQLite about as much again as
// the b-tree work of a row it writes, so a writer of many small rows (the
// ingest of a sync batch) spends half its time starting statements. Held
// rows are written, in the order they came, before any statement that
// names their table runs through this object and when Flush is called, so
// every read through it sees them; a reader elsewhere (another connection)
// sees nothing of the transaction before it commits anyway. Flush before
// committing: rows still held when it goes are dropped. Owns copies of the
// held arguments. One thread at a time; must not outlive `q`.
class Batched : public Dbq {
 public:
  explicit Batched(Dbq& q);
  ~Batched() override;
  Batched(const Batched&) = delete;
  Batched& operator=(const Batched&) = delete;

  using Dbq::Defer;
  using Dbq::Each;
  using Dbq::Exec;
  base::Result<ExecResult> Exec(std::string_view sql, std::span<const Arg> args) override;
  base::Status Each(std::string_view sql, std::span<const Arg> args, const RowFn& fn) override;
  base::Status Defer(const Deferrable& w, std::span<const Arg> args) override;
  // Writes every held row; the first error, also one held from before.
  base::Status Flush();

 private:
  struct Held;
  base::Status flushNaming(std::string_view sql);
  base::Status write(Held& h);
  Dbq& q_;
  std::vector<std::unique_ptr<Held>> held_;
};

struct Conn;
class Pool;

// An immediate transaction on one connection of the pool. Rolled back when
// destroyed without Commit. Used by one thread at a time; its owner (the
// unique_ptr Begin returns) must end it before the Database closes.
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

// Commits made so far on the catalogue connections of this process (every
// Database's, any store), each counted once it is in the log and a read
// begun after can see it. An unchanged count says no commit of this
// process came in between; another process's commits are not counted.
uint64_t CatalogueCommits();

// How a transaction's commit reaches the disk (Database::Begin).
enum class Durability { Synced, Deferred };

// A SQLite database reached through a pool of connections, each in WAL mode
// with a busy time-out, writing its log through the log-gathering layer
// (logvfs.h); transactions begin IMMEDIATE. Safe from several
// threads at once: each call borrows a connection for its duration. Errors
// carry SQLiteCode (IsBusy for SQLITE_BUSY); QueryRow's empty answer is
// ErrNoRows.
class Database : public Dbq {
 public:
  struct Options {
    int MaxConns = 4;
    int BusyTimeoutMs = 30000;
    // "OFF", "NORMAL" or "FULL"; empty keeps SQLite's default.
    std::string Synchronous;
    // Log pages that wake the database's copying thread, which checkpoints
    // beside the writers (0: SQLite's own, on the committing thread). The
    // log is cut back to kWalKeepBytes when it starts over.
    int64_t CheckpointPages = 0;
    // Bytes the log is written ahead in zeros at a time, once its frames
    // reach past its end, so that a commit's sync seldom grows the file
    // (0: not written ahead). The zeros count in the log's file size.
    int64_t LogAhead = 0;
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

}  // namespace quorl::repo
