// Broadcast shipping: the members of the broadcast tables a peer lacks are
// pushed to it from one temporary seeder before any partial runs there.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/lake/duck.h"
#include "engine/lake/sqlhelp.h"
#include "engine/scatter/scatter.h"
#include "engine/stream/stream.h"
#include "engine/xfer/xfer.h"

namespace quorl::scatter {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kProgramName = "orvantis-xfer";
// How long the transfer program may take to open its port; one that exits
// first is given up at once.
constexpr b::Duration kProgramReady = 30s;

std::mutex programMu;
std::string explicitProgram;

std::string hostOf(std::string_view addr) {
  auto hp = stream::SplitHostPort(addr);
  return hp ? hp->first : std::string(addr);
}

std::string short10(std::string_view h) { return std::string(h.substr(0, 10)); }

// The seed-only sync server of this process. It holds no replica worth
// syncing and serves only the listed blobs, to the listed hosts.
class serverSeeder final : public seeder {
 public:
  ~serverSeeder() override { stop(); }
  int port() const override { return srv.Port; }
  // Serves on the listener bound before (`srv.Bound`); a connection that
  // came meanwhile waits in its queue.
  b::Status begin() {
    if (auto st = srv.Listen(); !st) return st;
    serving = b::Task([srv = &srv] { (void)srv->Serve(); });
    return {};
  }
  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    srv.Close();
    serving.Join();
  }
  sync::Server srv;
  b::Task serving;

 private:
  bool stopped_ = false;
};

class programSeeder final : public seeder {
 public:
  programSeeder(std::unique_ptr<xfer::Sidecar> s, int port, std::string manifest)
      : s_(std::move(s)), port_(port), manifest_(std::move(manifest)) {}
  ~programSeeder() override { stop(); }
  int port() const override { return port_; }
  void stop() override {
    s_->Kill();
    std::error_code ec;
    fs::remove(manifest_, ec);
  }

 private:
  std::unique_ptr<xfer::Sidecar> s_;
  int port_;
  std::string manifest_;
};

// Ends in-process seeders off the shipping thread once their listener is
// closed: what remains of a seeder's end is waiting for its accepting and
// connection threads to wake and finish, a scheduler slice each on a busy
// machine, which the query need not wait for. Whatever is left is ended
// before the process's other statics go.
class seederReaper {
 public:
  static seederReaper& get() {
    static seederReaper r;
    return r;
  }
  void take(std::unique_ptr<seeder> s) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(s));
    }
    cv_.notify_one();
  }
  ~seederReaper() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_one();
    task_.Join();
  }

 private:
  seederReaper() : task_([this] { run(); }) {}
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::unique_ptr<seeder> s = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      s.reset();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<seeder>> queue_;
  bool done_ = false;
  b::Task task_;  // last: started once everything above exists
};

// A port the system just handed out, for the transfer program to take.
std::optional<int> freePort() {
  auto ln = stream::ListenTCP(":0");
  if (!ln) return std::nullopt;
  const int port = (*ln)->Port();
  (void)(*ln)->Close();
  return port;
}

// The program seeding a manifest of exactly these blobs, once it accepts
// connections; none when it cannot be started or never listens.
std::unique_ptr<seeder> startProgram(repo::Repo& r, const std::string& program,
                                     const std::vector<std::string>& hashes) {
  const auto port = freePort();
  if (!port) return nullptr;
  const std::string manifest = (fs::path(r.Root) / ("broadcast-manifest-" + b::RandomHex(8) + ".txt")).string();
  auto lines = xfer::WriteManifestOf(r, manifest, hashes);
  if (!lines || *lines == 0) {
    std::error_code ec;
    fs::remove(manifest, ec);
    return nullptr;
  }
  auto sc = xfer::StartSeederWith(program, *port, manifest);
  if (!sc) {
    std::error_code ec;
    fs::remove(manifest, ec);
    return nullptr;
  }
  const pid_t pid = (*sc)->Pid();
  auto s = std::make_unique<programSeeder>(std::move(*sc), *port, manifest);
  const auto deadline = std::chrono::steady_clock::now() + kProgramReady;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto c = stream::DialTCP("127.0.0.1", *port, 1s)) {
      (void)(*c)->Close();
      return s;
    }
    siginfo_t info{};
    // Looked at, not reaped: the seeder's stop reaps it.
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;  // destroying s kills the program and removes its manifest
}

}  // namespace

int64_t BroadcastMaxBytes() {
  constexpr int64_t def = int64_t{256} << 20;
  const char* v = std::getenv("QUORL_BROADCAST_MAX_BYTES");
  if (!v) return def;
  const std::string_view s = v;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n < 0) return def;
  return n;
}

std::string broadcastProgram() {
  {
    std::lock_guard lk(programMu);
    if (!explicitProgram.empty()) return explicitProgram;
  }
  // Beside the running executable only: a folder relative to the working
  // directory could hand whoever controls that folder a program we run.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  const fs::path dir = exe.parent_path();
  for (const fs::path& c : {dir / "bin" / kProgramName, dir / kProgramName}) {
    if (fs::is_regular_file(c, ec)) return c.string();
  }
  return {};
}

void SetBroadcastProgram(std::string path) {
  std::lock_guard lk(programMu);
  explicitProgram = std::move(path);
}

std::vector<seedable> seedablesOf(repo::Repo& r, const std::vector<std::string>& hashes) {
  std::vector<seedable> out;
  for (const auto& hash : hashes) {
    auto rec = r.FileRecord(hash);
    if (!rec) continue;
    auto root = b::HexDecode(hash);
    if (!root) continue;
    auto ih = xfer::InfohashV2(rec->Name, rec->Length, rec->PieceLength, *root);
    if (!ih) continue;
    out.push_back(seedable{std::move(*rec), *ih, hash});
  }
  return out;
}

std::optional<sync::SeedFile> resolveSeedable(repo::Repo& r, const std::vector<seedable>& blobs,
                                              std::span<const uint8_t> asked) {
  if (asked.size() != 20) return std::nullopt;
  for (const auto& f : blobs) {
    if (!std::equal(asked.begin(), asked.end(), f.ih.begin())) continue;
    sync::SeedFile sf;
    sf.Name = f.fh.Name;
    sf.Path = r.BlobPathEnsured(f.key);
    sf.Length = f.fh.Length;
    sf.PieceLength = f.fh.PieceLength;
    return sf;
  }
  return std::nullopt;
}

namespace {

// The seed-only server of exactly `hashes`, bound to a port the system picks
// but not serving yet. Errors: "nothing seedable", the bind's error.
b::Result<std::unique_ptr<serverSeeder>> bindSeeder(const std::shared_ptr<repo::Repo>& r,
                                                    const std::vector<std::string>& hashes,
                                                    const std::set<std::string>& hosts) {
  auto blobs = seedablesOf(*r, hashes);
  if (blobs.empty()) return b::Failf("nothing seedable");

  auto s = std::make_unique<serverSeeder>();
  s->srv.Library = r->Config.Library;
  s->srv.Identity.NodeID = r->Config.NodeID;
  s->srv.Identity.NodeName = r->Config.NodeName;
  // No replica: the port is open to anyone while the ship lasts, and only
  // the gap's blobs, to the executors' hosts, are for them. A session that
  // asks for ops or sends some is ended.
  s->srv.Port = 0;
  // With the node's keys a peer may also pull over the secure wire.
  if (auto seed = b::HexDecode(r->Config.PrivateKey), pub = b::HexDecode(r->Config.PublicKey); seed && pub) {
    s->srv.PrivSeed = std::move(*seed);
    s->srv.Pub = std::move(*pub);
  }
  s->srv.SeedAllowed = [hosts](const std::string& remote) { return hosts.contains(hostOf(remote)); };
  s->srv.ResolveFile = [r, blobs = std::move(blobs)](const sync::InfoHash& asked) {
    return resolveSeedable(*r, blobs, asked);
  };
  // Bound before any push names the port: a pull that arrives before the
  // serving task accepts waits in the listen queue.
  auto ln = stream::ListenTCP(":0");
  if (!ln) return b::Fail(ln.error());
  s->srv.Port = (*ln)->Port();
  s->srv.Bound = std::move(*ln);
  return s;
}

// The transfer program's seeder, serving once returned, when there is a
// program and it starts; else the in-process server, bound but serving only
// once begun (`pending`).
b::Result<std::unique_ptr<seeder>> prepareSeeder(const std::shared_ptr<repo::Repo>& r,
                                                 const std::vector<std::string>& hashes,
                                                 const std::set<std::string>& hosts, serverSeeder*& pending) {
  pending = nullptr;
  if (const std::string program = broadcastProgram(); !program.empty()) {
    if (auto s = startProgram(*r, program, hashes)) return s;
  }
  auto s = bindSeeder(r, hashes, hosts);
  if (!s) return b::Fail(s.error());
  pending = s->get();
  return std::unique_ptr<seeder>(std::move(*s));
}

}  // namespace

b::Result<std::unique_ptr<seeder>> startSeeder(const std::shared_ptr<repo::Repo>& r,
                                               const std::vector<std::string>& hashes,
                                               const std::set<std::string>& hosts) {
  serverSeeder* pending = nullptr;
  auto s = prepareSeeder(r, hashes, hosts, pending);
  if (!s || !pending) return s;
  if (auto st = pending->begin(); !st) return b::Fail(st.error());
  return s;
}

Delivered shipBroadcast(const ScatterEnv& env, const std::shared_ptr<repo::Repo>& r,
                        const std::vector<broadcastGap>& gaps) {
  Delivered out;
  if (gaps.empty()) return out;
  const int64_t cap = BroadcastMaxBytes();
  std::vector<const broadcastGap*> kept;
  for (const auto& g : gaps) {
    if (cap > 0 && g.bytes <= cap) {
      kept.push_back(&g);
      continue;
    }
    env.Log("broadcast: %s is missing %d member(s) of %s (%s), over the %s cap — raise QUORL_BROADCAST_MAX_BYTES, "
            "or place those members on that node ahead of time",
            g.pt ? g.pt->name : std::string(), int64_t(g.hashes.size()), [&] {
              std::string v;
              for (size_t i = 0; i < g.views.size(); ++i) v += (i ? ", " : "") + g.views[i];
              return v;
            }(),
            lake::humanBytes(g.bytes), lake::humanBytes(cap));
  }
  if (kept.empty()) return out;

  // Only known peers are dialled, at the address and with the pinning
  // their record gives.
  std::map<std::string, repo::PeerInfo> known;
  if (auto peers = r->KnownPeers(0)) {
    for (auto& p : *peers) known.emplace(p.NodeID, std::move(p));
  }
  std::vector<std::string> all;
  std::set<std::string> seen, hosts;
  for (const auto* g : kept) {
    for (const auto& h : g->hashes)
      if (seen.insert(h).second) all.push_back(h);
    if (g->pt && g->pt->peer) {
      if (auto it = known.find(g->pt->peer->NodeID); it != known.end()) hosts.insert(it->second.Host);
    }
  }
  // The in-process seeder begins to serve while the first push is on its
  // way: the peer answers a push before it dials back.
  serverSeeder* pending = nullptr;
  auto sd = prepareSeeder(r, all, hosts, pending);
  serverSeeder* const own = pending;
  if (!sd) {
    env.Log("broadcast: cannot seed (%v) — executors without the broadcast tables stay ineligible", sd.error());
    return out;
  }

  sync::Identity id;
  id.NodeID = r->Config.NodeID;
  id.NodeName = r->Config.NodeName;
  auto local = sync::WrapPeer(repo::Peer{r});
  b::Duration timeout = lake::QueryTimeout();
  if (timeout <= b::Duration::zero()) timeout = std::chrono::hours(24 * 365);  // no limit asked
  sync::PushOptions opt;
  opt.Meanwhile = [&] {
    if (!pending) return;
    serverSeeder* s = std::exchange(pending, nullptr);
    // Without a serving task the bound port refuses nothing: close it, so
    // that the peers' pulls fail at once.
    if (auto st = s->begin(); !st) {
      env.Log("broadcast: cannot seed (%v) — executors without the broadcast tables stay ineligible", st.error());
      s->srv.Bound.reset();
      s->stop();
    }
  };

  for (const auto* g : kept) {
    const std::string name = g->pt ? g->pt->name : std::string();
    const repo::PeerInfo* peer = nullptr;
    if (g->pt && g->pt->peer && !g->pt->peer->NodeID.empty()) {
      if (auto it = known.find(g->pt->peer->NodeID); it != known.end()) peer = &it->second;
    }
    const auto sec = peer ? xfer::SecFor(*r, *peer) : std::nullopt;
    int64_t sent = 0;
    for (const auto& h : g->hashes) {
      b::Status st;
      if (!peer) {
        st = b::Failf("not a known peer — not dialled");
      } else if (g->keyed.contains(h) && peer->KeyHolder != 1) {
        st = b::Failf("member of an encrypted table: the peer holds no library key");
      } else if (g->keyed.contains(h) && !sec) {
        st = b::Failf("member of an encrypted table: the peer is not reached over the secure wire");
      } else {
        st = sync::PushWith(peer->Host, int(peer->Port), env.Library, id, *local, h, (*sd)->port(), sec, timeout,
                            opt);
      }
      if (!st) {
        env.Log("broadcast: %s -> %s failed: %v", short10(h), name, st.error());
        continue;
      }
      out[peer->NodeID].insert(h);
      ++sent;
    }
    if (sent > 0) env.Log("broadcast: sent %d member(s), %s, to %s", sent, lake::humanBytes(g->bytes), name);
  }
  if (own) {
    // Closed here, ended later: from now on the port refuses.
    own->srv.Close();
    seederReaper::get().take(std::move(*sd));
  } else {
    (*sd)->stop();
  }
  return out;
}

}  // namespace quorl::scatter
