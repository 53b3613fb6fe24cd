// The query log and store roots. Both are this node's own records and never
// travel as ops: a query log observes one machine, and the list of external
// dataset stores is local configuration. Only publishing a root to the other
// nodes is an op ("store-share"), applied on every node by apply.cpp.
#include "engine/json/json.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

namespace quorl::repo {

namespace b = quorl::base;

namespace {

constexpr int64_t kDefaultSQLChars = 4000;
constexpr int64_t kDefaultKeep = 2000;
constexpr int kDefaultQueries = 200;
constexpr int kMaxQueries = 5000;

// Reads back the stored participants; fields of the wrong kind stay at their zero.
std::vector<QueryPart> decodeParts(const std::string& text) {
  std::vector<QueryPart> out;
  auto v = json::Parse(text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (!e.is_object()) return {};
    QueryPart p;
    auto str = [&](const char* k, std::string& dst) {
      if (auto it = e.find(k); it != e.end() && it->is_string()) dst = it->get<std::string>();
    };
    auto num = [&](const char* k, auto& dst) {
      if (auto it = e.find(k); it != e.end() && it->is_number()) dst = it->get<std::remove_reference_t<decltype(dst)>>();
    };
    str("name", p.Name);
    num("members", p.Members);
    num("secs", p.Secs);
    str("err", p.Err);
    num("inRows", p.InRows);
    str("basis", p.Basis);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

void to_json(nlohmann::json& j, const QueryPart& p) {
  j = {{"name", p.Name}, {"members", p.Members}, {"secs", p.Secs}};
  if (!p.Err.empty()) j["err"] = p.Err;
  if (p.InRows != 0) j["inRows"] = p.InRows;
  if (!p.Basis.empty()) j["basis"] = p.Basis;
}

void to_json(nlohmann::json& j, const QueryRecord& r) {
  j = {{"id", r.ID},     {"started", r.Started},     {"secs", r.Secs},
       {"sql", r.SQL},   {"rows", r.Rows},           {"scattered", r.Scattered},
       {"origin", r.Origin}};
  if (!r.Participants.empty()) j["participants"] = r.Participants;
  if (!r.Err.empty()) j["err"] = r.Err;
}

void to_json(nlohmann::json& j, const StoreRoot& s) {
  j = {{"root", s.Root}, {"added", s.Added}, {"shared", s.Shared}};
}

void to_json(nlohmann::json& j, const SharedStore& s) {
  j = {{"root", s.Root}, {"byNode", s.ByNode}, {"byName", s.ByName}, {"ts", s.Ts}};
}

int64_t queryLogSQLChars() {
  int64_t n = b::EnvInt("QUORL_QUERYLOG_SQL_CHARS", kDefaultSQLChars);
  return n > 0 ? n : kDefaultSQLChars;
}

int64_t QueryLogKeep() {
  int64_t n = b::EnvInt("QUORL_QUERYLOG_KEEP", kDefaultKeep);
  return n >= 0 ? n : kDefaultKeep;
}

// ------------------------------------------------------------ query log

void Repo::LogQuery(const QueryRecord& rec) {
  const int64_t keep = QueryLogKeep();
  if (keep == 0 || !DB) return;
  std::string sql = rec.SQL;
  if (const int64_t n = queryLogSQLChars(); static_cast<int64_t>(sql.size()) > n) {
    sql.resize(static_cast<size_t>(n));
    sql += "\u2026";
  }
  const int64_t started = rec.Started != 0 ? rec.Started : b::NowMillis();
  std::string participants;
  if (!rec.Participants.empty()) {
    // A part that cannot be written (a time that is not a number) drops them all.
    participants = json::Write(json::Value(rec.Participants)).value_or("");
  }
  // A query never fails because its logging did. The record and the trim
  // commit together and without a sync of their own: a log line is not
  // worth a wait for the disk on every query, and the next synced commit
  // (or a checkpoint) carries it there; a power loss may take back only
  // the last lines.
  auto tx = DB->Begin(Durability::Deferred);
  if (!tx) return;
  auto r = (*tx)->Exec(
      "INSERT INTO query_log (started, secs, sql, rows, scattered, participants, err, origin) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {started, rec.Secs, sql, rec.Rows, rec.Scattered ? 1 : 0, participants, rec.Err, rec.Origin});
  if (!r) return;
  if (!(*tx)->Exec("DELETE FROM query_log WHERE id <= (SELECT MAX(id) FROM query_log) - ?", {keep})) return;
  (void)(*tx)->Commit();
}

b::Result<std::vector<QueryRecord>> Repo::Queries(int limit) {
  if (limit < 1 || limit > kMaxQueries) limit = kDefaultQueries;
  std::vector<QueryRecord> out;
  auto st = DB->Each(
      "SELECT id, started, secs, sql, rows, scattered, participants, err, origin FROM query_log "
      "ORDER BY id DESC LIMIT ?",
      {limit}, [&](const Row& r) -> b::Status {
        QueryRecord q;
        q.ID = r.Int(0);
        q.Started = r.Int(1);
        q.Secs = r.Float(2);
        q.SQL = r.Text(3);
        q.Rows = r.Int(4);
        q.Scattered = r.Int(5) == 1;
        if (std::string parts = r.Text(6); !parts.empty()) q.Participants = decodeParts(parts);
        q.Err = r.Text(7);
        q.Origin = r.Text(8);
        out.push_back(std::move(q));
        return {};
      });
  if (!st) return b::Fail(st.error());
  return out;
}

// ----------------------------------------------------------- store roots

b::Status Repo::AddStoreRoot(const std::string& root) {
  auto r = DB->Exec("INSERT OR IGNORE INTO store_roots (root, added, shared) VALUES (?, ?, 0)",
                    {root, b::NowMillis()});
  return r ? b::Status() : b::Fail(r.error());
}

b::Status Repo::SetStoreShared(const std::string& root, bool shared) {
  auto r = DB->Exec("UPDATE store_roots SET shared = ? WHERE root = ?", {shared ? 1 : 0, root});
  return r ? b::Status() : b::Fail(r.error());
}

b::Status Repo::RemoveStoreRoot(const std::string& root) {
  auto r = DB->Exec("DELETE FROM store_roots WHERE root = ?", {root});
  return r ? b::Status() : b::Fail(r.error());
}

b::Result<std::vector<StoreRoot>> Repo::StoreRoots() {
  std::vector<StoreRoot> out;
  auto st = DB->Each("SELECT root, added, shared FROM store_roots ORDER BY COALESCE(added, 0) DESC, rowid DESC", {},
                     [&](const Row& r) -> b::Status {
                       out.push_back(StoreRoot{r.Text(0), r.Int(1), r.Int(2) == 1});
                       return {};
                     });
  if (!st) return b::Fail(st.error());
  return out;
}

b::Status Repo::PublishStoreShare(const std::string& root, const std::string& byName, bool shared) {
  json::Value body{{"root", root}, {"by", byName}};
  if (!shared) body["deleted"] = true;
  auto op = AppendOp("store-share", body);
  return op ? b::Status() : b::Fail(op.error());
}

b::Result<std::vector<SharedStore>> Repo::SharedStores(const std::string& selfID) {
  std::vector<SharedStore> out;
  auto st = DB->Each(
      "SELECT root, by_node, by_name, ts FROM shared_stores WHERE by_node IS NOT ? "
      "ORDER BY COALESCE(ts, 0) DESC, root, by_node",
      {selfID}, [&](const Row& r) -> b::Status {
        out.push_back(SharedStore{r.Text(0), r.Text(1), r.Text(2), r.Int(3)});
        return {};
      });
  if (!st) return b::Fail(st.error());
  return out;
}

}  // namespace quorl::repo
