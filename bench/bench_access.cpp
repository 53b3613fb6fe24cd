// Accepts per second through the connection guard's listener beside a raw
// accept loop, both on loopback and measured in the same run. Goal: the
// guarded loop keeps at least 0.8x of the raw one.
//
// Loopback peers pass the guard without a test, so both loops hand out the
// connections as if they came from 4,096 hosts of 10.0.0.0/16: the guard
// then runs its deny rules, the rate window and the open-connection count
// for every accept. Four dialling tasks keep the accept loop busy; each
// accepted connection is closed at once (giving its place back). Trials
// alternate between the two loops; the best of each counts.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "engine/access/access.h"
#include "engine/stream/stream.h"

namespace b = quorl::base;
namespace stream = quorl::stream;
namespace qaccess = quorl::access;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDialers = 4;
constexpr int kPerTrial = 2000;
constexpr int kTrials = 8;

// Gives each accepted connection a remote address among 4,096 private hosts.
class Spread final : public stream::Listener {
 public:
  explicit Spread(std::unique_ptr<stream::Listener> ln) : ln_(std::move(ln)) {}
  b::Result<stream::ConnPtr> Accept() override {
    auto c = ln_->Accept();
    if (!c) return c;
    const int i = n_++ % 4096;
    return stream::ConnPtr(std::make_shared<As>(*c, b::Sprintf("10.0.%d.%d:%d", i / 256, i % 256, 40000 + i)));
  }
  b::Status Close() override { return ln_->Close(); }
  std::string Addr() const override { return ln_->Addr(); }
  int Port() const override { return ln_->Port(); }

 private:
  struct As final : stream::Conn {
    As(stream::ConnPtr c, std::string remote) : c(std::move(c)), remote(std::move(remote)) {}
    b::Result<size_t> Read(std::span<uint8_t> buf) override { return c->Read(buf); }
    b::Result<size_t> Write(std::span<const uint8_t> buf) override { return c->Write(buf); }
    b::Status Close() override { return c->Close(); }
    std::string LocalAddr() const override { return c->LocalAddr(); }
    std::string RemoteAddr() const override { return remote; }
    b::Status SetDeadline(stream::Time t) override { return c->SetDeadline(t); }
    b::Status SetReadDeadline(stream::Time t) override { return c->SetReadDeadline(t); }
    b::Status SetWriteDeadline(stream::Time t) override { return c->SetWriteDeadline(t); }
    stream::ConnPtr c;
    std::string remote;
  };
  std::unique_ptr<stream::Listener> ln_;
  int n_ = 0;
};

// Accepts per second of one trial: kPerTrial connections dialled by
// kDialers tasks, each accepted and closed. 0 on a failure.
double trial(qaccess::Guard* guard) {
  auto raw = stream::ListenTCP("127.0.0.1:0");
  if (!raw) return 0;
  const int port = (*raw)->Port();
  std::unique_ptr<stream::Listener> ln = std::make_unique<Spread>(std::move(*raw));
  if (guard) ln = guard->Listener(std::move(ln));

  std::atomic<bool> failed{false};
  const auto t0 = Clock::now();
  std::vector<std::thread> dialers;
  for (int d = 0; d < kDialers; ++d)
    dialers.emplace_back([&] {
      for (int i = 0; i < kPerTrial / kDialers; ++i) {
        auto c = stream::DialTCP("127.0.0.1", port, std::chrono::seconds(10));
        if (!c) {
          failed = true;
          return;
        }
        uint8_t byte;
        (void)(*c)->Read(std::span<uint8_t>(&byte, 1));  // until the server closes it
        (void)(*c)->Close();
      }
    });
  int accepted = 0;
  while (accepted < kPerTrial && !failed) {
    auto c = ln->Accept();
    if (!c) break;
    (void)(*c)->Close();
    ++accepted;
  }
  for (auto& t : dialers) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  (void)ln->Close();
  return failed || accepted < kPerTrial ? 0 : accepted / secs;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("bench-access-" + b::RandomHex(6));
  std::filesystem::create_directories(dir);
  qaccess::Guard guard((dir / "access.json").string());
  qaccess::Policy p;
  p.Deny = {"10.99.0.0/16", "198.51.100.7", "2001:db8:bad::/48", "node:abcdef01"};
  if (auto st = guard.Save(p); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }

  double raw = 0, guarded = 0;
  for (int i = 0; i < kTrials; ++i) {
    raw = std::max(raw, trial(nullptr));
    guarded = std::max(guarded, trial(&guard));
  }
  std::filesystem::remove_all(dir);
  if (raw == 0 || guarded == 0) {
    std::fprintf(stderr, "a trial failed\n");
    return 1;
  }
  std::printf("guarded accepts: %.0f/s beside a raw accept loop: %.0f/s on loopback, ratio %.2f (goal >= 0.80)\n",
              guarded, raw, guarded / raw);
  bench::Record("guarded accepts", bench::Text("%.0f/s", guarded), bench::Text("raw accept loop %.0f/s", raw),
                guarded / raw, ">= 0.80");
  return 0;
}
