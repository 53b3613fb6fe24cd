// The table routes: the lake's tables and collections as this node sees
// them, which nodes hold a table's members, adding a holder, asking a peer
// (or this node) to replicate a table, and offloading the local copies of a
// table's older members that other nodes hold.
#include <chrono>
#include <set>

#include "engine/docstore/docstore.h"
#include "engine/lake/catalog.h"
#include "engine/lake/duck.h"
#include "engine/lake/tables.h"
#include "engine/repo/sql.h"
#include "engine/sync/requests.h"
#include "engine/ui/data/data.h"
#include "engine/xfer/xfer.h"

namespace quorl::ui {

namespace b = quorl::base;

namespace {

// The lake's listing holds collections beside tables, told apart by this ending. The routes below
// use it to split the two and to find a collection by its bare name.
constexpr std::string_view kCollSuffix = ".collection";
// Members kept by an offload that names no count.
constexpr int64_t kDefaultKeep = 30;
constexpr auto kReplicateTimeout = std::chrono::seconds(15);

// "notes.collection" without ".collection" is "notes"; a name that does not end so comes back
// unchanged.
std::string withoutSuffix(std::string_view name, std::string_view suffix) {
  return std::string(name.ends_with(suffix) ? name.substr(0, name.size() - suffix.size()) : name);
}

// No columns gives null, not an empty list.
json::Value schemaOf(const std::vector<repo::SchemaCol>& cols) {
  if (cols.empty()) return nullptr;
  json::Value out = json::Value::array();
  for (const auto& col : cols) out.push_back(json::Value{{"name", col.Name}, {"type", col.Type}});
  return out;
}

json::Value tableRow(const lake::Table& t) {
  json::Value row{{"name", t.Name},
                  {"view", lake::ViewNameOf(t.Name)},
                  {"database", repo::DatabaseOf(t.Name)},
                  {"members", t.Manifest.Members.size()},
                  {"schema", schemaOf(t.Manifest.Schema)}};
  // The union and stripe keys appear just on the rows they apply to, so their absence is the sign
  // of a plain table.
  if (!t.Union.empty()) {
    row["union"] = t.Union;
    row["stripes"] = t.Stripes;
  }
  if (std::string of = lake::StripeOf(t.Name); !of.empty()) row["stripeOf"] = of;
  return row;
}

// What this node holds of a collection's members.
struct LocalCopy {
  int64_t local = 0, localBytes = 0, bytes = 0;
};

// A member without a file record adds 0 bytes but still counts as local when its blob is here.
// With members of 100 and 50 bytes and the first one held, the result is local 1, localBytes 100,
// bytes 150.
LocalCopy localCopyOf(repo::Repo& r, const lake::Manifest& m) {
  LocalCopy out;
  for (const auto& member : m.Members) {
    auto rec = r.FileRecord(member);
    const int64_t length = rec ? rec->Length : 0;
    out.bytes += length;
    if (r.HasBlob(member)) {
      ++out.local;
      out.localBytes += length;
    }
  }
  return out;
}

// A port as a count read it: above 0 and one a socket can have.
bool portOK(int64_t port) { return port > 0 && port <= 65535; }

}  // namespace

// Never fails: a listing error, an unknown name and a table without members all give zeros, so a
// caller must read Members == 0 as "nothing known here". The name may be bare or carry its ending,
// and the first match in the listing wins. Leaving byNode off skips the walk over the peers' blob
// records, which the query box does not need.
MemberCounts TableMemberCounts(Server& s, std::string_view name, bool byNode) {
  MemberCounts out;
  repo::Repo& r = *s.Repo;
  auto listed = lake::LocalTables(r);
  if (!listed) return out;
  const std::string asTable = std::string(name) + ".table", asColl = std::string(name) + std::string(kCollSuffix);
  // Points into the listing, so that must stay alive and unchanged for as long as found is used.
  const lake::Table* found = nullptr;
  for (const auto& t : *listed)
    if (t.Name == name || t.Name == asTable || t.Name == asColl) {
      found = &t;
      break;
    }
  if (!found || found->Manifest.Members.empty()) return out;
  const auto& members = found->Manifest.Members;
  out.Members = static_cast<int64_t>(members.size());
  for (const auto& m : members)
    if (r.HasBlob(m)) ++out.Here;
  if (!byNode) return out;
  // A set, since the walk tests the hash of each peer blob it is given. A node gets its entry at
  // its first match, so one that holds none of the members is absent from ByNode, not 0.
  const std::set<std::string> wanted(members.begin(), members.end());
  (void)r.EachPeerBlob([&](const std::string& node, const std::string& hash) {
    if (wanted.contains(hash)) ++out.ByNode[node];
  });
  return out;
}

void tablesRoute(Call& c) {
  repo::Repo& r = *c.Srv.Repo;
  json::Value tables = json::Value::array();
  // Filled while the tables are walked and read when the collections are listed, so that order
  // matters. The keys are names without the ending, as ListCollections is expected to give them.
  std::map<std::string, LocalCopy> copies;
  if (auto listed = lake::LocalTables(r)) {
    for (const auto& t : *listed) {
      if (t.Name.ends_with(kCollSuffix)) {
        copies[withoutSuffix(t.Name, kCollSuffix)] = localCopyOf(r, t.Manifest);
        continue;
      }
      // An alias is its target under another name; the target is listed.
      if (!t.Alias.empty()) continue;
      tables.push_back(tableRow(t));
    }
  }
  // These come from a list of their own and have no member count to show; "oversized" tells their
  // 0 from that of an empty table.
  for (const auto& o : lake::OversizedTables(r))
    tables.push_back(json::Value{{"name", o.Name},
                                 {"view", lake::ViewNameOf(o.Name)},
                                 {"database", repo::DatabaseOf(o.Name)},
                                 {"members", 0},
                                 {"oversized", true},
                                 {"manifestBytes", o.Bytes}});

  json::Value collections = json::Value::array();
  if (auto colls = docstore::ListCollections(r))
    for (const auto& ci : *colls) {
      if (IsReserved(ci.Name) && !ListedReserved(ci.Name)) continue;
      // A collection that the table listing did not have shows zeros for its local copy. Testing
      // first keeps the lookup from adding an entry.
      const LocalCopy copy = copies.contains(ci.Name) ? copies[ci.Name] : LocalCopy{};
      collections.push_back(json::Value{{"name", ci.Name},
                                        {"members", ci.Members},
                                        {"indexes", ci.Indexes.empty() ? json::Value::array() : json::Value(ci.Indexes)},
                                        {"local", copy.local},
                                        {"localBytes", copy.localBytes},
                                        {"bytes", copy.bytes},
                                        {"database", repo::DatabaseOf(ci.Name)}});
    }
  c.JSON(200, json::Value{
                  {"tables", std::move(tables)}, {"collections", std::move(collections)}, {"duckdb", !lake::DuckdbBinary().empty()}});
}

void tableHoldersRoute(Call& c) {
  Server& s = c.Srv;
  // "dht" false says this node cannot look holders up; an empty list with "dht" true says it
  // looked and found none.
  if (!s.TableHolders) return c.JSON(200, json::Value{{"holders", json::Value::array()}, {"dht", false}});
  const std::string name = c.Match.at(1);
  const MemberCounts counts = TableMemberCounts(s, name, true);
  json::Value rows = json::Value::array();
  std::set<std::string> shown;
  for (const auto& h : s.TableHolders(name)) {
    json::Value row{{"host", h.Host},   {"port", h.Port},   {"self", h.Self},
                    {"name", h.Name},   {"known", h.Known}, {"node_id", h.NodeID}};
    if (counts.Members > 0) {
      // -1 means that no count is known for this holder, unlike the 0 this node shows when it
      // holds none itself. With 5 members, a peer recorded with 3 reads 3 of 5 and an unrecorded
      // one -1 of 5. A holder without a node id is never looked up.
      int64_t held = -1;
      if (h.Self)
        held = counts.Here;
      else if (auto it = counts.ByNode.find(h.NodeID); !h.NodeID.empty() && it != counts.ByNode.end())
        held = it->second;
      row["members"] = held;
      row["of"] = counts.Members;
    }
    // Remembered so that the pass over known peers below does not list the same node twice.
    if (!h.NodeID.empty()) shown.insert(h.NodeID);
    rows.push_back(std::move(row));
  }
  // Known peers the catalogue records holding members, that the hook did
  // not name.
  if (counts.Members > 0)
    if (auto peers = s.Repo->KnownPeers(0))
      for (const auto& p : *peers) {
        auto it = counts.ByNode.find(p.NodeID);
        if (it == counts.ByNode.end() || it->second <= 0 || shown.contains(p.NodeID)) continue;
        shown.insert(p.NodeID);
        rows.push_back(json::Value{{"host", p.Host},
                                   {"port", p.Port},
                                   {"self", false},
                                   {"name", p.Name},
                                   {"known", true},
                                   {"node_id", p.NodeID},
                                   {"members", it->second},
                                   {"of", counts.Members}});
      }
  c.JSON(200, json::Value{{"holders", std::move(rows)}, {"dht", true}});
}

void holdersAddRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  const std::string host = TrimSpace(StrField(body, "host"));
  const int64_t port = IntField(body, "port");
  // The host is trimmed first, so one of blanks counts as missing. Bad input is a 400; what fails
  // afterwards is answered 200 with the error.
  if (host.empty() || !portOK(port)) return c.Error(400, "host and port required");
  if (!c.Srv.AddPeer) return c.Error(200, "this node has no DHT, so it cannot verify a holder");
  auto name = c.Srv.AddPeer(host, port);
  if (!name) return c.Error(200, name.error().Message());
  c.JSON(200, json::Value{{"ok", true}, {"name", *name}});
}

void replicateRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  const std::string table = TrimSpace(StrField(body, "table"));
  const std::string host = TrimSpace(StrField(body, "host"));
  const int64_t port = IntField(body, "port");
  constexpr std::string_view required = "table, host and port required";
  if (table.empty()) return c.Error(400, required);
  // No host and a port that reads 0 together mean this node. Half an address is not taken that
  // way: a port without a host, or a host without a port, falls through to the 400 below.
  if (host.empty() && port == 0) {
    if (!c.Srv.ReplicateHere) return c.Error(200, "this node cannot replicate to itself (no serve loop)");
    return c.JSON(200, json::Value{{"msg", c.Srv.ReplicateHere(table)}});
  }
  if (host.empty() || !portOK(port)) return c.Error(400, required);

  repo::Repo& r = *c.Srv.Repo;
  // The secure wire when the peer known at that host takes it.
  std::optional<sync::SecCfg> sec;
  // The first known peer with this host settles it. When none matches, or the peers cannot be
  // read, sec stays empty and the request is sent with that.
  if (auto peers = r.KnownPeers(0))
    for (const auto& p : *peers)
      if (p.Host == host) {
        sec = xfer::SecFor(r, p);
        break;
      }
  // The narrowing of the port is exact, as portOK has already held it to 1 through 65535. Any
  // failure gets the same "no answer" text as a normal message; its own error is not passed on.
  auto answer = sync::ReplicatePeer(host, static_cast<int>(port), r.Config.Library, table, kReplicateTimeout, sec);
  c.JSON(200, json::Value{{"msg", answer ? *answer : std::string("no answer (peer may be too old to support this)")}});
}

void offloadRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  const std::string table = TrimSpace(StrField(body, "table"));
  if (table.empty()) return c.Error(400, "table required");
  const auto keepField = body.find("keep");
  // The type test tells a count of 0 from no count: {"keep": 0} goes to Offload as 0, while a
  // missing keep or the string "10" gives 30.
  const int64_t keep = keepField != body.end() && keepField->is_number() ? IntField(body, "keep") : kDefaultKeep;
  const bool gc = BoolField(body, "gc");

  repo::Repo& r = *c.Srv.Repo;
  json::Value out;
  // Carries an offload's error out of the block below, so that the maintenance turn has ended
  // before the reply is written.
  std::string failure;
  {
    // One turn covers both the offload and the sweep, so the two run as one piece of maintenance.
    // If it is not held, the route answers busy before touching the table.
    MaintenanceTurn turn(c.Srv);
    if (!turn.Held()) return c.Error(200, MaintenanceBusy);
    auto [report, err] = lake::Offload(r, table, keep);
    if (err) {
      failure = err.Message();
    } else {
      out = json::Value{{"members", report.Members},
                        {"kept", report.Kept},
                        {"evicted", report.Evicted},
                        {"unverified", report.Unverified},
                        {"bytesFreed", report.BytesFreed}};
      if (gc) {
        // A sweep that fails is left out: the offload itself went through.
        auto [swept, gcErr] = lake::GCBlobs(r, true);
        // When the two keys are missing, no sweep was asked for or it failed; zeros mean that it
        // ran and removed nothing.
        if (!gcErr) {
          out["gcReclaimed"] = swept.Removed;
          out["gcBytes"] = swept.Bytes;
        }
      }
    }
  }
  if (!failure.empty()) return c.Error(200, failure);
  c.JSON(200, out);
}

}  // namespace quorl::ui
