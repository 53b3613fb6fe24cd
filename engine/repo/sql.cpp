// The SQL access layer: a bounded pool of SQLite connections with cached
// prepared statements, and errors that name SQLite's result code.
#include <sqlite3.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "engine/repo/logvfs.h"
#include "engine/repo/repo.h"
#include "engine/repo/sql.h"

namespace quorl::repo {

namespace b = quorl::base;

const b::Error ErrNoRows = b::Error::New("sql: no rows in result set");

namespace {

struct CodeNameEntry {
  int code;
  const char* name;
};

// Primary codes and the extended codes SQLite documents; an extended name
// always begins with its primary name, so "SQLITE_BUSY" matches both.
constexpr CodeNameEntry kCodeNames[] = {
    {SQLITE_OK, "SQLITE_OK"},
    {SQLITE_ERROR, "SQLITE_ERROR"},
    {SQLITE_INTERNAL, "SQLITE_INTERNAL"},
    {SQLITE_PERM, "SQLITE_PERM"},
    {SQLITE_ABORT, "SQLITE_ABORT"},
    {SQLITE_BUSY, "SQLITE_BUSY"},
    {SQLITE_LOCKED, "SQLITE_LOCKED"},
    {SQLITE_NOMEM, "SQLITE_NOMEM"},
    {SQLITE_READONLY, "SQLITE_READONLY"},
    {SQLITE_INTERRUPT, "SQLITE_INTERRUPT"},
    {SQLITE_IOERR, "SQLITE_IOERR"},
    {SQLITE_CORRUPT, "SQLITE_CORRUPT"},
    {SQLITE_NOTFOUND, "SQLITE_NOTFOUND"},
    {SQLITE_FULL, "SQLITE_FULL"},
    {SQLITE_CANTOPEN, "SQLITE_CANTOPEN"},
    {SQLITE_PROTOCOL, "SQLITE_PROTOCOL"},
    {SQLITE_EMPTY, "SQLITE_EMPTY"},
    {SQLITE_SCHEMA, "SQLITE_SCHEMA"},
    {SQLITE_TOOBIG, "SQLITE_TOOBIG"},
    {SQLITE_CONSTRAINT, "SQLITE_CONSTRAINT"},
    {SQLITE_MISMATCH, "SQLITE_MISMATCH"},
    {SQLITE_MISUSE, "SQLITE_MISUSE"},
    {SQLITE_NOLFS, "SQLITE_NOLFS"},
    {SQLITE_AUTH, "SQLITE_AUTH"},
    {SQLITE_FORMAT, "SQLITE_FORMAT"},
    {SQLITE_RANGE, "SQLITE_RANGE"},
    {SQLITE_NOTADB, "SQLITE_NOTADB"},
    {SQLITE_NOTICE, "SQLITE_NOTICE"},
    {SQLITE_WARNING, "SQLITE_WARNING"},
    {SQLITE_ROW, "SQLITE_ROW"},
    {SQLITE_DONE, "SQLITE_DONE"},
    {SQLITE_ERROR_MISSING_COLLSEQ, "SQLITE_ERROR_MISSING_COLLSEQ"},
    {SQLITE_ERROR_RETRY, "SQLITE_ERROR_RETRY"},
    {SQLITE_ERROR_SNAPSHOT, "SQLITE_ERROR_SNAPSHOT"},
    {SQLITE_IOERR_READ, "SQLITE_IOERR_READ"},
    {SQLITE_IOERR_SHORT_READ, "SQLITE_IOERR_SHORT_READ"},
    {SQLITE_IOERR_WRITE, "SQLITE_IOERR_WRITE"},
    {SQLITE_IOERR_FSYNC, "SQLITE_IOERR_FSYNC"},
    {SQLITE_IOERR_DIR_FSYNC, "SQLITE_IOERR_DIR_FSYNC"},
    {SQLITE_IOERR_TRUNCATE, "SQLITE_IOERR_TRUNCATE"},
    {SQLITE_IOERR_FSTAT, "SQLITE_IOERR_FSTAT"},
    {SQLITE_IOERR_UNLOCK, "SQLITE_IOERR_UNLOCK"},
    {SQLITE_IOERR_RDLOCK, "SQLITE_IOERR_RDLOCK"},
    {SQLITE_IOERR_DELETE, "SQLITE_IOERR_DELETE"},
    {SQLITE_IOERR_NOMEM, "SQLITE_IOERR_NOMEM"},
    {SQLITE_IOERR_ACCESS, "SQLITE_IOERR_ACCESS"},
    {SQLITE_IOERR_LOCK, "SQLITE_IOERR_LOCK"},
    {SQLITE_IOERR_CLOSE, "SQLITE_IOERR_CLOSE"},
    {SQLITE_IOERR_SHMOPEN, "SQLITE_IOERR_SHMOPEN"},
    {SQLITE_IOERR_SHMSIZE, "SQLITE_IOERR_SHMSIZE"},
    {SQLITE_IOERR_SHMMAP, "SQLITE_IOERR_SHMMAP"},
    {SQLITE_IOERR_SEEK, "SQLITE_IOERR_SEEK"},
    {SQLITE_IOERR_MMAP, "SQLITE_IOERR_MMAP"},
    {SQLITE_IOERR_GETTEMPPATH, "SQLITE_IOERR_GETTEMPPATH"},
    {SQLITE_IOERR_CORRUPTFS, "SQLITE_IOERR_CORRUPTFS"},
    {SQLITE_LOCKED_SHAREDCACHE, "SQLITE_LOCKED_SHAREDCACHE"},
    {SQLITE_LOCKED_VTAB, "SQLITE_LOCKED_VTAB"},
    {SQLITE_BUSY_RECOVERY, "SQLITE_BUSY_RECOVERY"},
    {SQLITE_BUSY_SNAPSHOT, "SQLITE_BUSY_SNAPSHOT"},
    {SQLITE_BUSY_TIMEOUT, "SQLITE_BUSY_TIMEOUT"},
    {SQLITE_CANTOPEN_NOTEMPDIR, "SQLITE_CANTOPEN_NOTEMPDIR"},
    {SQLITE_CANTOPEN_ISDIR, "SQLITE_CANTOPEN_ISDIR"},
    {SQLITE_CANTOPEN_FULLPATH, "SQLITE_CANTOPEN_FULLPATH"},
    {SQLITE_CORRUPT_VTAB, "SQLITE_CORRUPT_VTAB"},
    {SQLITE_CORRUPT_SEQUENCE, "SQLITE_CORRUPT_SEQUENCE"},
    {SQLITE_CORRUPT_INDEX, "SQLITE_CORRUPT_INDEX"},
    {SQLITE_READONLY_RECOVERY, "SQLITE_READONLY_RECOVERY"},
    {SQLITE_READONLY_CANTLOCK, "SQLITE_READONLY_CANTLOCK"},
    {SQLITE_READONLY_ROLLBACK, "SQLITE_READONLY_ROLLBACK"},
    {SQLITE_READONLY_DBMOVED, "SQLITE_READONLY_DBMOVED"},
    {SQLITE_READONLY_CANTINIT, "SQLITE_READONLY_CANTINIT"},
    {SQLITE_READONLY_DIRECTORY, "SQLITE_READONLY_DIRECTORY"},
    {SQLITE_ABORT_ROLLBACK, "SQLITE_ABORT_ROLLBACK"},
    {SQLITE_CONSTRAINT_CHECK, "SQLITE_CONSTRAINT_CHECK"},
    {SQLITE_CONSTRAINT_COMMITHOOK, "SQLITE_CONSTRAINT_COMMITHOOK"},
    {SQLITE_CONSTRAINT_FOREIGNKEY, "SQLITE_CONSTRAINT_FOREIGNKEY"},
    {SQLITE_CONSTRAINT_FUNCTION, "SQLITE_CONSTRAINT_FUNCTION"},
    {SQLITE_CONSTRAINT_NOTNULL, "SQLITE_CONSTRAINT_NOTNULL"},
    {SQLITE_CONSTRAINT_PRIMARYKEY, "SQLITE_CONSTRAINT_PRIMARYKEY"},
    {SQLITE_CONSTRAINT_TRIGGER, "SQLITE_CONSTRAINT_TRIGGER"},
    {SQLITE_CONSTRAINT_UNIQUE, "SQLITE_CONSTRAINT_UNIQUE"},
    {SQLITE_CONSTRAINT_VTAB, "SQLITE_CONSTRAINT_VTAB"},
    {SQLITE_CONSTRAINT_ROWID, "SQLITE_CONSTRAINT_ROWID"},
    {SQLITE_CONSTRAINT_DATATYPE, "SQLITE_CONSTRAINT_DATATYPE"},
    {SQLITE_NOTICE_RECOVER_WAL, "SQLITE_NOTICE_RECOVER_WAL"},
    {SQLITE_NOTICE_RECOVER_ROLLBACK, "SQLITE_NOTICE_RECOVER_ROLLBACK"},
    {SQLITE_WARNING_AUTOINDEX, "SQLITE_WARNING_AUTOINDEX"},
    {SQLITE_AUTH_USER, "SQLITE_AUTH_USER"},
};

// An error naming the code; SQLite's own text never does ("database is locked").
b::Error sqlError(sqlite3* db, int rc, std::string_view what = {}) {
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  std::string text = what.empty() ? b::Sprintf("%s (%s)", msg, CodeName(ext))
                                   : b::Sprintf("%s: %s (%s)", what, msg, CodeName(ext));
  return b::Error::WithDetail(std::move(text), SQLiteCode{rc & 0xff, ext});
}

}  // namespace

std::string CodeName(int code) {
  for (const auto& e : kCodeNames)
    if (e.code == code) return e.name;
  for (const auto& e : kCodeNames)
    if (e.code == (code & 0xff)) return e.name;
  return b::Sprintf("SQLITE_CODE_%d", code);
}

bool IsBusy(const b::Error& err) {
  for (b::Error e = err; e; e = e.Unwrap())
    if (e.Message().find("SQLITE_BUSY") != std::string::npos) return true;
  return false;
}

// ------------------------------------------------------------------ rows

int64_t Row::Int(size_t i) const {
  if (i >= cols.size()) return 0;
  const Value& v = cols[i];
  switch (v.kind) {
    case Arg::Kind::Int: return v.i;
    case Arg::Kind::Float: return static_cast<int64_t>(v.f);
    case Arg::Kind::Text:
    case Arg::Kind::Blob: {
      int64_t out = 0;
      std::from_chars(v.s.data(), v.s.data() + v.s.size(), out);
      return out;
    }
    default: return 0;
  }
}

double Row::Float(size_t i) const {
  if (i >= cols.size()) return 0;
  const Value& v = cols[i];
  switch (v.kind) {
    case Arg::Kind::Int: return static_cast<double>(v.i);
    case Arg::Kind::Float: return v.f;
    case Arg::Kind::Text: return std::strtod(v.s.c_str(), nullptr);
    default: return 0;
  }
}

std::string Row::Text(size_t i) const {
  if (i >= cols.size()) return {};
  const Value& v = cols[i];
  switch (v.kind) {
    case Arg::Kind::Int: return std::to_string(v.i);
    case Arg::Kind::Float: return b::FormatFloat(v.f);
    case Arg::Kind::Text:
    case Arg::Kind::Blob: return v.s;
    default: return {};
  }
}

b::Bytes Row::Blob(size_t i) const {
  if (i >= cols.size()) return {};
  const Value& v = cols[i];
  if (v.kind == Arg::Kind::Text || v.kind == Arg::Kind::Blob) return b::Bytes(v.s.begin(), v.s.end());
  if (v.kind == Arg::Kind::Null) return {};
  std::string t = Text(i);
  return b::Bytes(t.begin(), t.end());
}

std::optional<int64_t> Row::NullableInt(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Int(i);
}

std::optional<std::string> Row::NullableText(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Text(i);
}

// ------------------------------------------------------------- queries

b::Result<std::vector<Row>> Dbq::Query(std::string_view sql, std::span<const Arg> args) {
  std::vector<Row> out;
  auto st = Each(sql, args, [&](const Row& r) -> b::Status {
    out.push_back(r);
    return {};
  });
  if (!st) return b::Fail(st.error());
  return out;
}

b::Result<Row> Dbq::QueryRow(std::string_view sql, std::span<const Arg> args) {
  std::optional<Row> first;
  static const b::Error stop = b::Error::New("stop");
  auto st = Each(sql, args, [&](const Row& r) -> b::Status {
    first = r;
    return b::Fail(stop);
  });
  if (!st && !st.error().SameAs(stop)) return b::Fail(st.error());
  if (!first) return b::Fail(ErrNoRows);
  return std::move(*first);
}

// ------------------------------------------------------- batched writes

std::string Deferrable::Text() const {
  std::string t;
  t.reserve(head.size() + row.size() + tail.size());
  t.append(head).append(row).append(tail);
  return t;
}

b::Status Dbq::Defer(const Deferrable& w, std::span<const Arg> args) {
  auto r = Exec(w.Text(), args);
  if (!r) return b::Fail(r.error());
  return {};
}

namespace {

// Rows per statement, largest first: a held run is written in as few
// statements as these sizes allow, and each size is one prepared text.
// Past 32 rows a statement saves little more (measured here: 8 rows per
// statement took 2.4 us a row where one took 4.3, 32 took 2.2).
constexpr size_t kBatchSizes[] = {32, 8, 1};

}  // namespace

struct Batched::Held {
  const Deferrable* w = nullptr;
  size_t perRow = 0;
  // perRow values for each held row: the first `used`, the rest kept from
  // earlier rows so that their texts' buffers are used again.
  std::vector<Value> vals;
  size_t used = 0;
  std::string texts[std::size(kBatchSizes)];

  size_t rows() const { return perRow ? used / perRow : 0; }

  const std::string& text(size_t k) {
    std::string& t = texts[k];
    if (t.empty()) {
      t.append(w->head);
      for (size_t i = 0; i < kBatchSizes[k]; ++i) {
        if (i) t += ", ";
        t.append(w->row);
      }
      t.append(w->tail);
    }
    return t;
  }
};

Batched::Batched(Dbq& q) : q_(q) {}
Batched::~Batched() = default;

b::Status Batched::write(Held& h) {
  const size_t rows = h.rows();
  std::vector<Arg> args;
  size_t at = 0;
  b::Status st;
  for (size_t k = 0; st && k < std::size(kBatchSizes); ++k) {
    const size_t n = kBatchSizes[k];
    for (; st && rows - at >= n; at += n) {
      args.clear();
      for (size_t v = at * h.perRow; v < (at + n) * h.perRow; ++v) {
        const Value& x = h.vals[v];
        switch (x.kind) {
          case Arg::Kind::Null: args.emplace_back(nullptr); break;
          case Arg::Kind::Int: args.emplace_back(x.i); break;
          case Arg::Kind::Float: args.emplace_back(x.f); break;
          case Arg::Kind::Text: args.emplace_back(std::string_view(x.s)); break;
          case Arg::Kind::Blob: args.emplace_back(b::AsBytes(x.s)); break;
        }
      }
      auto r = q_.Exec(h.text(k), std::span<const Arg>(args));
      if (!r) st = b::Fail(r.error());
    }
  }
  h.used = 0;
  return st;
}

b::Status Batched::flushNaming(std::string_view sql) {
  for (auto& h : held_)
    if (h->used && sql.find(h->w->table) != std::string_view::npos)
      if (auto st = write(*h); !st) return st;
  return {};
}

b::Status Batched::Flush() {
  for (auto& h : held_)
    if (h->used)
      if (auto st = write(*h); !st) return st;
  return {};
}

b::Result<ExecResult> Batched::Exec(std::string_view sql, std::span<const Arg> args) {
  if (auto st = flushNaming(sql); !st) return b::Fail(st.error());
  return q_.Exec(sql, args);
}

b::Status Batched::Each(std::string_view sql, std::span<const Arg> args, const RowFn& fn) {
  if (auto st = flushNaming(sql); !st) return st;
  return q_.Each(sql, args, fn);
}

b::Status Batched::Defer(const Deferrable& w, std::span<const Arg> args) {
  Held* mine = nullptr;
  for (auto& h : held_) {
    if (h->w == &w) {
      mine = h.get();
    } else if (h->used && h->w->table == w.table) {
      // Another shape of write to the same table: its rows come first.
      if (auto st = write(*h); !st) return st;
    }
  }
  if (!mine) {
    held_.push_back(std::make_unique<Held>());
    mine = held_.back().get();
    mine->w = &w;
    mine->perRow = args.size();
  }
  if (args.size() != mine->perRow || args.empty())
    return b::Failf("sql: %d arguments for a held row of %d", int64_t(args.size()), int64_t(mine->perRow));
  for (const Arg& a : args) {
    Value& v = mine->used < mine->vals.size() ? mine->vals[mine->used] : mine->vals.emplace_back();
    ++mine->used;
    v.kind = a.kind();
    v.i = a.Int();
    v.f = a.Float();
    if (a.kind() == Arg::Kind::Text || a.kind() == Arg::Kind::Blob) v.s.assign(a.Text());
  }
  if (mine->rows() >= kBatchSizes[0]) return write(*mine);
  return {};
}

// ----------------------------------------------------------- connections

// The page cache of a connection that has written (64 MiB; SQLite's own
// default is 2 MiB).
constexpr int64_t kWriteCacheKiB = 64 << 10;

// Statement texts looked up without copying them into a key first.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Conn {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> stmts;
  // The connection's own synchronous level, and whether a deferred
  // transaction has lowered it until the connection goes back to the pool.
  int64_t syncLevel = 0;
  bool lowered = false;
  // Whether a write transaction has given the connection its larger page
  // cache (kWriteCacheKiB).
  bool writeCache = false;

  // Prepared statements are kept per connection; a statement text seen for
  // the first time is prepared once. Texts built with a varying number of
  // rows could grow the cache without bound, so it is emptied at a cap.
  static constexpr size_t kCacheCap = 256;

  b::Result<sqlite3_stmt*> prepare(std::string_view sql) {
    if (auto it = stmts.find(sql); it != stmts.end()) return it->second;
    if (stmts.size() >= kCacheCap) clearCache();
    std::string key(sql);
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &s, &tail);
    if (rc != SQLITE_OK) return b::Fail(sqlError(db, rc));
    if (!s) return b::Failf("sql: empty statement");
    stmts.emplace(std::move(key), s);
    return s;
  }

  void clearCache() {
    for (auto& [_, s] : stmts) sqlite3_finalize(s);
    stmts.clear();
  }

  b::Status bind(sqlite3_stmt* s, std::span<const Arg> args) {
    int want = sqlite3_bind_parameter_count(s);
    if (want != static_cast<int>(args.size()))
      return b::Failf("sql: expected %d arguments, got %d", want, static_cast<int64_t>(args.size()));
    for (int i = 0; i < want; ++i) {
      const Arg& a = args[static_cast<size_t>(i)];
      int rc = SQLITE_OK;
      switch (a.kind()) {
        case Arg::Kind::Null: rc = sqlite3_bind_null(s, i + 1); break;
        case Arg::Kind::Int: rc = sqlite3_bind_int64(s, i + 1, a.Int()); break;
        case Arg::Kind::Float: rc = sqlite3_bind_double(s, i + 1, a.Float()); break;
        case Arg::Kind::Text: {
          auto t = a.Text();
          rc = sqlite3_bind_text64(s, i + 1, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
        }
        case Arg::Kind::Blob: {
          auto t = a.Text();
          // A zero-length blob must still bind as a blob, not NULL.
          rc = t.empty() ? sqlite3_bind_zeroblob(s, i + 1, 0) : sqlite3_bind_blob64(s, i + 1, t.data(), t.size(), SQLITE_STATIC);
          break;
        }
      }
      if (rc != SQLITE_OK) return b::Fail(sqlError(db, rc));
    }
    return {};
  }

  static void readRow(sqlite3_stmt* s, Row& row) {
    int n = sqlite3_column_count(s);
    row.cols.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      Value& v = row.cols[static_cast<size_t>(i)];
      switch (sqlite3_column_type(s, i)) {
        case SQLITE_INTEGER:
          v.kind = Arg::Kind::Int;
          v.i = sqlite3_column_int64(s, i);
          v.s.clear();
          break;
        case SQLITE_FLOAT:
          v.kind = Arg::Kind::Float;
          v.f = sqlite3_column_double(s, i);
          v.s.clear();
          break;
        case SQLITE_TEXT: {
          v.kind = Arg::Kind::Text;
          auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
          v.s.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, i)));
          break;
        }
        case SQLITE_BLOB: {
          v.kind = Arg::Kind::Blob;
          auto p = static_cast<const char*>(sqlite3_column_blob(s, i));
          v.s.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, i)));
          break;
        }
        default:
          v.kind = Arg::Kind::Null;
          v.s.clear();
      }
    }
  }

  b::Status each(std::string_view sql, std::span<const Arg> args, const Dbq::RowFn* fn, ExecResult* res) {
    auto s = prepare(sql);
    if (!s) return b::Fail(s.error());
    sqlite3_stmt* st = *s;
    struct Reset {
      sqlite3_stmt* st;
      ~Reset() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
      }
    } reset{st};
    if (auto bs = bind(st, args); !bs) return bs;
    Row row;
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return b::Fail(sqlError(db, rc));
      if (fn) {
        readRow(st, row);
        if (auto fs = (*fn)(row); !fs) return fs;
      }
    }
    if (res) {
      res->Changes = sqlite3_changes64(db);
      res->LastInsertID = sqlite3_last_insert_rowid(db);
    }
    return {};
  }

  b::Result<int64_t> readInt(std::string_view sql) {
    int64_t v = 0;
    const Dbq::RowFn fn = [&](const Row& r) -> b::Status {
      v = r.Int(0);
      return {};
    };
    if (auto st = each(sql, {}, &fn, nullptr); !st) return b::Fail(st.error());
    return v;
  }

  b::Status script(std::string_view sql) {
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
    if (err) sqlite3_free(err);
    if (rc != SQLITE_OK) return b::Fail(sqlError(db, rc));
    return {};
  }

  void close() {
    clearCache();
    if (db) sqlite3_close_v2(db);
    db = nullptr;
  }
};

// How far past Options::CheckpointPages the log may grow while the
// checkpointing thread copies it, before a committing writer copies the
// rest itself.
constexpr int64_t kLogBehind = 2;

// SQLite's own automatic checkpoint, in log pages (its default).
constexpr int kAutoCheckpointPages = 1000;

// Commits on this process's catalogue connections (CatalogueCommits).
std::atomic<uint64_t> gCommits{0};

class Pool {
 public:
  Pool(std::string path, Database::Options opts) : path_(std::move(path)), opts_(std::move(opts)) {}
  ~Pool() { closeAll(); }

  b::Result<Conn*> acquire() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return b::Failf("sql: database is closed");
      if (!idle_.empty()) {
        Conn* c = idle_.back();
        idle_.pop_back();
        return c;
      }
      if (open_ < opts_.MaxConns) {
        ++open_;
        lk.unlock();
        auto c = openConn();
        lk.lock();
        if (!c) {
          --open_;
          cv_.notify_one();
          return b::Fail(c.error());
        }
        return *c;
      }
      cv_.wait(lk);
    }
  }

  void release(Conn* c) {
    // A connection goes back only at its own synchronous level: one left
    // lowered would commit the next caller's writes without syncing them.
    bool drop = false;
    if (c->lowered) {
      drop = !c->script("PRAGMA synchronous=" + std::to_string(c->syncLevel));
      c->lowered = drop;
    }
    std::lock_guard lk(mu_);
    if (closed_ || drop) {
      c->close();
      delete c;
      --open_;
    } else {
      idle_.push_back(c);
    }
    cv_.notify_one();
  }

  b::Status closeAll() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      for (Conn* c : idle_) {
        c->close();
        delete c;
        --open_;
      }
      idle_.clear();
      cv_.notify_all();
    }
    std::thread copier;
    {
      std::lock_guard lk(ckMu_);
      ckStop_ = true;
      copier.swap(ckThread_);
    }
    ckCv_.notify_all();
    if (copier.joinable()) copier.join();
    return {};
  }

 private:
  // ---- checkpoints (Options::CheckpointPages > 0)
  //
  // SQLite's own automatic checkpoint copies the log into the database file
  // on the thread whose commit made the log long enough, so a writer of
  // many transactions stops now and then to read, write and sync tens of
  // megabytes. Here that commit only wakes a thread of the pool, which
  // copies the log on a connection of its own while writers go on
  // appending to it; the copy syncs the log before and the database file
  // after, as SQLite's does, so no committed transaction depends on it.
  // The log starts over only when a writer begins after everything in it
  // has been copied. A writer that never pauses leaves no such moment: at
  // kLogBehind times the setting, the committing writer copies what is
  // left (little, most of it is copied already) so that the next one can.

  // The log hooks run after each commit is in the log and its write lock
  // is released: the count goes up only once a new read can see the commit.
  static int walCommitted(void* self, sqlite3* db, const char* name, int pages) {
    gCommits.fetch_add(1, std::memory_order_release);
    static_cast<Pool*>(self)->committed(db, name, pages);
    return SQLITE_OK;
  }

  static int walCounted(void*, sqlite3*, const char*, int) {
    gCommits.fetch_add(1, std::memory_order_release);
    return SQLITE_OK;
  }

  // The count, and SQLite's own automatic checkpoint, which a hook of ours
  // replaces.
  static int walAutoCheckpoint(void*, sqlite3* db, const char* name, int pages) {
    gCommits.fetch_add(1, std::memory_order_release);
    if (pages >= kAutoCheckpointPages) sqlite3_wal_checkpoint(db, name);
    return SQLITE_OK;
  }

  void committed(sqlite3* db, const char* name, int pages) {
    const int64_t want = opts_.CheckpointPages;
    if (pages < want) return;
    if (pages >= kLogBehind * want) {
      // The copying thread has fallen behind: on a busy machine it may get
      // no processor for many commits, and a writer that only tried beside
      // it (busy while it copies) let the log grow for as long. The writer
      // waits for its pass to end, then copies the rest itself, so the log
      // stays bounded whatever share of the processors that thread gets.
      // Still busy when another writer copies: the next commit tries again.
      {
        std::unique_lock lk(ckMu_);
        ckCv_.wait(lk, [&] { return !ckCopying_ || ckStop_; });
      }
      sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      return;
    }
    std::lock_guard lk(ckMu_);
    if (ckStop_) return;
    ckWanted_ = true;
    if (!ckThread_.joinable()) ckThread_ = std::thread([this] { copyLoop(); });
    ckCv_.notify_all();
  }

  void copyLoop() {
    Conn* c = nullptr;
    std::unique_lock lk(ckMu_);
    for (;;) {
      ckCv_.wait(lk, [&] { return ckWanted_ || ckStop_; });
      if (ckStop_) break;
      ckWanted_ = false;
      ckCopying_ = true;
      lk.unlock();
      if (!c) {
        // A connection that cannot open leaves the copying to the writers.
        if (auto opened = openConn(false)) c = *opened;
      }
      if (c) sqlite3_wal_checkpoint_v2(c->db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lk.lock();
      ckCopying_ = false;
      ckCv_.notify_all();  // a writer past kLogBehind waits for this
    }
    lk.unlock();
    if (c) {
      c->close();
      delete c;
    }
  }

  // A connection of the pool; `writer` gives it the pool's checkpoint
  // policy (the copying thread's own connection never commits).
  b::Result<Conn*> openConn(bool writer = true) {
    static std::once_flag quiet;
    std::call_once(quiet, [] {
      // SQLite's count of the memory it holds takes one process-wide mutex
      // on every allocation and free, a good part of a writer's statement;
      // nothing here reads the count or sets a heap limit. Only possible
      // before SQLite's first use in the process, and harmless after.
      (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    });
    auto c = std::make_unique<Conn>();
    int rc = sqlite3_open_v2(path_.c_str(), &c->db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, LogGatheringVfs());
    if (rc != SQLITE_OK) {
      b::Error e = sqlError(c->db, rc, b::Sprintf("opening %s", path_));
      c->close();
      return b::Fail(e);
    }
    sqlite3_extended_result_codes(c->db, 1);
    sqlite3_busy_timeout(c->db, opts_.BusyTimeoutMs);
    if (opts_.LogAhead > 0) SetLogAhead(c->db, opts_.LogAhead);
    std::string setup = "PRAGMA journal_mode=WAL;";
    if (!opts_.Synchronous.empty()) setup += "PRAGMA synchronous=" + opts_.Synchronous + ";";
    if (opts_.CheckpointPages > 0) {
      // The log shrinks back after a checkpoint that let it grow this far.
      setup += "PRAGMA journal_size_limit=" + std::to_string(kWalKeepBytes) + ";";
      // Replaces SQLite's automatic checkpoint (see committed).
      sqlite3_wal_hook(c->db, writer ? &Pool::walCommitted : &Pool::walCounted, writer ? this : nullptr);
    } else {
      sqlite3_wal_hook(c->db, &Pool::walAutoCheckpoint, nullptr);
    }
    if (auto st = c->script(setup); !st) {
      c->close();
      return b::Fail(st.error());
    }
    auto level = c->readInt("PRAGMA synchronous");
    if (!level) {
      c->close();
      return b::Fail(level.error());
    }
    c->syncLevel = *level;
    return c.release();
  }

  std::string path_;
  Database::Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn*> idle_;
  int open_ = 0;
  bool closed_ = false;

  std::mutex ckMu_;  // the copying thread's state; never held with mu_
  std::condition_variable ckCv_;
  std::thread ckThread_;
  bool ckWanted_ = false;  // a commit left the log long enough since the last copy began
  bool ckStop_ = false;
  bool ckCopying_ = false;  // the copying thread is in a pass
};

// ------------------------------------------------------------- database

b::Result<std::unique_ptr<Database>> Database::Open(const std::string& path, const Options& opts) {
  Options o = opts;
  if (o.MaxConns < 1) o.MaxConns = 1;
  if (o.Synchronous != "" && o.Synchronous != "OFF" && o.Synchronous != "NORMAL" && o.Synchronous != "FULL")
    o.Synchronous.clear();
  auto pool = std::make_shared<Pool>(path, o);
  // Open one connection now so that a bad path fails here, not later.
  auto c = pool->acquire();
  if (!c) return b::Fail(c.error());
  pool->release(*c);
  return std::unique_ptr<Database>(new Database(std::move(pool)));
}

Database::~Database() { Close(); }

b::Result<ExecResult> Database::Exec(std::string_view sql, std::span<const Arg> args) {
  auto c = pool_->acquire();
  if (!c) return b::Fail(c.error());
  ExecResult res;
  auto st = (*c)->each(sql, args, nullptr, &res);
  pool_->release(*c);
  if (!st) return b::Fail(st.error());
  return res;
}

b::Status Database::Each(std::string_view sql, std::span<const Arg> args, const RowFn& fn) {
  auto c = pool_->acquire();
  if (!c) return b::Fail(c.error());
  auto st = (*c)->each(sql, args, &fn, nullptr);
  pool_->release(*c);
  return st;
}

b::Status Database::ExecScript(std::string_view sql) {
  auto c = pool_->acquire();
  if (!c) return b::Fail(c.error());
  auto st = (*c)->script(sql);
  pool_->release(*c);
  return st;
}

b::Result<std::unique_ptr<Tx>> Database::Begin(Durability d) {
  auto c = pool_->acquire();
  if (!c) return b::Fail(c.error());
  // In WAL mode NORMAL skips only the sync of the commit itself: the
  // transaction still survives the process ending, and the next synced
  // commit on any connection carries it to the disk with its own frames.
  constexpr int64_t kNormal = 1;
  if (d == Durability::Deferred && (*c)->syncLevel > kNormal) {
    (*c)->lowered = true;
    if (auto st = (*c)->script("PRAGMA synchronous=NORMAL"); !st) {
      pool_->release(*c);
      return b::Fail(st.error());
    }
  }
  if (!(*c)->writeCache) {
    // Writes into a large catalogue land all over its indexes (keys are
    // hashes): with SQLite's default 2 MiB cache every write reads its page
    // back and a long transaction spills dirty pages to the log early, so
    // the same page is written again and again. The cache is filled only
    // as pages are used, and only connections that write get it.
    if (auto st = (*c)->script("PRAGMA cache_size=-" + std::to_string(kWriteCacheKiB)); !st) {
      pool_->release(*c);
      return b::Fail(st.error());
    }
    (*c)->writeCache = true;
  }
  if (auto st = (*c)->each("BEGIN IMMEDIATE", {}, nullptr, nullptr); !st) {
    pool_->release(*c);
    return b::Fail(st.error());
  }
  return std::unique_ptr<Tx>(new Tx(pool_, *c));
}

b::Status Database::Close() { return pool_->closeAll(); }

// ---------------------------------------------------------- transactions

Tx::Tx(std::shared_ptr<Pool> pool, Conn* conn) : pool_(std::move(pool)), conn_(conn) {}

Tx::~Tx() { Rollback(); }

void Tx::release() {
  if (conn_) pool_->release(conn_);
  conn_ = nullptr;
}

b::Result<ExecResult> Tx::Exec(std::string_view sql, std::span<const Arg> args) {
  if (!conn_) return b::Failf("sql: transaction has already been committed or rolled back");
  ExecResult res;
  if (auto st = conn_->each(sql, args, nullptr, &res); !st) return b::Fail(st.error());
  return res;
}

b::Status Tx::Each(std::string_view sql, std::span<const Arg> args, const RowFn& fn) {
  if (!conn_) return b::Failf("sql: transaction has already been committed or rolled back");
  return conn_->each(sql, args, &fn, nullptr);
}

b::Status Tx::Commit() {
  if (!conn_) return b::Failf("sql: transaction has already been committed or rolled back");
  auto st = conn_->each("COMMIT", {}, nullptr, nullptr);
  if (!st) {
    // A failed COMMIT may leave the transaction open: end it before the
    // connection goes back to the pool.
    if (!sqlite3_get_autocommit(conn_->db)) conn_->script("ROLLBACK");
  }
  release();
  return st;
}

b::Status Tx::Rollback() {
  if (!conn_) return {};
  b::Status st;
  if (!sqlite3_get_autocommit(conn_->db)) st = conn_->script("ROLLBACK");
  release();
  return st;
}

uint64_t CatalogueCommits() { return gCommits.load(std::memory_order_acquire); }

}  // namespace quorl::repo
