// Broadcast shipping of one 64 MiB member to one loopback peer (the push,
// the peer's pull from the temporary seeder, the seeder's start and stop)
// beside a plain WireFetchSwarm of the same blob from a seeding server, in
// the same run. Goal: at most 1.2 times the plain fetch.
//
// Each round ships to, and fetches into, a fresh store made before the
// clock starts (the peer's ops exchange is part of the push). Set
// BENCH_BROADCAST_MB to change the size.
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
  const int rounds = 3;
  bool ok = true;
  std::vector<std::shared_ptr<repo::Repo>> plainStores;
  std::vector<std::unique_ptr<Puller>> peers;
  for (int i = 0; i < 2 * rounds; ++i) {
    auto r = repo::Repo::Init(dir + "/plain" + std::to_string(i), "bench", "plain");
    if (!r) return 1;
    (void)(*r)->IngestOps(*(*coord)->OpsSince({}));
    plainStores.push_back(*r);
  }
  for (int i = 0; i < rounds; ++i) {
    auto r = repo::Repo::Init(dir + "/peer" + std::to_string(i), "bench", "peer" + std::to_string(i));
    if (!r) return 1;
    peers.push_back(std::make_unique<Puller>());
    if (!peers.back()->Start(*r)) return 1;
    repo::PeerInfo info;
    info.NodeID = (*r)->Config.NodeID;
    info.Host = "127.0.0.1";
    info.Port = peers.back()->srv.Port;
    info.Name = "peer" + std::to_string(i);
    if (!(*coord)->RememberPeer(info)) return 1;
  }
  size_t nextPlain = 0, nextPeer = 0;
  auto plain = [&] {
    auto& r = plainStores[nextPlain++];
    if (!xfer::WireFetchSwarm(*r, *hash, {xfer::Endpoint{"127.0.0.1", seeder.srv.Port, std::nullopt}}, 120s))
      ok = false;
  };
  auto ship = [&] {
    Puller& peer = *peers[nextPeer++];
    scatter::participant pt;
    pt.name = "peer";
    pt.peer = repo::PeerInfo{};
    pt.peer->NodeID = peer.r->Config.NodeID;
    pt.peer->Host = "127.0.0.1";
    pt.peer->Port = peer.srv.Port;
    const scatter::ScatterEnv env{*coord, "bench", {}, {}, {}};
    const auto got = scatter::shipBroadcast(env, *coord, {{&pt, {"dim"}, {*hash}, mb << 20, {}}});
    if (got.empty() || !peer.r->HasBlobLocal(*hash)) ok = false;
  };
  // The bound twice, around the figure; the better kept.
  const double plain1 = bench::Best(rounds, plain);
  const double shipped = bench::Best(rounds, ship);
  const double plain2 = bench::Best(rounds, plain);
  if (!ok) {
    std::fprintf(stderr, "a round failed\n");
    return 1;
  }
  const double bound = std::min(plain1, plain2);
  bench::Line("broadcast of " + std::to_string(mb) + " MiB to one peer", shipped * 1000, "ms",
              "WireFetchSwarm of the same blob", bound * 1000, shipped / bound, "<= 1.20");
  return 0;
}
