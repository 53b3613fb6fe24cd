// Blob fetch over QUIC beside the same fetch over TCP, on loopback: a
// seeding node serves its sync port over TCP and over a QUIC endpoint; a
// fresh store fetches the same 1 GiB blob through each transport (the dial
// race with a QUIC dialler installed and the seeder's QUIC address known,
// and plain TCP), both leaving it synced, in rounds that alternate which
// goes first; the best of each is compared. Set BENCH_QUIC_MB to change the
// size and BENCH_QUIC_ROUNDS the rounds (3; with more, the verdict of the
// first three is printed beside, so that one take shows whether three
// judge as the longer run does).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "engine/qtransport/syncserve.h"
#include "engine/repo/repo.h"
#include "engine/sync/sync.h"
#include "engine/xfer/xfer.h"

namespace b = quorl::base;
namespace repo = quorl::repo;
namespace qsync = quorl::sync;
namespace qt = quorl::qtransport;
namespace xfer = quorl::xfer;

int main(int, char** argv) {
  bench::MachineLine();
  const int64_t mb = b::EnvInt("BENCH_QUIC_MB", 1024);
  const int64_t bytes = mb << 20;
  const double mbs = static_cast<double>(bytes) / double(1 << 20);

  std::string base = b::EnvString("TMPDIR", "/tmp") + "/bench-quic-XXXXXX";
  if (!::mkdtemp(base.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  int rc = 0;
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    rc = 1;
  };

  [&] {
    const std::string src = base + "/source.bin";
    if (auto st = bench::WriteRandomFile(src, bytes); !st) return fail("writing the source: " + st.error().Message());
    auto seed = repo::Repo::Init(base + "/seed", "bench", "seed");
    if (!seed) return fail("init: " + seed.error().Message());
    auto h = (*seed)->AddFile(src, {}, {});
    if (!h) return fail("add: " + h.error().Message());
    ::unlink(src.c_str());

    qsync::Server srv;
    srv.Library = "bench";
    auto res = xfer::NewSeedResolver(*seed);
    srv.ResolveFile = [res](const qsync::InfoHash& ih) { return res->Resolve(ih); };
    if (auto st = srv.Listen(); !st) return fail("listen: " + st.error().Message());
    b::Task serving([&] { (void)srv.Serve(); });
    auto seedEp = qt::Endpoint::Listen(0);
    if (!seedEp) return fail("quic: " + seedEp.error().Message());
    qt::SyncAccepter acc(**seedEp);
    auto [ctx, cancel] = b::Context::WithCancel(b::Context::Background());
    b::Task quicServing([&, ctx = ctx] { (void)qsync::ServeQUIC(srv, ctx, acc); });
    auto ownEp = qt::Endpoint::Listen(0);
    if (!ownEp) return fail("quic: " + ownEp.error().Message());

    const std::string tcpAddr = "127.0.0.1:" + std::to_string(srv.Port);
    const qsync::Transport saved = qsync::CurrentTransport();
    // One fetch of the blob into a fresh store over one transport: its
    // seconds and the processor seconds of the whole process meanwhile.
    auto fetchOnce = [&](bool quic) -> b::Result<std::pair<double, double>> {
      qsync::Transport t = saved;
      if (quic) {
        t.QuicDial = qt::DialerOf(**ownEp);
        t.QuicHeadStart = std::chrono::minutes(1);  // TCP only if QUIC fails
        qsync::RememberQUIC(tcpAddr, {"127.0.0.1:" + std::to_string((*seedEp)->Port())});
      } else {
        qsync::RememberQUIC(tcpAddr, {});
      }
      qsync::SetTransport(t);
      const std::string dir = base + (quic ? "/fetch-quic" : "/fetch-tcp");
      auto f = repo::Repo::Init(dir, "bench", "fetcher");
      if (!f) return b::Failf("init: %v", f.error());
      (*f)->IngestOps(*(*seed)->OpsSince({}));
      const auto [q0, t0n] = qsync::TransportCounts();
      const auto t0 = bench::Clock::now();
      const double cpu0 = bench::CpuSeconds();
      auto st = xfer::WireFetchSwarm(**f, *h, {{"127.0.0.1", srv.Port, std::nullopt}}, std::chrono::seconds(60));
      const double secs = bench::Seconds(bench::Clock::now() - t0);
      const double cpu = bench::CpuSeconds() - cpu0;
      const auto [q1, t1n] = qsync::TransportCounts();
      (*f)->Close();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (!st) return b::Failf("%s fetch: %v", quic ? "quic" : "tcp", st.error());
      if (quic ? (q1 == q0 || t1n != t0n) : (t1n == t0n || q1 != q0))
        return b::Failf("the fetch did not go over the transport measured");
      return std::pair{secs, cpu};
    };
    // Rounds alternate which transport goes first, so that neither always
    // meets the page cache or the machine's load as the other left them;
    // best is compared with best.
    constexpr int kRounds = 3;
    const int rounds = static_cast<int>(std::max<int64_t>(1, b::EnvInt("BENCH_QUIC_ROUNDS", kRounds)));
    double best[2] = {1e18, 1e18}, cpuAtBest[2] = {0, 0}, bestOfFirst[2] = {1e18, 1e18};
    for (int round = 0; round < rounds; ++round) {
      double secs[2] = {0, 0};
      for (int quic : {round % 2 == 0 ? 1 : 0, round % 2 == 0 ? 0 : 1}) {
        auto got = fetchOnce(quic != 0);
        if (!got) return fail(got.error().Message());
        secs[quic] = got->first;
        if (round < kRounds) bestOfFirst[quic] = std::min(bestOfFirst[quic], got->first);
        if (got->first < best[quic]) {
          best[quic] = got->first;
          cpuAtBest[quic] = got->second;
        }
      }
      std::printf("  round %d: QUIC %.0f MiB/s, TCP %.0f MiB/s, ratio %.2f (load average %s)\n", round + 1,
                  mbs / secs[1], mbs / secs[0], secs[0] / secs[1], bench::LoadAverage().c_str());
      std::fflush(stdout);
    }
    qsync::SetTransport(saved);
    qsync::RememberQUIC(tcpAddr, {});
    const double ratio = best[0] / best[1];
    std::printf("blob fetch of %lld MiB over QUIC: %.0f MiB/s (%.2f s), over TCP: %.0f MiB/s (%.2f s), best of %d "
                "alternated, ratio %.2f (goal >= 0.5, %s)\n",
                static_cast<long long>(mb), mbs / best[1], best[1], mbs / best[0], best[0], rounds, ratio,
                ratio >= 0.5 ? "met" : "missed");
    bench::Record("blob fetch over QUIC", bench::Text("%.0f MiB/s", mbs / best[1]),
                  bench::Text("over TCP %.0f MiB/s", mbs / best[0]), ratio, ">= 0.5");
    if (rounds > kRounds) {
      const double first = bestOfFirst[0] / bestOfFirst[1];
      std::printf("  best of the first %d rounds alone: ratio %.2f (goal >= 0.5, %s)\n", kRounds, first,
                  first >= 0.5 ? "met" : "missed");
    }
    std::printf("  (both ends in this process: QUIC kept %.2f and TCP %.2f of %d cores busy; load average %s)\n",
                cpuAtBest[1] / best[1], cpuAtBest[0] / best[0], bench::UsableCores(), bench::LoadAverage().c_str());
    cancel();
    quicServing.Join();
    (void)(*ownEp)->Close();
    (void)(*seedEp)->Close();
    srv.Close();
    serving.Join();
    (*seed)->Close();
  }();

  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return bench::AgainOnFourCores(argv, rc);
}
