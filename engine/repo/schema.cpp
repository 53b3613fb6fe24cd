// The catalogue schema (user version 6) and the upgrade of older catalogues.
#include <thread>

#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

namespace quorl::repo {

namespace b = quorl::base;

namespace {

constexpr std::string_view kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS ops (
  node_id TEXT NOT NULL, seq INTEGER NOT NULL, ts INTEGER NOT NULL, type TEXT NOT NULL,
  body TEXT NOT NULL, sig TEXT, pubkey TEXT, PRIMARY KEY (node_id, seq));
CREATE TABLE IF NOT EXISTS files (
  hash TEXT PRIMARY KEY, name TEXT, length INTEGER, piece_length INTEGER, mime TEXT,
  deleted INTEGER DEFAULT 0, ts INTEGER, origin TEXT);
CREATE TABLE IF NOT EXISTS piece_layers (hash TEXT PRIMARY KEY, layer BLOB);
CREATE TABLE IF NOT EXISTS meta (
  hash TEXT, key TEXT, value TEXT, deleted INTEGER DEFAULT 0, ts INTEGER, origin TEXT,
  PRIMARY KEY (hash, key));
CREATE TABLE IF NOT EXISTS tags (
  hash TEXT, tag TEXT, deleted INTEGER DEFAULT 0, ts INTEGER, origin TEXT, PRIMARY KEY (hash, tag));
CREATE TABLE IF NOT EXISTS relations (
  from_hash TEXT, to_hash TEXT, type TEXT, deleted INTEGER DEFAULT 0, ts INTEGER, origin TEXT,
  PRIMARY KEY (from_hash, to_hash, type));
CREATE TABLE IF NOT EXISTS known_peers (
  node_id TEXT PRIMARY KEY, host TEXT, port INTEGER, name TEXT, last_seen INTEGER,
  xfer_port INTEGER, key_holder INTEGER, wire_tls INTEGER, version TEXT);
CREATE TABLE IF NOT EXISTS peer_blobs (node_id TEXT, hash TEXT, ts INTEGER, PRIMARY KEY (node_id, hash));
CREATE INDEX IF NOT EXISTS idx_peer_blobs_hash ON peer_blobs (hash);
CREATE TABLE IF NOT EXISTS peer_addrs (
  node_id TEXT, host TEXT, port INTEGER, learned_from TEXT, last_ok INTEGER DEFAULT 0,
  last_fail INTEGER DEFAULT 0, fails INTEGER DEFAULT 0, PRIMARY KEY (node_id, host, port));
CREATE TABLE IF NOT EXISTS hot_docs (collection TEXT, id TEXT, doc TEXT, PRIMARY KEY (collection, id));
CREATE TABLE IF NOT EXISTS hot_state (collection TEXT PRIMARY KEY, sig TEXT);
CREATE TABLE IF NOT EXISTS vector_floor (node_id TEXT PRIMARY KEY, seq INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS blob_tier (
  id INTEGER PRIMARY KEY CHECK (id = 1), root TEXT NOT NULL, added INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS blob_tier_objects (
  hash TEXT PRIMARY KEY, size INTEGER NOT NULL, uploaded INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS snapshot (id INTEGER PRIMARY KEY CHECK (id = 1), data BLOB);
CREATE TABLE IF NOT EXISTS query_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT, started INTEGER, secs REAL, sql TEXT, rows INTEGER,
  scattered INTEGER, participants TEXT, err TEXT, origin TEXT);
CREATE INDEX IF NOT EXISTS query_log_started ON query_log (started);
CREATE TABLE IF NOT EXISTS store_roots (root TEXT PRIMARY KEY, added INTEGER, shared INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS shared_stores (
  root TEXT, by_node TEXT, by_name TEXT, ts INTEGER, PRIMARY KEY (root, by_node));
CREATE TABLE IF NOT EXISTS partial_pieces (hash TEXT, idx INTEGER, PRIMARY KEY (hash, idx));
CREATE VIRTUAL TABLE IF NOT EXISTS fts USING fts5(hash UNINDEXED, name, tags, meta, content);
CREATE TABLE IF NOT EXISTS fts_map (hash TEXT PRIMARY KEY, fts_rowid INTEGER);
CREATE INDEX IF NOT EXISTS idx_rel_to ON relations (to_hash);
CREATE INDEX IF NOT EXISTS idx_files_name ON files (name, ts);
)SQL";

struct Column {
  const char* table;
  const char* name;
  const char* type;
};

constexpr Column kLaterColumns[] = {
    {"known_peers", "version", "TEXT"},     {"known_peers", "dht_port", "INTEGER"},
    {"known_peers", "quic_host", "TEXT"},   {"known_peers", "quic_port", "INTEGER"},
    {"known_peers", "quic_pub", "INTEGER"}, {"known_peers", "quic_n", "INTEGER"},
    {"known_peers", "res", "TEXT"},
};

}  // namespace

std::string_view SchemaScript() { return kSchema; }

b::Result<bool> hasColumn(Dbq& q, std::string_view table, std::string_view column) {
  bool found = false;
  // PRAGMA arguments cannot be bound; `table` is one of this file's names.
  auto st = q.Each(b::Sprintf("PRAGMA table_info(%s)", table), {}, [&](const Row& r) -> b::Status {
    if (r.Text(1) == column) found = true;
    return {};
  });
  if (!st) return b::Fail(st.error());
  return found;
}

b::Status addColumns(Database& db) {
  for (const auto& c : kLaterColumns) {
    auto has = hasColumn(db, c.table, c.name);
    if (!has) return b::Failf("adding %s.%s: %w", c.table, c.name, has.error());
    if (*has) continue;
    auto r = db.Exec(b::Sprintf("ALTER TABLE %s ADD COLUMN %s %s", c.table, c.name, c.type));
    if (!r) return b::Failf("adding %s.%s: %w", c.table, c.name, r.error());
  }
  return {};
}

b::Status runSchemaUpgrade(Database& db, int64_t have) {
  if (auto st = db.ExecScript(kSchema); !st) return st;
  if (auto st = addColumns(db); !st) return st;
  if (have < 2) {
    if (auto r = db.Exec("INSERT OR REPLACE INTO fts_map (hash, fts_rowid) SELECT hash, rowid FROM fts"); !r)
      return b::Fail(r.error());
  }
  if (have < 3) {
    // Engine table files carry no readable content in the index.
    auto r = db.Exec(
        "UPDATE fts SET content = '' WHERE hash IN (SELECT hash FROM files WHERE "
        "name LIKE '%.table' OR name LIKE '%.collection' OR name LIKE '%.parquet' OR "
        "name LIKE '\\_quorl\\_stores.%' ESCAPE '\\' OR name LIKE '\\_quorl\\_kafka\\_offsets.%' ESCAPE '\\')");
    if (!r) return b::Fail(r.error());
  }
  if (have < 6) {
    // One index on (name, ts) answers the lookups by name and the walk of
    // a name's versions newest first; the two indexes kept before (name,
    // and name with ts) made two index writes of every file an op wrote.
    auto had = db.QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_files_name_ts'");
    if (!had) return b::Fail(had.error());
    if (had->Int(0) > 0) {
      auto tx = db.Begin();
      if (!tx) return b::Fail(tx.error());
      for (const char* step : {"DROP INDEX IF EXISTS idx_files_name", "CREATE INDEX idx_files_name ON files (name, ts)",
                               "DROP INDEX idx_files_name_ts"})
        if (auto r = (*tx)->Exec(step); !r) return b::Fail(r.error());
      if (auto st = (*tx)->Commit(); !st) return st;
    }
  }
  if (auto r = db.Exec(b::Sprintf("PRAGMA user_version = %d", kSchemaVersion)); !r) return b::Fail(r.error());
  return {};
}

b::Status upgradeSchema(Database& db, int64_t have) {
  const auto deadline = std::chrono::steady_clock::now() + kUpgradeWait;
  for (;;) {
    auto st = runSchemaUpgrade(db, have);
    if (st) return st;
    if (!IsBusy(st.error()) || std::chrono::steady_clock::now() > deadline) return st;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Another process may have finished the upgrade meanwhile.
    if (auto v = db.QueryRow("PRAGMA user_version"); v && v->Int(0) >= kSchemaVersion) return {};
  }
}

}  // namespace quorl::repo
