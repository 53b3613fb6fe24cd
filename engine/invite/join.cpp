// Joins: a fresh (or reopened) store synced with the inviting node, a
// running node's store brought into contact by punching, and the inviting
// side's hand-over of a reply code to its own node.
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "engine/invite/internal.h"
#include "engine/invite/invite.h"
#include "engine/repo/repo.h"

namespace quorl::invite {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr b::Duration kLocalRequest = 15s;  // the local punch request, and each later round of finish
constexpr b::Duration kAfterPunch = 6s;     // pause after each punch request
constexpr b::Duration kPunchedRound = 10s;  // a round tried after a punch
constexpr b::Duration kReannounce = 45s;    // between two announcements at the rendezvous

std::mutex settingsMu;
JoinSettings settings;

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// The sync layer's settings a join installs, as they were before it: a
// join puts them back so that later dials never try its closed socket and
// later hellos never announce its dead port.
struct Installed {
  sync::QuicDialFn dial;
  int64_t listenPort = 0, quicPort = 0, pubPort = 0;
  std::string quicHost;

  static Installed Save() {
    Installed in;
    in.dial = sync::CurrentTransport().QuicDial;
    const sync::Settings s = sync::CurrentSettings();
    in.listenPort = s.ListenPort;
    in.quicPort = s.QuicPort;
    in.quicHost = s.QuicHost;
    in.pubPort = s.QuicPubPort;
    return in;
  }
  void Restore() const {
    sync::Transport t = sync::CurrentTransport();
    t.QuicDial = dial;
    sync::SetTransport(std::move(t));
    sync::Settings s = sync::CurrentSettings();
    s.ListenPort = listenPort;
    s.QuicPort = quicPort;
    s.QuicHost = quicHost;
    s.QuicPubPort = pubPort;
    sync::SetSettings(std::move(s));
  }
};

// The inviting node as a known peer, as the first round reported it.
void rememberInviter(repo::Repo& store, const Invite& inv, const sync::Result& r, const b::Log& log) {
  repo::PeerInfo p;
  p.NodeID = r.PeerNode;
  p.Host = inv.Host;
  p.Port = inv.Port;
  p.Name = r.PeerName;
  p.XferPort = r.PeerXferPort;
  p.KeyHolder = r.PeerKh;
  p.Version = r.PeerVersion;
  p.DhtPort = r.PeerDht;
  p.Res = r.PeerRes;
  p.QuicHost = r.PeerQuicHost;
  p.QuicPort = r.PeerQuicPort;
  p.QuicPub = r.PeerQuicPub;
  p.QuicN = r.PeerQuicN;
  p.WireTls = 1;
  // Without the record the node would not find its circle again; the
  // rounds themselves went through, so the join goes on and says so.
  if (auto st = store.RememberPeer(p); !st) log("could not record the inviting node as a known peer: %v", st.error());
}

const b::Error ErrOtherNode = b::Error::New("the node that answered is not the one in the link");

// Takes one successful round into the result: the answering node checked,
// the sums, the names and, in round 1, the known-peer record.
b::Error take(JoinResult& res, repo::Repo& store, const sync::Result& r, const Invite& inv, const b::Log& log) {
  if (!r.PeerNode.empty() && r.PeerNode != inv.NodeID) return ErrOtherNode;
  ++res.Rounds;
  tell(res, r, log);
  res.Sent += r.Sent;
  res.Recv += r.Received;
  res.PeerName = r.PeerName;
  res.PeerNode = r.PeerNode;
  if (res.Rounds == 1 && !r.PeerNode.empty()) rememberInviter(store, inv, r, log);
  return {};
}

bool movedNothing(const sync::Result& r) { return r.Sent == 0 && r.Received == 0; }

b::Result<sync::Result> round(const Invite& inv, const Credentials& cred, b::Duration timeout) {
  return sync::SyncWithSecure(inv.Host, inv.Port, inv.Library, *cred.Local, timeout, cred.Sec, cred.ID);
}

}  // namespace

void SetJoinSettings(JoinSettings s) {
  std::lock_guard lk(settingsMu);
  settings = std::move(s);
}

JoinSettings CurrentJoinSettings() {
  std::lock_guard lk(settingsMu);
  return settings;
}

// ------------------------------------------------------------- reporting

std::string human(int64_t n) {
  const double v = static_cast<double>(n);
  if (n >= (int64_t{1} << 40)) return b::Sprintf("%.1f TB", v / double(int64_t{1} << 40));
  if (n >= (int64_t{1} << 30)) return b::Sprintf("%.1f GB", v / double(int64_t{1} << 30));
  if (n >= (int64_t{1} << 20)) return b::Sprintf("%.1f MB", v / double(int64_t{1} << 20));
  if (n < 1024) return b::Sprintf("%d B", n);
  return b::Sprintf("%.0f KB", v / 1024.0);
}

std::string ShapeLine(const bencode::Dict& shape) {
  if (shape.empty()) return {};
  auto num = [&](std::string_view key) -> int64_t {
    auto it = shape.find(key);
    if (it == shape.end()) return 0;
    if (const auto* i = it->second.Int()) return *i;
    return 0;
  };
  return b::Sprintf("%d files (%s of data, fetched only on request), %d tables, %d collections; catalog %d ops (%s)",
                    num("files"), human(num("bytes")), num("tables"), num("collections"), num("ops"),
                    human(num("catalog_bytes")));
}

void tell(JoinResult& res, const sync::Result& r, const b::Log& log) {
  if (res.Shape.empty() && !r.Shape.empty()) {
    res.Shape = r.Shape;
    log("library: %s", ShapeLine(r.Shape));
  }
  if (res.SnapshotFiles == 0 && r.SnapshotFiles > 0) {
    res.SnapshotFiles = r.SnapshotFiles;
    log("took the catalog as a snapshot of %d file(s); the history behind it was not copied", r.SnapshotFiles);
  }
}

// ------------------------------------------------------------ own mapping

std::string ownUDP() {
  const sync::Settings s = sync::CurrentSettings();
  if (s.QuicHost.empty() || s.QuicPubPort == 0) return {};
  return joinHostPort(s.QuicHost, std::to_string(s.QuicPubPort));
}

// The join's own UDP endpoint, installed as the sync layer's QUIC dialler
// for the join's rounds. It lives only as long as the join, so its port and
// its public mapping are not put into the hellos: the inviting node would
// keep a record of an address where nothing answers once the join ends.
b::Result<std::shared_ptr<qtransport::Endpoint>> openJoinEndpoint(int port) {
  auto opened = qtransport::Endpoint::Listen(port);
  if (!opened && port != 0) opened = qtransport::Endpoint::Listen(0);
  if (!opened) return b::Fail(opened.error());
  std::shared_ptr<qtransport::Endpoint> ep = std::move(*opened);

  sync::Transport t = sync::CurrentTransport();
  // A losing QUIC attempt may end after its dial returned: it keeps the
  // endpoint alive (closed by then, so it fails at once).
  t.QuicDial = [ep](const b::Context& ctx, const std::string& addr) { return ep->Dial(ctx, addr); };
  sync::SetTransport(std::move(t));
  return ep;
}

bool meetAnnounce(Rendezvous* rv, const b::Log& log, const Invite& inv) {
  if (!rv) return false;
  const std::string own = ownUDP();
  if (inv.Secret.empty() || own.empty()) return false;
  if (auto st = rv->Announce(inv.Secret, own); !st) {
    log("could not announce this node at %s (%v)", rv->Name(), st.error());
    return false;
  }
  log("announced this node at %s; your friend's node punches toward it on its own", rv->Name());
  return true;
}

// ------------------------------------------------------------------ Join

std::pair<JoinResult, b::Error> Join(const std::string& dir, const std::string& nodeName, const b::Log& log,
                                     const Invite& inv, int64_t wirePort) {
  const JoinSettings set = CurrentJoinSettings();
  JoinResult res;
  std::shared_ptr<repo::Repo> store;
  const fs::path quorl = fs::path(dir) / ".quorl";
  std::error_code ec;
  const fs::file_type there = fs::symlink_status(quorl, ec).type();
  if (there == fs::file_type::none) return {res, b::SysError("stat", quorl.string(), ec.value())};
  if (there != fs::file_type::not_found) {
    auto opened = repo::Repo::Open(dir, log);
    if (!opened) return {res, opened.error()};
    store = *opened;
    if (store->Config.Library != inv.Library) {
      const std::string held = store->Config.Library;
      (void)store->Close();
      return {res, b::Errorf("this directory holds library %q; the link is for %q \u2014 run join in a fresh "
                             "directory (one library per circle)",
                             held, inv.Library)};
    }
  } else {
    const std::string name = nodeName.empty() ? hostName() : nodeName;
    auto made = repo::Repo::Init(dir, inv.Library, name, log);
    if (!made) {
      // Whatever a failed start left would open as a library next time.
      std::error_code rmErr;
      fs::remove_all(quorl, rmErr);
      return {res, b::Errorf("initialising the library here: %w", made.error())};
    }
    store = *made;
    res.Initialised = true;
    log("initialised library %q here as node %s", inv.Library, store->Config.NodeName);
  }

  const Installed before = Installed::Save();
  std::shared_ptr<qtransport::Endpoint> ep;
  b::Error err;
  // Every way out: settings back, then the endpoint, then the store, then
  // (after a failure) the store this join made.
  struct Cleanup {
    const Installed& before;
    std::shared_ptr<qtransport::Endpoint>& ep;
    std::shared_ptr<repo::Repo>& store;
    const JoinResult& res;
    const b::Error& err;
    const fs::path& quorl;
    const b::Log& log;
    ~Cleanup() {
      before.Restore();
      if (ep) (void)ep->Close();
      if (auto st = store->Close(); !st) log("closing the library after the join: %v", st.error());
      if (err && res.Initialised) {
        std::error_code rmErr;
        fs::remove_all(quorl, rmErr);
        if (rmErr) log("could not remove the unjoined library at %s: %v", quorl.string(), rmErr.message());
      }
    }
  } cleanup{before, ep, store, res, err, quorl, log};

  if (auto got = openJoinEndpoint(set.ListenPort); got) {
    ep = *got;
  } else {
    log("no QUIC endpoint for the join (%v); joining over TCP", got.error());
  }
  const Credentials cred = credentials(store, inv);
  {
    sync::Settings s = sync::CurrentSettings();
    // The port the inviting node is to dial this one at: the wire port
    // the node will listen on, never the QUIC endpoint's UDP port.
    s.ListenPort = wirePort;
    sync::SetSettings(std::move(s));
  }

  for (int64_t n = 1; n <= set.MaxRounds; ++n) {
    auto r = round(inv, cred, set.DialTimeout);
    if (!r) {
      err = n == 1 ? b::Errorf("reaching %s:%d: %w", inv.Host, inv.Port, r.error()) : r.error();
      return {res, err};
    }
    if (auto bad = take(res, *store, *r, inv, log)) {
      err = bad;
      return {res, err};
    }
    if (movedNothing(*r)) break;
  }
  return {res, err};
}

// ----------------------------------------------------------- JoinRunning

std::pair<JoinResult, b::Error> finish(const std::shared_ptr<repo::Repo>& store, const sync::Result& first,
                                       const Credentials& cred, const b::Log& log, const Invite& inv,
                                       JoinResult res) {
  const int64_t maxRounds = CurrentJoinSettings().MaxRounds;
  sync::Result r = first;
  for (;;) {
    if (auto bad = take(res, *store, r, inv, log)) return {res, bad};
    if (movedNothing(r) || res.Rounds >= maxRounds) return {res, {}};
    auto next = round(inv, cred, kLocalRequest);
    if (!next) return {res, next.error()};
    r = std::move(*next);
  }
}

std::pair<JoinResult, b::Error> JoinRunning(const std::shared_ptr<repo::Repo>& store, int wirePort,
                                            const b::Log& log, const ReplyFn& onReply, Rendezvous* rv,
                                            const Invite& inv) {
  const JoinSettings set = CurrentJoinSettings();
  JoinResult res;
  const repo::Config& cfg = store->Config;
  if (cfg.Library != inv.Library)
    return {res, b::Errorf("this node holds library %q; the link is for %q \u2014 one library per circle, so join "
                           "from a node in that library",
                           cfg.Library, inv.Library)};
  if (inv.NodeID == cfg.NodeID) return {res, b::Errorf("that link is this node's own")};

  const std::string tcp = stream::JoinHostPort(inv.Host, inv.Port);
  if (!inv.UDP.empty()) {
    sync::RememberQUIC(tcp, {inv.UDP});
    sync::RememberNode(tcp, inv.NodeID);
  }
  const Credentials cred = credentials(store, inv);

  auto first = round(inv, cred, set.DialTimeout);
  if (first) {
    log("reached %s", tcp);
    return finish(store, *first, cred, log, inv, res);
  }
  if (inv.UDP.empty()) return {res, b::Errorf("reaching %s: %w", tcp, first.error())};
  log("could not reach %s directly (%v) \u2014 punching through", tcp, first.error());
  const sync::Settings own = sync::CurrentSettings();
  if (own.QuicHost.empty() || own.QuicPubPort == 0)
    return {res, b::Errorf("this node has no public UDP address to punch from (no STUN answer yet, or a symmetric "
                           "NAT) \u2014 use Tailscale, or have your friend forward a port")};

  const uint32_t token = punchToken(inv);
  const std::string code =
      FormatReply({joinHostPort(own.QuicHost, std::to_string(own.QuicPubPort)), cfg.NodeID, token});
  const bool announced = meetAnnounce(rv, log, inv);
  b::SteadyTime lastAnnounce = std::chrono::steady_clock::now();
  if (onReply) onReply(code);
  const b::SteadyTime shown = std::chrono::steady_clock::now();
  const bencode::Dict ask = sync::ConnectMessage(inv.NodeID, {inv.UDP}, token);

  while (std::chrono::steady_clock::now() - shown < set.PunchWindow) {
    if (announced && std::chrono::steady_clock::now() - lastAnnounce > kReannounce) {
      (void)rv->Announce(inv.Secret, ownUDP());
      lastAnnounce = std::chrono::steady_clock::now();
    }
    // The local node punches from its own endpoint; a refusal or no answer
    // is tried again after the pause.
    (void)sync::RequestOnce("127.0.0.1", wirePort, inv.Library, ask, kLocalRequest);
    (void)b::Context::Background().Sleep(kAfterPunch);
    if (auto r = round(inv, cred, kPunchedRound)) {
      log("punched through to %s", inv.UDP);
      return finish(store, *r, cred, log, inv, res);
    }
  }
  return {res, b::Errorf("gave up after %s: no punch came back \u2014 did your friend accept the reply code while "
                         "this was waiting?",
                         set.PunchWindow)};
}

// ---------------------------------------------------------------- Accept

std::pair<Reply, b::Error> Accept(std::string_view code, int wirePort, std::string_view library,
                                  const sync::Identity& id) {
  (void)id;  // the request travels before any hello, so it names no one
  auto parsed = ParseReply(code);
  if (!parsed) return {Reply{}, b::Errorf("that is not a reply code: %w", parsed.error())};
  const Reply rep = *parsed;
  if (wirePort <= 0) return {rep, b::Errorf("no node is running here to punch with")};
  auto ans = sync::RequestOnce("127.0.0.1", wirePort, library, sync::ConnectMessage(rep.NodeID, {rep.Addr}, rep.Token),
                               kLocalRequest);
  if (!ans) return {rep, b::Errorf("asking the node to punch: %w", ans.error())};
  if (std::string why = sync::TextOf(*ans, "error"); !why.empty())
    return {rep, b::Errorf("the node refused to punch: %s", why)};
  return {rep, {}};
}

}  // namespace quorl::invite
