#include "internal/node/node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>

#include "engine/lake/lake.h"
#include "engine/peersync/peersync.h"
#include "engine/stream/stream.h"
#include "internal/node/internal.h"

namespace brindlock::node {

namespace b = quorl::base;
namespace fs = std::filesystem;

namespace {

constexpr b::Duration kEngineStop = std::chrono::seconds(10);
// The first and the longest wait before a content that could not be
// fetched is tried again. The first is short: a device that just saved
// may not have answered yet, and a record listed without its content is
// what a person sees. The loop wakes for it; it needs no timed pass.
constexpr std::chrono::seconds kFetchRetry{1};
constexpr std::chrono::seconds kFetchRetryMax{30 * 60};

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool inNet(uint32_t addr, uint32_t net, int bits) {
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (addr & mask) == (net & mask);
}

std::optional<uint32_t> ipv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

bool privateV4(uint32_t a) {
  return inNet(a, 0x0A000000, 8) || inNet(a, 0xAC100000, 12) || inNet(a, 0xC0A80000, 16);
}

// 100.64.0.0/10, the shared range overlay networks hand out.
bool tailnet(uint32_t a) { return inNet(a, 0x64400000, 10); }

// The local address of the default IPv4 route; no packet is sent.
std::string routeAddress() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
      char buf[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) out = buf;
    }
  }
  ::close(fd);
  return out;
}

// The store's replica as the sync server sees it, telling the node when a
// peer's operations were merged, so that their content is fetched and the
// vault refreshed at once rather than at the next timed pass.
class Notifying final : public quorl::sync::Peer {
 public:
  Notifying(quorl::sync::PeerPtr inner, std::function<void()> merged)
      : inner_(std::move(inner)), merged_(std::move(merged)) {}
  quorl::sync::Ingested Ingest(const std::vector<quorl::ops::Op>& list) override {
    auto got = inner_->Ingest(list);
    if (got.Accepted > 0) merged_();
    return got;
  }
  // Ops whose content a paired device carries right behind them: on the
  // disk now (placing the content syncs only its file), and told once the
  // content is in (the inline pull that always follows them tells), so
  // that the loop does not dial for what is on its way.
  quorl::sync::Ingested IngestBeforeFetch(const std::vector<quorl::ops::Op>& list) override {
    return inner_->Ingest(list);
  }
  std::vector<quorl::ops::Op> OpsSince(const quorl::sync::VersionVector& theirs) override {
    return inner_->OpsSince(theirs);
  }
  quorl::sync::VersionVector Vector() override { return inner_->Vector(); }
  quorl::sync::AuthorReader* AsAuthorReader() override { return inner_->AsAuthorReader(); }
  quorl::sync::SnapshotSource* AsSnapshotSource() override { return inner_->AsSnapshotSource(); }
  quorl::sync::Snapshotter* AsSnapshotter() override { return inner_->AsSnapshotter(); }
  quorl::sync::PeerBlobDigester* AsPeerBlobDigester() override { return inner_->AsPeerBlobDigester(); }

 private:
  quorl::sync::PeerPtr inner_;
  std::function<void()> merged_;
};

// The rounds this node dials tell and take the vault's other devices'
// addresses as its sync server does.
class Book final : public quorl::peersync::AddrBook {
 public:
  explicit Book(std::shared_ptr<Guard> g) : g_(std::move(g)) {}
  std::vector<quorl::sync::ToldAddr> Tell(quorl::repo::Repo&, const std::string& peer) override {
    return g_->addrsFor(peer);
  }
  void Told(quorl::repo::Repo&, const std::string& peer, const std::vector<quorl::sync::ToldAddr>& a) override {
    g_->takeAddrs(peer, a);
  }

 private:
  std::shared_ptr<Guard> g_;
};

}  // namespace

const b::Error ErrAlreadyRunning = b::Error::New("brindlock is already running");

std::string PortTaken(int64_t port) {
  return b::Sprintf(
      "port %d, which Brindlock syncs on, is taken on this computer (by another Brindlock with its own data "
      "folder, or another program): close that, then try again",
      port);
}
const b::Error ErrRemovedSelf = b::Error::New(
    "this device was removed from the vault, so it cannot add devices: pair the new device with one of your other "
    "devices");

// ------------------------------------------------------------ helpers

bool Exists(const std::string& dir) {
  std::error_code ec;
  return fs::symlink_status(fs::path(dir) / ".quorl", ec).type() != fs::file_type::not_found && !ec;
}

std::string Dir(const std::string& dataDir) { return (fs::path(dataDir) / "library").string(); }

std::string newLibraryName() { return "brindlock-" + b::RandomHex(16); }

Clock::time_point seen(int64_t stored) {
  if (stored <= 0) return {};
  if (stored <= 1'000'000'000'000) return Clock::time_point(std::chrono::seconds(stored));
  return Clock::time_point(std::chrono::milliseconds(stored));
}

bool virtualIface(std::string_view name) {
  static constexpr std::string_view prefixes[] = {"docker", "br-",     "bridge", "veth", "virbr", "vethernet",
                                                  "vmnet",  "vboxnet", "cni",    "flannel", "lxc", "lxd"};
  std::string l(name);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto p : prefixes)
    if (l.starts_with(p)) return true;
  return false;
}

std::vector<std::string> pickAddresses(const std::string& route, const std::vector<Iface>& ifaces) {
  std::vector<std::string> out, aside;
  auto add = [&](std::vector<std::string>& to, const std::string& a) {
    if (std::find(out.begin(), out.end(), a) == out.end() && std::find(aside.begin(), aside.end(), a) == aside.end())
      to.push_back(a);
  };
  if (auto r = ipv4(route); r && privateV4(*r)) add(out, route);
  for (const auto& i : ifaces) {
    if (!i.Up || i.Loopback || virtualIface(i.Name)) continue;
    auto a = ipv4(i.Addr);
    if (!a) continue;
    if (tailnet(*a))
      add(out, i.Addr);
    else if (privateV4(*a))
      add(aside, i.Addr);
  }
  for (const auto& a : aside)
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

std::vector<std::string> Addresses() {
  std::vector<Iface> list;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) == 0) {
    for (ifaddrs* i = all; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      char buf[INET_ADDRSTRLEN] = {};
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if (!inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) continue;
      list.push_back({i->ifa_name ? i->ifa_name : "", (i->ifa_flags & IFF_UP) != 0,
                      (i->ifa_flags & IFF_LOOPBACK) != 0, buf});
    }
    ::freeifaddrs(all);
  }
  return pickAddresses(routeAddress(), list);
}

// ------------------------------------------------------------- start

void FitProcess() { quorl::sync::FitProcessToCrowds(); }

b::Result<std::shared_ptr<Node>> Start(Config cfg) {
  // Before the store and the engine node start their threads.
  FitProcess();
  if (cfg.Dir.empty()) return b::Failf("the node needs a directory");
  const int64_t port = cfg.Port == 0 ? SyncPort : cfg.Port;
  const int64_t listen = port == AnyPort ? quorl::node::Auto : port;
  {
    auto st = quorl::sync::CurrentSettings();
    st.ListenPort = listen;
    quorl::sync::SetSettings(st);
  }
  LogFn log = cfg.Log ? cfg.Log : LogFn([](std::string_view) {});

  bool joined = false;
  if (!Exists(cfg.Dir)) {
    std::error_code ec;
    fs::create_directories(cfg.Dir, ec);
    if (ec) return b::Fail(b::SysError("mkdir", cfg.Dir, ec.value()));
    fs::permissions(cfg.Dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return b::Fail(b::SysError("chmod", cfg.Dir, ec.value()));
    if (!cfg.Join.empty()) {
      if (auto st = join(cfg.Dir, cfg.Device, log, trim(cfg.Join)); !st) return b::Fail(st.error());
      joined = true;
    } else {
      auto r = quorl::repo::Repo::Init(cfg.Dir, newLibraryName(), cfg.Device);
      if (!r) return b::Fail(r.error());
      if (auto st = (*r)->Close(); !st) return b::Fail(st.error());
    }
  }

  auto guard = loadRemoved(cfg.Dir);
  guard->log = log;
  auto sink = std::make_shared<MergeSink>();
  guard->onInvited = [sink] { sink->invited(); };

  quorl::node::Config ec;
  ec.Dir = cfg.Dir;
  ec.Listen = listen;
  ec.Tune = [guard, sink, log, beforeCarried = cfg.BeforeCarried](quorl::sync::Server& srv) {
    // The guard reads the store the server replicates.
    if (auto* p = dynamic_cast<quorl::sync::PeerOf<quorl::repo::Peer>*>(srv.Local.get())) {
      guard->setStore(p->Inner().R);
      // A paired device's save carries the record's content on its round:
      // taken inline, checked against the record; whatever came of it, the
      // loop is told (what was not taken it fetches as before).
      srv.OnPull = [](const std::string&, const std::string&, int64_t) -> b::Status {
        return b::Failf("this device takes a content only on the session that carries it");
      };
      srv.OnPullInline = [store = std::weak_ptr<quorl::repo::Repo>(p->Inner().R), sink, log, beforeCarried](
                             const std::string& hash, const quorl::sync::NextPart& next) -> b::Status {
        if (beforeCarried) beforeCarried(hash);
        b::Result<bool> took = b::Failf("the store is closed");
        if (auto r = store.lock()) took = takeCarried(*r, hash, next);
        if (!took) log(b::Sprintf("not taking the content a device carried: %v; it is fetched instead", took.error()));
        // Only a content placed here moves the vault's change mark: one
        // fetched meanwhile was counted by its fetch, and counting it again
        // would have the vault and the pull read every record once more.
        if (took && *took)
          sink->carried(hash);
        else
          (*sink)();
        if (!took) return b::Fail(took.error());
        return b::Ok();
      };
    }
    srv.Local = std::make_shared<Notifying>(srv.Local, [sink] { (*sink)(); });
    srv.Access = guard;
    // Every admitted device becomes a known peer, with or without a port.
    srv.OnHello = [inner = srv.OnHello, guard](const quorl::sync::HelloInfo& h) {
      if (inner) inner(h);
      guard->recordHello(h);
    };
    // Blobs go only where sessions may: to a paired device the secure wire
    // proved; never to a connection that proved nobody.
    srv.SeedAllowedID = [guard](const std::string& id) { return guard->paired(id); };
    srv.SeedAllowed = [](const std::string&) { return false; };
    // Devices tell each other where the vault's other devices are.
    srv.TellAddrs = [guard](const std::string& id) { return guard->addrsFor(id); };
    srv.OnAddrs = [guard](const std::string& id, const std::vector<quorl::sync::ToldAddr>& a) {
      guard->takeAddrs(id, a);
    };
  };
  ec.API = quorl::node::Off;
  ec.NoChannels = true;
  ec.SyncEvery = b::Duration(-1);
  ec.Converge = true;
  ec.FollowEvery = b::Duration(-1);
  ec.Log = b::Log([log](std::string_view line) { log(line); });
  auto en = quorl::node::Node::Start(std::move(ec));
  if (!en) {
    if (const auto* e = b::As<b::SysErrno>(en.error()); e && e->code == EADDRINUSE) {
      log(b::Sprintf("starting: %v", en.error()));
      // Not "use the window that is open": that window is not this data
      // folder's (one folder has one running copy), so it holds another
      // vault, if it is Brindlock at all.
      return b::Fail(b::Error::Wrap(PortTaken(listen), ErrAlreadyRunning));
    }
    return b::Fail(en.error());
  }

  auto s = std::make_unique<Node::State>();
  s->n = std::move(*en);
  s->repo = s->n->Repo();
  s->dir = fs::path(s->repo->Root).parent_path().string();
  s->log = log;
  s->onSync = std::move(cfg.OnSync);
  s->addresses = cfg.Addresses ? std::move(cfg.Addresses) : std::function<std::vector<std::string>()>(&Addresses);
  s->guard = guard;
  if (cfg.Every > std::chrono::milliseconds::zero()) s->every = cfg.Every;
  if (cfg.Now) s->now = cfg.Now;
  wireInvites(*s);
  if (listen == quorl::node::Auto) {
    auto st = quorl::sync::CurrentSettings();
    st.ListenPort = s->n->Port();
    quorl::sync::SetSettings(st);
  }

  quorl::peersync::SetAddrBook(*s->repo, std::make_shared<Book>(guard));
  quorl::sync::KeptSessions::Options keep;
  keep.Carry = [store = std::weak_ptr<quorl::repo::Repo>(s->repo)](const std::string& peer,
                                                                   const std::vector<quorl::ops::Op>& sent) {
    auto r = store.lock();
    return r ? carriedFor(*r, peer, sent) : std::vector<quorl::sync::CarriedBlob>{};
  };
  s->kept = std::make_shared<quorl::sync::KeptSessions>(std::move(keep));
  quorl::peersync::SetKeptSessions(*s->repo, s->kept);
  std::shared_ptr<Node> n(new Node(std::move(s)));
  sink->bind(n->s_.get());
  n->s_->sink = sink;
  n->s_->adoptMarkers();
  n->s_->forgetRemoved();
  if (joined) n->s_->note(n->s_->pull());

  n->s_->loopThread = std::thread([st = n->s_.get()] { loop(*st); });
  return n;
}

// -------------------------------------------------------------- loop

void loop(Node::State& s) {
  auto next = std::chrono::steady_clock::now() + s.every;
  for (;;) {
    bool whole = true;
    const auto retry = s.fetchDue();
    {
      std::unique_lock lk(s.loopMu);
      s.loopCv.wait_until(lk, std::min(next, retry), [&] { return s.stopping || s.kicked || s.merged; });
      if (s.stopping) break;
      if (s.kicked) {
        s.kicked = false;
        s.merged = false;
      } else if (s.merged) {
        // A peer's operations arrived: their content and the report need
        // no round with anyone.
        s.merged = false;
        whole = false;
      } else {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next) {
          // Ticks that fell due during a pass are not counted up: at most one waits.
          next += s.every;
          while (next + s.every <= now) next += s.every;
        } else if (now >= retry) {
          // A content's wait is over: fetching it needs no round.
          whole = false;
        } else {
          continue;
        }
      }
      if (whole) ++s.passesBegun;
    }
    s.recordAdmissions();
    if (whole) {
      s.pass();
      ++s.passesDone;
    } else {
      s.fresh();
    }
    if (s.onSync) s.onSync();
  }
}

void MergeSink::operator()() {
  std::lock_guard lk(mu);
  if (s) s->onMerged();
}

void MergeSink::carried(const std::string& hash) {
  std::lock_guard lk(mu);
  if (!s) return;
  auto f = s->repo->FileRecord(hash);
  s->arrive(f ? f->Name : std::string());
  s->onMerged();
}

void MergeSink::invited() {
  std::lock_guard lk(mu);
  if (s) s->admitSoon();
}

void MergeSink::bind(Node::State* to) {
  std::lock_guard lk(mu);
  s = to;
}

namespace {

// Raises one of the loop's reasons to run a pass, unless it is stopping.
void wakeLoop(Node::State& s, bool& reason) {
  std::lock_guard lk(s.loopMu);
  if (s.stopping) return;
  reason = true;
  s.loopCv.notify_all();
}

}  // namespace

void Node::State::kick() { wakeLoop(*this, kicked); }

void Node::State::wakeMerged() { wakeLoop(*this, merged); }

void Node::State::pass() {
  adoptMarkers();
  forgetRemoved();
  std::string name;
  bool tried = false, through = false;
  // What to tell a person: which devices refused this one and why, else
  // which could not be reached; each by its name.
  std::vector<std::pair<std::string, std::vector<std::string>>> refusals;  // reason, devices
  std::vector<std::string> unreached;
  std::map<std::string, std::string> refusedNow;  // by id: the reason, or empty when a round went through
  std::map<std::string, std::string> heardNames;  // by id: the name a refusing device gave
  // A removal that arrives during the pass (in a round, or pushed to the
  // server) stops the rounds with that device at once, and what a round
  // brought is taken up before the next one.
  const auto dial = [this](const std::string& id) {
    adoptMarkers();
    return !guard->removedHere(id);
  };
  const auto pick = [this](std::vector<quorl::repo::PeerInfo> known) { return pickPeers(std::move(known)); };
  for (const auto& o : n->SyncReport(dial, pick)) {
    tried = true;
    if (!o.Err) {
      // Peers come most recently seen first: the first one through names the pass.
      if (!through) name = o.Name;
      through = true;
      refusedNow[o.NodeID] = "";
      continue;
    }
    const auto* r = b::As<quorl::sync::Refusal>(o.Err);
    std::string who = o.Name;
    if (who.empty() && r) who = r->Peer;
    if (who.empty()) who = "device " + o.NodeID.substr(0, 8);
    if (r && o.Name.empty() && !r->Peer.empty()) heardNames[o.NodeID] = r->Peer;
    if (r) {
      // The device that refuses is not the one that removed this device:
      // without its word on who did, nobody is named yet.
      if (r->Code == "removed")
        learnRemoved(r->By, r->At > 0 ? Clock::time_point(std::chrono::milliseconds(r->At)) : Clock::now());
      const std::string why = r->Reason.empty() ? r->Code : r->Reason;
      refusedNow[o.NodeID] = why;
      auto it = std::find_if(refusals.begin(), refusals.end(), [&](const auto& g) { return g.first == why; });
      if (it == refusals.end()) it = refusals.insert(refusals.end(), {why, {}});
      it->second.push_back(who);
    } else {
      // The engine logs the cause; a person needs to know which device.
      unreached.push_back(who);
    }
  }
  {
    auto lk = word();
    for (auto& [id, why] : refusedNow) {
      if (why.empty())
        refusedBy.erase(id);
      else
        refusedBy[id] = why;
    }
    for (auto& [id, name] : heardNames) this->heardNames[id] = name;
  }
  const auto names = [](std::vector<std::string> list, std::string_view last) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    std::string out;
    for (size_t i = 0; i < list.size(); ++i)
      out += (i == 0 ? "" : i + 1 == list.size() ? std::string(last) : std::string(", ")) + list[i];
    return out;
  };
  std::string failure;
  for (const auto& [why, who] : refusals)
    failure += (failure.empty() ? "" : "; ") + names(who, " and ") + " refused this device: " + why;
  if (failure.empty() && !unreached.empty())
    failure = b::Sprintf("could not reach %s: %s on, with Brindlock open, on the same network as this device?",
                         names(unreached, " or "), unreached.size() > 1 ? "are they" : "is it");
  // What the rounds brought may name removals too.
  adoptMarkers();
  b::Error err = pull();
  // When no round went through, that is what the pass has to say.
  if (tried && !through) err = b::Error::New(failure);
  note(err);
  auto lk = word();
  lastPeer = name;
}

std::vector<quorl::repo::PeerInfo> Node::State::pickPeers(std::vector<quorl::repo::PeerInfo> known) {
  std::erase_if(known, [&](const quorl::repo::PeerInfo& p) {
    return p.Host.empty() || p.Port <= 0 || p.NodeID == repo->Config.NodeID || guard->removedHere(p.NodeID);
  });
  // The devices dialled longest ago (or never in this run) first, the most
  // recently seen among equals: with more devices than a pass dials, each
  // is dialled within ceil(devices / kPassPeers) passes, a device another
  // told of (never seen here) too.
  std::lock_guard lk(dialMu);
  std::erase_if(dialled, [&](const auto& d) {
    return std::none_of(known.begin(), known.end(), [&](const quorl::repo::PeerInfo& p) { return p.NodeID == d.first; });
  });
  const auto last = [&](const std::string& id) {
    auto it = dialled.find(id);
    return it == dialled.end() ? uint64_t(0) : it->second;
  };
  const auto seenFirst = [](const quorl::repo::PeerInfo& a, const quorl::repo::PeerInfo& c) {
    return a.LastSeen != c.LastSeen ? a.LastSeen > c.LastSeen : a.NodeID < c.NodeID;
  };
  std::sort(known.begin(), known.end(), [&](const quorl::repo::PeerInfo& a, const quorl::repo::PeerInfo& c) {
    const uint64_t la = last(a.NodeID), lc = last(c.NodeID);
    return la != lc ? la < lc : seenFirst(a, c);
  });
  if (known.size() > kPassPeers) known.resize(kPassPeers);
  ++passes;
  for (const auto& p : known) dialled[p.NodeID] = passes;
  // In the pass, the most recently seen first: the first one through names it.
  std::sort(known.begin(), known.end(), seenFirst);
  return known;
}

void Node::State::fresh() {
  adoptMarkers();
  note(pull(true));
}

b::Error Node::State::pull(bool merged) {
  std::lock_guard lk(fetchMu);
  takeOwnPulled();
  // Taken before the listing: an op that lands meanwhile moves it on, and
  // the next pull lists again.
  const int64_t high = repo->OpsHigh();
  // A pull that looked only at the names a round touched moved the mark
  // without looking at the rest: the next pass lists every record once.
  const bool lookAgain = !merged && pulledByName;
  if (high > 0 && high == pulledHigh && pulledClean && !lookAgain) return {};
  // This device's own writes bring nothing to fetch.
  if (high > 0 && pulledClean && !lookAgain && ownBetween(pulledHigh, high, arrived.load())) {
    pulledHigh = high;
    return {};
  }
  // After a pull that left every content here, a peer's round can bring
  // something to fetch only under the names it touched. A pass still looks
  // through every record (a content gone behind the node's back is fetched
  // again then).
  std::optional<std::set<std::string, std::less<>>> only;
  if (merged && high > 0 && pulledWhole && pulledHigh > 0 && high > pulledHigh && high - pulledHigh <= kMergedOpsRead)
    only = namesMergedAfter(pulledHigh);
  // The list is let go before anything is looked for on the disk: while a
  // reader holds it, a save or a merge beside it copies the whole list,
  // and a look through ten thousand records on the disk takes a while. The
  // names and hashes to look for are taken out of it in one text.
  std::string taken;
  std::vector<std::pair<size_t, size_t>> at;  // each record's hash and name in `taken`: where, the hash's end
  {
    auto files = heads();
    if (!files) return files.error();
    const auto take = [&](HeadSet::const_iterator it, HeadSet::const_iterator end) {
      for (; it != end && it->Name.starts_with(kPrefix); ++it) {
        at.emplace_back(taken.size(), taken.size() + it->Hash.size());
        taken += it->Hash;
        taken += it->Name;
      }
    };
    if (only) {
      for (const auto& name : *only)
        if (name.starts_with(kPrefix)) {
          auto [from, to] = (*files)->equal_range(std::string_view(name));
          take(from, to);
        }
    } else {
      take((*files)->lower_bound(kPrefix), (*files)->end());
    }
  }
  std::vector<quorl::repo::FileRec> missing;
  for (size_t i = 0; i < at.size(); ++i) {
    const size_t end = i + 1 < at.size() ? at[i + 1].first : taken.size();
    const std::string_view t(taken);
    const std::string_view hash = t.substr(at[i].first, at[i].second - at[i].first);
    if (repo->HasBlobLocal(hash)) continue;
    quorl::repo::FileRec f;
    f.Hash = std::string(hash);
    f.Name = std::string(t.substr(at[i].second, end - at[i].second));
    missing.push_back(std::move(f));
  }
  const auto now = this->now();
  std::map<std::string, FetchWait> still;
  bool passedOver = false;
  for (const auto& f : missing) {
    // Who said they hold it; a removed device's leftover that only removed
    // devices hold is never fetched: nobody this vault admits can serve it.
    std::string holders;
    bool live = false, any = false;
    for (const auto& h : repo->BlobHolders(f.Hash)) {
      any = true;
      holders += h.NodeID + ",";
      live = live || !guard->removedHere(h.NodeID);
    }
    if (any && !live) {
      passedOver = true;
      continue;
    }
    // A content that could not be fetched is tried again later, sooner when
    // another device says it holds it, but not at every pass.
    FetchWait w;
    if (auto it = fetchWait.find(f.Hash); it != fetchWait.end()) {
      w = it->second;
      if (w.holders == holders && now < w.next) {
        still[f.Hash] = w;
        continue;
      }
    }
    if (auto st = quorl::lake::fetchMemberFromFleet(*repo, f.Hash); !st) {
      const std::chrono::steady_clock::duration first = kFetchRetry, most = kFetchRetryMax;
      w.delay = w.holders == holders ? std::min(std::max(w.delay * 2, first), most) : first;
      w.holders = holders;
      w.next = now + w.delay;
      still[f.Hash] = w;
      log(b::Sprintf("fetching %s (%s): %v; trying again in %s", f.Hash.substr(0, 10), f.Name, st.error(),
                     std::chrono::duration_cast<std::chrono::seconds>(w.delay)));
    } else {
      arrive(f.Name);
    }
  }
  fetchWait = std::move(still);
  pulledHigh = high;
  pulledClean = fetchWait.empty();
  // A look at the touched names only follows a whole pull: still whole.
  pulledWhole = pulledClean && !passedOver;
  pulledByName = only.has_value();
  takeOwnPulled();
  // What has not arrived yet shows in the vault as still arriving; the sync
  // line tells only what a person can act on (a device not reached).
  return {};
}

std::chrono::steady_clock::time_point Node::State::fetchDue() {
  std::lock_guard lk(fetchMu);
  if (fetchWait.empty()) return std::chrono::steady_clock::time_point::max();
  auto first = fetchWait.begin()->second.next;
  for (const auto& [hash, w] : fetchWait) first = std::min(first, w.next);
  // The waits are on the node's clock (Config::Now); the loop's is the steady clock.
  const auto left = first - now();
  const auto real = std::chrono::steady_clock::now();
  return left <= decltype(left)::zero() ? real : real + left;
}

void Node::State::note(const b::Error& err) {
  auto lk = word();
  if (err) {
    lastErr = err.Message();
  } else {
    lastErr.clear();
    lastSync = Clock::now();
  }
}

// ------------------------------------------------------------- node

Node::Node(std::unique_ptr<State> s) : s_(std::move(s)) {}

Node::~Node() { Stop(); }

void Node::Stop() {
  State& s = *s_;
  {
    std::unique_lock lk(s.loopMu);
    if (s.stopped) return;
    s.stopped = true;
    s.stopping = true;
    s.loopCv.notify_all();
  }
  // The server's merge reports stop reaching this node.
  if (s.sink) s.sink->bind(nullptr);
  // A pass under way is finished first, and the pushes of a removal.
  if (s.loopThread.joinable()) s.loopThread.join();
  std::vector<State::Push> pushes;
  {
    std::lock_guard lk(s.pushMu);
    s.pushClosed = true;
    pushes = std::move(s.pushes);
  }
  for (auto& p : pushes) p.t.join();
  quorl::peersync::SetAddrBook(*s.repo, nullptr);
  // No round of this node runs any more: what they kept open ends here,
  // before the engine node and its server stop.
  quorl::peersync::SetKeptSessions(*s.repo, nullptr);
  s.kept->Close();
  auto [ctx, cancel] = b::Context::WithTimeout(b::Context::Background(), kEngineStop);
  if (auto st = s.n->Stop(ctx); !st) s.log(b::Sprintf("stopping the engine node: %v", st.error()));
  cancel();
}

int64_t Node::Kick() {
  std::lock_guard lk(s_->loopMu);
  if (s_->stopping) return 0;
  s_->kicked = true;
  s_->loopCv.notify_all();
  return s_->passesBegun + 1;
}

int64_t Node::PassesDone() const { return s_->passesDone.load(); }

void Node::Sync() { s_->pass(); }

std::pair<Clock::time_point, std::string> Node::LastSync() const {
  auto lk = s_->word();
  return {s_->lastSync, s_->lastErr};
}

std::string Node::LastPeer() const {
  auto lk = s_->word();
  return s_->lastPeer;
}

std::optional<SelfRemoval> Node::RemovedSelf() const {
  auto lk = s_->word();
  return s_->removedSelf;
}

std::unique_lock<std::mutex> Node::State::word() const {
  if (auto seen = onWordLock.load()) (*seen)();
  return std::unique_lock(mu);
}

void Node::SetOnWordLock(std::function<void()> fn) {
  s_->onWordLock.store(fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr);
}

std::unique_lock<std::mutex> Node::HoldWord() { return std::unique_lock(s_->mu); }

std::string Node::Library() const { return s_->repo->Config.Library; }
std::string Node::DeviceName() const { return s_->repo->Config.NodeName; }
std::string Node::ID() const { return s_->repo->Config.NodeID; }
std::string Node::Dir() const { return s_->dir; }
int64_t Node::Port() const { return s_->n->Port(); }

// ---------------------------------------------------------- backend

std::optional<std::string> Node::Changes() {
  return b::Sprintf("%d/%d", s_->repo->OpsHigh(), s_->arrived.load());
}

void Node::SetOnFilesRead(std::function<void()> fn) {
  s_->onFilesRead.store(fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr);
}

b::Result<Node::State::Files> Node::State::heads() {
  if (auto seen = onFilesRead.load()) (*seen)();
  // Taken before the listing: an op that lands meanwhile moves it on, and
  // the next call lists again.
  const int64_t high = repo->OpsHigh();
  {
    std::lock_guard lk(headsMu);
    if (high > 0 && high == headsHigh && headsList) return headsList;
    // A peer's round merged a few ops: the names they touch are read again,
    // not every file.
    if (headsList && headsHigh > 0 && high > headsHigh && high - headsHigh <= kMergedOpsRead && patchMerged(high))
      return headsList;
  }
  auto files = repo->ListFiles(false);
  if (!files) return b::Fail(files.error());
  auto listed = std::make_shared<HeadSet>(std::make_move_iterator(files->begin()), std::make_move_iterator(files->end()));
  auto hashes = hashesOf(*listed);
  {
    std::lock_guard lk(headsMu);
    // A slower listing at an older mark never replaces a newer one.
    if (high < headsHigh) return listed;
    headsHigh = high;
    headsList = listed;
    headsHashes = std::move(hashes);
    patched.clear();
  }
  dropHeld(*listed);
  return listed;
}

std::optional<std::set<std::string, std::less<>>> Node::State::namesMergedAfter(int64_t from) {
  auto merged = repo->OpsAfterRow(from);
  if (!merged) return std::nullopt;
  auto touched = filesTouched(*merged);
  if (!touched) return std::nullopt;
  std::set<std::string, std::less<>> names;
  for (const auto& h : *touched)
    if (auto f = repo->FileRecord(h)) names.insert(std::move(f->Name));
  return names;
}

bool Node::State::patchMerged(int64_t high) {
  auto merged = repo->OpsAfterRow(headsHigh);
  if (!merged) return false;
  // This device's own ops that its own writes did not take in were written
  // behind the node's back (another handle on the store), as may be rows
  // no op names: the whole list is read again.
  if (std::any_of(merged->begin(), merged->end(),
                  [&](const quorl::ops::Op& op) { return op.NodeID == repo->Config.NodeID; }))
    return false;
  auto touched = filesTouched(*merged);
  if (!touched) return false;
  const auto key = [](std::string_view hash) { return std::hash<std::string_view>{}(hash); };
  // The names the touched files have now, and any they were listed under
  // before (a content saved again under another name leaves the old one).
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> elsewhere;
  for (const auto& h : *touched) {
    auto f = repo->FileRecord(h);
    if (f) names.insert(f->Name);
    const size_t listed = headsHashes.count(key(h));
    if (listed == 0) continue;
    // Listed under any name but its own, even where it is listed under its
    // own too: a patch that read a name after a later op had moved the
    // content there left it under both.
    auto [from, to] = headsList->equal_range(std::string_view(f ? f->Name : std::string()));
    const auto own = size_t(std::count_if(from, to, [&](const quorl::repo::FileRec& g) { return g.Hash == h; }));
    if (!f || listed > own) elsewhere.insert(h);
  }
  if (!elsewhere.empty())
    for (const auto& g : *headsList)
      if (elsewhere.contains(g.Hash)) names.insert(g.Name);
  // Every name is read before the list changes: a failed read leaves it as
  // it stood, to be listed whole.
  std::vector<std::vector<quorl::repo::FileRec>> now;
  now.reserve(names.size());
  for (const auto& name : names) {
    auto versions = repo->ListFilesNamed(name);
    if (!versions) return false;
    std::erase_if(*versions, [&](const quorl::repo::FileRec& f) { return !repo->IsHead(f.Hash); });
    now.push_back(std::move(*versions));
  }
  // Copied only while a reader still holds the list it was handed.
  if (headsList.use_count() > 1) headsList = std::make_shared<HeadSet>(*headsList);
  auto& all = *headsList;
  std::vector<std::string> gone;
  size_t i = 0;
  for (const auto& name : names) {
    auto [from, to] = all.equal_range(std::string_view(name));
    for (auto it = from; it != to; ++it) {
      if (auto h = headsHashes.find(key(it->Hash)); h != headsHashes.end()) headsHashes.erase(h);
      gone.push_back(it->Hash);
    }
    all.erase(from, to);
    for (auto& f : now[i++]) {
      headsHashes.insert(key(f.Hash));
      all.insert(std::move(f));
    }
  }
  notePatch(headsHigh, high, {names.begin(), names.end()});
  headsHigh = high;
  // A content no longer current is let go, as a whole listing would.
  std::lock_guard hl(heldMu);
  for (const auto& h : gone) {
    if (headsHashes.contains(key(h))) continue;
    if (auto it = held.find(h); it != held.end()) {
      heldBytes -= it->second.size();
      held.erase(it);
    }
  }
  return true;
}

void Node::State::dropHeld(const HeadSet& current) {
  std::unordered_set<std::string_view> live;
  live.reserve(current.size());
  for (const auto& f : current) live.insert(f.Hash);
  std::lock_guard lk(heldMu);
  for (auto it = held.begin(); it != held.end();) {
    if (live.count(it->first)) {
      ++it;
      continue;
    }
    heldBytes -= it->second.size();
    it = held.erase(it);
  }
}

b::Result<b::Bytes> Node::State::readHeld(std::string_view hash) {
  auto got = repo->ReadBlobHere(hash);
  if (!got) return b::Failf("%s has not arrived from a paired device yet", hash.substr(0, 10));
  std::lock_guard lk(heldMu);
  if (heldBytes + got->size() <= heldMax && held.emplace(hash, *got).second) heldBytes += got->size();
  return got;
}

std::unordered_multiset<size_t> Node::State::hashesOf(const HeadSet& files) {
  std::unordered_multiset<size_t> out;
  out.reserve(files.size());
  for (const auto& f : files) out.insert(std::hash<std::string_view>{}(f.Hash));
  return out;
}

bool Node::State::patchHeads(const OwnWrite& w, const std::vector<std::string>& replaces) {
  std::lock_guard lk(headsMu);
  if (headsHigh != w.from || !headsList) return false;
  auto named = repo->ListFilesNamed(w.name);
  if (!named) return false;
  std::vector<quorl::repo::FileRec> now;
  for (auto& f : *named)
    if (repo->IsHead(f.Hash)) now.push_back(std::move(f));
  // Copied only while a reader still holds the list it was handed.
  if (headsList.use_count() > 1) headsList = std::make_shared<HeadSet>(*headsList);
  auto& all = *headsList;
  auto [from, to] = all.equal_range(std::string_view(w.name));
  // A replaced version under another name is not this write's to patch.
  for (const std::string& r : replaces)
    if (std::none_of(from, to, [&](const quorl::repo::FileRec& f) { return f.Hash == r; })) {
      headsHigh = -1;
      return false;
    }
  {
    std::lock_guard hl(heldMu);
    for (auto it = from; it != to; ++it)
      if (std::none_of(now.begin(), now.end(), [&](const quorl::repo::FileRec& f) { return f.Hash == it->Hash; }))
        if (auto h = held.find(it->Hash); h != held.end()) {
          heldBytes -= h->second.size();
          held.erase(h);
        }
  }
  const auto key = [](const quorl::repo::FileRec& f) { return std::hash<std::string_view>{}(f.Hash); };
  const auto unlist = [&](const quorl::repo::FileRec& f) {
    if (auto it = headsHashes.find(key(f)); it != headsHashes.end()) headsHashes.erase(it);
  };
  // A current version of the name that was listed under another one has
  // left it.
  std::vector<const quorl::repo::FileRec*> moved;
  for (const auto& f : now)
    if (headsHashes.contains(key(f)) &&
        std::none_of(from, to, [&](const quorl::repo::FileRec& g) { return g.Hash == f.Hash; }))
      moved.push_back(&f);
  // The names the write changed: its own, and any a content left.
  std::vector<std::string> names{w.name};
  if (!moved.empty())
    for (auto it = all.begin(); it != all.end();) {
      if (it->Name != w.name &&
          std::any_of(moved.begin(), moved.end(), [&](const quorl::repo::FileRec* f) { return f->Hash == it->Hash; })) {
        names.push_back(it->Name);
        unlist(*it);
        it = all.erase(it);
      } else {
        ++it;
      }
    }
  std::tie(from, to) = all.equal_range(std::string_view(w.name));
  for (auto it = from; it != to; ++it) unlist(*it);
  all.erase(from, to);
  for (const auto& f : now) headsHashes.insert(key(f));
  all.insert(std::make_move_iterator(now.begin()), std::make_move_iterator(now.end()));
  notePatch(w.from, w.to, std::move(names));
  headsHigh = w.to;
  return true;
}

void Node::State::passOwn(const OwnWrite& w) {
  if (std::unique_lock lk(fetchMu, std::try_to_lock); lk) {
    if (pulledClean && pulledHigh == w.from) pulledHigh = w.to;
  } else {
    std::lock_guard ol(ownMu);
    ownWhilePulling.push_back(w);
  }
  if (std::string_view(w.name).starts_with(kMarkerPrefix)) return;
  std::lock_guard ml(markersMu);
  if (markersHigh == w.from) markersHigh = w.to;
}

void Node::State::takeOwnPulled() {
  std::vector<OwnWrite> made;
  {
    std::lock_guard ol(ownMu);
    made = std::move(ownWhilePulling);
    ownWhilePulling.clear();
  }
  std::sort(made.begin(), made.end(), [](const OwnWrite& a, const OwnWrite& c) { return a.from < c.from; });
  for (const OwnWrite& w : made) {
    if (w.to <= pulledHigh) continue;
    if (!pulledClean || w.from != pulledHigh || w.arrived != arrived.load()) break;
    pulledHigh = w.to;
  }
}

std::optional<std::vector<std::string>> Node::State::ownBetween(int64_t from, int64_t to, uint64_t arrived) {
  std::vector<std::string> names;
  if (from <= 0 || to < from) return std::nullopt;
  std::lock_guard lk(ownMu);
  int64_t at = from;
  for (const OwnWrite& w : own) {
    if (at == to) break;
    if (w.from != at) continue;
    if (w.arrived != arrived) return std::nullopt;
    names.push_back(w.name);
    at = w.to;
  }
  if (at != to) return std::nullopt;
  return names;
}

namespace {

// A mark of Changes: the op log's mark, then the contents arrived.
struct Mark {
  int64_t high = 0;
  uint64_t arrived = 0;
};
std::optional<Mark> parseMark(std::string_view t) {
  Mark m;
  const char* end = t.data() + t.size();
  auto [p, ec] = std::from_chars(t.data(), end, m.high);
  if (ec != std::errc() || p == end || *p != '/') return std::nullopt;
  auto [q, ec2] = std::from_chars(p + 1, end, m.arrived);
  if (ec2 != std::errc() || q != end) return std::nullopt;
  return m;
}

}  // namespace

std::optional<std::vector<std::string>> Node::ChangedBetween(std::string_view from, std::string_view to) {
  const auto f = parseMark(from), t = parseMark(to);
  if (!f || !t || t->high < f->high || t->arrived < f->arrived) return std::nullopt;
  // This device's own writes alone: their names are at hand.
  if (f->arrived == t->arrived)
    if (auto own = s_->ownBetween(f->high, t->high, f->arrived)) return own;
  // Otherwise what the list of current files took in meanwhile, and the
  // contents that arrived: a synced change reads again only what it
  // touched, not every record.
  std::set<std::string> names;
  if (t->arrived > f->arrived) {
    std::lock_guard lk(s_->arrivedMu);
    uint64_t at = f->arrived;
    for (const auto& [n, name] : s_->arrivals) {
      if (n <= at || n > t->arrived) continue;
      if (n != at + 1) return std::nullopt;
      names.insert(name);
      at = n;
    }
    if (at != t->arrived) return std::nullopt;
  }
  if (t->high > f->high) {
    if (f->high <= 0) return std::nullopt;
    // The list is brought up to the op log first: it reads only what the
    // ops since its last look touched.
    if (!s_->heads()) return std::nullopt;
    auto took = s_->patchedBetween(f->high, t->high);
    if (!took) return std::nullopt;
    names.insert(std::make_move_iterator(took->begin()), std::make_move_iterator(took->end()));
  }
  return std::vector<std::string>(names.begin(), names.end());
}

void Node::State::arrive(std::string name) {
  std::lock_guard lk(arrivedMu);
  const uint64_t n = arrived.fetch_add(1) + 1;
  arrivals.emplace_back(n, std::move(name));
  if (arrivals.size() > kArrivals) arrivals.pop_front();
}

void Node::State::notePatch(int64_t from, int64_t to, std::vector<std::string> names) {
  patched.push_back({from, to, std::move(names)});
  if (patched.size() > kPatches) patched.pop_front();
}

std::optional<std::vector<std::string>> Node::State::patchedBetween(int64_t from, int64_t to) {
  std::lock_guard lk(headsMu);
  std::vector<std::string> names;
  int64_t at = from;
  for (const Patched& p : patched) {
    if (at >= to) break;
    if (p.to <= at) continue;
    // A patch that began before `at` read again all that the ops after
    // it touched, and more; one that began after it left a gap.
    if (p.from > at) return std::nullopt;
    names.insert(names.end(), p.names.begin(), p.names.end());
    at = p.to;
  }
  if (at < to) return std::nullopt;
  return names;
}

namespace {

// Only a plain name of ours: nothing that reaches outside the directory.
b::Result<std::string> localPath(const std::string& dir, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      name.starts_with("."))
    return b::Failf("%q is not a local file's name", name);
  return (fs::path(dir) / ("." + std::string(name))).string();
}

}  // namespace

namespace {

// The whole file at `path` into `out`, of at most `limit` bytes (refused
// before anything is read).
template <class Out>
b::Status readLocal(const std::string& path, size_t limit, Out& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return b::Fail(b::SysError("open", path, errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closing{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return b::Fail(b::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) > limit)
    return b::Failf("%s is not a file of at most %d bytes", path, int64_t(limit));
  out.resize(size_t(st.st_size));
  size_t at = 0;
  while (at < out.size()) {
    const ssize_t n = ::read(fd, out.data() + at, out.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || n == 0) {
      const int e = errno;
      out.clear();
      if (n < 0) return b::Fail(b::SysError("read", path, e));
      return b::Failf("%s grew shorter while it was read", path);
    }
    at += size_t(n);
  }
  return b::Ok();
}

}  // namespace

b::Result<b::Bytes> Node::ReadLocal(std::string_view name, size_t limit) {
  auto path = localPath(s_->dir, name);
  if (!path) return b::Fail(path.error());
  b::Bytes out;
  if (b::Status st = readLocal(*path, limit, out); !st) return b::Fail(st.error());
  return out;
}

b::Status Node::ReadLocalInto(std::string_view name, size_t limit, vault::LocalBytes& into) {
  into.clear();
  auto path = localPath(s_->dir, name);
  if (!path) return b::Fail(path.error());
  return readLocal(*path, limit, into);
}

b::Status Node::WriteLocal(std::string_view name, std::span<const uint8_t> content) {
  auto path = localPath(s_->dir, name);
  if (!path) return b::Fail(path.error());
  return b::WriteFileAtomic(*path, b::AsText(content), 0600);
}

b::Result<std::vector<vault::Blob>> Node::Heads(std::string_view prefix) {
  auto files = s_->heads();
  if (!files) return b::Fail(files.error());
  // Listed by name: the names with the prefix stand together.
  const auto& all = **files;
  auto it = all.lower_bound(prefix);
  std::vector<vault::Blob> out;
  for (; it != all.end() && std::string_view(it->Name).starts_with(prefix); ++it) out.push_back({it->Name, it->Hash});
  return out;
}

b::Result<quorl::repo::AddResult> Node::State::addFile(std::string_view name, std::span<const uint8_t> content,
                                                       const quorl::repo::AddOpts& opts) {
  quorl::repo::AddOpts named = opts;
  named.Name = std::string(name);
  return repo->AddContentFull(content, named);
}

b::Status Node::Put(std::string_view name, std::span<const uint8_t> content, const std::vector<std::string>& replaces) {
  State& s = *s_;
  const uint64_t arrived = s.arrived.load();
  const int64_t before = s.repo->OpsHigh();
  quorl::repo::AddOpts opts;
  if (!replaces.empty()) opts.Update = replaces.front();
  auto added = s.addFile(name, content, opts);
  if (!added) return b::Fail(added.error());
  int64_t ops = 1;  // the file's txn, then one more for the other versions replaced
  if (replaces.size() > 1) {
    std::vector<std::string> rest(replaces.begin() + 1, replaces.end());
    if (auto st = s.repo->TombstoneFiles(rest); !st) return st;
    ++ops;
  }
  // Row numbers of the op log only grow: when the mark moved by exactly
  // this write's ops, nothing else came between.
  const int64_t after = s.repo->OpsHigh();
  if (before > 0 && after == before + ops && s.arrived.load() == arrived) {
    State::OwnWrite w{before, after, arrived, std::string(name)};
    s.patchHeads(w, replaces);
    s.passOwn(w);
    std::lock_guard lk(s.ownMu);
    s.own.push_back(std::move(w));
    if (s.own.size() > State::kOwnWrites) s.own.pop_front();
  }
  Kick();
  return b::Ok();
}

b::Result<b::Bytes> Node::Read(std::string_view hash) {
  {
    std::lock_guard lk(s_->heldMu);
    if (auto it = s_->held.find(std::string(hash)); it != s_->held.end()) return it->second;
  }
  return s_->readHeld(hash);
}

std::vector<b::Result<b::Bytes>> Node::ReadMany(std::span<const std::string_view> hashes) {
  std::vector<b::Result<b::Bytes>> out(hashes.size(), b::Bytes{});
  std::vector<size_t> missing;
  {
    std::lock_guard lk(s_->heldMu);
    for (size_t i = 0; i < hashes.size(); ++i) {
      if (auto it = s_->held.find(std::string(hashes[i])); it != s_->held.end())
        out[i] = it->second;
      else
        missing.push_back(i);
    }
  }
  for (size_t i : missing) out[i] = s_->readHeld(hashes[i]);
  return out;
}

std::shared_ptr<vault::Backend> Node::Backend() { return shared_from_this(); }

// ------------------------------------------------------- invitations

b::Result<std::string> Node::Invite() {
  const auto addrs = s_->addresses();
  if (addrs.empty())
    return b::Failf("this device has no address on a local network: join the same Wi-Fi as the other device");
  return InviteAt(addrs.front());
}

b::Result<std::string> Node::InviteAt(std::string_view host) {
  // Asked in the frame of a click: never waits on a pass recording its word.
  if (s_->removedSelfSet.load()) return b::Fail(ErrRemovedSelf);
  auto link = s_->n->Invite(quorl::stream::JoinHostPort(host, static_cast<int>(s_->n->Port())));
  if (!link) return link;
  return withRemovalKey(std::move(*link), s_->guard->removalKey());
}

std::vector<std::string> Node::Addresses() const { return s_->addresses(); }

std::vector<Peer> Node::Peers() {
  auto known = s_->repo->KnownPeers(0);
  if (!known) return {};
  const std::string self = ID();
  std::vector<Peer> out;
  std::set<std::string> listed{self};
  // The admission files are read from the node's current files, which a
  // save here patches in place: the window asks for the devices every
  // second, and a vault of a hundred thousand logins is not listed again
  // for each save made meanwhile.
  std::vector<quorl::repo::FileRec> records;
  if (!s_->guard->removalKey().empty())
    if (auto files = s_->heads(); files && *files)
      for (auto it = (*files)->lower_bound(kAdmittedPrefix); it != (*files)->end() && it->Name.starts_with(kAdmittedPrefix);
           ++it)
        records.push_back(*it);
  auto admitted = s_->guard->admissions(records);
  {
    // Where no record names a device, the name it gave when it refused
    // this one does.
    auto lk = s_->word();
    for (const auto& [id, name] : s_->heardNames) admitted.emplace(id, name);
  }
  for (const auto& p : *known) {
    if (!listed.insert(p.NodeID).second || s_->guard->removedHere(p.NodeID)) continue;
    // A device another one told of has no name here until it says hello,
    // unless its admission says it.
    std::string name = p.Name;
    if (auto it = admitted.find(p.NodeID); name.empty() && it != admitted.end()) name = it->second;
    out.push_back({name.empty() ? "device " + p.NodeID.substr(0, 8) : name, p.NodeID, p.Host, p.Port,
                   seen(p.LastSeen), ""});
  }
  // The guard admits every author of operations here, and every device
  // another device of the vault recorded as admitted: each is a device of
  // this vault, whether or not it ever said hello to this one.
  if (auto authors = s_->repo->Vector())
    for (const auto& [id, seq] : *authors) {
      if (seq <= 0 || id.empty() || !listed.insert(id).second || s_->guard->removedHere(id)) continue;
      out.push_back({"device " + id.substr(0, 8), id, "", 0, {}, ""});
    }
  for (const auto& [id, name] : admitted) {
    if (!listed.insert(id).second || s_->guard->removedHere(id)) continue;
    out.push_back({name.empty() ? "device " + id.substr(0, 8) : name, id, "", 0, {}, ""});
  }
  {
    auto lk = s_->word();
    for (auto& p : out)
      if (auto it = s_->refusedBy.find(p.ID); it != s_->refusedBy.end()) p.Refused = it->second;
  }
  std::stable_sort(out.begin(), out.end(), [](const Peer& a, const Peer& b) { return a.LastSeen > b.LastSeen; });
  return out;
}

}  // namespace brindlock::node
