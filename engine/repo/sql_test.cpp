#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include "engine/base/tempdir_test_util.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

namespace quorl::repo {
namespace {

namespace b = quorl::base;

// Each database in a folder of its own, removed when the program ends.
std::string freshPath(const std::string& name) {
  return base::testing::TempDir("sql-" + name) + "/" + name + ".sqlite";
}

std::unique_ptr<Database> open(const std::string& path, int busyMs = 30000) {
  Database::Options o;
  o.BusyTimeoutMs = busyMs;
  auto db = Database::Open(path, o);
  EXPECT_TRUE(db) << (db ? "" : db.error().Message());
  return std::move(*db);
}

TEST(SQL, ValuesRoundTripAndQueryRowReportsNoRows) {
  auto db = open(freshPath("values"));
  ASSERT_TRUE(db->ExecScript("CREATE TABLE t (a, b, c, d, e)"));
  b::Bytes blob = {0, 1, 2, 255};
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                       {int64_t(-5), 2.5, std::string("te'xt"), blob, nullptr}));
  auto row = db->QueryRow("SELECT a, b, c, d, e FROM t");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int(0), -5);
  EXPECT_EQ(row->Float(1), 2.5);
  EXPECT_EQ(row->Text(2), "te'xt");
  EXPECT_EQ(row->Blob(3), blob);
  EXPECT_TRUE(row->IsNull(4));
  EXPECT_EQ(row->NullableText(4), std::nullopt);

  auto none = db->QueryRow("SELECT a FROM t WHERE a = ?", {99});
  ASSERT_FALSE(none);
  EXPECT_TRUE(b::Is(none.error(), ErrNoRows));

  auto bad = db->Exec("INSERT INTO t VALUES (?)", {1});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("SQLITE_ERROR"), std::string::npos) << bad.error().Message();
}

// A deferred transaction commits without its own sync, but the connection
// goes back to the pool at its own level, however the transaction ended:
// the next writer on it is synced as configured. A connection set to sync
// less than that is never raised.
TEST(SQL, DeferredTransactionsLowerTheSyncOnlyForThemselves) {
  struct Case {
    const char* name;
    std::string configured;
    int64_t inside, after;  // PRAGMA synchronous inside the transaction, and on the next use
    bool commit;
  };
  const Case cases[] = {
      {"default level, committed", "", 1, 2, true},
      {"default level, rolled back", "", 1, 2, false},
      {"full, committed", "FULL", 1, 2, true},
      {"normal stays normal", "NORMAL", 1, 1, true},
      {"off stays off", "OFF", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Database::Options o;
    o.MaxConns = 1;  // the transaction's connection is the one asked next
    o.Synchronous = c.configured;
    auto db = Database::Open(freshPath("deferred"), o);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->ExecScript("CREATE TABLE t (x)"));
    {
      auto tx = (*db)->Begin(Durability::Deferred);
      ASSERT_TRUE(tx) << tx.error().Message();
      ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES (1)"));
      auto level = (*tx)->QueryRow("PRAGMA synchronous");
      ASSERT_TRUE(level);
      EXPECT_EQ(level->Int(0), c.inside);
      if (c.commit) { ASSERT_TRUE((*tx)->Commit()); }
    }
    auto level = (*db)->QueryRow("PRAGMA synchronous");
    ASSERT_TRUE(level);
    EXPECT_EQ(level->Int(0), c.after);
    auto synced = (*db)->Begin();
    ASSERT_TRUE(synced);
    level = (*synced)->QueryRow("PRAGMA synchronous");
    ASSERT_TRUE(level);
    EXPECT_EQ(level->Int(0), c.after);
    ASSERT_TRUE((*synced)->Commit());
    auto rows = (*db)->QueryRow("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->Int(0), c.commit ? 1 : 0);
  }
}

TEST(SQL, ErrorsNameTheResultCode) {
  std::string path = freshPath("busy");
  auto a = open(path, 30000);
  auto bdb = open(path, 50);
  ASSERT_TRUE(a->ExecScript("CREATE TABLE t (x PRIMARY KEY)"));

  auto tx = a->Begin();
  ASSERT_TRUE(tx);
  auto busy = bdb->Begin();
  ASSERT_FALSE(busy);
  const std::string& msg = busy.error().Message();
  EXPECT_NE(msg.find("database is locked"), std::string::npos) << msg;
  EXPECT_NE(msg.find("SQLITE_BUSY"), std::string::npos) << msg;
  EXPECT_TRUE(IsBusy(b::Errorf("sync exchange: %w", busy.error())));
  const SQLiteCode* code = b::As<SQLiteCode>(busy.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, 5);
  ASSERT_TRUE((*tx)->Commit());

  ASSERT_TRUE(a->Exec("INSERT INTO t VALUES (1)"));
  auto dup = a->Exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Message().find("SQLITE_CONSTRAINT"), std::string::npos) << dup.error().Message();
  EXPECT_FALSE(IsBusy(dup.error()));
}

TEST(SQL, TransactionsCommitOrRollBack) {
  auto db = open(freshPath("tx"));
  ASSERT_TRUE(db->ExecScript("CREATE TABLE t (x)"));
  {
    auto tx = db->Begin().value();
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)"));
    // Seen inside the transaction, not outside until committed.
    EXPECT_EQ(tx->QueryRow("SELECT COUNT(*) FROM t")->Int(0), 1);
    EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM t")->Int(0), 0);
  }  // dropped without commit: rolled back
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM t")->Int(0), 0);
  auto tx = db->Begin().value();
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (2)"));
  ASSERT_TRUE(tx->Commit());
  EXPECT_FALSE(tx->Exec("INSERT INTO t VALUES (3)"));
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM t")->Int(0), 1);
  EXPECT_EQ(db->QueryRow("PRAGMA journal_mode")->Text(0), "wal");
}

// Rows held for a multi-row statement reach every read made through the
// writer, in the order they came, whatever statement sizes they fall into:
// 45 rows are one full statement, then 13 held until a read names the
// table. A write of another shape to the same table comes after them, and
// a held row the table refuses fails the flush that writes it.
TEST(SQL, BatchedWritesReachEveryReadThroughThemInOrder) {
  static constexpr Deferrable kUpsert{"INSERT INTO t (k, v) VALUES ", "(?, ?)",
                                      " ON CONFLICT(k) DO UPDATE SET v = excluded.v", "t"};
  static constexpr Deferrable kReplace{"INSERT OR REPLACE INTO t (k, v) VALUES ", "(?, ?)", "", "t"};
  static constexpr Deferrable kOther{"INSERT INTO u (k) VALUES ", "(?)", "", "u"};
  auto db = open(freshPath("batched"));
  ASSERT_TRUE(db->ExecScript("CREATE TABLE t (k INTEGER PRIMARY KEY, v NOT NULL); CREATE TABLE u (k)"));
  auto tx = db->Begin().value();
  {
    Batched q(*tx);
    ASSERT_TRUE(q.Defer(kReplace, {3, "old"}));
    for (int i = 0; i < 45; ++i) ASSERT_TRUE(q.Defer(kUpsert, {i % 20, std::to_string(i)}));
    ASSERT_TRUE(q.Defer(kOther, {7}));
    ASSERT_TRUE(q.Defer(kReplace, {3, "replaced"}));  // after the held upserts of key 3
    ASSERT_TRUE(q.Defer(kUpsert, {4, "upserted"}));   // after the replace
    // Each key holds the last value written to it.
    std::string seen;
    ASSERT_TRUE(q.Each("SELECT k, v FROM t ORDER BY k", {}, [&](const Row& r) -> b::Status {
      seen += r.Text(0) + "=" + r.Text(1) + " ";
      return {};
    }));
    EXPECT_EQ(seen,
              "0=40 1=41 2=42 3=replaced 4=upserted 5=25 6=26 7=27 8=28 9=29 10=30 11=31 12=32 13=33 14=34 15=35 "
              "16=36 17=37 18=38 19=39 ");
    ASSERT_TRUE(q.Flush());
    EXPECT_EQ(tx->QueryRow("SELECT COUNT(*) FROM u WHERE k = 7")->Int(0), 1);

    ASSERT_TRUE(q.Defer(kUpsert, {50, nullptr}));
    auto bad = q.Flush();
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Message().find("SQLITE_CONSTRAINT"), std::string::npos) << bad.error().Message();
  }
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM t")->Int(0), 20);
}

// Eight readers at once: each holds its connection until four are held
// together (the pool's size), so the test waits on that event, never on
// time; a pool that lent fewer would leave them waiting out the deadline.
TEST(SQL, PoolLendsAtMostFourConnections) {
  auto db = open(freshPath("pool"));
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      auto st = db->Each("SELECT 1", {}, [&](const Row&) -> b::Status {
        std::unique_lock lk(mu);
        most = std::max(most, ++inside);
        cv.notify_all();
        cv.wait_for(lk, std::chrono::seconds(20), [&] { return most >= 4; });
        --inside;
        return {};
      });
      EXPECT_TRUE(st);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(most, 4);
}

// With a checkpoint setting, a thread of the pool copies the log while the
// writer goes on; a writer that never pauses still keeps the log bounded
// (it copies the rest itself past twice the setting), also one whose every
// commit is larger than the setting, and every committed row is there after
// the database is closed and opened again.
TEST(SQL, LogCopiedBesideAWriterStaysBounded) {
  constexpr int64_t kPages = 32;
  constexpr int64_t kFrame = 4096 + 24;  // a page of 4 KiB with its frame header
  struct Case {
    const char* name;
    int rowsPerCommit;  // each row a page of its own
    int commits;
  };
  // Small commits, two or three pages each: uncopied, the log would grow
  // past a thousand pages. Past twice the setting the writer waits for the
  // copying thread's pass and copies the rest itself, however little of
  // the processors that thread gets (on a busy machine it once fell so far
  // behind that the log reached twenty times the setting), so the log
  // starts over before three times it. Commits of about twice the setting
  // (a sync batch's ingest beside its checkpoint setting) are each past it,
  // and commits grow a little with the table: the log stays under eight of
  // the first (uncopied, forty).
  const Case cases[] = {
      {"small commits", 1, 600},
      {"commits past the setting", 2 * kPages, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = freshPath("copier");
    int64_t most = 0, commit = 0;  // bytes
    {
      Database::Options o;
      o.CheckpointPages = kPages;
      auto db = Database::Open(path, o);
      ASSERT_TRUE(db) << db.error().Message();
      ASSERT_TRUE((*db)->ExecScript("CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB)"));
      const b::Bytes filler(3000, 7);
      std::error_code ec;
      const int64_t created = int64_t(std::filesystem::file_size(path + "-wal", ec));
      for (int i = 0; i < c.commits; ++i) {
        auto tx = (*db)->Begin();
        ASSERT_TRUE(tx) << tx.error().Message();
        for (int r = 0; r < c.rowsPerCommit; ++r)
          ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES (?, ?)", {b::RandomHex(16), filler}));
        ASSERT_TRUE((*tx)->Commit());
        const auto size = std::filesystem::file_size(path + "-wal", ec);
        if (ec) continue;
        if (i == 0) commit = int64_t(size) - created;
        most = std::max(most, int64_t(size));
      }
      ASSERT_TRUE((*db)->Close());
    }
    EXPECT_GT(commit, 0);
    EXPECT_LT(most, std::max(3 * kPages * kFrame, 8 * commit))
        << "the log grew to " << most / kFrame << " frames, commits of " << commit / kFrame;
    auto again = open(path);
    auto n = again->QueryRow("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Int(0), int64_t(c.commits) * c.rowsPerCommit);
  }
}

}  // namespace
}  // namespace quorl::repo
