// Broadcast shipping of one 64 MiB member to one loopback peer (the push,
// the peer's pull from the temporary seeder, the seeder's start and stop)
// beside a plain WireFetchSwarm of the same blob from a seeding server, in
// the same run. Goal: at most 1.2 times the plain fetch.
//
// Each round ships to, and fetches into, a fresh store made before the
// clock starts. Both hold the library's catalogue, the member's record
// among it, as every node of the library does: the push's exchange of op
// vectors is timed, and neither side commits anything but the fetch's own
// records and the adoption of the blob. The two take turns, 40 rounds
// each, and each side's figure is the mean of its fastest quarter: a
// round's writing back and syncing of 64 MiB meets a disk other programs
// share, and the single best of a side is the one round that met it idle,
// which the other side may never meet; the bests and medians are printed
// beside. Set BENCH_BROADCAST_MB to change the size, BENCH_BROADCAST_ROUNDS
// the rounds of each side.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "engine/repo/repo.h"
#include "engine/scatter/scatter.h"
#include "engine/sync/sync.h"
#include "engine/xfer/xfer.h"

namespace b = quorl::base;
namespace repo = quorl::repo;
namespace scatter = quorl::scatter;
namespace qsync = quorl::sync;
namespace xfer = quorl::xfer;
using namespace std::chrono_literals;

namespace {

// A node that takes pushes by pulling from the pusher, as the coordinator's
// peers do.
struct Puller {
  std::shared_ptr<repo::Repo> r;
  qsync::Server srv;
  b::Task serving;
  b::Status Start(std::shared_ptr<repo::Repo> store) {
    r = std::move(store);
    srv.Library = r->Config.Library;
    srv.Identity = {r->Config.NodeID, r->Config.NodeName, "", false, ""};
    srv.Local = qsync::WrapPeer(repo::Peer{r});
    srv.OnPull = [this](const std::string& h, const std::string& host, int64_t port) {
      return xfer::WireFetchSwarm(*r, h, {xfer::Endpoint{host, int(port), std::nullopt}}, 120s);
    };
    if (auto st = srv.Listen(); !st) return st;
    serving = b::Task([this] { (void)srv.Serve(); });
    return {};
  }
  ~Puller() {
    srv.Close();
    serving.Join();
  }
};

struct Seeder {
  qsync::Server srv;
  b::Task serving;
  b::Status Start(const std::shared_ptr<repo::Repo>& r) {
    srv.Library = r->Config.Library;
    auto res = xfer::NewSeedResolver(r);
    srv.ResolveFile = [res](const qsync::InfoHash& ih) { return res->Resolve(ih); };
    if (auto st = srv.Listen(); !st) return st;
    serving = b::Task([this] { (void)srv.Serve(); });
    return {};
  }
  ~Seeder() {
    srv.Close();
    serving.Join();
  }
};

}  // namespace

int main() {
  bench::MachineLine();
  const char* mbEnv = std::getenv("BENCH_BROADCAST_MB");
  const int64_t mb = mbEnv && std::atoll(mbEnv) > 0 ? std::atoll(mbEnv) : 64;
  bench::Scratch scratch("broadcast");
  if (!scratch.ok()) return 1;
  const std::string& dir = scratch.dir;

  const std::string src = dir + "/member.parquet";
  if (!bench::WriteRandomFile(src, mb << 20)) return 1;
  auto coord = repo::Repo::Init(dir + "/coord", "bench", "coord");
  if (!coord) return 1;
  auto hash = (*coord)->AddFile(src, {}, {});
  if (!hash) return 1;
  Seeder seeder;
  if (!seeder.Start(*coord)) return 1;

  // Receivers are made before the clock starts: only the transfer is timed.
  // The two sides take turns, the first of each pair changing every round,
  // so that the disk's writing back of earlier rounds and the machine's
  // load fall on both alike.
  const char* roundsEnv = std::getenv("BENCH_BROADCAST_ROUNDS");
  const int rounds = roundsEnv && std::atoi(roundsEnv) > 0 ? std::atoi(roundsEnv) : 40;
  bool ok = true;
  std::vector<std::shared_ptr<repo::Repo>> plainStores;
  std::vector<std::unique_ptr<Puller>> peers;
  for (int i = 0; i < rounds; ++i) {
    auto r = repo::Repo::Init(dir + "/plain" + std::to_string(i), "bench", "plain");
    if (!r) return 1;
    (void)(*r)->IngestOps(*(*coord)->OpsSince({}));
    plainStores.push_back(*r);
  }
  for (int i = 0; i < rounds; ++i) {
    auto r = repo::Repo::Init(dir + "/peer" + std::to_string(i), "bench", "peer" + std::to_string(i));
    if (!r) return 1;
    (void)(*r)->IngestOps(*(*coord)->OpsSince({}));
    peers.push_back(std::make_unique<Puller>());
    if (!peers.back()->Start(*r)) return 1;
    repo::PeerInfo info;
    info.NodeID = (*r)->Config.NodeID;
    info.Host = "127.0.0.1";
    info.Port = peers.back()->srv.Port;
    info.Name = "peer" + std::to_string(i);
    if (!(*coord)->RememberPeer(info)) return 1;
  }
  // Each side's round, timed; the blob it fetched is removed after the
  // clock stops, so that the rounds do not fill the disk.
  auto plain = [&](int i) {
    auto& r = plainStores[size_t(i)];
    const double t = bench::Time([&] {
      if (!xfer::WireFetchSwarm(*r, *hash, {xfer::Endpoint{"127.0.0.1", seeder.srv.Port, std::nullopt}}, 120s))
        ok = false;
    });
    std::error_code ec;
    std::filesystem::remove(r->BlobPath(*hash), ec);
    return t;
  };
  auto ship = [&](int i) {
    Puller& peer = *peers[size_t(i)];
    scatter::participant pt;
    pt.name = "peer";
    pt.peer = repo::PeerInfo{};
    pt.peer->NodeID = peer.r->Config.NodeID;
    pt.peer->Host = "127.0.0.1";
    pt.peer->Port = peer.srv.Port;
    const scatter::ScatterEnv env{*coord, "bench", {}, {}, {}};
    const double t = bench::Time([&] {
      const auto got = scatter::shipBroadcast(env, *coord, {{&pt, {"dim"}, {*hash}, mb << 20, {}}});
      if (got.empty() || !peer.r->HasBlobLocal(*hash)) ok = false;
    });
    std::error_code ec;
    std::filesystem::remove(peer.r->BlobPath(*hash), ec);
    return t;
  };
  std::vector<double> plains, ships;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      plains.push_back(plain(i));
      ships.push_back(ship(i));
    } else {
      ships.push_back(ship(i));
      plains.push_back(plain(i));
    }
  }
  if (!ok) {
    std::fprintf(stderr, "a round failed\n");
    return 1;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double shipped = bench::FastestQuarter(ships), bound = bench::FastestQuarter(plains);
  const double bestShip = *std::min_element(ships.begin(), ships.end());
  const double bestPlain = *std::min_element(plains.begin(), plains.end());
  std::printf("%d rounds each; best: broadcast %.1f ms, plain %.1f ms (%.2f); medians: broadcast %.1f ms, plain "
              "%.1f ms (%.2f)\n",
              rounds, bestShip * 1000, bestPlain * 1000, bestShip / bestPlain, median(ships) * 1000,
              median(plains) * 1000, median(ships) / median(plains));
  bench::Line("broadcast of " + std::to_string(mb) + " MiB to one peer (fastest quarter of " +
                  std::to_string(rounds) + ")",
              shipped * 1000, "ms",
              "WireFetchSwarm of the same blob", bound * 1000, shipped / bound, "<= 1.20");
  return 0;
}
