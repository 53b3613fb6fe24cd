// Attackers of a sync server for the hostile-peer tests of the engine and the
// application node: fresh identities, trickled handshakes, frames announced
// and never finished, and a server run in a child process whose peak memory
// can be read.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "engine/base/proc_test_util.h"
#include "engine/base/threads.h"
#include "engine/sync/sync_test_util.h"

namespace quorl::sync::testing {

// The process's peak resident memory so far, in bytes.
inline int64_t peakRSS() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

// The keys of a fresh node identity on the secure wire: a seed and its
// public key.
struct NodeKeys {
  b::Bytes seed, pub;
  std::string ID() const { return keys::Fingerprint(pub); }
  static NodeKeys New() {
    b::Bytes seed(keys::kSeedSize);
    b::RandomFill(seed);
    auto kp = keys::KeypairFromSeed(seed);
    EXPECT_TRUE(kp);
    return {seed, kp->pub};
  }
};

// A hello that asks for uncompressed ops frames.
inline bencode::Dict PlainHelloOf(const std::string& node) {
  bencode::Dict h = HelloOf(node);
  h.erase("z");
  return h;
}

// A session over the secure wire as `me`, the hello sent when `hello`.
inline Raw secureSession(int port, const NodeKeys& me, bool hello) {
  Raw r = Raw::Dial(port, kRoundLimit);
  auto s = secure::Client(r.c, me.seed, me.pub, "");
  EXPECT_TRUE(s) << s.error().Message();
  if (!s) return r;
  r.c = s->conn;
  r.w = std::make_unique<wire::Conn>(r.c);
  r.Open();
  r.AwaitExt();
  if (hello) {
    EXPECT_TRUE(r.Send(HelloOf(me.ID())));
  }
  return r;
}

// Opens `n` connections that say nothing, one after another, each once the
// server has placed the one before: a server that keeps at most `keep` of
// them from one host closes the oldest as each new one comes. Returns those
// still open.
inline std::vector<Raw> Crowd(int port, int n, int keep) {
  std::vector<Raw> open;
  for (int i = 0; i < n; ++i) {
    open.push_back(Raw::Dial(port, 60s));
    if (int(open.size()) > keep) {
      EXPECT_TRUE(open.front().ClosedSilently()) << "connection " << i - keep << " was not closed to make room";
      open.erase(open.begin());
    }
  }
  return open;
}

// Keeps writing one byte at a time to each connection, at a peer's pace,
// until stopped: secure handshakes that take longer than any deadline.
class Trickle {
 public:
  explicit Trickle(std::vector<stream::ConnPtr> conns) : conns_(std::move(conns)) {
    t_ = std::thread([this] {
      std::string hs(secure::Magic);
      hs += std::string(4096, '\x01');
      std::vector<bool> gone(conns_.size());
      for (size_t i = 0; !stop_ && i < hs.size(); ++i) {
        for (size_t k = 0; k < conns_.size(); ++k)
          if (!gone[k] && !stream::WriteAll(*conns_[k], hs.substr(i, 1))) gone[k] = true;
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, 100ms, [&] { return stop_.load(); });  // the peers' pace, not a wait for an event
      }
    });
  }
  ~Trickle() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
    for (auto& c : conns_) (void)c->Close();
  }

 private:
  std::vector<stream::ConnPtr> conns_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread t_;
};

// Runs a server in a child process, so that its peak memory is its own:
// `start` (run in the child, with `env` set) starts it and answers its port;
// the child reports that, then on request its peak resident memory.
class ServerChild {
 public:
  ServerChild(const std::vector<std::pair<std::string, std::string>>& env, const std::function<int()>& start) {
    int toChild[2], fromChild[2];
    EXPECT_EQ(::pipe(toChild), 0);
    EXPECT_EQ(::pipe(fromChild), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      quorl::base::testing::KeepOnlyDescriptors({toChild[0], fromChild[1]});
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      const int64_t report[2] = {start(), peakRSS()};
      (void)!::write(fromChild[1], report, sizeof report);
      // Each byte from the test asks for the peak so far; the end of the
      // pipe ends the child.
      for (char cmd = 0; ::read(toChild[0], &cmd, 1) == 1;) {
        const int64_t peak = peakRSS();
        (void)!::write(fromChild[1], &peak, sizeof peak);
      }
      ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    to_ = toChild[1];
    from_ = fromChild[0];
    int64_t report[2] = {0, 0};
    EXPECT_EQ(::read(from_, report, sizeof report), ssize_t(sizeof report));
    port_ = int(report[0]);
    base_ = report[1];
  }
  ~ServerChild() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int Port() const { return port_; }
  int64_t BasePeak() const { return base_; }
  int64_t Peak() {
    (void)!::write(to_, "m", 1);
    int64_t peak = -1;
    EXPECT_EQ(::read(from_, &peak, sizeof peak), ssize_t(sizeof peak));
    return peak;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1, port_ = 0;
  int64_t base_ = 0;
};

// An attacker that announces one large frame and sends all of it but its
// last byte, in writes of `piece` bytes, until the server stops taking
// them. Over a secure channel each write is a frame of its own.
class Announcer {
 public:
  enum class Outcome { Sent, Stalled, Refused };

  Announcer(stream::ConnPtr raw, size_t frame, size_t piece = 1 << 20) : raw_(std::move(raw)) {
    t_ = std::thread([this, frame, piece] {
      const Outcome o = run(frame, piece);
      std::lock_guard lk(mu_);
      outcome_ = o;
      cv_.notify_all();
    });
  }
  ~Announcer() {
    (void)raw_->Close();
    t_.join();
  }
  Outcome Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return outcome_.has_value(); });
    return *outcome_;
  }

 private:
  Outcome run(size_t frame, size_t size) {
    uint8_t hdr[4] = {uint8_t(frame >> 24), uint8_t(frame >> 16), uint8_t(frame >> 8), uint8_t(frame)};
    if (!stream::WriteAll(*raw_, std::span<const uint8_t>(hdr, 4))) return Outcome::Refused;
    const std::vector<uint8_t> piece(size, 'x');
    for (size_t sent = 0; sent + 1 < frame;) {
      const size_t n = std::min(piece.size(), frame - 1 - sent);
      // A server that takes nothing for 5 s has stopped reading this one.
      (void)raw_->SetWriteDeadline(stream::After(5s));
      auto w = raw_->Write(std::span(piece).first(n));
      if (!w) return b::Is(w.error(), stream::ErrTimeout) ? Outcome::Stalled : Outcome::Refused;
      sent += n;
    }
    return Outcome::Sent;
  }

  stream::ConnPtr raw_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Outcome> outcome_;
  std::thread t_;
};

// A listener in front of a server that serves each connection through
// ServeConn as if it came from the host its dialler named (Dial), so that
// one machine plays many hosts. Every connection to it must come from Dial.
class Front {
 public:
  explicit Front(Server& srv) : srv_(srv) {
    auto ln = stream::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln);
    ln_ = std::move(*ln);
    accepting_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        const std::string remote = (*c)->RemoteAddr();
        std::string as;
        {
          // The dialler names its host once its connect returns, which may
          // be after this accept.
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return hosts_.count(remote) > 0; });
          as = hosts_[remote] + ":4000";
          hosts_.erase(remote);
          ++active_;
        }
        serving_.Go([this, conn = std::make_shared<ElsewhereConn>(*c, as)] {
          srv_.ServeConn(conn);
          std::lock_guard lk(mu_);
          --active_;
          cv_.notify_all();
        });
      }
    });
  }
  ~Front() {
    (void)ln_->Close();
    accepting_.join();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return active_ == 0; });
    lk.unlock();
    serving_.Join();
  }
  // A connection that the server sees as coming from `host`.
  b::Result<stream::ConnPtr> Dial(const std::string& host) {
    auto c = stream::DialTCP("127.0.0.1", ln_->Port(), 5s);
    if (!c) return c;
    std::lock_guard lk(mu_);
    hosts_[(*c)->LocalAddr()] = host;
    cv_.notify_all();
    return c;
  }

 private:
  Server& srv_;
  std::unique_ptr<stream::Listener> ln_;
  std::thread accepting_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> hosts_;  // dialler's address -> host it plays
  int active_ = 0;
  b::ThreadSet serving_;  // one thread per connection served
};

// The threads of this process.
inline int64_t threadCount() { return int64_t(quorl::base::Threads().size()); }

// Lines of the log holding `part`, waited for until there are `n`.
inline bool waitCount(const Lines& log, std::string_view part, size_t n) { return log.WaitCount(part, n); }

}  // namespace quorl::sync::testing
