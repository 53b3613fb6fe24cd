// Broadcast shipping of one 64 MiB member to one loopback peer (the push,
// the peer's pull from the temporary seeder, the seeder's start and stop)
// beside a plain WireFetchSwarm of the same blob from a seeding server, in
// the same run. Goal: at most 1.2 times the plain fetch.
//
// Each round ships to, and fetches into, a fresh store. Set
// BENCH_BROADCAST_MB to change the size.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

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
  char tmpl[] = "/tmp/bench-broadcast-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  struct Cleanup {
    std::string d;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  } cleanup{dir};

  const std::string src = dir + "/member.parquet";
  if (!bench::WriteRandomFile(src, mb << 20)) return 1;
  auto coord = repo::Repo::Init(dir + "/coord", "bench", "coord");
  if (!coord) return 1;
  auto hash = (*coord)->AddFile(src, {}, {});
  if (!hash) return 1;
  Seeder seeder;
  if (!seeder.Start(*coord)) return 1;

  const int rounds = 3;
  int round = 0;
  bool ok = true;
  auto fresh = [&](const char* kind) {
    auto r = repo::Repo::Init(dir + "/" + kind + std::to_string(round++), "bench", kind);
    if (!r) ok = false;
    return r ? *r : nullptr;
  };
  auto plain = [&] {
    auto r = fresh("plain");
    if (!r) return;
    (void)r->IngestOps(*(*coord)->OpsSince({}));
    if (!xfer::WireFetchSwarm(*r, *hash, {xfer::Endpoint{"127.0.0.1", seeder.srv.Port, std::nullopt}}, 120s))
      ok = false;
  };
  auto ship = [&] {
    auto r = fresh("peer");
    if (!r) return;
    Puller peer;
    if (!peer.Start(r)) {
      ok = false;
      return;
    }
    repo::PeerInfo info;
    info.NodeID = r->Config.NodeID;
    info.Host = "127.0.0.1";
    info.Port = peer.srv.Port;
    info.Name = "peer";
    (void)(*coord)->RememberPeer(info);
    scatter::participant pt;
    pt.name = "peer";
    pt.peer = info;
    const scatter::ScatterEnv env{*coord, "bench", {}, {}, {}};
    const auto got = scatter::shipBroadcast(env, *coord, {{&pt, {"dim"}, {*hash}, mb << 20, {}}});
    if (got.empty() || !r->HasBlobLocal(*hash)) ok = false;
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
