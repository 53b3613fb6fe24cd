#include "engine/repo/threadread.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "engine/json/json.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_test_util.h"
#include "engine/repo/sql.h"

namespace quorl::repo {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace testing;

constexpr const char* kHigh = "SELECT COALESCE(MAX(rowid), 0), (SELECT COUNT(*) FROM known_peers) FROM ops";

// SQLite removes a catalogue's log when the last connection to it closes,
// and cannot while any is open, in this process or another.
bool logGone(const std::string& root) { return !fs::exists(root + "/db.sqlite-wal"); }

// Four threads read the op high mark with `read` while this one appends
// fifty ops: no read fails, and none shows less than what was committed
// before it began.
void readWhileAppending(Repo& r, const std::function<b::Status(std::span<int64_t>)>& read) {
  std::atomic<int64_t> committed{r.OpsHigh()};
  std::atomic<bool> stop{false};
  std::atomic<int> stale{0}, failed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        const int64_t before = committed.load();
        int64_t v[2] = {0, 0};
        if (!read(v))
          ++failed;
        else if (v[0] < before)
          ++stale;
      }
    });
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(r.AppendOp("meta_set", json::Value{{"hash", "h"}, {"key", "k"}, {"value", std::to_string(i)}}));
    committed = r.OpsHigh();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

TEST(ThreadRead, SeesEveryCommitMadeBeforeIt) {
  auto r = Repo::Init(TempDir(), "lib", "node").value();
  int64_t got[2] = {-1, -1};
  ASSERT_TRUE(ReadIntsOnThread(*r, kHigh, got));
  EXPECT_EQ(got[0], r->OpsHigh());

  // A write through the store's pool, then one through a second handle on
  // the file (as another process would write it): the next read on the
  // same kept connection sees each.
  ASSERT_TRUE(r->AppendOp("meta_set", json::Value{{"hash", "h"}, {"key", "k"}, {"value", "v"}}));
  ASSERT_TRUE(ReadIntsOnThread(*r, kHigh, got));
  EXPECT_EQ(got[0], r->OpsHigh());
  auto other = Database::Open(r->Root + "/db.sqlite", {}).value();
  ASSERT_TRUE(other->Exec("INSERT INTO known_peers (node_id, host, port) VALUES ('p', '127.0.0.1', 1)"));
  ASSERT_TRUE(ReadIntsOnThread(*r, kHigh, got));
  EXPECT_EQ(got[1], 1);
  other->Close();

  // Several threads reading while one appends: a read never shows less
  // than what was committed before it began.
  readWhileAppending(*r, [&](std::span<int64_t> v) { return ReadIntsOnThread(*r, kHigh, v); });
}

// A kept answer is read again after any commit of this process, whichever
// handle made it; a write from outside (a raw connection to the file, as
// another process's) is seen once the answer is older than the bound.
TEST(ThreadRead, KeptAnswersFollowEveryCommitOfThisProcess) {
  auto r = Repo::Init(TempDir(), "lib", "node").value();
  constexpr auto kLong = std::chrono::hours(1);
  int64_t got[2] = {-1, -1};
  ASSERT_TRUE(ReadIntsOnThreadKept(*r, kHigh, got, kLong));
  EXPECT_EQ(got[0], r->OpsHigh());
  ASSERT_TRUE(r->AppendOp("meta_set", json::Value{{"hash", "h"}, {"key", "k"}, {"value", "v"}}));
  ASSERT_TRUE(ReadIntsOnThreadKept(*r, kHigh, got, kLong));
  EXPECT_EQ(got[0], r->OpsHigh()) << "the store's own commit";
  auto second = Database::Open(r->Root + "/db.sqlite", {}).value();
  ASSERT_TRUE(second->Exec("INSERT INTO known_peers (node_id, host, port) VALUES ('p', '127.0.0.1', 1)"));
  ASSERT_TRUE(ReadIntsOnThreadKept(*r, kHigh, got, kLong));
  EXPECT_EQ(got[1], 1) << "a commit through another handle of this process";
  second->Close();

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((r->Root + "/db.sqlite").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "INSERT INTO known_peers (node_id, host, port) VALUES ('q', '127.0.0.1', 2)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  ASSERT_TRUE(ReadIntsOnThreadKept(*r, kHigh, got, kLong));
  EXPECT_EQ(got[1], 1) << "within the bound, the kept answer";
  ASSERT_TRUE(ReadIntsOnThreadKept(*r, kHigh, got, b::Duration::zero()));
  EXPECT_EQ(got[1], 2) << "past it, read again";
  int64_t plain[2] = {-1, -1};
  ASSERT_TRUE(ReadIntsOnThread(*r, kHigh, plain));
  EXPECT_EQ(plain[1], 2);

  // Readers while one appends: a kept answer never shows less than what
  // this process committed before it was asked for.
  readWhileAppending(*r, [&](std::span<int64_t> v) { return ReadIntsOnThreadKept(*r, kHigh, v, kLong); });
}

TEST(ThreadRead, ConnectionsCloseWithTheirThreadOrTheirStore) {
  // A thread that read and ended.
  {
    auto r = Repo::Init(TempDir(), "lib", "node").value();
    std::thread([&] {
      int64_t got[2];
      EXPECT_TRUE(ReadIntsOnThread(*r, kHigh, got));
      EXPECT_TRUE(ReadIntsOnThread(*r, kHigh, got));
    }).join();
    EXPECT_FALSE(logGone(r->Root)) << "the store itself is still open";
    ASSERT_TRUE(r->Close());
    EXPECT_TRUE(logGone(r->Root));
  }

  // A thread that lives on: its connection closes with the store, and it
  // then reads another store, which may sit at the same address.
  auto r = Repo::Init(TempDir(), "lib", "node").value();
  std::atomic<int> step{0};
  std::thread keeper([&] {
    int64_t got[2];
    EXPECT_TRUE(ReadIntsOnThread(*r, kHigh, got));
    step = 1;
    step.notify_all();
    step.wait(1);
    auto next = Repo::Init(TempDir(), "lib", "node").value();
    int64_t v[2] = {-1, -1};
    EXPECT_TRUE(ReadIntsOnThread(*next, kHigh, v));
    EXPECT_EQ(v[0], next->OpsHigh());
    EXPECT_TRUE(next->Close());
    EXPECT_TRUE(logGone(next->Root));
  });
  step.wait(0);
  ASSERT_TRUE(r->Close());
  EXPECT_TRUE(logGone(r->Root)) << "the keeper's connection closed with the store";
  step = 2;
  step.notify_all();
  keeper.join();
}

TEST(ThreadRead, Failures) {
  auto r = Repo::Init(TempDir(), "lib", "node").value();
  struct Case {
    const char* name;
    const char* sql;
    std::string want;  // in the error text
  };
  for (const Case& c : std::vector<Case>{
           {"no row", "SELECT 1 WHERE 0", "no rows"},
           {"not SQL", "SELEKT 1", "SQLITE_ERROR"},
           {"no such table", "SELECT COUNT(*) FROM nowhere", "no such table"},
           {"a write", "DELETE FROM ops", "SQLITE_READONLY"},
       }) {
    SCOPED_TRACE(c.name);
    int64_t v[1] = {7};
    auto st = ReadIntsOnThread(*r, c.sql, v);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
  }
  // The connection still reads after each.
  int64_t v[3] = {-1, -1, 9};
  ASSERT_TRUE(ReadIntsOnThread(*r, "SELECT 4, NULL", v));
  EXPECT_EQ(v[0], 4);
  EXPECT_EQ(v[1], 0) << "NULL reads as 0";
  EXPECT_EQ(v[2], 9) << "past the row's end: left as it was";
}

}  // namespace
}  // namespace quorl::repo
