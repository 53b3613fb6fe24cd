// Peer and network routes: the known peers with their addresses, versions
// and stale marks, asking a peer (or this node) to update, the reverse
// channels and dial-back verdicts, the operations that keep failing to reach
// somebody, and a manual sync with one peer or all of them.
//
// A failing peer shows up inside the reply ("msg", an entry's "error",
// "reachable": false), never as an HTTP error.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "engine/json/append.h"
#include "engine/hostres/hostres.h"
#include "engine/peersync/peersync.h"
#include "engine/sync/requests.h"
#include "engine/ui/peers/peers.h"
#include "engine/ui/reading/reading.h"
#include "engine/update/update.h"

namespace quorl::ui {

namespace b = quorl::base;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

namespace {

constexpr b::Duration kUpdateNowWait = 8s;
constexpr b::Duration kPingWait = 8s;
constexpr std::string_view kNoAnswer = "no answer (peer may be too old to support this)";

std::string hostPort(std::string_view host, int64_t port) {
  std::string out(host);
  out += ':';
  out += std::to_string(port);
  return out;
}

// A port a dial can take; anything else reads as none.
int64_t dialPort(int64_t p) { return p > 0 && p <= 65535 ? p : 0; }

// A stored mark as it is: an integer, or null for none.
void appendMark(std::string& out, const std::optional<int64_t>& mark) {
  if (!mark) out += "null"sv;
  else json::AppendInt(out, *mark);
}

// "host:port", quoted.
void appendCandidate(std::string& out, std::string& scratch, std::string_view host, int64_t port) {
  scratch.assign(host);
  scratch += ':';
  json::AppendInt(scratch, port);
  json::AppendQuoted(out, scratch);
}

// Hash and equality that let the stale-mark memo be searched by a view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The peer rows as JSON text, each row's keys in byte order. A thousand
// peers are a common list, so the text is written row by row as the store
// reads them instead of through a value tree; the escaping is the JSON
// writer's own.
std::string peersRows(Server& s) {
  const std::string latest = LatestRelease(s);
  std::string latestText;
  json::AppendQuoted(latestText, latest);
  // Peers share a few versions: each is compared with the newest once.
  std::unordered_map<std::string, bool, TextHash, std::equal_to<>> staleOf;
  std::string out = "[";  // the fixed pieces below are views: no length counted per row
  std::string candidate;
  auto st = s.Repo->EachKnownPeer([&](const repo::StoredPeer& p) -> b::Status {
    if (out.size() > 1) out += ',';
    out += R"({"host":)"sv;
    json::AppendQuoted(out, p.Host);
    out += R"(,"key_holder":)"sv;
    appendMark(out, p.KeyHolderMark);
    out += R"(,"last_seen":)"sv;
    json::AppendInt(out, p.LastSeen);
    out += R"(,"latest":)"sv;
    out += latestText;
    out += R"(,"name":)"sv;
    json::AppendQuoted(out, p.Name);
    out += R"(,"node_id":)"sv;
    json::AppendQuoted(out, p.NodeID);
    out += R"(,"port":)"sv;
    json::AppendInt(out, p.Port);
    out += R"(,"quic":[)"sv;
    if (p.QuicPort > 0) appendCandidate(out, candidate, p.Host, p.QuicPort);
    if (p.QuicPub > 0 && !p.QuicHost.empty()) {
      if (out.back() != '[') out += ',';
      appendCandidate(out, candidate, p.QuicHost, p.QuicPub);
    }
    out += R"(],"quic_ports":)"sv;
    json::AppendInt(out, p.QuicN);
    auto known = staleOf.find(p.Version);
    if (known == staleOf.end()) known = staleOf.emplace(p.Version, update::StaleAgainst(p.Version, latest)).first;
    out += known->second ? R"(,"stale":true)"sv : R"(,"stale":false)"sv;
    out += R"(,"version":)"sv;
    json::AppendQuoted(out, p.Version);
    out += R"(,"wire_tls":)"sv;
    appendMark(out, p.WireTlsMark);
    out += R"(,"xfer_port":)"sv;
    appendMark(out, p.XferPortMark);
    out += '}';
    return {};
  });
  if (!st) return "[]";
  out += ']';
  return out;
}

// The secure-wire settings for asking a peer that says it speaks the secure
// wire; none when it does not, the wire is switched off or the node's keys
// do not decode.
std::optional<sync::SecCfg> secureFor(Server& s, bool wireTLS, const std::string& nodeID) {
  if (!wireTLS) return std::nullopt;
  if (const char* env = std::getenv("QUORL_WIRE_TLS"); env && std::string_view(env) == "0") return std::nullopt;
  auto seed = b::HexDecode(s.Repo->Config.PrivateKey);
  auto pub = b::HexDecode(s.Repo->Config.PublicKey);
  if (!seed || !pub) return std::nullopt;
  return sync::SecCfg{.PrivSeed = std::move(*seed), .Pub = std::move(*pub), .ExpectNodeID = nodeID};
}

json::Value keeping(Server& s) {
  if (!s.Keeper) return nullptr;
  json::Value out = json::Value::array();
  for (auto& t : s.Keeper->Targets()) out.push_back(t);
  return out;
}

json::Value verdicts(Server& s) {
  json::Value out = json::Value::array();
  if (!s.Reachback) return out;
  for (const auto& [node, ok] : s.Reachback->Verdicts())  // std::map: node ids in byte order
    out.push_back(json::Value{{"node", node}, {"dialable", ok}});
  return out;
}

json::Value failures() {
  json::Value out = json::Value::array();
  for (const auto& f : sync::DialFailures())
    out.push_back(json::Value{{"op", f.Op}, {"peer", f.Peer}, {"error", f.Err}, {"count", f.N}});
  return out;
}

// What the console knows of the running node's public UDP mapping: the
// transport's own, else the node-state file of the library's directory
// (wherever the process was started).
std::string publicUDP(Server& s, const sync::Settings& set) {
  if (!set.QuicHost.empty() && set.QuicPubPort > 0) return hostPort(set.QuicHost, set.QuicPubPort);
  auto ns = hostres::ReadNodeState(std::filesystem::path(s.Repo->Root).parent_path().string());
  return ns ? ns->UDP : "";
}

}  // namespace

void peersRoute(Call& c) { c.JSONText(200, peersRows(c.Srv)); }

void updatePeerRoute(Call& c) {
  const json::Value body = c.JSONBody();
  const std::string host = StrField(body, "host");
  const int64_t port = dialPort(IntField(body, "port"));
  if (host.empty() || port == 0) return c.Error(400, "host and port required");
  auto tls = body.find("wire_tls");
  const bool wireTLS = tls != body.end() && tls->is_number() && tls->get<double>() == 1;
  Server& s = c.Srv;
  auto answer = sync::UpdateNowPeer(host, static_cast<int>(port), s.Repo->Config.Library, kUpdateNowWait,
                                    secureFor(s, wireTLS, StrField(body, "node_id")));
  c.JSON(200, json::Value{{"msg", answer ? *answer : std::string(kNoAnswer)}});
}

void updateSelfRoute(Call& c) {
  const std::string msg = c.Srv.UpdateSelf ? c.Srv.UpdateSelf() : "auto-update is not wired on this node";
  c.JSON(200, json::Value{{"msg", msg}});
}

void reverseRoute(Call& c) {
  Server& s = c.Srv;
  c.LongPoll();  // up to kPingWait per channel
  json::Value channels = json::Value::array();
  if (s.Reverse)
    for (const auto& id : s.Reverse->Peers()) {
      auto st = s.Reverse->PingReverse(id, kPingWait);
      json::Value ch{{"node", id}, {"reachable", bool(st)}};
      if (!st) ch["error"] = st.error().Message();
      channels.push_back(std::move(ch));
    }
  json::Value out = json::Value::object();
  out["channels"] = std::move(channels);
  out["keeping"] = keeping(s);
  out["verdicts"] = verdicts(s);
  c.JSON(200, out);
}

void reachabilityRoute(Call& c) {
  Server& s = c.Srv;
  const sync::Settings set = sync::CurrentSettings();
  json::Ordered self = json::Ordered::object();
  self["advertise"] = set.AdvertiseHost;
  if (std::string udp = publicUDP(s, set); !udp.empty()) self["public_udp"] = udp;
  self["quic_port"] = set.QuicPort;
  self["quic_ports"] = set.QuicPorts;
  const std::string latest = LatestRelease(s);
  json::Ordered channels = json::Ordered::array();
  if (s.Reverse)
    for (const auto& id : s.Reverse->Peers()) channels.push_back(json::Ordered{{"node", id}});
  const auto [quic, tcp] = sync::TransportCounts();
  // keys set in byte order
  json::Ordered out = json::Ordered::object();
  out["channels"] = std::move(channels);
  out["failures"] = json::RawOrdered(json::Write(failures()).value());
  out["keeping"] = json::RawOrdered(json::Write(keeping(s)).value());
  out["latest"] = latest;
  out["peers"] = json::RawOrdered(peersRows(s));
  out["self"] = std::move(self);
  out["self_stale"] = update::StaleAgainst(set.EngineVersion, latest);
  out["transport"] = json::Ordered{{"quic", quic}, {"tcp", tcp}};
  out["verdicts"] = json::RawOrdered(json::Write(verdicts(s)).value());
  c.JSON(200, out);
}

void unreachableRoute(Call& c) { c.JSON(200, json::Value{{"failures", failures()}}); }

namespace {

// A sync failure as the person reads it. A store that holds nothing yet
// takes its first catalog as a snapshot, which only a node whose id it
// knows may hand over: an address typed in, or a peer recorded without
// its id, cannot be that node, and the person has to bring one in.
std::string syncError(const base::Error& err) {
  if (!base::Is(err, sync::ErrSnapshotNeedsSecure)) return err.Message();
  return err.Message() +
         " — this node's library is still empty, and it takes its first catalog only from a node whose id it knows: "
         "join through an invite link from that node (Join), then sync";
}

}  // namespace

void syncRoute(Call& c) {
  Server& s = c.Srv;
  json::Value body = c.JSONBodyLoose();
  struct Target {
    std::string Host;
    int64_t Port;
    std::string Name;
    std::optional<repo::PeerInfo> Known;  // a known peer, dialled at each of its addresses
  };
  std::vector<Target> targets;
  const std::string host = TrimSpace(StrField(body, "host"));
  const int64_t port = dialPort(IntField(body, "port"));
  if (!host.empty() && port > 0) {
    targets.push_back({host, port, "", std::nullopt});
  } else if (auto peers = s.Repo->KnownPeers(0)) {
    for (const auto& p : *peers)
      if (dialPort(p.Port) > 0 && p.NodeID != s.Repo->Config.NodeID) targets.push_back({p.Host, p.Port, p.Name, p});
  }
  c.LongPoll();  // each peer as long as its rounds take
  json::Ordered synced = json::Ordered::array();
  for (const auto& t : targets) {
    peersync::Result res;
    base::Error err;
    if (t.Known) {
      // A recorded address may be stale (the peer moved to another port):
      // the addresses its hellos named are tried after it, and the one that
      // answers becomes the record.
      auto st = peersync::WithRankedDial(*s.Repo, *t.Known, [&](const std::string& h, int p) -> base::Status {
        std::tie(res, err) = peersync::Converge(s.Repo, h, p);
        if (err) return base::Fail(err);
        return base::Ok();
      });
      if (!st) err = st.error();
    } else {
      std::tie(res, err) = peersync::Converge(s.Repo, t.Host, static_cast<int>(t.Port));
    }
    json::Ordered e = json::Ordered::object();
    e["host"] = t.Host;
    e["port"] = t.Port;
    if (!t.Name.empty()) e["name"] = t.Name;
    e["sent"] = err ? 0 : res.Sent;
    e["received"] = err ? 0 : res.Received;
    if (err) e["error"] = syncError(err);
    synced.push_back(std::move(e));
  }
  json::Ordered out = json::Ordered::object();
  out["synced"] = std::move(synced);
  c.JSON(200, out);
}

}  // namespace quorl::ui
