// Test helpers of the transfer component: seeding nodes on 127.0.0.1 that
// serve their store's blobs through a SeedResolver, with an optional tap on
// each accepted connection that records the pieces asked for and can cut
// the seeder off after a number of bytes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <set>
#include <string>

#include "engine/base/threads.h"
#include "engine/repo/repo.h"
#include "engine/sync/sync.h"
#include "engine/sync/sync_test_util.h"
#include "engine/xfer/xfer.h"

namespace quorl::xfer::testing {

namespace b = quorl::base;
using namespace std::chrono_literals;
using sync::testing::Lines;
using sync::testing::Store;

// A door that stays shut until opened, once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  // False when it stayed shut past `limit`.
  bool Wait(b::Duration limit = 30s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return open; });
  }
};

// What the seeder side of every tapped connection of one node saw.
struct Tap {
  std::atomic<int64_t> written{0};
  int64_t budget = 0;  // > 0: connections are cut once this many bytes were written in all
  std::mutex mu;
  std::multiset<int64_t> requested;  // piece index of every request read
  Gate* holdWrites = nullptr;        // set: every write waits until it opens
  Gate* openOnClose = nullptr;       // set: opened when a connection of this node ends
};

// A connection as the seeder sees it, watched by a Tap.
class TapConn final : public stream::Conn {
 public:
  TapConn(stream::ConnPtr c, Tap& t) : c_(std::move(c)), t_(t) {}
  b::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto r = c_->Read(buf);
    if (r) parse(buf.first(*r));
    return r;
  }
  b::Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (t_.holdWrites && !t_.holdWrites->Wait()) return b::Fail(stream::ErrClosed);
    if (t_.budget > 0 && t_.written.load() >= t_.budget) {
      (void)c_->Close();
      return b::Fail(stream::ErrClosed);
    }
    auto r = c_->Write(buf);
    if (r) t_.written += int64_t(*r);
    return r;
  }
  b::Status Close() override {
    if (t_.openOnClose) t_.openOnClose->Open();
    return c_->Close();
  }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  b::Status SetDeadline(stream::Time t) override { return c_->SetDeadline(t); }
  b::Status SetReadDeadline(stream::Time t) override { return c_->SetReadDeadline(t); }
  b::Status SetWriteDeadline(stream::Time t) override { return c_->SetWriteDeadline(t); }

 private:
  // The plain peer wire: a 68-byte handshake, then length-prefixed frames.
  void parse(std::span<const uint8_t> in) {
    pending_.insert(pending_.end(), in.begin(), in.end());
    size_t off = 0;
    if (!shook_) {
      if (pending_.size() < 68) return;
      shook_ = true;
      off = 68;
    }
    while (pending_.size() - off >= 4) {
      const uint32_t n = (uint32_t(pending_[off]) << 24) | (uint32_t(pending_[off + 1]) << 16) |
                         (uint32_t(pending_[off + 2]) << 8) | pending_[off + 3];
      if (pending_.size() - off - 4 < n) break;
      if (n >= 13 && pending_[off + 4] == 6) {
        const uint8_t* p = &pending_[off + 5];
        std::lock_guard lk(t_.mu);
        t_.requested.insert((int64_t(p[0]) << 24) | (int64_t(p[1]) << 16) | (int64_t(p[2]) << 8) | p[3]);
      }
      off += 4 + n;
    }
    pending_.erase(pending_.begin(), pending_.begin() + long(off));
  }

  stream::ConnPtr c_;
  Tap& t_;
  b::Bytes pending_;
  bool shook_ = false;
};

// A node that seeds its store's blobs on a port of 127.0.0.1.
struct Seeder {
  Store st;
  Lines log;
  sync::Server srv;
  std::shared_ptr<SeedResolver> resolver;
  std::unique_ptr<stream::Listener> ln;
  Tap* tap = nullptr;
  std::atomic<int> active{0};
  b::ThreadSet serving;  // one thread per connection taken
  b::Task accepting;

  explicit Seeder(const std::string& name, bool secure = false, Tap* t = nullptr) : st(Store::New(name)), tap(t) {
    srv.Library = "lib";
    srv.Identity = st.Identity();
    srv.Log = log.Log();
    if (secure) {
      srv.PrivSeed = st.Seed();
      srv.Pub = st.Pub();
    }
    resolver = NewSeedResolver(st.R);
    srv.ResolveFile = [r = resolver](const sync::InfoHash& ih) { return r->Resolve(ih); };
    auto l = stream::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Message();
    ln = std::move(*l);
    accepting = b::Task([this] {
      for (;;) {
        auto c = ln->Accept();
        if (!c) return;
        stream::ConnPtr conn = *c;
        if (tap) conn = std::make_shared<TapConn>(conn, *tap);
        ++active;
        serving.Go([this, conn] {
          srv.ServeConn(conn);
          --active;
        });
      }
    });
  }
  ~Seeder() {
    (void)ln->Close();
    accepting.Join();
    serving.Join();
  }
  int Port() const { return ln->Port(); }
  Endpoint At() const { return {"127.0.0.1", Port(), std::nullopt}; }
  // Waits until every connection this seeder took has ended.
  void Idle() const {
    for (int i = 0; i < 1000 && active.load() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
  // Bytes of blocks served, by the seeder's own "seeded" lines.
  int64_t Served() const {
    Idle();
    int64_t sum = 0;
    std::istringstream in(log.All());
    for (std::string line; std::getline(in, line);) {
      const auto p = line.find("seeded ");
      if (p != std::string::npos) sum += std::stoll(line.substr(p + 7));
    }
    return sum;
  }
};

// A file of random bytes.
inline std::string RandomFile(const std::string& dir, const std::string& name, int64_t size) {
  const std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::binary);
  b::Bytes chunk = b::RandomBytes(1 << 20);
  for (int64_t left = size; left > 0;) {
    const int64_t n = std::min<int64_t>(left, int64_t(chunk.size()));
    chunk[0] ^= uint8_t(left);  // no two chunks alike
    out.write(reinterpret_cast<const char*>(chunk.data()), n);
    left -= n;
  }
  return path;
}

// Makes `from`'s ops known to `to`: its catalogue then describes every blob.
inline void Learn(Store& to, const Store& from) {
  auto ops = from.R->OpsSince({});
  ASSERT_TRUE(ops) << ops.error().Message();
  auto res = to.R->IngestOps(*ops);
  (void)res;
}

}  // namespace quorl::xfer::testing
