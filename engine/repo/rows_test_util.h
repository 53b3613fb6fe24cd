// Rows that tests and fuzz harnesses outside the store plant or read by
// hand: records the store's own calls never write (a column left NULL,
// bytes that are not UTF-8, a length past every limit, a holding or a dial
// history dated in the past), as an older, damaged or foreign store holds
// them. The catalogue's tables are the store's own; these helpers keep
// their names inside the store's folder, so that a change of schema is
// made here and nowhere else. Written by hand because they exist only to
// bypass the store's calls. No GoogleTest here: the fuzz build uses them.
// Each returns the statement's error; none is safe beside a running write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/repo/repo.h"
#include "engine/repo/sql.h"

namespace quorl::repo::testing {

// A statement's error, without its counts.
inline base::Status Done(const base::Result<ExecResult>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

// A files row of a name, length and piece length as given, none checked
// (`name` is stored as text even when it is not UTF-8); replaces any row of
// that hash. No op names it.
inline base::Status PlantFile(Repo& r, std::string_view hash, std::string_view name, int64_t length,
                              int64_t pieceLength) {
  return Done(r.DB->Exec("INSERT OR REPLACE INTO files (hash, name, length, piece_length) VALUES (?, CAST(? AS TEXT), ?, ?)",
                    {hash, name, length, pieceLength}));
}
// A files row with only a name and a length: every other column NULL.
inline base::Status PlantBareFile(Repo& r, std::string_view hash, std::string_view name, int64_t length) {
  return Done(r.DB->Exec("INSERT INTO files (hash, name, length) VALUES (?, CAST(? AS TEXT), ?)", {hash, name, length}));
}
// A tag row stored as text whatever its bytes.
inline base::Status PlantTag(Repo& r, std::string_view hash, std::string_view tag) {
  return Done(r.DB->Exec("INSERT INTO tags (hash, tag) VALUES (?, CAST(? AS TEXT))", {hash, tag}));
}
// A meta row with a key and no value (NULL).
inline base::Status PlantBareMeta(Repo& r, std::string_view hash, std::string_view key) {
  return Done(r.DB->Exec("INSERT INTO meta (hash, key) VALUES (?, ?)", {hash, key}));
}
// Marks the live files of that name removed, with no op saying so.
inline base::Status PlantRemoved(Repo& r, std::string_view name) {
  return Done(r.DB->Exec("UPDATE files SET deleted = 1 WHERE name = ?", {name}));
}
// A stored piece layer of any bytes; replaces the one held.
inline base::Status PlantPieceLayer(Repo& r, std::string_view hash, const base::Bytes& layer) {
  return Done(r.DB->Exec("INSERT OR REPLACE INTO piece_layers (hash, layer) VALUES (?, ?)", {hash, layer}));
}
// Drops the stored piece layer of a file.
inline base::Status DropPieceLayer(Repo& r, std::string_view hash) {
  return Done(r.DB->Exec("DELETE FROM piece_layers WHERE hash = ?", {hash}));
}
// Forgets the file's row, its piece layer and its partial pieces, as though
// it was never recorded.
inline base::Status ForgetFileRows(Repo& r, std::string_view hash) {
  for (const char* sql : {"DELETE FROM files WHERE hash = ?", "DELETE FROM piece_layers WHERE hash = ?",
                          "DELETE FROM partial_pieces WHERE hash = ?"})
    if (auto st = r.DB->Exec(sql, {hash}); !st) return base::Fail(st.error());
  return {};
}
// A blob tier record: the object's size and whether its upload finished.
inline base::Status PlantTierObject(Repo& r, std::string_view hash, int64_t size, bool uploaded) {
  return Done(r.DB->Exec("INSERT INTO blob_tier_objects (hash, size, uploaded) VALUES (?, ?, ?)",
                    {hash, size, int64_t(uploaded)}));
}
// Makes every later op append fail with "ops refused" (a store that
// refuses its writes).
inline base::Status RefuseOpAppends(Repo& r) {
  return Done(r.DB->Exec("CREATE TRIGGER refuse BEFORE INSERT ON ops BEGIN SELECT RAISE(ABORT, 'ops refused'); END"));
}

// A known peer's row of exactly these thirteen columns, in this order:
// node_id, host, port, name, last_seen, xfer_port, key_holder, wire_tls,
// version, quic_host, quic_port, quic_pub, quic_n (a null Arg is NULL).
inline base::Status PlantKnownPeer(Repo& r, const std::vector<Arg>& row) {
  return Done(r.DB->Exec(
      "INSERT INTO known_peers (node_id, host, port, name, last_seen, xfer_port, key_holder, wire_tls, version, "
      "quic_host, quic_port, quic_pub, quic_n) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      std::span<const Arg>(row.data(), row.size())));
}
// Forgets every known peer's row (their addresses and holdings stay).
inline base::Status ForgetKnownPeers(Repo& r) { return Done(r.DB->Exec("DELETE FROM known_peers")); }
// The peer was last seen at `lastSeen` (Unix ms).
inline base::Status SetLastSeen(Repo& r, std::string_view nodeID, int64_t lastSeen) {
  return Done(r.DB->Exec("UPDATE known_peers SET last_seen = ? WHERE node_id = ?", {lastSeen, nodeID}));
}
// The dial history of one of the peer's addresses.
inline base::Status SetAddrHistory(Repo& r, std::string_view nodeID, std::string_view host, int64_t port,
                                   int64_t lastOk, int64_t lastFail, int64_t fails) {
  return Done(r.DB->Exec(
      "UPDATE peer_addrs SET last_ok = ?, last_fail = ?, fails = ? WHERE node_id = ? AND host = ? AND port = ?",
      {lastOk, lastFail, fails, nodeID, host, port}));
}
// How many dial addresses the store keeps, of every node.
inline int64_t CountPeerAddrs(Repo& r) {
  auto row = r.DB->QueryRow("SELECT COUNT(*) FROM peer_addrs");
  return row ? row->Int(0) : -1;
}
// A holding learned at `ts` (Unix ms); replaces the one recorded.
inline base::Status PlantPeerBlob(Repo& r, std::string_view nodeID, std::string_view hash, int64_t ts) {
  return Done(r.DB->Exec("INSERT OR REPLACE INTO peer_blobs (node_id, hash, ts) VALUES (?, ?, ?)", {nodeID, hash, ts}));
}
// Forgets every node's holdings.
inline base::Status ForgetPeerBlobs(Repo& r) { return Done(r.DB->Exec("DELETE FROM peer_blobs")); }

}  // namespace quorl::repo::testing
