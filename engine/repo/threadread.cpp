// Reads on connections kept per thread (threadread.h).
#include "engine/repo/threadread.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/repo/internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/sql.h"

namespace quorl::repo {

namespace b = quorl::base;

namespace {

// A thread's stores beyond this close their oldest connection first.
constexpr size_t kStoresPerThread = 4;

// A thread's connection to one store's catalogue. Its thread holds `mu`
// for each read; the store's close takes it to close the connection, so a
// read under way ends first.
struct Slot {
  std::mutex mu;
  sqlite3* db = nullptr;
  std::vector<std::pair<std::string, sqlite3_stmt*>> stmts;  // a few texts
  // The last answers kept (ReadIntsOnThreadKept): the text, the count of
  // commits before the read, when it was read, and the row.
  struct Kept {
    std::string sql;
    uint64_t commits = 0;
    b::SteadyTime at;
    std::vector<int64_t> row;
  };
  std::vector<Kept> kept;
  bool closed = false;

  ~Slot() { close(); }
  void close() {
    for (auto& [_, s] : stmts) sqlite3_finalize(s);
    stmts.clear();
    kept.clear();
    if (db) sqlite3_close_v2(db);
    db = nullptr;
    closed = true;
  }
};

// Every thread's connection to one open store, closed by its close hook.
struct Group {
  std::vector<std::weak_ptr<Slot>> slots;
};

std::mutex groupsMu;
// Left to the process's end: a store may close during static destruction.
auto* groups = new std::unordered_map<const Repo*, std::shared_ptr<Group>>();

// This thread's connections, closed when it ends.
struct Local {
  std::vector<std::pair<const Repo*, std::shared_ptr<Slot>>> slots;
  ~Local() {
    for (auto& [_, s] : slots) {
      std::lock_guard lk(s->mu);
      s->close();
    }
  }
};
thread_local Local tLocal;

b::Error sqlFailure(sqlite3* db, int rc) {
  const int ext = db ? sqlite3_extended_errcode(db) : rc;
  const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return b::Error::WithDetail(b::Sprintf("%s (%s)", msg, CodeName(ext)), SQLiteCode{rc & 0xff, ext});
}

void closeGroup(const Repo* key) {
  std::shared_ptr<Group> g;
  {
    std::lock_guard lk(groupsMu);
    auto it = groups->find(key);
    if (it == groups->end()) return;
    g = std::move(it->second);
    groups->erase(it);
  }
  for (auto& w : g->slots)
    if (auto s = w.lock()) {
      std::lock_guard lk(s->mu);
      s->close();
    }
}

// Enrolls a new slot of this thread with `r`'s group, making the group
// (and its close hook) on the store's first read.
std::shared_ptr<Slot> enroll(Repo& r) {
  auto slot = std::make_shared<Slot>();
  bool first = false;
  {
    std::lock_guard lk(groupsMu);
    auto& g = (*groups)[&r];
    if (!g) {
      g = std::make_shared<Group>();
      first = true;
    }
    std::erase_if(g->slots, [](const std::weak_ptr<Slot>& w) { return w.expired(); });
    g->slots.push_back(slot);
  }
  if (first) r.OnClose([key = &r] { closeGroup(key); });
  auto& mine = tLocal.slots;
  if (mine.size() >= kStoresPerThread) {
    {
      std::lock_guard lk(mine.front().second->mu);
      mine.front().second->close();
    }
    mine.erase(mine.begin());
  }
  mine.emplace_back(&r, slot);
  return slot;
}

// Opens the slot's connection; under its mu.
b::Status open(Slot& s, const std::string& path) {
  int rc = sqlite3_open_v2(path.c_str(), &s.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(s.db, 1);
    sqlite3_busy_timeout(s.db, kBusyTimeoutMs);
    // The connection is for reads only: a mistaken write fails.
    rc = sqlite3_exec(s.db, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    b::Error e = sqlFailure(s.db, rc);
    s.close();
    s.closed = false;  // opened again at the next read
    return b::Failf("opening %s: %w", path, e);
  }
  return {};
}

b::Result<sqlite3_stmt*> prepare(Slot& s, std::string_view sql) {
  for (auto& [text, st] : s.stmts)
    if (text == sql) return st;
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v3(s.db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                    nullptr);
  if (rc != SQLITE_OK) return b::Fail(sqlFailure(s.db, rc));
  if (!st) return b::Failf("sql: empty statement");
  s.stmts.emplace_back(std::string(sql), st);
  return st;
}

// This thread's slot for `r`, locked in `lk`.
b::Result<std::shared_ptr<Slot>> slotFor(Repo& r, std::unique_lock<std::mutex>& lk) {
  std::shared_ptr<Slot> slot;
  auto& mine = tLocal.slots;
  for (auto it = mine.begin(); it != mine.end(); ++it)
    if (it->first == &r) {
      slot = it->second;
      break;
    }
  if (slot) {
    lk = std::unique_lock(slot->mu);
    if (slot->closed) {
      // The store closed; this address is another store now.
      lk.unlock();
      std::erase_if(mine, [&](const auto& e) { return e.second == slot; });
      slot = nullptr;
    }
  }
  if (!slot) {
    slot = enroll(r);
    lk = std::unique_lock(slot->mu);
    if (slot->closed) return b::Failf("sql: database is closed");
  }
  if (!slot->db)
    if (auto st = open(*slot, r.Root + std::string(kCatalogueFile)); !st) return b::Fail(st.error());
  return slot;
}

b::Status readInts(Slot& slot, std::string_view sql, std::span<int64_t> out) {
  auto st = prepare(slot, sql);
  if (!st) return b::Fail(st.error());
  sqlite3_stmt* s = *st;
  const int rc = sqlite3_step(s);
  b::Status result;
  if (rc == SQLITE_ROW) {
    const size_t n = std::min(out.size(), static_cast<size_t>(sqlite3_column_count(s)));
    for (size_t i = 0; i < n; ++i) out[i] = sqlite3_column_int64(s, static_cast<int>(i));
  } else {
    result = b::Fail(rc == SQLITE_DONE ? ErrNoRows : sqlFailure(slot.db, rc));
  }
  // The reset ends the read transaction.
  sqlite3_reset(s);
  return result;
}

}  // namespace

b::Status ReadIntsOnThread(Repo& r, std::string_view sql, std::span<int64_t> out) {
  std::unique_lock<std::mutex> lk;
  auto slot = slotFor(r, lk);
  if (!slot) return b::Fail(slot.error());
  return readInts(**slot, sql, out);
}

b::Status ReadIntsOnThreadKept(Repo& r, std::string_view sql, std::span<int64_t> out, b::Duration others) {
  std::unique_lock<std::mutex> lk;
  auto slot = slotFor(r, lk);
  if (!slot) return b::Fail(slot.error());
  Slot& s = **slot;
  // Taken before the read: a commit counted after it may or may not be in
  // the answer, and makes the next ask read again.
  const uint64_t commits = CatalogueCommits();
  const b::SteadyTime now = std::chrono::steady_clock::now();
  auto it = std::find_if(s.kept.begin(), s.kept.end(), [&](const Slot::Kept& k) { return k.sql == sql; });
  if (it != s.kept.end() && it->commits == commits && now - it->at < others) {
    std::copy_n(it->row.begin(), std::min(out.size(), it->row.size()), out.begin());
    return {};
  }
  std::vector<int64_t> row(out.begin(), out.end());
  if (auto st = readInts(s, sql, row); !st) return st;
  std::copy(row.begin(), row.end(), out.begin());
  if (it == s.kept.end()) it = s.kept.insert(s.kept.end(), Slot::Kept{std::string(sql), 0, now, {}});
  it->commits = commits;
  it->at = now;
  it->row = std::move(row);
  return {};
}

b::Status ReadStatusMarksKept(Repo& r, StatusMarks& out, b::Duration others) {
  int64_t marks[2] = {out.OpsHigh, out.KnownPeers};
  auto st = ReadIntsOnThreadKept(
      r, "SELECT (SELECT COALESCE(MAX(rowid), 0) FROM ops), (SELECT COUNT(*) FROM known_peers)", marks, others);
  if (!st) return st;
  out.OpsHigh = marks[0];
  out.KnownPeers = marks[1];
  return {};
}

}  // namespace quorl::repo
