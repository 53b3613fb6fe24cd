// Test helpers of the sync layer: stores with their adapters, running
// servers on 127.0.0.1, a hand-driven peer-wire client and a log that keeps
// its lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/json/json.h"
#include "engine/keys/keys.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_test_util.h"
#include "engine/secure/secure.h"
#include "engine/sync/internal.h"
#include "engine/sync/sync.h"
#include "engine/wire/wire.h"

namespace quorl::sync::testing {

namespace b = quorl::base;
using namespace std::chrono_literals;
using repo::testing::TempDir;

// Restores the package settings a test changed.
struct SettingsGuard {
  Settings saved = CurrentSettings();
  ~SettingsGuard() { SetSettings(saved); }
};

// How long a test waits for something that is bound to happen: a wait
// ends as soon as it does, and only a stuck test waits this long, far past
// what the busiest machine takes and well inside the test's own limit.
inline constexpr b::Duration kEventWait = std::chrono::seconds(120);

// The time limit a test gives a sync round whose time-out is not what the
// test is about: the round's outcome decides it, never a slow machine.
inline constexpr b::Duration kRoundLimit = std::chrono::seconds(180);

// Polls `cond` until it holds, up to `wait`: for state that tells no one
// when it changes.
inline bool WaitUntil(const std::function<bool()>& cond, b::Duration wait = kEventWait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A log that keeps every line.
class Lines {
 public:
  b::Log Log() {
    return b::Log([this](std::string_view line) {
      // Told under the lock: a waiter that returns may end this log at once.
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  bool Has(std::string_view part) const {
    std::lock_guard lk(mu_);
    return hasLocked(part);
  }
  // Waits for a line holding `part`, up to `wait` (which a test that checks
  // that a line does not come sets short).
  bool WaitFor(std::string_view part, b::Duration wait = kEventWait) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, wait, [&] { return hasLocked(part); });
  }
  // Waits until `n` lines hold `part`, up to `wait`.
  bool WaitCount(std::string_view part, size_t n, b::Duration wait = kEventWait) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, wait, [&] {
      return size_t(std::count_if(lines_.begin(), lines_.end(),
                                  [&](const std::string& l) { return l.find(part) != std::string::npos; })) >= n;
    });
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return lines_.size();
  }
  // How many lines hold `part`.
  size_t Count(std::string_view part) const {
    std::lock_guard lk(mu_);
    return size_t(std::count_if(lines_.begin(), lines_.end(),
                                [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  std::string All() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  bool hasLocked(std::string_view part) const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// One store of the library "lib" and the sync layer's view of it.
struct Store {
  std::shared_ptr<repo::Repo> R;
  PeerPtr peer;

  static Store New(const std::string& name) {
    Store s;
    auto r = repo::Repo::Init(TempDir(name), "lib", name);
    EXPECT_TRUE(r) << r.error().Message();
    s.R = *r;
    s.peer = WrapPeer(repo::Peer{s.R});
    return s;
  }
  repo::Peer Adapter() const { return repo::Peer{R}; }
  std::string ID() const { return R->Config.NodeID; }
  sync::Identity Identity() const { return {R->Config.NodeID, R->Config.NodeName, "", false, "", {}}; }
  b::Bytes Seed() const { return b::HexDecode(R->Config.PrivateKey).value(); }
  b::Bytes Pub() const { return b::HexDecode(R->Config.PublicKey).value(); }
  // Secure-wire settings of this node dialling `expect`.
  SecCfg Sec(const std::string& expect) const { return {Seed(), Pub(), expect}; }
  VersionVector Vector() const { return R->Vector().value(); }
  // The derived catalogue, without the holder rows: those differ by design
  // (a node does not record itself as the holder of its own blobs).
  std::string Dump() const { return repo::testing::Dump(*R, /*holders=*/false); }
};

// Appends n local ops: file adds with tags and meta on them, so that the
// catalogue has rows in every table. Returns the hashes of the files.
inline std::vector<std::string> AppendOps(repo::Repo& r, int n, const std::string& tag, size_t padding = 0) {
  std::vector<std::string> hashes;
  for (int i = 0; i < n; ++i) {
    // Random padding, so that compression does not make a backlog small.
    const std::string pad = padding ? b::RandomHex(padding / 2) : std::string();
    if (i % 3 == 0 || hashes.empty()) {
      std::string h = b::Sha256Hex(tag + std::to_string(i));
      nlohmann::json body = {{"hash", h},           {"name", tag + "-" + std::to_string(i) + ".txt"},
                             {"length", 10 + i},     {"mime", "text/plain"},
                             {"piece_length", 16384}, {"pad", pad}};
      auto op = r.AppendOp("file_add", body);
      EXPECT_TRUE(op) << op.error().Message();
      hashes.push_back(h);
    } else if (i % 3 == 1) {
      auto op = r.AppendOp("tag_add", {{"hash", hashes.back()}, {"tag", tag}, {"pad", pad}});
      EXPECT_TRUE(op) << op.error().Message();
    } else {
      auto op = r.AppendOp("meta_set", {{"hash", hashes.back()},
                                        {"key", "k"},
                                        {"value", tag + std::to_string(i)},
                                        {"pad", pad}});
      EXPECT_TRUE(op) << op.error().Message();
    }
  }
  return hashes;
}

// A sync server over a store, listening on a free port of 127.0.0.1.
struct Node {
  Store st;
  Lines log;
  Server srv;
  b::Task serving;

  // `configure` may set further fields before the server listens.
  explicit Node(const std::string& name, bool secure = true,
                const std::function<void(Server&)>& configure = nullptr)
      : st(Store::New(name)) {
    srv.Library = "lib";
    srv.Identity = st.Identity();
    srv.Local = st.peer;
    auto adapter = st.Adapter();
    srv.Blobs = [adapter] { return adapter.LocalBlobHashes(); };
    srv.BlobsDigest = [adapter] { return adapter.LocalBlobDigest(); };
    srv.Log = log.Log();
    if (secure) {
      srv.PrivSeed = st.Seed();
      srv.Pub = st.Pub();
    }
    if (configure) configure(srv);
    auto ok = srv.Listen();
    EXPECT_TRUE(ok) << ok.error().Message();
    serving = b::Task([this] { (void)srv.Serve(); });
  }
  ~Node() {
    srv.Close();
    serving.Join();
  }
  int Port() const { return srv.Port; }
};

// A connection that reports another remote address: the server judges the
// sender by it.
class ElsewhereConn final : public stream::Conn {
 public:
  ElsewhereConn(stream::ConnPtr c, std::string remote) : c_(std::move(c)), remote_(std::move(remote)) {}
  b::Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  b::Result<size_t> Write(std::span<const uint8_t> buf) override { return c_->Write(buf); }
  b::Status Close() override { return c_->Close(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return remote_; }
  b::Status SetDeadline(stream::Time t) override { return c_->SetDeadline(t); }
  b::Status SetReadDeadline(stream::Time t) override { return c_->SetReadDeadline(t); }
  b::Status SetWriteDeadline(stream::Time t) override { return c_->SetWriteDeadline(t); }

 private:
  stream::ConnPtr c_;
  std::string remote_;
};

// Serves the next connection to the returned port of 127.0.0.1 with `srv`,
// as if it came from `remote`; the task ends with that connection.
inline std::pair<int, b::Task> ServeOneAs(Server& srv, const std::string& remote) {
  auto ln = stream::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln);
  const int port = (*ln)->Port();
  std::shared_ptr<stream::Listener> l = std::move(*ln);
  b::Task t([&srv, l, remote] {
    auto c = l->Accept();
    if (c) srv.ServeConn(std::make_shared<ElsewhereConn>(*c, remote));
  });
  return {port, std::move(t)};
}

// A peer-wire client driven step by step.
struct Raw {
  stream::ConnPtr c;
  std::unique_ptr<wire::Conn> w;
  uint8_t peerID = 0;
  std::string provenServer;

  static Raw Dial(int port, b::Duration deadline = kRoundLimit) {
    Raw r;
    auto c = stream::DialTCP("127.0.0.1", port, 5s);
    EXPECT_TRUE(c) << c.error().Message();
    r.c = *c;
    (void)r.c->SetDeadline(stream::After(deadline));
    r.w = std::make_unique<wire::Conn>(r.c);
    return r;
  }
  // Runs the secure wire's client side as `me`.
  void Secure(const Store& me, const std::string& expect = "") {
    auto s = secure::Client(c, me.Seed(), me.Pub(), expect);
    ASSERT_TRUE(s) << s.error().Message();
    provenServer = s->nodeID;
    c = s->conn;
    w = std::make_unique<wire::Conn>(c);
  }
  // Handshake on the library topic and our extension handshake.
  void Open(const std::string& library = "lib") {
    const InfoHash topic = TopicInfohash(library);
    ASSERT_TRUE(w->WriteHandshake(topic, wire::MakePeerID()));
    auto hs = w->ReadHandshake();
    ASSERT_TRUE(hs) << hs.error().Message();
    ASSERT_TRUE(w->ExtHandshake({{"quorl_sync", 1}}));
  }
  // Reads the server's extension handshake.
  void AwaitExt() {
    for (;;) {
      auto e = w->ReadExt();
      ASSERT_TRUE(e) << e.error().Message();
      if (e->ID == 0) {
        peerID = static_cast<uint8_t>(IntOf(*e->Dict.at("m").AsDict(), "quorl_sync"));
        return;
      }
    }
  }
  b::Status Send(const bencode::Dict& d) { return w->WriteExt(peerID ? peerID : 1, d); }
  // The next message of the given kind; others are skipped.
  b::Result<bencode::Dict> Next(std::string_view kind) {
    for (;;) {
      auto e = w->ReadExt();
      if (!e) return b::Fail(e.error());
      if (TextOf(e->Dict, "t") == kind) return std::move(e->Dict);
    }
  }
  // True when the server ends the session: what it still sends is read
  // and dropped until the stream ends.
  bool Ended() {
    for (;;) {
      auto e = w->ReadExt();
      if (!e) return b::Is(e.error(), stream::ErrEOF);
    }
  }
  // True when the server closes the connection without sending anything.
  // Closed without a byte back: a clean end, or a reset when bytes we sent
  // were still unread at the server as it closed.
  bool ClosedSilently() {
    uint8_t buf[64];
    auto r = c->Read(buf);
    return !r && !b::Is(r.error(), stream::ErrTimeout);
  }
};

// The hello a round would send, for hand-driven clients.
inline bencode::Dict HelloOf(const std::string& node, int64_t tls = 1) {
  return {{"t", "hello"}, {"node", node}, {"name", "raw"}, {"tls", tls}, {"ver", ""}, {"z", 1}};
}

// An op by a made-up author, for ingest tests.
inline ops::Op AuthorOp(uint8_t who, int64_t seq) {
  repo::testing::Author a(who);
  return a.Make(seq, 1700000000000 + seq, "meta_set",
                R"({"hash":")" + b::Sha256Hex(std::to_string(seq)) + R"(","key":"k","value":"v"})");
}

}  // namespace quorl::sync::testing
