// The console's peer list: GET /api/peers over 1,000 known peers with 50
// signed release manifests in the library (the release cache warm), beside
// the store reading the same known-peers table itself. The difference is the
// console's own cost: the row building, the stale marks and the JSON.
#include <fstream>

#include "bench/bench_util.h"
#include "engine/repo/repo.h"
#include "engine/ui/ui.h"
#include "engine/update/update.h"

namespace b = quorl::base;
namespace ui = quorl::ui;
namespace repo = quorl::repo;
namespace update = quorl::update;

int main() {
  const int64_t nPeers = b::EnvInt("BENCH_PEERS", 1000);
  const int64_t nReleases = b::EnvInt("BENCH_PEERS_RELEASES", 50);
  bench::Scratch scratch("peers");
  if (!scratch.ok()) return 1;
  auto opened = repo::Repo::Init(scratch.dir + "/lib", "bench", "bench");
  if (!opened) {
    std::fprintf(stderr, "init: %s\n", opened.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<repo::Repo> r = std::move(*opened);
  for (int64_t i = 0; i < nPeers; ++i) {
    repo::PeerInfo p;
    p.NodeID = b::Sha256Hex(b::Sprintf("peer %d", i));
    p.Host = b::Sprintf("10.0.%d.%d", i / 250, i % 250);
    p.Port = 47000 + i % 100;
    p.Name = b::Sprintf("node-%d", i);
    p.Version = b::Sprintf("v1.%d.0", i % 60);
    p.QuicPort = i % 2 ? 47100 : 0;
    p.QuicHost = "203.0.113.7";
    p.QuicPub = 50000 + i;
    if (auto st = r->RememberPeer(p); !st) {
      std::fprintf(stderr, "peer: %s\n", st.error().Message().c_str());
      return 1;
    }
  }
  const b::Bytes seed(update::kSeedSize, 42);
  std::string signer;
  for (int64_t i = 0; i < nReleases; ++i) {
    update::Manifest m;
    m.Version = b::Sprintf("v1.%d.0", i);
    m.Released = i;
    m.Artifacts["linux-amd64"] = {b::Sha256Hex(m.Version), b::Sha256Hex(m.Version + "!"), 1 << 20};
    if (auto st = m.Sign(seed); !st) return 1;
    signer = m.Signer;
    const std::string path = scratch.dir + "/quorl-release-" + m.Version + ".json";
    std::ofstream(path) << m.Marshal().value();
    if (auto added = r->AddFileFull(path, {.Tags = {"quorl-release"}}); !added) {
      std::fprintf(stderr, "manifest: %s\n", added.error().Message().c_str());
      return 1;
    }
  }

  ui::Server s;
  s.Repo = r;
  s.TrustedKeys = {signer};
  ui::HandlerFn h = s.Handler();
  size_t bytes = 0;
  auto console = [&] {
    ui::Answer a = h(ui::InRequest{"GET", "/api/peers"});
    if (a.Status != 200) std::abort();
    bytes = a.Body.size();
  };
  console();  // fills the release cache
  size_t rows = 0;
  auto direct = [&] {
    auto peers = r->KnownPeers(0);
    if (!peers) std::abort();
    rows = peers->size();
  };
  bench::MachineLine();
  const int runs = 30;
  const double tConsole = bench::Best(runs, console), tDirect = bench::Best(runs, direct);
  std::printf("%zu peers, %lld release manifests, %zu bytes of JSON\n", rows, static_cast<long long>(nReleases), bytes);
  bench::Line("GET /api/peers", tConsole * 1e3, "ms", "known peers read by the store", tDirect * 1e3,
              tConsole / tDirect, "<= 3");
  return 0;
}
