// Known peers and their dial addresses: what this node needs to reach the
// other nodes of its library again. Both tables are local to the node and
// never replicated; every write runs in a transaction of its own through
// the catalogue handle (no write lock: concurrent writers wait through the
// busy time-out). What a later exchange learns again (when a peer was seen,
// which of its addresses answered) is committed without waiting on the
// disk: a sync round would otherwise wait on a log sync for each of these
// notes, and a power loss takes back at most the last few, which the next
// exchange writes again. A peer's first row is synced: admission reads it.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

namespace quorl::repo {

namespace b = quorl::base;

namespace {

// Announced values, or NULL so that the stored value stays.
std::optional<int64_t> positive(int64_t v) { return v > 0 ? std::optional<int64_t>(v) : std::nullopt; }
std::optional<int64_t> flag(int64_t v) { return v >= 0 ? std::optional<int64_t>(v) : std::nullopt; }
std::optional<std::string> nonEmpty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

bool ranksBefore(const PeerAddr& a, const PeerAddr& b) {
  if ((a.LastOk > 0) != (b.LastOk > 0)) return a.LastOk > 0;
  if (a.LastOk != b.LastOk) return a.LastOk > b.LastOk;
  if ((a.LastFail == 0) != (b.LastFail == 0)) return a.LastFail == 0;
  if (a.LastFail != b.LastFail) return a.LastFail < b.LastFail;
  return addrClass(a.Host) < addrClass(b.Host);
}

// A dial address worth recording.
bool usable(std::string_view nodeID, std::string_view host, int64_t port) {
  return !nodeID.empty() && !host.empty() && port > 0;
}

// Runs `fn` in one transaction committed as `d` has it.
template <class F>
b::Status inTx(Database& db, Durability d, F&& fn) {
  auto tx = db.Begin(d);
  if (!tx) return b::Fail(tx.error());
  if (auto st = fn(**tx); !st) return st;
  return (*tx)->Commit();
}

b::Status addAddr(Dbq& q, std::string_view nodeID, std::string_view host, int64_t port, std::string_view source) {
  if (!usable(nodeID, host, port)) return {};
  auto r = q.Exec("INSERT OR IGNORE INTO peer_addrs (node_id, host, port, learned_from) VALUES (?, ?, ?, ?)",
                  {nodeID, host, port, source});
  if (!r) return b::Fail(r.error());
  return {};
}

}  // namespace

int addrClass(std::string_view host) {
  std::string h(host);
  uint8_t v4[4];
  uint8_t v6[16];
  if (::inet_pton(AF_INET6, h.c_str(), v6) == 1) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, mapped, sizeof mapped) != 0) return (v6[0] & 0xfe) == 0xfc ? 0 : 2;  // fc00::/7
    std::memcpy(v4, v6 + 12, 4);  // an IPv4-mapped address counts as IPv4
  } else if (::inet_pton(AF_INET, h.c_str(), v4) != 1) {
    return 2;  // a host name
  }
  if (v4[0] == 100 && v4[1] >= 64 && v4[1] <= 127) return 1;
  if (v4[0] == 10) return 0;
  if (v4[0] == 172 && (v4[1] & 0xf0) == 16) return 0;
  if (v4[0] == 192 && v4[1] == 168) return 0;
  return 2;
}

void RankAddrs(std::vector<PeerAddr>& addrs) {
  // The keys form a lexicographic order, so a stable sort keeps equal
  // addresses in their given order.
  std::stable_sort(addrs.begin(), addrs.end(), ranksBefore);
}

bool EngineFileName(std::string_view name) {
  for (std::string_view p : {"_quorl_stores.", "_quorl_kafka_offsets."})
    if (name.starts_with(p)) return true;
  for (std::string_view s : {".table", ".collection", ".parquet"})
    if (name.ends_with(s)) return true;
  return false;
}

b::Status Repo::RememberPeer(const PeerInfo& p) {
  // A row without a node id could never be dialled, matched or forgotten.
  if (p.NodeID.empty()) return b::Failf("remember peer: empty node id");
  const bool fresh = !DB->QueryRow("SELECT 1 FROM known_peers WHERE node_id = ?", {p.NodeID});
  auto st = inTx(*DB, fresh ? Durability::Synced : Durability::Deferred, [&](Dbq& q) -> b::Status {
    (void)addAddr(q, p.NodeID, p.Host, p.Port, "hello");
    auto r = q.Exec(
        "INSERT INTO known_peers (node_id, host, port, name, last_seen, xfer_port, wire_tls, key_holder, version, "
        "dht_port, quic_host, quic_port, quic_pub, quic_n, res) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(node_id) DO UPDATE SET name = excluded.name, last_seen = excluded.last_seen, "
        "xfer_port = COALESCE(excluded.xfer_port, known_peers.xfer_port), "
        "wire_tls = COALESCE(excluded.wire_tls, known_peers.wire_tls), "
        "key_holder = COALESCE(excluded.key_holder, known_peers.key_holder), "
        "version = COALESCE(excluded.version, known_peers.version), "
        "dht_port = COALESCE(excluded.dht_port, known_peers.dht_port), "
        "quic_host = COALESCE(excluded.quic_host, known_peers.quic_host), "
        "quic_port = COALESCE(excluded.quic_port, known_peers.quic_port), "
        "quic_pub = COALESCE(excluded.quic_pub, known_peers.quic_pub), "
        "quic_n = COALESCE(excluded.quic_n, known_peers.quic_n), "
        "res = COALESCE(excluded.res, known_peers.res)",
        {p.NodeID, p.Host, p.Port, p.Name, b::NowMillis(), positive(p.XferPort), flag(p.WireTls), flag(p.KeyHolder),
         nonEmpty(p.Version), positive(p.DhtPort), nonEmpty(p.QuicHost), positive(p.QuicPort), positive(p.QuicPub),
         p.QuicN > 1 ? std::optional<int64_t>(p.QuicN) : std::nullopt, nonEmpty(p.Res)});
    if (!r) return b::Fail(r.error());
    return {};
  });
  if (!st) return st;
  if (fresh) s_->dropUnsyncedPeers();
  return {};
}

b::Status Repo::AddToldPeer(std::string_view nodeID, std::string_view host, int64_t port) {
  if (nodeID.empty() || host.empty() || port <= 0) return b::Failf("told peer: no node id, host or port");
  auto r = DB->Exec(
      "INSERT INTO known_peers (node_id, host, port, name, wire_tls) VALUES (?, ?, ?, '', 1) "
      "ON CONFLICT(node_id) DO NOTHING",
      {nodeID, host, port});
  if (!r) return b::Fail(r.error());
  return {};
}

b::Status Repo::TrimAddrs(std::string_view nodeID, std::string_view source, int64_t keep) {
  auto r = DB->Exec(
      "DELETE FROM peer_addrs WHERE node_id = ? AND learned_from = ? AND last_ok = 0 AND rowid NOT IN "
      "(SELECT rowid FROM peer_addrs WHERE node_id = ? AND learned_from = ? AND last_ok = 0 "
      "ORDER BY rowid DESC LIMIT ?)",
      {nodeID, source, nodeID, source, std::max<int64_t>(keep, 0)});
  if (!r) return b::Fail(r.error());
  return {};
}

b::Status Repo::NoteServed(std::string_view nodeID) {
  if (nodeID.empty()) return {};
  return inTx(*DB, Durability::Deferred, [&](Dbq& q) -> b::Status {
    auto r = q.Exec(
        "UPDATE peer_addrs SET learned_from = 'served' WHERE learned_from = 'hello' AND node_id = ? AND "
        "NOT EXISTS (SELECT 1 FROM peer_addrs s WHERE s.node_id = peer_addrs.node_id AND s.learned_from = 'served')",
        {nodeID});
    if (!r) return b::Fail(r.error());
    return {};
  });
}

void Repo::State::dropUnsyncedPeers() {
  // Any stranger's hello makes a row: past kUnsyncedPeers of those from
  // nodes this one never dialled and holds no op of, the least recently
  // seen go, with the addresses they were heard at (none ever answered).
  // A row the caller vouched for (an address it recorded itself, such as a
  // device another device told of) is no hello's doing and stays, so that
  // a flood of strangers cannot push it out. Errors leave the rows for the
  // next time.
  // Peers this node served come first, the earliest served first: a crowd
  // that pulls after them never pushes them out; the others by how
  // recently they were seen.
  std::vector<std::string> gone;
  auto st = store.DB->Each(
      "SELECT node_id FROM (SELECT kp.node_id, kp.last_seen, (SELECT MIN(pa.rowid) FROM peer_addrs pa WHERE "
      "pa.node_id = kp.node_id AND pa.learned_from = 'served') AS served FROM known_peers kp WHERE "
      "NOT EXISTS (SELECT 1 FROM peer_addrs pa WHERE pa.node_id = kp.node_id AND "
      "(pa.last_ok > 0 OR pa.learned_from NOT IN ('hello', 'dial', 'served'))) AND "
      "NOT EXISTS (SELECT 1 FROM ops o WHERE o.node_id = kp.node_id)) "
      "ORDER BY served IS NULL, served, last_seen DESC LIMIT -1 OFFSET ?",
      {kUnsyncedPeers}, [&](const Row& row) -> b::Status {
        gone.push_back(row.Text(0));
        return {};
      });
  if (!st) return;
  for (const auto& id : gone) {
    (void)store.DB->Exec("DELETE FROM known_peers WHERE node_id = ?", {id});
    (void)store.DB->Exec("DELETE FROM peer_addrs WHERE node_id = ? AND last_ok = 0", {id});
  }
}

b::Result<bool> Repo::ForgetPeer(std::string_view nodeID) {
  auto r = DB->Exec("DELETE FROM known_peers WHERE node_id = ?", {nodeID});
  if (!r) return b::Fail(r.error());
  return r->Changes > 0;
}

namespace {

// Every known peer, most recently seen first; at most `limit` when it is
// above 0.
b::Status eachKnownPeer(Database& db, int64_t limit, const std::function<b::Status(const StoredPeer&)>& take) {
  std::string sql =
      "SELECT node_id, host, port, name, last_seen, xfer_port, wire_tls, key_holder, version, dht_port, quic_host, "
      "quic_port, quic_pub, quic_n, res FROM known_peers ORDER BY last_seen DESC";
  if (limit > 0) sql += b::Sprintf(" LIMIT %d", limit);
  return db.Each(sql, {}, [&](const Row& r) -> b::Status {
    StoredPeer p;
    p.NodeID = r.Text(0);
    p.Host = r.Text(1);
    p.Port = r.Int(2);
    p.Name = r.Text(3);
    p.LastSeen = r.Int(4);
    p.XferPort = r.Int(5);
    p.WireTls = r.NullableInt(6).value_or(-1);
    p.KeyHolder = r.NullableInt(7).value_or(-1);
    p.Version = r.Text(8);
    p.DhtPort = r.Int(9);
    p.QuicHost = r.Text(10);
    p.QuicPort = r.Int(11);
    p.QuicPub = r.Int(12);
    p.QuicN = r.NullableInt(13).value_or(1);
    p.Res = r.Text(14);
    p.XferPortMark = r.NullableInt(5);
    p.WireTlsMark = r.NullableInt(6);
    p.KeyHolderMark = r.NullableInt(7);
    return take(p);
  });
}

}  // namespace

b::Result<std::vector<PeerInfo>> Repo::KnownPeers(int64_t limit) {
  std::vector<PeerInfo> out;
  auto st = eachKnownPeer(*DB, limit, [&](const StoredPeer& p) -> b::Status {
    out.push_back(static_cast<const PeerInfo&>(p));
    return {};
  });
  if (!st) return b::Fail(st.error());
  return out;
}

b::Result<bool> Repo::KnowsPeer(std::string_view nodeID) {
  if (nodeID.empty()) return false;
  auto row = DB->QueryRow("SELECT 1 FROM known_peers WHERE node_id = ?", {nodeID});
  if (row) return true;
  if (b::Is(row.error(), ErrNoRows)) return false;
  return b::Fail(row.error());
}

b::Status Repo::EachKnownPeer(const std::function<b::Status(const StoredPeer&)>& take) {
  return eachKnownPeer(*DB, 0, take);
}

b::Status Repo::AddPeerAddr(std::string_view nodeID, std::string_view host, int64_t port, std::string_view source) {
  return addAddr(*DB, nodeID, host, port, source);
}

void Repo::MarkAddrOK(std::string_view nodeID, std::string_view host, int64_t port) {
  if (!usable(nodeID, host, port)) return;
  const int64_t now = b::NowMillis();
  (void)inTx(*DB, Durability::Deferred, [&](Dbq& q) -> b::Status {
    (void)q.Exec(
        "INSERT INTO peer_addrs (node_id, host, port, learned_from, last_ok) VALUES (?, ?, ?, 'dial', ?) "
        "ON CONFLICT(node_id, host, port) DO UPDATE SET last_ok = excluded.last_ok, fails = 0",
        {nodeID, host, port, now});
    (void)q.Exec("UPDATE known_peers SET host = ?, port = ? WHERE node_id = ?", {host, port, nodeID});
    return {};
  });
}

void Repo::MarkAddrFail(std::string_view nodeID, std::string_view host, int64_t port) {
  if (!usable(nodeID, host, port)) return;
  // A failure is history of an address held. The only one recorded anew is
  // the peer's own record, which is dialled whether a row holds it or not:
  // any other was read from a row that has gone since (a teller's newer
  // addresses trimmed it while the dial was out), and writing it back would
  // keep it outside the bound on what others tell.
  const int64_t now = b::NowMillis();
  (void)inTx(*DB, Durability::Deferred, [&](Dbq& q) -> b::Status {
    auto r = q.Exec(
        "UPDATE peer_addrs SET last_fail = ?, fails = fails + 1 WHERE node_id = ? AND host = ? AND port = ?",
        {now, nodeID, host, port});
    if (!r || r->Changes > 0) return {};
    (void)q.Exec(
        "INSERT OR IGNORE INTO peer_addrs (node_id, host, port, learned_from, last_fail, fails) "
        "SELECT ?, ?, ?, 'dial', ?, 1 WHERE EXISTS "
        "(SELECT 1 FROM known_peers WHERE node_id = ? AND host = ? AND port = ?)",
        {nodeID, host, port, now, nodeID, host, port});
    return {};
  });
}

std::vector<PeerAddr> Repo::PeerAddrs(std::string_view nodeID) {
  std::vector<PeerAddr> out;
  auto st = DB->Each(
      "SELECT node_id, host, port, learned_from, last_ok, last_fail, fails FROM peer_addrs WHERE node_id = ?",
      {nodeID}, [&](const Row& r) -> b::Status {
        out.push_back({r.Text(0), r.Text(1), r.Int(2), r.Text(3), r.Int(4), r.Int(5), r.Int(6)});
        return {};
      });
  if (!st) return {};
  RankAddrs(out);
  return out;
}

}  // namespace quorl::repo
