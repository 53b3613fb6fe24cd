// Honest sync rounds per second against a server under attack, beside the
// same rounds with no attack, in the same run: the share of its service an
// honest peer keeps (goal 0.5 or more under every attack).
//
// The server holds a library of 300 ops of 24 KiB (one 8 MiB batch); the
// honest peer already holds them and has one op of its own, and runs rounds
// over the secure wire one after another for BENCH_HOSTILE_SECONDS (default
// 5) seconds; the server knows it (as a node knows the peers it syncs with). The attacks, each from 127.0.0.1 while the rounds run: 200
// connections that send their handshakes a byte every 100 ms; 3,000
// connections that say nothing; 40 sessions of fresh identities that each
// announce a 32 MiB frame and send all of it but the last byte; 4 sessions
// that ask for every op and read nothing; 32 sessions asking for snapshots
// over and over; 40 fresh identities that each send a 32 MiB message as
// 32 KiB secure frames after a hello; 1,000 connections of one known
// identity; 3,000 hellos of fresh identities. The server keeps the engine
// node's rules: a hello that names a port remembers its sender, and a
// remembered node id is a known peer. Each line also gives the growth of
// the process's peak memory during the attack (the attackers' share is
// small), the resident memory 10 s after it ended beside the idle figure
// (goal: within 64 MiB), the most threads seen, the known-peer rows, and
// the honest rounds passed of tried (goal 95 % or more).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/bench_util.h"
#include "engine/repo/repo.h"
#include "engine/secure/secure.h"
#include "engine/sync/internal.h"  // the topic info hash of a library
#include "engine/sync/sync.h"
#include "engine/wire/wire.h"

namespace b = quorl::base;
namespace repo = quorl::repo;
namespace qs = quorl::sync;
namespace st = quorl::stream;
using namespace std::chrono_literals;

namespace {

// A figure of /proc/self/status ("VmHWM:", "VmRSS:", "Threads:").
int64_t status(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key)));
  return -1;
}
int64_t peakMiB() { return status("VmHWM:") / 1024; }
int64_t rssMiB() { return status("VmRSS:") / 1024; }

std::shared_ptr<repo::Repo> newStore(const std::string& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  auto r = repo::Repo::Init(dir, "lib", name);
  if (!r) {
    std::fprintf(stderr, "init %s: %s\n", name.c_str(), r.error().Message().c_str());
    std::exit(1);
  }
  return *r;
}

qs::SecCfg secOf(const repo::Repo& r, const std::string& expect) {
  return {b::HexDecode(r.Config.PrivateKey).value(), b::HexDecode(r.Config.PublicKey).value(), expect};
}

// A session of a fresh identity over the secure wire, its hello sent
// (without "z": ops come uncompressed). Returns the raw stream too.
struct Session {
  st::ConnPtr raw;
  std::unique_ptr<quorl::wire::Conn> w;
  uint8_t ext = 1;
};
std::optional<Session> freshSession(int port) {
  auto c = st::DialTCP("127.0.0.1", port, 5s);
  if (!c) return std::nullopt;
  (void)(*c)->SetDeadline(st::After(30s));
  b::Bytes seed = b::RandomBytes(32);
  auto kp = quorl::keys::KeypairFromSeed(seed);
  auto s = quorl::secure::Client(*c, seed, kp->pub, "");
  if (!s) return std::nullopt;
  Session out{*c, std::make_unique<quorl::wire::Conn>(s->conn)};
  if (!out.w->Handshake(qs::TopicInfohash("lib"), quorl::wire::MakePeerID())) return std::nullopt;
  if (!out.w->ExtHandshake({{"quorl_sync", 1}})) return std::nullopt;
  for (;;) {
    auto e = out.w->ReadExt();
    if (!e) return std::nullopt;
    if (e->ID != 0) continue;
    if (const auto* m = e->Dict.at("m").AsDict())
      if (auto it = m->find("quorl_sync"); it != m->end() && it->second.Int()) out.ext = uint8_t(*it->second.Int());
    break;
  }
  const std::string id = quorl::keys::Fingerprint(kp->pub);
  // A port in the hello: the engine node remembers such a sender.
  if (!out.w->WriteExt(out.ext, {{"t", "hello"}, {"node", id}, {"name", "x"}, {"ver", ""}, {"lport", int64_t{5000}}}))
    return std::nullopt;
  (void)(*c)->SetDeadline(st::Time{});
  return out;
}

// An attack: started by its constructor's caller, stopped by `stop`.
struct Attack {
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};  // attacker tasks whose connections are in place
  std::vector<std::thread> threads;
  std::vector<st::ConnPtr> conns;
  std::mutex mu;
  void keep(st::ConnPtr c) {
    std::lock_guard lk(mu);
    conns.push_back(std::move(c));
  }
  void end() {
    stop = true;
    {
      std::lock_guard lk(mu);
      for (auto& c : conns) (void)c->Close();
    }
    for (auto& t : threads) t.join();
  }
};

void trickle(Attack& a, int port) {
  a.threads.emplace_back([&a, port] {
    std::vector<st::ConnPtr> cs;
    for (int i = 0; i < 200 && !a.stop; ++i)
      if (auto c = st::DialTCP("127.0.0.1", port, 5s)) {
        cs.push_back(*c);
        a.keep(*c);
      }
    ++a.ready;
    std::string hs(quorl::secure::Magic);
    hs += std::string(4096, '\x01');
    for (size_t i = 0; !a.stop && i < hs.size(); ++i) {
      for (auto& c : cs) (void)st::WriteAll(*c, hs.substr(i, 1));
      std::this_thread::sleep_for(100ms);  // the attackers' pace
    }
  });
}

void silent(Attack& a, int port) {
  a.threads.emplace_back([&a, port] {
    for (int i = 0; i < 3000 && !a.stop; ++i)
      if (auto c = st::DialTCP("127.0.0.1", port, 1s)) a.keep(*c);
    ++a.ready;
  });
}

// 40 fresh identities that each announce a frame of `frame` bytes on the
// secure channel's raw stream (`secure` false) or on the channel itself
// (`secure` true: every write a secure frame of its own), and send all of
// it but its last byte in writes of `piece` bytes.
void announceOn(Attack& a, int port, bool secure, size_t frame, size_t piece) {
  for (int i = 0; i < 40; ++i)
    a.threads.emplace_back([&a, port, secure, frame, piece] {
      auto s = freshSession(port);
      ++a.ready;
      if (!s) return;
      a.keep(s->raw);
      st::Conn& c = secure ? *s->w->Sock() : *s->raw;
      const uint8_t hdr[4] = {uint8_t(frame >> 24), uint8_t(frame >> 16), uint8_t(frame >> 8), uint8_t(frame)};
      if (!st::WriteAll(c, std::span<const uint8_t>(hdr, 4))) return;
      const std::vector<uint8_t> bytes(piece, 'x');
      for (size_t sent = 0; !a.stop && sent + 1 < frame;) {
        const size_t n = std::min(piece, frame - 1 - sent);
        if (!c.Write(std::span(bytes).first(n))) return;
        sent += n;
      }
    });
}

void announce(Attack& a, int port) {
  announceOn(a, port, false, quorl::wire::kMaxMessage + quorl::secure::kTagSize, 1 << 20);
}

// A wire message of 32 MiB over the secure channel in frames of 32 KiB.
void smallFrames(Attack& a, int port) { announceOn(a, port, true, quorl::wire::kMaxMessage, 32 << 10); }

void stall(Attack& a, int port) {
  for (int i = 0; i < 4; ++i)
    a.threads.emplace_back([&a, port] {
      auto s = freshSession(port);
      if (!s) return;
      a.keep(s->raw);
      (void)s->w->WriteExt(s->ext, {{"t", "vector"}, {"v", "{}"}});
      // The first byte of the answer, then nothing more.
      uint8_t one[1];
      (void)s->raw->Read(one);
      ++a.ready;
      while (!a.stop) std::this_thread::sleep_for(50ms);
    });
}

void snapshots(Attack& a, int port) {
  for (int i = 0; i < 32; ++i)
    a.threads.emplace_back([&a, port] {
      auto s = freshSession(port);
      ++a.ready;
      if (!s) return;
      a.keep(s->raw);
      while (!a.stop) {
        if (!s->w->WriteExt(s->ext, {{"t", "snapshot"}})) return;
        for (;;) {
          auto e = s->w->ReadExt();
          if (!e) return;
          if (qs::TextOf(e->Dict, "t") == "snapshot") break;
        }
      }
    });
}


// The seed and key of the known identity the next attack uses.
b::Bytes knownSeed;

void knownCrowd(Attack& a, int port) {
  a.threads.emplace_back([&a, port] {
    auto kp = quorl::keys::KeypairFromSeed(knownSeed);
    for (int i = 0; i < 1000 && !a.stop; ++i) {
      auto c = st::DialTCP("127.0.0.1", port, 5s);
      if (!c) continue;
      (void)(*c)->SetDeadline(st::After(30s));
      (void)quorl::secure::Client(*c, knownSeed, kp->pub, "");
      a.keep(*c);
    }
    ++a.ready;
  });
}

void freshHellos(Attack& a, int port) {
  for (int t = 0; t < 6; ++t)
    a.threads.emplace_back([&a, port] {
      for (int i = 0; i < 500 && !a.stop; ++i)
        if (auto s = freshSession(port)) {
          // Its answer to a vector comes after the hello was handled.
          (void)s->w->WriteExt(s->ext, {{"t", "vector"}, {"v", "{}"}});
          for (;;) {
            auto e = s->w->ReadExt();
            if (!e || qs::TextOf(e->Dict, "t") == "ops") break;
          }
          (void)s->raw->Close();
        }
      ++a.ready;
    });
}
}  // namespace

int main() {
  bench::Scratch scratch("hostile");
  const double seconds = double(std::max<int64_t>(1, b::EnvInt("BENCH_HOSTILE_SECONDS", 5)));
  auto server = newStore(scratch.dir + "/a", "a");
  for (int i = 0; i < 300; ++i) {
    if (!server->AppendOp("meta_set", {{"hash", b::Sha256Hex(std::to_string(i))},
                                        {"key", "k"},
                                        {"value", b::RandomHex(12 << 10)}})) {
      std::fprintf(stderr, "append failed\n");
      return 1;
    }
  }
  qs::Server srv;
  srv.Library = "lib";
  srv.Identity = {server->Config.NodeID, "a", "", false, ""};
  srv.Local = qs::WrapPeer(repo::Peer{server});
  srv.PrivSeed = b::HexDecode(server->Config.PrivateKey).value();
  srv.Pub = b::HexDecode(server->Config.PublicKey).value();
  if (auto ok = srv.Listen(); !ok) {
    std::fprintf(stderr, "listen: %s\n", ok.error().Message().c_str());
    return 1;
  }
  auto honest = newStore(scratch.dir + "/b", "b");
  // The engine node's rules: a hello that names a port remembers its
  // sender, and a remembered node id is a known peer.
  srv.SeedAllowedID = [server](const std::string& id) {
    auto peers = server->KnownPeers(0);
    if (!peers) return false;
    for (const auto& p : *peers)
      if (p.NodeID == id) return true;
    return false;
  };
  srv.OnHello = [server](const qs::HelloInfo& h) {
    const int64_t port = h.ListenPort > 0 ? h.ListenPort : h.Port > 0 ? h.Port : h.AddrPort;
    if (h.NodeID.empty() || h.NodeID == server->Config.NodeID || port <= 0) return;
    repo::PeerInfo p;
    p.NodeID = h.NodeID, p.Host = h.Host, p.Port = port, p.Name = h.Name, p.WireTls = h.Tls;
    (void)server->RememberPeer(p);
  };
  // The honest peer is one the server has synced with; so is the identity
  // of the crowd of known connections.
  knownSeed = b::RandomBytes(32);
  for (const std::string& id : {honest->Config.NodeID,
                                quorl::keys::Fingerprint(quorl::keys::KeypairFromSeed(knownSeed)->pub)}) {
    repo::PeerInfo p;
    p.NodeID = id, p.Host = "127.0.0.1", p.Port = 9, p.Name = "known", p.WireTls = 1;
    (void)server->RememberPeer(p);
  }
  std::thread serving([&] { (void)srv.Serve(); });
  const int port = srv.Port;

  auto peer = qs::WrapPeer(repo::Peer{honest});
  const qs::Identity who{honest->Config.NodeID, "b", "", false, ""};
  const qs::SecCfg sec = secOf(*honest, server->Config.NodeID);
  for (int i = 0; i < 3; ++i) (void)qs::SyncWithSecure("127.0.0.1", port, "lib", *peer, 60s, sec, who);
  (void)honest->AppendOp("meta_set", {{"hash", b::Sha256Hex("b")}, {"key", "k"}, {"value", "v"}});

  // Honest rounds completed per second, and how many were tried.
  auto rounds = [&] {
    int ok = 0, tried = 0;
    const auto end = bench::Clock::now() + std::chrono::duration<double>(seconds);
    while (bench::Clock::now() < end) {
      auto r = qs::SyncWithSecure("127.0.0.1", port, "lib", *peer, 15s, sec, who);
      ok += bool(r);
      ++tried;
    }
    return std::pair<double, std::pair<int, int>>(ok / seconds, {ok, tried});
  };
  auto rows = [&] {
    auto p = server->KnownPeers(0);
    return p ? int64_t(p->size()) : -1;
  };

  struct Case {
    const char* name;
    void (*start)(Attack&, int);
  } cases[] = {{"200 handshakes a byte at a time", trickle},
               {"3,000 silent connections from one host", silent},
               {"40 fresh identities announcing 32 MiB frames", announce},
               {"40 fresh identities sending 32 MiB messages in 32 KiB secure frames", smallFrames},
               {"4 proven peers that read nothing of 8 MiB replies", stall},
               {"32 sessions asking for snapshots", snapshots},
               {"1,000 connections of one known identity", knownCrowd},
               {"3,000 hellos of fresh identities", freshHellos}};
  const int64_t idle = rssMiB();
  for (const auto& c : cases) {
    // The bound is taken just before each attack: the machine's load moves.
    const auto [quiet, quietCount] = rounds();
    (void)quietCount;
    const int64_t before = peakMiB();
    Attack a;
    c.start(a, port);
    // The attack in place (its connections open, its requests answered)
    // before the rounds start.
    while (a.ready.load() < int(a.threads.size())) std::this_thread::sleep_for(10ms);
    const auto [under, count] = rounds();
    const int64_t threads = status("Threads:");
    a.end();
    const int64_t peak = peakMiB() - before;
    std::this_thread::sleep_for(10s);  // the figure the goal names: 10 s after the attack
    const int64_t after = rssMiB();
    const double share = count.second > 0 ? double(count.first) / count.second : 0;
    std::printf("%s: honest rounds %d of %d (%.0f %%, goal 95 %%); peak +%lld MiB (budget %zu MiB); resident 10 s "
                "after %lld MiB, idle %lld MiB (goal within 64 MiB: %s); %lld threads under attack; %lld known-peer "
                "rows\n",
                c.name, count.first, count.second, 100 * share, (long long)peak,
                quorl::sync::internal::FrameBudgetBytes() >> 20, (long long)after, (long long)idle,
                after - idle <= 64 ? "met" : "missed", (long long)threads, (long long)rows());
    bench::Line(std::string("honest rounds under ") + c.name, under, "rounds/s", "with no attack", quiet,
                quiet > 0 ? under / quiet : 0, ">= 0.5");
  }
  srv.Close();
  serving.join();
  return 0;
}
