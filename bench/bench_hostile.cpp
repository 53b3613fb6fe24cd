// Honest sync rounds against a node under attack, beside the same rounds
// against a control node of the same kind that nobody attacks, run at the
// same time: the share of rounds that pass (goal 95 % or more) and the
// honest round's median beside the control's (goal within 3x).
//
// Both node kinds are attacked at the same time: an engine-style server, and the
// application node, whose sync listener admits only its paired devices;
// each kind's attacks run in two series at once, each series against a
// node and a control of its own (BENCH_HOSTILE_SERIES).
// Each runs in a process of its own under an address-space cap of 1 GiB
// (prlimit --as): running out of memory must end a session, never the node.
// Each holds a library of 300 ops of 24 KiB (one 8 MiB batch); the honest
// peer already holds them and has one op of its own, and runs rounds over
// the secure wire one after another for BENCH_HOSTILE_SECONDS (default 3)
// seconds; the node knows it (as a node knows the peers it syncs with, or a
// device its paired devices). The attacks, each while the rounds run: 200
// connections that send their handshakes a byte every 100 ms; 3,000
// connections that say nothing; 40 sessions of fresh identities that each
// announce a 32 MiB frame and send all of it but the last byte; 4 sessions
// that ask for every op and read nothing; 32 sessions asking for snapshots
// over and over; 40 fresh identities that each send a 32 MiB message as
// 32 KiB secure frames after a hello; 1,000 connections of one known
// identity; 3,000 hellos of fresh identities; 200 connections from 40 hosts
// (127.0.0.2 to 127.0.0.41: loopback answers every address of 127/8) that
// finish their handshakes and reconnect at once; messages that become far
// more than they weigh once decoded (31 MB lists of empty strings, 31 MB op
// lists of empty objects, a vector of 390,000 made-up authors); identities
// pushing valid signed 500-op messages as fast as the node takes them; one
// admitted identity's connections from 40 hosts; and 2,000 "addrs" messages
// telling of another device. On the application node the attacks that need
// an admitted identity come from one paired device, as the issue's attacker
// did. The engine-style server keeps the engine node's rules: a hello that
// names a port remembers its sender, and a remembered node id is a known
// peer. Each line also gives the growth of the process's peak memory during
// the attack (the attackers' share is small), the resident memory 10 s
// after it ended beside the idle figure (goal: within 64 MiB), the most
// threads seen and the known-peer rows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/bench_appnode.h"
#include "bench/bench_util.h"
#include "engine/channels/channels.h"
#include "engine/base/proc_test_util.h"
#include "engine/repo/repo.h"
#include "engine/secure/secure.h"
#include "engine/sync/internal.h"  // the topic info hash of a library
#include "engine/sync/requests.h"
#include "engine/sync/sync.h"
#include "engine/wire/wire.h"

namespace b = quorl::base;
namespace repo = quorl::repo;
namespace qs = quorl::sync;
namespace st = quorl::stream;
using namespace std::chrono_literals;

namespace {

// A figure of /proc/<pid>/status ("VmHWM:", "VmRSS:", "Threads:"), in its
// own unit (kB for memory).
int64_t status(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key)));
  return -1;
}
int64_t peakMiB(pid_t pid) { return status(pid, "VmHWM:") / 1024; }
int64_t rssMiB(pid_t pid) { return status(pid, "VmRSS:") / 1024; }

// Resets the peak the kernel keeps (VmHWM) to the present resident figure,
// so each attack's peak is its own.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

std::shared_ptr<repo::Repo> newStore(const std::string& dir, const std::string& library, const std::string& name) {
  std::filesystem::create_directories(dir);
  auto r = repo::Repo::Init(dir, library, name);
  if (!r) {
    std::fprintf(stderr, "init %s: %s\n", name.c_str(), r.error().Message().c_str());
    std::exit(1);
  }
  return *r;
}

qs::SecCfg secOf(const repo::Repo& r, const std::string& expect) {
  return {b::HexDecode(r.Config.PrivateKey).value(), b::HexDecode(r.Config.PublicKey).value(), expect};
}

void fill(repo::Repo& r) {
  for (int i = 0; i < 300; ++i) {
    if (!r.AppendOp("meta_set", {{"hash", b::Sha256Hex(std::to_string(i))}, {"key", "k"}, {"value", b::RandomHex(12 << 10)}})) {
      std::fprintf(stderr, "append failed\n");
      std::exit(1);
    }
  }
}

// The node under attack, as its attackers see it. It runs in a process of
// its own, so that its memory and threads are its own, not the attackers'.
struct Target {
  const char* kind = "";
  pid_t pid = 0;
  int port = 0;
  std::string library;
  std::string nodeID;
  std::string dir;  // its library directory
  // The seed of the admitted identity the attacks that need one use: on the
  // engine-style server a known peer, on the application node a paired
  // device.
  b::Bytes knownSeed;
  // Whether a fresh identity is admitted (the engine-style server admits
  // anyone; the application node only its paired devices).
  bool freshAdmitted = true;
  int stopFd = -1;  // closing it ends the node's process
  std::string honestID{};  // the honest peer's node id
  std::string blob;          // the hash of a blob the node holds
  int64_t blobLength = 0;    // and its length
  std::shared_ptr<repo::Repo> side;  // the node's store, opened beside it
};

// A socket of ours bound to `host` (an address of 127/8), for attackers that
// play many hosts: the stream layer's dial always takes the system's choice.
class BoundConn final : public st::Conn {
 public:
  explicit BoundConn(int fd) : fd_(fd) {}
  ~BoundConn() override { ::close(fd_); }
  b::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return size_t(n);
      if (n == 0) return b::Fail(st::ErrEOF);
      if (errno != EINTR) return b::Fail(b::SysError("recv", "", errno));
    }
  }
  b::Result<size_t> Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return b::Fail(b::SysError("send", "", errno));
      done += size_t(n);
    }
    return done;
  }
  b::Status Close() override {
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
  // The attackers' sockets wait as long as the server lets them; a closed
  // server ends every wait.
  b::Status SetDeadline(st::Time) override { return {}; }
  b::Status SetReadDeadline(st::Time) override { return {}; }
  b::Status SetWriteDeadline(st::Time) override { return {}; }

 private:
  int fd_;
};

b::Result<st::ConnPtr> dialFrom(const std::string& host, int port) {
  if (host == "127.0.0.1") return st::DialTCP("127.0.0.1", port, 5s);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return b::Fail(b::SysError("socket", "", errno));
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, host.c_str(), &from.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(uint16_t(port));
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    const int e = errno;
    ::close(fd);
    return b::Fail(b::SysError("connect", host, e));
  }
  return st::ConnPtr(std::make_shared<BoundConn>(fd));
}

// A session over the secure wire as the identity of `seed` (a fresh one when
// empty), its hello sent (without "z": ops come uncompressed). Returns the
// raw stream too.
struct Session {
  st::ConnPtr raw;
  std::unique_ptr<quorl::wire::Conn> w;
  uint8_t ext = 1;
};
std::optional<Session> session(const Target& t, b::Bytes seed = {}, const std::string& host = "127.0.0.1") {
  auto c = dialFrom(host, t.port);
  if (!c) return std::nullopt;
  (void)(*c)->SetDeadline(st::After(30s));
  if (seed.empty()) seed = b::RandomBytes(32);
  auto kp = quorl::keys::KeypairFromSeed(seed);
  auto s = quorl::secure::Client(*c, seed, kp->pub, "");
  if (!s) return std::nullopt;
  Session out{*c, std::make_unique<quorl::wire::Conn>(s->conn)};
  if (!out.w->Handshake(qs::TopicInfohash(t.library), quorl::wire::MakePeerID())) return std::nullopt;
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
// A session of an identity the target admits: a fresh one where anyone is
// admitted, its known identity otherwise.
std::optional<Session> admitted(const Target& t) { return session(t, t.freshAdmitted ? b::Bytes{} : t.knownSeed); }

// The address space the attacked nodes may map (prlimit --as).
constexpr int64_t kAddressCap = int64_t(1) << 30;

// An attack: started by its constructor's caller, stopped by `end`.
struct Attack {
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};  // attacker tasks whose connections are in place
  std::vector<std::thread> threads;
  std::vector<st::ConnPtr> conns;
  std::mutex mu;
  int64_t storeBefore = 0;  // the node's store in bytes when the attack began
  void keep(st::ConnPtr c) {
    std::lock_guard lk(mu);
    conns.push_back(std::move(c));
  }
  // The attack over: every attacker's socket closed, not only shut down, so
  // that what the server still holds afterwards is the server's doing.
  void end() {
    stop = true;
    {
      std::lock_guard lk(mu);
      for (auto& c : conns) (void)c->Close();
    }
    for (auto& t : threads) t.join();
    threads.clear();
    conns.clear();
  }
};

void trickle(Attack& a, const Target& t) {
  a.threads.emplace_back([&a, port = t.port] {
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

void silent(Attack& a, const Target& t) {
  a.threads.emplace_back([&a, port = t.port] {
    for (int i = 0; i < 3000 && !a.stop; ++i)
      if (auto c = st::DialTCP("127.0.0.1", port, 1s)) a.keep(*c);
    ++a.ready;
  });
}

// 40 sessions that each announce a frame of `frame` bytes on the secure
// channel's raw stream (`secure` false) or on the channel itself (`secure`
// true: every write a secure frame of its own), and send all of it but its
// last byte in writes of `piece` bytes. Before admission (the raw stream)
// they are fresh identities; on the channel, identities the target admits.
void announceOn(Attack& a, const Target& t, bool secure, size_t frame, size_t piece) {
  for (int i = 0; i < 40; ++i)
    a.threads.emplace_back([&a, &t, secure, frame, piece] {
      auto s = secure ? admitted(t) : session(t);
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

void announce(Attack& a, const Target& t) {
  announceOn(a, t, false, quorl::wire::kMaxMessage + quorl::secure::kTagSize, 1 << 20);
}

// A wire message of 32 MiB over the secure channel in frames of 32 KiB.
void smallFrames(Attack& a, const Target& t) { announceOn(a, t, true, quorl::wire::kMaxMessage, 32 << 10); }

void stall(Attack& a, const Target& t) {
  for (int i = 0; i < 4; ++i)
    a.threads.emplace_back([&a, &t] {
      auto s = admitted(t);
      if (!s) {
        ++a.ready;
        return;
      }
      a.keep(s->raw);
      (void)s->w->WriteExt(s->ext, {{"t", "vector"}, {"v", "{}"}});
      // The first byte of the answer, then nothing more.
      uint8_t one[1];
      (void)s->raw->Read(one);
      ++a.ready;
      while (!a.stop) std::this_thread::sleep_for(50ms);
    });
}

void snapshots(Attack& a, const Target& t) {
  for (int i = 0; i < 32; ++i)
    a.threads.emplace_back([&a, &t] {
      auto s = admitted(t);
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

void knownCrowd(Attack& a, const Target& t) {
  a.threads.emplace_back([&a, &t] {
    auto kp = quorl::keys::KeypairFromSeed(t.knownSeed);
    for (int i = 0; i < 1000 && !a.stop; ++i) {
      auto c = st::DialTCP("127.0.0.1", t.port, 5s);
      if (!c) continue;
      (void)(*c)->SetDeadline(st::After(30s));
      (void)quorl::secure::Client(*c, t.knownSeed, kp->pub, "");
      a.keep(*c);
    }
    ++a.ready;
  });
}

// Sixty at a time, fifty each: a stranger the node's rate turns away is
// closed after a second's linger, and six at a time spent minutes of the
// run waiting out the lingers of the same 3,000 hellos.
void freshHellos(Attack& a, const Target& t) {
  for (int k = 0; k < 60; ++k)
    a.threads.emplace_back([&a, &t] {
      for (int i = 0; i < 50 && !a.stop; ++i)
        if (auto s = session(t)) {
          // Its answer to a vector comes after the hello was handled; a node
          // that refuses strangers says so instead.
          (void)s->w->WriteExt(s->ext, {{"t", "vector"}, {"v", "{}"}});
          for (;;) {
            auto e = s->w->ReadExt();
            if (!e) break;
            const std::string t = qs::TextOf(e->Dict, "t");
            if (t == "ops" || t == "refused") break;
          }
          (void)s->raw->Close();
        }
      ++a.ready;
    });
}

// 40 hosts with 5 connections each that finish the handshake, say hello and
// reconnect at once, until the attack ends.
void reconnecting(Attack& a, const Target& t) {
  for (int h = 0; h < 40; ++h)
    for (int k = 0; k < 5; ++k)
      a.threads.emplace_back([&a, &t, host = "127.0.0." + std::to_string(h + 2)] {
        bool counted = false;
        while (!a.stop) {
          if (auto s = session(t, {}, host)) (void)s->raw->Close();
          if (!counted) ++a.ready, counted = true;
        }
        if (!counted) ++a.ready;
      });
}

// A raw extension message of `payload` (bencoded) on an admitted session,
// sent again on a new session whenever the node ends the one before, until
// the attack ends: `n` attackers at once.
void resend(Attack& a, const Target& t, int n, std::function<std::string()> make) {
  auto payload = std::make_shared<std::string>(make());
  for (int i = 0; i < n; ++i)
    a.threads.emplace_back([&a, &t, payload] {
      bool counted = false;
      while (!a.stop) {
        auto s = admitted(t);
        if (!counted) ++a.ready, counted = true;
        if (!s) continue;
        a.keep(s->raw);
        std::string frame(1, char(s->ext));
        frame += *payload;
        if (!s->w->WriteMessage(20, b::AsBytes(frame))) continue;
        // The node answers, refuses or ends the session; either way the
        // next message goes on a new one.
        while (!a.stop && s->w->ReadExt()) {
        }
      }
      if (!counted) ++a.ready;
    });
}

// 31 MB of "0:" in one list: 15.5 M empty strings once decoded.
void emptyStrings(Attack& a, const Target& t) {
  resend(a, t, 8, [] {
    std::string m = "d1:ll";
    const size_t n = (31u << 20) / 2;
    m.reserve(n * 2 + 16);
    for (size_t i = 0; i < n; ++i) m += "0:";
    return m + "e1:t1:xe";
  });
}

// An ops message of 31 MB of empty objects.
void emptyOps(Attack& a, const Target& t) {
  resend(a, t, 8, [] {
    std::string list = "[";
    const size_t n = (31u << 20) / 3;
    list.reserve(n * 3 + 2);
    for (size_t i = 0; i < n; ++i) list += i ? ",{}" : "{}";
    list += "]";
    return quorl::bencode::Encode(quorl::bencode::Value(quorl::bencode::Dict{{"t", "ops"}, {"ops", list}})).value();
  });
}

// A vector naming 390,000 made-up authors.
void madeUpAuthors(Attack& a, const Target& t) {
  resend(a, t, 1, [] {
    std::string v = "{";
    for (int i = 0; i < 390000; ++i) v += (i ? ",\"" : "\"") + b::Sha256Hex(std::to_string(i)) + "\":1";
    v += "}";
    return quorl::bencode::Encode(quorl::bencode::Value(quorl::bencode::Dict{{"t", "vector"}, {"v", v}})).value();
  });
}

// Identities that push valid signed ops of their own, 500 to a message, as
// fast as the node takes them: eight fresh ones where anyone is admitted,
// the admitted device eight times over otherwise.
void opsFlood(Attack& a, const Target& t) {
  for (int i = 0; i < 8; ++i)
    a.threads.emplace_back([&a, &t] {
      const b::Bytes seed = t.freshAdmitted ? b::RandomBytes(32) : t.knownSeed;
      auto kp = quorl::keys::KeypairFromSeed(seed);
      const std::string id = quorl::keys::Fingerprint(kp->pub), pub = b::HexEncode(kp->pub);
      // Sequences far apart, so the admitted device's eight floods never repeat one another.
      int64_t seq = t.freshAdmitted ? 0 : int64_t(b::RandomBytes(1)[0]) << 32;
      bool counted = false;
      while (!a.stop) {
        auto s = session(t, seed);
        if (!counted) ++a.ready, counted = true;
        if (!s) continue;
        a.keep(s->raw);
        while (!a.stop) {
          std::vector<quorl::ops::Op> list;
          for (int k = 0; k < 500; ++k) {
            quorl::ops::Op op{id, ++seq, 1000 + seq, "meta_set",
                              R"({"hash":")" + b::Sha256Hex(id) + R"(","key":"k","value":")" + std::to_string(seq) +
                                  R"("})",
                              "", pub};
            op.Sig = b::HexEncode(
                quorl::keys::SignOp(seed, quorl::keys::OpPayload(op.NodeID, op.Seq, op.TS, op.Type, op.Body)).value());
            list.push_back(std::move(op));
          }
          if (!s->w->WriteExt(s->ext, {{"t", "ops"}, {"ops", quorl::ops::ListToJSON(list)}})) break;
        }
      }
      if (!counted) ++a.ready;
    });
}

// The admitted identity's secure connections from 40 hosts, 8 each, held.
void identityHosts(Attack& a, const Target& t) {
  for (int h = 0; h < 40; ++h)
    a.threads.emplace_back([&a, &t, host = "127.0.0." + std::to_string(h + 2)] {
      for (int k = 0; k < 8 && !a.stop; ++k)
        if (auto s = session(t, t.knownSeed, host)) a.keep(s->raw);
      ++a.ready;
    });
}

// The admitted device tells of another device's addresses: "addrs"
// messages of 16 made-up entries each, for the honest peer's id, 2,000 and
// more, sent while the rounds run.
void addrsFlood(Attack& a, const Target& t) {
  a.threads.emplace_back([&a, &t] {
    auto s = session(t, t.knownSeed);
    ++a.ready;
    if (s) {
      a.keep(s->raw);
      for (int i = 0; !a.stop; ++i) {
        quorl::bencode::List list;
        for (int k = 0; k < 16; ++k)
          list.emplace_back(quorl::bencode::Dict{{"node", t.honestID},
                                                 {"host", "127.0." + std::to_string(100 + i % 100) + "." +
                                                              std::to_string(k + 1)},
                                                 {"port", int64_t(1024 + i % 60000)}});
        if (!s->w->WriteExt(s->ext, {{"t", "addrs"}, {"a", std::move(list)}})) break;
      }
    }
  });
}

// The bytes of the files under `dir`.
int64_t dirBytes(const std::string& dir) {
  namespace fs = std::filesystem;
  int64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) n += int64_t(it->file_size(ec));
  return n;
}

// The quota of mail from anyone on a channel that anyone may send to, set
// for every node this program starts.
constexpr int64_t kChannelQuotaMiB = 8;
constexpr const char* kOpenChannel = "open";

// Mail counted so far by the channel attack: messages sent and acknowledged.
std::atomic<int64_t> mailSent{0}, mailTaken{0};

// Fresh identities mailing a channel open to anyone (the admitted device on
// the application node), four at once, a new identity each session: batches
// of 8 messages whose thread, id, sender name or reply-to is 256 KiB, each
// followed by one of 200 messages with every one of those fields at the
// longest a field may be and a one-byte body, over and over.
void channelQuota(Attack& a, const Target& t) {
  a.storeBefore = dirBytes(t.dir);
  mailSent = mailTaken = 0;
  for (int i = 0; i < 4; ++i)
    a.threads.emplace_back([&a, &t] {
      namespace ch = quorl::channels;
      const std::string huge(256 << 10, 'x'), longest(1000, 'f');
      bool counted = false;
      while (!a.stop) {
        const b::Bytes seed = t.freshAdmitted ? b::RandomBytes(32) : t.knownSeed;
        const std::string from = quorl::keys::Fingerprint(quorl::keys::KeypairFromSeed(seed)->pub);
        auto s = session(t, seed);
        if (!counted) ++a.ready, counted = true;
        if (!s) continue;
        a.keep(s->raw);
        // Ids unique across this attacker's sessions of one identity.
        int64_t n = int64_t(b::RandomBytes(1)[0]) << 32;
        for (int round = 0; !a.stop; ++round) {
          // 0 to 3: one field 256 KiB long; 4: every field at its longest.
          const int shape = round % 2 ? 4 : (round / 2) % 4;
          std::vector<ch::Message> batch;
          for (int k = 0; k < (shape == 4 ? 200 : 8); ++k) {
            ch::Message m;
            m.ID = "m" + std::to_string(++n);
            m.Channel = kOpenChannel;
            m.From = from;
            m.To = t.nodeID;
            m.Body = "1";
            m.Seq = n;
            m.TS = b::NowMillis();
            switch (shape) {
              case 0: m.Thread = huge; break;
              case 1: m.ID = huge + m.ID; break;
              case 2: m.FromName = huge; break;
              case 3: m.InReplyTo = huge; break;
              default:
                m.ID = longest + m.ID.substr(0, 16);
                m.Thread = m.FromName = m.InReplyTo = longest;
            }
            batch.push_back(std::move(m));
          }
          mailSent += int64_t(batch.size());
          if (!s->w->WriteExtWith(s->ext, {{"t", "chan-put"}, {"channel", std::string(kOpenChannel)}}, "msgs",
                                  ch::EncodeMessages(batch)))
            break;
          auto e = s->w->ReadExt();
          while (e && qs::TextOf(e->Dict, "t") != "chan-put-result") e = s->w->ReadExt();
          if (!e) break;
          const auto acked = nlohmann::json::parse(qs::TextOf(e->Dict, "acked"), nullptr, false);
          if (acked.is_array()) mailTaken += int64_t(acked.size());
        }
      }
      if (!counted) ++a.ready;
    });
}

// What the channel attack left in the node's store, beside the quota.
std::string mailStored(const Target& t, const Attack& a) {
  const int64_t grew = (dirBytes(t.dir) - a.storeBefore) >> 20;
  return b::Sprintf("the store grew %d MiB (quota %d MiB: %s); %d of %d messages acknowledged", grew,
                    kChannelQuotaMiB, grew <= kChannelQuotaMiB ? "met" : "missed", mailTaken.load(),
                    mailSent.load());
}

// Fresh authors' file_add ops naming the blob the node holds with what
// contradicts it (a length of 10, one byte more than the blob, a length
// written as a string, one past 64 bits, one of 1e30), each stamped newer
// than the blob's own record, pushed 100 to a message by four identities
// at once (the admitted device four times over on the application node).
void fileAddRewrite(Attack& a, const Target& t) {
  for (int i = 0; i < 4; ++i)
    a.threads.emplace_back([&a, &t] {
      const std::string lengths[] = {"10", std::to_string(t.blobLength + 1), "\"123\"", "18446744073709551615",
                                     "1e30"};
      const b::Bytes seed = t.freshAdmitted ? b::RandomBytes(32) : t.knownSeed;
      bool counted = false;
      size_t n = 0;
      while (!a.stop) {
        auto s = session(t, seed);
        if (!counted) ++a.ready, counted = true;
        if (!s) continue;
        a.keep(s->raw);
        while (!a.stop) {
          std::vector<quorl::ops::Op> list;
          for (int k = 0; k < 100; ++k, ++n) {
            const b::Bytes author = b::RandomBytes(32);
            auto kp = quorl::keys::KeypairFromSeed(author);
            quorl::ops::Op op{quorl::keys::Fingerprint(kp->pub), 1, b::NowMillis() + 1000, "file_add",
                              R"({"hash":")" + t.blob + R"(","name":"f.bin","length":)" +
                                  lengths[n % std::size(lengths)] + R"(,"piece_length":16384})",
                              "", b::HexEncode(kp->pub)};
            op.Sig = b::HexEncode(
                quorl::keys::SignOp(author, quorl::keys::OpPayload(op.NodeID, op.Seq, op.TS, op.Type, op.Body))
                    .value());
            list.push_back(std::move(op));
          }
          if (!s->w->WriteExt(s->ext, {{"t", "ops"}, {"ops", quorl::ops::ListToJSON(list)}})) break;
        }
      }
      if (!counted) ++a.ready;
    });
}

// What the node's catalogue says of the blob after the file_add attack.
std::string blobKept(const Target& t, const Attack&) {
  auto rec = t.side->FileRecord(t.blob);
  const int64_t length = rec ? rec->Length : -1;
  return b::Sprintf("the catalogue says the held blob is %d bytes (it is %d: %s)", length, t.blobLength,
                    length == t.blobLength ? "met" : "missed");
}

struct Case {
  const char* name;
  void (*start)(Attack&, const Target&);
  // What else the attack is judged by, printed after its figures.
  std::string (*check)(const Target&, const Attack&) = nullptr;
};
const Case cases[] = {{"200 handshakes a byte at a time", trickle},
                   {"3,000 silent connections from one host", silent},
                   {"40 fresh identities announcing 32 MiB frames", announce},
                   {"40 sessions sending 32 MiB messages in 32 KiB secure frames", smallFrames},
                   {"4 proven peers that read nothing of 8 MiB replies", stall},
                   {"32 sessions asking for snapshots", snapshots},
                   {"1,000 connections of one known identity", knownCrowd},
                   {"3,000 hellos of fresh identities", freshHellos},
                   {"200 connections from 40 hosts reconnecting at once", reconnecting},
                   {"8 sessions sending 31 MB lists of empty strings", emptyStrings},
                   {"8 sessions sending 31 MB op lists of empty objects", emptyOps},
                   {"a vector naming 390,000 made-up authors", madeUpAuthors},
                   {"8 identities pushing signed 500-op messages", opsFlood},
                   {"one admitted identity's connections from 40 hosts", identityHosts},
                   {"2,000 addrs messages of 16 entries for another device", addrsFlood},
                   {"fresh identities filling a channel open to anyone", channelQuota, mailStored},
                   {"fresh authors' file_add ops rewriting a held blob", fileAddRewrite, blobKept}};

// How long each attack runs, in one place. The honest rounds go on for
// BENCH_HOSTILE_SECONDS seconds and at least kMinRounds rounds (last runs'
// slowest median under attack, 20 ms, gives 150 rounds in the default 3 s),
// so the median and the share of passed rounds stand on enough rounds even
// when each is slow. The resident figure is read kSettle after the attack,
// and the next attack's idle figure then: read as soon as the node was back
// near its idle figure, a node still giving memory back started the next
// attack above its idle, which hid part of that attack's peak.
constexpr int64_t kDefaultSeconds = 3;
constexpr int kMinRounds = 20;
constexpr auto kSettle = std::chrono::seconds(10);
constexpr int64_t kResidentGoalMiB = 64;

// An honest peer's rounds with one node: how many passed of those tried, and
// each one's time.
struct Rounds {
  int ok = 0, tried = 0;
  std::vector<double> ms;
  double median() const { return ms.empty() ? 0 : bench::MedianOf(ms); }
};

// An honest peer of `t`: its store, which `t` knows, holding all of `t`'s
// ops and one of its own.
struct Honest {
  const Target& t;
  repo::Repo& r;
  qs::PeerPtr peer;
  qs::Identity who;
  qs::SecCfg sec;
  Honest(const Target& target, repo::Repo& store)
      : t(target),
        r(store),
        peer(qs::WrapPeer(repo::Peer{std::shared_ptr<repo::Repo>(&store, [](repo::Repo*) {})})),
        who{store.Config.NodeID, "b", "", false, ""},
        sec(secOf(store, target.nodeID)) {
    for (int i = 0; i < 3; ++i) (void)round();
    (void)r.AppendOp("meta_set", {{"hash", b::Sha256Hex("b")}, {"key", "k"}, {"value", "v"}});
  }
  b::Result<qs::Result> round() {
    return qs::SyncWithSecure("127.0.0.1", t.port, t.library, *peer, 15s, sec, who);
  }
  // Rounds one after another for `seconds`, and at least kMinRounds.
  Rounds run(double seconds) {
    Rounds out;
    const auto end = bench::Clock::now() + std::chrono::duration<double>(seconds);
    while (bench::Clock::now() < end || out.tried < kMinRounds) {
      const auto t0 = bench::Clock::now();
      out.ok += bool(round());
      ++out.tried;
      out.ms.push_back(std::chrono::duration<double, std::milli>(bench::Clock::now() - t0).count());
    }
    return out;
  }
};

// Whether the node's process still runs; when it ended, says how.
bool alive(const Target& t) {
  int st = 0;
  if (::waitpid(t.pid, &st, WNOHANG) == 0) return true;
  std::printf("%s: the node's process ended (%s %d)\n", t.kind, WIFSIGNALED(st) ? "signal" : "exit status",
              WIFSIGNALED(st) ? WTERMSIG(st) : WEXITSTATUS(st));
  return false;
}

// Every attack against `t` while its honest peer runs rounds with it, and
// the control's honest peer runs rounds with the control, a node of the same
// kind that nobody attacks, at the same time.
void attackAll(const Target& t, repo::Repo& honestStore, const Target& control, repo::Repo& controlStore,
               std::span<const Case> series, const std::function<int64_t()>& rows, double seconds) {
  Honest honest(t, honestStore), calm(control, controlStore);
  const int64_t budget = quorl::sync::internal::FrameBudgetBytes() >> 20;
  // BENCH_HOSTILE_CASE: only the attacks whose name holds it, or one of
  // its parts between "|" (an attack after the ones before it, as in the
  // whole run: the reconnecting flood after the hello flood's rows).
  std::vector<std::string> only;
  for (std::istringstream in(b::EnvString("BENCH_HOSTILE_CASE", "")); !in.eof();) {
    std::string part;
    std::getline(in, part, '|');
    if (!part.empty()) only.push_back(part);
  }
  for (const auto& c : series) {
    if (!only.empty() && std::none_of(only.begin(), only.end(), [&](const std::string& part) {
          return std::string(c.name).find(part) != std::string::npos;
        }))
      continue;
    if (!alive(t)) return;
    const int64_t idle = rssMiB(t.pid);
    resetPeak(t.pid);
    Attack a;
    c.start(a, t);
    // The attack in place (its connections open, its requests answered)
    // before the rounds start.
    while (a.ready.load() < int(a.threads.size())) std::this_thread::sleep_for(10ms);
    Rounds beside;
    std::thread side([&] { beside = calm.run(seconds); });
    const Rounds under = honest.run(seconds);
    side.join();
    const int64_t threads = status(t.pid, "Threads:");
    a.end();
    const int64_t peak = peakMiB(t.pid) - idle;
    std::this_thread::sleep_for(kSettle);  // the figure the goal names
    const int64_t after = rssMiB(t.pid);
    const double share = under.tried > 0 ? double(under.ok) / under.tried : 0;
    const double ratio = beside.median() > 0 ? under.median() / beside.median() : 0;
    std::printf("%s, %s: honest rounds %d of %d (%.0f %%, goal 95 %%), median %.1f ms beside the control's %.1f ms "
                "(%d of %d passed): %.2fx (goal 3x); peak +%lld MiB over idle (budget %lld MiB: %s); resident %lld s "
                "after %lld MiB, idle %lld MiB (goal within %lld MiB: %s); %lld threads under attack; %lld known-peer "
                "rows\n",
                t.kind, c.name, under.ok, under.tried, 100 * share, under.median(), beside.median(), beside.ok,
                beside.tried, ratio, (long long)peak, (long long)budget, peak <= budget ? "met" : "missed",
                (long long)kSettle.count(), (long long)after, (long long)idle, (long long)kResidentGoalMiB,
                after - idle <= kResidentGoalMiB ? "met" : "missed", (long long)threads,
                (long long)rows());
    if (c.check) std::printf("%s, %s: %s\n", t.kind, c.name, c.check(t, a).c_str());
    std::fflush(stdout);
    const std::string name = std::string(t.kind) + ", " + c.name;
    bench::Record("honest round's median under " + name, bench::Text("%.1f ms", under.median()),
                  bench::Text("control %.1f ms", beside.median()), ratio, "<= 3");
    bench::Record("honest rounds passed, " + name, bench::Text("%d of %d", under.ok, under.tried),
                  "every round tried", share, ">= 0.95");
    bench::Record("resident 10 s after, " + name + " (ratio: MiB over idle)",
                  bench::Text("%lld MiB", (long long)after), bench::Text("idle %lld MiB", (long long)idle),
                  double(after - idle), "<= " + std::to_string(kResidentGoalMiB));
    bench::Record("peak during, " + name + " (ratio: MiB over idle)", bench::Text("+%lld MiB", (long long)peak),
                  bench::Text("budget %lld MiB", (long long)budget), double(peak), "<= " + std::to_string(budget));
  }
  if (alive(t))
    std::printf("%s: no abort under an address-space cap of %lld MiB\n", t.kind, (long long)(kAddressCap >> 20));
}

// The malloc arenas this process has made, main arena included: each is
// one heap of glibc's report. None can go, so the count at the end is the
// most there were.
int mallocArenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (!out) return -1;
  const bool ok = ::malloc_info(0, out) == 0;
  std::fclose(out);
  int n = 0;
  for (std::string_view rest(text, ok ? size : 0); rest.find("<heap nr=") != rest.npos; ++n)
    rest.remove_prefix(rest.find("<heap nr=") + 1);
  std::free(text);
  return ok ? n : -1;
}

// Runs `serve` in a child process, which writes "<port> <library> <node id>"
// on its first line once it listens and serves until the parent goes (its
// end of the pipe closes). Forked before the parent starts a thread.
template <class Serve>
Target spawnNode(const char* kind, const std::string& dir, Serve serve) {
  int up[2], down[2];
  if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid < 0) std::exit(1);
  if (pid == 0) {
    // Only its own ends stay open, so a node forked after another does not
    // hold that one's stop pipe.
    quorl::base::testing::KeepOnlyDescriptors({up[1], down[0]});
    serve(dir, [&](int port, const std::string& library, const std::string& id) {
      const std::string line = std::to_string(port) + " " + library + " " + id + "\n";
      (void)!::write(up[1], line.data(), line.size());
      char c;
      while (::read(down[0], &c, 1) > 0) {
      }
    });
    // The node sets its limit before its first thread: a limit set later is
    // not kept by the allocator.
    const int arenas = mallocArenas();
    std::printf("%s: %d malloc arenas at its end (limit %d: %s)\n", kind, arenas, quorl::sync::internal::kArenas,
                arenas >= 1 && arenas <= quorl::sync::internal::kArenas ? "met" : "missed");
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  std::string line;
  for (char c; ::read(up[0], &c, 1) == 1 && c != '\n';) line += c;
  ::close(up[0]);
  Target t;
  t.kind = kind;
  t.pid = pid;
  std::istringstream in(line);
  if (!(in >> t.port >> t.library >> t.nodeID)) {
    std::fprintf(stderr, "the %s did not start\n", kind);
    std::exit(1);
  }
  t.dir = dir;
  t.stopFd = down[1];
  return t;
}

void stopNode(const Target& t) {
  ::close(t.stopFd);
  int st = 0;
  ::waitpid(t.pid, &st, 0);
}

// The engine node's sync server over a store of its own, served until the
// parent goes.
void serveEngine(const std::string& dir, const std::function<void(int, const std::string&, const std::string&)>& ready) {
  qs::FitProcessToCrowds();  // as a program that serves peers does first
  auto server = newStore(dir, "lib", "a");
  fill(*server);
  qs::Server srv;
  srv.Library = "lib";
  srv.Identity = {server->Config.NodeID, "a", "", false, ""};
  srv.Local = qs::WrapPeer(repo::Peer{server});
  srv.PrivSeed = b::HexDecode(server->Config.PrivateKey).value();
  srv.Pub = b::HexDecode(server->Config.PublicKey).value();
  if (auto ok = srv.Listen(); !ok) {
    std::fprintf(stderr, "listen: %s\n", ok.error().Message().c_str());
    return;
  }
  // The engine node's rules: a hello that names a port remembers its
  // sender, and a remembered node id is a known peer.
  srv.SeedAllowedID = [server](const std::string& id) {
    auto known = server->KnowsPeer(id);
    return known && *known;
  };
  srv.OnHello = [server](const qs::HelloInfo& h) {
    const int64_t port = h.ListenPort > 0 ? h.ListenPort : h.Port > 0 ? h.Port : h.AddrPort;
    if (h.NodeID.empty() || h.NodeID == server->Config.NodeID || port <= 0) return;
    repo::PeerInfo p;
    p.NodeID = h.NodeID, p.Host = h.Host, p.Port = port, p.Name = h.Name, p.WireTls = h.Tls;
    (void)server->RememberPeer(p);
  };
  // The engine node's channels: one open to anyone, as the channel attack
  // needs.
  auto hub = quorl::channels::Hub::New(server);
  if (auto ok = hub->Open(kOpenChannel, {"any"}, {}); !ok) {
    std::fprintf(stderr, "open channel: %s\n", ok.error().Message().c_str());
    return;
  }
  srv.OnChanPut = [hub](const std::string& node, const std::string& channel, const std::string& msgs) {
    auto got = hub->ServePut(node, channel, msgs);
    // The hub lives until its readers are woken, after the answer.
    auto hold = got.Woken ? std::make_shared<std::pair<std::shared_ptr<quorl::channels::Hub>, std::shared_ptr<void>>>(
                                hub, std::move(got.Woken))
                          : nullptr;
    return qs::ChanPutAnswer{std::move(got.Text), std::move(got.Err), std::move(got.Refused), std::move(hold)};
  };
  std::thread serving([&] { (void)srv.Serve(); });
  ready(srv.Port, "lib", server->Config.NodeID);
  srv.Close();
  serving.join();
}

void serveApp(const std::string& dir, const std::function<void(int, const std::string&, const std::string&)>& ready) {
  auto n = bench::StartAppNode(dir);
  auto side = repo::Repo::Open(n->Dir());
  if (!side) return;
  fill(**side);
  (void)(*side)->Close();
  ready(int(n->Port()), n->Library(), n->ID());
  n->Stop();
}

}  // namespace

int main() {
  bench::Scratch scratch("hostile");
  const double seconds = double(std::max<int64_t>(1, b::EnvInt("BENCH_HOSTILE_SECONDS", kDefaultSeconds)));
  const b::Bytes knownSeed = b::RandomBytes(32);
  const std::string knownID = quorl::keys::Fingerprint(quorl::keys::KeypairFromSeed(knownSeed)->pub);

  ::setenv("QUORL_CHANNEL_ANYONE_QUOTA_MB", std::to_string(kChannelQuotaMiB).c_str(), 1);
  // BENCH_HOSTILE_SERIES (default 2): each kind's attacks are dealt, in
  // their order, into that many series, each against a node and a control
  // of its own; every series runs at the same time. Most of an attack's
  // time is the settle after it, in which its node does nothing, so two
  // series of a kind take about half the time of one. An attack that
  // builds on the ones before it (the reconnecting flood after the hello
  // flood's rows) stays in the series of those.
  const int parts = int(std::clamp<int64_t>(b::EnvInt("BENCH_HOSTILE_SERIES", 2), 1, 4));
  const std::span<const Case> all(cases);
  struct Series {
    Target t, control;
    std::span<const Case> cases;
  };
  std::vector<Series> nodes;
  // Every node is started before this process starts a thread of its own.
  for (int kind = 0; kind < 2; ++kind)
    for (int part = 0; part < parts; ++part) {
      const size_t from = (all.size() * size_t(part) + size_t(parts) - 1) / size_t(parts),
                   to = (all.size() * size_t(part + 1) + size_t(parts) - 1) / size_t(parts);
      const std::string dir = scratch.dir + (kind == 0 ? "/a" : "/app") + std::to_string(part);
      Series one{kind == 0 ? spawnNode("engine node", dir, serveEngine) : spawnNode("application node", dir, serveApp),
                 kind == 0 ? spawnNode("engine node (control)", dir + "-control", serveEngine)
                           : spawnNode("application node (control)", dir + "-control", serveApp),
                 all.subspan(from, to - from)};
      one.t.knownSeed = knownSeed;
      if (kind == 1) one.t.freshAdmitted = one.control.freshAdmitted = false;
      nodes.push_back(std::move(one));
    }
  // The attacked nodes run under an address-space cap: running out of
  // memory must end a session, never the node.
  for (const Series& n : nodes) {
    const std::string cmd = "prlimit --pid " + std::to_string(n.t.pid) + " --as=" + std::to_string(kAddressCap);
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "%s failed\n", cmd.c_str());
  }

  std::vector<std::shared_ptr<repo::Repo>> kept;
  auto honestOf = [&](Target& t) -> repo::Repo& {
    // The honest peer is one the node has synced with (a paired device of
    // the application node); so is the identity the admitted attacks use.
    auto side = repo::Repo::Open(t.dir);
    if (!side) {
      std::fprintf(stderr, "open %s: %s\n", t.dir.c_str(), side.error().Message().c_str());
      std::exit(1);
    }
    auto honest = newStore(scratch.dir + "/honest-" + std::to_string(t.pid), t.library, "b");
    t.honestID = honest->Config.NodeID;
    for (const std::string& id : {honest->Config.NodeID, knownID}) {
      repo::PeerInfo p;
      p.NodeID = id, p.Host = "127.0.0.1", p.Port = 9, p.Name = "known", p.WireTls = 1;
      (void)(*side)->RememberPeer(p);
    }
    // A blob the node holds, for the attack that would rewrite what it is.
    const std::string blobFile = scratch.dir + "/blob-" + std::to_string(t.pid);
    b::Bytes bytes(size_t(16) << 20);
    b::RandomFill(bytes);
    auto hash = b::WriteFileAtomic(blobFile, b::AsText(bytes), 0644) ? (*side)->AddFile(blobFile, {}, {})
                                                                      : b::Result<std::string>(b::Failf("write"));
    if (!hash) {
      std::fprintf(stderr, "add a blob to %s: %s\n", t.dir.c_str(), hash.error().Message().c_str());
      std::exit(1);
    }
    t.blob = *hash, t.blobLength = int64_t(bytes.size()), t.side = *side;
    kept.push_back(*side);
    kept.push_back(honest);
    return *honest;
  };
  // BENCH_HOSTILE_KIND: only the node kinds whose name holds it.
  // The series run at the same time, each beside its own control, so the
  // one's waits (the settle after each attack) pass while the others work.
  // Every figure keeps its meaning: an honest round's median beside a
  // control of the same kind measured at the same moment, whatever else
  // loads the machine, and peaks read per node process.
  const std::string only = b::EnvString("BENCH_HOSTILE_KIND", "");
  // Every series is set up before any starts.
  std::vector<std::function<void()>> series;
  for (Series& n : nodes) {
    if (!only.empty() && std::string(n.t.kind).find(only) == std::string::npos) continue;
    repo::Repo& honest = honestOf(n.t);
    repo::Repo& calm = honestOf(n.control);
    auto side = kept[kept.size() - 4];
    series.emplace_back([&n, &honest, &calm, side, seconds] {
      attackAll(n.t, honest, n.control, calm, n.cases,
                [side] {
                  auto p = side->KnownPeers(0);
                  return p ? int64_t(p->size()) : -1;
                },
                seconds);
    });
  }
  std::vector<std::thread> running;
  for (auto& run : series) running.emplace_back(run);
  for (auto& r : running) r.join();
  for (auto& r : kept) (void)r->Close();
  for (const Series& n : nodes) stopNode(n.t), stopNode(n.control);
  return 0;
}
