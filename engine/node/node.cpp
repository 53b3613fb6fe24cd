#include "engine/node/node.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/base/threads.h"
#include "engine/channels/channels.h"
#include "engine/embed/embed.h"
#include "engine/lake/duck.h"
#include "engine/logring/logring.h"
#include "engine/node/internal.h"
#include "engine/peersync/peersync.h"
#include "engine/stream/stream.h"
#include "engine/sync/requests.h"
#include "engine/xfer/xfer.h"

namespace quorl::node {

namespace b = quorl::base;
namespace fs = std::filesystem;

namespace {

constexpr b::Duration kDefaultSyncEvery = std::chrono::seconds(15);
constexpr b::Duration kDefaultFollowEvery = std::chrono::seconds(60);
constexpr b::Duration kLoopWait = std::chrono::seconds(5);

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

b::Bytes keyBytes(const std::string& hex) {
  auto d = b::HexDecode(hex);
  return d ? *d : b::Bytes{};
}

// The store of an absolute directory: the enclosing one when `.quorl` is
// there, else a new one as the configuration asks. A join tells the
// inviting node the wire port this node will listen on; a node started on
// any port binds one now, so that it can, and keeps it bound in *bound for
// the sync server.
b::Result<std::shared_ptr<repo::Repo>> openStore(const std::string& dir, Config& cfg,
                                                 std::unique_ptr<stream::Listener>* bound) {
  std::error_code ec;
  if (fs::symlink_status(fs::path(dir) / ".quorl", ec).type() != fs::file_type::not_found && !ec)
    return repo::Repo::Open(dir, cfg.Log);
  const std::string name = cfg.Name.empty() ? hostName() : cfg.Name;
  fs::create_directories(dir, ec);
  if (ec) return b::Fail(b::SysError("mkdir", dir, ec.value()));
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (cfg.Join.empty()) {
    if (cfg.Library.empty())
      return b::Failf("node.Start: %s holds no library yet: set Library to make one, or Join to join one", dir);
    return repo::Repo::Init(dir, cfg.Library, name, cfg.Log);
  }
  auto library = internal::LinkLibrary(cfg.Join);
  if (!library) return b::Failf("node.Start: Join: %w", library.error());
  int64_t wirePort = 0;
  if (cfg.Listen != Off && !cfg.NoTCP) {
    if (cfg.Listen <= 0) {
      auto ln = stream::ListenTCP(":0");
      if (!ln) return b::Failf("node.Start: the sync server could not listen on port 0: %w", ln.error());
      cfg.Listen = (*ln)->Port();
      *bound = std::move(*ln);
    }
    wirePort = cfg.Listen;
  }
  if (auto st = internal::JoinLibrary(dir, name, cfg.Log, cfg.Join, wirePort); !st)
    return b::Failf("node.Start: joining %q: %w", *library, st.error());
  return repo::Repo::Open(dir, cfg.Log);
}

}  // namespace

struct Node::State {
  Config cfg;
  std::shared_ptr<repo::Repo> repo;
  sync::PeerPtr local;  // the store's adapter as the sync layer sees it
  std::shared_ptr<xfer::SeedResolver> resolver;
  std::unique_ptr<sync::Server> srv;
  std::unique_ptr<stream::Listener> bound;  // the wire port a join announced, held for srv
  node::APIServer api;
  b::Context ctx;
  b::Context::CancelFn cancel;
  int64_t syncPort = 0;
  bool ownRepo = false;
  std::string libDir;  // the parent of the store's .quorl directory

  std::shared_ptr<channels::Hub> hub;  // none: channels are off
  b::Task delivering;                  // runs the hub's delivery
  b::Task serving;     // runs the sync server's Serve
  b::Task apiServing;  // runs the console's Serve
  int64_t apiPort = 0;

  // Loop tasks and sync passes still running; Stop waits for them.
  std::mutex mu;
  std::condition_variable cv;
  int busy = 0;
  bool stopped = false;
  // The loops' threads: joined by a stop they finished in time, else when
  // the last holder of this state lets go.
  b::ThreadSet loops;

  // Counts one piece of work for Stop to wait for; false once stopping.
  bool enter() {
    std::lock_guard lk(mu);
    if (ctx.Done()) return false;
    ++busy;
    return true;
  }
  void leave() {
    std::lock_guard lk(mu);
    --busy;
    cv.notify_all();
  }

  void buildSync();
  b::Status listenSync();
  void startChannels();
  void runChannels();
  b::Status startAPI();
  void startLoops(const std::shared_ptr<State>& self);
  void startWarm(const std::shared_ptr<State>& self);
  std::vector<Node::PeerSync> sync(const std::function<bool(const std::string&)>& dial = {},
                                   const Node::PeerPick& pick = {});
};

void Node::State::buildSync() {
  if (cfg.Listen == Off) return;
  auto s = std::make_unique<sync::Server>();
  const repo::Config& c = repo->Config;
  s->Library = c.Library;
  s->Identity.NodeID = c.NodeID;
  s->Identity.NodeName = c.NodeName;
  s->Identity.KeyHolder = !repo->EncryptionKey().empty();
  s->Local = local;
  s->Port = static_cast<int>(cfg.Listen);
  repo::Peer adapter{repo};
  s->Blobs = [adapter] { return adapter.LocalBlobHashes(); };
  s->BlobsDigest = [adapter] { return adapter.LocalBlobDigest(); };
  s->PrivSeed = keyBytes(c.PrivateKey);
  s->Pub = keyBytes(c.PublicKey);
  s->Log = cfg.Log;
  resolver = xfer::NewSeedResolver(repo);
  s->ResolveFile = [r = resolver](const sync::InfoHash& ih) { return r->Resolve(ih); };

  std::weak_ptr<repo::Repo> weak = repo;
  // Asked for every secure connection, a flood of strangers' included.
  s->SeedAllowedID = [weak](const std::string& id) {
    auto r = weak.lock();
    if (!r) return false;
    auto known = r->KnowsPeer(id);
    return known && *known;
  };
  s->SeedAllowed = [weak](const std::string& remote) {
    if (remote.empty()) return false;
    auto hp = stream::SplitHostPort(remote);
    const std::string host = hp ? hp->first : remote;
    if (host == "127.0.0.1" || host == "::1") return true;
    auto r = weak.lock();
    if (!r) return false;
    auto peers = r->KnownPeers(0);
    if (!peers) return false;
    for (const auto& p : *peers)
      if (p.Host == host) return true;
    return false;
  };
  s->OnServed = [weak](const std::string& nodeID) {
    if (auto r = weak.lock()) (void)r->NoteServed(nodeID);
  };
  s->OnHello = [weak, self = c.NodeID](const sync::HelloInfo& h) {
    if (h.NodeID.empty() || h.NodeID == self) return;
    int64_t port = h.ListenPort;
    if (port == 0) port = h.Port;
    if (port == 0 && h.AddrPort > 0) port = h.AddrPort;
    if (port == 0) return;
    auto r = weak.lock();
    if (!r) return;
    repo::PeerInfo p;
    p.NodeID = h.NodeID;
    p.Host = h.Host;
    p.Port = port;
    p.Name = h.Name;
    p.XferPort = h.XferPort;
    p.WireTls = h.Tls;
    p.KeyHolder = h.Kh;
    p.Version = h.Version;
    p.DhtPort = h.DhtPort;
    p.Res = h.Res;
    p.QuicHost = h.QuicHost;
    p.QuicPort = h.QuicPort;
    p.QuicPub = h.QuicPub;
    p.QuicN = h.QuicN;
    (void)r->RememberPeer(p);
  };
  srv = std::move(s);
}

b::Status Node::State::listenSync() {
  if (!srv || cfg.NoTCP) return b::Ok();
  const int64_t port = cfg.Listen < 0 ? 0 : cfg.Listen;
  srv->Port = static_cast<int>(port);
  if (bound && bound->Port() == port) srv->Bound = std::move(bound);
  bound.reset();
  if (auto st = srv->Listen(); !st)
    return b::Failf("node.Start: the sync server could not listen on port %d: %w", port, st.error());
  syncPort = srv->Port;
  // Every hello of this node's rounds tells the peer where to dial back.
  sync::SetListenPortOf(repo->Config.NodeID, syncPort);
  serving = b::Task([this] {
    if (auto st = srv->Serve(); !st) cfg.Log("sync server stopped: %v", st.error());
  });
  return b::Ok();
}

void Node::State::startChannels() {
  if (cfg.NoChannels) return;
  if (b::EnvString("QUORL_WIRE_TLS") == "0") return;
  if (keyBytes(repo->Config.PrivateKey).empty() || keyBytes(repo->Config.PublicKey).empty()) {
    cfg.Log("channels need this library's keys; they are off");
    return;
  }
  hub = channels::Hub::New(repo, cfg.Log);
  internal::UseChannels(ctx, repo, hub, cfg.Log);
  if (!srv) return;
  // The sync server hands over the node id the connection's secure wire
  // proved (it refuses channel requests without one): mail is taken only
  // as from that node, and the hub admits only the nodes a channel names.
  std::weak_ptr<channels::Hub> weak = hub;
  srv->OnChanPut = [weak](const std::string& node, const std::string& channel, const std::string& msgs) {
    auto h = weak.lock();
    if (!h) return sync::ChanPutAnswer{"", "this node does not serve channels", ""};
    auto a = h->ServePut(node, channel, msgs);
    // The hub lives until its readers are woken, after the answer.
    auto hold = a.Woken ? std::make_shared<std::pair<std::shared_ptr<channels::Hub>, std::shared_ptr<void>>>(
                              h, std::move(a.Woken))
                        : nullptr;
    return sync::ChanPutAnswer{std::move(a.Text), std::move(a.Err), std::move(a.Refused), std::move(hold)};
  };
  srv->OnChanWait = [weak](const std::string& node, const std::string& channel, int64_t after, int64_t waitMs) {
    auto h = weak.lock();
    if (!h) return sync::ChanWaitAnswer{"", "this node does not serve channels"};
    auto a = h->ServeWait(node, channel, after, waitMs);
    return sync::ChanWaitAnswer{std::move(a.Text), std::move(a.Err)};
  };
  srv->OnChanRefused = [weak](const std::string& node, const std::string& channel, const std::string& refused) {
    if (auto h = weak.lock()) h->ServeRefused(node, channel, refused);
  };
}

void Node::State::runChannels() {
  if (!hub) return;
  channels::Dialer d;
  d.Library = repo->Config.Library;
  d.ID.NodeID = repo->Config.NodeID;
  d.ID.NodeName = repo->Config.NodeName;
  d.Sec = [weak = std::weak_ptr<repo::Repo>(repo)](const std::string& peer) -> std::optional<sync::SecCfg> {
    auto r = weak.lock();
    if (!r) return std::nullopt;
    return xfer::SecForNodeID(*r, peer);
  };
  delivering = b::Task([h = hub, c = ctx, d = std::move(d)] { h->Run(c, d); });
}

b::Status Node::State::startAPI() {
  api.Repo = repo;
  api.Log = cfg.Log;
  api.WirePort = syncPort;
  api.Channels = hub;
  // The console starts with the node: its uptime is the node's.
  api.Started = std::chrono::system_clock::now();
  // What the console announces when it pushes a blob or names the library
  // in an invite link: the same identity the sync server shows its peers.
  const repo::Config& c = repo->Config;
  api.Library = c.Library;
  api.Identity.NodeID = c.NodeID;
  api.Identity.NodeName = c.NodeName;
  api.Identity.KeyHolder = !repo->EncryptionKey().empty();
  api.Identity.Version = sync::CurrentSettings().EngineVersion;
  // The console's "replicate here" is Replicate: the lake's member fetch.
  api.ReplicateHere = [r = repo](const std::string& table) {
    auto got = internal::FetchMissingMembers(*r, table);
    if (!got) return b::Sprintf("replicating %s: %v", table, got.error());
    return b::Sprintf("replicated %s: %d of %d missing member(s) fetched", table, got->first, got->second);
  };
  // The query box's runs across nodes are distributed SQL's own.
  api.ScatterRun = internal::ScatterRun;
  if (cfg.TuneAPI) cfg.TuneAPI(api);
  // The password safe runs with the console off: no socket, no thread.
  if (cfg.API == Off) return b::Ok();
  const std::string bind = cfg.APIBind.empty() ? std::string("127.0.0.1") : cfg.APIBind;
  const int64_t port = cfg.API < 0 ? 0 : cfg.API;
  if (auto st = api.Bind(bind, port); !st) {
    const std::string where = (bind.find(':') != std::string::npos ? "[" + bind + "]" : bind) + ":" +
                              std::to_string(port);
    return b::Failf("node.Start: the API could not listen on %s: %w", where, st.error());
  }
  apiPort = api.Port();
  apiServing = b::Task([this] {
    if (auto st = api.Serve(); !st) cfg.Log("api stopped: %v", st.error());
  });
  return b::Ok();
}

// The decisions' warm-up may wait a minute for an embedder to load, and a
// stop does not wait for it: it reads the store only while counted as busy
// (so the store is open while it reads), then keeps nothing of the node but
// its context and log function.
void Node::State::startWarm(const std::shared_ptr<State>& self) {
  // Its thread is the process's to join: an embedder that loads ends with
  // the node's sidecars, and the warm-up with the node's context.
  b::ProcessThreads().Go([self = self, ctx = ctx, log = cfg.Log]() mutable {
    if (!self->enter()) return;
    auto steps = internal::DecisionWarmSteps(*self->repo);
    self->leave();
    self.reset();
    internal::WarmDecisions(steps, log, ctx);
  });
}

void Node::State::startLoops(const std::shared_ptr<State>& self) {
  if (cfg.SyncEvery >= b::Duration::zero() && enter()) {
    const b::Duration every = cfg.SyncEvery == b::Duration::zero() ? kDefaultSyncEvery : cfg.SyncEvery;
    loops.Go([self, every] {
      while (self->ctx.Sleep(every)) self->sync();
      self->leave();
    });
  }
  if (cfg.FollowEvery >= b::Duration::zero() && !internal::Followed(*repo).empty() && enter()) {
    const b::Duration every = cfg.FollowEvery == b::Duration::zero() ? kDefaultFollowEvery : cfg.FollowEvery;
    loops.Go([self, every] {
      while (self->ctx.Sleep(every)) internal::FollowTickWithin(self->ctx, *self->repo, self->cfg.Log);
      self->leave();
    });
  }
}

std::vector<Node::PeerSync> Node::State::sync(const std::function<bool(const std::string&)>& dial,
                                              const Node::PeerPick& pick) {
  std::vector<Node::PeerSync> out;
  if (!enter()) return out;
  struct Leave {
    State* s;
    ~Leave() { s->leave(); }
  } leaving{this};
  auto peers = repo->KnownPeers(pick ? 0 : 8);
  if (!peers) return out;
  if (pick) *peers = pick(std::move(*peers));
  for (const auto& p : *peers) {
    if (ctx.Done()) return out;
    if (p.Host.empty() || p.Port == 0) continue;
    if (dial && !dial(p.NodeID)) continue;
    int64_t sent = 0, got = 0;
    auto st = peersync::WithRankedDial(*repo, p, [&](const std::string& host, int port) -> b::Status {
      sent = 0, got = 0;
      std::string answered;
      if (cfg.Converge) {
        auto [res, err] = peersync::ConvergeWithin(ctx, repo, host, port, "");
        if (err) return b::Fail(err);
        sent = res.Sent;
        got = res.Received;
        answered = res.PeerNode;
      } else {
        auto res = peersync::Once(repo, *local, host, port);
        if (!res) return b::Fail(res.error());
        sent = res->Sent;
        got = res->Received;
        answered = res->PeerNode;
      }
      if (!p.NodeID.empty() && !answered.empty() && answered != p.NodeID)
        return b::Failf("answered by a different node (%s\u2026 not %s\u2026)", answered.substr(0, 10),
                        p.NodeID.substr(0, 10));
      if (sent > 0 || got > 0) cfg.Log("sync %s:%d: sent %d, got %d", host, port, sent, got);
      return b::Ok();
    });
    if (!st) cfg.Log("sync with %s: %v", p.Name, st.error());
    out.push_back({p.NodeID, p.Name, sent, got, st ? b::Error() : st.error()});
  }
  return out;
}

Node::Node(std::shared_ptr<State> s) : s_(std::move(s)) {}

Node::~Node() { (void)Stop(); }

b::Result<std::unique_ptr<Node>> Node::Start(Config cfg) {
  // Before the store, the decisions or the server start a thread: the
  // allocator keeps an arena limit only when it is set before threads have
  // asked for arenas, so the first Serve's call came too late for it.
  sync::FitProcessToCrowds();
  // Every line the node and what it starts write also lands in the process's
  // log ring, where the console polls for it; an embedder without a log of
  // its own still leaves its lines there.
  cfg.Log = logring::Into(std::move(cfg.Log));
  // Before anything is opened: writes of this process get their vectors.
  internal::InitDecisions();
  auto s = std::make_shared<State>();
  if (!cfg.Repo) {
    if (cfg.Dir.empty()) return b::Failf("node.Start: Dir or Repo is required");
    std::error_code ec;
    const fs::path abs = fs::absolute(cfg.Dir, ec);
    if (ec) return b::Fail(b::SysError("abs", cfg.Dir, ec.value()));
    cfg.Dir = abs.lexically_normal().string();
    auto r = openStore(cfg.Dir, cfg, &s->bound);
    if (!r) return b::Fail(r.error());
    s->repo = *r;
    s->ownRepo = true;
  } else {
    s->repo = cfg.Repo;
  }
  s->cfg = std::move(cfg);
  s->libDir = fs::path(s->repo->Root).parent_path().string();
  s->local = sync::WrapPeer(repo::Peer{s->repo});
  std::tie(s->ctx, s->cancel) = b::Context::WithCancel(b::Context::Background());

  s->buildSync();
  s->startChannels();
  if (s->srv && s->cfg.Tune) s->cfg.Tune(*s->srv);
  if (auto st = s->listenSync(); !st) {
    s->cancel();
    internal::EndChannels(*s->repo);
    s->srv.reset();
    if (s->ownRepo) (void)s->repo->Close();
    return b::Fail(st.error());
  }
  std::unique_ptr<Node> n(new Node(s));
  if (auto st = s->startAPI(); !st) {
    (void)n->Stop();
    return b::Fail(st.error());
  }
  for (const auto& name : s->cfg.Follow) {
    if (auto st = internal::SetFollow(*s->repo, name, true); !st) {
      (void)n->Stop();
      return b::Failf("node.Start: following %q: %w", name, st.error());
    }
  }
  s->startLoops(s);
  s->runChannels();
  s->startWarm(s);
  const repo::Config& c = s->repo->Config;
  s->cfg.Log("node %s of library %q is up (sync %s, api %s)", c.NodeName, c.Library,
             s->syncPort > 0 ? std::to_string(s->syncPort) : std::string("off"),
             s->apiPort > 0 ? std::to_string(s->apiPort) : std::string("off"));
  return n;
}

const std::shared_ptr<repo::Repo>& Node::Repo() const { return s_->repo; }
std::shared_ptr<ChannelHub> Node::Channels() const { return s_->hub; }
sync::Server* Node::Server() const { return s_->srv.get(); }
node::APIServer& Node::APIServer() { return s_->api; }
HTTPHandler Node::API() { return s_->api.Handler(); }
std::string Node::Addr() const { return s_->api.APIBase(); }
int64_t Node::Port() const { return s_->syncPort; }

b::Result<std::pair<int64_t, int64_t>> Node::Replicate(std::string_view table) {
  return internal::FetchMissingMembers(*s_->repo, table);
}

b::Result<std::string> Node::Invite(std::string_view host) {
  const repo::Config& c = s_->repo->Config;
  return internal::MakeLink(s_->libDir, host, c.Library, c.NodeID, s_->syncPort);
}

void Node::Sync() { (void)s_->sync(); }

std::vector<Node::PeerSync> Node::SyncReport(const std::function<bool(const std::string&)>& dial,
                                             const PeerPick& pick) {
  return s_->sync(dial, pick);
}

b::Status Node::Stop(const b::Context&) {
  State& s = *s_;
  {
    std::lock_guard lk(s.mu);
    if (s.stopped) return b::Ok();
    s.stopped = true;
  }
  // The console first: it reads the store, and its connections end within
  // ShutdownGrace whatever the context allows.
  s.api.Shutdown();
  s.apiServing.Join();
  s.cancel();
  bool loopsDone = false;
  {
    std::unique_lock lk(s.mu);
    loopsDone = s.cv.wait_for(lk, kLoopWait, [&] { return s.busy == 0; });
    if (!loopsDone) s.cfg.Log("stop: a loop did not finish in five seconds");
  }
  // Each loop has left: what is left of its thread is its end.
  if (loopsDone) s.loops.Join();
  const auto step = [](std::string_view what) {
    if (internal::stopTrace) internal::stopTrace(what);
  };
  // Delivery ends with the context: its requests in flight are cut off.
  s.delivering.Join();
  step("delivery ended");
  // Escalation replies are settled into the store: its watchers end before
  // anything closes.
  if (s.hub) {
    internal::EndChannels(*s.repo);
    step("escalations ended");
  }
  internal::FlushDecisions();
  step("decision log written");
  if (s.hub) {
    s.hub->Flush();
    step("statuses written");
  }
  if (s.srv) s.srv->Close();
  s.serving.Join();
  if (s.syncPort > 0) sync::SetListenPortOf(s.repo->Config.NodeID, 0);
  step("server closed");
  // Ends the chan-wait requests a served connection is still waiting in,
  // so that the server's end below does not wait out their long polls.
  if (s.hub) {
    s.hub->Stop();
    step("hub stopped");
  }
  // No run of this node comes after the stop: the DuckDB children started
  // ahead for runs to come are ended and reaped now, not at the process's
  // exit (a node may stop long before its embedder ends). Another node of
  // this process only starts its next child itself.
  lake::ReapDuckSpares();
  // The embedding sidecars the node's decisions or console started end with
  // it too: a sidecar left running keeps its port and the memory of its
  // model, and the next start finds a server it did not start.
  embed::StopSidecars();
  b::Status result = b::Ok();
  if (s.ownRepo) {
    // Sessions still served use the store: end them before it closes.
    s.srv.reset();
    if (auto st = s.repo->Close(); !st) result = st;
    step("store closed");
  }
  return result;
}

}  // namespace quorl::node
