// The log-gathering layer against real SQLite files: what one connection
// commits through it, a plain SQLite connection of its own (SQLite's
// default layer, no gathering) reads at once, during a stream of large
// commits too; and a process that dies leaves a database that opens
// intact with every commit it was told had succeeded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

namespace quorl::repo {
namespace {

namespace b = quorl::base;

std::string freshPath(const std::string& name) {
  return std::filesystem::current_path() / (name + "-" + b::RandomHex(4) + ".sqlite");
}

// A connection on SQLite's default layer, as another program would open it.
struct Plain {
  sqlite3* db = nullptr;
  explicit Plain(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 30000);
  }
  ~Plain() { sqlite3_close_v2(db); }
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;

  // The first column of the first row as text, or the error's text.
  std::string One(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
    std::string out;
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      auto* t = sqlite3_column_text(s, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    } else {
      out = sqlite3_errmsg(db);
    }
    sqlite3_finalize(s);
    return out;
  }
  // The first column as a number; -1 when it is not one (an error).
  int64_t Int(const char* sql) {
    const std::string t = One(sql);
    int64_t v = -1;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) {
      ADD_FAILURE() << sql << ": " << t;
      return -1;
    }
    return v;
  }
};

// Rows keyed by random text with a second index, so that a transaction's
// pages land all over both (as the catalogue's do); each row's value is
// the number of its transaction, so a reader can tell a whole commit from
// a part of one.
constexpr const char* kSchema =
    "CREATE TABLE t (k TEXT PRIMARY KEY, tx INTEGER, pad BLOB); CREATE INDEX t_pad ON t (pad)";

b::Status writeTx(Database& db, Durability d, int64_t tx, int rows, int64_t cacheKiB = 0) {
  auto t = db.Begin(d);
  if (!t) return b::Fail(t.error());
  if (cacheKiB > 0)
    // Small enough that the transaction's pages spill to the log before
    // its commit and are read back from it.
    if (auto r = (*t)->Exec("PRAGMA cache_size=-" + std::to_string(cacheKiB)); !r) return b::Fail(r.error());
  for (int i = 0; i < rows; ++i) {
    auto r = (*t)->Exec("INSERT INTO t VALUES (?, ?, randomblob(300))", {b::RandomHex(16), tx});
    if (!r) return b::Fail(r.error());
  }
  // Rewrites pages the transaction has already written, some of them
  // already in the log when it spilled.
  if (auto r = (*t)->Exec("UPDATE t SET pad = randomblob(300) WHERE tx = ?", {tx}); !r) return b::Fail(r.error());
  return (*t)->Commit();
}

// Every commit, small or large (hundreds of frames, more than the layer
// gathers at once), synced or not, spilled early or not, is read by another
// connection the moment the commit returns, and a rolled-back transaction
// leaves nothing; a reader running beside the writer only ever sees whole
// commits. The log starts over many times on the way (a small checkpoint
// setting), so frames are also written over old ones, and over the zeros
// of a log written ahead.
TEST(LogGathering, OtherConnectionsSeeEveryCommitWhole) {
  struct Case {
    const char* name;
    Durability d;
    int rows;          // per transaction
    int64_t cacheKiB;  // 0: the pool's own
    int64_t ahead;     // Options::LogAhead
  };
  const Case cases[] = {
      {"small synced", Durability::Synced, 3, 0, 0},
      {"small deferred", Durability::Deferred, 3, 0, 0},
      {"large synced", Durability::Synced, 600, 0, 0},
      {"large deferred", Durability::Deferred, 600, 0, 0},
      {"spilled synced", Durability::Synced, 600, 64, 0},
      {"spilled deferred", Durability::Deferred, 600, 64, 0},
      // A step smaller than one commit, one larger than several.
      {"small synced, written ahead", Durability::Synced, 3, 0, 12 << 10},
      {"large synced, written ahead", Durability::Synced, 600, 0, 12 << 10},
      {"spilled deferred, written ahead", Durability::Deferred, 600, 64, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = freshPath("gather");
    Database::Options o;
    o.CheckpointPages = 64;
    o.LogAhead = c.ahead;
    auto db = Database::Open(path, o);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->ExecScript(kSchema));

    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
      Plain p(path);
      const std::string whole = "SELECT COUNT(*) - COALESCE(MAX(tx), 0) * " + std::to_string(c.rows) + " FROM t";
      while (!done.load()) {
        if (p.Int(whole.c_str()) != 0) torn.fetch_add(1);
        reads.fetch_add(1);
      }
    });
    struct Joined {
      std::atomic<bool>& done;
      std::thread& t;
      ~Joined() {
        done.store(true);
        if (t.joinable()) t.join();
      }
    } joined{done, reader};

    Plain other(path);
    constexpr int kTxs = 8;
    for (int64_t tx = 1; tx <= kTxs; ++tx) {
      ASSERT_TRUE(writeTx(**db, c.d, tx, c.rows, c.cacheKiB));
      EXPECT_EQ(other.Int("SELECT COUNT(*) FROM t"), tx * c.rows);
      EXPECT_EQ(other.Int(("SELECT COUNT(*) FROM t WHERE tx = " + std::to_string(tx)).c_str()), c.rows);
      // Begun and dropped: written into the log, never committed.
      auto dropped = (*db)->Begin(c.d);
      ASSERT_TRUE(dropped);
      for (int i = 0; i < c.rows; ++i)
        ASSERT_TRUE((*dropped)->Exec("INSERT INTO t VALUES (?, 0, randomblob(300))", {b::RandomHex(16)}));
      dropped->reset();
      EXPECT_EQ(other.Int("SELECT COUNT(*) FROM t"), tx * c.rows);
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(other.One("PRAGMA integrity_check"), "ok");
    ASSERT_TRUE((*db)->Close());
  }
}

// A process that dies mid-transaction (with frames of it written to the
// log and more still gathered), just after a commit, or while committing
// leaves a database that opens intact with every commit it acknowledged;
// only the commit in flight when it was killed may be there or not. A log
// written ahead reads back the same: its zeros are no frames.
TEST(LogGathering, AProcessThatDiesKeepsEveryAcknowledgedCommit) {
  enum class End { MidTransaction, AfterCommit, KilledCommitting };
  struct Case {
    const char* name;
    End end;
    int64_t ahead;  // Options::LogAhead
    int rows;       // per commit; small commits are the ones written ahead
  };
  const Case cases[] = {
      {"exits mid-transaction", End::MidTransaction, 0, 1500},
      {"exits after a commit", End::AfterCommit, 0, 1500},
      {"killed while committing", End::KilledCommitting, 0, 1500},
      {"written ahead, exits mid-transaction", End::MidTransaction, 64 << 10, 3},
      {"written ahead, exits after a commit", End::AfterCommit, 64 << 10, 3},
      {"written ahead, killed while committing", End::KilledCommitting, 64 << 10, 3},
      {"written ahead, large commits, killed while committing", End::KilledCommitting, 64 << 10, 1500},
  };
  constexpr int64_t kCommits = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = freshPath("dies");
    {
      auto db = Database::Open(path, Database::Options{});
      ASSERT_TRUE(db) << db.error().Message();
      ASSERT_TRUE((*db)->ExecScript(kSchema));
      ASSERT_TRUE((*db)->Close());
    }
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // No test assertion here: the child only writes, acknowledges and ends.
      ::close(acks[0]);
      Database::Options o;
      o.LogAhead = c.ahead;
      auto db = Database::Open(path, o);
      if (!db) ::_exit(2);
      for (int64_t tx = 1; c.end == End::KilledCommitting || tx <= kCommits; ++tx) {
        if (!writeTx(**db, Durability::Synced, tx, c.rows)) ::_exit(3);
        if (::write(acks[1], &tx, sizeof tx) != sizeof tx) ::_exit(4);
      }
      if (c.end == End::MidTransaction) {
        auto t = (*db)->Begin();
        if (!t) ::_exit(5);
        for (int i = 0; i < c.rows; ++i)
          if (!(*t)->Exec("INSERT INTO t VALUES (?, 0, randomblob(300))", {b::RandomHex(16)})) ::_exit(6);
        // Frames of the open transaction reach the log when SQLite spills.
        if (!(*t)->Exec("PRAGMA cache_size=2")) ::_exit(7);
        if (!(*t)->Exec("UPDATE t SET pad = randomblob(300) WHERE tx = 0")) ::_exit(8);
      }
      ::_exit(0);
    }
    ::close(acks[1]);
    int64_t acked = 0, tx = 0;
    while (::read(acks[0], &tx, sizeof tx) == sizeof tx) {
      acked = tx;
      if (c.end == End::KilledCommitting && acked == kCommits) ::kill(child, SIGKILL);
    }
    ::close(acks[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (c.end == End::KilledCommitting) {
      ASSERT_TRUE(WIFSIGNALED(status));
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    ASSERT_GE(acked, kCommits);

    Plain p(path);
    EXPECT_EQ(p.One("PRAGMA integrity_check"), "ok");
    const int64_t high = p.Int("SELECT COALESCE(MAX(tx), 0) FROM t");
    EXPECT_EQ(p.Int("SELECT COUNT(*) FROM t"), high * c.rows);
    EXPECT_GE(high, acked);
    EXPECT_LE(high, c.end == End::KilledCommitting ? acked + 1 : acked);
    // And through the layer, writing on.
    auto db = Database::Open(path, Database::Options{});
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE(writeTx(**db, Durability::Synced, high + 1, c.rows));
    auto n = (*db)->QueryRow("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Int(0), (high + 1) * c.rows);
    ASSERT_TRUE((*db)->Close());
  }
}

// A commit whose frames cannot be written fails, and stays failed: once
// the disk takes writes again, and the process reads on and then dies,
// the database opens without it. (The file size limit stands in for a
// full disk.)
TEST(LogGathering, ACommitThatFailedToWriteNeverComesBack) {
  const std::string path = freshPath("full");
  {
    auto db = Database::Open(path, Database::Options{});
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->ExecScript(kSchema));
    ASSERT_TRUE((*db)->Close());
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
    Database::Options o;
    o.MaxConns = 1;  // the failed commit's connection is the one that reads next
    auto db = Database::Open(path, o);
    if (!db || !writeTx(**db, Durability::Synced, 1, 3)) ::_exit(2);
    std::error_code ec;
    const auto logged = std::filesystem::file_size(path + "-wal", ec);
    if (ec) ::_exit(3);
    rlimit lim{};
    if (::getrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(4);
    const rlimit tight{static_cast<rlim_t>(logged + 100), lim.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &tight) != 0) ::_exit(5);
    if (writeTx(**db, Durability::Synced, 2, 3)) ::_exit(6);  // must fail
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(7);
    if (!(*db)->QueryRow("SELECT COUNT(*) FROM t")) ::_exit(8);
    ::_exit(0);  // no close, no checkpoint: the log is read back on open
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  Plain p(path);
  EXPECT_EQ(p.One("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(p.Int("SELECT COUNT(*) FROM t WHERE tx = 1"), 3);
  EXPECT_EQ(p.Int("SELECT COUNT(*) FROM t WHERE tx = 2"), 0);
}

}  // namespace
}  // namespace quorl::repo
